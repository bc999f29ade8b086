// Where the candidate batches of a class come from: the CPU sieve, whose lists are copied to the
// device, or the device sieve, which sieves them straight into the streams' k-lists. The program
// chooses one at start (make_batch_source) and tf and tf_class only speak to it through this.
#pragma once

#include <cstdint>
#include <memory>

#include "opencl/opencl.h"

struct program_state;

class batch_source {
public:
    virtual ~batch_source() = default;
    // Prepares the class whose first k is k_start; 0, or 1 after a message.
    virtual int prepare_class(program_state* state, uint32_t exp, uint64_t k_start) = 0;
    // The first step of tf_class: in *first_stream the stream in which the class's preparation
    // already left its first batch (its copy event set; k then lies past it), or -1. 0, or 1 after a message.
    virtual int start_class(program_state* state, uint64_t k_start, uint64_t* k, int* first_stream) = 0;
    // Fills stream s's k-list with the batch from k, ending in copy_events[s]; k moves past the
    // batch at once or, when only the device knows how far it reached, in settle_batch. 0, or 1 after a message.
    virtual int fill_batch(program_state* state, int s, uint64_t* k) = 0;
    // Moves k past the last batch filled when that was left open; 0, or 1 after a message.
    virtual int settle_batch(program_state* state, uint64_t* k) = 0;
    // The class tf takes after the one it is about to work (exp 0: none), so that the source may
    // prepare it early.
    virtual void plan_next_class(uint32_t exp, uint64_t k_start) = 0;
    // Every batch of the current class has been filled: the source may fill the planned class's
    // first batch into stream s, the one that frees first, once `busy` (when given: the kernel
    // still reading its k-list) has completed. 0, or 1 after a message.
    virtual int class_sieved(program_state* state, int s, const cl_event* busy) = 0;
    // Whether the batches are sieved on the device: the host's waits then say nothing of the
    // balance between sieve and kernels.
    virtual bool sieves_on_device() const = 0;
#ifdef CL_PERFORMANCE_INFO
    // When the batch fill_batch put into stream s reached its k-list on the device (the copy, or
    // the sieving); 0, or 1 after a message.
    virtual int batch_time(const program_state* state, int s, device_interval* interval) = 0;
#endif
    // Releases the source's own device objects; 0, or 1 after a message.
    virtual int release() = 0;
};

// The CPU sieve or, with SieveOnGPU=1, the device sieve, filling the streams of the session, which
// outlives it.
std::unique_ptr<batch_source> make_batch_source(const program_state* state, device_session& session);
