// The device sieve (SieveOnGPU=1): the two runs that prepare a class, and the batches it sieves
// straight into the streams' k-lists. It owns its own kernels, queue and scratch buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/params.h"
#include "opencl/cl_holders.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/gpu_sieve_geometry.h"

// Work sizes of the two per-class runs for a device limit of m work items per group.
void gpu_sieve_work_sizes(uint64_t max_threads_per_block, size_t global[2], size_t local[2]);
// Prints a word array, cut after 960 characters, and the zero words at its end.
void dump_words(const char* name, const uint32_t* values, uint32_t count);

// Its objects go with release(), which release_device calls before cleanup_CL; a fatal exit leaves
// them, like every other OpenCL object, to the end of the process. What release left behind
// after a failed release goes with the sieve itself.
class gpu_sieve final : public batch_source {
public:
    explicit gpu_sieve(device_session& session) : session_(session) {}
    gpu_sieve(const gpu_sieve&) = delete;
    gpu_sieve& operator=(const gpu_sieve&) = delete;

    int prepare_class(const program_state* state, const sieve_depth& depth, uint32_t exp, uint64_t k_start) override;
    int fill_batch(const sieve_depth& depth, int s, uint64_t* k) override;
#ifdef CL_PERFORMANCE_INFO
    // When the device sieved stream s's batch; releases its events.
    int batch_time(int s, device_interval* interval) override;
#endif
    gpu_sieve* device_sieve() override { return this; }

    // The steps of the device sieve alone, which tf and tf_class take when the source has them.
    // The first step of tf_class: *first_stream receives the stream in which the class's
    // preparation left its first batch (its copy event set), and k lies past it. 0, or 1 after a message.
    int start_class(uint64_t k_start, uint64_t* k, int* first_stream);
    // Moves k past the last batch filled, once the device has told how far it reached; 0, or 1
    // after a message.
    int settle_batch(uint64_t* k);
    // The class tf takes after the one it is about to work (exp 0: none), to be prepared early.
    void plan_next_class(uint32_t exp, uint64_t k_start);
    // Every batch of the current class has been filled: the planned class's first batch may go
    // into stream s, the one that frees first, once `busy` (when given: the kernel still reading
    // its k-list) has completed. 0, or 1 after a message.
    int class_sieved(const program_state* state, const sieve_depth& depth, int s, const cl_event* busy);
    // Releases the kernels, the queue and the scratch; 0, or 1 after a message.
    int release();
    // The session whose streams it fills.
    device_session& session() const { return session_; }

    // init and run prepare a class: 0 on success, 1 for a failure up to the read-backs, RET_ERROR
    // for one of the timing queries or the event release; run leaves the class's first batch in
    // stream 0 and moves k_min past it.
    int init(const program_state* state, const sieve_depth& depth, uint32_t exp, uint64_t k_min);
    int run(const program_state* state, const sieve_depth& depth, uint64_t& k_min);
    // 0 with the advance of the class's first batch for the class at k_start, and the stream it lies in.
    int take_prepared_batch(uint64_t k_start, uint32_t* advance, int* stream);
    // Sieves the class's next batch on the device into d_ktab[s]; copy_events[s] completes with the
    // read of its advance, which batch_advance waits for. 0, or 1 after a message.
    int enqueue_batch(const sieve_depth& depth, int s);
    int batch_advance(int s, uint32_t* advance);
    // Scales the window a batch is sieved in (1 by default); below 1 the finishing step has to
    // complete most batches, which tests use to reach it.
    void set_window_scale(double scale) { window_scale = scale; }
    // Lays the batches out as for a device with `compute_units` (0: this device's) and, with
    // other_kind, with the geometry of the other kind of device (a GPU's on a CPU device); for tests.
    void set_geometry_override(uint32_t compute_units, bool other_kind)
    {
        override_units = compute_units;
        override_other_kind = other_kind;
    }

private:
    // The session whose buffers, kernels and queue the sieve uses beside its own.
    device_session& session_;
    // The widest group every batch kernel can run in.
    uint64_t batch_group_limit();
    // The layout of a batch with `depth` primes sieved on the device (once create_batch_sieve
    // succeeded); the private steps below take the depth in the same count.
    sieve_geometry batch_geometry(uint32_t depth);
    int create_batch_sieve();
    int prepare_batch_sieve(const sieve_geometry& g);
    int enqueue_window(cl_command_queue queue, uint32_t depth, int s, cl_event* first, const cl_event* busy);
    int enqueue_preparation(cl_command_queue queue, uint32_t depth, uint32_t exp, uint64_t k_min, cl_event* event,
                            bool shown);
    int enqueue_sieved_batch(uint32_t depth, int s, const cl_event* busy, cl_event* first, cl_event* last,
                             uint32_t* advance, cl_event* read);
    int settle_ahead();

    struct device_state {
        bool valid;
        uint32_t exp;
        uint32_t depth;
        uint64_t k;
    };
    struct prepared_batch {
        bool ready;
        uint64_t k_base;
        uint32_t advance;
        int stream;
    };
    struct planned_class {
        bool set;
        uint32_t exp;
        uint64_t k_start;
    };
    // A class prepared and its first batch sieved while the one before it was factored.
    struct ahead_class {
        bool pending;
        uint32_t exp;
        uint32_t depth;
        uint64_t k_start;
        int stream;
        cl_event read;  // the read of its advance
    };

    // Kernels of this driver alone, beside the two of the kernel table.
    enum private_kernel : int {
        SIEVE_LARGE,
        SIEVE_SEGMENTS,
        SIEVE_COMPACT,
        SIEVE_ADVANCE,
        SIEVE_FINISH,
        SIEVE_CONTROL,
        SIEVE_LAYOUT,
        PRIVATE_KERNELS
    };
    static constexpr const char* private_kernel_names[PRIVATE_KERNELS] = {
        "quelto_sieve_large",  "quelto_sieve_segments", "quelto_sieve_compact", "quelto_sieve_advance",
        "quelto_sieve_finish", "quelto_sieve_control",  "quelto_sieve_layout"};
    std::array<cl_holder<cl_kernel>, PRIVATE_KERNELS> private_kernels;

    // Scratch of the batch sieve: the survivors of every segment of a window as bits, their counts,
    // what the compaction found (positions used, entries filled), and a byte per position of the
    // window for the hits of the primes longer than a segment (1 between batches: alive).
    cl_holder<cl_mem> d_bits;
    cl_holder<cl_mem> d_counts;
    cl_holder<cl_mem> d_layout;
    cl_holder<cl_mem> d_large_hits;
    // Each segment group's distances of the short primes, carried from one of its segments to the next.
    cl_holder<cl_mem> d_offsets;
    size_t offsets_words = 0;
    uint32_t scratch_segments = 0;
    // The batches are sieved on a queue of their own, so that the device may sieve one stream's batch
    // while it factors another's; a factoring launch waits for its batch's last event.
    cl_holder<cl_command_queue> sieve_queue;
    // Positions of one segment and the forms, as the kernel file was built for the device (asked once).
    uint32_t segment_positions = 0;
    bool cpu_forms = false;
    // Tests lay the batches out for other devices: compute units (0: the device's) and the geometry
    // of the other kind of device.
    uint32_t override_units = 0;
    bool override_other_kind = false;

    // What the host knows of the device's state: mult holds the distances for exp and depth from
    // the position of k; valid is false until a class was prepared and after any failure.
    device_state sieved = {};
    // Whether mult and the save state have been written whole once, so that no word of them is undefined
    // on the device.
    bool mult_cleared = false;

    // The class's first batch, left by its own runs in stream 0 or sieved ahead, until tf_class takes it.
    prepared_batch prepared = {};
    // The class tf works after the current one, and that class once it is being sieved ahead.
    planned_class planned = {};
    ahead_class ahead = {};
    // Where the read of that class's advance lands; outside the record, which is assigned whole
    // while the read may still be in flight.
    uint32_t ahead_advance = 0;

    // Destinations of the non-blocking reads of each stream's advance.
    uint32_t stream_advance[MAX_STREAMS] = {};
    // The stream whose batch's advance is still to be read, or -1.
    int advance_pending = -1;
    // The lag of the distances behind the current position (savestate word 3) grows by every batch;
    // the host, which knows an upper bound of it, has the distances moved on before it nears the
    // range the kernels' remainders take.
    static constexpr uint64_t LAG_LIMIT = uint64_t{1} << 25;
    uint64_t lag_bound = 0;

#ifdef CL_PERFORMANCE_INFO
    cl_event batch_first_event[MAX_STREAMS] = {};
    cl_event batch_last_event[MAX_STREAMS] = {};
#endif

    double window_scale = 1.0;
};
