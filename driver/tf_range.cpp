// Range arithmetic of tf: the k bounds of a bit level, the work estimate, the class filter and
// the automatic kernel choice.
#include <array>
#include <cmath>

#include "driver/driver.h"
#include "driver/params.h"
#include "opencl/opencl.h"

namespace {

struct kernel_bounds {
    int id;
    int lowest_bit_min;
    int highest_bit_max;
    bool single_bit_level;  // only ranges of exactly one bit level
};

constexpr std::array<kernel_bounds, 6> automatic_kernels{{
    {KERNEL_CL_71, 61, 72, false},
    {KERNEL_CL_63, 0, 64, false},
    {KERNEL_BARRETT72, 63, 70, true},
    {KERNEL_BARRETT79, 64, 79, false},
    {KERNEL_BARRETT92, 64, 92, true},
    {KERNEL_BARRETT15_75, 60, 73, true},
}};

// Order of preference per GPU type; every type not listed (CPU, NVIDIA, unknown) uses the last row.
constexpr std::array<int, 6> vliw4_order{9, 4, 5, 3, 6, 7};
constexpr std::array<int, 6> vliw5_order{5, 9, 3, 6, 4, 7};
constexpr std::array<int, 6> gcn_order{9, 6, 5, 3, 4, 7};
constexpr std::array<int, 6> apu_order{5, 9, 6, 3, 4, 7};
constexpr std::array<int, 6> default_order{6, 5, 7, 9, 4, 3};

const std::array<int, 6>& kernel_order(int gpu_type)
{
    switch (gpu_type) {
    case GPU_VLIW4: return vliw4_order;
    case GPU_VLIW5: return vliw5_order;
    case GPU_GCN: return gcn_order;
    case GPU_APU: return apu_order;
    default: return default_order;
    }
}

bool admissible(int kernel, int bit_min, int bit_max)
{
    for (const kernel_bounds& k : automatic_kernels) {
        if (k.id != kernel) continue;
        return bit_min >= k.lowest_bit_min && bit_max <= k.highest_bit_max &&
               (!k.single_bit_level || bit_max - bit_min == 1);
    }
    return false;
}

}  // namespace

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
    for (int kernel : kernel_order(gpu_type)) {
        if (admissible(kernel, bit_min, bit_max)) return kernel;
    }
    return 0;
}
