// The run state between calls, with the settings the run was started with.  main owns the one
// record of a run and passes its address down; the OpenCL objects are the device session's
// (opencl/opencl.h), the adaptive sieve depth is the assignment loop's (pipeline/batch_source.h).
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

    // progress status line
    char* status_args[STATUS_MAX_ARGS];
    status_field status_fields[STATUS_DIRECTIVES];

    // The key of the work line being worked on, empty for -tf and for a line without one.
    char assignment_key[ASSIGNMENT_KEY_LEN];
};
