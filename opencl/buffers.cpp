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

// Host memory of `bytes` for the pair and its view; nullptr when there is none.
uint32_t* allocate_words(buffer_pair* pair, size_t bytes, uint32_t** view)
{
    pair->release();
    pair->host.reset(static_cast<uint32_t*>(malloc(bytes)));
    *view = pair->host.get();
    return *view;
}

// The device buffer over the pair's host memory, labelled for its release message; the view
// shows it. Returns the status of the creation.
cl_int create_host_buffer(buffer_pair* pair, cl_mem_flags flags, size_t bytes, const char* label, cl_mem* view)
{
    cl_int status = CL_SUCCESS;
    pair->device.hold(clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, bytes, pair->host.get(), &status), label);
    *view = pair->device.get();
    return status;
}

int set_kernel_arg(int id, cl_uint index, size_t size, const void* value, const char* label)
{
    const cl_int status = clSetKernelArg(kernel_table[id].kernel, index, size, value);
    return cl_failed(status, stdout, ": Setting kernel argument. (%s)\n", label);
}

// Releases the pair, then clears the views of it.
int release_buffer_pair(buffer_pair* pair, cl_mem* device_view, uint32_t** host_view)
{
    if (pair->release()) return 1;
    *device_view = nullptr;
    *host_view = nullptr;
    return 0;
}

int create_gpu_sieve_buffers(program_state* state)
{
    device_session& owned = session();
    if (!allocate_words(&owned.primes, GPU_SIEVE_TABLE_BYTES, &state->h_primes)) {
        printf("ERROR: malloc(h_primes) failed\n");
        return 1;
    }
    cl_int status =
        create_host_buffer(&owned.primes, CL_MEM_READ_ONLY, GPU_SIEVE_TABLE_BYTES, "d_primes", &state->d_primes);
    if (cl_failed(status, stdout, ": clCreateBuffer (d_primes)\n")) return 1;
    if (!allocate_words(&owned.k_mult, GPU_SIEVE_TABLE_BYTES, &state->h_k_mult)) {
        printf("ERROR: malloc(h_k_mult) failed\n");
        return 1;
    }
    status = create_host_buffer(&owned.k_mult, CL_MEM_READ_WRITE, GPU_SIEVE_TABLE_BYTES, "d_k_mult", &state->d_k_mult);
    if (cl_failed(status, stdout, ": clCreateBuffer (d_k_mult)\n")) return 1;
    if (!allocate_words(&owned.savestate, SAVESTATE_BYTES, &state->h_savestate)) {
        printf("ERROR: malloc(h_savestate) failed\n");
        return 1;
    }
    status =
        create_host_buffer(&owned.savestate, CL_MEM_READ_WRITE, SAVESTATE_BYTES, "d_savestate", &state->d_savestate);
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
    device_session& owned = session();
    const size_t ktab_bytes = sizeof(uint32_t) * state->threads_per_grid;
    for (uint32_t i = 0; i < state->num_streams && i < MAX_STREAMS; ++i) {
        state->stream_status[i] = STREAM_FREE;
        if (!allocate_words(&owned.ktab[i], ktab_bytes, &state->h_ktab[i])) {
            printf("ERROR: malloc(h_ktab[%u]) failed\n", i);
            return 1;
        }
        // The device sieve writes the k-lists that the factoring kernels read.
        const cl_mem_flags flags = state->sieve_on_gpu == 1 ? CL_MEM_READ_WRITE : CL_MEM_READ_ONLY;
        char label[16];
        snprintf(label, sizeof label, "d_ktab%u", i);
        const cl_int status = create_host_buffer(&owned.ktab[i], flags, ktab_bytes, label, &state->d_ktab[i]);
        if (cl_failed(status, stdout, ": clCreateBuffer (h_ktab[%u]) \n", i)) return 1;
    }
    if (!allocate_words(&owned.res, RES_BYTES, &state->h_RES)) {
        printf("ERROR: malloc(h_RES) failed\n");
        return 1;
    }
    const cl_int status = create_host_buffer(&owned.res, CL_MEM_READ_WRITE, RES_BYTES, "d_RES", &state->d_RES);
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
    device_session& owned = session();
    for (kernel_entry& row : kernel_table) {
        if (owned.kernels[row.id].release()) return 1;
        row.kernel = nullptr;
    }
    if (owned.program.release()) return 1;
    for (int i = 0; i < MAX_STREAMS; ++i) {
        if (release_buffer_pair(&owned.ktab[i], &state->d_ktab[i], &state->h_ktab[i])) return 1;
    }
    if (release_buffer_pair(&owned.res, &state->d_RES, &state->h_RES) ||
        release_buffer_pair(&owned.primes, &state->d_primes, &state->h_primes) ||
        release_buffer_pair(&owned.k_mult, &state->d_k_mult, &state->h_k_mult) ||
        release_buffer_pair(&owned.savestate, &state->d_savestate, &state->h_savestate)) {
        return 1;
    }
    if (owned.queue.release()) return 1;
    command_queue = nullptr;
    if (owned.context.release()) return 1;
    context = nullptr;
    owned.devices.reset();
    owned.device_list_length = 0;
    owned.selected_device_index = 0;
    return 0;
}
