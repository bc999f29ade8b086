// The progress status line: the per-class texts behind the directives of the converted PrintFormat.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "common/params.h"
#include "common/program_state.h"
#include "common/status_format.h"
#include "pipeline/pipeline.h"

namespace {

// Some 270 years: an estimate beyond it says nothing more and would not fit its text.
constexpr unsigned long long MAX_ETA_DAYS = 99999;

// Seconds per class with three significant decimals at most, in a six-character column.
void write_class_time(char* text, uint64_t t_ms)
{
    const float seconds = static_cast<float>(t_ms) * 0.001f;
    if (t_ms < 100000) snprintf(text, STATUS_TEXT_LEN, "%6.3f", seconds);
    else if (t_ms < 1000000) snprintf(text, STATUS_TEXT_LEN, "%6.2f", seconds);
    else if (t_ms < 10000000) snprintf(text, STATUS_TEXT_LEN, "%6.1f", seconds);
    else snprintf(text, STATUS_TEXT_LEN, "%6.0f", seconds);
}

// The time left for the rest of the range at this class's speed.  Worked out in 64 bits: in 32 bits
// a class of more than 74 minutes would wrap the remaining milliseconds into a short, false ETA.
void write_eta(char* text, const program_state* state, uint64_t t_ms)
{
    snprintf(text, STATUS_TEXT_LEN, "  n.a.");
    if (state->mode != MODE_NORMAL || t_ms <= 250) return;
    const uint64_t classes_left = CLASSES_TESTED - std::min<uint32_t>(state->class_counter, CLASSES_TESTED);
    const unsigned long long seconds = (classes_left * t_ms + 500) / 1000;
    if (seconds < 3600) snprintf(text, STATUS_TEXT_LEN, "%2llum%02llus", seconds / 60, seconds % 60);
    else if (seconds < 86400)
        snprintf(text, STATUS_TEXT_LEN, "%2lluh%02llum", seconds / 3600, (seconds / 60) % 60);
    else snprintf(text, STATUS_TEXT_LEN, "%2llud%02lluh", std::min(seconds / 86400, MAX_ETA_DAYS),
                  (seconds / 3600) % 24);
}

void write_local_time(program_state* state)
{
    status_field* date = used_status_field(state, 'd');
    status_field* clock = used_status_field(state, 'T');
    if (date == nullptr && clock == nullptr) return;
    const time_t now = time(nullptr);
    struct tm local {};
    local_time(now, &local);
    // strftime leaves the buffer undefined when the text does not fit (a long month name).
    if (date != nullptr && strftime(date->text, STATUS_TEXT_LEN, "%b %d", &local) == 0) date->text[0] = '\0';
    if (clock != nullptr && strftime(clock->text, STATUS_TEXT_LEN, "%H:%M", &local) == 0) clock->text[0] = '\0';
}

}  // namespace

void print_status_line(program_state* state, const class_values& values)
{
    // Both are at least 1 by contract; a zero must not end the program in a division.
    const uint64_t t_ms = std::max<uint64_t>(values.t_ms, 1);
    const uint64_t blocks = std::max<uint64_t>(values.blocks, 1);
    const float candidates = static_cast<float>(blocks * state->config->threads_per_grid);

    if (status_field* f = used_status_field(state, 'C'))
        snprintf(f->text, STATUS_TEXT_LEN, "%4d", static_cast<int>(values.final_k % CLASS_COUNT));
    if (status_field* f = used_status_field(state, 'g'))
        snprintf(f->text, STATUS_TEXT_LEN, "%7.2f", values.ghz_days * 90000.0 / static_cast<double>(t_ms));
    if (status_field* f = used_status_field(state, 't')) write_class_time(f->text, t_ms);
    if (status_field* f = used_status_field(state, 'e')) write_eta(f->text, state, t_ms);
    if (status_field* f = used_status_field(state, 'n')) {
        if (candidates >= 1e9f) snprintf(f->text, STATUS_TEXT_LEN, "%6.2fG", candidates * 1e-9f);
        else snprintf(f->text, STATUS_TEXT_LEN, "%6.2fM", candidates * 1e-6f);
    }
    if (status_field* f = used_status_field(state, 'r'))
        snprintf(f->text, STATUS_TEXT_LEN, "%6.2f", candidates / (static_cast<float>(t_ms) * 1000.0f));
    if (status_field* f = used_status_field(state, 'w'))
        snprintf(f->text, STATUS_TEXT_LEN, "%6lld", static_cast<long long>(values.cpu_wait_time / blocks));
    if (status_field* f = used_status_field(state, 'W'))
        snprintf(f->text, STATUS_TEXT_LEN, "%6.2f",
                 static_cast<double>(values.cpu_wait_time) / static_cast<double>(t_ms) * 0.1);
    write_local_time(state);

    char* const* a = state->status_args;
    printf(state->config->print_format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
           a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19]);
}

status_field* used_status_field(program_state* state, char directive)
{
    const int index = status_directive_index(directive);
    if (index < 0 || state->status_fields[index].arg_pos == 0) return nullptr;
    return &state->status_fields[index];
}

void set_status_text(program_state* state, char directive, const char* format, ...)
{
    status_field* field = used_status_field(state, directive);
    if (field == nullptr) return;
    va_list values;
    va_start(values, format);
    vsnprintf(field->text, sizeof field->text, format, values);
    va_end(values);
}
