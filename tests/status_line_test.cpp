/*
 * Tests the status line from the user's format to the printed text. A raw format goes into the
 * settings, parse_print_format rewrites it in place into a printf format and points status_args at
 * the field texts, and print_status_line then fills those texts from a class's values and prints
 * them. Parsing must therefore come before printing, and both share the fixture's settings and run
 * state. Fixed cases cover escaping, limits, rounding and column widths; at the end, random
 * formats are compared with render, a second implementation that uses no printf.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/program_state.h"
#include "common/status_format.h"
#include "platform/platform.h"
#include "pipeline/pipeline.h"
#include "tests/capture.h"

namespace {

// The "%" after "%p" and the last one start no directive, so they print as percent signs.
constexpr char DEFAULT_FORMAT[] = "%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%";
constexpr char DEFAULT_HEADER[] =
    "  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle";
// The order matches state->status_fields, so a letter's position here is its field's index;
// field() and render() rely on that.
const std::string letters = "CcpgtenrswWdTUHMlu";

class StatusLineTest : public testing::Test {
protected:
    // Converts a format with the given IDs; returns what the parser wrote to standard error.
    std::string convert(const std::string& format, const char* user = "", const char* computer = "")
    {
        // The parser overwrites print_format with its result, so each conversion starts by copying
        // the raw text in again.
        snprintf(config->print_format, sizeof config->print_format, "%s", format.c_str());
        snprintf(config->v5_user_id, sizeof config->v5_user_id, "%s", user);
        snprintf(config->computer_id, sizeof config->computer_id, "%s", computer);
        return test::capture([&] { parse_print_format(config.get(), state.get()); }).err;
    }
    std::string print(const class_values& values)
    {
        return test::capture([&] { print_status_line(state.get(), values); }).out;
    }
    // The text of one directive after a line with these values.
    std::string field_after(const char* format, const class_values& values)
    {
        // The text is filled by printing, so convert and print must both run before it is read.
        // format[1] is taken as the letter, so the format must start with a directive such as
        // "%t"; for a letter not in use the lookup gives null.
        convert(format);
        print(values);
        return used_status_field(state.get(), format[1])->text;
    }
    // Reaches a field whether or not the format uses it. The letter must occur in letters, or the
    // index is out of range.
    status_field& field(char letter) { return state->status_fields[letters.find(letter)]; }

    static std::unique_ptr<program_state> make_state(const settings* config)
    {
        auto state = std::make_unique<program_state>();
        state->config = config;
        return state;
    }

    // Must stay declared before state, because members are initialised in order and make_state
    // stores this pointer.
    std::unique_ptr<settings> config = std::make_unique<settings>();
    std::unique_ptr<program_state> state = make_state(config.get());
    // In order: the class's time in milliseconds, its blocks of candidates, the host's wait in
    // microseconds, a k of the class, and the credit of the whole range.
    class_values one_second{1000, 1, 0, 0, 0.0};
};

TEST_F(StatusLineTest, DefaultFormatTakesItsEightArgumentsInOrder)
{
    EXPECT_EQ(convert(DEFAULT_FORMAT), "");
    EXPECT_STREQ(config->print_format, "%s%% | %s | %s |  %ss | %s | %sM/s | %s | %s%%");
    const std::string order = "pegtnrsW";
    // arg_pos counts from 1 while status_args counts from 0, so "p" has position 1 and sits in
    // slot 0.
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(state->status_args[i], field(order[i]).text);
        EXPECT_EQ(field(order[i]).arg_pos, static_cast<int>(i) + 1);
        EXPECT_EQ(used_status_field(state.get(), order[i]), &field(order[i]));
    }
    // The slot after the last argument is null, which marks the end of those in use.
    EXPECT_EQ(state->status_args[8], nullptr);
    for (char unused : std::string("CcwdTUHMlu!")) EXPECT_EQ(used_status_field(state.get(), unused), nullptr);
    EXPECT_EQ(used_status_field(state.get(), '\0'), nullptr);
    for (size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(state->status_fields[i].directive, letters[i]);
}

TEST_F(StatusLineTest, ConversionKeepsEveryPercentOfTheUserLiteral)
{
    struct conversion_case {
        const char* input;
        const char* user;
        const char* computer;
        const char* format;
        const char* printed;  // with the texts of M, l, u and s set to "M", "l", "u", "s"
    };
    // A "%" that starts no directive is doubled and the character after it is read afresh. So
    // "%99999d" becomes "%%99999d", and printf sees plain text instead of a huge field width.
    const std::vector<conversion_case> cases = {
        {"plain text", "", "", "plain text", "plain text"},
        {"100%%", "", "", "100%%%%", "100%%"},
        {"%x", "", "", "%%x", "%x"},
        {"5%", "", "", "5%%", "5%"},
        {"%%%", "", "", "%%%%%%", "%%%"},
        {"%99999d %qs%", "", "", "%%99999d %%qs%%", "%99999d %qs%"},
        {"[%U]", "", "", "[]", "[]"},
        {"[%U]", "alice", "", "[alice]", "[alice]"},
        {"%U|%H", "a%b", "100%%s", "a%%b|100%%%%s", "a%b|100%%s"},
        {"%H%H", "", "box", "boxbox", "boxbox"},
        // The second "%" is escaped first, so the U that follows it is a directive of its own.
        {"%%U", "bob", "", "%%bob", "%bob"},
        {"%M %l-%u %s %s", "", "", "%s %s-%s %s %s", "M l-u s s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(convert(c.input, c.user, c.computer), "");
        EXPECT_STREQ(config->print_format, c.format);
        // Printing leaves these four texts as they stand, so they are set after the conversion and
        // show up unchanged in the line.
        for (char letter : std::string("Mlus")) snprintf(field(letter).text, STATUS_TEXT_LEN, "%c", letter);
        EXPECT_EQ(print(one_second), c.printed);
    }
}

TEST_F(StatusLineTest, IdsGiveTheirFirstFifteenCharactersAsText)
{
    convert("%U %H", "a_very_long_user_name", "pc");
    // The 15-character limit applies to the field's text; the format itself receives the ID as
    // literal text, which is why no argument position is taken.
    EXPECT_STREQ(field('U').text, "a_very_long_use");
    EXPECT_STREQ(field('H').text, "pc");
    EXPECT_EQ(field('U').arg_pos, 0);
    EXPECT_EQ(state->status_args[0], nullptr);
}

TEST_F(StatusLineTest, RepeatedDirectiveTakesANewPositionEachTime)
{
    convert("%s|%t|%s");
    // The field remembers its last position, 3, while slots 0 and 2 both point at its one text. A
    // single write therefore shows up twice in the line.
    EXPECT_EQ(field('s').arg_pos, 3);
    EXPECT_EQ(field('t').arg_pos, 2);
    EXPECT_EQ(state->status_args[0], field('s').text);
    EXPECT_EQ(state->status_args[2], field('s').text);
    snprintf(field('s').text, STATUS_TEXT_LEN, "  25000");
    EXPECT_EQ(print(one_second), "  25000| 1.000|  25000");
}

TEST_F(StatusLineTest, TwentyFirstDirectiveIsCutWithOneWarning)
{
    std::string input;
    for (int i = 0; i < 21; ++i) input += "%M,";
    const std::string warning = convert(input + "tail");
    EXPECT_EQ(warning, "Warning: More than 20 parameters in output format - line truncated\n");
    // The cut falls right before the 21st directive: the comma after the twentieth stays, and
    // "tail" is lost.
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "%s,";
    EXPECT_EQ(config->print_format, expected);
    EXPECT_EQ(field('M').arg_pos, 20);
    snprintf(field('M').text, STATUS_TEXT_LEN, "7");
    std::string printed;
    for (int i = 0; i < 20; ++i) printed += "7,";
    EXPECT_EQ(print(one_second), printed);

    EXPECT_EQ(convert(input.substr(3)), "");  // twenty are fine
}

TEST_F(StatusLineTest, LongFormatsStopWhereTheBufferEnds)
{
    // A format of 511 characters keeps 510.
    convert(std::string(511, 'x'));
    // A plain character is stored while fewer than 510 are written, but an escaped pair may bring
    // the length to 511, as the next two cases show.
    EXPECT_EQ(std::string(config->print_format), std::string(510, 'x'));

    // A "%" as the 510th character still gets its partner.
    convert(std::string(509, 'x') + "%ab");
    EXPECT_EQ(std::string(config->print_format), std::string(509, 'x') + "%%");

    // An ID is inserted as far as whole escaped characters fit.
    convert(std::string(505, 'x') + "%U", "%%%%a");
    // 505 characters and three pairs make 511. A fourth pair would need 513, and half of one would
    // leave printf a lone "%".
    EXPECT_EQ(std::string(config->print_format), std::string(505, 'x') + "%%%%%%");
    EXPECT_EQ(print(one_second), std::string(505, 'x') + "%%%");
}

TEST_F(StatusLineTest, ClassTimeChangesPrecisionWithItsMagnitude)
{
    // The text keeps six columns by giving up decimals: 99.999 has three, 100.00 two, 1000.0 one,
    // and from 10000 s the value here has none.
    const std::vector<std::pair<uint64_t, const char*>> cases = {
        {1, " 0.001"},       {4321, " 4.321"},      {99999, "99.999"},     {100000, "100.00"},
        {999990, "999.99"},  {1000000, "1000.0"},   {10000000, " 10000"},  {123456789, "123457"},
    };
    for (const auto& [t_ms, text] : cases) {
        EXPECT_EQ(field_after("%t", {t_ms, 1, 0, 0, 0.0}), text) << t_ms;
    }
}

TEST_F(StatusLineTest, EstimatedTimeToTheEndOfTheRange)
{
    struct eta_case {
        int mode;
        uint32_t class_counter;
        uint64_t t_ms;
        const char* text;
    };
    // The time left is (960 - class_counter) * t_ms, with 500 ms added before the division to
    // seconds. For 120 and 4321 that is 840 * 4321 = 3629640 ms, or 3630 s. A class of 250 ms
    // still gives no estimate, 251 ms does.
    const std::vector<eta_case> cases = {
        {MODE_NORMAL, 120, 250, "  n.a."},  // too fast a class for a useful estimate
        {MODE_SELFTEST_HALF, 120, 4321, "  n.a."},
        {MODE_PERFTEST, 120, 4321, "  n.a."},
        {MODE_NORMAL, 0, 251, " 4m01s"},
        {MODE_NORMAL, 120, 4321, " 1h00m"},  // 3630 s
        {MODE_NORMAL, 959, 1000, " 0m01s"},  // 1500 ms rounds to 1 s
        {MODE_NORMAL, 959, 3599499, "59m59s"},
        {MODE_NORMAL, 959, 3599500, " 1h00m"},
        {MODE_NORMAL, 960, 5000, " 0m00s"},
        {MODE_NORMAL, 0, 100000, " 1d02h"},  // 96000 s
        {MODE_NORMAL, 959, 86399500, " 1d00h"},
        // 4.8e9 ms left: 55 days, which 32-bit arithmetic would wrap to 5 days.
        {MODE_NORMAL, 0, 5000000, "55d13h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t_ms);
        state->mode = c.mode;
        state->class_counter = c.class_counter;
        EXPECT_EQ(field_after("%e", {c.t_ms, 1, 0, 0, 0.0}), c.text);
    }
}

TEST_F(StatusLineTest, CandidatesRateAndWaits)
{
    struct values_case {
        uint64_t blocks;
        uint32_t threads_per_grid;
        uint64_t t_ms;
        uint64_t cpu_wait_time;
        const char* line;  // "%n|%r|%w|%W"
    };
    // In the second row 1500 * 1000000 candidates are 1.50G, and over 2000 ms that is 750.00
    // million per second. The wait of 300000 us is 200 us per block and 15.00% of the class time.
    // The last row shows that the percentage is not capped at 100.
    const std::vector<values_case> cases = {
        {192, 1048576, 1000, 0, "201.33M|201.33|     0|  0.00"},
        {1500, 1000000, 2000, 300000, "  1.50G|750.00|   200| 15.00"},
        {999, 1000000, 1000, 999, "999.00M|999.00|     1|  0.10"},
        {1, 1000, 7, 10000000, "  0.00M|  0.14|10000000|142857.14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        config->threads_per_grid = c.threads_per_grid;
        convert("%n|%r|%w|%W");
        EXPECT_EQ(print({c.t_ms, c.blocks, c.cpu_wait_time, 0, 0.0}), c.line);
    }
}

TEST_F(StatusLineTest, ClassNumberAndCredit)
{
    convert("%C|%g");
    // The class is k modulo 4620, here with a k beyond 32 bits. The credit covers 960 classes, so
    // one class of 1 s earns at the rate 1.0 / 960 * 86400 = 90.00 per day.
    EXPECT_EQ(print({1000, 1, 0, 4620ULL * 123456789 + 4619, 1.0}), "4619|  90.00");
    EXPECT_EQ(print({2500, 1, 0, 17, 0.5}), "  17|  18.00");
}

TEST_F(StatusLineTest, DateAndTimeOfOneReading)
{
    convert("%d %T");
    const time_t before = time(nullptr);
    const std::string line = print(one_second);
    const time_t after = time(nullptr);
    std::vector<std::string> expected;
    for (time_t t : {before, after}) {
        struct tm local {};
        local_time(t, &local);
        char text[64];
        strftime(text, sizeof text, "%b %d %H:%M", &local);
        expected.push_back(text);
    }
    // The clock may pass into a new minute during the print, so the line may match the reading
    // before or after it. A date and a time taken from two readings around midnight could match
    // neither.
    EXPECT_TRUE(line == expected[0] || line == expected[1]) << line;
}

TEST_F(StatusLineTest, DefaultLineLinesUpUnderTheDefaultHeader)
{
    state->mode = MODE_NORMAL;
    state->class_counter = 480;
    config->threads_per_grid = 1048576;
    convert(DEFAULT_FORMAT);
    // The five values given to print hold neither the progress nor the sieve depth, so the test
    // writes both texts itself; 480 of 960 classes is 50.0%.
    snprintf(used_status_field(state.get(), 'p')->text, STATUS_TEXT_LEN, "%5.1f", 480 * 0.104166664f);
    snprintf(used_status_field(state.get(), 's')->text, STATUS_TEXT_LEN, "%7d", 25000);
    const std::string line = print({4321, 192, 123456, 0, 0.25});
    EXPECT_EQ(line, " 50.0% | 34m34s |    5.21 |   4.321s | 201.33M |  46.59M/s |   25000 |   2.86%");

    const std::string header = DEFAULT_HEADER;
    std::vector<size_t> header_bars, line_bars;
    for (size_t i = 0; i < header.size(); ++i) if (header[i] == '|') header_bars.push_back(i);
    for (size_t i = 0; i < line.size(); ++i) if (line[i] == '|') line_bars.push_back(i);
    // Equal bar positions mean that no value has outgrown its column or shrunk below it.
    EXPECT_EQ(line_bars, header_bars);
    EXPECT_EQ(line.size(), header.size());
}

// The line printed for a raw format, worked out directly from the directive language.
std::string render(const std::string& input, const program_state& state)
{
    // Reads the raw format once from left to right and appends the texts directly, so a "%" inside
    // a text or an ID needs no escaping here.
    std::string out;
    int arguments = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] != '%') {
            out += input[i];
            continue;
        }
        const char next = i + 1 < input.size() ? input[i + 1] : '\0';
        const size_t letter = next ? letters.find(next) : std::string::npos;
        // U and H are in letters too, so they must be tested first. Otherwise they would print the
        // shortened field text and count towards the argument limit.
        if (next == 'U' || next == 'H') {
            out += next == 'U' ? state.config->v5_user_id : state.config->computer_id;
            ++i;
        } else if (letter != std::string::npos) {
            // Ends the line at the 21st argument, where the parser cuts it.
            if (arguments == STATUS_MAX_ARGS) break;
            out += state.status_fields[letter].text;
            ++arguments;
            ++i;
        } else {
            // Consumes just the "%", so in "%%U" the second one still begins a directive.
            out += '%';
        }
    }
    return out;
}

// Random formats and IDs, heavy in "%" and in printf conversions, never give printf anything but
// "%s" and "%%", and print what the directive language says they print.
TEST_F(StatusLineTest, RandomFormatsReachPrintfOnlyAsStringConversions)
{
    const std::vector<std::string> tokens = {"%", "%%", "%n", "%s", "%d", "%99999d", "%x", "%U", "%H",
                                             "%C", "%c", "%p", "%g", "%t", "%e", "%r", "%w", "%W", "%T",
                                             "%M", "%l", "%u", "%*", "%.*s", "%ls", "%lld", "a", " | ",
                                             "U", "s", "n", "9", std::string(40, 'q')};
    // Four of the twelve characters are "%", so about a third of an ID needs escaping.
    const std::string id_characters = "%%%%sndx*9.-";
    // The fixed seed gives the same formats in each run, so a failing round can be repeated.
    std::mt19937 random(2024);
    state->mode = MODE_NORMAL;
    config->threads_per_grid = 1048576;
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        // Half the rounds stay below about 60 characters and rarely meet a limit; the others range
        // up to and past the buffer's length.
        const size_t length = random() % 2 ? random() % 60 : random() % 700;
        while (input.size() < length) input += tokens[random() % tokens.size()];
        input.resize(std::min<size_t>(input.size(), FORMAT_LEN - 1));
        std::string user, computer;
        for (size_t n = random() % 50; n > 0; --n) user += id_characters[random() % id_characters.size()];
        for (size_t n = random() % 50; n > 0; --n) computer += id_characters[random() % id_characters.size()];
        SCOPED_TRACE(input);
        SCOPED_TRACE(user + " / " + computer);

        convert(input, user.c_str(), computer.c_str());
        int conversions = 0;
        // Steps over both characters of a pair, so "%%s" counts as a percent sign followed by a
        // plain "s", not as a conversion.
        for (const char* c = config->print_format; *c; ++c) {
            if (*c != '%') continue;
            ASSERT_TRUE(c[1] == 's' || c[1] == '%') << config->print_format;
            conversions += c[1] == 's';
            ++c;
        }
        ASSERT_LE(conversions, STATUS_MAX_ARGS);
        // Arguments fill the slots from 0 without gaps, and each must point into the state's own
        // field texts, which outlive the parse.
        for (int i = 0; i < STATUS_MAX_ARGS; ++i) {
            const char* arg = state->status_args[i];
            ASSERT_EQ(arg != nullptr, i < conversions);
            if (arg == nullptr) continue;
            const auto* first = reinterpret_cast<const char*>(state->status_fields);
            ASSERT_TRUE(arg >= first && arg < first + sizeof state->status_fields);
        }
        // Leaves for example "<c%n>" in the text. Passed as an argument it prints as it stands;
        // used as a format, its "%n" would make printf write to memory.
        for (char letter : std::string("cpsMlu")) snprintf(field(letter).text, STATUS_TEXT_LEN, "<%c%%n>", letter);

        state->class_counter = static_cast<uint32_t>(random() % 961);
        // Time and block count start at 1, since the rate divides by the one and the average wait
        // by the other.
        const std::string line = print({1 + random() % 100000, 1 + random() % 5000, random() % 9999999,
                                        random(), (random() % 1000) * 0.01});
        // The direct rendering knows no buffer limit, so it is compared only where none was reached.
        if (strlen(config->print_format) < FORMAT_LEN - 3) {
            EXPECT_EQ(line, render(input, *state));
            ++compared;
        }
    }
    // Without this the test could pass with nearly all rounds skipped by the length check above.
    EXPECT_GT(compared, 1000);
}

}  // namespace
