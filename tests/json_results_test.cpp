// Whole runs on the CPU device: the JSON results file, read by an independent parser, must hold one
// record per finished range with the facts of the text lines of that range.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/capture.h"
#include "tests/device_run.h"
#include "tests/json_records.h"

namespace {

using range_key = std::pair<int, int>;  // bit_min, bit_max

std::string quoted_list(std::vector<std::string> factors)
{
    std::sort(factors.begin(), factors.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string list;
    for (const std::string& factor : factors) list += (list.empty() ? "\"" : ",\"") + factor + "\"";
    return "[" + list + "]";
}

// The JSON records that the text lines of the results file call for, in the order of their range
// lines, without time stamp: `names` are the user and computer members (with their leading comma),
// `aids` the assignment ids of the ranges that have one.
std::vector<std::string> records_of_text_lines(const std::string& results, const std::string& names,
                                               const std::map<range_key, std::string>& aids)
{
    const std::regex factor_line(R"(^(UID: .*, )?M(\d+) has a factor: (\d+) \[TF:(\d+):(\d+)\*?:quelto 0\.12-Win-HD4000 \w+\]$)");
    const std::regex range_line(
        R"(^(UID: .*, )?(found \d+ factors? for|no factor for) M(\d+) from 2\^ ?(\d+) to 2\^ ?(\d+)( \(partially tested\))? \[quelto 0\.12-Win-HD4000 (\w+)_\d+\]$)");
    std::map<std::pair<std::string, range_key>, std::set<std::string>> factors;
    std::vector<std::string> records;
    std::istringstream lines(results);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, factor_line)) {
            factors[{m[2], {std::stoi(m[4]), std::stoi(m[5])}}].insert(m[3]);
        } else if (std::regex_match(line, m, range_line)) {
            const range_key range{std::stoi(m[4]), std::stoi(m[5])};
            const bool found = m[2].str().compare(0, 5, "found") == 0;
            std::string record = test::RECORD_HEAD + std::string(R"("exponent":)") + m[3].str() + R"(,"worktype":"TF","status":")" +
                                 (found ? "F" : "NF") + R"(","bitlo":)" + std::to_string(range.first) +
                                 R"(,"bithi":)" + std::to_string(range.second) + R"(,"rangecomplete":)" +
                                 (m[6].matched ? "false" : "true") + ",";
            if (found) {
                const std::set<std::string>& of_range = factors[{m[3], range}];
                record += R"("factors":)" + quoted_list({of_range.begin(), of_range.end()}) + ",";
            }
            record += test::program_and_os(m[7]) + names;
            const auto aid = aids.find(range);
            if (aid != aids.end()) record += R"(,"aid":")" + aid->second + "\"";
            records.push_back(record + "}");
        }
    }
    return records;
}

std::vector<std::string> without_time_stamps(const std::vector<std::string>& records)
{
    std::vector<std::string> stripped;
    for (const std::string& record : records) stripped.push_back(test::without_time_stamp(record));
    return stripped;
}

constexpr char USER_SETTINGS[] = "V5UserID=al\"i\\ce\nComputerID=box 1\n";
constexpr char USER_MEMBERS[] = R"(,"user":"al\"i\\ce","computer":"box 1")";
constexpr char AID[] = "0123456789ABCDEF0123456789abcdef";

}  // namespace

// A range with factors under an assignment id, then one of two bit levels without factor under
// the key N/A: two records, each with the facts of its text lines, the id only on the first.
TEST(JsonResults, WorkFileRangesWithAndWithoutFactors)
{
    test::device_directory dir(std::string("GridSize=0\nStopAfterFactor=0\nStages=1\n") + USER_SETTINGS);
    test::write_whole_file(dir.file("worktodo.txt"),
                           "Factor=" + std::string(AID) + ",60009109,30,31\nFactor=N/A,60009109,40,42\n");
    const test::run_result run = dir.run("");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string results = test::read_whole_file(dir.file("results.txt"));
    ASSERT_NE(results.find("found 3 factors for M60009109 from 2^30 to 2^31 ["), std::string::npos) << results;
    ASSERT_NE(results.find("no factor for M60009109 from 2^40 to 2^42 ["), std::string::npos) << results;

    const std::vector<std::string> expected = records_of_text_lines(results, USER_MEMBERS, {{{30, 31}, AID}});
    ASSERT_EQ(expected.size(), 2u) << results;
    EXPECT_NE(expected[0].find(R"("factors":["1440218617","20523115279","28684354103"])"), std::string::npos);
    EXPECT_EQ(without_time_stamps(test::json_records(dir.file("results.json.txt"))), expected)
        << test::read_whole_file(dir.file("results.json.txt"));
}

// StopAfterFactor=2 ends the range after the class of its first factor: the record says the
// range is not complete and lists that factor; a -tf range has no assignment id.
TEST(JsonResults, RangeEndedAfterTheFactorsClass)
{
    test::device_directory dir(std::string("GridSize=0\nStopAfterFactor=2\n") + USER_SETTINGS);
    const test::run_result run = dir.run("-tf 60009109 30 31");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string results = test::read_whole_file(dir.file("results.txt"));
    ASSERT_NE(results.find("found 1 factor for M60009109 from 2^30 to 2^31 (partially tested) ["), std::string::npos)
        << results;
    const std::vector<std::string> expected = records_of_text_lines(results, USER_MEMBERS, {});
    ASSERT_EQ(expected.size(), 1u) << results;
    EXPECT_NE(expected[0].find(R"("rangecomplete":false,"factors":["1440218617"],)"), std::string::npos);
    EXPECT_EQ(without_time_stamps(test::json_records(dir.file("results.json.txt"))), expected);
}

// JSONResultsFile=none writes no JSON record, and no file of that name.
TEST(JsonResults, TurnedOff)
{
    test::device_directory dir("GridSize=0\nStopAfterFactor=2\nJSONResultsFile=none\n");
    const test::run_result run = dir.run("-tf 60009109 30 31");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("  JSONResultsFile           none\n"), std::string::npos) << run.out;
    EXPECT_NE(test::read_whole_file(dir.file("results.txt")).find("found 1 factor for M60009109 from 2^30 to 2^31"),
              std::string::npos);
    EXPECT_NE(access(dir.file("results.json.txt").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("none").c_str(), F_OK), 0);
}

// A range cut where the kernels below 2^64 end runs as two stages of one work line: each stage
// gets its own record, and both carry the line's assignment id.
TEST(JsonResults, EveryStageOfAWorkLineCarriesItsAssignmentId)
{
    test::device_directory dir("GridSize=0\nStages=0\n");
    test::write_whole_file(dir.file("worktodo.txt"), "Factor=" + std::string(AID) + ",4294967291,60,65\n");
    const test::run_result run = dir.run("");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string results = test::read_whole_file(dir.file("results.txt"));
    const std::vector<std::string> expected = records_of_text_lines(results, "", {{{60, 64}, AID}, {{64, 65}, AID}});
    ASSERT_EQ(expected.size(), 2u) << results;
    EXPECT_EQ(without_time_stamps(test::json_records(dir.file("results.json.txt"))), expected)
        << test::read_whole_file(dir.file("results.json.txt"));
}

// Two work lines of one exponent and range under two assignment ids are two assignments: each is
// run and gets its record, and each run takes only its own line from the work file.
TEST(JsonResults, TwoAssignmentsOfOneRangeAreBothRunAndReported)
{
    test::device_directory dir("GridSize=0\n");
    const std::string other_aid = "FEDCBA9876543210FEDCBA9876543210";
    test::write_whole_file(dir.file("worktodo.txt"), "Factor=" + std::string(AID) + ",60009109,40,41\n\n#\nFactor=" +
                                                         other_aid + ",60009109,40,41\n");
    const test::run_result run = dir.run("");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(test::device_directory::count(run.out, "got assignment: exp=60009109 bit_min=40 bit_max=41\n"), 2) << run.out;
    const std::vector<std::string> records = test::json_records(dir.file("results.json.txt"));
    ASSERT_EQ(records.size(), 2u) << test::read_whole_file(dir.file("results.json.txt"));
    EXPECT_NE(records[0].find(R"("aid":")" + std::string(AID) + "\""), std::string::npos) << records[0];
    EXPECT_NE(records[1].find(R"("aid":")" + other_aid + "\""), std::string::npos) << records[1];
    EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), "\n#\n");
}
