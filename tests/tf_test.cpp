#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "driver/params.h"

TEST(TfNarrowing, WindowAroundTheKnownFactor)
{
    const struct {
        const char* why;
        int mode;
        uint64_t test_k, k_min, k_max;
        uint64_t narrowed_min, narrowed_max;
    } cases[] = {
        // 90..91 bits for M53091919: k_max is 1, below k_min, and the wrapped difference is huge.
        {"wrapped range", MODE_SELFTEST_HALF, 15788962197790786464ULL, 11658460106568951434ULL, 1,
         15788962000000000000ULL, 15788962300000000000ULL},
        // Row 2, M49635893 at 67..68 bits: the window reaches beyond k_max, which stays.
        {"-st2 window", MODE_SELFTEST_ALL, 2822192209735ULL, 1486564899614ULL, 2973129799229ULL, 2700000000000ULL,
         2973129799229ULL},
        // The start-up test uses a step of 2e10, and both ends move in.
        {"start-up window", MODE_SELFTEST_START, 2822192209735ULL, 1486564899614ULL, 2973129799229ULL,
         2800000000000ULL, 2860000000000ULL},
        // Exactly three steps wide: nothing to narrow.
        {"three steps", MODE_SELFTEST_HALF, 150000000000ULL, 100000000000ULL, 400000000000ULL, 100000000000ULL,
         400000000000ULL},
        {"small range", MODE_SELFTEST_START, 3, 2, 5, 2, 5},
    };
    for (const auto& c : cases) {
        uint64_t k_min = c.k_min;
        uint64_t k_max = c.k_max;
        narrow_selftest_range(c.mode, c.test_k, &k_min, &k_max);
        EXPECT_EQ(k_min, c.narrowed_min) << c.why;
        EXPECT_EQ(k_max, c.narrowed_max) << c.why;
        EXPECT_LE(k_min, c.test_k) << c.why;
        EXPECT_GE(k_max, c.test_k) << c.why;
    }
}

TEST(TfTimeReport, Formats)
{
    const struct {
        uint64_t ms;
        uint32_t class_counter, classes_before_restart;
        int mode;
        double ghz_days;
        const char* text;
    } cases[] = {
        {0, 1, 0, MODE_SELFTEST_HALF, 0.0, "tf(): total time spent:  0.000s\n\n"},
        {4005, 1, 0, MODE_SELFTEST_HALF, 0.0, "tf(): total time spent:  4.005s\n\n"},
        {59999, 1, 0, MODE_SELFTEST_HALF, 0.0, "tf(): total time spent: 59.999s\n\n"},
        // A whole minute, hour or day shows that unit, not zero seconds.
        {60000, 1, 0, MODE_SELFTEST_HALF, 0.0, "tf(): total time spent:  1m  0.000s\n\n"},
        {3600000, 1, 0, MODE_SELFTEST_HALF, 0.0, "tf(): total time spent:  1h  0m  0.000s\n\n"},
        {86400000, 1, 0, MODE_SELFTEST_HALF, 0.0, "tf(): total time spent: 1d  0h  0m  0.000s\n\n"},
        {2 * 86400000ULL + 23 * 3600000ULL + 59 * 60000ULL + 7007, 1, 0, MODE_SELFTEST_HALF, 0.0,
         "tf(): total time spent: 2d 23h 59m  7.007s\n\n"},
        // Normal mode adds the rate: 0.5 GHz-days in 12 hours are 1 GHz-day per day.
        {43200000, 960, 0, MODE_NORMAL, 0.5, "tf(): total time spent: 12h  0m  0.000s (1.00 GHz-days / day)\n\n"},
        // Resumed with 240 of 960 classes done: the 720 classes of this run took 90 s.
        {90000, 960, 240, MODE_NORMAL, 0.25,
         "tf(): time spent since restart:    1m 30.000s\n"
         "      estimated total time spent:  2m  0.000s (240.00 GHz-days / day)\n\n"},
        // Resumed with no class left: nothing to extrapolate from, and no rate from no time.
        {0, 960, 960, MODE_NORMAL, 0.25, "tf(): time spent since restart:    0.000s\n\n"},
        {12, 960, 960, MODE_NORMAL, 0.25, "tf(): time spent since restart:    0.012s (1800000.00 GHz-days / day)\n\n"},
    };
    for (const auto& c : cases) {
        char text[256];
        format_time_report(text, sizeof text, c.ms, c.class_counter, c.classes_before_restart, c.mode, c.ghz_days);
        EXPECT_EQ(std::string(text), c.text) << c.ms << " ms";
    }
}
