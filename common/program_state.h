// The one record of everything the program knows between calls.
#pragma once

#include <csignal>
#include <cstdint>

#include "common/params.h"

struct status_field {
    int32_t arg_pos;                // 0: the format does not use the letter; else its last 1-based position
    char text[STATUS_TEXT_LEN];     // current text of the field
    char directive;                 // the letter
};

struct program_state {
    // the GPU type (GPUType, AUTO resolved at start-up)
    int32_t gpu_type;

    // sieve parameters
    uint32_t sieve_primes;
    int32_t sieve_primes_adjust;
    uint32_t sieve_primes_min;
    uint32_t sieve_primes_upper_limit;
    uint32_t sieve_primes_max;
    int32_t sieve_on_gpu;
    int32_t sieve_diagnostics;  // 1: the device sieve's class runs print their dumps and counts
    uint32_t sieve_size;

    // run control
    uint32_t num_streams;
    int32_t mode;
    int32_t checkpoints;
    int32_t checkpoint_delay;
    int32_t stages;
    int32_t stop_after_factor;
    uint32_t threads_per_grid_max;
    uint32_t threads_per_grid;
    uint32_t vector_size;
    int32_t print_mode;
    uint32_t class_counter;
    int32_t allow_sleep;
    int32_t small_exp;
    int32_t time_stamp_in_results;
    // Counted by the thread that receives the stop requests, so every check must read it afresh.
    volatile sig_atomic_t quit_count;
    uint64_t sieve_cpu_mask;

    // progress status line
    char* status_args[STATUS_MAX_ARGS];
    status_field status_fields[STATUS_DIRECTIVES];
    char print_format[FORMAT_LEN];
    char progress_header[FORMAT_LEN];

    // identity and file names
    char v5_user_id[NAME_LEN];
    char computer_id[NAME_LEN];
    char workfile[FILE_NAME_LEN];
    char inifile[FILE_NAME_LEN];
    char resultsfile[FILE_NAME_LEN];
    char jsonresultsfile[FILE_NAME_LEN];
    // The key of the work line being worked on, empty for -tf and for a line without one.
    char assignment_key[ASSIGNMENT_KEY_LEN];
};

// The single instance, zero-filled at program start.  The device layer, the kernel launch and the
// diagnostics address it directly; everything else gets its address.  Every OpenCL object is the
// device session's (opencl/opencl.h).
extern program_state quelto_state;
