// The work-file reader and clear_assignment on arbitrary work files (and add files).
// get_next_assignment must deliver the first line that is a valid assignment and leave the file as
// it was (after merging the add file); clear_assignment, removing that line or raising its bit_min,
// must touch only the first line of its numbers and key and keep every other line byte for byte,
// blank ones included: only a missing final line end is added ("\n"); "\r\n" line ends stay.
// Input: a flags byte, with bit 0 the length byte and the text of an add file, then the work file.
// Flags: bit 0 an add file, bit 1 it is named ".add.txt" rather than ".add", bit 2 no work file.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/params.h"
#include "files/files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr char WORKFILE[] = "worktodo.txt";
constexpr size_t LONG_LINE = 100;

// One line of the file as it is stored: its text without the line end, and the raw bytes.
struct line {
    std::string text;
    std::string raw;
    bool has_line_end;
};

std::vector<line> lines_of(const std::string& file)
{
    std::vector<line> lines;
    size_t start = 0;
    while (start < file.size()) {
        const size_t newline = file.find('\n', start);
        const size_t end = newline == std::string::npos ? file.size() : newline + 1;
        line l{file.substr(start, end - start), file.substr(start, end - start), newline != std::string::npos};
        if (l.has_line_end) {
            l.text.pop_back();
            if (!l.text.empty() && l.text.back() == '\r') l.text.pop_back();
        }
        lines.push_back(l);
        start = end;
    }
    return lines;
}

// The line end a copied line keeps: its own, or "\n" for a last line without one.
std::string line_end_of(const line& l)
{
    return l.raw.size() >= 2 && l.raw.compare(l.raw.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
}

bool has_head(const std::string& text)
{
    static const char head[] = "factor=";
    if (text.size() < 7) return false;
    for (size_t i = 0; i < 7; ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != head[i]) return false;
    }
    return true;
}

// Where the numbers of "Factor=[key,]exp,min,max" begin: after the first "=" with two commas,
// after the first "," with three; npos for any other line.
size_t numbers_start(const std::string& text)
{
    if (text.size() >= LONG_LINE || !has_head(text)) return std::string::npos;
    size_t commas = 0;
    for (char c : text) commas += c == ',';
    if (commas == 2) return text.find('=') + 1;
    if (commas == 3) return text.find(',') + 1;
    return std::string::npos;
}

// A decimal number as "%u" (unsigned) or "%d" (signed) prints one, within its 32 bits.
bool printed_number(const std::string& text, bool is_signed, long long* value)
{
    size_t i = 0;
    const bool negative = is_signed && !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i == text.size() || text.size() - i > 10 || (text[i] == '0' && text.size() - i > 1)) return false;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    if (negative && magnitude == 0) return false;
    *value = negative ? -magnitude : magnitude;
    return is_signed ? *value >= INT_MIN && *value <= INT_MAX : *value <= UINT32_MAX;
}

struct assignment {
    uint32_t exp;
    int bit_min;
    int bit_max;
};

// The numbers of a line whose number text reads back exactly as "%u,%d,%d".
bool parse_line(const std::string& text, assignment* a)
{
    const size_t start = numbers_start(text);
    if (start == std::string::npos) return false;
    const std::string numbers = text.substr(start);
    const size_t first = numbers.find(',');
    const size_t second = first == std::string::npos ? first : numbers.find(',', first + 1);
    if (second == std::string::npos || numbers.find(',', second + 1) != std::string::npos) return false;
    long long exp, bit_min, bit_max;
    if (!printed_number(numbers.substr(0, first), false, &exp) ||
        !printed_number(numbers.substr(first + 1, second - first - 1), true, &bit_min) ||
        !printed_number(numbers.substr(second + 1), true, &bit_max))
        return false;
    *a = {static_cast<uint32_t>(exp), static_cast<int>(bit_min), static_cast<int>(bit_max)};
    return true;
}

std::string numbers_text(uint32_t exp, int bit_min, int bit_max)
{
    char text[40];
    snprintf(text, sizeof text, "%u,%d,%d", exp, bit_min, bit_max);
    return text;
}

// The key of "Factor=key,exp,min,max", "" for a line with two commas.
std::string key_of(const std::string& text)
{
    const size_t numbers = numbers_start(text);
    return numbers > 7 && numbers != std::string::npos ? text.substr(7, numbers - 8) : std::string();
}

// The work file that clear_assignment is to leave behind.
std::string cleared(const std::string& file, const assignment& a, const std::string& key, int bit_min_new,
                    bool* found)
{
    const std::string wanted = numbers_text(a.exp, a.bit_min, a.bit_max);
    std::string out;
    *found = false;
    for (const line& l : lines_of(file)) {
        if (l.text.size() >= LONG_LINE) {
            out += l.raw;
            continue;
        }
        const size_t start = numbers_start(l.text);
        if (!*found && start != std::string::npos && l.text.compare(start, std::string::npos, wanted) == 0 &&
            key_of(l.text) == key) {
            *found = true;
            if (bit_min_new > 0) {
                out += l.text.substr(0, start) + numbers_text(a.exp, bit_min_new, a.bit_max) + line_end_of(l);
            }
            continue;
        }
        out += l.text + line_end_of(l);
    }
    return out;
}

void check_only(const std::vector<std::string>& expected)
{
    FUZZ_CHECK(fuzz::scratch_names() == expected);
}

std::string work_file_content()
{
    std::string content;
    FUZZ_CHECK(fuzz::read_file(WORKFILE, &content));
    return content;
}

// Runs clear_assignment on the given file and compares the result with the expected one.
void check_clear(const std::string& file, const assignment& a, const std::string& key, int bit_min_new)
{
    fuzz::clear_scratch();
    fuzz::write_file(WORKFILE, file);
    const int result = fuzz::quietly_in_scratch([&a, &key, bit_min_new] {
        return clear_assignment(WORKFILE, key.c_str(), a.exp, a.bit_min, a.bit_max, bit_min_new);
    });
    bool found = false;
    const std::string expected = cleared(file, a, key.substr(0, key.find('\0')), bit_min_new, &found);
    FUZZ_CHECK(result == (found ? WORKFILE_OK : CLEAR_ASSIGNMENT_NOT_FOUND));
    FUZZ_CHECK(work_file_content() == expected);
    check_only({WORKFILE});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    const bool with_add_file = flags & 1;
    const char* add_name = flags & 2 ? "worktodo.add.txt" : "worktodo.add";
    const bool without_work_file = flags & 4;
    const std::string add = with_add_file ? in.take_text(in.take<uint8_t>()) : std::string();
    const std::string original = without_work_file ? std::string() : in.rest();

    fuzz::clear_scratch();
    if (!without_work_file) fuzz::write_file(WORKFILE, original);
    if (with_add_file) fuzz::write_file(add_name, add);
    assignment got{};
    char key[ASSIGNMENT_KEY_LEN];
    const int result = fuzz::quietly_in_scratch(
        [&got, &key] { return get_next_assignment(WORKFILE, &got.exp, &got.bit_min, &got.bit_max, key, sizeof key); });

    if (without_work_file && !with_add_file) {
        FUZZ_CHECK(result == WORKFILE_CANT_OPEN);
        check_only({});
        return 0;
    }
    // The add file is appended as it is, on a line of its own, and then removed.
    std::string file = original;
    if (with_add_file) {
        if (!file.empty() && file.back() != '\n') file += '\n';
        file += add;
    }
    FUZZ_CHECK(work_file_content() == file);
    check_only({WORKFILE});

    // The first line that reads back exactly and passes valid_assignment is the one delivered.
    const std::vector<line> lines = lines_of(file);
    const line* first_valid = nullptr;
    const line* first_parsed = nullptr;
    assignment expected{};
    for (const line& l : lines) {
        assignment a;
        if (!parse_line(l.text, &a)) continue;
        if (first_parsed == nullptr) first_parsed = &l;
        if (fuzz::quietly_in_scratch([&a] { return valid_assignment(a.exp, a.bit_min, a.bit_max); })) {
            first_valid = &l;
            expected = a;
            break;
        }
    }
    if (first_valid == nullptr) {
        FUZZ_CHECK(result == WORKFILE_NO_VALID_ASSIGNMENT);
        // Clearing numbers that no valid line holds still rewrites the file by the same rules.
        assignment other{0, 0, 0};
        if (first_parsed != nullptr) parse_line(first_parsed->text, &other);
        check_clear(file, other, first_parsed != nullptr ? key_of(first_parsed->text) : std::string(), 0);
        return 0;
    }
    FUZZ_CHECK(result == WORKFILE_OK);
    FUZZ_CHECK(got.exp == expected.exp && got.bit_min == expected.bit_min && got.bit_max == expected.bit_max);
    // The key comes with it: what stands between the head and the first comma of a line with three
    // commas (up to a NUL byte in it), nothing for a line with two.
    const std::string line_key = key_of(first_valid->text);
    FUZZ_CHECK(memchr(key, '\0', sizeof key) != nullptr);
    FUZZ_CHECK(std::string(key) == line_key.substr(0, line_key.find('\0')));
    FUZZ_CHECK(fuzz::quietly_in_scratch([&got] { return valid_assignment(got.exp, got.bit_min, got.bit_max); }) == 1);

    check_clear(file, got, key, 0);
    check_clear(file, got, key, got.bit_min + 1);
    return 0;
}
