#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <ctime>
#include <fstream>
#include <vector>

#include "driver/driver.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"
#include "tests/capture.h"
#include "tests/child_process.h"
#include "tests/json_records.h"

namespace {

using u128 = unsigned __int128;

std::string decimal(uint32_t w2, uint32_t w1, uint32_t w0, int width)
{
    char text[30];
    memset(text, 'x', sizeof text);
    factor_to_decimal(w2, w1, w0, width, text);
    return text;
}

std::string decimal_of(u128 value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// 2 * 12 * 60009109 + 1 and 2 * 171 * 60009109 + 1, two factors of M60009109, as 24-bit limbs.
constexpr std::array<uint32_t, 3> FACTOR_K12 = {0, 85, 14155257};
constexpr std::array<uint32_t, 3> FACTOR_K171 = {0, 1223, 4580111};

// A results file in a scratch directory and a state record of the test's own, set up for one class.
class ResultRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_->config = &config_;
        state_->mode = MODE_NORMAL;
        config_.vector_size = 4;
        state_->class_counter = 960;
        config_.stop_after_factor = 1;
        config_.print_mode = 0;
        config_.time_stamp_in_results = 0;
        config_.v5_user_id[0] = '\0';
        config_.computer_id[0] = '\0';
        snprintf(config_.resultsfile, NAME_LEN, "%s", "results.txt");
        snprintf(config_.jsonresultsfile, NAME_LEN, "%s", "results.json.txt");
        state_->assignment_key[0] = '\0';
        start_range_record(state_, 60009109, 30, 31, 0, nullptr);
    }

    void set_factors(uint32_t count, const std::array<uint32_t, 3>& triple, int stored = -1)
    {
        res_.fill(0);
        res_[0] = count;
        const uint32_t copies = stored >= 0 ? static_cast<uint32_t>(stored) : std::min<uint32_t>(count, 10);
        for (uint32_t i = 0; i < copies; i++) std::copy(triple.begin(), triple.end(), res_.begin() + 1 + 3 * i);
    }

    int report_factors(test::captured_output* seen)
    {
        int result = 0;
        *seen = test::capture(
            [&] { result = report_class_factors(state_, reported(60009109), 60009109, 30, 31, KERNEL_CL_63); });
        return result;
    }

    // The class result of res_ as the 24-bit kernel reported it for M(exp).
    class_result reported(uint32_t exp) const
    {
        class_result result{};
        decode_result_buffer(exp, KERNEL_CL_63, res_.data(), &result);
        return result;
    }

    std::string results() const { return test::read_whole_file(dir_.file("results.txt")); }

    settings config_{};
    program_state record_{};
    program_state* state_ = &record_;
    std::array<uint32_t, RES_WORDS> res_{};
    test::scratch_directory dir_;
    test::inside_directory inside_{dir_.path()};
};

// "[Mon Mar  4 09:07:02 2024]\n" at the start of text: returns its length, else 0.
size_t time_stamp_length(const std::string& text)
{
    constexpr size_t LENGTH = 27;
    if (text.size() < LENGTH || text[0] != '[' || text.compare(25, 2, "]\n") != 0) return 0;
    tm parsed{};
    const std::string stamp = text.substr(1, 24);
    const char* end = strptime(stamp.c_str(), "%a %b %e %H:%M:%S %Y", &parsed);
    return end != nullptr && *end == '\0' ? LENGTH : 0;
}

const char FACTOR_LINE[] = "M60009109 has a factor: 1440218617 [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n";

}  // namespace

TEST(ResultDecimal, LimbFormatsAndBoundaries)
{
    struct row {
        uint32_t w2, w1, w0;
        int width;
        const char* text;
    };
    const row rows[] = {
        {0x0000000F, 0x300EB131, 0x96D84F67, 32, "280164061095680036711"},  // one factor of M49635893
        {0x000F300E, 0x00B13196, 0x00D84F67, 24, "280164061095680036711"},
        {0x000000F3, 0x003AC4C6, 0x16D84F67, 30, "280164061095680036711"},
        {0, 0, 0, 32, "0"},
        {0, 0, 0, 24, "0"},
        {0, 0, 7, 30, "7"},
        {0, 1, 0, 24, "16777216"},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 32, "79228162514264337593543950335"},  // 2^96 - 1, 29 digits
        {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 24, "4722366482869645213695"},              // 2^72 - 1
        {0x3FFFFFFF, 0x3FFFFFFF, 0x3FFFFFFF, 30, "1237940039285380274899124223"},  // 2^90 - 1
    };
    for (const row& r : rows) EXPECT_EQ(decimal(r.w2, r.w1, r.w0, r.width), r.text) << r.text;
}

TEST(ResultDecimal, AgreesWithWideArithmetic)
{
    std::mt19937 random(4242);
    for (int i = 0; i < 3000; i++) {
        const int width = i % 3 == 0 ? 24 : i % 3 == 1 ? 30 : 32;
        const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
        // Short values too, so that leading zero limbs are covered.
        const uint32_t w2 = i % 5 == 0 ? 0 : random() & mask;
        const uint32_t w1 = i % 7 == 0 ? 0 : random() & mask;
        const uint32_t w0 = random() & mask;
        const u128 value = (u128{w2} << (2 * width)) + (u128{w1} << width) + w0;
        ASSERT_EQ(decimal(w2, w1, w0, width), decimal_of(value)) << w2 << " " << w1 << " " << w0 << " " << width;
    }
}

TEST(ResultDecimal, LimbWidthFollowsTheKernelFamily)
{
    for (int id : {KERNEL_CL_71, KERNEL_CL_63, KERNEL_BARRETT72}) EXPECT_EQ(limb_width_of_kernel(id), 24) << id;
    for (int id : {KERNEL_BARRETT15_60, KERNEL_BARRETT15_75}) EXPECT_EQ(limb_width_of_kernel(id), 30) << id;
    for (int id : {KERNEL_BARRETT79_NS, KERNEL_BARRETT79, KERNEL_BARRETT92, KERNEL_CL_64, KERNEL_BARRETT92_CLTEST})
        EXPECT_EQ(limb_width_of_kernel(id), 32) << id;
}

TEST_F(ResultRecords, FactorLineOnConsoleAndInResultsFile)
{
    set_factors(1, FACTOR_K12);
    test::captured_output seen;
    EXPECT_EQ(report_factors(&seen), 0);
    EXPECT_EQ(seen.out, "Result[00]: M60009109 has a factor: 1440218617\n");
    EXPECT_EQ(results(), FACTOR_LINE);

    // Compact mode ends the status line that is being rewritten before the first factor.
    config_.print_mode = 1;
    set_factors(2, FACTOR_K12);
    std::copy(FACTOR_K171.begin(), FACTOR_K171.end(), res_.begin() + 4);
    EXPECT_EQ(report_factors(&seen), 0);
    EXPECT_EQ(seen.out,
              "\nResult[00]: M60009109 has a factor: 1440218617\n"
              "Result[01]: M60009109 has a factor: 20523115279\n");
}

TEST_F(ResultRecords, TenFactorsAreAllShownElevenAddALine)
{
    // M1033693 has the prime factors 2 k 1033693 + 1 for k = 3, 12, 32 and 1932 below 2^32; they
    // and their six pairwise products are ten different divisors of the form 2 k exp + 1.
    constexpr uint32_t EXP = 1033693;
    std::vector<u128> divisors;
    for (uint64_t k : {3, 12, 32, 1932}) divisors.push_back(u128{2} * k * EXP + 1);
    for (size_t i = 0; i < 4; i++) {
        for (size_t j = i + 1; j < 4; j++) divisors.push_back(divisors[i] * divisors[j]);
    }
    res_.fill(0);
    std::string ten;
    for (size_t i = 0; i < divisors.size(); i++) {
        res_[1 + 3 * i] = static_cast<uint32_t>(divisors[i] >> 48);
        res_[2 + 3 * i] = static_cast<uint32_t>(divisors[i] >> 24) & 0xFFFFFF;
        res_[3 + 3 * i] = static_cast<uint32_t>(divisors[i]) & 0xFFFFFF;
        ten += "M1033693 has a factor: " + decimal_of(divisors[i]) +
               " [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
    }
    const auto report = [&] { return report_class_factors(state_, reported(EXP), EXP, 30, 31, KERNEL_CL_63); };

    res_[0] = 10;
    int result = -1;
    test::captured_output seen = test::capture([&] { result = report(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen.out.find("additional"), std::string::npos);
    EXPECT_NE(seen.out.find("Result[09]: M1033693 has a factor: " + decimal_of(divisors[9]) + "\n"), std::string::npos);
    EXPECT_EQ(results(), ten);

    unlink("results.txt");
    res_[0] = 11;
    seen = test::capture([&] { result = report(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen.out.find("Result[10]"), std::string::npos);
    const std::string additional = "M1033693: 1 additional factors not shown\n";
    ASSERT_GT(seen.out.size(), additional.size());
    EXPECT_EQ(seen.out.substr(seen.out.size() - additional.size()), additional);
    EXPECT_EQ(results(), ten + additional);

    // The class redone after a crash reports the same factors again: nothing more is written.
    seen = test::capture([&] { result = report(); });
    EXPECT_EQ(result, 0);
    EXPECT_NE(seen.out.find("Result[09]: "), std::string::npos);
    EXPECT_EQ(results(), ten + additional);
}

TEST_F(ResultRecords, TimeStampUserPrefixAndPartialMark)
{
    config_.time_stamp_in_results = 1;
    snprintf(config_.v5_user_id, NAME_LEN, "alice");
    snprintf(config_.computer_id, NAME_LEN, "box1");
    config_.stop_after_factor = 2;
    state_->class_counter = 17;
    set_factors(1, FACTOR_K12);
    test::captured_output seen;
    EXPECT_EQ(report_factors(&seen), 0);
    EXPECT_EQ(seen.out, "Result[00]: M60009109 has a factor: 1440218617\n");
    const std::string written = results();
    const size_t stamp = time_stamp_length(written);
    ASSERT_NE(stamp, 0u) << written;
    EXPECT_EQ(written.substr(stamp),
              "UID: alice/box1, M60009109 has a factor: 1440218617 [TF:30:31*:quelto 0.12-Win-HD4000 quelto_cl_63]\n");

    // Without a computer ID there is no prefix at all; a finished range has no mark.
    config_.time_stamp_in_results = 0;
    config_.computer_id[0] = '\0';
    state_->class_counter = 960;
    unlink("results.txt");
    EXPECT_EQ(report_factors(&seen), 0);
    EXPECT_EQ(results(), FACTOR_LINE);

    // Control bytes of the names would break the line or forge another one: each shows as "?".
    snprintf(config_.v5_user_id, NAME_LEN, "al\rice\x1b[2K");
    snprintf(config_.computer_id, NAME_LEN, "box\n1\x7f");
    unlink("results.txt");
    int result = -1;
    test::capture([&] { result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 0); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(results(), "UID: al?ice?[2K/box?1?, no factor for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 "
                         "quelto_cl_63_4]\n");
}

TEST_F(ResultRecords, FalseFactorIsRefusedAndNothingIsWritten)
{
    // A true factor followed by one that is off by one: the class must not write either.
    set_factors(2, FACTOR_K12);
    res_[4] = FACTOR_K171[0];
    res_[5] = FACTOR_K171[1];
    res_[6] = FACTOR_K171[2] + 1;
    test::captured_output seen;
    EXPECT_EQ(report_factors(&seen), RET_ERROR);
    EXPECT_EQ(seen.out,
              "ERROR: the device reported 20523115280 for M60009109, which does not divide it (device fault?)\n");
    EXPECT_FALSE(std::ifstream("results.txt").good());

    // A count without its triple (a device that lost a store) is refused as the zero triple.
    set_factors(1, FACTOR_K12, 0);
    EXPECT_EQ(report_factors(&seen), RET_ERROR);
    EXPECT_EQ(seen.out, "ERROR: the device reported 0 for M60009109, which does not divide it (device fault?)\n");
    EXPECT_FALSE(std::ifstream("results.txt").good());

    // In compact mode the error starts a line of its own after the status line ended with "\r".
    config_.print_mode = 1;
    EXPECT_EQ(report_factors(&seen), RET_ERROR);
    EXPECT_EQ(seen.out, "\nERROR: the device reported 0 for M60009109, which does not divide it (device fault?)\n");
}

TEST_F(ResultRecords, SelfTestModesNeitherCheckNorWrite)
{
    res_.fill(0);
    res_[0] = 1;
    res_[3] = 12345;
    test::captured_output seen;
    state_->mode = MODE_SELFTEST_HALF;
    EXPECT_EQ(report_factors(&seen), 0);
    EXPECT_EQ(seen.out, "Result[00]: M60009109 has a factor: 12345\n");
    state_->mode = MODE_SELFTEST_START;
    EXPECT_EQ(report_factors(&seen), 0);
    EXPECT_EQ(seen.out, "");
    EXPECT_FALSE(std::ifstream("results.txt").good());
}

TEST_F(ResultRecords, ResultsFileThatCannotBeOpenedIsAnError)
{
    snprintf(config_.resultsfile, NAME_LEN, "%s", "no/such/dir/results.txt");
    set_factors(1, FACTOR_K12);
    test::captured_output seen;
    EXPECT_EQ(report_factors(&seen), RET_ERROR);
    int result = 0;
    test::capture([&] { result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 0); });
    EXPECT_EQ(result, RET_ERROR);
    test::capture([&] { result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 2); });
    EXPECT_EQ(result, RET_ERROR);
}

TEST_F(ResultRecords, RangeLines)
{
    struct row {
        int mode;
        int factors;
        uint32_t class_counter;
        int time_stamp;
        const char* user;
        const char* console;
        const char* file;  // after the time stamp line, when there is one
    };
    const char* none = "no factor for M66362159 from 2^64 to 2^65 [quelto 0.12-Win-HD4000 barrett15_75_4]\n";
    const row rows[] = {
        {MODE_NORMAL, 0, 960, 0, "", none, none},
        {MODE_NORMAL, 0, 960, 0, "alice", none,
         "UID: alice/box1, no factor for M66362159 from 2^64 to 2^65 [quelto 0.12-Win-HD4000 barrett15_75_4]\n"},
        {MODE_NORMAL, 0, 960, 1, "", none, none},
        {MODE_NORMAL, 1, 960, 1, "alice",
         "found 1 factor for M66362159 from 2^64 to 2^65 [quelto 0.12-Win-HD4000 barrett15_75_4]\n",
         "found 1 factor for M66362159 from 2^64 to 2^65 [quelto 0.12-Win-HD4000 barrett15_75_4]\n"},
        {MODE_NORMAL, 2, 17, 0, "",
         "found 2 factors for M66362159 from 2^64 to 2^65 (partially tested) [quelto 0.12-Win-HD4000 barrett15_75_4]\n",
         "found 2 factors for M66362159 from 2^64 to 2^65 (partially tested) [quelto 0.12-Win-HD4000 barrett15_75_4]\n"},
        // The self-test processes one class; its line is never partial and never written.
        {MODE_SELFTEST_HALF, 1, 1, 1, "alice",
         "found 1 factor for M66362159 from 2^64 to 2^65 [quelto 0.12-Win-HD4000 barrett15_75_4]\n", ""},
        {MODE_SELFTEST_ALL, 0, 1, 0, "", none, ""},
        {MODE_SELFTEST_START, 1, 1, 0, "", "", ""},
        {MODE_SELFTEST_START, 0, 1, 0, "", "", ""},
    };
    for (const row& r : rows) {
        unlink("results.txt");
        state_->mode = r.mode;
        state_->class_counter = r.class_counter;
        config_.time_stamp_in_results = r.time_stamp;
        snprintf(config_.v5_user_id, NAME_LEN, "%s", r.user);
        snprintf(config_.computer_id, NAME_LEN, "%s", "box1");
        int result = -1;
        const auto seen = test::capture(
            [&] { result = report_range_result(state_, 66362159, 64, 65, KERNEL_BARRETT15_75, r.factors); });
        SCOPED_TRACE(r.console);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(seen.out, r.console);
        std::string file = results();
        // Only the "no factor" line carries the time stamp.
        if (r.time_stamp && r.mode == MODE_NORMAL && r.factors == 0) {
            const size_t stamp = time_stamp_length(file);
            ASSERT_NE(stamp, 0u) << file;
            file = file.substr(stamp);
        }
        EXPECT_EQ(file, r.file);
    }
}

namespace {

enum record_kind { FACTOR_RECORD, NO_FACTOR_RECORD, FOUND_RECORD };

const char NO_FACTOR_LINE[] = "no factor for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n";

}  // namespace

// A record comes again when its class or range is redone after a crash; the results file must
// hold it once.  Only a whole line equal to the record's line counts, its time stamp aside, and
// for a range line its program and kernel tag as well (a restart may change VectorSize).
TEST_F(ResultRecords, RecordIsAppendedOnlyWhenItsLineIsNotHeld)
{
    struct row {
        const char* why;
        std::string held;
        record_kind kind;
        bool stamp;
        bool user;
        std::string appended;
    };
    const std::string factor_31_32 =
        "M60009109 has a factor: 1440218617 [TF:31:32:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
    const std::string factor_other_kernel =
        "M60009109 has a factor: 1440218617 [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_71]\n";
    const std::string factor_marked =
        "M60009109 has a factor: 1440218617 [TF:30:31*:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
    const std::string found =
        "found 1 factor for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n";
    const std::string user = "UID: alice/box1, ";
    const std::string stamp = "[Mon Mar  4 09:07:02 2024]\n";
    const row rows[] = {
        {"the same factor line", NO_FACTOR_LINE + std::string(FACTOR_LINE) + found, FACTOR_RECORD, false, false, ""},
        {"the same factor from another range", factor_31_32, FACTOR_RECORD, false, false, FACTOR_LINE},
        {"the same factor from another kernel", factor_other_kernel, FACTOR_RECORD, false, false, FACTOR_LINE},
        {"the same factor of a partly tested range", factor_marked, FACTOR_RECORD, false, false, FACTOR_LINE},
        {"a time-stamped factor line, another stamp", stamp + FACTOR_LINE, FACTOR_RECORD, true, false, ""},
        {"a time-stamped no-factor line, another stamp", stamp + NO_FACTOR_LINE, NO_FACTOR_RECORD, true, false, ""},
        {"the same found line", found, FOUND_RECORD, false, false, ""},
        {"the found line of another vector size",
         "found 1 factor for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_16]\n", FOUND_RECORD,
         false, false, ""},
        {"the no-factor line of another kernel and version",
         "no factor for M60009109 from 2^30 to 2^31 [quelto 0.11 quelto_cl_71_8]\n", NO_FACTOR_RECORD, false, false,
         ""},
        {"the no-factor line of another range", "no factor for M60009109 from 2^30 to 2^32 [quelto 0.12-Win-HD4000 "
                                                "quelto_cl_63_4]\n",
         NO_FACTOR_RECORD, false, false, NO_FACTOR_LINE},
        {"the found line with another count",
         "found 2 factors for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n", FOUND_RECORD,
         false, false, found},
        {"the found line of a partly tested range",
         "found 1 factor for M60009109 from 2^30 to 2^31 (partially tested) [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n",
         FOUND_RECORD, false, false, found},
        {"the same line with its user prefix", user + NO_FACTOR_LINE, NO_FACTOR_RECORD, false, true, ""},
        {"a prefixed line is another record", user + NO_FACTOR_LINE, NO_FACTOR_RECORD, false, false, NO_FACTOR_LINE},
        {"a line without prefix is another record", NO_FACTOR_LINE, NO_FACTOR_RECORD, false, true,
         user + NO_FACTOR_LINE},
        {"the line followed by more text", std::string(NO_FACTOR_LINE, strlen(NO_FACTOR_LINE) - 1) + " (copy)\n",
         NO_FACTOR_RECORD, false, false, NO_FACTOR_LINE},
        {"the line as the last one, without its line end", std::string(NO_FACTOR_LINE, strlen(NO_FACTOR_LINE) - 1),
         NO_FACTOR_RECORD, false, false, ""},
        {"a last line cut short", "M60009109 has a fac", FACTOR_RECORD, false, false, "\n" + std::string(FACTOR_LINE)},
        {"an empty file", "", NO_FACTOR_RECORD, false, false, NO_FACTOR_LINE},
    };
    set_factors(1, FACTOR_K12);
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::write_whole_file(dir_.file("results.txt"), r.held);
        config_.time_stamp_in_results = r.stamp ? 1 : 0;
        snprintf(config_.v5_user_id, NAME_LEN, "%s", r.user ? "alice" : "");
        snprintf(config_.computer_id, NAME_LEN, "%s", "box1");
        int result = -1;
        test::capture([&] {
            result = r.kind == FACTOR_RECORD
                         ? report_class_factors(state_, reported(60009109), 60009109, 30, 31, KERNEL_CL_63)
                         : report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, r.kind == FOUND_RECORD ? 1 : 0);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(results(), r.held + r.appended);
    }
}

TEST_F(ResultRecords, LargeResultsFileIsSearchedToItsEnd)
{
    // Twenty megabytes of other records, then one line far longer than any record that ends in
    // the record's text: only a whole line counts.
    std::string held;
    held.reserve(21 << 20);
    for (uint32_t exp = 70000001; held.size() < (20u << 20); exp += 2) {
        held += "no factor for M" + std::to_string(exp) +
                " from 2^70 to 2^71 [quelto 0.12-Win-HD4000 barrett15_75_4]\n";
    }
    held += std::string(1 << 20, 'x') + NO_FACTOR_LINE;
    test::write_whole_file(dir_.file("results.txt"), held);
    for (int attempt = 0; attempt < 2; attempt++) {
        int result = -1;
        test::capture([&] { result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 0); });
        EXPECT_EQ(result, 0);
        const std::string written = results();
        ASSERT_EQ(written.size(), held.size() + strlen(NO_FACTOR_LINE)) << "attempt " << attempt;
        EXPECT_EQ(written.compare(held.size(), std::string::npos, NO_FACTOR_LINE), 0);
    }
}

// What goes into a device or a FIFO is lost, and reading some devices never ends: only a regular
// file takes records, in either results file, and nothing is written into anything else.
TEST_F(ResultRecords, OnlyARegularFileTakesRecords)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const int reader = open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct row {
        const char* target;
        const char* kind;
    };
    const row rows[] = {{"/dev/full", "a device"}, {"/dev/null", "a device"}, {"fifo", "a FIFO"}};
    set_factors(1, FACTOR_K12);
    for (const char* file : {"results.txt", "results.json.txt"}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(file) + " -> " + r.target);
            unlink("results.txt");
            ASSERT_EQ(symlink(r.target, file), 0);
            const std::string refusal =
                "ERROR: results file \"" + std::string(file) + "\" is " + r.kind + ", not a regular file\n";
            int result = 0;
            test::captured_output seen = test::capture([&] {
                result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 0);
            });
            EXPECT_EQ(result, RET_ERROR);
            EXPECT_NE(seen.out.find(refusal), std::string::npos) << seen.out;
            if (strcmp(file, "results.txt") == 0) {
                EXPECT_EQ(report_factors(&seen), RET_ERROR);
                EXPECT_NE(seen.out.find(refusal), std::string::npos) << seen.out;
            } else {
                EXPECT_EQ(test::read_whole_file("results.txt"), NO_FACTOR_LINE);
            }
            unlink(file);
        }
    }
    char byte = 0;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "a record went into the FIFO";
    close(reader);
}

// A record that does not fit (a full disk, here a file-size limit) is taken back whole while the
// file is still locked: the file keeps exactly what it held, every line whole, and the record
// comes complete once there is room.
TEST_F(ResultRecords, RecordThatDoesNotFitIsTakenBackWhole)
{
    const std::string earlier = "no factor for M60009107 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n";
    struct row {
        const char* why;
        const char* file;
        record_kind kind;
        bool stamp;
    };
    const row rows[] = {
        {"a factor line", "results.txt", FACTOR_RECORD, false},
        {"a no-factor line after its time stamp", "results.txt", NO_FACTOR_RECORD, true},
        {"a JSON record", "results.json.txt", NO_FACTOR_RECORD, false},
    };
    set_factors(1, FACTOR_K12);
    const auto report = [&](record_kind kind) {
        return kind == FACTOR_RECORD ? report_class_factors(state_, reported(60009109), 60009109, 30, 31, KERNEL_CL_63)
                                     : report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 0);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        unlink("results.txt");
        unlink("results.json.txt");
        config_.time_stamp_in_results = r.stamp ? 1 : 0;
        test::write_whole_file("results.txt", earlier);
        // The JSON file starts with a record of another range.
        test::capture([&] { report_range_result(state_, 60009109, 31, 32, KERNEL_CL_63, 0); });
        const std::string held = test::read_whole_file(r.file);
        ASSERT_FALSE(held.empty());
        int status = -1;
        const test::captured_output seen = test::run_in_child(
            [&] {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{held.size() + 20, held.size() + 20};
                setrlimit(RLIMIT_FSIZE, &limit);
                return report(r.kind) == RET_ERROR ? 0 : 1;
            },
            &status);
        EXPECT_EQ(status, 0) << seen.out << seen.err;
        EXPECT_NE(seen.err.find("Failed to write " + std::string(r.file) + ": File too large\n"), std::string::npos)
            << seen.err;
        EXPECT_EQ(test::read_whole_file(r.file), held);
        EXPECT_NE(access((std::string(r.file) + ".lck").c_str(), F_OK), 0);

        int result = -1;
        test::capture([&] { result = report(r.kind); });
        EXPECT_EQ(result, 0);
        const std::string written = test::read_whole_file(r.file);
        ASSERT_GT(written.size(), held.size());
        EXPECT_EQ(written.compare(0, held.size(), held), 0);
        EXPECT_EQ(written.back(), '\n');
        if (r.kind == FACTOR_RECORD) {
            EXPECT_EQ(written.substr(held.size()), FACTOR_LINE);
        }
        if (r.stamp) {
            EXPECT_GT(time_stamp_length(written.substr(held.size())), 0u) << written;
        }
    }
    const std::vector<std::string> records = test::json_records("results.json.txt");
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& record : records) EXPECT_EQ(record.find("ERROR"), std::string::npos) << record;
}

namespace {

// Factors of M1033693 for k = 32, 3 and 12 as 24-bit limbs, in an order that is neither numeric
// nor that of their texts: 66156353, 6202159, 24808633.
constexpr uint32_t EXP_1033693 = 1033693;
std::array<uint32_t, 3> limbs_24(uint64_t q)
{
    return {static_cast<uint32_t>(q >> 48), static_cast<uint32_t>(q >> 24) & 0xFFFFFF, static_cast<uint32_t>(q) & 0xFFFFFF};
}

const char ID_32[] = "0123456789abcdefABCDEF0123456789";

}  // namespace

// Each finished range in normal mode gives one JSON object on a line of its own, which an
// independent parser reads back with exactly these members in this order.
TEST_F(ResultRecords, JsonRecordOfEachRange)
{
    // The time stamp is in UTC whatever the local time zone is.
    const std::string saved_tz = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "XST-5:30", 1);
    tzset();
    struct row {
        const char* why;
        std::vector<uint64_t> class_factors;  // reported by one class before the range ends
        int factors_found;
        uint32_t class_counter;
        const char* user;
        const char* computer;
        const char* key;
        std::string members;  // after "exponent" .. "bithi"
    };
    const std::string head = test::RECORD_HEAD + std::string(R"("exponent":1033693,"worktype":"TF",)");
    const std::string program = test::program_and_os("quelto_cl_63");
    const row rows[] = {
        {"no factor", {}, 0, 960, "", "", "",
         R"("status":"NF","bitlo":30,"bithi":31,"rangecomplete":true,)" + program},
        {"factors in numeric order, both names and an assignment id", {66156353, 6202159, 24808633}, 3, 960, "alice",
         "box1", ID_32,
         R"("status":"F","bitlo":30,"bithi":31,"rangecomplete":true,"factors":["6202159","24808633","66156353"],)" +
             program + R"(,"user":"alice","computer":"box1","aid":")" + ID_32 + "\""},
        {"a range stopped after its class, a user without computer, an N/A key", {6202159}, 1, 17, "alice", "", "N/A",
         R"("status":"F","bitlo":30,"bithi":31,"rangecomplete":false,"factors":["6202159"],)" + program +
             R"(,"user":"alice")"},
        {"a computer without user, a key of 31 digits", {}, 0, 960, "", "box1", "0123456789abcdef0123456789abcde",
         R"("status":"NF","bitlo":30,"bithi":31,"rangecomplete":true,)" + program + R"(,"computer":"box1")"},
        {"quotes, backslashes, control characters and bytes that are no UTF-8", {}, 0, 960, "a\"b\\c\x01\xff",
         "b\xc3\xbcro\t", "0123456789abcdef0123456789abcdeg",
         R"("status":"NF","bitlo":30,"bithi":31,"rangecomplete":true,)" + program +
             R"(,"user":"a\"b\\c\u0001\ufffd","computer":"b\u00fcro\t")"},
    };
    config_.stop_after_factor = 2;
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        unlink("results.txt");
        unlink("results.json.txt");
        start_range_record(state_, EXP_1033693, 30, 31, 0, nullptr);
        snprintf(config_.v5_user_id, NAME_LEN, "%s", r.user);
        snprintf(config_.computer_id, NAME_LEN, "%s", r.computer);
        snprintf(state_->assignment_key, ASSIGNMENT_KEY_LEN, "%s", r.key);
        state_->class_counter = r.class_counter;
        res_.fill(0);
        res_[0] = static_cast<uint32_t>(r.class_factors.size());
        for (size_t i = 0; i < r.class_factors.size(); i++) {
            const auto limbs = limbs_24(r.class_factors[i]);
            std::copy(limbs.begin(), limbs.end(), res_.begin() + 1 + 3 * i);
        }
        int result = -1;
        test::capture([&] {
            if (!r.class_factors.empty())
                result = report_class_factors(state_, reported(EXP_1033693), EXP_1033693, 30, 31, KERNEL_CL_63);
            if (result <= 0) result = report_range_result(state_, EXP_1033693, 30, 31, KERNEL_CL_63, r.factors_found);
        });
        EXPECT_EQ(result, 0);
        const std::string expected = head + r.members + "}";
        const std::vector<std::string> records = test::json_records(dir_.file("results.json.txt"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(test::without_time_stamp(records[0]), expected);
    }
    if (saved_tz.empty()) unsetenv("TZ"); else setenv("TZ", saved_tz.c_str(), 1);
    tzset();
}

// The checksum of a JSON record is zlib's CRC-32, here against zlib's own (python3's module) on
// the facts of a known record, on texts of every byte value and length, and on records written:
// tests/json_lines.py, which reads every record of every test, refuses a record whose checksum
// does not match its facts.
TEST_F(ResultRecords, JsonChecksumIsZlibsCrc32OfTheRecordsFacts)
{
    const auto zlib_crc = [&](const std::string& bytes) {
        test::write_whole_file("bytes", bytes);
        const test::run_result python = test::run_command(
            "python3 -c \"import zlib; print('%08X' % zlib.crc32(open('bytes', 'rb').read()))\"");
        return python.status == 0 ? python.out : "python3 failed: " + python.err;
    };
    const auto ours = [](const std::string& bytes) {
        char text[16];
        snprintf(text, sizeof text, "%08X\n", crc32_of(bytes));
        return std::string(text);
    };
    const std::string known = "60009109;TF;1440218617,20523115279,28684354103;;30;35;1;;;quelto;0.12-Win-HD4000;"
                              "quelto_cl_63;;Linux;x86_64;2027-01-02 12:08:09";
    EXPECT_EQ(zlib_crc(known), "21E7A7C1\n");
    EXPECT_EQ(ours(known), zlib_crc(known));
    std::string every_byte;
    for (int byte = 0; byte < 256; byte++) every_byte += static_cast<char>(byte);
    std::mt19937 random(25);
    std::string noise(4099, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    for (const std::string& bytes : {std::string(), std::string("a"), every_byte, noise}) {
        EXPECT_EQ(ours(bytes), zlib_crc(bytes)) << bytes.size() << " bytes";
    }

    set_factors(1, FACTOR_K12);
    test::capture([&] {
        report_class_factors(state_, reported(60009109), 60009109, 30, 31, KERNEL_CL_63);
        report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 1);
    });
    const std::string json = dir_.file("results.json.txt");
    std::vector<std::string> records = test::json_records(json);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].find("ERROR"), std::string::npos) << records[0];
    // A fact changed on the way no longer matches the checksum.
    std::string changed = test::read_whole_file(json);
    const size_t bithi = changed.find("\"bithi\":31");
    ASSERT_NE(bithi, std::string::npos);
    changed.replace(bithi, 10, "\"bithi\":32");
    test::write_whole_file(json, changed);
    records = test::json_records(json);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].compare(0, 16, "ERROR: checksum "), 0) << records[0];
}

TEST_F(ResultRecords, JsonRecordIsWrittenOnceAndOnlyInNormalMode)
{
    config_.v5_user_id[0] = '\0';
    const auto range = [&](int factors) {
        int result = -1;
        test::capture([&] { result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, factors); });
        return result;
    };
    const std::string json = dir_.file("results.json.txt");

    // Redone after a crash, later: the record that differs in its time stamp and checksum alone
    // stays single.
    ASSERT_EQ(range(0), 0);
    std::string held = test::read_whole_file(json);
    const std::string checksum_head = R"(","checksum":{"version":1,"checksum":")";
    ASSERT_EQ(held.compare(0, 14, "{\"timestamp\":\""), 0) << held;
    ASSERT_EQ(held.compare(33, checksum_head.size(), checksum_head), 0) << held;
    held.replace(14, 19, "1999-12-31 23:59:59");
    held.replace(33 + checksum_head.size(), 8, "00000000");
    test::write_whole_file(json, held);
    ASSERT_EQ(range(0), 0);
    EXPECT_EQ(test::read_whole_file(json), held);

    // Another range, or the same range with other facts, is another record.
    set_factors(1, FACTOR_K12);
    test::capture([&] { report_class_factors(state_, reported(60009109), 60009109, 30, 31, KERNEL_CL_63); });
    ASSERT_EQ(range(1), 0);
    state_->class_counter = 17;
    ASSERT_EQ(range(1), 0);
    ASSERT_EQ(range(1), 0);
    const std::vector<std::string> records = test::json_records(json);
    ASSERT_EQ(records.size(), 3u) << test::read_whole_file(json);
    EXPECT_NE(records[1].find(R"("status":"F","bitlo":30,"bithi":31,"rangecomplete":true,"factors":["1440218617"])"),
              std::string::npos);
    EXPECT_NE(records[2].find(R"("rangecomplete":false,"factors":["1440218617"])"), std::string::npos);

    // The self-test modes write nothing; "none" turns the records off, not the text lines.
    unlink(json.c_str());
    for (int mode : {MODE_SELFTEST_START, MODE_SELFTEST_HALF, MODE_SELFTEST_ALL}) {
        state_->mode = mode;
        EXPECT_EQ(range(1), 0);
    }
    state_->mode = MODE_NORMAL;
    EXPECT_NE(access(json.c_str(), F_OK), 0);
    snprintf(config_.jsonresultsfile, NAME_LEN, "%s", "none");
    unlink("results.txt");
    EXPECT_EQ(range(0), 0);
    EXPECT_EQ(results(), NO_FACTOR_LINE);
    EXPECT_NE(access("none", F_OK), 0);
    EXPECT_NE(access(json.c_str(), F_OK), 0);

    // A JSON results file that cannot be written is an error, after the text line.
    snprintf(config_.jsonresultsfile, NAME_LEN, "%s", "no/such/dir/results.json.txt");
    unlink("results.txt");
    EXPECT_EQ(range(0), RET_ERROR);
    EXPECT_EQ(results(), NO_FACTOR_LINE);
    snprintf(config_.jsonresultsfile, NAME_LEN, "%s", "results.json.txt");
    ASSERT_EQ(symlink("/dev/full", "results.json.txt"), 0);
    EXPECT_EQ(range(0), RET_ERROR);
}

// A range resumed from a checkpoint lists in its record the factors that the classes before the
// restart wrote to the results file: the lines of this exponent and range whose factor divides
// M(exp) and lies in one of those classes, whatever the user prefix, mark or kernel of the line.
TEST_F(ResultRecords, ResumedRangeTakesTheEarlierFactorsFromTheResultsFile)
{
    // 1440218617, 20523115279 and 28684354103 lie in the classes 12, 171 and 239.
    const std::string tag = " [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
    test::write_whole_file(
        dir_.file("results.txt"),
        "UID: a, M60009109 has a factor: 1/b, M60009109 has a factor: 1440218617" + tag +  // prefix with the words
            "M60009109 has a factor: 20523115279 [TF:30:31*:quelto 0.12-Win-HD4000 barrett15_75]\n"
            "M60009109 has a factor: 1440218617" + tag +                     // the same factor again
            "M60009109 has a factor: 0001440218617" + tag +                  // and with leading zeros
            "M60009109 has a factor: 28684354103" + tag +                    // class 239, redone after the restart
            "M60009109 has a factor: 1440218617 [TF:31:32:quelto 0.12-Win-HD4000 quelto_cl_63]\n" +  // other range
            "M60009107 has a factor: 1440218617" + tag +                     // other exponent
            "M60009109 has a factor: 1560236835" + tag +                     // k = 13 in class 13, no factor
            "M60009109 has a factor: 144021861" + tag +                      // not of the form 2 k p + 1
            "M60009109 has a factor: 1440218617 [TF:30:31:other 1.0 quelto_cl_63]\n"  // other program
            "xM60009109 has a factor: 1440218617" + tag +
            "M60009109 has a factor: 1440218617" + std::string(tag, 0, tag.size() - 1));  // cut short: no line end
    start_range_record(state_, 60009109, 30, 31, 200, nullptr);
    set_factors(1, {0, 1709, 12091959});  // 28684354103 from class 239
    int result = -1;
    test::capture([&] {
        result = report_class_factors(state_, reported(60009109), 60009109, 30, 31, KERNEL_CL_63);
        if (result == 0) result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 3);
    });
    ASSERT_EQ(result, 0);
    const std::vector<std::string> records = test::json_records(dir_.file("results.json.txt"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(R"("factors":["1440218617","20523115279","28684354103"],)"), std::string::npos)
        << records[0];

    // A range started at class 0 takes nothing from the file, and a missing file is no error.
    for (const bool file_present : {true, false}) {
        if (!file_present) unlink("results.txt");
        start_range_record(state_, 60009109, 30, 31, file_present ? 0 : 4620, nullptr);
        unlink(dir_.file("results.json.txt").c_str());
        result = -1;
        test::capture([&] { result = report_range_result(state_, 60009109, 30, 31, KERNEL_CL_63, 1); });
        EXPECT_EQ(result, 0);
        const std::vector<std::string> again = test::json_records(dir_.file("results.json.txt"));
        ASSERT_EQ(again.size(), 1u);
        EXPECT_NE(again[0].find(R"("factors":[],)"), std::string::npos) << again[0];
    }
}

// A range resumed from a checkpoint of this version lists in its record the factors the
// checkpoint kept, whatever the results file holds: of the list only a factor that divides M(exp)
// and was a candidate of the classes done enters, a composite one as well (63205291599831307391
// = 6901664537 * 9157977943 divides M66362159, both primes above any sieve prime).
TEST_F(ResultRecords, ResumedRangeTakesTheFactorsItsCheckpointKept)
{
    struct row {
        const char* why;
        uint32_t exp;
        int bit_min;
        int bit_max;
        int first_class;
        std::string list;
        std::string factors;
    };
    const row rows[] = {
        {"the three factors", 60009109, 30, 31, 240, "1440218617,20523115279,28684354103",
         R"(["1440218617","20523115279","28684354103"])"},
        // 1560236835 is 2 * 13 * 60009109 + 1, no divisor; 28684354103 lies in class 239
        {"no divisor and a class not done yet", 60009109, 30, 31, 200, "1560236835,28684354103,1440218617",
         R"(["1440218617"])"},
        // the classes of 2^40..2^41 begin at k = 4620, above k = 12 of 1440218617
        {"below the range's first candidate", 60009109, 40, 41, 4620, "1440218617", "[]"},
        {"a composite factor", 66362159, 65, 66, 4620, "63205291599831307391", R"(["63205291599831307391"])"},
        {"an empty list", 60009109, 30, 31, 4620, "", "[]"},
    };
    // The results file names other divisors of the range, which a checkpoint with a list ignores.
    test::write_whole_file(dir_.file("results.txt"),
                           "M60009109 has a factor: 20523115279 [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n"
                           "M60009109 has a factor: 29557772703652949143 [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n");
    for (const row& r : rows) {
        unlink(dir_.file("results.json.txt").c_str());
        start_range_record(state_, r.exp, r.bit_min, r.bit_max, r.first_class, &r.list);
        int result = -1;
        test::capture([&] { result = report_range_result(state_, r.exp, r.bit_min, r.bit_max, KERNEL_CL_63, 1); });
        ASSERT_EQ(result, 0) << r.why;
        const std::vector<std::string> records = test::json_records(dir_.file("results.json.txt"));
        ASSERT_EQ(records.size(), 1u) << r.why;
        EXPECT_NE(records[0].find("\"factors\":" + r.factors + ","), std::string::npos) << r.why << "\n" << records[0];
    }
}

TEST(AssignmentId, ExactlyThirtyTwoHexadecimalDigits)
{
    EXPECT_TRUE(is_assignment_id(ID_32));
    EXPECT_TRUE(is_assignment_id("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
    for (const char* key : {"", "N/A", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                            "0123456789abcdef0123456789abcdeg", " 0123456789abcdef0123456789abcde",
                            "0123456789abcdef0123456789abcde\n"})
        EXPECT_FALSE(is_assignment_id(key)) << key;
}
