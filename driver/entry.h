// Program entry: the command line, the usage text, the stage plan and the messages of the
// assignment loop, kept apart from main so that each decision can be called on its own.
#pragma once

#include <cstdint>

struct device_session;
struct program_state;
struct settings;
struct sieve_depth;

enum entry_action : int {
    ENTRY_RUN = 0,   // start-up, self-test and the assignment loop
    ENTRY_EXIT = 1,  // leave at once with exit_status: help shown or a bad argument reported
    ENTRY_PERFTEST = 2,
    ENTRY_TIMERTEST = 3,
    ENTRY_SLEEPTEST = 4,
    ENTRY_CLTEST = 5,
    ENTRY_TUNE = 6,  // --tune or --tune-write
};

struct command_line {
    entry_action action;
    int exit_status;
    // 0 automatic choice, -1 after "-d c", 10000 after "-d g", else platform * 10 + device
    int device_number;
    bool from_workfile;  // false after a valid -tf
    uint32_t exp;
    int bit_min;
    int bit_max;
    int perftest_iterations;  // the number after --perftest, 0 when there is none
    bool tune_write;          // --tune-write
    int tune_seconds;         // the time box of a tune run
};

// Sets inifile, mode and quit_count to their start values, then applies the arguments in order;
// a diagnostic option ends the parse, and the arguments after it are never looked at.
command_line parse_command_line(int argc, char** argv, settings* config, program_state* state);
void print_usage(const char* program_name);
// 0, or 1 after the error when SievePrimesMin is below SIEVE_SPLIT (the block then stops there).
int print_compiletime_options(const program_state* state);

// The device part of start-up: init_CL, the GPU type, the device block, the stream buffers, the
// affinity of SieveCPUMask and the prime table.  0, or the exit status after the message.
int start_device(settings* config, int device_number, device_session& session);
// Caps the run's sieve depth below the exponent for a new assignment, with the warning when it is
// lowered.
void limit_sieve_primes(program_state* state, sieve_depth* depth, uint32_t exp);
// The upper bit level of the stage of an assignment up to bit_max that starts at stage_bit_min.
// With Stages the first stage is cut down, one bit level at a time, until its k range fits the
// stage limit or it covers a single bit level, and every later stage covers one bit level, so that
// the work file records progress early.  Every stage is cut further to the longest range from
// stage_bit_min that a kernel covers on this GPU type.
int next_stage_bit_max(uint32_t exp, int stage_bit_min, int bit_max, int stages, bool first_stage, int gpu_type);

// The messages of failed work-file operations; a result of 0 prints nothing.
void report_get_next_assignment(int result, const char* workfile);
void report_clear_assignment(int result, const char* workfile);
// Whether a work-file result ends the run with status 1: the work file exists but cannot be read,
// or a finished range could not be cleared from it (the next start would do it again).  A missing
// work file, one without valid lines and a line someone else removed end the run normally.
bool workfile_failed(int result);
