#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "driver/program_state.h"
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
        program_state state{};
        state.vector_size = r.vector_size;
        state.threads_per_grid_max = r.threads_per_grid_max;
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
    void SetUp() override
    {
        test::write_whole_file(scratch.file("quelto_Kernels.cl"),
                               test::read_whole_file(std::string(QUELTO_BUILD_DIR) + "/quelto_Kernels.cl"));
        test::write_whole_file(scratch.file("quelto.ini"), "GridSize=0\n");
    }

    std::vector<std::string> arguments(const std::string& iterations) const { return {"-d", "11", "--perftest", iterations}; }

    test::scratch_directory scratch;
};

std::vector<double> numbers_after(const std::string& text, const std::string& label)
{
    std::vector<double> numbers;
    const size_t at = text.find(label);
    if (at == std::string::npos) return numbers;
    std::istringstream line(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
    std::string word;
    while (line >> word) numbers.push_back(std::stod(word));
    return numbers;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// The share of candidates that have a factor among the odd primes from 13 on of the first
// `depth` odd primes: 1 - prod (1 - 1/p), by an Eratosthenes sieve of our own.
std::vector<double> expected_sieved_out(const std::vector<uint32_t>& depths)
{
    constexpr uint32_t LIMIT = 15485868;
    std::vector<bool> composite(LIMIT, false);
    std::vector<double> shares;
    double survive = 1.0;
    uint32_t odd_primes = 0;
    size_t next = 0;
    for (uint32_t n = 3; n < LIMIT && next < depths.size(); n += 2) {
        if (composite[n]) continue;
        for (uint64_t m = static_cast<uint64_t>(n) * n; m < LIMIT; m += 2 * n) composite[m] = true;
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
    const std::regex sections(
        "Generate list of the first 10\\^6 primes: [0-9]+\\.[0-9]{2} ms\n\n"
        "1\\. Sieve-Init \\(once per class, 960 times per test, avg\\. for 3 iterations\\)\n"
        "\tInit_class\\(sieveprimes=5000\\):    [ 0-9]{2,}[0-9]\\.[0-9]{2} ms\n"
        "\tInit_class\\(sieveprimes=20000\\):   [ 0-9]{2,}[0-9]\\.[0-9]{2} ms\n"
        "\tInit_class\\(sieveprimes=80000\\):   [ 0-9]{2,}[0-9]\\.[0-9]{2} ms\n"
        "\tInit_class\\(sieveprimes=200000\\):  [ 0-9]{2,}[0-9]\\.[0-9]{2} ms\n"
        "\tInit_class\\(sieveprimes=500000\\):  [ 0-9]{2,}[0-9]\\.[0-9]{2} ms\n"
        "\tInit_class\\(sieveprimes=1000000\\): [ 0-9]{2,}[0-9]\\.[0-9]{2} ms\n"
        "\n2\\. Sieve \\(M/s\\)\n"
        "Sieve size is fixed at compile time, cannot test with variable sizes\\. Just running 3 fixed tests\\.\n\n"
        "SievePrimes:     256    1000    2000    3000    4000    5000   10000   20000   40000   60000   80000"
        "  100000  200000  500000 1000000\n"
        "SieveSizeLimit(\n    36 kiB  ( [ 0-9]{4,}[0-9]\\.[0-9]){15}){3}\n"
        "Best SieveSizeLimit for\n"
        "SievePrimes:     256    1000    2000    3000    4000    5000   10000   20000   40000   60000   80000"
        "  100000  200000  500000 1000000\n"
        "at kiB:     (      36){15}\n"
        "max M/s:    ( [ 0-9]{4,}[0-9]\\.[0-9]){15}\n"
        "Sieved out: ( [ 0-9]{2,}[0-9]\\.[0-9]{2}%){15}\n\n"
        "3\\. memory copy \\(MB/s\\)\n  soon\n"
        "4\\. quelto_cl_63 kernel\n  soon\n"
        "5\\. quelto_cl_71 kernel\n  soon\n"
        "6\\. barrett_79 kernel\n  soon\n"
        "7\\. barrett_92 kernel\n  soon\n");
    const std::string tail = out.substr(head + title.size());
    ASSERT_TRUE(std::regex_match(tail, sections)) << tail;

    // The best rate of a depth is the largest of its three passes.
    std::vector<std::vector<double>> passes;
    for (size_t at = tail.find("\n    36 kiB  "); at != std::string::npos; at = tail.find("\n    36 kiB  ", at + 1)) {
        passes.push_back(numbers_after(tail.substr(at + 1), "    36 kiB  "));
    }
    ASSERT_EQ(passes.size(), 3u);
    const std::vector<double> best = numbers_after(tail, "max M/s:    ");
    ASSERT_EQ(best.size(), 15u);
    for (size_t i = 0; i < 15; i++) {
        EXPECT_EQ(best[i], std::max({passes[0][i], passes[1][i], passes[2][i]})) << i;
        EXPECT_GT(best[i], 0.0) << i;
    }

    // Candidates 4620 apart meet each prime from 13 on in one residue of its own, so the share the
    // sieve removes is the product formula's, up to the sampling of a few lists.
    const std::vector<double> sieved_out = numbers_after(tail, "Sieved out: ");
    const std::vector<double> expected = expected_sieved_out(
        {256, 1000, 2000, 3000, 4000, 5000, 10000, 20000, 40000, 60000, 80000, 100000, 200000, 500000, 1000000});
    ASSERT_EQ(sieved_out.size(), 15u);
    ASSERT_EQ(expected.size(), 15u);
    for (size_t i = 0; i < 15; i++) EXPECT_NEAR(sieved_out[i], expected[i], 0.2) << i;
}

TEST_F(PerftestRun, FirstInterruptEndsTheSieveSectionAfterThePassWithItsSummary)
{
    test::child_process run(QUELTO_BINARY, arguments("10"), scratch.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("\n    36 kiB   ", 120)) << run.out();
    run.send(SIGINT);
    EXPECT_EQ(run.finish(120), 0);
    const std::string& out = run.out();
    EXPECT_NE(out.find("\nquelto will exit once the current test is finished.\npress ^C again to exit immediately\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, "    36 kiB  "), 1u) << out;
    EXPECT_EQ(numbers_after(out, "max M/s:    ").size(), 15u) << out;
    EXPECT_EQ(numbers_after(out, "Sieved out: ").size(), 15u) << out;
    EXPECT_NE(out.find("7. barrett_92 kernel\n  soon\n"), std::string::npos) << out;
}

TEST_F(PerftestRun, SecondInterruptEndsTheProcessAtOnce)
{
    test::child_process run(QUELTO_BINARY, arguments("10"), scratch.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("\n    36 kiB   ", 120)) << run.out();
    run.send(SIGINT);
    ASSERT_TRUE(run.wait_for("press ^C again to exit immediately\n", 30)) << run.out();
    run.send(SIGTERM);
    EXPECT_EQ(run.finish(30), 1);
    const std::string& out = run.out();
    EXPECT_NE(out.find("quelto will exit NOW!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Best SieveSizeLimit"), std::string::npos) << out;
}
