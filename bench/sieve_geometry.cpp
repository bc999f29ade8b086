// Prints the device sieve's launch geometry that the program would choose for a device described
// on the command line, from the program's own geometry function, for the GPU cost report.
//   sieve_geometry <compute units> <local memory bytes> <group limit> <segment positions>
//                  <cpu forms 0|1> <batch size> <sieve primes>
// One line of key=value pairs.
#include <cstdio>
#include <cstdlib>

#include "pipeline/gpu_sieve_geometry.h"
#include "sieve/sieve.h"

int main(int argc, char** argv)
{
    if (argc != 8) {
        fprintf(stderr,
                "usage: %s <compute units> <local memory bytes> <group limit> <segment positions> <cpu forms 0|1> "
                "<batch size> <sieve primes>\n",
                argv[0]);
        return 2;
    }
    const auto number = [&](int i) { return strtoull(argv[i], nullptr, 10); };
    const sieve_device device{static_cast<uint32_t>(number(1)), number(2), number(3),
                              static_cast<uint32_t>(number(4)), number(5) != 0};
    const uint32_t batch = static_cast<uint32_t>(number(6));
    const uint32_t sieve_primes = static_cast<uint32_t>(number(7));
    if (device.segment_positions == 0 || device.segment_positions % 32 != 0 || sieve_primes < 256 ||
        sieve_primes > 1000000 || batch == 0) {
        fprintf(stderr, "%s: the segment must be a positive multiple of 32, SievePrimes 256 to 1000000\n", argv[0]);
        return 2;
    }
    sieve_setup();
    // The depth counts the sieve primes from 13 on, as the program's does.
    const sieve_geometry g = gpu_sieve_geometry(device, batch, sieve_primes - 4, 1.0);
    const uint64_t local = sieve_group_local_memory(device.segment_positions, g.width);
    printf("width=%u segments=%u run=%u segment_groups=%u small_primes=%u large_groups=%u prepare_groups=%u "
           "group_local_memory=%llu groups_per_unit_by_local_memory=%llu\n",
           g.width, g.segments, g.run, g.segment_groups, g.small_primes, g.large_groups, g.prepare_groups,
           static_cast<unsigned long long>(local), static_cast<unsigned long long>(device.local_memory / local));
    sieve_release();
    return 0;
}
