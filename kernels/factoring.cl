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
        if (slot >= RES_MAX_FACTORS) continue;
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

// Argument 1 of each family and argument 6 of the kernels that take one, as the contract has them.
#define K_BASE_OF_24 k_base3
#define K_BASE_OF_32 k_base3
#define K_BASE_OF_15 k_base5
#define PARAMETER_ARG6 , int bit_level
#define PARAMETER_NO_ARG6

// A factoring kernel's arguments, for its family and with or without argument 6.
#define FACTORING_PARAMETERS(family, arg6)                                                     \
    uint exp, CAT(K_BASE_OF_, family) k_base, __global const uint *k_tab, uint shiftcount,     \
        preinit_limbs b_preinit, __global uint *RES CAT(PARAMETER_, arg6)

// The factoring kernels, one line each: the name, the family (the limb width of k_base), the
// core, and ARG6 or NO_ARG6. Each line makes the kernel below and its test entry
// residue_<name> (with QUELTO_TEST_RESIDUES); the host's kernel table names the kernel too.
#define FACTORING_KERNELS(KERNEL)                                     \
    KERNEL(quelto_cl_63, 24, test_candidates64, NO_ARG6)              \
    KERNEL(quelto_cl_71, 24, test_candidates96, NO_ARG6)              \
    KERNEL(quelto_cl_barrett72, 24, test_candidates96, ARG6)          \
    KERNEL(quelto_cl_barrett79_ns, 32, test_candidates96, ARG6)       \
    KERNEL(quelto_cl_barrett79, 32, test_candidates96, ARG6)          \
    KERNEL(quelto_cl_barrett92, 32, test_candidates96, ARG6)          \
    KERNEL(barrett15_60, 15, test_candidates64, ARG6)                 \
    KERNEL(barrett15_75, 15, test_candidates96, ARG6)

#define FACTORING_KERNEL(name, family, core, arg6)                                  \
    __kernel void name(FACTORING_PARAMETERS(family, arg6))                          \
    {                                                                               \
        core(CAT(args, family)(exp, k_base, shiftcount), k_tab, RES, (__global uint *)0); \
    }
FACTORING_KERNELS(FACTORING_KERNEL)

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
