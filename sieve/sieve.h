// The prime table and the CPU sieve that turns one class of k into batches of candidate offsets.
#pragma once

#include <cstdint>

// The table index of 13, the first prime a sieve uses: 3, 5, 7 and 11 (indices 0 to 3) divide the
// class count, and the class filter has left out their multiples already.
constexpr int FIRST_SIEVE_INDEX = 4;

void sieve_setup();
void sieve_release();
// The odd prime at table index (0 = 3, 4 = 13, 999999 = 15485867); valid between setup and release.
uint32_t prime_table_entry(int index);
// Stores the odd primes from the skip-th on (skip 0 starts at 3) in ascending order in
// out[0 .. count - 1], for skip + count <= 1,000,004; 0, or 1 when its scratch memory is missing.
int odd_primes(uint32_t* out, uint32_t count, uint32_t skip);
// Number of entries among the first n (<= 1,000,000) table primes that are below exp.
int primes_below_exponent(uint32_t exp, int n);
// x in [0, m) with a * x = c (mod m), for a prime m and 0 < a < m, 0 <= c < m.
int mod_solve(int a, int m, int c);

// The sieve of one class of k at a time, over the prime table (between sieve_setup and
// sieve_release). Its bit block, the class's start offsets and the resume position are its own.
class cpu_sieve {
public:
    // Ends the process with "ERROR: out of memory" when its arrays cannot be had.
    cpu_sieve();
    ~cpu_sieve();
    cpu_sieve(const cpu_sieve&) = delete;
    cpu_sieve& operator=(const cpu_sieve&) = delete;

    // Prepares the class whose first k is k_start for every sieve depth up to sieve_limit, which
    // must not exceed primes_below_exponent(exp, 1000000).
    void Init_class(uint32_t exp, uint64_t k_start, uint32_t sieve_limit);
    // Writes exactly ktab_size (>= 34) increasing offsets of surviving candidates; offset v stands for
    // k_base + 4620 * v, where k_base is the first position this call examined.  sieve_limit lies
    // between SIEVE_SPLIT and the depth the class was prepared for.
    void sieve_fill_ktab(uint32_t ktab_size, uint32_t* ktab, uint32_t sieve_limit);

private:
    struct candidate_list;
    void sieve_word_stride_group();
    void sieve_bit_group(uint32_t sieve_limit);
    bool extract_single_bits(candidate_list& out, uint32_t& b, uint32_t end);
    void extract_whole_words(candidate_list& out, uint32_t& b);

    uint32_t* start_offsets;
    uint32_t* sieve_block;
    uint32_t* preset_pattern;
    // inverse_of_step[j] is the inverse of (9240 * exp) mod prime_table[j], the growth of q from one
    // position to the next, for exp = inverse_exp and every index below inverse_limit.  The 960
    // classes of a range share their exponent, so each class needs one product instead of a
    // Euclidean algorithm per prime.
    uint32_t* inverse_of_step;
    uint32_t inverse_exp = 0;
    uint32_t inverse_limit = 0;
    int resume_bit;
};
