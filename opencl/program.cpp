// The kernel program: the kernel table, reading and building the kernel file, the kernels.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/program_state.h"
#include "opencl/device_layer.h"

// Indexed by kernel id; the assignment driver chooses among rows 2..9, rows 0, 10 and 11 are
// never created, row 12 exists for the function test only.
kernel_entry kernel_table[KERNEL_TABLE_ROWS] = {
    {KERNEL_AUTO, "auto", 0, 0, nullptr},
    {KERNEL_MOD_128_64_K, "mod_128_64_k", 0, 0, nullptr},
    {KERNEL_BARRETT79_NS, "quelto_cl_barrett79_ns", 64, 70, nullptr},
    {KERNEL_CL_71, "quelto_cl_71", 61, 71, nullptr},
    {KERNEL_CL_63, "quelto_cl_63", 0, 64, nullptr},
    {KERNEL_BARRETT72, "quelto_cl_barrett72", 64, 70, nullptr},
    {KERNEL_BARRETT79, "quelto_cl_barrett79", 64, 79, nullptr},
    {KERNEL_BARRETT92, "quelto_cl_barrett92", 64, 92, nullptr},
    {KERNEL_BARRETT15_60, "barrett15_60", 45, 58, nullptr},
    {KERNEL_BARRETT15_75, "barrett15_75", 60, 72, nullptr},
    {KERNEL_UNKNOWN, "UNKNOWN kernel", 0, 0, nullptr},
    {KERNEL_CL_64, "quelto_cl_64", 0, 64, nullptr},
    {KERNEL_BARRETT92_CLTEST, "quelto_cl_barrett92", 64, 92, nullptr},
    {KERNEL_SIEVE_INIT, "quelto_cl_sieve_init", 0, 0, nullptr},
    {KERNEL_SIEVE, "quelto_cl_sieve", 0, 0, nullptr},
    {},
    {},
};

cl_program program;
const char* kernel_file_path = "quelto_Kernels.cl";

cl_program kernel_program() { return program; }

namespace {

struct file_closer {
    void operator()(FILE* file) const { fclose(file); }
};
struct memory_freer {
    void operator()(char* memory) const { free(memory); }
};
using heap_text = std::unique_ptr<char, memory_freer>;

void report_kernel_file_unusable()
{
    fprintf(stderr, "\nKernel file \"quelto_Kernels.cl\" not found, it needs to be in the same directory as the "
                    "executable.\n");
}

// The whole file, byte for byte, with a zero after it; nullptr after the reported failure.
heap_text read_kernel_file(size_t* length)
{
    std::unique_ptr<FILE, file_closer> file(fopen(kernel_file_path, "rb"));
    if (!file) {
        report_kernel_file_unusable();
        return nullptr;
    }
    long end = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) end = ftell(file.get());
    if (end < 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        report_kernel_file_unusable();
        return nullptr;
    }
    const size_t size = static_cast<size_t>(end);
    heap_text text(static_cast<char*>(malloc(size + 1)));
    if (!text) {
        fprintf(stderr, "\noom\n");
        return nullptr;
    }
    // A short read would hand the compiler a cut text, so it counts as a file that is not there.
    if (fread(text.get(), 1, size, file.get()) != size) {
        report_kernel_file_unusable();
        return nullptr;
    }
    text.get()[size] = '\0';
    *length = size;
    return text;
}

// Prints the compiler's log of the failed build; 0, or 1 after the reported failure of the query.
int show_build_log(cl_device_id device)
{
    size_t log_size = 0;
    cl_int status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size);
    if (cl_failed(status, stderr, ": clGetProgramBuildInfo failed.")) return 1;
    heap_text log(static_cast<char*>(calloc(log_size + 1, 1)));
    if (!log) {
        fprintf(stderr, "\noom\n");
        return 1;
    }
    status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, log_size, log.get(), nullptr);
    if (cl_failed(status, stderr, ": clGetProgramBuildInfo failed.")) return 1;
    printf(" \n\tBUILD OUTPUT\n%s\n \tEND OF BUILD OUTPUT\n", log.get());
    fflush(stdout);
    return 0;
}

cl_int build_once(cl_device_id device, const char* options, const char* banner)
{
    if (banner) {
        printf("%s", banner);
        fflush(stdout);
    }
    return clBuildProgram(program, 1, &device, options, nullptr, nullptr);
}

}  // namespace

void format_build_options(char options[BUILD_OPTIONS_LEN], int vector_size, int gpu_type, int sieve_on_gpu,
                          int small_exp)
{
    snprintf(options, BUILD_OPTIONS_LEN, "-I. -DBARRETT_VECTOR_SIZE=%d -DVECTOR_SIZE=%d %s%s%s", vector_size,
             vector_size, gpu_type == GPU_NVIDIA ? "" : "-O3", sieve_on_gpu == 1 ? " -DCL_GPU_SIEVE" : "",
             small_exp == 1 ? " -DSMALL_EXP" : "");
}

int remove_O3_option(char* options)
{
    constexpr char option[] = "-O3";
    constexpr size_t option_len = sizeof option - 1;
    for (char* at = strstr(options, option); at; at = strstr(at + 1, option)) {
        const bool starts_token = at == options || at[-1] == ' ';
        const bool ends_token = at[option_len] == '\0' || at[option_len] == ' ';
        if (starts_token && ends_token) {
            memmove(at, at + option_len, strlen(at + option_len) + 1);
            return 1;
        }
    }
    return 0;
}

int create_program_from_kernel_file()
{
    size_t length = 0;
    const heap_text source = read_kernel_file(&length);
    if (!source) return 1;
    const char* text = source.get();
    cl_int status = CL_SUCCESS;
    program = clCreateProgramWithSource(context, 1, &text, &length, &status);
    return cl_failed(status, stderr, ": clCreateProgramWithSource\n");
}

cl_int build_program(cl_device_id device, char* options, const char* banner, bool report_after_log_failure)
{
    cl_int status = build_once(device, options, banner);
    // "-O3" is no standard OpenCL option and conforming compilers reject it.
    if (status == CL_INVALID_BUILD_OPTIONS && remove_O3_option(options)) {
        printf("%sNote: the OpenCL compiler does not accept \"-O3\", building without it.\n", banner ? "\n" : "");
        fflush(stdout);
        status = build_once(device, options, banner);
    }
    if (status == CL_BUILD_PROGRAM_FAILURE && show_build_log(device) && !report_after_log_failure) return status;
    cl_failed(status, stderr, ": clBuildProgram\n");
    return status;
}

int create_kernel(int id)
{
    cl_int status = CL_SUCCESS;
    kernel_table[id].kernel = clCreateKernel(program, kernel_table[id].name, &status);
    return cl_failed(status, stderr, ": Creating Kernel %s from program. (clCreateKernel)\n", kernel_table[id].name);
}

int build_kernels()
{
    if (create_program_from_kernel_file()) return 1;
    char options[BUILD_OPTIONS_LEN];
    format_build_options(options, static_cast<int>(quelto_state.vector_size), quelto_state.gpu_type,
                         quelto_state.sieve_on_gpu, quelto_state.small_exp);
    if (build_program(devices[selected_device_index], options, "Compiling kernels .", false) != CL_SUCCESS) {
        return 1;
    }
    for (int id = KERNEL_MOD_128_64_K; id <= KERNEL_BARRETT15_75; ++id) {
        printf(".");
        fflush(stdout);
        if (create_kernel(id)) return 1;
    }
    if (quelto_state.sieve_on_gpu == 1) {
        printf(".");
        fflush(stdout);
        if (create_kernel(KERNEL_SIEVE_INIT) || create_kernel(KERNEL_SIEVE)) return 1;
    }
    printf("\n");
    fflush(stdout);
    return 0;
}
