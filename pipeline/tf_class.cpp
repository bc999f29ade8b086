// One class through the device: batches from the CPU sieve or the device sieve, up to num_streams
// of them in flight, the host blocking only when no stream can take work, one read of the shared
// result buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "common/params.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/gpu_sieve.h"
#include "pipeline/pipeline.h"
#include "platform/app_host.h"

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

// A batch the device sieve filled reports its sieving instead of its copy; the first batch of a
// class that the source left in stream 0 reports the marker that stands in for its copy.
int print_batch_timings(const program_state* state, const device_session& session, int s, batch_source& batches,
                        bool filled_by_source, class_intervals* intervals)
{
    device_interval copied{};
    device_interval factored{};
    const int copy_failed =
        filled_by_source ? batches.batch_time(s, &copied)
                         : profiled_interval(session.copy_events[s].get(), session.copy_events[s].get(), &copied);
    if (copy_failed) return 1;
    if (profiled_interval(session.exec_events[s].get(), session.exec_events[s].get(), &factored)) return 1;
    const bool sieved_on_device = filled_by_source && batches.device_sieve() != nullptr;
    if (sieved_on_device) intervals->sieve.push_back(copied);
    intervals->factoring.push_back(factored);
    const uint64_t copy_ns = length(copied);
    const uint64_t kernel_ns = length(factored);
    const double candidates = state->config->threads_per_grid;
    if (sieved_on_device) {
        printf("%d FCs sieved in %2.2f ms (%4.2f M/s), ", static_cast<int>(state->config->threads_per_grid),
               copy_ns * 1e-6, candidates * 1000 / static_cast<double>(copy_ns));
    } else {
        printf("%d FCs copied in %2.2f ms (%4.2f MB/s), ", static_cast<int>(state->config->threads_per_grid),
               copy_ns * 1e-6, candidates * 4 * 1000 / static_cast<double>(copy_ns));
    }
    printf("proc'd in %2.2f ms (%3.2f M/s)\n", kernel_ns * 1e-6, candidates * 1000 / static_cast<double>(kernel_ns));
    return 0;
}

// How much of the class's batch sieving ran while the device factored.
void print_sieve_overlap(const class_intervals& intervals)
{
    if (intervals.sieve.empty()) return;
    uint64_t sieved_ns = 0;
    for (const device_interval& t : intervals.sieve) sieved_ns += length(t);
    const uint64_t overlapped_ns = overlapped_time(intervals.sieve, intervals.factoring);
    printf("batches sieved on the device in %.2f ms, %.2f ms of it (%.1f %%) while the device factored\n",
           sieved_ns * 1e-6, overlapped_ns * 1e-6, 100.0 * double(overlapped_ns) / double(sieved_ns));
}
#endif

// Releases both events of a stream whose kernel has ended; 0, or 1 after a message.
int release_stream_events(device_session& session, int s)
{
    return session.exec_events[s].release() || session.copy_events[s].release();
}

// Zeroes the shared result buffer on the device and waits for the copy; 0, or 1 after a message.
int clear_result_buffer(device_session& session)
{
    memset(session.res.host.get(), 0, RES_BYTES);
    cl_holder<cl_event>& copied = session.copy_events[0];
    const cl_int status = clEnqueueWriteBuffer(session.queue.get(), session.res.device.get(), CL_FALSE, 0, RES_BYTES,
                                               session.res.host.get(), 0, nullptr, copied.receive("copy RES object"));
    return cl_failed(status, stdout, ": Copying h_RES(clEnqueueWriteBuffer)\n") ||
           cl_failed(clWaitForEvents(1, copied.address()), stderr,
                     ": Waiting for copy RES call to finish. (clWaitForEvents)\n") ||
           copied.release();
}

void print_class_status(program_state* state, sieve_depth* depth, const class_values& values, bool sieves_on_device)
{
    if (app_host_shows_class_table()) print_status_line(state, values);
    // The host's idle time says nothing about the balance of a sieve that runs on the device.
    if (state->config->sieve_primes_adjust == 1 && !sieves_on_device) {
        depth->sieve_primes = adjusted_sieve_primes(depth->sieve_primes, values.cpu_wait_time / values.blocks,
                                                    state->config->sieve_primes_min, depth->sieve_primes_upper_limit);
    }
    set_status_text(state, 's', "%7d", static_cast<int>(depth->sieve_primes));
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

namespace {

// One class in flight: the streams' batches and where the class stands.
struct class_streams {
    int count;                      // streams in use
    int first;                      // the stream of the class's first batch; the others follow in ring order
    uint64_t batch_k[MAX_STREAMS];  // first k of each stream's batch
    uint64_t k;                     // first k not yet given to a batch
    uint64_t k_max;
    int blocks_started;
    int running;
    uint64_t cpu_wait_time;  // microseconds the host blocked while more than one batch was in flight
    bool sieved;             // every batch filled, and the source told so
    bool filled_by_source[MAX_STREAMS];  // the batch came from fill_batch, not from the class's preparation
#ifdef CL_PERFORMANCE_INFO
    class_intervals intervals;
#endif
};

// The starting power of the kernel's family; checked before anything is enqueued, so that the
// failure leaves no event behind. 0, or RET_ERROR after a message.
int preinit_class(uint32_t exp, int bit_max, int kernel, class_preinit* preinit)
{
    // A starting power beyond bit_max costs nothing, so a range below the family's smallest
    // starting power is worked from that power instead of being refused.
    const kernel_family family = family_of_kernel(kernel);
    const int preinit_reach = std::max(bit_max, static_cast<int>(layout_of(family).ln2b_minimum));
    exponent_preprocess(exp, preinit_reach, &preinit->ln2b, &preinit->shiftcount);
    switch (build_b_preinit(family, preinit->ln2b, preinit->b_preinit)) {
    case PREINIT_TOO_SMALL: fprintf(stderr, "Pre-init (%u) too small\n", preinit->ln2b); return RET_ERROR;
    case PREINIT_TOO_LARGE: fprintf(stderr, "Pre-init (%u) too large\n", preinit->ln2b); return RET_ERROR;
    case PREINIT_OK: break;
    }
    return 0;
}

// Every stream free, the result buffer cleared, and the first batch when the source already made it.
int start_streams(device_session& session, batch_source& batches, uint64_t k_start, class_streams* streams)
{
    for (int s = 0; s < streams->count; s++) session.stream_status[s] = STREAM_FREE;
    if (clear_result_buffer(session)) return 1;
    int first = -1;
    gpu_sieve* device_sieve = batches.device_sieve();
    if (device_sieve != nullptr && device_sieve->start_class(k_start, &streams->k, &first)) return 1;
    if (first >= streams->count) {
        fprintf(stderr, "ERROR: the class's first batch lies in stream %d of %d\n", first, streams->count);
        return 1;
    }
    if (first >= 0) {
        streams->first = first;
        streams->batch_k[first] = k_start;
        streams->filled_by_source[first] = false;
        streams->running = streams->blocks_started = 1;
        session.stream_status[first] = STREAM_FILLED;
    }
    return 0;
}

// The stream that the n-th batch of the class goes to.
int ring_stream(const class_streams& streams, int n) { return (streams.first + n) % streams.count; }

// The next stream in ring order takes the next batch when it is free and k has not passed k_max.
int fill_next_stream(const sieve_depth& depth, device_session& session, batch_source& batches,
                     class_streams* streams)
{
    const int next = ring_stream(*streams, streams->blocks_started);
    if (session.stream_status[next] != STREAM_FREE || streams->k > streams->k_max) return 0;
    streams->batch_k[next] = streams->k;
    if (batches.fill_batch(depth, next, &streams->k)) return 1;
    streams->filled_by_source[next] = true;
    streams->running++;
    streams->blocks_started++;
    session.stream_status[next] = STREAM_FILLED;
    return 0;
}

// Launches the filled streams and frees the finished ones; *wait_needed stays true when no stream
// can take work. 0, or RET_ERROR after a message.
int service_streams(const program_state* state [[maybe_unused]], device_session& session,
                    batch_source& batches [[maybe_unused]], uint32_t exp, int bit_min, int bit_max, int kernel,
                    const class_preinit& preinit, class_streams* streams, bool* wait_needed)
{
    *wait_needed = true;
    for (int s = 0; s < streams->count; s++) {
        switch (session.stream_status[s]) {
            case STREAM_FREE:
                if (streams->k <= streams->k_max) *wait_needed = false;
                break;
            case STREAM_FILLED:
                if (launch_batch(session, kernel, exp, streams->batch_k[s], s, preinit, bit_min, bit_max) != 0) {
                    fprintf(stderr, "Error %d: Starting kernel %s. (run_kernel)\n", 1, kernel_table[kernel].name);
                    return RET_ERROR;
                }
                session.stream_status[s] = STREAM_RUNNING;
                break;
            case STREAM_RUNNING: {
                cl_int execution = 0;
                const cl_int status = clGetEventInfo(session.exec_events[s].get(), CL_EVENT_COMMAND_EXECUTION_STATUS,
                                                     sizeof execution, &execution, nullptr);
                if (cl_failed(status, stderr, ": Querying event %d. (clGetEventInfo)\n", s)) return RET_ERROR;
                if (execution > 0) break;
#ifdef CL_PERFORMANCE_INFO
                if (print_batch_timings(state, session, s, batches, streams->filled_by_source[s],
                                        &streams->intervals)) {
                    return RET_ERROR;
                }
#endif
                if (release_stream_events(session, s)) return RET_ERROR;
                if (execution < 0 && cl_failed(execution, stderr, " during execution of block %d in h_ktab[%d]\n",
                                               streams->blocks_started, s)) {
                    return RET_ERROR;
            }
            session.stream_status[s] = STREAM_DONE;
            [[fallthrough]];
        }
        case STREAM_DONE:
            session.stream_status[s] = STREAM_FREE;
            streams->running--;
            if (streams->k <= streams->k_max || streams->running == 0) *wait_needed = false;
            break;
        default: break;
        }
    }
    return 0;
}

// Every stream is busy: blocks on the one that was started first. 0, or RET_ERROR after a message.
int wait_for_oldest_stream(device_session& session, class_streams* streams)
{
    stopwatch wait_timer;
    timer_init(&wait_timer);
    int w = ring_stream(*streams, streams->k < streams->k_max ? streams->blocks_started - streams->running
                                                              : streams->blocks_started);
    if (session.stream_status[w] != STREAM_RUNNING) {
        w = -1;
        for (int s = 0; s < streams->count && w < 0; s++) {
            if (session.stream_status[s] == STREAM_RUNNING) w = s;
        }
    }
    if (w < 0) {
        streams->running = 0;
        return 0;
    }
    const cl_int status = clWaitForEvents(1, session.exec_events[w].address());
    if (cl_failed(status, stderr, ": Waiting for kernel call to finish. (clWaitForEvents)\n")) return RET_ERROR;
    // With a single batch in flight the device had nothing queued, so the wait says nothing
    // about the balance between sieve and device.
    if (streams->running > 1) streams->cpu_wait_time += static_cast<uint64_t>(timer_diff(&wait_timer));
    return 0;
}

// The shared result buffer, read once after the last batch. 0, or RET_ERROR after a message.
int read_class_result(device_session& session, const class_streams& streams)
{
    for (int s = 0; s < streams.count; s++) {
        if (session.stream_status[s] != STREAM_FREE) {
            fprintf(stderr, "Block %d, k_min=%llu in h_ktab[%d] not yet complete!\n", streams.blocks_started - s,
                    static_cast<unsigned long long>(streams.batch_k[s]), s);
        }
    }
    const cl_int status = clEnqueueReadBuffer(session.queue.get(), session.res.device.get(), CL_TRUE, 0, RES_BYTES,
                                              session.res.host.get(), 0, nullptr, nullptr);
    return cl_failed(status, stdout, ": clEnqueueReadBuffer RES failed.\n") ? RET_ERROR : 0;
}

void finish_class_line(program_state* state, sieve_depth* depth, bool sieves_on_device, const class_streams& streams,
                       const class_result& result, double range_ghz_days)
{
    class_values values{};
    values.t_ms = result.t_ms;
    values.blocks = streams.blocks_started > 0 ? static_cast<uint64_t>(streams.blocks_started) : 1;
    values.cpu_wait_time = result.cpu_wait_time;
    values.final_k = streams.k;
    values.ghz_days = range_ghz_days;
    if (state->mode != MODE_SELFTEST_START) print_class_status(state, depth, values, sieves_on_device);
    if (!app_host_shows_class_table()) return;
    if (state->mode == MODE_NORMAL) {
        printf(state->config->print_mode == 1 ? "\r" : "\n");
    } else if (state->mode != MODE_SELFTEST_START) {
        printf("\n");
    }
}

}  // namespace

class_result tf_class(uint32_t exp, int bit_min, int bit_max, uint64_t k_start, uint64_t k_max, program_state* state,
                      sieve_depth* depth, device_session& session, int kernel, batch_source& batches,
                      double range_ghz_days)
{
    class_result result{};
    result.status = RET_ERROR;
    stopwatch class_timer;
    timer_init(&class_timer);
    session.class_args_pending = 1;
    if (k_max <= k_start) k_max = k_start + 1;

    class_preinit preinit;
    if (preinit_class(exp, bit_max, kernel, &preinit)) return result;

    class_streams streams{};
    streams.count = static_cast<int>(state->config->num_streams);
    streams.k = k_start;
    streams.k_max = k_max;
    if (start_streams(session, batches, k_start, &streams)) return result;
    gpu_sieve* const device_sieve = batches.device_sieve();
    for (;;) {
        if (device_sieve != nullptr && device_sieve->settle_batch(&streams.k)) return result;
        if (!(streams.k <= k_max || streams.running > 0)) break;
        if (fill_next_stream(*depth, session, batches, &streams)) return result;
        bool wait_needed = true;
        if (service_streams(state, session, batches, exp, bit_min, bit_max, kernel, preinit, &streams, &wait_needed)) {
            return result;
        }
        // Once the class has every batch, the next stream in ring order, the one filled longest
        // ago, is the first to free up.
        if (!streams.sieved && streams.k > k_max) {
            streams.sieved = true;
            const int s = ring_stream(streams, streams.blocks_started);
            const bool busy = session.stream_status[s] == STREAM_RUNNING;
            if (device_sieve != nullptr &&
                device_sieve->class_sieved(state, *depth, s, busy ? session.exec_events[s].address() : nullptr)) {
                return result;
            }
        }
        if (!wait_needed) continue;
        if (wait_for_oldest_stream(session, &streams)) return result;
    }
    if (read_class_result(session, streams)) return result;
    decode_result_buffer(exp, kernel, session.res.host.get(), &result);
    const int64_t elapsed_ms = timer_diff(&class_timer) / 1000;
    result.t_ms = elapsed_ms > 0 ? static_cast<uint64_t>(elapsed_ms) : 1;
    result.cpu_wait_time = streams.cpu_wait_time;
    finish_class_line(state, depth, device_sieve != nullptr, streams, result, range_ghz_days);
#ifdef CL_PERFORMANCE_INFO
    print_sieve_overlap(streams.intervals);
#endif
    result.status = 0;
    return result;
}
