// The result records of one range with arbitrary V5UserID, ComputerID and assignment key bytes,
// and an arbitrary results file held from before a restart.  The JSON results file must hold
// exactly one line, a JSON object of printable ASCII that parses, whose members are the facts of
// the range: the names as given (invalid UTF-8 replaced), the id only for a key of 32 hexadecimal
// digits, and as factors, in numeric order and each once, the factors the class reported and
// nothing but true factors of M(exp) from the classes done before the restart.
// Input: flags (bit 0 the range ends early, bit 1 time stamps in the text records), the lengths of
// user, computer and key, a 16-bit mask of the factors the class reports, a 16-bit first class, a
// kernel byte, then the user, computer and key bytes; the rest is the results file held before.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/driver.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "pipeline/pipeline.h"
#include "tests/fuzz/fuzz_support.h"

using fuzz::u128;

namespace {

constexpr uint32_t EXP = 1033693;
constexpr char RESULTS[] = "results.txt";
constexpr char JSON_RESULTS[] = "results.json.txt";

// M1033693 has the prime factors 2 k 1033693 + 1 for k = 3, 12, 32 and 1932; they and their pairwise
// products are ten divisors of the form 2 k exp + 1.
std::vector<u128> divisors()
{
    std::vector<u128> found;
    for (uint64_t k : {3, 12, 32, 1932}) found.push_back(u128{2} * k * EXP + 1);
    for (size_t i = 0; i < 4; i++) {
        for (size_t j = i + 1; j < 4; j++) found.push_back(found[i] * found[j]);
    }
    return found;
}

// a * b mod q for q < 2^96 by doubling, so that no intermediate leaves 128 bits.
u128 mul_mod(u128 a, u128 b, u128 q)
{
    u128 result = 0;
    for (a %= q; b != 0; b >>= 1) {
        if (b & 1) result = (result + a) % q;
        a = (a << 1) % q;
    }
    return result;
}

bool divides_mersenne(u128 q)
{
    if (q <= 1 || (q >> 96) != 0) return false;
    u128 result = 1;
    u128 base = 2 % q;
    for (uint32_t e = EXP; e != 0; e >>= 1) {
        if (e & 1) result = mul_mod(result, base, q);
        base = mul_mod(base, base, q);
    }
    return result == 1;
}

// Bytes that are no UTF-8 are dropped by one error handler and replaced by the other.
bool valid_utf8(const std::string& text)
{
    const nlohmann::json value = text;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) ==
           value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_32_hex_digits(const std::string& key)
{
    return key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    const size_t user_length = in.take<uint8_t>() % NAME_LEN;
    const size_t computer_length = in.take<uint8_t>() % NAME_LEN;
    const size_t key_length = in.take<uint8_t>() % ASSIGNMENT_KEY_LEN;
    const uint16_t reported_mask = in.take<uint16_t>();
    const int first_class = in.take<uint16_t>() % (CLASS_COUNT + 1);
    constexpr int kernels[] = {KERNEL_CL_63, KERNEL_BARRETT15_75, KERNEL_BARRETT79};
    const int kernel = kernels[in.take<uint8_t>() % 3];
    // What a C string of the field holds: up to the first NUL.
    const auto field = [&in](size_t length) {
        const std::string bytes = in.take_text(length);
        return bytes.substr(0, bytes.find('\0'));
    };
    const std::string user = field(user_length);
    const std::string computer = field(computer_length);
    const std::string key = field(key_length);
    const std::string held = in.rest();

    static std::array<uint32_t, RES_WORDS> res;
    res.fill(0);
    const std::vector<u128> all = divisors();
    const int width = limb_width_of_kernel(kernel);
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    std::set<std::string> reported;
    for (size_t i = 0; i < all.size(); i++) {
        if (((reported_mask >> i) & 1) == 0) continue;
        const uint32_t slot = res[0]++;
        res[1 + 3 * slot] = static_cast<uint32_t>(all[i] >> (2 * width));
        res[2 + 3 * slot] = static_cast<uint32_t>(all[i] >> width) & mask;
        res[3 + 3 * slot] = static_cast<uint32_t>(all[i]) & mask;
        reported.insert(fuzz::decimal_of(all[i]));
    }

    static settings config;
    config = settings{};
    static program_state state;
    state = program_state{};
    state.config = &config;
    state.mode = MODE_NORMAL;
    config.vector_size = 4;
    config.stop_after_factor = (flags & 1) ? 2 : 1;
    state.class_counter = (flags & 1) ? 17 : CLASSES_TESTED;
    config.time_stamp_in_results = (flags >> 1) & 1;
    snprintf(config.resultsfile, NAME_LEN, "%s", RESULTS);
    snprintf(config.jsonresultsfile, NAME_LEN, "%s", JSON_RESULTS);
    memcpy(config.v5_user_id, user.data(), user.size());
    memcpy(config.computer_id, computer.data(), computer.size());
    memcpy(state.assignment_key, key.data(), key.size());

    fuzz::clear_scratch();
    fuzz::write_file(RESULTS, held);
    const int factors_found = static_cast<int>(res[0]);
    const int result = fuzz::quietly_in_scratch([&] {
        start_range_record(&state, EXP, 30, 31, first_class, nullptr);
        class_result reported_class{};
        decode_result_buffer(EXP, kernel, res.data(), &reported_class);
        int r = report_class_factors(&state, reported_class, EXP, 30, 31, kernel);
        // A record redone after a crash is not written twice.
        for (int attempt = 0; attempt < 2 && r == 0; attempt++)
            r = report_range_result(&state, EXP, 30, 31, kernel, factors_found);
        return r;
    });
    FUZZ_CHECK(result == 0);

    std::string json;
    FUZZ_CHECK(fuzz::read_file(JSON_RESULTS, &json));
    FUZZ_CHECK(!json.empty() && json.back() == '\n');
    json.pop_back();
    FUZZ_CHECK(json.find('\n') == std::string::npos);
    FUZZ_CHECK(std::all_of(json.begin(), json.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(json, nullptr, false);
    FUZZ_CHECK(!record.is_discarded() && record.is_object());

    std::vector<std::string> names;
    for (const auto& member : record.items()) names.push_back(member.key());
    std::vector<std::string> expected = {"timestamp", "checksum", "exponent", "worktype", "status", "bitlo", "bithi",
                                         "rangecomplete"};
    if (factors_found > 0) expected.push_back("factors");
    expected.insert(expected.end(), {"program", "os"});
    if (!user.empty()) expected.push_back("user");
    if (!computer.empty()) expected.push_back("computer");
    if (is_32_hex_digits(key)) expected.push_back("aid");
    FUZZ_CHECK(names == expected);

    FUZZ_CHECK(record["checksum"]["version"] == 1 && record["checksum"]["checksum"].is_string());
    const std::string checksum = record["checksum"]["checksum"];
    FUZZ_CHECK(checksum.size() == 8 && checksum.find_first_not_of("0123456789ABCDEF") == std::string::npos);
    FUZZ_CHECK(record["exponent"] == EXP && record["worktype"] == "TF" && record["bitlo"] == 30 && record["bithi"] == 31);
    FUZZ_CHECK(record["status"] == (factors_found > 0 ? "F" : "NF"));
    FUZZ_CHECK(record["rangecomplete"] == !(factors_found > 0 && (flags & 1)));
    FUZZ_CHECK(record["program"]["kernel"] == kernel_table[kernel].name);
    if (!user.empty() && valid_utf8(user)) FUZZ_CHECK(record["user"] == user);
    if (!computer.empty() && valid_utf8(computer)) FUZZ_CHECK(record["computer"] == computer);
    if (is_32_hex_digits(key)) FUZZ_CHECK(record["aid"] == key);

    if (factors_found > 0) {
        std::vector<std::string> factors;
        for (const auto& factor : record["factors"]) {
            FUZZ_CHECK(factor.is_string());
            factors.push_back(factor.get<std::string>());
        }
        std::vector<std::string> sorted = factors;
        std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        FUZZ_CHECK(factors == sorted);
        FUZZ_CHECK(std::adjacent_find(factors.begin(), factors.end()) == factors.end());
        for (const std::string& factor : reported) FUZZ_CHECK(std::count(factors.begin(), factors.end(), factor) == 1);
        // Anything else came from the held file: a true factor from a class before the restart.
        for (const std::string& factor : factors) {
            if (reported.count(factor) != 0) continue;
            FUZZ_CHECK(!factor.empty() && factor.size() <= 29 && factor[0] != '0');
            u128 q = 0;
            for (const char digit : factor) q = q * 10 + static_cast<unsigned>(digit - '0');
            FUZZ_CHECK((q - 1) % (2 * EXP) == 0 && ((q - 1) / (2 * EXP)) % CLASS_COUNT < static_cast<u128>(first_class));
            FUZZ_CHECK(divides_mersenne(q));
        }
    }
    return 0;
}
