// Test helpers for the JSON results file: its records as an independent parser (python3's json
// module, through tests/json_lines.py) reads them, and the parts of a record that vary between runs.
#pragma once

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "tests/capture.h"
#include "tests/run_command.h"

namespace test {

// Every line of the file in the canonical form of tests/json_lines.py, or "ERROR: ..." for a line
// that is no JSON object.  No file gives no records.
inline std::vector<std::string> json_records(const std::string& path)
{
    if (access(path.c_str(), F_OK) != 0) return {};
    const run_result parsed = run_command("python3 '" QUELTO_SOURCE_DIR "/tests/json_lines.py' '" + path + "'");
    if (parsed.status != 0) return {"ERROR: python3 failed: " + parsed.err};
    std::vector<std::string> records;
    std::istringstream lines(parsed.out);
    std::string line;
    while (std::getline(lines, line)) records.push_back(line);
    return records;
}

// The record with its time stamp replaced by "T" when it is the current UTC time (within an hour)
// as "YYYY-MM-DD HH:MM:SS", and the value of the checksum that follows it, which json_records has
// checked, by "C"; otherwise the record is returned as it is.
inline std::string without_time_stamp(const std::string& record)
{
    const std::string checksum_head = R"(","checksum":{"version":1,"checksum":")";
    const std::string head = "{\"timestamp\":\"";
    constexpr size_t STAMP_LENGTH = 19;
    if (record.compare(0, head.size(), head) != 0 || record.size() < head.size() + STAMP_LENGTH + 1 ||
        record[head.size() + STAMP_LENGTH] != '"')
        return record;
    const std::string stamp = record.substr(head.size(), STAMP_LENGTH);
    tm parsed{};
    const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parsed);
    if (end == nullptr || *end != '\0' || stamp[4] != '-' || stamp[10] != ' ') return record;
    const long long difference = static_cast<long long>(timegm(&parsed)) - static_cast<long long>(time(nullptr));
    if (difference > 3600 || difference < -3600) return record;
    const size_t checksum_at = head.size() + STAMP_LENGTH;
    constexpr size_t CHECKSUM_DIGITS = 8;
    if (record.compare(checksum_at, checksum_head.size(), checksum_head) != 0) return record;
    return head + "T" + checksum_head + "C" + record.substr(checksum_at + checksum_head.size() + CHECKSUM_DIGITS);
}

// How every record begins once without_time_stamp has taken out what varies.
constexpr char RECORD_HEAD[] = R"({"timestamp":"T","checksum":{"version":1,"checksum":"C"},)";

// The "program" and "os" members of a record of this build on this machine, for a kernel.
inline std::string program_and_os(const std::string& kernel)
{
    utsname system{};
    uname(&system);
    return "\"program\":{\"name\":\"quelto\",\"version\":\"0.12-Win-HD4000\",\"kernel\":\"" + kernel +
           "\"},\"os\":{\"os\":\"" + system.sysname + "\",\"architecture\":\"" + system.machine + "\"}";
}

}  // namespace test
