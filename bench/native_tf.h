// The trial-factoring test on the host's cores in plain scalar arithmetic: 2^exp mod q by
// left-to-right binary exponentiation in Montgomery form, one 64-bit limb for q < 2^64 and two
// 64-bit limbs above, with unsigned __int128 products.  It is the yardstick the kernels are
// measured against, so it is written to be as fast as scalar code gets: the squarings of
// NATIVE_LANES candidates are interleaved, so that the core overlaps their multiplication chains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/params.h"

using native_u128 = unsigned __int128;

// Interleaving more chains than this no longer shortens the time per candidate on a modern core.
// The loops over the lanes of a squaring are unrolled, so that every lane's values stay in
// registers (at -O2 they would otherwise go through the stack).
constexpr int NATIVE_LANES = 4;

namespace native_tf {

// q^-1 mod 2^64 for odd q: 3q XOR 2 is right in its low five bits, each Newton step doubles that.
inline uint64_t inverse_mod_2_64(uint64_t q)
{
    uint64_t x = (q * 3) ^ 2;
    for (int i = 0; i < 4; i++) x *= 2 - q * x;
    return x;
}

// t / 2^64 mod q for t < q * 2^64, in [0, q); inverse = q^-1 mod 2^64.  Subtracting m*q instead
// of adding it leaves no carry out of 128 bits, also for q above 2^63.
inline uint64_t redc1(native_u128 t, uint64_t q, uint64_t inverse)
{
    const uint64_t m = static_cast<uint64_t>(t) * inverse;
    const uint64_t mq_high = static_cast<uint64_t>((native_u128{m} * q) >> 64);
    const uint64_t t_high = static_cast<uint64_t>(t >> 64);
    const uint64_t r = t_high - mq_high;
    return t_high < mq_high ? r + q : r;
}

// 2x mod q for x < q < 2^64, without the carry 2x may have.
inline uint64_t double_mod1(uint64_t x, uint64_t q)
{
    const uint64_t rest = q - x;
    return x >= rest ? x - rest : x + x;
}

// Residues of lanes with q < 2^64 each: the leading six bits t of exp are taken at once, as the
// Montgomery form 2^(t + 64) mod q of 2^t, the rest by squarings.
template <int LANES>
inline void residues_one_limb(const uint64_t* q, uint32_t exp, uint64_t* out)
{
    const int shift = 32 - __builtin_clz(exp) - 6;
    const uint32_t leading = exp >> shift;
    uint64_t inverse[LANES];
    uint64_t x[LANES];
    for (int j = 0; j < LANES; j++) {
        inverse[j] = inverse_mod_2_64(q[j]);
        x[j] = static_cast<uint64_t>((native_u128{1} << (64 + leading)) % q[j]);
    }
    for (int i = shift - 1; i >= 0; i--) {
        const bool one = (exp >> i) & 1;
#pragma GCC unroll 16
        for (int j = 0; j < LANES; j++) {
            x[j] = redc1(native_u128{x[j]} * x[j], q[j], inverse[j]);
            if (one) x[j] = double_mod1(x[j], q[j]);
        }
    }
    for (int j = 0; j < LANES; j++) out[j] = redc1(x[j], q[j], inverse[j]);
}

// (t3 t2 t1 t0) / 2^128 mod q by two word-wise Montgomery steps; neg_inverse = -q^-1 mod 2^64.
// For t < 8 q^2 and 8q < 2^128 the result is below 2q.
inline native_u128 redc2(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t q0, uint64_t q1,
                         uint64_t neg_inverse)
{
    uint64_t m = t0 * neg_inverse;
    native_u128 s = native_u128{m} * q0 + t0;
    s = native_u128{m} * q1 + t1 + static_cast<uint64_t>(s >> 64);
    t1 = static_cast<uint64_t>(s);
    s = native_u128{t2} + static_cast<uint64_t>(s >> 64);
    t2 = static_cast<uint64_t>(s);
    t3 += static_cast<uint64_t>(s >> 64);
    m = t1 * neg_inverse;
    s = native_u128{m} * q0 + t1;
    s = native_u128{m} * q1 + t2 + static_cast<uint64_t>(s >> 64);
    const uint64_t r0 = static_cast<uint64_t>(s);
    const uint64_t r1 = t3 + static_cast<uint64_t>(s >> 64);
    return (native_u128{r1} << 64) | r0;
}

// a^2 * 2^bit / 2^128 mod q for a < 2q, bit 0 or 1, again below 2q: the doubling for a one bit
// of exp is the one-bit shift of the product.
inline native_u128 square2(native_u128 a, uint64_t q0, uint64_t q1, uint64_t neg_inverse, uint64_t bit)
{
    const uint64_t a0 = static_cast<uint64_t>(a);
    const uint64_t a1 = static_cast<uint64_t>(a >> 64);
    const native_u128 p00 = native_u128{a0} * a0;
    const native_u128 p01 = native_u128{a0} * a1;
    const native_u128 p11 = native_u128{a1} * a1;
    const uint64_t p01_low = static_cast<uint64_t>(p01);
    const uint64_t p01_high = static_cast<uint64_t>(p01 >> 64);
    uint64_t t0 = static_cast<uint64_t>(p00);
    native_u128 s = native_u128{static_cast<uint64_t>(p00 >> 64)} + p01_low + p01_low;
    uint64_t t1 = static_cast<uint64_t>(s);
    s = native_u128{p01_high} + p01_high + static_cast<uint64_t>(p11) + static_cast<uint64_t>(s >> 64);
    uint64_t t2 = static_cast<uint64_t>(s);
    uint64_t t3 = static_cast<uint64_t>(p11 >> 64) + static_cast<uint64_t>(s >> 64);
    const uint64_t carry_mask = 0 - bit;
    t3 = (t3 << bit) | ((t2 >> 63) & carry_mask);
    t2 = (t2 << bit) | ((t1 >> 63) & carry_mask);
    t1 = (t1 << bit) | ((t0 >> 63) & carry_mask);
    t0 <<= bit;
    return redc2(t0, t1, t2, t3, q0, q1, neg_inverse);
}

// Residues of lanes with q < 2^96 each (values stay below 2q, so 8q < 2^128 holds): the leading
// five bits t of exp are taken at once as (2^128 mod q) * 2^t mod q, the rest by squarings.
template <int LANES>
inline void residues_two_limbs(const native_u128* q, uint32_t exp, native_u128* out)
{
    const int shift = 32 - __builtin_clz(exp) - 5;
    const uint32_t leading = exp >> shift;
    uint64_t q0[LANES];
    uint64_t q1[LANES];
    uint64_t neg_inverse[LANES];
    native_u128 x[LANES];
    for (int j = 0; j < LANES; j++) {
        q0[j] = static_cast<uint64_t>(q[j]);
        q1[j] = static_cast<uint64_t>(q[j] >> 64);
        neg_inverse[j] = 0 - inverse_mod_2_64(q0[j]);
        const native_u128 r = (0 - q[j]) % q[j];
        x[j] = (r << leading) % q[j];
    }
    for (int i = shift - 1; i >= 0; i--) {
        const uint64_t bit = (exp >> i) & 1;
#pragma GCC unroll 16
        for (int j = 0; j < LANES; j++) {
            x[j] = square2(x[j], q0[j], q1[j], neg_inverse[j], bit);
        }
    }
    for (int j = 0; j < LANES; j++) {
        const native_u128 r = redc2(static_cast<uint64_t>(x[j]), static_cast<uint64_t>(x[j] >> 64), 0, 0, q0[j],
                                    q1[j], neg_inverse[j]);
        out[j] = r >= q[j] ? r - q[j] : r;
    }
}

// 2^exp mod q of LANES candidates below 2^96 by the cheapest code that fits all of them.
template <int LANES>
inline void residues(const native_u128* q, uint32_t exp, native_u128* out)
{
    bool one_limb = true;
    for (int j = 0; j < LANES; j++) one_limb = one_limb && (q[j] >> 64) == 0;
    if (!one_limb) {
        residues_two_limbs<LANES>(q, exp, out);
        return;
    }
    uint64_t narrow[LANES];
    uint64_t narrow_out[LANES];
    for (int j = 0; j < LANES; j++) narrow[j] = static_cast<uint64_t>(q[j]);
    residues_one_limb<LANES>(narrow, exp, narrow_out);
    for (int j = 0; j < LANES; j++) out[j] = narrow_out[j];
}

inline native_u128 candidate_q(uint64_t k_base, uint32_t offset, uint32_t exp)
{
    const native_u128 k = native_u128{k_base} + native_u128{CLASS_COUNT} * offset;
    return 2 * k * exp + 1;
}

}  // namespace native_tf

// The candidates k_base + 4620 * k_tab[i], begin <= i < end, that divide M(exp); each q must be
// below 2^96.
inline uint32_t native_count_factors(uint64_t k_base, const uint32_t* k_tab, size_t begin, size_t end,
                                     uint32_t exp)
{
    uint32_t factors = 0;
    native_u128 q[NATIVE_LANES];
    native_u128 r[NATIVE_LANES];
    size_t i = begin;
    for (; i + NATIVE_LANES <= end; i += NATIVE_LANES) {
        for (int j = 0; j < NATIVE_LANES; j++) q[j] = native_tf::candidate_q(k_base, k_tab[i + j], exp);
        native_tf::residues<NATIVE_LANES>(q, exp, r);
        for (int j = 0; j < NATIVE_LANES; j++) factors += r[j] == 1;
    }
    for (; i < end; i++) {
        q[0] = native_tf::candidate_q(k_base, k_tab[i], exp);
        native_tf::residues<1>(q, exp, r);
        factors += r[0] == 1;
    }
    return factors;
}
