// The program: command line, start-up, self-test and the loop over assignments and their stages.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "diag/diag.h"
#include "driver/driver.h"
#include "driver/entry.h"
#include "driver/tune.h"
#include "common/params.h"
#include "common/program_state.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/pipeline.h"
#include "platform/app_host.h"
#include "sieve/sieve.h"

namespace {

constexpr int GO_ON = -1;

// Replaces a file name of the settings by the name the host gives the file; 0, or 1 after a
// message when that name is longer than max_chars.
int resolve_file_name(char* name, size_t max_chars)
{
    const std::string physical = app_file_name(name);
    if (physical.size() > max_chars) {
        printf("ERROR: the file name \"%s\" that \"%s\" stands for is too long\n", physical.c_str(), name);
        return 1;
    }
    snprintf(name, max_chars + 1, "%s", physical.c_str());
    return 0;
}

// Brings up configuration, device, buffers and prime table, and runs the self-test.
// GO_ON when the assignment loop is to follow, else the exit status.
int start_up(settings* config, program_state* state, int device_number, device_session& session,
             std::unique_ptr<batch_source>& batches)
{
    printf("%s (%dbit build)\n\n", QUELTO_VERSION, static_cast<int>(sizeof(void*) * 8));
    if (resolve_file_name(config->inifile, FILE_NAME_CHARS) != 0) return 1;
    if (read_config(config, state) != 0) return 1;
    if (resolve_file_name(config->workfile, WORKFILE_NAME_CHARS) != 0) return 1;
    if (resolve_file_name(config->resultsfile, FILE_NAME_CHARS) != 0) return 1;
    if (strcmp(config->jsonresultsfile, JSON_RESULTS_OFF) != 0 &&
        resolve_file_name(config->jsonresultsfile, FILE_NAME_CHARS) != 0) {
        return 1;
    }
    if (print_compiletime_options(state) != 0) return 1;
    if (state->mode == MODE_NORMAL && check_result_files(state) != 0) return 1;

    const int device_failed = start_device(config, app_host_device_number(device_number), session);
    if (device_failed != 0) return device_failed;
    batches = make_batch_source(session);

    if (state->mode == MODE_SELFTEST_HALF || state->mode == MODE_SELFTEST_ALL) {
        // A first interrupt ends a self-test as it ends a run: with status 0.
        const int result = selftest(state, session, state->mode, *batches);
        const bool failed = result != 0 && result != RET_QUIT;
        if (failed) printf("Error exit as selftest failed\n");
        release_device(*batches, session);
        sieve_release();
        return failed ? 1 : 0;
    }
    state->mode = MODE_SELFTEST_START;
    printf("running a simple selftest ...\n");
    fflush(stdout);
    // Interrupted, the test leaves quit_count set, and the assignment loop stops before its first stage.
    const int result = selftest(state, session, MODE_SELFTEST_START, *batches);
    if (result != 0 && result != RET_QUIT) return 1;
    state->mode = MODE_NORMAL;
    install_interrupt_handler(state);
    return GO_ON;
}

// The work still to do in GHz-days, for the host's fraction done: the work file's ranges, or the
// rest of the -tf range.
double work_left(const program_state* state, const command_line& line, uint32_t exp, int bit_min, int bit_max)
{
    if (!line.from_workfile) return ghz_days(exp, bit_min, bit_max);
    double left = 0;
    for (const work_range& range : work_file_ranges(state->config->workfile)) {
        left += ghz_days(range.exp, range.bit_min, range.bit_max);
    }
    return left;
}

// Works through the -tf assignment or the work file's assignments, stage after stage, until the
// work is done, the work file cannot be read or updated, or an interrupt stops it; returns the
// exit status, 1 when the work file failed.  A line that another process has taken from the work
// file meanwhile is passed over for the next one.
int run_assignments(program_state* state, const command_line& line, device_session& session, batch_source& batches)
{
    int last_update = line.from_workfile ? -1 : 0;
    uint32_t exp = line.exp;
    int bit_min = line.bit_min;
    int bit_max = line.bit_max;
    bool stopped = false;
    // The numbers of the line last reported as not found, while it is the last one worked on.
    std::array<long long, 3> gone_line{-1, -1, -1};
    // In GHz-days once the first stage has begun; 0 when the host takes no fraction done.
    double whole_work = -1;
    state->assignment_key[0] = '\0';
    // The sieve depth goes on from one assignment to the next, lowered only for a smaller exponent.
    sieve_depth depth{state->config->sieve_primes, state->config->sieve_primes_max};
    do {
        if (line.from_workfile) {
            last_update = get_next_assignment(state->config->workfile, &exp, &bit_min, &bit_max, state->assignment_key,
                                              sizeof state->assignment_key);
            report_get_next_assignment(last_update, state->config->workfile);
            if (last_update != 0) break;
            // The line not found is the next one again: clearing it fails where reading it works,
            // and going on would redo its range for ever.
            if (gone_line == std::array<long long, 3>{exp, bit_min, bit_max}) break;
        }
        printf("got assignment: exp=%u bit_min=%d bit_max=%d\n", exp, bit_min, bit_max);
        set_status_text(state, 'M', "%-10u", exp);
        limit_sieve_primes(state, &depth, exp);

        for (int stage_bit_min = bit_min; stage_bit_min < bit_max;) {
            if (state->quit_count != 0) break;
            int stage_bit_max = next_stage_bit_max(exp, stage_bit_min, bit_max, state->config->stages,
                                                   stage_bit_min == bit_min, state->config->gpu_type);
            set_status_text(state, 'l', "%2d", stage_bit_min);
            set_status_text(state, 'u', "%2d", stage_bit_max);
            if (whole_work != 0) {
                const double left = work_left(state, line, exp, stage_bit_min, bit_max);
                if (whole_work < 0) whole_work = app_host_whole_work(left);
                if (whole_work > 0) {
                    app_host_range_started((whole_work - left) / whole_work,
                                           ghz_days(exp, stage_bit_min, stage_bit_max) / whole_work);
                }
            }
            const int result = tf(exp, stage_bit_min, stage_bit_max, state, &depth, session, 0, 0, 0, batches);
            if (result == RET_ERROR) return 1;
            // tf has saved its checkpoint; the work file keeps the line as it is.
            if (result == RET_QUIT) {
                stopped = true;
                break;
            }
            if (state->config->stop_after_factor != 0 && result > 0) stage_bit_max = bit_max;
            if (line.from_workfile) {
                last_update = clear_assignment(state->config->workfile, state->assignment_key, exp, stage_bit_min,
                                               bit_max, stage_bit_max == bit_max ? 0 : stage_bit_max);
                report_clear_assignment(last_update, state->config->workfile);
                // The checkpoint stays, so that the next start finishes at once what is done.
                if (workfile_failed(last_update)) break;
            }
            // Only now may the checkpoint go: killed while the work file still holds the finished
            // range, the next run resumes at the range's end instead of redoing all of it.
            if (state->config->checkpoints != 0 &&
                (last_update == WORKFILE_OK || last_update == CLEAR_ASSIGNMENT_NOT_FOUND)) {
                checkpoint_delete(exp);
            }
            // Another process has taken the line, and with it what is left of the assignment.
            if (last_update == CLEAR_ASSIGNMENT_NOT_FOUND) {
                gone_line = {exp, stage_bit_min, bit_max};
                break;
            }
            gone_line = {-1, -1, -1};
            stage_bit_min = stage_bit_max;
        }
        if (workfile_failed(last_update)) break;
    } while (line.from_workfile && !stopped && state->quit_count == 0);

    release_device(batches, session);
    sieve_release();
    return workfile_failed(last_update) ? 1 : 0;
}

// The program between the host's start and its finish: the exit status.
int run_program(program_state* state, int argc, char** argv)
{
    // Filled from the command line, the configuration file and the device; the run only reads them.
    settings config{};
    state->config = &config;
    const command_line line = parse_command_line(argc, argv, &config, state);
    switch (line.action) {
    case ENTRY_EXIT:
        return line.exit_status;
    case ENTRY_PERFTEST: {
        read_config(&config, state);
        // The sieve measurements need no device; perftest itself checks for its buffers.
        device_session session;
        init_CL(config, line.device_number, session);
        // A first interrupt ends the sieve passes early, a second the process.
        install_interrupt_handler(state);
        return perftest(state, line.perftest_iterations, session);
    }
    case ENTRY_TIMERTEST:
        timertest();
        return 0;
    case ENTRY_SLEEPTEST:
        sleeptest();
        return 0;
    case ENTRY_CLTEST: {
        read_config(&config, state);
        device_session session;
        CLtest(config, line.device_number, session);
        return 0;
    }
    case ENTRY_TUNE:
        return tune(&config, state, line.device_number,
                    tune_request{line.tune_write, line.from_workfile, line.exp, line.bit_min, line.bit_max,
                                 line.tune_seconds});
    case ENTRY_RUN:
        break;
    }
    device_session session;
    // Chosen in start_up, once the settings are read; it goes before the session it fills.
    std::unique_ptr<batch_source> batches;
    const int started = start_up(&config, state, line.device_number, session, batches);
    if (started != GO_ON) return started;
    return run_assignments(state, line, session, *batches);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before the OpenCL runtime and the host start threads, which must not take the stop signals.
    if (take_stop_requests() != 0) {
        fprintf(stderr, "WARNING: cannot receive stop requests, Ctrl-C ends the program at once\n");
    }
    if (app_host_start(&argc, argv) != 0) return 1;
    // Static: the thread that receives the stop requests keeps its address until the process ends.
    static program_state state;
    const int status = run_program(&state, argc, argv);
    return app_host_finish(status, state.quit_count != 0);
}
