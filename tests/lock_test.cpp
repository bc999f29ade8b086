/*
 * Exercises fopen_and_lock and unlock_and_fclose against real files and processes, judging them by
 * return values, exact captured output and the presence of the ".lck" file beside the data file.
 * Most tests work with relative names inside a scratch directory of their own. Where a second
 * process is needed, it is forked and holds or fakes a lock while the parent tries to open the
 * same file. A file named "released", written by the holder just before it gives up the lock,
 * shows afterwards whether the parent really waited.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/files.h"
#include "tests/capture.h"
#include "tests/child_process.h"

namespace {

// Works for directories too, and follows symbolic links, so a link whose target is gone counts as
// absent.
bool exists(const std::string& name)
{
    return access(name.c_str(), F_OK) == 0;
}

TEST(FileLock, NameLengthLimit)
{
    struct row {
        size_t length;
        bool accepted;
    };
    // 250 leaves exactly room for ".lck" within the 255-byte lock name buffer.
    for (const row r : {row{250, true}, row{251, false}}) {
        test::scratch_directory dir;
        // Declared after the directory, so it is destroyed first: the process is done with the
        // directory before that goes away.
        test::inside_directory inside(dir.path());
        const std::string name(r.length, 'n');
        FILE* stream = nullptr;
        const auto seen = test::capture([&] { stream = fopen_and_lock(name.c_str(), "w"); });
        if (r.accepted) {
            ASSERT_NE(stream, nullptr) << r.length;
            EXPECT_TRUE(exists(name + ".lck"));
            EXPECT_EQ(seen.err, "");
            EXPECT_EQ(unlock_and_fclose(stream), 0);
            EXPECT_FALSE(exists(name + ".lck"));
        } else {
            EXPECT_EQ(stream, nullptr) << r.length;
            // The message carries only the first 250 characters of the name, so for 251 the last
            // "n" is missing from it.
            EXPECT_EQ(seen.err, "Cannot open " + name.substr(0, 250) + ": Name too long.\n");
            EXPECT_FALSE(exists(name));
            // Neither the data file nor a lock under the shortened name may be left by a refused
            // open.
            EXPECT_FALSE(exists(name.substr(0, 250) + ".lck"));
        }
    }
}

TEST(FileLock, FiveHeldFilesAndThePackedTable)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    std::vector<FILE*> held;
    // The names run from f0 to f4 and the literals below use f5 and indexes up to 4, so this test
    // holds only for a limit of five.
    for (int i = 0; i < MAX_LOCKED_FILES; ++i) {
        const std::string name = "f" + std::to_string(i);
        held.push_back(fopen_and_lock(name.c_str(), "w"));
        ASSERT_NE(held.back(), nullptr);
        // Each file holds its own name, so the last loop can tell that every stream was flushed to
        // the right file.
        fprintf(held.back(), "%s\n", name.c_str());
    }
    FILE* sixth = nullptr;
    const auto full = test::capture([&] { sixth = fopen_and_lock("f5", "w"); });
    EXPECT_EQ(sixth, nullptr);
    EXPECT_EQ(full.err, "Cannot open f5: Too many locked files.\n");
    // The refusal has to come before anything is created; mode "w" would otherwise leave an empty
    // f5.
    EXPECT_FALSE(exists("f5"));
    EXPECT_FALSE(exists("f5.lck"));

    // Closing from the middle must keep the rows of the others findable.
    const auto closing = test::capture([&] {
        EXPECT_EQ(unlock_and_fclose(held[1]), 0);
        EXPECT_FALSE(exists("f1.lck"));
        for (int i : {0, 2, 3, 4}) EXPECT_TRUE(exists("f" + std::to_string(i) + ".lck")) << i;
        // Closing f1 leaves four held, so the name refused above now fits.
        sixth = fopen_and_lock("f5", "w");
        EXPECT_NE(sixth, nullptr);
        // An order unlike that of opening makes lookups hit entries that may have moved when
        // others were removed.
        for (int i : {4, 0, 3, 2}) EXPECT_EQ(unlock_and_fclose(held[i]), 0) << i;
        EXPECT_EQ(unlock_and_fclose(sixth), 0);
    });
    // A stream whose entry got lost would print "File was not locked!" here, even though closing
    // it still returns 0.
    EXPECT_EQ(closing.err, "");
    for (int i = 0; i <= MAX_LOCKED_FILES; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_FALSE(exists(name + ".lck")) << name;
        // f5 was opened but never written, so it is empty; f3, for instance, must read "f3\n".
        EXPECT_EQ(test::read_whole_file(name), i < MAX_LOCKED_FILES ? name + "\n" : "") << name;
    }
}

TEST(FileLock, WaitsUntilAnotherProcessReleasesTheLock)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    test::write_whole_file("worktodo.txt", "Factor=1,2,3\n");
    // An empty lock file names no process, so it can only be waited for, not removed as left
    // behind.
    test::write_whole_file("worktodo.txt.lck", "");
    // fork copies unflushed stdio buffers, so they are emptied first to keep pending output from
    // being written by both processes.
    fflush(stdout);
    fflush(stderr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sleep(2);
        // The marker must come before the unlink. In the other order the parent could take the
        // lock and look for the marker before it exists.
        test::write_whole_file("released", "");
        unlink("worktodo.txt.lck");
        // _exit keeps the child from returning into the test runner and from running destructors
        // or exit handlers that belong to the parent.
        _exit(0);
    }
    FILE* stream = nullptr;
    const auto seen = test::capture([&] { stream = fopen_and_lock("worktodo.txt", "r"); });
    int status = 0;
    // Reaped before the assertions, since a failing ASSERT returns from the test at once.
    waitpid(holder, &status, 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(exists("released")) << "the lock was taken before the other process let it go";
    EXPECT_TRUE(exists("worktodo.txt.lck"));
    // Exact equality also demands that the waiting line appears once, however long the wait lasts.
    EXPECT_EQ(seen.err, "worktodo.txt.lck already exists, waiting ...\n");
    EXPECT_EQ(seen.out, "Locked worktodo.txt\n");
    char line[32] = {};
    EXPECT_NE(fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "Factor=1,2,3\n");
    EXPECT_EQ(unlock_and_fclose(stream), 0);
    EXPECT_FALSE(exists("worktodo.txt.lck"));
}

TEST(FileLock, DataFileThatCannotBeOpenedLeavesNoLock)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    FILE* stream = nullptr;
    const auto seen = test::capture([&] {
        // Mode "r" does not create the file, so the open fails after a lock may already have been
        // made; that lock has to be withdrawn, and nothing is printed.
        stream = fopen_and_lock("missing.txt", "r");
        // A directory cannot be opened for writing.
        mkdir("adir", 0700);
        EXPECT_EQ(fopen_and_lock("adir", "a"), nullptr);
    });
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(seen.out, "");
    EXPECT_EQ(seen.err, "");
    EXPECT_FALSE(exists("missing.txt.lck"));
    EXPECT_FALSE(exists("adir.lck"));
    EXPECT_FALSE(exists("missing.txt"));
}

TEST(FileLock, LockFileThatCannotBeCreatedStillOpensTheData)
{
    // Nobody can create files in /proc/self, so the lock file fails for a reason other than existing.
    FILE* stream = nullptr;
    const auto opened = test::capture([&] { stream = fopen_and_lock("/proc/self/status", "r"); });
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(opened.err.rfind("Cannot open lockfile: ", 0), 0u) << opened.err;
    // The first newline is also the last character, so there is exactly one line. An empty string
    // would pass this too, as npos equals 0 - 1, but the prefix check above rules that out.
    EXPECT_EQ(opened.err.find('\n'), opened.err.size() - 1) << opened.err;
    // The stream must be known to the layer even though it has no lock file, or closing it would
    // print "File was not locked!".
    const auto closed = test::capture([&] { EXPECT_EQ(unlock_and_fclose(stream), 0); });
    EXPECT_EQ(closed.err, "");

    const auto missing = test::capture([&] { stream = fopen_and_lock("/proc/self/no_such_file", "r"); });
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(missing.err.rfind("Cannot open lockfile: ", 0), 0u) << missing.err;
    // Only the lock file is complained about; the failure to open the data itself is told by the
    // null result alone.
    EXPECT_EQ(missing.err.find("Failed"), std::string::npos) << missing.err;
}

TEST(FileLock, StreamsNotOpenedThroughTheLayer)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    FILE* plain = fopen("plain.txt", "w");
    ASSERT_NE(plain, nullptr);
    fputs("kept\n", plain);
    // An unknown stream gets a warning but is still flushed and closed, which the zero result and
    // the file's content confirm.
    const auto seen = test::capture([&] { EXPECT_EQ(unlock_and_fclose(plain), 0); });
    EXPECT_EQ(seen.err, "File was not locked!\n");
    EXPECT_EQ(test::read_whole_file("plain.txt"), "kept\n");
    EXPECT_EQ(unlock_and_fclose(nullptr), -1);
}

TEST(FileLock, CloseReportsDataThatNeverReachedTheDisk)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    // Every write to /dev/full fails with "no space left", like a full disk.
    ASSERT_EQ(symlink("/dev/full", "results.txt"), 0);
    FILE* stream = fopen_and_lock("results.txt", "a");
    ASSERT_NE(stream, nullptr);
    // This short line stays in the stdio buffer, so the write error first shows when the close
    // flushes it.
    fputs("M1000003 has a factor: 12345\n", stream);
    int result = 0;
    const auto seen = test::capture([&] { result = unlock_and_fclose(stream); });
    EXPECT_NE(result, 0);
    EXPECT_EQ(seen.err, "Failed to write results.txt: No space left on device\n");
    // The lock is released even when the data could not be written, so a full disk does not block
    // later openers.
    EXPECT_FALSE(exists("results.txt.lck"));
}

// A process of ours that holds a lock and then dies: killed while it holds the lock, its lock file
// is removed by the next opener instead of blocking it for ever; while it lives, it is waited for.
TEST(FileLock, LockOfAProcessThatDiedIsRemovedALiveOneIsWaitedFor)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    // Both rounds share one directory. The killed holder dies in its sleep before writing
    // "released", so the live round still starts without that marker.
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed holder" : "live holder");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(stdout);
        fflush(stderr);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            FILE* held = fopen_and_lock("results.txt", "a");
            // The byte is sent only after the open has returned, so once the parent reads it the
            // lock attempt is over.
            if (write(ready[1], "x", 1) != 1 || held == nullptr) _exit(1);
            // The killed holder must still be asleep when the signal arrives; the live one keeps
            // the lock long enough for the parent to run into it.
            sleep(killed ? 60 : 2);
            test::write_whole_file("released", "");
            _exit(unlock_and_fclose(held) == 0 ? 0 : 1);
        }
        // With the parent's write end closed, read returns 0 if the child dies early, instead of
        // blocking for ever.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        int status = 0;
        if (killed) {
            kill(holder, SIGKILL);
            // A killed process keeps its id until it is reaped, so it has to be waited for before
            // the open can find it ended.
            waitpid(holder, &status, 0);
        }
        ASSERT_TRUE(exists("results.txt.lck"));
        FILE* stream = nullptr;
        const auto seen = test::capture([&] { stream = fopen_and_lock("results.txt", "a"); });
        ASSERT_NE(stream, nullptr);
        if (killed) {
            EXPECT_EQ(seen.err, "results.txt.lck was left behind by process " + std::to_string(holder) +
                                    ", which has ended; removed it\n");
            EXPECT_EQ(seen.out, "");
        } else {
            waitpid(holder, &status, 0);
            // Zero means the holder also closed its own stream without error.
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(exists("released")) << "the lock was taken while its holder still held it";
            EXPECT_EQ(seen.err, "results.txt.lck already exists, waiting ...\n");
            EXPECT_EQ(seen.out, "Locked results.txt\n");
        }
        EXPECT_EQ(unlock_and_fclose(stream), 0);
        EXPECT_FALSE(exists("results.txt.lck"));
    }
}

}  // namespace

namespace {

std::string this_host()
{
    char name[64] = "";
    // One byte less than the array is offered, so the last zero byte survives and the name stays
    // terminated even if it was cut.
    gethostname(name, sizeof name - 1);
    return name;
}

// The id of a process that has ended and been reaped.
pid_t ended_process()
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    // Without this the child would remain a zombie and its id would still be in use.
    waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

// Lock files that nobody flocks: only one that is certainly ours (our marker or the bare id that
// earlier versions wrote, of this host) and whose process has ended is removed; every other one,
// a live tool's id among them, is waited for until its owner lets it go.
TEST(FileLock, OnlyOurLockOfAnEndedProcessIsRemoved)
{
    const std::string host = this_host();
    const pid_t ended = ended_process();
    const std::string self = std::to_string(getpid());
    struct row {
        const char* why;
        // the lock file's text; "LIVE" stands for the id of the tool that holds the lock
        std::string text;
        std::string removed_as;  // the process id named when the lock file is removed, else empty
    };
    const std::string gone = std::to_string(ended);
    // With an ended id of 4321, "4321\n" is removed, but "4321" and "4321 tool\n" are waited for:
    // the text must match a known form exactly, line end included. A marker counts only with this
    // host's name, since an id says nothing about processes elsewhere. Our own id is running, yet
    // a lock bearing it that we do not hold must stem from an earlier process.
    const row rows[] = {
        {"bare id of an ended process", gone + "\n", gone},
        {"marker of an ended process", "quelto " + gone + " " + host + "\n", gone},
        {"our own id: an earlier process that had it", "quelto " + self + " " + host + "\n", self},
        {"bare id of a live tool", "LIVE\n", ""},
        {"marker with a live process", "quelto LIVE " + host + "\n", ""},
        {"marker of another host", "quelto " + gone + " not-" + host + "\n", ""},
        {"an ended id with more text", gone + " tool\n", ""},
        {"an ended id without line end", gone, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        const pid_t tool = test::start_tool(
            [&] {
                std::string text = r.text;
                const size_t live = text.find("LIVE");
                // If the tool's id is 4321, "quelto LIVE host\n" becomes "quelto 4321 host\n".
                // This has to run in the tool's process for getpid to give its id.
                if (live != std::string::npos) text.replace(live, 4, std::to_string(getpid()));
                test::write_whole_file("results.txt.lck", text);
            },
            [] {
                test::write_whole_file("released", "");
                unlink("results.txt.lck");
            });
        ASSERT_GT(tool, 0);
        FILE* stream = nullptr;
        const auto seen = test::capture([&] { stream = fopen_and_lock("results.txt", "a"); });
        ASSERT_NE(stream, nullptr);
        // Sampled right after the open: the tool may write the marker later even when its lock
        // file was removed, so a check after waitpid would prove nothing.
        const bool released = exists("released");
        EXPECT_EQ(unlock_and_fclose(stream), 0);
        waitpid(tool, nullptr, 0);
        if (!r.removed_as.empty()) {
            EXPECT_EQ(seen.err, "results.txt.lck was left behind by process " + r.removed_as + ", which has ended; removed it\n");
            EXPECT_FALSE(released);
        } else {
            EXPECT_EQ(seen.err, "results.txt.lck already exists, waiting ...\n");
            EXPECT_EQ(seen.out, "Locked results.txt\n");
            EXPECT_TRUE(released) << "the lock was taken while its owner still held it";
        }
    }
}
