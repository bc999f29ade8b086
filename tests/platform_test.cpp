// The platform layer and the file handling built on it, on whichever system the tests run: the
// Windows build runs these under Wine, the POSIX build runs them beside the rest.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/params.h"
#include "common/program_state.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "driver/driver.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "tests/capture.h"

namespace {

struct refused_work_file {
    const char* name;
    const char* kind;
};

#ifdef _WIN32
constexpr char NULL_DEVICE[] = "NUL";
constexpr char OS_NAME[] = "Windows";
// On POSIX a work file on a device would put its lock file into /dev; the POSIX tests take FIFOs.
constexpr refused_work_file REFUSED_WORK_FILES[] = {{"d", "a directory"}, {"NUL", "a device"}, {"nul", "a device"}};
#else
constexpr char NULL_DEVICE[] = "/dev/null";
constexpr char OS_NAME[] = "Linux";
constexpr refused_work_file REFUSED_WORK_FILES[] = {{"d", "a directory"}};
#endif
// Higher than any process id that Linux (at most 2^22) or Windows hands out.
constexpr long UNUSED_PROCESS_ID = 2147483644;

namespace fs = std::filesystem;

bool exists(const std::string& name) { return fs::exists(fs::u8path(name)); }

// Files in a scratch directory that is the working directory while the test runs.
class PlatformFiles : public ::testing::Test {
protected:
    test::scratch_directory dir_;
    test::inside_directory inside_{dir_.path()};
};

TEST_F(PlatformFiles, KindsSizesAndIdentity)
{
    test::write_whole_file("a.txt", "abc");
    test::write_whole_file("c.txt", "abc");
    fs::create_directory("d");
    ASSERT_EQ(link_file("a.txt", "b.txt"), 0);

    file_status a{}, b{}, c{}, d{}, device{};
    ASSERT_TRUE(status_of_name("a.txt", &a));
    ASSERT_TRUE(status_of_name("b.txt", &b));
    ASSERT_TRUE(status_of_name("c.txt", &c));
    ASSERT_TRUE(status_of_name("d", &d));
    ASSERT_TRUE(status_of_name(NULL_DEVICE, &device));
    EXPECT_EQ(a.kind, FILE_REGULAR);
    EXPECT_EQ(a.size, 3);
    EXPECT_EQ(d.kind, FILE_DIRECTORY);
    EXPECT_EQ(device.kind, FILE_DEVICE);
    EXPECT_TRUE(same_identity(a, b));
    EXPECT_FALSE(same_identity(a, c));

    const int fd = open_for_reading("b.txt");
    ASSERT_GE(fd, 0);
    file_status opened{};
    EXPECT_TRUE(status_of_descriptor(fd, &opened));
    EXPECT_TRUE(same_identity(opened, a));
    EXPECT_EQ(close_descriptor(fd), 0);

    file_status none{};
    errno = 0;
    EXPECT_FALSE(status_of_name("missing.txt", &none));
    EXPECT_EQ(errno, ENOENT);
}

// Line ends are written as they are, and a file that is open can be renamed, replaced and deleted
// by name, as the work file, the add file and the lock files are.
TEST_F(PlatformFiles, StreamsKeepTheirBytesAndOpenFilesCanBeRenamedAndDeleted)
{
    FILE* out = open_stream("f.txt", "w");
    ASSERT_NE(out, nullptr);
    fputs("one\n", out);
    ASSERT_EQ(fclose(out), 0);
    EXPECT_EQ(test::read_whole_file("f.txt"), "one\n");

    FILE* update = open_stream("f.txt", "a+");
    ASSERT_NE(update, nullptr);
    char first[8] = "";
    ASSERT_NE(fgets(first, sizeof first, update), nullptr);
    EXPECT_STREQ(first, "one\n");
    fseek(update, 0, SEEK_CUR);
    fputs("two\r\n", update);
    ASSERT_EQ(fflush(update), 0);
    test::write_whole_file("g.txt", "old");
    EXPECT_EQ(replace_file("f.txt", "g.txt"), 0);
    ASSERT_EQ(fclose(update), 0);
    EXPECT_FALSE(exists("f.txt"));
    EXPECT_EQ(test::read_whole_file("g.txt"), "one\ntwo\r\n");

    FILE* in = open_stream("g.txt", "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(delete_file("g.txt"), 0);
    EXPECT_EQ(fclose(in), 0);
    EXPECT_FALSE(exists("g.txt"));

    fs::create_directory("d");
    EXPECT_NE(delete_file("d"), 0);
    EXPECT_NE(replace_file("missing.txt", "h.txt"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(exists("d"));
    EXPECT_EQ(open_stream("missing.txt", "r"), nullptr);
}

TEST_F(PlatformFiles, ExclusiveCreationHoldingAndDescriptorIo)
{
    const int fd = create_exclusive("x.lck");
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(create_exclusive("x.lck"), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(hold_descriptor(fd, true), 0);
    EXPECT_TRUE(write_all(fd, "0123456789", 10));
    EXPECT_EQ(sync_descriptor(fd), 0);

    const int other = open_for_reading("x.lck");
    ASSERT_GE(other, 0);
    EXPECT_NE(hold_descriptor(other, false), 0);
    char text[16] = "";
    EXPECT_EQ(read_descriptor(other, text, sizeof text), 10);
    char byte = 0;
    EXPECT_TRUE(read_byte_at(other, 7, &byte));
    EXPECT_EQ(byte, '7');
    EXPECT_EQ(truncate_descriptor(fd, 4), 0);
    EXPECT_EQ(close_descriptor(fd), 0);
    EXPECT_EQ(hold_descriptor(other, false), 0);
    EXPECT_EQ(close_descriptor(other), 0);
    EXPECT_EQ(test::read_whole_file("x.lck"), "0123");
}

TEST(Platform, ProcessesClockAndSystem)
{
    EXPECT_FALSE(process_has_ended(current_process_id()));
    EXPECT_TRUE(process_has_ended(UNUSED_PROCESS_ID));
    EXPECT_FALSE(host_name().empty());
    EXPECT_EQ(os_name(), OS_NAME);
    EXPECT_NE(os_architecture(), "unknown");

    stopwatch start{};
    timer_init(&start);
    my_usleep(20000);
    const int64_t slept = timer_diff(&start);
    EXPECT_GE(slept, 20000);
    EXPECT_LT(slept, 2000000);

    tm broken_down{};
    ASSERT_TRUE(utc_time(86400 + 3661, &broken_down));
    EXPECT_EQ(broken_down.tm_year, 70);
    EXPECT_EQ(broken_down.tm_mday, 2);
    EXPECT_EQ(broken_down.tm_hour * 3600 + broken_down.tm_min * 60 + broken_down.tm_sec, 3661);
    EXPECT_TRUE(local_time(0, &broken_down));
}

// A lock file whose creator has ended goes at once; one that a live process holds is waited for
// until it is gone, also while its holder has deleted it and not yet closed it.
TEST_F(PlatformFiles, LockFilesLeftBehindGoHeldOnesAreWaitedFor)
{
    test::write_whole_file("worktodo.txt", "");
    const std::string left_behind = "quelto " + std::to_string(UNUSED_PROCESS_ID) + " " + host_name() + "\n";
    test::write_whole_file("worktodo.txt.lck", left_behind);
    FILE* stream = nullptr;
    test::captured_output seen = test::capture([&] { stream = fopen_and_lock("worktodo.txt", "a"); });
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(seen.err.find("was left behind by process " + std::to_string(UNUSED_PROCESS_ID)), std::string::npos)
        << seen.err;
    EXPECT_EQ(unlock_and_fclose(stream), 0);
    EXPECT_FALSE(exists("worktodo.txt.lck"));

    const int held = create_exclusive("worktodo.txt.lck");
    ASSERT_GE(held, 0);
    ASSERT_EQ(hold_descriptor(held, true), 0);
    const std::string marker = "quelto " + std::to_string(current_process_id()) + " " + host_name() + "\n";
    ASSERT_TRUE(write_all(held, marker.data(), marker.size()));
    std::thread holder([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        delete_file("worktodo.txt.lck");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close_descriptor(held);
    });
    seen = test::capture([&] { stream = fopen_and_lock("worktodo.txt", "a"); });
    holder.join();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(unlock_and_fclose(stream), 0);
    // The holder deletes its lock file before it closes it.  Wine (not Windows, where a file that
    // is being deleted cannot be opened) may let the waiter open the file in between and find it
    // no longer held; the waiter then removes what the holder was removing, which does no harm.
    const std::string waited = "worktodo.txt.lck already exists, waiting ...\n";
    const std::string removed_while_deleted = waited + "worktodo.txt.lck was left behind by process " +
                                              std::to_string(current_process_id()) + ", which has ended; removed it\n";
    EXPECT_TRUE(seen.err == waited || seen.err == removed_while_deleted) << seen.err;
    EXPECT_EQ(seen.out, "Locked worktodo.txt\n");
    EXPECT_FALSE(exists("worktodo.txt.lck"));
}

// The line found keeps its key, its spelling and its "\r\n"; nothing is left beside the work file.
TEST_F(PlatformFiles, WorkFileLinesAreRewrittenAndRemovedInPlace)
{
    test::write_whole_file("worktodo.txt", "factor=key,66362159,70,72\r\n# note\r\nFactor=60009109,30,35\r\n");
    uint32_t exp = 0;
    int bit_min = 0, bit_max = 0;
    char key[64] = "";
    test::captured_output seen = test::capture(
        [&] { EXPECT_EQ(get_next_assignment("worktodo.txt", &exp, &bit_min, &bit_max, key, sizeof key), 0); });
    EXPECT_EQ(exp, 66362159u);
    EXPECT_EQ(bit_min, 70);
    EXPECT_EQ(bit_max, 72);
    EXPECT_STREQ(key, "key");

    seen = test::capture([&] { EXPECT_EQ(clear_assignment("worktodo.txt", "key", 66362159, 70, 72, 71), 0); });
    EXPECT_EQ(seen.err, "");
    EXPECT_EQ(test::read_whole_file("worktodo.txt"),
              "factor=key,66362159,71,72\r\n# note\r\nFactor=60009109,30,35\r\n");
    seen = test::capture([&] { EXPECT_EQ(clear_assignment("worktodo.txt", "key", 66362159, 71, 72, 0), 0); });
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), "# note\r\nFactor=60009109,30,35\r\n");
    for (const char* left : {"worktodo.txt.lck", "__worktodo__.tmp", "__worktodo__.tmp.lck"})
        EXPECT_FALSE(exists(left)) << left;
}

// The add file is merged and deleted while it is open and locked; one that is the work file
// itself, or a work file that is a device, is refused.
TEST_F(PlatformFiles, AddFileIsMergedAndNoRegularOrSameFilesAreRefused)
{
    test::write_whole_file("worktodo.txt", "Factor=60009109,30,35");
    test::write_whole_file("worktodo.add", "Factor=66362159,70,71\n");
    test::captured_output seen = test::capture([&] { EXPECT_EQ(process_add_file("worktodo.txt"), 0); });
    EXPECT_EQ(seen.err, "");
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), "Factor=60009109,30,35\nFactor=66362159,70,71\n");
    EXPECT_FALSE(exists("worktodo.add"));

    ASSERT_EQ(link_file("worktodo.txt", "worktodo.add"), 0);
    seen = test::capture([&] { EXPECT_EQ(add_file_exists("worktodo.txt"), 0); });
    EXPECT_EQ(seen.out, "WARNING: \"worktodo.add\" is the work file itself; it is left alone\n");
    EXPECT_TRUE(exists("worktodo.add"));

    fs::create_directory("d");
    for (const refused_work_file& r : REFUSED_WORK_FILES) {
        uint32_t exp = 0;
        int bit_min = 0, bit_max = 0;
        char key[8] = "";
        seen = test::capture([&] {
            EXPECT_EQ(get_next_assignment(r.name, &exp, &bit_min, &bit_max, key, sizeof key), WORKFILE_CANT_READ);
        });
        EXPECT_NE(seen.err.find(std::string("it is ") + r.kind + ", not a regular file"), std::string::npos)
            << r.name << ": " << seen.err;
    }
}

TEST_F(PlatformFiles, CheckpointRotationAndFallBackToTheBackup)
{
    test::captured_output seen = test::capture([] {
        checkpoint_write(1000003, 60, 61, 10, 0);
        checkpoint_write(1000003, 60, 61, 20, 1, {CHECKPOINT_UNDER_WAY, "1440218617"});
    });
    EXPECT_EQ(seen.out, "");
    EXPECT_TRUE(exists("M1000003.ckp"));
    EXPECT_TRUE(exists("M1000003.ckp.bu"));
    EXPECT_FALSE(exists("M1000003.ckp.write"));
    int cur_class = 0, factors = 0;
    test::capture([&] { EXPECT_EQ(checkpoint_read(1000003, 60, 61, &cur_class, &factors), 1); });
    EXPECT_EQ(cur_class, 20);
    EXPECT_EQ(factors, 1);

    test::write_whole_file("M1000003.ckp", "1000003 60 61 4620 garbage");
    seen = test::capture([&] { EXPECT_EQ(checkpoint_read(1000003, 60, 61, &cur_class, &factors), 1); });
    EXPECT_EQ(cur_class, 10);
    EXPECT_NE(seen.out.find("Renamed \"M1000003.ckp.bu\" to \"M1000003.ckp\""), std::string::npos) << seen.out;
    checkpoint_delete(1000003);
    EXPECT_TRUE(fs::is_empty("."));
}

// Folder and file names beyond ASCII, as UTF-8, for the work file, the checkpoints and a result.
TEST_F(PlatformFiles, NamesBeyondAscii)
{
    const std::string folder = u8"Prüfung-работа";
    ASSERT_TRUE(fs::create_directory(fs::u8path(folder)));
    test::inside_directory inside(folder);
    const std::string work = u8"aufträge.txt";
    test::write_whole_file(work, "Factor=60009109,30,35\n");
    uint32_t exp = 0;
    int bit_min = 0, bit_max = 0;
    char key[8] = "";
    test::capture([&] {
        EXPECT_EQ(get_next_assignment(work.c_str(), &exp, &bit_min, &bit_max, key, sizeof key), 0);
        EXPECT_EQ(clear_assignment(work.c_str(), "", 60009109, 30, 35, 31), 0);
        checkpoint_write(60009109, 31, 35, 7, 0);
    });
    EXPECT_EQ(test::read_whole_file(work), "Factor=60009109,31,35\n");
    int cur_class = 0, factors = 0;
    test::capture([&] { EXPECT_EQ(checkpoint_read(60009109, 31, 35, &cur_class, &factors), 1); });
    EXPECT_EQ(cur_class, 7);

    const std::string results = u8"Ergebnisse-ü.txt";
    FILE* out = fopen_and_lock(results.c_str(), "a");
    ASSERT_NE(out, nullptr);
    fputs("line\n", out);
    EXPECT_EQ(unlock_and_fclose(out), 0);
    EXPECT_EQ(test::read_whole_file(results), "line\n");
    EXPECT_FALSE(exists(results + ".lck"));
}

// The range line and its JSON record, as every build writes them; only the os object differs.
TEST_F(PlatformFiles, RangeRecordsAreTheSameBytesOnEverySystem)
{
    settings config{};
    program_state record{};
    record.config = &config;
    program_state* state = &record;
    state->mode = MODE_NORMAL;
    config.vector_size = 4;
    state->class_counter = 960;
    config.time_stamp_in_results = 0;
    config.v5_user_id[0] = '\0';
    config.computer_id[0] = '\0';
    state->assignment_key[0] = '\0';
    snprintf(config.resultsfile, NAME_LEN, "%s", "results.txt");
    snprintf(config.jsonresultsfile, NAME_LEN, "%s", "results.json.txt");
    start_range_record(state, 60009109, 30, 31, 0, nullptr);
    int result = -1;
    test::capture([&] { result = report_range_result(state, 60009109, 30, 31, KERNEL_CL_63, 0); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(test::read_whole_file("results.txt"),
              "no factor for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n");
    const std::string json = test::read_whole_file("results.json.txt");
    const std::string os =
        "\"os\":{\"os\":\"" + std::string(OS_NAME) + "\",\"architecture\":\"" + os_architecture() + "\"}";
    EXPECT_NE(json.find(os), std::string::npos) << json;
    EXPECT_EQ(json.find('\r'), std::string::npos);
    EXPECT_EQ(json.back(), '\n');
}

}  // namespace
