// The run state between calls, with the settings the run was started with.
#pragma once

#include <csignal>
#include <cstdint>

#include "common/params.h"
#include "common/settings.h"

struct status_field {
    int32_t arg_pos;                // 0: the format does not use the letter; else its last 1-based position
    char text[STATUS_TEXT_LEN];     // current text of the field
    char directive;                 // the letter
};

struct program_state {
    // The settings of the run, read-only from its start on; their owner fills them before it.
    const settings* config;

    int32_t mode;
    uint32_t class_counter;
    // Counted by the thread that receives the stop requests, so every check must read it afresh.
    volatile sig_atomic_t quit_count;

    // The adaptive sieve depth: SievePrimes as the run adjusts it, and its ceiling for the
    // current exponent.
    uint32_t sieve_primes;
    uint32_t sieve_primes_upper_limit;

    // progress status line
    char* status_args[STATUS_MAX_ARGS];
    status_field status_fields[STATUS_DIRECTIVES];

    // The key of the work line being worked on, empty for -tf and for a line without one.
    char assignment_key[ASSIGNMENT_KEY_LEN];
};

// The single instance, zero-filled at program start.  The device layer, the kernel launch and the
// diagnostics address it directly; everything else gets its address.  Every OpenCL object is the
// device session's (opencl/opencl.h).
extern program_state quelto_state;
