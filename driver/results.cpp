// Result records: the factor lines of a class and the range line, on the console and appended
// to the results file under its lock, and the JSON record of each finished range beside them in
// the JSON results file; each record at most once.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"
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

// A name as a text record shows it: a control byte (a carriage return, an escape sequence) would
// break the line or forge another one, and becomes "?".
std::string printable(const char* name)
{
    std::string text = name;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

// The "UID: alice/box1, " prefix of a record, empty unless both names are set.
int user_prefix(const program_state* state, char* out, size_t size)
{
    if (state->config->v5_user_id[0] == '\0' || state->config->computer_id[0] == '\0') return 0;
    return snprintf(out, size, "UID: %s/%s, ", printable(state->config->v5_user_id).c_str(),
                    printable(state->config->computer_id).c_str());
}

// The bytes of a record line that may differ between two copies of the same record: the time
// stamp of a JSON record; the program and kernel tag "[...]" at the end of a range line, which a
// restart with another VectorSize or kernel changes (count REST_OF_LINE).  Empty for the factor lines.
constexpr size_t REST_OF_LINE = SIZE_MAX;
struct varying_part {
    size_t from = 0;
    size_t count = 0;
};

// Whether a line read (without its line end) is a copy of the record's line of `length` characters.
bool same_record(std::string_view read, const char* line, size_t length, varying_part varying)
{
    if (varying.count == REST_OF_LINE) {
        return read.size() > varying.from && read.back() == ']' && memcmp(read.data(), line, varying.from) == 0;
    }
    const size_t varying_end = varying.from + varying.count;
    return read.size() == length && memcmp(read.data(), line, varying.from) == 0 &&
           memcmp(read.data() + varying_end, line + varying_end, length - varying_end) == 0;
}

// Whether the stream, read from its start, holds a line equal to the first `length` characters of
// `line`, its varying part aside.  *ends_complete tells whether the file is empty or its last line
// has its line end.
bool holds_line(FILE* stream, const char* line, size_t length, varying_part varying, bool* ends_complete)
{
    std::string read_line;
    bool found = false;
    *ends_complete = true;
    while (!found && read_whole_line(stream, &read_line)) {
        const bool complete = read_line.back() == '\n';
        found = same_record(std::string_view(read_line).substr(0, read_line.size() - (complete ? 1 : 0)), line, length,
                            varying);
        *ends_complete = complete;
    }
    return found;
}

// A device or a pipe holds no earlier records, and reading some of them (/dev/full, /dev/zero)
// never ends.
bool is_regular_file(FILE* stream)
{
    file_status status{};
    return status_of_descriptor(fileno(stream), &status) && status.kind == FILE_REGULAR;
}

// Appends one record under the lock of the file, unless the file already holds its line: a
// record written just before a crash comes again when its class or range is redone after the
// restart.  The optional time stamp line before it is not part of what is compared, nor is the
// varying part of the line.  `line` ends in a line end.  Only a regular file takes records: what
// goes into a FIFO or a device is lost.  A record that does not fit (a full disk) is taken back
// whole before the lock is released, so that the file never holds a cut line.  0, or 1 when the
// record is not written.
int append_once(const program_state* state, const char* file_name, const char* line, bool stamped,
                varying_part varying = {})
{
    errno = 0;
    FILE* results = fopen_and_lock(file_name, "a+");
    if (results == nullptr) {
        // The lock layer names its own refusals; a failed open of the file itself is named here.
        if (errno != 0) printf("ERROR: can't open results file \"%s\": %s\n", file_name, strerror(errno));
        return 1;
    }
    file_status status;
    if (status_of_descriptor(fileno(results), &status) && status.kind != FILE_REGULAR) {
        printf("ERROR: results file \"%s\" is %s, not a regular file\n", file_name, kind_text(status.kind));
        unlock_and_fclose(results);
        return 1;
    }
    bool ends_complete = true;
    rewind(results);
    const bool present = holds_line(results, line, strlen(line) - 1, varying, &ends_complete);
    bool written = true;
    if (!present) {
        // A last line cut short (a crash inside a write) must not run into this record.
        std::string text = ends_complete ? "" : "\n";
        if (stamped && state->config->time_stamp_in_results == 1) {
            tm local{};
            char stamp[26] = "";
            if (local_time(time(nullptr), &local)) snprintf(stamp, sizeof stamp, "%s", asctime(&local));
            text += "[" + std::string(stamp, strnlen(stamp, 24)) + "]\n";
        }
        text += line;
        written = append_durably(results, text.data(), text.size()) == 0;
        if (!written) fprintf(stderr, "Failed to write %.250s: %s\n", file_name, strerror(errno));
    }
    const bool closed = unlock_and_fclose(results) == 0;
    return written && closed ? 0 : 1;
}

using u128 = unsigned __int128;

// Decimal digits of a factor below 2^96.
void decimal_of_factor(u128 q, char* out)
{
    factor_to_decimal(static_cast<uint32_t>(q >> 64), static_cast<uint32_t>(q >> 32), static_cast<uint32_t>(q), 32,
                      out);
}

// The factors of the range being worked on, as decimal texts, each once.
std::vector<std::string> range_factors;

void note_range_factor(const std::string& decimal)
{
    if (std::find(range_factors.begin(), range_factors.end(), decimal) == range_factors.end()) {
        range_factors.push_back(decimal);
    }
}

// Numeric order, so that a range redone in part after a restart gives the same record.
std::vector<std::string> sorted_range_factors()
{
    std::vector<std::string> sorted = range_factors;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return sorted;
}

// The value of a decimal text of 1 to 29 digits (below 10^29 < 2^97), or 0 for anything else.
u128 decimal_value(std::string_view digits)
{
    if (digits.empty() || digits.size() > 29) return 0;
    u128 value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return 0;
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    return value;
}

// The factor of a factor line "[UID: u/c, ]M<exp> has a factor: <q> [TF:<min>:<max>[*]:<version> ..."
// of this range, or an empty text.  The user prefix may hold any text, the factor's own words
// included, so they are looked for at the line's start or after the last ", ".
std::string_view factor_of_line(std::string_view line, uint32_t exp, int bit_min, int bit_max)
{
    char head[48];
    snprintf(head, sizeof head, "M%u has a factor: ", exp);
    const size_t at = line.rfind(head);
    if (at == std::string_view::npos) return {};
    if (at != 0 && (line.compare(0, 5, "UID: ") != 0 || at < 2 || line.compare(at - 2, 2, ", ") != 0)) return {};
    const std::string_view rest = line.substr(at + strlen(head));
    const size_t digits_end = rest.find(' ');
    if (digits_end == std::string_view::npos) return {};
    char tail[64];
    snprintf(tail, sizeof tail, " [TF:%d:%d", bit_min, bit_max);
    std::string_view after = rest.substr(digits_end);
    if (after.compare(0, strlen(tail), tail) != 0) return {};
    after.remove_prefix(strlen(tail));
    if (!after.empty() && after[0] == '*') after.remove_prefix(1);
    if (after.compare(0, 1, ":") != 0 || after.compare(1, strlen(QUELTO_VERSION), QUELTO_VERSION) != 0) return {};
    return rest.substr(0, digits_end);
}

// The k of the candidates a range has tested in its classes before first_class: each class's
// batches start at k_max or below, and a batch reaches at most 2^32 - 1 steps of CLASS_COUNT
// beyond its start (its offsets are 32-bit words).
struct tested_candidates {
    u128 k_low;
    u128 k_high;
    int first_class;
};

tested_candidates tested_before(uint32_t exp, int bit_min, int bit_max, int first_class)
{
    const uint64_t k_min = k_for_bits(exp, bit_min);
    return {k_min - k_min % CLASS_COUNT, u128{k_for_bits(exp, bit_max)} + u128{CLASS_COUNT} * 0xFFFFFFFFu, first_class};
}

// Notes q when it divides M(exp) and is one of the tested candidates, in the decimal form the
// factor lines use.  Primality is not asked for: a range may rightly report a composite factor
// whose prime factors both lie above the sieve's primes.
void note_factor_of_earlier_class(uint32_t exp, u128 q, const tested_candidates& tested)
{
    if (q <= 1 || (q >> 96) != 0 || (q - 1) % (u128{2} * exp) != 0) return;
    const u128 k = (q - 1) / (u128{2} * exp);
    if (k < tested.k_low || k > tested.k_high || k % CLASS_COUNT >= static_cast<u128>(tested.first_class)) return;
    if (factor_divides_mersenne(exp, static_cast<uint32_t>(q >> 64), static_cast<uint32_t>(q >> 32),
                                static_cast<uint32_t>(q), 32) != 1) {
        return;
    }
    char decimal[DECIMAL_LEN];
    decimal_of_factor(q, decimal);
    note_range_factor(decimal);
}

// An earlier version kept no factors with its checkpoint: they are taken from the factor lines
// of the results file, which are on disk before the checkpoint that counts their class.  One
// that cannot be read leaves its factor out of the JSON record, which is no reason to stop the
// range.
void note_factors_of_results_file(const program_state* state, uint32_t exp, int bit_min, int bit_max,
                                  const tested_candidates& tested)
{
    FILE* results = fopen_and_lock(state->config->resultsfile, "r");
    if (results == nullptr) return;
    if (is_regular_file(results)) {
        std::string line;
        while (read_whole_line(results, &line)) {
            const std::string_view text(line.data(), line.size() - (line.back() == '\n' ? 1 : 0));
            const std::string_view decimal = factor_of_line(text, exp, bit_min, bit_max);
            note_factor_of_earlier_class(exp, decimal_value(decimal), tested);
        }
    }
    unlock_and_fclose(results);
}

// "2024-03-04 09:07:02", the current time in UTC.
std::string utc_time_stamp()
{
    const time_t now = time(nullptr);
    tm broken_down{};
    char text[32] = "";
    if (utc_time(now, &broken_down)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken_down);
    return text;
}

// The time stamp and the checksum over it, the first two members of a JSON record, are what differs
// between two copies of the same record:
//   {"timestamp":"2024-03-04 09:07:02","checksum":{"version":1,"checksum":"21E7A7C1"},"exponent":...
constexpr char JSON_CHECKSUM_HEAD[] = "\",\"checksum\":{\"version\":1,\"checksum\":\"";
constexpr size_t CHECKSUM_DIGITS = 8;
constexpr varying_part JSON_TIME_STAMP_AND_CHECKSUM = {
    sizeof "{\"timestamp\":\"" - 1, sizeof "2024-03-04 09:07:02" - 1 + sizeof JSON_CHECKSUM_HEAD - 1 + CHECKSUM_DIGITS};

// One line of JSON for a finished range, its line end included.  Any bytes in the user's names or
// the key give valid JSON: control characters and quotes are escaped, everything beyond ASCII is
// written as \u escapes, and bytes that are no UTF-8 become U+FFFD.  The checksum lets the server
// see a record that was changed on its way: the CRC-32 of the facts of the record, each as it
// stands there, in a fixed order and separated by ";", the members this record lacks left empty.
std::string json_range_record(const program_state* state, uint32_t exp, int bit_min, int bit_max, int kernel,
                              bool found, bool complete)
{
    const std::string time_stamp = utc_time_stamp();
    const std::vector<std::string> factors = found ? sorted_range_factors() : std::vector<std::string>();
    const std::string system_name = os_name();
    const std::string architecture = os_architecture();

    std::string factor_list;
    for (const std::string& factor : factors) factor_list += (factor_list.empty() ? "" : ",") + factor;
    // exponent;worktype;factors;known-factors;bitlo;bithi;rangecomplete;fft-length;error-code;
    // program.name;program.version;program.kernel;program.details;os.os;os.architecture;timestamp
    const std::string facts = std::to_string(exp) + ";TF;" + factor_list + ";;" + std::to_string(bit_min) + ";" +
                              std::to_string(bit_max) + ";" + (complete ? "1" : "0") + ";;;" + PROGRAM_NAME + ";" +
                              QUELTO_VERSION_NUMBER + ";" + kernel_name(kernel) + ";;" + system_name + ";" + architecture +
                              ";" + time_stamp;
    char checksum[CHECKSUM_DIGITS + 1];
    snprintf(checksum, sizeof checksum, "%08X", crc32_of(facts));

    nlohmann::ordered_json record;
    record["timestamp"] = time_stamp;
    record["checksum"] = {{"version", 1}, {"checksum", checksum}};
    record["exponent"] = exp;
    record["worktype"] = "TF";
    record["status"] = found ? "F" : "NF";
    record["bitlo"] = bit_min;
    record["bithi"] = bit_max;
    record["rangecomplete"] = complete;
    if (found) record["factors"] = factors;
    record["program"] = {{"name", PROGRAM_NAME}, {"version", QUELTO_VERSION_NUMBER}, {"kernel", kernel_name(kernel)}};
    record["os"] = {{"os", system_name}, {"architecture", architecture}};
    if (state->config->v5_user_id[0] != '\0') record["user"] = state->config->v5_user_id;
    if (state->config->computer_id[0] != '\0') record["computer"] = state->config->computer_id;
    if (is_assignment_id(state->assignment_key)) record["aid"] = state->assignment_key;
    return record.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

uint32_t crc32_of(std::string_view bytes)
{
    // The reflected form of the polynomial 0x04C11DB7, one table entry per byte value.
    constexpr uint32_t REFLECTED_POLYNOMIAL = 0xEDB88320u;
    static constexpr std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t byte = 0; byte < 256; byte++) {
            uint32_t crc = byte;
            for (int bit = 0; bit < 8; bit++) crc = (crc & 1u) != 0 ? (crc >> 1) ^ REFLECTED_POLYNOMIAL : crc >> 1;
            entries[byte] = crc;
        }
        return entries;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

bool is_assignment_id(const char* key)
{
    constexpr size_t ID_DIGITS = 32;
    const size_t length = strnlen(key, ID_DIGITS + 1);
    return length == ID_DIGITS && strspn(key, "0123456789abcdefABCDEF") == ID_DIGITS;
}

int check_result_files(const program_state* state)
{
    struct named_file {
        const char* setting;
        std::string name;
        bool exists;
        file_status status;
    };
    std::vector<named_file> files = {{"WorkFile", state->config->workfile, false, {}},
                                     {"ResultsFile", state->config->resultsfile, false, {}}};
    if (strcmp(state->config->jsonresultsfile, JSON_RESULTS_OFF) != 0)
        files.push_back({"JSONResultsFile", state->config->jsonresultsfile, false, {}});
    const size_t results_end = files.size();
    std::string add;
    std::string add_txt;
    add_file_names(state->config->workfile, &add, &add_txt);
    files.push_back({"the add file", add, false, {}});
    files.push_back({"the add file", add_txt, false, {}});

    // Each results file must take records from the first one on: found only when the first range
    // ends, a results file that cannot be used would cost the whole range on every start.
    for (size_t i = 1; i < results_end; i++) {
        const char* name = files[i].name.c_str();
        file_status status;
        if (status_of_name(name, &status) && status.kind != FILE_REGULAR) {
            printf("ERROR: %s \"%s\" is %s, not a regular file\n", files[i].setting, name, kind_text(status.kind));
            return 1;
        }
        errno = 0;
        FILE* results = fopen_and_lock(name, "a");
        if (results == nullptr || unlock_and_fclose(results) != 0) {
            printf("ERROR: can't open %s \"%s\" for appending: %s\n", files[i].setting, name,
                   strerror(errno != 0 ? errno : EIO));
            return 1;
        }
    }
    for (named_file& file : files) file.exists = status_of_name(file.name.c_str(), &file.status);
    for (size_t i = 0; i < results_end; i++) {
        for (size_t j = i + 1; j < files.size(); j++) {
            const bool same_name = files[i].name == files[j].name;
            // A work file named like its own add file is not its add file; a link between them is.
            if (i == 0 && j >= results_end && same_name) continue;
            const bool one_file = files[i].exists && files[j].exists && same_identity(files[i].status, files[j].status);
            if (!same_name && !one_file) continue;
            printf("ERROR: %s \"%s\" and %s \"%s\" are the same file\n", files[i].setting, files[i].name.c_str(),
                   files[j].setting, files[j].name.c_str());
            return 1;
        }
    }
    return 0;
}

size_t start_range_record(const program_state* state, uint32_t exp, int bit_min, int bit_max, int first_class,
                          const std::string* saved_factors)
{
    range_factors.clear();
    if (first_class <= 0) return 0;
    const tested_candidates tested = tested_before(exp, bit_min, bit_max, first_class);
    if (saved_factors == nullptr) {
        note_factors_of_results_file(state, exp, bit_min, bit_max, tested);
        return range_factors.size();
    }
    for (size_t at = 0; at < saved_factors->size();) {
        size_t end = saved_factors->find(',', at);
        if (end == std::string::npos) end = saved_factors->size();
        note_factor_of_earlier_class(exp, decimal_value(std::string_view(*saved_factors).substr(at, end - at)), tested);
        at = end + 1;
    }
    return range_factors.size();
}

std::string range_factor_list()
{
    std::string list;
    for (const std::string& factor : range_factors) list += (list.empty() ? "" : ",") + factor;
    return list;
}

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

int report_class_factors(program_state* state, const class_result& result, uint32_t exp, int bit_min, int bit_max,
                         int kernel)
{
    const uint32_t reported = result.reported;
    const uint32_t shown = result.kept;
    const bool normal = state->mode == MODE_NORMAL;
    const bool console = state->mode != MODE_SELFTEST_START;
    char decimal[DECIMAL_LEN];

    // A factor that does not divide M(exp) is a device fault and must never reach the results
    // file; the self-test modes judge the triples themselves.
    if (normal) {
        bool device_fault = false;
        for (uint32_t i = 0; i < shown; i++) {
            if (result.factors[i].divides) continue;
            decimal_of_factor(result.factors[i].q, decimal);
            if (state->config->print_mode == 1 && !device_fault) printf("\n");
            printf("ERROR: the device reported %s for M%u, which does not divide it (device fault?)\n", decimal, exp);
            device_fault = true;
        }
        if (device_fault) return RET_ERROR;
    }

    const char* mark = state->config->stop_after_factor == 2 && state->class_counter < CLASSES_TESTED ? "*" : "";
    char record[RECORD_LEN];
    for (uint32_t i = 0; i < shown; i++) {
        decimal_of_factor(result.factors[i].q, decimal);
        if (console) {
            if (state->config->print_mode == 1 && i == 0) printf("\n");
            printf("Result[%02u]: M%u has a factor: %s\n", i, exp, decimal);
        }
        if (!normal) continue;
        const int length = user_prefix(state, record, sizeof record);
        snprintf(record + length, sizeof record - length, "M%u has a factor: %s [TF:%d:%d%s:%s %s]\n", exp,
                 decimal, bit_min, bit_max, mark, QUELTO_VERSION, kernel_name(kernel));
        if (append_once(state, state->config->resultsfile, record, true)) return RET_ERROR;
        note_range_factor(decimal);
    }
    if (reported > RES_MAX_FACTORS) {
        snprintf(record, sizeof record, "M%u: %u additional factors not shown\n", exp, reported - RES_MAX_FACTORS);
        if (console) fputs(record, stdout);
        if (normal && append_once(state, state->config->resultsfile, record, false)) return RET_ERROR;
    }
    return 0;
}

int report_range_result(program_state* state, uint32_t exp, int bit_min, int bit_max, int kernel,
                        int factors_found)
{
    const bool normal = state->mode == MODE_NORMAL;
    const bool console = state->mode != MODE_SELFTEST_START;
    const bool partial = normal && factors_found > 0 && state->class_counter < CLASSES_TESTED;
    char line[RECORD_LEN];
    char record[RECORD_LEN];
    bool stamped = false;
    if (factors_found > 0) {
        snprintf(line, sizeof line, "found %d factor%s for M%u from 2^%2d to 2^%2d%s [%s %s_%u]\n", factors_found,
                 factors_found > 1 ? "s" : "", exp, bit_min, bit_max, partial ? " (partially tested)" : "",
                 QUELTO_VERSION, kernel_name(kernel), state->config->vector_size);
        snprintf(record, sizeof record, "%s", line);
    } else {
        snprintf(line, sizeof line, "no factor for M%u from 2^%d to 2^%d [%s %s_%u]\n", exp, bit_min, bit_max,
                 QUELTO_VERSION, kernel_name(kernel), state->config->vector_size);
        const int length = user_prefix(state, record, sizeof record);
        snprintf(record + length, sizeof record - length, "%s", line);
        stamped = true;
    }
    if (console) fputs(line, stdout);
    if (!normal) return 0;
    // A range line is the same record whatever program and kernel tag it ends in: the exponent, the
    // range and what was found are what counts.
    const varying_part tag = {std::string_view(record).rfind(" [") + 2, REST_OF_LINE};
    if (append_once(state, state->config->resultsfile, record, stamped, tag)) return RET_ERROR;
    if (strcmp(state->config->jsonresultsfile, JSON_RESULTS_OFF) == 0) return 0;
    const std::string json = json_range_record(state, exp, bit_min, bit_max, kernel, factors_found > 0, !partial);
    const bool written =
        append_once(state, state->config->jsonresultsfile, json.c_str(), false, JSON_TIME_STAMP_AND_CHECKSUM) == 0;
    return written ? 0 : RET_ERROR;
}
