// The OpenCL holders release what they hold exactly once: on release, when they take another
// object, and when they go out of scope; counted by the runtime's reference count.
#include <gtest/gtest.h>

#include "opencl/cl_holders.h"

namespace {

class ClHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        cl_platform_id platform = nullptr;
        ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
        cl_device_id device = nullptr;
        ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
        cl_int status = CL_SUCCESS;
        context_ = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        for (cl_mem& buffer : buffers_) {
            buffer = clCreateBuffer(context_, CL_MEM_READ_WRITE, 64, nullptr, &status);
            ASSERT_EQ(status, CL_SUCCESS);
            // The test's own reference, so that the count stays readable after the holder's release.
            ASSERT_EQ(clRetainMemObject(buffer), CL_SUCCESS);
        }
    }
    void TearDown() override
    {
        for (cl_mem buffer : buffers_) clReleaseMemObject(buffer);
        clReleaseContext(context_);
    }

    static cl_uint references(cl_mem buffer)
    {
        cl_uint count = 0;
        EXPECT_EQ(clGetMemObjectInfo(buffer, CL_MEM_REFERENCE_COUNT, sizeof count, &count, nullptr), CL_SUCCESS);
        return count;
    }

    cl_context context_ = nullptr;
    cl_mem buffers_[3] = {};
};

TEST_F(ClHolder, ReleasesOnceOnReleaseOnAnotherObjectAndAtScopeEnd)
{
    {
        cl_holder<cl_mem> holder;
        holder.hold(buffers_[0], "first");
        EXPECT_EQ(holder.get(), buffers_[0]);
        EXPECT_EQ(references(buffers_[0]), 2u);
        holder.hold(buffers_[1], "second");
        EXPECT_EQ(references(buffers_[0]), 1u) << "taking another object releases the one held";
        EXPECT_EQ(holder.release(), 0);
        EXPECT_EQ(holder.get(), nullptr);
        EXPECT_EQ(references(buffers_[1]), 1u);
        EXPECT_EQ(holder.release(), 0) << "an empty holder has nothing to release";
        EXPECT_EQ(references(buffers_[1]), 1u);
        holder.hold(buffers_[2], "third");
    }
    EXPECT_EQ(references(buffers_[2]), 1u) << "the holder's end releases what it still holds";
}

}  // namespace
