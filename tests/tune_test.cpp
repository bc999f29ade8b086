#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/program_state.h"
#include "driver/tune.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "sieve/sieve.h"
#include "tests/capture.h"
#include "tests/child_process.h"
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

TEST(TuneSearch, APointAheadOfTheWinnerByAllItsRunsSaysWhichComparisonItLost)
{
    // Loads that favour the early measurements, and a noisy one, so that points measured early
    // have higher medians of all their runs than the winner of the final rounds.
    const std::function<double(int)> loads[] = {
        [](int n) { return n < 12 ? 1.6 : 1.0; },
        [](int n) { return n < 30 ? 1.3 : 1.0; },
        [](int n) { return 1.0 + 0.45 * std::sin(n * 1.7); },
    };
    int ahead_of_winner = 0;
    for (const auto& load : loads) {
        surface s{{16, 4, 4, 0, 50000}};
        s.load = load;
        const tune_outcome outcome = tune_search(SHIPPED, WIDE, {SHIPPED}, s.measure());
        const tune_record* winner = record_of(outcome, outcome.winner);
        ASSERT_NE(winner, nullptr);
        EXPECT_EQ(winner->lost, LOSS_NONE);
        for (const tune_record& record : outcome.records) {
            if (record.point == outcome.winner || record.rate() <= winner->rate()) continue;
            ahead_of_winner++;
            EXPECT_NE(record.lost, LOSS_NONE);
            EXPECT_GT(record.lost_share, 0);
            EXPECT_LE(record.lost_share, 1);
        }
        // The table names the comparison on every row above the winner's.
        const std::string table = test::capture([&] { print_tune_tables(outcome, SHIPPED, SHIPPED); }).out;
        const size_t every = table.find("Every point measured");
        ASSERT_NE(every, std::string::npos) << table;
        const size_t winner_row = table.find("  winner", every);
        ASSERT_NE(winner_row, std::string::npos) << table;
        const std::vector<std::string> rows = lines_of(table.substr(every, winner_row - every));
        for (size_t i = 2; i + 1 < rows.size(); i++) EXPECT_NE(rows[i].find("  lost "), std::string::npos) << rows[i];
        EXPECT_NE(table.find("How sure the choice is: "), std::string::npos) << table;
        EXPECT_NE(table.find("  runner-up"), std::string::npos) << table;
    }
    EXPECT_GT(ahead_of_winner, 0);
}

TEST(TuneSearch, HowSureCountsTheRoundsTheWinnerWasAheadOfTheRunnerUp)
{
    const tune_point winner = {16, 4, 4, 0, 50000};
    const tune_point runner_up = {16, 3, 4, 0, 50000};
    const tune_point third = {8, 4, 4, 0, 50000};
    const struct {
        std::vector<double> winner;
        std::vector<double> runner_up;
        int ahead;
        bool sure;
    } cases[] = {
        // ahead in every round of eight: 1 in 256 by chance
        {{10, 11, 10, 12, 10, 11, 10, 12}, {9, 10, 9, 11, 9, 10, 9, 11}, 8, true},
        // 7 of 8: 9 in 256
        {{10, 11, 10, 12, 10, 11, 10, 12}, {9, 10, 9, 11, 9, 10, 11, 11}, 7, true},
        // 6 of 8: 37 in 256, within the noise although the median leads
        {{10, 11, 10, 12, 10, 11, 10, 12}, {9, 10, 9, 11, 9, 12, 11, 11}, 6, false},
        // a better median from a few good rounds, behind in most
        {{20, 20, 20, 9, 9, 20, 9, 9}, {10, 10, 10, 10, 10, 10, 10, 10}, 4, false},
        // two rounds can never be sure
        {{10, 10}, {5, 5}, 2, false},
    };
    for (const auto& c : cases) {
        tune_outcome outcome{};
        outcome.winner = winner;
        outcome.comparison = {tune_record{third, {1, 1, 1, 1, 1, 1, 1, 1}}, tune_record{runner_up, c.runner_up},
                              tune_record{winner, c.winner}};
        const tune_confidence confidence = confidence_of(outcome);
        ASSERT_TRUE(confidence.compared);
        EXPECT_EQ(confidence.runner_up, runner_up);
        EXPECT_EQ(confidence.rounds, static_cast<int>(c.winner.size()));
        EXPECT_EQ(confidence.rounds_ahead, c.ahead);
        EXPECT_EQ(confidence.sure, c.sure) << c.ahead;
        EXPECT_NEAR(confidence.lead, outcome.comparison[2].rate() / outcome.comparison[1].rate() - 1, 1e-12);
        const std::string text = confidence_text(confidence);
        EXPECT_EQ(text.rfind(c.sure ? "sure, " : "not sure, ", 0), 0u) << text;
        EXPECT_NE(text.find(std::to_string(c.ahead) + " of " + std::to_string(c.winner.size()) + " rounds"),
                  std::string::npos)
            << text;
    }
    // without a final comparison nothing is sure
    tune_outcome cut_short{};
    cut_short.winner = winner;
    cut_short.records = {tune_record{winner, {10}}};
    EXPECT_FALSE(confidence_of(cut_short).compared);
    EXPECT_EQ(confidence_text(confidence_of(cut_short)).rfind("not sure, ", 0), 0u);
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


// The settings read_config takes from the file.
settings read_back(const std::string& path)
{
    settings config{};
    program_state state{};
    state.config = &config;
    snprintf(config.inifile, sizeof config.inifile, "%s", path.c_str());
    test::capture([&] { read_config(&config, &state); });
    return config;
}

// The values of TUNED as read_config takes them back.
void expect_tuned_values(const settings& config)
{
    EXPECT_EQ(config.vector_size, 16u);
    EXPECT_EQ(config.threads_per_grid_max, THREADS_PER_GRID_BASE << 4);
    EXPECT_EQ(config.num_streams, 5u);
    EXPECT_EQ(config.sieve_on_gpu, 1);
    EXPECT_EQ(config.sieve_primes, 100000u);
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

    expect_tuned_values(read_back(ini));
    EXPECT_FALSE(exists(ini + ".tmp"));
}

TEST(IniUpdate, AKeyOnTheFirstLineAfterAByteOrderMarkIsTheOneRewritten)
{
    // As an editor on Windows saves a file: the mark before the first line, which read_config
    // passes over, so that the key there is the one it reads.
    const std::string mark = BYTE_ORDER_MARK;
    const struct {
        std::string original;
        std::string expected;
    } cases[] = {
        {mark + "VectorSize=2\n", mark + "VectorSize=16\nGridSize=4\nNumStreams=5\nSieveOnGPU=1\nSievePrimes=100000\n"},
        {mark + "SievePrimes=5000\r\nVectorSize=8\r\nGridSize=1\r\nNumStreams=2\r\nSieveOnGPU=0\r\n",
         mark + "SievePrimes=100000\r\nVectorSize=16\r\nGridSize=4\r\nNumStreams=5\r\nSieveOnGPU=1\r\n"},
        // a mark that is not at the start of the file is no mark, and that line no setting
        {"\n" + mark + "VectorSize=2\n",
         "\n" + mark + "VectorSize=2\nVectorSize=16\nGridSize=4\nNumStreams=5\nSieveOnGPU=1\nSievePrimes=100000\n"},
    };
    for (const auto& c : cases) {
        test::scratch_directory dir;
        const std::string ini = dir.file("quelto.ini");
        test::write_whole_file(ini, c.original);
        ASSERT_EQ(write_ini_settings(ini.c_str(), TUNED, TUNED_COUNT), 0);
        EXPECT_EQ(test::read_whole_file(ini), c.expected);
        expect_tuned_values(read_back(ini));
    }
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

TEST(IniUpdate, AStopRequestEndsTheWaitForALockAndNothingIsWritten)
{
    // Another tool holds the lock of the file or of its temporary file; it lets go after three
    // seconds, so that a wait that ignored the request would end in a write.
    const struct {
        const char* held;
        int stop_after_ms;  // -1: no request
        int expected;
    } cases[] = {
        {"quelto.ini.lck", 0, INI_WRITE_STOPPED},
        {"quelto.ini.lck", 300, INI_WRITE_STOPPED},
        {"quelto.ini.tmp.lck", 300, INI_WRITE_STOPPED},
        {"quelto.ini.lck", -1, 0},
    };
    for (const auto& c : cases) {
        test::scratch_directory dir;
        const std::string ini = dir.file("quelto.ini");
        test::write_whole_file(ini, USER_INI);
        const std::string lock = dir.file(c.held);
        test::write_whole_file(lock, "");
        volatile sig_atomic_t stop_requests = c.stop_after_ms == 0 ? 1 : 0;
        std::atomic<bool> returned{false};
        std::thread other([&] {
            for (int ms = 0; ms < 3000 && !returned; ms += 10) {
                if (ms == c.stop_after_ms) stop_requests = 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            unlink(lock.c_str());
        });
        int result = -1;
        const test::captured_output printed =
            test::capture([&] { result = write_ini_settings(ini.c_str(), TUNED, TUNED_COUNT, &stop_requests); });
        returned = true;
        other.join();
        EXPECT_EQ(result, c.expected) << c.held << " " << c.stop_after_ms << printed.out << printed.err;
        if (c.expected == INI_WRITE_STOPPED) {
            EXPECT_EQ(test::read_whole_file(ini), USER_INI);
            EXPECT_EQ(printed.out, "");
        }
        // no lock of ours and no temporary file stay behind
        EXPECT_FALSE(exists(ini + ".tmp"));
        EXPECT_FALSE(exists(c.held == std::string("quelto.ini.lck") ? ini + ".tmp.lck" : ini + ".lck"));
    }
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

TEST(TuneLimits, EveryDepthTheSearchMayChooseIsKeptByTheNextStart)
{
    const std::string mark = BYTE_ORDER_MARK;
    const struct {
        std::string settings;
        uint32_t exp;
        tune_limits limits;
    } cases[] = {
        // a maximum below the minimum is replaced by 200000 at every start
        {"SievePrimesMax=100\n", 66362159, {5000, 200000}},
        {"", 66362159, {5000, 1000000}},
        // without adjustment the run's maximum is SievePrimes itself, which does not bind the tuned value
        {"SievePrimesMax=300000\nSievePrimesAdjust=0\nSievePrimes=25000\n", 66362159, {5000, 300000}},
        {"SievePrimesMin=20000\nSievePrimesMax=2000000\n", 66362159, {20000, 200000}},
        {mark + "SievePrimesMax=50000\n", 66362159, {5000, 50000}},
        // the primes below the exponent bound it too: 78497 odd primes lie below 10^6
        {"SievePrimesMax=1000000\n", 1000003, {5000, 78497}},
    };
    sieve_setup();
    for (const auto& c : cases) {
        test::scratch_directory dir;
        const std::string ini = dir.file("quelto.ini");
        test::write_whole_file(ini, c.settings);
        const settings config = read_back(ini);
        program_state state{};
        state.config = &config;
        const tune_limits limits = tune_limits_of(&state, c.exp);
        EXPECT_EQ(limits.sieve_primes_min, c.limits.sieve_primes_min) << c.settings;
        EXPECT_EQ(limits.sieve_primes_max, c.limits.sieve_primes_max) << c.settings;
        for (int mode : {0, 1}) {
            const tune_point at = {4, 3, 3, mode, 25000};
            for (int depth : axis_values(AXIS_SIEVE_PRIMES, at, limits)) {
                const ini_setting tuned[] = {{"SievePrimes", depth}};
                ASSERT_EQ(write_ini_settings(ini.c_str(), tuned, 1), 0);
                EXPECT_EQ(read_back(ini).sieve_primes, static_cast<uint32_t>(depth)) << c.settings << depth;
            }
        }
    }
    sieve_release();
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

// Where one class takes minutes (2^75) or months (2^91) on this device, the calibration times a
// piece that fits the time box, the search measures within it, and a first stop request ends
// the run at once.
TEST(TuneRun, AtHighBitLevelsItKeepsToTheTimeBoxAndHeedsTheFirstStopRequest)
{
    const runtime_leaks_passed_over leak_check;
    const struct {
        std::vector<std::string> arguments;
        bool stop;  // SIGTERM once the work item is named
    } cases[] = {
        {{"--tune", "66362159", "75", "76", "--tune-time", "20"}, false},
        {{"--tune-write", "332192831", "91", "92", "--tune-time", "20"}, true},
    };
    for (const auto& c : cases) {
        test::device_directory dir;
        const std::string original = test::read_whole_file(dir.file("quelto.ini"));
        std::vector<std::string> arguments = {"-d", "11"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        test::child_process run(QUELTO_BINARY, arguments, dir.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("\nTuning for M", 120)) << run.out() << run.err();
        if (c.stop) run.send(SIGTERM);
        // Calibrated with a whole class, the runs took minutes and months.
        const int status = run.finish(150);
        const std::string& out = run.out();
        EXPECT_EQ(status, 0) << out << run.err();
        if (c.stop) {
            EXPECT_EQ(test::device_directory::count(out, "quelto will exit once the current test is finished."), 1) << out;
            EXPECT_NE(out.find("Interrupted"), std::string::npos) << out;
            EXPECT_EQ(test::read_whole_file(dir.file("quelto.ini")), original);
        } else {
            EXPECT_NE(out.find("each measurement covers"), std::string::npos) << out;
            EXPECT_NE(out.find("[ 2] "), std::string::npos) << out;
            EXPECT_NE(out.find("\nWinner: "), std::string::npos) << out;
        }
    }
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

// On an Intel GPU VectorSize 8 is lowered to 4 for the search; the point measured as 4 must run on
// kernels built for 4, not on the start-up's build for 8. The kernel file here does not build for
// 4, so that point can only fail, and with nothing else to compare with, the run stops.
TEST(TuneRun, APointLoweredToTheDevicesLimitIsMeasuredOnABuildOfItsOwn)
{
    const runtime_leaks_passed_over leak_check;
    test::device_directory dir("GPUType=INTEL\nVectorSize=8\n");
    const std::string kernels = dir.file("quelto_Kernels.cl");
    test::write_whole_file(kernels, test::read_whole_file(kernels) +
                                        "\n#if VECTOR_SIZE == 4\n#error not built for VectorSize 4 here\n#endif\n");
    const test::run_result result = dir.run("--tune 60009109 40 41 --tune-time 20");
    EXPECT_NE(result.out.find("VectorSize above 4 is not tried"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("ERROR: the ini file's settings fail on this device; nothing to compare with"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.status, 1);
}
