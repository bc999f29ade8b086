// The few operating-system services the program needs, in one place.
#pragma once

#include <cstdint>

// Counts of a steady high-resolution counter and their frequency per second.
uint64_t performance_counter();
uint64_t performance_frequency();
// Sleeps the calling thread for at least ms milliseconds, also when a signal arrives meanwhile.
void sleep_milliseconds(uint32_t ms);
// Binds the calling thread to the processors whose bits are set; returns 0 on success.
int set_current_thread_affinity(uint64_t mask);

// What a name or an open file is, and which file: two names lead to the same file when their
// identities are equal (the device and inode on POSIX).  Looking at a name opens nothing, so a
// FIFO cannot block it.
enum file_kind { FILE_REGULAR, FILE_DIRECTORY, FILE_FIFO, FILE_DEVICE, FILE_SOCKET, FILE_SPECIAL };
struct file_status {
    file_kind kind;
    uint64_t volume;
    uint64_t index;
    int64_t size;
};
// Symbolic links are followed.  False when nothing is there or it may not be looked at (errno set).
bool status_of_name(const char* name, file_status* status);
bool status_of_descriptor(int fd, file_status* status);
bool same_identity(const file_status& a, const file_status& b);
