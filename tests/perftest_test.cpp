#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "tests/capture.h"
#include "tests/child_process.h"

TEST(Perftest, CandidateListsDoubleWithinGridSizeAndStopAtTheDeviceLimit)
{
    struct row {
        uint32_t vector_size;
        uint32_t compute_units;
        uint64_t max_threads_per_block;
        uint64_t max_threads_per_grid;
        uint32_t threads_per_grid_max;
        uint32_t threads_per_grid;
    };
    const row rows[] = {
        // 4 * 15 * 4096 = 245760 doubles twice and stays below GridSize 3
        {4, 15, 4096, 1ULL << 32, 1048576, 983040},
        // doubling may end exactly on GridSize
        {4, 16, 1024, 1ULL << 32, 1048576, 1048576},
        // the device's per-launch limit is the last word
        {4, 15, 4096, 65536, 1048576, 65536},
        // a start above GridSize is not halved
        {16, 64, 256, 1ULL << 32, 131072, 262144},
        // 16 * 64 * 2^21 would not fit 32 bits before the device limit
        {16, 64, 1ULL << 21, 2097152, 2097152, 2097152},
        // without device properties nothing is sized
        {4, 0, 0, 0, 1048576, 0},
    };
    for (const row& r : rows) {
        settings config{};
        config.vector_size = r.vector_size;
        config.threads_per_grid_max = r.threads_per_grid_max;
        program_state state{};
        state.config = &config;
        device_properties device{};
        device.compute_units = r.compute_units;
        device.max_threads_per_block = r.max_threads_per_block;
        device.max_threads_per_grid = r.max_threads_per_grid;
        EXPECT_EQ(perftest_threads_per_grid(&state, &device), r.threads_per_grid)
            << r.vector_size << " " << r.compute_units << " " << r.max_threads_per_block;
    }
}

namespace {

// A directory with the kernel file and a settings file of small candidate lists, so that a
// performance test on the CPU device is quick.
class PerftestRun : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so files left by one run cannot affect the next.
    void SetUp() override
    {
        test::write_whole_file(scratch.file("quelto_Kernels.cl"),
                               test::read_whole_file(std::string(QUELTO_BUILD_DIR) + "/quelto_Kernels.cl"));
        test::write_whole_file(scratch.file("quelto.ini"), "GridSize=0\n");
    }

    std::vector<std::string> arguments(const std::string& iterations) const { return {"-d", "11", "--perftest", iterations}; }

    test::scratch_directory scratch;
};

// The figures that follow label on its line, up to the first word that is not one ("ms").
std::vector<double> numbers_after(const std::string& text, const std::string& label)
{
    std::vector<double> numbers;
    const size_t at = text.find(label);
    if (at == std::string::npos) return numbers;
    // When the label is on an unfinished last line, find gives npos and the length becomes huge;
    // substr then cuts it at the end of the text.
    std::istringstream line(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
    std::string word;
    while (line >> word) {
        char* end = nullptr;
        // strtod stops at the first character it cannot use, so "93.75%" gives 93.75, while "ms"
        // uses nothing and ends the list.
        const double figure = strtod(word.c_str(), &end);
        if (end == word.c_str()) break;
        numbers.push_back(figure);
    }
    return numbers;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes one character further on, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// The share of candidates that have a factor among the odd primes from 13 on of the first
// `depth` odd primes: 1 - prod (1 - 1/p), by an Eratosthenes sieve of our own.
std::vector<double> expected_sieved_out(const std::vector<uint32_t>& depths)
{
    // One above 15485867, the millionth odd prime, so the deepest depth asked for is still
    // reached.
    constexpr uint32_t LIMIT = 15485868;
    std::vector<bool> composite(LIMIT, false);
    std::vector<double> shares;
    double survive = 1.0;
    uint32_t odd_primes = 0;
    size_t next = 0;
    // Depths must be strictly ascending. One that is repeated or out of order never equals the
    // running count again, and the result comes back short.
    for (uint32_t n = 3; n < LIMIT && next < depths.size(); n += 2) {
        if (composite[n]) continue;
        // Smaller multiples were already marked by a smaller prime, and a step of 2 * n skips the
        // even ones: 3 marks 9, 15, 21. The square needs 64 bits, as n runs into the millions.
        for (uint64_t m = static_cast<uint64_t>(n) * n; m < LIMIT; m += 2 * n) composite[m] = true;
        // 3, 5, 7 and 11 divide 4620 and so remove nothing within a class, yet they count towards
        // the depth. Depth 5 ends at 13 and gives 100 * (1 - 12/13), about 7.69.
        if (n >= 13) survive *= 1.0 - 1.0 / n;
        odd_primes++;
        if (odd_primes == depths[next]) {
            shares.push_back(100.0 * (1.0 - survive));
            next++;
        }
    }
    return shares;
}

}  // namespace

TEST_F(PerftestRun, PrintsEverySectionWithBestRatesAndTheSievedOutShare)
{
    test::child_process run(QUELTO_BINARY, arguments("3"), scratch.path());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(300), 0);
    const std::string& out = run.out();
    const std::string title = "\n\nPerftest\n\n";
    const size_t head = out.find(title);
    ASSERT_NE(head, std::string::npos) << out;
    std::vector<std::string> lines;
    std::istringstream text(out.substr(head + title.size()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // The fixed indices below rely on this count: 0 to 8 for primes and Sieve-Init, 9 to 14 for
    // the sieve headings, 15 to 17 for the passes, 18 to 22 for the summary and 23 to 33 for the
    // placeholders.
    ASSERT_EQ(lines.size(), 34u) << out;

    // Each line of figures must read back as the same figures in the same columns.
    const std::string depths = "SievePrimes:     256    1000    2000    3000    4000    5000   10000   20000   40000"
                               "   60000   80000  100000  200000  500000 1000000";
    // A wrong width or number of decimals shows up as a different string. A line with no figures
    // at all could still match, which is why the number of figures is checked separately.
    const auto reprinted = [](const std::string& line, const std::string& prefix, const char* format) {
        std::string again = prefix;
        for (double figure : numbers_after(line, prefix)) {
            char column[32];
            snprintf(column, sizeof column, format, figure);
            again += column;
        }
        return again;
    };
    EXPECT_EQ(lines[0], reprinted(lines[0], "Generate list of the first 10^6 primes: ", "%.2f") + " ms");
    EXPECT_EQ(lines[1], "");
    // The 3 here is the count passed on the command line above; the two must change together.
    EXPECT_EQ(lines[2], "1. Sieve-Init (once per class, 960 times per test, avg. for 3 iterations)");
    const char* init_class[] = {"\tInit_class(sieveprimes=5000):   ",   "\tInit_class(sieveprimes=20000):  ",
                                "\tInit_class(sieveprimes=80000):  ",   "\tInit_class(sieveprimes=200000): ",
                                "\tInit_class(sieveprimes=500000): ",   "\tInit_class(sieveprimes=1000000):"};
    for (int d = 0; d < 6; d++) {
        EXPECT_EQ(lines[3 + d], reprinted(lines[3 + d], init_class[d], " %6.2f") + " ms");
        // at(0) throws when no figure was read, which fails the test instead of reading past the
        // end.
        EXPECT_GT(numbers_after(lines[3 + d], init_class[d]).at(0), 0.0);
    }
    const std::vector<std::string> fixed = {"",
                                            "2. Sieve (M/s)",
                                            "Sieve size is fixed at compile time, cannot test with variable sizes. "
                                            "Just running 3 fixed tests.",
                                            "",
                                            depths,
                                            "SieveSizeLimit"};
    for (size_t i = 0; i < fixed.size(); i++) EXPECT_EQ(lines[9 + i], fixed[i]);
    std::vector<std::vector<double>> passes;
    for (int pass = 0; pass < 3; pass++) {
        const std::string& line = lines[15 + pass];
        EXPECT_EQ(line, reprinted(line, "    36 kiB  ", " %7.1f"));
        passes.push_back(numbers_after(line, "    36 kiB  "));
        // The comparison of the three passes below indexes all 15 columns without a further check.
        ASSERT_EQ(passes.back().size(), 15u) << line;
    }
    EXPECT_EQ(lines[18], "Best SieveSizeLimit for");
    EXPECT_EQ(lines[19], depths);
    std::string at_kib = "at kiB:     ";
    // Only one sieve size is run, so it is the best for every depth; each entry is eight
    // characters wide, like the rate columns.
    for (int i = 0; i < 15; i++) at_kib += "      36";
    EXPECT_EQ(lines[20], at_kib);
    EXPECT_EQ(lines[21], reprinted(lines[21], "max M/s:    ", " %7.1f"));
    EXPECT_EQ(lines[22], reprinted(lines[22], "Sieved out: ", " %6.2f%%"));
    const std::vector<std::string> placeholders = {"",      "3. memory copy (MB/s)",  "  soon", "4. quelto_cl_63 kernel",
                                                   "  soon", "5. quelto_cl_71 kernel", "  soon", "6. barrett_79 kernel",
                                                   "  soon", "7. barrett_92 kernel",   "  soon"};
    for (size_t i = 0; i < placeholders.size(); i++) EXPECT_EQ(lines[22 + 1 + i], placeholders[i]);

    // The best rate of a depth is the largest of its three passes.
    const std::vector<double> best = numbers_after(lines[21], "max M/s:    ");
    ASSERT_EQ(best.size(), 15u);
    for (size_t i = 0; i < 15; i++) {
        // Exact comparison works because rounding to one decimal keeps order: the largest printed
        // rate is the print of the largest rate.
        EXPECT_EQ(best[i], std::max({passes[0][i], passes[1][i], passes[2][i]})) << i;
        EXPECT_GT(best[i], 0.0) << i;
    }

    // Candidates 4620 apart meet each prime from 13 on in one residue of its own, so the share the
    // sieve removes is the product formula's, up to the sampling of a few lists.
    const std::vector<double> sieved_out = numbers_after(lines[22], "Sieved out: ");
    // The same depths, in the same order, as the SievePrimes heading, since the shares are
    // compared column by column.
    const std::vector<double> expected = expected_sieved_out(
        {256, 1000, 2000, 3000, 4000, 5000, 10000, 20000, 40000, 60000, 80000, 100000, 200000, 500000, 1000000});
    ASSERT_EQ(sieved_out.size(), 15u);
    ASSERT_EQ(expected.size(), 15u);
    for (size_t i = 0; i < 15; i++) EXPECT_NEAR(sieved_out[i], expected[i], 0.2) << i;
}

TEST_F(PerftestRun, FirstInterruptEndsTheSieveSectionAtOnceWithTheSummaryOfTheCompletedPasses)
{
    test::child_process run(QUELTO_BINARY, arguments("10"), scratch.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("\n    36 kiB   ", 120)) << run.out();
    // the second pass has begun
    ASSERT_TRUE(run.wait_for("\n    36 kiB   ", 120, run.out().find("\n    36 kiB   ") + 1)) << run.out();
    run.send(SIGINT);
    EXPECT_EQ(run.finish(120), 0);
    const std::string& out = run.out();
    EXPECT_NE(out.find("\nquelto will exit once the current test is finished.\npress ^C again to exit immediately\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, "    36 kiB  "), 2u) << out;
    // the pass cut short adds nothing: the best rates are those of the first pass
    const std::vector<double> first_pass = numbers_after(out, "    36 kiB  ");
    ASSERT_EQ(first_pass.size(), 15u) << out;
    EXPECT_EQ(numbers_after(out, "max M/s:    "), first_pass) << out;
    EXPECT_EQ(numbers_after(out, "Sieved out: ").size(), 15u) << out;
    EXPECT_NE(out.find("7. barrett_92 kernel\n  soon\n"), std::string::npos) << out;
}

// With the largest count a section runs for minutes; a first interrupt is heeded at the next call:
// in the class initialisation it ends the process, in the sieve section the section.
TEST_F(PerftestRun, FirstInterruptIsHeededAtOnceWithTheLargestCount)
{
    const struct {
        std::string marker;
        int status;
        std::string shown;
    } cases[] = {
        {"1. Sieve-Init", 1, ""},
        {"\nSieveSizeLimit\n    36 kiB  ", 0, "\nNo pass of the sieve was completed.\n\n3. memory copy (MB/s)\n"},
    };
    for (const auto& c : cases) {
        test::child_process run(QUELTO_BINARY, arguments("1000"), scratch.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for(c.marker, 120)) << run.out();
        run.send(SIGTERM);
        // Heeded only between sections or passes, the request took minutes.
        EXPECT_EQ(run.finish(20), c.status) << c.marker << run.out();
        EXPECT_EQ(run.out().find("Best SieveSizeLimit"), std::string::npos) << run.out();
        EXPECT_NE(run.out().find(c.shown), std::string::npos) << run.out();
    }
}

TEST_F(PerftestRun, SecondInterruptEndsTheProcessAtOnce)
{
    test::child_process run(QUELTO_BINARY, arguments("10"), scratch.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("\n    36 kiB   ", 120)) << run.out();
    run.send(SIGINT);
    // Waiting for the message proves that the first signal was handled before the second is sent.
    ASSERT_TRUE(run.wait_for("press ^C again to exit immediately\n", 30)) << run.out();
    // A different signal from the first: SIGTERM after SIGINT must count as the second interrupt.
    run.send(SIGTERM);
    EXPECT_EQ(run.finish(30), 1);
    const std::string& out = run.out();
    EXPECT_NE(out.find("quelto will exit NOW!\n"), std::string::npos) << out;
    // The missing summary tells this exit from the orderly one after a single interrupt, which
    // also returns 0 instead of 1.
    EXPECT_EQ(out.find("Best SieveSizeLimit"), std::string::npos) << out;
}
