# The parts of the kernel file, in the order in which kernels/join.cmake joins them into the one
# quelto_Kernels.cl that the program reads, with a blank line between two parts.
set(QUELTO_KERNEL_PARTS
    contract.cl
    common.cl
    factoring.cl
    test_entries.cl
    device_sieve.cl)
# Values that the host and the kernels share. Their one definition is the host's in
# common/params.h; join.cmake writes them as macros after the first part, the contract comment.
set(QUELTO_KERNEL_HOST_CONSTANTS
    CLASS_COUNT
    RES_WORDS
    RES_MAX_FACTORS
    KERNEL_ARG_BYTES
    SIEVE_GROUP_MAX)
