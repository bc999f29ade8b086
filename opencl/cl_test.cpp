// The OpenCL function test: every set-up step shown and checked, then the test kernel run with
// growing work sizes.  A failed step is reported and the test goes on with what exists; a step
// whose input is missing is skipped.
#include <array>
#include <cinttypes>
#include <cstring>

#include "opencl/device_layer.h"

namespace {

// Strict on purpose: a kernel file that only draws warnings fails here.
constexpr char CLTEST_BUILD_OPTIONS[] = "-Werror -O3 -I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4";
constexpr uint32_t CLTEST_THREADS_PER_GRID = 1048576;
constexpr int CLTEST_RUNS = 11;
// The zero run at the end of the result words is counted up to this length.
constexpr int ZERO_RUN_LIMIT = 30;

// Prints "OpenCL Platform j/count: vendor, Version: version" and leaves the vendor in the buffer.
void show_platform(cl_platform_id platform, size_t number, size_t count, char vendor[PLATFORM_TEXT_LEN])
{
    read_platform_vendor(platform, vendor);
    printf("OpenCL Platform %zu/%zu: %s", number, count, vendor);
    char version[PLATFORM_TEXT_LEN] = "";
    const cl_int status = clGetPlatformInfo(platform, CL_PLATFORM_VERSION, sizeof version, version, nullptr);
    if (cl_failed(status, stderr, ": clGetPlatformInfo(VERSION)\n")) version[0] = '\0';
    printf(", Version: %s\n", version);
    fflush(stdout);
}

// Lists the platforms that the device number looks at and returns the chosen one, or nullptr.
cl_platform_id list_platforms(int device_number)
{
    std::vector<cl_platform_id> platforms;
    read_platform_list(&platforms);
    const bool by_vendor = platform_rule_for(device_number) == PLATFORM_BY_VENDOR;
    std::vector<std::array<char, PLATFORM_TEXT_LEN>> vendors(platforms.size());
    std::vector<const char*> vendor_names;
    for (size_t i = 0; by_vendor && i < platforms.size(); ++i) {
        show_platform(platforms[i], i + 1, platforms.size(), vendors[i].data());
        vendor_names.push_back(vendors[i].data());
    }
    const int chosen = platform_for(device_number, platforms, vendor_names.data());
    if (chosen < 0) {
        report_no_platform();
        return nullptr;
    }
    if (!by_vendor) {
        char vendor[PLATFORM_TEXT_LEN];
        show_platform(platforms[chosen], static_cast<size_t>(chosen) + 1, platforms.size(), vendor);
    }
    return platforms[chosen];
}

void show_device(const device_properties& d, size_t number, size_t count)
{
    printf("Device %zu/%zu: %s (%s),\ndevice version: %s, driver version: %s\nExtensions: %s\n", number, count,
           d.name, d.vendor, d.version, d.driver_version, d.extensions);
    printf("Global memory:%" PRIu64 ", Global memory cache: %" PRIu64 ", local memory: %" PRIu64
           ", workgroup size: %" PRIu64 ", Work dimensions: %u[%" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64
           ", %" PRIu64 "] , Max clock speed:%u, compute units:%u\n",
           d.global_mem_size, d.global_mem_cache_size, d.local_mem_size, d.max_work_group_size,
           d.max_work_item_dimensions, d.max_work_item_sizes[0], d.max_work_item_sizes[1], d.max_work_item_sizes[2],
           d.max_work_item_sizes[3], d.max_work_item_sizes[4], d.max_clock_frequency, d.compute_units);
    fflush(stdout);
}

// Describes the devices that the device number names and returns the selected one, or nullptr.
cl_device_id list_devices(device_session& session, int device_number)
{
    size_t count = 0;
    if (read_context_devices(session, session.context.get(), &count)) return nullptr;
    const int d = device_number % 10;
    size_t first = 0;
    size_t end = count;
    if (d >= 1) {
        if (static_cast<size_t>(d) > count) {
            report_bad_device(count, d);
            return nullptr;
        }
        first = static_cast<size_t>(d) - 1;
        end = first + 1;
    }
    for (size_t i = first; i < end; ++i) {
        read_device_properties(session.devices.get()[i], false, &session.device_info);
        show_device(session.device_info, i + 1, count);
    }
    session.selected_device_index = first;
    return session.device();
}

void set_test_kernel_arguments(const device_session& session)
{
    cl_kernel kernel = session.kernel(KERNEL_MOD_128_64_K);
    const cl_ulong hi = 10;
    const cl_ulong lo = 25;
    const cl_ulong q = 25165824;
    const cl_float qr = static_cast<cl_float>(0.9998 / static_cast<double>(q));
    cl_failed(clSetKernelArg(kernel, 0, sizeof hi, &hi), stdout, ": Setting kernel argument. (hi)\n");
    cl_failed(clSetKernelArg(kernel, 1, sizeof lo, &lo), stdout, ": Setting kernel argument. (lo)\n");
    cl_failed(clSetKernelArg(kernel, 2, sizeof q, &q), stdout, ": Setting kernel argument. (q)\n");
    cl_failed(clSetKernelArg(kernel, 3, sizeof qr, &qr), stdout, ": Setting kernel argument. (qr)\n");
    const cl_int res_status = clSetKernelArg(kernel, 4, sizeof(cl_mem), session.res.device.address());
    cl_failed(res_status, stdout, ": Setting kernel argument. (RES)\n");
    clSetKernelArg(kernel, 5, sizeof res_status, &res_status);
}

void release_event(cl_event event, const char* which)
{
    if (event) cl_failed(clReleaseEvent(event), stderr, ": Release %s event object. (clReleaseEvent)\n", which);
}

void print_result_words(const uint32_t* words, size_t threads)
{
    printf("%zu threads: %s (%d): ", threads, "RES", RES_WORDS);
    for (int i = 0; i < RES_WORDS; ++i) printf("%d ", static_cast<int32_t>(words[i]));
    printf("\n");
    if (words[RES_WORDS - 1] != 0) return;
    int zeros = 0;
    while (zeros < ZERO_RUN_LIMIT && words[RES_WORDS - 1 - zeros] == 0) ++zeros;
    printf("<%d x 0 at the end>\n", zeros);
}

// One run of the test kernel over k work items (k <= 10, so the second dimension stays 1).
void run_test_kernel(const device_session& session, int k)
{
    printf("loop %d: \n", k);
    fflush(stdout);
    const cl_command_queue command_queue = session.queue.get();
    uint32_t* const h_RES = session.res.host.get();
    const cl_mem d_RES = session.res.device.get();
    memset(h_RES, 0, RES_BYTES);
    cl_event in = nullptr;
    cl_event mod = nullptr;
    cl_event res = nullptr;
    cl_int status = clEnqueueWriteBuffer(command_queue, d_RES, CL_FALSE, 0, RES_BYTES, h_RES, 0, nullptr, &in);
    if (cl_failed(status, stdout, ": Copying h_RES(clEnqueueWriteBuffer)\n")) in = nullptr;

    // A global size of 0 is refused by OpenCL 1.1 runtimes: then there is no event to wait for.
    const size_t global[2] = {static_cast<size_t>(k), 1};
    status = clEnqueueNDRangeKernel(command_queue, session.kernel(KERNEL_MOD_128_64_K), 2, nullptr, global, nullptr,
                                    in ? 1 : 0, in ? &in : nullptr, &mod);
    if (cl_failed(status, stderr, ": Enqueuing kernel(clEnqueueNDRangeKernel)\n")) mod = nullptr;
    if (mod) {
        status = clEnqueueReadBuffer(command_queue, d_RES, CL_FALSE, 0, RES_BYTES, h_RES, 1, &mod, &res);
        if (cl_failed(status, stderr, ": clEnqueueReadBuffer RES failed. (clEnqueueReadBuffer)\n")) res = nullptr;
    }
    // Some drivers are written in C++ and let their exceptions escape through the C interface.
    try {
        cl_failed(clFinish(command_queue), stderr, ": clFinish\n");
    } catch (...) {
        fprintf(stderr, "Exception in clFinish\n");
    }
    if (mod) {
        cl_ulong start_time = 0;
        cl_ulong end_time = 0;
        cl_failed(clGetEventProfilingInfo(mod, CL_PROFILING_COMMAND_START, sizeof start_time, &start_time, nullptr),
                  stderr, " in clGetEventProfilingInfo.(startTime)\n");
        cl_failed(clGetEventProfilingInfo(mod, CL_PROFILING_COMMAND_END, sizeof end_time, &end_time, nullptr),
                  stderr, " in clGetEventProfilingInfo.(endTime)\n");
    }
    release_event(in, "in");
    release_event(mod, "mod");
    release_event(res, "res");
    print_result_words(h_RES, global[0] * global[1]);
    fflush(stdout);
}

}  // namespace

void CLtest(const settings& config, int device_number, device_session& owned)
{
    owned.config = &config;
    cl_device_type type = CL_DEVICE_TYPE_GPU;
    if (device_number < 0) {
        type = CL_DEVICE_TYPE_CPU;
        device_number = 0;
    }
    const cl_platform_id platform = list_platforms(device_number);
    // Without a platform the runtime is asked anyway: it may know a default one.
    owned.context.hold(create_context(platform, type));
    const cl_context context = owned.context.get();

    cl_device_id device = context ? list_devices(owned, device_number) : nullptr;
    if (device) {
        cl_int status = CL_SUCCESS;
        owned.queue.hold(clCreateCommandQueue(
            context, device, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE, &status));
        cl_failed(status, stderr, ": clCreateCommandQueue(dev#%zu)\n", owned.selected_device_index + 1);
    }
    if (context) create_program_from_kernel_file(owned);
    if (owned.program.get() && device) {
        char options[BUILD_OPTIONS_LEN];
        snprintf(options, sizeof options, "%s", CLTEST_BUILD_OPTIONS);
        build_program(owned.program.get(), device, options, nullptr, true);
    }
    if (owned.program.get()) {
        for (const int id : {KERNEL_BARRETT92_CLTEST, KERNEL_MOD_128_64_K, KERNEL_BARRETT79_NS}) {
            create_kernel(owned, id);
        }
    }

    create_stream_buffers(owned, CLTEST_THREADS_PER_GRID);
    // The runs need the test kernel, the queue and both halves of the result buffer.
    if (!owned.kernel(KERNEL_MOD_128_64_K) || !owned.queue.get() || !owned.res.host || !owned.res.device.get()) return;
    set_test_kernel_arguments(owned);
    for (int k = 0; k < CLTEST_RUNS; ++k) run_test_kernel(owned, k);
}
