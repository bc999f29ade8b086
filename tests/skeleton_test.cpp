#include <gtest/gtest.h>

#include "driver/program_state.h"

TEST(ProgramState, FreshRecordIsZero)
{
    EXPECT_EQ(quelto_state.quit_count, 0);
    EXPECT_EQ(quelto_state.mode, MODE_NORMAL);
    EXPECT_EQ(quelto_state.h_RES, nullptr);
    EXPECT_EQ(quelto_state.v5_user_id[0], '\0');
}
