/*
 * Checks the self-test's table of known factors first, then the logic that picks cases and kernels
 * from it, and finally the whole program on a device. The table is proved with GMP arithmetic and
 * compared with its data file, so the later tests can take its rows as given. The device tests
 * start the program in a prepared directory and compare its printed text and exit status with
 * values derived from the same table and from selftest_kernels. Case numbers count from 1 and
 * table rows from 0, and both appear in the expected output.
 */
#include <gmp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"
#include "common/status_format.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"
#include "tests/device_run.h"

namespace {

struct listed_row {
    int row;
    selftest_case expected;
};

// Rows that the start-up test and the descriptions of the table rely on.
const listed_row LISTED_ROWS[] = {
    {0, {50804297, 67, 1777608657747ULL}},
    {2, {49635893, 67, 2822192209735ULL}},
    {25, {51375383, 69, 6940180143997ULL}},
    {39, {51406301, 70, 13876172279503ULL}},
    {57, {47644171, 70, 24735972078953ULL}},
    {70, {51038681, 71, 40470748619263ULL}},
    {72, {49717271, 71, 44611668558205ULL}},
    {73, {50752613, 72, 48930580734708ULL}},
    {82, {50908933, 72, 65755731907307ULL}},
    {88, {53076719, 73, 120985819416700ULL}},
    {106, {53123843, 74, 341136139967028ULL}},
    {355, {60009109, 34, 171ULL}},
    {358, {60002273, 34, 211ULL}},
    {666, {60004333, 63, 136606426127ULL}},
    {1547, {3321928703U, 90, 216815004777177520ULL}},
    {1552, {3321931973U, 92, 1239904465059470560ULL}},
    {1556, {3321928619U, 94, 5842180456452690237ULL}},
    {1557, {6599953, 25, 3ULL}},
    {1558, {53054873, 63, 94448564136ULL}},
    {2597, {53015323, 87, 2589820601322255465ULL}},
    {2598, {601983997, 65, 49948926615ULL}},
};

// Entry i - 1 is the row of start-up case i. The order counts: it is compared with
// selftest_case_row and with the case headers the program prints.
const int STARTUP_ROWS_IN_ORDER[] = {2597, 2598, 2,   25,  39,  57,   70,   72,   73,  82,
                                     88,   106,  355, 358, 666, 1547, 1552, 1556, 1557};

}  // namespace

// The test is only as good as its table: every row must be a factor, checked without the kernels.
TEST(SelftestTable, EveryRowIsAFactorOfItsBitLevel)
{
    mpz_t q, residue, two;
    mpz_inits(q, residue, two, nullptr);
    mpz_set_ui(two, 2);
    for (int row = 0; row < SELFTEST_ROWS; row++) {
        const selftest_case& c = selftest_table[row];
        mpz_set_ui(q, static_cast<unsigned long>(c.k));
        // Builds q = 2 * k * exp + 1. The factor 2UL makes the product unsigned long, because
        // exponents such as 3321928703 no longer fit in 32 bits once doubled.
        mpz_mul_ui(q, q, 2UL * c.exp);
        mpz_add_ui(q, q, 1);
        // q divides 2^exp - 1 exactly when 2^exp leaves the remainder 1 modulo q. Modular
        // exponentiation tests this without ever forming the huge Mersenne number.
        mpz_powm_ui(residue, two, c.exp, q);
        EXPECT_EQ(mpz_cmp_ui(residue, 1), 0) << "row " << row << " is no factor of M" << c.exp;
        // Bit level b means 2^b <= q < 2^(b+1), so q has b + 1 binary digits. Row 1557 has k = 3
        // and exp = 6599953, which gives q = 39599719: 26 digits, bit level 25.
        EXPECT_EQ(mpz_sizeinbase(q, 2), c.bit_level + 1) << "row " << row << " lies outside bit level " << c.bit_level;
    }
    mpz_clears(q, residue, two, nullptr);
}

// The compiled table is generated from the data file; a stale one would test other factors.
TEST(SelftestTable, MatchesTheDataFile)
{
    std::ifstream data(QUELTO_SOURCE_DIR "/tools/selftest_factors.tsv");
    ASSERT_TRUE(data.is_open());
    std::string line;
    int rows = 0;
    while (std::getline(data, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int row = -1;
        selftest_case c{};
        fields >> row >> c.exp >> c.bit_level >> c.k;
        // Rows in the file must be numbered 0, 1, 2 and so on without gaps. A mismatch ends the
        // test, and together with the next check it keeps the index into selftest_table in range.
        ASSERT_EQ(row, rows);
        ASSERT_LT(row, SELFTEST_ROWS);
        EXPECT_EQ(selftest_table[row].exp, c.exp) << "row " << row;
        EXPECT_EQ(selftest_table[row].bit_level, c.bit_level) << "row " << row;
        EXPECT_EQ(selftest_table[row].k, c.k) << "row " << row;
        rows++;
    }
    // Catches a data file that ends early, which the checks inside the loop cannot notice.
    EXPECT_EQ(rows, SELFTEST_ROWS);
}

TEST(SelftestTable, ListedRowsAndDistribution)
{
    for (const listed_row& listed : LISTED_ROWS) {
        const selftest_case& c = selftest_table[listed.row];
        EXPECT_EQ(c.exp, listed.expected.exp) << "row " << listed.row;
        EXPECT_EQ(c.bit_level, listed.expected.bit_level) << "row " << listed.row;
        EXPECT_EQ(c.k, listed.expected.k) << "row " << listed.row;
    }

    // Rows per group of ten bit levels (25..29 and 90..94 are the short ends).
    std::map<uint32_t, int> rows_per_group;
    uint32_t lowest_exp = UINT32_MAX;
    uint32_t highest_exp = 0;
    for (int row = 0; row < SELFTEST_ROWS; row++) {
        const selftest_case& c = selftest_table[row];
        // Integer division forms the group key, so levels 60 to 69 all count under 6.
        rows_per_group[c.bit_level / 10]++;
        lowest_exp = std::min(lowest_exp, c.exp);
        highest_exp = std::max(highest_exp, c.exp);
        // Compares two conditions for equality, so it fails both when one of rows 1551 to 1556
        // lies below level 92 and when a row outside that range reaches it.
        EXPECT_EQ(c.bit_level >= 92, row >= 1551 && row <= 1556) << "row " << row;
        if (row >= 1559) {
            EXPECT_GE(c.bit_level, 63U) << "row " << row;
            EXPECT_LE(c.bit_level, 87U) << "row " << row;
            EXPECT_GE(c.exp, 53000183U) << "row " << row;
            EXPECT_LE(c.exp, 601986001U) << "row " << row;
        }
    }
    // The counts add up to 2600, the number of cases in MODE_SELFTEST_ALL. Comparing whole maps
    // also reports a group that should not exist.
    const std::map<uint32_t, int> expected{{2, 68}, {3, 499}, {4, 374}, {5, 257},
                                           {6, 1084}, {7, 230}, {8, 76}, {9, 12}};
    EXPECT_EQ(rows_per_group, expected);
    EXPECT_EQ(lowest_exp, 6599953U);
    EXPECT_EQ(highest_exp, 3321933971U);
}

TEST(Selftest, CasesRowsAndTestCounts)
{
    // Another count must end the test here, because the loop below indexes STARTUP_ROWS_IN_ORDER,
    // which holds 19 rows.
    ASSERT_EQ(selftest_case_count(MODE_SELFTEST_START), 19);
    for (int i = 1; i <= 19; i++) EXPECT_EQ(selftest_case_row(MODE_SELFTEST_START, i), STARTUP_ROWS_IN_ORDER[i - 1]);
    EXPECT_EQ(selftest_case_count(MODE_SELFTEST_HALF), 1559);
    EXPECT_EQ(selftest_case_count(MODE_SELFTEST_ALL), 2600);
    EXPECT_EQ(selftest_case_row(MODE_SELFTEST_HALF, 1), 0);
    EXPECT_EQ(selftest_case_row(MODE_SELFTEST_ALL, 2600), 2599);

    // A test is one kernel run on one case, so these totals are sums of kernel counts and not
    // multiples of the case counts. Of the start-up rows, row 2 at bit level 67 adds five tests,
    // row 1557 at level 25 adds one, and rows 1552 and 1556 at levels 92 and 94 add none.
    EXPECT_EQ(selftest_test_count(MODE_SELFTEST_START), 50);
    EXPECT_EQ(selftest_test_count(MODE_SELFTEST_HALF), 2315);
    EXPECT_EQ(selftest_test_count(MODE_SELFTEST_ALL), 7112);
}

TEST(Selftest, KernelsPerBitLevelRunLastAppendedFirst)
{
    const struct {
        uint32_t bit_level;
        std::vector<int> kernels;
    } cases[] = {
        {25, {KERNEL_CL_63}},  // row 1557
        {59, {KERNEL_CL_63}},
        {60, {KERNEL_BARRETT15_75, KERNEL_CL_63}},
        {61, {KERNEL_BARRETT15_75, KERNEL_CL_71, KERNEL_CL_63}},
        {63, {KERNEL_BARRETT15_75, KERNEL_BARRETT72, KERNEL_CL_71, KERNEL_CL_63}},
        {64, {KERNEL_BARRETT15_75, KERNEL_BARRETT72, KERNEL_BARRETT92, KERNEL_BARRETT79, KERNEL_CL_71}},
        {67, {KERNEL_BARRETT15_75, KERNEL_BARRETT72, KERNEL_BARRETT92, KERNEL_BARRETT79, KERNEL_CL_71}},
        {70, {KERNEL_BARRETT15_75, KERNEL_BARRETT92, KERNEL_BARRETT79, KERNEL_CL_71}},
        {72, {KERNEL_BARRETT15_75, KERNEL_BARRETT92, KERNEL_BARRETT79}},
        {73, {KERNEL_BARRETT92, KERNEL_BARRETT79}},
        {78, {KERNEL_BARRETT92, KERNEL_BARRETT79}},
        {79, {KERNEL_BARRETT92}},
        {91, {KERNEL_BARRETT92}},
        {92, {}},  // rows 1551..1556: no kernel reaches them
        {94, {}},
    };
    for (const auto& c : cases) {
        std::array<int, SELFTEST_MAX_KERNELS> kernels{};
        const int count = selftest_kernels(c.bit_level, kernels);
        // Only the first count entries are compared, and in order, so a right set of kernels in
        // the wrong sequence fails too.
        EXPECT_EQ(std::vector<int>(kernels.begin(), kernels.begin() + count), c.kernels) << "bit level " << c.bit_level;
    }
}

// A case's exponent caps the sieve: row 1557 (exp 6599953) has 451153 odd primes below it.
TEST(Selftest, CasePreparationKeepsTheSieveBelowTheExponent)
{
    sieve_setup();
    settings config{};
    program_state state{};
    state.config = &config;
    // The doubled percent signs leave \"%s|%M|%l|%u\" in the buffer, the four fields that are
    // looked up below.
    snprintf(config.print_format, sizeof config.print_format, "%%s|%%M|%%l|%%u");
    parse_print_format(&config, &state);
    config.sieve_primes_max = 1000000;
    sieve_depth depth{1000000, 1000000};

    selftest_prepare_case(&state, &depth, selftest_table[1557]);
    EXPECT_EQ(depth.sieve_primes_upper_limit, 451153U);
    EXPECT_EQ(depth.sieve_primes, 451153U);
    // The texts include their padding: the sieve depth is right-aligned to 7 characters and the
    // exponent left-aligned to 10. Field u is the upper end of the range, bit level 25 + 1.
    EXPECT_STREQ(used_status_field(&state, 's')->text, " 451153");
    EXPECT_STREQ(used_status_field(&state, 'M')->text, "6599953   ");
    EXPECT_STREQ(used_status_field(&state, 'l')->text, "25");
    EXPECT_STREQ(used_status_field(&state, 'u')->text, "26");

    // A larger exponent raises the limit again, but not the lowered sieve depth.
    selftest_prepare_case(&state, &depth, selftest_table[1558]);
    EXPECT_EQ(depth.sieve_primes_upper_limit, 1000000U);
    EXPECT_EQ(depth.sieve_primes, 451153U);
    EXPECT_STREQ(used_status_field(&state, 'M')->text, "53054873  ");
    sieve_release();
}

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Must match the kernel source character for character, since the test searches for it as plain
// text. The inverted form differs only in the missing negation.
constexpr char FACTOR_TEST[] = "if (!ANY((residue.d0 == 1) & (residue.d1 == 0) & (residue.d2 == 0))) return;";
constexpr char INVERTED_FACTOR_TEST[] = "if (ANY((residue.d0 == 1) & (residue.d1 == 0) & (residue.d2 == 0))) return;";

}  // namespace

// Every start runs the short test silently: only the overwritten case headers and the verdict.
// SievePrimes=1000000 is lowered for row 1557 during the test and is 1000000 again afterwards, so
// the assignment that follows lowers it once more, now for its own exponent (a checkpoint of the
// last class lets that range end at once).
TEST(SelftestOnDevice, StartUpTestPassesAndRestoresTheSieveDepth)
{
    test::device_directory dir("SievePrimes=1000000\nSievePrimesMax=1000000\nGridSize=0\n");
    test::write_whole_file(dir.file("M10000019.ckp"), test::checkpoint_line(10000019, 40, 41, 4619, 0));
    const test::run_result r = dir.run("-tf 10000019 40 41");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string headers;
    for (int i = 1; i <= 19; i++) {
        // Each header ends in a carriage return, so a terminal shows them on top of each other
        // while the captured output keeps all 19 in sequence.
        headers += "########## testcase " + std::to_string(i) + "/19 (#" + std::to_string(STARTUP_ROWS_IN_ORDER[i - 1]) +
                   ") ##########\r";
    }
    // The headers and the statistics are searched as one unbroken string, so any other output
    // between two cases fails the test. The blanks after the statistics title wipe the rest of the
    // last header on a terminal.
    EXPECT_TRUE(contains(r.out, "running a simple selftest ...\n" + headers +
                                    "Selftest statistics                          \n"
                                    "  number of tests           50\n"
                                    "  successful tests          50\n\n"
                                    "selftest PASSED!\n\n"))
        << r.out;

    // The expected number is computed with the sieve module, whose prime table has to be set up in
    // the test itself first.
    sieve_setup();
    const int below = primes_below_exponent(10000019, 1000000);
    sieve_release();
    EXPECT_TRUE(contains(r.out, "WARNING: SievePrimes is too big for the current assignment, lowering to " +
                                    std::to_string(below) + "\n"))
        << r.out;
}

// The start-up test must catch a kernel that misses factors: here the kernels' factor test is
// inverted, so that exactly the work items holding a factor report nothing.
TEST(SelftestOnDevice, BrokenKernelFailsTheStartUpTest)
{
    test::device_directory dir;
    std::string kernels = test::read_whole_file(dir.file("quelto_Kernels.cl"));
    // Exactly one match is required: with none, the replacement below would have no valid
    // position, and with several, only the first would be inverted.
    ASSERT_EQ(test::device_directory::count(kernels, FACTOR_TEST), 1) << "the kernel file changed its factor test";
    kernels.replace(kernels.find(FACTOR_TEST), strlen(FACTOR_TEST), INVERTED_FACTOR_TEST);
    test::write_whole_file(dir.file("quelto_Kernels.cl"), kernels);
    const test::run_result r = dir.run("-tf 60009109 30 31");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // M6599953 is row 1557, the last start-up case, and has a single kernel at bit level 25. Its
    // message therefore also shows that the self-test goes on after earlier failures.
    EXPECT_TRUE(contains(r.out, "ERROR: selftest failed for M6599953 (quelto_cl_63)\n  no factor found\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  number of tests           50\n"
                                "  successful tests          0\n"
                                "  no factor found           50\n\n"
                                "selftest FAILED!\n"))
        << r.out;
    // A failed self-test has to end the program before it takes up any work.
    EXPECT_FALSE(contains(r.out, "got assignment")) << r.out;
}

// An interrupt ends -st after the test that runs; the statistics cover the tests run so far, and the
// verdict says that the self-test was stopped, not that it passed.  The exit status is that of a
// first interrupt.
TEST(SelftestOnDevice, InterruptStopsAfterTheCurrentTest)
{
    test::device_directory dir;
    const test::run_result r = dir.run_signalled({"-st"}, "########## testcase 3/1559 ##########\n", 1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "PASSED")) << r.out;
    EXPECT_FALSE(contains(r.out, "Error exit as selftest failed")) << r.out;
    EXPECT_TRUE(contains(r.out, "quelto will exit once the current test is finished.")) << r.out;
    // The signal is triggered by the header of case 3 but may take effect a little later, so case
    // 4 may still appear while case 5 may not.
    EXPECT_FALSE(contains(r.out, "testcase 5/1559")) << r.out;

    const int started = test::device_directory::count(r.out, "Starting trial factoring M");
    // One line is counted per test begun and one per test passed. Their equality below shows that
    // the test running at the interrupt was finished.
    const int passed = test::device_directory::count(r.out, "selftest for M");
    int last_case = 0;
    for (int i = 1; i <= 4; i++) {
        if (contains(r.out, "########## testcase " + std::to_string(i) + "/1559 ##########\n")) last_case = i;
    }
    std::array<int, SELFTEST_MAX_KERNELS> kernels{};
    int tests_before_last_case = 0;
    // In this mode case i uses row i - 1, so the loop adds up the tests of all cases before the
    // last one seen. If that is case 3, rows 0 and 1 are summed, and row 2 at bit level 67 allows
    // one to five further tests.
    for (int row = 0; row < last_case - 1; row++) tests_before_last_case += selftest_kernels(selftest_table[row].bit_level, kernels);
    const int tests_of_last_case = selftest_kernels(selftest_table[last_case - 1].bit_level, kernels);
    EXPECT_GT(started, tests_before_last_case);
    EXPECT_LE(started, tests_before_last_case + tests_of_last_case);
    EXPECT_EQ(passed, started);
    // The statistics must report the tests actually begun, while 2315 remains the full total of
    // MODE_SELFTEST_HALF.
    EXPECT_TRUE(contains(r.out, "Selftest statistics                          \n"
                                "  number of tests           " + std::to_string(started) + "\n"
                                "  successful tests          " + std::to_string(started) + "\n\n"
                                "selftest INTERRUPTED after " + std::to_string(started) + " of 2315 tests!\n\n"))
        << r.out;
}
