// Binding the factoring kernels' arguments and enqueueing one run per batch of candidates.
#include <algorithm>
#include <cstdio>

#include "common/settings.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"


namespace {

// Argument indices of the factoring kernels.
constexpr cl_uint ARG_EXP = 0;
constexpr cl_uint ARG_K_BASE = 1;
constexpr cl_uint ARG_K_TAB = 2;
constexpr cl_uint ARG_SHIFTCOUNT = 3;
constexpr cl_uint ARG_B_PREINIT = 4;
constexpr cl_uint ARG_RES = 5;
constexpr cl_uint ARG_BIT_LIMIT = 6;

// "Error -48: Setting kernel argument. (k_base)" on failure, or "Warning -48: ..." for an argument
// the kernel runs correctly without.
int bind(cl_kernel kernel, cl_uint index, size_t size, const void* value, const char* what, bool warning_only = false)
{
    const cl_int status = clSetKernelArg(kernel, index, size, value);
    if (!warning_only) return cl_failed(status, stderr, ": Setting kernel argument. (%s)\n", what);
    if (status != CL_SUCCESS) fprintf(stderr, "Warning %d: Setting kernel argument. (%s)\n", status, what);
    return status != CL_SUCCESS;
}

// The per-class arguments 3, 4 and (when the kernel has it) 6 while they are pending, then k_base.
int bind_and_run(device_session& session, cl_kernel kernel, uint32_t exp, const uint32_t* k_base, size_t k_base_bytes,
                 int s, const uint32_t b_preinit[8], const char* b_name, cl_mem res, uint32_t shiftcount,
                 const int32_t* bit_limit, const char* bit_limit_name)
{
    if (session.class_args_pending) {
        if (bind(kernel, ARG_SHIFTCOUNT, sizeof shiftcount, &shiftcount, "shiftcount")) return 1;
        if (bind(kernel, ARG_B_PREINIT, KERNEL_ARG_BYTES, b_preinit, b_name)) return 1;
        // A kernel without the bit limit still runs correctly, so this failure only warns.
        if (bit_limit) bind(kernel, ARG_BIT_LIMIT, sizeof *bit_limit, bit_limit, bit_limit_name, true);
    }
    if (bind(kernel, ARG_K_BASE, k_base_bytes, k_base, "k_base")) return 1;
    return run_kernel(session, kernel, exp, s, res);
}

// Whether the kernel table row that holds this kernel object describes an argument 6.
bool takes_bit_argument(const device_session& session, cl_kernel kernel)
{
    for (const kernel_entry& row : kernel_table) {
        if (session.kernel(row.id) != nullptr && session.kernel(row.id) == kernel) {
            return kernel_description_of(row.id).bit_argument;
        }
    }
    return false;
}

}  // namespace

void exponent_preprocess(uint32_t exp, int bit_max, uint32_t* ln2b, uint32_t* shiftcount)
{
    uint32_t shift = 31;
    while (shift > 0 && (exp >> shift) == 0) shift--;
    uint32_t leading = exp >> shift;
    // At least one more bit is taken after the leading one, as the kernels expect.
    while (shift > 0) {
        shift--;
        leading = exp >> shift;
        if (static_cast<int64_t>(leading) >= bit_max) break;
    }
    *ln2b = leading;
    *shiftcount = shift;
}

preinit_result build_b_preinit(kernel_family family, uint32_t ln2b, uint32_t b_preinit[8])
{
    const limb_layout layout = layout_of(family);
    std::fill(b_preinit, b_preinit + 8, 0u);
    if (ln2b < layout.ln2b_minimum) return PREINIT_TOO_SMALL;
    const uint32_t bit = ln2b - layout.first_bit;
    if (bit >= layout.limb_bits * layout.preinit_limbs) return PREINIT_TOO_LARGE;
    b_preinit[bit / layout.limb_bits] = 1u << (bit % layout.limb_bits);
    return PREINIT_OK;
}

int k_base_limbs(kernel_family family, uint64_t k, uint32_t limbs[5])
{
    const limb_layout layout = layout_of(family);
    const int count = static_cast<int>(layout.k_base_limbs);
    const uint64_t mask = (uint64_t{1} << layout.limb_bits) - 1;
    for (int i = 0; i < count; i++) {
        const uint32_t shift = layout.limb_bits * static_cast<uint32_t>(i);
        const uint64_t rest = shift < 64 ? k >> shift : 0;
        // The top limb carries every remaining bit.
        limbs[i] = static_cast<uint32_t>(i == count - 1 ? rest : rest & mask);
    }
    return count;
}

void kernel_work_sizes(uint32_t threads_per_grid, uint32_t vector_size, uint64_t max_threads_per_block,
                       uint32_t compute_units, size_t global[2], size_t local[2])
{
    const uint64_t n = uint64_t{threads_per_grid} / vector_size;
    uint64_t width = std::min(n, max_threads_per_block);
    // Each work group runs on one compute unit, so a few wide groups leave most units idle in the
    // last round (16 groups on 15 CPU cores take two rounds, the second on one core). Narrower
    // groups spread the batch, but never below a wavefront, whose lanes a GPU fills only together.
    const uint64_t groups_wanted = uint64_t{GROUPS_PER_COMPUTE_UNIT} * compute_units;
    while (width > MIN_SPREAD_WIDTH && n / width < groups_wanted) width /= 2;
    // A local size that does not divide n would leave the last n mod width work items
    // unlaunched and their candidates untested; on the usual powers of two nothing changes.
    while (width > 1 && n % width != 0) width--;
    global[0] = width;
    global[1] = width != 0 && n > width ? n / width : 1;
    local[0] = width;
    local[1] = 1;
}

// The widest work group this kernel may run in. The threads per block follow the first work-item
// size, which GPUs may report above their work-group maximum, and a kernel that needs many
// registers can have a lower maximum still; a launch above either is refused by the driver.
uint64_t work_group_limit(const device_session& session, cl_kernel kernel)
{
    const device_properties& device_info = session.device_info;
    uint64_t limit = device_info.max_threads_per_block;
    if (device_info.max_work_group_size > 0) limit = std::min(limit, device_info.max_work_group_size);
    cl_device_id device = nullptr;
    size_t kernel_limit = 0;
    if (clGetCommandQueueInfo(session.queue.get(), CL_QUEUE_DEVICE, sizeof device, &device, nullptr) == CL_SUCCESS &&
        clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof kernel_limit, &kernel_limit,
                                 nullptr) == CL_SUCCESS &&
        kernel_limit > 0)
        limit = std::min<uint64_t>(limit, kernel_limit);
    return limit;
}

int run_kernel(device_session& session, cl_kernel kernel, uint32_t exp, int s, cl_mem res)
{
    size_t global[2];
    size_t local[2];
    kernel_work_sizes(session.config->threads_per_grid, session.config->vector_size, work_group_limit(session, kernel),
                      session.device_info.compute_units, global, local);
    if (session.class_args_pending) {
        if (bind(kernel, ARG_EXP, sizeof exp, &exp, "exp")) return 1;
        if (bind(kernel, ARG_RES, sizeof res, &res, "res")) return 1;
        session.class_args_pending = 0;
    }
    if (bind(kernel, ARG_K_TAB, sizeof(cl_mem), session.ktab[s].device.address(), "k_tab")) return 1;
    const cl_int status =
        clEnqueueNDRangeKernel(session.queue.get(), kernel, 2, nullptr, global, local, 1,
                               session.copy_events[s].address(), session.exec_events[s].receive("exec event object"));
    if (cl_failed(status, stderr, ": Enqueuing kernel(clEnqueueNDRangeKernel), stream %d\n", s)) return 1;
    clFlush(session.queue.get());
    return 0;
}

int set_args_32bit(device_session& session, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int s,
                   const uint32_t b_preinit[6], cl_mem res, uint32_t shiftcount, int32_t bit_min_63)
{
    uint32_t widened[8] = {};
    std::copy(b_preinit, b_preinit + 6, widened);
    return bind_and_run(session, kernel, exp, k_base, 3 * sizeof(uint32_t), s, widened, "b_preinit", res, shiftcount,
                        &bit_min_63, "bit_min");
}

int set_args_24bit(device_session& session, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int s,
                   const uint32_t b_preinit[6], cl_mem res, uint32_t shiftcount, int32_t bit_min_63)
{
    uint32_t widened[8] = {};
    std::copy(b_preinit, b_preinit + 6, widened);
    // quelto_cl_71 and quelto_cl_63 have no argument 6.
    const bool has_bit_min = takes_bit_argument(session, kernel);
    return bind_and_run(session, kernel, exp, k_base, 3 * sizeof(uint32_t), s, widened, "b_preinit", res, shiftcount,
                        has_bit_min ? &bit_min_63 : nullptr, "bit_min");
}

int set_args_15bit(device_session& session, cl_kernel kernel, uint32_t exp, const uint32_t k_base[5], int s,
                   const uint32_t b_in[8], cl_mem res, uint32_t shiftcount, int32_t bit_max)
{
    return bind_and_run(session, kernel, exp, k_base, 5 * sizeof(uint32_t), s, b_in, "b_in", res, shiftcount, &bit_max,
                        "bit_max");
}

// Binds the batch's arguments through the setter of the kernel's family and launches it.
int launch_batch(device_session& session, int kernel, uint32_t exp, uint64_t k_base, int s,
                 const class_preinit& preinit, int bit_min, int bit_max)
{
    const kernel_family family = family_of_kernel(kernel);
    cl_kernel object = session.kernel(kernel);
    const cl_mem res = session.res.device.get();
    uint32_t limbs[5];
    k_base_limbs(family, k_base, limbs);
    const int32_t bit_argument = layout_of(family).bit_max_argument ? bit_max : bit_min - 63;
    switch (family) {
    case FAMILY_24BIT:
        return set_args_24bit(session, object, exp, limbs, s, preinit.b_preinit, res, preinit.shiftcount, bit_argument);
    case FAMILY_15BIT:
        return set_args_15bit(session, object, exp, limbs, s, preinit.b_preinit, res, preinit.shiftcount, bit_argument);
    case FAMILY_32BIT:
    case FAMILY_NONE: break;
    }
    return set_args_32bit(session, object, exp, limbs, s, preinit.b_preinit, res, preinit.shiftcount, bit_argument);
}
