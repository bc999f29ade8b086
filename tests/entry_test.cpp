/*
 * Checks the program at two levels: by direct calls into its parser, stop handling, stage planning
 * and sieve limits, and by starting the built binaries in directories of their own. The direct
 * tests fill a settings and a program_state, run one function under test::capture and compare
 * fields and printed text exactly. The whole runs write a settings file and a work file, start the
 * binary, wait for a known piece of its output before they act on it, and then compare exit
 * status, output, work file, results and checkpoint. Most tests walk a table of rows, and the
 * row's input or name goes into the failure message. Because text is compared to the letter, a
 * reworded message in the program has to be changed here as well.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "driver/driver.h"
#include "driver/entry.h"
#include "common/params.h"
#include "common/program_state.h"
#include "files/files.h"
#include "pipeline/batch_source.h"
#include "sieve/sieve.h"
#include "tests/capture.h"
#include "tests/run_command.h"
#include "tests/child_process.h"
#include "tests/device_run.h"
#include "tests/json_records.h"

namespace {

// Everything one parse leaves behind, kept by value so that a test can look at it after the
// argument strings are gone. state.config is null here; the settings are read from config.
struct parsed {
    command_line line;
    settings config;
    program_state state;
    test::captured_output printed;
};

// Runs parse_command_line on the given arguments the way main would, and returns its result
// together with the settings, the state and the captured output. The start values let a test hand
// in left-over state and see whether the parser resets it.
parsed parse(std::vector<std::string> arguments, program_state start = {}, settings start_config = {})
{
    // The program name has to go in before the pointers are collected: inserting at the front
    // moves the strings, and pointers taken earlier would no longer point at their text.
    arguments.insert(arguments.begin(), "quelto");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // As in main, the array ends in a null pointer that the argument count leaves out: {"-d",
    // "11"} gives a count of 3 and four entries.
    argv.push_back(nullptr);
    parsed result{};
    result.state = start;
    result.config = start_config;
    // The parser gets the same settings twice, directly and through the state, so both ways must
    // lead to this one object.
    result.state.config = &result.config;
    result.printed = test::capture([&] {
        result.line =
            parse_command_line(static_cast<int>(arguments.size()), argv.data(), &result.config, &result.state);
    });
    // The pointer refers to the local result; cleared, it cannot dangle in the copy the caller
    // receives.
    result.state.config = nullptr;
    return result;
}

}  // namespace

TEST(CommandLine, AcceptedOptionsSetDeviceModeFileAndAction)
{
    // One command line and what must come of it; a field that the options do not touch is expected
    // at its default: device 0, normal mode, quelto.ini and 0 iterations.
    struct row {
        std::vector<std::string> arguments;
        entry_action action;
        int device_number;
        int mode;
        std::string inifile;
        int perftest_iterations;
    };
    // Exactly FILE_NAME_CHARS characters, the longest name that is accepted. The test of bad
    // arguments has the other side of the limit with one character more.
    const std::string longest_name(FILE_NAME_CHARS, 'n');
    // The device argument becomes one number: a leading c gives -1, a leading g gives 10000, and a
    // decimal number is taken as it is, negative ones included. The iteration count stays 0 when
    // --perftest has no number after it.
    const row rows[] = {
        {{}, ENTRY_RUN, 0, MODE_NORMAL, "quelto.ini", 0},
        {{"-d", "c"}, ENTRY_RUN, -1, MODE_NORMAL, "quelto.ini", 0},
        // only the first character of "cpu" and "gpu" counts
        {{"-d", "cpu"}, ENTRY_RUN, -1, MODE_NORMAL, "quelto.ini", 0},
        {{"-d", "gpu"}, ENTRY_RUN, 10000, MODE_NORMAL, "quelto.ini", 0},
        {{"-d", "11"}, ENTRY_RUN, 11, MODE_NORMAL, "quelto.ini", 0},
        {{"-d", "-3"}, ENTRY_RUN, -3, MODE_NORMAL, "quelto.ini", 0},
        // the last -d wins
        {{"-d", "11", "-d", "25"}, ENTRY_RUN, 25, MODE_NORMAL, "quelto.ini", 0},
        {{"-st"}, ENTRY_RUN, 0, MODE_SELFTEST_HALF, "quelto.ini", 0},
        {{"-st2"}, ENTRY_RUN, 0, MODE_SELFTEST_ALL, "quelto.ini", 0},
        {{"-i", "my.ini", "-st"}, ENTRY_RUN, 0, MODE_SELFTEST_HALF, "my.ini", 0},
        {{"-st", "--inifile", "my.ini"}, ENTRY_RUN, 0, MODE_SELFTEST_HALF, "my.ini", 0},
        // a name as long as the lock layer takes is kept whole
        {{"-i", longest_name}, ENTRY_RUN, 0, MODE_NORMAL, longest_name, 0},
        {{"--perftest"}, ENTRY_PERFTEST, 0, MODE_NORMAL, "quelto.ini", 0},
        {{"-d", "11", "--perftest", "3", "-x"}, ENTRY_PERFTEST, 11, MODE_NORMAL, "quelto.ini", 3},
        {{"--perftest", "1000"}, ENTRY_PERFTEST, 0, MODE_NORMAL, "quelto.ini", 1000},
        // options after a diagnostic option are never looked at
        {{"--perftest", "-d", "11"}, ENTRY_PERFTEST, 0, MODE_NORMAL, "quelto.ini", 0},
        {{"--timertest", "-x"}, ENTRY_TIMERTEST, 0, MODE_NORMAL, "quelto.ini", 0},
        {{"--sleeptest"}, ENTRY_SLEEPTEST, 0, MODE_NORMAL, "quelto.ini", 0},
        {{"-i", "other.ini", "-d", "22", "--CLtest", "-d"}, ENTRY_CLTEST, 22, MODE_NORMAL, "other.ini", 0},
    };
    for (const row& r : rows) {
        const std::string shown = ::testing::PrintToString(r.arguments);
        const parsed p = parse(r.arguments);
        EXPECT_EQ(p.line.action, r.action) << shown;
        EXPECT_EQ(p.line.device_number, r.device_number) << shown;
        EXPECT_EQ(p.state.mode, r.mode) << shown;
        EXPECT_EQ(p.config.inifile, r.inifile) << shown;
        EXPECT_EQ(p.line.perftest_iterations, r.perftest_iterations) << shown;
        // No row names a range, neither with -tf nor with a tune option, so the work always has to
        // come from the work file.
        EXPECT_TRUE(p.line.from_workfile) << shown;
        // Joining both streams checks with one comparison that accepted options print nothing on
        // either of them.
        EXPECT_EQ(p.printed.out + p.printed.err, "") << shown;
    }
}

// The state and the settings come in with values unlike the defaults, so the expected values can
// only be there if the parser sets them itself, even with no option given.
TEST(CommandLine, ParseStartsFromAFreshModeAndInterruptCount)
{
    program_state start{};
    start.mode = MODE_PERFTEST;
    start.quit_count = 2;
    settings start_config{};
    snprintf(start_config.inifile, sizeof start_config.inifile, "left-over.ini");
    const parsed p = parse({}, start, start_config);
    EXPECT_EQ(p.state.mode, MODE_NORMAL);
    EXPECT_EQ(p.state.quit_count, 0);
    EXPECT_STREQ(p.config.inifile, "quelto.ini");
}

TEST(CommandLine, BadArgumentsExitWithTheirMessage)
{
    // Each row gives the full text of both streams. An unknown option is reported on the error
    // stream, the other complaints on standard output, and the stream not used must stay empty.
    struct row {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    };
    // Shared by the rows whose device is not a whole number in int range: trailing letters, an
    // empty string, leading letters, and 2147483648, which is one more than the largest int.
    const std::string bad_device = "ERROR: can't parse <device number> for option \"-d\"\n";
    // The numbers sit just outside what fits: 2147483712 is 2^31 + 64 and -2147483649 is one below
    // the smallest int, so a parser that cut them to 32 bits would go on with another bit level.
    // Where two options exclude each other, the message names them in the order in which they were
    // given.
    const row rows[] = {
        {{"-x"}, "", "ERROR: unknown option '-x'\n"},
        // names are compared in full and case-sensitively
        {{"-D", "11"}, "", "ERROR: unknown option '-D'\n"},
        {{"--perftest3"}, "", "ERROR: unknown option '--perftest3'\n"},
        {{"-st", "-st3"}, "", "ERROR: unknown option '-st3'\n"},
        {{"-d"}, "ERROR: no device number specified for option \"-d\"\n", ""},
        {{"-d", "1x"}, bad_device, ""},
        {{"-d", ""}, bad_device, ""},
        {{"-d", "x1"}, bad_device, ""},
        {{"-d", "2147483648"}, bad_device, ""},
        {{"-i"}, "ERROR: no file name specified for option \"-i\"\n", ""},
        {{"-st", "--inifile"}, "ERROR: no file name specified for option \"--inifile\"\n", ""},
        // a longer name is refused, not cut into the name of another file
        {{"-i", std::string(FILE_NAME_CHARS + 1, 'n')}, "ERROR: file name for option \"-i\" is longer than 250 characters\n", ""},
        {{"--inifile", std::string(4000, 'n')}, "ERROR: file name for option \"--inifile\" is longer than 250 characters\n", ""},
        {{"-tf"}, "ERROR: missing parameters for option \"-tf\"\n", ""},
        {{"-tf", "66362159", "64"}, "ERROR: missing parameters for option \"-tf\"\n", ""},
        // 2^32 would wrap around to exponent 0, and 2^32 + 66362159 to 66362159
        {{"-tf", "4294967296", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
        {{"-tf", "4361329455", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
        {{"-tf", "-66362159", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
        {{"-tf", "66362159x", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
        {{"-tf", "66362159", "2147483712", "65"}, "ERROR: can't parse parameter <min> for option \"-tf\"\n", ""},
        {{"-tf", "66362159", "", "65"}, "ERROR: can't parse parameter <min> for option \"-tf\"\n", ""},
        {{"-tf", "66362159", "64", "-2147483649"}, "ERROR: can't parse parameter <max> for option \"-tf\"\n", ""},
        {{"-tf", "66362159", "64", "65.0"}, "ERROR: can't parse parameter <max> for option \"-tf\"\n", ""},
        // the tune options take a whole work item or none, and the same checks as -tf
        {{"--tune", "66362159", "64"}, "ERROR: missing parameters for option \"--tune\"\n", ""},
        {{"--tune-write", "66362159x", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"--tune-write\"\n", ""},
        {{"--tune", "3321928703", "90", "93"},
         "ERROR: bit_max > 92 is not supported for option \"--tune\", no kernel reaches beyond 2^92\n", ""},
        {{"--tune", "100", "1", "2"},
         "WARNING: exponents < 1000000 are not supported!\n         Ignoring TF M100 from 2^1 to 2^2!\n", ""},
        {{"--tune", "--tune-time"}, "ERROR: option \"--tune-time\" takes a number of seconds from 20 to 86400\n", ""},
        {{"--tune", "--tune-time", "19"}, "ERROR: option \"--tune-time\" takes a number of seconds from 20 to 86400\n", ""},
        {{"--tune-time", "3m", "--tune"}, "ERROR: option \"--tune-time\" takes a number of seconds from 20 to 86400\n", ""},
        // options that would silently not happen beside a tune run, in either order
        {{"--tune-write", "--tune"}, "ERROR: options \"--tune-write\" and \"--tune\" exclude each other\n", ""},
        {{"--tune", "66362159", "65", "66", "--tune-write"},
         "ERROR: options \"--tune\" and \"--tune-write\" exclude each other\n", ""},
        {{"--tune", "--tune"}, "ERROR: options \"--tune\" and \"--tune\" exclude each other\n", ""},
        {{"-tf", "66362159", "64", "65", "--tune"}, "ERROR: options \"-tf\" and \"--tune\" exclude each other\n", ""},
        {{"--tune-write", "-st"}, "ERROR: options \"--tune-write\" and \"-st\" exclude each other\n", ""},
        {{"-st2", "--tune"}, "ERROR: options \"-st2\" and \"--tune\" exclude each other\n", ""},
        {{"--tune-time", "60"}, "ERROR: option \"--tune-time\" needs \"--tune\" or \"--tune-write\"\n", ""},
        // a count beyond the limit would run for years before its first stop check
        {{"--perftest", "99999999999"}, "ERROR: option \"--perftest\" takes at most 1000 iterations\n", ""},
        {{"--perftest", "1001"}, "ERROR: option \"--perftest\" takes at most 1000 iterations\n", ""},
    };
    for (const row& r : rows) {
        const std::string shown = ::testing::PrintToString(r.arguments);
        const parsed p = parse(r.arguments);
        // A refused command line always ends in the exit action with status 1, whichever option
        // was at fault and whatever valid options stood before it.
        EXPECT_EQ(p.line.action, ENTRY_EXIT) << shown;
        EXPECT_EQ(p.line.exit_status, 1) << shown;
        EXPECT_EQ(p.printed.out, r.out) << shown;
        EXPECT_EQ(p.printed.err, r.err) << shown;
    }
}

// A valid -tf stores the range and switches from_workfile off; a range that fails the check leaves
// from_workfile on and asks for exit with status 1.
TEST(CommandLine, TfTakesARangeTheWorkFileCheckAcceptsAndNothingElse)
{
    // Options stand on both sides of -tf, which shows that it takes exactly three values and that
    // parsing goes on behind them.
    parsed p = parse({"-d", "11", "-tf", "66362159", "64", "65", "-st"});
    EXPECT_EQ(p.line.action, ENTRY_RUN);
    EXPECT_FALSE(p.line.from_workfile);
    EXPECT_EQ(p.line.exp, 66362159u);
    EXPECT_EQ(p.line.bit_min, 64);
    EXPECT_EQ(p.line.bit_max, 65);
    EXPECT_EQ(p.line.device_number, 11);
    EXPECT_EQ(p.state.mode, MODE_SELFTEST_HALF);
    EXPECT_EQ(p.printed.out + p.printed.err, "");

    // the range check prints its reason and the "Ignoring" line
    for (const std::vector<std::string>& rejected :
         {std::vector<std::string>{"-tf", "100", "1", "2"}, std::vector<std::string>{"-tf", "66362159", "70", "64"}}) {
        // The rejected ranges are an exponent below the supported minimum, M100, and a range whose
        // upper end 64 lies below its lower end 70.
        p = parse(rejected);
        EXPECT_EQ(p.line.action, ENTRY_EXIT);
        EXPECT_EQ(p.line.exit_status, 1);
        EXPECT_TRUE(p.line.from_workfile);
        // Searching backwards from position 0 can only match at the very start, so this is a test
        // for the beginning of the text.
        EXPECT_EQ(p.printed.out.rfind("WARNING: ", 0), 0u) << p.printed.out;
        // Built from the row's own arguments: {"-tf", "100", "1", "2"} must end in "Ignoring TF
        // M100 from 2^1 to 2^2!".
        const std::string ignoring = "         Ignoring TF M" + rejected[1] + " from 2^" + rejected[2] + " to 2^" + rejected[3] + "!\n";
        // The size is asserted first because the subtraction below is unsigned: with an output
        // shorter than the line it would wrap around to a huge start position and substr would
        // throw.
        ASSERT_GE(p.printed.out.size(), ignoring.size());
        EXPECT_EQ(p.printed.out.substr(p.printed.out.size() - ignoring.size()), ignoring);
    }
}

// The three numbers after a tune option are optional. Both tune options give the same action and
// differ only in tune_write, so code that handles the action has to look at that flag before it
// changes the inifile.
TEST(CommandLine, TuneTakesAnOptionalWorkItemATimeBoxAndTheOptionsAroundIt)
{
    // Without numbers the work item is left to the work file, and the time box has its default of
    // 180 seconds.
    parsed p = parse({"--tune"});
    EXPECT_EQ(p.line.action, ENTRY_TUNE);
    EXPECT_FALSE(p.line.tune_write);
    EXPECT_TRUE(p.line.from_workfile);
    EXPECT_EQ(p.line.tune_seconds, 180);

    // With numbers the work item is complete, and the options behind it must still be recognised,
    // not swallowed as further values of --tune-write.
    p = parse({"--tune-write", "66362159", "65", "66", "-d", "11", "--tune-time", "600", "-i", "my.ini"});
    EXPECT_EQ(p.line.action, ENTRY_TUNE);
    EXPECT_TRUE(p.line.tune_write);
    EXPECT_FALSE(p.line.from_workfile);
    EXPECT_EQ(p.line.exp, 66362159u);
    EXPECT_EQ(p.line.bit_min, 65);
    EXPECT_EQ(p.line.bit_max, 66);
    EXPECT_EQ(p.line.device_number, 11);
    EXPECT_EQ(p.line.tune_seconds, 600);
    EXPECT_STREQ(p.config.inifile, "my.ini");
    EXPECT_EQ(p.printed.out + p.printed.err, "");
}

// The upper limit of 92 bits is itself allowed: 90 to 93 and 90 to 95 are refused with the same
// message, while 91 to 92 is accepted as a normal run.
TEST(CommandLine, TfBeyondTheKernelsIsAnError)
{
    for (const char* bit_max : {"93", "95"}) {
        const parsed p = parse({"-tf", "3321928703", "90", bit_max});
        EXPECT_EQ(p.line.action, ENTRY_EXIT);
        EXPECT_EQ(p.line.exit_status, 1);
        EXPECT_EQ(p.printed.out,
                  "ERROR: bit_max > 92 is not supported for option \"-tf\", no kernel reaches beyond 2^92\n");
    }
    EXPECT_EQ(parse({"-tf", "3321928703", "91", "92"}).line.action, ENTRY_RUN);
}

// Help ends parsing with the exit action like an error does, but with status 0 and with its text
// on standard output alone.
TEST(CommandLine, HelpPrintsTheUsageWithTheProgramNameAndExitsZero)
{
    for (const char* option : {"-h", "--help"}) {
        // options before the help are applied, the ones after it are not looked at
        const parsed p = parse({"-st", option, "-x"});
        EXPECT_EQ(p.line.action, ENTRY_EXIT);
        EXPECT_EQ(p.line.exit_status, 0);
        EXPECT_EQ(p.printed.err, "");
        const std::string& out = p.printed.out;
        EXPECT_EQ(out.rfind("quelto 0.12-Win-HD4000\n", 0), 0u);
        EXPECT_NE(out.find("free software"), std::string::npos);
        EXPECT_NE(out.find("GPL-3.0-or-later"), std::string::npos);
        EXPECT_NE(out.find("NO WARRANTY"), std::string::npos);
        // The text starts with the two line ends that make the empty lines, so that the comparison
        // below covers the gap between the notice and the usage as well as the usage itself.
        const std::string usage =
            "\n\nUsage: quelto [options]\n"
            "  -h|--help              display this help and exit\n"
            "  -d <xy>                specify to use OpenCL platform number x and\n"
            "                         device number y in this program\n"
            "  -d c                   force using all CPUs\n"
            "  -d g                   force using the first GPU\n"
            "  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n"
            "                         instead of parsing the worktodo file\n"
            "  -i|--inifile <file>    load <file> as inifile (default: quelto.ini)\n"
            "  -st                    run builtin selftest (half the testcases) and exit\n"
            "  -st2                   run builtin selftest (all testcases) and exit\n"
            "  --tune [<exp> <min> <max>]\n"
            "                         measure the settings that decide the speed on this\n"
            "                         device for M<exp> from 2^<min> to 2^<max> (default: the\n"
            "                         first assignment of the worktodo file) and exit\n"
            "  --tune-write [<exp> <min> <max>]\n"
            "                         the same, then write the best settings into the inifile\n"
            "  --tune-time <seconds>  time box of --tune and --tune-write (default: 180)\n"
            "\n"
            "options for debugging purposes\n"
            "  --timertest            run test of timer functions and exit\n"
            "  --sleeptest            run test of sleep functions and exit\n"
            "  --perftest             run performance test of the sieve and other parts, then exit\n"
            "  --CLtest               run test of some OpenCL functions and exit\n"
            "                         specify -d before --CLtest to test the specified device\n";
        ASSERT_GE(out.size(), usage.size());
        // the notice ends in a line end and is followed by two empty lines
        EXPECT_EQ(out.substr(out.size() - usage.size() - 1), "\n" + usage);
        // Before this position's successor come the notice's own line end and the two that open
        // the usage. One more line end here would mean a third empty line.
        EXPECT_NE(out[out.size() - usage.size() - 2], '\n');
    }
}

// The function prints the options line by line and returns 0, or stops with 1 at the check of
// SievePrimesMin. The settings are changed between the two calls through the pointer in the state,
// so one state serves both.
TEST(StartUp, CompiletimeOptionsStopAtASievePrimesMinBelowTheSplit)
{
    settings config{};
    // Equality is the edge that still passes, since the rule is SIEVE_SPLIT <= SievePrimesMin; the
    // second half goes one below it.
    config.sieve_primes_min = SIEVE_SPLIT;
    program_state state{};
    state.config = &config;
    // Neither of the two expected results, so a capture that did not run the call could not pass
    // unnoticed.
    int result = -1;
    auto printed = test::capture([&] { result = print_compiletime_options(&state); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed.out,
              "Compiletime options\n"
              "  SIEVE_SIZE_LIMIT          36kiB\n"
              "  SIEVE_SIZE                289731bits\n"
              "  SIEVE_SPLIT               250\n"
              "  MORE_CLASSES              enabled\n");

    // At 249 against a split of 250 the check fails. The error takes the place of the MORE_CLASSES
    // line, which shows that the check comes before that line is printed.
    config.sieve_primes_min = SIEVE_SPLIT - 1;
    printed = test::capture([&] { result = print_compiletime_options(&state); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(printed.out,
              "Compiletime options\n"
              "  SIEVE_SIZE_LIMIT          36kiB\n"
              "  SIEVE_SIZE                289731bits\n"
              "  SIEVE_SPLIT               250\n"
              "ERROR: SIEVE_SPLIT must be <= SievePrimesMin\n");
}

// The two report functions have separate ranges of result codes, and a code outside a function's
// own range must be reported as unknown with its number, not with the text of the other function.
TEST(AssignmentLoop, WorkFileFailuresNameTheOperationAndTheFile)
{
    struct row {
        // Chooses the function under test: true for report_clear_assignment, false for
        // report_get_next_assignment.
        bool clearing;
        int result;
        std::string message;
    };
    // The two OK rows expect no output at all. A failure to open the temporary file names
    // __worktodo__.tmp, although the caller passes only the name of the work file.
    const row rows[] = {
        {false, WORKFILE_OK, ""},
        {false, WORKFILE_CANT_OPEN, "ERROR: get_next_assignment(): can't open \"work.txt\"\n"},
        {false, WORKFILE_NO_VALID_ASSIGNMENT, "ERROR: get_next_assignment(): no valid assignment found in \"work.txt\"\n"},
        {false, WORKFILE_CANT_READ, "ERROR: get_next_assignment(): can't read \"work.txt\"\n"},
        {false, 8, "ERROR: get_next_assignment(): Unknown error (8)\n"},
        {true, WORKFILE_OK, ""},
        {true, CLEAR_CANT_OPEN_WORKFILE, "ERROR: clear_assignment() / modify_assignment(): can't open \"work.txt\"\n"},
        {true, CLEAR_CANT_OPEN_TEMP,
         "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n"},
        {true, CLEAR_ASSIGNMENT_NOT_FOUND,
         "ERROR: clear_assignment() / modify_assignment(): assignment not found in \"work.txt\"\n"},
        {true, CLEAR_CANT_RENAME, "ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n"},
        // a result of get_next_assignment's range is still unknown here
        {true, WORKFILE_CANT_OPEN, "ERROR: clear_assignment() / modify_assignment(): Unknown error (1)\n"},
        {true, -1, "ERROR: clear_assignment() / modify_assignment(): Unknown error (-1)\n"},
    };
    for (const row& r : rows) {
        const auto printed = test::capture([&] {
            if (r.clearing) {
                report_clear_assignment(r.result, "work.txt");
            } else {
                report_get_next_assignment(r.result, "work.txt");
            }
        });
        EXPECT_EQ(printed.out, r.message) << r.clearing << " " << r.result;
    }
}

namespace {

// A format with one gap for what is being finished: "class" in normal mode, "test" in the
// performance test and self-test rows below.
const char STOP_ANNOUNCEMENT[] = "\nquelto will exit once the current %s is finished.\npress ^C again to exit immediately\n";

std::string stop_announcement(const std::string& what)
{
    // With either word the text has fewer than 100 characters, so it fits. A longer word would be
    // cut by snprintf and the comparison would fail.
    char text[128];
    snprintf(text, sizeof text, STOP_ANNOUNCEMENT, what.c_str());
    return text;
}

// The receiving thread of a process that took its stop requests, as the program does: which
// threads the handler ran on, and whether two calls ever overlapped.
struct observed_requests {
    // Counts finished calls, not started ones: it is raised after the pause in the handler, so a
    // value above 0 means that one call has run nearly to its end.
    std::atomic<int> calls{0};
    // Calls under way at this moment. It returns to 0 between calls if they come one after the
    // other.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // The id of the first thread that ran the handler, 0 until then; no thread has the id 0.
    std::atomic<pid_t> thread{0};
    std::atomic<bool> other_thread{false};
};

// Stands in for the program's handler and records how it is called. It writes only atomics,
// because the thread that reads them is not the one that runs the handler.
void observe_request(stop_request, void* context)
{
    auto* seen = static_cast<observed_requests*>(context);
    // fetch_add returns the value from before the addition, so anything but 0 means that another
    // call has not left yet.
    if (seen->inside.fetch_add(1) != 0) seen->overlapped = true;
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t expected = 0;
    // The first call swaps 0 for its own id. In a later call the exchange fails and puts the
    // stored id into expected; if that is not the caller's own id, a second thread has run the
    // handler.
    if (!seen->thread.compare_exchange_strong(expected, self) && expected != self) seen->other_thread = true;
    // Long enough for a second signal to arrive meanwhile.
    usleep(50000);
    seen->calls++;
    seen->inside--;
}

}  // namespace

// Calls note_stop_request directly, without signals. In each row the count ends at 1 and the
// announcement appears once, because a hang-up that follows an earlier request is neither counted
// nor announced.
TEST(StopRequests, FirstCountsAndAnnouncesAHangUpCountsOnlyFirst)
{
    struct row {
        std::vector<stop_request> requests;
        int mode;
        int count;
        std::string out;
    };
    // The last two rows hold two and three requests and still expect a count of 1. If the later
    // hang-ups were counted, the process would end at the second one and take the test program
    // with it.
    const row rows[] = {
        {{STOP_INTERRUPT}, MODE_NORMAL, 1, stop_announcement("class")},
        {{STOP_TERMINATE}, MODE_PERFTEST, 1, stop_announcement("test")},
        {{STOP_HANGUP}, MODE_SELFTEST_HALF, 1, stop_announcement("test")},
        // a closing terminal: the shell's SIGHUP and the hang-up's
        {{STOP_HANGUP, STOP_HANGUP}, MODE_NORMAL, 1, stop_announcement("class")},
        // the terminal closed while the stop asked for with Ctrl-C is under way
        {{STOP_INTERRUPT, STOP_HANGUP, STOP_HANGUP}, MODE_NORMAL, 1, stop_announcement("class")},
    };
    // Each row starts from a fresh state, because the count must be 0 for the first request to be
    // announced.
    for (const row& r : rows) {
        program_state state{};
        state.mode = r.mode;
        const auto printed = test::capture([&] {
            for (const stop_request request : r.requests) note_stop_request(&state, request);
        });
        EXPECT_EQ(state.quit_count, r.count) << r.requests.size();
        EXPECT_EQ(printed.out, r.out) << r.requests.size();
    }
}

// Interrupt and terminate count every time, so the second of them ends the process whatever kind
// the first request was. Each pair needs a process of its own, as the call does not return.
TEST(StopRequests, SecondCountedRequestEndsTheProcessAtOnceWithStatusOne)
{
    // The second request is never a hang-up, since that one would not be counted. A hang-up may
    // well be the first.
    const std::vector<std::pair<stop_request, stop_request>> pairs = {
        {STOP_INTERRUPT, STOP_INTERRUPT}, {STOP_INTERRUPT, STOP_TERMINATE}, {STOP_TERMINATE, STOP_INTERRUPT},
        {STOP_HANGUP, STOP_INTERRUPT}, {STOP_HANGUP, STOP_TERMINATE}};
    for (const auto& [first, second] : pairs) {
        // A death test matches only the error stream, so standard output is sent there first. The
        // hang-up between the two requests must change nothing. The closing $ in the pattern
        // demands that nothing follows the exit message; had the process gone on, "still running"
        // would stand there and the status would be 0.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                program_state state{};
                note_stop_request(&state, first);
                note_stop_request(&state, STOP_HANGUP);
                note_stop_request(&state, second);
                fprintf(stderr, "still running\n");
                exit(0);
            },
            ::testing::ExitedWithCode(1), "press \\^C again to exit immediately\nquelto will exit NOW!\n$")
            << first << " " << second;
    }
}

// SIGHUPs sent together to every thread of a process, the process itself included, reach the
// handler on one thread of its own, one call after the other.  The worker threads stand for the
// OpenCL runtime's.
TEST(StopRequests, SignalsToEveryThreadReachOneThreadOneAtATime)
{
    // The exit code tells what went wrong: 10 if the requests could not be taken, 11 if the
    // handler never ran, 12 if calls overlapped or came on different threads, 13 if the handler
    // ran on the main thread or a worker. After the first call the child waits another 300 ms, so
    // that later calls, at 50 ms each, have time to show an overlap. The workers are joined before
    // the results are judged.
    EXPECT_EXIT(
        {
            if (take_stop_requests() != 0) _exit(10);
            observed_requests seen;
            set_stop_request_handler(observe_request, &seen);
            std::atomic<bool> done{false};
            std::vector<std::thread> workers;
            std::vector<pid_t> worker_ids(3, 0);
            for (pid_t& id : worker_ids) {
                // Each worker keeps a reference to its own slot in worker_ids. The vector has its
                // full size from the start and never grows, so the references stay valid.
                workers.emplace_back([&done, &id] {
                    id = static_cast<pid_t>(syscall(SYS_gettid));
                    while (!done) usleep(1000);
                });
            }
            while (std::find(worker_ids.begin(), worker_ids.end(), 0) != worker_ids.end()) usleep(1000);
            DIR* tasks = opendir("/proc/self/task");
            std::vector<pid_t> threads;
            while (const dirent* entry = readdir(tasks)) {
                // The entries of /proc/self/task are thread ids, apart from "." and "..", which
                // stoi could not convert.
                if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
            }
            closedir(tasks);
            for (const pid_t thread : threads) syscall(SYS_tgkill, getpid(), thread, SIGHUP);
            kill(getpid(), SIGHUP);
            for (int wait = 0; wait < 100 && seen.calls == 0; wait++) usleep(10000);
            usleep(300000);
            done = true;
            for (std::thread& worker : workers) worker.join();
            const pid_t receiver = seen.thread;
            const bool on_a_worker = std::find(worker_ids.begin(), worker_ids.end(), receiver) != worker_ids.end();
            if (seen.calls == 0) _exit(11);
            if (seen.overlapped || seen.other_thread) _exit(12);
            if (receiver == getpid() || on_a_worker) _exit(13);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Started under nohup, the program keeps running when the terminal closes, as the user asked;
// before a handler is set, SIGTERM ends the process as it always did.
TEST(StopRequests, IgnoredHangupStaysIgnoredAndWithoutHandlerTheDefaultActs)
{
    // The signal has to be ignored before take_stop_requests is called, as nohup does it before
    // the program starts. If the process outlives the SIGHUP but the handler was called, the exit
    // code is 11.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            if (take_stop_requests() != 0) _exit(10);
            observed_requests seen;
            set_stop_request_handler(observe_request, &seen);
            kill(getpid(), SIGHUP);
            usleep(200000);
            _exit(seen.calls == 0 ? 0 : 11);
        },
        ::testing::ExitedWithCode(0), "");
    // Here no handler is set after the requests are taken. The sleep and the exit with 0 are
    // reached only if SIGTERM does not end the process, and then the expected death by signal is
    // missing.
    EXPECT_EXIT(
        {
            if (take_stop_requests() != 0) _exit(10);
            kill(getpid(), SIGTERM);
            sleep(10);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// The same kinds of error as in the parser tests, now through the real binary: this covers the way
// from the parsed exit status to the status of the process and the use of the two real streams.
TEST(Binary, OptionErrorsAndHelpKeepTheirStreamsAndExitStatus)
{
    struct row {
        std::string arguments;
        int status;
        // Only the start of the output, as the help text is long. An empty string means that
        // nothing at all may be printed there.
        std::string out_start;
        std::string err;
    };
    // 4294967297 is 2^32 + 1 and would become exponent 1 if it were cut to 32 bits.
    const row rows[] = {
        {"-x", 1, "", "ERROR: unknown option '-x'\n"},
        {"-d", 1, "ERROR: no device number specified for option \"-d\"\n", ""},
        {"-i", 1, "ERROR: no file name specified for option \"-i\"\n", ""},
        {"-tf 4294967297 64 65", 1, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
        {"-i " + std::string(FILE_NAME_CHARS + 1, 'n'), 1, "ERROR: file name for option \"-i\" is longer than 250 characters\n", ""},
        {"--help", 0, "quelto 0.12-Win-HD4000\n", ""},
    };
    for (const row& r : rows) {
        const auto run = test::run_command(std::string(QUELTO_BINARY) + " " + r.arguments);
        EXPECT_EQ(run.status, r.status) << r.arguments;
        EXPECT_EQ(run.out.substr(0, r.out_start.size()), r.out_start) << r.arguments;
        // An empty start matches any output in the comparison above, so rows that expect silence
        // need this stricter one.
        if (r.out_start.empty()) {
            EXPECT_EQ(run.out, "") << r.arguments;
        }
        EXPECT_EQ(run.err, r.err) << r.arguments;
    }
}

// A file name too long for its field ends the start before any work: the run would otherwise go to
// a file of another name.
TEST(Binary, FileNameTooLongInTheSettingsStopsTheStart)
{
    test::scratch_directory scratch;
    // One character over the limit. The name comes from the settings file here, so it does not
    // pass the command line's own length check.
    test::write_whole_file(scratch.file("quelto.ini"), "ResultsFile=" + std::string(FILE_NAME_CHARS + 1, 'r') + "\n");
    const auto run = test::run_command(std::string(QUELTO_BINARY) + " -d 11 -tf 66362159 64 65", scratch.path());
    EXPECT_EQ(run.status, 1);
    // The error must directly follow the WorkFile line of the printed settings, which shows that
    // the start stops at the setting at fault and does not print the rest first.
    EXPECT_NE(run.out.find("\n  WorkFile                  worktodo.txt\nERROR: ResultsFile from inifile is longer than 250 characters\n"),
              std::string::npos)
        << run.out;
    // The compile-time options are printed after the settings, so their absence shows that the
    // start went no further.
    EXPECT_EQ(run.out.find("Compiletime options"), std::string::npos) << run.out;
}

// A results file that cannot take records, or two settings that name one file, end the start
// before the device is opened: found only when the first range ends, they would cost the whole
// range on every start, or put records where they do harm (into the work file, into a FIFO).
TEST(Binary, ResultsFilesThatCannotTakeRecordsStopTheStartBeforeAnyWork)
{
    const std::string work = "Factor=60009109,30,31\n";
    struct row {
        const char* why;
        // Lines added to the settings file after GridSize=0; empty where the default file names
        // are meant.
        std::string settings;
        // Puts the obstacle into the directory once the settings and the work file are there, and
        // before the program starts.
        std::function<void(const test::device_directory&)> prepare;
        std::string message;  // empty: the run goes on and does the work
    };
    const auto nothing = [](const test::device_directory&) {};
    // Sameness is judged by the file and not by its name, so symbolic and hard links count too.
    // The add file belongs to the work file: for worktodo.txt it may be called worktodo.add or
    // worktodo.add.txt. The last row is the opposite case: the work file tasks.add must not be
    // taken for its own add file, and the run has to succeed.
    const row rows[] = {
        {"JSON results file is a directory", "", [](const test::device_directory& d) { mkdir(d.file("results.json.txt").c_str(), 0700); },
         "ERROR: JSONResultsFile \"results.json.txt\" is a directory, not a regular file\n"},
        {"results file is a directory", "", [](const test::device_directory& d) { mkdir(d.file("results.txt").c_str(), 0700); },
         "ERROR: ResultsFile \"results.txt\" is a directory, not a regular file\n"},
        {"JSON results file is /dev/full", "JSONResultsFile=/dev/full\n", nothing,
         "ERROR: JSONResultsFile \"/dev/full\" is a device, not a regular file\n"},
        {"JSON results file is a FIFO", "", [](const test::device_directory& d) { mkfifo(d.file("results.json.txt").c_str(), 0600); },
         "ERROR: JSONResultsFile \"results.json.txt\" is a FIFO, not a regular file\n"},
        {"JSON results file cannot be created", "JSONResultsFile=no/such/results.json.txt\n", nothing,
         "ERROR: can't open JSONResultsFile \"no/such/results.json.txt\" for appending: No such file or directory\n"},
        {"JSON results file is the work file", "JSONResultsFile=worktodo.txt\n", nothing,
         "ERROR: WorkFile \"worktodo.txt\" and JSONResultsFile \"worktodo.txt\" are the same file\n"},
        {"both results files by name", "ResultsFile=results.json.txt\n", nothing,
         "ERROR: ResultsFile \"results.json.txt\" and JSONResultsFile \"results.json.txt\" are the same file\n"},
        {"a symbolic link to the results file", "JSONResultsFile=link.txt\n",
         [](const test::device_directory& d) { symlink("results.txt", d.file("link.txt").c_str()); },
         "ERROR: ResultsFile \"results.txt\" and JSONResultsFile \"link.txt\" are the same file\n"},
        {"a hard link to the work file", "ResultsFile=hard.txt\n",
         [](const test::device_directory& d) { link(d.file("worktodo.txt").c_str(), d.file("hard.txt").c_str()); },
         "ERROR: WorkFile \"worktodo.txt\" and ResultsFile \"hard.txt\" are the same file\n"},
        {"the results file is the add file", "ResultsFile=worktodo.add.txt\n", nothing,
         "ERROR: ResultsFile \"worktodo.add.txt\" and the add file \"worktodo.add.txt\" are the same file\n"},
        {"the add file is a link to the work file", "",
         [](const test::device_directory& d) { symlink("worktodo.txt", d.file("worktodo.add").c_str()); },
         "ERROR: WorkFile \"worktodo.txt\" and the add file \"worktodo.add\" are the same file\n"},
        {"a work file named like its add file is none", "WorkFile=tasks.add\n",
         [&](const test::device_directory& d) { test::write_whole_file(d.file("tasks.add"), work); }, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::device_directory dir("GridSize=0\n" + r.settings);
        // The work file must exist before prepare is called, because a hard link can only be made
        // to a file that is there.
        test::write_whole_file(dir.file("worktodo.txt"), work);
        r.prepare(dir);
        const test::run_result run = dir.run("");
        // The row without a message must do its work in full: status 0 and the three factors of
        // M60009109 in the results file.
        if (r.message.empty()) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(test::read_whole_file(dir.file("results.txt")).find("found 3 factors for M60009109"), std::string::npos);
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        // The message has to come right behind the last compile-time option: the check runs after
        // the settings are printed and before the self-test, which the next expectation rules out.
        EXPECT_NE(run.out.find("  MORE_CLASSES              enabled\n" + r.message), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("running a simple selftest"), std::string::npos) << run.out;
        // Refusing to start must leave the assignment as it was, even where a results file is a
        // link to the work file.
        EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), work);
    }
}

// A candidate factor has the form 2*k*exp + 1, so the range 2^a..2^b holds about (2^b - 2^a) /
// (2*exp) values of k. For 66362159 from 2^64 to 2^67 that is 7 * 2^64 / 132724318, or 0.97e12.
// The end of a stage is lowered for too many k if Stages is on, and in any case to where one
// kernel covers the whole stage.
TEST(AssignmentLoop, StagesAreCutToTheStageLimitAndToWhereAKernelCoversThem)
{
    struct row {
        uint32_t exp;
        int stage_bit_min;
        int bit_max;
        // The Stages setting: with 0 the number of k does not matter and only the kernel limits
        // cut the range.
        int stages;
        // True for the piece that starts at the lower end of the assignment; only that one may
        // span several bit levels when Stages is on.
        bool first_stage;
        int gpu_type;
        int stage_bit_max;
    };
    // The same range can end differently by device: from 2^60 to 2^70 the GCN row is cut at 64,
    // while the VLIW5 row from 2^61 goes through to 70 in one piece.
    const row rows[] = {
        // 2^64..2^68 holds 2.08e12 values of k, above the limit; 2^64..2^67 holds 0.97e12
        {66362159, 64, 70, 1, true, GPU_CPU, 67},
        {66362159, 64, 70, 0, true, GPU_CPU, 70},
        {66362159, 64, 67, 1, true, GPU_CPU, 67},
        {66362159, 64, 65, 1, true, GPU_CPU, 65},
        // a single bit level stays, however many k it holds
        {3321928703U, 90, 92, 1, true, GPU_CPU, 91},
        // k of 2^92 does not fit 64 bits (it counts as 1): the wrapped difference must still shorten
        {66362159, 64, 92, 1, true, GPU_CPU, 67},
        // with Stages every later stage is one bit level
        {66362159, 67, 70, 1, false, GPU_CPU, 68},
        // the stage limit gives 30..66, but the kernels below 2^64 end there
        {60009109, 30, 70, 1, true, GPU_CPU, 64},
        {60009109, 64, 70, 1, false, GPU_CPU, 65},
        // without Stages the range is cut at each kernel limit: 1..64, 64..79, then single levels
        {66362159, 1, 72, 0, true, GPU_CPU, 64},
        {66362159, 64, 72, 0, false, GPU_CPU, 72},
        {66362159, 64, 90, 0, false, GPU_CPU, 79},
        {66362159, 79, 90, 0, false, GPU_CPU, 80},
        {66362159, 60, 70, 0, true, GPU_GCN, 64},
        {66362159, 61, 70, 0, true, GPU_VLIW5, 70},
    };
    for (const row& r : rows) {
        EXPECT_EQ(next_stage_bit_max(r.exp, r.stage_bit_min, r.bit_max, r.stages, r.first_stage, r.gpu_type),
                  r.stage_bit_max)
            << r.exp << " " << r.stage_bit_min << " " << r.bit_max << " " << r.stages << " " << r.gpu_type;
    }
}

// Every range up to the kernels' limit falls into stages that each have a kernel, on every GPU type.
TEST(AssignmentLoop, EveryRangeBelowTheKernelLimitIsWorkable)
{
    // Tries each type from GPU_VLIW4 up to GPU_TYPE_ROWS, with Stages off and on. With a limit of
    // 92 there are 91 + 90 + ... + 1 = 4186 ranges for each of these combinations, so a new kernel
    // or type with a gap in its coverage is found here.
    for (int gpu_type = GPU_VLIW4; gpu_type < GPU_TYPE_ROWS; gpu_type++) {
        for (int stages = 0; stages <= 1; stages++) {
            for (int bit_min = 1; bit_min < KERNEL_BIT_LIMIT; bit_min++) {
                for (int bit_max = bit_min + 1; bit_max <= KERNEL_BIT_LIMIT; bit_max++) {
                    // Walks the range as a run does: each stage starts where the one before ended,
                    // until bit_max is reached.
                    int stage_bit_min = bit_min;
                    while (stage_bit_min < bit_max) {
                        const int stage_bit_max = next_stage_bit_max(66362159, stage_bit_min, bit_max, stages,
                                                                     stage_bit_min == bit_min, gpu_type);
                        // Each stage must gain at least one bit level. This has to be an
                        // assertion, because a stage without progress would keep the loop going
                        // for ever.
                        ASSERT_GT(stage_bit_max, stage_bit_min) << gpu_type << " " << bit_min << " " << bit_max;
                        ASSERT_LE(stage_bit_max, bit_max);
                        // KERNEL_AUTO as the answer means that no kernel covers the stage.
                        ASSERT_NE(choose_kernel(gpu_type, stage_bit_min, stage_bit_max), KERNEL_AUTO)
                            << gpu_type << " " << stages << " " << bit_min << " " << bit_max << ": " << stage_bit_min
                            << ".." << stage_bit_max;
                        stage_bit_min = stage_bit_max;
                    }
                }
            }
        }
    }
    // Ties the constant to the 92 that the messages for -tf and --tune spell out as text; raising
    // the limit means changing those as well.
    EXPECT_EQ(KERNEL_BIT_LIMIT, 92);
}

// A prime equal to the exponent or above it must not be used for sieving, so limit_sieve_primes
// caps the depth at the number of odd primes below the exponent. It always sets the upper limit,
// but lowers the current value and warns only if that value lies above the cap.
TEST(AssignmentLoop, SievePrimesStayBelowTheExponent)
{
    struct row {
        uint32_t exp;
        uint32_t sieve_primes;
        uint32_t sieve_primes_max;
        uint32_t upper_limit;
        bool lowered;
    };
    // The second row asks for exactly 78497 primes and is left alone without a warning. In the
    // last rows the exponents 15485867 and 15485869 stand on both sides of the end of the table:
    // the first allows 999999 primes, the second all 1000000.
    const row rows[] = {
        // 78497 odd primes lie below 1000003 (78498 primes up to 10^6, 2 not among them)
        {1000003, 100000, 1000000, 78497, true},
        {1000003, 78497, 1000000, 78497, false},
        {1000003, 5000, 5000, 5000, false},
        // the largest table prime is not below itself
        {15485867, 1000000, 1000000, 999999, true},
        {15485869, 1000000, 1000000, 1000000, false},
        {66362159, 25000, 1000000, 1000000, false},
    };
    // One setup serves all rows, and the matching release follows after the loop.
    sieve_setup();
    for (const row& r : rows) {
        settings config{};
        config.sieve_primes_max = r.sieve_primes_max;
        program_state state{};
        state.config = &config;
        // The depth starts with the row's wish and with the configured maximum as its upper limit,
        // which the call may then reduce.
        sieve_depth depth{r.sieve_primes, r.sieve_primes_max};
        const auto printed = test::capture([&] { limit_sieve_primes(&state, &depth, r.exp); });
        EXPECT_EQ(depth.sieve_primes_upper_limit, r.upper_limit) << r.exp;
        EXPECT_EQ(depth.sieve_primes, r.lowered ? r.upper_limit : r.sieve_primes) << r.exp;
        // The number in the warning is the new depth, which in the lowered rows equals the upper
        // limit.
        const std::string warning = "WARNING: SievePrimes is too big for the current assignment, lowering to " +
                                    std::to_string(r.upper_limit) +
                                    "\n         It is not allowed to sieve primes which are equal or bigger than the \n"
                                    "         exponent itself!\n";
        EXPECT_EQ(printed.out, r.lowered ? warning : "") << r.exp;
    }
    sieve_release();
}

// A device that does not exist stops the start right after the printed options, so the whole of
// that output can be checked without any OpenCL work. The status is 2 here, unlike the 1 of option
// errors.
TEST(Binary, StartUpPrintsVersionConfigurationAndBuildOptionsBeforeTheDevice)
{
    test::scratch_directory scratch;
    // The unusual value shows up again as the first number in "init_CL(5, 99) failed", which
    // proves that the file named by -i was read and used.
    test::write_whole_file(scratch.file("my.ini"), "NumStreams=5\n");
    // The same checks for the normal build and the one with performance information; the second
    // prints one more line at the end of its options.
    for (const bool perfinfo : {false, true}) {
        const std::string binary = perfinfo ? QUELTO_PERFINFO_BINARY : QUELTO_BINARY;
        // platform 9 does not exist, so the device cannot come up
        const auto run = test::run_command(binary + " -i my.ini -d 99", scratch.path());
        EXPECT_EQ(run.status, 2) << binary;
        const std::string& out = run.out;
        EXPECT_EQ(out.rfind("quelto 0.12-Win-HD4000 (64bit build)\n\n\nRuntime options\n"
                            "  Inifile                   my.ini\n",
                            0),
                  0u)
            << out;
        // Starts with the last runtime option, so the match also proves that the compile-time
        // block follows it without a gap.
        const std::string options = std::string("  SieveCPUMask              0\n"
                                                "Compiletime options\n"
                                                "  SIEVE_SIZE_LIMIT          36kiB\n"
                                                "  SIEVE_SIZE                289731bits\n"
                                                "  SIEVE_SPLIT               250\n"
                                                "  MORE_CLASSES              enabled\n") +
                                    (perfinfo ? "  CL_PERFORMANCE_INFO       enabled (DEBUG option)\n" : "");
        const size_t block = out.find(options);
        ASSERT_NE(block, std::string::npos) << out;
        // What comes after the block must not name CL_PERFORMANCE_INFO: the normal build does not
        // print it at all and the other one prints it only once there.
        const std::string after = out.substr(block + options.size());
        EXPECT_EQ(after.find("CL_PERFORMANCE_INFO"), std::string::npos) << after;
        const std::string failed = "init_CL(5, 99) failed\n";
        ASSERT_GE(after.size(), failed.size());
        EXPECT_EQ(after.substr(after.size() - failed.size()), failed) << after;
    }
}

namespace {

// A working directory with the kernel file, a settings file and a work file, for whole runs on
// the CPU device.  GridSize 0 keeps the classes short.
class NormalRun : public ::testing::Test {
protected:
    // Writes the three files a run needs. A second call in the same test overwrites them but
    // leaves checkpoints and results in place, so tests that loop have to delete those themselves
    // where they matter.
    void prepare(const std::string& settings, const std::string& work)
    {
        // The program is started with the scratch directory as its working directory, so the
        // kernel source has to be there too.
        test::write_whole_file(scratch.file("quelto_Kernels.cl"),
                               test::read_whole_file(std::string(QUELTO_BUILD_DIR) + "/quelto_Kernels.cl"));
        test::write_whole_file(scratch.file("quelto.ini"), "GridSize=0\n" + settings);
        test::write_whole_file(scratch.file("worktodo.txt"), work);
    }

    // Google Test builds a new fixture for each test, so no test sees the files of another one.
    test::scratch_directory scratch;
};

// The first processor this process may run on.
int first_allowed_cpu()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    // Stops at 64 because the caller turns the number into a 64-bit mask. Without an allowed
    // processor below that, the result is -1, as when the affinity cannot be read.
    for (int cpu = 0; cpu < 64; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    }
    return -1;
}

// Reads the affinity of the main thread, whose thread id equals the process id. The text is a list
// as the kernel prints it, such as "3" for a single processor or "0-7" for a span; it is empty if
// the line is not found.
std::string allowed_cpus_of_thread(pid_t pid)
{
    const std::string status = test::read_whole_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    const std::string key = "Cpus_allowed_list:\t";
    const size_t at = status.find(key);
    if (at == std::string::npos) return "";
    // Takes the text between the key and the end of that line: "Cpus_allowed_list:\t3\n" gives
    // "3".
    return status.substr(at + key.size(), status.find('\n', at) - at - key.size());
}

// Odd primes below n, by a sieve of our own.
uint32_t odd_primes_below(uint32_t n)
{
    // Counts independently of the program's sieve, so that an error there cannot hide in the
    // expected value as well. The bound is exclusive: for n = 10 the result is 3, for 3, 5 and 7.
    std::vector<bool> composite(n, false);
    uint32_t count = 0;
    for (uint32_t i = 3; i < n; i += 2) {
        if (composite[i]) continue;
        count++;
        // Smaller multiples of i have a smaller prime factor and are marked already. Steps of 2*i
        // pass over the even multiples, which the outer loop never visits. The product is formed
        // in 64 bits because i*i leaves 32 bits from i = 65536 on.
        for (uint64_t m = static_cast<uint64_t>(i) * i; m < n; m += 2 * i) composite[m] = true;
    }
    return count;
}

}  // namespace

// Two assignments whose factors lie in early classes: with StopAfterFactor=2 each range ends after
// that class, so the whole work file is done within seconds.
TEST_F(NormalRun, WorksThroughTheWorkFileUntilNoAssignmentIsLeft)
{
    const int cpu = first_allowed_cpu();
    ASSERT_GE(cpu, 0);
    // A mask with one bit set, for example 8 for processor 3, so the affinity read back from the
    // running process must be exactly that number. SievePrimes is set higher than the first
    // exponent allows, to bring on the lowering.
    prepare("StopAfterFactor=2\nSievePrimes=1000000\nSieveCPUMask=" + std::to_string(uint64_t{1} << cpu) + "\n",
            "Factor=7490737,25,26\nFactor=3321933971,32,33\n");
    test::child_process run(QUELTO_BINARY, {"-d", "11"}, scratch.path());
    ASSERT_TRUE(run.started());
    // The main thread, and with it the sieve, is bound before the start-up self-test.
    ASSERT_TRUE(run.wait_for("running a simple selftest ...\n", 120)) << run.out();
    // Has to be read while the program is running, as its entry under /proc is gone after the end.
    EXPECT_EQ(allowed_cpus_of_thread(run.pid()), std::to_string(cpu));
    EXPECT_EQ(run.finish(300), 0);
    const std::string& out = run.out();

    const std::string got_first = "got assignment: exp=7490737 bit_min=25 bit_max=26\n";
    const size_t first = out.find(got_first);
    ASSERT_NE(first, std::string::npos) << out;
    // The sieve may use no prime from the exponent on; the lowered value stays for what follows.
    const std::string lowered = std::to_string(odd_primes_below(7490737));
    // The warning must stand directly behind the first assignment line, before any work on it has
    // begun.
    EXPECT_EQ(out.find("WARNING: SievePrimes is too big for the current assignment, lowering to " + lowered +
                       "\n         It is not allowed to sieve primes which are equal or bigger than the \n"
                       "         exponent itself!\n"),
              first + got_first.size());
    const size_t second = out.find("got assignment: exp=3321933971 bit_min=32 bit_max=33\n", first);
    ASSERT_NE(second, std::string::npos) << out;
    // The second exponent is far larger than the lowered depth demands, so no further warning is
    // due; the column checked next shows that the depth did not go back to 1000000.
    EXPECT_EQ(out.find("WARNING: SievePrimes", second), std::string::npos);
    // The progress table prints the depth right-aligned in seven places, so the six-digit number
    // gets one space in front.
    const std::string sieve_column = "| " + std::string(7 - lowered.size(), ' ') + lowered + " |";
    EXPECT_NE(out.find(sieve_column, second), std::string::npos) << out.substr(second);
    // An empty queue is the regular end: the text starts with ERROR, yet the exit status above is
    // 0.
    const std::string end = "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n";
    ASSERT_GE(out.size(), end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end);

    const std::string results = test::read_whole_file(scratch.file("results.txt"));
    // Both factors have the form 2*k*exp + 1 with a small k: 44944423 = 2*3*7490737 + 1 and
    // 6643867943 = 2*1*3321933971 + 1. They lie in the ranges 2^25..2^26 and 2^32..2^33.
    EXPECT_NE(results.find("M7490737 has a factor: 44944423 "), std::string::npos) << results;
    EXPECT_NE(results.find("M3321933971 has a factor: 6643867943 "), std::string::npos) << results;
    EXPECT_EQ(test::read_whole_file(scratch.file("worktodo.txt")).find("Factor="), std::string::npos);
}

// 2^60..2^65 crosses the top of the kernels below 2^64: the range runs as 60..64 and 64..65, each
// with a kernel that covers it, the line is rewritten after the first piece and removed after the
// second, and then the next line is worked on.
TEST_F(NormalRun, RangeAcrossAKernelLimitRunsInPiecesAndTheQueueMovesOn)
{
    // With Stages off, only the kernel limit can split the first line, so its two pieces do not
    // depend on the number of k.
    prepare("Stages=0\n", "Factor=4294967291,60,65\nFactor=7490737,25,26\n");
    test::child_process run(QUELTO_BINARY, {"-d", "11"}, scratch.path());
    ASSERT_TRUE(run.started());
    const std::string second_piece = "Starting trial factoring M4294967291 from 2^64 to 2^65";
    ASSERT_TRUE(run.wait_for(second_piece, 300)) << run.out();
    // Read at the moment the second piece is announced. The line must already begin at 64 by then,
    // so that a run broken off now would not repeat the first piece; the other line has to be
    // untouched.
    EXPECT_EQ(test::read_whole_file(scratch.file("worktodo.txt")), "Factor=4294967291,64,65\nFactor=7490737,25,26\n");
    EXPECT_EQ(run.finish(300), 0) << run.out();
    const std::string& out = run.out();
    const size_t first = out.find("Starting trial factoring M4294967291 from 2^60 to 2^64");
    const size_t second = out.find(second_piece);
    const size_t next_line = out.find("got assignment: exp=7490737 bit_min=25 bit_max=26\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(next_line, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, next_line);
    // The name of the kernel for the piece below 2^64; the search starts at that piece so that
    // earlier output does not count.
    EXPECT_NE(out.find("Using GPU kernel \"quelto_cl_63\"", first), std::string::npos);
    EXPECT_EQ(out.find("No suitable kernel"), std::string::npos) << out;

    const std::string results = test::read_whole_file(scratch.file("results.txt"));
    const size_t low = results.find("no factor for M4294967291 from 2^60 to 2^64 ");
    const size_t high = results.find("no factor for M4294967291 from 2^64 to 2^65 ");
    const size_t short_line = results.find("M7490737 has a factor: 44944423 ");
    ASSERT_NE(low, std::string::npos) << results;
    ASSERT_NE(high, std::string::npos) << results;
    ASSERT_NE(short_line, std::string::npos) << results;
    // Results are appended in the order of the work: lower piece, upper piece, next line.
    EXPECT_LT(low, high);
    EXPECT_LT(high, short_line);
    EXPECT_EQ(test::read_whole_file(scratch.file("worktodo.txt")), "");
}

// Ctrl-C, a kill and a closed terminal (SIGHUP) all stop the run in the same way: the class is
// finished, its checkpoint written, and the work file keeps the assignment.
TEST_F(NormalRun, FirstSignalFinishesTheClassWritesTheCheckpointAndLeavesTheWorkFile)
{
    const std::string work = "Factor=100327321,48,49\n";
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        prepare("", work);
        // A checkpoint left by the signal before would let this run resume, and the check for a
        // new one could pass on the old file.
        for (const char* name : {"M100327321.ckp", "M100327321.ckp.bu"}) unlink(scratch.file(name).c_str());
        test::child_process run(QUELTO_BINARY, {"-d", "11"}, scratch.path());
        ASSERT_TRUE(run.started());
        // The first line of progress shows that classes are being worked on. A signal sent sooner
        // could arrive during the start-up self-test, which is not what is tested here.
        ASSERT_TRUE(run.wait_for("  0.1% |", 180)) << run.out();
        run.send(signal_number);
        EXPECT_EQ(run.finish(120), 0);
        const std::string& out = run.out();
        EXPECT_NE(out.find("\nquelto will exit once the current class is finished.\npress ^C again to exit immediately\n"),
                  std::string::npos)
            << out;
        // A stopped range must not get a result line, since it has not been searched to the end.
        EXPECT_EQ(out.find("for M100327321 from 2^48 to 2^49"), std::string::npos) << out;
        // Looks for a second "got assignment" behind the first: after a stop request no new work
        // may be fetched.
        EXPECT_EQ(out.find("got assignment", out.find("got assignment") + 1), std::string::npos) << out;
        EXPECT_EQ(test::read_whole_file(scratch.file("worktodo.txt")), work);
        const std::string checkpoint = test::read_whole_file(scratch.file("M100327321.ckp"));
        // The checkpoint must start with the exponent, the range and the version of the program.
        // If the file is missing, the text does not match either.
        EXPECT_EQ(checkpoint.rfind("100327321 48 49 4620 " + std::string(QUELTO_VERSION) + ": ", 0), 0u) << checkpoint;
    }
}

// The end of a run whose stop is checked: exit status 0, the work file as it was and a checkpoint
// of the range, although none was due before the stop (every 300 seconds).
void expect_stopped_in_order(int status, const test::scratch_directory& scratch, const std::string& work)
{
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_whole_file(scratch.file("worktodo.txt")), work);
    const std::string checkpoint = test::read_whole_file(scratch.file("M100327321.ckp"));
    // The prefix names the range this run worked on, so a missing, empty or foreign checkpoint
    // fails here.
    EXPECT_EQ(checkpoint.rfind("100327321 48 49 4620 " + std::string(QUELTO_VERSION) + ": ", 0), 0u) << checkpoint;
}

// Closing the terminal of an interactive shell that runs the program: the program gets the
// hang-up's SIGHUP and the one the shell passes on, nearly at once, and still stops as asked
// once, after its class with a checkpoint.  The test process adopts the program when the shell
// dies of the hang-up, so that it learns the exit status.
TEST_F(NormalRun, ClosedTerminalOfAnInteractiveShellFinishesTheClass)
{
    const std::string work = "Factor=100327321,48,49\n";
    prepare("", work);
    // Makes this process the new parent of orphaned descendants. Without it the program would pass
    // to another process when the shell dies, and waitpid could not return its status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The inner shell writes its own process id and then replaces itself with the program by exec,
    // so the file holds the program's id. The trailing "true" gives bash something left to do,
    // which keeps it alive as the parent and does not let it turn into the command.
    const std::string command = "sh -c 'echo $$ >quelto.pid; exec " + std::string(QUELTO_BINARY) + " -d 11'; true";
    test::child_process shell(test::child_process::on_terminal{}, "/bin/bash",
                              {"--norc", "--noprofile", "-i", "-c", command}, scratch.path());
    ASSERT_TRUE(shell.started());
    // Kept in a variable and asserted at the end, because an assertion here would leave the
    // function before the program is collected and the subreaper setting is taken back.
    const bool running = shell.wait_for("  0.1% |", 180);
    const pid_t program = running ? std::stoi(test::read_whole_file(scratch.file("quelto.pid"))) : -1;
    shell.hang_up();
    shell.finish(60);
    int raw = 0;
    bool ended = false;
    // Asks every 20 ms, up to 6000 times, which gives the program about two minutes to finish its
    // class. With no known process id the loop is not entered.
    for (int wait = 0; program > 0 && wait < 6000 && !(ended = waitpid(program, &raw, WNOHANG) == program); wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A program that did not stop is killed and collected, so that it cannot go on running behind
    // the tests that follow.
    if (program > 0 && !ended) {
        kill(program, SIGKILL);
        waitpid(program, &raw, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(running) << shell.out();
    ASSERT_TRUE(ended);
    // Separates a normal exit from death by signal: an unhandled SIGHUP would end the program too,
    // but without finishing the class.
    ASSERT_TRUE(WIFEXITED(raw)) << raw;
    expect_stopped_in_order(WEXITSTATUS(raw), scratch, work);
}

// The hang-up's signals may reach any threads of the program (the OpenCL runtime's take signals
// as well), and a shell may pass one on late: still one stop request.
TEST_F(NormalRun, HangUpSignalsToAnyThreadAreOneStopRequest)
{
    const std::string work = "Factor=100327321,48,49\n";
    struct row {
        const char* how;
        std::function<void(test::child_process&)> hang_up;
    };
    // The first row sends the signals together, the second leaves time for the first to be
    // handled. The pause matters, because a hang-up that comes after the announcement must not be
    // taken for the user's second request.
    const row rows[] = {
        {"a SIGHUP to every thread at once", [](test::child_process& run) { run.send_to_every_thread(SIGHUP); }},
        {"a SIGHUP, and one more after the announcement",
         [](test::child_process& run) {
             run.send(SIGHUP);
             run.wait_for("press ^C again to exit immediately\n", 30);
             run.send(SIGHUP);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.how);
        prepare("", work);
        for (const char* name : {"M100327321.ckp", "M100327321.ckp.bu"}) unlink(scratch.file(name).c_str());
        test::child_process run(QUELTO_BINARY, {"-d", "11"}, scratch.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("  0.1% |", 180)) << run.out();
        r.hang_up(run);
        // The status is stored so that the output can be checked first: the immediate exit must
        // not show up in it.
        const int status = run.finish(120);
        EXPECT_EQ(run.out().find("quelto will exit NOW!"), std::string::npos) << run.out();
        expect_stopped_in_order(status, scratch, work);
    }
}

// With a directory under the checkpoint's name every checkpoint goes to the backup: the failed
// rename is reported once for the whole run, and the next start resumes from the backup.
TEST_F(NormalRun, DirectoryInTheWayOfTheCheckpointWarnsOnceAndTheNextStartResumes)
{
    prepare("Checkpoints=2\n", "Factor=100327321,48,49\n");
    ASSERT_EQ(mkdir(scratch.file("M100327321.ckp").c_str(), 0700), 0);
    // A file inside keeps the directory from being removed as an empty one; the last expectation
    // checks that the program has left it alone.
    test::write_whole_file(scratch.file("M100327321.ckp/kept"), "");
    const std::string warning =
        "WARNING, could not rename \"M100327321.ckp.write\" to \"M100327321.ckp\": Is a directory\n";
    {
        // The inner block ends the first process object before the second start uses the same
        // directory.
        test::child_process run(QUELTO_BINARY, {"-d", "11"}, scratch.path());
        ASSERT_TRUE(run.started());
        // Waiting until 1.0% lets the run go well beyond its first class, so a warning repeated
        // for later checkpoints would be counted more than once.
        ASSERT_TRUE(run.wait_for("  1.0% |", 180)) << run.out();
        run.send(SIGINT);
        EXPECT_EQ(run.finish(120), 0);
        EXPECT_EQ(test::device_directory::count(run.out(), warning), 1) << run.out();
    }
    test::child_process resumed(QUELTO_BINARY, {"-d", "11"}, scratch.path());
    ASSERT_TRUE(resumed.started());
    // The resumed start has to find a valid checkpoint although the main name is still blocked, so
    // it can only have come from the backup.
    ASSERT_TRUE(resumed.wait_for("found a valid checkpoint file!\n  last finished class was: ", 180)) << resumed.out();
    resumed.send(SIGINT);
    EXPECT_EQ(resumed.finish(120), 0);
    const std::string& out = resumed.out();
    EXPECT_NE(out.find("Cannot use checkpoint file \"M100327321.ckp\": Is a directory.\n"), std::string::npos) << out;
    const size_t last = out.find("last finished class was: ");
    // The searched text has 25 characters, so the number starts right behind it, and stoi stops at
    // the first character that is not a digit. A class of 9 or more shows that the backup was kept
    // up to date while the first run went on.
    EXPECT_GE(std::stoi(out.substr(last + 25)), 9) << out;
    EXPECT_TRUE(std::ifstream(scratch.file("M100327321.ckp/kept")).good());
}

// Also after a closed terminal a Ctrl-C or SIGTERM is the user's second request.
TEST_F(NormalRun, SecondInterruptEndsTheRunAtOnceWithStatusOne)
{
    const std::string work = "Factor=100327321,48,49\n";
    for (const auto& [first, second] : {std::make_pair(SIGINT, SIGTERM), std::make_pair(SIGHUP, SIGINT)}) {
        SCOPED_TRACE(strsignal(first));
        prepare("", work);
        test::child_process run(QUELTO_BINARY, {"-d", "11"}, scratch.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("  0.1% |", 180)) << run.out();
        run.send(first);
        // The second signal waits for the announcement, which proves that the first one has been
        // handled. Sent together, the two could arrive in either order.
        ASSERT_TRUE(run.wait_for("press ^C again to exit immediately\n", 30)) << run.out();
        run.send(second);
        // Status 1 tells the immediate end from the orderly one, which gives 0. The 30 seconds are
        // enough because no class has to be finished.
        EXPECT_EQ(run.finish(30), 1);
        EXPECT_NE(run.out().find("quelto will exit NOW!\n"), std::string::npos) << run.out();
        EXPECT_EQ(test::read_whole_file(scratch.file("worktodo.txt")), work);
    }
}

// Two processes on one work file: when the other one has taken the line of the range just done,
// the run goes on with the next line instead of ending with work left.
TEST(AssignmentLoop, LineTakenByAnotherProcessMovesTheQueueOn)
{
    // StopAfterFactor=0 lets a range run to its end even when it has factors, so the run reaches
    // the point where it clears the line.
    test::device_directory dir("GridSize=0\nCheckpoints=2\nStopAfterFactor=0\n");
    const std::string next_line = "Factor=60009109,31,32\n";
    test::write_whole_file(dir.file("worktodo.txt"), "Factor=60009109,30,31\n" + next_line);
    // Resuming near the end of 2^30..2^31 keeps the first range short.
    test::write_whole_file(dir.file("M60009109.ckp"), test::checkpoint_line(60009109, 30, 31, 4500, 3));
    test::child_process run(QUELTO_BINARY, {"-d", "11"}, dir.path());
    ASSERT_TRUE(run.started());
    // Holding the work file's lock stops the run before it clears the line; meanwhile the other
    // process takes it.
    const bool waiting = test::hold_lock_after(run, "found a valid checkpoint file!", dir.path(), "worktodo.txt");
    // Plays the other process: the first line disappears while the run is still working on it.
    // This has to happen before the lock file is removed, or the run could clear the line itself.
    test::write_whole_file(dir.file("worktodo.txt"), next_line);
    unlink(dir.file("worktodo.txt.lck").c_str());
    ASSERT_TRUE(waiting) << run.out() << run.err();
    ASSERT_EQ(run.finish(300), 0) << run.out() << run.err();
    const size_t not_found =
        run.out().find("ERROR: clear_assignment() / modify_assignment(): assignment not found in \"worktodo.txt\"\n");
    ASSERT_NE(not_found, std::string::npos) << run.out();
    // Searched from the error onwards: the next assignment must be fetched after the failed
    // clearing, not before it.
    EXPECT_NE(run.out().find("got assignment: exp=60009109 bit_min=31 bit_max=32\n", not_found), std::string::npos)
        << run.out();
    EXPECT_NE(test::read_whole_file(dir.file("results.txt")).find("for M60009109 from 2^31 to 2^32 ["), std::string::npos);
    // The second line is cleared in the normal way, so the earlier error has not kept the run from
    // updating the file.
    EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), "");
}

// A work file that cannot be read or updated ends the run with status 1 and names the file and
// the error.  A range that is done but could not be cleared keeps a checkpoint that says its
// records are written, also when no checkpoint was due in the range (every 300 seconds): the next
// start, once the fault is gone, clears the line at once, neither working the range again nor
// writing its JSON record again into a file that the assignment manager has picked up meanwhile.
TEST(AssignmentLoop, FailedWorkFileEndsTheRunWithStatusOne)
{
    const std::string work = "Factor=60009109,30,31\n";
    struct row {
        const char* why;
        // A directory of this name makes the open fail whatever rights the user has, and it is
        // easily removed again for the second start.
        const char* directory;  // made in place of a file the run needs
        // Decides whether a work file is written at all and whether the second start is tested; in
        // the other row the directory itself has the name of the work file.
        bool range_done;        // the range is worked on before the failure
        std::string last_out;
        std::string err;
    };
    const row rows[] = {
        {"temporary file cannot be created", "__worktodo__.tmp", true,
         "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n",
         "Failed to create __worktodo__.tmp: Is a directory\n"},
        {"work file is a directory", "worktodo.txt", false,
         "ERROR: get_next_assignment(): can't read \"worktodo.txt\"\n",
         "Cannot read worktodo.txt: it is a directory, not a regular file\n"},
    };
    // Ends at the bracket because what follows it is not part of this check; the same text is
    // looked for in the output and in the results file.
    const std::string range_line = "found 3 factors for M60009109 from 2^30 to 2^31 [";
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        // With a delay of 300 seconds this short range ends before a checkpoint is due, so the one
        // found later must have been written because clearing the line failed.
        test::device_directory dir("GridSize=0\nCheckpoints=1\nCheckpointDelay=300\nStopAfterFactor=0\n");
        if (r.range_done) test::write_whole_file(dir.file("worktodo.txt"), work);
        ASSERT_EQ(mkdir(dir.file(r.directory).c_str(), 0700), 0);

        const test::run_result failed = dir.run("");
        EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
        ASSERT_GE(failed.out.size(), r.last_out.size());
        EXPECT_EQ(failed.out.substr(failed.out.size() - r.last_out.size()), r.last_out) << failed.out;
        EXPECT_NE(failed.err.find(r.err), std::string::npos) << failed.err;
        // Without a finished range there is neither a checkpoint nor a record, and nothing for a
        // second start to take up.
        if (!r.range_done) continue;

        EXPECT_NE(failed.out.find(range_line), std::string::npos) << failed.out;
        EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), work);
        // The line is still in the work file, so this checkpoint is all that keeps the next start
        // from working the range again.
        EXPECT_EQ(access(dir.file("M60009109.ckp").c_str(), F_OK), 0);
        ASSERT_EQ(test::json_records(dir.file("results.json.txt")).size(), 1u);
        // Takes the JSON file away, as when its records have been handed in. Any record found
        // under the old name afterwards must come from the second start.
        ASSERT_EQ(rename(dir.file("results.json.txt").c_str(), dir.file("sent.json.txt").c_str()), 0);
        // Removes the obstacle, so that the temporary file can be created and the line can be
        // cleared.
        ASSERT_EQ(rmdir(dir.file(r.directory).c_str()), 0);
        const test::run_result again = dir.run("");
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("found a valid checkpoint file!"), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("  the range is finished and its results are written\n"), std::string::npos) << again.out;
        // No progress line may appear: the second start must settle the range from the checkpoint
        // alone.
        EXPECT_EQ(again.out.find("  0.1% |"), std::string::npos) << again.out;
        EXPECT_EQ(test::json_records(dir.file("results.json.txt")), std::vector<std::string>{});
        const std::string results = test::read_whole_file(dir.file("results.txt"));
        EXPECT_NE(results.find(range_line), std::string::npos) << results;
        // The first and the last place where the line occurs are the same, so the results file
        // holds it exactly once after two starts.
        EXPECT_EQ(results.find(range_line), results.rfind(range_line)) << results;
        EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), "");
    }
}
