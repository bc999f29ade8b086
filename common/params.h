// Every fixed value of the program, with the reason it has its value.
#pragma once

#include <cstdint>

// Printed in the start-up line, the usage text, every result line and every checkpoint.
constexpr const char QUELTO_VERSION[] = "quelto 0.12-Win-HD4000";
// The two parts of it, as the JSON records name them apart.
constexpr const char PROGRAM_NAME[] = "quelto";
constexpr const char QUELTO_VERSION_NUMBER[] = "0.12-Win-HD4000";
constexpr bool is_name_blank_number(const char* whole, const char* name, const char* number)
{
    while (*name != '\0') {
        if (*whole++ != *name++) return false;
    }
    if (*whole++ != ' ') return false;
    while (*number != '\0') {
        if (*whole++ != *number++) return false;
    }
    return *whole == '\0';
}
static_assert(is_name_blank_number(QUELTO_VERSION, PROGRAM_NAME, QUELTO_VERSION_NUMBER), "one version everywhere");

// Special results of tf, tf_class and the self-test; every other result is a count or a small code.
constexpr int RET_ERROR = 1000000001;
constexpr int RET_QUIT = 1000000002;

enum run_mode : int {
    MODE_NORMAL = 0,          // the only mode that writes results, work file and checkpoints
    MODE_SELFTEST_START = 1,  // the silent short self-test at every start
    MODE_SELFTEST_HALF = 2,   // -st
    MODE_SELFTEST_ALL = 3,    // -st2
    MODE_PERFTEST = 4,
};

enum stream_state : int {
    STREAM_FREE = 0,
    STREAM_FILLED = 1,
    STREAM_RUNNING = 2,
    STREAM_DONE = 3,
};

// NumStreams is limited to 1..10 so that it never exceeds the per-stream arrays.
constexpr int MAX_STREAMS = 10;

// k is split into 4 * 3 * 5 * 7 * 11 classes; 960 of them can hold factors of any exponent.
constexpr int CLASS_COUNT = 4620;
constexpr int CLASSES_TESTED = 960;

// One sieve block must fit a 36 kiB budget; its bit count is a multiple of 13 * 17 * 19 * 23
// so that the pattern of those four primes is the same for every block of a class.
constexpr int SIEVE_SIZE_LIMIT = 36;
constexpr int SIEVE_SIZE = 289731;
constexpr int SIEVE_WORDS = (SIEVE_SIZE + 31) / 32;
// Prime-table index at which sieving changes from word strides to single bits.
constexpr int SIEVE_SPLIT = 250;
constexpr int PRIME_TABLE_SIZE = 1000000;

// With Stages the first stage of an assignment covers at most this many k (250,000,000 * 4620).
constexpr uint64_t STAGE_K_LIMIT = 1155000000000ULL;

// An add file is merged at the end of the first class that finishes this long after it was seen.
constexpr int ADD_FILE_DELAY_SECONDS = 300;

// Kernel contract: the result buffer is 32 words, word 0 counts the factors,
// factor j < 10 sits in words 1 + 3j .. 3 + 3j, most significant limb first.
// The kernel file takes CLASS_COUNT, RES_WORDS, RES_MAX_FACTORS, KERNEL_ARG_BYTES and
// SIEVE_GROUP_MAX from these definitions (kernels/parts.cmake), so they stay plain numbers.
constexpr int RES_WORDS = 32;
constexpr int RES_BYTES = RES_WORDS * 4;
constexpr int RES_MAX_FACTORS = 10;
static_assert(1 + 3 * RES_MAX_FACTORS <= RES_WORDS, "the result buffer cannot hold the reported factors");
constexpr int KERNEL_ARG_BYTES = 32;  // size of b_preinit / b_in
// The scan arrays of the device sieve's kernels hold one word per work item of a group.
constexpr uint64_t SIEVE_GROUP_MAX = 256;

// Status line: 18 directive letters, at most 20 argument occurrences per format.
constexpr int STATUS_DIRECTIVES = 18;
constexpr int STATUS_MAX_ARGS = 20;
constexpr int STATUS_TEXT_LEN = 16;
constexpr int FORMAT_LEN = 512;

// V5UserID, ComputerID and the GPUType text: the settings keep at most 49 bytes of a value, cut
// between UTF-8 characters.
constexpr int NAME_LEN = 51;
// JSONResultsFile with this value writes no JSON result records.
constexpr const char JSON_RESULTS_OFF[] = "none";
// A work line shorter than 100 characters holds the assignment key, so it always fits.
constexpr int ASSIGNMENT_KEY_LEN = 100;

// File names (ResultsFile, the ini file of -i): the lock layer guards a file "x" by "x.lck" and
// takes names of up to this many characters; a longer name is refused, never cut.
constexpr int FILE_NAME_CHARS = 250;
constexpr int FILE_NAME_LEN = FILE_NAME_CHARS + 1;
// The work file's companions have longer names: "__worktodo__.tmp" in place of its last part (one
// character at least) and the add file "x.add.txt", so a work-file name leaves room for 15 more.
constexpr int WORKFILE_NAME_CHARS = FILE_NAME_CHARS - 15;

// GridSize 0..4 gives 131072 << GridSize candidates per launch at most.
constexpr uint32_t THREADS_PER_GRID_BASE = 131072;
