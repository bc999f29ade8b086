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
 * and no other item touches the segment until the barrier. In the batches sieved by many groups,
 * the long primes (from the host's small_primes on: those longer than a segment, unless none is
 * much longer, when every prime is visited segment by segment) mark their hits in a byte per
 * position of the whole window beforehand, one work item per prime, so that no group visits them.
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
// sieve_inverse_4620 and the steps of k below count in classes of 4620.
#if CLASS_COUNT != 4620
#error "the device sieve needs CLASS_COUNT 4620"
#endif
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
 * Kernels of the host's sieve driver alone (the contract names them). A batch is sieved by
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
