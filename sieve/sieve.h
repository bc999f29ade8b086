// The prime table and the CPU sieve that turns one class of k into batches of candidate offsets.
#pragma once

#include <cstdint>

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
// Prepares the class whose first k is k_start for every sieve depth up to sieve_limit, which
// must not exceed primes_below_exponent(exp, 1000000).
void Init_class(uint32_t exp, uint64_t k_start, uint32_t sieve_limit);
// Writes exactly ktab_size (>= 34) increasing offsets of surviving candidates; offset v stands for
// k_base + 4620 * v, where k_base is the first position this call examined.  sieve_limit lies
// between SIEVE_SPLIT and the depth the class was prepared for.
void sieve_fill_ktab(uint32_t ktab_size, uint32_t* ktab, uint32_t sieve_limit);
