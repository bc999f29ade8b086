// What the files of the device layer share among themselves; the rest of the program uses opencl.h.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/params.h"
#include "opencl/cl_holders.h"
#include "opencl/opencl.h"

// The kernel file the program opens; always "quelto_Kernels.cl" in the program, tests point it
// at files of their own.
extern const char* kernel_file_path;

// Platform and device choice (device.cpp).
enum platform_rule : int {
    PLATFORM_BY_VENDOR,   // the last platform whose vendor is exactly AMD's
    PLATFORM_BY_NUMBER,   // platform device_number / 10, counted from 1
    PLATFORM_FIRST_GPU,   // the first platform that has a GPU device
};
platform_rule platform_rule_for(int device_number);
constexpr size_t PLATFORM_TEXT_LEN = 128;
// Results of platform_for besides an index.
constexpr int PLATFORM_NONE = -1;      // no platform of the vendor
constexpr int PLATFORM_REFUSED = -2;   // a platform number beyond the list or no GPU, reported
// The platform the device number names; vendors are needed for PLATFORM_BY_VENDOR only.
int platform_for(int device_number, const std::vector<cl_platform_id>& platforms, const char* const vendors[]);
// Index of the last vendor that equals "Advanced Micro Devices, Inc.", or -1.
int platform_by_vendor(const char* const vendors[], size_t count);
// Index of platform device_number / 10 in a list of count platforms, or -1 beyond the list.
int platform_by_number(int device_number, size_t count);
// Index of the device that device_number names among count devices, or -1 beyond the list.
int device_index_for(int device_number, size_t count);
// Product of the work-item sizes over at most the first five dimensions, skipping zeros.
uint64_t max_threads_per_grid_for(const uint64_t sizes[10], uint32_t dimensions);

// 0 with the (possibly empty) platform list, 1 after a reported failure of the query.
int read_platform_list(std::vector<cl_platform_id>* platforms);
// 0 with the vendor in its buffer, 1 after the reported failure.
int read_platform_vendor(cl_platform_id platform, char vendor[PLATFORM_TEXT_LEN]);
// The first platform with a GPU device, or -1.
int first_platform_with_gpu(const std::vector<cl_platform_id>& platforms);
void report_bad_platform(size_t count, int platform_number);
void report_bad_device(size_t count, int device_number);
void report_no_platform();
void report_no_gpu();
// The context of that device type on the platform, with the fallback to the CPU type when the
// platform has no such device; nullptr after the reported failure.
cl_context create_context(cl_platform_id platform, cl_device_type type);
// Fills devices from the context; *count is what the context reports (1 when it cannot say),
// never more than the list holds.  0, or 1 after the reported failure.
int read_context_devices(device_session& session, cl_context from, size_t* count);
// Reads the properties into info and derives the thread maxima.  With stop_at_failure the
// first failed query ends it; otherwise every failure is reported.  Returns the failed queries.
int read_device_properties(cl_device_id device, bool stop_at_failure, device_properties* info);

// GPU type (gpu_type.cpp): the type the rules give for the name, vendor and OpenCL device type,
// GPU_UNKNOWN for none.
int gpu_type_from_device(const char* name, const char* vendor, uint64_t device_type);

// Kernel program (program.cpp).
constexpr size_t BUILD_OPTIONS_LEN = 128;
void format_build_options(char options[BUILD_OPTIONS_LEN], int vector_size, int gpu_type,
                          int sieve_on_gpu, int small_exp);
// Removes the token "-O3"; 1 when there was one.
int remove_O3_option(char* options);
// Reads the kernel file and creates program in context.  0, or 1 after the reported failure.
int create_program_from_kernel_file(device_session& session);
// Builds program for the device, once more without "-O3" when a build with it fails (banner,
// when given, is printed before each attempt), and returns the build status.  A failed build
// shows the compiler's log and then the status message; when the log cannot be read, the status
// message follows only with report_after_log_failure.
cl_int build_program(cl_program program, cl_device_id device, char* options, const char* banner,
                     bool report_after_log_failure);
// 0 with kernel_table[id].kernel created, or 1 after the reported failure.
int create_kernel(device_session& session, int id);
// The second half of init_CL: kernel file, build with the configured options, kernels.
int build_kernels(device_session& session);

// Buffers (buffers.cpp): the per-stream k-lists of threads_per_grid entries and the result buffer.
// 0, or 1 after the first reported failure.
int create_stream_buffers(device_session& session, uint32_t threads_per_grid);
// The first 1,000,000 odd primes from 13 (the sieve module's sieve).  0, or 1 after the reported failure.
int fill_gpu_sieve_primes(uint32_t* primes);

