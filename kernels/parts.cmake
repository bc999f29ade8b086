# The parts of the kernel file, in the order in which kernels/join.cmake joins them into the one
# quelto_Kernels.cl that the program reads, with a blank line between two parts.
set(QUELTO_KERNEL_PARTS
    contract.cl
    common.cl
    factoring.cl
    test_entries.cl
    device_sieve.cl)
