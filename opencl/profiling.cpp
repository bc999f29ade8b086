// Device times from the profiling information of events (the profiling build).
#include "opencl/opencl.h"

#ifdef CL_PERFORMANCE_INFO
int profiled_interval(cl_event first, cl_event last, device_interval* interval)
{
    cl_ulong start = 0;
    cl_ulong end = 0;
    cl_int status = clGetEventProfilingInfo(first, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr);
    if (cl_failed(status, stderr, " in clGetEventProfilingInfo.(startTime)\n")) return 1;
    status = clGetEventProfilingInfo(last, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
    if (cl_failed(status, stderr, " in clGetEventProfilingInfo.(endTime)\n")) return 1;
    *interval = {start, end};
    return 0;
}

int profiled_span(cl_event first, cl_event last, cl_ulong* span)
{
    device_interval interval{};
    if (profiled_interval(first, last, &interval)) return 1;
    // At least 1, so that every rate computed from it is finite.
    *span = interval.end > interval.start ? interval.end - interval.start : 1;
    return 0;
}
#endif
