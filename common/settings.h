// The settings of a run: the configuration file with the command line over it, fixed before the
// run starts.  The tuning search and the perftest work on copies of their own.
#pragma once

#include <cstdint>

#include "common/params.h"

struct settings {
    // the GPU type (GPUType, AUTO resolved at start-up)
    int32_t gpu_type;

    // sieve parameters
    uint32_t sieve_primes;  // SievePrimes as configured; the run adjusts its own depth from here
    int32_t sieve_primes_adjust;
    uint32_t sieve_primes_min;
    uint32_t sieve_primes_max;
    int32_t sieve_on_gpu;
    int32_t sieve_diagnostics;  // 1: the device sieve's class runs print their dumps and counts
    uint32_t sieve_size;

    // run control
    uint32_t num_streams;
    int32_t checkpoints;
    int32_t checkpoint_delay;
    int32_t stages;
    int32_t stop_after_factor;
    uint32_t threads_per_grid_max;
    uint32_t threads_per_grid;
    uint32_t vector_size;
    int32_t print_mode;
    int32_t allow_sleep;
    int32_t small_exp;
    int32_t time_stamp_in_results;
    uint64_t sieve_cpu_mask;

    // progress status line
    char print_format[FORMAT_LEN];
    char progress_header[FORMAT_LEN];

    // identity and file names
    char v5_user_id[NAME_LEN];
    char computer_id[NAME_LEN];
    char workfile[FILE_NAME_LEN];
    char inifile[FILE_NAME_LEN];
    char resultsfile[FILE_NAME_LEN];
    char jsonresultsfile[FILE_NAME_LEN];
};
