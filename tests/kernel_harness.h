// Drives quelto_Kernels.cl through the raw OpenCL API: build with the program's options, bind
// the arguments in the kernel file's layouts, launch with the program's work sizes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/params.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"

namespace kernel_test {

struct kernel_info {
    int id;
    const char* name;
    kernel_family family;
    bool has_bit_argument;  // argument 6
    int exact_bits;         // exact results for q < 2^exact_bits, within what its factor limbs hold
    int host_bit_min;       // the host may choose it for 2^host_bit_min <= q < 2^host_bit_max
    int host_bit_max;
};

// The factoring kernels of the kernel file, from the program's kernel descriptions.
inline const std::vector<kernel_info> factoring_kernels = [] {
    std::vector<kernel_info> kernels;
    for (const kernel_description& k : kernel_descriptions) {
        if (kernel_in_kernel_file(k))
            kernels.push_back({k.id, k.name, k.family, k.bit_argument, k.exact_bits, k.host_bit_min, k.host_bit_max});
    }
    return kernels;
}();

inline const kernel_info& kernel_named(const std::string& name)
{
    for (const auto& k : factoring_kernels)
        if (name == k.name) return k;
    fprintf(stderr, "kernel_harness: no kernel %s\n", name.c_str());
    abort();
}

inline int factor_limb_bits(kernel_family family) { return layout_of(family).factor_limb_bits; }

struct build_result {
    cl_program program = nullptr;
    cl_int status = CL_SUCCESS;
    std::string options;
    std::string log;
};

// One platform, its CPU device, a context, an in-order queue and the programs built so far, for
// the whole process; released when the tests are done, so that a leak checker sees nothing left
// behind.
struct harness_device {
    bool ok = false;
    std::string error;
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    size_t max_threads_per_block = 0;
    std::map<std::string, build_result> programs;  // by build options

    harness_device()
    {
        cl_platform_id platform;
        cl_uint count = 0;
        cl_int status = clGetPlatformIDs(1, &platform, &count);
        if (status != CL_SUCCESS || count == 0) {
            error = "no OpenCL platform (" + std::to_string(status) + ")";
            return;
        }
        status = clGetDeviceIDs(platform, CL_DEVICE_TYPE_CPU, 1, &device, nullptr);
        if (status != CL_SUCCESS) {
            error = "no CPU device (" + std::to_string(status) + ")";
            return;
        }
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
        if (status == CL_SUCCESS) queue = clCreateCommandQueue(context, device, 0, &status);
        size_t sizes[3] = {0, 0, 0};
        if (status == CL_SUCCESS)
            status = clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof sizes, sizes, nullptr);
        if (status != CL_SUCCESS) {
            error = "context, queue or device query failed (" + std::to_string(status) + ")";
            return;
        }
        max_threads_per_block = sizes[0];
        ok = true;
    }
    ~harness_device()
    {
        for (auto& built : programs) clReleaseProgram(built.second.program);
        if (queue) clReleaseCommandQueue(queue);
        if (context) clReleaseContext(context);
    }
    harness_device(const harness_device&) = delete;
    harness_device& operator=(const harness_device&) = delete;
};

inline harness_device*& session_instance()
{
    static harness_device* s = nullptr;
    return s;
}

inline harness_device& session()
{
    harness_device*& s = session_instance();
    if (!s) s = new harness_device;
    return *s;
}

// The session is released after the last test and before exit: by the time static objects are
// destroyed, an OpenCL runtime may have torn down its own threads (oclgrind aborts then).
struct session_release : ::testing::Environment {
    void TearDown() override
    {
        delete session_instance();
        session_instance() = nullptr;
    }
};
inline ::testing::Environment* const session_release_environment =
    ::testing::AddGlobalTestEnvironment(new session_release);

inline std::string kernel_source()
{
    std::ifstream in("quelto_Kernels.cl", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's build options for a vector size, then extra ones. A device compiler that
// rejects "-O3" (PoCL does) gets the same options without it.
inline build_result build_kernels(int vector_size, const std::string& extra = "")
{
    harness_device& s = session();
    char base[96];
    snprintf(base, sizeof base, "-I. -DBARRETT_VECTOR_SIZE=%d -DVECTOR_SIZE=%d ", vector_size,
             vector_size);
    const std::string key = base + extra;
    auto found = s.programs.find(key);
    if (found != s.programs.end()) return found->second;

    build_result r;
    const std::string source = kernel_source();
    const char* text = source.c_str();
    const size_t length = source.size();
    r.program = clCreateProgramWithSource(s.context, 1, &text, &length, &r.status);
    if (r.status != CL_SUCCESS) return r;
    for (const char* optimise : {"-O3", ""}) {
        r.options = std::string(base) + optimise + extra;
        r.status = clBuildProgram(r.program, 1, &s.device, r.options.c_str(), nullptr, nullptr);
        if (r.status != CL_INVALID_BUILD_OPTIONS) break;
    }
    size_t log_size = 0;
    clGetProgramBuildInfo(r.program, s.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size);
    std::vector<char> log(log_size + 1, 0);
    clGetProgramBuildInfo(r.program, s.device, CL_PROGRAM_BUILD_LOG, log_size, log.data(), nullptr);
    r.log = log.data();
    if (r.status == CL_SUCCESS)
        s.programs[key] = r;
    else {
        clReleaseProgram(r.program);
        r.program = nullptr;
    }
    return r;
}

// The test entries of the kernels need this macro.
inline const char* const residue_options = " -Werror -DQUELTO_TEST_RESIDUES";

struct exponent_split {
    uint32_t shiftcount;
    uint32_t ln2b;
};

// ln2b is the shortest leading part of exp that reaches bit_max, shiftcount the bits below it.
inline exponent_split split_exponent(uint32_t exp, int bit_max)
{
    int bits = 10;
    for (uint64_t v = 1024; v <= exp; v *= 2) bits++;  // bits of exp, 2^bits > exp
    exponent_split s{uint32_t(bits - 1), 1};
    do {
        s.shiftcount--;
        s.ln2b = 2 * s.ln2b + ((exp >> s.shiftcount) & 1);
    } while (int(s.ln2b) < bit_max);
    return s;
}

// 2^ln2b as b_preinit (b_in for the 15-bit family) and k_base, in the program's layouts.
inline std::array<uint32_t, KERNEL_ARG_BYTES / 4> preinit_limbs(kernel_family family, uint32_t ln2b)
{
    std::array<uint32_t, KERNEL_ARG_BYTES / 4> limbs{};
    build_b_preinit(family, ln2b, limbs.data());
    return limbs;
}

inline std::vector<uint32_t> k_base_limbs(kernel_family family, uint64_t k)
{
    uint32_t limbs[5];
    const int count = ::k_base_limbs(family, k, limbs);
    return std::vector<uint32_t>(limbs, limbs + count);
}

struct batch {
    uint32_t exp;
    uint64_t k_base;
    std::vector<uint32_t> offsets;
    int bit_min;  // of the class's range: arg 6 and ln2b come from it
    int bit_max;
};

struct batch_result {
    std::array<uint32_t, RES_WORDS> res{};
    std::vector<uint32_t> residues;  // three words per candidate, least significant first
    std::string error;
};

// RAII for the buffers of one launch.
struct buffer {
    cl_mem mem = nullptr;
    ~buffer()
    {
        if (mem) clReleaseMemObject(mem);
    }
};

// Runs the kernel (or, with residues, its test entry) once on the batch, with the program's
// work sizes for m = threads_per_block: n = candidates / VectorSize work items as
// (min(n, m), n > m ? n / m : 1). The batch must fill those work items exactly.
inline batch_result run_batch(cl_program program, const kernel_info& kernel, int vector_size,
                              const batch& b, bool residues, size_t threads_per_block)
{
    batch_result r;
    harness_device& s = session();
    const size_t n = b.offsets.size() / vector_size;
    const size_t m = threads_per_block;
    if (b.offsets.size() % vector_size != 0 || (n > m && n % m != 0) || n == 0) {
        r.error = "batch size does not fill the work items";
        return r;
    }
    const size_t global[2] = {n < m ? n : m, n > m ? n / m : 1};
    const size_t local[2] = {global[0], 1};

    const std::string entry = std::string(residues ? "residue_" : "") + kernel.name;
    cl_int status;
    cl_kernel k = clCreateKernel(program, entry.c_str(), &status);
    if (status != CL_SUCCESS) {
        r.error = "clCreateKernel " + entry + ": " + std::to_string(status);
        return r;
    }
    buffer k_tab, res, out;
    k_tab.mem = clCreateBuffer(s.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                               b.offsets.size() * 4, const_cast<uint32_t*>(b.offsets.data()), &status);
    res.mem = clCreateBuffer(s.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, RES_BYTES, r.res.data(),
                             &status);
    if (residues) {
        r.residues.assign(3 * b.offsets.size(), 0xDEADBEEF);
        out.mem = clCreateBuffer(s.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                 r.residues.size() * 4, r.residues.data(), &status);
    }
    const exponent_split split = split_exponent(b.exp, b.bit_max);
    const std::vector<uint32_t> k_base = k_base_limbs(kernel.family, b.k_base);
    const std::array<uint32_t, KERNEL_ARG_BYTES / 4> preinit = preinit_limbs(kernel.family, split.ln2b);
    const cl_int bit_argument = layout_of(kernel.family).bit_max_argument ? b.bit_max : b.bit_min - 63;
    cl_uint next = 7;
    cl_int set = clSetKernelArg(k, 0, 4, &b.exp);
    set |= clSetKernelArg(k, 1, k_base.size() * 4, k_base.data());
    set |= clSetKernelArg(k, 2, sizeof(cl_mem), &k_tab.mem);
    set |= clSetKernelArg(k, 3, 4, &split.shiftcount);
    set |= clSetKernelArg(k, 4, KERNEL_ARG_BYTES, preinit.data());
    set |= clSetKernelArg(k, 5, sizeof(cl_mem), &res.mem);
    if (kernel.has_bit_argument)
        set |= clSetKernelArg(k, 6, 4, &bit_argument);
    else
        next = 6;
    if (residues) set |= clSetKernelArg(k, next, sizeof(cl_mem), &out.mem);
    if (set != CL_SUCCESS) {
        r.error = "clSetKernelArg failed for " + entry;
        clReleaseKernel(k);
        return r;
    }
    status = clEnqueueNDRangeKernel(s.queue, k, 2, nullptr, global, local, 0, nullptr, nullptr);
    if (status == CL_SUCCESS)
        status = clEnqueueReadBuffer(s.queue, res.mem, CL_TRUE, 0, RES_BYTES, r.res.data(), 0, nullptr,
                                     nullptr);
    if (status == CL_SUCCESS && residues)
        status = clEnqueueReadBuffer(s.queue, out.mem, CL_TRUE, 0, r.residues.size() * 4,
                                     r.residues.data(), 0, nullptr, nullptr);
    if (status != CL_SUCCESS) r.error = "launch of " + entry + " failed: " + std::to_string(status);
    clReleaseKernel(k);
    return r;
}

// A reported factor's three words, most significant first, back into the number they stand for.
inline unsigned __int128 factor_value(const std::array<uint32_t, RES_WORDS>& res, int slot, kernel_family family)
{
    const int width = factor_limb_bits(family);
    return ((unsigned __int128)res[1 + 3 * slot] << (2 * width)) +
           ((unsigned __int128)res[2 + 3 * slot] << width) + res[3 + 3 * slot];
}

}  // namespace kernel_test
