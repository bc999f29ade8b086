// The diagnostic modes --timertest and --sleeptest: does the stopwatch run steadily, how long do
// requested sleeps really take.
#include <cstdint>
#include <cstdio>

#include "diag/diag.h"

// Times two things with the same stopwatch: how its successive readings move, and how long
// requested sleeps last. For timertest, measure_timer_steps starts from the empty counts, passes
// each reading to count_timer_step and returns the totals to be printed. sleeptest shares no
// counts with it and prints one row per requested length.
timer_steps fresh_timer_steps() { return {0, 0, 0, 0, 1000000, 0, 0}; }

// The first reading is compared with 0, so it counts as a positive step (a zero step if it reads 0).
void count_timer_step(timer_steps* steps, uint64_t reading)
{
    steps->measurements++;
    if (reading == steps->previous) {
        steps->zero++;
    } else if (reading < steps->previous) {
        steps->negative++;
    } else {
        steps->positive++;
        // Computed only here, where the reading is the larger one, so the unsigned subtraction
        // cannot wrap and a zero step never becomes the smallest.
        const uint64_t step = reading - steps->previous;
        if (step < steps->smallest) steps->smallest = step;
        if (step > steps->biggest) steps->biggest = step;
    }
    // Updated after a backward step too, so the next step is measured from the lower reading.
    steps->previous = reading;
}

timer_steps measure_timer_steps(int64_t duration_us)
{
    timer_steps steps = fresh_timer_steps();
    stopwatch timer;
    timer_init(&timer);
    int64_t reading;
    // The reading is tested after it is counted, so at least one is counted, and so is the one
    // that ends the loop.
    do {
        reading = timer_diff(&timer);
        count_timer_step(&steps, static_cast<uint64_t>(reading));
    } while (reading < duration_us);
    return steps;
}

void print_timer_steps(const timer_steps& steps)
{
    printf("  %llu time measurements within ten seconds\n", static_cast<unsigned long long>(steps.measurements));
    printf("  negative steps: %llu\n", static_cast<unsigned long long>(steps.negative));
    printf("  zero steps:     %llu\n", static_cast<unsigned long long>(steps.zero));
    printf("  positive steps: %llu\n", static_cast<unsigned long long>(steps.positive));
    if (steps.negative > 0) {
        printf("WARNING: %8llu negative timesteps\n", static_cast<unsigned long long>(steps.negative));
    }
    printf("  smallest (non-zero) time step: %lluusec\n", static_cast<unsigned long long>(steps.smallest));
    printf("  biggest time step:             %lluusec\n", static_cast<unsigned long long>(steps.biggest));
}

void timertest()
{
    printf("checking timer functions\n");
    // These 10000000 us are the "ten seconds" in the text of print_timer_steps; change both
    // together.
    print_timer_steps(measure_timer_steps(10000000));
}

// Every row takes about one second: 1000000 / s sleeps of s microseconds.
void sleeptest()
{
    for (uint32_t requested = 1000; requested < 256000; requested *= 2) {
        // The longest request is 128000 us, which gives 7 repeats, so the average below never
        // divides by zero.
        const uint32_t repeats = 1000000 / requested;
        uint64_t t_min = UINT64_MAX;
        uint64_t t_max = 0;
        uint64_t t_sum = 0;
        for (uint32_t i = 0; i < repeats; i++) {
            stopwatch timer;
            timer_init(&timer);
            my_usleep(requested);
            const auto t = static_cast<uint64_t>(timer_diff(&timer));
            if (t < t_min) t_min = t;
            if (t > t_max) t_max = t;
            t_sum += t;
        }
        printf("my_usleep(%6u): t_min = %6lluus, t_max = %6lluus, t_avg = %6lluus\n", requested,
               static_cast<unsigned long long>(t_min), static_cast<unsigned long long>(t_max),
               static_cast<unsigned long long>(t_sum / repeats));
    }
}
