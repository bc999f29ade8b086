// The prime table and the CPU sieve of one class of k.
//
// Position i of a class stands for k = k_start + 4620 * i and the candidate q = 2 * k * exp + 1.
// A block holds SIEVE_SIZE positions as bits (1 = no small factor found yet); it starts as a copy
// of the pattern of 13, 17, 19 and 23, is sieved by the table primes from 23 up to the requested
// depth, and is then read out into the caller's candidate list.
#include "sieve/sieve.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/params.h"

namespace {

// Table indices 4..7 (from FIRST_SIEVE_INDEX) hold 13, 17, 19 and 23, whose multiples repeat with
// every block because SIEVE_SIZE is a multiple of their product.
constexpr int LAST_PRESET_INDEX = 7;
// Above the 1,000,004th odd prime (15485941); an odd-only sieve up to it yields every table.
constexpr uint32_t ODD_PRIMES_BOUND = 15500000;
// Position of the first bit of the last, partial block word.
constexpr int LAST_WORD_BIT = 32 * (SIEVE_WORDS - 1);
// A whole word writes up to 32 entries from n on, so words are read whole only while
// n < ktab_size - 33; the last entries of the list are left to the single-bit reader.
constexpr uint32_t WORD_EXTRACT_RESERVE = 33;

struct byte_position_entry {
    uint32_t position[8];
    uint32_t count;
};

uint32_t* prime_table = nullptr;

std::array<byte_position_entry, 256> byte_positions;

uint32_t* allocate_words(size_t words)
{
    auto* memory = static_cast<uint32_t*>(std::malloc(words * sizeof(uint32_t)));
    if (memory == nullptr) {
        fprintf(stderr, "ERROR: out of memory\n");
        exit(1);
    }
    return memory;
}

inline void clear_bit(uint32_t* bits, uint32_t bit) { bits[bit / 32] &= ~(1u << (bit % 32)); }

void build_byte_positions()
{
    for (uint32_t value = 0; value < 256; ++value) {
        byte_position_entry& entry = byte_positions[value];
        entry = {};
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if (value & (1u << bit)) entry.position[entry.count++] = bit;
        }
    }
}

}  // namespace

// Primes below 1601: 32 passes per prime, one per bit number, each clearing one fixed bit in
// every p-th word, so the inner loop has no per-bit address arithmetic.  A pass starts below
// word p, so it clears either SIEVE_WORDS / p words or one more; the possible last word is
// handled with masks instead of a hard-to-predict branch: when it lies past the block, the
// previous word is cleared again.
void cpu_sieve::sieve_word_stride_group()
{
    uint32_t* __restrict const block = sieve_block;
    for (int j = LAST_PRESET_INDEX; j < SIEVE_SPLIT; ++j) {
        const uint32_t p = prime_table[j];
        const uint32_t first = start_offsets[j];
        const uint32_t strides = SIEVE_WORDS / p;
        for (uint32_t pass = 0; pass < 32; ++pass) {
            const uint32_t bit = first + pass * p;
            const uint32_t keep = ~(1u << (bit % 32));
            uint32_t word = bit / 32;
            for (uint32_t u = 0; u < strides; ++u, word += p) block[word] &= keep;
            block[word - (p & (0u - uint32_t(word >= uint32_t(SIEVE_WORDS))))] &= keep;
        }
        const uint32_t shift = SIEVE_SIZE % p;
        start_offsets[j] = first >= shift ? first - shift : first + p - shift;
    }
}

// Primes from 1601 on, bit by bit.  A prime p below SIEVE_SIZE hits the block SIEVE_SIZE / p
// times or once more (its start offset is below p).  Whether the extra hit exists depends on
// the start offset and goes either way about equally often, so it is taken with masks rather
// than a branch: when it lies past the block, the previous bit is cleared again.  Larger
// primes hit at most once.
void cpu_sieve::sieve_bit_group(uint32_t sieve_limit)
{
    uint32_t* __restrict const block = sieve_block;
    uint32_t j = SIEVE_SPLIT;
    uint32_t hits = SIEVE_SIZE / prime_table[j];
    for (; j < sieve_limit && prime_table[j] < uint32_t(SIEVE_SIZE); ++j) {
        const uint32_t p = prime_table[j];
        while (hits * p > uint32_t(SIEVE_SIZE)) --hits;
        uint32_t bit = start_offsets[j];
        for (uint32_t u = 0; u < hits; ++u, bit += p) clear_bit(block, bit);
        const uint32_t past = 0u - uint32_t(bit >= uint32_t(SIEVE_SIZE));  // all ones or zero
        const uint32_t last = bit - (p & past);
        clear_bit(block, last);
        start_offsets[j] = last + p - SIEVE_SIZE;
    }
    for (; j < sieve_limit; ++j) {
        const uint32_t bit = start_offsets[j];
        if (bit < uint32_t(SIEVE_SIZE)) {
            clear_bit(block, bit);
            start_offsets[j] = bit + prime_table[j] - SIEVE_SIZE;
        } else {
            start_offsets[j] = bit - SIEVE_SIZE;
        }
    }
}

struct cpu_sieve::candidate_list {
    uint32_t* ktab;
    uint32_t size;
    uint32_t n;
    uint32_t base;
};

// Reads bits b..end-1 one at a time; when the list becomes full it records where the next call
// goes on and returns true.
bool cpu_sieve::extract_single_bits(candidate_list& out, uint32_t& b, uint32_t end)
{
    for (; b < end; ++b) {
        if (!(sieve_block[b / 32] & (1u << (b % 32)))) continue;
        out.ktab[out.n++] = out.base + b;
        if (out.n == out.size) {
            resume_bit = int(b + 1);
            return true;
        }
    }
    return false;
}

// Reads whole words from the word-aligned bit b up to the last, partial word.  Every byte writes
// four entries (eight when more than four bits are set) unconditionally; entries beyond its count
// are overwritten by the next byte or lie past the final count.  Works on local copies, since
// stores into the list could otherwise alias every other value.
void cpu_sieve::extract_whole_words(candidate_list& out, uint32_t& b)
{
    uint32_t* __restrict const ktab = out.ktab;
    const uint32_t* __restrict const block = sieve_block;
    const uint32_t base = out.base;
    const uint32_t n_limit = out.size - WORD_EXTRACT_RESERVE;
    uint32_t n = out.n;
    uint32_t bit = b;
    for (; bit < uint32_t(LAST_WORD_BIT) && n < n_limit; bit += 32) {
        const uint32_t word = block[bit / 32];
        for (uint32_t i = 0; i < 4; ++i) {
            const byte_position_entry& e = byte_positions[(word >> (8 * i)) & 0xff];
            const uint32_t at = base + bit + 8 * i;
            uint32_t* const slot = ktab + n;
            slot[0] = at + e.position[0];
            slot[1] = at + e.position[1];
            slot[2] = at + e.position[2];
            slot[3] = at + e.position[3];
            if (e.count > 4) {
                slot[4] = at + e.position[4];
                slot[5] = at + e.position[5];
                slot[6] = at + e.position[6];
                slot[7] = at + e.position[7];
            }
            n += e.count;
        }
    }
    out.n = n;
    b = bit;
}

cpu_sieve::cpu_sieve()
    : start_offsets(allocate_words(PRIME_TABLE_SIZE)),
      sieve_block(allocate_words(SIEVE_WORDS)),
      preset_pattern(allocate_words(SIEVE_WORDS)),
      inverse_of_step(allocate_words(PRIME_TABLE_SIZE)),
      resume_bit(SIEVE_SIZE)
{
    // Every start offset stays below its prime from here on, which is what keeps the unrolled
    // clearing loops inside the block.
    std::memset(start_offsets, 0, PRIME_TABLE_SIZE * sizeof(uint32_t));
}

cpu_sieve::~cpu_sieve()
{
    for (uint32_t* array : {start_offsets, sieve_block, preset_pattern, inverse_of_step}) std::free(array);
}

void sieve_setup()
{
    sieve_release();
    prime_table = allocate_words(PRIME_TABLE_SIZE);
    if (odd_primes(prime_table, PRIME_TABLE_SIZE, 0)) {
        fprintf(stderr, "ERROR: out of memory\n");
        exit(1);
    }
    build_byte_positions();
}

void sieve_release()
{
    std::free(prime_table);
    prime_table = nullptr;
}

uint32_t prime_table_entry(int index) { return prime_table[index]; }

int odd_primes(uint32_t* out, uint32_t count, uint32_t skip)
{
    constexpr uint32_t odd_count = (ODD_PRIMES_BOUND - 1) / 2;  // bit n stands for 2n + 3
    auto* composite = static_cast<uint32_t*>(std::calloc((odd_count + 31) / 32, sizeof(uint32_t)));
    if (composite == nullptr) return 1;
    for (uint32_t n = 0;; ++n) {
        const uint64_t p = 2 * n + 3;
        if (p * p >= ODD_PRIMES_BOUND) break;
        if (composite[n / 32] & (1u << (n % 32))) continue;
        for (uint64_t m = (p * p - 3) / 2; m < odd_count; m += p) composite[m / 32] |= 1u << (m % 32);
    }
    uint32_t found = 0;
    for (uint32_t n = 0; n < odd_count && found < skip + count; ++n) {
        if (composite[n / 32] & (1u << (n % 32))) continue;
        if (found >= skip) out[found - skip] = 2 * n + 3;
        found++;
    }
    std::free(composite);
    return found == skip + count ? 0 : 1;
}

int primes_below_exponent(uint32_t exp, int n)
{
    return int(std::lower_bound(prime_table, prime_table + n, exp) - prime_table);
}

int mod_solve(int a, int m, int c)
{
    if (c == 0) return 0;
    if (a == 1) return c;
    // Extended Euclid on (m, a) with the invariant x * a = c * r (mod m) for both rows, so the
    // row that reaches r = 1 holds the solution.
    int64_t r_old = m, r = a;
    int64_t x_old = 0, x = c;
    while (r > 1) {
        const int64_t quotient = r_old / r;
        const int64_t r_next = r_old - quotient * r;
        int64_t x_next = (x_old - quotient * x) % m;
        if (x_next < 0) x_next += m;
        r_old = r;
        r = r_next;
        x_old = x;
        x = x_next;
    }
    return int(x);
}

void cpu_sieve::Init_class(uint32_t exp, uint64_t k_start, uint32_t sieve_limit)
{
    if (exp != inverse_exp) {
        inverse_exp = exp;
        inverse_limit = FIRST_SIEVE_INDEX;
    }
    for (; inverse_limit < sieve_limit; ++inverse_limit) {
        const uint32_t p = prime_table[inverse_limit];
        inverse_of_step[inverse_limit] = mod_solve(int(9240 * uint64_t(exp) % p), int(p), 1);
    }
    for (uint32_t j = FIRST_SIEVE_INDEX; j < sieve_limit; ++j) {
        const uint64_t p = prime_table[j];
        const uint64_t c = p - 1 - exp * (k_start % p) * 2 % p;
        start_offsets[j] = uint32_t(inverse_of_step[j] * c % p);
    }

    std::fill(preset_pattern, preset_pattern + SIEVE_WORDS, ~0u);
    for (int j = FIRST_SIEVE_INDEX; j <= LAST_PRESET_INDEX; ++j) {
        for (uint32_t bit = start_offsets[j]; bit < uint32_t(SIEVE_SIZE); bit += prime_table[j]) {
            clear_bit(preset_pattern, bit);
        }
    }
    resume_bit = SIEVE_SIZE;
}

void cpu_sieve::sieve_fill_ktab(uint32_t ktab_size, uint32_t* ktab, uint32_t sieve_limit)
{
    // base is the offset of block bit 0 relative to this call's first position; it wraps below
    // zero while the call continues a block it did not start, but base + b never does.
    candidate_list out{ktab, ktab_size, 0, 0};
    uint32_t b = SIEVE_SIZE;
    if (resume_bit < SIEVE_SIZE) {
        b = uint32_t(resume_bit);
        out.base = 0u - b;
    }
    for (;;) {
        if (b == uint32_t(SIEVE_SIZE)) {
            std::memcpy(sieve_block, preset_pattern, SIEVE_WORDS * sizeof(uint32_t));
            sieve_word_stride_group();
            if (sieve_limit > uint32_t(SIEVE_SPLIT)) sieve_bit_group(sieve_limit);
            b = 0;
        }
        if (extract_single_bits(out, b, std::min((b + 31) / 32 * 32, uint32_t(SIEVE_SIZE)))) return;
        extract_whole_words(out, b);
        if (extract_single_bits(out, b, SIEVE_SIZE)) return;
        out.base += SIEVE_SIZE;
    }
}
