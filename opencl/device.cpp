// Platform and device selection: the first half of init_CL, and the steps CLtest shares with it.
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "opencl/device_layer.h"


namespace {

// Turns the number from option -d into an OpenCL context, a device and a command queue. init_CL
// drives the order: list the platforms, pick one, create the context on it, read the devices of
// that context, pick one, read its properties, then create the queue and hand over to
// build_kernels. Each step needs the result of the one before, and the results are kept in the
// device_session. The small functions that pick an index make no OpenCL calls; those that query
// OpenCL print their own failures, so their callers only have to stop.
constexpr char AMD_PLATFORM_VENDOR[] = "Advanced Micro Devices, Inc.";
// Beyond five dimensions the work-item sizes do not raise the thread count of a launch.
constexpr uint32_t GRID_DIMENSIONS_USED = 5;

#ifdef CL_PERFORMANCE_INFO
// The kernel and copy timings need the profiling information of every command.
constexpr cl_command_queue_properties QUEUE_PROPERTIES = CL_QUEUE_PROFILING_ENABLE;
#else
// Neither value sets the out-of-order flag, so commands run in the order they are enqueued in both
// builds.
constexpr cl_command_queue_properties QUEUE_PROPERTIES = 0;
#endif

// The kind decides how a query's result reaches its field. Only the two size_t kinds need a
// conversion, because size_t may be narrower than the 64-bit field; the others are written
// straight into place.
enum property_kind : int {
    PROPERTY_TEXT,    // a zero-terminated string into its fixed buffer
    PROPERTY_ULONG,   // cl_ulong into a 64-bit field
    PROPERTY_UINT,    // cl_uint into a 32-bit field
    PROPERTY_SIZE,    // size_t, widened into a 64-bit field
    PROPERTY_SIZES,   // size_t[10], widened into the 64-bit array
};

struct device_property {
    cl_device_info param;
    const char* param_name;
    property_kind kind;
    size_t offset;  // of the field in device_properties
    // Serves as the buffer size for the text, ulong and uint kinds; the size_t kinds work with the
    // size of their own locals.
    size_t size;    // of the field
};

#define DEVICE_FIELD(field) offsetof(device_properties, field), sizeof(device_properties::field)

// In the order in which they are read; the first failed query names its property.
constexpr std::array<device_property, 14> device_property_table{{
    {CL_DEVICE_NAME, "CL_DEVICE_NAME", PROPERTY_TEXT, DEVICE_FIELD(name)},
    {CL_DEVICE_VERSION, "CL_DEVICE_VERSION", PROPERTY_TEXT, DEVICE_FIELD(version)},
    {CL_DEVICE_VENDOR, "CL_DEVICE_VENDOR", PROPERTY_TEXT, DEVICE_FIELD(vendor)},
    {CL_DRIVER_VERSION, "CL_DRIVER_VERSION", PROPERTY_TEXT, DEVICE_FIELD(driver_version)},
    {CL_DEVICE_EXTENSIONS, "CL_DEVICE_EXTENSIONS", PROPERTY_TEXT, DEVICE_FIELD(extensions)},
    {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, "CL_DEVICE_GLOBAL_MEM_CACHE_SIZE", PROPERTY_ULONG,
     DEVICE_FIELD(global_mem_cache_size)},
    {CL_DEVICE_GLOBAL_MEM_SIZE, "CL_DEVICE_GLOBAL_MEM_SIZE", PROPERTY_ULONG, DEVICE_FIELD(global_mem_size)},
    {CL_DEVICE_MAX_CLOCK_FREQUENCY, "CL_DEVICE_MAX_CLOCK_FREQUENCY", PROPERTY_UINT,
     DEVICE_FIELD(max_clock_frequency)},
    {CL_DEVICE_MAX_COMPUTE_UNITS, "CL_DEVICE_MAX_COMPUTE_UNITS", PROPERTY_UINT, DEVICE_FIELD(compute_units)},
    {CL_DEVICE_MAX_WORK_GROUP_SIZE, "CL_DEVICE_MAX_WORK_GROUP_SIZE", PROPERTY_SIZE,
     DEVICE_FIELD(max_work_group_size)},
    {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, "CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS", PROPERTY_UINT,
     DEVICE_FIELD(max_work_item_dimensions)},
    {CL_DEVICE_MAX_WORK_ITEM_SIZES, "CL_DEVICE_MAX_WORK_ITEM_SIZES", PROPERTY_SIZES,
     DEVICE_FIELD(max_work_item_sizes)},
    {CL_DEVICE_LOCAL_MEM_SIZE, "CL_DEVICE_LOCAL_MEM_SIZE", PROPERTY_ULONG, DEVICE_FIELD(local_mem_size)},
    {CL_DEVICE_TYPE, "CL_DEVICE_TYPE", PROPERTY_ULONG, DEVICE_FIELD(device_type)},
}};

#undef DEVICE_FIELD

// Returns the raw status and prints nothing, so read_device_properties can name the property and
// decide whether to go on. After a failure of a size_t kind the field still gets the local's
// value, which starts at zero.
cl_int query_device_property(cl_device_id device, const device_property& property, device_properties* info)
{
    char* field = reinterpret_cast<char*>(info) + property.offset;
    switch (property.kind) {
    case PROPERTY_SIZE: {
        size_t value = 0;
        const cl_int status = clGetDeviceInfo(device, property.param, sizeof value, &value, nullptr);
        const uint64_t wide = value;
        memcpy(field, &wide, sizeof wide);
        return status;
    }
    case PROPERTY_SIZES: {
        // Gives 10 entries: 80 bytes of array divided by 8. A device with 3 dimensions fills the
        // first three values and leaves the other seven at zero.
        constexpr size_t entries = sizeof device_properties::max_work_item_sizes / sizeof(uint64_t);
        size_t values[entries] = {};
        const cl_int status = clGetDeviceInfo(device, property.param, sizeof values, values, nullptr);
        for (size_t i = 0; i < entries; ++i) {
            const uint64_t wide = values[i];
            memcpy(field + i * sizeof wide, &wide, sizeof wide);
        }
        return status;
    }
    // OpenCL does not shorten a text that is too long: a device name that needs more than 128
    // bytes with its terminator makes the query fail.
    default:
        return clGetDeviceInfo(device, property.param, property.size, field, nullptr);
    }
}

}  // namespace

// DEVICE_NUMBER_FIRST_GPU is 10000 and so also above 10; it has to be tested first or it would be
// taken for platform 1000. Numbers up to 10 go by vendor, and 11 is the first that names a
// platform by its tens.
platform_rule platform_rule_for(int device_number)
{
    if (device_number == DEVICE_NUMBER_FIRST_GPU) return PLATFORM_FIRST_GPU;
    return device_number > 10 ? PLATFORM_BY_NUMBER : PLATFORM_BY_VENDOR;
}

int platform_by_vendor(const char* const vendors[], size_t count)
{
    int chosen = -1;
    for (size_t i = 0; i < count; ++i) {
        // The loop goes on after a match, so a later one replaces it: with matches at 0 and 2 the
        // result is 2.
        if (strcmp(vendors[i], AMD_PLATFORM_VENDOR) == 0) chosen = static_cast<int>(i);
    }
    return chosen;
}

// For 23 the platform number is 2 and the index 1; with only one platform in the list the result
// is -1. Numbers below 10 give -1 as well, since platforms count from 1.
int platform_by_number(int device_number, size_t count)
{
    const size_t platform_number = static_cast<size_t>(device_number / 10);
    if (platform_number < 1 || platform_number > count) return -1;
    return static_cast<int>(platform_number - 1);
}

// The last digit counts devices from 1, and 0 stands for the first device: 23 gives index 2, or -1
// when there are only two devices, while 20 and 10000 give index 0. A last digit of 0 is not
// compared with count, so the caller needs a list with at least one device.
int device_index_for(int device_number, size_t count)
{
    const int d = device_number % 10;
    if (d <= 0) return 0;
    if (static_cast<size_t>(d) > count) return -1;
    return d - 1;
}

// Sizes 256, 256, 256 with 3 dimensions give 16,777,216. The first size is taken as it is, so a
// zero there makes the whole result zero; only later zeros are skipped.
uint64_t max_threads_per_grid_for(const uint64_t sizes[10], uint32_t dimensions)
{
    uint64_t threads = sizes[0];
    for (uint32_t j = 1; j < dimensions && j < GRID_DIMENSIONS_USED; ++j) {
        if (sizes[j] != 0) threads *= sizes[j];
    }
    return threads;
}

int read_platform_list(std::vector<cl_platform_id>* platforms)
{
    cl_uint count = 0;
    cl_int status = clGetPlatformIDs(0, nullptr, &count);
    if (cl_failed(status, stderr, ": clGetPlatformsIDs(num)\n")) return 1;
    platforms->assign(count, nullptr);
    // An empty list is no failure here, and init_CL reports it. The second call must be skipped,
    // because OpenCL rejects a request for zero entries.
    if (count == 0) return 0;
    status = clGetPlatformIDs(count, platforms->data(), nullptr);
    if (cl_failed(status, stderr, ": clGetPlatformsIDs\n")) {
        // Drops the null placeholders so that no caller takes them for platforms.
        platforms->clear();
        return 1;
    }
    return 0;
}

int read_platform_vendor(cl_platform_id platform, char vendor[PLATFORM_TEXT_LEN])
{
    vendor[0] = '\0';
    const cl_int status = clGetPlatformInfo(platform, CL_PLATFORM_VENDOR, PLATFORM_TEXT_LEN, vendor, nullptr);
    if (cl_failed(status, stderr, ": clGetPlatformInfo(VENDOR)\n")) {
        vendor[0] = '\0';
        return 1;
    }
    return 0;
}

// A miss under the vendor rule comes back as -1, which is PLATFORM_NONE, and is left for the
// caller to report. The other two rules print their own message, and their miss becomes
// PLATFORM_REFUSED so that it is not reported twice.
int platform_for(int device_number, const std::vector<cl_platform_id>& platforms, const char* const vendors[])
{
    int index = PLATFORM_NONE;
    switch (platform_rule_for(device_number)) {
    case PLATFORM_BY_VENDOR:
        return platform_by_vendor(vendors, platforms.size());
    case PLATFORM_BY_NUMBER:
        index = platform_by_number(device_number, platforms.size());
        if (index < 0) report_bad_platform(platforms.size(), device_number / 10);
        break;
    case PLATFORM_FIRST_GPU:
        index = first_platform_with_gpu(platforms);
        if (index < 0) report_no_gpu();
        break;
    }
    return index < 0 ? PLATFORM_REFUSED : index;
}

int first_platform_with_gpu(const std::vector<cl_platform_id>& platforms)
{
    for (size_t i = 0; i < platforms.size(); ++i) {
        cl_uint gpus = 0;
        const cl_int status = clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_GPU, 0, nullptr, &gpus);
        // A platform without a GPU answers with this status, which is an ordinary result and gets
        // no message. Other failures are printed, but the search still moves on to the next
        // platform.
        if (status == CL_DEVICE_NOT_FOUND) continue;
        if (cl_failed(status, stderr, ": clGetDeviceIDs(GPU)\n")) continue;
        if (gpus > 0) return static_cast<int>(i);
    }
    return -1;
}

void report_bad_platform(size_t count, int platform_number)
{
    fprintf(stderr, "Error: Only %d platforms found. Cannot use platform %d (bad parameter to option -d).\n",
            static_cast<int>(count), platform_number);
}

void report_bad_device(size_t count, int device_number)
{
    fprintf(stderr, "Error: Only %d devices found. Cannot use device %d (bad parameter to option -d).\n",
            static_cast<int>(count), device_number);
}

void report_no_platform()
{
    fprintf(stderr, "Error: No platform found\n");
}

void report_no_gpu()
{
    fprintf(stderr, "Error: No GPU found (option -d g).\n");
}

// The caller owns the returned context and has to release it.
cl_context create_context(cl_platform_id platform, cl_device_type type)
{
    cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform),
                                          0};
    cl_int status = CL_SUCCESS;
    cl_context made = clCreateContextFromType(properties, type, nullptr, nullptr, &status);
    // Only a missing device type leads to the CPU attempt; any other failure is reported and ends
    // here.
    if (status != CL_DEVICE_NOT_FOUND) {
        if (cl_failed(status, stderr, ": clCreateContextFromType(GPU)\n")) return nullptr;
        return made;
    }
    if (made) clReleaseContext(made);
    printf("GPU not found, fallback to CPU.\n");
    fflush(stdout);
    made = clCreateContextFromType(properties, CL_DEVICE_TYPE_CPU, nullptr, nullptr, &status);
    if (cl_failed(status, stderr, ": clCreateContextFromType(CPU)\n")) return nullptr;
    return made;
}

int read_context_devices(device_session& owned, cl_context from, size_t* count)
{
    cl_uint reported = 0;
    cl_int status = clGetContextInfo(from, CL_CONTEXT_NUM_DEVICES, sizeof reported, &reported, nullptr);
    // A failure here is not fatal: the count falls back to one, and the size of the device list
    // still decides whether there is a device at all.
    if (cl_failed(status, stderr, ": clGetContextInfo(CL_CONTEXT_NUM_DEVICES) - assuming one device\n")) {
        reported = 1;
    }
    size_t list_bytes = 0;
    status = clGetContextInfo(from, CL_CONTEXT_DEVICES, 0, nullptr, &list_bytes);
    if (cl_failed(status, stderr, ": clGetContextInfo(numdevs)\n")) return 1;
    if (list_bytes < sizeof(cl_device_id)) {
        fprintf(stderr, "Error: no devices.\n");
        return 1;
    }
    // The length is zeroed before the old list is freed and set again only once the new list is
    // filled, so a failure in between leaves a length of 0 and not a count of unread entries.
    owned.device_list_length = 0;
    owned.devices.reset(static_cast<cl_device_id*>(malloc(list_bytes)));
    if (!owned.devices) {
        fprintf(stderr, "Error: Out of memory.\n");
        return 1;
    }
    status = clGetContextInfo(from, CL_CONTEXT_DEVICES, list_bytes, owned.devices.get(), nullptr);
    if (cl_failed(status, stderr, ": clGetContextInfo(devices)\n")) return 1;
    owned.device_list_length = list_bytes / sizeof(cl_device_id);
    *count = reported < owned.device_list_length ? reported : owned.device_list_length;
    return 0;
}

// Every field starts at zero, so a property whose query fails does not keep a value from a
// previous device. When stop_at_failure ends the loop, the two thread maxima stay zero too.
int read_device_properties(cl_device_id device, bool stop_at_failure, device_properties* info)
{
    *info = device_properties{};
    int failures = 0;
    for (const device_property& property : device_property_table) {
        const cl_int status = query_device_property(device, property, info);
        if (cl_failed(status, stderr, ": clGetContextInfo(%s)\n", property.param_name)) {
            ++failures;
            if (stop_at_failure) return failures;
        }
    }
    info->max_threads_per_block = info->max_work_item_sizes[0];
    info->max_threads_per_grid =
        max_threads_per_grid_for(info->max_work_item_sizes, info->max_work_item_dimensions);
    return failures;
}

// Whatever was created before a failure stays in the session, whose cleanup or destructor releases
// it.
int init_CL(const settings& config, int device_number, device_session& owned)
{
    owned.config = &config;
    printf("Select device - ");
    // The text has no newline yet, so it is flushed to be visible while the OpenCL calls that
    // follow are running.
    fflush(stdout);
    cl_device_type type = CL_DEVICE_TYPE_GPU;
    if (device_number < 0) {
        printf("(CPU) - ");
        fflush(stdout);
        type = CL_DEVICE_TYPE_CPU;
        // From here on a negative number acts like 0: the platform is chosen by vendor and the
        // first device of the CPU context is used.
        device_number = 0;
    }
    std::vector<cl_platform_id> platforms;
    if (read_platform_list(&platforms)) return 1;
    // Sized once and never grown, because vendor_names keeps pointers into its elements.
    std::vector<std::array<char, PLATFORM_TEXT_LEN>> vendors(platforms.size());
    std::vector<const char*> vendor_names;
    // The other rules ignore the vendors, so a failing vendor query cannot stop a choice by number
    // or by first GPU.
    if (platform_rule_for(device_number) == PLATFORM_BY_VENDOR) {
        for (size_t i = 0; i < platforms.size(); ++i) {
            if (read_platform_vendor(platforms[i], vendors[i].data())) return 1;
            vendor_names.push_back(vendors[i].data());
        }
    }
    // The empty list is tested first so that every rule then ends in the same "No platform found"
    // message.
    const int index = platforms.empty() ? PLATFORM_NONE : platform_for(device_number, platforms, vendor_names.data());
    if (index == PLATFORM_REFUSED) return 1;
    if (index < 0) {
        report_no_platform();
        return 1;
    }

    owned.context.hold(create_context(platforms[index], type));
    const cl_context context = owned.context.get();
    if (!context) return 1;
    size_t count = 0;
    if (read_context_devices(owned, context, &count)) return 1;
    const int device = device_index_for(device_number, count);
    if (device < 0) {
        report_bad_device(count, device_number % 10);
        return 1;
    }
    owned.selected_device_index = static_cast<size_t>(device);
    const cl_device_id selected = owned.devices.get()[owned.selected_device_index];
    printf("Get device info - ");
    fflush(stdout);

    // Only the device the queue and the build use is described.
    if (read_device_properties(selected, true, &owned.device_info)) return 1;
    // A match anywhere in the extension list is enough, so the name is found with its prefix. A
    // device without it is still used, after the warning.
    if (!strstr(owned.device_info.extensions, "global_int32_base_atomics")) {
        printf("\nWARNING: Device does not support atomic operations. This may lead to errors\n"
               "         when multiple factors are found in the same block. Possible errors\n"
               "         include reporting just one of the factors, or (less likely) scrambled\n"
               "         factors. If the reported factor(s) are not accepted by primenet,\n"
               "         please re-run this test on the CPU, or on a GPU with atomics.\n");
        fflush(stdout);
    }

    cl_int status = CL_SUCCESS;
    owned.queue.hold(clCreateCommandQueue(context, selected, QUEUE_PROPERTIES, &status));
    // Adding 1 prints the device as option -d counts it.
    if (cl_failed(status, stderr, ": clCreateCommandQueue(dev#%d)\n", device + 1)) return 1;
    return build_kernels(owned);
}
