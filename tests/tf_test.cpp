/*
 * Checks trial factoring in two stages. Tables of cases first call the helpers directly: the
 * narrowing of a selftest's k range, the text of the time report, and the comparison of reported
 * factors with the known one. The later tests run the whole program on a small range and judge it
 * by its output, its results file and its checkpoint file. Those files are the only state that
 * passes from one run to the next, so a test of resuming must use the same directory for both
 * runs. Class numbers and class counters differ, and a helper converts between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"
#include "tests/device_run.h"

TEST(TfNarrowing, WindowAroundTheKnownFactor)
{
    // The expected window starts one step below the step that holds test_k and ends two steps
    // above it. With the step of 10^11 in the second row, 2822192209735 lies in step 28, so the
    // window is 27 to 30 steps; its upper end, 3000000000000, exceeds k_max and is not used. With
    // 2 * 10^10 the same k lies in step 141, which gives 140 to 143 steps.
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
        // The function changes both bounds in place, so each case works on copies.
        uint64_t k_min = c.k_min;
        uint64_t k_max = c.k_max;
        narrow_selftest_range(c.mode, c.test_k, &k_min, &k_max);
        EXPECT_EQ(k_min, c.narrowed_min) << c.why;
        EXPECT_EQ(k_max, c.narrowed_max) << c.why;
        // Whatever the narrowing does, the known k must stay inside, or the selftest would search
        // a range without its factor.
        EXPECT_LE(k_min, c.test_k) << c.why;
        EXPECT_GE(k_max, c.test_k) << c.why;
    }
}

TEST(TfTimeReport, Formats)
{
    // class_counter includes the classes done before a restart. In the resumed row 960 - 240 = 720
    // classes took 90 s, so the estimate is 90 * 960 / 720 = 120 s, while the rate comes from the
    // time measured: 0.25 * 86400 / 90 = 240.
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

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// The factor 280164061095680036711 of M49635893 (k = 2822192209735) as each kernel family reports it.
TEST(TfSelftestComparison, KnownFactorInEveryLimbFormat)
{
    constexpr uint32_t exp = 49635893;
    constexpr uint64_t k = 2822192209735ULL;
    // The three arrays hold the same number, most significant part first, cut every 32, 24 or 30
    // bits. The lowest 30-bit limb, for instance, is 0x96D84F67 without its top two bits,
    // 0x16D84F67; those two bits move to the low end of the middle limb.
    constexpr std::array<uint32_t, 3> words32{0x0000000F, 0x300EB131, 0x96D84F67};
    constexpr std::array<uint32_t, 3> limbs24{0x000F300E, 0x00B13196, 0x00D84F67};
    constexpr std::array<uint32_t, 3> limbs30{0x000000F3, 0x003AC4C6, 0x16D84F67};
    constexpr std::array<uint32_t, 3> other{0, 0, 0x55D7FDF9};  // 1440218617, a factor of M60009109
    const struct {
        const char* why;
        int kernel;
        uint32_t count;
        std::vector<std::array<uint32_t, 3>> triples;
        // 0 means the known factor was reported exactly once, 1 that nothing was reported, and 2
        // that there were reports but the factor was absent, unreadable in this kernel's format,
        // or present twice.
        int result;
    } cases[] = {
        {"32-bit words", KERNEL_BARRETT79, 1, {words32}, 0},
        {"32-bit words", KERNEL_BARRETT92, 1, {words32}, 0},
        {"24-bit limbs", KERNEL_CL_71, 1, {limbs24}, 0},
        {"24-bit limbs", KERNEL_BARRETT72, 1, {limbs24}, 0},
        {"30-bit limbs", KERNEL_BARRETT15_75, 1, {limbs30}, 0},
        {"another factor beside it", KERNEL_BARRETT79, 2, {other, words32}, 0},
        {"nothing reported", KERNEL_BARRETT79, 0, {}, 1},
        {"the wrong limb format", KERNEL_BARRETT15_75, 1, {words32}, 2},
        {"reported twice", KERNEL_BARRETT79, 2, {words32, words32}, 2},
        {"only another factor", KERNEL_CL_71, 1, {other}, 2},
        {"beyond the ten stored factors", KERNEL_BARRETT79, 11,
         {other, other, other, other, other, other, other, other, other, other, words32}, 2},
    };
    for (const auto& c : cases) {
        // Room for an eleventh triple behind the ten of the result buffer, which must not be looked at.
        std::array<uint32_t, RES_WORDS + 3> res{};
        res[0] = c.count;
        for (size_t i = 0; i < c.triples.size(); i++) {
            // Word 0 is the count, so triple i starts at word 1 + 3 * i.
            std::copy(c.triples[i].begin(), c.triples[i].end(), res.begin() + 1 + 3 * i);
        }
        class_result reported{};
        decode_result_buffer(exp, c.kernel, res.data(), &reported);
        program_state state{};
        state.mode = MODE_SELFTEST_HALF;
        // No case expects -1, so a comparison that never ran cannot pass for a result.
        int result = -1;
        const auto seen =
            test::capture([&] { result = compare_with_known_factor(&state, reported, exp, k, c.kernel); });
        EXPECT_EQ(result, c.result) << c.why;
        if (c.result == 0) {
            EXPECT_TRUE(contains(seen.out, "selftest for M49635893 passed (")) << c.why << ": " << seen.out;
            // The start-up selftest keeps quiet about a pass, so the same call in that mode must
            // print nothing.
            state.mode = MODE_SELFTEST_START;
            EXPECT_EQ(test::capture([&] { compare_with_known_factor(&state, reported, exp, k, c.kernel); }).out, "")
                << c.why;
        } else if (c.result == 1) {
            EXPECT_TRUE(contains(seen.out, "ERROR: selftest failed for M49635893 (")) << c.why;
            EXPECT_TRUE(contains(seen.out, ")\n  no factor found\n")) << c.why;
        } else {
            // The message shows the known factor in the limb format of the kernel under test, so
            // that it can be compared digit by digit with the reported lines.
            const std::array<uint32_t, 3>& expected = limb_width_of_kernel(c.kernel) == 24   ? limbs24
                                                      : limb_width_of_kernel(c.kernel) == 30 ? limbs30
                                                                                              : words32;
            char line[64];
            snprintf(line, sizeof line, ")\n  expected result: %08X %08X %08X\n", expected[0], expected[1], expected[2]);
            EXPECT_TRUE(contains(seen.out, line)) << c.why << ": " << seen.out;
            // A count of eleven still prints only the stored factors, since the count may exceed
            // what the buffer holds.
            const size_t shown = std::min<size_t>(c.count, RES_MAX_FACTORS);
            EXPECT_EQ(test::device_directory::count(seen.out, "  reported result: "), static_cast<int>(shown)) << c.why;
            snprintf(line, sizeof line, "  reported result: %08X %08X %08X\n", c.triples[0][0], c.triples[0][1],
                     c.triples[0][2]);
            EXPECT_TRUE(contains(seen.out, line)) << c.why;
        }
    }
}

namespace {

// M60009109 has the factor 1440218617 (k = 12) in 2^30..2^31; k_max there is 17, so every class
// is one batch and a whole range takes seconds on the CPU device.
constexpr uint32_t SMALL_EXP = 60009109;
const std::string SMALL_RANGE = "-tf 60009109 30 31";
// Status lines "[class counter]" that tests can read back.
const std::string CLASS_STATUS = "PrintFormat=[%C %c]\nGridSize=0\n";

// The last finished class and the factor count of a checkpoint file, or -1 when there is none.
std::pair<int, int> read_checkpoint(const std::string& path)
{
    const std::string text = test::read_whole_file(path);
    const size_t colon = text.find(": ");
    int last_class = -1;
    int factors = -1;
    // Reading starts at the colon, past the numbers in front of it. A missing colon or a cut-off
    // line gives -1 for both values, never half a result.
    if (colon == std::string::npos || sscanf(text.c_str() + colon, ": %d %d", &last_class, &factors) != 2) return {-1, -1};
    return {last_class, factors};
}

// Turns a class number into the counter its status line shows. For M60009109 only classes 0 and 12
// are needed up to class 12, so the result there is 2. The sum is right only while class_needed
// returns 0 or 1.
int classes_needed_up_to(uint32_t exp, int last_class)
{
    int count = 0;
    for (int c = 0; c <= last_class; c++) count += class_needed(exp, static_cast<uint64_t>(c));
    return count;
}

// The "[class counter]" status lines of a run, in order.
std::vector<std::pair<int, int>> status_lines(const std::string& out)
{
    std::vector<std::pair<int, int>> lines;
    std::istringstream text(out);
    std::string line;
    while (std::getline(text, line)) {
        int cls = 0;
        int counter = 0;
        // Both numbers must be read, so other output that merely begins with a bracket is passed
        // over.
        if (sscanf(line.c_str(), "[%d %d]", &cls, &counter) == 2) lines.emplace_back(cls, counter);
    }
    return lines;
}

}  // namespace

TEST(TfOnDevice, CheckpointOfTheLastClassFinishesTheRangeAtOnce)
{
    test::device_directory dir(CLASS_STATUS);
    // 4619 is the highest class number, so the run finds nothing left to process but must still
    // report the range.
    test::write_whole_file(dir.file("M60009109.ckp"), test::checkpoint_line(SMALL_EXP, 30, 31, 4619, 0));
    const test::run_result r = dir.run(SMALL_RANGE);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nfound a valid checkpoint file!\n  last finished class was: 4619\n"
                                "  found 0 factors already\n\n"))
        << r.out;
    EXPECT_TRUE(status_lines(r.out).empty()) << r.out;
    EXPECT_TRUE(contains(r.out, "no factor for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 ")) << r.out;
    EXPECT_TRUE(contains(r.out, "tf(): time spent since restart:   ")) << r.out;
    // No class was processed in this run, so there is no time per class to extrapolate from.
    EXPECT_FALSE(contains(r.out, "estimated total time spent")) << r.out;
    EXPECT_TRUE(contains(test::read_whole_file(dir.file("results.txt")), "no factor for M60009109 from 2^30 to 2^31 ["));
    // A checkpoint left behind would make a later run of this exponent resume a range that is
    // already finished.
    EXPECT_NE(access(dir.file("M60009109.ckp").c_str(), F_OK), 0);
}

TEST(TfOnDevice, StopAfterFactorByClassEndsTheRangeAfterTheFactorsClass)
{
    test::device_directory dir(CLASS_STATUS + "StopAfterFactor=2\n");
    const test::run_result r = dir.run(SMALL_RANGE);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = status_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    // The factor has k = 12, so the last status line must be that of class 12, the second class
    // processed.
    EXPECT_EQ(lines.back(), std::make_pair(12, classes_needed_up_to(SMALL_EXP, 12))) << r.out;
    const std::string results = test::read_whole_file(dir.file("results.txt"));
    EXPECT_TRUE(contains(results, "M60009109 has a factor: 1440218617 [TF:30:31*:quelto 0.12-Win-HD4000 ")) << results;
    EXPECT_TRUE(contains(results, " for M60009109 from 2^30 to 2^31 (partially tested) [")) << results;
    EXPECT_TRUE(contains(r.out, " for M60009109 from 2^30 to 2^31 (partially tested) [")) << r.out;
}

// An interrupt finishes the class, leaves a checkpoint of it, and the next run goes on from there.
TEST(TfOnDevice, InterruptedRangeResumesAfterItsLastClass)
{
    // The factor turns up in the second processed class, so stopping after a factor has to be off
    // for the run to reach 40 status lines.
    test::device_directory dir(CLASS_STATUS + "Checkpoints=1\nCheckpointDelay=3600\nStopAfterFactor=0\n");
    const test::run_result stopped = dir.run_signalled({"-tf", "60009109", "30", "31"}, "]\n", 40);
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_TRUE(contains(stopped.out, "quelto will exit once the current class is finished.")) << stopped.out;
    const auto before = status_lines(stopped.out);
    // The class in progress is still finished after the signal, so there may be more than 40
    // lines.
    ASSERT_GE(before.size(), 40U);
    const auto [last_class, factors] = read_checkpoint(dir.file("M60009109.ckp"));
    EXPECT_EQ(last_class, before.back().first);
    EXPECT_GE(factors, 1);  // k = 12 lies in class 12
    // An interrupted range must not leave a result line, which would pass it off as tested.
    EXPECT_FALSE(contains(test::read_whole_file(dir.file("results.txt")), "from 2^30 to 2^31"));

    const test::run_result resumed = dir.run(SMALL_RANGE);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    char found[96];
    snprintf(found, sizeof found, "  last finished class was: %d\n  found %d factor%s already\n", last_class, factors,
             factors == 1 ? "" : "s");
    EXPECT_TRUE(contains(resumed.out, found)) << resumed.out;
    const auto after = status_lines(resumed.out);
    ASSERT_FALSE(after.empty());
    // The counter goes on instead of starting again at 1: the first class after the restart is one
    // past those needed up to the saved class.
    EXPECT_EQ(after.front().second, classes_needed_up_to(SMALL_EXP, last_class) + 1);
    EXPECT_EQ(after.back().second, CLASSES_TESTED);
    EXPECT_TRUE(contains(resumed.out, "tf(): time spent since restart:   ")) << resumed.out;
    EXPECT_TRUE(contains(resumed.out, "\n      estimated total time spent: ")) << resumed.out;
    const std::string results = test::read_whole_file(dir.file("results.txt"));
    EXPECT_TRUE(contains(results, " for M60009109 from 2^30 to 2^31 [")) << results;
    // Both runs together covered every needed class, so the result counts as complete.
    EXPECT_FALSE(contains(results, "partially")) << results;
    EXPECT_NE(access(dir.file("M60009109.ckp").c_str(), F_OK), 0);
}

// With Checkpoints=5 the saved class is always the fifth, tenth, ... processed one, even when the
// process is killed without warning.
TEST(TfOnDevice, CheckpointEveryFifthProcessedClass)
{
    test::device_directory dir(CLASS_STATUS + "Checkpoints=5\nStopAfterFactor=0\n");
    // SIGKILL cannot be caught, so whatever is on disk was written during normal processing and
    // not by a shutdown path.
    const test::run_result killed = dir.run_signalled({"-tf", "60009109", "30", "31"}, "]\n", 23, SIGKILL);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    // A kill between the two renames of a checkpoint write leaves only the backup.
    std::pair<int, int> saved = read_checkpoint(dir.file("M60009109.ckp"));
    if (saved.first < 0) saved = read_checkpoint(dir.file("M60009109.ckp.bu"));
    ASSERT_GE(saved.first, 0);
    const int processed = classes_needed_up_to(SMALL_EXP, saved.first);
    EXPECT_EQ(processed % 5, 0) << "class " << saved.first;
    // With 23 status lines seen, the checkpoint due after the 20th class must already be there;
    // the spare lines allow for its writing.
    EXPECT_GE(processed, 20) << "class " << saved.first;
}
