// The operating-system services on POSIX: the monotonic clock, nanosleep, thread affinity,
// descriptors and file names (the stop requests are in stop_requests.cpp).
#include "platform/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;
constexpr size_t HOST_NAME_SIZE = 64;
constexpr size_t LINK_TEXT_SIZE = 4096;

file_status status_from(const struct stat& facts)
{
    file_kind kind = FILE_SPECIAL;
    if (S_ISREG(facts.st_mode)) kind = FILE_REGULAR;
    else if (S_ISDIR(facts.st_mode)) kind = FILE_DIRECTORY;
    else if (S_ISFIFO(facts.st_mode)) kind = FILE_FIFO;
    else if (S_ISCHR(facts.st_mode) || S_ISBLK(facts.st_mode)) kind = FILE_DEVICE;
    else if (S_ISSOCK(facts.st_mode)) kind = FILE_SOCKET;
    return {kind, static_cast<uint64_t>(facts.st_dev), static_cast<uint64_t>(facts.st_ino),
            static_cast<int64_t>(facts.st_size), static_cast<uint32_t>(facts.st_mode & 07777)};
}

}  // namespace

// Nanoseconds of CLOCK_MONOTONIC: wall-clock adjustments never make a measured span negative.
uint64_t performance_counter()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * NANOSECONDS_PER_SECOND + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t performance_frequency() { return NANOSECONDS_PER_SECOND; }

void sleep_milliseconds(uint32_t ms)
{
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal handler (Ctrl-C) cuts nanosleep short; the rest of the time is still slept.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// sched_setaffinity with pid 0 acts on the calling thread only, not on the whole process.
int set_current_thread_affinity(uint64_t mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; cpu++) {
        if (mask & (uint64_t{1} << cpu)) CPU_SET(cpu, &set);
    }
    return sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : 1;
}

bool local_time(time_t when, tm* broken_down) { return localtime_r(&when, broken_down) != nullptr; }

bool utc_time(time_t when, tm* broken_down) { return gmtime_r(&when, broken_down) != nullptr; }

std::string os_name()
{
    utsname system{};
    return uname(&system) == 0 ? system.sysname : "unknown";
}

std::string os_architecture()
{
    utsname system{};
    return uname(&system) == 0 ? system.machine : "unknown";
}

// write(2) takes no lock; nothing can be done here about a console that does not take the text.
void write_console_text(const char* text)
{
    const ssize_t written = write(STDOUT_FILENO, text, strlen(text));
    (void)written;
}

void exit_process_now(int status) { _exit(status); }

bool status_of_name(const char* name, file_status* status)
{
    struct stat facts {};
    if (stat(name, &facts) != 0) return false;
    *status = status_from(facts);
    return true;
}

bool status_of_descriptor(int fd, file_status* status)
{
    struct stat facts {};
    if (fstat(fd, &facts) != 0) return false;
    *status = status_from(facts);
    return true;
}

bool same_identity(const file_status& a, const file_status& b) { return a.volume == b.volume && a.index == b.index; }

bool may_write(const char* name) { return access(name, W_OK) == 0; }

int copy_permissions(int fd, const file_status& from) { return fchmod(fd, static_cast<mode_t>(from.permissions)); }

// fopen without its blocking open: a FIFO opened for reading would wait for a writer, so the data
// file is opened with O_NONBLOCK, which the stream's reads and writes then do without again.
FILE* open_stream(const char* name, const char* mode)
{
    int flags = mode[0] == 'r'   ? O_RDONLY
                : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC
                                 : O_WRONLY | O_CREAT | O_APPEND;
    if (std::strchr(mode, '+') != nullptr) flags = (flags & ~O_ACCMODE) | O_RDWR;
    const int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* stream = nullptr;
    const int status = fcntl(fd, F_GETFL);
    if (status != -1 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) stream = fdopen(fd, mode);
    if (stream == nullptr) {
        const int open_error = errno;
        close(fd);
        errno = open_error;
    }
    return stream;
}

int create_exclusive(const char* name) { return open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR); }

int open_for_reading(const char* name) { return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

int close_descriptor(int fd) { return close(fd); }

int64_t read_descriptor(int fd, void* buffer, size_t count) { return read(fd, buffer, count); }

bool write_all(int fd, const void* bytes, size_t count)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = write(fd, next, count);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            if (written == 0) errno = EIO;
            return false;
        }
        next += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

bool read_byte_at(int fd, int64_t offset, char* byte) { return pread(fd, byte, 1, offset) == 1; }

int truncate_descriptor(int fd, int64_t size) { return ftruncate(fd, size); }

// Pipes and character devices cannot be synchronised; there is nothing to make durable there.
int sync_descriptor(int fd) { return fsync(fd) == 0 || errno == EINVAL ? 0 : -1; }

int sync_directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const std::string directory =
        slash == nullptr ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    // A directory we may not open cannot be synchronised by us; only a failed sync is an error.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 0;
    const int synced = sync_descriptor(fd);
    close(fd);
    return synced;
}

int hold_descriptor(int fd, bool wait) { return flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB); }

int replace_file(const char* from, const char* to) { return rename(from, to); }

// unlink, not remove: a directory of that name is not ours to delete.
int delete_file(const char* name) { return unlink(name); }

int link_file(const char* existing, const char* new_name) { return link(existing, new_name); }

std::string symbolic_link_target(const char* name)
{
    struct stat link_stat {};
    if (lstat(name, &link_stat) != 0 || !S_ISLNK(link_stat.st_mode)) return "";
    char target[LINK_TEXT_SIZE];
    const ssize_t length = readlink(name, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) == sizeof target) return "";
    return std::string(target, static_cast<size_t>(length));
}

long current_process_id() { return static_cast<long>(getpid()); }

// A process we may not signal still exists; only ESRCH says that none has this id.
bool process_has_ended(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string host_name()
{
    char name[HOST_NAME_SIZE] = "";
    if (gethostname(name, sizeof name) != 0) return "";
    name[sizeof name - 1] = '\0';
    return name;
}
