// Range arithmetic of tf: k bounds against 128-bit division, the class filter against the
// residues of q itself, the kernel choice per GPU type, the work estimate.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/driver.h"
#include "common/params.h"
#include "opencl/opencl.h"

namespace {

using u128 = unsigned __int128;

// floor((2^(bits-1) - 1) / exp) when it is a positive 64-bit value and bits <= 96, else 1.
uint64_t reference_k_for_bits(uint32_t exp, int bits)
{
    // This cut-off loses nothing: even for exp = 2^32 - 1 the quotient at 97 bits is 2^64 + 2^32 +
    // 1, too wide for the 64-bit result.
    if (bits > 96) return 1;
    // Taking 1 off before the division makes k the largest value whose q = 2 * k * exp + 1 stays
    // below 2^bits, since 2 * k * exp is then at most 2^bits - 2.
    const u128 k = ((u128(1) << (bits - 1)) - 1) / exp;
    return k == 0 || k >> 64 != 0 ? 1 : uint64_t(k);
}

TEST(KForBits, AgreesWithWideDivisionOnEveryBitLevel)
{
    // The last two exponents lie above 2^31 and would turn negative in signed 32-bit arithmetic.
    for (uint32_t exp : {1000003u, 6599953u, 53091919u, 66362159u, 2147483647u, 3321928703u, 4294967291u}) {
        for (int bits = 1; bits <= 100; ++bits) {
            EXPECT_EQ(k_for_bits(exp, bits), reference_k_for_bits(exp, bits)) << "exp " << exp << " bits " << bits;
        }
    }
}

TEST(KForBits, KnownBounds)
{
    EXPECT_EQ(k_for_bits(66362159, 64), 138985412407u);
    EXPECT_EQ(k_for_bits(66362159, 65), 277970824814u);
    EXPECT_EQ(k_for_bits(53091919, 90), 11658460106568951434u);
    EXPECT_EQ(k_for_bits(53091919, 91), 1u);  // the bound needs more than 64 bits
    EXPECT_EQ(k_for_bits(6599953, 20), 1u);   // 2^19 / exp rounds to 0
    EXPECT_EQ(k_for_bits(1000003, 97), 1u);
}

TEST(ClassNeeded, KeepsExactlyTheClassesWhoseQCanBeAFactor)
{
    for (uint32_t exp : {1000003u, 6599953u, 66362159u, 3321928703u, 4294967291u}) {
        // Each start is a multiple of 4620, so c is also the class of k_min + c. The largest start
        // lies 4636 below 2^64, so adding the last class, 4619, does not wrap.
        for (uint64_t k_min : {uint64_t(0), uint64_t(138985409640), uint64_t(18446744073709546980u)}) {
            int passing = 0;
            for (uint64_t c = 0; c < CLASS_COUNT; ++c) {
                const u128 q = u128(k_min + c) * exp * 2 + 1;
                // Prime factors of a Mersenne number with odd prime exponent are 1 or 7 mod 8, and
                // a q divisible by 3, 5, 7 or 11 is not prime.
                const bool can_be_factor =
                    q % 3 != 0 && q % 5 != 0 && q % 7 != 0 && q % 11 != 0 && (q % 8 == 1 || q % 8 == 7);
                ASSERT_EQ(class_needed(exp, k_min + c) != 0, can_be_factor) << exp << " class " << c;
                passing += can_be_factor;
            }
            // Of 4 * 3 * 5 * 7 * 11 = 4620 successive k, 2 * 2 * 4 * 6 * 10 = 960 pass: the mod 8
            // rule keeps two residues of k mod 4, and each odd prime drops one.
            EXPECT_EQ(passing, CLASSES_TESTED) << exp;
        }
    }
}

TEST(ChooseKernel, FirstAdmissibleKernelInTheOrderOfEachGpuType)
{
    struct row {
        int bit_min, bit_max;
        int vliw4, vliw5, gcn, apu, other;
    };
    const row rows[] = {
        {50, 60, 4, 4, 4, 4, 4},       // only quelto_cl_63 below 2^60
        {60, 61, 9, 9, 9, 9, 9},       // barrett15_75 starts at 60
        {61, 64, 4, 3, 3, 3, 4},       // three bit levels: no single-level kernel
        {63, 64, 9, 5, 9, 5, 5},
        {64, 65, 9, 5, 9, 5, 6},
        {64, 70, 3, 3, 6, 6, 6},
        {72, 73, 9, 9, 9, 9, 6},
        {73, 74, 6, 6, 6, 6, 6},
        {79, 80, 7, 7, 7, 7, 7},
        {91, 92, 7, 7, 7, 7, 7},
        {65, 90, 0, 0, 0, 0, 0},       // wide range above 79 bits
        {92, 93, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        // Ten GPU types share five columns: RDNA must choose as GCN does, and the types without a
        // column of their own use "other".
        const std::pair<int, int> expected[] = {{GPU_VLIW4, r.vliw4}, {GPU_VLIW5, r.vliw5}, {GPU_GCN, r.gcn},
                                                {GPU_APU, r.apu},     {GPU_CPU, r.other},  {GPU_NVIDIA, r.other},
                                                {GPU_AUTO, r.other},  {GPU_UNKNOWN, r.other}, {GPU_RDNA, r.gcn},
                                                {GPU_INTEL, r.other}};
        for (const auto& [gpu_type, kernel] : expected) {
            EXPECT_EQ(choose_kernel(gpu_type, r.bit_min, r.bit_max), kernel)
                << "gpu type " << gpu_type << " bits " << r.bit_min << ".." << r.bit_max;
        }
    }
}

TEST(GhzDays, WorkEstimate)
{
    struct row {
        uint32_t exp;
        int bit_min, bit_max;
        double expected;
    };
    // Each further bit level doubles the work, so 64 to 70 costs 1 + 2 + 4 + 8 + 16 + 32 = 63
    // times the first row.
    const row rows[] = {
        {66362159, 64, 65, 0.05630271747608453},
        {66362159, 64, 70, 3.5470712009933254},
        {6599953, 25, 26, 1.0297675205153924e-12},  // below 2^47 the power is a fraction
        {3321928703u, 94, 95, 1207701.0010573324},
        {1000003, 1, 95, 8023769168.800864},
    };
    for (const row& r : rows) {
        EXPECT_DOUBLE_EQ(ghz_days(r.exp, r.bit_min, r.bit_max), r.expected) << r.exp << " " << r.bit_min;
    }
}

}  // namespace
