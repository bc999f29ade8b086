// The device sieve: the two runs that prepare a class, and the batches it sieves straight into the
// streams' k-lists for the factoring kernels.
//
// The sieve's state stays on the device (the distances in mult, the batch bookkeeping in the save
// state); the host writes the depth and what it knows of that state into the four control words
// of mult before a class, and learns of every batch only how far it advanced.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "common/params.h"
#include "common/program_state.h"
#include "opencl/cl_holders.h"
#include "opencl/opencl.h"
#include "pipeline/gpu_sieve.h"
#include "pipeline/gpu_sieve_geometry.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

// Words of mult: four control words (depth, exp of valid distances, k of the current position),
// then one distance per sieve prime.
constexpr size_t MULT_WORDS = 1000000;
// The per-class runs use this many work items, in one group where the device allows it.
constexpr uint64_t CLASS_RUN_ITEMS = 256;
// Words dump_words prints before it cuts the line.
constexpr int DUMP_LINE_CHARACTERS = 960;

// The class runs' dumps and counts, on request only (the start-up self-test never shows them); the
// read-backs that only feed the dumps are skipped with them.
bool diagnostics_shown(const program_state* state)
{
    return state->config->sieve_diagnostics == 1 && state->mode != MODE_SELFTEST_START;
}

// The primes the device sieves with, which start at FIRST_SIEVE_INDEX.
uint32_t device_depth(const sieve_depth& depth)
{
    return depth.sieve_primes > uint32_t(FIRST_SIEVE_INDEX) ? depth.sieve_primes - FIRST_SIEVE_INDEX : 0;
}

}  // namespace

uint64_t gpu_sieve::batch_group_limit()
{
    return std::min({work_group_limit(session_, private_kernels[SIEVE_LARGE].get()),
                     work_group_limit(session_, private_kernels[SIEVE_SEGMENTS].get()),
                     work_group_limit(session_, private_kernels[SIEVE_COMPACT].get()),
                     work_group_limit(session_, private_kernels[SIEVE_ADVANCE].get()),
                     work_group_limit(session_, private_kernels[SIEVE_FINISH].get())});
}

sieve_geometry gpu_sieve::batch_geometry(uint32_t depth)
{
    sieve_device device{};
    device.compute_units = override_units != 0 ? override_units : session_.device_info.compute_units;
    device.local_memory = session_.device_info.local_mem_size;
    device.group_limit = batch_group_limit();
    device.segment_positions = segment_positions;
    device.cpu_forms = cpu_forms != override_other_kind;
    return gpu_sieve_geometry(device, session_.config->threads_per_grid, depth, window_scale);
}

namespace {

// The label of the events that complete a class's preparation or a batch sieved on the device.
constexpr char CLASS_EVENT[] = "copy event object";

int status_query(cl_event event, bool shown)
{
    cl_int execution = 0;
    const cl_int status =
        clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof execution, &execution, nullptr);
    if (cl_failed(status, stderr, ": Querying kernel status(clGetEventInfo)\n")) return 1;
    if (shown) printf("sieve init exec status: %d\n", execution);
    return 0;
}

// The fixed work sizes of the class runs, `groups` times over in the first dimension; with the
// diagnostics shown, the run is finished before it returns.
int enqueue_class_run(const device_session& session, cl_command_queue queue, cl_kernel kernel, uint32_t groups,
                      cl_event* event, bool shown)
{
    size_t global[2];
    size_t local[2];
    gpu_sieve_work_sizes(work_group_limit(session, kernel), global, local);
    global[0] *= groups;
    const cl_int status = clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, event);
    if (cl_failed(status, stderr, ": Enqueuing kernel(clEnqueueNDRangeKernel)\n")) return 1;
    // The status the dumps show is the finished run's; without them the reads that follow on the
    // same queue wait for the run, and nothing else waits in between.
    if (shown) clFinish(queue);
    return 0;
}

// The first count words of the pair's device buffer into its host memory, once `after` has completed.
int read_words(cl_command_queue queue, const buffer_pair& pair, size_t count, const cl_event* after, const char* what)
{
    const cl_int status = clEnqueueReadBuffer(queue, pair.device.get(), CL_TRUE, 0, count * 4, pair.host.get(),
                                              after ? 1 : 0, after, nullptr);
    return cl_failed(status, stdout, ": clEnqueueReadBuffer %s failed. (clEnqueueReadBuffer)\n", what);
}

int set_arg(cl_kernel kernel, cl_uint index, size_t size, const void* value, const char* what)
{
    const cl_int status = clSetKernelArg(kernel, index, size, value);
    return cl_failed(status, stdout, ": Setting kernel argument. (%s)\n", what);
}

}  // namespace

// The private kernels, the small buffer and the segment length, once per run; 0, or 1 after a message.
int gpu_sieve::create_batch_sieve()
{
    if (segment_positions != 0) return 0;
    cl_int status = CL_SUCCESS;
    for (int i = 0; i < PRIVATE_KERNELS; i++) {
        if (private_kernels[i].get()) continue;
        private_kernels[i].hold(clCreateKernel(session_.program.get(), private_kernel_names[i], &status),
                                "device sieve");
        if (cl_failed(status, stderr, ": Creating Kernel %s from program. (clCreateKernel)\n", private_kernel_names[i])) {
            return 1;
        }
    }
    cl_device_id device = nullptr;
    cl_command_queue_properties properties = 0;
    status = clGetCommandQueueInfo(session_.queue.get(), CL_QUEUE_DEVICE, sizeof device, &device, nullptr);
    if (status == CL_SUCCESS) {
        status =
            clGetCommandQueueInfo(session_.queue.get(), CL_QUEUE_PROPERTIES, sizeof properties, &properties, nullptr);
    }
    if (status == CL_SUCCESS && !sieve_queue.get()) {
        sieve_queue.hold(clCreateCommandQueue(session_.context.get(), device, properties, &status), "device sieve");
    }
    if (cl_failed(status, stderr, ": clCreateCommandQueue (device sieve)\n")) return 1;
    d_layout.hold(clCreateBuffer(session_.context.get(), CL_MEM_READ_WRITE, 4 * sizeof(uint32_t), nullptr, &status),
                  "device sieve scratch");
    if (cl_failed(status, stdout, ": clCreateBuffer (d_layout)\n")) return 1;
    uint32_t layout[2] = {};
    const size_t one = 1;
    const cl_mem layout_buffer = d_layout.get();
    cl_kernel layout_kernel = private_kernels[SIEVE_LAYOUT].get();
    status = clSetKernelArg(layout_kernel, 0, sizeof(cl_mem), &layout_buffer);
    if (status == CL_SUCCESS) {
        status =
            clEnqueueNDRangeKernel(session_.queue.get(), layout_kernel, 1, nullptr, &one, &one, 0, nullptr, nullptr);
    }
    if (status == CL_SUCCESS) {
        status = clEnqueueReadBuffer(session_.queue.get(), layout_buffer, CL_TRUE, 0, sizeof layout, layout, 0, nullptr,
                                     nullptr);
    }
    if (cl_failed(status, stderr, ": Reading the device sieve's segment length\n")) return 1;
    if (layout[0] == 0 || layout[0] % 32 != 0) {
        fprintf(stderr, "Error %d: Reading the device sieve's segment length\n", status);
        return 1;
    }
    segment_positions = layout[0];
    cpu_forms = layout[1] != 0;
    return 0;
}

// The scratch for the windows of geometry g and the fixed arguments; 0, or 1 after a message.
int gpu_sieve::prepare_batch_sieve(const sieve_geometry& g)
{
    cl_int status = CL_SUCCESS;
    const uint32_t segments = g.segments;
    const size_t window = size_t{segments} * segment_positions;
    if (segments > scratch_segments) {
        // The smaller scratch goes before the larger is made; a failed release is shown and the
        // buffer given up.
        for (cl_holder<cl_mem>* buffer : {&d_bits, &d_counts, &d_large_hits}) buffer->release();
        scratch_segments = 0;
        // Bits and counts start as zeros, although every batch writes them before it reads them, so
        // that a checker which loses a buffer's state when its memory is reused (oclgrind 21.10 after
        // a smaller scratch was released) sees no undefined word.
        const std::vector<uint32_t> zeros(window / 32, 0);
        d_bits.hold(clCreateBuffer(session_.context.get(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, window / 8,
                                   const_cast<uint32_t*>(zeros.data()), &status),
                    "device sieve scratch");
        if (status == CL_SUCCESS) {
            d_counts.hold(clCreateBuffer(session_.context.get(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                         size_t{segments} * 4, const_cast<uint32_t*>(zeros.data()), &status),
                          "device sieve scratch");
        }
        if (status == CL_SUCCESS) {
            const std::vector<uint8_t> alive(window, 1);
            d_large_hits.hold(clCreateBuffer(session_.context.get(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, window,
                                             const_cast<uint8_t*>(alive.data()), &status),
                              "device sieve scratch");
        }
        if (cl_failed(status, stdout, ": clCreateBuffer (device sieve scratch)\n")) return 1;
        scratch_segments = segments;
    }
    const size_t offsets_needed = std::max<size_t>(1, size_t{g.segment_groups} * g.small_primes);
    if (offsets_needed > offsets_words) {
        d_offsets.release();
        offsets_words = 0;
        d_offsets.hold(clCreateBuffer(session_.context.get(), CL_MEM_READ_WRITE, offsets_needed * sizeof(uint32_t),
                                      nullptr, &status),
                       "device sieve scratch");
        if (cl_failed(status, stdout, ": clCreateBuffer (d_offsets)\n")) return 1;
        offsets_words = offsets_needed;
    }
    const uint32_t size = session_.config->threads_per_grid;
    const uint32_t small = g.small_primes;
    const uint32_t window_positions = static_cast<uint32_t>(window);
    const uint32_t run = g.run;
    cl_kernel large = private_kernels[SIEVE_LARGE].get();
    cl_kernel segments_kernel = private_kernels[SIEVE_SEGMENTS].get();
    cl_kernel compact = private_kernels[SIEVE_COMPACT].get();
    cl_kernel advance = private_kernels[SIEVE_ADVANCE].get();
    cl_kernel finish = private_kernels[SIEVE_FINISH].get();
    // The kernels take the addresses of the handles, not of their holders.
    const cl_mem bits = d_bits.get();
    const cl_mem counts = d_counts.get();
    const cl_mem large_hits = d_large_hits.get();
    const cl_mem offsets = d_offsets.get();
    return set_arg(large, 0, sizeof(cl_mem), session_.primes.device.address(), "primes") ||
           set_arg(large, 1, sizeof(cl_mem), session_.k_mult.device.address(), "mult") ||
           set_arg(large, 2, sizeof small, &small, "small primes") ||
           set_arg(large, 3, sizeof window_positions, &window_positions, "window") ||
           set_arg(large, 4, sizeof(cl_mem), &large_hits, "large hits") ||
           set_arg(large, 5, sizeof(cl_mem), session_.savestate.device.address(), "savestate") ||
           set_arg(segments_kernel, 0, sizeof(cl_mem), session_.primes.device.address(), "primes") ||
           set_arg(segments_kernel, 1, sizeof(cl_mem), session_.k_mult.device.address(), "mult") ||
           set_arg(segments_kernel, 2, sizeof(cl_mem), &bits, "bits") ||
           set_arg(segments_kernel, 3, sizeof(cl_mem), &counts, "counts") ||
           set_arg(segments_kernel, 4, sizeof small, &small, "small primes") ||
           set_arg(segments_kernel, 5, sizeof(cl_mem), &large_hits, "large hits") ||
           set_arg(segments_kernel, 6, sizeof segments, &segments, "segments") ||
           set_arg(segments_kernel, 7, sizeof run, &run, "run") ||
           set_arg(segments_kernel, 8, sizeof(cl_mem), &offsets, "offsets") ||
           set_arg(segments_kernel, 9, sizeof(cl_mem), session_.savestate.device.address(), "savestate") ||
           set_arg(compact, 1, sizeof(cl_mem), &bits, "bits") ||
           set_arg(compact, 2, sizeof(cl_mem), &counts, "counts") ||
           set_arg(compact, 3, sizeof size, &size, "threads_per_grid") ||
           set_arg(compact, 4, sizeof(cl_mem), session_.savestate.device.address(), "savestate") ||
           set_arg(advance, 0, sizeof(cl_mem), session_.primes.device.address(), "primes") ||
           set_arg(advance, 1, sizeof(cl_mem), session_.k_mult.device.address(), "mult") ||
           set_arg(advance, 2, sizeof(cl_mem), session_.savestate.device.address(), "savestate") ||
           set_arg(finish, 1, sizeof(cl_mem), session_.primes.device.address(), "primes") ||
           set_arg(finish, 2, sizeof(cl_mem), session_.k_mult.device.address(), "mult") ||
           set_arg(finish, 3, sizeof size, &size, "threads_per_grid") ||
           set_arg(finish, 4, sizeof(cl_mem), session_.savestate.device.address(), "savestate");
}

namespace {

int enqueue_1d(cl_command_queue queue, cl_kernel kernel, size_t groups, size_t width, cl_event* event,
               const cl_event* after = nullptr)
{
    const size_t global = groups * width;
    const cl_int status =
        clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &width, after ? 1 : 0, after, event);
    return cl_failed(status, stderr, ": Enqueuing kernel(clEnqueueNDRangeKernel)\n");
}

}  // namespace

// Enqueues the sieving of a window into stream s's k-list by every compute unit; first receives
// the event of the first kernel, and the k-list is written only once `busy` (when given) has
// completed. The batch stays in progress, also when the window filled it, for the finishing
// kernel or the class's own run to complete. 0, or 1 after a message.
int gpu_sieve::enqueue_window(cl_command_queue queue, uint32_t depth, int s, cl_event* first,
                              const cl_event* busy)
{
    if (create_batch_sieve()) return 1;
    const sieve_geometry g = batch_geometry(depth);
    if (prepare_batch_sieve(g) ||
        set_arg(private_kernels[SIEVE_COMPACT].get(), 0, sizeof(cl_mem), session_.ktab[s].device.address(), "ktab") ||
        set_arg(private_kernels[SIEVE_FINISH].get(), 0, sizeof(cl_mem), session_.ktab[s].device.address(), "ktab")) {
        return 1;
    }
    if (g.large_groups > 0 && enqueue_1d(queue, private_kernels[SIEVE_LARGE].get(), g.large_groups, g.width, first)) {
        return 1;
    }
    if (enqueue_1d(queue, private_kernels[SIEVE_SEGMENTS].get(), g.segment_groups, g.width,
                   g.large_groups > 0 ? nullptr : first) ||
        enqueue_1d(queue, private_kernels[SIEVE_COMPACT].get(), g.segments, g.width, nullptr, busy)) {
        // The long primes' hits of this window may stay marked: the scratch is made anew.
        scratch_segments = 0;
        return 1;
    }
    return 0;
}

void gpu_sieve_work_sizes(uint64_t max_threads_per_block, size_t global[2], size_t local[2])
{
    const uint64_t m = max_threads_per_block;
    if (m >= CLASS_RUN_ITEMS) {
        global[0] = local[0] = CLASS_RUN_ITEMS;
        global[1] = 1;
    } else {
        global[0] = local[0] = m;
        global[1] = CLASS_RUN_ITEMS / m;
    }
    local[1] = 1;
}

void dump_words(const char* name, const uint32_t* values, uint32_t count)
{
    int printed = printf("%s (%d): ", name, static_cast<int>(count));
    uint32_t shown = 0;
    while (shown < count && printed < DUMP_LINE_CHARACTERS) printed += printf("%d ", static_cast<int>(values[shown++]));
    if (shown < count && count >= 3) {
        printf("... %d %d %d\n", static_cast<int>(values[count - 3]), static_cast<int>(values[count - 2]),
               static_cast<int>(values[count - 1]));
    } else {
        printf("\n");
    }
    if (count == 0 || values[count - 1] != 0) return;
    uint32_t zeros = 0;
    while (zeros < count && values[count - 1 - zeros] == 0) zeros++;
    const int64_t reported = std::min<int64_t>(zeros, int64_t{count} - 2);
    if (reported > 0) printf("<%d x 0 at the end>\n", static_cast<int>(reported));
}

// Enqueues on `queue` the control words and the preparation of the class at k_min, moved on from
// what the host knows of the device's distances when they are valid for exp and the depth;
// `event` receives the preparation's. 0, or 1 after a message.
int gpu_sieve::enqueue_preparation(cl_command_queue queue, uint32_t depth, uint32_t exp, uint64_t k_min,
                                   cl_event* event, bool shown)
{
    cl_kernel kernel = session_.kernel(KERNEL_SIEVE_INIT);
    const bool incremental = sieved.valid && sieved.exp == exp && sieved.depth == depth;
    sieved.valid = false;
    prepared.ready = false;
    if (!mult_cleared) {
        std::fill(session_.k_mult.host.get(), session_.k_mult.host.get() + MULT_WORDS, 0u);
        std::fill(session_.savestate.host.get(), session_.savestate.host.get() + 4, 0u);
        const cl_int mult_written =
            clEnqueueWriteBuffer(session_.queue.get(), session_.k_mult.device.get(), CL_TRUE, 0, MULT_WORDS * 4,
                                 session_.k_mult.host.get(), 0, nullptr, nullptr);
        if (cl_failed(mult_written, stdout, ": clEnqueueWriteBuffer mult failed. (clEnqueueWriteBuffer)\n")) return 1;
        const cl_int save_written =
            clEnqueueWriteBuffer(session_.queue.get(), session_.savestate.device.get(), CL_TRUE, 0,
                                 4 * sizeof(uint32_t), session_.savestate.host.get(), 0, nullptr, nullptr);
        if (cl_failed(save_written, stdout, ": clEnqueueWriteBuffer save failed. (clEnqueueWriteBuffer)\n")) return 1;
        mult_cleared = true;
    }
    // The control words are set by a kernel: the buffer holds the class's distances around them.
    if (create_batch_sieve()) return 1;
    cl_kernel control = private_kernels[SIEVE_CONTROL].get();
    const uint32_t valid_exp = incremental ? exp : 0;
    const cl_ulong position = sieved.k;
    const size_t one = 1;
    if (set_arg(control, 0, sizeof(cl_mem), session_.k_mult.device.address(), "mult") ||
        set_arg(control, 1, sizeof depth, &depth, "depth") ||
        set_arg(control, 2, sizeof valid_exp, &valid_exp, "exp") ||
        set_arg(control, 3, sizeof position, &position, "k") ||
        set_arg(control, 4, sizeof(cl_mem), session_.savestate.device.address(), "savestate") ||
        enqueue_1d(queue, control, 1, one, nullptr)) {
        return 1;
    }
    lag_bound = 0;
    const cl_ulong k = k_min;
    if (set_arg(kernel, 0, sizeof exp, &exp, "exp") || set_arg(kernel, 1, sizeof k, &k, "k_min")) return 1;
    // Every compute unit takes a share of the primes.
    return enqueue_class_run(session_, queue, kernel, batch_geometry(depth).prepare_groups, event, shown);
}

int gpu_sieve::init(const program_state* state, const sieve_depth& sieving, uint32_t exp, uint64_t k_min)
{
    if (settle_ahead()) return 1;
    cl_kernel kernel = session_.kernel(KERNEL_SIEVE_INIT);
    const uint32_t depth = device_depth(sieving);
    // The dump shows the words of the fixed work sizes.
    cl_holder<cl_event>& prepared_event = session_.copy_events[0];
    const bool shown = diagnostics_shown(state);
    if (enqueue_preparation(session_.queue.get(), depth, exp, k_min, prepared_event.receive(CLASS_EVENT), shown) ||
        status_query(prepared_event.get(), shown)) {
        return 1;
    }
    session_.class_args_pending = 1;
    size_t global[2];
    size_t local[2];
    gpu_sieve_work_sizes(work_group_limit(session_, kernel), global, local);
    const uint32_t items = static_cast<uint32_t>(global[0] * global[1]);
    if (shown) {
        if (read_words(session_.queue.get(), session_.k_mult, items, prepared_event.address(), "mult") ||
            status_query(prepared_event.get(), shown)) {
            return 1;
        }
        dump_words("mult", session_.k_mult.host.get(), items);
    }
#ifdef CL_PERFORMANCE_INFO
    cl_ulong span = 0;
    clWaitForEvents(1, prepared_event.address());
    if (profiled_span(prepared_event.get(), prepared_event.get(), &span)) return RET_ERROR;
    std::cout << "sieve init for " << items << " primes: " << span * 0.001 << " us ("
              << items * 1e9 / double(span) << " threads/s)\n" << std::flush;
#endif
    if (prepared_event.release()) return RET_ERROR;
    sieved = {true, exp, depth, k_min};
    return 0;
}

int gpu_sieve::run(const program_state* state, const sieve_depth& sieving, uint64_t& k_min)
{
    cl_kernel kernel = session_.kernel(KERNEL_SIEVE);
    const uint32_t depth = device_depth(sieving);
    const uint32_t size = session_.config->threads_per_grid;
    const bool continues_class = sieved.valid && sieved.k == k_min;
    // A class prepared by init has its batch sieved by every compute unit; the run of
    // the fixed work sizes then finds it filled, or completes it.
    const bool spread = sieved.valid && sieved.depth == depth;
    sieved.valid = false;
    prepared.ready = false;
    if (set_arg(kernel, 3, sizeof size, &size, "threads_per_grid")) return 1;
    cl_event* window_first = nullptr;
#ifdef CL_PERFORMANCE_INFO
    cl_event window_event = nullptr;
    if (spread) window_first = &window_event;
#endif
    if (spread && enqueue_window(session_.queue.get(), depth, 0, window_first, nullptr)) return 1;
    cl_holder<cl_event>& run_event = session_.copy_events[0];
    const bool shown = diagnostics_shown(state);
    if (enqueue_class_run(session_, session_.queue.get(), kernel, 1, run_event.receive(CLASS_EVENT), shown)) return 1;
    size_t global[2];
    size_t local[2];
    gpu_sieve_work_sizes(work_group_limit(session_, kernel), global, local);
    const uint32_t items = static_cast<uint32_t>(global[0] * global[1]);
    const cl_event* after = run_event.address();
    if (shown) {
        if (read_words(session_.queue.get(), session_.ktab[0], size, after, "ktab")) return 1;
        dump_words("ktab", session_.ktab[0].host.get(), size);
        if (read_words(session_.queue.get(), session_.k_mult, items, after, "kmult")) return 1;
        dump_words("mult", session_.k_mult.host.get(), items);
    }
    if (read_words(session_.queue.get(), session_.savestate, 4, after, "save")) return 1;
    const uint64_t k_base = k_min;
    // Word 0 counts positions: a k advance itself would pass 2^32 within one default batch.
    k_min += uint64_t{CLASS_COUNT} * session_.savestate.host.get()[0];
    lag_bound += session_.savestate.host.get()[0];
    if (shown) {
        dump_words("save", session_.savestate.host.get(), 4);
        printf("Sieved %d FC's to receive %d. New k_min = %llu.\n", static_cast<int>(session_.savestate.host.get()[0]),
               static_cast<int>(size), static_cast<unsigned long long>(k_min));
    }
#ifdef CL_PERFORMANCE_INFO
    cl_ulong span = 0;
    const int span_failed = profiled_span(window_event ? window_event : run_event.get(), run_event.get(), &span);
    if (window_event) clReleaseEvent(window_event);
    if (span_failed) return RET_ERROR;
    std::cout << "sieve using " << items << " primes: " << span * 1e-6 << " ms (" << items * 1e9 / double(span)
              << " primes/s)\n" << size * 1e9 / double(span) << " FCs/s output\n" << std::flush;
#endif
    if (run_event.release()) return RET_ERROR;
    if (continues_class) {
        sieved.valid = true;
        sieved.k = k_min;
        prepared = {true, k_base, session_.savestate.host.get()[0], 0};
    }
    return 0;
}

int gpu_sieve::take_prepared_batch(uint64_t k_start, uint32_t* advance, int* stream)
{
    if (!prepared.ready || prepared.k_base != k_start || !sieved.valid) return 1;
    prepared.ready = false;
    *advance = prepared.advance;
    *stream = prepared.stream;
    return 0;
}

int gpu_sieve::enqueue_batch(const sieve_depth& sieving, int s)
{
    const uint32_t depth = device_depth(sieving);
    if (!sieved.valid || depth != sieved.depth) {
        fprintf(stderr, "ERROR: the device sieve was not prepared for this class\n");
        return 1;
    }
    sieved.valid = false;
    cl_event* first = nullptr;
    cl_event* last = nullptr;
#ifdef CL_PERFORMANCE_INFO
    first = &batch_first_event[s];
    last = &batch_last_event[s];
#endif
    return enqueue_sieved_batch(depth, s, nullptr, first, last, &stream_advance[s],
                                session_.copy_events[s].receive(CLASS_EVENT));
}

// The batch from the current position into stream s's k-list on the sieve queue, written once
// `busy` (when given) has completed; its advance is read into *advance, `read` receiving the
// read's event. 0, or 1 after a message.
int gpu_sieve::enqueue_sieved_batch(uint32_t depth, int s, const cl_event* busy, cl_event* first, cl_event* last,
                                    uint32_t* advance, cl_event* read)
{
    cl_command_queue queue = sieve_queue.get();
    if (enqueue_window(queue, depth, s, first, busy)) return 1;
    // The finishing kernel clears the lag when every distance has just been moved on.
    const uint32_t settled = lag_bound >= LAG_LIMIT ? 1 : 0;
    const size_t width = batch_geometry(depth).width;
    if ((settled &&
         enqueue_1d(queue, private_kernels[SIEVE_ADVANCE].get(), std::max<size_t>(1, (depth + width - 1) / width),
                    width, nullptr)) ||
        set_arg(private_kernels[SIEVE_FINISH].get(), 5, sizeof settled, &settled, "settled") ||
        enqueue_1d(queue, private_kernels[SIEVE_FINISH].get(), 1, width, last)) {
        scratch_segments = 0;
        return 1;
    }
    if (settled) lag_bound = 0;
    const cl_int status = clEnqueueReadBuffer(queue, session_.savestate.device.get(), CL_FALSE, 0, sizeof(uint32_t),
                                              advance, 0, nullptr, read);
    if (cl_failed(status, stdout, ": clEnqueueReadBuffer save failed. (clEnqueueReadBuffer)\n")) return 1;
    clFlush(queue);
    return 0;
}

int gpu_sieve::batch_advance(int s, uint32_t* advance)
{
    const cl_int status = clWaitForEvents(1, session_.copy_events[s].address());
    if (cl_failed(status, stderr, ": Waiting for the device sieve to finish. (clWaitForEvents)\n")) return 1;
    *advance = stream_advance[s];
    sieved.k += uint64_t{CLASS_COUNT} * *advance;
    lag_bound += *advance;
    sieved.valid = true;
    return 0;
}

#ifdef CL_PERFORMANCE_INFO
int gpu_sieve::batch_time(int s, device_interval* interval)
{
    const int failed = profiled_interval(batch_first_event[s], batch_last_event[s], interval);
    clReleaseEvent(batch_first_event[s]);
    clReleaseEvent(batch_last_event[s]);
    return failed;
}
#endif

int gpu_sieve::release()
{
    // The queue's last batches finish before anything they use goes; the first failed release ends it.
    if (sieve_queue.get()) clFinish(sieve_queue.get());
    if (ahead.pending) {
        ahead.pending = false;
        if (cl_release_failed(clReleaseEvent(ahead.read), ": clReleaseEvent (the next class's batch)\n")) return 1;
    }
    planned = {};
    if (sieve_queue.release()) return 1;
    for (cl_holder<cl_kernel>& kernel : private_kernels) {
        if (kernel.release()) return 1;
    }
    for (cl_holder<cl_mem>* buffer : {&d_bits, &d_counts, &d_layout, &d_large_hits, &d_offsets}) {
        if (buffer->release()) return 1;
    }
    scratch_segments = 0;
    offsets_words = 0;
    segment_positions = 0;
    lag_bound = 0;
    mult_cleared = false;
    sieved = {};
    prepared = {};
    advance_pending = -1;
    return 0;
}

int gpu_sieve::prepare_class(const program_state* state, const sieve_depth& sieving, uint32_t exp, uint64_t k_start)
{
    // A class sieved ahead is ready once the read of its advance is; any other has its runs now.
    const bool sieved_ahead =
        ahead.pending && ahead.exp == exp && ahead.k_start == k_start && ahead.depth == device_depth(sieving);
    const int ahead_stream = ahead.stream;
    if (settle_ahead()) {
        printf("ERROR from the device sieve.\n");
        return 1;
    }
    if (sieved_ahead) {
        prepared = {true, k_start, ahead_advance, ahead_stream};
        return 0;
    }
    // The device sieve's run leaves the class's first batch; without it the class has no candidates.
    uint64_t k_sieved = k_start;
    if (init(state, sieving, exp, k_start) != 0 || run(state, sieving, k_sieved) != 0) {
        printf("ERROR from the device sieve.\n");
        return 1;
    }
    return 0;
}

// The class's first batch is the one its own runs left in stream 0, or the one sieved ahead into the
// stream that freed first; a marker stands in for the copy the launch waits for.
int gpu_sieve::start_class(uint64_t k_start, uint64_t* k, int* first_stream)
{
    advance_pending = -1;
    uint32_t advance = 0;
    int s = 0;
    if (take_prepared_batch(k_start, &advance, &s)) {
        fprintf(stderr, "ERROR: the device sieve was not prepared for this class\n");
        return 1;
    }
    const cl_int status = clEnqueueMarker(session_.queue.get(), session_.copy_events[s].receive(CLASS_EVENT));
    if (cl_failed(status, stderr, ": Marking the sieved batch. (clEnqueueMarker)\n")) return 1;
    *k = k_start + uint64_t{CLASS_COUNT} * advance;
    *first_stream = s;
    return 0;
}

void gpu_sieve::plan_next_class(uint32_t exp, uint64_t k_start) { planned = {exp != 0, exp, k_start}; }

// The planned class is prepared and its first batch sieved on the sieve queue behind the last
// batch of this one, into the k-list of the stream that frees first, while the device factors.
// With the dumps asked for, every class has its own runs instead, which print them.
int gpu_sieve::class_sieved(const program_state* state, const sieve_depth& sieving, int s, const cl_event* busy)
{
    if (!planned.set || diagnostics_shown(state) || ahead.pending) return 0;
    const uint32_t depth = device_depth(sieving);
    const planned_class next = planned;
    planned = {};
    if (create_batch_sieve()) return 1;
    cl_command_queue queue = sieve_queue.get();
    cl_event read = nullptr;
    if (enqueue_preparation(queue, depth, next.exp, next.k_start, nullptr, false) ||
        enqueue_sieved_batch(depth, s, busy, nullptr, nullptr, &ahead_advance, &read)) {
        // What the queue holds still completes; the device's distances are unknown from here.
        clFinish(queue);
        sieved.valid = false;
        return 1;
    }
    ahead = {true, next.exp, depth, next.k_start, s, read};
    return 0;
}

// Waits for the class sieved ahead, if any; the host then knows the device's distances again,
// whether that class is the one wanted next or not. 0, or 1 after a message.
int gpu_sieve::settle_ahead()
{
    if (!ahead.pending) return 0;
    ahead.pending = false;
    const cl_int status = clWaitForEvents(1, &ahead.read);
    const cl_int released = clReleaseEvent(ahead.read);
    if (cl_failed(status, stderr, ": Waiting for the device sieve to finish. (clWaitForEvents)\n") ||
        cl_failed(released, stderr, ": Release copy event object. (clReleaseEvent)\n")) {
        return 1;
    }
    // The preparation reset the lag, which the batch then advanced.
    lag_bound = ahead_advance;
    sieved = {true, ahead.exp, ahead.depth, ahead.k_start + uint64_t{CLASS_COUNT} * ahead_advance};
    return 0;
}

// k moves on only once the device has told how far the batch reached, before the next one is filled.
int gpu_sieve::fill_batch(const sieve_depth& sieving, int s, uint64_t*)
{
    if (enqueue_batch(sieving, s)) return 1;
    advance_pending = s;
    return 0;
}

int gpu_sieve::settle_batch(uint64_t* k)
{
    if (advance_pending < 0) return 0;
    uint32_t advance = 0;
    if (batch_advance(advance_pending, &advance)) return 1;
    *k += uint64_t{CLASS_COUNT} * advance;
    advance_pending = -1;
    return 0;
}
