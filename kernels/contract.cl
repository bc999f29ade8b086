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
 *   QUELTO_TEST_RESIDUES defined only by the test harness: adds one entry residue_<kernel> per
 *                        factoring kernel, with the kernel's arguments and then global uint
 *                        *residues, which receives 2^exp mod q of every candidate.
 * Values shared with the host, from its definitions in common/params.h, which the build writes
 * below this comment: CLASS_COUNT (4620, the step of k within a class), RES_WORDS (32) and
 * RES_MAX_FACTORS (10) of the result buffer, KERNEL_ARG_BYTES (32, the size of b_preinit) and
 * SIEVE_GROUP_MAX (256, the widest group of the sieve kernels).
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
 * The host's sieve driver alone launches the other seven sieve kernels, with the arguments and
 * work sizes of their definitions in the sieve section, which change together with that driver:
 *   quelto_sieve_large      marks the hits of the primes longer than a segment in the window
 *   quelto_sieve_segments   sieves the segments of the window, survivors as bits and counts
 *   quelto_sieve_compact    writes the survivors of the window into ktab in order
 *   quelto_sieve_finish     completes a batch that the window left short
 *   quelto_sieve_advance    moves every distance in mult on by the lag in savestate[3]
 *   quelto_sieve_control    sets the control words of mult and clears savestate
 *   quelto_sieve_layout     stores the positions of one segment and 1 when the CPU forms were taken
 *   quelto_sieve_dealing    tells which item of a group marks each sieve prime (for the tests)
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
 * thin kernel wrappers, one line each in FACTORING_KERNELS, that decode k_base and b_preinit
 * from their family's layout and write factors in their family's limb width.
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
