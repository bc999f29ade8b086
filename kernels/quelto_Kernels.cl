/*
 * quelto factoring kernels, OpenCL C 1.1.
 *
 * Contract with the host program
 * ------------------------------
 * Macros the host defines when it builds this file:
 *   VECTOR_SIZE          1, 2, 4, 8 or 16: the number of candidates one work item tests.
 *   BARRETT_VECTOR_SIZE  always equal to VECTOR_SIZE; accepted and not used.
 *   CL_GPU_SIEVE         defined with SieveOnGPU=1: adds the device sieve (see the end of the file).
 *   SMALL_EXP            defined with SmallExp=1; no kernel here depends on it.
 *   QUELTO_TEST_RESIDUES defined only by the test harness: adds one residue_<kernel> entry per
 *                        factoring kernel (see the end of the file).
 *
 * Factoring kernels. Every one tests the candidates k = k_base + 4620 * k_tab[i], i over the
 * batch, q = 2 * k * exp + 1, and reports q exactly when 2^exp == 1 (mod q).
 *   arg 0  uint exp         the exponent, 1,000,000 <= exp < 2^32
 *   arg 1  k_base           the k of the batch, limbs least significant first:
 *                             32-bit family: 12 bytes, k mod 2^32, k >> 32, 0
 *                             24-bit family: 12 bytes, k & 0xFFFFFF, (k >> 24) & 0xFFFFFF, k >> 48
 *                             15-bit family: 20 bytes, five limbs of 15 bits, the last k >> 60
 *   arg 2  global uint *k_tab   one offset per candidate
 *   arg 3  uint shiftcount  the number of low bits of exp below ln2b, ln2b = exp >> shiftcount
 *                           (so shiftcount < 32)
 *   arg 4  b_preinit        32 bytes holding 2^ln2b, limbs least significant first, zero-filled:
 *                             32-bit family: six 32-bit limbs from bit 0
 *                             24-bit family: six 24-bit limbs from bit 0 (needs ln2b >= 24)
 *                             15-bit family ("b_in"): eight 15-bit limbs from bit 30 (ln2b >= 30)
 *                           The kernels take ln2b as exp >> shiftcount, which is cheaper than
 *                           finding the set bit, so the value is not read.
 *   arg 5  global uint *RES     32 words, zeroed by the host before each class: word 0 counts
 *                               every factor (it may exceed 10); factor j < 10 is stored in words
 *                               1+3j .. 3+3j, most significant limb first, in the family's limb
 *                               width: 24 bits (24-bit family), 30 bits (15-bit family) or 32 bits.
 *   arg 6  int              bit_min - 63 for the 32-bit family and quelto_cl_barrett72, bit_max
 *                           for the 15-bit family; quelto_cl_63 and quelto_cl_71 have no arg 6.
 *                           The arithmetic below needs no bit level, so the value is not used.
 *
 *   kernel                   family  exact for                      arithmetic
 *   quelto_cl_63             24-bit  q < 2^92                       two 32-bit words (*)
 *   quelto_cl_71             24-bit  q < 2^72                       three 32-bit limbs
 *   quelto_cl_barrett72      24-bit  q < 2^72                       three 32-bit limbs
 *   quelto_cl_barrett79_ns   32-bit  q < 2^92                       three 32-bit limbs
 *   quelto_cl_barrett79      32-bit  q < 2^92                       three 32-bit limbs
 *   quelto_cl_barrett92      32-bit  q < 2^92                       three 32-bit limbs
 *   barrett15_60             15-bit  q < 2^92                       two 32-bit words (*)
 *   barrett15_75             15-bit  q < 2^90                       three 32-bit limbs
 *   (*) three 32-bit limbs for a work item whose q reaches 2^64
 * The host chooses each kernel only for narrower ranges than these (its admissibility table),
 * so every range it can be chosen for is covered; q beyond a kernel's bound gives wrong
 * results. There is no lower bound on q (q = 1, from k = 0, is never reported), and ln2b needs
 * none beyond what the family's b_preinit layout can hold. The limb formats of the reported
 * factor cap the 24-bit family at 2^72 and the 15-bit family at 2^90: a factor beyond the cap,
 * which only the overshoot of a range's last full batch can reach, is neither counted nor
 * stored, since it lies above the range and its cut limbs would name a number that is no factor.
 *
 * Work sizes: two dimensions, no offset; work item w = gid(1) * gsize(0) + gid(0) takes the
 * candidates VECTOR_SIZE * w .. VECTOR_SIZE * w + VECTOR_SIZE - 1, so the host must launch at
 * most (k_tab entries) / VECTOR_SIZE work items.
 *
 * Sieve kernels (with CL_GPU_SIEVE). Position i of a class is k = k_start + 4620 * i.
 *   quelto_cl_sieve_init(uint exp, ulong k_min, global uint *primes, global uint *mult, int 42):
 *     prepares mult for the class whose first k is k_min; primes holds the 1,000,000 odd primes
 *     from 13, of which the first mult[0] sieve (the host sets mult[0..3] before each call,
 *     see the sieve section). Any work sizes.
 *   quelto_cl_sieve(global uint *ktab, global uint *primes, global uint *mult, uint size,
 *                   global uint *savestate):
 *     fills ktab[0 .. size - 1] with the increasing offsets of the next `size` survivors of the
 *     class, continuing from where mult stands, and stores in savestate[0] the advance of k in
 *     steps of 4620 (the offset of the last survivor + 1; the next batch starts there).
 *     The first work group does the work; it completes a batch that the host's own sieve
 *     kernels began (or filled) in ktab. The host's own sieve kernels follow it.
 *
 * mod_128_64_k (for the OpenCL function test): arguments 0 hi, 1 lo, 2 q (ulong each), 3 qr
 * (float), 4 global uint *RES, 5 int. Work item w < 16 stores (hi * 2^64 + lo + w) mod q in
 * RES[2w] (low word) and RES[2w+1] (high word); qr and arg 5 are accepted and not used, and
 * q = 0 stores nothing. With hi = 10, lo = 25, q = 25165824 word 2w holds 16777241 + w.
 *
 * How the kernels work
 * --------------------
 * One modular-exponentiation core on OpenCL vectors of VECTOR_SIZE lanes, one lane per
 * candidate, in a variant with two 32-bit words (q < 2^64) and one with three (q < 2^92), and
 * thin kernel wrappers that decode k_base and b_preinit from their family's layout and write
 * factors in their family's limb width.
 *   - Montgomery arithmetic with R = 2^64 or 2^96, word by word: each squaring and its
 *     reduction need no division, the inverse of q comes from a Newton iteration, and every
 *     32x32->64-bit product takes its addends with it, (ulong)a * b + t + carry, which fits
 *     64 bits and is one mad_u64_u32 on GCN and RDNA.
 *   - Three words: values stay below 2q after a squaring and below 4q after the doubling for
 *     a one bit of exp (16q < R), which is three word shifts; the full reduction comes only at
 *     the end. mul24/mad24 would only pay for limbs of 24 bits, which would need a fourth limb
 *     above 2^72.
 *   - Two words: values stay below q, which may reach 2^64, so a squaring and a doubling each
 *     end with one conditional subtraction of q.
 *   - A CPU device (CPU_FORMS) takes the one-limb core on one 64-bit limb, whose 64x64-bit
 *     products are single instructions there, and keeps the words of the three-limb core in
 *     64-bit lanes at every VECTOR_SIZE; a GPU keeps them in 32-bit lanes up to VECTOR_SIZE 4.
 *   - The cores are inlined, so the exponent's bits and the loop count reach the loops as
 *     values every work item shares: the doubling is a branch that only one-bits take.
 *   - Starting value: 2^P * R mod q for a leading part P of ln2b, built from 2^e0 <= q by steps
 *     that multiply by up to 2^17 with a quotient estimated in single precision and corrected
 *     exactly. Which leading part is cheapest depends on how many steps it needs, so it is
 *     chosen per work item; the squarings then cover the remaining bits of ln2b and exp.
 */

#if !defined(VECTOR_SIZE) || (VECTOR_SIZE != 1 && VECTOR_SIZE != 2 && VECTOR_SIZE != 4 && \
                              VECTOR_SIZE != 8 && VECTOR_SIZE != 16)
#error "VECTOR_SIZE must be 1, 2, 4, 8 or 16"
#endif

// A CPU device compiles this file for its host's instruction set, which GPU compilers do not
// define; the arithmetic then takes the forms that are fast on a CPU at every VECTOR_SIZE. The
// test harness sets QUELTO_TEST_CPU_FORMS to 0 or 1 to run either on the device it has.
#if defined(QUELTO_TEST_CPU_FORMS)
#define CPU_FORMS QUELTO_TEST_CPU_FORMS
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__)
#define CPU_FORMS 1
#else
#define CPU_FORMS 0
#endif
// Words in 32-bit lanes: for GPUs up to VECTOR_SIZE 4 (see the word type below).
#define WORDS_IN_32BIT_LANES (VECTOR_SIZE <= 4 && !CPU_FORMS)

#define CAT_(a, b) a##b
#define CAT(a, b) CAT_(a, b)

// Lane types and the built-ins on them. Built-in calls on 512-bit vectors are split into
// 256-bit halves: a compiler for a 256-bit SIMD target warns about such calls (their calling
// convention differs with wider SIMD units), and the halves cost nothing elsewhere.
#if VECTOR_SIZE == 1
#define VEC(type) type
#else
#define VEC(type) CAT(type, VECTOR_SIZE)
#endif
typedef VEC(uint) vuint;
typedef VEC(ulong) vulong;
typedef VEC(float) vfloat;

#if VECTOR_SIZE == 1
#define LOAD_LANES(i, p) ((p)[i])
#define STORE_LANES(v, p) ((p)[0] = (v))
#define ANY(cond) (cond)
#elif VECTOR_SIZE <= 8
#define LOAD_LANES(i, p) CAT(vload, VECTOR_SIZE)((i), (p))
#define STORE_LANES(v, p) CAT(vstore, VECTOR_SIZE)((v), 0, (p))
#define ANY(cond) any(cond)
#else
#define LOAD_LANES(i, p) ((uint16)(vload8(2 * (i), (p)), vload8(2 * (i) + 1, (p))))
#define STORE_LANES(v, p) (vstore8((v).lo, 0, (p)), vstore8((v).hi, 1, (p)))
#define ANY(cond) (any((cond).lo) | any((cond).hi))
#endif

#if VECTOR_SIZE <= 4
#define WIDEN(x) CAT(convert_, VEC(ulong))(x)
#define NARROW(x) CAT(convert_, VEC(uint))(x)
#elif VECTOR_SIZE == 8
#define WIDEN(x) ((ulong8)(convert_ulong4((x).lo), convert_ulong4((x).hi)))
#define NARROW(x) ((uint8)(convert_uint4((x).lo), convert_uint4((x).hi)))
#else
#define WIDEN(x)                                                          \
    ((ulong16)(convert_ulong4((x).lo.lo), convert_ulong4((x).lo.hi),     \
               convert_ulong4((x).hi.lo), convert_ulong4((x).hi.hi)))
#define NARROW(x)                                                         \
    ((uint16)(convert_uint4((x).lo.lo), convert_uint4((x).lo.hi),        \
              convert_uint4((x).hi.lo), convert_uint4((x).hi.hi)))
#endif

// All ones where a comparison of 64-bit lanes holds: a vector comparison gives -1 there, a
// scalar one gives 1.
#if VECTOR_SIZE == 1
#define MASK64(cond) ((ulong)0 - (ulong)(cond))
#else
#define MASK64(cond) CAT(as_, VEC(ulong))(cond)
#endif

// Float to uint saturates, so a negative quotient estimate becomes 0.
#if VECTOR_SIZE <= 8
#define TO_FLOAT(x) CAT(convert_, VEC(float))(x)
#define TRUNCATE_FLOAT(x) CAT(CAT(convert_, VEC(uint)), _sat)(x)
#else
#define TO_FLOAT(x) ((float16)(convert_float8((x).lo), convert_float8((x).hi)))
#define TRUNCATE_FLOAT(x) ((uint16)(convert_uint8_sat((x).lo), convert_uint8_sat((x).hi)))
#endif
#define LO(x) ((x) & 0xFFFFFFFFUL)
#define HI(x) ((x) >> 32)

#define CLASS_COUNT 4620u
#define MAX_REPORTED_FACTORS 10u
// Bits one starting-value step may multiply by: its quotient is then below 2^18, and the
// single-precision estimate errs by less than 0.3, which the correction below absorbs.
#define START_STEP_BITS 17u
// Relative costs of a squaring (with the doubling on half the bits) and a starting-value step,
// from the instruction counts of the loops compiled for GPUs.
#define SQUARING_COST96 3u
#define STEP_COST96 2u
#define SQUARING_COST64 3u
#define STEP_COST64 2u

// The cores and the steps of their loops are inlined, so that the arguments every work item
// shares reach the loops as such and the loops' control stays off the vector unit. Not in an
// unoptimised build: inlining there leaves scope declarations that a simulator such as
// oclgrind, which needs -O0, cannot run.
#ifdef __OPTIMIZE__
#define ALWAYS_INLINE __attribute__((always_inline))
#else
#define ALWAYS_INLINE
#endif

// Kernel argument layouts, least significant limb first.
typedef struct { uint limb[3]; } k_base3;
typedef struct { uint limb[5]; } k_base5;
typedef struct { uint limb[8]; } preinit_limbs;

// Numbers with one lane per candidate in 32-bit words, least significant first (lanes3). A
// squaring takes its products in 64-bit lanes, each with its addends, (ulong)a * b + t + carry:
// one expression that a GPU compiler maps to mad_u64_u32 and a SIMD target to its widening
// multiply. The words between the steps (word, state2, state3, state6) are in 32-bit lanes on
// GPUs up to VECTOR_SIZE 4, where the compiler then still sees across a loop or a branch that a
// widened word's upper half is zero; on a CPU device and from VECTOR_SIZE 8 they stay in 64-bit
// lanes below 2^32, which spares a SIMD CPU the narrowing and widening shuffles of every step.
// Helpers pass vectors only inside structs: a 512-bit vector parameter has a calling
// convention of its own on 256-bit SIMD targets, which compilers warn about.
#if WORDS_IN_32BIT_LANES
typedef vuint word;
#define TO_WORD(x) NARROW(x)
#define FROM_WORD(x) WIDEN(x)
#else
typedef vulong word;
#define TO_WORD(x) LO(x)
#define FROM_WORD(x) (x)
#endif
// The word of 2 (hi 2^32 + lo) at hi's place.
#define SHIFTED_WORD(hi, lo) TO_WORD(((hi) << 1) | ((lo) >> 31))
typedef struct { word d0, d1; } state2;
typedef struct { word d0, d1, d2; } state3;
typedef struct { word d0, d1, d2, d3, d4, d5; } state6;
typedef struct { vuint d0, d1, d2; } lanes3;

// q with what every reduction modulo q needs.
typedef struct {
    lanes3 q;
    vuint inverse;      // -1/q mod 2^32
    vfloat reciprocal;  // 1/q in single precision
#if WORDS_IN_32BIT_LANES
    // q's words in 64-bit lanes, widened once for every loop: widened in each loop, clang 14
    // merges the copies in a value whose upper halves it no longer knows to be zero, and
    // multiplies by them. With words in 64-bit lanes they are widened where they are used,
    // which keeps three wide vectors out of a SIMD CPU's registers.
    vulong wide_q0, wide_q1, wide_q2;
#endif
} modulus;

#if WORDS_IN_32BIT_LANES
#define WIDE_Q(m, i) ((m).wide_q##i)
#else
#define WIDE_Q(m, i) WIDEN((m).q.d##i)
#endif

// A uniform number below 2^96.
typedef struct { ulong lo; uint hi; } uint96;

// Arguments of one batch as the core needs them, whatever the family's layouts.
typedef struct {
    uint exp;
    uint96 k_base;
    uint ln2b;
    uint shiftcount;
    uint factor_limb_bits;  // 24, 30 or 32
} batch_args;

// k from its limbs of `width` bits, least significant first, the last one possibly wider. The
// limbs do not overlap, so they are ORed into 32-bit words: sums with carries would take 64-bit
// operations, which a GPU without a scalar unit runs in every work item.
uint96 k_from_limbs(const uint *limbs, uint count, uint width)
{
    uint words[3] = {0, 0, 0};
    for (uint i = 0; i < count; i++) {
        const uint at = i * width / 32, offset = i * width % 32;
        words[at] |= limbs[i] << offset;
        if (offset != 0 && at < 2) words[at + 1] |= limbs[i] >> (32 - offset);
    }
    const uint96 k = {upsample(words[1], words[0]), words[2]};
    return k;
}

uint work_item(void)
{
    return get_global_id(1) * get_global_size(0) + get_global_id(0);
}

// k = k_base + 4620 * k_tab[i] for the work item's candidates, carried exactly.
lanes3 candidate_k(uint96 k_base, __global const uint *k_tab)
{
    const vulong step = WIDEN(LOAD_LANES(work_item(), k_tab)) * CLASS_COUNT;
    const vulong k0 = (k_base.lo & 0xFFFFFFFFUL) + LO(step);
    const vulong k1 = (k_base.lo >> 32) + HI(step) + HI(k0);
    const lanes3 k = {NARROW(k0), NARROW(k1), NARROW((ulong)k_base.hi + HI(k1))};
    return k;
}

// q = 2 * k * exp + 1 (the kernel's range keeps it below 2^96).
lanes3 candidate_q(lanes3 k, uint exp)
{
    const vulong m0 = WIDEN(k.d0) * exp;
    const vulong m1 = WIDEN(k.d1) * exp + HI(m0);
    const vulong m2 = WIDEN(k.d2) * exp + HI(m1);
    const lanes3 q = {(NARROW(m0) << 1) | 1, (NARROW(m1) << 1) | NARROW(LO(m0) >> 31),
                      (NARROW(m2) << 1) | NARROW(LO(m1) >> 31)};
    return q;
}

modulus make_modulus(lanes3 q)
{
    modulus m;
    m.q = q;
    // Newton's iteration for 1/q mod 2^32; 3q XOR 2 is already right in its low five bits.
    vuint x = (q.d0 * 3) ^ 2;
    x *= 2 - q.d0 * x;
    x *= 2 - q.d0 * x;
    x *= 2 - q.d0 * x;
    m.inverse = -x;
#if WORDS_IN_32BIT_LANES
    m.wide_q0 = WIDEN(q.d0);
    m.wide_q1 = WIDEN(q.d1);
    m.wide_q2 = WIDEN(q.d2);
#endif
    m.reciprocal =
        1.0f / ((TO_FLOAT(q.d2) * 0x1p32f + TO_FLOAT(q.d1)) * 0x1p32f + TO_FLOAT(q.d0));
    return m;
}

// The 16 bits of a uniform x from its leading one bit down: x = bits 2^shift + rest with
// 0 <= rest < 2^shift where shift is positive, exactly x = bits 2^shift otherwise.
typedef struct { uint bits; int shift; } leading_bits;

leading_bits leading16(ulong x)
{
    // x | 1 has the leading bits of any x > 0 and is never 0, so that the count is one scalar
    // instruction on GCN, where a count that must give 64 for 0 takes the vector unit.
    const uint zeros = (uint)clz(x | 1);
    const leading_bits r = {(uint)((x << zeros) >> 48), 48 - (int)zeros};
    return r;
}

// x / 17 for x < 69632 with a 32-bit product: a division by a constant needs the high word of
// a product, which GCN parts before gfx9 have only on the vector unit.
uint div17(uint x)
{
    return (x * 61681u) >> 20;
}

// r * 2^w mod q for 0 <= r < 2q and 1 <= w <= START_STEP_BITS, again in [0, 2q).
// The quotient estimate, lowered by one half, is the true quotient or one less.
lanes3 times_pow2_mod(lanes3 r, uint w, modulus m)
{
    const vuint t0 = r.d0 << w;
    const vuint t1 = (r.d1 << w) | (r.d0 >> (32 - w));
    const vuint t2 = (r.d2 << w) | (r.d1 >> (32 - w));
    const vuint t3 = r.d2 >> (32 - w);
    const vfloat t = ((TO_FLOAT(t3) * 0x1p32f + TO_FLOAT(t2)) * 0x1p32f + TO_FLOAT(t1)) * 0x1p32f +
                     TO_FLOAT(t0);
    const vulong quotient = WIDEN(TRUNCATE_FLOAT(t * m.reciprocal - 0.5f));
    const vulong p0 = quotient * WIDE_Q(m, 0);
    const vulong p1 = quotient * WIDE_Q(m, 1);
    const vulong p2 = quotient * WIDE_Q(m, 2);
    // Each column is biased by 4 * 2^32 so that it stays non-negative; the borrow into the
    // next column is then 4 - (column >> 32).
    const ulong bias = 4UL << 32;
    const vulong s0 = WIDEN(t0) + bias - LO(p0);
    const vulong s1 = WIDEN(t1) + (bias - 4) + HI(s0) - LO(p1) - HI(p0);
    const vulong s2 = WIDEN(t2) + (bias - 4) + HI(s1) - LO(p2) - HI(p1);
    // The result is below 2q < 2^95, so its limb 3 is zero.
    const lanes3 out = {NARROW(s0), NARROW(s1), NARROW(s2)};
    return out;
}

// 2^e mod q in [0, 2q), for e >= e0 and 2^e0 <= q in every lane.
lanes3 pow2_mod(uint e, uint e0, modulus m)
{
    lanes3 r = {(vuint)(e0 < 32 ? 1u << e0 : 0u),
                (vuint)(e0 >= 32 && e0 < 64 ? 1u << (e0 - 32) : 0u),
                (vuint)(e0 >= 64 ? 1u << (e0 - 64) : 0u)};
    uint left = e - e0;
    // left, the starting power of an exponent plan, is far below 2^16.
    uint w = left - div17(left) * START_STEP_BITS;
    if (w == 0) w = START_STEP_BITS;
    while (left > 0) {
        r = times_pow2_mod(r, w, m);
        left -= w;
        w = START_STEP_BITS;
    }
    return r;
}

// How the exponent is split: the core starts from 2^(start + limb bits) mod q, then squares
// once per bit of tail, from bit tail_bits - 1 down, doubling where the bit is one.
typedef struct {
    uint start;
    uint e0;
    uint tail_bits;
    ulong tail;
} exponent_plan;

// The leading part of ln2b to start from is the one with the least work: each bit dropped from
// it costs a squaring, each 17 bits of starting power a step.
ALWAYS_INLINE exponent_plan plan_exponent(batch_args a, uint limb_bits, uint squaring_cost,
                                   uint step_cost)
{
    exponent_plan plan;
    // The batch's first k has the smallest q, and 2 k exp with k and exp cut to their leading
    // 16 bits is at most q, so 2^e0 <= q in every lane (e0 = 0 for k = 0, q = 1). Counts and
    // shifts only, which stay on a GCN scalar unit: a product's high word, which q_first would
    // need, is a vector instruction before gfx9, and it would take the plan, the loops' control
    // and the exponent's bits with it. The clamp only matters for a q outside the core's range,
    // where it keeps the number of steps bounded.
    // k_top, k's bits from bit k_shift up, fits 64 bits; a shift count is taken modulo 64, so
    // a zero top word shifts in nothing.
    const uint k_shift = 32 - clz(a.k_base.hi);
    const leading_bits k_lead =
        leading16((a.k_base.lo >> k_shift) | ((ulong)a.k_base.hi << (64 - k_shift)));
    const leading_bits exp_lead = leading16(a.exp);
    const uint lead = k_lead.bits * exp_lead.bits;
    plan.e0 = min(lead == 0 ? 0u
                            : (uint)(32 - (int)clz(lead) + k_lead.shift + exp_lead.shift) + k_shift,
                  limb_bits - 1);
    const uint ln2b_bits = 32 - clz(a.ln2b);
    uint best_cost = 0xFFFFFFFFu;
    uint best_drop = 0;
    for (uint drop = 0; drop < ln2b_bits; drop++) {
        const uint start = a.ln2b >> drop;
        // Past 2^16 bits of starting power a plan costs more than dropping every bit would.
        const uint steps = div17(min(start + limb_bits - plan.e0 + START_STEP_BITS - 1, 65535u));
        const uint cost = drop * squaring_cost + steps * step_cost;
        if (cost < best_cost) {
            best_cost = cost;
            best_drop = drop;
        }
    }
    plan.start = a.ln2b >> best_drop;
    plan.tail_bits = best_drop + a.shiftcount;
    plan.tail = ((ulong)(a.ln2b & ((1u << best_drop) - 1)) << a.shiftcount) |
                ((ulong)a.exp & (((ulong)1 << a.shiftcount) - 1));
    return plan;
}

// Word-by-word Montgomery arithmetic: each step adds f * q, f = t0 * (-1/q) mod 2^32, to clear
// the lowest word, every product taking the word above and the carry from below as addends;
// (2^32 - 1)^2 + 2 (2^32 - 1) < 2^64 keeps each such sum in 64 bits.

// A step of the reduction by 2^96 on words w0 .. w3 and the carry into w3: adds f q, f = w0 (-1/q) mod 2^32, which
// clears w0, and gives the words above w0 and the carry beyond w3.
typedef struct { word d1, d2, d3; vulong carry; } redc3_step;

ALWAYS_INLINE redc3_step reduce3_step(word w0, word w1, word w2, word w3, vulong carry, modulus m)
{
    const vulong f = FROM_WORD(TO_WORD(FROM_WORD(w0) * WIDEN(m.inverse)));
    vulong u = f * WIDE_Q(m, 0) + FROM_WORD(w0);
    u = f * WIDE_Q(m, 1) + FROM_WORD(w1) + HI(u);
    const word d1 = TO_WORD(u);
    u = f * WIDE_Q(m, 2) + FROM_WORD(w2) + HI(u);
    const vulong v = FROM_WORD(w3) + HI(u) + carry;
    const redc3_step r = {d1, TO_WORD(u), TO_WORD(v), HI(v)};
    return r;
}

// Montgomery reduction by 2^96 of t < 2^190: (t + M q) / 2^96 for the M < 2^96 that makes the
// sum a multiple of 2^96; below 2q for t < 16q^2 when 16q < 2^96, at most q for t < q.
ALWAYS_INLINE state3 redc3(state6 t, modulus m)
{
    const redc3_step a = reduce3_step(t.d0, t.d1, t.d2, t.d3, (vulong)0, m);
    const redc3_step b = reduce3_step(a.d1, a.d2, a.d3, t.d4, a.carry, m);
    const vulong f = FROM_WORD(TO_WORD(FROM_WORD(b.d1) * WIDEN(m.inverse)));
    vulong u = f * WIDE_Q(m, 0) + FROM_WORD(b.d1);
    u = f * WIDE_Q(m, 1) + FROM_WORD(b.d2) + HI(u);
    const word r0 = TO_WORD(u);
    u = f * WIDE_Q(m, 2) + FROM_WORD(b.d3) + HI(u);
    // The result is below 2^96, so its top word takes the last carries without overflow.
    const state3 r = {r0, TO_WORD(u), t.d5 + TO_WORD(HI(u)) + TO_WORD(b.carry)};
    return r;
}

// a^2 / 2^96 mod q for a in [0, 4q), in [0, 2q): a^2 < 16q^2 and 16q < 2^96 keep it there.
ALWAYS_INLINE state3 square3(state3 a, modulus m)
{
    const vulong a0 = FROM_WORD(a.d0), a1 = FROM_WORD(a.d1), a2 = FROM_WORD(a.d2);
    // The cross products a0 a1 + a0 a2 2^32 + a1 a2 2^64 in words from 2^32 up (x1 .. x4), then
    // doubled; a2 < 2^30 keeps the doubled top word below 2^32.
    const vulong p01 = a0 * a1;
    const vulong p02 = a0 * a2 + HI(p01);
    const vulong p12 = a1 * a2 + HI(p02);
    const word x1 = TO_WORD(p01), x2 = TO_WORD(p02), x3 = TO_WORD(p12), x4 = TO_WORD(HI(p12));
    // Plus the squares of the words.
    const vulong s0 = a0 * a0;
    const vulong c1 = HI(s0) + FROM_WORD(TO_WORD(x1 << 1));
    const vulong s1 = a1 * a1 + FROM_WORD(SHIFTED_WORD(x2, x1)) + HI(c1);
    const vulong c3 = HI(s1) + FROM_WORD(SHIFTED_WORD(x3, x2));
    const vulong s2 = a2 * a2 + FROM_WORD(SHIFTED_WORD(x4, x3)) + HI(c3);
    const state6 t = {TO_WORD(s0), TO_WORD(c1), TO_WORD(s1), TO_WORD(c3), TO_WORD(s2), TO_WORD(HI(s2))};
    return redc3(t, m);
}

// 2a for a in [0, 2q), in [0, 4q), which the next squaring takes as it is.
ALWAYS_INLINE state3 twice3(state3 a)
{
    const state3 r = {TO_WORD(a.d0 << 1), SHIFTED_WORD(a.d1, a.d0), SHIFTED_WORD(a.d2, a.d1)};
    return r;
}

#if !CPU_FORMS
// The one-limb core keeps values below q < 2^64 in two words.

// r - q where r in [0, 2q) reaches q, else r, for r in three words (the third is 0 or 1).
ALWAYS_INLINE state2 below_q2(vulong r0, vulong r1, vulong r2, modulus m)
{
    const vulong d0 = r0 - WIDE_Q(m, 0);
    const vulong d1 = r1 - WIDE_Q(m, 1) - (d0 >> 63);
    const vulong keep = MASK64(r2 < (d1 >> 63));  // r < q
    const state2 r = {TO_WORD((r0 & keep) | (d0 & ~keep)), TO_WORD((r1 & keep) | (d1 & ~keep))};
    return r;
}

// Montgomery reduction by 2^64 of t < q 2^64 in four words, then below q: (t + M q) / 2^64 is
// below 2q, and at most q for t < q.
ALWAYS_INLINE state2 redc2(vulong t0, vulong t1, vulong t2, vulong t3, modulus m)
{
    const vulong q0 = WIDE_Q(m, 0), q1 = WIDE_Q(m, 1);
    const vulong inverse = WIDEN(m.inverse);
    vulong f = FROM_WORD(TO_WORD(t0 * inverse));
    vulong u = f * q0 + t0;
    u = f * q1 + t1 + HI(u);
    const word a1 = TO_WORD(u);
    vulong v = t2 + HI(u);
    const word a2 = TO_WORD(v);
    f = FROM_WORD(TO_WORD(FROM_WORD(a1) * inverse));
    u = f * q0 + FROM_WORD(a1);
    u = f * q1 + FROM_WORD(a2) + HI(u);
    v = t3 + HI(u) + HI(v);
    return below_q2(FROM_WORD(TO_WORD(u)), FROM_WORD(TO_WORD(v)), HI(v), m);
}

// a^2 / 2^64 mod q for a in [0, q), in [0, q).
ALWAYS_INLINE state2 square2(state2 a, modulus m)
{
    const vulong a0 = FROM_WORD(a.d0), a1 = FROM_WORD(a.d1);
    const vulong p01 = a0 * a1;
    const word x1 = TO_WORD(p01), x2 = TO_WORD(HI(p01));
    const vulong s0 = a0 * a0;
    const vulong c1 = HI(s0) + FROM_WORD(TO_WORD(x1 << 1));
    const vulong s1 = a1 * a1 + FROM_WORD(SHIFTED_WORD(x2, x1)) + HI(c1);
    return redc2(FROM_WORD(TO_WORD(s0)), FROM_WORD(TO_WORD(c1)), FROM_WORD(TO_WORD(s1)),
                 HI(s1) + FROM_WORD(x2 >> 31), m);
}

// 2a mod q for a in [0, q).
ALWAYS_INLINE state2 twice2(state2 a, modulus m)
{
    return below_q2(FROM_WORD(TO_WORD(a.d0 << 1)), FROM_WORD(SHIFTED_WORD(a.d1, a.d0)),
                    FROM_WORD(a.d1 >> 31), m);
}
#else
// On a CPU the one-limb core keeps values below q < 2^64 in one 64-bit limb: the high half of
// a 64x64-bit product is one instruction there, against three 32-bit products on a GPU.

// The high half of a 64x64-bit product, lane by lane, in 256-bit pieces like the other built-ins.
#if VECTOR_SIZE <= 4
#define MUL_HI64(a, b) mul_hi((a), (b))
#elif VECTOR_SIZE == 8
#define MUL_HI64(a, b) ((ulong8)(mul_hi((a).lo, (b).lo), mul_hi((a).hi, (b).hi)))
#else
#define MUL_HI64(a, b)                                                             \
    ((ulong16)(mul_hi((a).lo.lo, (b).lo.lo), mul_hi((a).lo.hi, (b).lo.hi),       \
               mul_hi((a).hi.lo, (b).hi.lo), mul_hi((a).hi.hi, (b).hi.hi)))
#endif

typedef struct { vulong q, inverse; } modulus64;  // with -1/q mod 2^64
typedef struct { vulong v; } lanes64;

ALWAYS_INLINE modulus64 make_modulus64(modulus m)
{
    modulus64 m64;
    m64.q = WIDEN(m.q.d0) | (WIDEN(m.q.d1) << 32);
    // One Newton step takes 1/q from 32 to 64 bits.
    const vulong x = WIDEN(0 - m.inverse);
    m64.inverse = 0 - x * (2 - m64.q * x);
    return m64;
}

// a^2 / 2^64 mod q for a in [0, q), in [0, q). A Montgomery step gives hi + fh + c with
// hi, fh < q and c <= 1, below 2q but possibly above 2^64; as hi - t with t = q - fh - c it
// needs no 65th bit: the result is hi - t, plus q where hi < t.
ALWAYS_INLINE lanes64 square64(lanes64 a, modulus64 m)
{
    const vulong lo = a.v * a.v;
    const vulong hi = MUL_HI64(a.v, a.v);
    const vulong f = lo * m.inverse;
    // lo + f q is 0 mod 2^64 and carries 1 into the high word unless lo is 0.
    const vulong t = m.q - MUL_HI64(f, m.q) + MASK64(lo != 0);
    const lanes64 r = {hi - t + (m.q & MASK64(hi < t))};
    return r;
}

// 2a mod q for a in [0, q), as a - (q - a).
ALWAYS_INLINE lanes64 twice64(lanes64 a, modulus64 m)
{
    const vulong t = m.q - a.v;
    const lanes64 r = {a.v - t + (m.q & MASK64(a.v < t))};
    return r;
}
#endif

// Bits [first, first + width) of q, width <= 32.
uint factor_limb(uint q0, uint q1, uint q2, uint first, uint width)
{
    const ulong low = ((ulong)q1 << 32) | q0;
    ulong bits;
    if (first >= 64) bits = (ulong)q2 >> (first - 64);
    else if (first == 0) bits = low;
    else bits = (low >> first) | ((ulong)q2 << (64 - first));
    return (uint)(bits & (((ulong)1 << width) - 1));
}

// Whether q fits the three limbs of the reported factor (72, 90 or 96 bits).
bool fits_factor_limbs(uint q2, uint limb_bits)
{
    const uint total = 3 * limb_bits;
    return total >= 96 || ((ulong)q2 >> (total - 64)) == 0;
}

// Counts every factor in RES[0] and stores the first ten, most significant limb first.
void report_factors(lanes3 residue, lanes3 q, uint limb_bits, __global uint *RES)
{
    if (!ANY((residue.d0 == 1) & (residue.d1 == 0) & (residue.d2 == 0))) return;
    uint r0[VECTOR_SIZE], r1[VECTOR_SIZE], r2[VECTOR_SIZE];
    uint f0[VECTOR_SIZE], f1[VECTOR_SIZE], f2[VECTOR_SIZE];
    STORE_LANES(residue.d0, r0);
    STORE_LANES(residue.d1, r1);
    STORE_LANES(residue.d2, r2);
    STORE_LANES(q.d0, f0);
    STORE_LANES(q.d1, f1);
    STORE_LANES(q.d2, f2);
    for (uint lane = 0; lane < VECTOR_SIZE; lane++) {
        if (r0[lane] != 1 || r1[lane] != 0 || r2[lane] != 0) continue;
        if (!fits_factor_limbs(f2[lane], limb_bits)) continue;
        const uint slot = atomic_inc(&RES[0]);
        if (slot >= MAX_REPORTED_FACTORS) continue;
        RES[1 + 3 * slot] = factor_limb(f0[lane], f1[lane], f2[lane], 2 * limb_bits, limb_bits);
        RES[2 + 3 * slot] = factor_limb(f0[lane], f1[lane], f2[lane], limb_bits, limb_bits);
        RES[3 + 3 * slot] = factor_limb(f0[lane], f1[lane], f2[lane], 0, limb_bits);
    }
}

// Stores the residues of the work item's candidates, three words each, least significant first.
void store_residues(lanes3 residue, __global uint *residues)
{
    uint r0[VECTOR_SIZE], r1[VECTOR_SIZE], r2[VECTOR_SIZE];
    STORE_LANES(residue.d0, r0);
    STORE_LANES(residue.d1, r1);
    STORE_LANES(residue.d2, r2);
    const uint first = work_item() * VECTOR_SIZE;
    for (uint lane = 0; lane < VECTOR_SIZE; lane++) {
        residues[3 * (first + lane)] = r0[lane];
        residues[3 * (first + lane) + 1] = r1[lane];
        residues[3 * (first + lane) + 2] = r2[lane];
    }
}

// The last reduction gives a value up to q, and q itself only where 2^exp == 0 (mod q),
// that is for q = 1 (k = 0); this maps it to 0 so that q = 1 is never reported.
lanes3 below_q(lanes3 r, lanes3 q)
{
    const vulong difference = WIDEN((r.d0 ^ q.d0) | (r.d1 ^ q.d1) | (r.d2 ^ q.d2));
    const vuint keep = NARROW(((difference - 1) >> 63) - 1);  // all ones unless r == q
    const lanes3 out = {r.d0 & keep, r.d1 & keep, r.d2 & keep};
    return out;
}

// 2^exp mod q for q < 2^92 in three 32-bit words.
ALWAYS_INLINE void test_candidates96(batch_args a, __global const uint *k_tab, __global uint *RES,
                                     __global uint *residues)
{
    const modulus m = make_modulus(candidate_q(candidate_k(a.k_base, k_tab), a.exp));
    const exponent_plan plan = plan_exponent(a, 96, SQUARING_COST96, STEP_COST96);
    const lanes3 start = pow2_mod(plan.start + 96, plan.e0, m);
    state3 x = {TO_WORD(WIDEN(start.d0)), TO_WORD(WIDEN(start.d1)), TO_WORD(WIDEN(start.d2))};
    for (uint i = plan.tail_bits; i-- > 0;) {
        x = square3(x, m);
        if ((plan.tail >> i) & 1) x = twice3(x);
    }
    const state6 t = {x.d0, x.d1, x.d2, (word)0, (word)0, (word)0};
    const state3 r = redc3(t, m);
    const lanes3 residue = below_q(
        (lanes3){NARROW(FROM_WORD(r.d0)), NARROW(FROM_WORD(r.d1)), NARROW(FROM_WORD(r.d2))}, m.q);
    if (residues) store_residues(residue, residues);
    report_factors(residue, m.q, a.factor_limb_bits, RES);
}

// 2^exp mod q in two 32-bit words; residues, when not null, receives every residue. A work item
// with a q of 2^64 or more, which only the overshoot of a range's last full batch reaches, runs
// on three limbs instead, so that it is exact too.
ALWAYS_INLINE void test_candidates64(batch_args a, __global const uint *k_tab, __global uint *RES,
                                     __global uint *residues)
{
    const lanes3 q = candidate_q(candidate_k(a.k_base, k_tab), a.exp);
    if (ANY(q.d2 != 0)) {
        test_candidates96(a, k_tab, RES, residues);
        return;
    }
    // Every lane's q is below 2^64 here; a literal top word lets the compiler drop it.
    const modulus m = make_modulus((lanes3){q.d0, q.d1, (vuint)0});
    const exponent_plan plan = plan_exponent(a, 64, SQUARING_COST64, STEP_COST64);
    const lanes3 start = pow2_mod(plan.start + 64, plan.e0, m);
#if !CPU_FORMS
    state2 x = below_q2(WIDEN(start.d0), WIDEN(start.d1), WIDEN(start.d2), m);
    for (uint i = plan.tail_bits; i-- > 0;) {
        x = square2(x, m);
        if ((plan.tail >> i) & 1) x = twice2(x, m);
    }
    const state2 r = redc2(FROM_WORD(x.d0), FROM_WORD(x.d1), (vulong)0, (vulong)0, m);
    const lanes3 residue =
        below_q((lanes3){NARROW(FROM_WORD(r.d0)), NARROW(FROM_WORD(r.d1)), (vuint)0}, m.q);
#else
    const modulus64 m64 = make_modulus64(m);
    // start is below 2q < 2^65: one subtraction of q where it reaches q.
    const vulong low = WIDEN(start.d0) | (WIDEN(start.d1) << 32);
    lanes64 x = {low - (m64.q & MASK64((WIDEN(start.d2) != 0) | (low >= m64.q)))};
    for (uint i = plan.tail_bits; i-- > 0;) {
        x = square64(x, m64);
        if ((plan.tail >> i) & 1) x = twice64(x, m64);
    }
    // x / 2^64 mod q, at most q.
    const vulong r = MUL_HI64(x.v * m64.inverse, m64.q) - MASK64(x.v != 0);
    const lanes3 residue = below_q((lanes3){NARROW(r), NARROW(r >> 32), (vuint)0}, m.q);
#endif
    if (residues) store_residues(residue, residues);
    report_factors(residue, m.q, a.factor_limb_bits, RES);
}

// Decoding of each family's argument layouts.
batch_args args32(uint exp, k_base3 k_base, uint shiftcount)
{
    const batch_args a = {exp, k_from_limbs(k_base.limb, 3, 32), exp >> shiftcount, shiftcount, 32};
    return a;
}

batch_args args24(uint exp, k_base3 k_base, uint shiftcount)
{
    const batch_args a = {exp, k_from_limbs(k_base.limb, 3, 24), exp >> shiftcount, shiftcount, 24};
    return a;
}

batch_args args15(uint exp, k_base5 k_base, uint shiftcount)
{
    const batch_args a = {exp, k_from_limbs(k_base.limb, 5, 15), exp >> shiftcount, shiftcount, 30};
    return a;
}

#define NO_RESIDUES ((__global uint *)0)

__kernel void quelto_cl_63(uint exp, k_base3 k_base, __global const uint *k_tab, uint shiftcount,
                           preinit_limbs b_preinit, __global uint *RES)
{
    test_candidates64(args24(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

__kernel void quelto_cl_71(uint exp, k_base3 k_base, __global const uint *k_tab, uint shiftcount,
                           preinit_limbs b_preinit, __global uint *RES)
{
    test_candidates96(args24(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

__kernel void quelto_cl_barrett72(uint exp, k_base3 k_base, __global const uint *k_tab,
                                  uint shiftcount, preinit_limbs b_preinit, __global uint *RES,
                                  int bit_min_63)
{
    test_candidates96(args24(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

__kernel void quelto_cl_barrett79_ns(uint exp, k_base3 k_base, __global const uint *k_tab,
                                     uint shiftcount, preinit_limbs b_preinit, __global uint *RES,
                                     int bit_min_63)
{
    test_candidates96(args32(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

__kernel void quelto_cl_barrett79(uint exp, k_base3 k_base, __global const uint *k_tab,
                                  uint shiftcount, preinit_limbs b_preinit, __global uint *RES,
                                  int bit_min_63)
{
    test_candidates96(args32(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

__kernel void quelto_cl_barrett92(uint exp, k_base3 k_base, __global const uint *k_tab,
                                  uint shiftcount, preinit_limbs b_preinit, __global uint *RES,
                                  int bit_min_63)
{
    test_candidates96(args32(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

__kernel void barrett15_60(uint exp, k_base5 k_base, __global const uint *k_tab, uint shiftcount,
                           preinit_limbs b_in, __global uint *RES, int bit_max)
{
    test_candidates64(args15(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

__kernel void barrett15_75(uint exp, k_base5 k_base, __global const uint *k_tab, uint shiftcount,
                           preinit_limbs b_in, __global uint *RES, int bit_max)
{
    test_candidates96(args15(exp, k_base, shiftcount), k_tab, RES, NO_RESIDUES);
}

// Remainder of hi * 2^64 + lo + w by q, one bit of the dividend at a time.
__kernel void mod_128_64_k(ulong hi, ulong lo, ulong q, float qr, __global uint *RES, int status)
{
    const uint w = work_item();
    if (w >= 16 || q == 0) return;
    const ulong low = lo + w;
    ulong r = (hi + (low < lo ? 1 : 0)) % q;
    for (int bit = 63; bit >= 0; bit--) {
        const ulong top = r >> 63;
        r = (r << 1) | ((low >> bit) & 1);
        if (top != 0 || r >= q) r -= q;
    }
    RES[2 * w] = (uint)r;
    RES[2 * w + 1] = (uint)(r >> 32);
}

#ifdef QUELTO_TEST_RESIDUES
// Test entries: the arguments of the kernel of the same name, then a buffer that receives
// 2^exp mod q of every candidate, three words least significant first. They run the same
// code as the kernels and report factors into RES as well.
__kernel void residue_quelto_cl_63(uint exp, k_base3 k_base, __global const uint *k_tab,
                                   uint shiftcount, preinit_limbs b_preinit, __global uint *RES,
                                   __global uint *residues)
{
    test_candidates64(args24(exp, k_base, shiftcount), k_tab, RES, residues);
}

__kernel void residue_quelto_cl_71(uint exp, k_base3 k_base, __global const uint *k_tab,
                                   uint shiftcount, preinit_limbs b_preinit, __global uint *RES,
                                   __global uint *residues)
{
    test_candidates96(args24(exp, k_base, shiftcount), k_tab, RES, residues);
}

__kernel void residue_quelto_cl_barrett72(uint exp, k_base3 k_base, __global const uint *k_tab,
                                          uint shiftcount, preinit_limbs b_preinit,
                                          __global uint *RES, int bit_min_63,
                                          __global uint *residues)
{
    test_candidates96(args24(exp, k_base, shiftcount), k_tab, RES, residues);
}

__kernel void residue_quelto_cl_barrett79_ns(uint exp, k_base3 k_base, __global const uint *k_tab,
                                             uint shiftcount, preinit_limbs b_preinit,
                                             __global uint *RES, int bit_min_63,
                                             __global uint *residues)
{
    test_candidates96(args32(exp, k_base, shiftcount), k_tab, RES, residues);
}

__kernel void residue_quelto_cl_barrett79(uint exp, k_base3 k_base, __global const uint *k_tab,
                                          uint shiftcount, preinit_limbs b_preinit,
                                          __global uint *RES, int bit_min_63,
                                          __global uint *residues)
{
    test_candidates96(args32(exp, k_base, shiftcount), k_tab, RES, residues);
}

__kernel void residue_quelto_cl_barrett92(uint exp, k_base3 k_base, __global const uint *k_tab,
                                          uint shiftcount, preinit_limbs b_preinit,
                                          __global uint *RES, int bit_min_63,
                                          __global uint *residues)
{
    test_candidates96(args32(exp, k_base, shiftcount), k_tab, RES, residues);
}

__kernel void residue_barrett15_60(uint exp, k_base5 k_base, __global const uint *k_tab,
                                   uint shiftcount, preinit_limbs b_in, __global uint *RES,
                                   int bit_max, __global uint *residues)
{
    test_candidates64(args15(exp, k_base, shiftcount), k_tab, RES, residues);
}

__kernel void residue_barrett15_75(uint exp, k_base5 k_base, __global const uint *k_tab,
                                   uint shiftcount, preinit_limbs b_in, __global uint *RES,
                                   int bit_max, __global uint *residues)
{
    test_candidates96(args15(exp, k_base, shiftcount), k_tab, RES, residues);
}
#endif

/*
 * ======================================================================================
 * Device sieve (built with CL_GPU_SIEVE)
 * ======================================================================================
 * Position i of a class stands for k = k_start + 4620 * i and q = 2 * k * exp + 1; a position
 * survives when no prime of primes[0 .. depth - 1] divides its q. The state of the sieve lives
 * in mult:
 *   mult[0]                    depth, the number of sieve primes (at most 999996)
 *   mult[1]                    exp when the distances are valid for this exponent and depth,
 *                              0 otherwise
 *   mult[2], mult[3]           k of the position the distances count from (low word, high word)
 *   mult[4 + j], j < depth     the distance from the position the distances count from to the
 *                              first position at or after it whose q is divisible by primes[j]
 * The host sets the four control words before quelto_cl_sieve_init (through
 * quelto_sieve_control); no other kernel writes them.
 * savestate: word 0 the advance of the last finished batch in positions (its k advance divided
 * by 4620); word 2 the positions a batch in progress has consumed so far (0: none in progress),
 * word 1 the entries it has filled (all of them when its window held enough: the compaction
 * leaves every batch in progress, for the finishing kernel or, with the class's first batch,
 * quelto_cl_sieve to complete); word 3 the lag of the distances: the current position of the
 * class is savestate[3] positions past the one they count from. The batches sieved by many
 * groups add their advance to the lag instead of moving every distance on; a kernel that sieves
 * alone moves its distances up to date, and the host has all of them moved on before the lag
 * could grow past 2^26.
 *
 * A segment of SIEVE_SEGMENT positions is sieved in local memory, one bit per position (16 KiB on
 * a CPU device, 4 KiB on a GPU, so that several groups share a compute unit).
 * On a GPU the work items clear bits with local atomics, each item taking every n-th prime, dealt
 * so that every lane group gets about as much work (owned_primes); a
 * CPU device (CPU_FORMS) runs the items of a group one after the other on one core, where an
 * atomic costs a locked instruction, so there the first item marks every prime with plain stores
 * and no other item touches the segment until the barrier. In the batches sieved by many groups, the primes
 * longer than a segment mark their hits in a byte per position of the whole window beforehand,
 * one work item per prime, so that no group visits them.
 */
#ifdef CL_GPU_SIEVE

// A GPU keeps many groups of a window in flight on each compute unit (4 KiB of bits each); a CPU
// device runs one group at a time per core, where longer segments visit fewer primes per position.
#if CPU_FORMS
#define SIEVE_SEGMENT 131072u
#else
#define SIEVE_SEGMENT 32768u
#endif
#define SIEVE_SEGMENT_WORDS (SIEVE_SEGMENT / 32u)
#define SIEVE_STRIDE_LIMIT 1024u
#define SIEVE_GROUP_MAX 256u
#define SIEVE_CONTROL_WORDS 4u

// x mod p for x < 2^28: the quotient from single precision is off by at most a few units.
static uint small_mod(uint x, uint p)
{
    int r = (int)(x - (uint)((float)x / (float)p) * p);
    while (r < 0) r += (int)p;
    while (r >= (int)p) r -= (int)p;
    return (uint)r;
}

// (off - distance) mod p for off < p: the distance of the next hit from a position further on.
static uint sieve_shift(uint off, uint distance, uint p)
{
    const uint r = small_mod(distance, p);
    return off >= r ? off - r : off + p - r;
}

// Lanes that a GPU runs in lockstep at the least (a warp, half a GCN wave).
#define SIEVE_LANE_GROUP 32u

// The sieve primes first <= j < count that work item lid marks, as (first, end, step). A prime's
// work falls with its size, so on a GPU consecutive primes go to different lane groups: lane b
// of group a takes the primes first + b * groups + a + i * size, and every group gets every
// groups-th prime, about as much work as any other, instead of the first group getting the
// smallest primes.
static uint3 owned_primes(uint first, uint count)
{
    const uint lid = (uint)get_local_id(0);
#if CPU_FORMS
    return lid == 0u ? (uint3)(first, count, 1u) : (uint3)(count, count, 1u);
#else
    const uint size = (uint)get_local_size(0);
    if (size % SIEVE_LANE_GROUP != 0u) return (uint3)(first + lid, count, size);
    const uint groups = size / SIEVE_LANE_GROUP;
    return (uint3)(first + lid % SIEVE_LANE_GROUP * groups + lid / SIEVE_LANE_GROUP, count, size);
#endif
}

// The primes below SIEVE_PATTERN_LIMIT hit a word more than once and take the most work of all,
// more than a lane group's share for 13 alone: on a GPU every item clears their hits in its own
// words instead (word-parallel, without atomics). The number of them among the first count
// sieve primes.
#if CPU_FORMS
#define SIEVE_PATTERN_LIMIT 0u
#else
#define SIEVE_PATTERN_LIMIT 64u
#endif
static uint pattern_primes(__global const uint *primes, uint count)
{
    uint n = 0;
    while (n < count && primes[n] < SIEVE_PATTERN_LIMIT) n++;
    return n;
}

// Clears in the item's own words [w.x, w.y) of the segment the hits of the first `patterns`
// primes, whose first hit in the segment lies `pending + start` positions before mult[j] counts.
static void clear_patterns(__local uint *segment, uint2 w, __global const uint *primes, __global const uint *mult,
                           uint patterns, uint distance)
{
    for (uint j = 0; j < patterns; j++) {
        const uint p = primes[j];
        const uint o = sieve_shift(mult[j], distance, p);
        // The first hit at or after the item's first word.
        uint bit = o + p - small_mod(32u * w.x, p);
        if (bit >= p) bit -= p;
        for (uint word = w.x; word < w.y; word++) {
            uint keep = 0xFFFFFFFFu;
            for (; bit < 32u; bit += p) keep &= ~(1u << bit);
            segment[word] &= keep;
            bit -= 32u;
        }
    }
}

static void clear_bits(__local uint *segment, uint word, uint keep)
{
#if CPU_FORMS
    segment[word] &= keep;
#else
    atomic_and(&segment[word], keep);
#endif
}

// Clears the positions o, o + p, ... of the segment, for o < p, and returns the first one past
// it. A prime below SIEVE_STRIDE_LIMIT hits a word several times, which would make every store
// wait for the one before; it clears one bit number at a time instead, in every p-th word, since
// the hits o + t p + 32 p m share their bit number for each t. A prime longer than the segment
// hits it at most once.
static uint mark_prime(__local uint *segment, uint o, uint p)
{
    if (p < SIEVE_STRIDE_LIMIT) {
        for (uint t = 0; t < 32u; t++) {
            const uint bit = o + t * p;
            const uint keep = ~(1u << (bit & 31u));
            for (uint word = bit >> 5; word < SIEVE_SEGMENT_WORDS; word += p) clear_bits(segment, word, keep);
        }
        return o + (SIEVE_SEGMENT - o + p - 1u) / p * p;
    }
    if (p < SIEVE_SEGMENT) {
        for (; o < SIEVE_SEGMENT; o += p) clear_bits(segment, o >> 5, ~(1u << (o & 31u)));
        return o;
    }
    if (o < SIEVE_SEGMENT) {
        clear_bits(segment, o >> 5, ~(1u << (o & 31u)));
        o += p;
    }
    return o;
}

// x with a * x = 1 (mod m), for 0 < a < m and gcd(a, m) = 1.
static uint sieve_inverse(uint a, uint m)
{
    int r0 = (int)m, r1 = (int)a, x0 = 0, x1 = 1;
    while (r1 > 1) {
        const int quotient = r0 / r1;
        const int r2 = r0 - quotient * r1;
        const int x2 = x0 - quotient * x1;
        r0 = r1;
        r1 = r2;
        x0 = x1;
        x1 = x2;
    }
    return (uint)(x1 < 0 ? x1 + (int)m : x1);
}

// The inverse of 4620 modulo a prime p >= 13 from the inverse of p modulo 4620, which needs
// only small numbers: with t = -p^-1 mod 4620, 1 + t * p is a multiple of 4620. Every unit u
// modulo 4620 = 4 * 3 * 5 * 7 * 11 has u^60 = 1 (60 = lcm(2, 2, 4, 6, 10)), so p^-1 = p^59.
static uint sieve_inverse_4620(uint p)
{
    const uint u = p % 4620u;
    const uint u2 = u * u % 4620u;
    const uint u3 = u2 * u % 4620u;
    const uint u6 = u3 * u3 % 4620u;
    const uint u7 = u6 * u % 4620u;
    const uint u14 = u7 * u7 % 4620u;
    const uint u28 = u14 * u14 % 4620u;
    const uint u29 = u28 * u % 4620u;
    const uint u59 = u29 * u29 % 4620u * u % 4620u;
    const uint t = (4620u - u59) % 4620u;
    return (uint)((1ul + (ulong)t * p) / 4620ul);
}

static uint popcount32(uint v)
{
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return (v * 0x01010101u) >> 24;
}

// Word w of the long primes' window bytes as bits, bit b = position 32 w + b alive; the bytes
// are made alive again for the next batch.
static uint take_large_hits(__global uint *bytes, uint w)
{
    uint bits = 0;
    for (uint t = 0; t < 8u; t++) {
        const uint v = bytes[8u * w + t];
        bytes[8u * w + t] = 0x01010101u;
        bits |= ((v & 1u) | ((v >> 7) & 2u) | ((v >> 14) & 4u) | ((v >> 21) & 8u)) << (4u * t);
    }
    return bits;
}

// The words of the segment that work item lid owns, contiguous so that its survivors come in order.
static uint2 owned_words(void)
{
    const uint chunk = (SIEVE_SEGMENT_WORDS + (uint)get_local_size(0) - 1u) / (uint)get_local_size(0);
    const uint first = min((uint)get_local_id(0) * chunk, SIEVE_SEGMENT_WORDS);
    return (uint2)(first, min(first + chunk, SIEVE_SEGMENT_WORDS));
}

// Every position alive, each item on its own words.
static void segment_fill(__local uint *segment)
{
    const uint2 words = owned_words();
    for (uint w = words.x; w < words.y; w++) segment[w] = 0xFFFFFFFFu;
}

// Exclusive prefix sum of one value per work item; every item gets its start, the total in
// totals[0] after the call.
static uint group_exclusive_scan(uint value, __local uint *scan, __local uint *total)
{
    const uint lid = (uint)get_local_id(0);
    const uint n = (uint)get_local_size(0);
    __local uint *from = scan;
    __local uint *to = scan + SIEVE_GROUP_MAX;
    from[lid] = value;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint step = 1; step < n; step *= 2u) {
        to[lid] = lid >= step ? from[lid] + from[lid - step] : from[lid];
        barrier(CLK_LOCAL_MEM_FENCE);
        __local uint *swap = from;
        from = to;
        to = swap;
    }
    if (lid == n - 1u) *total = from[lid];
    const uint start = from[lid] - value;
    barrier(CLK_LOCAL_MEM_FENCE);
    return start;
}

// Writes the survivors of words [w.x, w.y) (bits from `word_of`) as entries from index `at` on,
// up to `limit`; the entry limit - 1 also records its segment position + 1 in *end. A word that
// cannot reach the limit is written without a check per survivor.
#define WRITE_SURVIVORS(word_of, w, at, limit, ktab, base, end)                       \
    for (uint word = (w).x; word < (w).y && (at) < (limit); word++) {                  \
        uint bits = (word_of);                                                         \
        const uint first_position = (base) + 32u * word;                               \
        if ((at) + 32u < (limit)) {                                                    \
            for (; bits != 0u; bits &= bits - 1u) {                                    \
                (ktab)[(at)++] = first_position + 31u - clz(bits & (0u - bits));       \
            }                                                                          \
        }                                                                              \
        while (bits != 0u && (at) < (limit)) {                                         \
            const uint bit = 31u - clz(bits & (0u - bits));                            \
            bits &= bits - 1u;                                                         \
            const uint position = 32u * word + bit;                                    \
            (ktab)[(at)] = (base) + position;                                          \
            if ((at) == (limit) - 1u) *(end) = position + 1u;                          \
            (at)++;                                                                    \
        }                                                                              \
    }

// One work group fills the batch in ktab up to `size` entries, segment after segment; it
// continues a batch in progress, and with start_new also starts a fresh one. `pending` is the
// lag of the distances in mult behind the batch's start (savestate[3], or 0 when the caller
// has just moved them on); the group brings its own primes' distances up to date first.
static void fill_batch(__global uint *ktab, __global const uint *primes, __global uint *mult, uint size,
                       __global uint *savestate, int start_new, uint pending, __local uint *segment,
                       __local uint *scan, __local uint *shared)
{
    const uint lid = (uint)get_local_id(0);
    const uint depth = mult[0];
    mult += SIEVE_CONTROL_WORDS;
    uint filled = savestate[1];
    const uint base = savestate[2];
    // Every item has read the save state before the first item can write it.
    barrier(CLK_GLOBAL_MEM_FENCE);
    if (base == 0u && !start_new) {
        if (lid == 0u) savestate[3] = pending;
        return;
    }
    if (filled >= size) {
        if (lid == 0u) {
            savestate[0] = base;
            savestate[1] = 0u;
            savestate[2] = 0u;
            savestate[3] = pending + base;
        }
        return;
    }
    uint consumed = 0;
    const uint2 words = owned_words();
    const uint3 owned = owned_primes(0u, depth);
    for (uint j = owned.x; j < owned.y; j += owned.z) mult[j] = sieve_shift(mult[j], pending + base, primes[j]);
    for (;;) {
        segment_fill(segment);
        barrier(CLK_LOCAL_MEM_FENCE);
        for (uint j = owned.x; j < owned.y; j += owned.z) mult[j] = mark_prime(segment, mult[j], primes[j]) - SIEVE_SEGMENT;
        barrier(CLK_LOCAL_MEM_FENCE);
        uint count = 0;
        for (uint w = words.x; w < words.y; w++) count += popcount32(segment[w]);
        uint at = filled + group_exclusive_scan(count, scan, shared);
        const uint total = shared[0];
        WRITE_SURVIVORS(segment[word], words, at, size, ktab, base + consumed, shared + 1)
        barrier(CLK_LOCAL_MEM_FENCE);
        if (filled + total >= size) break;
        filled += total;
        consumed += SIEVE_SEGMENT;
    }
    // The distances count from the end of the segment; the batch ended inside it.
    const uint end = shared[1];
    for (uint j = owned.x; j < owned.y; j += owned.z) {
        const uint p = primes[j];
        mult[j] = small_mod(mult[j] + SIEVE_SEGMENT - end, p);
    }
    if (lid == 0u) {
        savestate[0] = base + consumed + end;
        savestate[1] = 0u;
        savestate[2] = 0u;
        savestate[3] = 0u;
    }
}

// Prepares the class whose first k is k_min: the distance of every sieve prime's first hit
// from position 0. When mult is valid for this exponent and depth at some other k, a distance
// moves by (k_ref - k_min) / 4620 modulo p; otherwise it is solved from scratch. Any number
// of work groups; every work item takes every P-th prime.
__kernel void quelto_cl_sieve_init(uint exp, ulong k_min, __global const uint *primes, __global uint *mult,
                                   int unused)
{
    const uint items = (uint)(get_global_size(0) * get_global_size(1));
    const uint item = (uint)(get_global_id(1) * get_global_size(0) + get_global_id(0));
    const uint depth = mult[0];
    const int incremental = mult[1] == exp;
    const ulong k_ref = (ulong)mult[2] | ((ulong)mult[3] << 32);
    mult += SIEVE_CONTROL_WORDS;
    for (uint j = item; j < depth; j += items) {
        const uint p = primes[j];
        if (incremental) {
            const uint forward = k_ref >= k_min ? (uint)((k_ref - k_min) % p) : (p - (uint)((k_min - k_ref) % p)) % p;
            mult[j] = (uint)((mult[j] + (ulong)forward * sieve_inverse_4620(p)) % p);
        } else {
            // Position i is hit when 9240 exp i = -(2 exp k_min + 1) (mod p).
            const uint step = (uint)((9240ul * exp) % p);
            const uint q0 = (uint)(((ulong)(exp % p) * (uint)(k_min % p) * 2ul + 1ul) % p);
            mult[j] = (uint)((ulong)((p - q0) % p) * sieve_inverse(step, p) % p);
        }
    }
}

// Fills ktab with `size` survivors from the current position on and advances the class; the
// first work group does the work (with at least 256 work items per group, the usual launch,
// it is the only one).
__kernel void quelto_cl_sieve(__global uint *ktab, __global const uint *primes, __global uint *mult, uint size,
                              __global uint *savestate)
{
    __local uint segment[SIEVE_SEGMENT_WORDS];
    __local uint scan[2u * SIEVE_GROUP_MAX];
    __local uint shared[2];
    if ((uint)get_group_id(0) != 0u || (uint)get_group_id(1) != 0u) return;
    fill_batch(ktab, primes, mult, size, savestate, 1, savestate[3], segment, scan, shared);
}

/*
 * Kernels of the host's sieve driver alone (not part of the contract). A batch is sieved by
 * many work groups at once: quelto_sieve_large marks the hits of the primes longer than a
 * segment in a byte per position of the whole window; quelto_sieve_segments sieves segment g of
 * the window starting at the current position with the shorter primes on top of the long ones'
 * hits, into bits and counts[g] (a group takes `run` segments in a row); quelto_sieve_compact
 * writes the survivors in order (group g after the counts of groups 0 .. g - 1) and leaves the
 * batch in progress in savestate, filled or not; quelto_sieve_finish (or, for the class's first
 * batch, quelto_cl_sieve) completes it; quelto_sieve_advance moves every distance on by the lag;
 * quelto_sieve_control sets the control words of mult; quelto_sieve_layout tells the host the
 * segment length and whether the CPU forms were taken.
 */
__kernel void quelto_sieve_segments(__global const uint *primes, __global const uint *mult, __global uint *bits,
                                    __global uint *counts, uint small_primes, __global uint *large_hits,
                                    uint segments, uint run, __global uint *offsets, __global const uint *savestate)
{
    __local uint segment[SIEVE_SEGMENT_WORDS];
    __local uint scan[2u * SIEVE_GROUP_MAX];
    __local uint shared[1];
    const uint lid = (uint)get_local_id(0);
    const uint depth = mult[0];
    mult += SIEVE_CONTROL_WORDS;
    const uint2 words = owned_words();
    const int large_primes = depth > small_primes;
    const uint patterns = pattern_primes(primes, min(depth, small_primes));
    const uint3 owned = owned_primes(patterns, min(depth, small_primes));
    // A group sieves `run` consecutive segments, carrying each prime's distance from one to the next.
    offsets += (uint)get_group_id(0) * small_primes;
    const uint first = (uint)get_group_id(0) * run;
    const uint pending = savestate[3];
    for (uint g = first; g < min(first + run, segments); g++) {
        // The segment starts from the large primes' hits, whose window bytes are made alive
        // again for the next batch.
        const uint start = g * SIEVE_SEGMENT;
        __global uint *hits = large_hits + start / 4u;
        for (uint w = words.x; w < words.y; w++) segment[w] = large_primes ? take_large_hits(hits, w) : 0xFFFFFFFFu;
        clear_patterns(segment, words, primes, mult, patterns, pending + start);
        barrier(CLK_LOCAL_MEM_FENCE);
        for (uint j = owned.x; j < owned.y; j += owned.z) {
            const uint p = primes[j];
            const uint o = g == first ? sieve_shift(mult[j], pending + start, p) : offsets[j];
            offsets[j] = mark_prime(segment, o, p) - SIEVE_SEGMENT;
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        __global uint *out = bits + g * SIEVE_SEGMENT_WORDS;
        uint count = 0;
        for (uint w = words.x; w < words.y; w++) {
            const uint word = segment[w];
            out[w] = word;
            count += popcount32(word);
        }
        group_exclusive_scan(count, scan, shared);
        if (lid == 0u) counts[g] = shared[0];
    }
}

// The primes from primes[small_primes] on hit a segment at most once: one work item per prime
// marks its hits in the whole window, one byte per position (every store writes 0, so the items
// need no atomics), instead of every group visiting the prime for its one segment.
__kernel void quelto_sieve_large(__global const uint *primes, __global const uint *mult, uint small_primes,
                                 uint window, __global uchar *large_hits, __global const uint *savestate)
{
    const uint j = small_primes + (uint)get_global_id(0);
    if (j >= mult[0]) return;
    const uint p = primes[j];
    for (uint h = sieve_shift(mult[SIEVE_CONTROL_WORDS + j], savestate[3], p); h < window; h += p) large_hits[h] = 0;
}

__kernel void quelto_sieve_compact(__global uint *ktab, __global const uint *bits, __global const uint *counts,
                                   uint size, __global uint *savestate)
{
    __local uint scan[2u * SIEVE_GROUP_MAX];
    __local uint shared[2];
    const uint lid = (uint)get_local_id(0);
    const uint n = (uint)get_local_size(0);
    const uint group = (uint)get_group_id(0);
    const uint groups = (uint)get_num_groups(0);
    uint before = 0;
    for (uint g = lid; g < group; g += n) before += counts[g];
    group_exclusive_scan(before, scan, shared);
    const uint group_start = shared[0];
    if (group_start >= size) return;
    const uint2 words = owned_words();
    __global const uint *in = bits + group * SIEVE_SEGMENT_WORDS;
    uint count = 0;
    for (uint w = words.x; w < words.y; w++) count += popcount32(in[w]);
    uint at = group_start + group_exclusive_scan(count, scan, shared);
    uint end = 0;
    WRITE_SURVIVORS(in[word], words, at, size, ktab, group * SIEVE_SEGMENT, &end)
    // The item that wrote the last entry, or the last item when the window fell short, leaves
    // the batch in progress for the kernel that finishes it: entries filled, positions used.
    if (end != 0u) {
        savestate[1] = size;
        savestate[2] = group * SIEVE_SEGMENT + end;
    }
    if (group == groups - 1u && lid == n - 1u && at < size) {
        savestate[1] = at;
        savestate[2] = groups * SIEVE_SEGMENT;
    }
}

// Moves every distance on by the lag in savestate[3]; the finishing kernel that follows clears the lag.
__kernel void quelto_sieve_advance(__global const uint *primes, __global uint *mult, __global const uint *savestate)
{
    const uint j = (uint)get_global_id(0);
    if (j < mult[0]) {
        mult[SIEVE_CONTROL_WORDS + j] = sieve_shift(mult[SIEVE_CONTROL_WORDS + j], savestate[3], primes[j]);
    }
}

// The distances lag savestate[3] positions behind k, the host's current position; the control
// words name the position they count from, and the save state starts afresh.
__kernel void quelto_sieve_control(__global uint *mult, uint depth, uint valid_exp, ulong k, __global uint *savestate)
{
    const ulong k_ref = k - 4620ul * savestate[3];
    mult[0] = depth;
    mult[1] = valid_exp;
    mult[2] = (uint)k_ref;
    mult[3] = (uint)(k_ref >> 32);
    for (uint i = 0; i < 4u; i++) savestate[i] = 0u;
}

// How the work items of a group share the sieve primes first <= j < count: owners[2 j] counts the
// items that own prime j, owners[2 j + 1] names the last of them; for the tests of the dealing.
__kernel void quelto_sieve_dealing(uint first, uint count, __global uint *owners)
{
    const uint3 owned = owned_primes(first, count);
    for (uint j = owned.x; j < owned.y; j += owned.z) {
        atomic_inc(&owners[2u * j]);
        owners[2u * j + 1u] = (uint)get_local_id(0);
    }
}

// The segment length, and 1 when the file took its forms for a CPU device.
__kernel void quelto_sieve_layout(__global uint *layout)
{
    layout[0] = SIEVE_SEGMENT;
    layout[1] = CPU_FORMS;
}

__kernel void quelto_sieve_finish(__global uint *ktab, __global const uint *primes, __global uint *mult, uint size,
                                  __global uint *savestate, uint settled)
{
    __local uint segment[SIEVE_SEGMENT_WORDS];
    __local uint scan[2u * SIEVE_GROUP_MAX];
    __local uint shared[2];
    fill_batch(ktab, primes, mult, size, savestate, 0, settled ? 0u : savestate[3], segment, scan, shared);
}

#endif
