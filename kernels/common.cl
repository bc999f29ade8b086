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

// The report of factors stores RES_MAX_FACTORS triples after the count.
#if 1 + 3 * RES_MAX_FACTORS > RES_WORDS
#error "RES_WORDS words cannot hold RES_MAX_FACTORS reported factors"
#endif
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
// b_preinit holds up to eight limbs; the host passes KERNEL_ARG_BYTES.
#if KERNEL_ARG_BYTES < 32
#error "KERNEL_ARG_BYTES cannot hold the limbs of b_preinit"
#endif
typedef struct { uint limb[KERNEL_ARG_BYTES / 4]; } preinit_limbs;
