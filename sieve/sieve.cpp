// Placeholder until the sieve lands: nothing here pretends to sieve.
#include "sieve/sieve.h"

#include <cstdio>
#include <cstdlib>

void sieve_setup() {}
void sieve_release() {}
uint32_t prime_table_entry(int) { return 0; }
int primes_below_exponent(uint32_t, int n) { return n; }
int mod_solve(int, int, int) { return 0; }
void Init_class(uint32_t, uint64_t, uint32_t) {}
void sieve_fill_ktab(uint32_t, uint32_t*, uint32_t)
{
    fprintf(stderr, "sieve not built yet\n");
    exit(1);
}
