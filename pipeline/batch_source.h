// Where the candidate batches of a class come from: the CPU sieve, whose lists are copied to the
// device, or the device sieve, which sieves them straight into the streams' k-lists. The program
// chooses one at start (make_batch_source); tf and tf_class speak to it through the steps both
// share, and to the device sieve's own steps through its type (gpu_sieve.h).
#pragma once

#include <cstdint>
#include <memory>

#include "opencl/opencl.h"

struct program_state;
class gpu_sieve;

// The adaptive sieve depth: SievePrimes as the run adjusts it after each class, and its ceiling
// for the current exponent. The assignment loop owns the run's; the self-test and the tuner keep
// their own.
struct sieve_depth {
    uint32_t sieve_primes;
    uint32_t sieve_primes_upper_limit;
};

class batch_source {
public:
    virtual ~batch_source() = default;
    // Prepares the class whose first k is k_start, sieved at the depth; 0, or 1 after a message.
    virtual int prepare_class(const program_state* state, const sieve_depth& depth, uint32_t exp,
                              uint64_t k_start) = 0;
    // Fills stream s's k-list with the batch from k, ending in the stream's copy event; k moves
    // past the batch at once or, for the device sieve, in its settle_batch. 0, or 1 after a message.
    virtual int fill_batch(const sieve_depth& depth, int s, uint64_t* k) = 0;
#ifdef CL_PERFORMANCE_INFO
    // When the batch fill_batch put into stream s reached its k-list on the device (the copy, or
    // the sieving); 0, or 1 after a message.
    virtual int batch_time(int s, device_interval* interval) = 0;
#endif
    // The device sieve, whose batches the host neither sieves nor copies; nullptr for the CPU sieve.
    virtual gpu_sieve* device_sieve() { return nullptr; }
};

// The CPU sieve or, with the session's SieveOnGPU=1, the device sieve, filling the streams of the
// session, which outlives it.
std::unique_ptr<batch_source> make_batch_source(device_session& session);
// Releases the device sieve's own objects, if any, then the session's; after a failed release
// nothing else is released. 0, or 1 after a message.
int release_device(batch_source& batches, device_session& session);
