// Diagnostics: the microsecond stopwatch, the sleep call, and the diagnostic modes.
#pragma once

#include <cstdint>

struct program_state;
struct device_properties;
struct device_session;

struct stopwatch {
    int32_t sec;
    int32_t usec;  // 0..999999
};

// The monotonic high-resolution clock as whole seconds and microseconds.
stopwatch current_time();
// A reading of a counter that runs at frequency counts per second, as seconds and microseconds.
stopwatch stopwatch_from_counter(uint64_t counter, uint64_t frequency);
// Microseconds from start to now; the seconds are subtracted in 32 bits, as the fields hold them.
int64_t stopwatch_span(const stopwatch* start, const stopwatch* now);
void timer_init(stopwatch* t);
// Microseconds elapsed since timer_init(t).
int64_t timer_diff(const stopwatch* t);
// Sleeps microseconds / 1000 whole milliseconds (less than 1000 us sleeps not at all).
void my_usleep(uint64_t microseconds);

// What the timer test counts over successive stopwatch readings, compared as unsigned numbers.
struct timer_steps {
    uint64_t measurements;
    uint64_t negative;
    uint64_t zero;
    uint64_t positive;
    uint64_t smallest;  // of the positive steps; 1000000 until one is smaller
    uint64_t biggest;
    uint64_t previous;  // the last reading, 0 before the first
};

timer_steps fresh_timer_steps();
void count_timer_step(timer_steps* steps, uint64_t reading);
// Reads one stopwatch as fast as possible until it shows duration_us or more.
timer_steps measure_timer_steps(int64_t duration_us);
void print_timer_steps(const timer_steps& steps);

void timertest();
void sleeptest();
// The candidate-list size of the performance test: the device's natural batch doubled while it
// stays within GridSize, capped by what the device takes per launch.
uint32_t perftest_threads_per_grid(const program_state* state, const device_properties* device);
// The largest iteration count of the performance test: its sieve section then takes hours.
constexpr int PERFTEST_MAX_ITERATIONS = 1000;
// Needs the session of init_CL, whose stream buffers it makes.
int perftest(program_state* state, int iterations, device_session& session);
