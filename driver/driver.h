// The program driver: the per-range driver tf, the result records, the self-test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <string>

#include "platform/platform.h"
#include "opencl/opencl.h"

struct program_state;
struct class_result;
struct device_session;
class batch_source;
struct sieve_depth;

// Trial-factors M(exp) from 2^bit_min to 2^bit_max with the kernel (0: chosen for the range), the
// classes sieved at the depth, which the run adjusts.
// Normal mode: the number of factors found.  Self-test modes, where only the class test_class is
// searched around test_k: the result of compare_with_known_factor.  RET_ERROR or RET_QUIT.
int tf(uint32_t exp, int bit_min, int bit_max, program_state* state, sieve_depth* depth, device_session& session,
       int test_class, uint64_t test_k, int kernel, batch_source& batches);
// One class of tf: tf_class, then the factor records of the class; the class's result, its status
// RET_ERROR when the records could not be written either.
class_result class_with_records(uint32_t exp, int bit_min, int bit_max, uint64_t k_start, uint64_t k_max,
                                program_state* state, sieve_depth* depth, device_session& session, int kernel,
                                batch_source& batches, double range_ghz_days);
// 0 every test passed, 1 some did not, RET_QUIT when an interrupt stopped it before every test had
// run and none of those run failed, RET_ERROR on a fatal error.  The test sieves at a depth of its
// own, from SievePrimes on, and leaves the run's as it was.
int selftest(program_state* state, device_session& session, int mode, batch_source& batches);

// Pieces of tf and the self-test that are worth testing on their own.
// In the self-test modes a wide k range shrinks to three steps around the known factor's k.
void narrow_selftest_range(int mode, uint64_t test_k, uint64_t* k_min, uint64_t* k_max);
// After a self-test class: 0 when its result holds the known factor q = 2 * test_k * exp + 1 exactly
// once, 1 when it holds no factor, 2 otherwise; failures are printed.
int compare_with_known_factor(const program_state* state, const class_result& result, uint32_t exp, uint64_t test_k,
                              int kernel);
// The closing "tf(): ... time spent" text of a range, line ends included; the rate is shown in
// normal mode only.
void format_time_report(char* out, size_t size, uint64_t ms, uint32_t class_counter,
                        uint32_t classes_before_restart, int mode, double range_ghz_days);
// Cases of a self-test mode, and the table row of case number 1..count.
int selftest_case_count(int mode);
int selftest_case_row(int mode, int case_number);
// The kernel ids that test a factor of this bit level, in the order they run; returns their count.
constexpr int SELFTEST_MAX_KERNELS = highest_selftest_rank();
int selftest_kernels(uint32_t bit_level, std::array<int, SELFTEST_MAX_KERNELS>& kernels);
// The number of tests (tf runs) of a whole self-test of the mode.
int selftest_test_count(int mode);

// The known factors the self-test searches for: q = 2 * k * exp + 1 with 2^bit_level <= q < 2^(bit_level + 1).
struct selftest_case {
    uint32_t exp;
    uint32_t bit_level;
    uint64_t k;
};
constexpr int SELFTEST_ROWS = 2600;
extern const std::array<selftest_case, SELFTEST_ROWS> selftest_table;
// Sets the depth's ceiling to the table primes below exp among the first sieve_primes_max, since the
// sieve must never use a prime equal to or bigger than the exponent; true when sieve_primes had to
// come down to it.
bool fit_sieve_depth(sieve_depth* depth, uint32_t exp, uint32_t sieve_primes_max);
// Fits the depth's sieve_primes_upper_limit and sieve_primes below the case's exponent and writes
// the status texts of the case (s, M, l, u).  Needs the prime table.
void selftest_prepare_case(program_state* state, sieve_depth* depth, const selftest_case& row);

// Lets the stop requests (Ctrl-C, SIGTERM, a hang-up) count in the state record's quit_count.
void install_interrupt_handler(program_state* state);
// One stop request: the first announces the stop, a second ends the process at once with status
// 1; a hang-up counts only as the first.
void note_stop_request(program_state* state, stop_request request);

// Range arithmetic of tf.
uint64_t k_for_bits(uint32_t exp, int bits);
double ghz_days(uint32_t exp, int bit_min, int bit_max);
// 1 when the class of k can hold a factor of M(exp).
int class_needed(uint32_t exp, uint64_t k);
// The kernel id for the range on this GPU type, or 0 when no kernel is admissible.
int choose_kernel(int gpu_type, int bit_min, int bit_max);

// Result records.  Decimal digits of w2 * 2^(2w) + w1 * 2^w + w0; out holds at least 30 bytes.
void factor_to_decimal(uint32_t w2, uint32_t w1, uint32_t w0, int width, char* out);
// Prints and, in normal mode, appends the factor lines of the class's result.  A record whose
// line the results file already holds (written before a crash) is not appended again.
// 0, or RET_ERROR when the results file cannot be written or a factor fails the host check.
int report_class_factors(program_state* state, const class_result& result, uint32_t exp, int bit_min, int bit_max,
                         int kernel);
// Prints and, in normal mode, appends the range line (once, as above), then the range's JSON record
// to the JSON results file unless it is JSON_RESULTS_OFF (once, its time stamp aside).  0, or
// RET_ERROR.
int report_range_result(program_state* state, uint32_t exp, int bit_min, int bit_max, int kernel,
                        int factors_found);
// Before any work in normal mode: 0 when ResultsFile and JSONResultsFile (unless turned off) are
// regular files that can be appended to (they are created when missing), and no two of them, the
// work file and its add file are the same file, by name or by identity; else 1 after the message.
int check_result_files(const program_state* state);
// Starts the list of the range's factors for its JSON record, which report_class_factors extends.
// A range resumed at first_class > 0 takes the factors of the classes before it from the list its
// checkpoint keeps (range_factor_list), or, from a checkpoint of an earlier version without one
// (saved_factors nullptr), from the factor lines of the results file.  Either way a factor enters
// only when it divides M(exp) and is a candidate those classes tested.  Returns how many entered.
size_t start_range_record(const program_state* state, uint32_t exp, int bit_min, int bit_max, int first_class,
                        const std::string* saved_factors);
// The range's factors, decimal, separated by commas, as its checkpoint keeps them.
std::string range_factor_list();
// The CRC-32 of zlib and of the JSON records' checksum (polynomial 0x04C11DB7, reflected, with the
// final inversion).
uint32_t crc32_of(std::string_view bytes);
// Whether a work line's assignment key is an assignment id: exactly 32 hexadecimal digits.
bool is_assignment_id(const char* key);
