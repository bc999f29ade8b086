// The program as the application of a BOINC client.  The client's requests arrive through the
// BOINC library's status, which its timer calls back into every tenth of a second: a quit (or a
// client that stopped answering) becomes the program's own stop request, a SIGTERM to itself, so
// that the current class is finished and checkpointed before the program exits and the client
// restarts the task later; an abort ends the process at once.  Without the client (no
// init_data.xml in the current directory) the library runs in standalone mode: names stand for
// themselves, and the console stays the console.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "boinc_api.h"
#include "boinc_opencl.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "util.h"

#include "platform/app_host.h"

namespace {

// A task that cannot reach its device is tried again after this long.
constexpr int DEVICE_RETRY_SECONDS = 600;
// The whole work of the task, written in the slot directory at its first start.
constexpr char WHOLE_WORK_FILE[] = "quelto_whole_work.txt";
// The arguments a client appends to the command line of a GPU application, each with its value;
// the library reads the device from init_data.xml.
constexpr const char* CLIENT_ARGUMENTS[] = {"--device", "--gpu_type"};

// The library calls the timer callback without a context, so what it needs lives here.
struct client_link {
    bool standalone = true;
    std::atomic<bool> stop_passed_on{false};
    // The range being worked: the fraction of the work done before it, and its share.
    double range_start = 0;
    double range_share = 0;
};
client_link client;

void write_log_text(const char* text)
{
    // From the library's timer, where stdio's locks may be held by the main thread.
    const ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

void take_client_requests()
{
    if (boinc_status.abort_request) {
        write_log_text("quelto: the BOINC client aborted the task\n");
        _exit(EXIT_ABORTED_BY_CLIENT);
    }
    const bool stop = boinc_status.quit_request || boinc_status.no_heartbeat;
    if (stop && !client.stop_passed_on.exchange(true)) {
        write_log_text(boinc_status.quit_request ? "quelto: the BOINC client asks the task to quit\n"
                                                 : "quelto: the BOINC client no longer answers\n");
        kill(getpid(), SIGTERM);
    }
}

bool is_client_argument(const char* argument)
{
    for (const char* name : CLIENT_ARGUMENTS) {
        if (strcmp(argument, name) == 0) return true;
    }
    return false;
}

// The 1-based position of item in the list, 0 when it is not there.
template <typename T>
int position_of(T item, const std::vector<T>& list)
{
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i] == item) return static_cast<int>(i + 1);
    }
    return 0;
}

// The device as -d names it: platform number * 10 + the device's number among the platform's
// GPUs, the order in which the device layer lists them; 0 when it cannot be named that way.
int device_number_of(cl_platform_id platform, cl_device_id device)
{
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return 0;
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return 0;
    cl_uint device_count = 0;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 0, nullptr, &device_count) != CL_SUCCESS) return 0;
    std::vector<cl_device_id> devices(device_count);
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, device_count, devices.data(), nullptr) != CL_SUCCESS) return 0;
    const int platform_number = position_of(platform, platforms);
    const int device_position = position_of(device, devices);
    if (platform_number == 0 || device_position == 0 || device_position > 9) return 0;
    return platform_number * 10 + device_position;
}

}  // namespace

int app_host_start(int* argc, char** argv)
{
    client.standalone = !boinc_file_exists(INIT_DATA_FILE);
    BOINC_OPTIONS options;
    boinc_options_defaults(options);
    // The program stops at a class boundary itself; the library only reports the requests.
    options.direct_process_action = 0;
    // The OpenCL runtime and the stop requests have threads of their own.
    options.multi_thread = 1;
    const int status = boinc_init_options(&options);
    if (status != 0) {
        fprintf(stderr, "ERROR: boinc_init_options failed (%d)\n", status);
        return 1;
    }
    if (client.standalone) return 0;
    // Everything the program prints belongs in the task's log, stderr.txt, which the library has
    // opened as standard error.
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    boinc_register_timer_callback(take_client_requests);
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (is_client_argument(argv[i])) {
            i++;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    *argc = kept;
    return 0;
}

std::string app_file_name(const char* logical_name)
{
    std::string physical;
    if (boinc_resolve_filename_s(logical_name, physical) != 0) return logical_name;
    return physical;
}

int app_host_device_number(int device_number)
{
    if (client.standalone) return device_number;
    cl_device_id device = nullptr;
    cl_platform_id platform = nullptr;
    if (boinc_get_opencl_ids(&device, &platform) != 0) {
        printf("The BOINC client assigned no OpenCL GPU; using the device of -d\n");
        return device_number;
    }
    const int number = device_number_of(platform, device);
    if (number == 0) {
        printf("WARNING: the OpenCL GPU the BOINC client assigned cannot be named by -d; using the device of -d\n");
        return device_number;
    }
    printf("The BOINC client assigned the OpenCL device -d %d\n", number);
    return number;
}

bool app_host_shows_class_table()
{
    return client.standalone;
}

double app_host_whole_work(double work_left)
{
    if (client.standalone) return work_left;
    double whole = 0;
    if (FILE* file = fopen(WHOLE_WORK_FILE, "r")) {
        const bool read = fscanf(file, "%lf", &whole) == 1;
        fclose(file);
        if (read && whole >= work_left) return whole;
    }
    if (FILE* file = fopen(WHOLE_WORK_FILE, "w")) {
        fprintf(file, "%.17g\n", work_left);
        fclose(file);
    }
    return work_left;
}

void app_host_range_started(double done_before, double share)
{
    client.range_start = done_before;
    client.range_share = share;
}

void app_host_class_done(double range_fraction_done)
{
    boinc_fraction_done(client.range_start + client.range_share * range_fraction_done);
    // A suspended task goes on once the client resumes it, or stops when it quits or aborts.
    while (boinc_status.suspended && !boinc_status.quit_request && !boinc_status.abort_request) {
        boinc_sleep(0.1);
    }
}

bool app_host_checkpoint_due()
{
    return boinc_time_to_checkpoint() != 0;
}

void app_host_checkpoint_saved()
{
    boinc_checkpoint_completed();
}

int app_host_finish(int status, bool stopped)
{
    fflush(nullptr);
    // Exiting without boinc_finish leaves the task to the client, which starts it again later.
    if (stopped) return status;
    if (status == 2) {
        boinc_temporary_exit(DEVICE_RETRY_SECONDS, "the OpenCL device cannot be initialised");
    }
    boinc_finish(status);
    return status;
}
