/*
 * Checks read_config, the reader of the settings file, from the outside: by the text it prints and
 * by the values it leaves in the settings. Each test writes file contents to an ini file in a
 * scratch directory, runs the reader on it with its output captured, and compares the printed
 * block with one assembled by expected_block from the table of default echo lines. Only the keys a
 * case changes are spelled out, so a case also fails when an unrelated key prints something else.
 * The tables of echoes and warnings hold the exact wording and column widths, and must change
 * together with the reader's messages. The last test replaces fixed cases with random files and
 * checks ranges only.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/program_state.h"
#include "files/files.h"
#include "tests/capture.h"

namespace {

// The echo line of every key at its default, in the order of the block.
const std::vector<std::pair<std::string, std::string>> default_echo = {
    {"SievePrimesMin", "  SievePrimesMin            5000\n"},
    {"SievePrimesMax", "  SievePrimesMax            1000000\n"},
    {"SievePrimes", "  SievePrimes               25000\n"},
    {"SievePrimesAdjust", "  SievePrimesAdjust         0\n"},
    {"NumStreams", "  NumStreams                3\n"},
    {"GridSize", "  GridSize                  3\n"},
    {"WorkFile", "  WorkFile                  worktodo.txt\n"},
    {"ResultsFile", "  ResultsFile               results.txt\n"},
    {"JSONResultsFile", "  JSONResultsFile           results.json.txt\n"},
    {"Checkpoints", "  Checkpoints               enabled\n"},
    {"CheckpointDelay", "  CheckpointDelay           300s\n"},
    {"Stages", "  Stages                    enabled\n"},
    {"StopAfterFactor", "  StopAfterFactor           bitlevel\n"},
    {"PrintMode", "  PrintMode                 full\n"},
    {"V5UserID", "  V5UserID                  none\n"},
    {"ComputerID", "  ComputerID                none\n"},
    {"AllowSleep", "  AllowSleep                no\n"},
    {"TimeStampInResults", "  TimeStampInResults        no\n"},
    {"VectorSize", "  VectorSize                4\n"},
    {"GPUType", "  GPUType                   AUTO\n"},
    {"SieveOnGPU", "  SieveOnGPU                no\n"},
    {"SieveDiagnostics", "  SieveDiagnostics          no\n"},
    {"SmallExp", "  SmallExp                  no\n"},
    {"SieveCPUMask", "  SieveCPUMask              0\n"},
};

// What a file without the key prints before the key's echo line.
const std::map<std::string, std::string> missing_warning = {
    {"SievePrimesMin", "WARNING: Cannot read SievePrimesMin from inifile, using default value (5000)\n"},
    {"SievePrimesMax", "WARNING: Cannot read SievePrimesMax from inifile, using default value (1000000)\n"},
    {"SievePrimes", "WARNING: Cannot read SievePrimes from inifile, using default value (25000)\n"},
    {"SievePrimesAdjust", "WARNING: Cannot read SievePrimesAdjust from inifile, using default value (0)\n"},
    {"NumStreams", "WARNING: Cannot read NumStreams from inifile, using default value (3)\n"},
    {"GridSize", "WARNING: Cannot read GridSize from inifile, using default value (3)\n"},
    {"WorkFile", "WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n"},
    {"ResultsFile", "WARNING: Cannot read ResultsFile from inifile, using default (results.txt)\n"},
    {"JSONResultsFile", "WARNING: Cannot read JSONResultsFile from inifile, using default (results.json.txt)\n"},
    {"Checkpoints", "WARNING: Cannot read Checkpoints from inifile, enabled by default\n"},
    {"CheckpointDelay", "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n"},
    {"Stages", "WARNING: Cannot read Stages from inifile, enabled by default\n"},
    {"StopAfterFactor", "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n"},
    {"PrintMode", "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n"},
    {"AllowSleep", "WARNING: Cannot read AllowSleep from inifile, set to 0 by default\n"},
    {"VectorSize", "WARNING: Cannot read VectorSize from inifile, set to 4 by default\n"},
    {"GPUType", "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n"},
    {"SieveOnGPU", "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n"},
    {"SmallExp", "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n"},
    {"SieveCPUMask", "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n"},
};

// Every key at its default.  Lines put in front of it override a key, as the first usable line wins.
const std::string all_defaults =
    "SievePrimesMin=5000\nSievePrimesMax=1000000\nSievePrimes=25000\nSievePrimesAdjust=0\n"
    "NumStreams=3\nGridSize=3\nWorkFile=worktodo.txt\nResultsFile=results.txt\n"
    "JSONResultsFile=results.json.txt\nCheckpoints=1\n"
    "CheckpointDelay=300\nStages=1\nStopAfterFactor=1\nPrintMode=0\nV5UserID=\nComputerID=\n"
    "ProgressHeader=  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle\n"
    "PrintFormat=%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%\n"
    "AllowSleep=0\nTimeStampInResults=0\nVectorSize=4\nGPUType=AUTO\nSieveOnGPU=0\nSmallExp=0\n"
    "SieveCPUMask=0\nSieveDiagnostics=0\n";

// The block when each key named in changed prints the given text in place of its default echo.
std::string expected_block(const std::string& inifile, const std::map<std::string, std::string>& changed)
{
    // The echoed values line up because each name is padded to 26 characters after two blanks,
    // here 7 characters of "Inifile" and 19 blanks. A new entry in default_echo has to keep to
    // that width.
    std::string block = "\nRuntime options\n  Inifile                   " + inifile + "\n";
    for (const auto& [key, echo] : default_echo) {
        // The lookup runs from the default table to the changes, so the block keeps the table's
        // order whatever the order of the map or of the lines in the file. A key in changed that
        // default_echo does not have is silently passed over, so a misspelt key shows up as a
        // default echo where a changed one was expected.
        const auto replaced = changed.find(key);
        block += replaced == changed.end() ? echo : replaced->second;
    }
    return block;
}

// googletest builds a new fixture for each test, so no settings pass from one test to the next.
// Within a test the reads share one config and one state: a value checked after the second read
// may stem from the first if read_config did not write it again.
class ConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The state only borrows the settings; the fixture's unique_ptr owns them and has to stay
        // in place as long as the state is used.
        state->config = config.get();
        // Only the name is stored here. No file exists yet, which lets a test call read_present
        // first to see what a missing file gives.
        snprintf(config->inifile, sizeof config->inifile, "%s", inifile.c_str());
    }

    // Runs read_config on a file with the given contents and returns what it printed.
    test::captured_output read(const std::string& contents)
    {
        test::write_whole_file(inifile, contents);
        return read_present();
    }
    // Reads whatever is at the path now, which may be nothing. The test of the missing file and
    // the one that copies the shipped file call it directly; the others come through read.
    test::captured_output read_present()
    {
        auto seen = test::capture([&] { result = read_config(config.get(), state.get()); });
        // A refused file is reported but does not stop the test, as the captured text is still to
        // be returned; the ASSERT macros cannot be used in a function that returns a value.
        EXPECT_EQ(result, 0);
        return seen;
    }
    // Like read, for a file whose settings may be refused: the result is left in `result`.
    test::captured_output read_any(const std::string& contents)
    {
        test::write_whole_file(inifile, contents);
        // No check of the result here, unlike in read_present: the caller has to look at it
        // itself, since both 0 and 1 can be right.
        return test::capture([&] { result = read_config(config.get(), state.get()); });
    }

    // Starts at a value that is neither the 0 of an accepted file nor the 1 of a refused one, so
    // it cannot pass for an outcome before the first read.
    int result = -1;

    // Must stay declared before inifile: members are initialised in the order of declaration, and
    // the path is made from the scratch directory.
    test::scratch_directory scratch;
    std::string inifile = scratch.file("quelto.ini");
    std::unique_ptr<settings> config = std::make_unique<settings>();
    std::unique_ptr<program_state> state = std::make_unique<program_state>();
};

// A missing file and an empty one must be indistinguishable in the output apart from nothing at
// all: both go through each key's default.
TEST_F(ConfigTest, MissingOrEmptyFileWarnsForEveryKeyAndTakesTheDefaults)
{
    std::map<std::string, std::string> everything_missing;
    for (const auto& [key, echo] : default_echo) {
        // Four keys have no entry in missing_warning: V5UserID, ComputerID, TimeStampInResults and
        // SieveDiagnostics. They are silent when missing, so only their echo line is expected.
        const auto warning = missing_warning.find(key);
        everything_missing[key] = (warning == missing_warning.end() ? "" : warning->second) + echo;
    }
    const std::string expected = expected_block(inifile, everything_missing);

    // The order matters: this read needs the file to be absent, and the next one creates it. The
    // field checks below therefore see the result of the empty file.
    EXPECT_EQ(read_present().out, expected);
    EXPECT_EQ(read("").out, expected);
    EXPECT_EQ(config->sieve_primes_min, 5000u);
    EXPECT_EQ(config->sieve_primes, 25000u);
    EXPECT_EQ(config->sieve_primes_max, 25000u);  // SievePrimesAdjust=0 fixes the depth
    EXPECT_EQ(config->sieve_size, 289731u);
    EXPECT_EQ(config->num_streams, 3u);
    // GridSize counts doublings of 131072, so the default 3 gives 131072 * 8 = 1048576.
    EXPECT_EQ(config->threads_per_grid_max, 1048576u);
    EXPECT_STREQ(config->workfile, "worktodo.txt");
    EXPECT_STREQ(config->resultsfile, "results.txt");
    EXPECT_EQ(config->checkpoints, 1);
    EXPECT_EQ(config->checkpoint_delay, 300);
    EXPECT_EQ(config->stages, 1);
    EXPECT_EQ(config->stop_after_factor, 1);
    EXPECT_EQ(config->vector_size, 4u);
    EXPECT_EQ(config->gpu_type, 0);
    EXPECT_STREQ(config->progress_header,
                 "  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle");
    // The stored format is a printf format that takes strings only: a known letter such as %p or
    // %e becomes %s, and a percent sign that introduces none is doubled. So "%p%" turns into
    // "%s%%", and in "%ts" the t is the conversion while the s stays as plain text, which gives
    // "%ss".
    EXPECT_STREQ(config->print_format, "%s%% | %s | %s |  %ss | %s | %sM/s | %s | %s%%");
}

TEST_F(ConfigTest, ShippedFileHoldsEveryDefaultWithoutWarnings)
{
    // The shipped file is copied into the scratch directory because the block echoes the path of
    // the file it was read from. QUELTO_SOURCE_DIR has to be a string literal, as it is joined to
    // the file name by the preprocessed source.
    test::write_whole_file(inifile, test::read_whole_file(QUELTO_SOURCE_DIR "/quelto.ini"));
    const auto seen = read_present();
    EXPECT_EQ(seen.out, expected_block(inifile, {}));
    EXPECT_EQ(seen.err, "");
    EXPECT_STREQ(config->print_format, "%s%% | %s | %s |  %ss | %s | %sM/s | %s | %s%%");
    // The cases below put their lines in front of all_defaults and expect no other warnings, so
    // that text has to be complete and silent by itself.
    EXPECT_EQ(read(all_defaults).out, expected_block(inifile, {}));
}

// One set of lines with the output that differs because of it. A single line may change several
// keys, for example when a raised minimum pushes another value up, and then each of them needs an
// entry.
struct warning_case {
    const char* lines;  // put in front of a file of defaults
    std::map<std::string, std::string> printed;  // key -> its warning and echo lines
};

// Keys treat a value out of range in two ways, and the table fixes which one applies. Some fall
// back to the default: VectorSize=3 gives 4. Others go to a limit: NumStreams=11 gives 10 and
// CheckpointDelay=3601 gives 3600. SievePrimes=-5 ends at the maximum and not at the minimum,
// whereas GridSize=-1 ends at the minimum.
TEST_F(ConfigTest, EachBadValueWarnsBeforeItsEchoLine)
{
    // The number 4294967298 is 2^32 + 2, which cut to 32 bits would be a valid 2; the warning with
    // 2147483647 proves that the value was held at the limit first. The bad line itself counts as
    // usable, because it does hold a number: the default line that follows it in all_defaults is
    // not consulted.
    const std::vector<warning_case> cases = {
        {"SievePrimesMin=255\n",
         {{"SievePrimesMin", "WARNING: SievePrimesMin must be between 256 and 999999, using default value "
                             "(5000)\n  SievePrimesMin            5000\n"}}},
        {"SievePrimesMin=1000000\n",
         {{"SievePrimesMin", "WARNING: SievePrimesMin must be between 256 and 999999, using default value "
                             "(5000)\n  SievePrimesMin            5000\n"}}},
        // The minimum is accepted; the default SievePrimes then lies below it.
        {"SievePrimesMin=999999\n",
         {{"SievePrimesMin", "  SievePrimesMin            999999\n"},
          {"SievePrimes", "WARNING: Read SievePrimes=25000 from inifile, using min value (999999)\n"
                          "  SievePrimes               999999\n"}}},
        // The replacement maximum 200000 is taken although it lies below the minimum.
        {"SievePrimesMin=500000\nSievePrimesMax=100000\n",
         {{"SievePrimesMin", "  SievePrimesMin            500000\n"},
          {"SievePrimesMax", "WARNING: SievePrimesMax must be between SievePrimesMin(500000) and 1000000, "
                             "using default value (200000)\n  SievePrimesMax            200000\n"},
          {"SievePrimes", "WARNING: Read SievePrimes=25000 from inifile, using min value (500000)\n"
                          "  SievePrimes               500000\n"}}},
        {"SievePrimes=-5\n",
         {{"SievePrimes", "WARNING: Read SievePrimes=-5 from inifile, using max value (1000000)\n"
                          "  SievePrimes               1000000\n"}}},
        {"SievePrimesAdjust=2\n",
         {{"SievePrimesAdjust", "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n"
                                "  SievePrimesAdjust         0\n"}}},
        {"NumStreams=11\n",
         {{"NumStreams", "WARNING: Read NumStreams=11 from inifile, using max value (10)\n"
                         "  NumStreams                10\n"}}},
        {"NumStreams=0\n",
         {{"NumStreams", "WARNING: Read NumStreams=0 from inifile, using min value (1)\n"
                         "  NumStreams                1\n"}}},
        // Beyond int the number is held at INT_MAX instead of wrapping around to 2.
        {"NumStreams=4294967298\n",
         {{"NumStreams", "WARNING: Read NumStreams=2147483647 from inifile, using max value (10)\n"
                         "  NumStreams                10\n"}}},
        {"GridSize=7\n",
         {{"GridSize", "WARNING: Read GridSize=7 from inifile, using max value (4)\n"
                       "  GridSize                  4\n"}}},
        {"GridSize=-1\n",
         {{"GridSize", "WARNING: Read GridSize=-1 from inifile, using min value (0)\n"
                       "  GridSize                  0\n"}}},
        {"Checkpoints=-1\n",
         {{"Checkpoints", "WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n"
                          "  Checkpoints               enabled\n"}}},
        {"CheckpointDelay=3601\n",
         {{"CheckpointDelay", "WARNING: Maximum value for CheckpointDelay is 3600s\n"
                              "  CheckpointDelay           3600s\n"}}},
        {"CheckpointDelay=-1\n",
         {{"CheckpointDelay", "WARNING: Minimum value for CheckpointDelay is 0s\n"
                              "  CheckpointDelay           0s\n"}}},
        {"Stages=2\n",
         {{"Stages", "WARNING: Stages must be 0 or 1, enabled by default\n"
                     "  Stages                    enabled\n"}}},
        {"StopAfterFactor=3\n",
         {{"StopAfterFactor", "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n"
                              "  StopAfterFactor           bitlevel\n"}}},
        {"PrintMode=-1\n",
         {{"PrintMode", "WARNING: PrintMode must be 0 or 1, set to 0 by default\n"
                        "  PrintMode                 full\n"}}},
        {"AllowSleep=2\n",
         {{"AllowSleep", "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n"
                         "  AllowSleep                no\n"}}},
        {"TimeStampInResults=2\n",
         {{"TimeStampInResults", "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n"
                                 "  TimeStampInResults        no\n"}}},
        {"VectorSize=3\n",
         {{"VectorSize", "WARNING: VectorSize must be one of 1, 2, 4, 8 or 16, set to 4 by default\n"
                         "  VectorSize                4\n"}}},
        {"GPUType=gcn\n",
         {{"GPUType", "WARNING: Unknown setting \"gcn\" for GPUType, using default (AUTO)\n"
                      "  GPUType                   AUTO\n"}}},
        // The trailing blank belongs to the value, and UNKNOWN is no setting a user may make.
        {"GPUType=GCN \n",
         {{"GPUType", "WARNING: Unknown setting \"GCN \" for GPUType, using default (AUTO)\n"
                      "  GPUType                   AUTO\n"}}},
        {"GPUType=UNKNOWN\n",
         {{"GPUType", "WARNING: Unknown setting \"UNKNOWN\" for GPUType, using default (AUTO)\n"
                      "  GPUType                   AUTO\n"}}},
        {"SieveOnGPU=2\n",
         {{"SieveOnGPU", "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n"
                         "  SieveOnGPU                no\n"}}},
        {"SmallExp=-1\n",
         {{"SmallExp", "WARNING: SmallExp must be 0 or 1, set to 0 by default\n"
                       "  SmallExp                  no\n"}}},
        {"SieveDiagnostics=2\n",
         {{"SieveDiagnostics", "WARNING: SieveDiagnostics must be 0 or 1, set to 0 by default\n"
                               "  SieveDiagnostics          no\n"}}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message; without it a mismatch would show two long blocks
        // and not the lines that caused them.
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(read(c.lines + all_defaults).out, expected_block(inifile, c.printed));
    }
}

// Accepted values are echoed as words or units where the key has them, and none of these cases may
// print a warning.
TEST_F(ConfigTest, EchoShowsEveryFormOfTheAcceptedValues)
{
    // With Checkpoints=5 the delay 99999 draws no warning although it is above 3600, since the
    // delay is not used then. The mask 18446744073709551615 has all 64 bits set and is echoed as
    // the signed number -1. In the last case the name made of blanks is skipped and the line in
    // all_defaults supplies results.txt, so nothing differs from the default block.
    const std::vector<warning_case> cases = {
        {"Checkpoints=0\n", {{"Checkpoints", "  Checkpoints               disabled\n"}}},
        {"Checkpoints=5\nCheckpointDelay=99999\n",
         {{"Checkpoints", "  Checkpoints               every 5 classes\n"},
          {"CheckpointDelay", "  CheckpointDelay           ignored as Checkpoints > 1\n"}}},
        {"Stages=0\nStopAfterFactor=0\nPrintMode=1\n",
         {{"Stages", "  Stages                    disabled\n"},
          {"StopAfterFactor", "  StopAfterFactor           disabled\n"},
          {"PrintMode", "  PrintMode                 compact\n"}}},
        {"StopAfterFactor=2\nV5UserID=alice\nComputerID=box 1\n",
         {{"StopAfterFactor", "  StopAfterFactor           class\n"},
          {"V5UserID", "  V5UserID                  alice\n"},
          {"ComputerID", "  ComputerID                box 1\n"}}},
        {"AllowSleep=1\nTimeStampInResults=1\nVectorSize=16\nGPUType=NVIDIA\nSieveOnGPU=1\nSmallExp=1\n"
         "SieveDiagnostics=1\n",
         {{"AllowSleep", "  AllowSleep                yes\n"},
          {"TimeStampInResults", "  TimeStampInResults        yes\n"},
          {"VectorSize", "  VectorSize                16\n"},
          {"GPUType", "  GPUType                   NVIDIA\n"},
          {"SieveOnGPU", "  SieveOnGPU                yes\n"},
          {"SieveDiagnostics", "  SieveDiagnostics          yes\n"},
          {"SmallExp", "  SmallExp                  yes\n"}}},
        {"SieveCPUMask=18446744073709551615\n",
         {{"SieveCPUMask", "  SieveCPUMask              -1\n"}}},
        {"JSONResultsFile=none\n", {{"JSONResultsFile", "  JSONResultsFile           none\n"}}},
        // Blanks after a file name are no part of it; a name of blanks alone is no name.
        {"WorkFile=work.txt\t\nResultsFile=out.txt  \nJSONResultsFile=none \n",
         {{"WorkFile", "  WorkFile                  work.txt\n"},
          {"ResultsFile", "  ResultsFile               out.txt\n"},
          {"JSONResultsFile", "  JSONResultsFile           none\n"}}},
        {"ResultsFile=   \n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(read(c.lines + all_defaults).out, expected_block(inifile, c.printed));
    }
}

// The keys that need no line in the file warn when a line gives them no number.
TEST_F(ConfigTest, KeyWithoutWarningWhenMissingWarnsWhenEmpty)
{
    // The default lines of both keys have to go: an unusable line is skipped in favour of a later
    // usable one, so with them in place the empty values would never be noticed.
    std::string defaults = all_defaults;
    // If all_defaults no longer held one of these lines, find would return npos and erase would
    // throw std::out_of_range, so the test fails loudly and does not run on the wrong text.
    for (const std::string line : {"TimeStampInResults=0\n", "SieveDiagnostics=0\n"})
        defaults.erase(defaults.find(line), line.size());
    EXPECT_EQ(read(defaults).out, expected_block(inifile, {}));
    // The two lines stand in the reverse of the echo order, and the warnings still come in the
    // order of the block: output follows the keys and not the file.
    EXPECT_EQ(read("SieveDiagnostics=\nTimeStampInResults= x\n" + defaults).out,
              expected_block(inifile, {{"TimeStampInResults",
                                        "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n"
                                        "  TimeStampInResults        no\n"},
                                       {"SieveDiagnostics",
                                        "WARNING: SieveDiagnostics must be 0 or 1, set to 0 by default\n"
                                        "  SieveDiagnostics          no\n"}}));
}

// Looks at stored values that depend on a second key or on a conversion, which the echo lines
// alone do not show.
TEST_F(ConfigTest, KeyDependenciesSetTheStoredValues)
{
    read("SievePrimesAdjust=0\nSievePrimes=10000\nSievePrimesMax=500000\n" + all_defaults);
    EXPECT_EQ(config->sieve_primes, 10000u);
    // Without adjustment the depth is fixed, so the maximum of 500000 from the file is replaced by
    // SievePrimes, 10000.
    EXPECT_EQ(config->sieve_primes_max, 10000u);

    const auto seen = read("SievePrimesAdjust=1\nSievePrimes=10000\nSievePrimesMax=500000\n" + all_defaults);
    // With adjustment on, the same two lines keep the maximum from the file, both in the echo and
    // in the field.
    EXPECT_NE(seen.out.find("  SievePrimesMax            500000\n"), std::string::npos);
    EXPECT_EQ(config->sieve_primes_max, 500000u);
    EXPECT_EQ(config->sieve_primes_adjust, 1);

    read("Checkpoints=5\nCheckpointDelay=10\n" + all_defaults);
    EXPECT_EQ(config->checkpoints, 5);
    // The 10 from the file is not kept: when Checkpoints is above 1 the delay is ignored and the
    // field holds the default 300.
    EXPECT_EQ(config->checkpoint_delay, 300);

    // Each step doubles 131072, up to 131072 * 16 = 2097152 for 4. The last two rows are out of
    // range and take the thread count of the nearest limit: 7 counts as 4, and -3 as 0.
    const std::vector<std::pair<std::string, uint32_t>> grids = {
        {"0", 131072}, {"1", 262144}, {"2", 524288}, {"4", 2097152}, {"7", 2097152}, {"-3", 131072}};
    for (const auto& [grid, threads] : grids) {
        read("GridSize=" + grid + "\n");
        EXPECT_EQ(config->threads_per_grid_max, threads) << grid;
    }

    // The words are matched with their case: "Gcn" and "Intel" are unknown and end as AUTO, which
    // is 0. The numbers are not consecutive, there is none for 7 here, so they cannot be derived
    // from the position in the list.
    const std::vector<std::pair<std::string, int>> types = {
        {"AUTO", 0}, {"VLIW4", 1}, {"VLIW5", 2}, {"GCN", 3},   {"CPU", 4},
        {"APU", 5},  {"NVIDIA", 6}, {"RDNA", 8},  {"INTEL", 9}, {"Gcn", 0}, {"Intel", 0}};
    for (const auto& [word, type] : types) {
        // A value that no word maps to. Without it a reader that left the field alone for an
        // unknown word could still pass, as the 0 might come from an earlier read.
        config->gpu_type = 99;
        read("GPUType=" + word + "\n");
        EXPECT_EQ(config->gpu_type, type) << word;
    }

    read("SieveCPUMask=18446744073709551615\n");
    // The mask needs the full unsigned 64-bit range; a signed conversion would stop at half of it.
    EXPECT_EQ(config->sieve_cpu_mask, ~0ULL);
    read("SieveCPUMask=5 cores\n");
    EXPECT_EQ(config->sieve_cpu_mask, 5u);
}

TEST_F(ConfigTest, KeyGrammar)
{
    // Exactly one piece of 99 characters for an integer key, so that what follows starts the next
    // piece.
    const std::string x99(99, 'x');
    // Each row checks one integer key and one string key, because the two kinds are read by
    // different rules. A row that concerns only one of them expects the default, 3 or
    // worktodo.txt, for the other.
    struct grammar_case {
        std::string file;
        uint32_t num_streams;
        const char* workfile;
    };
    // In the last two rows the filler decides: after 99 characters "NumStreams=7" begins a new
    // piece and is found, after 98 the N still belongs to the first piece and the key is torn
    // apart, leaving the default 3. In the byte-order mark rows the hex escapes end only because N
    // is no hexadecimal digit; before a letter from A to F the literal would have to be split.
    const std::vector<grammar_case> cases = {
        {"NumStreams=abc\nNumStreams=5\n", 5, "worktodo.txt"},             // unusable line skipped
        {"NumStreams=2\nNumStreams=5\n", 2, "worktodo.txt"},               // the first usable line wins
        {"numstreams=5\n NumStreams=5\nNumStreams =5\n\tNumStreams=5\n", 3, "worktodo.txt"},  // all ignored
        {"NumStreams=5 streams\n", 5, "worktodo.txt"},                     // text after the number ignored
        {"NumStreams=  +7\n", 7, "worktodo.txt"},                          // blanks and sign as in "%d"
        {"NumStreams=\n5\n", 3, "worktodo.txt"},                           // the value ends with its line
        {"NumStreamsX=5\nNumStreams5\n", 3, "worktodo.txt"},               // "=" must follow the key
        {"WorkFile=\nWorkFile=mywork.txt\n", 3, "mywork.txt"},             // empty value skipped
        {"WorkFile=my work.txt  \n", 3, "my work.txt"},                    // blanks inside kept, after it dropped
        {"WorkFile= w.txt\r\n", 3, " w.txt"},                              // a Windows line end is a line end
        {"WorkFile=w\rx.txt\n", 3, "w\rx.txt"},                            // other control characters stay
        {"WorkFile=" + std::string(60, 'w') + "\n", 3, "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww"},
        {"ResultsFile=r.txt\nWorkFile=last.txt", 3, "last.txt"},           // last line without line end
        {"\xEF\xBB\xBFNumStreams=5\n", 5, "worktodo.txt"},                 // a byte-order mark is passed over
        {"\nNumStreams=4\n\xEF\xBB\xBFNumStreams=5\n", 4, "worktodo.txt"},  // ... at the start of the file only
        {"\xEF\xBBNumStreams=5\n", 3, "worktodo.txt"},                     // ... and only whole
        // Integer keys are read in pieces of 99 characters, so the rest of the line counts on its own;
        // string keys in pieces of 511, so it does not.
        {x99 + "NumStreams=7\n" + x99 + "WorkFile=hidden.txt\n", 7, "worktodo.txt"},
        {x99.substr(1) + "NumStreams=7\n", 3, "worktodo.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The return value is dropped, but read still checks that the file was accepted.
        read(c.file);
        EXPECT_EQ(config->num_streams, c.num_streams);
        EXPECT_STREQ(config->workfile, c.workfile);
    }

    read("SievePrimesMin=6000\n");  // no SievePrimes line: SievePrimesMin does not count as one
    EXPECT_EQ(config->sieve_primes, 25000u);
    read("SievePrimes=abc\nSievePrimes=20000\n");
    // The unusable first line is passed over for this key as well, in a file where the other keys
    // are missing.
    EXPECT_EQ(config->sieve_primes, 20000u);

    read("ResultsFile=out.txt");
    EXPECT_STREQ(config->resultsfile, "out.txt");

    const auto seen = read("WorkFile=\n");
    // Both lines are searched for as one string, so the warning has to stand directly before the
    // echo. An empty value without a later usable line is reported just like a missing key.
    EXPECT_NE(seen.out.find("WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n"
                            "  WorkFile                  worktodo.txt\n"),
              std::string::npos);
}

// A file name is taken whole up to its limit and refused beyond it, never cut: a cut name is the
// name of another file.  The work file's limit leaves room for the names built from it.
TEST_F(ConfigTest, FileNamesAreTakenWholeOrRefused)
{
    struct row {
        std::string lines;
        // What read_config returns: 0 when the file is accepted, 1 when a name is refused.
        int result;
        std::map<std::string, std::string> printed;
    };
    // "d/" and 233 letters make exactly 235 characters, the longest name accepted; one more letter
    // is refused. The limits also appear as numbers in the error texts below, so a change of
    // WORKFILE_NAME_CHARS or FILE_NAME_CHARS means changing those too.
    const std::string work_235 = "d/" + std::string(WORKFILE_NAME_CHARS - 2, 'w');
    const std::string results_250 = std::string(FILE_NAME_CHARS - 4, 'r') + ".txt";
    // A refused key prints its error in place of its echo line, and the rest of the block still
    // follows. The lines of all_defaults come after the long name, so these rows also show that a
    // refused name is not replaced by a later valid one.
    const row rows[] = {
        {"WorkFile=" + work_235 + "\n", 0, {{"WorkFile", "  WorkFile                  " + work_235 + "\n"}}},
        {"ResultsFile=" + results_250 + "\n", 0, {{"ResultsFile", "  ResultsFile               " + results_250 + "\n"}}},
        {"WorkFile=" + work_235 + "w\n", 1, {{"WorkFile", "ERROR: WorkFile from inifile is longer than 235 characters\n"}}},
        {"ResultsFile=" + results_250 + "x\r\n", 1,
         {{"ResultsFile", "ERROR: ResultsFile from inifile is longer than 250 characters\n"}}},
        {"JSONResultsFile=" + results_250 + "\n", 0,
         {{"JSONResultsFile", "  JSONResultsFile           " + results_250 + "\n"}}},
        {"JSONResultsFile=" + results_250 + "x\n", 1,
         {{"JSONResultsFile", "ERROR: JSONResultsFile from inifile is longer than 250 characters\n"}}},
        // longer than a piece of the file: the first piece alone is too long already
        {"ResultsFile=" + std::string(5000, 'r') + "\n", 1,
         {{"ResultsFile", "ERROR: ResultsFile from inifile is longer than 250 characters\n"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.lines.substr(0, 20));
        // Uses read_any because read would report the refused rows as failures.
        EXPECT_EQ(read_any(r.lines + all_defaults).out, expected_block(inifile, r.printed));
        EXPECT_EQ(result, r.result);
    }
    // Relies on the last row being a refused ResultsFile: the field is left empty and holds no
    // part of the long name.
    EXPECT_STREQ(config->resultsfile, "");
}

TEST_F(ConfigTest, StringValuesAreCutToTheirFields)
{
    read("V5UserID=" + std::string(60, 'u') + "\nComputerID=" + std::string(49, 'c') + "\n");
    // The field takes 49 characters, so 60 are cut while the 49 of ComputerID fit exactly.
    EXPECT_EQ(std::string(config->v5_user_id), std::string(49, 'u'));
    EXPECT_EQ(std::string(config->computer_id), std::string(49, 'c'));

    // A cut falls between UTF-8 characters: a two-byte and a three-byte character that would be
    // split at the 49th byte go whole; one that ends at the 49th byte stays.
    struct utf8_row {
        std::string value;
        std::string kept;
    };
    // The sums against the limit of 49 bytes: 48 + 2, 47 + 3 and 48 + 3 are too long, so the last
    // character goes and only the letters stay. 47 + 2 fits exactly and just the z is lost; 45 + 4
    // fits exactly and the second four-byte character is lost.
    const utf8_row rows[] = {
        {std::string(48, 'u') + "\xC3\xA9", std::string(48, 'u')},
        {std::string(47, 'u') + "\xE2\x82\xAC", std::string(47, 'u')},
        {std::string(48, 'u') + "\xE2\x82\xAC", std::string(48, 'u')},
        {std::string(47, 'u') + "\xC3\xA9z", std::string(47, 'u') + "\xC3\xA9"},
        {std::string(45, 'u') + "\xF0\x9F\x99\x82\xF0\x9F\x99\x82", std::string(45, 'u') + "\xF0\x9F\x99\x82"},
    };
    for (const utf8_row& r : rows) {
        // Both keys get the same value, as both fields have the same limit and have to cut alike.
        read("V5UserID=" + r.value + "\nComputerID=" + r.value + "\n");
        EXPECT_EQ(std::string(config->v5_user_id), r.kept) << r.value;
        EXPECT_EQ(std::string(config->computer_id), r.kept) << r.value;
    }

    // A 600-character line gives a 511-character piece, of which the key takes its share.
    read("ProgressHeader=" + std::string(600, 'h') + "\nPrintFormat=" + std::string(600, 'f') + "\n");
    // The key and its "=" are part of the piece: "ProgressHeader=" takes 15 of the 511 characters
    // and leaves 496, "PrintFormat=" takes 12 and leaves 499.
    EXPECT_EQ(std::string(config->progress_header), std::string(511 - 15, 'h'));
    EXPECT_EQ(std::string(config->print_format), std::string(511 - 12, 'f'));

    // The format is converted as it is read: no conversion of the user's reaches printf.
    const auto seen = read("PrintFormat=%n%99999d%U%H %t %z\nV5UserID=50%\n");
    // Piece by piece: %n becomes %s, the percent sign of %99999d is doubled and the rest stays as
    // text, %U is replaced by the user id with its own percent sign doubled, %H adds nothing here,
    // %t becomes %s, and the unknown %z is doubled. The id is filled in although its line comes
    // after the format in the file.
    EXPECT_STREQ(config->print_format, "%s%%99999d50%% %s %%z");
    EXPECT_EQ(seen.err, "");
}

// Random files built from keys, values and junk never break the invariants of the settings.
TEST_F(ConfigTest, ArbitraryFilesGiveSettingsInRange)
{
    // The zero byte is built with a count because the literal "\0" would convert to an empty
    // string. The long pieces reach the limits: two runs of 120 letters exceed the 235 characters
    // of a work file name, and 600 percent signs overrun a piece of 511.
    const std::vector<std::string> pieces = {
        "SievePrimesMin=", "SievePrimesMax=", "SievePrimes=", "SievePrimesAdjust=", "NumStreams=",
        "GridSize=", "WorkFile=", "ResultsFile=", "JSONResultsFile=", "Checkpoints=", "CheckpointDelay=", "Stages=",
        "StopAfterFactor=", "PrintMode=", "V5UserID=", "ComputerID=", "ProgressHeader=", "PrintFormat=",
        "VectorSize=", "GPUType=", "SieveCPUMask=", "-", "+", "0", "1", "16", "999999", "4294967296",
        "99999999999999999999", "%", "%n", "%s", "%U", " ", "\n", "\r\n", "\t", std::string(1, '\0'),
        "\xff", "GCN", std::string(120, 'z'), std::string(600, '%')};
    // The seed is fixed and the sequence of mt19937 is laid down by the C++ standard, so the round
    // number in a failure message is enough to get the same file again. Changing the list of
    // pieces changes all the files.
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        std::string contents;
        // From 0 to 39 pieces, so an empty file can occur as well.
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) contents += pieces[random() % pieces.size()];
        SCOPED_TRACE(round);
        const std::string printed = read_any(contents).out;
        // Only a file name too long for its field is refused, and then it says so.
        if (result != 0) {
            EXPECT_EQ(result, 1);
            EXPECT_NE(printed.find(" from inifile is longer than "), std::string::npos) << printed;
            // The ranges below are promised for accepted files only; a refused name leaves its
            // field empty, which would fail the length checks.
            continue;
        }
        EXPECT_GE(config->sieve_primes_min, 256u);
        EXPECT_LE(config->sieve_primes_min, 999999u);
        // Only the upper end is checked: a bad maximum is replaced by 200000 even when the minimum
        // is higher, so the maximum is not bound to be at least sieve_primes_min.
        EXPECT_LE(config->sieve_primes_max, 1000000u);
        EXPECT_GE(config->num_streams, 1u);
        EXPECT_LE(config->num_streams, 10u);
        EXPECT_GE(config->threads_per_grid_max, 131072u);
        EXPECT_LE(config->threads_per_grid_max, 2097152u);
        EXPECT_GE(config->checkpoint_delay, 0);
        EXPECT_LE(config->checkpoint_delay, 3600);
        EXPECT_GE(config->gpu_type, 0);
        // GCN is the only type name among the pieces. RDNA and INTEL map to 8 and 9, so adding
        // them to the pieces means raising this bound.
        EXPECT_LE(config->gpu_type, 6);
        // Holds even for lines such as "WorkFile=" with nothing behind them, because an empty
        // value is skipped and the default name steps in.
        EXPECT_GT(strlen(config->workfile), 0u);
        EXPECT_LE(strlen(config->workfile), static_cast<size_t>(WORKFILE_NAME_CHARS));
        EXPECT_GT(strlen(config->jsonresultsfile), 0u);
        EXPECT_LE(strlen(config->jsonresultsfile), static_cast<size_t>(FILE_NAME_CHARS));
        EXPECT_LE(strlen(config->v5_user_id), 49u);
        EXPECT_LE(strlen(config->progress_header), 509u);
        // Walks the format as printf would and takes a percent sign together with the character
        // after it. Anything but %s or %% would make printf read an argument of another type.
        for (const char* c = config->print_format; *c; ++c) {
            if (*c != '%') continue;
            // Has to be an ASSERT: for a lone percent sign at the end c[1] is the terminating
            // zero, and going on would step over it and read past the string.
            ASSERT_TRUE(c[1] == 's' || c[1] == '%') << config->print_format;
            // Skips the second character of the pair, so that in "%%s" the second percent sign is
            // not taken for the start of a conversion.
            ++c;
        }
    }
}

}  // namespace
