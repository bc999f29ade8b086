// The device sieve's launch geometry; see gpu_sieve_geometry.h.
#include "pipeline/gpu_sieve_geometry.h"

#include <algorithm>
#include <cmath>

#include "common/params.h"
#include "sieve/sieve.h"

namespace {

// The scan arrays of the sieve kernels hold two words per work item of a group (of at most
// SIEVE_GROUP_MAX).
constexpr uint64_t SCAN_WORDS_PER_ITEM = 2;
// The class preparation gives each compute unit up to this many groups.
constexpr uint32_t PREPARE_GROUPS_PER_UNIT = 4;
// When no sieve prime is longer than this many segments, every prime is sieved segment by segment:
// a visit that finds no hit costs a remainder and a compare, and the long primes' pass over the
// window's bytes, its scattered stores and the read of the bytes are skipped. With longer primes
// the pass stays, and visits on top of it would only add work. A GPU's segments are shorter and
// its scattered stores dearer than a CPU's, whose limit was measured on this machine's device.
constexpr uint32_t CPU_VISITED_SEGMENTS = 4;
constexpr uint32_t GPU_VISITED_SEGMENTS = 64;

// The product over (1 - 1/p) of the first depth sieve primes, asked for at one depth at a time.
struct density_cache {
    uint32_t depth = 0;
    double density = 1.0;
};

double survivor_density(uint32_t depth)
{
    static density_cache cache;
    if (depth != cache.depth) {
        cache.density = 1.0;
        for (uint32_t j = 0; j < depth; j++) cache.density *= 1.0 - 1.0 / prime_table_entry(int(j) + FIRST_SIEVE_INDEX);
        cache.depth = depth;
    }
    return cache.density;
}

uint32_t ceil_div(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

uint32_t sieve_small_primes(uint32_t depth, uint32_t positions)
{
    // The primes grow, so the count is found by bisection over the table.
    uint32_t low = 0;
    uint32_t high = depth;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (prime_table_entry(int(middle) + FIRST_SIEVE_INDEX) < positions) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

uint64_t sieve_group_local_memory(uint32_t segment_positions, uint32_t width)
{
    return uint64_t{segment_positions} / 8 + SCAN_WORDS_PER_ITEM * std::max<uint64_t>(width, SIEVE_GROUP_MAX) * 4 + 4;
}

sieve_geometry gpu_sieve_geometry(const sieve_device& device, uint32_t batch_size, uint32_t depth,
                                  double window_scale)
{
    sieve_geometry g{};
    const uint32_t units = std::max(1u, device.compute_units);
    g.width = static_cast<uint32_t>(std::max<uint64_t>(1, std::min(SIEVE_GROUP_MAX, device.group_limit)));
    // A window holds a batch with a wide margin; the rare one that holds fewer is completed by
    // the finishing kernel.
    const double wanted =
        (batch_size + 8.0 * std::sqrt(double(batch_size)) + 256.0) / survivor_density(depth) * window_scale;
    g.segments = std::max(1u, static_cast<uint32_t>(std::ceil(wanted / device.segment_positions)));
    g.run = device.cpu_forms ? ceil_div(g.segments, units) : 1;
    g.segment_groups = ceil_div(g.segments, g.run);
    const uint32_t visited_segments = device.cpu_forms ? CPU_VISITED_SEGMENTS : GPU_VISITED_SEGMENTS;
    const bool all_visited = sieve_small_primes(depth, visited_segments * device.segment_positions) == depth;
    g.small_primes = all_visited ? depth : sieve_small_primes(depth, device.segment_positions);
    const uint32_t large_primes = depth - g.small_primes;
    g.large_groups = large_primes > 0 ? ceil_div(large_primes, g.width) : 0;
    g.prepare_groups = std::max(1u, std::min(ceil_div(depth, g.width), PREPARE_GROUPS_PER_UNIT * units));
    return g;
}
