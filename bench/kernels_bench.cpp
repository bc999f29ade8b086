// Throughput of the factoring kernels on the OpenCL device, beside the same test in native
// scalar code on the host's cores, on the same full batches of sieved candidates.
//
//   kernels_bench [-d device] [-k kernel,...] [-v sizes] [-s seconds] [-f kernel_file] [--all-cores]
//
// Run it from the build directory, where the build keeps a copy of quelto_Kernels.cl.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gmp.h>
#include <thread>
#include <vector>

#include "bench/native_tf.h"
#include "diag/diag.h"
#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"
#include "opencl/device_layer.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

constexpr uint32_t BENCH_EXP = 66362159;
constexpr uint32_t GRID_SIZE = 3;
constexpr uint32_t BATCH_SIZE = THREADS_PER_GRID_BASE << GRID_SIZE;
// The configuration's default sieve depth, so that the candidates are those of a default run.
constexpr uint32_t BENCH_SIEVE_PRIMES = 25000;
// Two launches in flight keep the device busy while the host collects the previous one.
constexpr uint32_t BENCH_STREAMS = 2;
// A shared machine: the native side and the CPU device use this many cores unless --all-cores.
constexpr unsigned SHARED_MACHINE_THREADS = 8;
// Device and native runs alternate in this many slices per measurement, so that a change in the
// machine's load hits both sides alike.
constexpr int SLICES = 2;
// The native code checks for the end of its time slice after every group of this many candidates.
constexpr size_t NATIVE_GROUP = 256;
constexpr int GMP_SAMPLES_PER_BATCH = 4096;
constexpr int DEFAULT_DEVICE = 11;
constexpr double DEFAULT_SECONDS = 2.0;

// Each factoring kernel of the kernel file at its typical bit level.
struct bench_kernel {
    int id;
    int bit_min;
    int bit_max;
};
const std::vector<bench_kernel> bench_kernels = [] {
    std::vector<bench_kernel> kernels;
    for (const kernel_description& k : kernel_descriptions) {
        if (kernel_in_kernel_file(k)) kernels.push_back({k.id, k.typical_bit_level, k.typical_bit_level + 1});
    }
    return kernels;
}();
constexpr std::array<uint32_t, 5> all_vector_sizes = {1, 2, 4, 8, 16};

// One full batch of a class of the level: k = k_base + 4620 * k_tab[i], every q inside the level.
struct candidate_batch {
    uint64_t k_base;
    std::vector<uint32_t> k_tab;
    uint32_t distinct;          // entries before the list repeats (a class of a narrow level is short)
    double survivor_fraction;   // of the class's positions that pass the sieve
    uint32_t factors;           // native count over the batch
    double range_ghz_days;
    double range_candidates;    // the candidates a run over the whole level tests
};

struct options {
    int device_number = DEFAULT_DEVICE;
    std::vector<int> kernels;
    std::vector<uint32_t> vector_sizes;
    double seconds = DEFAULT_SECONDS;
    const char* kernel_file = nullptr;
    bool all_cores = false;
};

struct rate_sample {
    uint64_t candidates = 0;
    int64_t wall_us = 0;
    double cpu_seconds = 0;
};

struct table_row {
    int kernel;
    uint32_t vector_size;
    rate_sample device;
    rate_sample native;
};

double millions_per_second(const rate_sample& s)
{
    return s.wall_us > 0 ? static_cast<double>(s.candidates) / static_cast<double>(s.wall_us) : 0.0;
}

double millions_per_cpu_second(const rate_sample& s)
{
    return s.cpu_seconds > 0 ? static_cast<double>(s.candidates) / s.cpu_seconds / 1e6 : 0.0;
}

double ghz_days_per_day(const rate_sample& s, const candidate_batch& batch)
{
    return batch.range_ghz_days * 86400.0 * millions_per_second(s) * 1e6 / batch.range_candidates;
}

int kernel_index(int id)
{
    for (size_t i = 0; i < bench_kernels.size(); i++) {
        if (bench_kernels[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

int kernel_id_named(const char* name, size_t length)
{
    for (const bench_kernel& k : bench_kernels) {
        const char* known = kernel_table[k.id].name;
        if (strlen(known) == length && strncmp(known, name, length) == 0) return k.id;
    }
    return -1;
}

void print_usage()
{
    printf("usage: kernels_bench [options]   (run in the directory that holds quelto_Kernels.cl)\n"
           "  -d <n>          OpenCL device number as the program's -d (default %d)\n"
           "  -k <a,b,...>    kernels by name (default: all factoring kernels)\n"
           "  -v <a,b,...>    VectorSizes among 1, 2, 4, 8, 16 (default: all)\n"
           "  -s <seconds>    time per measurement, device and native each (default %.1f)\n"
           "  -f <file>       kernel file instead of quelto_Kernels.cl\n"
           "  --all-cores     native threads and CPU device on every core (default: at most %u)\n",
           DEFAULT_DEVICE, DEFAULT_SECONDS, SHARED_MACHINE_THREADS);
}

// Splits "a,b,c" and hands each item to take; 0, or 1 when take refuses one.
template <typename Take>
int for_each_item(const char* list, Take take)
{
    while (*list) {
        const char* end = strchr(list, ',');
        const size_t length = end ? static_cast<size_t>(end - list) : strlen(list);
        if (take(list, length)) return 1;
        list += length + (end ? 1 : 0);
    }
    return 0;
}

// "-k quelto_cl_63,barrett15_75 -v 4,8 -s 3": 0 with the options filled in, 1 after a message.
int parse_options(int argc, char** argv, options* out)
{
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(arg, "--all-cores") == 0) {
            out->all_cores = true;
            continue;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0 || !value) {
            print_usage();
            return 1;
        }
        i++;
        if (strcmp(arg, "-d") == 0) {
            out->device_number = atoi(value);
        } else if (strcmp(arg, "-s") == 0) {
            out->seconds = atof(value);
            if (out->seconds <= 0) {
                fprintf(stderr, "-s needs a positive number of seconds\n");
                return 1;
            }
        } else if (strcmp(arg, "-f") == 0) {
            out->kernel_file = value;
        } else if (strcmp(arg, "-k") == 0) {
            const int failed = for_each_item(value, [out](const char* name, size_t length) {
                const int id = kernel_id_named(name, length);
                if (id < 0) fprintf(stderr, "unknown factoring kernel \"%.*s\"\n", static_cast<int>(length), name);
                else out->kernels.push_back(id);
                return id < 0;
            });
            if (failed) return 1;
        } else if (strcmp(arg, "-v") == 0) {
            const int failed = for_each_item(value, [out](const char* item, size_t) {
                const uint32_t size = static_cast<uint32_t>(atoi(item));
                const bool known =
                    std::find(all_vector_sizes.begin(), all_vector_sizes.end(), size) != all_vector_sizes.end();
                if (!known) fprintf(stderr, "VectorSize must be 1, 2, 4, 8 or 16\n");
                else out->vector_sizes.push_back(size);
                return !known;
            });
            if (failed) return 1;
        } else {
            print_usage();
            return 1;
        }
    }
    if (out->kernels.empty()) {
        for (const bench_kernel& k : bench_kernels) out->kernels.push_back(k.id);
    }
    if (out->vector_sizes.empty()) out->vector_sizes.assign(all_vector_sizes.begin(), all_vector_sizes.end());
    return 0;
}

// The first class of the level that can hold factors, sieved as a default run sieves it; when the
// class holds fewer candidates in the level than a batch, the list repeats them.
candidate_batch prepare_batch(const bench_kernel& level)
{
    const uint64_t k_below = k_for_bits(BENCH_EXP, level.bit_min);  // q(k) >= 2^bit_min iff k > k_below
    const uint64_t k_last = k_for_bits(BENCH_EXP, level.bit_max);   // q(k) < 2^bit_max iff k <= k_last
    uint64_t k_class = (k_below + CLASS_COUNT) / CLASS_COUNT * CLASS_COUNT;
    while (!class_needed(BENCH_EXP, k_class)) k_class++;
    cpu_sieve sieve;
    sieve.Init_class(BENCH_EXP, k_class, BENCH_SIEVE_PRIMES);
    std::vector<uint32_t> sieved(BATCH_SIZE);
    sieve.sieve_fill_ktab(BATCH_SIZE, sieved.data(), BENCH_SIEVE_PRIMES);

    candidate_batch batch;
    batch.k_base = k_class;
    batch.survivor_fraction = static_cast<double>(BATCH_SIZE) / (static_cast<double>(sieved.back()) + 1);
    for (uint32_t offset : sieved) {
        const uint64_t k = k_class + uint64_t{CLASS_COUNT} * offset;
        if (k > k_below && k <= k_last) batch.k_tab.push_back(offset);
    }
    batch.distinct = static_cast<uint32_t>(batch.k_tab.size());
    for (uint32_t i = batch.distinct; i < BATCH_SIZE; i++) batch.k_tab.push_back(batch.k_tab[i % batch.distinct]);
    batch.factors = native_count_factors(batch.k_base, batch.k_tab.data(), 0, BATCH_SIZE, BENCH_EXP);
    batch.range_ghz_days = ghz_days(BENCH_EXP, level.bit_min, level.bit_max);
    batch.range_candidates = static_cast<double>(k_last - k_below) * CLASSES_TESTED / CLASS_COUNT *
                             batch.survivor_fraction;
    return batch;
}

native_u128 gmp_residue(native_u128 q, uint32_t exp)
{
    mpz_t modulus, base, residue;
    mpz_inits(modulus, base, residue, nullptr);
    const uint64_t words[2] = {static_cast<uint64_t>(q), static_cast<uint64_t>(q >> 64)};
    mpz_import(modulus, 2, -1, sizeof(uint64_t), 0, 0, words);
    mpz_set_ui(base, 2);
    mpz_powm_ui(residue, base, exp, modulus);
    uint64_t out[2] = {0, 0};
    mpz_export(out, nullptr, -1, sizeof(uint64_t), 0, 0, residue);
    mpz_clears(modulus, base, residue, nullptr);
    return (native_u128{out[1]} << 64) | out[0];
}

void print_u128(const char* label, native_u128 value)
{
    printf("%s %016llx%016llx", label, static_cast<unsigned long long>(value >> 64),
           static_cast<unsigned long long>(value));
}

// Each group of NATIVE_LANES moduli through both limb variants that apply, against GMP.
// Returns the number of mismatches, each printed.
int check_native_group(const native_u128* q, uint32_t exp)
{
    native_u128 two_limbs[NATIVE_LANES];
    native_tf::residues_two_limbs<NATIVE_LANES>(q, exp, two_limbs);
    native_u128 dispatched[NATIVE_LANES];
    native_tf::residues<NATIVE_LANES>(q, exp, dispatched);
    int mismatches = 0;
    for (int j = 0; j < NATIVE_LANES; j++) {
        const native_u128 expected = gmp_residue(q[j], exp);
        if (two_limbs[j] == expected && dispatched[j] == expected) continue;
        mismatches++;
        print_u128("native residue mismatch: q", q[j]);
        print_u128(" GMP", expected);
        print_u128(" two limbs", two_limbs[j]);
        print_u128(" chosen", dispatched[j]);
        printf(" (exp %u)\n", exp);
    }
    return mismatches;
}

// The native test against GMP before anything is timed: samples of every batch, the moduli at the
// edges of the limb variants, and the known factors of the self-test, whose residue must be 1.
int verify_native(const std::vector<candidate_batch>& batches)
{
    std::vector<std::pair<native_u128, uint32_t>> cases;
    for (const candidate_batch& batch : batches) {
        for (int i = 0; i < GMP_SAMPLES_PER_BATCH; i++) {
            const uint32_t offset = batch.k_tab[static_cast<size_t>(i) * batch.distinct / GMP_SAMPLES_PER_BATCH];
            cases.push_back({native_tf::candidate_q(batch.k_base, offset, BENCH_EXP), BENCH_EXP});
        }
    }
    // The largest candidates below 2^64 and 2^96 and the smallest above 2^64, for exponents at
    // both ends of the accepted range.
    for (uint32_t exp : {1000003u, BENCH_EXP, 4294967291u}) {
        const native_u128 step = native_u128{2} * exp;
        for (int bits : {64, 96}) {
            const native_u128 below = ((native_u128{1} << bits) - 2) / step * step + 1;
            for (int i = 0; i < 2 * NATIVE_LANES; i++) cases.push_back({below - step * i, exp});
        }
        const native_u128 above = ((native_u128{1} << 64) / step + 1) * step + 1;
        for (int i = 0; i < NATIVE_LANES; i++) cases.push_back({above + step * i, exp});
    }
    size_t known_factors = 0;
    for (const selftest_case& row : selftest_table) {
        if (row.bit_level >= 95) continue;
        cases.push_back({native_u128{2} * row.k * row.exp + 1, row.exp});
        known_factors++;
    }

    int mismatches = 0;
    std::vector<native_u128> group;
    for (size_t i = 0; i < cases.size(); i++) {
        // The lanes of a group share their exponent.
        const uint32_t exp = cases[i].second;
        group.assign(NATIVE_LANES, cases[i].first);
        for (int j = 1; j < NATIVE_LANES && i + 1 < cases.size() && cases[i + 1].second == exp; j++) {
            group[j] = cases[++i].first;
        }
        mismatches += check_native_group(group.data(), exp);
    }
    for (size_t i = cases.size() - known_factors; i < cases.size(); i++) {
        native_u128 r;
        native_tf::residues<1>(&cases[i].first, cases[i].second, &r);
        if (r != 1) {
            mismatches++;
            print_u128("known factor not found: q", cases[i].first);
            printf(" of M%u\n", cases[i].second);
        }
    }
    printf("native test checked against GMP: %zu moduli (%zu known factors), %d mismatches\n", cases.size(),
           known_factors, mismatches);
    return mismatches != 0;
}

// Runs the native test over the batch on the given number of threads for about microseconds.
void native_slice(const candidate_batch& batch, unsigned threads, int64_t microseconds, rate_sample* sample)
{
    struct alignas(64) thread_count {
        uint64_t candidates;
        uint32_t factors;
    };
    std::vector<thread_count> counts(threads, thread_count{0, 0});
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    stopwatch wall;
    timer_init(&wall);
    const std::clock_t cpu_start = std::clock();
    for (unsigned t = 0; t < threads; t++) {
        workers.emplace_back([&batch, &counts, &stop, threads, t] {
            const size_t begin = size_t{BATCH_SIZE} * t / threads;
            const size_t end = size_t{BATCH_SIZE} * (t + 1) / threads;
            size_t next = begin;
            while (!stop.load(std::memory_order_relaxed)) {
                const size_t group_end = std::min(next + NATIVE_GROUP, end);
                counts[t].factors += native_count_factors(batch.k_base, batch.k_tab.data(), next, group_end, BENCH_EXP);
                counts[t].candidates += group_end - next;
                next = group_end == end ? begin : group_end;
            }
        });
    }
    my_usleep(static_cast<uint64_t>(microseconds));
    stop.store(true);
    for (std::thread& worker : workers) worker.join();
    sample->wall_us += timer_diff(&wall);
    sample->cpu_seconds += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    for (const thread_count& c : counts) sample->candidates += c.candidates;
}

// The device side: the program's own device layer, buffers and argument setters.

int device_setup(const options& opts, uint32_t vector_size, settings& config, device_session& session)
{
    config.vector_size = vector_size;
    config.threads_per_grid = BATCH_SIZE;
    config.num_streams = BENCH_STREAMS;
    printf("VectorSize %u: ", vector_size);
    fflush(stdout);
    if (init_CL(config, opts.device_number, session)) return 1;
    return init_CLstreams(session);
}

// Copies the batch to every stream's k_tab; the copy events stay until the next batch, since
// every launch names its stream's copy event as the one to wait for.
int load_batch(device_session& session, const candidate_batch& batch)
{
    for (uint32_t s = 0; s < BENCH_STREAMS; s++) {
        if (session.copy_events[s].release()) return 1;
        uint32_t* const ktab = session.ktab[s].host.get();
        std::copy(batch.k_tab.begin(), batch.k_tab.end(), ktab);
        const cl_int status = clEnqueueWriteBuffer(session.queue.get(), session.ktab[s].device.get(), CL_TRUE, 0,
                                                   size_t{BATCH_SIZE} * sizeof(uint32_t), ktab, 0, nullptr,
                                                   session.copy_events[s].receive("copy event object"));
        if (cl_failed(status, stderr, ": clEnqueueWriteBuffer (k_tab)\n")) return 1;
    }
    static const uint32_t zeros[RES_WORDS] = {};
    const cl_int status = clEnqueueWriteBuffer(session.queue.get(), session.res.device.get(), CL_TRUE, 0, RES_BYTES,
                                               zeros, 0, nullptr, nullptr);
    return cl_failed(status, stderr, ": clEnqueueWriteBuffer (RES)\n");
}

int launch(device_session& session, const bench_kernel& level, const candidate_batch& batch,
           const class_preinit& preinit, int s)
{
    return launch_batch(session, level.id, BENCH_EXP, batch.k_base, s, preinit, level.bit_min, level.bit_max);
}

int wait_for_launch(device_session& session, int s)
{
    const cl_int status = clWaitForEvents(1, session.exec_events[s].address());
    if (cl_failed(status, stderr, ": clWaitForEvents\n")) return 1;
    return session.exec_events[s].release();
}

// Keeps BENCH_STREAMS launches queued until microseconds have passed, then lets them finish.
int device_slice(device_session& session, const bench_kernel& level, const candidate_batch& batch,
                 const class_preinit& preinit, int64_t microseconds, rate_sample* sample)
{
    stopwatch wall;
    timer_init(&wall);
    const std::clock_t cpu_start = std::clock();
    uint64_t launches = 0;
    for (uint32_t s = 0; s < BENCH_STREAMS; s++) {
        if (launch(session, level, batch, preinit, static_cast<int>(s))) return 1;
    }
    uint32_t running = BENCH_STREAMS;
    for (uint32_t s = 0; running > 0; s = (s + 1) % BENCH_STREAMS) {
        if (!session.exec_events[s].get()) continue;
        if (wait_for_launch(session, static_cast<int>(s))) return 1;
        launches++;
        running--;
        if (timer_diff(&wall) < microseconds) {
            if (launch(session, level, batch, preinit, static_cast<int>(s))) return 1;
            running++;
        }
    }
    sample->wall_us += timer_diff(&wall);
    sample->cpu_seconds += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    sample->candidates += launches * BATCH_SIZE;
    return 0;
}

// One launch that also lets the runtime finish compiling the kernel for this work size, then the
// factors it reported against the native count: a kernel that skipped work shows up here only if
// the batch holds a factor, but a kernel that reports non-factors always does.
int warm_up_and_check(device_session& session, const bench_kernel& level, const candidate_batch& batch,
                      const class_preinit& preinit)
{
    session.class_args_pending = 1;
    if (launch(session, level, batch, preinit, 0) || wait_for_launch(session, 0)) return 1;
    uint32_t res[RES_WORDS];
    const cl_int status = clEnqueueReadBuffer(session.queue.get(), session.res.device.get(), CL_TRUE, 0, RES_BYTES, res,
                                              0, nullptr, nullptr);
    if (cl_failed(status, stderr, ": clEnqueueReadBuffer (RES)\n")) return 1;
    int wrong = res[0] != batch.factors;
    const int width = limb_width_of_kernel(level.id);
    for (uint32_t j = 0; j < std::min<uint32_t>(res[0], RES_MAX_FACTORS); j++) {
        if (!factor_divides_mersenne(BENCH_EXP, res[1 + 3 * j], res[2 + 3 * j], res[3 + 3 * j], width)) wrong = 1;
    }
    if (wrong) {
        printf("ERROR: %s reported %u factors in a batch with %u\n", kernel_table[level.id].name, res[0],
               batch.factors);
    }
    return wrong;
}

void print_table_header()
{
    printf("%-23s %5s %3s | %10s %9s %8s | %10s %9s %8s | %6s %6s\n", "kernel", "bits", "VS", "device M/s",
           "GHz-d/d", "M/CPU-s", "native M/s", "GHz-d/d", "M/CPU-s", "ratio", "/CPU-s");
}

void print_table_row(const table_row& row, const std::vector<candidate_batch>& batches)
{
    const bench_kernel& level = bench_kernels[static_cast<size_t>(kernel_index(row.kernel))];
    const candidate_batch& batch = batches[static_cast<size_t>(kernel_index(row.kernel))];
    const double native_rate = millions_per_second(row.native);
    const double native_cpu_rate = millions_per_cpu_second(row.native);
    printf("%-23s %2d-%2d %3u | %10.2f %9.1f %8.3f | %10.2f %9.1f %8.3f | %6.2f %6.2f\n",
           kernel_table[row.kernel].name, level.bit_min, level.bit_max, row.vector_size,
           millions_per_second(row.device), ghz_days_per_day(row.device, batch), millions_per_cpu_second(row.device),
           native_rate, ghz_days_per_day(row.native, batch), native_cpu_rate,
           native_rate > 0 ? millions_per_second(row.device) / native_rate : 0.0,
           native_cpu_rate > 0 ? millions_per_cpu_second(row.device) / native_cpu_rate : 0.0);
    fflush(stdout);
}

int measure_row(device_session& session, const options& opts, unsigned threads, const bench_kernel& level,
                const candidate_batch& batch, table_row* row)
{
    class_preinit preinit;
    exponent_preprocess(BENCH_EXP, level.bit_max, &preinit.ln2b, &preinit.shiftcount);
    if (build_b_preinit(family_of_kernel(level.id), preinit.ln2b, preinit.b_preinit) != PREINIT_OK) {
        printf("ERROR: no b_preinit for ln2b %u\n", preinit.ln2b);
        return 1;
    }
    if (load_batch(session, batch) || warm_up_and_check(session, level, batch, preinit)) return 1;
    const int64_t slice_us = static_cast<int64_t>(opts.seconds * 1e6 / SLICES);
    for (int i = 0; i < SLICES; i++) {
        if (device_slice(session, level, batch, preinit, slice_us, &row->device)) return 1;
        native_slice(batch, threads, slice_us, &row->native);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    options opts;
    if (parse_options(argc, argv, &opts)) return 1;
    if (opts.kernel_file) kernel_file_path = opts.kernel_file;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = opts.all_cores ? cores : std::min(cores, SHARED_MACHINE_THREADS);
    // The CPU device of PoCL runs one worker thread per core unless told otherwise; a user's
    // setting is left alone, and other runtimes ignore the variable.
    if (!opts.all_cores) {
        char count[16];
        snprintf(count, sizeof count, "%u", threads);
        setenv("POCL_MAX_PTHREAD_COUNT", count, 0);
    }

    printf("Kernel benchmark: M%u, %u candidates per launch (GridSize %u), SievePrimes %u\n", BENCH_EXP, BATCH_SIZE,
           GRID_SIZE, BENCH_SIEVE_PRIMES);
    printf("native: %u of %u cores, scalar Montgomery (one 64-bit limb below 2^64, two above), %d candidates "
           "interleaved per thread\n",
           threads, cores, NATIVE_LANES);
    sieve_setup();
    std::vector<candidate_batch> batches;
    for (const bench_kernel& level : bench_kernels) {
        batches.push_back(prepare_batch(level));
        const candidate_batch& batch = batches.back();
        printf("  %-23s 2^%d..2^%d: class %llu, %u candidates of the CPU sieve in the level%s, %.4f of the "
               "positions survive, %u factors\n",
               kernel_table[level.id].name, level.bit_min, level.bit_max,
               static_cast<unsigned long long>(batch.k_base % CLASS_COUNT), batch.distinct,
               batch.distinct < BATCH_SIZE ? " (repeated to fill the batch)" : "", batch.survivor_fraction,
               batch.factors);
    }
    sieve_release();
    if (verify_native(batches)) return 1;

    std::vector<table_row> rows;
    for (uint32_t vector_size : opts.vector_sizes) {
        // Each VectorSize builds its device from settings of its own.
        settings config{};
        device_session session;
        if (device_setup(opts, vector_size, config, session)) return 1;
        if (rows.empty()) {
            printf("device: %s, %u compute units%s\n", session.device_info.name, session.device_info.compute_units,
                   getenv("POCL_MAX_PTHREAD_COUNT") ? " (POCL_MAX_PTHREAD_COUNT set)" : "");
            print_table_header();
        }
        for (int id : opts.kernels) {
            const size_t index = static_cast<size_t>(kernel_index(id));
            table_row row{id, vector_size, {}, {}};
            if (measure_row(session, opts, threads, bench_kernels[index], batches[index], &row)) return 1;
            print_table_row(row, batches);
            rows.push_back(row);
        }
        if (cleanup_CL(session)) return 1;
    }

    printf("\nM candidates per second (wall clock) and per CPU-second of this process; GHz-d/d is the rate "
           "over a whole level as the program credits it; ratio = device / native.\n");
    print_table_header();
    for (const table_row& row : rows) print_table_row(row, batches);
    return 0;
}
