// The operating-system services on POSIX: the monotonic clock, nanosleep and thread affinity.
#include "diag/platform.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;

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
