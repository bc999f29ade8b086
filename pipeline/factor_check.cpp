// Host arithmetic that checks a reported factor without trusting the device: q < 2^96, so every
// residue fits in 96 bits and every intermediate in unsigned __int128.
#include "pipeline/pipeline.h"

#include <algorithm>

namespace {

using u128 = unsigned __int128;

// a * b mod q for a, b < q < 2^96, taking b in 32-bit digits so that no product exceeds 128 bits.
u128 mul_mod(u128 a, u128 b, u128 q)
{
    u128 result = 0;
    for (int shift = 64; shift >= 0; shift -= 32) {
        const uint32_t digit = static_cast<uint32_t>(b >> shift);
        result = (result << 32) % q;
        result = (result + (a * digit) % q) % q;
    }
    return result;
}

u128 pow2_mod(uint32_t exp, u128 q)
{
    u128 result = 1 % q;
    u128 base = 2 % q;
    for (uint32_t e = exp; e != 0; e >>= 1) {
        if (e & 1) result = mul_mod(result, base, q);
        base = mul_mod(base, base, q);
    }
    return result;
}

}  // namespace

int factor_divides_mersenne(uint32_t exp, uint32_t w2, uint32_t w1, uint32_t w0, int width)
{
    // A limb wider than its format is itself a sign of a corrupted result.
    if (width < 32 && ((w1 | w0) >> width) != 0) return 0;
    const u128 q = (u128{w2} << (2 * width)) | (u128{w1} << width) | w0;
    if (q <= 1 || exp == 0) return 0;
    if ((q - 1) % (u128{2} * exp) != 0) return 0;
    return pow2_mod(exp, q) == 1 ? 1 : 0;
}

reported_factor decode_factor(uint32_t exp, int kernel, const uint32_t words[3])
{
    const int width = limb_width_of_kernel(kernel);
    reported_factor factor{};
    factor.words = {words[0], words[1], words[2]};
    factor.q = (u128{words[0]} << (2 * width)) + (u128{words[1]} << width) + words[2];
    factor.divides = factor_divides_mersenne(exp, words[0], words[1], words[2], width) == 1;
    return factor;
}

std::array<uint32_t, 3> factor_words(int kernel, u128 q)
{
    const int width = limb_width_of_kernel(kernel);
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    return {static_cast<uint32_t>(q >> (2 * width)), static_cast<uint32_t>(q >> width) & mask,
            static_cast<uint32_t>(q) & mask};
}

void decode_result_buffer(uint32_t exp, int kernel, const uint32_t res[RES_WORDS], class_result* result)
{
    result->reported = res[0];
    result->kept = std::min<uint32_t>(res[0], RES_MAX_FACTORS);
    for (uint32_t i = 0; i < result->kept; i++) result->factors[i] = decode_factor(exp, kernel, res + 1 + 3 * i);
}
