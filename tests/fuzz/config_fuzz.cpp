// The configuration reader on arbitrary file contents.  Every stored setting must be the one that
// the first usable line of its key gives (or the default), within the documented range; strings
// end within their fields, cut between UTF-8 characters; a file name too long for its field is
// refused, never cut; PrintFormat comes out as "%s" and "%%" conversions only.
// Input: the whole configuration file.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/params.h"
#include "common/program_state.h"
#include "files/files.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/status_format_check.h"

namespace {

constexpr size_t INTEGER_PIECE = 100;  // the fgets buffers of the reader
constexpr size_t STRING_PIECE = 512;
constexpr size_t NAME_KEEP = 49;
constexpr size_t FORMAT_KEEP = 509;

constexpr char DEFAULT_HEADER[] =
    "  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle";
constexpr char DEFAULT_FORMAT[] = "%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%";

// What fgets hands out with a buffer of the given size: size - 1 bytes, or fewer up to a line end.
std::vector<std::string> pieces_of(const std::string& file, size_t size)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = start;
        while (end < file.size() && end - start < size - 1 && file[end] != '\n') ++end;
        if (end < file.size() && end - start < size - 1) ++end;  // the line end belongs to the piece
        pieces.push_back(file.substr(start, end - start));
        start = end;
    }
    return pieces;
}

// The C string after "Key=" when the piece begins with it.
bool value_in_piece(const std::string& piece, const std::string& key, std::string* value)
{
    if (piece.size() <= key.size() || piece.compare(0, key.size(), key) != 0 || piece[key.size()] != '=') return false;
    const std::string rest = piece.substr(key.size() + 1);
    *value = rest.substr(0, rest.find('\0'));
    return true;
}

// A decimal number as the C library reads it: blanks, a sign, digits.  The magnitude saturates.
struct leading_number {
    bool negative;
    unsigned __int128 magnitude;
};
bool read_number(const std::string& text, leading_number* number)
{
    size_t i = 0;
    while (i < text.size() && strchr(" \t\n\v\f\r", text[i]) != nullptr && text[i] != '\0') ++i;
    number->negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number->negative = text[i++] == '-';
    const size_t digits_start = i;
    number->magnitude = 0;
    const unsigned __int128 saturated = static_cast<unsigned __int128>(1) << 65;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number->magnitude = number->magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        if (number->magnitude > saturated) number->magnitude = saturated;
    }
    return i > digits_start;
}

// The file as the reader sees it when it looks for an integer key and for a string key.
struct settings_file {
    std::vector<std::string> integer_pieces;
    std::vector<std::string> string_pieces;
};

// The first usable integer of key; a value beyond int is held at its nearest end.
bool first_int(const settings_file& file, const char* key, int* value)
{
    for (const std::string& piece : file.integer_pieces) {
        std::string text;
        leading_number number;
        if (!value_in_piece(piece, key, &text) || !read_number(text, &number)) continue;
        const __int128 signed_value =
            number.negative ? -static_cast<__int128>(number.magnitude) : static_cast<__int128>(number.magnitude);
        *value = signed_value > INT_MAX ? INT_MAX : signed_value < INT_MIN ? INT_MIN : static_cast<int>(signed_value);
        return true;
    }
    return false;
}

// As strtoull: a negative number is negated modulo 2^64, one beyond 64 bits is all ones.
bool first_ulonglong(const settings_file& file, const char* key, uint64_t* value)
{
    for (const std::string& piece : file.integer_pieces) {
        std::string text;
        leading_number number;
        if (!value_in_piece(piece, key, &text) || !read_number(text, &number)) continue;
        if (number.magnitude > UINT64_MAX) *value = UINT64_MAX;
        else *value = number.negative ? 0 - static_cast<uint64_t>(number.magnitude) : static_cast<uint64_t>(number.magnitude);
        return true;
    }
    return false;
}

// The first non-empty string of key without its line end, whole.
bool first_string(const settings_file& file, const char* key, std::string* value)
{
    for (const std::string& piece : file.string_pieces) {
        std::string text;
        if (!value_in_piece(piece, key, &text)) continue;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            if (!text.empty() && text.back() == '\r') text.pop_back();
        }
        if (text.empty()) continue;
        *value = text;
        return true;
    }
    return false;
}

// The text cut to keep bytes, and further so that no UTF-8 character loses its last bytes: the
// bytes 10xxxxxx continue a character, which has three of them at most.
std::string cut_between_characters(const std::string& text, size_t keep)
{
    if (text.size() <= keep) return text;
    size_t cut = keep;
    for (int passed = 0; passed < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) >> 6) == 2; ++passed) --cut;
    return text.substr(0, cut);
}

// A file name is taken whole; one longer than max_chars is refused, which leaves the field empty
// and makes read_config return 1.
struct file_name {
    std::string stored;
    bool refused;
};
file_name file_name_or(const settings_file& file, const char* key, size_t max_chars, const char* fallback)
{
    std::string value;
    if (!first_string(file, key, &value)) return {fallback, false};
    if (value.size() > max_chars) return {"", true};
    return {value, false};
}

int int_or(const settings_file& file, const char* key, int fallback)
{
    int value = fallback;
    return first_int(file, key, &value) ? value : fallback;
}

// A key whose values outside lowest..highest fall back to its default.
int checked_int(const settings_file& file, const char* key, int fallback, int lowest, int highest)
{
    const int value = int_or(file, key, fallback);
    return value < lowest || value > highest ? fallback : value;
}

int clamped_int(const settings_file& file, const char* key, int fallback, int lowest, int highest)
{
    const int value = int_or(file, key, fallback);
    return value < lowest ? lowest : value > highest ? highest : value;
}

std::string string_or(const settings_file& file, const char* key, size_t keep, const char* fallback)
{
    std::string value;
    return first_string(file, key, &value) ? cut_between_characters(value, keep) : fallback;
}

void check_field(const char* field, size_t size, const std::string& expected)
{
    FUZZ_CHECK(strnlen(field, size) < size);
    FUZZ_CHECK(expected == field);
}

void check_sieve_settings(const program_state& state, const settings_file& file)
{
    int minimum = int_or(file, "SievePrimesMin", 5000);
    if (minimum < 256 || minimum >= 1000000) minimum = 5000;
    int maximum = int_or(file, "SievePrimesMax", 1000000);
    if (maximum < minimum || maximum > 1000000) maximum = 200000;
    int primes = 25000;
    if (first_int(file, "SievePrimes", &primes)) {
        if (static_cast<uint32_t>(primes) > static_cast<uint32_t>(maximum)) primes = maximum;
        else if (primes < minimum) primes = minimum;
    }
    const int adjust = checked_int(file, "SievePrimesAdjust", 0, 0, 1);

    FUZZ_CHECK(state.config->sieve_primes_min == static_cast<uint32_t>(minimum));
    FUZZ_CHECK(state.config->sieve_primes == static_cast<uint32_t>(primes));
    FUZZ_CHECK(state.config->sieve_primes_adjust == adjust);
    FUZZ_CHECK(state.config->sieve_primes_max == static_cast<uint32_t>(adjust ? maximum : primes));
    FUZZ_CHECK(state.config->sieve_size == SIEVE_SIZE);
    // The ranges themselves: the replacement maximum 200000 and the unclamped default 25000 are
    // the only values that may lie outside SievePrimesMin..SievePrimesMax.
    FUZZ_CHECK(state.config->sieve_primes_min >= 256 && state.config->sieve_primes_min <= 999999);
    FUZZ_CHECK(state.config->sieve_primes <= 1000000 && state.config->sieve_primes_max <= 1000000);
    FUZZ_CHECK(state.config->sieve_primes >= state.config->sieve_primes_min || state.config->sieve_primes == 200000 ||
               state.config->sieve_primes == 25000);
}

void check_run_settings(const program_state& state, const settings_file& file)
{
    FUZZ_CHECK(state.config->num_streams == static_cast<uint32_t>(clamped_int(file, "NumStreams", 3, 1, MAX_STREAMS)));
    FUZZ_CHECK(state.config->num_streams >= 1 && state.config->num_streams <= MAX_STREAMS);
    FUZZ_CHECK(state.config->threads_per_grid_max == THREADS_PER_GRID_BASE << clamped_int(file, "GridSize", 3, 0, 4));

    int checkpoints = int_or(file, "Checkpoints", 1);
    if (checkpoints < 0) checkpoints = 1;
    FUZZ_CHECK(state.config->checkpoints == checkpoints);
    const int delay = checkpoints > 1 ? 300 : clamped_int(file, "CheckpointDelay", 300, 0, 3600);
    FUZZ_CHECK(state.config->checkpoint_delay == delay);

    struct small_key {
        const char* key;
        int32_t stored;
        int fallback;
        int highest;
    };
    const small_key keys[] = {
        {"Stages", state.config->stages, 1, 1},
        {"StopAfterFactor", state.config->stop_after_factor, 1, 2},
        {"PrintMode", state.config->print_mode, 0, 1},
        {"AllowSleep", state.config->allow_sleep, 0, 1},
        {"TimeStampInResults", state.config->time_stamp_in_results, 0, 1},
        {"SieveOnGPU", state.config->sieve_on_gpu, 0, 1},
        {"SmallExp", state.config->small_exp, 0, 1},
    };
    for (const small_key& k : keys) {
        FUZZ_CHECK(k.stored == checked_int(file, k.key, k.fallback, 0, k.highest));
        FUZZ_CHECK(k.stored >= 0 && k.stored <= k.highest);
    }

    int vector_size = int_or(file, "VectorSize", 4);
    if (vector_size != 1 && vector_size != 2 && vector_size != 4 && vector_size != 8 && vector_size != 16)
        vector_size = 4;
    FUZZ_CHECK(state.config->vector_size == static_cast<uint32_t>(vector_size));

    const char* const gpu_words[] = {"AUTO", "VLIW4", "VLIW5", "GCN", "CPU", "APU", "NVIDIA"};
    const std::string gpu_text = string_or(file, "GPUType", NAME_KEEP, "AUTO");
    int gpu_type = 0;
    for (int t = 0; t < 7; ++t) {
        if (gpu_text == gpu_words[t]) gpu_type = t;
    }
    FUZZ_CHECK(state.config->gpu_type == gpu_type);

    uint64_t mask = 0;
    first_ulonglong(file, "SieveCPUMask", &mask);
    FUZZ_CHECK(state.config->sieve_cpu_mask == mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::clear_scratch();
    fuzz::write_file("quelto.ini", text);
    const settings_file file{pieces_of(text, INTEGER_PIECE), pieces_of(text, STRING_PIECE)};

    static settings config;
    static program_state state;
    config = settings{};
    state = program_state{};
    state.config = &config;
    snprintf(config.inifile, sizeof config.inifile, "%s", "quelto.ini");
    const file_name workfile = file_name_or(file, "WorkFile", WORKFILE_NAME_CHARS, "worktodo.txt");
    const file_name resultsfile = file_name_or(file, "ResultsFile", FILE_NAME_CHARS, "results.txt");
    const file_name jsonresultsfile = file_name_or(file, "JSONResultsFile", FILE_NAME_CHARS, "results.json.txt");
    const int expected_result = workfile.refused || resultsfile.refused || jsonresultsfile.refused ? 1 : 0;
    FUZZ_CHECK(fuzz::quietly_in_scratch([] { return read_config(&config, &state); }) == expected_result);

    check_sieve_settings(state, file);
    check_run_settings(state, file);
    check_field(state.config->workfile, FILE_NAME_LEN, workfile.stored);
    check_field(state.config->resultsfile, FILE_NAME_LEN, resultsfile.stored);
    check_field(state.config->jsonresultsfile, FILE_NAME_LEN, jsonresultsfile.stored);
    check_field(state.config->v5_user_id, NAME_LEN, string_or(file, "V5UserID", NAME_KEEP, ""));
    check_field(state.config->computer_id, NAME_LEN, string_or(file, "ComputerID", NAME_KEEP, ""));
    check_field(state.config->progress_header, FORMAT_LEN,
                string_or(file, "ProgressHeader", FORMAT_KEEP, DEFAULT_HEADER));

    fuzz::check_converted_format(state);
    // Marks in place of the texts, so that the printed line shows which argument went where.
    for (int j = 0; j < STATUS_DIRECTIVES; ++j) {
        if (j != fuzz::USER_ID_FIELD && j != fuzz::COMPUTER_ID_FIELD)
            snprintf(state.status_fields[j].text, STATUS_TEXT_LEN, "<%c>", fuzz::STATUS_LETTERS[j]);
    }
    const std::string format = string_or(file, "PrintFormat", FORMAT_KEEP, DEFAULT_FORMAT);
    fuzz::check_rendering(state, format);
    FUZZ_CHECK(fuzz::scratch_names() == std::vector<std::string>{"quelto.ini"});
    return 0;
}
