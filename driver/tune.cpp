// --tune and --tune-write: the settings measured on the device by wall clock over a sample of the
// work item's classes, the table of what was measured, and the winner written into the ini file.
#include "driver/tune.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "common/params.h"
#include "common/program_state.h"
#include "diag/diag.h"
#include "driver/driver.h"
#include "driver/entry.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

// The settings of the shipped ini file, the row a user without tuning runs with.
constexpr tune_point SHIPPED_SETTINGS = {4, 3, 3, 0, 25000};
// Time kept from the search for the table, and with --tune-write for the check of the winner on a
// known factor and the write.
constexpr double TABLE_RESERVE_SECONDS = 2;
constexpr double WRITE_RESERVE_SECONDS = 12;
// About the measurements of a whole search (three pairs per candidate, the final comparison twice),
// which the sample of classes is sized for.
constexpr int EXPECTED_MEASUREMENTS = 110;
constexpr int MAX_SAMPLE_CLASSES = 16;
// A measurement stops early once it has taken this many times its share of the time box.
constexpr double MEASUREMENT_OVERRUN = 3;
// A piece of a class ends within the batch that passes its end, so a piece covers at least this
// many batches of the largest grid: the batch it overruns by then costs every point little.  The
// share of candidates a sieve leaves is above this bound at every depth (about 0.16 at 10^6 primes),
// so the batches are estimated long.
constexpr double MIN_PIECE_BATCHES = 16;
constexpr double LEAST_SURVIVING_SHARE = 0.15;
// The calibration's pieces grow by this factor while the next one still fits a measurement's share.
constexpr double CALIBRATION_GROWTH = 8;
constexpr double SECONDS_PER_DAY = 86400;

enum calibration : int {
    CALIBRATED,
    CALIBRATION_FAILED,
    CALIBRATION_STOPPED,
};

struct work_item {
    uint32_t exp;
    int bit_min;
    int bit_max;
    int kernel;
    uint64_t k_min;
    uint64_t k_max;
    double ghz_days;
    std::vector<int> classes;  // the classes that can hold a factor, in order
};

double seconds_since(const stopwatch& start)
{
    return static_cast<double>(timer_diff(&start)) * 1e-6;
}

// Runs a set-up step with its console output held back, and shows that output only when the step
// fails: the device is set up anew for many points, and the progress lines are to stay readable.
template <typename step>
int with_output_held_back(step run)
{
    fflush(stdout);
    FILE* held = tmpfile();
    const int saved = held != nullptr ? dup(fileno(stdout)) : -1;
    if (saved < 0 || dup2(fileno(held), fileno(stdout)) < 0) {
        if (saved >= 0) close(saved);
        if (held != nullptr) fclose(held);
        return run();
    }
    const int result = run();
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    if (result != 0) {
        rewind(held);
        char piece[512];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, held)) > 0) fwrite(piece, 1, n, stdout);
    }
    fclose(held);
    return result;
}

void format_point(char* out, size_t size, const tune_point& p)
{
    snprintf(out, size, "VectorSize=%-2d GridSize=%d NumStreams=%-2d SieveOnGPU=%d SievePrimes=%-7d", p.vector_size,
             p.grid_size, p.num_streams, p.sieve_on_gpu, p.sieve_primes);
}

int grid_size_of(uint32_t threads_per_grid_max)
{
    int grid_size = 0;
    while (grid_size < 4 && (THREADS_PER_GRID_BASE << grid_size) < threads_per_grid_max) grid_size++;
    return grid_size;
}

class tuner {
public:
    // The state runs on the tuner's own copy of its settings while the tuner lives.
    tuner(program_state* state, int device_number, const work_item& item, double seconds, double reserve)
        : state_(state), configured_(state->config), point_settings_(*state->config), device_number_(device_number),
          item_(item), seconds_(seconds), reserve_(reserve)
    {
        state_->config = &point_settings_;
        timer_init(&started_);
    }
    ~tuner() { state_->config = configured_; }
    tuner(const tuner&) = delete;
    tuner& operator=(const tuner&) = delete;

    // The session of the start-up, built for the point of the settings as read_config left them; a
    // point that differs from it in a device setting gets a session of its own.
    void adopt_device(const tune_point& built_for, std::unique_ptr<device_session> session)
    {
        session_ = std::move(session);
        device_ = built_for;
        device_ready_ = true;
        batches_ = make_batch_source(*session_);
    }

    // The batch source's own device objects go first; after a failed release nothing else is
    // released, and the session is dropped either way.
    void release_device()
    {
        if (session_ && batches_) {
            ::release_device(*batches_, *session_);
        } else if (session_) {
            cleanup_CL(*session_);
        }
        batches_.reset();
        session_.reset();
    }

    batch_source& batches() { return *batches_; }
    device_session& session() { return *session_; }
    sieve_depth* depth() { return &depth_; }

    // 0 with the device and the sieve set up for the point, 1 after the failure was shown.
    int apply(const tune_point& point)
    {
        const bool same_device = device_ready_ && device_.vector_size == point.vector_size &&
                                 device_.grid_size == point.grid_size && device_.num_streams == point.num_streams &&
                                 device_.sieve_on_gpu == point.sieve_on_gpu;
        if (!same_device) {
            // The build options, the buffers and the sieve's kernels all follow from these settings.
            point_settings_.vector_size = static_cast<uint32_t>(point.vector_size);
            point_settings_.threads_per_grid_max = THREADS_PER_GRID_BASE << point.grid_size;
            point_settings_.num_streams = static_cast<uint32_t>(point.num_streams);
            point_settings_.sieve_on_gpu = point.sieve_on_gpu;
            device_ready_ = false;
            // A session of its own for the point, dropped when the next point needs another.
            const int failed = with_output_held_back([this] {
                release_device();
                session_ = std::make_unique<device_session>();
                if (init_CL(point_settings_, device_number_, *session_) != 0) return 1;
                set_threads_per_grid(&point_settings_, *session_);
                return init_CLstreams(*session_);
            });
            if (failed) {
                release_device();
                return 1;
            }
            batches_ = make_batch_source(*session_);
            device_ = point;
            device_ready_ = true;
        }
        // As a run with SievePrimesAdjust=0 sieves: at this depth for every class.
        point_settings_.sieve_primes_max = static_cast<uint32_t>(point.sieve_primes);
        depth_ = {point_settings_.sieve_primes_max, point_settings_.sieve_primes_max};
        return 0;
    }

    // The time of one class (or the piece of it that is measured), 0 after a failure.
    double time_class(int sample, double piece)
    {
        const uint64_t k_start = item_.k_min + static_cast<uint64_t>(item_.classes[sample]);
        const uint64_t k_end = piece >= 1 ? item_.k_max : k_start + static_cast<uint64_t>((item_.k_max - k_start) * piece);
        stopwatch timer;
        timer_init(&timer);
        if (batches_->prepare_class(state_, depth_, item_.exp, k_start) != 0) return 0;
        const class_result result = tf_class(item_.exp, item_.bit_min, item_.bit_max, k_start, k_end, state_, &depth_, *session_,
                                             item_.kernel, *batches_, item_.ghz_days);
        if (result.status == RET_ERROR) return 0;
        found_factors_ += static_cast<int>(result.reported);
        const double seconds = seconds_since(timer);
        return seconds > 0 ? seconds : 1e-6;
    }

    // Sizes the sample so that a whole search fits the time box: classes per measurement, or a
    // piece of one class when a single class takes too long.  The time of a class is found from
    // pieces of the first sample class that grow while the next one fits a measurement's share (for
    // the benchmark's whole classes up to the whole class), so that not even the calibration runs
    // a class that does not fit the box.  CALIBRATION_FAILED when the start point fails,
    // CALIBRATION_STOPPED at a stop request.
    int calibrate(const tune_point& start, int sample_classes)
    {
        if (apply(start) != 0 || warm_up() != 0) return CALIBRATION_FAILED;
        share_ = std::max(0.1, (seconds_ - reserve_ - seconds_since(started_)) / EXPECTED_MEASUREMENTS);
        const double positions = static_cast<double>(item_.k_max - item_.k_min) / CLASS_COUNT;
        const double largest_batch = static_cast<double>(THREADS_PER_GRID_BASE << 4) / LEAST_SURVIVING_SHARE;
        min_piece_ = std::min(1.0, MIN_PIECE_BATCHES * largest_batch / positions);
        double piece = min_piece_;
        double seconds = 0;
        for (;;) {
            if (state_->quit_count != 0) return CALIBRATION_STOPPED;
            seconds = time_class(0, piece);
            if (seconds <= 0) return CALIBRATION_FAILED;
            const double next = seconds * CALIBRATION_GROWTH;
            const bool fits_share = sample_classes > 0 || next <= share_;
            const bool fits_box = seconds_since(started_) + next <= seconds_ - reserve_;
            if (piece >= 1 || !fits_share || !fits_box) break;
            piece = std::min(1.0, piece * CALIBRATION_GROWTH);
        }
        if (state_->quit_count != 0) return CALIBRATION_STOPPED;
        const double one_class = seconds / piece;
        if (sample_classes > 0) share_ = one_class * sample_classes;
        sample_classes_ = std::clamp(static_cast<int>(share_ / one_class), 1, MAX_SAMPLE_CLASSES);
        piece_ = one_class > share_ ? std::max(min_piece_, share_ / one_class) : 1;
        measured_ = start;
        if (piece_ < 1) {
            printf("One class takes about %.3gs; each measurement covers %.3g%% of a class.\n", one_class,
                   piece_ * 100);
        } else {
            printf("Each measurement covers %d of the %zu classes (about %.1fs at the ini file's settings).\n",
                   sample_classes_, item_.classes.size(), one_class * sample_classes_);
        }
        return CALIBRATED;
    }

    bool measure(tune_record& record)
    {
        if (state_->quit_count != 0) return false;
        const double elapsed = seconds_since(started_);
        // The last measurement says how long the next one takes.
        if (elapsed + last_duration_ > seconds_ - reserve_) return false;
        stopwatch timer;
        timer_init(&timer);
        char settings[128];
        format_point(settings, sizeof settings, record.point);
        printf("[%2d] %s", ++measurements_, settings);
        fflush(stdout);
        const bool new_point = !(record.point == measured_);
        if (apply(record.point) != 0 || (new_point && warm_up() != 0)) {
            record.failed = true;
            measured_ = tune_point{};
            printf(" failed, skipped\n");
            fflush(stdout);
            last_duration_ = seconds_since(timer);
            return true;
        }
        measured_ = record.point;
        double busy = 0;
        int done = 0;
        for (; done < sample_classes_; done++) {
            if (state_->quit_count != 0) return false;
            const double seconds = time_class(done * static_cast<int>(item_.classes.size()) / sample_classes_, piece_);
            if (seconds <= 0) {
                // What the failure left on the device is not to be measured again.
                device_ready_ = false;
                measured_ = tune_point{};
                record.failed = true;
                printf(" failed, skipped\n");
                fflush(stdout);
                return true;
            }
            busy += seconds;
            if (busy > MEASUREMENT_OVERRUN * share_) {
                done++;
                break;
            }
        }
        const double work = item_.ghz_days * done * piece_ / static_cast<double>(item_.classes.size());
        const double rate = work * SECONDS_PER_DAY / busy;
        record.rates.push_back(rate);
        last_duration_ = seconds_since(timer);
        const double left = std::max(0.0, seconds_ - reserve_ - seconds_since(started_));
        printf("  %8.4g GHz-days/day  %.3gs/class  (%.0fs left)\n", rate, busy / (done * piece_), left);
        fflush(stdout);
        return true;
    }

    int found_factors() const { return found_factors_; }

private:
    // The first launches of a kernel at a work size compile it for that size; one batch of the
    // first sample class is run before the clock starts.
    int warm_up()
    {
        const uint64_t k_start = item_.k_min + static_cast<uint64_t>(item_.classes[0]);
        if (batches_->prepare_class(state_, depth_, item_.exp, k_start) != 0) return 1;
        const class_result result = tf_class(item_.exp, item_.bit_min, item_.bit_max, k_start, k_start + 1, state_,
                                             &depth_, *session_, item_.kernel, *batches_, item_.ghz_days);
        return result.status == RET_ERROR ? 1 : 0;
    }

    program_state* state_;
    const settings* configured_;
    settings point_settings_;
    // The point's depth, for every class: as a run with SievePrimesAdjust=0 sieves.
    sieve_depth depth_{};
    int device_number_;
    const work_item& item_;
    double seconds_;
    double reserve_;
    stopwatch started_{};
    tune_point device_{};
    bool device_ready_ = false;
    // The session goes after the batch source that fills its streams.
    std::unique_ptr<device_session> session_;
    std::unique_ptr<batch_source> batches_;
    tune_point measured_{};
    int sample_classes_ = 1;
    double piece_ = 1;
    double min_piece_ = 1;
    double share_ = 1;
    double last_duration_ = 0;
    int measurements_ = 0;
    int found_factors_ = 0;
};

// The rows by their median, best first; a row above the winner says which comparison it lost.
void print_rows(std::vector<tune_record> rows, const tune_point& winner, const tune_point& runner_up,
                const tune_point& ini_point, const tune_point& shipped)
{
    std::stable_sort(rows.begin(), rows.end(),
                     [](const tune_record& a, const tune_record& b) { return a.rate() > b.rate(); });
    double winner_rate = -1;
    for (const tune_record& row : rows) {
        if (row.point == winner) winner_rate = row.rate();
    }
    printf("  VectorSize GridSize NumStreams SieveOnGPU SievePrimes  GHz-days/day  spread  runs\n");
    for (const tune_record& row : rows) {
        const tune_point& p = row.point;
        printf("  %10d %8d %10d %10d %11d", p.vector_size, p.grid_size, p.num_streams, p.sieve_on_gpu, p.sieve_primes);
        if (row.failed || row.rates.empty()) {
            printf("  %12s\n", row.failed ? "failed" : "-");
            continue;
        }
        std::string marks;
        if (p == winner) marks += "  winner";
        if (p == runner_up && !(p == winner)) marks += "  runner-up";
        if (p == shipped) marks += "  default";
        if (p == ini_point && !(p == shipped)) marks += "  ini file";
        if (!(p == winner) && row.rate() > winner_rate) {
            char lost[96];
            if (row.lost == LOSS_ROUNDS) {
                snprintf(lost, sizeof lost, "  lost side by side (%.2f of the winner there)", row.lost_share);
            } else if (row.lost == LOSS_PAIRS) {
                snprintf(lost, sizeof lost, "  lost in pairs (%.2f of the best point then)", row.lost_share);
            } else {
                snprintf(lost, sizeof lost, "  not compared with the winner side by side");
            }
            marks += lost;
        }
        printf("  %12.4g  %5.1f%%  %4zu%s\n", row.rate(), row.spread() * 100, row.rates.size(), marks.c_str());
    }
}

// Every point with the median of all its runs, and first the last comparison, whose rounds were
// measured side by side and so decide.
void print_table(const tune_outcome& outcome, const tune_point& ini_point, const work_item& item)
{
    printf("\nMeasured for M%u from 2^%d to 2^%d (%s), GHz-days/day by wall clock.\n", item.exp, item.bit_min,
           item.bit_max, kernel_table[item.kernel].name);
    print_tune_tables(outcome, ini_point, SHIPPED_SETTINGS);
}

const tune_record* record_of(const std::vector<tune_record>& records, const tune_point& point)
{
    for (const tune_record& record : records) {
        if (record.point == point) return &record;
    }
    return nullptr;
}

// A known factor whose bit level the work item's kernel runs, the work item's own level first.
const selftest_case* known_factor_for(const work_item& item, int gpu_type)
{
    const selftest_case* found = nullptr;
    for (const selftest_case& row : selftest_table) {
        const int level = static_cast<int>(row.bit_level);
        if (choose_kernel(gpu_type, level, level + 1) != item.kernel) continue;
        if (level >= item.bit_min && level < item.bit_max) return &row;
        if (found == nullptr) found = &row;
    }
    return found;
}

// 0 when the winner finds a known factor on this device with the work item's kernel.
int check_winner(program_state* state, tuner* run, const tune_point& winner, const work_item& item)
{
    const selftest_case* row = known_factor_for(item, state->config->gpu_type);
    if (row == nullptr) {
        printf("ERROR: no known factor of the self-test is found by %s; the winner cannot be checked\n",
               kernel_table[item.kernel].name);
        return 1;
    }
    if (run->apply(winner) != 0) return 1;
    selftest_prepare_case(state, run->depth(), *row);
    const uint64_t k = row->k;
    const int result = tf(row->exp, static_cast<int>(row->bit_level), static_cast<int>(row->bit_level) + 1, state,
                          run->depth(), run->session(), static_cast<int>(k % CLASS_COUNT), k, item.kernel, run->batches());
    if (result != 0) {
        printf("ERROR: with the winner the known factor of M%u (k=%llu) was not found; nothing is written\n",
               row->exp, static_cast<unsigned long long>(k));
        return 1;
    }
    printf("The winner finds the known factor of M%u at 2^%u (k=%llu) with %s.\n", row->exp, row->bit_level,
           static_cast<unsigned long long>(k), kernel_table[item.kernel].name);
    return 0;
}

// The exit status: 0 also when a stop request ended the wait for the ini file's lock.
int write_winner(const program_state* state, const tune_point& winner)
{
    const char* inifile = state->config->inifile;
    const ini_setting settings[] = {
        {"VectorSize", winner.vector_size}, {"GridSize", winner.grid_size},     {"NumStreams", winner.num_streams},
        {"SieveOnGPU", winner.sieve_on_gpu}, {"SievePrimes", winner.sieve_primes},
    };
    const int written = write_ini_settings(inifile, settings, sizeof settings / sizeof settings[0], &state->quit_count);
    if (written == INI_WRITE_STOPPED) {
        printf("Interrupted while waiting for the lock of \"%s\": nothing written to it.\n", inifile);
        return 0;
    }
    if (written != 0) return 1;
    printf("Written to \"%s\": VectorSize=%d GridSize=%d NumStreams=%d SieveOnGPU=%d SievePrimes=%d\n", inifile,
           winner.vector_size, winner.grid_size, winner.num_streams, winner.sieve_on_gpu, winner.sieve_primes);
    return 0;
}

}  // namespace

std::string confidence_text(const tune_confidence& confidence)
{
    char text[256];
    if (!confidence.compared) {
        snprintf(text, sizeof text, "not sure, no final comparison side by side decided it");
    } else {
        snprintf(text, sizeof text, "%s, ahead of the runner-up in %d of %d rounds side by side, by %.1f%% against a spread of %.0f%%%s",
                 confidence.sure ? "sure" : "not sure", confidence.rounds_ahead, confidence.rounds,
                 confidence.lead * 100, confidence.spread * 100,
                 confidence.sure ? "" : "; the two are about as fast here, and a longer --tune-time measures more rounds");
    }
    return text;
}

void print_tune_tables(const tune_outcome& outcome, const tune_point& ini_point, const tune_point& shipped)
{
    const tune_confidence confidence = confidence_of(outcome);
    const tune_point runner_up = confidence.compared ? confidence.runner_up : outcome.winner;
    if (!outcome.comparison.empty()) {
        printf("The final comparison, in alternating rounds (the median of its rounds):\n");
        print_rows(outcome.comparison, outcome.winner, runner_up, ini_point, shipped);
        printf("How sure the choice is: %s.\n\n", confidence_text(confidence).c_str());
    }
    printf("Every point measured (the median of all its runs, taken at different times):\n");
    print_rows(outcome.records, outcome.winner, runner_up, ini_point, shipped);
}

tune_limits tune_limits_of(const program_state* state, uint32_t exp)
{
    const int below_exponent = primes_below_exponent(exp, PRIME_TABLE_SIZE);
    return {
        static_cast<int>(state->config->sieve_primes_min),
        std::min(below_exponent, accepted_sieve_primes_max(state->config->inifile, state->config->sieve_primes_min)),
        widest_vector_size(state->config->gpu_type)};
}

namespace {

// Start-up as for a run, without the self-test.  The exit status, or -1 to go on.
int start_up(settings* config, program_state* state, int device_number, device_session& session)
{
    printf("%s (%dbit build)\n\n", QUELTO_VERSION, static_cast<int>(sizeof(void*) * 8));
    if (read_config(config, state) != 0 || print_compiletime_options(state) != 0) return 1;
    const int device_failed = start_device(config, device_number, session);
    return device_failed != 0 ? device_failed : -1;
}

// The work item, its first stage as a run would cut it; 1 after a message when no kernel runs it.
int choose_work_item(program_state* state, const tune_request& request, work_item* item)
{
    item->exp = request.exp;
    item->bit_min = request.bit_min;
    item->bit_max = request.bit_max;
    const char* source = "from the command line";
    if (request.from_workfile) {
        char key[ASSIGNMENT_KEY_LEN];
        const char* workfile = state->config->workfile;
        if (get_next_assignment(workfile, &item->exp, &item->bit_min, &item->bit_max, key, sizeof key) == 0) {
            source = "the first assignment of the work file";
        } else {
            item->exp = TUNE_TYPICAL_EXP;
            item->bit_min = TUNE_TYPICAL_BIT_MIN;
            item->bit_max = TUNE_TYPICAL_BIT_MAX;
            source = "a typical assignment, as the work file has none";
        }
    }
    item->bit_max = next_stage_bit_max(item->exp, item->bit_min, item->bit_max, state->config->stages, true,
                                       state->config->gpu_type);
    item->kernel = choose_kernel(state->config->gpu_type, item->bit_min, item->bit_max);
    if (item->kernel == KERNEL_AUTO) {
        printf("ERROR: no kernel runs M%u from 2^%d to 2^%d on this device; nothing to tune\n", item->exp,
               item->bit_min, item->bit_max);
        return 1;
    }
    item->k_min = k_for_bits(item->exp, item->bit_min);
    item->k_max = k_for_bits(item->exp, item->bit_max);
    item->k_min -= item->k_min % CLASS_COUNT;
    item->ghz_days = ghz_days(item->exp, item->bit_min, item->bit_max);
    for (int c = 0; c < CLASS_COUNT; c++) {
        if (class_needed(item->exp, item->k_min + static_cast<uint64_t>(c))) item->classes.push_back(c);
    }
    printf("\nTuning for M%u from 2^%d to 2^%d (%s) with %s.\n", item->exp, item->bit_min, item->bit_max, source,
           kernel_table[item->kernel].name);
    fflush(stdout);
    return 0;
}

// What a tune run and the benchmark share: start-up, the work item, the limits of the sieve depth
// and the device's first point; then the body measures.  The exit status.
using session_body = std::function<int(tuner& run, const work_item& item, const tune_point& ini_point,
                                       const tune_limits& limits)>;
int with_session(settings* config, program_state* state, int device_number, const tune_request& request,
                 int sample_classes, const session_body& body)
{
    stopwatch started;
    timer_init(&started);
    auto session = std::make_unique<device_session>();
    const int status = start_up(config, state, device_number, *session);
    if (status >= 0) return status;
    // The quiet mode: no status lines, and nothing goes to the results, work or checkpoint files.
    // From the line that names the work item on, a first stop request ends the run in order.
    state->mode = MODE_SELFTEST_START;
    install_interrupt_handler(state);
    // Found out now rather than after minutes of measuring.
    if (request.write && ini_file_writable(state->config->inifile) != 0) return 1;
    work_item item{};
    if (choose_work_item(state, request, &item) != 0) return 1;

    const tune_limits limits = tune_limits_of(state, item.exp);
    tune_point ini_point = {static_cast<int>(state->config->vector_size),
                            grid_size_of(state->config->threads_per_grid_max),
                            static_cast<int>(state->config->num_streams), state->config->sieve_on_gpu,
                            static_cast<int>(state->config->sieve_primes)};
    const tune_point started_with = ini_point;
    ini_point.sieve_primes = std::clamp(ini_point.sieve_primes, limits.sieve_primes_min, limits.sieve_primes_max);
    if (limits.vector_size_max < 16) {
        printf("VectorSize above %d is not tried: the kernels spill registers to memory there on %s GPUs.\n",
               limits.vector_size_max, gpu_type_table[state->config->gpu_type].name);
        ini_point.vector_size = std::min(ini_point.vector_size, limits.vector_size_max);
    }

    config->sieve_primes_adjust = 0;
    const double reserve = request.write ? WRITE_RESERVE_SECONDS : TABLE_RESERVE_SECONDS;
    tuner run(state, device_number, item, request.seconds - seconds_since(started), reserve);
    run.adopt_device(started_with, std::move(session));
    const int calibrated = run.calibrate(ini_point, sample_classes);
    if (calibrated == CALIBRATION_STOPPED) {
        printf("Interrupted before the first measurement%s.\n", request.write ? "; nothing written" : "");
        run.release_device();
        sieve_release();
        return 0;
    }
    if (calibrated != CALIBRATED) {
        printf("ERROR: the ini file's settings fail on this device; nothing to compare with\n");
        return 1;
    }
    const int result = body(run, item, ini_point, limits);
    run.release_device();
    sieve_release();
    printf("%.0fs in all\n", seconds_since(started));
    return result;
}

int search_and_report(program_state* state, const tune_request& request, tuner& run, const work_item& item,
                      const tune_point& ini_point, const tune_limits& limits)
{
    const tune_outcome outcome = tune_search(ini_point, limits, {SHIPPED_SETTINGS},
                                             [&run](tune_record& record) { return run.measure(record); });
    print_table(outcome, ini_point, item);

    const bool interrupted = state->quit_count != 0;
    // The rates of the final comparison when there was one: measured side by side.
    const std::vector<tune_record>& rates = outcome.comparison.empty() ? outcome.records : outcome.comparison;
    const tune_record* winner = record_of(rates, outcome.winner);
    const tune_record* shipped = record_of(rates, SHIPPED_SETTINGS);
    if (!outcome.complete) {
        printf(interrupted ? "\nInterrupted: the search was stopped before its end.\n"
                           : "\nThe time box ended the search; the best point measured so far wins.\n");
    }
    if (winner != nullptr && winner->rate() > 0) {
        char settings[128];
        format_point(settings, sizeof settings, outcome.winner);
        printf("\nWinner: %s %.4g GHz-days/day", settings, winner->rate());
        if (shipped != nullptr && shipped->rate() > 0) printf(", %.2f times the default", winner->rate() / shipped->rate());
        printf("\nHow sure the choice is: %s.\n", confidence_text(confidence_of(outcome)).c_str());
    }
    if (run.found_factors() > 0) printf("(The measured classes hold %d factor(s); they are not recorded.)\n", run.found_factors());
    if (!request.write) return 0;
    if (interrupted) {
        printf("Nothing written to \"%s\".\n", state->config->inifile);
        return 0;
    }
    if (winner == nullptr || winner->rate() <= 0) {
        printf("ERROR: no setting could be measured; nothing written to \"%s\"\n", state->config->inifile);
        return 1;
    }
    if (check_winner(state, &run, outcome.winner, item) != 0) return 1;
    if (state->quit_count != 0) {
        printf("Interrupted: nothing written to \"%s\".\n", state->config->inifile);
        return 0;
    }
    return write_winner(state, outcome.winner);
}

}  // namespace

int tune(settings* config, program_state* state, int device_number, const tune_request& request)
{
    return with_session(config, state, device_number, request, 0,
                        [&](tuner& run, const work_item& item, const tune_point& ini_point, const tune_limits& limits) {
                            printf("Time box %ds; Ctrl-C stops the measurements%s.\n", request.seconds,
                                   request.write ? " and nothing is written" : "");
                            return search_and_report(state, request, run, item, ini_point, limits);
                        });
}

int tune_session(settings* config, program_state* state, int device_number, const tune_request& request,
                 int sample_classes, const std::function<int(const tune_measure& measure)>& body)
{
    return with_session(config, state, device_number, request, sample_classes,
                        [&](tuner& run, const work_item&, const tune_point&, const tune_limits&) {
                            return body([&run](tune_record& record) { return run.measure(record); });
                        });
}
