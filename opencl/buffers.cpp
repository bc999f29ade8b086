// Stream buffers and teardown: the host and device buffers of the run, and their release.
#include <cstdlib>

#include "common/settings.h"
#include "opencl/device_layer.h"
#include "sieve/sieve.h"

namespace {

// The sieve kernels take the odd primes from 13 on: 3, 5, 7 and 11 are already out through the
// choice of classes.
constexpr size_t GPU_SIEVE_PRIMES = 1000000;
constexpr size_t GPU_SIEVE_PRIMES_SKIPPED = 4;
// Comes to 4,000,000 bytes, 1,000,000 words of 4 bytes. Both the primes and the k_mult buffers are
// sized by it, and so is the upload in init_CLstreams.
constexpr size_t GPU_SIEVE_TABLE_BYTES = GPU_SIEVE_PRIMES * sizeof(uint32_t);
constexpr size_t SAVESTATE_BYTES = 4 * sizeof(uint32_t);
// The sieve-init kernel's last argument is not read; it is bound once so that the kernel runs.
constexpr cl_int SIEVE_INIT_UNUSED_ARG = 42;

// Host memory of `bytes` for the pair; nullptr when there is none.
uint32_t* allocate_words(buffer_pair* pair, size_t bytes)
{
    // The old device buffer works on the old host memory, so it has to go before the reset below
    // frees that memory.
    pair->release();
    pair->host.reset(static_cast<uint32_t*>(malloc(bytes)));
    return pair->host.get();
}

// The device buffer over the pair's host memory, labelled for its release message. Returns the
// status of the creation.
cl_int create_host_buffer(const device_session& session, buffer_pair* pair, cl_mem_flags flags, size_t bytes,
                          const char* label)
{
    cl_int status = CL_SUCCESS;
    // The host memory must already be allocated and has to outlive the buffer, because
    // CL_MEM_USE_HOST_PTR makes the buffer use it in place. A failed creation yields a null
    // handle, which leaves the holder empty, so a later release does nothing.
    pair->device.hold(
        clCreateBuffer(session.context.get(), flags | CL_MEM_USE_HOST_PTR, bytes, pair->host.get(), &status), label);
    return status;
}

// Returns 0 or 1 like cl_failed, so calls can be chained with ||. For a buffer, `value` is the
// address of the cl_mem handle and `size` the size of the handle, not of the buffer.
int set_kernel_arg(const device_session& session, int id, cl_uint index, size_t size, const void* value,
                   const char* label)
{
    const cl_int status = clSetKernelArg(session.kernel(id), index, size, value);
    return cl_failed(status, stdout, ": Setting kernel argument. (%s)\n", label);
}

// Stops at the first failure with 1; pairs made before it stay in the session until cleanup_CL or
// a new allocation releases them.
int create_gpu_sieve_buffers(device_session& session)
{
    if (!allocate_words(&session.primes, GPU_SIEVE_TABLE_BYTES)) {
        printf("ERROR: malloc(h_primes) failed\n");
        return 1;
    }
    cl_int status = create_host_buffer(session, &session.primes, CL_MEM_READ_ONLY, GPU_SIEVE_TABLE_BYTES, "d_primes");
    if (cl_failed(status, stdout, ": clCreateBuffer (d_primes)\n")) return 1;
    if (!allocate_words(&session.k_mult, GPU_SIEVE_TABLE_BYTES)) {
        printf("ERROR: malloc(h_k_mult) failed\n");
        return 1;
    }
    status = create_host_buffer(session, &session.k_mult, CL_MEM_READ_WRITE, GPU_SIEVE_TABLE_BYTES, "d_k_mult");
    if (cl_failed(status, stdout, ": clCreateBuffer (d_k_mult)\n")) return 1;
    if (!allocate_words(&session.savestate, SAVESTATE_BYTES)) {
        printf("ERROR: malloc(h_savestate) failed\n");
        return 1;
    }
    status = create_host_buffer(session, &session.savestate, CL_MEM_READ_WRITE, SAVESTATE_BYTES, "d_savestate");
    return cl_failed(status, stdout, ": clCreateBuffer (d_savestate)\n");
}

// Needs the kernels and buffers to exist already. The || chain ends at the first argument that
// fails. Arguments 0 and 1 of the init kernel and 3 of the sieve kernel are not set here, and they
// too must be set before those kernels are enqueued. A buffer that is created anew has to be bound
// again.
int set_fixed_sieve_arguments(const device_session& session)
{
    const cl_int unused = SIEVE_INIT_UNUSED_ARG;
    return set_kernel_arg(session, KERNEL_SIEVE_INIT, 2, sizeof(cl_mem), session.primes.device.address(), "primes") ||
           set_kernel_arg(session, KERNEL_SIEVE_INIT, 3, sizeof(cl_mem), session.k_mult.device.address(), "mult") ||
           set_kernel_arg(session, KERNEL_SIEVE_INIT, 4, sizeof unused, &unused, "unused") ||
           set_kernel_arg(session, KERNEL_SIEVE, 0, sizeof(cl_mem), session.ktab[0].device.address(), "ktab") ||
           set_kernel_arg(session, KERNEL_SIEVE, 1, sizeof(cl_mem), session.primes.device.address(), "primes") ||
           set_kernel_arg(session, KERNEL_SIEVE, 2, sizeof(cl_mem), session.k_mult.device.address(), "mult") ||
           set_kernel_arg(session, KERNEL_SIEVE, 4, sizeof(cl_mem), session.savestate.device.address(), "savestate");
}

}  // namespace

// `primes` must have room for GPU_SIEVE_PRIMES words. Only the host copy is filled; the caller
// brings it to the device.
int fill_gpu_sieve_primes(uint32_t* primes)
{
    if (odd_primes(primes, GPU_SIEVE_PRIMES, GPU_SIEVE_PRIMES_SKIPPED)) {
        printf("Error malloc temp primes = NULL\n");
        return 1;
    }
    return 0;
}

int create_stream_buffers(device_session& session, uint32_t threads_per_grid)
{
    if (!session.context.get()) {
        fprintf(stderr, "invalid context.\n");
        return 1;
    }
    const settings& config = *session.config;
    const size_t ktab_bytes = sizeof(uint32_t) * threads_per_grid;
    // Bounded twice: the configured number may exceed MAX_STREAMS, and the session's per-stream
    // arrays must not be overrun.
    for (uint32_t i = 0; i < config.num_streams && i < MAX_STREAMS; ++i) {
        session.stream_status[i] = STREAM_FREE;
        if (!allocate_words(&session.ktab[i], ktab_bytes)) {
            printf("ERROR: malloc(h_ktab[%u]) failed\n", i);
            return 1;
        }
        // The device sieve writes the k-lists that the factoring kernels read.
        const cl_mem_flags flags = config.sieve_on_gpu == 1 ? CL_MEM_READ_WRITE : CL_MEM_READ_ONLY;
        // A local array is enough, since the holder copies the label into its own name field.
        char label[16];
        snprintf(label, sizeof label, "d_ktab%u", i);
        const cl_int status = create_host_buffer(session, &session.ktab[i], flags, ktab_bytes, label);
        if (cl_failed(status, stdout, ": clCreateBuffer (h_ktab[%u]) \n", i)) return 1;
    }
    // One result buffer serves the whole session, unlike the k-lists, of which each stream has its
    // own.
    if (!allocate_words(&session.res, RES_BYTES)) {
        printf("ERROR: malloc(h_RES) failed\n");
        return 1;
    }
    const cl_int status = create_host_buffer(session, &session.res, CL_MEM_READ_WRITE, RES_BYTES, "d_RES");
    return cl_failed(status, stdout, ": clCreateBuffer (d_RES)\n");
}

// Runs in dependency order: buffers, prime table, upload, then kernel arguments, which need the
// finished handles. Without the device sieve the stream buffers are all that is needed.
int init_CLstreams(device_session& session)
{
    if (create_stream_buffers(session, session.config->threads_per_grid)) return 1;
    if (session.config->sieve_on_gpu != 1) return 0;
    if (create_gpu_sieve_buffers(session) || fill_gpu_sieve_primes(session.primes.host.get())) return 1;
    // The primes were written to host memory after the buffer was created over it, so an explicit
    // write is needed for the device to see them. CL_TRUE blocks until the copy is done.
    const cl_int status = clEnqueueWriteBuffer(session.queue.get(), session.primes.device.get(), CL_TRUE, 0,
                                               GPU_SIEVE_TABLE_BYTES, session.primes.host.get(), 0, nullptr, nullptr);
    if (cl_failed(status, stdout, ": clEnqueueWriteBuffer (d_primes)\n")) return 1;
    return set_fixed_sieve_arguments(session);
}

// Objects go before what they were made from: kernels before the program, the context last. The
// first failed release returns 1 and leaves the later objects held. Because the failed holder is
// emptied anyway, another call gets past it and goes on with the rest. Empty holders count as
// released, so a partly built session can be passed too.
int cleanup_CL(device_session& session)
{
    for (cl_holder<cl_event>& event : session.copy_events) {
        if (event.release()) return 1;
    }
    for (cl_holder<cl_event>& event : session.exec_events) {
        if (event.release()) return 1;
    }
    for (cl_holder<cl_kernel>& kernel : session.kernels) {
        if (kernel.release()) return 1;
    }
    if (session.program.release()) return 1;
    for (buffer_pair& ktab : session.ktab) {
        if (ktab.release()) return 1;
    }
    if (session.res.release() || session.primes.release() || session.k_mult.release() || session.savestate.release()) {
        return 1;
    }
    if (session.queue.release()) return 1;
    if (session.context.release()) return 1;
    session.devices.reset();
    session.device_list_length = 0;
    session.selected_device_index = 0;
    return 0;
}
