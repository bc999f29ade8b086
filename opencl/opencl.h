// The OpenCL device layer: device choice, kernel table, buffers, teardown, function test.
#pragma once

#include <cstdint>
#include <cstdio>

#include "opencl/cl_api.h"

struct program_state;

struct device_properties {
    char name[128];
    char version[128];
    char vendor[128];
    char driver_version[128];
    char extensions[2048];
    uint64_t global_mem_cache_size;
    uint64_t global_mem_size;
    uint64_t local_mem_size;
    uint32_t max_clock_frequency;
    uint32_t compute_units;
    uint32_t max_work_item_dimensions;
    uint64_t max_work_group_size;
    uint64_t max_work_item_sizes[10];
    uint64_t max_threads_per_block;
    uint64_t max_threads_per_grid;
};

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

struct kernel_entry {
    int32_t id;
    char name[32];
    int32_t bit_min;
    int32_t bit_max;
    cl_kernel kernel;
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
    GPU_TYPE_ROWS = 8,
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

extern kernel_entry kernel_table[KERNEL_TABLE_ROWS];
extern const gpu_type_entry gpu_type_table[GPU_TYPE_ROWS];

// Valid between a successful init_CL and cleanup_CL.
extern cl_context context;
extern cl_command_queue command_queue;
extern device_properties device_info;
// The built kernel file, for kernels outside the kernel table.
cl_program kernel_program();

// 0 when the device is ready and every kernel exists; 1 after the first failure (already reported).
int init_CL(int device_number);
// Resolves GPUType AUTO from the device's name and vendor.
void detect_gpu_type(program_state* state);
// Prints the device and "Automatic parameters" blocks and fixes threads_per_grid.
void print_device_parameters(program_state* state);
// 0 when every stream buffer exists, 1 after the first failure.
int init_CLstreams();
// Releases every OpenCL object and buffer that exists; 0, or 1 after the first failed release.
int cleanup_CL();
void CLtest(int device_number);

// The one place where a failed OpenCL call becomes the program's message: when status is not
// CL_SUCCESS, prints "Error ", the status in decimal and the formatted text on the stream and
// returns 1; returns 0 otherwise.
int cl_failed(cl_int status, FILE* stream, const char* text_format, ...)
    __attribute__((format(printf, 3, 4)));
