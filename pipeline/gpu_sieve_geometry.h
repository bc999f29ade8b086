// How the device sieve lays a batch out over a device: segments per window, groups per kernel.
// It depends only on the device's properties and the sieve's depth, so that tools can print
// what the program would launch on a device that is not here.
#pragma once

#include <cstdint>

struct sieve_device {
    uint32_t compute_units;
    uint64_t local_memory;       // bytes of local memory a compute unit has
    uint64_t group_limit;        // widest group every batch kernel can run in
    uint32_t segment_positions;  // positions of one segment, as the kernel file was built
    bool cpu_forms;              // the kernel file took its forms for a CPU device
};

struct sieve_geometry {
    uint32_t width;           // work items per group of the batch kernels
    uint32_t segments;        // segments of the window a batch is sieved in
    uint32_t run;             // consecutive segments one group sieves
    uint32_t segment_groups;  // groups of the segment kernel
    uint32_t small_primes;    // sieve primes the segment kernel marks in local memory: all of them when
                              // none is much longer than a segment, otherwise those shorter than one
    uint32_t large_groups;    // groups of the long primes' pass (0: no long primes)
    uint32_t prepare_groups;  // groups of the class preparation
};

// Local memory of one group of the segment kernel: the segment's bits and the scan arrays.
uint64_t sieve_group_local_memory(uint32_t segment_positions, uint32_t width);
// The geometry for batches of batch_size survivors at `depth` sieve primes (from 13 on). On a
// GPU every segment of a window is a group of its own, so that all of them are in flight at
// once; a CPU device, whose compute units run one group at a time each, gives each unit a run
// of consecutive segments instead. window_scale (normally 1) scales the window.
sieve_geometry gpu_sieve_geometry(const sieve_device& device, uint32_t batch_size, uint32_t depth,
                                  double window_scale);
// How many of the first `depth` sieve primes are shorter than `positions`.
uint32_t sieve_small_primes(uint32_t depth, uint32_t positions);
