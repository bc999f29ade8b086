#include <gtest/gtest.h>

#include "diag/diag.h"
#include "driver/program_state.h"
#include "opencl/opencl.h"

TEST(Perftest, CandidateListsDoubleWithinGridSizeAndStopAtTheDeviceLimit)
{
    struct row {
        uint32_t vector_size;
        uint32_t compute_units;
        uint64_t max_threads_per_block;
        uint64_t max_threads_per_grid;
        uint32_t threads_per_grid_max;
        uint32_t threads_per_grid;
    };
    const row rows[] = {
        // 4 * 15 * 4096 = 245760 doubles twice and stays below GridSize 3
        {4, 15, 4096, 1ULL << 32, 1048576, 983040},
        // doubling may end exactly on GridSize
        {4, 16, 1024, 1ULL << 32, 1048576, 1048576},
        // the device's per-launch limit is the last word
        {4, 15, 4096, 65536, 1048576, 65536},
        // a start above GridSize is not halved
        {16, 64, 256, 1ULL << 32, 131072, 262144},
        // 16 * 64 * 2^21 would not fit 32 bits before the device limit
        {16, 64, 1ULL << 21, 2097152, 2097152, 2097152},
        // without device properties nothing is sized
        {4, 0, 0, 0, 1048576, 0},
    };
    for (const row& r : rows) {
        program_state state{};
        state.vector_size = r.vector_size;
        state.threads_per_grid_max = r.threads_per_grid_max;
        device_properties device{};
        device.compute_units = r.compute_units;
        device.max_threads_per_block = r.max_threads_per_block;
        device.max_threads_per_grid = r.max_threads_per_grid;
        EXPECT_EQ(perftest_threads_per_grid(&state, &device), r.threads_per_grid)
            << r.vector_size << " " << r.compute_units << " " << r.max_threads_per_block;
    }
}
