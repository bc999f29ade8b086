// --perftest: how long the prime table and the class initialisation take, and how many
// candidates per second the CPU sieve delivers at fifteen sieve depths.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "diag/diag.h"
#include "common/params.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "sieve/sieve.h"

namespace {

// Times the prime table, the class initialisation and the sieve, in that order, and prints each
// result as it comes. perftest drives the phases: it sizes and creates the stream buffers, sets up
// the sieve, and then calls time_class_initialisation and several rounds of sieve_pass. The sieve
// phase writes its candidates into stream 0's list and gathers its results in sieve_figures for
// the closing summary. Both phases draw their classes from the shared next_k_start, and an
// interrupt takes effect between steps, not inside them.
constexpr uint32_t TEST_EXPONENT = 66362159;
constexpr int DEFAULT_ITERATIONS = 10;
constexpr int SIEVE_PASSES = 3;

// In ascending order, because sieve_pass gives fewer calls to later entries. The last entry is
// also the depth with which sieve_pass initialises its class, so a deeper one needs that call
// changed too.
constexpr std::array<uint32_t, 15> sieve_depths = {256,   1000,  2000,  3000,   4000,   5000,   10000,  20000,
                                                   40000, 60000, 80000, 100000, 200000, 500000, 1000000};

// depths[d] belongs to lines[d], a printf format that takes exactly one floating-point value, the
// milliseconds per call.
struct init_class_group {
    std::array<uint32_t, 3> depths;
    std::array<const char*, 3> lines;
};

constexpr std::array<init_class_group, 2> init_class_groups = {{
    {{5000, 20000, 80000},
     {"\tInit_class(sieveprimes=5000):    %6.2f ms\n", "\tInit_class(sieveprimes=20000):   %6.2f ms\n",
      "\tInit_class(sieveprimes=80000):   %6.2f ms\n"}},
    {{200000, 500000, 1000000},
     {"\tInit_class(sieveprimes=200000):  %6.2f ms\n", "\tInit_class(sieveprimes=500000):  %6.2f ms\n",
      "\tInit_class(sieveprimes=1000000): %6.2f ms\n"}},
}};

// Every Init_class call of the test prepares the class after the previous one.
void init_next_class(cpu_sieve& sieve, uint64_t* next_k_start, uint32_t sieve_limit)
{
    sieve.Init_class(TEST_EXPONENT, (*next_k_start)++, sieve_limit);
}

// Ends the whole process with status 1. It is called between phases, so a phase that is already
// running finishes first.
void leave_when_interrupted(const program_state* state)
{
    if (state->quit_count != 0) exit(1);
}

// A first stop request ends the process at the next call, as it does between the sections.
void time_class_initialisation(const program_state* state, int iterations, uint64_t* next_k_start)
{
    printf("1. Sieve-Init (once per class, 960 times per test, avg. for %d iterations)\n", iterations);
    cpu_sieve sieve;
    for (const init_class_group& group : init_class_groups) {
        stopwatch timer;
        timer_init(&timer);
        int64_t attributed = 0;
        for (size_t d = 0; d < group.depths.size(); d++) {
            for (int i = 0; i < iterations; i++) {
                leave_when_interrupted(state);
                init_next_class(sieve, next_k_start, group.depths[d]);
            }
            const int64_t spent = timer_diff(&timer) - attributed;
            attributed += spent;
            printf(group.lines[d], static_cast<float>(spent) / static_cast<float>(iterations) * 0.001f);
            fflush(stdout);
        }
    }
}

// Indexed like sieve_depths. best_rate keeps the maximum over the passes, while span_sum adds up
// one list span per pass and is divided by passes in the summary.
struct sieve_figures {
    std::array<float, sieve_depths.size()> best_rate{};
    std::array<double, sieve_depths.size()> span_sum{};
    int passes = 0;
};

// One pass over all depths in one class; the deeper the sieve, the fewer calls it gets.  A first
// stop request ends it at the next call, and a pass cut short adds nothing to the figures: false then.
bool sieve_pass(program_state* state, uint32_t* ktab, int iterations, uint64_t* next_k_start, sieve_figures* figures)
{
    sieve_figures pass = *figures;
    sieve_release();
    sieve_setup();
    cpu_sieve sieve;
    init_next_class(sieve, next_k_start, 1000000);
    printf("\n%6d kiB  ", SIEVE_SIZE_LIMIT);
    const uint32_t size = state->config->threads_per_grid;
    for (size_t i = 0; i < sieve_depths.size(); i++) {
        const int64_t calls = static_cast<int64_t>(sieve_depths.size() - i) * iterations;
        stopwatch timer;
        timer_init(&timer);
        for (int64_t c = 0; c < calls; c++) {
            if (state->quit_count != 0) return false;
            sieve.sieve_fill_ktab(size, ktab, sieve_depths[i]);
        }
        const auto t = static_cast<float>(timer_diff(&timer));
        pass.span_sum[i] += ktab[size - 1];
        const float rate = static_cast<float>(calls) * static_cast<float>(size) / t;
        if (rate > pass.best_rate[i]) pass.best_rate[i] = rate;
        printf(" %7.1f", rate);
        fflush(stdout);
    }
    pass.passes++;
    *figures = pass;
    return true;
}

void print_sieve_summary(const program_state* state, const sieve_figures& figures)
{
    if (figures.passes == 0) {
        printf("\nNo pass of the sieve was completed.\n\n");
        return;
    }
    printf("\nBest SieveSizeLimit for\nSievePrimes:");
    for (uint32_t depth : sieve_depths) printf(" %7u", depth);
    printf("\nat kiB:     ");
    for (size_t i = 0; i < sieve_depths.size(); i++) printf(" %7u", SIEVE_SIZE_LIMIT);
    printf("\nmax M/s:    ");
    for (float rate : figures.best_rate) printf(" %7.1f", rate);
    // The mean span of a list is the positions examined for threads_per_grid survivors.
    printf("\nSieved out: ");
    const double passes = figures.passes;
    for (double span_sum : figures.span_sum) {
        printf(" %6.2f%%", (span_sum / passes - state->config->threads_per_grid) * 100.0 * passes / span_sum);
    }
    printf("\n\n");
}

}  // namespace

uint32_t perftest_threads_per_grid(const program_state* state, const device_properties* device)
{
    uint64_t threads =
        static_cast<uint64_t>(state->config->vector_size) * device->compute_units * device->max_threads_per_block;
    if (threads > 0) {
        while (threads * 2 <= state->config->threads_per_grid_max) threads *= 2;
    }
    if (threads > device->max_threads_per_grid) threads = device->max_threads_per_grid;
    return static_cast<uint32_t>(threads);
}

namespace {

// The measurements, with the state's settings already those of the test.
int measure(program_state* state, int iterations, device_session& session)
{
    init_CLstreams(session);
    // The sieve fills stream 0's candidate list, and it fills lists of at least 34 entries only.
    uint32_t* const ktab = session.ktab[0].host.get();
    if (ktab == nullptr || state->config->threads_per_grid < 34) {
        printf("ERROR: perftest needs a device and its stream buffers (init_CL or init_CLstreams failed)\n");
        return 1;
    }

    printf("Generate list of the first 10^6 primes: ");
    fflush(stdout);
    stopwatch timer;
    timer_init(&timer);
    sieve_setup();
    printf("%.2f ms\n\n", static_cast<float>(timer_diff(&timer)) * 0.001f);
    leave_when_interrupted(state);

    uint64_t next_k_start = 0;
    time_class_initialisation(state, iterations, &next_k_start);
    leave_when_interrupted(state);

    printf("\n2. Sieve (M/s)\n");
    printf("Sieve size is fixed at compile time, cannot test with variable sizes. Just running 3 fixed tests.\n\n");
    printf("SievePrimes:");
    for (uint32_t depth : sieve_depths) printf(" %7u", depth);
    printf("\nSieveSizeLimit");
    sieve_figures figures;
    for (int pass = 0; pass < SIEVE_PASSES; pass++) {
        if (!sieve_pass(state, ktab, iterations, &next_k_start, &figures) || state->quit_count != 0) break;
    }
    sieve_release();
    sieve_setup();
    print_sieve_summary(state, figures);

    printf("3. memory copy (MB/s)\n  soon\n");
    printf("4. quelto_cl_63 kernel\n  soon\n");
    printf("5. quelto_cl_71 kernel\n  soon\n");
    printf("6. barrett_79 kernel\n  soon\n");
    printf("7. barrett_92 kernel\n  soon\n");
    return 0;
}

}  // namespace

int perftest(program_state* state, int iterations, device_session& session)
{
    printf("\n\nPerftest\n\n");
    state->mode = MODE_PERFTEST;
    // No count, and a count that cannot be one, mean the default.
    if (iterations <= 0) iterations = DEFAULT_ITERATIONS;

    // The test's own copy of the settings: the grid is the one it measures with.
    settings measured = *state->config;
    measured.threads_per_grid = perftest_threads_per_grid(state, &session.device_info);
    const settings* const configured = state->config;
    state->config = session.config = &measured;
    const int status = measure(state, iterations, session);
    state->config = session.config = configured;
    return status;
}
