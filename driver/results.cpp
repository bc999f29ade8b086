// Result records: the factor lines of a class and the range line, on the console and appended
// to the results file under its lock, each record at most once.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver/driver.h"
#include "driver/params.h"
#include "driver/program_state.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"

namespace {

constexpr int RECORD_LEN = 512;
constexpr int DECIMAL_LEN = 30;

const char* kernel_name(int kernel)
{
    return kernel >= 0 && kernel < KERNEL_TABLE_ROWS ? kernel_table[kernel].name : "";
}

// The "UID: alice/box1, " prefix of a record, empty unless both names are set.
int user_prefix(const program_state* state, char* out, size_t size)
{
    if (state->v5_user_id[0] == '\0' || state->computer_id[0] == '\0') return 0;
    return snprintf(out, size, "UID: %s/%s, ", state->v5_user_id, state->computer_id);
}

// Whether the stream, read from its start, holds a line equal to the first `length` characters of
// `line`.  *ends_complete tells whether the file is empty or its last line has its line end.
bool holds_line(FILE* stream, const char* line, size_t length, bool* ends_complete)
{
    char* read_line = nullptr;
    size_t capacity = 0;
    ssize_t count;
    bool found = false;
    *ends_complete = true;
    while (!found && (count = getline(&read_line, &capacity, stream)) > 0) {
        const bool complete = read_line[count - 1] == '\n';
        found = static_cast<size_t>(count) - (complete ? 1 : 0) == length && memcmp(read_line, line, length) == 0;
        *ends_complete = complete;
    }
    free(read_line);
    return found;
}

// A device or a pipe holds no earlier records, and reading some of them (/dev/full, /dev/zero)
// never ends.
bool is_regular_file(FILE* stream)
{
    struct stat status {};
    return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

// Appends one record under the results file's lock, unless the file already holds its line: a
// record written just before a crash comes again when its class or range is redone after the
// restart.  The optional time stamp line before it is not part of what is compared.  `line` ends
// in a line end.  0, or 1 when the record is not completely written.
int append_once(const program_state* state, const char* line, bool stamped)
{
    errno = 0;
    FILE* results = fopen_and_lock(state->resultsfile, "a+");
    if (results == nullptr) {
        // The lock layer names its own refusals; a failed open of the file itself is named here.
        if (errno != 0) printf("ERROR: can't open results file \"%s\": %s\n", state->resultsfile, strerror(errno));
        return 1;
    }
    bool ends_complete = true;
    rewind(results);
    // A file that cannot be read to its end is appended to all the same: a repeated record does
    // less harm than a lost one.
    const bool present = is_regular_file(results) && holds_line(results, line, strlen(line) - 1, &ends_complete);
    bool written = true;
    if (!present) {
        // A stream opened for update must be positioned between reading and writing.
        fseek(results, 0, SEEK_END);
        // A last line cut short (a crash inside a write) must not run into this record.
        if (!ends_complete) written = fputc('\n', results) != EOF;
        if (stamped && state->time_stamp_in_results == 1) {
            const time_t now = time(nullptr);
            char stamp[26] = "";
            if (ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
            written = fprintf(results, "[%.24s]\n", stamp) > 0 && written;
        }
        written = fputs(line, results) >= 0 && written;
    }
    const bool closed = unlock_and_fclose(results) == 0;
    return written && closed ? 0 : 1;
}

}  // namespace

void factor_to_decimal(uint32_t w2, uint32_t w1, uint32_t w0, int width, char* out)
{
    // Limbs within their width make at most 22 digits (24 bits) or 28 (30 bits), but a faulty device
    // may send wider ones; any triple of 32-bit words stands for less than 2^96 < 10^29, so with 29
    // digits for every width the text is always the number the host check tested, never its low digits.
    constexpr int digit_limit = 29;
    uint32_t limbs[3] = {w2, w1, w0};
    char digits[digit_limit];
    int count = 0;
    while ((limbs[0] | limbs[1] | limbs[2]) != 0 && count < digit_limit) {
        uint64_t remainder = 0;
        for (uint32_t& limb : limbs) {
            const uint64_t current = (remainder << width) + limb;
            limb = static_cast<uint32_t>(current / 10);
            remainder = current % 10;
        }
        digits[count++] = static_cast<char>(remainder);
    }
    if (count == 0) digits[count++] = 0;
    for (int i = 0; i < count; i++) sprintf(out + i, "%1d", digits[count - 1 - i]);
}

int report_class_factors(program_state* state, uint32_t exp, int bit_min, int bit_max, int kernel)
{
    const uint32_t reported = state->h_RES[0];
    const uint32_t shown = reported < RES_MAX_FACTORS ? reported : RES_MAX_FACTORS;
    const int width = limb_width_of_kernel(kernel);
    const bool normal = state->mode == MODE_NORMAL;
    const bool console = state->mode != MODE_SELFTEST_START;
    char decimal[DECIMAL_LEN];

    // A factor that does not divide M(exp) is a device fault and must never reach the results
    // file; the self-test modes judge the triples themselves.
    if (normal) {
        bool device_fault = false;
        for (uint32_t i = 0; i < shown; i++) {
            const uint32_t* triple = state->h_RES + 1 + 3 * i;
            if (factor_divides_mersenne(exp, triple[0], triple[1], triple[2], width)) continue;
            factor_to_decimal(triple[0], triple[1], triple[2], width, decimal);
            if (state->print_mode == 1 && !device_fault) printf("\n");
            printf("ERROR: the device reported %s for M%u, which does not divide it (device fault?)\n", decimal, exp);
            device_fault = true;
        }
        if (device_fault) return RET_ERROR;
    }

    const char* mark = state->stop_after_factor == 2 && state->class_counter < CLASSES_TESTED ? "*" : "";
    char record[RECORD_LEN];
    for (uint32_t i = 0; i < shown; i++) {
        const uint32_t* triple = state->h_RES + 1 + 3 * i;
        factor_to_decimal(triple[0], triple[1], triple[2], width, decimal);
        if (console) {
            if (state->print_mode == 1 && i == 0) printf("\n");
            printf("Result[%02u]: M%u has a factor: %s\n", i, exp, decimal);
        }
        if (!normal) continue;
        const int length = user_prefix(state, record, sizeof record);
        snprintf(record + length, sizeof record - length, "M%u has a factor: %s [TF:%d:%d%s:%s %s]\n", exp,
                 decimal, bit_min, bit_max, mark, QUELTO_VERSION, kernel_name(kernel));
        if (append_once(state, record, true)) return RET_ERROR;
    }
    if (reported > RES_MAX_FACTORS) {
        snprintf(record, sizeof record, "M%u: %u additional factors not shown\n", exp, reported - RES_MAX_FACTORS);
        if (console) fputs(record, stdout);
        if (normal && append_once(state, record, false)) return RET_ERROR;
    }
    return 0;
}

int report_range_result(program_state* state, uint32_t exp, int bit_min, int bit_max, int kernel,
                        int factors_found)
{
    const bool normal = state->mode == MODE_NORMAL;
    const bool console = state->mode != MODE_SELFTEST_START;
    char line[RECORD_LEN];
    if (factors_found > 0) {
        const bool partial = normal && state->class_counter < CLASSES_TESTED;
        snprintf(line, sizeof line, "found %d factor%s for M%u from 2^%2d to 2^%2d%s [%s %s_%u]\n", factors_found,
                 factors_found > 1 ? "s" : "", exp, bit_min, bit_max, partial ? " (partially tested)" : "",
                 QUELTO_VERSION, kernel_name(kernel), state->vector_size);
        if (console) fputs(line, stdout);
        return normal && append_once(state, line, false) ? RET_ERROR : 0;
    }
    snprintf(line, sizeof line, "no factor for M%u from 2^%d to 2^%d [%s %s_%u]\n", exp, bit_min, bit_max,
             QUELTO_VERSION, kernel_name(kernel), state->vector_size);
    if (console) fputs(line, stdout);
    if (!normal) return 0;
    char record[RECORD_LEN];
    const int length = user_prefix(state, record, sizeof record);
    snprintf(record + length, sizeof record - length, "%s", line);
    return append_once(state, record, true) ? RET_ERROR : 0;
}
