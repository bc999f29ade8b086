// Messages of failed OpenCL calls: "Error", the status code and the text naming the step.
#include <cstdarg>
#include <cstdio>

#include "opencl/device_layer.h"

namespace {

void report(FILE* stream, const char* prefix, cl_int status, const char* text_format, va_list text_args)
{
    // The message belongs after the progress text already printed, even when the streams are files.
    fflush(stdout);
    fprintf(stream, "%s%d", prefix, status);
    vfprintf(stream, text_format, text_args);
}

}  // namespace

int cl_failed(cl_int status, FILE* stream, const char* text_format, ...)
{
    if (status == CL_SUCCESS) return 0;
    va_list text_args;
    va_start(text_args, text_format);
    report(stream, "Error ", status, text_format, text_args);
    va_end(text_args);
    return 1;
}

int cl_release_failed(cl_int status, const char* text_format, ...)
{
    if (status == CL_SUCCESS) return 0;
    va_list text_args;
    va_start(text_args, text_format);
    report(stderr, "Error", status, text_format, text_args);
    va_end(text_args);
    return 1;
}
