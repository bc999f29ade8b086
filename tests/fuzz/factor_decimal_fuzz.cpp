// Decimal text of a factor reported as a triple of limbs, against 128-bit arithmetic.
// Input: w2, w1, w0 (32 bits each, little-endian) and a byte that picks the limb width.
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "tests/fuzz/fuzz_support.h"

using fuzz::u128;

namespace {

std::string converted(uint32_t w2, uint32_t w1, uint32_t w0, int width)
{
    // Exactly the documented 30 bytes, so that a write beyond them is caught.
    char text[30];
    memset(text, 'x', sizeof text);
    factor_to_decimal(w2, w1, w0, width, text);
    FUZZ_CHECK(memchr(text, '\0', sizeof text) != nullptr);
    return text;
}

u128 value_of(uint32_t w2, uint32_t w1, uint32_t w0, int width)
{
    return (u128{w2} << (2 * width)) + (u128{w1} << width) + w0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const uint32_t w2 = in.take<uint32_t>();
    const uint32_t w1 = in.take<uint32_t>();
    const uint32_t w0 = in.take<uint32_t>();
    constexpr int widths[] = {24, 30, 32};
    const int width = widths[in.take<uint8_t>() % 3];
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;

    // As the kernels deliver them: every limb within its width.
    const uint32_t m2 = w2 & mask, m1 = w1 & mask, m0 = w0 & mask;
    FUZZ_CHECK(converted(m2, m1, m0, width) == fuzz::decimal_of(value_of(m2, m1, m0, width)));

    // Wider limbs come only from a faulty device; the text must still be the number that the
    // host check of a reported factor tests, w2 * 2^(2 width) + w1 * 2^width + w0.
    FUZZ_CHECK(converted(w2, w1, w0, width) == fuzz::decimal_of(value_of(w2, w1, w0, width)));
    return 0;
}
