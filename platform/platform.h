// The few operating-system services the program needs, in one place.  There is one form of them
// for POSIX systems and one for Windows; nothing outside them asks the system directly.
// Routines that fail set errno, so that their callers report them with perror or strerror.
// File names are UTF-8 text; the Windows form hands them to the system's wide-character calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// Counts of a steady high-resolution counter and their frequency per second.
uint64_t performance_counter();
uint64_t performance_frequency();
// Sleeps the calling thread for at least ms milliseconds, also when a signal arrives meanwhile.
void sleep_milliseconds(uint32_t ms);
// Binds the calling thread to the processors whose bits are set; returns 0 on success.
int set_current_thread_affinity(uint64_t mask);

// Wall-clock time broken down in local time or in UTC; false when the time cannot be converted.
bool local_time(time_t when, tm* broken_down);
bool utc_time(time_t when, tm* broken_down);

// What the results records name as the system: "Linux", "Windows", ... and "x86_64", "aarch64", ...
std::string os_name();
std::string os_architecture();

// Requests from outside to stop the program: Ctrl-C, a request to end it, the closing of its terminal.
enum stop_request : int {
    STOP_INTERRUPT = 1,
    STOP_TERMINATE = 2,
    STOP_HANGUP = 3,
};
using stop_request_handler = void (*)(stop_request request, void* context);

// Receives the stop requests on one thread of its own, so that they never reach the program's
// other threads, the OpenCL runtime's included.  Call it first in main, before any other thread
// exists.  Until a handler is set, a request ends the process as it would have without this call.
// A hang-up that is ignored when the program starts (nohup) stays ignored.  0, or 1 when the
// requests could not be taken; they then keep their default effect.
int take_stop_requests();
// From now on every request calls handler(request, context) on the receiving thread, one call at
// a time; the handler may end the process.  On Windows the console control events are the
// requests: Ctrl-C and Ctrl-Break interrupt, log-off and shut-down terminate, closing the console
// hangs up; after the last three Windows ends the process a few seconds after the event, so there
// the receiving thread waits, once the handler has returned, for the main thread to end it.
void set_stop_request_handler(stop_request_handler handler, void* context);
// Writes text to standard output without the C library's buffers, which the main thread may hold.
void write_console_text(const char* text);
// Ends the process with the status at once, without flushing streams or running destructors.
[[noreturn]] void exit_process_now(int status);

// What a name leads to, symbolic links followed.
enum file_kind : int {
    FILE_REGULAR,
    FILE_DIRECTORY,
    FILE_FIFO,
    FILE_DEVICE,  // character or block device: /dev/null, NUL, CON, COM1, ...
    FILE_SOCKET,
    FILE_SPECIAL,
};

// A file's kind and identity: two names lead to one file exactly when volume and index agree
// (st_dev and st_ino on POSIX, the volume serial number and the file index on Windows).
struct file_status {
    file_kind kind;
    uint64_t volume;
    uint64_t index;
    int64_t size;
    uint32_t permissions;  // the POSIX permission bits; 0 on Windows
};

bool status_of_name(const char* name, file_status* status);
bool status_of_descriptor(int fd, file_status* status);
bool same_identity(const file_status& a, const file_status& b);
// Whether this process may write to the file or directory (access W_OK; on Windows: not read-only).
bool may_write(const char* name);
// Gives the file the permission bits of another file's status; nothing to do on Windows.  0 or -1.
int copy_permissions(int fd, const file_status& from);

// Opens a data file for one of fopen's modes ("r", "w", "a", "r+", "w+", "a+"; a "b" is implied,
// the bytes are never translated).  It never blocks, not even on a FIFO without a writer.  On
// Windows the file may be renamed or deleted by name while it is open, as on POSIX.
FILE* open_stream(const char* name, const char* mode);
// Creates a new file for reading and writing, readable by its owner only; -1 with errno EEXIST
// when the name exists already.
int create_exclusive(const char* name);
// Opens a file for reading without blocking; -1 on failure.
int open_for_reading(const char* name);
int close_descriptor(int fd);
// Like read(2): the count read, 0 at the end, -1 on failure.
int64_t read_descriptor(int fd, void* buffer, size_t count);
// Writes all count bytes, going on after interruptions; false on failure.
bool write_all(int fd, const void* bytes, size_t count);
// Reads the byte at offset without moving the file position; false on failure.
bool read_byte_at(int fd, int64_t offset, char* byte);
int truncate_descriptor(int fd, int64_t size);
// Makes the data written through fd durable.  A descriptor that cannot be synchronised (a pipe, a
// console) has nothing to make durable and counts as synchronised.  0 or -1.
int sync_descriptor(int fd);
// Makes a rename or deletion in the directory that holds path durable: 0, or -1 with errno set.
// Where renames are written through by themselves (Windows) there is nothing to do.
int sync_directory_of(const char* path);
// Takes the process-wide exclusive advisory lock on an open file, waiting for it or not; 0 when
// it is held, -1 when another holds it (errno EWOULDBLOCK) or locks are not supported.  It lasts
// until the descriptor is closed.
int hold_descriptor(int fd, bool wait);

// Gives the file from the name to; an existing file of that name is replaced in one step.
int replace_file(const char* from, const char* to);
// Deletes a file (never a directory); 0 or -1.
int delete_file(const char* name);
// Makes new_name a second name of the file existing; -1 where the file system has no hard links.
int link_file(const char* existing, const char* new_name);
// The text of a symbolic link, or "" when the name is no symbolic link (or links are unknown).
std::string symbolic_link_target(const char* name);

long current_process_id();
// True only when no process of this id exists: one that we may not look at still exists.
bool process_has_ended(long pid);
// The name of this computer, "" when it has none.
std::string host_name();
