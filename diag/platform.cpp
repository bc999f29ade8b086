// The operating-system services on POSIX: the monotonic clock, nanosleep, thread affinity and
// what a file is.
#include "diag/platform.h"

#include <sched.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;

file_status status_of(const struct stat& seen)
{
    file_kind kind = FILE_SPECIAL;
    if (S_ISREG(seen.st_mode)) kind = FILE_REGULAR;
    else if (S_ISDIR(seen.st_mode)) kind = FILE_DIRECTORY;
    else if (S_ISFIFO(seen.st_mode)) kind = FILE_FIFO;
    else if (S_ISCHR(seen.st_mode) || S_ISBLK(seen.st_mode)) kind = FILE_DEVICE;
    else if (S_ISSOCK(seen.st_mode)) kind = FILE_SOCKET;
    return {kind, static_cast<uint64_t>(seen.st_dev), static_cast<uint64_t>(seen.st_ino),
            static_cast<int64_t>(seen.st_size)};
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

bool status_of_name(const char* name, file_status* status)
{
    struct stat seen;
    if (stat(name, &seen) != 0) return false;
    *status = status_of(seen);
    return true;
}

bool status_of_descriptor(int fd, file_status* status)
{
    struct stat seen;
    if (fstat(fd, &seen) != 0) return false;
    *status = status_of(seen);
    return true;
}

bool same_identity(const file_status& a, const file_status& b)
{
    return a.volume == b.volume && a.index == b.index;
}
