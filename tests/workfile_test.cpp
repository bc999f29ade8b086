/*
 * Exercises the functions that keep a text file of factoring assignments: handing out the next
 * valid line, rewriting or removing a line, merging a separate add file, and locking out other
 * processes. The file tests work in a fresh scratch directory made current, run the call under
 * capture or in a child process, then compare return codes, printed text and exact file contents,
 * usually with a check for leftover lock files. get_next_assignment does not change the line it
 * delivers, so its exponent, bit levels and key go on to clear_assignment, which finds the same
 * line by them. Process-wide limits and filters are set only in children.
 */
#include <gmp.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/params.h"
#include "files/files.h"
#include "tests/capture.h"
#include "tests/child_process.h"

namespace {

// access follows symbolic links, so a link whose target is missing counts as absent here. type_of
// looks at the link itself instead.
bool exists(const std::string& name)
{
    return access(name.c_str(), F_OK) == 0;
}

// Names of the lock files left in a directory; a finished operation must leave none.
std::vector<std::string> lock_files_in(const std::string& directory)
{
    std::vector<std::string> found;
    DIR* dir = opendir(directory.c_str());
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The size test comes first because size() - 4 is unsigned and would wrap around for a
        // shorter name; it also leaves out a file called just ".lck". For "worktodo.txt.lck", 16
        // characters, the comparison starts at position 12. Subdirectories are not entered, so a
        // test that uses one checks it with a call of its own.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lck") == 0) found.push_back(name);
    }
    closedir(dir);
    return found;
}

// The outcome of one get_next_assignment call. The numbers start at zero, key stays empty unless
// result is WORKFILE_OK, and out holds the captured standard output, where the warnings about
// skipped lines appear.
struct assignment {
    int result;
    uint32_t exp;
    int bit_min;
    int bit_max;
    std::string key;
    std::string out;
};

// Keeps only standard output; what goes to standard error is dropped, so a test that checks a
// message there has to call get_next_assignment under its own capture.
assignment next_assignment(const char* workfile = "worktodo.txt")
{
    assignment a{};
    char key[ASSIGNMENT_KEY_LEN];
    // Filled with non-zero bytes, so an assignment without a key compares equal to "" only if the
    // call itself wrote the terminating zero.
    memset(key, 'x', sizeof key);
    a.out = test::capture([&] {
                a.result = get_next_assignment(workfile, &a.exp, &a.bit_min, &a.bit_max, key, sizeof key);
            }).out;
    if (a.result == WORKFILE_OK) a.key = key;
    return a;
}

// Makes every rename of the calling process fail with EPERM, as a file system that refuses it would.
bool forbid_renames()
{
    // Jump offsets count from the instruction after the jump. The filter has six instructions, 0
    // to 5: the test at 1 skips 3, the one at 2 skips 2 and the one at 3 skips 1, so each match
    // lands on 5, which returns EPERM, and any other call falls through to 4, which allows it.
    // Both branches of the #ifdef supply exactly one instruction; adding or removing one means
    // recounting the offsets.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_rename
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 3, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    // The kernel expects the number of instructions here, not the size in bytes.
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process, so that call
    // has to come first. An installed filter cannot be taken off again, which is why this belongs
    // in a child process and not in the test program itself.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The type of what a name itself is, without following a symbolic link; 0 when nothing is there.
mode_t type_of(const std::string& name)
{
    // S_IFMT strips the permission bits, so the result can be compared directly with S_IFREG,
    // S_IFLNK or S_IFIFO.
    struct stat seen;
    return lstat(name.c_str(), &seen) == 0 ? seen.st_mode & S_IFMT : 0;
}

// Compares isprime with GMP over three sets: every number below 20000, chosen values near the top
// of the 32-bit range, and random odd numbers. The small range takes in 0, 1 and 2, where a trial
// division easily goes wrong.
TEST(WorkFile, IsPrimeAgreesWithGmp)
{
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n < 20000; ++n) numbers.push_back(n);
    // squares of primes and numbers next to 2^32, where d * d must not overflow
    for (uint32_t n : {65521u * 65521u, 65519u * 65521u, 4294967291u, 4294967279u, 4294967295u, 4294967294u,
                       1000003u, 1000002u, 66362159u})
        numbers.push_back(n);
    // The fixed seed gives the same numbers in each run, so a failure can be repeated. Setting the
    // lowest bit makes them odd, since even numbers would be settled by the first division.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) numbers.push_back(static_cast<uint32_t>(random()) | 1u);
    mpz_t value;
    mpz_init(value);
    for (uint32_t n : numbers) {
        mpz_set_ui(value, n);
        // GMP answers 0 for composite, 1 for probably prime and 2 for certainly prime, so both
        // non-zero answers are folded into 1 before the comparison with isprime, which must return
        // exactly 0 or 1.
        EXPECT_EQ(isprime(n), mpz_probab_prime_p(value, 30) != 0 ? 1 : 0) << n;
    }
    mpz_clear(value);
}

// Each rejected row expects a single reason, so the order of the checks matters too. 66362159 from
// 95 to 96 breaks the limits on bit_min and on bit_max, yet only bit_min is reported; from 70 to
// 96 it breaks the limits on bit_max and k_max, and only bit_max is reported.
TEST(WorkFile, ValidAssignmentBounds)
{
    struct row {
        uint32_t exp;
        int bit_min;
        int bit_max;
        const char* warning;  // null when the assignment is valid
    };
    // The k_max rows follow from (bit_max - 1) - log2(exp) against 63.9. For 1000003, log2 is
    // about 19.93, so bit_max 84 gives 63.07 and passes while 85 gives 64.07 and fails. For
    // 66362159, log2 is about 25.98, so 90 gives 63.02 and passes while 91 gives 64.02 and fails.
    // A larger exponent lowers the value, so it allows a higher bit_max.
    const row rows[] = {
        {999999, 60, 61, "WARNING: exponents < 1000000 are not supported!\n"},
        {1000002, 60, 61, "WARNING: exponent is not prime!\n"},
        {1000003, 0, 61, "WARNING: bit_min < 1 doesn't make sense!\n"},
        {1000003, -1, 61, "WARNING: bit_min < 1 doesn't make sense!\n"},
        {66362159, 95, 96, "WARNING: bit_min > 94 is not supported!\n"},
        {66362159, 70, 70, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
        {66362159, 70, 96, "WARNING: bit_max > 95 is not supported!\n"},
        {1000003, 1, 84, nullptr},
        {1000003, 1, 85, "WARNING: k_max > 2^63.9 is not supported!\n"},
        {66362159, 70, 90, nullptr},
        {66362159, 70, 91, "WARNING: k_max > 2^63.9 is not supported!\n"},
        // (bit_max - 1) - log2(exp) = 63.9000015289, above the single-precision bound 63.9000015259
        {1150806773, 90, 95, "WARNING: k_max > 2^63.9 is not supported!\n"},
        // 63.9000015189: above 63.9 itself, but below the single-precision bound
        {1150806781, 90, 95, nullptr},
        {1150807991, 90, 95, nullptr},
    };
    for (const row& r : rows) {
        // Starts as neither verdict, so a result that was never assigned cannot pass for valid or
        // invalid.
        int valid = -1;
        const auto seen = test::capture([&] { valid = valid_assignment(r.exp, r.bit_min, r.bit_max); });
        if (r.warning == nullptr) {
            EXPECT_EQ(valid, 1) << r.exp << " " << r.bit_max;
            EXPECT_EQ(seen.out, "");
        } else {
            char ignoring[100];
            snprintf(ignoring, sizeof ignoring, "         Ignoring TF M%u from 2^%d to 2^%d!\n", r.exp, r.bit_min,
                     r.bit_max);
            EXPECT_EQ(valid, 0) << r.exp << " " << r.bit_max;
            // The reason comes first and the line naming the ignored range second; a valid
            // assignment prints nothing at all.
            EXPECT_EQ(seen.out, std::string(r.warning) + ignoring);
        }
    }
}

TEST(WorkFile, ReadsOneLine)
{
    // The longest accepted line: 7 characters for "Factor=", 77 for the key and 15 for the rest
    // make 99, line end not counted. One more key character makes 100, which a row below expects
    // to be refused as too long.
    const std::string key_99 = "Factor=" + std::string(77, 'k') + ",66362159,70,71";  // 99 characters
    struct row {
        std::string line;  // followed by a valid line, which is taken when this one is rejected
        const char* reason;  // null when the line itself is the assignment
        std::string key;     // the key delivered with it
    };
    // The prefix is matched without regard to case, and the key may be empty or hold spaces,
    // quotes and backslashes. A leading zero, a plus sign or a space around a number is "invalid
    // data"; a missing, empty or surplus field is "invalid format". The exponent 4361330159 would
    // become 66362863 if cut to 32 bits, so it has to be refused rather than silently turned into
    // another assignment.
    const row rows[] = {
        {"Factor=66362159,70,71\n", nullptr, ""},
        {"Factor=N/A,66362159,70,71\n", nullptr, "N/A"},
        {"factor=0123456789ABCDEF,66362159,70,71\n", nullptr, "0123456789ABCDEF"},
        {"Factor=0123456789abcdef0123456789ABCDEF,66362159,70,71\n", nullptr, "0123456789abcdef0123456789ABCDEF"},
        {"Factor=,66362159,70,71\n", nullptr, ""},
        {"Factor=a \"b\\=,66362159,70,71\n", nullptr, "a \"b\\="},
        {"FACTOR=66362159,70,71\r\n", nullptr, ""},
        {key_99 + "\n", nullptr, std::string(77, 'k')},
        {"Factor=066362159,70,71\n", "invalid data\n", ""},
        {"Factor=+66362159,70,71\n", "invalid data\n", ""},
        {"Factor=66362159, 70,71\n", "invalid data\n", ""},
        {"Factor=66362159,70,71 \n", "invalid data\n", ""},
        {"Factor=4361330159,70,71\n", "invalid data\n", ""},  // exponent beyond 32 bits
        {"Factor=66362159,70\n", "invalid format\n", ""},
        {"Factor=a,b,66362159,70,71\n", "invalid format\n", ""},
        {"Factor=66362159,,71\n", "invalid format\n", ""},
        {"Factor=66362159,70,\n", "invalid format\n", ""},
        {"Factor=key=66362159,70,71\n", "invalid format\n", ""},
        {"\n", "doesn't begin with Factor=\n", ""},
        {"# Factor=66362159,70,71\n", "doesn't begin with Factor=\n", ""},
        {"Test=66362159,70,71\n", "doesn't begin with Factor=\n", ""},
        {"Factor=" + std::string(78, 'k') + ",66362159,70,71\n", "line is too long\n", ""},
        {"Factor=" + std::string(143, 'k') + ",66362159,70,71\n", "line is too long\n", ""},
    };
    for (const row& r : rows) {
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        // The second line has a different exponent, so the result shows which line was taken:
        // 66362159 means the row's own line, 1000003 means it was passed over.
        const std::string content = r.line + "Factor=1000003,64,65\n";
        test::write_whole_file("worktodo.txt", content);
        const assignment a = next_assignment();
        EXPECT_EQ(a.result, WORKFILE_OK) << r.line;
        if (r.reason == nullptr) {
            EXPECT_EQ(a.exp, 66362159u) << r.line;
            EXPECT_EQ(a.bit_min, 70) << r.line;
            EXPECT_EQ(a.bit_max, 71) << r.line;
            EXPECT_EQ(a.key, r.key) << r.line;
            EXPECT_EQ(a.out, "") << r.line;
        } else {
            EXPECT_EQ(a.exp, 1000003u) << r.line;
            EXPECT_EQ(a.key, "") << r.line;
            EXPECT_EQ(a.out, std::string("WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: ") + r.reason)
                << r.line;
        }
        // Handing out an assignment leaves the file as it was, rejected lines included; removing a
        // line is the business of clear_assignment.
        EXPECT_EQ(test::read_whole_file("worktodo.txt"), content) << r.line;
        EXPECT_TRUE(lock_files_in(".").empty());
    }
}

// Two kinds of refusal meet here. Lines that cannot be parsed are reported with their line number,
// while lines that parse but fail valid_assignment get its two-line warning, which has no number.
TEST(WorkFile, SkipsBadLinesWithTheirNumbers)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    // The third line has 150 characters, more than the 99 accepted, and must still count as one
    // line and give one warning. The fifth has a bit level of -1, which parses as a number and is
    // refused for its range.
    const std::string content = "\n# queue\n" + std::string(150, 'x') +
                                "\nFactor=999999,60,61\nFactor=66362159,-1,71\nFactor=66362159,70,72\n";
    test::write_whole_file("worktodo.txt", content);
    const assignment a = next_assignment();
    EXPECT_EQ(a.result, WORKFILE_OK);
    EXPECT_EQ(a.exp, 66362159u);
    EXPECT_EQ(a.bit_min, 70);
    EXPECT_EQ(a.bit_max, 72);
    EXPECT_EQ(a.out,
              "WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: doesn't begin with Factor=\n"
              "WARNING: ignoring line 2 in \"worktodo.txt\"! Reason: doesn't begin with Factor=\n"
              "WARNING: ignoring line 3 in \"worktodo.txt\"! Reason: line is too long\n"
              "WARNING: exponents < 1000000 are not supported!\n"
              "         Ignoring TF M999999 from 2^60 to 2^61!\n"
              "WARNING: bit_min < 1 doesn't make sense!\n"
              "         Ignoring TF M66362159 from 2^-1 to 2^71!\n");

    // A comment and a composite exponent: with nothing usable the result is
    // WORKFILE_NO_VALID_ASSIGNMENT, distinct from WORKFILE_CANT_OPEN for a file that does not
    // exist.
    const std::string only_bad = "# nothing\nFactor=1000002,60,61\n";
    test::write_whole_file("worktodo.txt", only_bad);
    EXPECT_EQ(next_assignment().result, WORKFILE_NO_VALID_ASSIGNMENT);
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), only_bad);
    test::write_whole_file("worktodo.txt", "# no line end after the last line\nFactor=1000003,64,65");
    EXPECT_EQ(next_assignment().exp, 1000003u);
    EXPECT_EQ(next_assignment("missing.txt").result, WORKFILE_CANT_OPEN);
    EXPECT_TRUE(lock_files_in(".").empty());
}

// The work that is left, for the fraction done: silently, exactly the lines that
// get_next_assignment hands out one after the other as each is cleared.
TEST(WorkFile, RangesOfTheFileAreTheAssignmentsInTheirOrder)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    // Three of these lines are assignments: 66362159, 60009109 and 1000003. The comment, the
    // 150-character line, the exponent below 1000000 and the range up to 2^94 must be left out of
    // both lists. The mark at the start, the CRLF line ends and the missing final line end must
    // not cost a line.
    test::write_whole_file("worktodo.txt", "\xEF\xBB\xBF# queue\r\nFactor=66362159,64,66\r\n" + std::string(150, 'x') +
                                               "\nFactor=999999,60,61\nFactor=N/A,60009109,30,35\n"
                                               "Factor=3321928703,90,94\nFactor=0123456789ABCDEF0123456789ABCDEF,1000003,64,65");
    std::vector<work_range> ranges;
    const test::captured_output printed = test::capture([&] { ranges = work_file_ranges("worktodo.txt"); });
    EXPECT_EQ(printed.out + printed.err, "");
    std::vector<std::array<long long, 3>> listed;
    for (const work_range& r : ranges) listed.push_back({r.exp, r.bit_min, r.bit_max});
    std::vector<std::array<long long, 3>> handed_out;
    // Plays the part of a program working through the queue: take the first valid assignment,
    // remove its line, ask again, until none is left.
    for (assignment a = next_assignment(); a.result == WORKFILE_OK; a = next_assignment()) {
        handed_out.push_back({a.exp, a.bit_min, a.bit_max});
        // Has to be an ASSERT: if a line could not be removed, the next call would deliver it
        // again and the loop would not end.
        ASSERT_EQ(clear_assignment("worktodo.txt", a.key.c_str(), a.exp, a.bit_min, a.bit_max, 0), WORKFILE_OK);
    }
    // Guards the comparison below, which would also hold if both lists were empty.
    EXPECT_EQ(handed_out.size(), 3u);
    EXPECT_EQ(listed, handed_out);
    EXPECT_TRUE(work_file_ranges("missing.txt").empty());
    EXPECT_TRUE(lock_files_in(".").empty());
}

// No kernel reaches beyond 2^92: such a line would stop every start, so it is refused with its
// line number and the queue moves on to the next line.
TEST(WorkFile, RangesBeyondTheKernelsAreRefusedWithTheirLineNumbers)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    // The upper levels are 93, 94, 95 and 92. All four lines meet the limits of valid_assignment,
    // since log2 of the exponent is about 31.63 and even 95 gives 94 - 31.63 = 62.37, below 63.9.
    // Only the limit of 92 refuses the first three, and 92 itself is still accepted.
    const std::string content =
        "Factor=3321928703,92,93\nFactor=3321928703,90,94\nFactor=3321928703,93,95\nFactor=3321928703,91,92\n";
    test::write_whole_file("worktodo.txt", content);
    const assignment a = next_assignment();
    EXPECT_EQ(a.result, WORKFILE_OK);
    EXPECT_EQ(a.bit_min, 91);
    EXPECT_EQ(a.bit_max, 92);
    std::string expected;
    for (int line = 1; line <= 3; line++) {
        expected += "WARNING: ignoring line " + std::to_string(line) +
                    " in \"worktodo.txt\"! Reason: bit_max > 92 is not supported, no kernel reaches beyond 2^92\n";
    }
    EXPECT_EQ(a.out, expected);
    // Refused lines are passed over, not deleted.
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), content);
}

// Only the line that was worked on goes or is rewritten: the first one with its numbers and its
// key.  Another line of the same numbers is another assignment, or one given twice, and waits for
// its own run; blank and short lines stay like every other line.
TEST(WorkFile, ClearRemovesOrRewritesOnlyTheLineWorkedOn)
{
    // Longer than an accepted assignment line may be; it has to be copied whole, not cut or split.
    const std::string long_line = std::string(150, 'L') + "\n";
    // Contains near misses for 66362159 from 70 to 72: the same numbers with another key or none,
    // the same exponent with bit_max 71, and bit_max 722, which a comparison of only the leading
    // digits would take for 72. The KEY1 line occurs twice, and the last line has no line end.
    const std::string content = "Factor=KEY1,66362159,70,72\n"
                                "\n"
                                "factor=66362159,70,72\r\n"
                                "# keep this comment\n"
                                "Factor=66362159,70,71\n"
                                "Factor=KEY2,66362159,70,722\n"
                                "#\n" +
                                long_line +
                                "x\n"
                                "Factor=KEY1,66362159,70,72\n"
                                "Factor=1000003,64,65";
    // The part between the possible targets, which must come through unchanged in every row.
    const std::string middle = "# keep this comment\n"
                               "Factor=66362159,70,71\n"
                               "Factor=KEY2,66362159,70,722\n"
                               "#\n" +
                               long_line + "x\n";
    // Differs from the end of the original content by one character: the rewrite supplies the line
    // end that the last line lacked.
    const std::string tail = "Factor=KEY1,66362159,70,72\nFactor=1000003,64,65\n";
    struct row {
        const char* key;
        // Zero removes the line; any other value replaces its lower bit level.
        int bit_min_new;
        uint32_t exp;
        int result;
        std::string expected;
    };
    // A rewritten line keeps the rest of its text: "factor=" stays in lower case and the CRLF
    // stays. Only the first KEY1 line changes, so its twin in the tail remains in all rows.
    const row rows[] = {
        {"KEY1", 71, 66362159, WORKFILE_OK,
         "Factor=KEY1,66362159,71,72\n\nfactor=66362159,70,72\r\n" + middle + tail},
        {"KEY1", 0, 66362159, WORKFILE_OK, "\nfactor=66362159,70,72\r\n" + middle + tail},
        // the line without a key is another assignment than those with one
        {"", 71, 66362159, WORKFILE_OK, "Factor=KEY1,66362159,70,72\n\nfactor=66362159,71,72\r\n" + middle + tail},
        {"", 0, 66362159, WORKFILE_OK, "Factor=KEY1,66362159,70,72\n\n" + middle + tail},
        // not found: a key no line has, numbers no line has; rewritten all the same, with a final line end
        {"KEY3", 0, 66362159, CLEAR_ASSIGNMENT_NOT_FOUND,
         "Factor=KEY1,66362159,70,72\n\nfactor=66362159,70,72\r\n" + middle + tail},
        {"", 0, 66362171, CLEAR_ASSIGNMENT_NOT_FOUND,
         "Factor=KEY1,66362159,70,72\n\nfactor=66362159,70,72\r\n" + middle + tail},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " " + std::to_string(r.exp) + " " + std::to_string(r.bit_min_new));
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        test::write_whole_file("worktodo.txt", content);
        int result = -1;
        // Both streams have to stay empty, also when the line is not found: the return code is the
        // only report of that.
        const auto seen =
            test::capture([&] { result = clear_assignment("worktodo.txt", r.key, r.exp, 70, 72, r.bit_min_new); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(test::read_whole_file("worktodo.txt"), r.expected);
        EXPECT_EQ(seen.out + seen.err, "");
        EXPECT_FALSE(exists("__worktodo__.tmp"));
        EXPECT_TRUE(lock_files_in(".").empty());
    }
}

TEST(WorkFile, FailedClearKeepsTheWorkFile)
{
    // Over 20000 bytes, so a copy that was broken off part-way could not be mistaken for the
    // complete work file.
    const std::string content = "Factor=66362159,70,72\n" + std::string(20000, '#') + "\n";
    struct row {
        const char* why;
        std::function<void(const std::string& dir)> prepare;
        const char* workfile;
        int result;
        const char* message;  // start of what is printed on standard error
    };
    // Each row sets up one obstacle in the scratch directory. A directory under the temporary
    // file's name makes creating it fail, whereas a link to /dev/full lets it be opened and fails
    // the writing with "No space left on device".
    const row rows[] = {
        {"no work file", [](const std::string&) { unlink("worktodo.txt"); }, "worktodo.txt",
         CLEAR_CANT_OPEN_WORKFILE, ""},
        {"work file is a directory", [](const std::string&) { mkdir("adir", 0700); }, "adir",
         CLEAR_CANT_OPEN_WORKFILE, "Cannot read adir: it is a directory, not a regular file\n"},
        {"temporary file cannot be created", [](const std::string&) { mkdir("__worktodo__.tmp", 0700); },
         "worktodo.txt", CLEAR_CANT_OPEN_TEMP, "Failed to create __worktodo__.tmp: Is a directory\n"},
        {"disk full while writing the temporary file",
         [](const std::string&) { symlink("/dev/full", "__worktodo__.tmp"); }, "worktodo.txt",
         CLEAR_CANT_OPEN_TEMP, "Failed to write __worktodo__.tmp: No space left on device\n"},
    };
    for (const row& r : rows) {
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        test::write_whole_file("worktodo.txt", content);
        r.prepare(dir.path());
        int result = -1;
        const auto seen = test::capture([&] { result = clear_assignment(r.workfile, "", 66362159, 70, 72, 0); });
        EXPECT_EQ(result, r.result) << r.why;
        // The whole of standard error is compared, so a row's message has to be complete, line end
        // included, and an empty one means that nothing may be printed.
        EXPECT_EQ(seen.err, r.message) << r.why;
        // The first row deletes the work file itself, so there is nothing to compare. In the
        // "adir" row worktodo.txt exists but was not the file asked for, and must be untouched.
        if (exists("worktodo.txt")) {
            EXPECT_EQ(test::read_whole_file("worktodo.txt"), content) << r.why;
        }
        EXPECT_TRUE(lock_files_in(".").empty()) << r.why;
        // Only the directory that stands in the way of the temporary file may remain.
        struct stat temp_stat;
        // lstat looks at the name itself, so a leftover link to /dev/full is caught as a link.
        EXPECT_FALSE(lstat("__worktodo__.tmp", &temp_stat) == 0 && !S_ISDIR(temp_stat.st_mode)) << r.why;
    }
}

TEST(WorkFile, FailedRenameKeepsTheWorkFile)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    const std::string content = "Factor=66362159,70,72\nFactor=1000003,64,65\n";
    test::write_whole_file("worktodo.txt", content);
    int status = -1;
    // Run in a child because the filter stays for the life of the process and would break renames
    // in later tests. The child's return value arrives in status; 2 is used when the filter could
    // not be installed.
    const auto seen = test::run_in_child(
        [] {
            if (!forbid_renames()) return 2;
            return clear_assignment("worktodo.txt", "", 66362159, 70, 72, 0);
        },
        &status);
    EXPECT_EQ(status, CLEAR_CANT_RENAME);
    EXPECT_EQ(seen.err, "Failed to rename __worktodo__.tmp to worktodo.txt: Operation not permitted\n");
    // The new content is complete in the temporary file by the time the rename fails. The original
    // must still be in place, and the temporary file must be gone.
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), content);
    EXPECT_FALSE(exists("__worktodo__.tmp"));
    EXPECT_TRUE(lock_files_in(".").empty());
}

// The temporary file is written beside the work file: a work file in another directory, on another
// file system or behind a directory of that name in the current one, is rewritten all the same.
TEST(WorkFile, WorkFileInAnotherDirectoryIsRewrittenThere)
{
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and be
    // filled in before the rows copy it. A rename cannot cross file systems, so a temporary file
    // made in the scratch directory could not replace a work file kept on another one.
    char shm_name[] = "/dev/shm/quelto_test_XXXXXX";
    ASSERT_NE(mkdtemp(shm_name), nullptr);
    struct row {
        const char* why;
        std::string directory;  // of the work file, relative to the current one or absolute
    };
    const row rows[] = {
        {"another file system", shm_name},
        {"a subdirectory", "sub"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        // In the way of a temporary file in the current directory.
        ASSERT_EQ(mkdir("__worktodo__.tmp", 0700), 0);
        // The result is not checked because the directory under /dev/shm exists already and the
        // call then fails harmlessly; only "sub" is created here.
        mkdir(r.directory.c_str(), 0700);
        const std::string workfile = r.directory + "/worktodo.txt";
        test::write_whole_file(workfile, "Factor=66362159,70,72\nFactor=1000003,64,65\n");
        int result = -1;
        const auto seen = test::capture([&] { result = clear_assignment(workfile.c_str(), "", 66362159, 70, 72, 71); });
        EXPECT_EQ(result, WORKFILE_OK);
        EXPECT_EQ(seen.out + seen.err, "");
        EXPECT_EQ(test::read_whole_file(workfile), "Factor=66362159,71,72\nFactor=1000003,64,65\n");
        // The obstructing directory in the current directory remains, so the check looks beside
        // the work file.
        EXPECT_FALSE(exists(r.directory + "/__worktodo__.tmp"));
        EXPECT_TRUE(lock_files_in(r.directory).empty());
        EXPECT_TRUE(lock_files_in(".").empty());
    }
    std::system(("rm -rf '" + std::string(shm_name) + "'").c_str());
}

// A work file that is a symbolic link is read, locked and rewritten as the file it leads to: the
// link stays a link, and the shared file gets every change.
TEST(WorkFile, SymlinkedWorkFileIsUpdatedWhereItLeads)
{
    // One symbolic link to create. A relative target is resolved from the directory that holds the
    // link, not from the current one: "queue.txt" in shared/link.txt means shared/queue.txt.
    struct link {
        const char* name;
        const char* target;  // taken inside the scratch directory when absolute is set
        bool absolute;
    };
    struct row {
        const char* why;
        std::vector<link> links;  // the last one is the work file
        bool absolute_lock;       // the shared file's lock is named by its absolute path
    };
    const row rows[] = {
        {"relative link", {{"worktodo.txt", "shared/queue.txt", false}}, false},
        {"absolute link", {{"worktodo.txt", "shared/queue.txt", true}}, true},
        {"link to a link in another directory",
         {{"shared/link.txt", "queue.txt", false}, {"worktodo.txt", "shared/link.txt", false}},
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        ASSERT_EQ(mkdir("shared", 0700), 0);
        test::write_whole_file("shared/queue.txt", "Factor=66362159,70,72\n");
        // Created in the listed order, so in the chained case the inner link exists before the one
        // named worktodo.txt points to it.
        for (const link& l : r.links) {
            const std::string target = l.absolute ? dir.file(l.target) : l.target;
            ASSERT_EQ(symlink(target.c_str(), l.name), 0) << l.name;
        }
        // The add file lies beside the link, not beside the shared file. It must be found there,
        // and its line must arrive in the shared file.
        test::write_whole_file("worktodo.add", "Factor=1000003,64,65\n");

        const assignment a = next_assignment();
        EXPECT_EQ(a.result, WORKFILE_OK);
        EXPECT_EQ(a.exp, 66362159u);
        EXPECT_EQ(test::read_whole_file("shared/queue.txt"), "Factor=66362159,70,72\nFactor=1000003,64,65\n");

        // Another tool holds the shared file's lock for a second: the rewrite waits for that lock.
        const pid_t tool = test::start_tool([] { test::write_whole_file("shared/queue.txt.lck", ""); },
                                            [] { unlink("shared/queue.txt.lck"); });
        ASSERT_GT(tool, 0);
        int result = -1;
        const auto seen = test::capture([&] { result = clear_assignment("worktodo.txt", "", 66362159, 70, 72, 71); });
        waitpid(tool, nullptr, 0);
        EXPECT_EQ(result, WORKFILE_OK);
        // The message shows the name as resolved: a relative link gives a relative lock name, an
        // absolute one the full path.
        const std::string lock_name = r.absolute_lock ? dir.file("shared/queue.txt.lck") : "shared/queue.txt.lck";
        EXPECT_EQ(seen.err, lock_name + " already exists, waiting ...\n");
        EXPECT_EQ(test::read_whole_file("shared/queue.txt"), "Factor=66362159,71,72\nFactor=1000003,64,65\n");
        // Renaming the temporary file onto the link's own name would replace the link with a
        // regular file and leave the shared file with its old content.
        for (const link& l : r.links) EXPECT_EQ(type_of(l.name), S_IFLNK) << l.name;
        EXPECT_EQ(type_of("shared/queue.txt"), S_IFREG);
        EXPECT_FALSE(exists("__worktodo__.tmp"));
        EXPECT_FALSE(exists("shared/__worktodo__.tmp"));
        EXPECT_TRUE(lock_files_in(".").empty());
        EXPECT_TRUE(lock_files_in("shared").empty());
    }
}

// An editor on Windows may put a UTF-8 byte-order mark before the first line: the line counts as
// if it were not there, the mark stays at the start of the work file when the line is cleared,
// and the mark of an add file does not reach the middle of the work file.  Elsewhere it is data.
TEST(WorkFile, ByteOrderMarkBeforeTheFirstLineIsPassedOver)
{
    const std::string mark = "\xEF\xBB\xBF";
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    test::write_whole_file("worktodo.txt", mark + "Factor=66362159,70,71\r\nFactor=1000003,64,65\n");
    assignment a = next_assignment();
    EXPECT_EQ(a.result, WORKFILE_OK);
    EXPECT_EQ(a.exp, 66362159u);
    EXPECT_EQ(a.out, "");
    int result = -1;
    // Removes the very line the mark stands before, so the mark has to be kept apart from the text
    // of the line.
    test::capture([&] { result = clear_assignment("worktodo.txt", "", 66362159, 70, 71, 0); });
    EXPECT_EQ(result, WORKFILE_OK);
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), mark + "Factor=1000003,64,65\n");

    // The add file has two marks. The one at its start is dropped in the merge; the one before its
    // second line is ordinary data, is copied, and makes that line unusable.
    test::write_whole_file("worktodo.add", mark + "Factor=N/A,1000003,65,66\n" + mark + "Factor=1000003,66,67\n");
    a = next_assignment();
    EXPECT_EQ(a.result, WORKFILE_OK);
    EXPECT_EQ(a.exp, 1000003u);
    EXPECT_EQ(a.bit_min, 64);
    const std::string merged = mark + "Factor=1000003,64,65\nFactor=N/A,1000003,65,66\n" + mark + "Factor=1000003,66,67\n";
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), merged);
    // Removing the 64 to 65 line brings the merged N/A line to the front, directly behind the
    // mark, and it has to be readable there.
    test::capture([&] { result = clear_assignment("worktodo.txt", "", 1000003, 64, 65, 0); });
    a = next_assignment();
    EXPECT_EQ(a.bit_min, 65);
    test::capture([&] { result = clear_assignment("worktodo.txt", "N/A", 1000003, 65, 66, 0); });
    a = next_assignment();
    EXPECT_EQ(a.result, WORKFILE_NO_VALID_ASSIGNMENT);
    EXPECT_EQ(a.out, "WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: doesn't begin with Factor=\n");
}

TEST(WorkFile, AddFileNames)
{
    // A name of 250 characters whose only dot is at position 246. Only the first 245 characters
    // count, so no extension is seen in them and ".add" is appended to all 245.
    const std::string no_dot_in_245 = std::string(246, 'w') + ".txt";  // the dot is cut off
    // Also 250 characters, but with another dot at position 4. The last dot is outside the first
    // 245 characters, so the cut is made at the earlier one and the add file is "work.add".
    const std::string two_dots = "work.x" + std::string(240, 'w') + ".txt";
    struct row {
        std::string workfile;
        std::string add_file;  // the one file created next to the work file
        bool found;
    };
    const row rows[] = {
        {"worktodo.txt", "worktodo.add", true},
        {"worktodo.txt", "worktodo.add.txt", true},
        {"worktodo.txt", "worktodo.txt.add", false},
        {"worktodo", "worktodo.add", true},
        {"work.todo.txt", "work.todo.add", true},
        {no_dot_in_245, std::string(245, 'w') + ".add", true},
        {no_dot_in_245, std::string(246, 'w') + ".add", false},
        {two_dots, "work.add", true},
    };
    for (const row& r : rows) {
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        test::write_whole_file(r.add_file, "Factor=66362159,70,71\n");
        EXPECT_EQ(add_file_exists(r.workfile.c_str()), r.found ? 1 : 0) << r.workfile << " " << r.add_file;
        int result = -1;
        test::capture([&] { result = process_add_file(r.workfile.c_str()); });
        // Zero also when there was no add file to merge: that is not an error.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(exists(r.add_file), !r.found) << r.add_file;
        // No work file is written beforehand, so whatever it holds now came from the add file.
        EXPECT_EQ(test::read_whole_file(r.workfile), r.found ? "Factor=66362159,70,71\n" : "") << r.workfile;
        EXPECT_TRUE(lock_files_in(".").empty());
    }
}

// Putting ".add" in place of the extension of "tasks.add" gives the same name again. Taking that
// as a match would append the file to itself and then delete it as merged.
TEST(WorkFile, WorkFileNamedLikeAnAddFileIsNotItsOwnAddFile)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    test::write_whole_file("tasks.add", "Factor=66362159,70,71\n");
    EXPECT_EQ(add_file_exists("tasks.add"), 0);
    const assignment a = next_assignment("tasks.add");
    EXPECT_EQ(a.result, WORKFILE_OK);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(test::read_whole_file("tasks.add"), "Factor=66362159,70,71\n");
}

// Covers the merge that get_next_assignment does before it looks for a line. The merged lines go
// to the end, so first_exp is the work file's own exponent if it had one, and otherwise the one
// from the add file.
TEST(WorkFile, AddFileIsMergedBeforeTheNextAssignment)
{
    struct row {
        const char* why;
        const char* work_content;  // null: no work file
        const char* add_name;
        std::string merged;
        uint32_t first_exp;
    };
    const row rows[] = {
        {"appended to the work file", "Factor=66362159,70,71\n", "worktodo.add",
         "Factor=66362159,70,71\nFactor=1000003,64,65\n# tail", 66362159},
        {"the .add.txt name", "Factor=66362159,70,71\n", "worktodo.add.txt",
         "Factor=66362159,70,71\nFactor=1000003,64,65\n# tail", 66362159},
        {"creates a missing work file", nullptr, "worktodo.add", "Factor=1000003,64,65\n# tail", 1000003},
        {"a last line without line end stays a line of its own", "Factor=66362159,70,71", "worktodo.add",
         "Factor=66362159,70,71\nFactor=1000003,64,65\n# tail", 66362159},
        {"an empty work file", "", "worktodo.add", "Factor=1000003,64,65\n# tail", 1000003},
    };
    for (const row& r : rows) {
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        if (r.work_content != nullptr) test::write_whole_file("worktodo.txt", r.work_content);
        // The last line has no line end, and the merged content keeps it that way. A missing line
        // end in the work file, by contrast, is supplied before appending; otherwise "70,71" and
        // "Factor=" would run together into one broken line.
        test::write_whole_file(r.add_name, "Factor=1000003,64,65\n# tail");
        const assignment a = next_assignment();
        EXPECT_EQ(a.result, WORKFILE_OK) << r.why;
        EXPECT_EQ(a.exp, r.first_exp) << r.why;
        EXPECT_EQ(a.out, std::string("\nAdding \"") + r.add_name + "\" to \"worktodo.txt\".\n") << r.why;
        EXPECT_EQ(test::read_whole_file("worktodo.txt"), r.merged) << r.why;
        EXPECT_FALSE(exists(r.add_name)) << r.why;
        EXPECT_TRUE(lock_files_in(".").empty()) << r.why;
    }
}

// A failed append must be undone, and the process must not try again. That memory belongs to the
// process, which is one more reason to run this in a child.
TEST(WorkFile, FailedMergeKeepsBothFilesAndStopsMerging)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    const std::string work = "Factor=66362159,70,71\n";
    std::string add;
    // 40 lines of 25 characters make 1000 bytes.
    for (int i = 0; i < 40; ++i) add += "Factor=N/A,1000003,64,65\n";
    test::write_whole_file("worktodo.txt", work);
    test::write_whole_file("worktodo.add", add);
    int status = -1;
    // A file-size limit a little above the work file fails the append part-way, like a full disk.
    const auto seen = test::run_in_child(
        [&] {
            // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it
            // lets the write fail with EFBIG instead, so the error path is reached.
            signal(SIGXFSZ, SIG_IGN);
            // The work file has 22 bytes, so the limit is 172. The append can place 150 of its
            // 1000 bytes, six whole lines, before it fails.
            const rlimit limit{work.size() + 150, work.size() + 150};
            setrlimit(RLIMIT_FSIZE, &limit);
            const int first = process_add_file("worktodo.txt");
            // After the failure the add file is reported as absent although it still exists, and a
            // second merge returns the error at once. The expected output has "Adding" and the
            // error message only once.
            printf("result %d, exists %d, again %d\n", first, add_file_exists("worktodo.txt"),
                   process_add_file("worktodo.txt"));
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen.out, "\nAdding \"worktodo.add\" to \"worktodo.txt\".\nresult 1, exists 0, again 1\n");
    EXPECT_EQ(seen.err, "Error 27 appending \"worktodo.add\" to \"worktodo.txt\"\n");  // EFBIG
    // The six lines that could be written have been taken back. Left in place, they would be
    // duplicated by a later merge, since the add file is kept whole.
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), work);
    EXPECT_EQ(test::read_whole_file("worktodo.add"), add);
    EXPECT_TRUE(lock_files_in(".").empty());
}

// Processes that share the work file must neither lose nor repeat a change another one made.
TEST(WorkFile, ConcurrentProcessesKeepEveryChange)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    // Four clearing processes own 12 lines each, 48 in all, and one adding process brings in 6
    // files of 2 lines. That takes 48 + 12 = 60 different exponents, so each line can be traced to
    // one owner.
    constexpr int CLEARERS = 4;
    constexpr int LINES_EACH = 12;
    constexpr int ADDS = 6;
    std::vector<uint32_t> exps;
    // Odd candidates only, beginning at a prime above the lower limit of 1000000.
    for (uint32_t n = 1000003; exps.size() < CLEARERS * LINES_EACH + ADDS * 2; n += 2) {
        if (isprime(n)) exps.push_back(n);
    }
    std::string content;
    for (int i = 0; i < CLEARERS * LINES_EACH; ++i) content += "Factor=" + std::to_string(exps[i]) + ",64,66\n";
    test::write_whole_file("worktodo.txt", content);

    // Output still buffered at the fork would be copied into each child and could be printed more
    // than once.
    fflush(stdout);
    std::vector<pid_t> children;
    // Numbers 0 to 3 are the clearing processes; the last one, 4, is the adding process.
    for (int c = 0; c <= CLEARERS; ++c) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child != 0) {
            children.push_back(child);
            continue;
        }
        // Silences the messages about waiting for locks. 99 cannot be confused with a count of
        // failures, which is at most 24 for a clearing process and 6 for the adding one.
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(99);
        int failures = 0;
        if (c < CLEARERS) {
            // first raise the lower bit level of each own line, then remove it
            for (int i = c; i < CLEARERS * LINES_EACH; i += CLEARERS) {
                failures += clear_assignment("worktodo.txt", "", exps[i], 64, 66, 65) != 0;
                // Looks for the line with the lower level 65 that the call before has just
                // written. If another process had rewritten the file from an older copy, the line
                // would still say 64, and the result would be CLEAR_ASSIGNMENT_NOT_FOUND, counted
                // as a failure.
                failures += clear_assignment("worktodo.txt", "", exps[i], 65, 66, 0) != 0;
            }
        } else {
            for (int a = 0; a < ADDS; ++a) {
                const size_t first = CLEARERS * LINES_EACH + 2 * a;
                test::write_whole_file("worktodo.add.part", "Factor=" + std::to_string(exps[first]) +
                                                                ",64,66\nFactor=" +
                                                                std::to_string(exps[first + 1]) + ",64,66\n");
                // The file is finished under another name first and then appears under its real
                // one in a single step, so no process can find half an add file. The merge that
                // follows has to use it up before the next round, because this rename would
                // replace it.
                rename("worktodo.add.part", "worktodo.add");
                failures += process_add_file("worktodo.txt") != 0;
            }
        }
        // _exit leaves without the test framework's clean-up and without flushing inherited
        // buffers; a plain return would carry on running tests in the child.
        _exit(failures);
    }
    for (pid_t child : children) {
        int raw = 0;
        waitpid(child, &raw, 0);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    }
    std::string added;
    // Only the added lines may be left, each once and in the order they were merged: a lost
    // removal, a lost addition or a repeated merge all change this text.
    for (size_t i = CLEARERS * LINES_EACH; i < exps.size(); ++i) added += "Factor=" + std::to_string(exps[i]) + ",64,66\n";
    EXPECT_EQ(test::read_whole_file("worktodo.txt"), added);
    EXPECT_FALSE(exists("worktodo.add"));
    EXPECT_TRUE(lock_files_in(".").empty());
}

// Whatever goes wrong, a child must neither hang nor fill the disk: it is stopped after a while
// and may not write more than a little.
void limit_child()
{
    // The default action of SIGALRM ends the process, so a child that blocks on a FIFO fails the
    // test's status check after 20 seconds instead of holding up the run.
    alarm(20);
    signal(SIGXFSZ, SIG_IGN);
    // One mebibyte for both the soft and the hard limit. An unprivileged process cannot raise the
    // hard limit again, so this must not be called in the test program itself. SIGXFSZ is ignored
    // above so that a write beyond the limit returns an error.
    const rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// An add file that would block (a FIFO), never end (a device) or append the work file to itself
// (a link of either kind) is refused once with a warning and left alone.
TEST(WorkFile, AddFileThatIsNotARegularFileOrIsTheWorkFileIsLeftAlone)
{
    struct row {
        const char* why;
        std::function<int()> make_add_file;
        mode_t type;  // what worktodo.add stays
        const char* warning;
    };
    // The hard link is a regular file like any other, so its type gives nothing away; it can only
    // be recognised as being the same file as the work file. The links to be kept are checked by
    // their own type, not by that of their target.
    const row rows[] = {
        {"symbolic link to the work file", [] { return symlink("worktodo.txt", "worktodo.add"); }, S_IFLNK,
         "WARNING: \"worktodo.add\" is the work file itself; it is left alone\n"},
        {"hard link to the work file", [] { return link("worktodo.txt", "worktodo.add"); }, S_IFREG,
         "WARNING: \"worktodo.add\" is the work file itself; it is left alone\n"},
        {"symbolic link to /dev/zero", [] { return symlink("/dev/zero", "worktodo.add"); }, S_IFLNK,
         "WARNING: \"worktodo.add\" is a device, not a regular file; it is left alone\n"},
        {"FIFO", [] { return mkfifo("worktodo.add", 0600); }, S_IFIFO,
         "WARNING: \"worktodo.add\" is a FIFO, not a regular file; it is left alone\n"},
    };
    const std::string work = "Factor=66362159,70,71\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        test::write_whole_file("worktodo.txt", work);
        ASSERT_EQ(r.make_add_file(), 0);
        int status = -1;
        const auto seen = test::run_in_child(
            [] {
                limit_child();
                // Four calls in one process come across the same add file, and the warning may
                // appear only for the first. The last one must still deliver the work file's own
                // assignment.
                const int first = add_file_exists("worktodo.txt");
                const int again = add_file_exists("worktodo.txt");
                const int merged = process_add_file("worktodo.txt");
                uint32_t exp = 0;
                int bit_min = 0;
                int bit_max = 0;
                char key[ASSIGNMENT_KEY_LEN];
                const int next = get_next_assignment("worktodo.txt", &exp, &bit_min, &bit_max, key, sizeof key);
                printf("exists %d %d, merged %d, next %d %u\n", first, again, merged, next, exp);
                return 0;
            },
            &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(seen.out, std::string(r.warning) + "exists 0 0, merged 0, next 0 66362159\n");
        EXPECT_EQ(seen.err, "");
        EXPECT_EQ(test::read_whole_file("worktodo.txt"), work);
        EXPECT_EQ(type_of("worktodo.add"), r.type);
        EXPECT_TRUE(lock_files_in(".").empty());
    }
}

// Only a regular file is read as work file; anything else is refused at once with its reason, and
// an add file beside it is not merged into it.
TEST(WorkFile, WorkFileThatCannotBeReadIsReportedWithoutWaiting)
{
    struct row {
        const char* why;
        std::function<int()> make_work_file;
        std::string message;  // the last line on standard error
        bool add_file;        // an add file waits beside the work file
    };
    // The messages name the file that a link leads to, not worktodo.txt. /proc/self/mem passes as
    // a regular file, so this row gets past the check of the type and fails only at the first
    // read.
    const row rows[] = {
        {"directory", [] { return mkdir("worktodo.txt", 0700); },
         "Cannot read worktodo.txt: it is a directory, not a regular file\n", true},
        {"FIFO", [] { return mkfifo("worktodo.txt", 0600); },
         "Cannot read worktodo.txt: it is a FIFO, not a regular file\n", true},
        {"symbolic link to /dev/zero", [] { return symlink("/dev/zero", "worktodo.txt"); },
         "Cannot read /dev/zero: it is a device, not a regular file\n", true},
        // Reading a process's memory at address 0 fails; nothing may be appended to it.
        {"read error", [] { return symlink("/proc/self/mem", "worktodo.txt"); },
         "Failed to read /proc/self/mem: Input/output error\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        test::scratch_directory dir;
        test::inside_directory inside(dir.path());
        ASSERT_EQ(r.make_work_file(), 0);
        if (r.add_file) test::write_whole_file("worktodo.add", "Factor=1000003,64,65\n");
        int status = -1;
        const auto seen = test::run_in_child(
            [] {
                limit_child();
                uint32_t exp = 0;
                int bit_min = 0;
                int bit_max = 0;
                char key[ASSIGNMENT_KEY_LEN];
                return get_next_assignment("worktodo.txt", &exp, &bit_min, &bit_max, key, sizeof key);
            },
            &status);
        EXPECT_EQ(status, WORKFILE_CANT_READ);
        // Has to stop the test when it fails: the subtraction in the next line is unsigned and
        // would wrap around for a shorter text.
        ASSERT_GE(seen.err.size(), r.message.size());
        // Only the end is compared, so other lines may come before the message.
        EXPECT_EQ(seen.err.substr(seen.err.size() - r.message.size()), r.message) << seen.err;
        // The add file must not even be announced, let alone used up: its lines would be lost in
        // something that cannot be read back.
        EXPECT_EQ(seen.out.find("Adding"), std::string::npos) << seen.out;
        if (r.add_file) {
            EXPECT_EQ(test::read_whole_file("worktodo.add"), "Factor=1000003,64,65\n");
        }
        EXPECT_TRUE(lock_files_in(".").empty());
    }
}

// A live tool that writes its own process id into the add file's lock, as some do, keeps the lock
// until it lets it go: the add file is merged only then, complete.
TEST(WorkFile, AddFileIsMergedOnlyAfterALiveToolReleasesItsLock)
{
    test::scratch_directory dir;
    test::inside_directory inside(dir.path());
    test::write_whole_file("worktodo.txt", "Factor=66362159,70,71\n");
    // While it holds the lock, the tool has written only the first of two lines. A merge that
    // ignored the lock, or took the process id in it as a sign that the lock was abandoned, would
    // miss 1000033 and then delete the add file.
    const pid_t tool = test::start_tool(
        [] {
            test::write_whole_file("worktodo.add.lck", std::to_string(getpid()) + "\n");
            test::write_whole_file("worktodo.add", "Factor=1000003,64,65\n");
        },
        [] {
            // The second line is written before the lock goes; in the opposite order the waiting
            // process could read the file while it is being written.
            test::write_whole_file("worktodo.add", "Factor=1000003,64,65\nFactor=1000033,64,65\n");
            unlink("worktodo.add.lck");
        });
    ASSERT_GT(tool, 0);
    assignment a{};
    char key[ASSIGNMENT_KEY_LEN];
    // Called directly and not through next_assignment, because the message about waiting goes to
    // standard error, which that helper does not keep.
    const auto seen = test::capture(
        [&] { a.result = get_next_assignment("worktodo.txt", &a.exp, &a.bit_min, &a.bit_max, key, sizeof key); });
    int status = -1;
    waitpid(tool, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(a.result, WORKFILE_OK);
    EXPECT_EQ(seen.err, "worktodo.add.lck already exists, waiting ...\n");
    EXPECT_EQ(test::read_whole_file("worktodo.txt"),
              "Factor=66362159,70,71\nFactor=1000003,64,65\nFactor=1000033,64,65\n");
    EXPECT_FALSE(exists("worktodo.add"));
    EXPECT_TRUE(lock_files_in(".").empty());
}

}  // namespace
