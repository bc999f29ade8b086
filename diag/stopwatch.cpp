// The microsecond stopwatch and the millisecond sleep every time measurement of the program uses.
#include "diag/diag.h"

#include "platform/platform.h"

namespace {

// Queried once, by whichever reading comes first; the program reads time on its main thread only.
uint64_t counter_frequency;
bool counter_frequency_known;

}  // namespace

// The microseconds are computed in integers, so that they are exact and never reach 1000000.
stopwatch stopwatch_from_counter(uint64_t counter, uint64_t frequency)
{
    const auto within_second = static_cast<unsigned __int128>(counter % frequency) * 1000000 / frequency;
    return {static_cast<int32_t>(counter / frequency), static_cast<int32_t>(within_second)};
}

stopwatch current_time()
{
    if (!counter_frequency_known) {
        counter_frequency = performance_frequency();
        counter_frequency_known = true;
    }
    return stopwatch_from_counter(performance_counter(), counter_frequency);
}

int64_t stopwatch_span(const stopwatch* start, const stopwatch* now)
{
    const auto seconds = static_cast<int32_t>(static_cast<uint32_t>(now->sec) - static_cast<uint32_t>(start->sec));
    return static_cast<int64_t>(seconds) * 1000000 + now->usec - start->usec;
}

void timer_init(stopwatch* t) { *t = current_time(); }

int64_t timer_diff(const stopwatch* t)
{
    const stopwatch now = current_time();
    return stopwatch_span(t, &now);
}

void my_usleep(uint64_t microseconds)
{
    const uint64_t ms = microseconds / 1000;
    sleep_milliseconds(ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
}
