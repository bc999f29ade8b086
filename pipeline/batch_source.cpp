// The CPU sieve as a batch source, and the choice between it and the device sieve.
#include "pipeline/batch_source.h"

#include <cstdio>

#include "common/params.h"
#include "common/program_state.h"
#include "pipeline/gpu_sieve.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

// Each batch is sieved on the host into the stream's host list and copied to the device.
class cpu_sieve_source final : public batch_source {
public:
    explicit cpu_sieve_source(device_session& session) : session_(session) {}

    int prepare_class(program_state* state, uint32_t exp, uint64_t k_start) override
    {
        sieve.Init_class(exp, k_start, state->sieve_primes_upper_limit);
        return 0;
    }

    int start_class(program_state*, uint64_t, uint64_t*, int* first_stream) override
    {
        *first_stream = -1;
        return 0;
    }

    int fill_batch(program_state* state, int s, uint64_t* k) override
    {
        const uint32_t batch_size = state->threads_per_grid;
        uint32_t* const ktab = session_.ktab[s].host.get();
        sieve.sieve_fill_ktab(batch_size, ktab, state->sieve_primes);
        const cl_int status =
            clEnqueueWriteBuffer(session_.queue.get(), session_.ktab[s].device.get(), CL_FALSE, 0,
                                 size_t{batch_size} * 4, ktab, 0, nullptr, session_.copy_events[s].receive(COPY_EVENT));
        if (cl_failed(status, stdout, ": Copying h_ktab(clEnqueueWriteBuffer)\n")) return 1;
        *k += uint64_t{CLASS_COUNT} * (uint64_t{ktab[batch_size - 1]} + 1);
        return 0;
    }

    int settle_batch(program_state*, uint64_t*) override { return 0; }
    // The host sieves each class when it comes.
    void plan_next_class(uint32_t, uint64_t) override {}
    int class_sieved(program_state*, int, const cl_event*) override { return 0; }
    bool sieves_on_device() const override { return false; }
#ifdef CL_PERFORMANCE_INFO
    int batch_time(const program_state*, int s, device_interval* interval) override
    {
        return profiled_interval(session_.copy_events[s].get(), session_.copy_events[s].get(), interval);
    }
#endif
    int release() override { return 0; }

private:
    static constexpr char COPY_EVENT[] = "copy event object";
    device_session& session_;
    cpu_sieve sieve;
};

}  // namespace

std::unique_ptr<batch_source> make_batch_source(const program_state* state, device_session& session)
{
    if (state->sieve_on_gpu == 1) return std::make_unique<gpu_sieve>(session);
    return std::make_unique<cpu_sieve_source>(session);
}
