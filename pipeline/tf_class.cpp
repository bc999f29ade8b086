// One class through the device: batches from the CPU sieve or the device sieve, up to num_streams
// of them in flight, the host blocking only when no stream can take work, one read of the shared
// result buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

uint64_t overlapped_time(std::vector<device_interval> sieve, std::vector<device_interval> factoring)
{
    // The factoring intervals merged into disjoint ones, in order; then each sieve interval meets them.
    std::sort(factoring.begin(), factoring.end(),
              [](const device_interval& a, const device_interval& b) { return a.start < b.start; });
    std::vector<device_interval> merged;
    for (const device_interval& f : factoring) {
        if (f.end <= f.start) continue;
        if (!merged.empty() && f.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, f.end);
        } else {
            merged.push_back(f);
        }
    }
    uint64_t overlapped = 0;
    for (const device_interval& t : sieve) {
        for (const device_interval& f : merged) {
            const uint64_t from = std::max(t.start, f.start);
            const uint64_t to = std::min(t.end, f.end);
            if (from < to) overlapped += to - from;
        }
    }
    return overlapped;
}

#ifdef CL_PERFORMANCE_INFO
int profiled_interval(cl_event first, cl_event last, device_interval* interval)
{
    cl_ulong start = 0;
    cl_ulong end = 0;
    cl_int status = clGetEventProfilingInfo(first, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr);
    if (cl_failed(status, stderr, " in clGetEventProfilingInfo.(startTime)\n")) return 1;
    status = clGetEventProfilingInfo(last, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
    if (cl_failed(status, stderr, " in clGetEventProfilingInfo.(endTime)\n")) return 1;
    *interval = {start, end};
    return 0;
}

int profiled_span(cl_event first, cl_event last, cl_ulong* span)
{
    device_interval interval{};
    if (profiled_interval(first, last, &interval)) return 1;
    // At least 1, so that every rate computed from it is finite.
    *span = interval.end > interval.start ? interval.end - interval.start : 1;
    return 0;
}
#endif

namespace {

#ifdef CL_PERFORMANCE_INFO
// When the batches of a class were sieved on the device and factored.
struct class_intervals {
    std::vector<device_interval> sieve;
    std::vector<device_interval> factoring;
};

uint64_t length(const device_interval& interval)
{
    return interval.end > interval.start ? interval.end - interval.start : 1;
}

// A batch of the device sieve reports its sieving instead of its copy.
int print_batch_timings(const program_state* state, int s, bool sieved_on_device, class_intervals* intervals)
{
    device_interval copied{};
    device_interval factored{};
    const int copy_failed = sieved_on_device ? gpu_sieve_batch_time(s, &copied)
                                             : profiled_interval(state->copy_events[s], state->copy_events[s], &copied);
    if (copy_failed) return 1;
    if (profiled_interval(state->exec_events[s], state->exec_events[s], &factored)) return 1;
    if (sieved_on_device) intervals->sieve.push_back(copied);
    intervals->factoring.push_back(factored);
    const uint64_t copy_ns = length(copied);
    const uint64_t kernel_ns = length(factored);
    const double candidates = state->threads_per_grid;
    if (sieved_on_device) {
        printf("%d FCs sieved in %2.2f ms (%4.2f M/s), ", static_cast<int>(state->threads_per_grid), copy_ns * 1e-6,
               candidates * 1000 / static_cast<double>(copy_ns));
    } else {
        printf("%d FCs copied in %2.2f ms (%4.2f MB/s), ", static_cast<int>(state->threads_per_grid),
               copy_ns * 1e-6, candidates * 4 * 1000 / static_cast<double>(copy_ns));
    }
    printf("proc'd in %2.2f ms (%3.2f M/s)\n", kernel_ns * 1e-6, candidates * 1000 / static_cast<double>(kernel_ns));
    return 0;
}
#endif

// Releases both events of a stream whose kernel has ended; 0, or 1 after a message.
int release_stream_events(program_state* state, int s)
{
    cl_int status = clReleaseEvent(state->exec_events[s]);
    if (status != CL_SUCCESS) {
        fprintf(stderr, "Error %d: Release exec event object. (clReleaseEvent)\n", status);
        return 1;
    }
    status = clReleaseEvent(state->copy_events[s]);
    if (status != CL_SUCCESS) {
        fprintf(stderr, "Error %d: Release copy event object. (clReleaseEvent)\n", status);
        return 1;
    }
    return 0;
}

// Zeroes the shared result buffer on the device and waits for the copy; 0, or 1 after a message.
int clear_result_buffer(program_state* state)
{
    memset(state->h_RES, 0, RES_BYTES);
    cl_int status = clEnqueueWriteBuffer(command_queue, state->d_RES, CL_FALSE, 0, RES_BYTES, state->h_RES, 0,
                                         nullptr, &state->copy_events[0]);
    if (status != CL_SUCCESS) {
        printf("Error %d: Copying h_RES(clEnqueueWriteBuffer)\n", status);
        return 1;
    }
    status = clWaitForEvents(1, &state->copy_events[0]);
    if (status != CL_SUCCESS) {
        fprintf(stderr, "Error %d: Waiting for copy RES call to finish. (clWaitForEvents)\n", status);
        return 1;
    }
    status = clReleaseEvent(state->copy_events[0]);
    if (status != CL_SUCCESS) {
        fprintf(stderr, "Error %d: Release copy RES object. (clReleaseEvent)\n", status);
        return 1;
    }
    return 0;
}

// The class's first batch is the one its device sieve run left in stream 0; a marker stands in for
// the copy the launch waits for. 0 with k past that batch, or 1 after a message.
int start_with_prepared_batch(program_state* state, uint64_t k_start, uint64_t* k)
{
    uint32_t advance = 0;
    if (gpu_sieve_take_prepared_batch(k_start, &advance)) {
        fprintf(stderr, "ERROR: the device sieve was not prepared for this class\n");
        return 1;
    }
    const cl_int status = clEnqueueMarker(command_queue, &state->copy_events[0]);
    if (cl_failed(status, stderr, ": Marking the sieved batch. (clEnqueueMarker)\n")) return 1;
    *k = k_start + uint64_t{CLASS_COUNT} * advance;
    return 0;
}

void print_class_status(program_state* state, const class_values& values)
{
    print_status_line(state, values);
    // The host's idle time says nothing about the balance of a sieve that runs on the device.
    if (state->sieve_primes_adjust == 1 && state->sieve_on_gpu != 1) {
        state->sieve_primes = adjusted_sieve_primes(state->sieve_primes, values.cpu_wait_time / values.blocks,
                                                    state->sieve_primes_min, state->sieve_primes_upper_limit);
    }
    set_status_text(state, 's', "%7d", static_cast<int>(state->sieve_primes));
}

}  // namespace

uint32_t adjusted_sieve_primes(uint32_t sieve_primes, uint64_t average_wait, uint32_t sieve_primes_min,
                               uint32_t sieve_primes_upper_limit)
{
    // Much idle host time means the sieve can afford more primes; little means it is the bottleneck.
    if (average_wait > 500 && sieve_primes < sieve_primes_upper_limit) {
        sieve_primes = (9 * sieve_primes) / 8;
        if (sieve_primes > sieve_primes_upper_limit) sieve_primes = sieve_primes_upper_limit;
    }
    if (average_wait < 150 && sieve_primes > sieve_primes_min) {
        sieve_primes = (7 * sieve_primes) / 8;
        if (sieve_primes < sieve_primes_min) sieve_primes = sieve_primes_min;
    }
    return sieve_primes;
}

int tf_class(uint32_t exp, int bit_min, int bit_max, uint64_t k_start, uint64_t k_max, program_state* state,
             int kernel)
{
    const double range_ghz_days = ghz_days(exp, bit_min, bit_max);
    stopwatch class_timer;
    timer_init(&class_timer);
    class_args_pending = 1;
    if (k_max <= k_start) k_max = k_start + 1;

    // Checked before anything is enqueued, so that the failure leaves no event behind.
    class_preinit preinit;
    // A starting power beyond bit_max costs nothing, so a range below the family's smallest
    // starting power is worked from that power instead of being refused.
    const kernel_family family = family_of_kernel(kernel);
    const int preinit_reach = std::max(bit_max, static_cast<int>(layout_of(family).ln2b_minimum));
    exponent_preprocess(exp, preinit_reach, &preinit.ln2b, &preinit.shiftcount);
    switch (build_b_preinit(family, preinit.ln2b, preinit.b_preinit)) {
    case PREINIT_TOO_SMALL: fprintf(stderr, "Pre-init (%u) too small\n", preinit.ln2b); return RET_ERROR;
    case PREINIT_TOO_LARGE: fprintf(stderr, "Pre-init (%u) too large\n", preinit.ln2b); return RET_ERROR;
    case PREINIT_OK: break;
    }

    const int streams = static_cast<int>(state->num_streams);
    uint64_t batch_k[MAX_STREAMS] = {};
    for (int s = 0; s < streams; s++) state->stream_status[s] = STREAM_FREE;
    if (clear_result_buffer(state)) return RET_ERROR;

    const uint32_t batch_size = state->threads_per_grid;
    uint64_t k = k_start;
    int blocks_started = 0;
    int running = 0;
    uint64_t cpu_wait_time = 0;
    const bool device_sieve = state->sieve_on_gpu == 1;
    // With the device sieve k moves on only once the device has told how far a batch reached;
    // this stream's batch is the one whose advance is still to be read.
    int advance_pending = -1;
    [[maybe_unused]] bool sieved_on_device[MAX_STREAMS] = {};
#ifdef CL_PERFORMANCE_INFO
    class_intervals intervals;
#endif
    if (device_sieve && start_with_prepared_batch(state, k_start, &k)) return RET_ERROR;
    if (device_sieve) {
        batch_k[0] = k_start;
        running = blocks_started = 1;
        state->stream_status[0] = STREAM_FILLED;
    }
    for (;;) {
        if (advance_pending >= 0) {
            uint32_t advance = 0;
            if (gpu_sieve_batch_advance(state, advance_pending, &advance)) return RET_ERROR;
            k += uint64_t{CLASS_COUNT} * advance;
            advance_pending = -1;
        }
        if (!(k <= k_max || running > 0)) break;
        const int next = blocks_started % streams;
        if (state->stream_status[next] == STREAM_FREE && k <= k_max && device_sieve) {
            batch_k[next] = k;
            if (gpu_sieve_enqueue_batch(state, next)) return RET_ERROR;
            advance_pending = next;
            sieved_on_device[next] = true;
            running++;
            blocks_started++;
            state->stream_status[next] = STREAM_FILLED;
        } else if (state->stream_status[next] == STREAM_FREE && k <= k_max) {
            batch_k[next] = k;
            sieve_fill_ktab(batch_size, state->h_ktab[next], state->sieve_primes);
            const cl_int status = clEnqueueWriteBuffer(command_queue, state->d_ktab[next], CL_FALSE, 0,
                                                       size_t{batch_size} * 4, state->h_ktab[next], 0, nullptr,
                                                       &state->copy_events[next]);
            if (status != CL_SUCCESS) {
                printf("Error %d: Copying h_ktab(clEnqueueWriteBuffer)\n", status);
                return RET_ERROR;
            }
            k += uint64_t{CLASS_COUNT} * (uint64_t{state->h_ktab[next][batch_size - 1]} + 1);
            running++;
            blocks_started++;
            state->stream_status[next] = STREAM_FILLED;
        }

        bool wait_needed = true;
        for (int s = 0; s < streams; s++) {
            switch (state->stream_status[s]) {
            case STREAM_FREE:
                if (k <= k_max) wait_needed = false;
                break;
            case STREAM_FILLED:
                if (launch_batch(state, kernel, exp, batch_k[s], s, preinit, bit_min, bit_max) != 0) {
                    fprintf(stderr, "Error %d: Starting kernel %s. (run_kernel)\n", 1, kernel_table[kernel].name);
                    return RET_ERROR;
                }
                state->stream_status[s] = STREAM_RUNNING;
                break;
            case STREAM_RUNNING: {
                cl_int execution = 0;
                const cl_int status = clGetEventInfo(state->exec_events[s], CL_EVENT_COMMAND_EXECUTION_STATUS,
                                                     sizeof execution, &execution, nullptr);
                if (status != CL_SUCCESS) {
                    fprintf(stderr, "Error %d: Querying event %d. (clGetEventInfo)\n", status, s);
                    return RET_ERROR;
                }
                if (execution > 0) break;
#ifdef CL_PERFORMANCE_INFO
                if (print_batch_timings(state, s, sieved_on_device[s], &intervals)) return RET_ERROR;
#endif
                if (release_stream_events(state, s)) return RET_ERROR;
                if (execution < 0) {
                    fprintf(stderr, "Error %d during execution of block %d in h_ktab[%d]\n", execution,
                            blocks_started, s);
                    return RET_ERROR;
                }
                state->stream_status[s] = STREAM_DONE;
                [[fallthrough]];
            }
            case STREAM_DONE:
                state->stream_status[s] = STREAM_FREE;
                running--;
                if (k <= k_max || running == 0) wait_needed = false;
                break;
            default: break;
            }
        }
        if (!wait_needed) continue;

        // Every stream is busy: block on the one that was started first.
        stopwatch wait_timer;
        timer_init(&wait_timer);
        int w = k < k_max ? (blocks_started - running) % streams : blocks_started % streams;
        if (state->stream_status[w] != STREAM_RUNNING) {
            w = -1;
            for (int s = 0; s < streams && w < 0; s++) {
                if (state->stream_status[s] == STREAM_RUNNING) w = s;
            }
        }
        if (w < 0) {
            running = 0;
            continue;
        }
        const cl_int status = clWaitForEvents(1, &state->exec_events[w]);
        if (status != CL_SUCCESS) {
            fprintf(stderr, "Error %d: Waiting for kernel call to finish. (clWaitForEvents)\n", status);
            return RET_ERROR;
        }
        // With a single batch in flight the device had nothing queued, so the wait says nothing
        // about the balance between sieve and device.
        if (running > 1) cpu_wait_time += static_cast<uint64_t>(timer_diff(&wait_timer));
    }

    for (int s = 0; s < streams; s++) {
        if (state->stream_status[s] != STREAM_FREE) {
            fprintf(stderr, "Block %d, k_min=%llu in h_ktab[%d] not yet complete!\n", blocks_started - s,
                    static_cast<unsigned long long>(batch_k[s]), s);
        }
    }
    const cl_int status =
        clEnqueueReadBuffer(command_queue, state->d_RES, CL_TRUE, 0, RES_BYTES, state->h_RES, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        printf("Error %d: clEnqueueReadBuffer RES failed.\n", status);
        return RET_ERROR;
    }

    const int64_t elapsed_ms = timer_diff(&class_timer) / 1000;
    class_values values{};
    values.t_ms = elapsed_ms > 0 ? static_cast<uint64_t>(elapsed_ms) : 1;
    values.blocks = blocks_started > 0 ? static_cast<uint64_t>(blocks_started) : 1;
    values.cpu_wait_time = cpu_wait_time;
    values.final_k = k;
    values.ghz_days = range_ghz_days;
    if (state->mode != MODE_SELFTEST_START) print_class_status(state, values);
    if (state->mode == MODE_NORMAL) {
        printf(state->print_mode == 1 ? "\r" : "\n");
    } else if (state->mode != MODE_SELFTEST_START) {
        printf("\n");
    }

#ifdef CL_PERFORMANCE_INFO
    if (!intervals.sieve.empty()) {
        uint64_t sieved_ns = 0;
        for (const device_interval& t : intervals.sieve) sieved_ns += length(t);
        const uint64_t overlapped_ns = overlapped_time(intervals.sieve, intervals.factoring);
        printf("batches sieved on the device in %.2f ms, %.2f ms of it (%.1f %%) while the device factored\n",
               sieved_ns * 1e-6, overlapped_ns * 1e-6, 100.0 * double(overlapped_ns) / double(sieved_ns));
    }
#endif
    if (report_class_factors(state, exp, bit_min, bit_max, kernel) == RET_ERROR) return RET_ERROR;
    return static_cast<int>(state->h_RES[0]);
}
