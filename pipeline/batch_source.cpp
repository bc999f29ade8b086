// The CPU sieve as a batch source, and the choice between it and the device sieve.
#include "pipeline/batch_source.h"

#include <cstdio>

#include "common/params.h"
#include "common/settings.h"
#include "pipeline/gpu_sieve.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

// Each batch is sieved on the host into the stream's host list and copied to the device.
class cpu_sieve_source final : public batch_source {
public:
    explicit cpu_sieve_source(device_session& session) : session_(session) {}

    int prepare_class(const program_state*, const sieve_depth& depth, uint32_t exp, uint64_t k_start) override
    {
        // Starts the sieve at the class's first k, so this must come before the class's first
        // fill_batch. Only the depth's ceiling is used here; the current depth goes in with each
        // batch.
        sieve.Init_class(exp, k_start, depth.sieve_primes_upper_limit);
        return 0;
    }

    // The list holds positions within the class, counted from *k. A last entry of 999 thus moves k
    // on by 1000 * CLASS_COUNT, just past that candidate; after a failed copy k stays put.
    int fill_batch(const sieve_depth& depth, int s, uint64_t* k) override
    {
        const uint32_t batch_size = session_.config->threads_per_grid;
        uint32_t* const ktab = session_.ktab[s].host.get();
        sieve.sieve_fill_ktab(batch_size, ktab, depth.sieve_primes);
        // The write does not block, so the host list must stay unchanged until the stream's copy
        // event completes.
        const cl_int status =
            clEnqueueWriteBuffer(session_.queue.get(), session_.ktab[s].device.get(), CL_FALSE, 0,
                                 size_t{batch_size} * 4, ktab, 0, nullptr, session_.copy_events[s].receive(COPY_EVENT));
        if (cl_failed(status, stdout, ": Copying h_ktab(clEnqueueWriteBuffer)\n")) return 1;
        *k += uint64_t{CLASS_COUNT} * (uint64_t{ktab[batch_size - 1]} + 1);
        return 0;
    }

#ifdef CL_PERFORMANCE_INFO
    int batch_time(int s, device_interval* interval) override
    {
        // The copy is a single command, so its event serves as both the first and the last.
        return profiled_interval(session_.copy_events[s].get(), session_.copy_events[s].get(), interval);
    }
#endif
private:
    static constexpr char COPY_EVENT[] = "copy event object";
    device_session& session_;
    cpu_sieve sieve;
};

}  // namespace

std::unique_ptr<batch_source> make_batch_source(device_session& session)
{
    // Any setting other than 1 selects the CPU sieve.
    if (session.config->sieve_on_gpu == 1) return std::make_unique<gpu_sieve>(session);
    return std::make_unique<cpu_sieve_source>(session);
}

int release_device(batch_source& batches, device_session& session)
{
    // The device sieve's queue, kernels and buffers were made from the session's context, so they
    // go first.
    gpu_sieve* device_sieve = batches.device_sieve();
    if (device_sieve != nullptr && device_sieve->release() != 0) return 1;
    return cleanup_CL(session);
}
