// Stream buffers and teardown: the host and device buffers of the run, and their release.
#include <cstdlib>

#include "common/program_state.h"
#include "opencl/device_layer.h"
#include "sieve/sieve.h"

namespace {

// The sieve kernels take the odd primes from 13 on: 3, 5, 7 and 11 are already out through the
// choice of classes.
constexpr size_t GPU_SIEVE_PRIMES = 1000000;
constexpr size_t GPU_SIEVE_PRIMES_SKIPPED = 4;
constexpr size_t GPU_SIEVE_TABLE_BYTES = GPU_SIEVE_PRIMES * sizeof(uint32_t);
constexpr size_t SAVESTATE_BYTES = 4 * sizeof(uint32_t);
// The sieve-init kernel's last argument is not read; it is bound once so that the kernel runs.
constexpr cl_int SIEVE_INIT_UNUSED_ARG = 42;

uint32_t* allocate_words(size_t bytes)
{
    return static_cast<uint32_t*>(malloc(bytes));
}

cl_mem create_host_buffer(cl_mem_flags flags, size_t bytes, uint32_t* host, cl_int* status)
{
    return clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, bytes, host, status);
}

int set_kernel_arg(int id, cl_uint index, size_t size, const void* value, const char* label)
{
    const cl_int status = clSetKernelArg(kernel_table[id].kernel, index, size, value);
    return cl_failed(status, stdout, ": Setting kernel argument. (%s)\n", label);
}

// Releases the device buffer, then frees the host memory it was created over.
int release_buffer_pair(cl_mem* device_buffer, uint32_t** host_buffer, const char* name)
{
    if (*device_buffer) {
        if (cl_release_failed(clReleaseMemObject(*device_buffer), ": clReleaseMemObject (%s)\n", name)) return 1;
        *device_buffer = nullptr;
    }
    free(*host_buffer);
    *host_buffer = nullptr;
    return 0;
}

int create_gpu_sieve_buffers(program_state* state)
{
    cl_int status = CL_SUCCESS;
    state->h_primes = allocate_words(GPU_SIEVE_TABLE_BYTES);
    if (!state->h_primes) {
        printf("ERROR: malloc(h_primes) failed\n");
        return 1;
    }
    state->d_primes = create_host_buffer(CL_MEM_READ_ONLY, GPU_SIEVE_TABLE_BYTES, state->h_primes, &status);
    if (cl_failed(status, stdout, ": clCreateBuffer (d_primes)\n")) return 1;
    state->h_k_mult = allocate_words(GPU_SIEVE_TABLE_BYTES);
    if (!state->h_k_mult) {
        printf("ERROR: malloc(h_k_mult) failed\n");
        return 1;
    }
    state->d_k_mult = create_host_buffer(CL_MEM_READ_WRITE, GPU_SIEVE_TABLE_BYTES, state->h_k_mult, &status);
    if (cl_failed(status, stdout, ": clCreateBuffer (d_k_mult)\n")) return 1;
    state->h_savestate = allocate_words(SAVESTATE_BYTES);
    if (!state->h_savestate) {
        printf("ERROR: malloc(h_savestate) failed\n");
        return 1;
    }
    state->d_savestate = create_host_buffer(CL_MEM_READ_WRITE, SAVESTATE_BYTES, state->h_savestate, &status);
    return cl_failed(status, stdout, ": clCreateBuffer (d_savestate)\n");
}

int set_fixed_sieve_arguments(program_state* state)
{
    const cl_int unused = SIEVE_INIT_UNUSED_ARG;
    return set_kernel_arg(KERNEL_SIEVE_INIT, 2, sizeof(cl_mem), &state->d_primes, "primes") ||
           set_kernel_arg(KERNEL_SIEVE_INIT, 3, sizeof(cl_mem), &state->d_k_mult, "mult") ||
           set_kernel_arg(KERNEL_SIEVE_INIT, 4, sizeof unused, &unused, "unused") ||
           set_kernel_arg(KERNEL_SIEVE, 0, sizeof(cl_mem), &state->d_ktab[0], "ktab") ||
           set_kernel_arg(KERNEL_SIEVE, 1, sizeof(cl_mem), &state->d_primes, "primes") ||
           set_kernel_arg(KERNEL_SIEVE, 2, sizeof(cl_mem), &state->d_k_mult, "mult") ||
           set_kernel_arg(KERNEL_SIEVE, 4, sizeof(cl_mem), &state->d_savestate, "savestate");
}

}  // namespace

int fill_gpu_sieve_primes(uint32_t* primes)
{
    if (odd_primes(primes, GPU_SIEVE_PRIMES, GPU_SIEVE_PRIMES_SKIPPED)) {
        printf("Error malloc temp primes = NULL\n");
        return 1;
    }
    return 0;
}

int create_stream_buffers()
{
    if (!context) {
        fprintf(stderr, "invalid context.\n");
        return 1;
    }
    program_state* state = &quelto_state;
    const size_t ktab_bytes = sizeof(uint32_t) * state->threads_per_grid;
    cl_int status = CL_SUCCESS;
    for (uint32_t i = 0; i < state->num_streams && i < MAX_STREAMS; ++i) {
        state->stream_status[i] = STREAM_FREE;
        state->h_ktab[i] = allocate_words(ktab_bytes);
        if (!state->h_ktab[i]) {
            printf("ERROR: malloc(h_ktab[%u]) failed\n", i);
            return 1;
        }
        // The device sieve writes the k-lists that the factoring kernels read.
        const cl_mem_flags flags = state->sieve_on_gpu == 1 ? CL_MEM_READ_WRITE : CL_MEM_READ_ONLY;
        state->d_ktab[i] = create_host_buffer(flags, ktab_bytes, state->h_ktab[i], &status);
        if (cl_failed(status, stdout, ": clCreateBuffer (h_ktab[%u]) \n", i)) return 1;
    }
    state->h_RES = allocate_words(RES_BYTES);
    if (!state->h_RES) {
        printf("ERROR: malloc(h_RES) failed\n");
        return 1;
    }
    state->d_RES = create_host_buffer(CL_MEM_READ_WRITE, RES_BYTES, state->h_RES, &status);
    return cl_failed(status, stdout, ": clCreateBuffer (d_RES)\n");
}

int init_CLstreams()
{
    program_state* state = &quelto_state;
    if (create_stream_buffers()) return 1;
    if (state->sieve_on_gpu != 1) return 0;
    if (create_gpu_sieve_buffers(state) || fill_gpu_sieve_primes(state->h_primes)) return 1;
    const cl_int status = clEnqueueWriteBuffer(command_queue, state->d_primes, CL_TRUE, 0, GPU_SIEVE_TABLE_BYTES,
                                               state->h_primes, 0, nullptr, nullptr);
    if (cl_failed(status, stdout, ": clEnqueueWriteBuffer (d_primes)\n")) return 1;
    return set_fixed_sieve_arguments(state);
}

int cleanup_CL()
{
    program_state* state = &quelto_state;
    for (kernel_entry& row : kernel_table) {
        if (!row.kernel) continue;
        if (cl_failed(clReleaseKernel(row.kernel), stderr, ": clReleaseKernel(%d)\n", row.id)) return 1;
        row.kernel = nullptr;
    }
    if (program) {
        if (cl_release_failed(clReleaseProgram(program), ": clReleaseProgram\n")) return 1;
        program = nullptr;
    }
    for (int i = 0; i < MAX_STREAMS; ++i) {
        char name[16];
        snprintf(name, sizeof name, "d_ktab%d", i);
        if (release_buffer_pair(&state->d_ktab[i], &state->h_ktab[i], name)) return 1;
    }
    if (release_buffer_pair(&state->d_RES, &state->h_RES, "d_RES") ||
        release_buffer_pair(&state->d_primes, &state->h_primes, "d_primes") ||
        release_buffer_pair(&state->d_k_mult, &state->h_k_mult, "d_k_mult") ||
        release_buffer_pair(&state->d_savestate, &state->h_savestate, "d_savestate")) {
        return 1;
    }
    if (command_queue) {
        if (cl_release_failed(clReleaseCommandQueue(command_queue), ": clReleaseCommandQueue\n")) return 1;
        command_queue = nullptr;
    }
    if (context) {
        if (cl_release_failed(clReleaseContext(context), ": clReleaseContext\n")) return 1;
        context = nullptr;
    }
    free(devices);
    devices = nullptr;
    device_list_length = 0;
    selected_device_index = 0;
    return 0;
}
