// Host arithmetic that checks a reported factor without trusting the device: q < 2^96, so every
// residue fits in 96 bits and every intermediate in unsigned __int128.
#include "pipeline/pipeline.h"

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
