// Class processing: stream scheduling, kernel launch, and the progress status line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/params.h"
#include "opencl/opencl.h"

struct program_state;
struct status_field;

class batch_source;
struct sieve_depth;

// One factor the kernels reported: its value, decoded from the kernel's limbs, and the host's check.
struct reported_factor {
    unsigned __int128 q;
    bool divides;                   // q > 1, q = 1 (mod 2 exp) and 2^exp = 1 (mod q)
    std::array<uint32_t, 3> words;  // as the device wrote them, most significant first, for messages
};

// What one class found, read from the device once at its end.
struct class_result {
    int status;         // 0, or RET_ERROR after a message
    uint32_t reported;  // the factors the kernels counted; it may exceed RES_MAX_FACTORS
    uint32_t kept;      // the first of them, at most RES_MAX_FACTORS, are in factors
    std::array<reported_factor, RES_MAX_FACTORS> factors;
    uint64_t t_ms;           // class time, at least 1
    uint64_t cpu_wait_time;  // microseconds the host blocked on the device
};

// Processes one class that batches has prepared at the depth, which the class's host wait then
// adjusts when SievePrimesAdjust asks for it. range_ghz_days is the work of the whole range, for
// the status line.
class_result tf_class(uint32_t exp, int bit_min, int bit_max, uint64_t k_start, uint64_t k_max, program_state* state,
                      sieve_depth* depth, device_session& session, int kernel, batch_source& batches,
                      double range_ghz_days);

// The kernels start from 2^ln2b, ln2b = exp >> shiftcount being the shortest leading part of exp
// that reaches bit_max, and work through the remaining shiftcount bits of exp.
struct class_preinit {
    uint32_t ln2b;
    uint32_t shiftcount;
    uint32_t b_preinit[8];  // 2^ln2b in the family's limbs (b_in for the 15-bit family)
};
enum preinit_result : int { PREINIT_OK, PREINIT_TOO_SMALL, PREINIT_TOO_LARGE };
void exponent_preprocess(uint32_t exp, int bit_max, uint32_t* ln2b, uint32_t* shiftcount);
// Fills b_preinit for ln2b; the 24-bit kernels need ln2b >= 24, the 15-bit ones ln2b >= 30,
// and no layout holds a bit beyond its last limb.
preinit_result build_b_preinit(kernel_family family, uint32_t ln2b, uint32_t b_preinit[8]);
// The limbs of k_base that argument 1 carries; returns their count (k_base_limbs of the layout).
int k_base_limbs(kernel_family family, uint64_t k, uint32_t limbs[5]);
// Work sizes of one factoring run: each work item takes vector_size candidates, and the groups
// are narrowed until each compute unit gets GROUPS_PER_COMPUTE_UNIT of them, down to MIN_SPREAD_WIDTH.
constexpr uint32_t GROUPS_PER_COMPUTE_UNIT = 8;
constexpr uint64_t MIN_SPREAD_WIDTH = 64;
void kernel_work_sizes(uint32_t threads_per_grid, uint32_t vector_size, uint64_t max_threads_per_block,
                       uint32_t compute_units, size_t global[2], size_t local[2]);

// The widest work group a kernel may run in on the selected device.
uint64_t work_group_limit(const device_session& session, cl_kernel kernel);

// Binding and launch on stream s; 0 on success, 1 after a reported failure.
int run_kernel(device_session& session, cl_kernel kernel, uint32_t exp, int s, cl_mem res);
int set_args_32bit(device_session& session, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int s,
                   const uint32_t b_preinit[6], cl_mem res, uint32_t shiftcount, int32_t bit_min_63);
int set_args_24bit(device_session& session, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int s,
                   const uint32_t b_preinit[6], cl_mem res, uint32_t shiftcount, int32_t bit_min_63);
int set_args_15bit(device_session& session, cl_kernel kernel, uint32_t exp, const uint32_t k_base[5], int s,
                   const uint32_t b_in[8], cl_mem res, uint32_t shiftcount, int32_t bit_max);
// Binds one batch's arguments through the setter of the kernel's family and launches it on stream s.
int launch_batch(device_session& session, int kernel, uint32_t exp, uint64_t k_base, int s,
                 const class_preinit& preinit, int bit_min, int bit_max);

// How long the sieve intervals lay under one of the factoring intervals (overlapping factoring
// intervals count once).
uint64_t overlapped_time(std::vector<device_interval> sieve, std::vector<device_interval> factoring);

// The sieve depth for the next class from the average host wait per batch (microseconds).
uint32_t adjusted_sieve_primes(uint32_t sieve_primes, uint64_t average_wait, uint32_t sieve_primes_min,
                               uint32_t sieve_primes_upper_limit);

// Host check of a factor the device reported as the triple (w2, w1, w0) of limbs of the given
// width: 1 when q > 1, q = 1 (mod 2 exp) and 2^exp = 1 (mod q), else 0.
int factor_divides_mersenne(uint32_t exp, uint32_t w2, uint32_t w1, uint32_t w0, int width);
// The factor a kernel reports as the triple, decoded and checked on the host.
reported_factor decode_factor(uint32_t exp, int kernel, const uint32_t words[3]);
// The triple in which the kernel reports q.
std::array<uint32_t, 3> factor_words(int kernel, unsigned __int128 q);
// The count and the kept factors of a result buffer the kernel wrote for M(exp).
void decode_result_buffer(uint32_t exp, int kernel, const uint32_t res[RES_WORDS], class_result* result);

// What the status line of one class is made of.
struct class_values {
    uint64_t t_ms;           // class time, at least 1
    uint64_t blocks;         // batches of the class, at least 1
    uint64_t cpu_wait_time;  // microseconds
    uint64_t final_k;
    double ghz_days;         // of the whole range
};

// Writes the class-dependent texts and prints the line without its line end.
void print_status_line(program_state* state, const class_values& values);
// The entry of a directive letter when the format uses it, else nullptr.
status_field* used_status_field(program_state* state, char directive);
// Writes the text of a directive with a printf format, when the format uses its letter.
void set_status_text(program_state* state, char directive, const char* format, ...)
    __attribute__((format(gnu_printf, 3, 4)));
