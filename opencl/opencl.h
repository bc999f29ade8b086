// The OpenCL device layer: device choice, kernel table, buffers, teardown, function test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/cl_api.h"
#include "common/params.h"
#include "opencl/cl_holders.h"

struct settings;

struct device_properties {
    char name[128];
    char version[128];
    char vendor[128];
    char driver_version[128];
    char extensions[2048];
    uint64_t global_mem_cache_size;
    uint64_t global_mem_size;
    uint64_t local_mem_size;
    uint64_t device_type;  // CL_DEVICE_TYPE_GPU, _CPU, ...
    uint32_t max_clock_frequency;
    uint32_t compute_units;
    uint32_t max_work_item_dimensions;
    uint64_t max_work_group_size;
    uint64_t max_work_item_sizes[10];
    uint64_t max_threads_per_block;
    uint64_t max_threads_per_grid;
};

enum gpu_type_id : int {
    GPU_AUTO = 0,
    GPU_VLIW4 = 1,
    GPU_VLIW5 = 2,
    GPU_GCN = 3,
    GPU_CPU = 4,
    GPU_APU = 5,
    GPU_NVIDIA = 6,
    GPU_UNKNOWN = 7,
    GPU_RDNA = 8,
    GPU_INTEL = 9,
    GPU_TYPE_ROWS = 10,
};

// Kernel ids are the rows of the kernel table; the rest of the program names a kernel by its id.
enum kernel_id : int {
    KERNEL_AUTO = 0,
    KERNEL_MOD_128_64_K = 1,
    KERNEL_BARRETT79_NS = 2,
    KERNEL_CL_71 = 3,
    KERNEL_CL_63 = 4,
    KERNEL_BARRETT72 = 5,
    KERNEL_BARRETT79 = 6,
    KERNEL_BARRETT92 = 7,
    KERNEL_BARRETT15_60 = 8,
    KERNEL_BARRETT15_75 = 9,
    KERNEL_UNKNOWN = 10,
    KERNEL_CL_64 = 11,
    KERNEL_BARRETT92_CLTEST = 12,
    KERNEL_SIEVE_INIT = 13,
    KERNEL_SIEVE = 14,
    KERNEL_TABLE_ROWS = 17,
};

// The factoring kernels come in three limb layouts; the layout decides the argument setter, the
// argument limbs and the limb width of the factors they report.
enum kernel_family : int {
    FAMILY_NONE,  // not a factoring kernel
    FAMILY_32BIT,
    FAMILY_24BIT,
    FAMILY_15BIT,
};

struct limb_layout {
    uint32_t limb_bits;      // of k_base and b_preinit
    uint32_t first_bit;      // bits of 2^ln2b below this are not passed
    uint32_t preinit_limbs;  // of b_preinit (b_in)
    uint32_t ln2b_minimum;
    uint32_t k_base_limbs;   // the top one carries every remaining bit of k
    int factor_limb_bits;    // limbs of a reported factor
    bool bit_max_argument;   // argument 6 carries bit_max; bit_min - 63 otherwise
};

constexpr limb_layout layout_of(kernel_family family)
{
    switch (family) {
    case FAMILY_24BIT: return {24, 0, 6, 24, 3, 24, false};
    case FAMILY_15BIT: return {15, 30, 8, 30, 5, 30, true};
    case FAMILY_32BIT:
    case FAMILY_NONE: break;
    }
    return {32, 0, 6, 0, 3, 32, false};
}

// Which kernels init_CL creates: the factoring kernels and the test kernel at every start, the
// sieve kernels only with SieveOnGPU.
enum kernel_creation : int { CREATED_NEVER, CREATED_AT_START, CREATED_WITH_GPU_SIEVE };

// The columns of the automatic choice: the GPU types with an order of their own, then all others.
enum preference_column : int {
    PREFER_VLIW4,
    PREFER_VLIW5,
    PREFER_GCN,
    PREFER_APU,
    PREFER_OTHERS,  // CPU, NVIDIA, INTEL and unknown types
    PREFERENCE_COLUMNS,
};

// Everything the program knows of a kernel, in one row; kernel_table is made from these rows.
struct kernel_description {
    int32_t id;
    const char* name;  // the kernel function in the kernel file; printed in messages and result lines
    int32_t bit_min;   // the range the kernel is written for, as kernel_table shows it
    int32_t bit_max;
    kernel_creation creation;
    kernel_family family;
    bool bit_argument;  // a factoring kernel with argument 6
    int exact_bits;     // the kernel's results are exact for every q < 2^exact_bits
    // The host runs the kernel for 2^host_bit_min <= q < 2^host_bit_max, and only for ranges of
    // one bit level when one_bit_level is set.
    int host_bit_min;
    int host_bit_max;
    bool one_bit_level;
    // The rank of the kernel in the automatic choice per column, 1 first; 0: never chosen.
    std::array<int, PREFERENCE_COLUMNS> preference;
    // Position in the self-test's kernel list of a bit level, 1 first (the list runs from its
    // end); 0: not tested by the self-test.
    int selftest_rank;
    int typical_bit_level;  // a bit level the kernel is chosen or meant for, where the benchmark measures it
};

// clang-format off
inline constexpr std::array<kernel_description, KERNEL_TABLE_ROWS> kernel_descriptions = {{
//   id                       name                      bit_min/max  creation               family        arg6   exact host range  one    VLIW4 VLIW5 GCN APU others  selftest typical
    {KERNEL_AUTO,             "auto",                   0,  0,  CREATED_NEVER,          FAMILY_NONE,  false, 0,  0,  0,  false, {0, 0, 0, 0, 0}, 0, 0},
    {KERNEL_MOD_128_64_K,     "mod_128_64_k",           0,  0,  CREATED_AT_START,       FAMILY_NONE,  false, 0,  0,  0,  false, {0, 0, 0, 0, 0}, 0, 0},
    {KERNEL_BARRETT79_NS,     "quelto_cl_barrett79_ns", 64, 70, CREATED_AT_START,       FAMILY_32BIT, true,  92, 64, 70, false, {0, 0, 0, 0, 0}, 0, 69},
    {KERNEL_CL_71,            "quelto_cl_71",           61, 71, CREATED_AT_START,       FAMILY_24BIT, false, 72, 61, 72, false, {4, 3, 4, 4, 6}, 2, 70},
    {KERNEL_CL_63,            "quelto_cl_63",           0,  64, CREATED_AT_START,       FAMILY_24BIT, false, 72, 0,  64, false, {2, 5, 5, 5, 5}, 1, 63},
    {KERNEL_BARRETT72,        "quelto_cl_barrett72",    64, 70, CREATED_AT_START,       FAMILY_24BIT, true,  72, 63, 70, true,  {3, 1, 3, 1, 2}, 5, 69},
    {KERNEL_BARRETT79,        "quelto_cl_barrett79",    64, 79, CREATED_AT_START,       FAMILY_32BIT, true,  92, 64, 79, false, {5, 4, 2, 3, 1}, 3, 74},
    {KERNEL_BARRETT92,        "quelto_cl_barrett92",    64, 92, CREATED_AT_START,       FAMILY_32BIT, true,  92, 64, 92, true,  {6, 6, 6, 6, 3}, 4, 80},
    {KERNEL_BARRETT15_60,     "barrett15_60",           45, 58, CREATED_AT_START,       FAMILY_15BIT, true,  90, 45, 58, false, {0, 0, 0, 0, 0}, 0, 57},
    {KERNEL_BARRETT15_75,     "barrett15_75",           60, 72, CREATED_AT_START,       FAMILY_15BIT, true,  90, 60, 73, true,  {1, 2, 1, 2, 4}, 6, 71},
    {KERNEL_UNKNOWN,          "UNKNOWN kernel",         0,  0,  CREATED_NEVER,          FAMILY_NONE,  false, 0,  0,  0,  false, {0, 0, 0, 0, 0}, 0, 0},
    // Never created: the kernel file need not hold it.
    {KERNEL_CL_64,            "quelto_cl_64",           0,  64, CREATED_NEVER,          FAMILY_32BIT, true,  0,  0,  0,  false, {0, 0, 0, 0, 0}, 0, 0},
    // The function test creates this row itself.
    {KERNEL_BARRETT92_CLTEST, "quelto_cl_barrett92",    64, 92, CREATED_NEVER,          FAMILY_32BIT, true,  92, 0,  0,  false, {0, 0, 0, 0, 0}, 0, 0},
    {KERNEL_SIEVE_INIT,       "quelto_cl_sieve_init",   0,  0,  CREATED_WITH_GPU_SIEVE, FAMILY_NONE,  false, 0,  0,  0,  false, {0, 0, 0, 0, 0}, 0, 0},
    {KERNEL_SIEVE,            "quelto_cl_sieve",        0,  0,  CREATED_WITH_GPU_SIEVE, FAMILY_NONE,  false, 0,  0,  0,  false, {0, 0, 0, 0, 0}, 0, 0},
    {},
    {},
}};
// clang-format on

// The row of a kernel id; an id outside the table gets the row that marks an invalid choice.
constexpr const kernel_description& kernel_description_of(int kernel)
{
    return kernel_descriptions[kernel >= 0 && kernel < KERNEL_TABLE_ROWS ? kernel : KERNEL_UNKNOWN];
}

constexpr kernel_family family_of_kernel(int kernel) { return kernel_description_of(kernel).family; }

// Limb width of the triples a kernel reports: 24, 30 or 32 bits.
constexpr int limb_width_of_kernel(int kernel) { return layout_of(family_of_kernel(kernel)).factor_limb_bits; }

// A factoring kernel of the kernel file, created at every start.
constexpr bool kernel_in_kernel_file(const kernel_description& kernel)
{
    return kernel.creation == CREATED_AT_START && kernel.family != FAMILY_NONE;
}

// Whether the host runs the kernel for 2^bit_min <= q < 2^bit_max.
constexpr bool kernel_covers(const kernel_description& kernel, int bit_min, int bit_max)
{
    return kernel.host_bit_max > 0 && bit_min >= kernel.host_bit_min && bit_max <= kernel.host_bit_max &&
           (!kernel.one_bit_level || bit_max - bit_min == 1);
}

constexpr preference_column preference_column_of(int gpu_type)
{
    switch (gpu_type) {
    case GPU_VLIW4: return PREFER_VLIW4;
    case GPU_VLIW5: return PREFER_VLIW5;
    case GPU_GCN:
    case GPU_RDNA: return PREFER_GCN;
    case GPU_APU: return PREFER_APU;
    default: return PREFER_OTHERS;
    }
}

// The widest VectorSize at which no factoring kernel spills registers to memory on the type: on
// Intel GPUs (Gen9, Gen12, Xe-HPG) every one spills from 8 on.
constexpr int widest_vector_size(int gpu_type) { return gpu_type == GPU_INTEL ? 4 : 16; }

// The highest bit level that any automatically chosen kernel reaches: no range beyond it is workable.
constexpr int highest_kernel_bit_level()
{
    int highest = 0;
    for (const kernel_description& kernel : kernel_descriptions) {
        bool chosen = false;
        for (int rank : kernel.preference) chosen = chosen || rank > 0;
        if (chosen && kernel.host_bit_max > highest) highest = kernel.host_bit_max;
    }
    return highest;
}
constexpr int KERNEL_BIT_LIMIT = highest_kernel_bit_level();

// The longest kernel list of a self-test case: the highest place in it.
constexpr int highest_selftest_rank()
{
    int highest = 0;
    for (const kernel_description& kernel : kernel_descriptions) {
        if (kernel.selftest_rank > highest) highest = kernel.selftest_rank;
    }
    return highest;
}

struct kernel_entry {
    int32_t id;
    char name[32];
    int32_t bit_min;
    int32_t bit_max;
};

struct gpu_type_entry {
    int32_t id;
    uint32_t compute_elements_per_unit;
    char name[8];
};

// Values of the -d option without digits: "-d c" asks for the CPU device type, "-d g" for the
// first GPU device of the first platform that has one.
constexpr int DEVICE_NUMBER_CPU = -1;
constexpr int DEVICE_NUMBER_FIRST_GPU = 10000;

// Made from kernel_descriptions; the kernel objects are the device session's.
extern const std::array<kernel_entry, KERNEL_TABLE_ROWS> kernel_table;
extern const gpu_type_entry gpu_type_table[GPU_TYPE_ROWS];

// Every OpenCL object of a run and the memory under its buffers, from init_CL and init_CLstreams
// on. cleanup_CL releases them in the reverse order of the members, with a message for a failed
// release, and so does the destructor for whatever is left.
struct device_session {
    // The settings the session is built for: the build options, the buffers and the work sizes
    // follow from them. init_CL sets it; the settings' owner keeps them alive.
    const settings* config = nullptr;
    // Every device of the context, as the context reports them, and the one the run uses.
    std::unique_ptr<cl_device_id, free_memory> devices;
    size_t device_list_length = 0;
    size_t selected_device_index = 0;
    cl_holder<cl_context> context;
    cl_holder<cl_command_queue> queue;
    cl_holder<cl_program> program;  // the built kernel file, also for kernels outside the kernel table
    std::array<cl_holder<cl_kernel>, KERNEL_TABLE_ROWS> kernels;
    // Per stream: the k-list, its state (STREAM_FREE .. STREAM_DONE), the event of the copy (or
    // sieving) that filled it and of the kernel that reads it.
    std::array<buffer_pair, MAX_STREAMS> ktab;
    std::array<int32_t, MAX_STREAMS> stream_status{};
    std::array<cl_holder<cl_event>, MAX_STREAMS> copy_events;
    std::array<cl_holder<cl_event>, MAX_STREAMS> exec_events;
    // The shared result buffer: word 0 counts the factors, then their triples.
    buffer_pair res;
    // The device sieve's prime table, k multipliers and save state (SieveOnGPU=1).
    buffer_pair primes;
    buffer_pair k_mult;
    buffer_pair savestate;
    // The properties of the chosen device, from init_CL on (CLtest: of the last device it showed).
    device_properties device_info{};
    // 1 while the next launch has to bind the per-class kernel arguments.
    int class_args_pending = 1;

    device_session() = default;
    device_session(const device_session&) = delete;
    device_session& operator=(const device_session&) = delete;

    cl_device_id device() const { return devices ? devices.get()[selected_device_index] : nullptr; }
    cl_kernel kernel(int id) const { return kernels[id].get(); }
};

// Sets up the session on the device for the settings: 0 when it is ready and every kernel exists;
// 1 after the first failure (already reported).
int init_CL(const settings& config, int device_number, device_session& session);
// More build options after the program's own for the next init_CL (nullptr: none); tests build the
// GPU forms of the kernels on a CPU device with it.
void set_extra_build_options(const char* options);
// Resolves GPUType AUTO from the name and vendor of the session's device.
void detect_gpu_type(settings* config, const device_session& session);
// Prints the device and "Automatic parameters" blocks and fixes threads_per_grid.
void print_device_parameters(settings* config, const device_session& session);
// threads_per_grid from GridSize and the limit of the session's device.
void set_threads_per_grid(settings* config, const device_session& session);
// 0 when every stream buffer of the session exists, 1 after the first failure.
int init_CLstreams(device_session& session);
// Releases every OpenCL object and buffer of the session; 0, or 1 after the first failed release.
int cleanup_CL(device_session& session);
// Walks loudly through the set-up of the session on the device and runs the test kernel; the
// settings give the streams whose buffers it makes.
void CLtest(const settings& config, int device_number, device_session& session);

// The one place where a failed OpenCL call becomes the program's message: when status is not
// CL_SUCCESS, prints "Error ", the status in decimal and the formatted text on the stream and
// returns 1; returns 0 otherwise.  (gnu_printf: the C99 formats, which the MinGW-w64 build's
// printf takes as well; plain printf would mean the Windows C runtime's formats there.)
int cl_failed(cl_int status, FILE* stream, const char* text_format, ...)
    __attribute__((format(gnu_printf, 3, 4)));
// The same for a failed release, in the teardown messages' form "Error<status>..." on the standard
// error stream.
int cl_release_failed(cl_int status, const char* text_format, ...) __attribute__((format(gnu_printf, 2, 3)));

// From a profiled start to a profiled end on the device's clock, in nanoseconds.
struct device_interval {
    uint64_t start;
    uint64_t end;
};
#ifdef CL_PERFORMANCE_INFO
// The profiled start of `first` and end of `last`; 0 on success, 1 after a message.
int profiled_interval(cl_event first, cl_event last, device_interval* interval);
// Nanoseconds from the profiled start of `first` to the end of `last`, at least 1; 0 on success,
// 1 after a message.
int profiled_span(cl_event first, cl_event last, cl_ulong* span);
#endif
