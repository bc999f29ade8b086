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
