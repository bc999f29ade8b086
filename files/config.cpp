// The configuration file: every runtime option, checked against its range and echoed in the
// "Runtime options" block.  A missing or bad setting never stops the program; it takes its default.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "common/params.h"
#include "common/program_state.h"
#include "common/status_format.h"
#include "files/files.h"
#include "opencl/opencl.h"

namespace {

// Integer settings are looked for in pieces of at most 99 characters, strings in pieces of 511;
// the rest of a longer line is read as a line of its own.
constexpr int INTEGER_PIECE_SIZE = 100;
constexpr int STRING_PIECE_SIZE = 512;
// Values read into the ID fields keep 49 characters, the two format texts 509.
constexpr size_t NAME_KEEP = NAME_LEN - 2;
constexpr size_t FORMAT_KEEP = FORMAT_LEN - 3;
// A file name with its key fits one piece, so a name too long for its field is always seen whole
// enough to be refused.
static_assert(FILE_NAME_CHARS + 32 < STRING_PIECE_SIZE, "a file-name line is read in one piece");

enum ini_lookup : int {
    INI_NOT_FOUND = 0,
    INI_FOUND = 1,
    INI_TOO_LONG = 2,
};

constexpr char DEFAULT_PROGRESS_HEADER[] =
    "  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle";
constexpr char DEFAULT_PRINT_FORMAT[] = "%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%";

// The GPUType words, in the order of gpu_type_table: the position is the gpu_type value.
// UNKNOWN is never matched because it only marks a device that detection could not place.
constexpr std::array<const char*, GPU_TYPE_ROWS> gpu_type_words = {"AUTO", "VLIW4",   "VLIW5", "GCN",  "CPU",
                                                                   "APU",  "NVIDIA",  nullptr, "RDNA", "INTEL"};

// The text after "=" when the piece sets key, else nullptr:  NumStreams=3
const char* value_for_key(const char* piece, const char* key)
{
    const size_t key_length = strlen(key);
    if (strncmp(piece, key, key_length) != 0 || piece[key_length] != '=') return nullptr;
    return piece + key_length + 1;
}

// Reads the open file from its current position until use_value accepts the value of a piece
// that sets key; closes the file in every case.  A file that could not be opened finds nothing.
template <typename value_reader>
int find_setting(FILE* file, const char* key, int piece_size, value_reader use_value)
{
    if (file == nullptr) return 0;
    char piece[STRING_PIECE_SIZE];
    int found = 0;
    while (!found && fgets(piece, piece_size, file) != nullptr) {
        const char* value = value_for_key(piece, key);
        if (value != nullptr) found = use_value(value);
    }
    fclose(file);
    return found;
}

// Like "%d": blanks, an optional sign, digits, anything after them ignored:  NumStreams=3 streams
// A number beyond the range of int is held at INT_MAX or INT_MIN, so that it fails the range
// check of its key instead of wrapping around into an accepted value.
int read_ini_int(FILE* file, const char* key, int* value)
{
    return find_setting(file, key, INTEGER_PIECE_SIZE, [value](const char* text) {
        char* end = nullptr;
        const long long number = strtoll(text, &end, 10);
        if (end == text) return 0;
        *value = static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
        return 1;
    });
}

// Like "%llu", which also takes a minus sign and negates modulo 2^64:  SieveCPUMask=12
int read_ini_ulonglong(FILE* file, const char* key, uint64_t* value)
{
    return find_setting(file, key, INTEGER_PIECE_SIZE, [value](const char* text) {
        char* end = nullptr;
        const unsigned long long number = strtoull(text, &end, 10);
        if (end == text) return 0;
        *value = number;
        return 1;
    });
}

// The length of the text after "=" without its line end (a Windows "\r\n" as well).
size_t value_length(const char* text)
{
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') {
        --length;
        if (length > 0 && text[length - 1] == '\r') --length;
    }
    return length;
}

// The longest start of the text of at most keep bytes that does not end inside a UTF-8 character:
// a cut never leaves the first bytes of a character without the rest.  Continuation bytes are
// passed over for at most the three that a character can have.
size_t utf8_cut(const char* text, size_t length, size_t keep)
{
    if (length <= keep) return length;
    size_t cut = keep;
    while (cut > 0 && keep - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Everything after "=" without the line end, cut to keep bytes at a character boundary and
// terminated; an empty value does not count:  V5UserID=alice
int read_ini_string(FILE* file, const char* key, char* value, size_t keep)
{
    return find_setting(file, key, STRING_PIECE_SIZE, [value, keep](const char* text) {
        const size_t length = utf8_cut(text, value_length(text), keep);
        if (length == 0) return INI_NOT_FOUND;
        memcpy(value, text, length);
        value[length] = '\0';
        return INI_FOUND;
    });
}

// Like read_ini_string, for a file name, which is taken whole or not at all: one of more than
// max_chars characters gives INI_TOO_LONG and leaves name as it was:  WorkFile=worktodo.txt
// Blanks after the name are no part of it: Windows drops them from a name, and on other systems a
// name that ends in one is a trap no one can see.
int read_ini_file_name(FILE* file, const char* key, char (&name)[FILE_NAME_LEN], size_t max_chars)
{
    return find_setting(file, key, STRING_PIECE_SIZE, [&name, max_chars](const char* text) {
        size_t length = value_length(text);
        while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
        if (length == 0) return INI_NOT_FOUND;
        if (length > max_chars || length > FILE_NAME_CHARS) return INI_TOO_LONG;
        memcpy(name, text, length);
        name[length] = '\0';
        return INI_FOUND;
    });
}

// Each key is looked up in a fresh pass over the file, so the first usable line for it wins.
// A setting on the first line counts also after the byte-order mark of an editor on Windows.
FILE* open_settings_file(const char* inifile)
{
    FILE* file = open_stream(inifile, "r");
    if (file != nullptr) skip_byte_order_mark(file);
    return file;
}

FILE* open_settings(const settings* config) { return open_settings_file(config->inifile); }

enum sieve_primes_max_reading : int {
    MAX_NOT_FOUND,
    MAX_OUT_OF_RANGE,
    MAX_ACCEPTED,
};

// SievePrimesMax with the value it stands for: the default when missing, and 200000 when out of
// range, even when that lies below SievePrimesMin.
sieve_primes_max_reading read_sieve_primes_max(const char* inifile, uint32_t sieve_primes_min, int* value)
{
    if (!read_ini_int(open_settings_file(inifile), "SievePrimesMax", value)) {
        *value = 1000000;
        return MAX_NOT_FOUND;
    }
    if (*value < static_cast<int>(sieve_primes_min) || *value > 1000000) {
        *value = 200000;
        return MAX_OUT_OF_RANGE;
    }
    return MAX_ACCEPTED;
}

void echo_text(const char* key, const char* text) { printf("  %-26s%s\n", key, text); }
void echo_number(const char* key, long long number) { printf("  %-26s%lld\n", key, number); }
void echo_yes_no(const char* key, int value) { echo_text(key, value ? "yes" : "no"); }

// Whether a line of the file sets the key, whatever its value.
bool sets_key(FILE* file, const char* key)
{
    return find_setting(file, key, INTEGER_PIECE_SIZE, [](const char*) { return 1; }) != 0;
}

// A key whose accepted values are lowest..highest and whose warnings are fixed texts;
// missing_warning nullptr means that a missing key is not worth a warning, but a key that is
// there without a number ("SieveDiagnostics=") gets the bad value's.
int read_small_setting(const settings* config, const char* key, int fallback, int lowest,
                       int highest, const char* missing_warning, const char* bad_warning)
{
    int value = fallback;
    if (!read_ini_int(open_settings(config), key, &value)) {
        if (missing_warning != nullptr) fputs(missing_warning, stdout);
        else if (sets_key(open_settings(config), key)) fputs(bad_warning, stdout);
        return fallback;
    }
    if (value < lowest || value > highest) {
        fputs(bad_warning, stdout);
        return fallback;
    }
    return value;
}

void read_sieve_settings(settings* config)
{
    int value = 0;
    if (!read_ini_int(open_settings(config), "SievePrimesMin", &value)) {
        printf("WARNING: Cannot read SievePrimesMin from inifile, using default value (%d)\n", 5000);
        value = 5000;
    } else if (value < 256 || value >= 1000000) {
        printf("WARNING: SievePrimesMin must be between %d and %d, using default value (%d)\n", 256,
               999999, 5000);
        value = 5000;
    }
    config->sieve_primes_min = static_cast<uint32_t>(value);
    echo_number("SievePrimesMin", config->sieve_primes_min);

    switch (read_sieve_primes_max(config->inifile, config->sieve_primes_min, &value)) {
    case MAX_NOT_FOUND:
        printf("WARNING: Cannot read SievePrimesMax from inifile, using default value (%d)\n", 1000000);
        break;
    case MAX_OUT_OF_RANGE:
        printf("WARNING: SievePrimesMax must be between SievePrimesMin(%d) and %d, using default value "
               "(%d)\n",
               static_cast<int>(config->sieve_primes_min), 1000000, 200000);
        break;
    case MAX_ACCEPTED: break;
    }
    config->sieve_primes_max = static_cast<uint32_t>(value);
    echo_number("SievePrimesMax", config->sieve_primes_max);

    // Compared unsigned, so that a negative value counts as too big; the default is not clamped.
    if (!read_ini_int(open_settings(config), "SievePrimes", &value)) {
        printf("WARNING: Cannot read SievePrimes from inifile, using default value (%d)\n", 25000);
        value = 25000;
    } else if (static_cast<uint32_t>(value) > config->sieve_primes_max) {
        printf("WARNING: Read SievePrimes=%d from inifile, using max value (%d)\n", value,
               static_cast<int>(config->sieve_primes_max));
        value = static_cast<int>(config->sieve_primes_max);
    } else if (static_cast<uint32_t>(value) < config->sieve_primes_min) {
        printf("WARNING: Read SievePrimes=%d from inifile, using min value (%d)\n", value,
               static_cast<int>(config->sieve_primes_min));
        value = static_cast<int>(config->sieve_primes_min);
    }
    config->sieve_primes = static_cast<uint32_t>(value);
    echo_number("SievePrimes", config->sieve_primes);

    config->sieve_primes_adjust = read_small_setting(
        config, "SievePrimesAdjust", 0, 0, 1,
        "WARNING: Cannot read SievePrimesAdjust from inifile, using default value (0)\n",
        "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n");
    echo_number("SievePrimesAdjust", config->sieve_primes_adjust);
    // Without adjustment the sieve depth stays where SievePrimes put it for the whole run.
    if (config->sieve_primes_adjust == 0) config->sieve_primes_max = config->sieve_primes;
    config->sieve_size = SIEVE_SIZE;
}

void read_stream_settings(settings* config)
{
    int value = 0;
    if (!read_ini_int(open_settings(config), "NumStreams", &value)) {
        printf("WARNING: Cannot read NumStreams from inifile, using default value (%d)\n", 3);
        value = 3;
    } else if (value > MAX_STREAMS) {
        printf("WARNING: Read NumStreams=%d from inifile, using max value (%d)\n", value, MAX_STREAMS);
        value = MAX_STREAMS;
    } else if (value < 1) {
        printf("WARNING: Read NumStreams=%d from inifile, using min value (%d)\n", value, 1);
        value = 1;
    }
    config->num_streams = static_cast<uint32_t>(value);
    echo_number("NumStreams", value);

    if (!read_ini_int(open_settings(config), "GridSize", &value)) {
        printf("WARNING: Cannot read GridSize from inifile, using default value (3)\n");
        value = 3;
    } else if (value > 4) {
        printf("WARNING: Read GridSize=%d from inifile, using max value (4)\n", value);
        value = 4;
    } else if (value < 0) {
        printf("WARNING: Read GridSize=%d from inifile, using min value (0)\n", value);
        value = 0;
    }
    echo_number("GridSize", value);
    config->threads_per_grid_max = THREADS_PER_GRID_BASE << value;
}

// A file-name key with its warning and echo line.  A name longer than max_chars is refused with an
// error, since any other name would put the program's work into a file the user does not expect:
// false then, with name left empty.
bool read_file_name(const settings* config, const char* key, const char* fallback, char (&name)[FILE_NAME_LEN],
                    int max_chars)
{
    const int found = read_ini_file_name(open_settings(config), key, name, static_cast<size_t>(max_chars));
    if (found == INI_TOO_LONG) {
        printf("ERROR: %s from inifile is longer than %d characters\n", key, max_chars);
        name[0] = '\0';
        return false;
    }
    if (found == INI_NOT_FOUND) {
        printf("WARNING: Cannot read %s from inifile, using default (%s)\n", key, fallback);
        snprintf(name, sizeof name, "%s", fallback);
    }
    echo_text(key, name);
    return true;
}

bool read_file_names(settings* config)
{
    const bool workfile_ok = read_file_name(config, "WorkFile", "worktodo.txt", config->workfile, WORKFILE_NAME_CHARS);
    const bool resultsfile_ok =
        read_file_name(config, "ResultsFile", "results.txt", config->resultsfile, FILE_NAME_CHARS);
    // The value JSON_RESULTS_OFF names no file: it turns the JSON records off.
    const bool json_ok =
        read_file_name(config, "JSONResultsFile", "results.json.txt", config->jsonresultsfile, FILE_NAME_CHARS);
    return workfile_ok && resultsfile_ok && json_ok;
}

void read_run_settings(settings* config)
{
    int value = 0;
    if (!read_ini_int(open_settings(config), "Checkpoints", &value)) {
        printf("WARNING: Cannot read Checkpoints from inifile, enabled by default\n");
        value = 1;
    } else if (value < 0) {
        printf("WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n");
        value = 1;
    }
    config->checkpoints = value;
    if (value == 0) echo_text("Checkpoints", "disabled");
    else if (value == 1) echo_text("Checkpoints", "enabled");
    else printf("  %-26severy %d classes\n", "Checkpoints", value);

    // Counted checkpoints make the delay meaningless, so the key is not even looked up then.
    if (config->checkpoints > 1) {
        config->checkpoint_delay = 300;
        echo_text("CheckpointDelay", "ignored as Checkpoints > 1");
    } else {
        if (!read_ini_int(open_settings(config), "CheckpointDelay", &value)) {
            printf("WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n");
            value = 300;
        } else if (value > 3600) {
            printf("WARNING: Maximum value for CheckpointDelay is 3600s\n");
            value = 3600;
        } else if (value < 0) {
            printf("WARNING: Minimum value for CheckpointDelay is 0s\n");
            value = 0;
        }
        config->checkpoint_delay = value;
        printf("  %-26s%ds\n", "CheckpointDelay", value);
    }

    config->stages = read_small_setting(config, "Stages", 1, 0, 1,
                                       "WARNING: Cannot read Stages from inifile, enabled by default\n",
                                       "WARNING: Stages must be 0 or 1, enabled by default\n");
    echo_text("Stages", config->stages ? "enabled" : "disabled");

    config->stop_after_factor = read_small_setting(
        config, "StopAfterFactor", 1, 0, 2,
        "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n",
        "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n");
    constexpr std::array<const char*, 3> stop_names = {"disabled", "bitlevel", "class"};
    echo_text("StopAfterFactor", stop_names[config->stop_after_factor]);

    config->print_mode = read_small_setting(
        config, "PrintMode", 0, 0, 1, "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n",
        "WARNING: PrintMode must be 0 or 1, set to 0 by default\n");
    echo_text("PrintMode", config->print_mode ? "compact" : "full");
}

void read_status_settings(settings* config, program_state* state)
{
    if (!read_ini_string(open_settings(config), "V5UserID", config->v5_user_id, NAME_KEEP)) {
        config->v5_user_id[0] = '\0';
    }
    echo_text("V5UserID", config->v5_user_id[0] ? config->v5_user_id : "none");

    if (!read_ini_string(open_settings(config), "ComputerID", config->computer_id, NAME_KEEP)) {
        config->computer_id[0] = '\0';
    }
    echo_text("ComputerID", config->computer_id[0] ? config->computer_id : "none");

    if (!read_ini_string(open_settings(config), "ProgressHeader", config->progress_header, FORMAT_KEEP)) {
        snprintf(config->progress_header, sizeof config->progress_header, "%s", DEFAULT_PROGRESS_HEADER);
    }
    if (!read_ini_string(open_settings(config), "PrintFormat", config->print_format, FORMAT_KEEP)) {
        snprintf(config->print_format, sizeof config->print_format, "%s", DEFAULT_PRINT_FORMAT);
    }
    parse_print_format(config, state);
}

void read_device_settings(settings* config)
{
    int value = 0;
    if (!read_ini_int(open_settings(config), "VectorSize", &value)) {
        printf("WARNING: Cannot read VectorSize from inifile, set to 4 by default\n");
        value = 4;
    } else if (value != 1 && value != 2 && value != 4 && value != 8 && value != 16) {
        printf("WARNING: VectorSize must be one of 1, 2, 4, 8 or 16, set to 4 by default\n");
        value = 4;
    }
    config->vector_size = static_cast<uint32_t>(value);
    echo_number("VectorSize", value);

    char type_text[NAME_LEN];
    config->gpu_type = GPU_AUTO;
    if (!read_ini_string(open_settings(config), "GPUType", type_text, NAME_KEEP)) {
        printf("WARNING: Cannot read GPUType from inifile, using default (AUTO)\n");
        echo_text("GPUType", "AUTO");
    } else {
        const auto word = std::find_if(gpu_type_words.begin(), gpu_type_words.end(),
                                       [&type_text](const char* w) { return w && strcmp(w, type_text) == 0; });
        if (word == gpu_type_words.end()) {
            printf("WARNING: Unknown setting \"%s\" for GPUType, using default (AUTO)\n", type_text);
            echo_text("GPUType", "AUTO");
        } else {
            config->gpu_type = static_cast<int32_t>(word - gpu_type_words.begin());
            echo_text("GPUType", type_text);
        }
    }

    config->sieve_on_gpu = read_small_setting(
        config, "SieveOnGPU", 0, 0, 1, "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n",
        "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n");
    echo_yes_no("SieveOnGPU", config->sieve_on_gpu);

    // A run lasts days: the device sieve's per-class dumps would flood its console, so they are
    // printed only on request, and a file of an older version without the key needs no warning.
    config->sieve_diagnostics =
        read_small_setting(config, "SieveDiagnostics", 0, 0, 1, nullptr,
                           "WARNING: SieveDiagnostics must be 0 or 1, set to 0 by default\n");
    echo_yes_no("SieveDiagnostics", config->sieve_diagnostics);

    config->small_exp = read_small_setting(
        config, "SmallExp", 0, 0, 1, "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n",
        "WARNING: SmallExp must be 0 or 1, set to 0 by default\n");
    echo_yes_no("SmallExp", config->small_exp);

    uint64_t mask = 0;
    if (!read_ini_ulonglong(open_settings(config), "SieveCPUMask", &mask)) {
        printf("WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n");
        mask = 0;
    }
    config->sieve_cpu_mask = mask;
    echo_number("SieveCPUMask", static_cast<long long>(mask));
}

}  // namespace

int accepted_sieve_primes_max(const char* inifile, uint32_t sieve_primes_min)
{
    int value = 0;
    read_sieve_primes_max(inifile, sieve_primes_min, &value);
    return value;
}

int read_config(settings* config, program_state* state)
{
    printf("\nRuntime options\n");
    echo_text("Inifile", config->inifile);
    read_sieve_settings(config);
    read_stream_settings(config);
    const bool names_ok = read_file_names(config);
    read_run_settings(config);
    read_status_settings(config, state);

    config->allow_sleep = read_small_setting(
        config, "AllowSleep", 0, 0, 1, "WARNING: Cannot read AllowSleep from inifile, set to 0 by default\n",
        "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n");
    echo_yes_no("AllowSleep", config->allow_sleep);

    config->time_stamp_in_results =
        read_small_setting(config, "TimeStampInResults", 0, 0, 1, nullptr,
                           "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n");
    echo_yes_no("TimeStampInResults", config->time_stamp_in_results);

    read_device_settings(config);
    return names_ok ? 0 : 1;
}
