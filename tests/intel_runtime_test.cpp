// The program under Intel's OpenCL runtime (NEO, Debian's intel-opencl-icd) with a simulated GPU
// of two generations: the runtime compiles the kernel file as it does for a real Intel GPU, but
// runs no kernel, so a run is stopped once the device is set up and its type printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/capture.h"
#include "tests/device_run.h"
#include "tests/child_process.h"

namespace {

constexpr char INTEL_ICD[] = "/etc/OpenCL/vendors/intel.icd";
// The whole set-up, two builds of the kernel file by Intel's compiler among it, on a shared machine.
constexpr int SET_UP_SECONDS = 240;

class IntelRuntime : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(INTEL_ICD, R_OK), 0) << INTEL_ICD << " is missing: scripts/setup installs intel-opencl-icd";
        test::write_whole_file(scratch.file("quelto_Kernels.cl"),
                               test::read_whole_file(std::string(QUELTO_BUILD_DIR) + "/quelto_Kernels.cl"));
    }
    void write_settings(const std::string& before_shipped)
    {
        test::write_whole_file(scratch.file("quelto.ini"),
                               before_shipped + test::read_whole_file(std::string(QUELTO_SOURCE_DIR) + "/quelto.ini"));
    }
    // quelto with the arguments under the simulated GPU of the parameter's product family.
    std::vector<std::string> command(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> line = {"NEOReadDebugKeys=1", "SetCommandStreamReceiver=1",
                                         std::string("ProductFamilyOverride=") + GetParam(),
                                         "AUBDumpCaptureFileName=/dev/null",
                                         std::string("OCL_ICD_VENDORS=") + INTEL_ICD, QUELTO_BINARY};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }

    test::scratch_directory scratch;
};

// The build with "-O3", which Intel's compiler fails, is repeated once without it and succeeds:
// no log, no status message.
void expect_one_repeated_build(const std::string& out, const std::string& err)
{
    EXPECT_EQ(test::device_directory::count(out, "Note: the build with \"-O3\" failed ("), 1) << out;
    EXPECT_EQ(out.find("BUILD OUTPUT"), std::string::npos) << out;
    EXPECT_EQ(err.find("clBuildProgram"), std::string::npos) << err;
    EXPECT_EQ(err.find("Creating Kernel"), std::string::npos) << err;
}

TEST_P(IntelRuntime, BuildsTheKernelsAndTakesTheDeviceForAnIntelGpu)
{
    struct row {
        const char* settings;
        const char* dots;
    };
    const row rows[] = {
        {"", ".........."},
        {"SieveOnGPU=1\n", "..........."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.settings);
        write_settings(r.settings);
        test::child_process run("/usr/bin/env", command({"-d", "11", "-tf", "115000009", "74", "75"}), scratch.path());
        ASSERT_TRUE(run.started());
        const std::string type_line = "  optimizing kernels for    ";
        ASSERT_TRUE(run.wait_for(type_line, SET_UP_SECONDS) && run.wait_for("\n", 10, run.out().find(type_line)))
            << run.out() << run.err();
        const std::string& out = run.out();
        const std::string err = run.err();
        EXPECT_NE(out.find("\nCompiling kernels " + std::string(r.dots) + "\n"), std::string::npos) << out;
        expect_one_repeated_build(out, err);
        EXPECT_NE(out.find("\n  name                      Intel(R) "), std::string::npos) << out;
        EXPECT_NE(out.find(" (Intel(R) Corporation)\n  device (driver) version   "), std::string::npos) << out;
        EXPECT_NE(out.find(type_line + "INTEL\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Unknown GPU name"), std::string::npos) << out;
        EXPECT_EQ(out.find("WARNING: With vector sizes above"), std::string::npos) << out;
        // The child is killed here: its kernels would never finish.
    }
}

TEST_P(IntelRuntime, FunctionTestBuildsWithItsFixedOptions)
{
    write_settings("");
    test::child_process run("/usr/bin/env", command({"-d", "11", "--CLtest"}), scratch.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("loop 10: \n", SET_UP_SECONDS)) << run.out() << run.err();
    const std::string& out = run.out();
    EXPECT_NE(out.find("OpenCL Platform 1/1: Intel(R) Corporation, Version: OpenCL "), std::string::npos) << out;
    EXPECT_NE(out.find("\nDevice 1/1: Intel(R) "), std::string::npos) << out;
    expect_one_repeated_build(out, run.err());
    // The simulated device runs nothing, but every run is enqueued and read back.
    EXPECT_NE(out.find("loop 1: \n1 threads: RES (32): "), std::string::npos) << out;
    EXPECT_EQ(run.err().find("clEnqueueReadBuffer"), std::string::npos) << run.err();
}

INSTANTIATE_TEST_SUITE_P(SimulatedGpu, IntelRuntime, ::testing::Values("skl", "tgllp"));

}  // namespace
