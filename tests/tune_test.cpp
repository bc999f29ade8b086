#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/program_state.h"
#include "driver/tune.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "tests/capture.h"
#include "tests/device_run.h"

namespace {

constexpr tune_point SHIPPED = {4, 3, 3, 0, 25000};

bool exists(const std::string& path)
{
    struct stat file;
    return lstat(path.c_str(), &file) == 0;
}
constexpr tune_limits WIDE = {5000, 1000000};

// A rate surface with one peak; every setting away from its best value costs a share, and a
// point the callback refuses fails.
struct surface {
    tune_point peak;
    std::function<bool(const tune_point&)> fails = [](const tune_point&) { return false; };
    // Multiplies the n-th measurement: the load of the machine as it changes.
    std::function<double(int)> load = [](int) { return 1.0; };
    int stop_after = 1 << 30;

    int measurements = 0;

    double rate_at(const tune_point& p) const
    {
        const auto distance = [](double a, double b) { return std::fabs(std::log2(a) - std::log2(b)); };
        return 100.0 * std::pow(0.8, distance(p.vector_size, peak.vector_size)) *
               std::pow(0.9, std::abs(p.grid_size - peak.grid_size)) *
               std::pow(0.9, std::abs(p.num_streams - peak.num_streams)) *
               (p.sieve_on_gpu == peak.sieve_on_gpu ? 1.0 : 0.7) *
               std::pow(0.9, distance(p.sieve_primes, peak.sieve_primes));
    }

    tune_measure measure()
    {
        return [this](tune_record& record) {
            if (measurements >= stop_after) return false;
            if (fails(record.point)) {
                record.failed = true;
            } else {
                record.rates.push_back(rate_at(record.point) * load(measurements));
            }
            measurements++;
            return true;
        };
    }
};

const tune_record* record_of(const tune_outcome& outcome, const tune_point& point)
{
    for (const tune_record& record : outcome.records) {
        if (record.point == point) return &record;
    }
    return nullptr;
}

TEST(TuneSearch, FindsThePeakWithFarFewerPointsThanTheGridAndMeasuresTheDefault)
{
    // Peaks inside the ranges and at their ends, from the shipped settings and from elsewhere.
    const struct {
        tune_point peak;
        tune_point start;
    } cases[] = {
        {{16, 4, 4, 0, 50000}, SHIPPED},
        {{8, 2, 2, 0, 10000}, SHIPPED},
        {{1, 0, 1, 1, 1000000}, SHIPPED},
        {{16, 3, 6, 1, 250000}, {2, 1, 1, 0, 200000}},
    };
    for (const auto& c : cases) {
        surface s{c.peak};
        const tune_outcome outcome = tune_search(c.start, WIDE, {SHIPPED}, s.measure());
        EXPECT_TRUE(outcome.complete);
        EXPECT_EQ(outcome.winner, c.peak) << "peak VectorSize " << c.peak.vector_size;
        // 5 * 5 * 8 * (6 + 6) points in the grid
        EXPECT_LT(outcome.records.size(), 60u);
        const tune_record* shipped = record_of(outcome, SHIPPED);
        ASSERT_NE(shipped, nullptr);
        EXPECT_GE(shipped->rates.size(), 2u);
        // the last comparison holds the winner, its neighbours and the default, with the rates of
        // all its rounds, and the winner has the best of them
        bool default_compared = false;
        for (const tune_record& record : outcome.comparison) {
            EXPECT_EQ(record.rates.size(), static_cast<size_t>(TUNE_CONFIRM_ROUNDS_MAX));
            EXPECT_LE(record.rate(), s.rate_at(c.peak));
            default_compared = default_compared || record.point == SHIPPED;
        }
        EXPECT_TRUE(default_compared);
        EXPECT_GE(outcome.comparison.size(), 3u);
    }
}

TEST(TuneSearch, PairedMeasurementsSeeThroughALoadThatKeepsRising)
{
    // Each measurement runs 4 % slower than the one before: compared with measurements taken
    // earlier, every better neighbour would look worse.
    surface s{{16, 4, 5, 0, 50000}};
    s.load = [](int n) { return std::pow(0.96, n); };
    const tune_outcome outcome = tune_search(SHIPPED, WIDE, {SHIPPED}, s.measure());
    EXPECT_EQ(outcome.winner, s.peak);
}

TEST(TuneSearch, AFailingCombinationIsMarkedAndTheSearchGoesOn)
{
    surface s{{16, 3, 3, 0, 25000}};
    s.fails = [](const tune_point& p) { return p.vector_size == 16 || (p.sieve_on_gpu == 1 && p.grid_size == 3); };
    const tune_outcome outcome = tune_search(SHIPPED, WIDE, {SHIPPED}, s.measure());
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.winner, (tune_point{8, 3, 3, 0, 25000}));
    const tune_record* failed = record_of(outcome, {16, 3, 3, 0, 25000});
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->failed);
    EXPECT_EQ(failed->rate(), -1);
    // a failed point is tried once, not again in every comparison
    int failed_points = 0;
    for (const tune_record& record : outcome.records) failed_points += record.failed ? 1 : 0;
    EXPECT_GE(failed_points, 2);
}

TEST(TuneSearch, AStopEndsTheSearchAtOnceWithTheBestPointMeasuredSoFar)
{
    for (int stop_after : {1, 2, 7, 20}) {
        surface s{{16, 4, 4, 0, 50000}};
        s.stop_after = stop_after;
        int calls = 0;
        const tune_measure counted = [&](tune_record& record) {
            calls++;
            return s.measure()(record);
        };
        const tune_outcome outcome = tune_search(SHIPPED, WIDE, {SHIPPED}, counted);
        EXPECT_FALSE(outcome.complete);
        EXPECT_TRUE(outcome.comparison.empty());
        EXPECT_EQ(calls, stop_after + 1);
        double best = -1;
        for (const tune_record& record : outcome.records) best = std::max(best, record.rate());
        const tune_record* winner = record_of(outcome, outcome.winner);
        ASSERT_NE(winner, nullptr);
        EXPECT_EQ(winner->rate(), best);
    }
}

TEST(TuneSearch, SieveDepthsFollowTheSieveModeAndTheLimits)
{
    EXPECT_EQ(axis_values(AXIS_SIEVE_PRIMES, SHIPPED, WIDE), (std::vector<int>{5000, 10000, 25000, 50000, 100000, 200000}));
    const tune_point device_sieve = with_axis_value(SHIPPED, AXIS_SIEVE_ON_GPU, 1, WIDE);
    EXPECT_EQ(device_sieve.sieve_on_gpu, 1);
    EXPECT_EQ(device_sieve.sieve_primes, 25000);
    EXPECT_EQ(axis_values(AXIS_SIEVE_PRIMES, device_sieve, WIDE),
              (std::vector<int>{5000, 25000, 100000, 250000, 500000, 1000000}));
    // the nearest depth of the other mode
    const tune_point deep = with_axis_value({4, 3, 3, 1, 1000000}, AXIS_SIEVE_ON_GPU, 0, WIDE);
    EXPECT_EQ(deep.sieve_primes, 200000);
    // SievePrimesMin of the ini file and a small exponent narrow the depths, down to a single one
    EXPECT_EQ(axis_values(AXIS_SIEVE_PRIMES, SHIPPED, {20000, 60000}), (std::vector<int>{25000, 50000}));
    EXPECT_EQ(axis_values(AXIS_SIEVE_PRIMES, SHIPPED, {5000, 4000}), (std::vector<int>{4000}));
    // a search limited so never leaves the limits
    surface s{{16, 4, 4, 0, 200000}};
    const tune_outcome outcome = tune_search({4, 3, 3, 0, 25000}, {20000, 60000}, {}, s.measure());
    for (const tune_record& record : outcome.records) {
        EXPECT_GE(record.point.sieve_primes, 20000);
        EXPECT_LE(record.point.sieve_primes, 60000);
    }
    EXPECT_EQ(outcome.winner.sieve_primes, 50000);
}

// Where the kernels spill registers from VectorSize 8 on, the search stays below, even when the
// rates would climb beyond.
TEST(TuneSearch, VectorSizesStayWithinTheDevicesLimit)
{
    const tune_limits intel = {5000, 1000000, widest_vector_size(GPU_INTEL)};
    EXPECT_EQ(axis_values(AXIS_VECTOR_SIZE, SHIPPED, intel), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(axis_values(AXIS_VECTOR_SIZE, SHIPPED, WIDE), (std::vector<int>{1, 2, 4, 8, 16}));
    EXPECT_EQ(widest_vector_size(GPU_RDNA), 16);
    surface s{{16, 3, 3, 0, 25000}};
    const tune_outcome outcome = tune_search(SHIPPED, intel, {SHIPPED}, s.measure());
    for (const tune_record& record : outcome.records) EXPECT_LE(record.point.vector_size, 4);
    EXPECT_EQ(outcome.winner.vector_size, 4);
}

// An ini file as users leave them: Windows line ends, comments that name keys, a key before its
// usable line, text after a number, a missing key and no line end at the end of the file.
const std::string USER_INI = "# my settings; VectorSize=8 was slower\r\n"
                             "SievePrimesMin=5000\r\n"
                             "SievePrimes=25000\r\n"
                             "VectorSize=abc\r\n"
                             "VectorSize= 4  (tried 2)\r\n"
                             "VectorSize=8\r\n"
                             "\r\n"
                             "NumStreams=3\r\n"
                             "SieveOnGPU=0";
const ini_setting TUNED[] = {{"VectorSize", 16}, {"GridSize", 4}, {"NumStreams", 5}, {"SieveOnGPU", 1},
                             {"SievePrimes", 100000}};
constexpr size_t TUNED_COUNT = sizeof TUNED / sizeof TUNED[0];

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        const size_t through = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(begin, through - begin));
        begin = through;
    }
    return lines;
}

// The settings read_config takes from the file.
program_state read_back(const std::string& path)
{
    program_state state{};
    snprintf(state.inifile, sizeof state.inifile, "%s", path.c_str());
    test::capture([&] { read_config(&state); });
    return state;
}

TEST(IniUpdate, OnlyTheValuesReadChangeAndTheProgramReadsThem)
{
    test::scratch_directory dir;
    const std::string ini = dir.file("quelto.ini");
    test::write_whole_file(ini, USER_INI);
    ASSERT_EQ(write_ini_settings(ini.c_str(), TUNED, TUNED_COUNT), 0);
    const std::vector<std::string> before = lines_of(USER_INI);
    const std::vector<std::string> after = lines_of(test::read_whole_file(ini));
    // The last line gains its line end, and the missing key is appended in the file's own style.
    ASSERT_EQ(after.size(), before.size() + 1);
    const std::vector<std::string> expected = {
        "# my settings; VectorSize=8 was slower\r\n",
        "SievePrimesMin=5000\r\n",
        "SievePrimes=100000\r\n",
        "VectorSize=abc\r\n",
        "VectorSize= 16  (tried 2)\r\n",
        "VectorSize=8\r\n",
        "\r\n",
        "NumStreams=5\r\n",
        "SieveOnGPU=1\r\n",
        "GridSize=4\r\n",
    };
    for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i], expected[i]) << "line " << i + 1;

    const program_state state = read_back(ini);
    EXPECT_EQ(state.vector_size, 16u);
    EXPECT_EQ(state.threads_per_grid_max, THREADS_PER_GRID_BASE << 4);
    EXPECT_EQ(state.num_streams, 5u);
    EXPECT_EQ(state.sieve_on_gpu, 1);
    EXPECT_EQ(state.sieve_primes, 100000u);
    EXPECT_FALSE(exists(ini + ".tmp"));
}

TEST(IniUpdate, TheShippedFileChangesInTheTunedLinesAlone)
{
    // The shipped file, once with its own line ends and once as a Windows editor saves it.
    const std::string shipped = test::read_whole_file(QUELTO_SOURCE_DIR "/quelto.ini");
    EXPECT_EQ(std::string(shipped_ini_text), shipped);
    std::string crlf;
    for (char c : shipped) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& original : {shipped, crlf}) {
        test::scratch_directory dir;
        const std::string ini = dir.file("settings.ini");
        test::write_whole_file(ini, original);
        chmod(ini.c_str(), 0600);
        ASSERT_EQ(write_ini_settings(ini.c_str(), TUNED, TUNED_COUNT), 0);
        const std::vector<std::string> before = lines_of(original);
        const std::vector<std::string> after = lines_of(test::read_whole_file(ini));
        ASSERT_EQ(after.size(), before.size());
        int changed = 0;
        for (size_t i = 0; i < before.size(); i++) {
            if (before[i] == after[i]) continue;
            changed++;
            const std::string key = before[i].substr(0, before[i].find('='));
            int value = 0;
            ASSERT_TRUE(ini_value_in(after[i], key.c_str(), &value)) << after[i];
            bool tuned_key = false;
            for (const ini_setting& s : TUNED) tuned_key = tuned_key || (key == s.key && value == s.value);
            EXPECT_TRUE(tuned_key) << "line " << i + 1 << ": " << after[i];
            EXPECT_EQ(after[i].back() == '\n' && after[i][after[i].size() - 2] == '\r',
                      before[i][before[i].size() - 2] == '\r');
        }
        EXPECT_EQ(changed, 5);
        struct stat written;
        ASSERT_EQ(stat(ini.c_str(), &written), 0);
        EXPECT_EQ(written.st_mode & 0777, 0600u);
    }
}

TEST(IniUpdate, AMissingFileIsMadeFromTheShippedOneAndALinkStaysALink)
{
    test::scratch_directory dir;
    const std::string ini = dir.file("new.ini");
    test::capture([&] { EXPECT_EQ(write_ini_settings(ini.c_str(), TUNED, TUNED_COUNT), 0); });
    EXPECT_EQ(test::read_whole_file(ini), ini_text_with(shipped_ini_text, TUNED, TUNED_COUNT));

    const std::string link = dir.file("link.ini");
    ASSERT_EQ(symlink("new.ini", link.c_str()), 0);
    const ini_setting again[] = {{"VectorSize", 2}};
    ASSERT_EQ(write_ini_settings(link.c_str(), again, 1), 0);
    struct stat link_stat;
    ASSERT_EQ(lstat(link.c_str(), &link_stat), 0);
    EXPECT_TRUE(S_ISLNK(link_stat.st_mode));
    int value = 0;
    EXPECT_TRUE(ini_value_in(test::read_whole_file(ini), "VectorSize", &value));
    EXPECT_EQ(value, 2);
}

TEST(IniUpdate, AFileThatIsNoRegularFileOrCannotBeWrittenIsLeftAlone)
{
    test::scratch_directory dir;
    const std::string directory = dir.file("dir.ini");
    const std::string fifo = dir.file("fifo.ini");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& name : {directory, fifo, dir.file("no/such/dir/quelto.ini")}) {
        const test::captured_output printed =
            test::capture([&] { EXPECT_EQ(write_ini_settings(name.c_str(), TUNED, TUNED_COUNT), 1); });
        EXPECT_NE(printed.out.find("ERROR: cannot write the settings to \"" + name + "\""), std::string::npos)
            << printed.out;
    }
    struct stat fifo_stat;
    ASSERT_EQ(lstat(fifo.c_str(), &fifo_stat), 0);
    EXPECT_TRUE(S_ISFIFO(fifo_stat.st_mode));
    // Permissions mean nothing to root.
    if (geteuid() == 0) return;
    const std::string read_only = dir.file("read_only.ini");
    test::write_whole_file(read_only, USER_INI);
    chmod(read_only.c_str(), 0444);
    test::capture([&] { EXPECT_EQ(write_ini_settings(read_only.c_str(), TUNED, TUNED_COUNT), 1); });
    EXPECT_EQ(test::read_whole_file(read_only), USER_INI);
}

// In the sanitizer build, the leak check of the runs below passes over what the OpenCL runtime
// itself keeps (see the suppressions file); the runs inherit the setting.
class runtime_leaks_passed_over {
public:
    runtime_leaks_passed_over()
    {
        setenv("LSAN_OPTIONS", "suppressions=" QUELTO_SOURCE_DIR "/tests/lsan_opencl_runtime.supp", 1);
    }
    ~runtime_leaks_passed_over() { unsetenv("LSAN_OPTIONS"); }
    runtime_leaks_passed_over(const runtime_leaks_passed_over&) = delete;
    runtime_leaks_passed_over& operator=(const runtime_leaks_passed_over&) = delete;
};

// The program on the CPU device with a small time box: it measures, prints the table and writes
// the winner; interrupted, it writes nothing.
TEST(TuneRun, ShortTuneWritesTheWinnerOnlyIntoTheTunedLines)
{
    const runtime_leaks_passed_over leak_check;
    test::device_directory dir;
    const std::string ini = dir.file("quelto.ini");
    const std::string original = test::read_whole_file(ini);
    const test::run_result result = dir.run("--tune-write 66362159 65 66 --tune-time 25");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Tuning for M66362159 from 2^65 to 2^66"), std::string::npos);
    EXPECT_NE(result.out.find("  default"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nWinner: "), std::string::npos);
    EXPECT_NE(result.out.find("The winner finds the known factor of M"), std::string::npos) << result.out;
    ASSERT_NE(result.out.find("Written to \"quelto.ini\""), std::string::npos) << result.out;
    const std::vector<std::string> before = lines_of(original);
    const std::vector<std::string> after = lines_of(test::read_whole_file(ini));
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
        if (before[i] == after[i]) continue;
        const std::string key = before[i].substr(0, before[i].find('='));
        EXPECT_TRUE(key == "VectorSize" || key == "GridSize" || key == "NumStreams" || key == "SieveOnGPU" ||
                    key == "SievePrimes")
            << after[i];
    }
    EXPECT_FALSE(exists(dir.file("results.txt")));
}

TEST(TuneRun, InterruptedItWritesNothing)
{
    const runtime_leaks_passed_over leak_check;
    test::device_directory dir;
    const std::string ini = dir.file("quelto.ini");
    const std::string original = test::read_whole_file(ini);
    const test::run_result result = dir.run_signalled({"--tune-write", "66362159", "65", "66"}, "[ 2]", 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("Nothing written to \"quelto.ini\""), std::string::npos) << result.out;
    EXPECT_EQ(test::read_whole_file(ini), original);
    EXPECT_FALSE(exists(ini + ".tmp"));
}

TEST(TuneRun, AnIniFileThatCannotBeWrittenStopsItBeforeMeasuring)
{
    test::device_directory dir;
    const std::string ini_dir = dir.file("settings");
    ASSERT_EQ(mkdir(ini_dir.c_str(), 0755), 0);
    const test::run_result result = dir.run("-i settings --tune-write 66362159 65 66");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("ERROR: cannot write the settings to \"settings\": it is not a regular file"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("[ 1]"), std::string::npos);
}

}  // namespace
