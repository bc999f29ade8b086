/*
 * Exercises the checkpoint functions through the files they leave and the text they print. Helpers
 * build the expected line on their own, joining the fields and adding the checksum of the text so
 * far, and the tests compare that with what checkpoint_write stores or feed it, whole or damaged,
 * to checkpoint_read. File names are relative, so each test that touches files first enters a
 * scratch directory of its own. Repeated warnings are suppressed by state that outlives a single
 * call, which is why some tests end with a successful write or accept an empty output.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "common/params.h"
#include "files/files.h"
#include "tests/capture.h"

namespace {

// The file names in the tests spell this number out, as in M1000003.ckp, so changing it means
// changing those literals and the expected messages too.
constexpr uint32_t EXP = 1000003;

// True for a directory as well as a file. A symbolic link is followed, so one whose target is gone
// counts as absent.
bool exists(const std::string& name)
{
    return access(name.c_str(), F_OK) == 0;
}

std::string hex8(uint32_t value)
{
    // Eight digits and the terminating zero need nine bytes. The digits are upper case and
    // zero-padded, so a checksum always takes the same width in the line.
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A checkpoint line as the program writes it, with its checksum computed over the text before it.
std::string checkpoint_line(int bit_max, const std::string& version, int cur_class, int factors)
{
    // For class 17 with 2 factors this gives "1000003 64 65 4620 ", the version, and then ": 17
    // 2".
    const std::string text = std::to_string(EXP) + " 64 " + std::to_string(bit_max) + " 4620 " + version + ": " +
                             std::to_string(cur_class) + " " + std::to_string(factors);
    // The checksum covers the text up to the last digit of the factor count; the space in front of
    // the checksum and the line end are not part of it.
    return text + " " + hex8(checkpoint_checksum(text.data(), static_cast<unsigned>(text.size()))) + "\n";
}

// The line as this version writes it: the line above, without its line end, followed by the
// factor list and the progress under a checksum over all the text before it.
std::string written_line(int cur_class, int factors, const std::string& list = "", const std::string& progress = "open")
{
    std::string line = checkpoint_line(65, QUELTO_VERSION, cur_class, factors);
    // Takes off the line end, so that the list follows the first checksum on the same line.
    line.pop_back();
    line += " factors:" + list + " " + progress;
    // This second checksum also runs over the first one, which ties the list to its line: neither
    // can be exchanged for a part of another checkpoint unnoticed. With no factors the tail reads
    // " factors: open" before the checksum.
    return line + " " + hex8(checkpoint_checksum(line.data(), static_cast<unsigned>(line.size()))) + "\n";
}

// What one call of checkpoint_read returned, stored through its pointers and printed to standard
// output.
struct read_result {
    int found;
    int cur_class;
    int factors;
    checkpoint_details details;
    std::string out;
};

// A bit_max other than the one in the file makes the content belong to another range. Text on
// standard error is captured too, but dropped.
read_result read_checkpoint(int bit_max = 65)
{
    // Zeroed first, so that a value the call leaves alone shows up as 0 and not as a random
    // number.
    read_result r{};
    r.out = test::capture([&] { r.found = checkpoint_read(EXP, 64, bit_max, &r.cur_class, &r.factors, &r.details); }).out;
    return r;
}

TEST(Checkpoint, ChecksumCheckValues)
{
    struct row {
        std::string bytes;
        uint32_t crc;
    };
    // Empty data and zero bytes both give 0, so the calculation starts from zero and does not
    // invert its result. The strings with control bytes carry an explicit length, because a plain
    // literal would end at its first zero byte.
    for (const row& r : {row{"abc", 0x2C17398C}, row{"123456789", 0x89A1897F}, row{"", 0},
                         // a single set bit at the end of the data shifts in the polynomial once
                         row{std::string("\x01", 1), 0x04C11DB7}, row{std::string("\x00\x00", 2), 0}}) {
        EXPECT_EQ(checkpoint_checksum(r.bytes.data(), static_cast<unsigned>(r.bytes.size())), r.crc) << r.bytes;
    }
}

// Follows three writes: the first has nothing to back up, and each later one moves its predecessor
// to the .bu name.
TEST(Checkpoint, WriteRotatesAndReadsBack)
{
    // The order of these two objects matters: they are destroyed in reverse, so the old working
    // directory is restored before the scratch directory is removed.
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    const auto first =
        test::capture([] { checkpoint_write(EXP, 64, 65, 17, 2, {CHECKPOINT_UNDER_WAY, "1440218617,20523115279"}); });
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(test::read_whole_file("M1000003.ckp"), written_line(17, 2, "1440218617,20523115279"));
    EXPECT_FALSE(exists("M1000003.ckp.bu"));
    EXPECT_FALSE(exists("M1000003.ckp.write"));

    // After this write class 17 is the backup. The next one makes 23 the backup and drops 17, so
    // just two generations remain.
    checkpoint_write(EXP, 64, 65, 23, 3, {CHECKPOINT_UNDER_WAY, "1440218617,20523115279,28684354103"});
    checkpoint_write(EXP, 64, 65, 29, 3, {CHECKPOINT_UNDER_WAY, "1440218617,20523115279,28684354103"});
    EXPECT_EQ(test::read_whole_file("M1000003.ckp"), written_line(29, 3, "1440218617,20523115279,28684354103"));
    EXPECT_EQ(test::read_whole_file("M1000003.ckp.bu"), written_line(23, 3, "1440218617,20523115279,28684354103"));
    EXPECT_FALSE(exists("M1000003.ckp.write"));

    const read_result r = read_checkpoint();
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.cur_class, 29);
    EXPECT_EQ(r.factors, 3);
    EXPECT_EQ(r.out, "");

    // The file of another exponent must survive the deletion, which shows that it goes by the
    // exact name and not by a pattern.
    test::write_whole_file("M1000007.ckp", "other exponent");
    checkpoint_delete(EXP);
    for (const char* name : {"M1000003.ckp", "M1000003.ckp.bu", "M1000003.ckp.write"}) EXPECT_FALSE(exists(name));
    EXPECT_TRUE(exists("M1000007.ckp"));
}

// Each row is the whole content of a checkpoint file, with the verdict and class expected from
// reading it. Most of the damaged rows carry correct checksums, so that it is the check named in
// the row that refuses them.
TEST(Checkpoint, ContentChecks)
{
    const std::string good = checkpoint_line(65, QUELTO_VERSION, 17, 2);
    std::string one_digit_changed = good;
    // The offset 3 skips the colon, the space and the 1, so class 17 becomes 18 while the checksum
    // still belongs to 17.
    one_digit_changed[one_digit_changed.find(": 17") + 3] = '8';
    std::string lower_case = good;
    // Starts at the last space, so only the checksum is changed. The row needs a checksum with at
    // least one letter from A to F; with digits alone the text would equal the good line.
    for (size_t i = lower_case.rfind(' '); i < lower_case.size(); ++i) lower_case[i] = char(tolower(lower_case[i]));
    const std::string no_version = std::to_string(EXP) + " 64 65 4620 : 17 2";
    std::string list_digit_changed = written_line(17, 2, "1440218617,20523115279");
    // The fourth digit changes, 1440218617 to 1445218617: still a well-formed number, so only the
    // second checksum can tell.
    list_digit_changed[list_digit_changed.find("1440218617") + 3] = '5';
    // The list and progress of one checkpoint after the line of another one.
    std::string line_changed = written_line(17, 2, "1440218617,20523115279");
    const std::string other_line = checkpoint_line(65, QUELTO_VERSION, 18, 2);
    // Classes 17 and 18 have the same number of digits, so both lines are equally long and the
    // replacement ends exactly before " factors:". The first checksum then fits its line, but the
    // second was computed over the line of class 17.
    line_changed.replace(0, other_line.size() - 1, other_line, 0, other_line.size() - 1);

    struct row {
        const char* why;
        std::string content;
        int found;
        int cur_class;
    };
    // Classes run from 0 to 4619, so 4619 loads, while 4620 and -1 are refused although their
    // checksums are right. A refused file gives class -1.
    const row rows[] = {
        {"the program's own line", good, 1, 17},
        {"no line end after the checksum", good.substr(0, good.size() - 1), 1, 17},
        {"the last class", checkpoint_line(65, QUELTO_VERSION, 4619, 2), 1, 4619},
        {"another version with its own checksum", checkpoint_line(65, "quelto 0.11", 17, 2), 1, 17},
        {"one past the last class", checkpoint_line(65, QUELTO_VERSION, 4620, 2), 0, -1},
        {"a negative class", checkpoint_line(65, QUELTO_VERSION, -1, 2), 0, -1},
        {"a negative factor count", checkpoint_line(65, QUELTO_VERSION, 17, -1), 0, -1},
        {"a digit changed without its checksum", one_digit_changed, 0, -1},
        {"a lower-case checksum", lower_case, 0, -1},
        {"an empty version text",
         no_version + " " + hex8(checkpoint_checksum(no_version.data(), unsigned(no_version.size()))) + "\n", 0, -1},
        {"no colon after the version", std::to_string(EXP) + " 64 65 4620 quelto 17 2 00000000\n", 0, -1},
        // what this version adds after the line of earlier versions
        {"a factor list", written_line(17, 2, "1440218617,20523115279", "finished"), 1, 17},
        {"no line end after the list", written_line(17, 2, "1440218617,20523115279").substr(0, written_line(17, 2, "1440218617,20523115279").size() - 1), 1, 17},
        {"other text after the line, which earlier versions ignore too", good.substr(0, good.size() - 1) + " x\n", 1, 17},
        {"a digit of the list changed", list_digit_changed, 0, -1},
        {"the line before the list changed with its own checksum", line_changed, 0, -1},
        {"an unknown progress", written_line(17, 2, "1440218617,20523115279", "done"), 0, -1},
        {"a letter in the list", written_line(17, 2, "14402186x7,20523115279"), 0, -1},
        {"an empty entry in the list", written_line(17, 2, "1440218617,,20523115279"), 0, -1},
        {"a list entry of 30 digits", written_line(17, 2, std::string(30, '7') + ",20523115279"), 0, -1},
        {"text after the list's checksum", written_line(17, 2, "1440218617,20523115279").substr(0, written_line(17, 2, "1440218617,20523115279").size() - 1) + "0\n", 0, -1},
        // the count of the line and the list must agree
        {"two factors counted, none listed", written_line(17, 2), 0, -1},
        {"two factors counted, one listed", written_line(17, 2, "1440218617"), 0, -1},
        {"two factors counted, three listed", written_line(17, 2, "1440218617,20523115279,28684354103"), 0, -1},
    };
    for (const row& r : rows) {
        // A new directory for every row, since an accepted file stays on disk and would otherwise
        // still be there for the next row.
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        test::write_whole_file("M1000003.ckp", r.content);
        const read_result got = read_checkpoint();
        EXPECT_EQ(got.found, r.found) << r.why;
        EXPECT_EQ(got.cur_class, r.cur_class) << r.why;
        // Every row that loads holds 2 factors, so the count needs no column of its own.
        if (r.found) {
            EXPECT_EQ(got.factors, 2) << r.why;
            EXPECT_EQ(got.out, "") << r.why;
            EXPECT_TRUE(exists("M1000003.ckp")) << r.why;
        } else {
            // The message shows the first 99 bytes.
            EXPECT_EQ(got.out, "Cannot use checkpoint file \"M1000003.ckp\": Bad content \"" + r.content.substr(0, 99) + "\".\n")
                << r.why;
            // With no backup to turn to, a refused file is deleted, not left to be refused again
            // at the next start.
            EXPECT_FALSE(exists("M1000003.ckp")) << r.why;
        }
    }
}

// The factors found so far and the progress of the range come back as written.  Earlier versions
// read the line up to its checksum and ignore what follows, so the file begins with their line;
// their own checkpoints read as before, without a list.
TEST(Checkpoint, KeepsTheFactorsAndTheProgressAfterTheLineEarlierVersionsRead)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    for (const checkpoint_progress progress : {CHECKPOINT_UNDER_WAY, CHECKPOINT_FINISHED, CHECKPOINT_REPORTED}) {
        // The second factor is larger than 2^64, about 1.8e19, so it would not survive a
        // conversion to a 64-bit integer on the way. The under-way case has an empty list with a
        // count of 0, which must still read back as a list.
        const std::string list = progress == CHECKPOINT_UNDER_WAY ? "" : "1440218617,63205291599831307391";
        const int factors = progress == CHECKPOINT_UNDER_WAY ? 0 : 2;
        EXPECT_EQ(test::capture([&] { checkpoint_write(EXP, 64, 65, 4619, factors, {progress, list}); }).out, "");
        const std::string earlier = checkpoint_line(65, QUELTO_VERSION, 4619, factors);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // file begins with the earlier line, its checksum included.
        EXPECT_EQ(test::read_whole_file("M1000003.ckp").rfind(earlier.substr(0, earlier.size() - 1) + " factors:", 0), 0u);
        const read_result r = read_checkpoint();
        EXPECT_EQ(r.found, 1);
        EXPECT_EQ(r.cur_class, 4619);
        EXPECT_EQ(r.factors, factors);
        EXPECT_EQ(r.details.progress, progress);
        EXPECT_EQ(r.details.factor_list, list);
        EXPECT_TRUE(r.details.lists_factors);
    }
    // One factor is counted here without any list. That is accepted, because the count is compared
    // only with a list that is present; lists_factors tells this case from an empty list.
    test::write_whole_file("M1000003.ckp", checkpoint_line(65, "quelto 0.11", 30, 1));
    const read_result earlier = read_checkpoint();
    EXPECT_EQ(earlier.found, 1);
    EXPECT_EQ(earlier.cur_class, 30);
    EXPECT_FALSE(earlier.details.lists_factors);
    EXPECT_EQ(earlier.details.progress, CHECKPOINT_UNDER_WAY);
}

// The main file is intact but covers 64 to 66 bits, so it is refused for its range and the backup
// takes over its name.
TEST(Checkpoint, FallsBackToTheBackup)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    const std::string other_range = checkpoint_line(66, QUELTO_VERSION, 40, 0);
    const std::string backup = checkpoint_line(65, QUELTO_VERSION, 30, 1);
    test::write_whole_file("M1000003.ckp", other_range);
    test::write_whole_file("M1000003.ckp.bu", backup);
    const read_result r = read_checkpoint();
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.cur_class, 30);
    EXPECT_EQ(r.factors, 1);
    // The quoted content keeps its line end, so the closing quotation mark is expected on the next
    // line of output.
    EXPECT_EQ(r.out, "Cannot use checkpoint file \"M1000003.ckp\": Content \"" + other_range +
                         "\" does not match expected \"1000003 64 65 4620 \".\n"
                         "Renamed \"M1000003.ckp.bu\" to \"M1000003.ckp\", trying to load it.\n");
    EXPECT_EQ(test::read_whole_file("M1000003.ckp"), backup);
    EXPECT_FALSE(exists("M1000003.ckp.bu"));
}

// The two files fail at different stages: "garbage" lacks the expected beginning, while the backup
// has it and fails on what follows. Each stage has its own message.
TEST(Checkpoint, BothFilesBadLeavesNothing)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    test::write_whole_file("M1000003.ckp", "garbage");
    test::write_whole_file("M1000003.ckp.bu", "1000003 64 65 4620 x");
    const read_result r = read_checkpoint();
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.cur_class, -1);
    EXPECT_EQ(r.factors, 0);
    EXPECT_EQ(r.out,
              "Cannot use checkpoint file \"M1000003.ckp\": Content \"garbage\" does not match expected "
              "\"1000003 64 65 4620 \".\n"
              "Renamed \"M1000003.ckp.bu\" to \"M1000003.ckp\", trying to load it.\n"
              "Cannot use checkpoint file \"M1000003.ckp\": Bad content \"1000003 64 65 4620 x\".\n");
    EXPECT_FALSE(exists("M1000003.ckp"));
    EXPECT_FALSE(exists("M1000003.ckp.bu"));
}

// A writer killed between making the backup link and the rename leaves both names on one file.
TEST(Checkpoint, BadFileLinkedAsItsOwnBackupLeavesNothing)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    test::write_whole_file("M1000003.ckp", checkpoint_line(66, QUELTO_VERSION, 40, 0));
    // A hard link, as rename on two names of the same file succeeds without doing anything and
    // leaves both. Falling back by rename would thus meet the same bad file again, so no "Renamed"
    // message may appear.
    ASSERT_EQ(link("M1000003.ckp", "M1000003.ckp.bu"), 0);
    const read_result r = read_checkpoint();
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.cur_class, -1);
    EXPECT_EQ(r.out.find("Renamed"), std::string::npos) << r.out;
    EXPECT_FALSE(exists("M1000003.ckp"));
    EXPECT_FALSE(exists("M1000003.ckp.bu"));
}

// The fallback starts from a main file that is refused, not from one that is absent; the backup is
// neither loaded nor moved.
TEST(Checkpoint, MissingFileDoesNotConsultTheBackup)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    test::write_whole_file("M1000003.ckp.bu", checkpoint_line(65, QUELTO_VERSION, 30, 1));
    const read_result r = read_checkpoint();
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.out, "No checkpoint file \"M1000003.ckp\" found.\n");
    EXPECT_TRUE(exists("M1000003.ckp.bu"));
}

TEST(Checkpoint, FailedWriteKeepsThePreviousCheckpoints)
{
    const std::string current = checkpoint_line(65, QUELTO_VERSION, 30, 1);
    const std::string backup = checkpoint_line(65, QUELTO_VERSION, 20, 0);
    // Only the length counts, and classes 31 and 34 both have two digits, so one expected message
    // serves both failing writes.
    const std::string line_length = std::to_string(written_line(31, 1).size());
    struct row {
        const char* why;
        bool write_file_is_full_disk;  // else the write file cannot be created at all
        std::string message;
    };
    const row rows[] = {
        {"write file cannot be created", false, "WARNING, could not create checkpoint file \"M1000003.ckp.write\"\n"},
        {"disk full while writing", true,
         "WARNING, could not write checkpoint file \"M1000003.ckp.write\", " + line_length + " chars written.\n"},
    };
    for (const row& r : rows) {
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        test::write_whole_file("M1000003.ckp", current);
        test::write_whole_file("M1000003.ckp.bu", backup);
        if (r.write_file_is_full_disk) {
            // Opening /dev/full succeeds and writing to it fails for lack of space, which gets the
            // write past creation and into the second kind of failure.
            ASSERT_EQ(symlink("/dev/full", "M1000003.ckp.write"), 0);
        } else {
            // A directory under this name cannot be opened for writing, so creation itself fails.
            ASSERT_EQ(mkdir("M1000003.ckp.write", 0700), 0);
        }
        EXPECT_EQ(test::capture([] { checkpoint_write(EXP, 64, 65, 31, 1); }).out, r.message) << r.why;
        EXPECT_EQ(test::read_whole_file("M1000003.ckp"), current) << r.why;
        // The backup must be unchanged too: the rotation may begin only once the new file has been
        // written completely.
        EXPECT_EQ(test::read_whole_file("M1000003.ckp.bu"), backup) << r.why;
        // Once until a checkpoint is written again, then at the next failure again.
        EXPECT_EQ(test::capture([] { checkpoint_write(EXP, 64, 65, 32, 1); }).out, "") << r.why;
        // Removes either obstacle; for the symbolic link only the link goes, not the device behind
        // it.
        std::system("rm -rf M1000003.ckp.write");
        // This success is silent, and it makes the next failure print its warning again.
        EXPECT_EQ(test::capture([] { checkpoint_write(EXP, 64, 65, 33, 1, {CHECKPOINT_UNDER_WAY, "1440218617"}); }).out, "")
            << r.why;
        if (r.write_file_is_full_disk) {
            ASSERT_EQ(symlink("/dev/full", "M1000003.ckp.write"), 0);
        } else {
            ASSERT_EQ(mkdir("M1000003.ckp.write", 0700), 0);
        }
        EXPECT_EQ(test::capture([] { checkpoint_write(EXP, 64, 65, 34, 1); }).out, r.message) << r.why;
        std::system("rm -rf M1000003.ckp.write");
        // Ends with a success so that the warning is armed for the next row, which expects it at
        // its first failure.
        test::capture([] { checkpoint_write(EXP, 64, 65, 35, 1, {CHECKPOINT_UNDER_WAY, "1440218617"}); });
    }
}

// Something that is no checkpoint file under one of the rotation's names: the newest checkpoint
// still loads at the next start, the obstacle stays, and each failing step is reported at most
// once however often the checkpoint is written.
TEST(Checkpoint, ObstacleInTheRotationKeepsTheNewestCheckpointLoadable)
{
    struct row {
        const char* obstacle;
        std::string write_warning;  // once per run: empty when an earlier test of this process gave it
        std::string read_output;
    };
    const row rows[] = {
        {"M1000003.ckp", "WARNING, could not rename \"M1000003.ckp.write\" to \"M1000003.ckp\": Is a directory\n",
         "Cannot use checkpoint file \"M1000003.ckp\": Is a directory.\n"
         "WARNING, could not rename \"M1000003.ckp.bu\" to \"M1000003.ckp\": Is a directory; trying to load "
         "\"M1000003.ckp.bu\".\n"},
        {"M1000003.ckp.bu", "WARNING, could not delete \"M1000003.ckp.bu\": Is a directory\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.obstacle);
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        // Not empty, so that not even rmdir could take it away.
        ASSERT_EQ(mkdir(r.obstacle, 0700), 0);
        test::write_whole_file(std::string(r.obstacle) + "/kept", "");
        std::string written;
        // Three writes, so that a warning repeated at each one would show in the collected text.
        for (const int cur_class : {10, 20, 30}) {
            written += test::capture([&] {
                           checkpoint_write(EXP, 64, 65, cur_class, 1, {CHECKPOINT_UNDER_WAY, "1440218617"});
                       }).out;
        }
        EXPECT_TRUE(written.empty() || written == r.write_warning) << written;
        EXPECT_FALSE(exists("M1000003.ckp.write"));

        // Class 30 is the last one written. With the directory in the place of the main file it
        // comes from the .bu name, as the expected messages show.
        const read_result got = read_checkpoint();
        EXPECT_EQ(got.found, 1) << got.out;
        EXPECT_EQ(got.cur_class, 30);
        EXPECT_EQ(got.factors, 1);
        EXPECT_EQ(got.out, r.read_output);
        EXPECT_TRUE(exists(std::string(r.obstacle) + "/kept"));
        // Deleting the checkpoint must not take the foreign directory or its content along.
        checkpoint_delete(EXP);
        EXPECT_TRUE(exists(std::string(r.obstacle) + "/kept"));
    }
}

// A process killed at any moment while it writes checkpoints must leave one that loads.
TEST(Checkpoint, KilledWriterAlwaysLeavesALoadableCheckpoint)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    // A fixed seed repeats the same series of waiting times in each run, though not the exact
    // point at which the writer is hit.
    std::mt19937 random(20240611);
    // Gives the first round something to load even if its writer is killed before finishing a
    // single checkpoint.
    checkpoint_write(EXP, 64, 65, 0, 0);
    int last_class = 0;
    for (int kill_round = 0; kill_round < 40; ++kill_round) {
        // Text still in the buffer would be copied into the child, which could then print it a
        // second time.
        fflush(stdout);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The child never leaves this loop, so it cannot run on into the rest of the test. The
            // remainder keeps the class within 0 to 4619, the range a reader accepts.
            for (int cur_class = last_class + 1;; ++cur_class) checkpoint_write(EXP, 64, 65, cur_class % 4620, 0);
        }
        // Waits from 1000 to 10999 microseconds, so the kill lands at different steps of the write
        // and rotation.
        usleep(1000 + random() % 10000);
        kill(writer, SIGKILL);
        // Waits until the writer is really gone, so that nothing changes the files during the
        // read, and clears its process entry.
        waitpid(writer, nullptr, 0);
        const read_result r = read_checkpoint();
        // A missing main file is not replaced by the backup, so passing every round requires that
        // name to exist at each moment of the rotation. Stops at the first failure, as the class
        // would then be no valid start for the next round.
        ASSERT_EQ(r.found, 1) << "round " << kill_round << ": " << r.out;
        // Equal is allowed, for a writer killed before it completed a new checkpoint.
        EXPECT_GE(r.cur_class, last_class) << "round " << kill_round;
        // The next writer goes on from what is on disk: after reading class 57 it starts with 58.
        last_class = r.cur_class;
    }
}

}  // namespace
