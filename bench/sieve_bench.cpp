// Throughput of the CPU sieve on one thread: candidates delivered per second for several sieve
// depths, and the time Init_class takes per class.
//
// Usage: sieve_bench [seconds per depth, default 2] [candidates per list, default 1048576]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/driver.h"
#include "common/params.h"
#include "sieve/sieve.h"

namespace {

constexpr uint32_t BENCH_EXPONENT = 66362159;
// A class of the bit level 2^70..2^71 of the exponent, far from any block or class edge.
constexpr uint64_t BENCH_K_MIN = 8895066397040ULL / CLASS_COUNT * CLASS_COUNT;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first k of the n-th class (n = 0, 1, ...) that passes the class filter.
uint64_t needed_class_start(int n)
{
    for (uint64_t c = 0;; ++c) {
        if (class_needed(BENCH_EXPONENT, BENCH_K_MIN + c) && n-- == 0) return BENCH_K_MIN + c;
    }
}

// Rounds of a fixed number of lists: the best round shows the sieve on an otherwise idle core,
// the mean what it delivered over the whole run on a shared machine.
void bench_sieve_rate(uint32_t sieve_primes, double seconds, std::vector<uint32_t>& ktab)
{
    cpu_sieve sieve;
    sieve.Init_class(BENCH_EXPONENT, needed_class_start(0), sieve_primes);
    const uint32_t size = uint32_t(ktab.size());
    const int lists_per_round = std::max(1, int(20000000 / size));
    uint64_t delivered = 0, positions = 0;
    double elapsed = 0, best = 0;
    while (elapsed < seconds) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < lists_per_round; ++n) {
            sieve.sieve_fill_ktab(size, ktab.data(), sieve_primes);
            positions += ktab[size - 1] + 1;
        }
        const double round = seconds_since(start);
        best = std::max(best, double(lists_per_round) * size / round);
        delivered += uint64_t(lists_per_round) * size;
        elapsed += round;
    }
    printf("SievePrimes %7u: best %6.1f, mean %6.1f M candidates/s, %5.2f%% of positions sieved out\n",
           sieve_primes, best * 1e-6, delivered / elapsed * 1e-6, 100.0 * (1.0 - double(delivered) / positions));
}

void bench_init_class(uint32_t sieve_primes, int classes)
{
    // The first class of an exponent also inverts the step of q for every prime.
    sieve_release();
    sieve_setup();
    cpu_sieve sieve;
    auto start = std::chrono::steady_clock::now();
    sieve.Init_class(BENCH_EXPONENT, needed_class_start(0), sieve_primes);
    const double first = seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (int n = 1; n <= classes; ++n) sieve.Init_class(BENCH_EXPONENT, needed_class_start(n), sieve_primes);
    const double rest = seconds_since(start) / classes;
    printf("Init_class(sieve_limit=%7u): %7.3f ms per class (%d classes), first class of the exponent %7.3f ms\n",
           sieve_primes, rest * 1e3, classes, first * 1e3);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    const uint32_t list_size = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 1048576;
    if (seconds <= 0 || list_size < 34) {
        fprintf(stderr, "usage: %s [seconds per depth > 0] [candidates per list >= 34]\n", argv[0]);
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    sieve_setup();
    printf("sieve_setup: %.2f ms\n", seconds_since(start) * 1e3);

    std::vector<uint32_t> ktab(list_size);
    printf("exponent %u, lists of %u candidates, %.1f s per depth\n", BENCH_EXPONENT, list_size, seconds);
    for (uint32_t sieve_primes : {5000u, 25000u, 100000u, 1000000u}) bench_sieve_rate(sieve_primes, seconds, ktab);
    bench_init_class(25000, 200);
    bench_init_class(1000000, 20);
    sieve_release();
    return 0;
}
