// Speed of the factoring kernels on the OpenCL CPU device, per kernel and VectorSize, on full
// batches (GridSize 3 = 1048576 candidates per launch, exponent 66362159, a bit level inside
// each kernel's range), beside a plain native implementation of the same test on all cores.
//
//   kernels_bench [kernel ...]     run from the build directory (it reads quelto_Kernels.cl)
#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/kernel_harness.h"

namespace {

using namespace kernel_test;
using u128 = unsigned __int128;
using u64 = uint64_t;

constexpr uint32_t EXP = 66362159;
constexpr size_t BATCH = 1048576;
constexpr double SECONDS_PER_MEASUREMENT = 1.5;
constexpr int VECTOR_SIZES[] = {1, 2, 4, 8, 16};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The bit level each kernel is measured at: inside the range the host chooses it for.
int bench_bit_level(const kernel_info& k)
{
    static const struct {
        const char* name;
        int bits;
    } levels[] = {{"quelto_cl_63", 63}, {"quelto_cl_71", 70}, {"quelto_cl_barrett72", 69},
                  {"quelto_cl_barrett79_ns", 69}, {"quelto_cl_barrett79", 76},
                  {"quelto_cl_barrett92", 88}, {"barrett15_60", 57}, {"barrett15_75", 72}};
    for (const auto& l : levels)
        if (strcmp(l.name, k.name) == 0) return l.bits;
    return k.host_bit_max - 1;
}

// A batch of candidates spaced like the sieve's survivors at its default depth.
batch bench_batch(int bits)
{
    batch b{EXP, 0, std::vector<uint32_t>(BATCH), bits, bits + 1};
    const u128 k_min = ((((u128)1 << bits) - 1) + 2 * (u128)EXP - 1) / (2 * (u128)EXP);
    b.k_base = u64(k_min / 4620 * 4620 + 4620 + 1);
    for (size_t i = 0; i < BATCH; i++) b.offsets[i] = uint32_t(9 * i);
    return b;
}

// Plain native test: Montgomery arithmetic on unsigned __int128, one 64-bit limb for q < 2^64
// and two above; the starting power comes from __int128 remainders.
struct native_one_limb {
    u64 q, q_inv;  // q_inv = -1/q mod 2^64
    explicit native_one_limb(u64 modulus) : q(modulus)
    {
        u64 x = (q * 3) ^ 2;
        for (int i = 0; i < 4; i++) x *= 2 - q * x;
        q_inv = -x;
    }
    u64 reduce(u128 t) const  // t / 2^64 mod q for t < q 2^64
    {
        const u64 m = u64(t) * q_inv;
        const u128 mq = (u128)m * q;
        const u64 carry = u64(t) != 0;
        const u128 u = (t >> 64) + (mq >> 64) + carry;
        return u >= q ? u64(u - q) : u64(u);
    }
    u64 square(u64 a) const { return reduce((u128)a * a); }
    u64 twice(u64 a) const
    {
        const u128 t = (u128)a << 1;
        return t >= q ? u64(t - q) : u64(t);
    }
    // 2^exp mod q.
    u64 pow2(uint32_t exp) const
    {
        int shift = 31;
        while ((exp >> shift) + 64 > 127) shift++;
        while (shift > 0 && (exp >> (shift - 1)) + 64 <= 127) shift--;
        u64 x = u64(((u128)1 << ((exp >> shift) + 64)) % q);
        for (int i = shift - 1; i >= 0; i--) {
            x = square(x);
            if ((exp >> i) & 1) x = twice(x);
        }
        return reduce(x);
    }
};

struct native_two_limbs {
    u128 q;
    u64 q_inv;  // -1/q mod 2^64
    explicit native_two_limbs(u128 modulus) : q(modulus)
    {
        const u64 q0 = u64(q);
        u64 x = (q0 * 3) ^ 2;
        for (int i = 0; i < 4; i++) x *= 2 - q0 * x;
        q_inv = -x;
    }
    // a * b / 2^128 mod q for a, b < q < 2^126, by two rounds of 64-bit Montgomery reduction.
    u128 multiply(u128 a, u128 b) const
    {
        const u64 a0 = u64(a), a1 = u64(a >> 64), b0 = u64(b), b1 = u64(b >> 64);
        const u64 q0 = u64(q), q1 = u64(q >> 64);
        // t = a * b in four 64-bit words
        const u128 p00 = (u128)a0 * b0, p01 = (u128)a0 * b1, p10 = (u128)a1 * b0, p11 = (u128)a1 * b1;
        u128 mid = (p00 >> 64) + u64(p01) + u64(p10);
        u64 t0 = u64(p00), t1 = u64(mid);
        u128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + p11;
        u64 t2 = u64(high), t3 = u64(high >> 64);
        for (int round = 0; round < 2; round++) {
            const u64 m = t0 * q_inv;
            const u128 r0 = (u128)m * q0 + t0;
            const u128 r1 = (u128)m * q1 + t1 + (r0 >> 64);
            const u128 r2 = (u128)t2 + (r1 >> 64);
            t0 = u64(r1);
            t1 = u64(r2);
            t2 = t3 + u64(r2 >> 64);
            t3 = 0;
        }
        const u128 u = ((u128)t1 << 64) | t0;
        return u >= q ? u - q : u;
    }
    u128 twice(u128 a) const
    {
        const u128 t = a << 1;
        return t >= q ? t - q : t;
    }
    // 2^exp mod q: 2^126 mod q, shifted to 2^(P + 128) for a leading part P of exp.
    u128 pow2(uint32_t exp) const
    {
        int shift = 0;
        while ((exp >> shift) + 2 > 126 - 92) shift++;
        u128 x = ((((u128)1 << 126) % q) << ((exp >> shift) + 2)) % q;
        for (int i = shift - 1; i >= 0; i--) {
            x = multiply(x, x);
            if ((exp >> i) & 1) x = twice(x);
        }
        return multiply(x, 1);
    }
};

u128 candidate(const batch& b, size_t i) { return 2 * ((u128)b.k_base + (u128)4620 * b.offsets[i]) * b.exp + 1; }

u128 native_residue(const batch& b, size_t i)
{
    const u128 q = candidate(b, i);
    if (q >> 64) return native_two_limbs(q).pow2(b.exp);
    return native_one_limb(u64(q)).pow2(b.exp);
}

// Native rate in million candidates per second, one thread per core; the factor count keeps
// the work from being optimised away.
double native_rate(const batch& b, unsigned threads, int* factors)
{
    int repeats = 1;
    for (;;) {
        std::vector<int> found(threads, 0);
        const double start = now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                for (int r = 0; r < repeats; r++)
                    for (size_t i = t; i < b.offsets.size(); i += threads) found[t] += native_residue(b, i) == 1;
            });
        for (auto& th : pool) th.join();
        const double seconds = now() - start;
        if (seconds >= SECONDS_PER_MEASUREMENT || repeats > 1000) {
            *factors = 0;
            for (int f : found) *factors += f;
            return double(b.offsets.size()) * repeats / seconds * 1e-6;
        }
        repeats = std::max(repeats + 1, int(repeats * SECONDS_PER_MEASUREMENT * 1.1 / seconds));
    }
}

// The native code against GMP on a sample, so that its speed is that of a correct test.
bool native_agrees_with_gmp(const batch& b)
{
    mpz_t q, r, two;
    mpz_inits(q, r, two, nullptr);
    mpz_set_ui(two, 2);
    bool same = true;
    for (size_t i = 0; i < b.offsets.size(); i += b.offsets.size() / 997) {
        const u128 value = candidate(b, i);
        const u64 words[2] = {u64(value), u64(value >> 64)};
        mpz_import(q, 2, -1, 8, 0, 0, words);
        mpz_powm_ui(r, two, b.exp, q);
        u64 out[2] = {0, 0};
        mpz_export(out, nullptr, -1, 8, 0, 0, r);
        same &= (((u128)out[1] << 64) | out[0]) == native_residue(b, i);
    }
    mpz_clears(q, r, two, nullptr);
    return same;
}

// Device rate in million candidates per second: launches with the program's work sizes, back
// to back on one queue, after one launch that warms up the compiled code.
double device_rate(const kernel_info& kernel, int vector_size, const batch& b, uint32_t* factors)
{
    const build_result built = build_kernels(vector_size);
    if (built.status != CL_SUCCESS) {
        fprintf(stderr, "build failed for VectorSize %d: %d\n%s\n", vector_size, built.status, built.log.c_str());
        return 0;
    }
    const size_t block = session().max_threads_per_block;
    batch_result first = run_batch(built.program, kernel, vector_size, b, false, block);
    if (!first.error.empty()) {
        fprintf(stderr, "%s\n", first.error.c_str());
        return 0;
    }
    *factors = first.res[0];
    int launches = 1;
    for (;;) {
        const double start = now();
        for (int i = 0; i < launches; i++) run_batch(built.program, kernel, vector_size, b, false, block);
        const double seconds = now() - start;
        if (seconds >= SECONDS_PER_MEASUREMENT || launches > 10000)
            return double(b.offsets.size()) * launches / seconds * 1e-6;
        launches = std::max(launches + 1, int(launches * SECONDS_PER_MEASUREMENT * 1.1 / seconds));
    }
}

// GHz-days per day for a rate: the work estimate of a one-bit range, 2^(b-47) * 0.016968 *
// 1680 / exp, over the days its candidates take; a range holds 2^(b-1) / exp values of k, of
// which 960 of 4620 classes pass the class filter and the sieve with SievePrimes 25000 keeps
// the fraction without a factor among the odd primes from 13 to the 25000th.
double ghz_days_per_day(double million_per_second)
{
    static const double survivors = [] {
        std::vector<bool> composite(300000, false);
        double fraction = 1;
        int odd_primes = 0;
        for (int p = 3; p < 300000 && odd_primes < 25000; p += 2) {
            if (composite[p]) continue;
            odd_primes++;
            if (p >= 13) fraction *= 1 - 1.0 / p;
            for (long m = (long)p * p; m < 300000; m += 2 * p) composite[m] = true;
        }
        return fraction;
    }();
    const double ghz_days_per_candidate = std::ldexp(0.016968 * 1680, -46) / (960.0 / 4620 * survivors);
    return million_per_second * 1e6 * 86400 * ghz_days_per_candidate;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!session().ok) {
        fprintf(stderr, "kernels_bench: %s\n", session().error.c_str());
        return 1;
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    printf("exponent %u, %zu candidates per launch, work group %zu, native on %u threads\n", EXP, BATCH,
           session().max_threads_per_block, threads);
    printf("M candidates/s per VectorSize, native, best device rate over native, best in GHz-days/day\n\n");
    printf("%-24s %4s %8s %8s %8s %8s %8s %8s %6s %9s\n", "kernel", "bits", "VS1", "VS2", "VS4", "VS8",
           "VS16", "native", "ratio", "GHz-d/d");
    int status = 0;
    for (const kernel_info& kernel : factoring_kernels) {
        bool wanted = argc == 1;
        for (int i = 1; i < argc; i++) wanted |= strcmp(argv[i], kernel.name) == 0;
        if (!wanted) continue;
        const int bits = bench_bit_level(kernel);
        const batch b = bench_batch(bits);
        printf("%-24s %4d", kernel.name, bits);
        fflush(stdout);
        double best = 0;
        uint32_t device_factors = 0;
        for (int vector_size : VECTOR_SIZES) {
            const double rate = device_rate(kernel, vector_size, b, &device_factors);
            best = std::max(best, rate);
            printf(" %8.1f", rate);
            fflush(stdout);
        }
        if (!native_agrees_with_gmp(b)) {
            printf("  native code disagrees with GMP\n");
            status = 1;
            continue;
        }
        int native_factors = 0;
        const double native = native_rate(b, threads, &native_factors);
        printf(" %8.1f %6.2f %9.1f", native, best / native, ghz_days_per_day(best));
        if (int(device_factors) != native_factors) {
            printf("  factor counts differ: device %u, native %d", device_factors, native_factors);
            status = 1;
        }
        printf("\n");
    }
    return status;
}
