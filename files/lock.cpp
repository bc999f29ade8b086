// Advisory lock files: a data file "x" is guarded by "x.lck", which only one process can create.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "diag/platform.h"
#include "files/files.h"

namespace {

// Longest data-file name that still leaves room for ".lck" in a lock name.
constexpr size_t MAX_LOCKED_NAME = 250;
constexpr size_t LOCK_NAME_SIZE = 256;
// The wait between attempts grows by one millisecond per attempt up to this.
constexpr int MAX_LOCK_WAIT_MS = 1000;

struct lock_entry {
    int lock_fd;  // negative when the lock file could not be created
    FILE* stream;
    bool writable;
    char lock_name[LOCK_NAME_SIZE];
};

std::array<lock_entry, MAX_LOCKED_FILES> lock_table;
int locked_count = 0;

bool mode_writes(const char* mode)
{
    return std::strpbrk(mode, "wa+") != nullptr;
}

// Creates the lock file, waiting for as long as another process holds it.
// Returns the descriptor, or -1 when the lock file cannot be created at all.
int acquire_lock_file(const char* lock_name, bool* waited)
{
    int wait_ms = 0;
    for (;;) {
        const int fd = open(lock_name, O_CREAT | O_EXCL | O_RDONLY, S_IRUSR | S_IWUSR);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            perror("Cannot open lockfile");
            return -1;
        }
        if (wait_ms == 0) fprintf(stderr, "%.250s already exists, waiting ...\n", lock_name);
        if (wait_ms < MAX_LOCK_WAIT_MS) ++wait_ms;
        *waited = true;
        sleep_milliseconds(static_cast<uint32_t>(wait_ms));
    }
}

void release_lock_file(const lock_entry& entry)
{
    if (entry.lock_fd < 0) return;
    if (close(entry.lock_fd) != 0) perror("Failed to close lockfile");
    if (unlink(entry.lock_name) != 0) perror("Failed to delete lockfile");
}

}  // namespace

int flush_to_disk(FILE* stream)
{
    if (fflush(stream) != 0) return -1;
    // An earlier write of this stream failed, so what reached the file is incomplete.
    if (ferror(stream)) {
        errno = EIO;
        return -1;
    }
    // Pipes and character devices cannot be synchronised; there is nothing to make durable there.
    if (fsync(fileno(stream)) != 0 && errno != EINVAL) return -1;
    return 0;
}

int sync_directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const std::string directory =
        slash == nullptr ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    // A directory we may not open cannot be synchronised by us; only a failed sync is an error.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 0;
    const int synced = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
    close(fd);
    return synced;
}

FILE* fopen_and_lock(const char* name, const char* mode)
{
    if (std::strlen(name) > MAX_LOCKED_NAME) {
        fprintf(stderr, "Cannot open %.250s: Name too long.\n", name);
        return nullptr;
    }
    if (locked_count >= MAX_LOCKED_FILES) {
        fprintf(stderr, "Cannot open %.250s: Too many locked files.\n", name);
        return nullptr;
    }
    lock_entry& entry = lock_table[locked_count];
    snprintf(entry.lock_name, sizeof entry.lock_name, "%.250s.lck", name);

    bool waited = false;
    entry.lock_fd = acquire_lock_file(entry.lock_name, &waited);
    if (entry.lock_fd >= 0 && waited) printf("Locked %.250s\n", name);

    entry.stream = fopen(name, mode);
    if (entry.stream == nullptr) {
        const int open_error = errno;
        release_lock_file(entry);
        errno = open_error;
        return nullptr;
    }
    entry.writable = mode_writes(mode);
    ++locked_count;
    return entry.stream;
}

int unlock_and_fclose(FILE* stream)
{
    if (stream == nullptr) return -1;
    int row = 0;
    while (row < locked_count && lock_table[row].stream != stream) ++row;
    if (row == locked_count) {
        fprintf(stderr, "File was not locked!\n");
        return fclose(stream);
    }
    const lock_entry& entry = lock_table[row];

    // A record counts as written only once it is on disk, and before the next process may read it.
    int result = 0;
    if (entry.writable) {
        const std::string data_name(entry.lock_name, std::strlen(entry.lock_name) - 4);
        if (flush_to_disk(stream) != 0 || sync_directory_of(data_name.c_str()) != 0) {
            fprintf(stderr, "Failed to write %.250s: %s\n", data_name.c_str(), std::strerror(errno));
            result = EOF;
        }
    }
    if (fclose(stream) != 0) result = EOF;
    release_lock_file(entry);

    for (int later = row + 1; later < locked_count; ++later) lock_table[later - 1] = lock_table[later];
    --locked_count;
    return result;
}
