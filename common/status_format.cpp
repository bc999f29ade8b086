#include "common/status_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/params.h"
#include "common/program_state.h"

namespace {

// The directive letters in the order of the status_fields entries.
constexpr std::array<char, STATUS_DIRECTIVES> directive_letters = {
    'C', 'c', 'p', 'g', 't', 'e', 'n', 'r', 's', 'w', 'W', 'd', 'T', 'U', 'H', 'M', 'l', 'u'};
constexpr int FIELD_USER_ID = 13;
constexpr int FIELD_COMPUTER_ID = 14;
// The converted format stops taking input characters once it holds this many, which leaves room
// for the second character of a "%s" or "%%" and the terminating NUL.
constexpr int FORMAT_INPUT_LIMIT = FORMAT_LEN - 2;

// Appends an ID to the converted format with every "%" doubled, as far as whole characters fit.
int append_escaped_id(char* format, int length, const char* id)
{
    for (int i = 0; i < NAME_LEN && id[i] != '\0'; ++i) {
        const int width = id[i] == '%' ? 2 : 1;
        if (length + width > FORMAT_LEN - 1) break;
        format[length++] = id[i];
        if (id[i] == '%') format[length++] = '%';
    }
    return length;
}

void copy_id_text(char* text, const char* id)
{
    const size_t length = strnlen(id, STATUS_TEXT_LEN - 1);
    memcpy(text, id, length);
    text[length] = '\0';
}

}  // namespace

int status_directive_index(char letter)
{
    const auto found = std::find(directive_letters.begin(), directive_letters.end(), letter);
    if (letter == '\0' || found == directive_letters.end()) return -1;
    return static_cast<int>(found - directive_letters.begin());
}

// "%p% | %e | %s" becomes "%s%% | %s | %s" with the texts of p, e and s as the arguments.
void parse_print_format(settings* config, program_state* state)
{
    for (int i = 0; i < STATUS_DIRECTIVES; ++i) {
        state->status_fields[i].arg_pos = 0;
        state->status_fields[i].directive = directive_letters[i];
    }
    std::fill(std::begin(state->status_args), std::end(state->status_args), nullptr);

    char input[FORMAT_LEN];
    memcpy(input, config->print_format, FORMAT_LEN);
    input[FORMAT_LEN - 1] = '\0';
    char format[FORMAT_LEN];
    int length = 0;
    int args = 0;
    for (const char* in = input; *in != '\0' && length < FORMAT_INPUT_LIMIT; ++in) {
        format[length++] = *in;
        if (*in != '%') continue;
        const int field = status_directive_index(in[1]);
        if (field == FIELD_USER_ID || field == FIELD_COMPUTER_ID) {
            const char* id = field == FIELD_USER_ID ? config->v5_user_id : config->computer_id;
            length = append_escaped_id(format, length - 1, id);
            copy_id_text(state->status_fields[field].text, id);
            ++in;
        } else if (field >= 0) {
            if (args == STATUS_MAX_ARGS) {
                fprintf(stderr, "Warning: More than 20 parameters in output format - line truncated\n");
                --length;
                break;
            }
            format[length++] = 's';
            state->status_args[args] = state->status_fields[field].text;
            state->status_fields[field].arg_pos = ++args;
            ++in;
        } else {
            format[length++] = '%';
        }
    }
    format[length] = '\0';
    memcpy(config->print_format, format, static_cast<size_t>(length) + 1);
}
