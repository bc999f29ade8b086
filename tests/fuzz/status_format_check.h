// Checks of a PrintFormat after parse_print_format, for the targets that run the parser.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "common/params.h"
#include "common/program_state.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

// The directive letters in the order of the status_fields entries.
constexpr char STATUS_LETTERS[] = "CcpgtenrswWdTUHMlu";
constexpr int USER_ID_FIELD = 13;
constexpr int COMPUTER_ID_FIELD = 14;

inline int status_field_index(char letter)
{
    const char* found = letter == '\0' ? nullptr : strchr(STATUS_LETTERS, letter);
    return found == nullptr ? -1 : static_cast<int>(found - STATUS_LETTERS);
}

inline int field_owning(const program_state& state, const char* text)
{
    for (int j = 0; j < STATUS_DIRECTIVES; ++j) {
        if (text == state.status_fields[j].text) return j;
    }
    return -1;
}

// The converted format holds "%s" and "%%" only, one "%s" per argument; each argument is the text
// of a directive entry other than the IDs, and each entry's arg_pos is its last argument position.
inline void check_converted_format(const program_state& state)
{
    const char* format = state.config->print_format;
    const size_t length = strnlen(format, FORMAT_LEN);
    FUZZ_CHECK(length < FORMAT_LEN);
    int args = 0;
    for (size_t i = 0; i < length; ++i) {
        if (format[i] != '%') continue;
        FUZZ_CHECK(format[i + 1] == 's' || format[i + 1] == '%');
        if (format[i + 1] == 's') ++args;
        ++i;
    }
    FUZZ_CHECK(args <= STATUS_MAX_ARGS);

    int last_position[STATUS_DIRECTIVES] = {};
    for (int a = 0; a < args; ++a) {
        const int owner = field_owning(state, state.status_args[a]);
        FUZZ_CHECK(owner >= 0 && owner != USER_ID_FIELD && owner != COMPUTER_ID_FIELD);
        last_position[owner] = a + 1;
    }
    for (int a = args; a < STATUS_MAX_ARGS; ++a) {
        FUZZ_CHECK(state.status_args[a] == nullptr || field_owning(state, state.status_args[a]) >= 0);
    }
    for (int j = 0; j < STATUS_DIRECTIVES; ++j) {
        FUZZ_CHECK(state.status_fields[j].directive == STATUS_LETTERS[j]);
        FUZZ_CHECK(state.status_fields[j].arg_pos == last_position[j]);
        FUZZ_CHECK(strnlen(state.status_fields[j].text, STATUS_TEXT_LEN) < STATUS_TEXT_LEN);
    }
}

// The line printed from the converted format is the original format with each directive replaced
// by its entry's text, %U and %H by the IDs and any other "%" by itself.  It is cut only when the
// converted format would not fit or would need more than 20 arguments, and then at a point of
// that line.
inline void check_rendering(const program_state& state, const std::string& original)
{
    const std::string ids[2] = {std::string(state.config->v5_user_id, strnlen(state.config->v5_user_id, NAME_LEN)),
                                std::string(state.config->computer_id, strnlen(state.config->computer_id, NAME_LEN))};
    std::string expected;
    size_t converted_length = 0;
    int args = 0;
    bool id_used[2] = {false, false};
    for (size_t i = 0; i < original.size(); ++i) {
        if (original[i] != '%') {
            expected += original[i];
            converted_length += 1;
            continue;
        }
        const int field = status_field_index(i + 1 < original.size() ? original[i + 1] : '\0');
        if (field == USER_ID_FIELD || field == COMPUTER_ID_FIELD) {
            const std::string& id = ids[field - USER_ID_FIELD];
            id_used[field - USER_ID_FIELD] = true;
            expected += id;
            for (char c : id) converted_length += c == '%' ? 2 : 1;
            ++i;
        } else if (field >= 0) {
            expected += state.status_fields[field].text;
            converted_length += 2;
            ++args;
            ++i;
        } else {
            expected += '%';
            converted_length += 2;
        }
    }

    char* const* a = state.status_args;
    char line[FORMAT_LEN + STATUS_MAX_ARGS * STATUS_TEXT_LEN + 1];
    snprintf(line, sizeof line, state.config->print_format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
             a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19]);
    const std::string printed = line;
    if (converted_length > FORMAT_LEN - 2 || args > STATUS_MAX_ARGS) {
        FUZZ_CHECK(expected.compare(0, printed.size(), printed) == 0);
        return;
    }
    FUZZ_CHECK(printed == expected);
    for (int k = 0; k < 2; ++k) {
        if (id_used[k])
            FUZZ_CHECK(ids[k].substr(0, STATUS_TEXT_LEN - 1) == state.status_fields[USER_ID_FIELD + k].text);
    }
}

}  // namespace fuzz
