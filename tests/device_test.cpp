// The device layer: its pure decisions against tables, and the set-up, build, buffers, teardown
// and function test against the real OpenCL device (-d 11, the first platform's first device).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/program_state.h"
#include "opencl/device_layer.h"
#include "tests/capture.h"
#include "tests/device_run.h"

namespace {

// The nine kernels every build needs and the two of the GPU sieve, with the argument lists the
// host binds; only the test kernel does something: it counts its work items in word 0 and
// echoes its scalar arguments in words 1..4.
constexpr char SIEVE_KERNELS[] = R"(
__kernel void quelto_cl_sieve_init(uint exp, ulong k_min, __global uint* primes, __global uint* mult, int unused) {}
__kernel void quelto_cl_sieve(__global uint* ktab, __global uint* primes, __global uint* mult, uint threads,
                              __global uint* savestate) {}
)";
// Only work item 0 writes words 1 to 4, so the echo has no race, while every item adds one to word
// 0 atomically. The casts keep the low 32 bits of each 64-bit argument. The 7 added to res_status
// makes a status of 0 show up as 7, which tells a written word from one still holding 0. The sieve
// kernels stay in their own string, so a test can build a program that lacks them.
constexpr char FACTOR_KERNELS[] = R"(
__kernel void mod_128_64_k(ulong hi, ulong lo, ulong q, float qr, __global uint* RES, int res_status)
{
    atomic_inc(&RES[0]);
    if (get_global_id(0) == 0) {
        RES[1] = (uint)hi;
        RES[2] = (uint)lo;
        RES[3] = (uint)q;
        RES[4] = (uint)(res_status + 7);
    }
}
__kernel void quelto_cl_barrett79_ns(__global uint* RES) {}
__kernel void quelto_cl_71(__global uint* RES) {}
__kernel void quelto_cl_63(__global uint* RES) {}
__kernel void quelto_cl_barrett72(__global uint* RES) {}
__kernel void quelto_cl_barrett79(__global uint* RES) {}
__kernel void quelto_cl_barrett92(__global uint* RES) {}
__kernel void barrett15_60(__global uint* RES) {}
__kernel void barrett15_75(__global uint* RES) {}
)";

// KernelFileFailures expects this text at the very end of the standard error output, and
// FunctionTestGoesOnWithoutWhatFailed looks for it anywhere in that output. Both newlines count in
// either check.
constexpr char NOT_FOUND_MESSAGE[] =
    "\nKernel file \"quelto_Kernels.cl\" not found, it needs to be in the current directory.\n";

// Each test brings its own kernel file and a state record with the settings a start-up leaves.
class DeviceTest : public ::testing::Test {
protected:
    // Runs before each TEST_F body and only prepares settings. No device is opened here, so a test
    // can still change config_ and write its kernel file before it calls captured_init or CLtest.
    void SetUp() override
    {
        // The global kernel_file_path is a bare pointer into this string's buffer.
        // kernel_file_path_ must therefore stay unchanged for the rest of the test, and TearDown
        // has to repoint the global before the fixture and its string are destroyed.
        kernel_file_path_ = scratch_.file("quelto_Kernels.cl");
        kernel_file_path = kernel_file_path_.c_str();
        // StreamBuffersWithoutGpuSieve counts on this 3: it expects k-list buffers at indexes 0 to
        // 2 and none above.
        config_.num_streams = 3;
        config_.vector_size = 4;
        config_.gpu_type = GPU_AUTO;
        config_.sieve_on_gpu = 0;
        config_.small_exp = 0;
        config_.threads_per_grid = 131072;
        config_.threads_per_grid_max = 131072;
    }
    // Runs even when an ASSERT has ended the test body early. Several tests have already called
    // cleanup_CL themselves by then, so this check also requires that cleaning an emptied or
    // half-built session a second time returns 0.
    void TearDown() override
    {
        // The status travels through a member because the lambda captures only `this`. The
        // captured error text is then at hand to explain a non-zero status.
        const auto seen = test::capture([this] { cleanup_status_ = cleanup_CL(session_); });
        EXPECT_EQ(cleanup_status_, 0) << seen.err;
        // Back to a string literal, which outlives the fixture. Without this the global would
        // point into a destroyed string once the test object is gone.
        kernel_file_path = "quelto_Kernels.cl";
    }
    // Has to come before captured_init or CLtest in a test, since the fixture itself puts no
    // kernel file into the scratch directory.
    void write_kernels(const std::string& text) { test::write_whole_file(kernel_file_path_, text); }

    // Returns init_CL's status and leaves what it printed in *seen. A failed start can leave
    // session_ partly filled, so the tests that call this in a loop run cleanup_CL after each
    // attempt.
    int captured_init(int device_number, test::captured_output* seen)
    {
        // Neither 0 nor 1, the two results the tests expect, so a call that never stored its
        // status cannot pass for a success or for an expected failure.
        int result = -1;
        *seen = test::capture([&] { result = init_CL(config_, device_number, session_); });
        return result;
    }

    test::scratch_directory scratch_;
    std::string kernel_file_path_;
    // Declared before session_ and so destroyed after it. A device_session holds a pointer to its
    // settings, which makes this order matter if the members are ever rearranged.
    settings config_{};
    device_session session_;
    int cleanup_status_ = 0;
};

// The result is an index into the vendor list, or -1 when nothing matches. With AMD at indexes 0
// and 2 the answer is 2, because the walk does not stop at the first match.
TEST(PlatformChoice, LastExactAmdVendorWins)
{
    constexpr char amd[] = "Advanced Micro Devices, Inc.";
    struct row {
        std::vector<const char*> vendors;
        int expected;
        const char* why;
    };
    const row rows[] = {
        {{}, -1, "no platforms"},
        {{"The pocl project"}, -1, "only another vendor"},
        {{amd}, 0, "the one AMD platform"},
        {{amd, "NVIDIA Corporation", amd}, 2, "of two AMD platforms the later one"},
        {{amd, "The pocl project"}, 0, "the walk goes on past a match"},
        {{"Advanced Micro Devices, Inc. (beta)"}, -1, "a vendor that only begins with the words"},
        {{"Advanced Micro Devices, Inc"}, -1, "a vendor that is a prefix of the words"},
        {{"advanced micro devices, inc."}, -1, "the comparison is case-sensitive"},
    };
    for (const row& r : rows) {
        // For the row without platforms data() may be a null pointer, so the function has to go by
        // the count of 0 and read no entry.
        EXPECT_EQ(platform_by_vendor(r.vendors.data(), r.vendors.size()), r.expected) << r.why;
    }
}

// From 11 up the tens digit names the platform and the units digit the device, both counted from
// 1. So 25 gives platform index 1 and device index 4. An index of -1 means that the number names
// something beyond the available count.
TEST(PlatformChoice, DeviceNumberNamesPlatformAndDevice)
{
    struct row {
        int device_number;
        size_t platforms;
        size_t devices;
        platform_rule rule;
        // The rows with another rule hold a 0 here that is not compared.
        int platform;  // for PLATFORM_BY_NUMBER
        int device;
    };
    // Platform and device are worked out independently: 35 with two platforms and five devices
    // gives platform -1 but still device 4. A units digit of 0 falls back to device index 0, as
    // the rows for 10 and 20 show.
    const row rows[] = {
        {0, 1, 1, PLATFORM_BY_VENDOR, 0, 0},           // no -d
        {10, 1, 1, PLATFORM_BY_VENDOR, 0, 0},          // -d 10 is the same as no -d
        {3, 1, 1, PLATFORM_BY_VENDOR, 0, -1},          // device 3 of a one-device context
        {3, 1, 3, PLATFORM_BY_VENDOR, 0, 2},
        {11, 1, 1, PLATFORM_BY_NUMBER, 0, 0},          // first platform, first device
        {25, 2, 5, PLATFORM_BY_NUMBER, 1, 4},          // second platform, fifth device
        {20, 2, 4, PLATFORM_BY_NUMBER, 1, 0},          // units 0: the first device
        {35, 2, 5, PLATFORM_BY_NUMBER, -1, 4},         // platform 3 of two
        {99, 9, 8, PLATFORM_BY_NUMBER, 8, -1},         // device 9 of eight
        {DEVICE_NUMBER_FIRST_GPU, 1, 2, PLATFORM_FIRST_GPU, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.device_number);
        EXPECT_EQ(platform_rule_for(r.device_number), r.rule);
        // platform_by_number is called just for the numbers that carry a platform digit. The
        // device index below is checked for each row, whatever its rule.
        if (r.rule == PLATFORM_BY_NUMBER) {
            EXPECT_EQ(platform_by_number(r.device_number, r.platforms), r.platform);
        }
        EXPECT_EQ(device_index_for(r.device_number, r.devices), r.device);
    }
}

// The expected value is the product of the non-zero sizes among the reported dimensions, with at
// most five of them used. The seven-entry row gives 2 * 3 * 5 * 7 * 11 = 2310, leaving out 13 and
// 17. The last row is 4096 cubed, or 2 to the power 36, which a 32-bit product would lose.
TEST(PlatformChoice, ThreadsPerGridFromWorkItemSizes)
{
    struct row {
        std::vector<uint64_t> sizes;
        uint32_t dimensions;
        uint64_t expected;
    };
    const row rows[] = {
        {{256, 256, 256}, 3, 16777216},
        {{256, 0, 256}, 3, 65536},                  // a 0 is skipped
        {{1024, 1024, 64}, 2, 1048576},             // only the reported dimensions count
        {{4096}, 1, 4096},
        {{2, 3, 5, 7, 11, 13, 17}, 7, 2310},        // entries from the sixth on are never used
        {{4096, 4096, 4096}, 3, 68719476736ULL},    // beyond 32 bits
    };
    for (const row& r : rows) {
        // Zero padding stands behind the listed sizes. A row may hold at most ten entries, because
        // the copy below does not check the length of this array.
        uint64_t sizes[10] = {};
        std::copy(r.sizes.begin(), r.sizes.end(), sizes);
        EXPECT_EQ(max_threads_per_grid_for(sizes, r.dimensions), r.expected) << r.sizes[0] << " " << r.dimensions;
    }
}

TEST(GpuType, FirstMatchingRuleDecides)
{
    struct row {
        const char* name;
        const char* vendor;
        int expected;
        // Rows that leave out the fourth value describe a GPU. Only rows where the device type
        // matters set it, mainly to separate Intel's GPUs from its CPU and accelerator devices.
        uint64_t device_type = CL_DEVICE_TYPE_GPU;
    };
    constexpr char AMD[] = "Advanced Micro Devices, Inc.";
    constexpr char INTEL[] = "Intel(R) Corporation";
    // Order decides when several rules fit: "Tahiti CPU" from NVIDIA is GCN by its chip name, and
    // "Some CPU" from NVIDIA is a CPU. The device type is a set of bits, so GPU combined with
    // DEFAULT must still count as a GPU. A CPU device type alone does not give GPU_CPU: the
    // i7-12700K row has neither "CPU" in its name nor a CPU vendor string, and stays unknown.
    const row rows[] = {
        {"Tahiti", "Advanced Micro Devices, Inc.", GPU_GCN},
        {"Capeverde", "", GPU_GCN},
        {"Cayman", "Advanced Micro Devices, Inc.", GPU_VLIW4},
        {"Antilles", "", GPU_VLIW4},
        {"Wrestler", "", GPU_APU},
        {"BeaverCreek", "", GPU_APU},
        {"Cedar", "", GPU_VLIW5},
        {"Barts", "", GPU_VLIW5},
        {"Intel(R) Core(TM) i7 CPU", "GenuineIntel", GPU_CPU},
        {"pthread-haswell-AMD EPYC", "AuthenticAMD", GPU_CPU},   // this machine's device
        {"Some CPU", "NVIDIA Corporation", GPU_CPU},              // the CPU rule comes before NVIDIA
        {"GeForce GTX 480", "NVIDIA Corporation", GPU_NVIDIA},
        {"Tahiti CPU", "NVIDIA", GPU_GCN},                        // rules are tried in order
        {"tahiti", "", GPU_UNKNOWN},                              // case-sensitive
        {"cpu", "genuineintel", GPU_UNKNOWN},
        {"Radeon Foo", "Unknown Vendor", GPU_UNKNOWN},
        // GCN 2 to 5 under their code names (older drivers) and target names (ROCm, newer Windows drivers)
        {"Bonaire", AMD, GPU_GCN},
        {"Hawaii", AMD, GPU_GCN},
        {"Tonga", AMD, GPU_GCN},
        {"Fiji", AMD, GPU_GCN},
        {"Ellesmere", AMD, GPU_GCN},
        {"Baffin", AMD, GPU_GCN},
        {"Lexa", AMD, GPU_GCN},
        {"Polaris", AMD, GPU_GCN},
        {"gfx803", AMD, GPU_GCN},
        {"gfx900", AMD, GPU_GCN},
        {"gfx906", AMD, GPU_GCN},
        {"gfx90a", AMD, GPU_GCN},
        {"gfx90a:sramecc+:xnack-", AMD, GPU_GCN},
        {"gfx1010", AMD, GPU_RDNA},
        {"gfx1030", AMD, GPU_RDNA},
        {"gfx1100", AMD, GPU_RDNA},
        {"gfx1201", AMD, GPU_RDNA},
        {"GFX1030", AMD, GPU_UNKNOWN},
        // Intel's GPUs by their vendor, but not its CPU runtime's devices, which share the vendor
        {"Intel(R) UHD Graphics 630", INTEL, GPU_INTEL},
        {"Intel(R) Iris(R) Xe Graphics", INTEL, GPU_INTEL},
        {"Intel(R) Arc(TM) A770 Graphics", INTEL, GPU_INTEL},
        {"Intel(R) Graphics [0x1902]", INTEL, GPU_INTEL},
        {"Intel(R) HD Graphics 4000", INTEL, GPU_INTEL, CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT},
        {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", INTEL, GPU_CPU, CL_DEVICE_TYPE_CPU},
        {"12th Gen Intel(R) Core(TM) i7-12700K", INTEL, GPU_UNKNOWN, CL_DEVICE_TYPE_CPU},
        {"Intel(R) FPGA Emulation Device", INTEL, GPU_UNKNOWN, CL_DEVICE_TYPE_ACCELERATOR},
        {"NVIDIA GeForce RTX 3060", "NVIDIA Corporation", GPU_NVIDIA},
    };
    for (const row& r : rows) {
        EXPECT_EQ(gpu_type_from_device(r.name, r.vendor, r.device_type), r.expected) << r.name;
    }
}

// Other code indexes gpu_type_table directly by type, as the device block test below does for the
// type's name, so each row has to sit at the position of its own id.
TEST(GpuType, TableRowsAreTheirIds)
{
    // Both lists are in id order. A row added to the table without an entry here would meet a null
    // name, and the string comparison would fail.
    const char* names[GPU_TYPE_ROWS] = {"AUTO", "VLIW4", "VLIW5", "GCN",  "CPU",
                                        "APU",  "NVIDIA", "UNKNOWN", "RDNA", "INTEL"};
    const uint32_t elements[GPU_TYPE_ROWS] = {0, 64, 80, 64, 1, 80, 8, 0, 128, 8};
    for (int i = 0; i < GPU_TYPE_ROWS; ++i) {
        EXPECT_EQ(gpu_type_table[i].id, i);
        EXPECT_STREQ(gpu_type_table[i].name, names[i]);
        EXPECT_EQ(gpu_type_table[i].compute_elements_per_unit, elements[i]);
    }
}

// The device blocks are printed from the session's device properties, so a made-up device shows them for any chip.
TEST(GpuType, DeviceBlocksAndGcnWarning)
{
    // The expected thread count is the smaller of grid_max and device_grid: the Cayman row has
    // 1048576 and 65536 and ends at 65536. The compute elements are the 24 units times the type's
    // elements per unit, so GCN gives 24 * 64 = 1536 and VLIW5 gives 24 * 80 = 1920.
    struct row {
        const char* name;
        const char* vendor;
        // GPU_AUTO asks for detection, while a type set by the user is kept. The last row shows
        // this: a name and vendor no rule knows stay GPU_INTEL and cause no unknown-GPU warning.
        int configured;
        uint32_t vector_size;
        uint32_t grid_max;
        uint64_t device_grid;
        int expected_type;
        const char* expected_elements;
        uint32_t expected_threads;
        bool gcn_warning;
        bool unknown_warning;
        // Has a default so that just the rows expecting this warning name it. Those use vector
        // sizes 8 and 16, while the Intel row with size 4 stays quiet. The GCN warning begins
        // earlier, at 4.
        bool intel_warning = false;
    };
    const row rows[] = {
        {"Tahiti", "AMD", GPU_AUTO, 4, 131072, 16777216, GPU_GCN, "24 (1536 compute elements)", 131072, true, false},
        {"Tahiti", "AMD", GPU_AUTO, 2, 131072, 16777216, GPU_GCN, "24 (1536 compute elements)", 131072, false, false},
        {"Cayman", "AMD", GPU_AUTO, 4, 1048576, 65536, GPU_VLIW4, "24 (1536 compute elements)", 65536, false, false},
        {"Cypress", "AMD", GPU_GCN, 16, 2097152, 16777216, GPU_GCN, "24 (1536 compute elements)", 2097152, true, false},
        {"Xeon", "GenuineIntel", GPU_AUTO, 8, 131072, 16777216, GPU_CPU, "24 (24 compute elements)", 131072, false,
         false},
        {"Mystery", "Nobody", GPU_AUTO, 4, 131072, 16777216, GPU_VLIW5, "24 (1920 compute elements)", 131072, false,
         true},
        // Newer kinds: no GCN warning; on Intel GPUs the kernels spill from VectorSize 8 on.
        {"gfx1030", "AMD", GPU_AUTO, 4, 131072, 16777216, GPU_RDNA, "24 (3072 compute elements)", 131072, false, false},
        {"Ellesmere", "AMD", GPU_AUTO, 2, 131072, 16777216, GPU_GCN, "24 (1536 compute elements)", 131072, false, false},
        {"Intel(R) UHD Graphics 630", "Intel(R) Corporation", GPU_AUTO, 4, 1048576, 16777216, GPU_INTEL,
         "24 (192 compute elements)", 1048576, false, false},
        {"Intel(R) Iris(R) Xe Graphics", "Intel(R) Corporation", GPU_AUTO, 8, 1048576, 16777216, GPU_INTEL,
         "24 (192 compute elements)", 1048576, false, false, true},
        {"Anything", "Nobody", GPU_INTEL, 16, 1048576, 16777216, GPU_INTEL, "24 (192 compute elements)", 1048576,
         false, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        device_session session;
        device_properties& device_info = session.device_info;
        snprintf(device_info.name, sizeof device_info.name, "%s", r.name);
        snprintf(device_info.vendor, sizeof device_info.vendor, "%s", r.vendor);
        snprintf(device_info.version, sizeof device_info.version, "OpenCL 1.2");
        snprintf(device_info.driver_version, sizeof device_info.driver_version, "9.9");
        device_info.compute_units = 24;
        device_info.device_type = CL_DEVICE_TYPE_GPU;
        device_info.max_clock_frequency = 880;
        device_info.max_threads_per_block = 256;
        device_info.max_threads_per_grid = r.device_grid;
        settings config{};
        config.gpu_type = r.configured;
        config.vector_size = r.vector_size;
        config.threads_per_grid_max = r.grid_max;
        // A name other than quelto.ini shows that the warnings quote the configured file name and
        // not a fixed one.
        snprintf(config.inifile, sizeof config.inifile, "my.ini");

        // Detection has to come first, since the device block and the warnings depend on the
        // resolved type. An unknown chip, for example, must already have become VLIW5 when its
        // elements are multiplied out.
        const auto seen = test::capture([&] {
            detect_gpu_type(&config, session);
            print_device_parameters(&config, session);
        });
        EXPECT_EQ(config.gpu_type, r.expected_type);
        EXPECT_EQ(config.threads_per_grid, r.expected_threads);
        const std::string block = "\nOpenCL device info\n"
                                  "  name                      " + std::string(r.name) + " (" + r.vendor + ")\n"
                                  "  device (driver) version   OpenCL 1.2 (9.9)\n"
                                  "  maximum threads per block 256\n"
                                  "  maximum threads per grid  " + std::to_string(r.device_grid) + "\n"
                                  "  number of multiprocessors " + r.expected_elements + "\n"
                                  "  clock rate                880MHz\n"
                                  "\nAutomatic parameters\n"
                                  "  threads per grid          " + std::to_string(r.expected_threads) + "\n"
                                  "  optimizing kernels for    " + gpu_type_table[r.expected_type].name + "\n\n";
        const std::string gcn = "\nWARNING: Your GPU was detected as GCN (Graphics Core Next). These chips perform "
                                "very slow with vector sizes of 4 or higher. Please change to VectorSize=2 in my.ini "
                                "and restart quelto for optimal performance.\n\n";
        // Built for every row but compared just for those with unknown_warning set. The device
        // name is written out, so it fits the Mystery row alone, and a second unknown device would
        // need its own text.
        const std::string unknown = "WARNING: Unknown GPU name, assuming VLIW5 type. Please post the device name "
                                    "\"Mystery (Nobody)\" to https://github.com/quelto/quelto/issues to have it "
                                    "added to quelto. Set GPUType in my.ini to select a GPU type yourself and avoid "
                                    "this warning.\n";
        const std::string intel = "\nWARNING: With vector sizes above 4 the kernels spill registers to memory on INTEL "
                                  "GPUs. Please change to VectorSize=4 in my.ini and restart quelto for optimal "
                                  "performance.\n\n";
        // The whole output is compared, so the order counts as well: the unknown-GPU warning comes
        // before the block, the two vector size warnings after it.
        EXPECT_EQ(seen.out, (r.unknown_warning ? unknown : "") + block + (r.gcn_warning ? gcn : "") +
                                (r.intel_warning ? intel : ""));
        EXPECT_EQ(seen.err, "");
    }
}

// In these rows "-O3" is present for each type except NVIDIA and Intel. The space in front of it
// stays when it is left out, which is why such strings end in a space, or hold two spaces before
// "-DCL_GPU_SIEVE".
TEST(BuildOptions, FromTheConfiguration)
{
    struct row {
        int vector_size;
        int gpu_type;
        int sieve_on_gpu;
        int small_exp;
        const char* expected;
    };
    const row rows[] = {
        {4, GPU_AUTO, 0, 0, "-I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4 -O3"},
        {1, GPU_CPU, 0, 0, "-I. -DBARRETT_VECTOR_SIZE=1 -DVECTOR_SIZE=1 -O3"},
        {2, GPU_NVIDIA, 0, 0, "-I. -DBARRETT_VECTOR_SIZE=2 -DVECTOR_SIZE=2 "},
        {8, GPU_GCN, 1, 0, "-I. -DBARRETT_VECTOR_SIZE=8 -DVECTOR_SIZE=8 -O3 -DCL_GPU_SIEVE"},
        {16, GPU_VLIW5, 1, 1, "-I. -DBARRETT_VECTOR_SIZE=16 -DVECTOR_SIZE=16 -O3 -DCL_GPU_SIEVE -DSMALL_EXP"},
        {4, GPU_NVIDIA, 1, 1, "-I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4  -DCL_GPU_SIEVE -DSMALL_EXP"},
        {4, GPU_INTEL, 1, 0, "-I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4  -DCL_GPU_SIEVE"},
        {2, GPU_RDNA, 0, 0, "-I. -DBARRETT_VECTOR_SIZE=2 -DVECTOR_SIZE=2 -O3"},
        {4, GPU_AUTO, 0, 1, "-I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4 -O3 -DSMALL_EXP"},
    };
    for (const row& r : rows) {
        char options[BUILD_OPTIONS_LEN];
        format_build_options(options, r.vector_size, r.gpu_type, r.sieve_on_gpu, r.small_exp);
        EXPECT_STREQ(options, r.expected);
    }
}

// The token counts only as a whole word, between spaces or the ends of the string, and the spaces
// around it stay. In "-I. -DX=-O3 -O3" the first match belongs to another option, so the search
// has to go on to the second one.
TEST(BuildOptions, RetryDropsOnlyTheO3Token)
{
    struct row {
        const char* options;
        int removed;
        const char* expected;
    };
    const row rows[] = {
        {"-I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4 -O3", 1, "-I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4 "},
        {"-I. -DVECTOR_SIZE=4 -O3 -DCL_GPU_SIEVE", 1, "-I. -DVECTOR_SIZE=4  -DCL_GPU_SIEVE"},
        {"-Werror -O3 -I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4", 1,
         "-Werror  -I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4"},
        {"-O3", 1, ""},
        {"-I. -DX=-O3 -DY", 0, "-I. -DX=-O3 -DY"},       // part of another option
        {"-I. -DX=-O3 -O3", 1, "-I. -DX=-O3 "},
        {"-I. -O33 -DY", 0, "-I. -O33 -DY"},
        {"-I. -DVECTOR_SIZE=2 ", 0, "-I. -DVECTOR_SIZE=2 "},
    };
    for (const row& r : rows) {
        // The function edits the string in place, so each row's literal is first copied into a
        // writable buffer.
        char options[BUILD_OPTIONS_LEN];
        snprintf(options, sizeof options, "%s", r.options);
        EXPECT_EQ(remove_O3_option(options), r.removed) << r.options;
        EXPECT_STREQ(options, r.expected);
    }
}

// Callers pick kernels by row id, not by name: rows 7 and 12 both carry "quelto_cl_barrett92" with
// the same bit range.
TEST(KernelTable, RowsOfTheProgram)
{
    const char* names[KERNEL_TABLE_ROWS] = {
        "auto", "mod_128_64_k", "quelto_cl_barrett79_ns", "quelto_cl_71", "quelto_cl_63", "quelto_cl_barrett72",
        "quelto_cl_barrett79", "quelto_cl_barrett92", "barrett15_60", "barrett15_75", "UNKNOWN kernel",
        "quelto_cl_64", "quelto_cl_barrett92", "quelto_cl_sieve_init", "quelto_cl_sieve", "", ""};
    const int bits[KERNEL_TABLE_ROWS][2] = {{0, 0},   {0, 0},   {64, 70}, {61, 71}, {0, 64}, {64, 70},
                                            {64, 79}, {64, 92}, {45, 58}, {60, 72}, {0, 0},  {0, 64},
                                            {64, 92}, {0, 0},   {0, 0},   {0, 0},   {0, 0}};
    for (int i = 0; i < KERNEL_TABLE_ROWS; ++i) {
        // Rows 0 to 14 carry their own index. The last two have an empty name and the id 0.
        EXPECT_EQ(kernel_table[i].id, i < 15 ? i : 0);
        EXPECT_STREQ(kernel_table[i].name, names[i]);
        EXPECT_EQ(kernel_table[i].bit_min, bits[i][0]) << i;
        EXPECT_EQ(kernel_table[i].bit_max, bits[i][1]) << i;
    }
}

// Leaving out 2, 3, 5, 7 and 11 makes 13 the first entry, so the millionth entry is prime number
// 1,000,005.
TEST(GpuSievePrimes, FirstMillionOddPrimesFrom13)
{
    std::vector<uint32_t> primes(1000000);
    ASSERT_EQ(fill_gpu_sieve_primes(primes.data()), 0);
    // Oracle: a sieve of Eratosthenes up to a bound above the 1,000,005th prime.
    constexpr uint32_t bound = 15500000;
    std::vector<bool> composite(bound, false);
    std::vector<uint32_t> expected;
    for (uint32_t n = 2; n < bound && expected.size() < primes.size(); ++n) {
        if (composite[n]) continue;
        // Primes below 13 are left out of the list but still strike their multiples in the loop
        // below. Skipping them altogether would let numbers such as 25 through as primes.
        if (n >= 13) expected.push_back(n);
        // The 64-bit start matters from n = 65537 on, whose square of 4295098369 does not fit 32
        // bits. It would wrap to 131073, which is not a multiple of n, and strike out wrong
        // numbers from there. For such n the true square is beyond the bound and the loop does not
        // run.
        for (uint64_t m = uint64_t{n} * n; m < bound; m += n) composite[m] = true;
    }
    ASSERT_EQ(expected.size(), primes.size());
    EXPECT_EQ(primes[0], 13u);
    EXPECT_EQ(primes[1], 17u);
    EXPECT_EQ(primes.back(), 15485941u);  // the 1,000,005th prime
    // Compares all the entries at once; a failure says only that the lists differ, not where.
    EXPECT_TRUE(primes == expected);
}

TEST_F(DeviceTest, InitOnTheFirstPlatformBuildsTheKernels)
{
    write_kernels(FACTOR_KERNELS);
    test::captured_output seen;
    ASSERT_EQ(captured_init(11, &seen), 0) << seen.out << seen.err;
    EXPECT_EQ(seen.err, "");
    // This machine has no GPU, so the GPU request falls back to the CPU device; a runtime that
    // rejects "-O3" gets a second build after the note.
    const std::string start = "Select device - GPU not found, fallback to CPU.\nGet device info - ";
    const std::string built = "Compiling kernels ..........\n";
    const std::string note = "Compiling kernels .\nNote: the build with \"-O3\" failed (";
    // The middle of the note depends on the runtime, so only the beginning, the single note and
    // the end are checked. The prefix test has to come first: it proves that the output is longer
    // than `built`, and without that the subtraction in substr could wrap below zero.
    const bool retried = seen.out.rfind(start + note, 0) == 0 &&
                         test::device_directory::count(seen.out, "Note:") == 1 &&
                         seen.out.substr(seen.out.size() - built.size()) == built;
    EXPECT_TRUE(seen.out == start + built || retried) << seen.out;

    // With sieve_on_gpu at 0 from SetUp, the two sieve kernels must stay empty, as must the rows
    // that name no factor kernel of this build.
    for (int id = 0; id < KERNEL_TABLE_ROWS; ++id) {
        const bool created = id >= KERNEL_MOD_128_64_K && id <= KERNEL_BARRETT15_75;
        EXPECT_EQ(session_.kernel(id) != nullptr, created) << id;
    }
    EXPECT_NE(session_.context.get(), nullptr);
    EXPECT_NE(session_.queue.get(), nullptr);
    EXPECT_STREQ(session_.device_info.vendor, "AuthenticAMD");
    // The block limit is the device's first work item size, not a value from the configuration.
    EXPECT_EQ(session_.device_info.max_threads_per_block, session_.device_info.max_work_item_sizes[0]);
    EXPECT_GT(session_.device_info.compute_units, 0u);

    // The selected device is the queue's device, and the one described.
    cl_device_id queue_device = nullptr;
    ASSERT_EQ(clGetCommandQueueInfo(session_.queue.get(), CL_QUEUE_DEVICE, sizeof queue_device, &queue_device, nullptr),
              CL_SUCCESS);
    char name[128] = "";
    // The status is not checked here. A failed query would show up in the comparison below,
    // because the name starts out empty.
    clGetDeviceInfo(queue_device, CL_DEVICE_NAME, sizeof name, name, nullptr);
    EXPECT_STREQ(name, session_.device_info.name);

    // Starts from the GPU_AUTO of SetUp, so the result comes from the real device's strings.
    detect_gpu_type(&config_, session_);
    EXPECT_EQ(config_.gpu_type, GPU_CPU);
}

TEST_F(DeviceTest, GpuSieveKernelsAndBuffers)
{
    write_kernels(std::string(FACTOR_KERNELS) + SIEVE_KERNELS);
    // These three values must be set before captured_init: the sieve switch decides which kernels
    // are created, and init_CLstreams later sizes its buffers from the same settings.
    config_.sieve_on_gpu = 1;
    config_.num_streams = 10;
    config_.threads_per_grid = 2097152;
    test::captured_output seen;
    ASSERT_EQ(captured_init(11, &seen), 0) << seen.out << seen.err;
    EXPECT_NE(seen.out.find("Compiling kernels ...........\n"), std::string::npos) << seen.out;
    EXPECT_NE(session_.kernel(KERNEL_SIEVE_INIT), nullptr);
    EXPECT_NE(session_.kernel(KERNEL_SIEVE), nullptr);

    // Starting from a state other than STREAM_FREE proves that init_CLstreams resets each stream,
    // and that the check below does not just see an initial value.
    for (int32_t& status : session_.stream_status) status = STREAM_DONE;
    int result = -1;
    seen = test::capture([&] { result = init_CLstreams(session_); });
    ASSERT_EQ(result, 0) << seen.out << seen.err;
    EXPECT_EQ(seen.out + seen.err, "");
    // Gives 0 when the query fails, as it does for an empty holder, so a missing buffer also shows
    // up as a wrong size.
    const auto size_of = [](cl_mem buffer) {
        size_t size = 0;
        EXPECT_EQ(clGetMemObjectInfo(buffer, CL_MEM_SIZE, sizeof size, &size, nullptr), CL_SUCCESS);
        return size;
    };
    for (int i = 0; i < MAX_STREAMS; ++i) {
        EXPECT_EQ(session_.stream_status[i], STREAM_FREE);
        // One 4-byte word for each thread of the grid: 2097152 * 4 = 8388608 bytes.
        EXPECT_EQ(size_of(session_.ktab[i].device.get()), 8388608u) << i;
    }
    // 32 result words of 4 bytes. The prime and multiplier tables below hold a million words each,
    // hence 4000000 bytes.
    EXPECT_EQ(size_of(session_.res.device.get()), 128u);
    EXPECT_EQ(size_of(session_.primes.device.get()), 4000000u);
    EXPECT_EQ(size_of(session_.k_mult.device.get()), 4000000u);
    EXPECT_EQ(size_of(session_.savestate.device.get()), 16u);
    EXPECT_EQ(session_.primes.host.get()[0], 13u);
    EXPECT_EQ(session_.primes.host.get()[999999], 15485941u);

    // Cleaned here so that the emptied holders can be inspected. TearDown then cleans the same
    // session again.
    seen = test::capture([&] { result = cleanup_CL(session_); });
    EXPECT_EQ(result, 0) << seen.err;
    for (const cl_holder<cl_kernel>& kernel : session_.kernels) EXPECT_EQ(kernel.get(), nullptr);
    EXPECT_EQ(session_.ktab[0].device.get(), nullptr);
    EXPECT_EQ(session_.ktab[9].host, nullptr);
    EXPECT_EQ(session_.primes.device.get(), nullptr);
    EXPECT_EQ(session_.savestate.host, nullptr);
    EXPECT_EQ(session_.queue.get(), nullptr);
    EXPECT_EQ(session_.context.get(), nullptr);
}

TEST_F(DeviceTest, StreamBuffersWithoutGpuSieve)
{
    write_kernels(FACTOR_KERNELS);
    test::captured_output seen;
    ASSERT_EQ(captured_init(11, &seen), 0) << seen.out << seen.err;
    int result = -1;
    seen = test::capture([&] { result = init_CLstreams(session_); });
    ASSERT_EQ(result, 0) << seen.out << seen.err;
    // True for indexes 0, 1 and 2 alone, from the three streams set in SetUp.
    for (int i = 0; i < MAX_STREAMS; ++i) EXPECT_EQ(session_.ktab[i].device.get() != nullptr, i < 3) << i;
    EXPECT_NE(session_.res.device.get(), nullptr);
    EXPECT_EQ(session_.primes.device.get(), nullptr);
    EXPECT_EQ(session_.primes.host, nullptr);
}

// Uses a plain session without the fixture, as no device is needed. The settings pointer is set by
// hand because init_CL does not run.
TEST(DeviceBuffers, NoContextNoBuffers)
{
    settings config{};
    config.num_streams = 3;
    config.threads_per_grid = 131072;
    device_session session;
    session.config = &config;
    int result = -1;
    const auto seen = test::capture([&] { result = init_CLstreams(session); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(seen.err, "invalid context.\n");
    // The failure must leave no host buffer behind either.
    EXPECT_EQ(session.res.host, nullptr);
}

TEST_F(DeviceTest, KernelFileFailures)
{
    struct row {
        const char* why;
        const char* kernel_text;  // nullptr: no file at all
        int sieve_on_gpu;
        std::vector<std::string> out_parts;  // in this order
        std::string err;
    };
    // Each err text is the expected end of the error output, while out_parts have to turn up in
    // the order given. The sieve row asks for the GPU sieve but supplies the factor kernels alone,
    // so the build succeeds and creating the sieve kernel fails.
    const row rows[] = {
        {"missing file", nullptr, 0, {"Get device info - "}, NOT_FOUND_MESSAGE},
        {"syntax error",
         "__kernel void mod_128_64_k(__global uint* RES) { this is not C }\n",
         0,
         {"Compiling kernels .", "\nNote: the build with \"-O3\" failed (", "), building again without it.\n",
          "Compiling kernels .", " \n\tBUILD OUTPUT\n", "error", "\n \tEND OF BUILD OUTPUT\n"},
         "Error -11: clBuildProgram\n"},
        {"sieve kernel missing with the GPU sieve", FACTOR_KERNELS, 1, {"Compiling kernels ...........",},
         "Error -46: Creating Kernel quelto_cl_sieve_init from program. (clCreateKernel)\n"},
        {"a factor kernel missing", "__kernel void mod_128_64_k(__global uint* RES) {}\n", 0,
         {"Compiling kernels .."}, "Error -46: Creating Kernel quelto_cl_barrett79_ns from program. (clCreateKernel)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        // Removes the file of the previous row, which the "missing file" case depends on wherever
        // it stands in the table. In the first round there is nothing to delete and the failure is
        // ignored.
        unlink(kernel_file_path);
        if (r.kernel_text) write_kernels(r.kernel_text);
        config_.sieve_on_gpu = r.sieve_on_gpu;
        test::captured_output seen;
        EXPECT_EQ(captured_init(11, &seen), 1);
        size_t at = 0;
        for (const std::string& part : r.out_parts) {
            // The next search begins at the start of this match, not behind it. Equal parts
            // therefore need a different one between them, as the two "Compiling kernels ."
            // entries have, or one occurrence would satisfy both.
            at = seen.out.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in\n" << seen.out;
        }
        if (!r.kernel_text) {
            const std::string last_step = "Get device info - ";
            // Without a kernel file the output has to stop before the compile step. The loop above
            // has already found this text, so the output is long enough for the subtraction.
            EXPECT_EQ(seen.out.substr(seen.out.size() - last_step.size()), last_step);
        }
        // A compile error shows its log and its status once, after the build without "-O3".
        EXPECT_LE(test::device_directory::count(seen.out, "BUILD OUTPUT"), 2) << seen.out;
        const bool build_failed = r.err.find("clBuildProgram") != std::string::npos;
        EXPECT_EQ(test::device_directory::count(seen.err, "clBuildProgram"), build_failed ? 1 : 0);
        // The runtime's compiler may write its own lines to the standard error stream first.
        ASSERT_GE(seen.err.size(), r.err.size()) << seen.err;
        // Compares the end alone, so lines the runtime's compiler printed earlier do not matter.
        // The size check before it keeps the subtraction from wrapping.
        EXPECT_EQ(seen.err.substr(seen.err.size() - r.err.size()), r.err);
        // Each failure leaves a different part of the session filled, and the next row has to
        // start from an empty one.
        seen = test::capture([this] { cleanup_CL(session_); });
        EXPECT_EQ(seen.err, "");
    }
}

TEST_F(DeviceTest, BadDeviceNumbers)
{
    write_kernels(FACTOR_KERNELS);
    struct row {
        int device_number;
        const char* out;
        const char* err;
    };
    // This machine's only platform is not AMD's, so without a platform number none is chosen.
    const row rows[] = {
        {35, "Select device - ", "Error: Only 1 platforms found. Cannot use platform 3 (bad parameter to option -d).\n"},
        {13, "Select device - GPU not found, fallback to CPU.\n",
         "Error: Only 1 devices found. Cannot use device 3 (bad parameter to option -d).\n"},
        {0, "Select device - ", "Error: No platform found\n"},
        {10, "Select device - ", "Error: No platform found\n"},
        {3, "Select device - ", "Error: No platform found\n"},
        {DEVICE_NUMBER_CPU, "Select device - (CPU) - ", "Error: No platform found\n"},
        {DEVICE_NUMBER_FIRST_GPU, "Select device - ", "Error: No GPU found (option -d g).\n"},
    };
    // Both streams are compared in full, which also fixes how far each start gets: 35 stops before
    // any device is looked for, while 13 finds platform 1 and fails after the fallback to the CPU.
    for (const row& r : rows) {
        test::captured_output seen;
        EXPECT_EQ(captured_init(r.device_number, &seen), 1) << r.device_number;
        EXPECT_EQ(seen.out, r.out) << r.device_number;
        EXPECT_EQ(seen.err, r.err) << r.device_number;
        test::capture([this] { cleanup_CL(session_); });
    }
}

// The function test's own kernel runs: word 0 counts the work items, words 1..4 echo hi, lo, q
// and the status of binding RES (0) plus 7.
std::string expected_run(int k)
{
    std::string line = "loop " + std::to_string(k) + ": \n" + std::to_string(k) + " threads: RES (32): ";
    // The first entry is the number of work items, so it equals k. The others are the arguments as
    // the test kernel echoes them, cut to 32 bits.
    const int leading[5] = {k, 10, 25, 25165824, 7};
    // For k = 3 the words are 3 10 25 25165824 7 and then 27 zeros. With k = 0 no work item runs,
    // nothing is echoed and all 32 words print as 0.
    for (int i = 0; i < 32; ++i) line += std::to_string(i < 5 && k > 0 ? leading[i] : 0) + " ";
    return line + "\n<" + std::to_string(k > 0 ? 27 : 30) + " x 0 at the end>\n";
}

TEST_F(DeviceTest, FunctionTestOnTheFirstPlatform)
{
    write_kernels(FACTOR_KERNELS);
    config_.num_streams = 2;
    // CLtest does its own set-up from the platform on, so captured_init is not called first. It
    // fills session_, and the checks below read the expected device figures from there.
    const auto seen = test::capture([this] { CLtest(config_, 11, session_); });
    const std::string& out = seen.out;
    EXPECT_EQ(out.rfind("OpenCL Platform 1/1: The pocl project, Version: OpenCL", 0), 0u) << out;
    EXPECT_NE(out.find("GPU not found, fallback to CPU.\nDevice 1/1: "), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(" (AuthenticAMD),\ndevice version: ")), std::string::npos);
    EXPECT_NE(out.find("\nExtensions: "), std::string::npos);
    const std::string work = ", Work dimensions: " + std::to_string(session_.device_info.max_work_item_dimensions) + "[" +
                             std::to_string(session_.device_info.max_work_item_sizes[0]) + ", ";
    EXPECT_NE(out.find(work), std::string::npos) << out;
    EXPECT_NE(out.find("] , Max clock speed:" + std::to_string(session_.device_info.max_clock_frequency) +
                       ", compute units:" + std::to_string(session_.device_info.compute_units) + "\n"),
              std::string::npos);
    for (int k = 0; k <= 10; ++k) {
        EXPECT_NE(out.find(expected_run(k)), std::string::npos) << expected_run(k) << "in\n" << out;
    }
    // The k-lists have the test's own grid, whatever the settings say.
    size_t ktab_bytes = 0;
    // SetUp's grid of 131072 would give 524288 bytes, so the 4194304 expected here can come only
    // from the function test's own grid.
    clGetMemObjectInfo(session_.ktab[0].device.get(), CL_MEM_SIZE, sizeof ktab_bytes, &ktab_bytes, nullptr);
    EXPECT_EQ(ktab_bytes, 4u * 1048576u);
    // The function test creates a few kernels, not the full set: quelto_cl_71 is in the kernel
    // file and still must not be created.
    EXPECT_NE(session_.kernel(KERNEL_BARRETT92_CLTEST), nullptr);
    EXPECT_NE(session_.kernel(KERNEL_BARRETT79_NS), nullptr);
    EXPECT_EQ(session_.kernel(KERNEL_CL_71), nullptr);
    EXPECT_NE(session_.ktab[1].device.get(), nullptr);
    // The stream count, unlike the grid, does come from the settings: two streams mean indexes 0
    // and 1.
    EXPECT_EQ(session_.ktab[2].device.get(), nullptr);
    // Only iteration 0 may fail (a global size of 0), and then only in its enqueue.
    const std::string zero_size = "Error -63: Enqueuing kernel(clEnqueueNDRangeKernel)\n";
    // OpenCL runtimes differ on an empty range: some reject it with -63, others accept it as a run
    // that does nothing. Either way the result words stay 0, which is what expected_run(0) asks
    // for.
    EXPECT_TRUE(seen.err.empty() || seen.err == zero_size) << seen.err;
}

TEST_F(DeviceTest, FunctionTestGoesOnWithoutWhatFailed)
{
    struct row {
        int device_number;
        const char* kernel_text;
        std::vector<std::string> out_parts;
        std::vector<std::string> err_parts;
    };
    // Each row breaks a later step than the one before it, apart from the last, which removes the
    // kernel file. The kernel creation parts begin at the colon, which leaves the runtime's status
    // number out of the check.
    const row rows[] = {
        // Platform 2 does not exist: no platform, no context, nothing to build or run.
        {22, FACTOR_KERNELS, {}, {"Error: Only 1 platforms found. Cannot use platform 2 (bad parameter to option -d).\n",
                                 "Error: No platform found\n", "invalid context.\n"}},
        // Device 4 does not exist: no device, no queue, no build.
        {14, FACTOR_KERNELS, {}, {"Error: Only 1 devices found. Cannot use device 4 (bad parameter to option -d).\n"}},
        // A warning fails the strict build; the kernels cannot be created from the unbuilt program.
        {11, "__kernel void mod_128_64_k(__global uint* RES) {}\n#warning made to warn\n",
         {"Note: the build with \"-O3\" failed (", "), building again without it.\n", " \n\tBUILD OUTPUT\n",
          "made to warn", " \tEND OF BUILD OUTPUT\n"},
         {"Error -11: clBuildProgram\n",
          ": Creating Kernel quelto_cl_barrett92 from program. (clCreateKernel)\n",
          ": Creating Kernel mod_128_64_k from program. (clCreateKernel)\n",
          ": Creating Kernel quelto_cl_barrett79_ns from program. (clCreateKernel)\n"}},
        // No kernel file: nothing to build, and without the test kernel no runs.
        {11, nullptr, {}, {NOT_FOUND_MESSAGE}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.device_number);
        unlink(kernel_file_path);
        if (r.kernel_text) write_kernels(r.kernel_text);
        const auto seen = test::capture([&] { CLtest(config_, r.device_number, session_); });
        size_t at = 0;
        for (const std::string& part : r.out_parts) {
            at = seen.out.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in\n" << seen.out;
        }
        // The error output is a separate text, so its search starts from the beginning again.
        at = 0;
        for (const std::string& part : r.err_parts) {
            at = seen.err.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in\n" << seen.err;
        }
        // "loop 0" would be the first line of the runs, so its absence shows that none was
        // started.
        EXPECT_EQ(seen.out.find("loop 0"), std::string::npos) << seen.out;
        // One build log contains the words twice, in its heading and in its closing line, so 2
        // allows a single log.
        EXPECT_LE(test::device_directory::count(seen.out, "BUILD OUTPUT"), 2) << seen.out;
        EXPECT_LE(test::device_directory::count(seen.err, "clBuildProgram"), 1) << seen.err;
        test::capture([this] { cleanup_CL(session_); });
    }
}

}  // namespace
