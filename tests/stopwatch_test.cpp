/*
 * Tests the stopwatch, the sleep function, thread affinity and the timer statistics. The
 * arithmetic is checked with fixed tables, while the tests on the real clock mostly check lower
 * bounds and relations between figures, because exact times vary with the load. The last two tests
 * run the built program with --timertest and --sleeptest, split its output into lines, read the
 * numbers back and print them again to compare the layout.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "tests/capture.h"
#include "tests/run_command.h"

TEST(Stopwatch, CounterReadingSplitsIntoSecondsAndTruncatedMicroseconds)
{
    struct row {
        uint64_t counter;
        uint64_t frequency;
        int32_t sec;
        int32_t usec;
    };
    // Whole seconds are counter / frequency, and the remainder is scaled to microseconds and
    // truncated. A remainder of 3580 at 3579545 Hz gives 1000.13 and so 1000; a remainder of 1
    // gives 0.28 and so 0.
    const row rows[] = {
        {5999990000ULL, 1000000000, 5, 999990},
        // The last nanosecond of a second must not round up to a microsecond count of 1000000.
        {7999999999ULL, 1000000000, 7, 999999},
        // A counter frequency that does not divide a million: 3580 counts are 1000.13 us.
        {3579545ULL * 2 + 3580, 3579545, 2, 1000},
        {3579545ULL * 3 + 3579544, 3579545, 3, 999999},
        {3579545ULL * 2 + 1, 3579545, 2, 0},
    };
    for (const row& r : rows) {
        const stopwatch t = stopwatch_from_counter(r.counter, r.frequency);
        EXPECT_EQ(t.sec, r.sec) << r.counter;
        EXPECT_EQ(t.usec, r.usec) << r.counter;
    }
}

TEST(Stopwatch, SpanBorrowsAcrossSecondsAndDoesNotOverflow)
{
    struct row {
        stopwatch start;
        stopwatch now;
        int64_t span;
    };
    // In the first row the microseconds alone differ by 10 - 999990 = -999980, and the one second
    // between them brings the span to 20. Swapping the two readings just changes the sign.
    const row rows[] = {
        {{5, 999990}, {6, 10}, 20},
        {{5, 10}, {5, 30}, 20},
        {{6, 10}, {5, 999990}, -20},
        // More than 2^31 microseconds: the seconds must be widened before they are scaled.
        {{100, 0}, {3100, 5}, 3000000005LL},
    };
    for (const row& r : rows) EXPECT_EQ(stopwatch_span(&r.start, &r.now), r.span);
}

TEST(Stopwatch, MeasuresRealTimeOnTheMonotonicClock)
{
    stopwatch timer;
    timer_init(&timer);
    const int64_t at_once = timer_diff(&timer);
    EXPECT_GE(at_once, 0);
    EXPECT_LT(at_once, 1000000);
    my_usleep(20000);
    EXPECT_GE(timer_diff(&timer), 20000);
}

namespace {

int64_t shortest_sleep(uint64_t microseconds, int runs)
{
    // Keeping the minimum lets one lower bound cover all runs: a single sleep that ends early is
    // enough to fail the test.
    int64_t shortest = INT64_MAX;
    for (int i = 0; i < runs; i++) {
        stopwatch timer;
        timer_init(&timer);
        my_usleep(microseconds);
        shortest = std::min(shortest, timer_diff(&timer));
    }
    return shortest;
}

// The language lets a signal handler write an object of this type, and volatile makes the test
// read it anew.
volatile sig_atomic_t alarms_seen;

}  // namespace

// Sleeps are whole milliseconds, truncated, and never shorter than that.  Only lower bounds are
// checked: how much longer a sleep takes depends on the machine's load.
TEST(Stopwatch, SleepLastsAtLeastItsWholeMilliseconds)
{
    EXPECT_GE(shortest_sleep(1500, 5), 1000);
    EXPECT_GE(shortest_sleep(2999, 5), 2000);
}

TEST(Stopwatch, SleepLastsItsFullTimeWhenSignalsArrive)
{
    struct sigaction on_alarm{};
    on_alarm.sa_handler = [](int) { alarms_seen = alarms_seen + 1; };
    struct sigaction previous{};
    sigaction(SIGALRM, &on_alarm, &previous);
    alarms_seen = 0;
    // First expiry and interval are both 10 ms, so several alarms fall into the 60 ms sleep. Each
    // can interrupt the waiting system call, and the sleep must then go on for the time that is
    // left.
    itimerval every_10ms{{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every_10ms, nullptr);

    stopwatch timer;
    timer_init(&timer);
    my_usleep(60000);
    const int64_t slept = timer_diff(&timer);

    // The timer is disarmed before the old handler returns, since a late alarm under the default
    // action would end the test process.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GT(alarms_seen, 0);
    EXPECT_GE(slept, 60000);
}

TEST(Platform, AffinityBindsTheCallingThreadOnly)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    // CPU 0 may be closed to this process, so the test looks for the lowest one it may use. It
    // must be below 64 because the mask passed later has 64 bits.
    int first_allowed = 0;
    while (!CPU_ISSET(first_allowed, &before)) first_allowed++;
    ASSERT_LT(first_allowed, 64);

    int pinned_result = -1;
    int pinned_cpu = -1;
    int empty_mask_result = -1;
    // The binding is done in a thread of its own, so that the masks read before and after show
    // whether the calling thread was touched. The join makes the results ready to read.
    std::thread worker([&] {
        empty_mask_result = set_current_thread_affinity(0);
        pinned_result = set_current_thread_affinity(uint64_t{1} << first_allowed);
        pinned_cpu = sched_getcpu();
    });
    worker.join();
    EXPECT_EQ(empty_mask_result, 1);
    EXPECT_EQ(pinned_result, 0);
    EXPECT_EQ(pinned_cpu, first_allowed);

    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(TimerTest, CountsStepsBetweenReadingsAsUnsignedNumbers)
{
    timer_steps steps = fresh_timer_steps();
    // 0 equals the starting point (zero step); 3 after 5 goes backwards; the last step is large.
    for (uint64_t reading : {0, 5, 5, 3, 10, 2000000}) count_timer_step(&steps, reading);
    // The steps are 0, +5, 0, -2, +7 and +1999990. The reading 3 becomes the new base although it
    // went backwards, so the next step is 7, and the backward step stays out of the smallest and
    // biggest.
    EXPECT_EQ(steps.measurements, 6u);
    EXPECT_EQ(steps.zero, 2u);
    EXPECT_EQ(steps.negative, 1u);
    EXPECT_EQ(steps.positive, 3u);
    EXPECT_EQ(steps.smallest, 5u);
    EXPECT_EQ(steps.biggest, 1999990u);

    const auto printed = test::capture([&] { print_timer_steps(steps); });
    EXPECT_EQ(printed.out,
              "  6 time measurements within ten seconds\n"
              "  negative steps: 1\n"
              "  zero steps:     2\n"
              "  positive steps: 3\n"
              "WARNING:        1 negative timesteps\n"
              "  smallest (non-zero) time step: 5usec\n"
              "  biggest time step:             1999990usec\n");
}

TEST(TimerTest, SteadyClockShowsNoNegativeSteps)
{
    const timer_steps steps = measure_timer_steps(200000);
    EXPECT_EQ(steps.negative, 0u);
    EXPECT_EQ(steps.measurements, steps.zero + steps.positive);
    // Measuring goes on until a reading reaches the requested 200000 us, so the last reading is at
    // least that.
    EXPECT_GE(steps.previous, 200000u);
    EXPECT_GT(steps.positive, 1u);
    EXPECT_LE(steps.smallest, steps.biggest);

    const auto printed = test::capture([&] { print_timer_steps(steps); });
    EXPECT_EQ(printed.out.find("WARNING"), std::string::npos);
}

namespace {

// Reads the one number of a report line and checks that the line is exactly that number printed
// with the report's format.
bool read_back(const std::string& line, const char* format, unsigned long long* value)
{
    // sscanf accepts any run of blanks and ignores text after the number, so the line is printed
    // again from the value and compared whole.
    if (sscanf(line.c_str(), format, value) != 1) return false;
    char again[256];
    snprintf(again, sizeof again, format, *value);
    return line == again;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A newline at the end of the text adds no empty line, so the line counts below are exact.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(TimerTest, BinaryRunsTenSecondsOnASteadyClock)
{
    const auto run = test::run_command(std::string(QUELTO_BINARY) + " --timertest");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = lines_of(run.out);
    // One heading and six figures; the warning about negative steps would make an eighth line.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[0], "checking timer functions");
    const char* formats[] = {"  %llu time measurements within ten seconds", "  negative steps: %llu",
                             "  zero steps:     %llu",  "  positive steps: %llu",
                             "  smallest (non-zero) time step: %lluusec", "  biggest time step:             %lluusec"};
    unsigned long long figures[6] = {};
    for (int i = 0; i < 6; i++) EXPECT_TRUE(read_back(lines[1 + i], formats[i], &figures[i])) << lines[1 + i];
    EXPECT_EQ(figures[1], 0u);
    EXPECT_EQ(figures[0], figures[2] + figures[3]);
    EXPECT_LE(figures[4], figures[5]);
}

TEST(SleepTest, BinaryPrintsEightRowsOfOneSecondEach)
{
    const auto run = test::run_command(std::string(QUELTO_BINARY) + " --sleeptest");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 8u) << run.out;
    // Doubles with each row, from 1000 to 128000 us over the eight rows.
    unsigned requested = 1000;
    for (const std::string& line : lines) {
        unsigned shown = 0;
        unsigned long long t_min = 0;
        unsigned long long t_max = 0;
        unsigned long long t_avg = 0;
        ASSERT_EQ(sscanf(line.c_str(), "my_usleep(%u): t_min = %lluus, t_max = %lluus, t_avg = %lluus", &shown, &t_min,
                         &t_max, &t_avg),
                  4)
            << line;
        // Reading the numbers back accepts any padding, so the row is rebuilt with six-column
        // widths to check its alignment.
        char expected[128];
        snprintf(expected, sizeof expected, "my_usleep(%6u): t_min = %6lluus, t_max = %6lluus, t_avg = %6lluus",
                 requested, t_min, t_max, t_avg);
        EXPECT_EQ(line, expected);
        // the requested times are whole milliseconds, so none may be cut short
        EXPECT_GE(t_min, requested);
        EXPECT_LE(t_min, t_avg);
        EXPECT_LE(t_avg, t_max);
        requested *= 2;
    }
}
