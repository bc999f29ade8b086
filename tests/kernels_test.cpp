// The factoring kernels against GMP: residues of every candidate at the edges of each kernel's
// range and on a random sample, planted known factors, the factor formats, the test kernel.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "tests/kernel_harness.h"

namespace kernel_test {
// Test names and failure messages show a kernel by its name.
void PrintTo(const kernel_info& kernel, std::ostream* out) { *out << kernel.name; }
}  // namespace kernel_test

namespace {

using namespace kernel_test;
using u128 = unsigned __int128;

constexpr int VECTOR_SIZES[] = {1, 2, 4, 8, 16};
// One local size for every launch: PoCL generates code per kernel and local size.
constexpr size_t BLOCK = 64;
constexpr uint32_t EXP_MIN = 1000000;

u128 candidate(uint32_t exp, uint64_t k_base, uint32_t offset)
{
    return 2 * ((u128)k_base + (u128)4620 * offset) * exp + 1;
}

int bit_length(u128 x)
{
    int bits = 0;
    while (x != 0) {
        x >>= 1;
        bits++;
    }
    return bits;
}

std::string decimal(u128 x)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(x % 10)));
        x /= 10;
    } while (x != 0);
    return digits;
}

// 2^exp mod q, by GMP.
struct gmp_oracle {
    mpz_t q, r, two;
    gmp_oracle()
    {
        mpz_inits(q, r, two, nullptr);
        mpz_set_ui(two, 2);
    }
    ~gmp_oracle() { mpz_clears(q, r, two, nullptr); }
    u128 pow2(uint32_t exp, u128 modulus)
    {
        const uint64_t words[2] = {uint64_t(modulus), uint64_t(modulus >> 64)};
        mpz_import(q, 2, -1, 8, 0, 0, words);
        mpz_powm_ui(r, two, exp, q);
        uint64_t out[2] = {0, 0};
        mpz_export(out, nullptr, -1, 8, 0, 0, r);
        return ((u128)out[1] << 64) | out[0];
    }
};

// The residues of a batch by GMP, on several threads for the large sweeps.
std::vector<u128> oracle_residues(const batch& b)
{
    std::vector<u128> want(b.offsets.size());
    const size_t threads = std::min<size_t>(8, 1 + b.offsets.size() / 4096);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            gmp_oracle gmp;
            for (size_t i = t; i < want.size(); i += threads)
                want[i] = gmp.pow2(b.exp, candidate(b.exp, b.k_base, b.offsets[i]));
        });
    for (auto& th : pool) th.join();
    return want;
}

// bit_max of a class holding these candidates, kept where the family's b_preinit layout can
// hold ln2b (ln2b < 2 bit_max): the 24-bit family from 24 to 72, the 15-bit one from 30 to 75.
int class_bit_max(kernel_family family, int bits)
{
    const limb_layout layout = layout_of(family);
    const int low = std::max(1, int(layout.ln2b_minimum));
    const int high = int(layout.first_bit + layout.limb_bits * layout.preinit_limbs) / 2;
    return std::clamp(bits, low, high);
}

batch make_batch(const kernel_info& kernel, uint32_t exp, uint64_t k_base,
                 std::vector<uint32_t> offsets)
{
    u128 largest = 0;
    for (uint32_t v : offsets) largest = std::max(largest, candidate(exp, k_base, v));
    const int bit_max = class_bit_max(kernel.family, bit_length(largest));
    return batch{exp, k_base, std::move(offsets), bit_max - 1, bit_max};
}

// A batch size the work sizes cover exactly, near the wanted one.
size_t batch_size(int vector_size, size_t wanted)
{
    const size_t unit = BLOCK * vector_size;
    return std::max<size_t>(1, wanted / unit) * unit;
}

// The k whose q is the largest below 2^bits, and the smallest one with q >= 2^bits.
u128 k_below(int bits, uint32_t exp) { return (((u128)1 << bits) - 2) / (2 * (u128)exp); }
u128 k_from(int bits, uint32_t exp)
{
    return ((((u128)1 << bits) - 1) + 2 * (u128)exp - 1) / (2 * (u128)exp);
}

struct residue_case {
    std::string what;
    batch b;
};

// Edge batches for a kernel: q piled onto the lower end of the host's range, just below the
// upper ends of both the host's range and the kernel's exact range, exponents near 10^6 and
// near 2^32, k_tab offsets near 2^32 and k_base limbs at their maxima where q stays in range.
std::vector<residue_case> edge_cases(const kernel_info& kernel, int vector_size)
{
    std::vector<residue_case> cases;
    const size_t n = batch_size(vector_size, 1024);
    const u128 limit = (u128)1 << kernel.exact_bits;
    auto add = [&](const std::string& what, uint32_t exp, u128 k_base, std::vector<uint32_t> offsets) {
        if (k_base >> 64) return;  // k_base has 64 bits in every family's layout
        for (uint32_t v : offsets)
            if (candidate(exp, uint64_t(k_base), v) >= limit) return;
        cases.push_back({what, make_batch(kernel, exp, uint64_t(k_base), std::move(offsets))});
    };
    auto run_of = [&](uint32_t first) {
        std::vector<uint32_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = first + uint32_t(i);
        return v;
    };
    // Exponents near both ends, and ones whose bits are all ones or a single one, so that the
    // squaring loops double on every bit or on none.
    for (uint32_t exp : {EXP_MIN + 3, 66362159u, 4294967291u, 1048575u, 1048576u, 2147483648u,
                         4294967295u}) {
        const std::string e = " exp " + std::to_string(exp);
        if (kernel.host_bit_min > 0)
            add("lowest q of the host range" + e, exp, k_from(kernel.host_bit_min, exp), run_of(0));
        std::vector<int> tops = {kernel.host_bit_max};
        if (kernel.exact_bits != kernel.host_bit_max) tops.push_back(kernel.exact_bits);
        for (int top : tops) {
            const u128 k_top = k_below(top, exp);
            if (k_top >= 4620 * (u128)(n - 1))
                add("highest q below 2^" + std::to_string(top) + e, exp,
                    k_top - 4620 * (u128)(n - 1), run_of(0));
        }
        add("smallest k" + e, exp, 0, run_of(0));
        add("offsets up to 2^32 - 1" + e, exp, 1, run_of(uint32_t(0xFFFFFFFFu - (n - 1))));
    }
    // Where the words of the arithmetic carry: the highest q below and the lowest from 2^32
    // and 2^64, and q whose lowest one or two 32-bit words are all ones (k = -1/exp modulo
    // 2^31 or 2^63, offsets that keep k there).
    for (int word_bits : {32, 64}) {
        const uint32_t exp = EXP_MIN + 3;
        const u128 k_top = k_below(word_bits, exp);
        std::vector<uint32_t> down(n);
        for (size_t i = 0; i < n; i++) down[i] = uint32_t(std::max<u128>(k_top / 4620, i) - i);
        const std::string w = std::to_string(word_bits);
        add("highest q below 2^" + w, exp, k_top % 4620, down);
        add("lowest q from 2^" + w, exp, k_from(word_bits, exp), run_of(0));
        uint64_t inverse = exp;  // exp^-1 modulo 2^64 by Newton's iteration
        for (int i = 0; i < 5; i++) inverse *= 2 - uint64_t(exp) * inverse;
        const uint64_t period = uint64_t(1) << (word_bits - 1);
        std::vector<uint32_t> same_words(n);
        for (size_t i = 0; i < n; i++)
            same_words[i] = word_bits == 32 ? uint32_t(i % 4) << 29 : 0;
        add("q with its low " + w + " bits all ones", exp, (period - inverse) & (period - 1),
            same_words);
    }
    // The lowest limbs of the family's k_base layout at their maxima, one limb more each time.
    std::vector<uint64_t> max_limbs;
    const limb_layout layout = layout_of(kernel.family);
    for (uint32_t bits = layout.limb_bits; bits < 64; bits += layout.limb_bits) max_limbs.push_back((1ULL << bits) - 1);
    max_limbs.push_back(~0ULL);
    for (uint64_t k : max_limbs) add("k_base " + decimal(k), EXP_MIN + 3, k, run_of(0));
    return cases;
}

// Random batches: a bit level drawn over the kernel's exact range (from 2^22), an exponent
// drawn over 10^6 .. 2^32, offsets drawn so that every q stays in range, and a class bit_max
// drawn too, so that ln2b and shiftcount vary.
std::vector<residue_case> random_cases(const kernel_info& kernel, int vector_size, size_t total,
                                       std::mt19937_64& rng)
{
    std::vector<residue_case> cases;
    const size_t n = batch_size(vector_size, std::min<size_t>(total, 65536));
    const u128 limit = (u128)1 << kernel.exact_bits;
    for (size_t made = 0; made < total; made += n) {
        for (;;) {
            const uint32_t exp = EXP_MIN + uint32_t(rng() % (0x100000000ULL - EXP_MIN));
            const int bits = 22 + int(rng() % (kernel.exact_bits - 22));
            const u128 k_low = k_from(bits, exp);
            const u128 k_high = std::min(k_below(bits + 1, exp), k_below(kernel.exact_bits, exp));
            if (k_high <= k_low || (k_low >> 64)) continue;
            const u128 span = k_high - k_low;
            const uint64_t k_base = uint64_t(k_low + (rng() % uint64_t(std::min<u128>(span, ~0ULL))));
            const u128 room = (k_below(kernel.exact_bits, exp) - k_base) / 4620;
            const uint64_t offset_max = uint64_t(std::min<u128>(room, 0xFFFFFFFFu));
            std::vector<uint32_t> offsets(n);
            for (auto& v : offsets) v = uint32_t(rng() % (offset_max + 1));
            batch b = make_batch(kernel, exp, k_base, std::move(offsets));
            if (rng() % 2) {
                const int low = class_bit_max(kernel.family, 1);
                b.bit_max = class_bit_max(kernel.family, low + int(rng() % 96));
                b.bit_min = b.bit_max - 1;
            }
            bool in_range = true;
            for (uint32_t v : b.offsets) in_range &= candidate(exp, k_base, v) < limit;
            if (!in_range) continue;
            cases.push_back({"random bit level " + std::to_string(bits), std::move(b)});
            break;
        }
    }
    return cases;
}

// Candidates per kernel, vector size and form in the random sample: a million per kernel and
// form over the five vector sizes; QUELTO_KERNEL_SWEEP sets another number for longer sweeps.
size_t sample_size()
{
    const char* sweep = getenv("QUELTO_KERNEL_SWEEP");
    return sweep ? strtoull(sweep, nullptr, 10) : 200000;
}

// The kernel file has forms of the arithmetic for GPUs and for CPU devices; the test device runs
// both, chosen by a macro of the test build.
enum arithmetic_forms { GPU_FORMS, CPU_FORMS };
constexpr arithmetic_forms EVERY_FORM[] = {GPU_FORMS, CPU_FORMS};

class KernelResidues : public ::testing::TestWithParam<std::tuple<kernel_info, int, arithmetic_forms>> {};

// Every candidate's 2^exp mod q equals GMP's, and RES counts exactly the residues equal to 1.
TEST_P(KernelResidues, MatchGmpAtTheEdgesAndOnARandomSample)
{
    const auto [kernel, vector_size, forms] = GetParam();
    ASSERT_TRUE(session().ok) << session().error;
    const build_result built = build_kernels(
        vector_size, std::string(residue_options) + (forms == CPU_FORMS ? " -DQUELTO_TEST_CPU_FORMS=1"
                                                                        : " -DQUELTO_TEST_CPU_FORMS=0"));
    ASSERT_EQ(built.status, CL_SUCCESS) << built.log;
    std::mt19937_64 rng(std::hash<std::string>()(kernel.name) + vector_size + 32 * forms);
    std::vector<residue_case> cases = edge_cases(kernel, vector_size);
    for (auto& c : random_cases(kernel, vector_size, sample_size(), rng)) cases.push_back(std::move(c));
    size_t checked = 0;
    for (const residue_case& c : cases) {
        const batch_result got = run_batch(built.program, kernel, vector_size, c.b, true, BLOCK);
        ASSERT_EQ(got.error, "") << c.what;
        const std::vector<u128> want = oracle_residues(c.b);
        uint32_t ones = 0;
        for (size_t i = 0; i < want.size(); i++) {
            const u128 residue = ((u128)got.residues[3 * i + 2] << 64) |
                                 ((u128)got.residues[3 * i + 1] << 32) | got.residues[3 * i];
            ASSERT_EQ(decimal(residue), decimal(want[i]))
                << c.what << ": exp " << c.b.exp << " k_base " << c.b.k_base << " offset "
                << c.b.offsets[i] << " q " << decimal(candidate(c.b.exp, c.b.k_base, c.b.offsets[i]))
                << " ln2b from bit_max " << c.b.bit_max;
            ones += want[i] == 1;
        }
        EXPECT_EQ(got.res[0], ones) << c.what;
        checked += want.size();
    }
    EXPECT_GE(checked, sample_size());
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<kernel_info, int, arithmetic_forms>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_VS" + std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) == CPU_FORMS ? "_cpu" : "_gpu");
}

INSTANTIATE_TEST_SUITE_P(EveryKernelVectorSizeAndForm, KernelResidues,
                         ::testing::Combine(::testing::ValuesIn(factoring_kernels),
                                            ::testing::ValuesIn(VECTOR_SIZES), ::testing::ValuesIn(EVERY_FORM)),
                         case_name);

// Known factors of Mersenne numbers, one or two per bit level (q = 2 k exp + 1 lies in
// 2^bit_level .. 2^(bit_level + 1)); most of those above 60 bits are composite.
struct known_factor {
    uint32_t exp;
    int bit_level;
    uint64_t k;
};

constexpr known_factor KNOWN_FACTORS[] = {
    {7490737, 25, 3}, {60007523, 26, 1}, {100244519, 27, 1}, {8020381, 28, 24},
    {6741233, 29, 60}, {60332693, 30, 16}, {100269049, 31, 12}, {3321933971u, 32, 1},
    {100209647, 33, 64}, {60009109, 34, 171}, {3100082399u, 35, 9}, {3000034283u, 36, 16},
    {100091479, 37, 789}, {100070209, 38, 1532}, {100369559, 39, 3261}, {100218161, 40, 8079},
    {100089413, 41, 11800}, {100237961, 42, 34219}, {3100080037u, 43, 2792},
    {3100068497u, 44, 5047}, {100333193, 45, 321667}, {3000036877u, 46, 14664},
    {100259191, 47, 1022816}, {3100028279u, 48, 82396}, {100249861, 49, 3842784},
    {3100100711u, 50, 297709}, {3000004549u, 51, 478715}, {3100002713u, 52, 818107},
    {3000007019u, 53, 2304004}, {3000015439u, 54, 5325464}, {3100051693u, 55, 11242815},
    {3100103653u, 56, 13398203}, {3100032587u, 57, 37613232}, {3000021041u, 58, 70721839},
    {3000030389u, 59, 100621087}, {116794739, 60, 5606147497}, {61138621, 61, 36683172635},
    {47264417, 62, 65035837968}, {60004333, 63, 136606426127}, {53054873, 63, 94448564136},
    {488401457, 64, 27350481603}, {314266163, 64, 45254327545}, {62931359, 65, 557823570609},
    {601983997, 65, 49948926615}, {184970657, 66, 372900844768}, {50804297, 67, 1777608657747},
    {49635893, 67, 2822192209735}, {372349337, 68, 473628356827}, {63260227, 69, 5699113850868},
    {51375383, 69, 6940180143997}, {558872267, 70, 1989585270969}, {47381651, 71, 34148903510313},
    {50752613, 72, 48930580734708}, {53076719, 73, 120985819416700},
    {62484839, 74, 241879311701512}, {47139947, 75, 591047537943688},
    {48007481, 76, 1501390185474679}, {249296501, 77, 445776547003164},
    {62285711, 78, 4385265968679064}, {78765397, 79, 6648766745892699},
    {404334971, 80, 1512694758914529}, {524282113, 81, 4511678266501416},
    {154238963, 82, 19175321036335861}, {61716943, 83, 102650108026186121},
    {492536293, 84, 34254260017458071}, {48352277, 85, 506682296847679923},
    {112562711, 86, 570065801178127645}, {492125521, 87, 189241065957429264},
    {266566459, 88, 1032516080543735301}, {120663967, 89, 2809564484133471348},
    {3321876749u, 90, 200120697966305484}, {3321899491u, 91, 386090133540369585},
};

TEST(KnownFactors, AreFactorsAtTheirBitLevels)
{
    gmp_oracle gmp;
    for (const known_factor& f : KNOWN_FACTORS) {
        const u128 q = candidate(f.exp, f.k, 0);
        EXPECT_EQ(bit_length(q), f.bit_level + 1) << f.exp;
        EXPECT_EQ(gmp.pow2(f.exp, q), 1u) << f.exp;
    }
}

void expect_reported(const batch_result& got, const std::vector<u128>& factors, const kernel_info& kernel,
                     const std::string& what)
{
    ASSERT_EQ(got.error, "") << what;
    ASSERT_EQ(got.res[0], factors.size()) << what;
    const int width = factor_limb_bits(kernel.family);
    std::vector<u128> reported;
    for (size_t slot = 0; slot < std::min<size_t>(factors.size(), 10); slot++) {
        for (int w = 1; w <= 3; w++)
            EXPECT_LT(got.res[3 * slot + w], 1ULL << width) << what << " slot " << slot;
        reported.push_back(factor_value(got.res, int(slot), kernel.family));
    }
    for (size_t word = 1 + 3 * reported.size(); word < 32; word++)
        EXPECT_EQ(got.res[word], 0u) << what << " word " << word;
    std::vector<u128> expected(factors.begin(), factors.begin() + reported.size());
    std::sort(reported.begin(), reported.end());
    std::sort(expected.begin(), expected.end());
    if (factors.size() <= 10) {
        EXPECT_TRUE(reported == expected) << what;
    } else {
        for (u128 r : reported)
            EXPECT_TRUE(std::find(factors.begin(), factors.end(), r) != factors.end()) << what;
    }
}

bool host_may_choose(const kernel_info& kernel, int bit_level)
{
    return bit_level >= kernel.host_bit_min && bit_level + 1 <= kernel.host_bit_max;
}

class KernelFactors : public ::testing::TestWithParam<kernel_info> {};

// Each known factor in the kernel's range, planted at a random place among random candidates of
// its class, is reported once, in the family's limb format, with every other candidate that
// GMP says divides (almost always none) and nothing else.
TEST_P(KernelFactors, PlantedKnownFactorsAreReportedExactly)
{
    const kernel_info kernel = GetParam();
    ASSERT_TRUE(session().ok) << session().error;
    std::mt19937_64 rng(std::hash<std::string>()(kernel.name));
    int planted = 0;
    for (const known_factor& f : KNOWN_FACTORS) {
        if (!host_may_choose(kernel, f.bit_level)) continue;
        const int vector_size = VECTOR_SIZES[planted++ % 5];
        const build_result built = build_kernels(vector_size);
        ASSERT_EQ(built.status, CL_SUCCESS) << built.log;
        const size_t n = batch_size(vector_size, 512);
        const uint32_t position = uint32_t(std::min<uint64_t>(f.k / 4620, rng() % 100000));
        const uint64_t k_base = f.k - 4620ULL * position;
        const u128 room = (k_below(kernel.exact_bits, f.exp) - k_base) / 4620;
        const uint64_t offset_max = uint64_t(std::min<u128>(room, 200000));
        std::vector<uint32_t> offsets(n);
        for (auto& v : offsets) v = uint32_t(rng() % (offset_max + 1));
        offsets[rng() % n] = position;
        batch b{f.exp, k_base, offsets, f.bit_level, f.bit_level + 1};
        if (b.bit_max < int(layout_of(kernel.family).ln2b_minimum)) continue;
        const std::vector<u128> residues = oracle_residues(b);
        std::vector<u128> factors;
        for (size_t i = 0; i < n; i++)
            if (residues[i] == 1) factors.push_back(candidate(b.exp, b.k_base, b.offsets[i]));
        const batch_result got = run_batch(built.program, kernel, vector_size, b, false, BLOCK);
        expect_reported(got, factors, kernel, "M" + std::to_string(f.exp) + " k " + std::to_string(f.k));
    }
    EXPECT_GT(planted, 0);
}

// More factors than RES can hold: the count is exact, the ten slots hold the factor.
TEST_P(KernelFactors, ThirteenFactorsInOneBatchAreAllCounted)
{
    const kernel_info kernel = GetParam();
    ASSERT_TRUE(session().ok) << session().error;
    const known_factor* f = nullptr;
    for (const known_factor& candidate_factor : KNOWN_FACTORS)
        if (host_may_choose(kernel, candidate_factor.bit_level)) f = &candidate_factor;
    ASSERT_NE(f, nullptr);
    for (int vector_size : VECTOR_SIZES) {
        const build_result built = build_kernels(vector_size);
        ASSERT_EQ(built.status, CL_SUCCESS) << built.log;
        const size_t n = batch_size(vector_size, 2048);
        const uint32_t position = uint32_t(std::min<uint64_t>(f->k / 4620, 1000));
        const uint64_t k_base = f->k - 4620ULL * position;
        std::vector<uint32_t> offsets(n);
        for (size_t i = 0; i < n; i++) offsets[i] = position + 1 + uint32_t(i);
        for (size_t i = 0; i < 13; i++) offsets[(i * (n - 1)) / 12] = position;
        batch b{f->exp, k_base, offsets, f->bit_level, f->bit_level + 1};
        std::vector<u128> factors;
        const std::vector<u128> residues = oracle_residues(b);
        for (size_t i = 0; i < n; i++)
            if (residues[i] == 1) factors.push_back(candidate(b.exp, b.k_base, b.offsets[i]));
        ASSERT_GE(factors.size(), 13u);
        const batch_result got = run_batch(built.program, kernel, vector_size, b, false, BLOCK);
        expect_reported(got, factors, kernel, "VectorSize " + std::to_string(vector_size));
    }
}

std::string kernel_name(const ::testing::TestParamInfo<kernel_info>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelFactors, ::testing::ValuesIn(factoring_kernels), kernel_name);

// The factor 280164061095680036711 of M49635893 in the three limb formats, word by word.
TEST(FactoringKernels, ReportTheExampleFactorInTheirFamilysLimbs)
{
    ASSERT_TRUE(session().ok) << session().error;
    const build_result built = build_kernels(4);
    ASSERT_EQ(built.status, CL_SUCCESS) << built.log;
    const uint64_t k = 2822192209735;
    const struct {
        const char* kernel;
        std::array<uint32_t, 3> words;
    } rows[] = {
        {"quelto_cl_71", {0x000F300E, 0x00B13196, 0x00D84F67}},
        {"quelto_cl_barrett72", {0x000F300E, 0x00B13196, 0x00D84F67}},
        {"quelto_cl_barrett79_ns", {0x0000000F, 0x300EB131, 0x96D84F67}},
        {"quelto_cl_barrett79", {0x0000000F, 0x300EB131, 0x96D84F67}},
        {"quelto_cl_barrett92", {0x0000000F, 0x300EB131, 0x96D84F67}},
        {"barrett15_75", {0x000000F3, 0x003AC4C6, 0x16D84F67}},
    };
    for (const auto& row : rows) {
        std::vector<uint32_t> offsets(batch_size(4, 256), 1);
        offsets[77] = 0;
        const batch b{49635893, k, offsets, 67, 68};
        const batch_result got = run_batch(built.program, kernel_named(row.kernel), 4, b, false, BLOCK);
        ASSERT_EQ(got.error, "") << row.kernel;
        EXPECT_EQ(got.res[0], 1u) << row.kernel;
        EXPECT_EQ((std::array<uint32_t, 3>{got.res[1], got.res[2], got.res[3]}), row.words) << row.kernel;
    }
}

// A factor just above what the family's limbs can hold (2^72 for 24 bits, 2^90 for 30) is not
// reported, whole or cut; the 32-bit family holds it. Only a range's last full batch reaches there.
TEST(FactoringKernels, ReportNoFactorBeyondTheirLimbFormat)
{
    ASSERT_TRUE(session().ok) << session().error;
    const build_result built = build_kernels(4);
    ASSERT_EQ(built.status, CL_SUCCESS) << built.log;
    const struct {
        const char* kernel;
        known_factor factor;
        uint32_t reported;
    } rows[] = {
        {"quelto_cl_71", {50752613, 72, 48930580734708}, 0},
        {"quelto_cl_barrett72", {50752613, 72, 48930580734708}, 0},
        {"quelto_cl_barrett79", {50752613, 72, 48930580734708}, 1},
        {"barrett15_75", {3321876749u, 90, 200120697966305484}, 0},
        {"quelto_cl_barrett92", {3321876749u, 90, 200120697966305484}, 1},
    };
    for (const auto& row : rows) {
        std::vector<uint32_t> offsets(batch_size(4, 256), 1);
        offsets[77] = 0;
        const batch b{row.factor.exp, row.factor.k, offsets, row.factor.bit_level - 1, row.factor.bit_level};
        ASSERT_EQ(oracle_residues(b)[77], 1u) << row.kernel;
        const batch_result got = run_batch(built.program, kernel_named(row.kernel), 4, b, false, BLOCK);
        ASSERT_EQ(got.error, "") << row.kernel;
        EXPECT_EQ(got.res[0], row.reported) << row.kernel;
        if (row.reported == 0) {
            EXPECT_EQ(got.res[1] | got.res[2] | got.res[3], 0u) << row.kernel;
        }
    }
}

// The file builds without a warning for every vector size, with the program's options and with
// the optional macros, also as OpenCL C 1.1, and holds every kernel of the kernel table that the
// host creates with those options; a factoring kernel takes argument 6 where its row says so.
TEST(KernelFile, BuildsWithoutWarningsAndHoldsEveryKernel)
{
    ASSERT_TRUE(session().ok) << session().error;
    for (int vector_size : VECTOR_SIZES) {
        for (const char* extra : {" -Werror", " -Werror -DCL_GPU_SIEVE -DSMALL_EXP", " -Werror -cl-std=CL1.1"}) {
            const build_result built = build_kernels(vector_size, extra);
            ASSERT_EQ(built.status, CL_SUCCESS) << built.options << "\n" << built.log;
            const bool gpu_sieve = strstr(extra, "CL_GPU_SIEVE") != nullptr;
            for (const kernel_description& kernel : kernel_descriptions) {
                if (kernel.creation != CREATED_AT_START && !(gpu_sieve && kernel.creation == CREATED_WITH_GPU_SIEVE))
                    continue;
                cl_int status;
                cl_kernel k = clCreateKernel(built.program, kernel.name, &status);
                EXPECT_EQ(status, CL_SUCCESS) << kernel.name << " " << built.options;
                if (status != CL_SUCCESS) continue;
                cl_uint arguments = 0;
                EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_NUM_ARGS, sizeof arguments, &arguments, nullptr), CL_SUCCESS);
                if (kernel.family != FAMILY_NONE) {
                    EXPECT_EQ(arguments, kernel.bit_argument ? 7u : 6u) << kernel.name;
                }
                clReleaseKernel(k);
            }
        }
    }
}

// The comment at the top of the file names every kernel that the file holds with all of its
// macros; a test entry residue_<kernel> is named with its kernel.
TEST(KernelFile, ContractCommentNamesEveryKernel)
{
    ASSERT_TRUE(session().ok) << session().error;
    const std::string source = kernel_source();
    const std::string contract = source.substr(0, source.find("*/"));
    const build_result built = build_kernels(4, std::string(residue_options) + " -DCL_GPU_SIEVE -DSMALL_EXP");
    ASSERT_EQ(built.status, CL_SUCCESS) << built.log;
    cl_uint count = 0;
    ASSERT_EQ(clCreateKernelsInProgram(built.program, 0, nullptr, &count), CL_SUCCESS);
    ASSERT_GT(count, 0u);
    std::vector<cl_kernel> kernels(count);
    ASSERT_EQ(clCreateKernelsInProgram(built.program, count, kernels.data(), nullptr), CL_SUCCESS);
    for (cl_kernel k : kernels) {
        char name[64] = {};
        EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name - 1, name, nullptr), CL_SUCCESS);
        clReleaseKernel(k);
        const std::string named = std::regex_replace(name, std::regex("^residue_"), "");
        EXPECT_TRUE(std::regex_search(contract, std::regex("\\b" + named + "\\b"))) << name;
    }
}

// Runs mod_128_64_k with the arguments of the OpenCL function test on global size (items, 1).
std::array<uint32_t, 32> run_mod_kernel(cl_program program, uint64_t hi, uint64_t lo, uint64_t q, size_t items)
{
    harness_device& s = session();
    std::array<uint32_t, 32> res{};
    cl_int status;
    cl_kernel k = clCreateKernel(program, "mod_128_64_k", &status);
    buffer out;
    out.mem = clCreateBuffer(s.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, 128, res.data(), &status);
    const float qr = 0.9998f / float(q);
    const cl_int set_status = 0;
    clSetKernelArg(k, 0, 8, &hi);
    clSetKernelArg(k, 1, 8, &lo);
    clSetKernelArg(k, 2, 8, &q);
    clSetKernelArg(k, 3, 4, &qr);
    clSetKernelArg(k, 4, sizeof(cl_mem), &out.mem);
    clSetKernelArg(k, 5, 4, &set_status);
    const size_t global[2] = {items, 1};
    status = clEnqueueNDRangeKernel(s.queue, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(status, CL_SUCCESS);
    clEnqueueReadBuffer(s.queue, out.mem, CL_TRUE, 0, 128, res.data(), 0, nullptr, nullptr);
    clReleaseKernel(k);
    return res;
}

TEST(ModKernel, StoresTheRemainderOfEachWorkItem)
{
    ASSERT_TRUE(session().ok) << session().error;
    const build_result built = build_kernels(4, " -Werror");
    ASSERT_EQ(built.status, CL_SUCCESS) << built.log;
    // The function test's arguments and work sizes: (10 * 2^64 + 25 + w) mod 25165824 = 16777241 + w.
    for (size_t items = 1; items <= 10; items++) {
        const auto res = run_mod_kernel(built.program, 10, 25, 25165824, items);
        for (size_t word = 0; word < 32; word++) {
            const uint32_t want = word % 2 == 0 && word / 2 < items ? uint32_t(16777241 + word / 2) : 0;
            EXPECT_EQ(res[word], want) << items << " items, word " << word;
        }
    }
    // Remainders of full 128-bit dividends by 64-bit q, and more work items than RES holds.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20; i++) {
        const uint64_t hi = rng(), lo = rng() | (i % 2 ? 0xFFFFFFFFFFFFFF00ULL : 0);
        const uint64_t q = i % 3 == 0 ? rng() | (1ULL << 63) : rng() >> (i % 60);
        const auto res = run_mod_kernel(built.program, hi, lo, q == 0 ? 1 : q, 40);
        for (uint32_t w = 0; w < 16; w++) {
            const u128 want = ((((u128)hi << 64) | lo) + w) % (q == 0 ? 1 : q);
            EXPECT_EQ(((uint64_t)res[2 * w + 1] << 32 | res[2 * w]), uint64_t(want)) << i << " item " << w;
        }
    }
}

}  // namespace
