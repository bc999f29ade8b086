// checkpoint_read on arbitrary checkpoint and backup files, and checkpoint_write round trips.
// A checkpoint is accepted exactly when its first 99 bytes begin with the canonical line for the
// assignment, with a class in 0..4619, a factor count of 0 or more and the right checksum (computed
// here with a table, independently of the program's bitwise routine), and what follows the line,
// when it begins with the factors tag, is a good factor list of as many factors as the line counts
// and progress under their checksum; a bad file falls back to the backup and is gone afterwards.
// Input: flags (bit 0 a checkpoint file, bit 1 a backup file, bit 2 take the exponent and bit levels
// from the checkpoint text), exponent, bit_min, bit_max, a class and a factor count for the round
// trip (32 bits each, little-endian), the length of the checkpoint text (one byte), that text, and
// the rest as the backup text.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "common/params.h"
#include "files/files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t READ_BYTES = 99;

std::array<uint32_t, 256> crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[byte] = crc;
    }
    return table;
}

uint32_t crc32_msb_first(const std::string& text)
{
    static const std::array<uint32_t, 256> table = crc_table();
    uint32_t crc = 0;
    for (unsigned char c : text) crc = (crc << 8) ^ table[(crc >> 24) ^ c];
    return crc;
}

struct range {
    uint32_t exp;
    int bit_min;
    int bit_max;
};

std::string start_of(const range& r)
{
    char start[64];
    snprintf(start, sizeof start, "%u %d %d %d ", r.exp, r.bit_min, r.bit_max, CLASS_COUNT);
    return start;
}

std::string line_of(const range& r, const std::string& version, int cur_class, int factors)
{
    const std::string text = start_of(r) + version + ": " + std::to_string(cur_class) + " " + std::to_string(factors);
    char checksum[16];
    snprintf(checksum, sizeof checksum, " %08X", crc32_msb_first(text));
    return text + checksum;
}

// A number without sign or leading zero, at most max, followed by a blank.
bool canonical_number(const std::string& text, size_t* at, long long max, int* value)
{
    size_t i = *at;
    long long number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at <= 10) number = number * 10 + (text[i++] - '0');
    const size_t digits = i - *at;
    if (digits == 0 || digits > 10 || (text[*at] == '0' && digits > 1) || number > max) return false;
    if (i >= text.size() || text[i] != ' ') return false;
    *value = static_cast<int>(number);
    *at = i + 1;
    return true;
}

// What follows the line of earlier versions when it begins with TAG: a list of decimal numbers of
// 1 to 29 digits separated by commas (or none), `factors` of them, a blank, the progress word, a
// blank and the checksum of all the text before it, then the end of the line or of the file.
const std::string TAG = " factors:";

bool good_details(const std::string& file, size_t at, int factors)
{
    size_t digits = 0;
    bool after_comma = false;
    long long listed = at < file.size() && file[at] != ' ' ? 1 : 0;
    for (; at < file.size() && file[at] != ' '; at++) {
        if (file[at] == ',') {
            if (digits == 0) return false;
            digits = 0;
            after_comma = true;
            listed++;
        } else if (file[at] >= '0' && file[at] <= '9' && digits < 29) {
            digits++;
        } else {
            return false;
        }
    }
    if ((after_comma && digits == 0) || listed != factors) return false;
    const size_t word_start = at + 1;
    const size_t word_end = file.find(' ', word_start);
    if (at >= file.size() || word_end == std::string::npos) return false;
    const std::string word = file.substr(word_start, word_end - word_start);
    if (word != "open" && word != "finished" && word != "reported") return false;
    char checksum[16];
    snprintf(checksum, sizeof checksum, " %08X", crc32_msb_first(file.substr(0, word_end)));
    const size_t end = word_end + 9;
    return file.compare(word_end, 9, checksum) == 0 && (file.size() == end || file[end] == '\n');
}

// "66362159 70 71 4620 quelto 0.12-Win-HD4000: 1234 0 89A1897F" for the range, as far as it is
// read, and what this version adds after it.
bool good_checkpoint(const std::string& file, const range& r, int* cur_class, int* factors)
{
    std::string content = file.substr(0, READ_BYTES);
    content = content.substr(0, content.find('\0'));
    const std::string start = start_of(r);
    if (content.compare(0, start.size(), start) != 0) return false;
    const size_t version_end = content.find(": ", start.size());
    if (version_end == std::string::npos || version_end == start.size()) return false;
    const std::string version = content.substr(start.size(), version_end - start.size());
    size_t at = version_end + 2;
    if (!canonical_number(content, &at, CLASS_COUNT - 1, cur_class) || !canonical_number(content, &at, INT_MAX, factors))
        return false;
    const std::string line = line_of(r, version, *cur_class, *factors);
    if (content.compare(0, line.size(), line) != 0) return false;
    return file.compare(line.size(), TAG.size(), TAG) != 0 || good_details(file, line.size() + TAG.size(), *factors);
}

std::vector<std::string> names_of(uint32_t exp, bool current, bool backup)
{
    std::vector<std::string> names;
    if (current) names.push_back("M" + std::to_string(exp) + ".ckp");
    if (backup) names.push_back("M" + std::to_string(exp) + ".ckp.bu");
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

int read_checkpoint(const range& r, int* cur_class, int* factors)
{
    return fuzz::quietly_in_scratch(
        [&] { return checkpoint_read(r.exp, r.bit_min, r.bit_max, cur_class, factors); });
}

// What checkpoint_read does with the given files (absent when the flag is clear).
void check_read(const range& r, bool has_current, const std::string& current, bool has_backup,
                const std::string& backup)
{
    const std::string current_name = "M" + std::to_string(r.exp) + ".ckp";
    const std::string backup_name = current_name + ".bu";
    fuzz::clear_scratch();
    if (has_current) fuzz::write_file(current_name, current);
    if (has_backup) fuzz::write_file(backup_name, backup);

    int cur_class = 0, factors = 0;
    const int result = read_checkpoint(r, &cur_class, &factors);
    int want_class = 0, want_factors = 0;
    std::string left;
    if (!has_current) {
        // Without a checkpoint file the backup is not consulted.
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(sorted(fuzz::scratch_names()) == names_of(r.exp, false, has_backup));
        if (has_backup) FUZZ_CHECK(fuzz::read_file(backup_name, &left) && left == backup);
    } else if (good_checkpoint(current, r, &want_class, &want_factors)) {
        FUZZ_CHECK(result == 1 && cur_class == want_class && factors == want_factors);
        FUZZ_CHECK(sorted(fuzz::scratch_names()) == names_of(r.exp, true, has_backup));
        FUZZ_CHECK(fuzz::read_file(current_name, &left) && left == current);
        if (has_backup) FUZZ_CHECK(fuzz::read_file(backup_name, &left) && left == backup);
    } else if (has_backup && good_checkpoint(backup, r, &want_class, &want_factors)) {
        FUZZ_CHECK(result == 1 && cur_class == want_class && factors == want_factors);
        FUZZ_CHECK(fuzz::scratch_names() == names_of(r.exp, true, false));
        FUZZ_CHECK(fuzz::read_file(current_name, &left) && left == backup);
    } else {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(fuzz::scratch_names().empty());
    }
    if (result == 1) FUZZ_CHECK(cur_class >= 0 && cur_class < CLASS_COUNT && factors >= 0);
}

// A list of that many factors (1, 2, 3, ...).
std::string factor_list(int factors)
{
    std::string list;
    for (int i = 1; i <= factors; i++) list += (i > 1 ? "," : "") + std::to_string(i);
    return list;
}

void write_checkpoint(const range& r, int cur_class, int factors)
{
    fuzz::quietly_in_scratch([&] {
        checkpoint_write(r.exp, r.bit_min, r.bit_max, cur_class, factors, {CHECKPOINT_UNDER_WAY, factor_list(factors)});
    });
}

// A written checkpoint is the canonical line and reads back; the one before it stays as the backup.
// The factor count is kept small enough for its list.
void check_round_trip(const range& r, int cur_class, int any_factors)
{
    constexpr int MAX_LISTED = 100;
    const int factors = any_factors < 0 ? any_factors : any_factors % MAX_LISTED;
    const std::string current_name = "M" + std::to_string(r.exp) + ".ckp";
    fuzz::clear_scratch();
    write_checkpoint(r, cur_class, factors);
    std::string written;
    FUZZ_CHECK(fuzz::read_file(current_name, &written));
    const std::string details = line_of(r, QUELTO_VERSION, cur_class, factors) + TAG + factor_list(factors) + " open";
    char checksum[16];
    snprintf(checksum, sizeof checksum, " %08X", crc32_msb_first(details));
    FUZZ_CHECK(written == details + checksum + "\n");
    FUZZ_CHECK(fuzz::scratch_names() == names_of(r.exp, true, false));

    int read_class = 0, read_factors = 0;
    const bool valid = cur_class >= 0 && cur_class < CLASS_COUNT && factors >= 0;
    FUZZ_CHECK(read_checkpoint(r, &read_class, &read_factors) == (valid ? 1 : 0));
    if (!valid) {
        FUZZ_CHECK(fuzz::scratch_names().empty());
        return;
    }
    FUZZ_CHECK(read_class == cur_class && read_factors == factors);

    const int next_class = CLASS_COUNT - 1 - cur_class;
    const int next_factors = (factors + 1) % MAX_LISTED;
    write_checkpoint(r, next_class, next_factors);
    FUZZ_CHECK(sorted(fuzz::scratch_names()) == names_of(r.exp, true, true));
    std::string backup;
    FUZZ_CHECK(fuzz::read_file(current_name + ".bu", &backup) && backup == written);
    FUZZ_CHECK(read_checkpoint(r, &read_class, &read_factors) == 1);
    FUZZ_CHECK(read_class == next_class && read_factors == next_factors);

    // A damaged checkpoint gives way to the backup.
    fuzz::write_file(current_name, "damaged");
    FUZZ_CHECK(read_checkpoint(r, &read_class, &read_factors) == 1);
    FUZZ_CHECK(read_class == cur_class && read_factors == factors);
    FUZZ_CHECK(fuzz::scratch_names() == names_of(r.exp, true, false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    range r{in.take<uint32_t>(), in.take<int32_t>(), in.take<int32_t>()};
    const int32_t cur_class = in.take<int32_t>();
    const int32_t factors = in.take<int32_t>();
    const std::string current = in.take_text(in.take<uint8_t>());
    const std::string backup = in.rest();
    if (flags & 4) {
        range from_text = r;
        if (sscanf(current.c_str(), "%u %d %d", &from_text.exp, &from_text.bit_min, &from_text.bit_max) == 3)
            r = from_text;
    }
    check_read(r, flags & 1, current, flags & 2, backup);
    check_round_trip(r, cur_class, factors);
    return 0;
}
