// The range driver: one exponent over one range of bit levels, class by class.
#include "driver/driver.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "diag/diag.h"
#include "common/program_state.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/gpu_sieve.h"
#include "pipeline/pipeline.h"
#include "platform/app_host.h"

namespace {

// The start-up test searches a narrower window than -st/-st2, so that it stays short.
constexpr uint64_t STARTUP_NARROWING_STEP = 20000000000ULL;
// A narrowed window spans three steps, so it covers 300000000000 values of k here against
// 60000000000 in the start-up test.
constexpr uint64_t NARROWING_STEP = 100000000000ULL;
// With full output the progress header is repeated this often.
constexpr int HEADER_REPEAT_CLASSES = 20;
constexpr uint64_t MS_PER_DAY = 86400000;
constexpr uint64_t MS_PER_HOUR = 3600000;
constexpr uint64_t MS_PER_MINUTE = 60000;

// tf prints the name before it has checked the kernel's family, so a number outside the table must
// still give a printable text.
const char* kernel_name(int kernel)
{
    return kernel >= 0 && kernel < KERNEL_TABLE_ROWS ? kernel_table[kernel].name : "(unknown kernel)";
}

// A bounded text that is filled piece by piece; whatever does not fit is cut off.
struct text_buffer {
    // The caller owns out, and size must be at least 1. used stays at most size - 1, which leaves
    // room for the terminating zero.
    char* out;
    size_t size;
    size_t used = 0;

    void add(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(out + used, size - used, format, args);
        va_end(args);
        if (n > 0) used = used + n < size ? used + n : size - 1;
    }
};

// "1d  2h  3m  4.005s": each larger unit appears once the time has reached it.
void add_duration(text_buffer* text, uint64_t ms)
{
    // The cast makes the argument match %llu on platforms where uint64_t is unsigned long.
    const auto value = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // 93784005 ms gives 1d 2h 3m 4.005s. Days have no modulo and can grow without limit; smaller
    // units that are zero still appear once a larger one does.
    if (ms >= MS_PER_DAY) text->add("%llud ", value(ms / MS_PER_DAY));
    if (ms >= MS_PER_HOUR) text->add("%2lluh ", value(ms / MS_PER_HOUR % 24));
    if (ms >= MS_PER_MINUTE) text->add("%2llum ", value(ms / MS_PER_MINUTE % 60));
    text->add("%2llu.%03llus", value(ms / 1000 % 60), value(ms % 1000));
}

}  // namespace

int compare_with_known_factor(const program_state* state, const class_result& result, uint32_t exp, uint64_t test_k,
                              int kernel)
{
    if (result.reported == 0) {
        printf("ERROR: selftest failed for M%u (%s)\n", exp, kernel_name(kernel));
        printf("  no factor found\n");
        return 1;
    }
    const unsigned __int128 known = static_cast<unsigned __int128>(test_k) * exp * 2 + 1;
    int matches = 0;
    for (uint32_t i = 0; i < result.kept; i++) {
        if (result.factors[i].divides && result.factors[i].q == known) matches++;
    }
    if (matches == 1) {
        if (state->mode != MODE_SELFTEST_START) printf("selftest for M%u passed (%s)!\n", exp, kernel_name(kernel));
        return 0;
    }
    printf("ERROR: selftest failed for M%u (%s)\n", exp, kernel_name(kernel));
    const std::array<uint32_t, 3> expected = factor_words(kernel, known);
    printf("  expected result: %08X %08X %08X\n", expected[0], expected[1], expected[2]);
    for (uint32_t i = 0; i < result.kept; i++) {
        const std::array<uint32_t, 3>& words = result.factors[i].words;
        printf("  reported result: %08X %08X %08X\n", words[0], words[1], words[2]);
    }
    return 2;
}

void narrow_selftest_range(int mode, uint64_t test_k, uint64_t* k_min, uint64_t* k_max)
{
    const uint64_t step = mode == MODE_SELFTEST_START ? STARTUP_NARROWING_STEP : NARROWING_STEP;
    // Above 64 bits k_for_bits gives 1 for k_max, below k_min: the unsigned difference wraps and
    // is therefore large as well.
    if (*k_max - *k_min <= 3 * step) return;
    // Rounding test_k down to a step and going one step lower puts it in the middle third of the
    // window. With a step of 20000000000 and test_k = 50000000000, base is 20000000000 and the
    // window ends at 80000000000. test_k must be at least one step, or the unsigned base wraps.
    const uint64_t base = test_k - test_k % step - step;
    if (*k_min < base) *k_min = base;
    // The second condition catches the k_max of 1, which would otherwise pass as already small
    // enough.
    if (base + 3 * step < *k_max || *k_max < *k_min) *k_max = base + 3 * step;
}

// class_counter includes the classes done before the restart, while ms covers this run alone.
void format_time_report(char* out, size_t size, uint64_t ms, uint32_t class_counter,
                        uint32_t classes_before_restart, int mode, double range_ghz_days)
{
    text_buffer text{out, size};
    text.add(classes_before_restart == 0 ? "tf(): total time spent: " : "tf(): time spent since restart:   ");
    add_duration(&text, ms);
    // A resumed range without a class left to do has no time per class to extrapolate from.
    if (classes_before_restart != 0 && class_counter > classes_before_restart) {
        text.add("\n      estimated total time spent: ");
        // Scales this run's time to all classes counted: 400000 ms for 40 new classes, with 60
        // counted in all, gives 600000 ms. Multiplying first keeps the integer division from
        // losing precision.
        add_duration(&text, ms * class_counter / (class_counter - classes_before_restart));
    }
    if (mode == MODE_NORMAL && ms > 0) text.add(" (%.2f GHz-days / day)", range_ghz_days * 86400000.0 / ms);
    text.add("\n\n");
}

class_result class_with_records(uint32_t exp, int bit_min, int bit_max, uint64_t k_start, uint64_t k_max,
                                program_state* state, sieve_depth* depth, device_session& session, int kernel,
                                batch_source& batches, double range_ghz_days)
{
    class_result result =
        tf_class(exp, bit_min, bit_max, k_start, k_max, state, depth, session, kernel, batches, range_ghz_days);
    if (result.status == 0 && report_class_factors(state, result, exp, bit_min, bit_max, kernel) == RET_ERROR) {
        result.status = RET_ERROR;
    }
    return result;
}

int tf(uint32_t exp, int bit_min, int bit_max, program_state* state, sieve_depth* depth, device_session& session,
       int test_class, uint64_t test_k, int kernel, batch_source& batches)
{
    const bool quiet = state->mode == MODE_SELFTEST_START;
    const bool normal = state->mode == MODE_NORMAL;
    const double range_ghz_days = ghz_days(exp, bit_min, bit_max);
    if (!quiet) {
        printf("Starting trial factoring M%u from 2^%d to 2^%d (%4.2fGHz-days)\n", exp, bit_min, bit_max,
               range_ghz_days);
    }
    stopwatch timer;
    timer_init(&timer);
    // The intervals of the range (checkpoint delay, add-file wait) are timed by the steady clock of
    // the stopwatch, in seconds since tf began: a wall clock set back would stop the checkpoints.
    const auto seconds_since_start = [&timer] { return timer_diff(&timer) / 1000000; };
    int64_t last_checkpoint_time = 0;
    state->class_counter = 0;

    uint64_t k_min = k_for_bits(exp, bit_min);
    uint64_t k_max = k_for_bits(exp, bit_max);
    if (!normal) narrow_selftest_range(state->mode, test_k, &k_min, &k_max);
    k_min -= k_min % CLASS_COUNT;
    if (!quiet) printf("  k_min = %" PRIu64 " - k_max = %" PRIu64 "\n", k_min, k_max);

    if (kernel == KERNEL_AUTO) {
        kernel = choose_kernel(state->config->gpu_type, bit_min, bit_max);
        if (kernel == KERNEL_AUTO) {
            printf("ERROR: No suitable kernel found for bit_min=%d, bit_max=%d.\n", bit_min, bit_max);
            return RET_ERROR;
        }
    }
    if (!quiet) printf("Using GPU kernel \"%s\"\n", kernel_name(kernel));

    int cur_class = 0;
    int last_class = CLASS_COUNT - 1;
    int factors_found = 0;
    checkpoint_details saved{};
    bool resumed = false;
    if (normal && state->config->checkpoints != 0) {
        int stored_class = 0;
        int stored_factors = 0;
        if (checkpoint_read(exp, bit_min, bit_max, &stored_class, &stored_factors, &saved) == 1) {
            resumed = true;
            printf("\nfound a valid checkpoint file!\n");
            printf("  last finished class was: %d\n", stored_class);
            printf("  found %d factor%s already\n", stored_factors, stored_factors == 1 ? "" : "s");
            if (saved.progress == CHECKPOINT_REPORTED) printf("  the range is finished and its results are written\n");
            if (saved.progress == CHECKPOINT_FINISHED) printf("  the range is finished\n");
            printf("\n");
            factors_found = stored_factors;
            cur_class = stored_class + 1;
            for (int c = 0; c < cur_class; c++) {
                if (class_needed(exp, k_min + c)) state->class_counter++;
            }
        }
    }
    // Killed after the records of the range, or stopped by a failed work-file update: only the work
    // file is left to update, and a record written again could go to a file that has been picked
    // up meanwhile.
    if (saved.progress == CHECKPOINT_REPORTED) return factors_found;
    // A range stopped after a factor's class (StopAfterFactor=2) is finished before its last class.
    if (saved.progress == CHECKPOINT_FINISHED) last_class = cur_class - 1;
    if (normal) {
        const size_t recovered = start_range_record(state, exp, bit_min, bit_max, cur_class,
                                                    resumed && saved.lists_factors ? &saved.factor_list : nullptr);
        // The record must name every factor it counts.  Factors that neither the checkpoint nor the
        // results file (moved, rotated) names can only be found again, and in which of the classes
        // done they lie is not known: all of them are redone.
        if (resumed && recovered < static_cast<size_t>(factors_found)) {
            printf("  %zu of the %d factors cannot be recovered, starting the range again at its first class\n\n",
                   static_cast<size_t>(factors_found) - recovered, factors_found);
            factors_found = 0;
            cur_class = 0;
            state->class_counter = 0;
            start_range_record(state, exp, bit_min, bit_max, 0, nullptr);
        }
    }
    // Every checkpoint keeps the factors found so far, for the range's JSON record.
    const auto save_checkpoint = [&](int last_finished_class, checkpoint_progress progress) {
        checkpoint_write(exp, bit_min, bit_max, last_finished_class, factors_found, {progress, range_factor_list()});
        app_host_checkpoint_saved();
    };
    const uint32_t classes_before_restart = state->class_counter;
    if (!normal) cur_class = last_class = test_class % CLASS_COUNT;
    int saved_class = cur_class - 1;
    int finished_class = saved_class;

    class_result last_result{};
    int header_count = 0;
    int checkpoint_countdown = state->config->checkpoints;
    int add_file_pending = 0;
    int64_t add_file_seen_at = 0;
    for (; cur_class <= last_class; cur_class++) {
        const uint64_t k_start = k_min + cur_class;
        if (!class_needed(exp, k_start)) continue;
        // A self-test that has begun runs its one class to the end; its caller asks before the next.
        if (normal && state->quit_count != 0) {
            // An interrupt that came after the last class's checkpoint decision must not cost that class.
            if (state->config->checkpoints != 0 && finished_class > saved_class) {
                save_checkpoint(finished_class, CHECKPOINT_UNDER_WAY);
            }
            if (state->config->print_mode == 1) printf("\n");
            return RET_QUIT;
        }
        if (batches.prepare_class(state, *depth, exp, k_start) != 0) return RET_ERROR;
        const bool header_due =
            header_count == 0 || (header_count % HEADER_REPEAT_CLASSES == 0 && state->config->print_mode == 0);
        if (!quiet && app_host_shows_class_table() && header_due) {
            printf("%s\n", state->config->progress_header);
        }
        state->class_counter++;
        header_count++;
        set_status_text(state, 'c', "%3u", state->class_counter);
        set_status_text(state, 'p', "%5.1f", static_cast<double>(state->class_counter * 0.104166664f));
        if (family_of_kernel(kernel) == FAMILY_NONE) {
            printf("ERROR: Unknown kernel selected (%d)!\n", kernel);
            return RET_ERROR;
        }
        // The source may prepare the next class while this one is factored.
        int next_class = cur_class + 1;
        while (next_class <= last_class && !class_needed(exp, k_min + next_class)) next_class++;
        if (gpu_sieve* device_sieve = batches.device_sieve()) {
            device_sieve->plan_next_class(normal && next_class <= last_class ? exp : 0, k_min + next_class);
        }
        last_result =
            class_with_records(exp, bit_min, bit_max, k_start, k_max, state, depth, session, kernel, batches,
                               range_ghz_days);
        if (last_result.status == RET_ERROR) {
            printf("ERROR from tf_class.\n");
            return RET_ERROR;
        }
        factors_found += static_cast<int>(last_result.reported);
        finished_class = cur_class;

        bool stop_after_this_class = false;
        if (normal) {
            const int64_t now = seconds_since_start();
            if (add_file_pending == 0) {
                add_file_pending = add_file_exists(state->config->workfile);
                add_file_seen_at = now;
            } else if (now > add_file_seen_at + ADD_FILE_DELAY_SECONDS) {
                process_add_file(state->config->workfile);
                add_file_pending = 0;
            }
            if (state->config->checkpoints != 0) {
                bool due = state->quit_count != 0;
                if (state->config->checkpoints > 1 && --checkpoint_countdown == 0) due = true;
                if (state->config->checkpoints == 1 && now - last_checkpoint_time > state->config->checkpoint_delay) {
                    due = true;
                }
                if (app_host_checkpoint_due()) due = true;
                if (due) {
                    save_checkpoint(cur_class, CHECKPOINT_UNDER_WAY);
                    saved_class = cur_class;
                    checkpoint_countdown = state->config->checkpoints;
                    last_checkpoint_time = now;
                }
            }
            app_host_class_done(static_cast<double>(state->class_counter) / CLASSES_TESTED);
            stop_after_this_class =
                state->config->stop_after_factor >= 2 && factors_found > 0 && cur_class != last_class;
        }
        // Console output into a pipe whose reader has gone is lost from now on: the run stops as
        // after a hang-up, at the next class with the checkpoint of this one.
        const bool output_pipe_closed = fflush(stdout) != 0 && errno == EPIPE;
        fflush(nullptr);
        if (normal && output_pipe_closed) {
            clearerr(stdout);
            note_stop_request(state, STOP_HANGUP);
        }
        if (stop_after_this_class) break;
    }

    if (!quiet && state->config->print_mode == 1) printf("\n");
    // The finished range is saved before its records, which the next start writes (once) if a
    // kill or a full disk comes first; once they are written, the next start only updates the
    // work file.  The caller deletes the checkpoint once the work file has let go of the range.
    const bool saving = normal && state->config->checkpoints != 0;
    if (saving) save_checkpoint(finished_class, CHECKPOINT_FINISHED);
    if (report_range_result(state, exp, bit_min, bit_max, kernel, factors_found) == RET_ERROR) return RET_ERROR;
    if (saving) save_checkpoint(finished_class, CHECKPOINT_REPORTED);
    const int result = normal ? factors_found : compare_with_known_factor(state, last_result, exp, test_k, kernel);
    if (quiet) return result;

    char report[256];
    format_time_report(report, sizeof report, static_cast<uint64_t>(timer_diff(&timer)) / 1000,
                       state->class_counter, classes_before_restart, state->mode, range_ghz_days);
    fputs(report, stdout);
    return result;
}
