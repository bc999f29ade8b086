// Program entry's decisions: the command-line table, the usage text, the compile-time options,
// the sieve depth and stage plan of an assignment, and the work-file messages of the loop.
#include "driver/entry.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "platform/platform.h"
#include "driver/driver.h"
#include "driver/tune.h"
#include "common/params.h"
#include "common/program_state.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

// An id names a behaviour, not a spelling: -h and --help share OPTION_HELP, -i and --inifile share
// OPTION_INIFILE. The switch in parse_command_line has no default branch, so an id added here
// without a case there would be accepted and then silently ignored.
enum option_id : int {
    OPTION_HELP,
    OPTION_DEVICE,
    OPTION_TF,
    OPTION_SELFTEST_HALF,
    OPTION_SELFTEST_ALL,
    OPTION_INIFILE,
    OPTION_PERFTEST,
    OPTION_TIMERTEST,
    OPTION_SLEEPTEST,
    OPTION_CLTEST,
    OPTION_TUNE,
    OPTION_TUNE_WRITE,
    OPTION_TUNE_TIME,
};

// One accepted spelling and the behaviour it selects. A second spelling of an option is just
// another row with the same id.
struct option_row {
    const char* name;
    option_id id;
};

// Names are compared in full and case-sensitively.
constexpr std::array<option_row, 15> option_table = {{
    {"-h", OPTION_HELP},
    {"--help", OPTION_HELP},
    {"-d", OPTION_DEVICE},
    {"-tf", OPTION_TF},
    {"-st", OPTION_SELFTEST_HALF},
    {"-st2", OPTION_SELFTEST_ALL},
    {"-i", OPTION_INIFILE},
    {"--inifile", OPTION_INIFILE},
    {"--perftest", OPTION_PERFTEST},
    {"--timertest", OPTION_TIMERTEST},
    {"--sleeptest", OPTION_SLEEPTEST},
    {"--CLtest", OPTION_CLTEST},
    {"--tune", OPTION_TUNE},
    {"--tune-write", OPTION_TUNE_WRITE},
    {"--tune-time", OPTION_TUNE_TIME},
}};

// Searches the table from the top and returns nullptr for text that is no option, which
// parse_command_line reports as an error. The pointer refers to the constant table, so it stays
// valid for the whole run.
const option_row* find_option(const char* argument)
{
    for (const option_row& row : option_table) {
        if (strcmp(row.name, argument) == 0) return &row;
    }
    return nullptr;
}

// "66362159" or "-12": the whole text must be one decimal number within [low, high].
bool parse_decimal(const char* text, long long low, long long high, long long* value)
{
    char* end = nullptr;
    // strtoll sets errno when it fails but never clears it, so an ERANGE left by an earlier call
    // would make a good number look out of range.
    errno = 0;
    const long long parsed = strtoll(text, &end, 10);
    // end == text catches text without digits, *end catches a tail such as the x of "70x", and
    // ERANGE catches numbers that strtoll clamped to the limits of long long. *value is written
    // only after all of these pass, so a failed call leaves the caller's variable as it was.
    if (end == text || *end != '\0' || errno == ERANGE || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// The three values "<exp> <min> <max>" of -tf and the tune options, checked as an assignment;
// false after the message.
bool read_assignment(char** values, const char* option, command_line* line)
{
    // The three numbers are parsed into wide locals and reach *line only after the last check, so
    // a refused assignment leaves the line untouched. The caller must have made sure that
    // values[0] to values[2] exist.
    long long exp = 0;
    long long bit_min = 0;
    long long bit_max = 0;
    // An exponent beyond 32 bits must not wrap around into another exponent.
    if (!parse_decimal(values[0], 0, UINT32_MAX, &exp)) {
        printf("ERROR: can't parse parameter <exp> for option \"%s\"\n", option);
        return false;
    }
    // The bounds here only guarantee that the number fits an int. Whether the level makes sense, a
    // negative one for instance, is left to valid_assignment.
    if (!parse_decimal(values[1], INT_MIN, INT_MAX, &bit_min)) {
        printf("ERROR: can't parse parameter <min> for option \"%s\"\n", option);
        return false;
    }
    if (!parse_decimal(values[2], INT_MIN, INT_MAX, &bit_max)) {
        printf("ERROR: can't parse parameter <max> for option \"%s\"\n", option);
        return false;
    }
    // The casts lose nothing, because parse_decimal has already confined the exponent to 32
    // unsigned bits and both levels to int.
    if (!valid_assignment(static_cast<uint32_t>(exp), static_cast<int>(bit_min), static_cast<int>(bit_max))) {
        return false;
    }
    // A bit_max equal to KERNEL_BIT_LIMIT is still accepted, since the limit is the top of the
    // range and not the first level out of reach.
    if (bit_max > KERNEL_BIT_LIMIT) {
        printf("ERROR: bit_max > %d is not supported for option \"%s\", no kernel reaches beyond 2^%d\n",
               KERNEL_BIT_LIMIT, option, KERNEL_BIT_LIMIT);
        return false;
    }
    line->exp = static_cast<uint32_t>(exp);
    line->bit_min = static_cast<int>(bit_min);
    line->bit_max = static_cast<int>(bit_max);
    line->from_workfile = false;
    return true;
}

// Overwrites whatever action an earlier option had chosen, so an error after --tune still ends in
// ENTRY_EXIT. Returning the same reference lets the parser set the exit and return in one
// statement.
command_line& leave_with(command_line& line, int exit_status)
{
    line.action = ENTRY_EXIT;
    line.exit_status = exit_status;
    return line;
}

// A tune run does what it says and nothing else: with a second tune option, a range to factor or
// a self-test one of the two would silently not happen.
command_line& leave_excluded(command_line& line, const char* first, const char* second)
{
    printf("ERROR: options \"%s\" and \"%s\" exclude each other\n", first, second);
    return leave_with(line, 1);
}

}  // namespace

// Walks the arguments once from left to right. Each option consumes its own values by advancing i,
// so the loop expects an option name at every turn. Help, errors and the four debugging modes
// return at once, and the rest of the command line is then not even checked for unknown options.
// For options that may be repeated, such as -d, -i or -tf, the last one wins.
command_line parse_command_line(int argc, char** argv, settings* config, program_state* state)
{
    command_line line{ENTRY_RUN, 0, 0, true, 0, 0, 0, 0, false, TUNE_DEFAULT_SECONDS};
    // The default name is in place before the loop starts, so -i only has to replace it. The mode
    // is preset in the same way for -st and -st2.
    snprintf(config->inifile, sizeof config->inifile, "%s", "quelto.ini");
    state->mode = MODE_NORMAL;
    state->quit_count = 0;

    // The option that made this a tune run, and the last one that asked for a range or a self-test.
    const char* tune_option = nullptr;
    const char* run_option = nullptr;
    bool tune_time_given = false;
    for (int i = 1; i < argc; i++) {
        const option_row* option = find_option(argv[i]);
        if (option == nullptr) {
            fprintf(stderr, "ERROR: unknown option '%s'\n", argv[i]);
            return leave_with(line, 1);
        }
        // The number of arguments after this one. For "quelto -tf 66362159 70 71" argc is 5 and i
        // is 1, which leaves 3, exactly what -tf needs. Each case tests this before it reads past
        // argv[i].
        const int values_left = argc - i - 1;
        switch (option->id) {
        case OPTION_HELP:
            print_usage(argv[0]);
            return leave_with(line, 0);
        case OPTION_DEVICE: {
            if (values_left < 1) {
                printf("ERROR: no device number specified for option \"-d\"\n");
                return leave_with(line, 1);
            }
            const char* value = argv[++i];
            long long number = 0;
            // Only the first letter is looked at, so "cpu" works like "c" and "gpu" like "g".
            // Anything else has to be a complete decimal number.
            if (value[0] == 'c') {
                line.device_number = DEVICE_NUMBER_CPU;
            } else if (value[0] == 'g') {
                line.device_number = DEVICE_NUMBER_FIRST_GPU;
            } else if (parse_decimal(value, INT_MIN, INT_MAX, &number)) {
                line.device_number = static_cast<int>(number);
            } else {
                printf("ERROR: can't parse <device number> for option \"-d\"\n");
                return leave_with(line, 1);
            }
            break;
        }
        case OPTION_TF:
            // Catches a tune option given before this one; the tune cases catch the opposite order
            // through run_option. Both checks are needed, because the parser sees each option only
            // once.
            if (tune_option != nullptr) return leave_excluded(line, tune_option, argv[i]);
            run_option = argv[i];
            if (values_left < 3) {
                printf("ERROR: missing parameters for option \"-tf\"\n");
                return leave_with(line, 1);
            }
            if (!read_assignment(argv + i + 1, "-tf", &line)) return leave_with(line, 1);
            // Leaves i on the last of the three values, and the loop's own i++ then moves to the
            // next option.
            i += 3;
            break;
        case OPTION_TUNE:
        case OPTION_TUNE_WRITE:
            // Covers a repeated tune option as well as --tune combined with --tune-write, because
            // tune_option is set by either.
            if (tune_option != nullptr) return leave_excluded(line, tune_option, argv[i]);
            if (run_option != nullptr) return leave_excluded(line, run_option, argv[i]);
            tune_option = argv[i];
            line.action = ENTRY_TUNE;
            line.tune_write = option->id == OPTION_TUNE_WRITE;
            // The work item is optional: a following option is no exponent.
            if (values_left >= 1 && argv[i + 1][0] != '-') {
                // A first value without a leading '-' commits the user to all three. "--tune
                // 66362159 70" leaves only 2 values and is refused rather than falling back to the
                // worktodo file.
                if (values_left < 3) {
                    printf("ERROR: missing parameters for option \"%s\"\n", argv[i]);
                    return leave_with(line, 1);
                }
                if (!read_assignment(argv + i + 1, argv[i], &line)) return leave_with(line, 1);
                i += 3;
            }
            break;
        case OPTION_TUNE_TIME: {
            long long seconds = 0;
            // The count is tested first, so argv[i + 1] is read only when it exists. The accepted
            // range also makes the later cast to int lossless.
            if (values_left < 1 || !parse_decimal(argv[i + 1], TUNE_MIN_SECONDS, TUNE_MAX_SECONDS, &seconds)) {
                printf("ERROR: option \"--tune-time\" takes a number of seconds from %d to %d\n", TUNE_MIN_SECONDS,
                       TUNE_MAX_SECONDS);
                return leave_with(line, 1);
            }
            line.tune_seconds = static_cast<int>(seconds);
            tune_time_given = true;
            i++;
            break;
        }
        case OPTION_SELFTEST_HALF:
        case OPTION_SELFTEST_ALL:
            if (tune_option != nullptr) return leave_excluded(line, tune_option, argv[i]);
            run_option = argv[i];
            state->mode = option->id == OPTION_SELFTEST_HALF ? MODE_SELFTEST_HALF : MODE_SELFTEST_ALL;
            break;
        case OPTION_INIFILE:
            if (values_left < 1) {
                printf("ERROR: no file name specified for option \"%s\"\n", argv[i]);
                return leave_with(line, 1);
            }
            // A cut name would read the settings of another file.
            if (strlen(argv[i + 1]) > static_cast<size_t>(FILE_NAME_CHARS)) {
                printf("ERROR: file name for option \"%s\" is longer than %d characters\n", argv[i], FILE_NAME_CHARS);
                return leave_with(line, 1);
            }
            snprintf(config->inifile, sizeof config->inifile, "%s", argv[++i]);
            break;
        case OPTION_PERFTEST:
            if (values_left >= 1) {
                // A following word that is no number leaves the default count; one beyond the
                // limit is refused rather than run for days.
                const long long parsed = strtoll(argv[i + 1], nullptr, 10);
                if (parsed > PERFTEST_MAX_ITERATIONS) {
                    printf("ERROR: option \"--perftest\" takes at most %d iterations\n", PERFTEST_MAX_ITERATIONS);
                    return leave_with(line, 1);
                }
                // A word without digits parses as 0, and perftest takes 0 as its default count.
                // Negative numbers are raised to 0 before the cast, because cutting them to 32
                // bits could give a positive count: -4294967291 would become 5.
                line.perftest_iterations = parsed < 0 ? 0 : static_cast<int>(parsed);
            }
            // Parsing ends here, so the iteration count need not be skipped, and options such as
            // -d or -i take effect only when they stand before this one.
            line.action = ENTRY_PERFTEST;
            return line;
        case OPTION_TIMERTEST:
            line.action = ENTRY_TIMERTEST;
            return line;
        case OPTION_SLEEPTEST:
            line.action = ENTRY_SLEEPTEST;
            return line;
        case OPTION_CLTEST:
            line.action = ENTRY_CLTEST;
            return line;
        }
    }
    // This can be judged only after the loop, since --tune-time may stand before or after the tune
    // option it belongs to.
    if (tune_time_given && tune_option == nullptr) {
        printf("ERROR: option \"--tune-time\" needs \"--tune\" or \"--tune-write\"\n");
        return leave_with(line, 1);
    }
    return line;
}

// The text is written by hand and not derived from option_table, so a changed option has to be
// changed in both. The same goes for the defaults it quotes: quelto.ini and the 180 seconds are
// plain text here, while parse_command_line sets the real values.
void print_usage(const char* program_name)
{
    printf("%s\n", QUELTO_VERSION);
    printf("This program is free software: you can redistribute it and/or modify it under the\n"
           "terms of the GNU General Public License, version 3 or (at your option) any later\n"
           "version (GPL-3.0-or-later). It comes with ABSOLUTELY NO WARRANTY; see the file\n"
           "LICENSE for details.\n\n\n");
    printf("Usage: %s [options]\n", program_name);
    printf("  -h|--help              display this help and exit\n"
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
           "                         specify -d before --CLtest to test the specified device\n");
}

int print_compiletime_options(const program_state* state)
{
    printf("Compiletime options\n");
    printf("  SIEVE_SIZE_LIMIT          %dkiB\n", SIEVE_SIZE_LIMIT);
    printf("  SIEVE_SIZE                %dbits\n", SIEVE_SIZE);
    printf("  SIEVE_SPLIT               %d\n", SIEVE_SPLIT);
    // Besides printing, the function checks the loaded settings against the build, so the settings
    // must have been read before the call. A minimum equal to SIEVE_SPLIT passes. The cast keeps
    // the comparison unsigned on both sides.
    if (state->config->sieve_primes_min < static_cast<uint32_t>(SIEVE_SPLIT)) {
        printf("ERROR: SIEVE_SPLIT must be <= SievePrimesMin\n");
        return 1;
    }
    printf("  MORE_CLASSES              enabled\n");
#ifdef CL_PERFORMANCE_INFO
    printf("  CL_PERFORMANCE_INFO       enabled (DEBUG option)\n");
#endif
    return 0;
}

// Brings the device up in dependency order: the session first, then what is read from it, then the
// stream buffers, and last the sieve on the host. Returns 2 when init_CL fails, 1 when the stream
// buffers fail and 0 on success. It prints the message itself, so the caller only has to pass the
// status on.
int start_device(settings* config, int device_number, device_session& session)
{
    // The kernel build can take a while; show what has been printed so far.
    fflush(stdout);
    if (init_CL(*config, device_number, session) != 0) {
        printf("init_CL(%d, %d) failed\n", config->num_streams, device_number);
        return 2;
    }
    // A GPU type set explicitly is kept. Detection needs the session that init_CL filled, and it
    // runs before the parameters are printed.
    if (config->gpu_type == GPU_AUTO) detect_gpu_type(config, session);
    print_device_parameters(config, session);
    if (init_CLstreams(session) != 0) {
        printf("ERROR: init_CLstreams (malloc buffers?) failed\n");
        return 1;
    }
    // A failure only leaves the thread where the scheduler puts it.
    if (config->sieve_cpu_mask != 0) set_current_thread_affinity(config->sieve_cpu_mask);
    // Builds the prime table, which has to exist before fit_sieve_depth can count the primes below
    // an exponent.
    sieve_setup();
    return 0;
}

// The sieve must never use a prime that is equal to or bigger than the exponent.
bool fit_sieve_depth(sieve_depth* depth, uint32_t exp, uint32_t sieve_primes_max)
{
    // The ceiling is renewed on every call, also when the result is false, so a larger exponent
    // lifts it again. sieve_primes itself is only ever lowered here: a depth of 200000 under a
    // ceiling of 5000 becomes 5000 and returns true, while a second call with the same exponent
    // returns false.
    depth->sieve_primes_upper_limit =
        static_cast<uint32_t>(primes_below_exponent(exp, static_cast<int>(sieve_primes_max)));
    if (depth->sieve_primes <= depth->sieve_primes_upper_limit) return false;
    depth->sieve_primes = depth->sieve_primes_upper_limit;
    return true;
}

// The status text s is rewritten only when the depth really changed; otherwise it stays as it was.
void limit_sieve_primes(program_state* state, sieve_depth* depth, uint32_t exp)
{
    if (fit_sieve_depth(depth, exp, state->config->sieve_primes_max)) {
        printf("WARNING: SievePrimes is too big for the current assignment, lowering to %u\n", depth->sieve_primes);
        printf("         It is not allowed to sieve primes which are equal or bigger than the \n");
        printf("         exponent itself!\n");
        set_status_text(state, 's', "%7d", static_cast<int>(depth->sieve_primes));
    }
}

// Picks the top of the next stage by starting high and stepping down, so bit_max must lie above
// stage_bit_min. With stages 1 and a range from 70 to 73, the first stage tries 73 and then lower
// tops, while a later stage starting at 71 ends at 72. With any other stages value only the kernel
// search can shorten the range. A stage of one level is returned without asking choose_kernel, so
// the caller can still receive a range that no kernel covers.
int next_stage_bit_max(uint32_t exp, int stage_bit_min, int bit_max, int stages, bool first_stage, int gpu_type)
{
    int stage_bit_max = bit_max;
    if (stages == 1) {
        if (!first_stage) stage_bit_max = stage_bit_min + 1;
        // Only the top of the stage moves, so the lower k is computed once. The loop stops at one
        // level even when that level alone exceeds STAGE_K_LIMIT, because a stage has to make
        // progress.
        const uint64_t k_min = k_for_bits(exp, stage_bit_min);
        while (stage_bit_max - stage_bit_min > 1 && k_for_bits(exp, stage_bit_max) - k_min > STAGE_K_LIMIT) stage_bit_max--;
    }
    // A range a kernel covers stays covered when its top is lowered, so the first level from the
    // top at which one is chosen ends the longest stage that can run.
    while (stage_bit_max - stage_bit_min > 1 && choose_kernel(gpu_type, stage_bit_min, stage_bit_max) == KERNEL_AUTO) {
        stage_bit_max--;
    }
    return stage_bit_max;
}

// Only prints; whether the run may go on is decided by workfile_failed. An unopenable work file or
// one without a valid assignment is therefore reported here although it does not count as a
// failure there.
void report_get_next_assignment(int result, const char* workfile)
{
    switch (result) {
    case WORKFILE_OK:
        return;
    case WORKFILE_CANT_OPEN:
        printf("ERROR: get_next_assignment(): can't open \"%s\"\n", workfile);
        return;
    case WORKFILE_NO_VALID_ASSIGNMENT:
        printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n", workfile);
        return;
    case WORKFILE_CANT_READ:
        printf("ERROR: get_next_assignment(): can't read \"%s\"\n", workfile);
        return;
    default:
        printf("ERROR: get_next_assignment(): Unknown error (%d)\n", result);
        return;
    }
}

// Clearing and modifying an assignment share these result codes, which is why each message names
// both functions. The name of the temporary file is spelled out in the message and must follow any
// change to the real one.
void report_clear_assignment(int result, const char* workfile)
{
    switch (result) {
    case WORKFILE_OK:
        return;
    case CLEAR_CANT_OPEN_WORKFILE:
        printf("ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n", workfile);
        return;
    case CLEAR_CANT_OPEN_TEMP:
        printf("ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n");
        return;
    case CLEAR_ASSIGNMENT_NOT_FOUND:
        printf("ERROR: clear_assignment() / modify_assignment(): assignment not found in \"%s\"\n", workfile);
        return;
    case CLEAR_CANT_RENAME:
        printf("ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n");
        return;
    default:
        printf("ERROR: clear_assignment() / modify_assignment(): Unknown error (%d)\n", result);
        return;
    }
}

// Takes the results of reading as well as of clearing or modifying, so the codes listed must have
// distinct values. The listed outcomes are the tolerated ones; every other value, an unknown code
// included, counts as a failure, so a newly added code is treated as one until it is listed here.
bool workfile_failed(int result)
{
    switch (result) {
    case WORKFILE_OK:
    case WORKFILE_CANT_OPEN:
    case WORKFILE_NO_VALID_ASSIGNMENT:
    case CLEAR_ASSIGNMENT_NOT_FOUND:
        return false;
    default:
        return true;
    }
}
