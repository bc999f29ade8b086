/*
 * Tests factor_divides_mersenne, which takes a candidate q as three limbs, against an independent
 * answer computed with GMP. Each test builds q as a 128-bit number, and check splits it into limbs
 * of 24, 30 or 32 bits before the call. The tests go from known factors and altered ones through
 * malformed triples to random and exhaustive candidates.
 */
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "pipeline/pipeline.h"

namespace {

using u128 = unsigned __int128;

// Known factors q = 2 k exp + 1 of M(exp), from 2^25 to 2^94.
struct known_factor {
    uint32_t exp;
    uint64_t k;
};
constexpr known_factor KNOWN[] = {
    {7490737, 3},
    {60009109, 12},
    {60009109, 171},
    {100333193, 321667},
    {3000021041u, 70721839},
    {488401457, 27350481603ULL},
    {49635893, 2822192209735ULL},
    {50752613, 48930580734708ULL},
    {404334971, 1512694758914529ULL},
    {266566459, 1032516080543735301ULL},
    {3321865403u, 5690491366072326033ULL},
};

// Most significant limb first. The top limb is not masked, so q must be below 2^(3 * width) for a
// well-formed triple.
std::array<uint32_t, 3> split(u128 q, int width)
{
    const u128 mask = (u128{1} << width) - 1;
    return {static_cast<uint32_t>(q >> (2 * width)), static_cast<uint32_t>((q >> width) & mask),
            static_cast<uint32_t>(q & mask)};
}

int check(uint32_t exp, u128 q, int width)
{
    const std::array<uint32_t, 3> t = split(q, width);
    return factor_divides_mersenne(exp, t[0], t[1], t[2], width);
}

// The oracle: GMP decides whether q > 1 divides 2^exp - 1 and has the form 2 k exp + 1.
int gmp_divides(uint32_t exp, u128 q)
{
    mpz_t modulus, power, rest;
    mpz_inits(modulus, power, rest, nullptr);
    mpz_import(modulus, 1, 1, sizeof q, 0, 0, &q);
    int result = 0;
    // Keeps a zero modulus away from mpz_powm_ui, which would divide by zero.
    if (mpz_cmp_ui(modulus, 1) > 0) {
        mpz_sub_ui(rest, modulus, 1);
        // The ul suffix matters: twice an exponent such as 3000021041 no longer fits in 32 bits.
        const bool form = mpz_divisible_ui_p(rest, 2ul * exp) != 0;
        mpz_set_ui(power, 2);
        mpz_powm_ui(power, power, exp, modulus);
        result = form && mpz_cmp_ui(power, 1) == 0;
    }
    mpz_clears(modulus, power, rest, nullptr);
    return result;
}

// Starting with u128{2} keeps the whole product in 128 bits; k * exp alone overflows 64 bits for
// the larger entries.
u128 factor_of(const known_factor& f) { return u128{2} * f.k * f.exp + 1; }

}  // namespace

TEST(FactorCheck, KnownFactorsPassInEveryLimbFormat)
{
    for (const known_factor& f : KNOWN) {
        const u128 q = factor_of(f);
        // Proves the table entry itself first, so a mistyped one is not blamed on the function
        // under test.
        ASSERT_EQ(gmp_divides(f.exp, q), 1) << f.exp << " " << f.k;
        EXPECT_EQ(check(f.exp, q, 32), 1) << f.exp << " " << f.k;
        if (q < (u128{1} << 90)) {
            EXPECT_EQ(check(f.exp, q, 30), 1) << f.exp << " " << f.k;
        }
        if (q < (u128{1} << 72)) {
            EXPECT_EQ(check(f.exp, q, 24), 1) << f.exp << " " << f.k;
        }
    }
}

TEST(FactorCheck, NearMissesFail)
{
    for (const known_factor& f : KNOWN) {
        const u128 q = factor_of(f);
        // The first two are the neighbours k + 1 and k - 1, which keep the form and must fail the
        // power test; the others break the form.
        for (const u128 wrong : {q + 2 * u128{f.exp}, q - 2 * u128{f.exp}, q + 1, q - 1, q ^ (u128{1} << 7)}) {
            EXPECT_EQ(check(f.exp, wrong, 32), gmp_divides(f.exp, wrong)) << f.exp << " " << f.k;
            EXPECT_EQ(check(f.exp, wrong, 32), 0) << f.exp << " " << f.k;
        }
        // The right number for another exponent.
        EXPECT_EQ(check(f.exp + 2, q, 32), 0) << f.exp;
    }
}

TEST(FactorCheck, DegenerateTriplesFail)
{
    EXPECT_EQ(factor_divides_mersenne(60009109, 0, 0, 0, 32), 0);
    EXPECT_EQ(factor_divides_mersenne(60009109, 0, 0, 1, 32), 0);  // 1 divides everything, but is no factor
    // 2^0 - 1 is 0, which 3 divides, yet exponent 0 must be refused.
    EXPECT_EQ(factor_divides_mersenne(0, 0, 0, 3, 32), 0);
    // 1440218617 = 2 * 12 * 60009109 + 1 as 24-bit limbs with a stray bit above a limb's width.
    const std::array<uint32_t, 3> t = split(factor_of({60009109, 12}), 24);
    // The limbs 0, 85, 14155257 pass as they are, so the two failures below come from the stray
    // bit alone.
    EXPECT_EQ(factor_divides_mersenne(60009109, t[0], t[1], t[2], 24), 1);
    EXPECT_EQ(factor_divides_mersenne(60009109, t[0], t[1] | (1u << 24), t[2], 24), 0);
    EXPECT_EQ(factor_divides_mersenne(60009109, t[0], t[1], t[2] | (1u << 31), 24), 0);
}

TEST(FactorCheck, AgreesWithGmpOnRandomCandidates)
{
    std::mt19937_64 random(20240304);
    int true_factors = 0;
    for (int i = 0; i < 20000; i++) {
        const uint32_t exp = static_cast<uint32_t>(random()) | 1u;
        // Half are arbitrary triples, half have the form 2 k exp + 1 and need the power test.
        const int bits = 2 + static_cast<int>(random() % 95);
        u128 q = ((u128{random()} << 64) | random()) >> (128 - bits);
        // Rounds down to a multiple of 2 exp and adds 1, which cannot exceed 96 bits. A q below 2
        // exp becomes 1, which must be refused.
        if (i % 2) q = (q / (2 * u128{exp})) * 2 * exp + 1;
        const int width = i % 3 == 0 ? 24 : i % 3 == 1 ? 30 : 32;
        if (q >> (3 * width)) continue;
        const int expected = gmp_divides(exp, q);
        true_factors += expected;
        ASSERT_EQ(check(exp, q, width), expected) << exp << " width " << width;
    }
    // Small exponents for which true factors are common enough to show up.
    for (uint32_t exp : {11u, 23u, 29u, 37u, 41u, 43u, 47u, 53u, 59u, 67u, 71u, 73u, 79u, 83u, 89u, 97u}) {
        // For exp 11, k = 1 and k = 4 give 23 and 89, and k = 93 gives their product 2047, so
        // composite divisors count too.
        for (uint64_t k = 1; k < 20000; k++) {
            const u128 q = u128{2} * k * exp + 1;
            const int expected = gmp_divides(exp, q);
            true_factors += expected;
            ASSERT_EQ(check(exp, q, 32), expected) << exp << " k " << k;
        }
    }
    // Without enough true factors, a function that always returned 0 could pass the comparisons
    // above.
    EXPECT_GT(true_factors, 20);
}
