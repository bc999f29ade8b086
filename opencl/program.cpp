// The kernel program: the kernel table, reading and building the kernel file, the kernels.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/settings.h"
#include "opencl/device_layer.h"
#include "platform/app_host.h"

namespace {

// Evaluated by the static_assert below, so a misplaced row stops the build. The rest of the code
// uses an id directly as an index into kernel_table, which holds only while row and id agree.
constexpr bool description_rows_fit()
{
    for (size_t row = 0; row < kernel_descriptions.size(); row++) {
        const kernel_description& kernel = kernel_descriptions[row];
        // A row without a name is skipped unchecked, and its entry in kernel_table keeps an empty
        // name.
        if (kernel.name == nullptr) continue;
        // Every named row sits at its id, and its name fits the table's field with its end.
        if (kernel.id != static_cast<int32_t>(row)) return false;
        size_t length = 0;
        while (kernel.name[length] != '\0') length++;
        // A name as long as the field is refused too, because its terminating zero would no longer
        // fit.
        if (length >= sizeof kernel_entry::name) return false;
    }
    return true;
}
static_assert(description_rows_fit(), "a kernel description row is out of place or its name too long");

// No two kernels may share a rank in one order of choice, nor a place in the self-test's list.
constexpr bool ranks_distinct()
{
    // Each row is compared with each other row at compile time. Ranks of 0 or less are exempt, so
    // several kernels may carry 0 in the same column.
    for (const kernel_description& a : kernel_descriptions) {
        for (const kernel_description& b : kernel_descriptions) {
            // Rows are told apart by address, since a row would otherwise clash with its own
            // ranks.
            if (&a == &b) continue;
            if (a.selftest_rank > 0 && a.selftest_rank == b.selftest_rank) return false;
            for (int column = 0; column < PREFERENCE_COLUMNS; column++) {
                if (a.preference[column] > 0 && a.preference[column] == b.preference[column]) return false;
            }
        }
    }
    return true;
}
static_assert(ranks_distinct(), "two kernels share a rank");

constexpr std::array<kernel_entry, KERNEL_TABLE_ROWS> entries_of_descriptions()
{
    // The zeros set here also end the names, as the loop below copies only the characters before
    // the terminating zero. Its writes stay inside the field because description_rows_fit has
    // bounded the lengths.
    std::array<kernel_entry, KERNEL_TABLE_ROWS> rows{};
    for (size_t row = 0; row < rows.size(); row++) {
        const kernel_description& kernel = kernel_descriptions[row];
        rows[row].id = kernel.id;
        rows[row].bit_min = kernel.bit_min;
        rows[row].bit_max = kernel.bit_max;
        for (size_t c = 0; kernel.name != nullptr && kernel.name[c] != '\0'; c++) rows[row].name[c] = kernel.name[c];
    }
    return rows;
}

}  // namespace

const std::array<kernel_entry, KERNEL_TABLE_ROWS> kernel_table = entries_of_descriptions();

const char* kernel_file_path = "quelto_Kernels.cl";

namespace {
// Only the pointer is kept, so the text must still exist when build_kernels reads it; nullptr adds
// nothing.
const char* extra_build_options = nullptr;


struct file_closer {
    void operator()(FILE* file) const { fclose(file); }
};
// The texts come from malloc and calloc, so they must go back through free rather than delete.
struct memory_freer {
    void operator()(char* memory) const { free(memory); }
};
using heap_text = std::unique_ptr<char, memory_freer>;

void report_kernel_file_unusable()
{
    fprintf(stderr, "\nKernel file \"quelto_Kernels.cl\" not found, it needs to be in the current directory.\n");
}

// The whole file, byte for byte, with a zero after it; nullptr after the reported failure.
heap_text read_kernel_file(size_t* length)
{
    std::unique_ptr<FILE, file_closer> file(fopen(app_file_name(kernel_file_path).c_str(), "rb"));
    if (!file) {
        report_kernel_file_unusable();
        return nullptr;
    }
    // Stays -1 when the seek fails, so the one test below catches a failed seek and a failed ftell
    // alike.
    long end = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) end = ftell(file.get());
    if (end < 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        report_kernel_file_unusable();
        return nullptr;
    }
    const size_t size = static_cast<size_t>(end);
    // The extra byte holds the final zero. An empty file therefore still gets an allocation and is
    // returned as a text of length 0.
    heap_text text(static_cast<char*>(malloc(size + 1)));
    if (!text) {
        fprintf(stderr, "\noom\n");
        return nullptr;
    }
    // A short read would hand the compiler a cut text, so it counts as a file that is not there.
    if (fread(text.get(), 1, size, file.get()) != size) {
        report_kernel_file_unusable();
        return nullptr;
    }
    text.get()[size] = '\0';
    *length = size;
    return text;
}

// Prints the compiler's log of the failed build; 0, or 1 after the reported failure of the query.
int show_build_log(cl_program program, cl_device_id device)
{
    // The log is queried twice, first for its size alone and then for its text.
    size_t log_size = 0;
    cl_int status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size);
    if (cl_failed(status, stderr, ": clGetProgramBuildInfo failed.")) return 1;
    // One zeroed byte more than the log needs, so the "%s" below ends even if the log comes
    // without a terminator.
    heap_text log(static_cast<char*>(calloc(log_size + 1, 1)));
    if (!log) {
        fprintf(stderr, "\noom\n");
        return 1;
    }
    status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, log_size, log.get(), nullptr);
    if (cl_failed(status, stderr, ": clGetProgramBuildInfo failed.")) return 1;
    printf(" \n\tBUILD OUTPUT\n%s\n \tEND OF BUILD OUTPUT\n", log.get());
    fflush(stdout);
    return 0;
}

cl_int build_once(cl_program program, cl_device_id device, const char* options, const char* banner)
{
    if (banner) {
        printf("%s", banner);
        fflush(stdout);
    }
    // Without a callback the call returns only when the build has ended, so its status is the
    // outcome of the build.
    return clBuildProgram(program, 1, &device, options, nullptr, nullptr);
}

}  // namespace

void format_build_options(char options[BUILD_OPTIONS_LEN], int vector_size, int gpu_type, int sieve_on_gpu,
                          int small_exp)
{
    // NVIDIA's and Intel's compilers do not take "-O3".
    const bool optimise = gpu_type != GPU_NVIDIA && gpu_type != GPU_INTEL;
    // The optional defines bring their own leading space. Vector size 4 with optimisation and the
    // device sieve gives "-I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4 -O3 -DCL_GPU_SIEVE".
    snprintf(options, BUILD_OPTIONS_LEN, "-I. -DBARRETT_VECTOR_SIZE=%d -DVECTOR_SIZE=%d %s%s%s", vector_size,
             vector_size, optimise ? "-O3" : "", sieve_on_gpu == 1 ? " -DCL_GPU_SIEVE" : "",
             small_exp == 1 ? " -DSMALL_EXP" : "");
}

// Cuts the first "-O3" that stands as a whole option out of the text in place; 1 if one was cut,
// else 0. "-O30" or "-DX=-O3" is left alone, as a space or an end of the text must lie on both
// sides.
int remove_O3_option(char* options)
{
    constexpr char option[] = "-O3";
    constexpr size_t option_len = sizeof option - 1;
    for (char* at = strstr(options, option); at; at = strstr(at + 1, option)) {
        const bool starts_token = at == options || at[-1] == ' ';
        const bool ends_token = at[option_len] == '\0' || at[option_len] == ' ';
        if (starts_token && ends_token) {
            // Source and target overlap, hence memmove; the + 1 takes the terminating zero along.
            // The spaces around the option both stay, which only leaves a double space.
            memmove(at, at + option_len, strlen(at + option_len) + 1);
            return 1;
        }
    }
    return 0;
}

int create_program_from_kernel_file(device_session& session)
{
    size_t length = 0;
    const heap_text source = read_kernel_file(&length);
    if (!source) return 1;
    const char* text = source.get();
    cl_int status = CL_SUCCESS;
    // The length is passed along, so the source is not measured by its zero. The program keeps its
    // own copy, and the host text may go when this function returns.
    session.program.hold(clCreateProgramWithSource(session.context.get(), 1, &text, &length, &status));
    return cl_failed(status, stderr, ": clCreateProgramWithSource\n");
}

// Returns the status of the last build, whatever happens to the log query. The caller's options
// are changed when the build is repeated, so they afterwards show what was really used.
cl_int build_program(cl_program program, cl_device_id device, char* options, const char* banner,
                     bool report_after_log_failure)
{
    cl_int status = build_once(program, device, options, banner);
    // "-O3" is no standard OpenCL option: some compilers reject it as an option, others (Intel's)
    // fail the whole build, so any failed build with it is repeated without it, and only the
    // second build's log is shown.
    if (status != CL_SUCCESS && remove_O3_option(options)) {
        printf("%sNote: the build with \"-O3\" failed (%d), building again without it.\n", banner ? "\n" : "",
               status);
        fflush(stdout);
        status = build_once(program, device, options, banner);
    }
    // If the log cannot be fetched, that failure has been reported already, and the build error is
    // added only when report_after_log_failure asks for it.
    if (status == CL_BUILD_PROGRAM_FAILURE && show_build_log(program, device) && !report_after_log_failure) {
        return status;
    }
    cl_failed(status, stderr, ": clBuildProgram\n");
    return status;
}

// The id indexes both the session's kernels and kernel_table, so it must be the id of a named row.
int create_kernel(device_session& session, int id)
{
    cl_int status = CL_SUCCESS;
    session.kernels[id].hold(clCreateKernel(session.program.get(), kernel_table[id].name, &status),
                             std::to_string(id).c_str());
    return cl_failed(status, stderr, ": Creating Kernel %s from program. (clCreateKernel)\n", kernel_table[id].name);
}

void set_extra_build_options(const char* options) { extra_build_options = options; }

// Program, options, build and kernels follow in that order, since kernels can be created only from
// a built program. The first failure returns 1 and leaves what was already made in the session.
int build_kernels(device_session& session)
{
    if (create_program_from_kernel_file(session)) return 1;
    char options[BUILD_OPTIONS_LEN];
    const settings& config = *session.config;
    format_build_options(options, static_cast<int>(config.vector_size), config.gpu_type, config.sieve_on_gpu,
                         config.small_exp);
    // Appended before the build, so a "-O3" given here can also be removed for the second attempt.
    if (extra_build_options) {
        const size_t used = strlen(options);
        snprintf(options + used, BUILD_OPTIONS_LEN - used, " %s", extra_build_options);
    }
    if (build_program(session.program.get(), session.device(), options, "Compiling kernels .", false) != CL_SUCCESS) {
        return 1;
    }
    // Rows with any other creation value are passed over here; those of the device sieve follow
    // below, only when it is in use.
    for (const kernel_description& kernel : kernel_descriptions) {
        if (kernel.creation != CREATED_AT_START) continue;
        printf(".");
        fflush(stdout);
        if (create_kernel(session, kernel.id)) return 1;
    }
    if (config.sieve_on_gpu == 1) {
        // One dot for the sieve kernels together.
        printf(".");
        fflush(stdout);
        for (const kernel_description& kernel : kernel_descriptions) {
            if (kernel.creation == CREATED_WITH_GPU_SIEVE && create_kernel(session, kernel.id)) return 1;
        }
    }
    printf("\n");
    fflush(stdout);
    return 0;
}
