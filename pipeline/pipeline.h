// Class processing: stream scheduling, kernel launch, and the progress status line.
#pragma once

#include <cstdint>

#include "opencl/cl_api.h"

struct program_state;
struct status_field;

// Processes one class prepared by Init_class; returns the number of factors the kernels
// reported (word 0 of h_RES, it may exceed 10) or RET_ERROR.
int tf_class(uint32_t exp, int bit_min, int bit_max, uint64_t k_start, uint64_t k_max,
             program_state* state, int kernel);

// 1 while the next launch has to bind the per-class kernel arguments.
extern int class_args_pending;

// What the status line of one class is made of.
struct class_values {
    uint64_t t_ms;           // class time, at least 1
    uint64_t blocks;         // batches of the class, at least 1
    uint64_t cpu_wait_time;  // microseconds
    uint64_t final_k;
    double ghz_days;         // of the whole range
};

// Converts print_format in place into a format of "%s" and "%%" only, filling status_args.
void parse_print_format(program_state* state);
// Writes the class-dependent texts and prints the line without its line end.
void print_status_line(program_state* state, const class_values& values);
// The entry of a directive letter when the format uses it, else nullptr.
status_field* used_status_field(program_state* state, char directive);
