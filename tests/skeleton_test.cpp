/*
 * Checks the starting values of a fresh run record and device session, and that the capture helper
 * keeps standard output and standard error apart.
 */
#include <gtest/gtest.h>

#include "common/program_state.h"
#include "opencl/opencl.h"
#include "tests/capture.h"

TEST(ProgramState, FreshRecordIsZero)
{
    // Static storage is zeroed before other initialisation, so a member without an initialiser
    // also starts at zero.
    static program_state state;  // as main makes the run's
    EXPECT_EQ(state.quit_count, 0);
    EXPECT_EQ(state.mode, MODE_NORMAL);
    EXPECT_EQ(state.config, nullptr);  // the run points it at its settings
}

TEST(DeviceSession, FreshSessionHoldsNothing)
{
    const device_session session;
    EXPECT_EQ(session.context.get(), nullptr);
    EXPECT_EQ(session.device(), nullptr);
    EXPECT_EQ(session.res.host, nullptr);
    for (const cl_holder<cl_event>& event : session.copy_events) EXPECT_EQ(event.get(), nullptr);
}

TEST(TestHelpers, CaptureSeparatesTheStreams)
{
    const auto seen = test::capture([] {
        printf("to out %d\n", 1);
        fprintf(stderr, "to err\n");
    });
    EXPECT_EQ(seen.out, "to out 1\n");
    EXPECT_EQ(seen.err, "to err\n");
}
