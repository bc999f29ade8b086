// The status-line format parser and printer on arbitrary PrintFormat, V5UserID and ComputerID texts
// and arbitrary class values.
// Input: the class values and the texts of the other directives (a fixed-size head, see below),
// then PrintFormat, V5UserID and ComputerID separated by line ends, each cut to its field as the
// configuration reader would.
#include <cstring>
#include <string>

#include "common/params.h"
#include "common/program_state.h"
#include "common/status_format.h"
#include "pipeline/pipeline.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/status_format_check.h"

namespace {

constexpr size_t FORMAT_KEEP = FORMAT_LEN - 1;  // the parser's own bound, beyond the reader's 509
constexpr size_t NAME_KEEP = NAME_LEN - 1;

// The next text up to a line end (which is consumed), cut to keep characters and at a NUL.
std::string next_text(std::string* rest, size_t keep)
{
    const size_t end = rest->find('\n');
    std::string text = rest->substr(0, end);
    *rest = end == std::string::npos ? std::string() : rest->substr(end + 1);
    text = text.substr(0, text.find('\0'));
    return text.substr(0, keep);
}

void store(char* field, size_t size, const std::string& text)
{
    memset(field, 0, size);
    memcpy(field, text.data(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input_reader in(data, size);
    class_values values{};
    values.t_ms = in.take<uint64_t>();
    values.blocks = in.take<uint64_t>();
    values.cpu_wait_time = in.take<uint64_t>();
    values.final_k = in.take<uint64_t>();
    values.ghz_days = in.take<double>();

    static settings config;
    static program_state state;
    config = settings{};
    state = program_state{};
    state.config = &config;
    state.class_counter = in.take<uint32_t>();
    config.threads_per_grid = in.take<uint32_t>();
    state.mode = in.take<uint8_t>() % 5;
    const uint32_t exp = in.take<uint32_t>();
    const int32_t bit_min = in.take<int32_t>();
    const int32_t bit_max = in.take<int32_t>();
    const int32_t sieve_primes = in.take<int32_t>();

    std::string rest = in.rest();
    const std::string format = next_text(&rest, FORMAT_KEEP);
    store(config.print_format, sizeof config.print_format, format);
    store(config.v5_user_id, sizeof config.v5_user_id, next_text(&rest, NAME_KEEP));
    store(config.computer_id, sizeof config.computer_id, next_text(&rest, NAME_KEEP));

    fuzz::quietly_in_scratch([] { parse_print_format(&config, &state); });
    fuzz::check_converted_format(state);

    // The texts that other parts of the program write, then the class line itself.
    set_status_text(&state, 'c', "%3d", static_cast<int>(state.class_counter));
    set_status_text(&state, 'p', "%5.1f", static_cast<double>(state.class_counter * 0.104166664f));
    set_status_text(&state, 's', "%7d", sieve_primes);
    set_status_text(&state, 'M', "%-10u", exp);
    set_status_text(&state, 'l', "%2d", bit_min);
    set_status_text(&state, 'u', "%2d", bit_max);
    fuzz::quietly_in_scratch([&values] { print_status_line(&state, values); });

    // The texts stayed within their fields, and the line printed is the format with them in place.
    fuzz::check_converted_format(state);
    fuzz::check_rendering(state, format);
    return 0;
}
