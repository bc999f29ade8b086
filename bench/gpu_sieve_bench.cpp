// The device sieve beside the one-thread CPU sieve: survivors delivered per second at several
// sieve depths, on full batches of one class, and the time of the two runs that prepare a class.
//
// Usage: gpu_sieve_bench [-d <device>, default 11] [batches per depth, default 40]
//        [GridSize, default 3]
// Run it from the build directory, where the build keeps quelto_Kernels.cl.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "pipeline/gpu_sieve.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

constexpr uint32_t BENCH_EXPONENT = 66362159;
// A class of the bit level 2^65..2^66 of the exponent.
constexpr uint64_t BENCH_K_MIN = 277970824814ULL / CLASS_COUNT * CLASS_COUNT;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process, the device's worker threads included.
double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct rates {
    double per_second;
    double per_cpu_second;
};

uint64_t needed_class_start(int n)
{
    for (uint64_t c = 0;; ++c) {
        if (class_needed(BENCH_EXPONENT, BENCH_K_MIN + c) && n-- == 0) return BENCH_K_MIN + c;
    }
}

rates cpu_rate(uint32_t sieve_primes, int batches, std::vector<uint32_t>& ktab)
{
    cpu_sieve sieve;
    sieve.Init_class(BENCH_EXPONENT, needed_class_start(0), sieve_primes);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    for (int b = 0; b < batches; b++) sieve.sieve_fill_ktab(uint32_t(ktab.size()), ktab.data(), sieve_primes);
    const double survivors = double(batches) * ktab.size();
    return {survivors / seconds_since(start), survivors / (process_cpu_seconds() - cpu_start)};
}

// Milliseconds of the two runs that prepare the n-th needed class.
int prepare_class(gpu_sieve& sieve, const program_state* state, const sieve_depth& depth, int n, double* ms)
{
    const uint64_t k_start = needed_class_start(n);
    uint64_t k = k_start;
    const auto start = std::chrono::steady_clock::now();
    if (sieve.init(state, depth, BENCH_EXPONENT, k_start) || sieve.run(state, depth, k)) return 1;
    *ms = seconds_since(start) * 1e3;
    uint32_t advance = 0;
    int stream = 0;
    return sieve.take_prepared_batch(k_start, &advance, &stream);
}

// Survivors per second of the batches sieved on the device, one after the other, and the time of
// the class preparation: for the first class at a depth (every distance solved from scratch) and
// for the next class (the distances moved on from the previous class).
int device_rate(gpu_sieve& sieve, const program_state* state, const sieve_depth& depth, int batches, rates* rate,
                double* first_ms, double* next_ms)
{
    uint32_t advance = 0;
    if (prepare_class(sieve, state, depth, 1, first_ms)) return 1;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    for (int b = 0; b < batches; b++) {
        const int s = b % int(state->config->num_streams);
        if (sieve.enqueue_batch(depth, s) || sieve.batch_advance(s, &advance)) return 1;
        sieve.session().copy_events[s].release();
    }
    const double survivors = double(batches) * state->config->threads_per_grid;
    *rate = {survivors / seconds_since(start), survivors / (process_cpu_seconds() - cpu_start)};
    return prepare_class(sieve, state, depth, 2, next_ms);
}

}  // namespace

int main(int argc, char** argv)
{
    int device = 11;
    int batches = 40;
    int grid_size = 3;
    int position = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
            device = atoi(argv[++i]);
        } else if (position == 0) {
            batches = atoi(argv[i]);
            position++;
        } else {
            grid_size = atoi(argv[i]);
        }
    }
    if (batches < 1 || grid_size < 0 || grid_size > 4) {
        fprintf(stderr, "usage: %s [-d device] [batches per depth >= 1] [GridSize 0..4]\n", argv[0]);
        return 1;
    }
    settings config{};
    config.sieve_on_gpu = 1;
    config.vector_size = 4;
    config.num_streams = 3;
    config.threads_per_grid = THREADS_PER_GRID_BASE << grid_size;
    program_state run_state{};
    program_state* state = &run_state;
    state->config = &config;
    state->mode = MODE_SELFTEST_START;  // keeps the per-class dumps quiet
    sieve_setup();
    device_session session;
    if (init_CL(config, device, session) || init_CLstreams(session)) {
        fprintf(stderr, "device set-up failed\n");
        return 1;
    }
    printf("\nexponent %u, batches of %u survivors, %d batches per depth, %u compute units\n", BENCH_EXPONENT,
           state->config->threads_per_grid, batches, session.device_info.compute_units);
    printf("million survivors per second by wall clock, and per CPU-second of the process in parentheses\n");
    printf("SievePrimes | CPU sieve, 1 thread   | device sieve           | ratio        | class preparation: first, next\n");
    std::vector<uint32_t> ktab(state->config->threads_per_grid);
    gpu_sieve device_sieve(session);
    for (uint32_t sieve_primes : {5000u, 25000u, 100000u, 1000000u}) {
        const sieve_depth depth{sieve_primes, sieve_primes};
        rates device{};
        double first_ms = 0;
        double next_ms = 0;
        if (device_rate(device_sieve, state, depth, batches, &device, &first_ms, &next_ms)) {
            fprintf(stderr, "device sieve failed at SievePrimes %u\n", sieve_primes);
            return 1;
        }
        const rates cpu = cpu_rate(sieve_primes, std::max(4, batches / 4), ktab);
        printf("%11u | %7.1f (%7.1f) M/s | %7.1f (%7.1f) M/s | %5.2f (%4.2f) | %8.2f ms, %8.2f ms\n", sieve_primes,
               cpu.per_second * 1e-6, cpu.per_cpu_second * 1e-6, device.per_second * 1e-6,
               device.per_cpu_second * 1e-6, device.per_second / cpu.per_second,
               device.per_cpu_second / cpu.per_cpu_second, first_ms, next_ms);
    }
    if (device_sieve.release() == 0) cleanup_CL(session);
    sieve_release();
    return 0;
}
