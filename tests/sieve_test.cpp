// The prime table and the class sieve against independent arithmetic: the sieve's candidates
// must be exactly the positions whose q has no factor among the sieve primes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/params.h"
#include "sieve/sieve.h"

namespace {

using u128 = unsigned __int128;

// The first 1,000,000 odd primes by a plain byte-per-number sieve, independent of the module's.
const std::vector<uint32_t>& reference_primes()
{
    static const std::vector<uint32_t> primes = [] {
        constexpr uint32_t bound = 15500000;
        std::vector<bool> composite(bound + 1);
        std::vector<uint32_t> found;
        for (uint32_t n = 3; n <= bound && found.size() < PRIME_TABLE_SIZE; n += 2) {
            if (composite[n]) continue;
            found.push_back(n);
            for (uint64_t m = uint64_t(n) * n; m <= bound; m += 2 * n) composite[m] = true;
        }
        return found;
    }();
    return primes;
}

u128 candidate_q(uint32_t exp, uint64_t k) { return u128(k) * exp * 2 + 1; }

// base^exponent mod m; m below 2^32 keeps every product within 64 bits.
uint64_t power_mod(uint64_t base, uint64_t exponent, uint32_t m)
{
    uint64_t result = 1 % m;
    base %= m;
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = result * base % m;
        base = base * base % m;
    }
    return result;
}

// For every table prime p from index 4 below limit, the first position i >= 0 of the class at
// k_start whose q is divisible by p: the step of q is inverted by Fermat's little theorem, and
// each hit is confirmed by dividing q.
std::vector<uint64_t> first_multiples(uint32_t exp, uint64_t k_start, uint32_t limit)
{
    std::vector<uint64_t> first(limit);
    for (uint32_t j = 4; j < limit; ++j) {
        const uint32_t p = reference_primes()[j];
        const uint64_t q0 = uint64_t(candidate_q(exp, k_start) % p);
        const uint64_t step = uint64_t(2) * CLASS_COUNT * exp % p;
        first[j] = (p - q0) % p * power_mod(step, p - 2, p) % p;
        EXPECT_EQ(candidate_q(exp, k_start + CLASS_COUNT * first[j]) % p, 0u) << "p " << p;
    }
    return first;
}

// alive[i] = 1 when q at position i has no factor among the primes of first_multiples.
std::vector<uint8_t> expected_survivors(const std::vector<uint64_t>& first, uint64_t positions)
{
    std::vector<uint8_t> alive(positions, 1);
    for (uint32_t j = 4; j < first.size(); ++j) {
        const uint32_t p = reference_primes()[j];
        for (uint64_t i = first[j]; i < positions; i += p) alive[i] = 0;
    }
    return alive;
}

bool survives_trial_division(uint32_t exp, uint64_t k, uint32_t limit)
{
    const u128 q = candidate_q(exp, k);
    for (uint32_t j = 4; j < limit; ++j) {
        if (q % reference_primes()[j] == 0) return false;
    }
    return true;
}

// Plain trial division of evenly spread positions, about ten million divisions per call.
void check_by_trial_division(uint32_t exp, uint64_t k_start, uint32_t limit, const std::vector<uint8_t>& alive)
{
    const uint64_t samples = std::max<uint64_t>(10, 10000000 / limit);
    const uint64_t stride = std::max<uint64_t>(1, alive.size() / samples);
    for (uint64_t i = 0; i < alive.size(); i += stride) {
        ASSERT_EQ(alive[i] != 0, survives_trial_division(exp, k_start + CLASS_COUNT * i, limit)) << "position " << i;
    }
}

// Calls sieve_fill_ktab with the sizes in turn (repeating the last one) until `positions`
// positions are covered, maps every offset back to its position with the caller's k_base
// bookkeeping, and returns the positions in order.  The list ends at the last candidate of the
// last call, so every position up to it has been examined.
std::vector<uint64_t> sieve_positions(cpu_sieve& sieve, uint64_t k_start, uint32_t limit, const std::vector<uint32_t>& sizes,
                                      uint64_t positions)
{
    std::vector<uint64_t> found;
    std::vector<uint32_t> ktab;
    uint64_t k_base = k_start;
    for (size_t call = 0; k_base - k_start < CLASS_COUNT * positions; ++call) {
        const uint32_t size = sizes[std::min(call, sizes.size() - 1)];
        ktab.assign(size + 8, 0xdeadbeef);
        sieve.sieve_fill_ktab(size, ktab.data(), limit);
        for (uint32_t u = size; u < size + 8; ++u) EXPECT_EQ(ktab[u], 0xdeadbeefu) << "written past the list";
        for (uint32_t u = 0; u < size; ++u) {
            if (u > 0) {
                EXPECT_LT(ktab[u - 1], ktab[u]) << "call " << call << " entry " << u;
            }
            found.push_back((k_base - k_start) / CLASS_COUNT + ktab[u]);
        }
        k_base += uint64_t(CLASS_COUNT) * (ktab[size - 1] + 1);
    }
    return found;
}

// Reports the first difference between the positions the sieve delivered and the expected ones.
void expect_same_positions(const std::vector<uint64_t>& found, const std::vector<uint8_t>& alive)
{
    ASSERT_FALSE(found.empty());
    ASSERT_LT(found.back(), alive.size()) << "oracle too short for the sieved range";
    size_t next = 0;
    for (uint64_t i = 0; i <= found.back(); ++i) {
        if (!alive[i]) {
            ASSERT_FALSE(next < found.size() && found[next] == i) << "extra candidate at position " << i;
            continue;
        }
        ASSERT_TRUE(next < found.size() && found[next] == i)
            << "missing candidate at position " << i << ", got "
            << (next < found.size() ? std::to_string(found[next]) : std::string("nothing"));
        ++next;
    }
    EXPECT_EQ(next, found.size()) << "candidates out of order or repeated";
}

class SieveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sieve_setup(); }
    static void TearDownTestSuite() { sieve_release(); }
};

TEST_F(SieveTest, PrimeTableHoldsTheFirstMillionOddPrimes)
{
    const std::vector<uint32_t>& primes = reference_primes();
    ASSERT_EQ(primes.size(), size_t(PRIME_TABLE_SIZE));
    for (int j = 0; j < PRIME_TABLE_SIZE; ++j) ASSERT_EQ(prime_table_entry(j), primes[j]) << "index " << j;
    const std::pair<int, uint32_t> landmarks[] = {{0, 3}, {3, 11}, {4, 13}, {7, 23}, {249, 1597}, {250, 1601},
                                                  {999999, 15485867}};
    for (const auto& [index, prime] : landmarks) EXPECT_EQ(prime_table_entry(index), prime);
}

TEST_F(SieveTest, PrimesBelowExponent)
{
    struct row {
        uint32_t exp;
        int n;
        int expected;
    };
    const row rows[] = {
        {1000003, 1000000, 78497},     // all odd primes below 10^6
        {1000003, 78497, 78497},       // the table stops right below the exponent
        {1000003, 78498, 78497},       // index 78497 holds 1000003 itself, which is not below
        {1000003, 5000, 5000},         // last entry below the exponent: n unchanged
        {6599953, 1000000, 451153},    // smallest exponent of the known-factor table
        {15485867, 1000000, 999999},   // equal to the last table prime
        {15485869, 1000000, 1000000},  // above the whole table
        {66362159, 25000, 25000},
    };
    for (const row& r : rows) EXPECT_EQ(primes_below_exponent(r.exp, r.n), r.expected) << r.exp << " " << r.n;
}

TEST_F(SieveTest, ModSolveAgainstBruteForceAndLargePrimes)
{
    for (int m : {13, 17, 23, 1597}) {
        for (int a = 1; a < m; ++a) {
            for (int c = 0; c < m; ++c) {
                const int x = mod_solve(a, m, c);
                ASSERT_TRUE(x >= 0 && x < m && int64_t(a) * x % m == c) << a << " " << m << " " << c;
            }
        }
    }
    for (int m : {1000003, 15485867}) {
        for (int a : {1, 2, 9240, m / 2, m - 2, m - 1}) {
            for (int c : {0, 1, 12345, m - 1}) {
                const int x = mod_solve(a, m, c);
                ASSERT_TRUE(x >= 0 && x < m && int64_t(a) * x % m == c) << a << " " << m << " " << c;
            }
        }
    }
}

// One sequence of calls within a class.  first_call_ends_block makes the first call end on the
// last candidate of block 0 (with last_bit_alive the class start is shifted so that this is
// block bit 289730).
struct sieve_case {
    const char* name;
    uint32_t exp;
    uint64_t k_start;
    uint32_t limit;
    std::vector<uint32_t> sizes;
    uint64_t positions;
    bool first_call_ends_block;
    bool last_bit_alive;
};

void PrintTo(const sieve_case& c, std::ostream* out) { *out << c.name; }

class SieveDifferential : public SieveTest, public ::testing::WithParamInterface<sieve_case> {};

TEST_P(SieveDifferential, CandidatesAreExactlyTheTrialDivisionSurvivors)
{
    const sieve_case& c = GetParam();
    uint64_t k_start = c.k_start;
    std::vector<uint64_t> first = first_multiples(c.exp, k_start, c.limit);
    if (c.last_bit_alive) {
        const std::vector<uint8_t> alive = expected_survivors(first, 2 * SIEVE_SIZE);
        const auto at = std::find(alive.begin() + SIEVE_SIZE - 1, alive.end(), 1);
        ASSERT_NE(at, alive.end());
        k_start += CLASS_COUNT * uint64_t(at - alive.begin() - (SIEVE_SIZE - 1));
        first = first_multiples(c.exp, k_start, c.limit);
    }
    std::vector<uint32_t> sizes = c.sizes;
    uint64_t last_of_block = 0;
    if (c.first_call_ends_block) {
        const std::vector<uint8_t> alive = expected_survivors(first, SIEVE_SIZE);
        if (c.last_bit_alive) {
            ASSERT_TRUE(alive[SIEVE_SIZE - 1]);
        }
        sizes.insert(sizes.begin(), uint32_t(std::count(alive.begin(), alive.end(), 1)));
        last_of_block = SIEVE_SIZE - 1 - (std::find(alive.rbegin(), alive.rend(), 1) - alive.rbegin());
    }

    cpu_sieve sieve;
    sieve.Init_class(c.exp, k_start, c.limit);
    const std::vector<uint64_t> found = sieve_positions(sieve, k_start, c.limit, sizes, c.positions);
    if (c.first_call_ends_block) {
        EXPECT_EQ(found.at(sizes[0] - 1), last_of_block);
    }
    const std::vector<uint8_t> alive = expected_survivors(first, found.back() + 1);
    check_by_trial_division(c.exp, k_start, c.limit, alive);
    expect_same_positions(found, alive);
}

constexpr uint64_t NEAR_2_40 = (uint64_t(1) << 40) + 1234567;
constexpr uint64_t NEAR_2_63 = (uint64_t(1) << 63) - 987654321;
constexpr uint64_t BLOCKS_3 = 3 * SIEVE_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Cases, SieveDifferential,
    ::testing::Values(
        // Only the word-stride group; k = 0 makes q = 1 at position 0.
        sieve_case{"small_k_split_limit_34", 66362159, 0, 250, {34}, BLOCKS_3, false, false},
        // One prime in the bit group, lists of 35 resume inside a word.
        sieve_case{"small_k_limit_251_35", 1000003, 4620 + 17, 251, {35}, BLOCKS_3, false, false},
        sieve_case{"k_2_40_limit_251_odd", 3321928703u, NEAR_2_40, 251, {1001, 35, 34, 777}, BLOCKS_3, false, false},
        sieve_case{"k_2_63_limit_250_odd", 1000003, NEAR_2_63, 250, {12345}, BLOCKS_3, false, false},
        // The usual depth, with sizes that end on block boundaries and sizes of several blocks.
        sieve_case{"k_2_40_limit_25000_block_end", 66362159, NEAR_2_40, 25000, {35, 1001}, BLOCKS_3, true, false},
        sieve_case{"small_k_limit_25000_last_bit", 1000003, 960, 25000, {34, 99999}, BLOCKS_3, true, true},
        sieve_case{"k_2_63_limit_25000_last_bit", 3321928703u, NEAR_2_63, 25000, {9999}, BLOCKS_3, true, true},
        sieve_case{"k_2_40_limit_25000_multi_block", 3321928703u, NEAR_2_40, 25000, {200001, 34, 150001}, 8 * SIEVE_SIZE,
                   false, false},
        // The deepest sieve an exponent allows: every table prime below it.
        sieve_case{"small_k_limit_78497_multi_block", 1000003, 4619, 78497, {123457}, 4 * SIEVE_SIZE, false, false},
        sieve_case{"k_2_63_limit_1000000_block_end", 66362159, NEAR_2_63, 1000000, {4097}, BLOCKS_3, true, false},
        sieve_case{"k_2_40_limit_1000000_multi_block", 3321928703u, NEAR_2_40, 1000000, {100003, 35}, BLOCKS_3, false,
                   false}),
    [](const ::testing::TestParamInfo<sieve_case>& info) { return std::string(info.param.name); });

// A class whose position 0 is divisible by one sieve prime and by no other: only a start offset
// of 0 for that prime removes it.  The primes are the first and last of each group of the sieve.
TEST_F(SieveTest, PositionZeroRemovedByEachGroupAlone)
{
    const uint32_t exp = 66362159;
    const std::pair<int, uint32_t> cases[] = {{4, 250}, {7, 250}, {249, 250}, {250, 251}, {24999, 25000},
                                              {999999, PRIME_TABLE_SIZE}};
    for (const auto& [index, limit] : cases) {
        const uint32_t p = reference_primes()[index];
        // k = -(2 exp)^-1 (mod p) makes p divide q = 2 k exp + 1.
        uint64_t k = (p - power_mod(2 * uint64_t(exp) % p, p - 2, p)) % p;
        for (uint32_t j = 4; j < limit; ++j) {
            if (j != uint32_t(index) && candidate_q(exp, k) % reference_primes()[j] == 0) {
                k += p;
                j = 3;
            }
        }
        ASSERT_EQ(candidate_q(exp, k) % p, 0u);

        cpu_sieve sieve;
        sieve.Init_class(exp, k, limit);
        const std::vector<uint64_t> found = sieve_positions(sieve, k, limit, {1000}, 1);
        EXPECT_NE(found.front(), 0u) << "prime " << p;
        expect_same_positions(found, expected_survivors(first_multiples(exp, k, limit), found.back() + 1));
    }
}

// A new class discards whatever the previous one left (the resume position inside a block, the
// start offsets), also when the exponent or the depth changes between classes.
TEST_F(SieveTest, InitClassStartsEveryClassAfresh)
{
    struct step {
        uint32_t exp;
        uint64_t k_start;
        uint32_t limit;
    };
    const step steps[] = {{66362159, 123456789, 25000},
                          {3321928703u, 987654321, 25000},
                          {66362159, 123456789, 30000},
                          {66362159, 123456789, 20000}};
    std::vector<uint32_t> ktab(1001);
    cpu_sieve sieve;
    for (const step& s : steps) {
        sieve.Init_class(s.exp, s.k_start, s.limit);
        const std::vector<uint64_t> found = sieve_positions(sieve, s.k_start, s.limit, {1001}, SIEVE_SIZE + 1);
        expect_same_positions(found, expected_survivors(first_multiples(s.exp, s.k_start, s.limit), found.back() + 1));
        // Leave the class in the middle of a block.
        sieve.sieve_fill_ktab(1001, ktab.data(), s.limit);
    }
}

TEST(SieveSetup, OutOfMemoryEndsTheProcess)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
    const auto setup_with_little_memory = [] {
        const rlimit limit{8 << 20, 8 << 20};
        setrlimit(RLIMIT_AS, &limit);
        sieve_setup();
    };
    EXPECT_EXIT(setup_with_little_memory(), ::testing::ExitedWithCode(1), "^ERROR: out of memory\n$");
#endif
}

}  // namespace
