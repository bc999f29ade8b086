/*
 * Checks how the host prepares a kernel launch: how numbers are cut into limbs, how the exponent
 * is split, which work sizes are chosen and which arguments get bound. The first tests call the
 * pure helpers and compare them with worked rows. The KernelBinding tests launch small probe
 * kernels that write their arguments and work sizes into a result buffer, so what is compared is
 * what the device received. A launch there goes through fill_stream, one of the set_args functions
 * and finish, in that order. The session's class_args_pending flag decides whether a set_args call
 * binds the per-class arguments or just k_base and k_tab, so tests that launch for a new class set
 * it again first.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "opencl/opencl.h"
#include "common/program_state.h"
#include "pipeline/pipeline.h"
#include "tests/capture.h"

namespace {

// The array starts as zeros, so limbs that a layout does not write compare as 0. The returned limb
// count is dropped here and checked separately in KBaseLimbsInEachLayout.
std::array<uint32_t, 5> limbs_of(kernel_family family, uint64_t k)
{
    std::array<uint32_t, 5> limbs{};
    k_base_limbs(family, k, limbs.data());
    return limbs;
}

// Checks the status as well as returning the limbs, so the calls that expect a refusal can ignore
// the returned array.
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
    // 2^40 + 5 puts 5 in the lowest limb and the single high bit in a different place per layout:
    // 2^(40-32) = 256 in limb 1, 2^(40-24) = 65536 in limb 1, and 2^(40-30) = 1024 in limb 2.
    const uint64_t k = (uint64_t{1} << 40) + 5;
    EXPECT_EQ(limbs_of(FAMILY_32BIT, k), (std::array<uint32_t, 5>{5, 256, 0, 0, 0}));
    EXPECT_EQ(limbs_of(FAMILY_24BIT, k), (std::array<uint32_t, 5>{5, 65536, 0, 0, 0}));
    EXPECT_EQ(limbs_of(FAMILY_15BIT, k), (std::array<uint32_t, 5>{5, 0, 1024, 0, 0}));
    // The return value is the number of limbs in the family's k_base, which the kernel harness
    // uses to size kernel argument 1. It depends on the layout and not on k: the 32-bit family
    // reports 3 although a 64-bit k fills two.
    uint32_t limbs[5];
    EXPECT_EQ(k_base_limbs(FAMILY_32BIT, k, limbs), 3);
    EXPECT_EQ(k_base_limbs(FAMILY_24BIT, k, limbs), 3);
    EXPECT_EQ(k_base_limbs(FAMILY_15BIT, k, limbs), 5);

    // The top limb keeps every remaining bit of a k near 2^64.
    const uint64_t top = ~uint64_t{0};
    // 64 bits split as 32 + 32, as 24 + 24 + 16 (top limb 0xFFFF) and as four times 15 plus 4 (top
    // limb 0xF).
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
    // In the first row 66362159 >> 19 = 126 reaches 72, while one bit less, 66362159 >> 20 = 63,
    // does not. So ln2b is 126 and 19 bits remain for shiftcount.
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
        // The minimum of two leading bits can overshoot a tiny bit_max: in the last row 1000003 >>
        // 19 = 1 is not below bit_max 1, so the check would fail there although the split is
        // right.
        if (r.bit_max > 3) {
            EXPECT_LT(static_cast<int>(r.exp >> (shiftcount + 1)), r.bit_max);
        }
    }
}

TEST(KernelLaunch, PreinitLayouts)
{
    // The set bit of 2^126 lands by division: 126 = 3 * 32 + 30 gives bit 30 of word 3, and 126 =
    // 5 * 24 + 6 gives 64 in word 5. The 15-bit layout leaves out its two lowest limbs, so 126 = 8
    // * 15 + 6 gives 64 in word 8 - 2 = 6.
    EXPECT_EQ(preinit_of(FAMILY_32BIT, 126), (std::array<uint32_t, 8>{0, 0, 0, 1u << 30, 0, 0, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_24BIT, 126), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 64, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_15BIT, 126), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 0, 64, 0}));
    // Limb boundaries: the first bit of a limb, and the last bit each layout holds.
    EXPECT_EQ(preinit_of(FAMILY_32BIT, 5), (std::array<uint32_t, 8>{32, 0, 0, 0, 0, 0, 0, 0}));
    // The highest exponents are one below the end of the last limb: 6 * 32 - 1 = 191, 6 * 24 - 1 =
    // 143 and, with the two omitted limbs counted, 10 * 15 - 1 = 149.
    EXPECT_EQ(preinit_of(FAMILY_32BIT, 191), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 1u << 31, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_24BIT, 24), (std::array<uint32_t, 8>{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_24BIT, 143), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 1u << 23, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_15BIT, 30), (std::array<uint32_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(preinit_of(FAMILY_15BIT, 149), (std::array<uint32_t, 8>{0, 0, 0, 0, 0, 0, 0, 1u << 14}));

    // Each value lies one step outside a range accepted above. In the 15-bit layout 2^29 would
    // need a limb below the first stored one; the 24-bit family refuses exponents that fall into
    // its lowest limb, although it has a word for it.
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
        uint32_t compute_units;
        size_t global0, global1, local0;
    };
    // With n = threads_per_grid / vector_size, the first row has 262144 work items, hence 1024
    // groups of 256. In the first row for 15 units n is 65536, and 4096 wide would make 16 groups;
    // halving the width until there are at least 120, eight per unit, stops at 512 with 128
    // groups, since 1024 would give just 64.
    const row rows[] = {
        {1048576, 4, 256, 1, 256, 1024, 256},
        {1048576, 16, 4096, 1, 4096, 16, 4096},
        {131072, 1, 4096, 1, 4096, 32, 4096},
        {1048576, 4, 1000, 1, 512, 512, 512},  // m not a power of two: the largest divisor of n below it
        {1048576, 4, 256, 40, 256, 1024, 256},  // a GPU: enough groups for every unit already
        // 15 CPU cores: 16 or 32 groups of 4096 are narrowed to at least 120.
        {1048576, 16, 4096, 15, 512, 128, 512},
        {1048576, 8, 4096, 15, 1024, 128, 1024},
        {131072, 16, 1024, 40, 64, 128, 64},  // never narrower than a wavefront
        {2048, 4, 4096, 1, 64, 8, 64},        // n <= m: n items, spread as far as a wavefront
        {4096, 1, 4096, 1, 512, 8, 512},
        {6000, 1, 4096, 1, 500, 12, 500},    // spread to 512, then the largest divisor of n below it
        {256, 1, 4096, 15, 64, 4, 64},
    };
    for (const row& r : rows) {
        size_t global[2] = {};
        size_t local[2] = {};
        kernel_work_sizes(r.threads_per_grid, r.vector_size, r.max_threads_per_block, r.compute_units, global, local);
        EXPECT_EQ(global[0], r.global0) << r.threads_per_grid << "/" << r.vector_size << " m " << r.max_threads_per_block
                                        << " units " << r.compute_units;
        EXPECT_EQ(global[1], r.global1) << r.threads_per_grid << "/" << r.vector_size;
        // A group spans the whole first dimension and is one item high, so global[1] is also the
        // number of groups.
        EXPECT_EQ(local[0], r.local0);
        EXPECT_EQ(local[1], 1u);
        // Every candidate is covered by exactly one work item.
        EXPECT_EQ(global[0] * global[1] * r.vector_size, r.threads_per_grid);
    }
}

namespace {

// Kernels with the factoring kernels' argument lists that write back what they were given.
const char PROBE_SOURCE[] = R"CL(
typedef struct { uint d0, d1, d2; } limbs3;
typedef struct { uint d0, d1, d2, d3, d4; } limbs5;
typedef struct { uint d[8]; } limbs8;

void record(uint exp, uint k0, uint k1, uint k2, uint k3, uint k4, __global uint* k_tab, uint shiftcount,
            limbs8 b, __global uint* res, int bit_limit)
{
    if (get_global_id(0) != 0 || get_global_id(1) != 0) return;
    res[0] = exp;
    res[1] = k0; res[2] = k1; res[3] = k2; res[4] = k3; res[5] = k4;
    res[6] = k_tab[0];
    res[7] = shiftcount;
    for (int i = 0; i < 8; i++) res[8 + i] = b.d[i];
    res[16] = (uint)bit_limit;
    res[17] = get_global_size(0); res[18] = get_global_size(1);
    res[19] = get_local_size(0); res[20] = get_local_size(1);
}

__kernel void probe_3(uint exp, limbs3 k, __global uint* k_tab, uint shiftcount, limbs8 b, __global uint* res,
                      int bit_limit)
{ record(exp, k.d0, k.d1, k.d2, 0, 0, k_tab, shiftcount, b, res, bit_limit); }

__kernel void probe_3_no_limit(uint exp, limbs3 k, __global uint* k_tab, uint shiftcount, limbs8 b,
                               __global uint* res)
{ record(exp, k.d0, k.d1, k.d2, 0, 0, k_tab, shiftcount, b, res, -12345); }

__kernel void probe_5(uint exp, limbs5 k, __global uint* k_tab, uint shiftcount, limbs8 b, __global uint* res,
                      int bit_limit)
{ record(exp, k.d0, k.d1, k.d2, k.d3, k.d4, k_tab, shiftcount, b, res, bit_limit); }
)CL";

// One word for each res index the probe's record() writes, 0 to 20: exp, five k limbs, k_tab[0],
// shiftcount, eight b words, the bit limit, two global and two local sizes. It sizes the device
// buffers and the arrays read back, so it has to grow along with record().
constexpr int PROBE_WORDS = 21;

// A session of its own on the suite's context and queue, two streams and two result buffers.
class KernelBinding : public ::testing::Test {
protected:
    // Context, queue and program are built once and shared by the tests of the suite. Kernel
    // objects are not, because a kernel keeps the arguments bound to it and would carry them into
    // the next test.
    static void SetUpTestSuite()
    {
        cl_platform_id platform = nullptr;
        ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
        ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
        cl_int status = 0;
        context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        queue_ = clCreateCommandQueue(context_, device_, 0, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        const char* source = PROBE_SOURCE;
        program_ = clCreateProgramWithSource(context_, 1, &source, nullptr, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        ASSERT_EQ(clBuildProgram(program_, 1, &device_, "", nullptr, nullptr), CL_SUCCESS);
    }
    static void TearDownTestSuite()
    {
        clReleaseProgram(program_);
        clReleaseCommandQueue(queue_);
        clReleaseContext(context_);
    }

    void SetUp() override
    {
        // The session gets a reference of its own to the queue; the suite's reference lasts until
        // TearDownTestSuite.
        clRetainCommandQueue(queue_);
        session_.queue.hold(queue_);
        // 1024 candidates in vectors of 4 are 256 work items. At 64 per group they run as 64 x 4,
        // which is the "64, 4, 64, 1" at the end of the recorded words.
        session_.device_info.max_threads_per_block = 64;
        config_.threads_per_grid = 1024;
        config_.vector_size = 4;
        session_.config = &config_;
        cl_int status = 0;
        for (int s = 0; s < 2; s++) {
            // 1024 words match the 4096 bytes of the device buffer that fill_stream copies. Each
            // stream has its own buffer, so the recorded k_tab word tells which stream's list a
            // launch was given.
            ktab_[s].assign(1024, 0);
            session_.ktab[s].device.hold(clCreateBuffer(context_, CL_MEM_READ_ONLY, 4096, nullptr, &status));
            ASSERT_EQ(status, CL_SUCCESS);
            res_[s] = clCreateBuffer(context_, CL_MEM_READ_WRITE, 4 * PROBE_WORDS, nullptr, &status);
            ASSERT_EQ(status, CL_SUCCESS);
        }
        // The tests pick kernels by position: 0 takes three k limbs and a bit limit, 1 lacks the
        // bit limit, 2 takes five k limbs.
        for (const char* name : {"probe_3", "probe_3_no_limit", "probe_5"}) {
            kernels_.push_back(clCreateKernel(program_, name, &status));
            ASSERT_EQ(status, CL_SUCCESS) << name;
        }
    }
    void TearDown() override
    {
        // Copies are queued without blocking and read from ktab_, so the queue has to run dry
        // before the fixture's buffers and vectors go away, also when a test stopped early.
        clFinish(queue_);
        for (cl_kernel kernel : kernels_) clReleaseKernel(kernel);
        for (cl_mem res : res_) clReleaseMemObject(res);
    }

    // Copies the stream's candidate list as tf_class does, so that the launch has its copy event.
    void fill_stream(int s, uint32_t first_offset)
    {
        // The probe echoes just k_tab[0], so a different first offset per launch is enough to
        // prove that this launch saw this copy.
        ktab_[s][0] = first_offset;
        // The write does not block: ktab_[s] must stay unchanged until the copy has run. The event
        // goes into the session, where the launch of the same stream expects it.
        ASSERT_EQ(clEnqueueWriteBuffer(queue_, session_.ktab[s].device.get(), CL_FALSE, 0, 4096, ktab_[s].data(), 0,
                                       nullptr, session_.copy_events[s].receive("copy event object")),
                  CL_SUCCESS);
    }

    // Waits for the stream's run and returns what the probe recorded into res.
    std::array<uint32_t, PROBE_WORDS> finish(int s, cl_mem res)
    {
        std::array<uint32_t, PROBE_WORDS> seen{};
        // Reading res after the run's own event has completed also checks that the launch stored
        // an event for this stream.
        EXPECT_EQ(clWaitForEvents(1, session_.exec_events[s].address()), CL_SUCCESS);
        EXPECT_EQ(clEnqueueReadBuffer(queue_, res, CL_TRUE, 0, sizeof seen, seen.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        // Both events of the stream are given back, so the next fill_stream and launch start
        // without old ones.
        EXPECT_EQ(session_.exec_events[s].release(), 0);
        EXPECT_EQ(session_.copy_events[s].release(), 0);
        return seen;
    }

    // Zeroes a result buffer before a launch, so that words left by an earlier run cannot pass for
    // new ones. The write blocks because its source is a local array.
    void clear(cl_mem res)
    {
        const std::array<uint32_t, PROBE_WORDS> zero{};
        ASSERT_EQ(clEnqueueWriteBuffer(queue_, res, CL_TRUE, 0, sizeof zero, zero.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
    }

    static inline cl_device_id device_ = nullptr;
    static inline cl_context context_ = nullptr;
    static inline cl_command_queue queue_ = nullptr;
    static inline cl_program program_ = nullptr;
    // session_ holds a pointer to config_. Members are destroyed in reverse order, so config_ has
    // to stay declared before session_ to outlive it.
    settings config_{};
    device_session session_;
    std::vector<uint32_t> ktab_[2];
    cl_mem res_[2] = {};
    std::vector<cl_kernel> kernels_;
};

}  // namespace

TEST_F(KernelBinding, FirstLaunchBindsEverythingLaterOnlyKBaseAndKTab)
{
    // These are the limbs of k = 2^40 + 5 and of 2^126 in the 32-bit layout, the same values the
    // layout tests above work out.
    const uint32_t k_first[3] = {5, 256, 0};
    const uint32_t b_first[6] = {0, 0, 0, 1u << 30, 0, 0};
    clear(res_[0]);
    fill_stream(0, 111);
    // A new session starts with its per-class arguments pending, so this call binds the full list
    // without the flag being set here. On success it clears the flag.
    ASSERT_EQ(set_args_32bit(session_, kernels_[0], 66362159, k_first, 0, b_first, res_[0], 19, 1), 0);
    EXPECT_EQ(session_.class_args_pending, 0);
    const std::array<uint32_t, PROBE_WORDS> first = finish(0, res_[0]);
    // The words follow the order in record(). b_first has six limbs but the kernel's argument has
    // eight words, so the last two are expected as 0.
    EXPECT_EQ(first, (std::array<uint32_t, PROBE_WORDS>{66362159, 5, 256, 0, 0, 0, 111, 19, 0, 0, 0, 1u << 30, 0, 0,
                                                        0, 0, 1, 64, 4, 64, 1}));

    // Everything per class is ignored now: exp, shiftcount, b_preinit, bit_min and res stay bound.
    const uint32_t k_second[3] = {7, 8, 9};
    const uint32_t b_second[6] = {1, 1, 1, 1, 1, 1};
    // Both buffers are cleared, because the next launch names res_[1] but must still write to
    // res_[0]; a run that followed the new argument would leave its mark in res_[1].
    clear(res_[0]);
    clear(res_[1]);
    fill_stream(1, 222);
    ASSERT_EQ(set_args_32bit(session_, kernels_[0], 1000003, k_second, 1, b_second, res_[1], 3, -9), 0);
    // Just the k limbs 7, 8, 9 and the offset 222 of stream 1 are new; the remaining words are
    // those of the first launch.
    EXPECT_EQ(finish(1, res_[0]), (std::array<uint32_t, PROBE_WORDS>{66362159, 7, 8, 9, 0, 0, 222, 19, 0, 0, 0,
                                                                     1u << 30, 0, 0, 0, 0, 1, 64, 4, 64, 1}));
    std::array<uint32_t, PROBE_WORDS> untouched{};
    EXPECT_EQ(clEnqueueReadBuffer(queue_, res_[1], CL_TRUE, 0, sizeof untouched, untouched.data(), 0, nullptr,
                                  nullptr),
              CL_SUCCESS);
    EXPECT_EQ(untouched, (std::array<uint32_t, PROBE_WORDS>{}));

    // The next class binds them afresh.
    session_.class_args_pending = 1;
    fill_stream(0, 333);
    ASSERT_EQ(set_args_32bit(session_, kernels_[0], 1000003, k_second, 0, b_second, res_[1], 3, -9), 0);
    // Now exp, shiftcount, b and the result buffer are the new ones. The bit limit -9 arrives
    // unchanged and is compared as the unsigned word the probe stores.
    EXPECT_EQ(finish(0, res_[1]), (std::array<uint32_t, PROBE_WORDS>{1000003, 7, 8, 9, 0, 0, 333, 3, 1, 1, 1, 1, 1,
                                                                     1, 0, 0, static_cast<uint32_t>(-9), 64, 4, 64,
                                                                     1}));
}

// A device whose work-group maximum lies below its first work-item size is launched within it.
TEST_F(KernelBinding, WorkGroupsStayWithinTheDevicesMaximum)
{
    session_.device_info.max_threads_per_block = 256;
    // In the WorkSizes rows, narrowing stops at 64 items, so a width of 32 can come only from this
    // group maximum.
    session_.device_info.max_work_group_size = 32;
    const uint32_t k[3] = {5, 0, 0};
    const uint32_t b[6] = {0, 0, 0, 1u << 30, 0, 0};
    clear(res_[0]);
    fill_stream(0, 1);
    const int status = set_args_32bit(session_, kernels_[0], 66362159, k, 0, b, res_[0], 19, 1);
    ASSERT_EQ(status, 0);
    const std::array<uint32_t, PROBE_WORDS> seen = finish(0, res_[0]);
    EXPECT_EQ(seen[17], 32u);  // global size: 1024 / 4 work items, 32 wide
    EXPECT_EQ(seen[18], 8u);
    EXPECT_EQ(seen[19], 32u);  // local size
}

TEST_F(KernelBinding, FifteenBitLayoutAndBitMax)
{
    // 2^40 + 5 and 2^126 again, now in 15-bit limbs: 2^40 is 1024 in limb 2, and 2^126 is 64 in
    // word 6.
    const uint32_t k[5] = {5, 0, 1024, 0, 0};
    const uint32_t b_in[8] = {0, 0, 0, 0, 0, 0, 64, 0};
    clear(res_[0]);
    fill_stream(0, 42);
    // The last argument of the 15-bit setter is bit_max itself, and word 16 shows it unchanged as
    // 72.
    ASSERT_EQ(set_args_15bit(session_, kernels_[2], 66362159, k, 0, b_in, res_[0], 19, 72), 0);
    EXPECT_EQ(finish(0, res_[0]), (std::array<uint32_t, PROBE_WORDS>{66362159, 5, 0, 1024, 0, 0, 42, 19, 0, 0, 0, 0,
                                                                     0, 0, 64, 0, 72, 64, 4, 64, 1}));
}

TEST_F(KernelBinding, OnlyBarrett72OfTheTwentyFourBitKernelsTakesBitMin)
{
    const uint32_t k[3] = {5, 65536, 0};
    const uint32_t b[6] = {0, 0, 0, 0, 0, 64};
    // quelto_cl_63 and quelto_cl_71 have six arguments: nothing is bound at index 6, nothing warns.
    clear(res_[0]);
    fill_stream(0, 1);
    // The session has no KERNEL_BARRETT72 kernel yet, so the setter treats this kernel as one
    // without argument 6. A try at binding it would fail and print a warning, which the capture
    // would show.
    test::captured_output seen =
        test::capture([&] { EXPECT_EQ(set_args_24bit(session_, kernels_[1], 66362159, k, 0, b, res_[0], 19, 1), 0); });
    EXPECT_EQ(seen.err, "");
    std::array<uint32_t, PROBE_WORDS> recorded = finish(0, res_[0]);
    // -12345 is the constant that probe_3_no_limit records in place of a bit limit. Word 13 is
    // b.d[5], where the 24-bit layout keeps 2^126 as 64.
    EXPECT_EQ(recorded[16], static_cast<uint32_t>(-12345));
    EXPECT_EQ(recorded[13], 64u);

    // A barrett72 kernel that lacks argument 6 warns and still runs.
    clRetainKernel(kernels_[1]);
    session_.kernels[KERNEL_BARRETT72].hold(kernels_[1]);
    // Argument 6 is bound per class, so without raising the flag the setter would skip it and no
    // warning would appear.
    session_.class_args_pending = 1;
    clear(res_[0]);
    fill_stream(0, 2);
    seen =
        test::capture([&] { EXPECT_EQ(set_args_24bit(session_, kernels_[1], 66362159, k, 0, b, res_[0], 19, 1), 0); });
    // -49 is CL_INVALID_ARG_INDEX: the kernel has no argument 6. The offset 2 recorded below
    // proves that the launch went ahead all the same.
    EXPECT_EQ(seen.err, "Warning -49: Setting kernel argument. (bit_min)\n");
    EXPECT_EQ(finish(0, res_[0])[6], 2u);

    // With its argument 6 it receives bit_min - 63.
    clRetainKernel(kernels_[0]);
    session_.kernels[KERNEL_BARRETT72].hold(kernels_[0]);
    session_.class_args_pending = 1;
    clear(res_[0]);
    fill_stream(0, 3);
    // The caller has already subtracted 63, so the 1 passed here, which stands for bit_min 64,
    // must arrive as 1.
    EXPECT_EQ(set_args_24bit(session_, kernels_[0], 66362159, k, 0, b, res_[0], 19, 1), 0);
    EXPECT_EQ(finish(0, res_[0])[16], 1u);
}

TEST_F(KernelBinding, FailuresNameTheArgumentOrTheStream)
{
    const uint32_t k[5] = {};
    const uint32_t b[8] = {};
    struct row {
        bool pending;
        bool valid_kernel;
        const char* err;
    };
    // -48 is CL_INVALID_KERNEL, caused by the null kernel. Which argument is named shows where
    // binding starts: at shiftcount when the per-class arguments are pending, at k_base when they
    // are not. -34 is CL_INVALID_CONTEXT and comes from the enqueue, so the foreign kernel has to
    // get through the argument binding first.
    const row rows[] = {
        {true, false, "Error -48: Setting kernel argument. (shiftcount)\n"},
        {false, false, "Error -48: Setting kernel argument. (k_base)\n"},
        // A kernel of another context than the queue's: the enqueue is refused.
        {true, true, "Error -34: Enqueuing kernel(clEnqueueNDRangeKernel), stream 1\n"},
    };
    cl_int status = 0;
    // A second context on the same device gives a kernel that is valid in itself but does not
    // belong to the session's queue.
    const cl_context other_context = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    const char* source = PROBE_SOURCE;
    const cl_program other_program = clCreateProgramWithSource(other_context, 1, &source, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(other_program, 1, &device_, "", nullptr, nullptr), CL_SUCCESS);
    const cl_kernel foreign_kernel = clCreateKernel(other_program, "probe_5", &status);
    ASSERT_EQ(status, CL_SUCCESS);
    // One copy serves the three rows, as none of them gets a run started on stream 1.
    fill_stream(1, 0);
    for (const row& r : rows) {
        session_.class_args_pending = r.pending ? 1 : 0;
        int result = 0;
        const test::captured_output seen = test::capture([&] {
            result =
                set_args_15bit(session_, r.valid_kernel ? foreign_kernel : nullptr, 1000003, k, 1, b, res_[0], 3, 60);
        });
        EXPECT_EQ(result, 1) << r.err;
        EXPECT_EQ(seen.err, r.err);
    }
    // finish() cannot be used here because there is no run event to wait for, so the copy event is
    // awaited and released by hand.
    clWaitForEvents(1, session_.copy_events[1].address());
    session_.copy_events[1].release();
    clReleaseKernel(foreign_kernel);
    clReleaseProgram(other_program);
    clReleaseContext(other_context);
    // A failing setter leaves the per-class arguments pending.
    session_.class_args_pending = 1;
    // If the flag were cleared on failure, the next launch would bind just k_base and k_tab and
    // run with the arguments of an earlier class, or with none.
    test::capture([&] { set_args_32bit(session_, nullptr, 1000003, k, 0, b, res_[0], 3, 1); });
    EXPECT_EQ(session_.class_args_pending, 1);
}
