#ifdef QUELTO_TEST_RESIDUES
// Test entries: the arguments of the kernel of the same name, then a buffer that receives
// 2^exp mod q of every candidate, three words least significant first. They run the same
// code as the kernels and report factors into RES as well.
#define RESIDUE_ENTRY(name, family, core, arg6)                                                \
    __kernel void residue_##name(FACTORING_PARAMETERS(family, arg6), __global uint *residues) \
    {                                                                                          \
        core(CAT(args, family)(exp, k_base, shiftcount), k_tab, RES, residues);               \
    }
FACTORING_KERNELS(RESIDUE_ENTRY)
#endif
