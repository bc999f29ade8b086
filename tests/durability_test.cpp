// Whole runs on the CPU device, stopped or killed where a record or a checkpoint is at stake: the
// next run must lose nothing and repeat nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "files/files.h"
#include "tests/capture.h"
#include "tests/child_process.h"
#include "tests/device_run.h"
#include "tests/json_records.h"

namespace {

constexpr uint32_t EXP = 60009109;
// Over 2^30..2^31 k_max is 17, so each class is one batch; k = 12, 171 and 239 give the three
// factors of M60009109 there, each in the class of its own number.
const std::vector<std::string> SMALL_RANGE = {"-d", "11", "-tf", "60009109", "30", "31"};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The class of the last "[class counter]" status line, or -1.
int last_status_class(const std::string& out)
{
    std::istringstream lines(out);
    std::string line;
    int last = -1;
    while (std::getline(lines, line)) {
        int cls = 0;
        int counter = 0;
        if (sscanf(line.c_str(), "[%d %d]", &cls, &counter) == 2) last = cls;
    }
    return last;
}

// The checkpoint of 2^30..2^31 in the directory: {last finished class, factors}, or {-1, -1}.
std::pair<int, int> saved_checkpoint(const std::string& directory)
{
    test::inside_directory inside(directory);
    int last_class = -1;
    int factors = -1;
    int loaded = 0;
    test::capture([&] { loaded = checkpoint_read(EXP, 30, 31, &last_class, &factors); });
    return loaded == 1 ? std::make_pair(last_class, factors) : std::make_pair(-1, -1);
}

// Waits until the child has stopped in a write of its output: the pipe stays nearly full for a
// second.  False when that does not happen in time.
bool wait_until_blocked_on_output(const test::child_process& run, int capacity)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(300);
    int seen = -1;
    auto since = clock::now();
    while (clock::now() < deadline) {
        const int unread = run.unread_output();
        if (unread != seen) {
            seen = unread;
            since = clock::now();
        } else if (unread >= capacity - 1024 && clock::now() - since > std::chrono::seconds(1)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs the work file's range, which resumes from its checkpoint, and kills it while it waits for
// the lock of the file (held here from the moment the checkpoint was found).
void kill_resumed_run_waiting_for(const test::device_directory& dir, const std::string& file)
{
    test::child_process run(QUELTO_BINARY, {"-d", "11"}, dir.path());
    ASSERT_TRUE(run.started());
    const bool waiting = test::hold_lock_after(run, "found a valid checkpoint file!", dir.path(), file);
    run.send(SIGKILL);
    EXPECT_EQ(run.finish(60), 128 + SIGKILL);
    unlink(dir.file(file + ".lck").c_str());
    ASSERT_TRUE(waiting) << run.out() << run.err();
}

}  // namespace

// An interrupt that comes while a class's output is being flushed, after that class's checkpoint
// decision, must still leave a checkpoint of that class.  A full output pipe holds the program
// there until the interrupt has been sent.
TEST(Durability, InterruptAfterTheCheckpointDecisionSavesTheClass)
{
    test::device_directory dir("PrintFormat=[%C %c] " + std::string(80, '.') +
                               "\nGridSize=0\nCheckpoints=1\nCheckpointDelay=3600\nStopAfterFactor=0\n");
    test::child_process run(QUELTO_BINARY, SMALL_RANGE, dir.path());
    ASSERT_TRUE(run.started());
    const int capacity = run.shrink_output_pipe(4096);
    ASSERT_GT(capacity, 1024);
    // Once the first class has shown, only the flush at the end of each class writes output.
    ASSERT_TRUE(run.wait_for("got assignment", 300)) << run.out() << run.err();
    ASSERT_TRUE(run.wait_for("] ....", 300, run.out().find("got assignment"))) << run.out() << run.err();
    ASSERT_TRUE(wait_until_blocked_on_output(run, capacity));
    run.send(SIGINT);
    ASSERT_EQ(run.finish(300), 0) << run.out() << run.err();
    ASSERT_TRUE(contains(run.out(), "quelto will exit once the current class is finished.")) << run.out();

    const int last_class = last_status_class(run.out());
    ASSERT_GT(last_class, 0) << run.out();
    const int factors = (last_class >= 12) + (last_class >= 171) + (last_class >= 239);
    EXPECT_EQ(saved_checkpoint(dir.path()), std::make_pair(last_class, factors)) << run.out();
    EXPECT_FALSE(contains(test::read_whole_file(dir.file("results.txt")), "from 2^30 to 2^31"));
}

// Killed after the range line and its JSON record but before the work file lets go of the range,
// the next run finds the checkpoint, resumes at the range's end and writes neither again.
TEST(Durability, KilledBetweenRangeLineAndWorkFileUpdate)
{
    test::device_directory dir("GridSize=0\nCheckpoints=2\nStopAfterFactor=0\n");
    const std::string work_line = "Factor=0123456789abcdef0123456789ABCDEF,60009109,30,31\n";
    test::write_whole_file(dir.file("worktodo.txt"), work_line);
    // Resuming near the end keeps the range short; the three factors lie in earlier classes, whose
    // lines the run before the checkpoint wrote.
    test::write_whole_file(dir.file("M60009109.ckp"), test::checkpoint_line(EXP, 30, 31, 4500, 3));
    std::string factor_lines;
    for (const char* factor : {"28684354103", "1440218617", "20523115279"})
        factor_lines += "M60009109 has a factor: " + std::string(factor) + " [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
    test::write_whole_file(dir.file("results.txt"), factor_lines);
    const std::string range_line = "found 3 factors for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 ";
    const std::string record_members =
        R"("status":"F","bitlo":30,"bithi":31,"rangecomplete":true,"factors":["1440218617","20523115279","28684354103"],)";
    const std::string record_end = R"(,"aid":"0123456789abcdef0123456789ABCDEF"})";
    // Holding the work file's lock stops the program at the update that follows the range line.
    ASSERT_NO_FATAL_FAILURE(kill_resumed_run_waiting_for(dir, "worktodo.txt"));
    ASSERT_EQ(test::device_directory::count(test::read_whole_file(dir.file("results.txt")), range_line), 1);
    const std::vector<std::string> records = test::json_records(dir.file("results.json.txt"));
    ASSERT_EQ(records.size(), 1u) << test::read_whole_file(dir.file("results.json.txt"));
    EXPECT_NE(records[0].find(record_members), std::string::npos) << records[0];
    EXPECT_EQ(records[0].substr(records[0].size() - std::min(records[0].size(), record_end.size())), record_end);
    EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), work_line);
    EXPECT_GE(saved_checkpoint(dir.path()).first, 4500);

    const test::run_result again = dir.run("");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "found a valid checkpoint file!")) << again.out;
    EXPECT_EQ(test::device_directory::count(test::read_whole_file(dir.file("results.txt")), range_line), 1);
    EXPECT_EQ(test::json_records(dir.file("results.json.txt")), records);
    EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), "");
    for (const char* name : {"M60009109.ckp", "M60009109.ckp.bu", "M60009109.ckp.write"}) {
        EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0) << name;
    }
}

namespace {

const char RANGE_TAG[] = " [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
const char THREE_FACTORS[] = R"("factors":["1440218617","20523115279","28684354103"],)";

// The factors listed by the JSON records of the file, one list per record.
std::vector<std::string> factor_lists(const std::string& path)
{
    std::vector<std::string> lists;
    for (const std::string& record : test::json_records(path)) {
        const size_t at = record.find("\"factors\":");
        lists.push_back(at == std::string::npos ? "none" : record.substr(at, record.find(']', at) + 2 - at));
    }
    return lists;
}

}  // namespace

// The results file of a range stopped after its factors' classes is rotated away before the
// range resumes, and lines are appended to the new one that name true divisors of M(exp) in
// classes already done: the products of two of the three factors (classes 4175, 4352 and 4479).
// The JSON record lists the three factors the range found, and nothing else.
TEST(Durability, ResumedRecordKeepsItsFactorsWhenTheResultsFileMoved)
{
    test::device_directory dir("PrintFormat=[%C]\nGridSize=0\nCheckpoints=2\nStopAfterFactor=0\n");
    {
        test::child_process run(QUELTO_BINARY, SMALL_RANGE, dir.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("got assignment", 300)) << run.out() << run.err();
        ASSERT_TRUE(run.wait_for("\n[45", 300, run.out().find("got assignment"))) << run.out();
        run.send(SIGINT);
        ASSERT_EQ(run.finish(300), 0) << run.out() << run.err();
    }
    ASSERT_GE(saved_checkpoint(dir.path()).first, 4500);
    ASSERT_EQ(rename(dir.file("results.txt").c_str(), dir.file("results.1.txt").c_str()), 0);
    std::string appended;
    for (const char* product : {"29557772703652949143", "41311740795760935551", "588692305959525639737"})
        appended += "M60009109 has a factor: " + std::string(product) + RANGE_TAG;
    test::write_whole_file(dir.file("results.txt"), appended);

    const test::run_result resumed = dir.run("-tf 60009109 30 31");
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(contains(resumed.out, "found a valid checkpoint file!")) << resumed.out;
    EXPECT_EQ(factor_lists(dir.file("results.json.txt")), std::vector<std::string>{THREE_FACTORS});
    EXPECT_TRUE(contains(test::read_whole_file(dir.file("results.txt")), "found 3 factors for M60009109 from 2^30 to 2^31 "));
}

// Killed after the range's last class, while the range line waits for the results file's lock:
// the checkpoint says the range is finished, and the next start writes the range line and the
// record once, with the factors of the checkpoint, and tests no class again.
TEST(Durability, KilledBeforeTheRangeLineWritesItOnceFromTheFinishedCheckpoint)
{
    test::device_directory dir("PrintFormat=[%C %c]\nGridSize=0\nCheckpoints=2\nStopAfterFactor=0\n");
    test::write_whole_file(dir.file("worktodo.txt"), "Factor=60009109,30,31\n");
    {
        test::inside_directory inside(dir.path());
        test::capture([] {
            checkpoint_write(EXP, 30, 31, 4500, 3, {CHECKPOINT_UNDER_WAY, "1440218617,20523115279,28684354103"});
        });
    }
    ASSERT_NO_FATAL_FAILURE(kill_resumed_run_waiting_for(dir, "results.txt"));
    EXPECT_TRUE(contains(test::read_whole_file(dir.file("M60009109.ckp")), " finished "));
    EXPECT_FALSE(contains(test::read_whole_file(dir.file("results.txt")), "from 2^30 to 2^31"));

    const test::run_result again = dir.run("");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "  the range is finished\n")) << again.out;
    EXPECT_EQ(last_status_class(again.out), -1) << again.out;
    EXPECT_EQ(test::device_directory::count(test::read_whole_file(dir.file("results.txt")),
                                            "found 3 factors for M60009109 from 2^30 to 2^31 "),
              1);
    EXPECT_EQ(factor_lists(dir.file("results.json.txt")), std::vector<std::string>{THREE_FACTORS});
    EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), "");
}

// A checkpoint of an earlier version counts its factors without naming them; they are taken from
// the factor lines of the results file.  When the file no longer holds all of them (moved by a
// manager), the classes done are redone: the record names every factor it counts, never "F"
// with fewer.
TEST(Durability, EarlierCheckpointWhoseFactorsAreGoneRedoesItsClasses)
{
    struct row {
        const char* why;
        std::string results;  // before the run
        const char* message;
    };
    const row rows[] = {
        {"no results file", "", "  3 of the 3 factors cannot be recovered, starting the range again at its first class\n"},
        {"one factor line left", "M60009109 has a factor: 20523115279" + std::string(RANGE_TAG),
         "  2 of the 3 factors cannot be recovered, starting the range again at its first class\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::device_directory dir("PrintFormat=[%C]\nGridSize=0\nCheckpoints=2\nStopAfterFactor=0\n");
        test::write_whole_file(dir.file("M60009109.ckp"), test::checkpoint_line(EXP, 30, 31, 4500, 3));
        if (!r.results.empty()) test::write_whole_file(dir.file("results.txt"), r.results);
        const test::run_result run = dir.run("-tf 60009109 30 31");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "  found 3 factors already\n\n" + std::string(r.message))) << run.out;
        EXPECT_TRUE(contains(run.out, "tf(): total time spent: ")) << run.out;
        EXPECT_EQ(factor_lists(dir.file("results.json.txt")), std::vector<std::string>{THREE_FACTORS});
        const std::string results = test::read_whole_file(dir.file("results.txt"));
        EXPECT_EQ(test::device_directory::count(results, "found 3 factors for M60009109 from 2^30 to 2^31 "), 1);
        EXPECT_EQ(test::device_directory::count(results, "M60009109 has a factor: "), 3) << results;
    }
}
