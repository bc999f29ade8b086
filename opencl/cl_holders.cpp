// The release messages of the OpenCL holders, in the words the teardown has always used.
#include "opencl/cl_holders.h"

#include "opencl/opencl.h"

int release_cl_object(cl_mem object, const char* label)
{
    return cl_release_failed(clReleaseMemObject(object), ": clReleaseMemObject (%s)\n", label);
}

// Goes through cl_failed, which puts a space before the code: status -5 prints "Error -5", where
// cl_release_failed prints "Error-5".
int release_cl_object(cl_kernel object, const char* label)
{
    return cl_failed(clReleaseKernel(object), stderr, ": clReleaseKernel(%s)\n", label);
}

int release_cl_object(cl_command_queue object, const char* label)
{
    const cl_int status = clReleaseCommandQueue(object);
    // Reads the first character, so the label must not be null; cl_holder passes its own array,
    // which is empty by default.
    if (label[0] == '\0') return cl_release_failed(status, ": clReleaseCommandQueue\n");
    return cl_failed(status, stderr, ": clReleaseCommandQueue(%s)\n", label);
}

// The label is ignored, but the parameter stays so that cl_holder::release can call every overload
// alike.
int release_cl_object(cl_program object, const char*)
{
    return cl_release_failed(clReleaseProgram(object), ": clReleaseProgram\n");
}

int release_cl_object(cl_context object, const char*)
{
    return cl_release_failed(clReleaseContext(object), ": clReleaseContext\n");
}

int release_cl_object(cl_event object, const char* label)
{
    return cl_failed(clReleaseEvent(object), stderr, ": Release %s. (clReleaseEvent)\n", label);
}
