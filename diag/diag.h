// Diagnostics: the microsecond stopwatch, the sleep call, and the diagnostic modes.
#pragma once

#include <cstdint>

struct stopwatch {
    int32_t sec;
    int32_t usec;  // 0..999999
};

// The monotonic high-resolution clock as whole seconds and microseconds.
stopwatch current_time();
void timer_init(stopwatch* t);
// Microseconds elapsed since timer_init(t).
int64_t timer_diff(const stopwatch* t);
// Sleeps microseconds / 1000 whole milliseconds (less than 1000 us sleeps not at all).
void my_usleep(uint64_t microseconds);

void timertest();
void sleeptest();
int perftest(int iterations);
