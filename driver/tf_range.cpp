// Range arithmetic of tf: the k bounds of a bit level, the work estimate, the class filter and
// the automatic kernel choice.
#include <cmath>

#include "driver/driver.h"
#include "common/params.h"
#include "opencl/opencl.h"

uint64_t k_for_bits(uint32_t exp, int bits)
{
    uint64_t k;
    if (bits < 1 || bits > 96 || (bits >= 66 && exp < (uint64_t(1) << (bits - 65)))) {
        k = 1;
    } else if (bits <= 64) {
        k = ((uint64_t(1) << (bits - 1)) - 1) / exp;
    } else {
        // 2^(bits-1) - 1 = t * 2^32 + (2^32 - 1): divide the upper 64 bits, then the remainder
        // together with the low word.
        const uint64_t t = (uint64_t(1) << (bits - 33)) - 1;
        k = (t / exp << 32) + ((t % exp << 32) + 0xffffffffu) / exp;
    }
    return k == 0 ? 1 : k;
}

double ghz_days(uint32_t exp, int bit_min, int bit_max)
{
    return std::ldexp(1.0, bit_min - 47) * 0.016968 * 1680 / exp * (std::ldexp(1.0, bit_max - bit_min) - 1);
}

int class_needed(uint32_t exp, uint64_t k)
{
    // q = 2 * k * exp + 1 must avoid the factors 3, 5, 7 and 11, and q mod 8 must be 1 or 7
    // (2 is a quadratic residue of every factor of M(exp)).
    const uint64_t q_minus_1_mod_8 = 2 * uint64_t(exp % 8) * (k % 8) % 8;
    return (2 * (exp % 3) * (k % 3)) % 3 != 2 && (2 * (exp % 5) * (k % 5)) % 5 != 4 &&
           q_minus_1_mod_8 != 2 && q_minus_1_mod_8 != 4 && (2 * (exp % 11) * (k % 11)) % 11 != 10 &&
           (2 * (exp % 7) * (k % 7)) % 7 != 6;
}

int choose_kernel(int gpu_type, int bit_min, int bit_max)
{
    const preference_column column = preference_column_of(gpu_type);
    int chosen = KERNEL_AUTO;
    int chosen_rank = 0;
    for (const kernel_description& kernel : kernel_descriptions) {
        const int rank = kernel.preference[column];
        if (rank == 0 || !kernel_covers(kernel, bit_min, bit_max)) continue;
        if (chosen == KERNEL_AUTO || rank < chosen_rank) {
            chosen = kernel.id;
            chosen_rank = rank;
        }
    }
    return chosen;
}
