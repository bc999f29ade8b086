#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "opencl/opencl.h"
#include "pipeline/pipeline.h"

namespace {

std::array<uint32_t, 5> limbs_of(kernel_family family, uint64_t k)
{
    std::array<uint32_t, 5> limbs{};
    k_base_limbs(family, k, limbs.data());
    return limbs;
}

std::array<uint32_t, 8> preinit_of(kernel_family family, uint32_t ln2b, preinit_result expected = PREINIT_OK)
{
    std::array<uint32_t, 8> b{};
    EXPECT_EQ(build_b_preinit(family, ln2b, b.data()), expected) << "ln2b " << ln2b;
    return b;
}

}  // namespace

TEST(KernelLaunch, FamiliesFollowTheKernelTable)
{
    for (int id : {KERNEL_BARRETT79_NS, KERNEL_BARRETT79, KERNEL_BARRETT92, KERNEL_CL_64, KERNEL_BARRETT92_CLTEST})
        EXPECT_EQ(family_of_kernel(id), FAMILY_32BIT) << id;
    for (int id : {KERNEL_CL_71, KERNEL_CL_63, KERNEL_BARRETT72}) EXPECT_EQ(family_of_kernel(id), FAMILY_24BIT) << id;
    for (int id : {KERNEL_BARRETT15_60, KERNEL_BARRETT15_75}) EXPECT_EQ(family_of_kernel(id), FAMILY_15BIT) << id;
}

TEST(KernelLaunch, KBaseLimbsInEachLayout)
{
    const uint64_t k = (uint64_t{1} << 40) + 5;
    EXPECT_EQ(limbs_of(FAMILY_32BIT, k), (std::array<uint32_t, 5>{5, 256, 0, 0, 0}));
    EXPECT_EQ(limbs_of(FAMILY_24BIT, k), (std::array<uint32_t, 5>{5, 65536, 0, 0, 0}));
    EXPECT_EQ(limbs_of(FAMILY_15BIT, k), (std::array<uint32_t, 5>{5, 0, 1024, 0, 0}));
    uint32_t limbs[5];
    EXPECT_EQ(k_base_limbs(FAMILY_32BIT, k, limbs), 3);
    EXPECT_EQ(k_base_limbs(FAMILY_24BIT, k, limbs), 3);
    EXPECT_EQ(k_base_limbs(FAMILY_15BIT, k, limbs), 5);

    // The top limb keeps every remaining bit of a k near 2^64.
    const uint64_t top = ~uint64_t{0};
    EXPECT_EQ(limbs_of(FAMILY_32BIT, top), (std::array<uint32_t, 5>{0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0}));
    EXPECT_EQ(limbs_of(FAMILY_24BIT, top), (std::array<uint32_t, 5>{0xFFFFFF, 0xFFFFFF, 0xFFFF, 0, 0}));
    EXPECT_EQ(limbs_of(FAMILY_15BIT, top), (std::array<uint32_t, 5>{0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0xF}));
}

TEST(KernelLaunch, ExponentPreprocessing)
{
    struct row {
        uint32_t exp;
        int bit_max;
        uint32_t ln2b;
        uint32_t shiftcount;
    };
    const row rows[] = {
        {66362159, 72, 126, 19},  // the worked example
        {60009109, 31, 57, 20},   // 60009109 >> 20 = 57 is the first leading part >= 31
        {60009109, 64, 114, 19},
        {60009109, 57, 57, 20},   // reaching bit_max exactly stops
        {1000003, 95, 122, 13},
        {4294967291u, 96, 127, 25},
        {1000003, 1, 3, 18},      // at least two leading bits are always taken
    };
    for (const row& r : rows) {
        uint32_t ln2b = 0;
        uint32_t shiftcount = 0;
        exponent_preprocess(r.exp, r.bit_max, &ln2b, &shiftcount);
        EXPECT_EQ(ln2b, r.ln2b) << r.exp << " " << r.bit_max;
        EXPECT_EQ(shiftcount, r.shiftcount) << r.exp << " " << r.bit_max;
        // The shortest leading part that reaches bit_max: one bit less falls short of it.
        EXPECT_EQ(r.exp >> shiftcount, ln2b);
        if (r.bit_max > 3) {
            EXPECT_LT(static_cast<int>(r.exp >> (shiftcount + 1)), r.bit_max);
        }
    }
}

TEST(KernelLaunch, PreinitLayouts)
{
    EXPECT_EQ(preinit_of(FAMILY_32BIT, 126), (std::array<uint32_t, 8>{0, 0, 0, 1u << 30, 0, 0, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_24BIT, 126), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 64, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_15BIT, 126), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 0, 64, 0}));
    // Limb boundaries: the first bit of a limb, and the last bit each layout holds.
    EXPECT_EQ(preinit_of(FAMILY_32BIT, 5), (std::array<uint32_t, 8>{32, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_32BIT, 191), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 1u << 31, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_24BIT, 24), (std::array<uint32_t, 8>{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_24BIT, 143), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 1u << 23, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_15BIT, 30), (std::array<uint32_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_15BIT, 149), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 0, 0, 1u << 14}));

    preinit_of(FAMILY_24BIT, 23, PREINIT_TOO_SMALL);
    preinit_of(FAMILY_15BIT, 29, PREINIT_TOO_SMALL);
    preinit_of(FAMILY_32BIT, 192, PREINIT_TOO_LARGE);
    preinit_of(FAMILY_24BIT, 144, PREINIT_TOO_LARGE);
    preinit_of(FAMILY_15BIT, 150, PREINIT_TOO_LARGE);
}

TEST(KernelLaunch, WorkSizes)
{
    struct row {
        uint32_t threads_per_grid;
        uint32_t vector_size;
        uint64_t max_threads_per_block;
        size_t global0, global1, local0;
    };
    const row rows[] = {
        {1048576, 4, 256, 256, 1024, 256},
        {1048576, 16, 4096, 4096, 16, 4096},
        {131072, 1, 4096, 4096, 32, 4096},
        {2048, 4, 4096, 512, 1, 512},   // n <= m: one row of n items
        {4096, 1, 4096, 4096, 1, 4096},  // n = m
        {1048576, 4, 1000, 512, 512, 512},  // m not a power of two: the largest divisor of n below it
        {6000, 1, 4096, 3000, 2, 3000},
    };
    for (const row& r : rows) {
        size_t global[2] = {};
        size_t local[2] = {};
        kernel_work_sizes(r.threads_per_grid, r.vector_size, r.max_threads_per_block, global, local);
        EXPECT_EQ(global[0], r.global0) << r.threads_per_grid << "/" << r.vector_size << " m " << r.max_threads_per_block;
        EXPECT_EQ(global[1], r.global1) << r.threads_per_grid << "/" << r.vector_size;
        EXPECT_EQ(local[0], r.local0);
        EXPECT_EQ(local[1], 1u);
        // Every candidate is covered by exactly one work item.
        EXPECT_EQ(global[0] * global[1] * r.vector_size, r.threads_per_grid);
    }
}
