// The work file: a queue of "Factor=" lines, its add file, and the rewrite after each finished range.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "files/files.h"
#include "platform/app_host.h"
#include "opencl/opencl.h"

namespace {

// A line of this many characters or more is never read as an assignment.
constexpr int MAX_LINE_CHARS = 100;
// Written beside the work file, so that the rename that replaces it stays within one directory.
constexpr char TEMP_WORKFILE[] = "__worktodo__.tmp";
constexpr char LINE_HEAD[] = "Factor=";
constexpr size_t LINE_HEAD_CHARS = sizeof LINE_HEAD - 1;
// The part of the work-file name from which the add-file name is built.
constexpr size_t ADD_FILE_BASE_CHARS = 245;
constexpr size_t ADD_FILE_PIECE = 100;
constexpr size_t NUMBERS_TEXT_SIZE = 40;
// k_max must stay below 2^63.9; the bound is the single-precision value nearest to 63.9.
constexpr double K_MAX_LOG2_LIMIT = 63.9f;
// As many symbolic links in a row as the system itself follows.
constexpr int MAX_LINK_HOPS = 40;

// Once merging has failed, the add file is left alone for the rest of the process.
bool add_file_disabled = false;
// Add files already reported as refused, by their identity, so that the check after every class
// does not repeat the warning.
std::set<std::pair<uint64_t, uint64_t>> refused_add_files;

struct work_line {
    char text[MAX_LINE_CHARS + 1];
    int length;
    bool too_long;  // MAX_LINE_CHARS characters were read, the rest of the line is still unread
    bool had_line_end;
    // The line end written back when the line is copied: a file edited on Windows keeps its "\r\n".
    const char* line_end;
};

// Reads the next line without its line end ("\n" or "\r\n"); false at the end of the file.
bool read_line(FILE* in, work_line* line)
{
    line->length = 0;
    line->too_long = false;
    line->had_line_end = false;
    line->line_end = "\n";
    int c = 0;
    while (line->length < MAX_LINE_CHARS && (c = getc(in)) != EOF) {
        if (c == '\r') {
            const int next = getc(in);
            if (next == '\n') {
                c = '\n';
                line->line_end = "\r\n";
            } else if (next != EOF) {
                ungetc(next, in);
            }
        }
        if (c == '\n') {
            line->had_line_end = true;
            break;
        }
        line->text[line->length++] = static_cast<char>(c);
    }
    line->text[line->length] = '\0';
    line->too_long = line->length == MAX_LINE_CHARS;
    return line->length > 0 || line->had_line_end;
}

// Passes over the unread rest of a long line, up to and including its line end.
void skip_rest_of_line(FILE* in, FILE* copy_to)
{
    int c;
    while ((c = getc(in)) != EOF) {
        if (copy_to != nullptr) putc(c, copy_to);
        if (c == '\n') break;
    }
}

bool has_line_head(const work_line& line)
{
    return strncasecmp(line.text, LINE_HEAD, LINE_HEAD_CHARS) == 0;
}

// The numbers of "Factor=[key,]66362159,70,71": they follow the first "=" when the line holds
// two commas and the first "," when it holds three (the key).  Null for any other count.
const char* numbers_of(const work_line& line)
{
    const std::string_view text(line.text, line.length);
    const auto commas = std::count(text.begin(), text.end(), ',');
    if (commas == 2) return line.text + text.find('=') + 1;
    if (commas == 3) return line.text + text.find(',') + 1;
    return nullptr;
}

// The assignment key of a valid line: the text between "Factor=" and the numbers, without the
// comma that ends it; empty for a line without key.
std::string_view key_of(const work_line& line)
{
    const char* numbers = numbers_of(line);
    const char* key = line.text + LINE_HEAD_CHARS;
    return numbers > key ? std::string_view(key, numbers - 1 - key) : std::string_view();
}

std::string_view rest_of_line(const work_line& line, const char* from)
{
    return std::string_view(from, line.text + line.length - from);
}

void print_numbers(char (&out)[NUMBERS_TEXT_SIZE], uint32_t exp, int bit_min, int bit_max)
{
    snprintf(out, sizeof out, "%u,%d,%d", exp, bit_min, bit_max);
}

// Reads "Factor=[key,]66362159,70,71"; the reason for rejecting the line, or null.
const char* parse_assignment(const work_line& line, uint32_t* exp, int* bit_min, int* bit_max)
{
    if (!has_line_head(line)) return "doesn't begin with Factor=\n";
    const char* numbers = numbers_of(line);
    if (numbers == nullptr) return "invalid format\n";
    unsigned long values[3];
    const char* next = numbers;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        values[i] = strtoul(next, &end, 10);
        if (end == next || (i < 2 && *end != ',')) return "invalid format\n";
        next = end + 1;
    }
    *exp = static_cast<uint32_t>(values[0]);
    *bit_min = static_cast<int>(static_cast<uint32_t>(values[1]));
    *bit_max = static_cast<int>(static_cast<uint32_t>(values[2]));
    char printed[NUMBERS_TEXT_SIZE];
    print_numbers(printed, *exp, *bit_min, *bit_max);
    if (rest_of_line(line, numbers) != printed) return "invalid data\n";
    return nullptr;
}

}  // namespace

// "dir/worktodo.txt" and "x" give "dir/x"; a name without a directory gives "x".
std::string beside(const std::string& path, std::string_view name)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(name) : path.substr(0, slash + 1).append(name);
}

// The file a work-file name stands for: symbolic links are followed to the file they lead to, so
// that this file is locked and replaced while every link to it stays a link.
std::string link_target(const char* name)
{
    std::string path = name;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        const std::string text = symbolic_link_target(path.c_str());
        if (text.empty()) break;
        path = text[0] == '/' ? text : beside(path, text);
    }
    return path;
}

namespace {

// Opens the work file under its lock.  Only a regular file is read as work file: a FIFO would
// block the program and a device would never end.  Says why it cannot be used, unless it does not
// exist; errno is ENOENT then.
FILE* open_work_file(const std::string& name, const char* mode)
{
    FILE* file = fopen_and_lock(name.c_str(), mode);
    if (file == nullptr) {
        const int open_error = errno;
        if (open_error != ENOENT) fprintf(stderr, "Cannot open %s: %s\n", name.c_str(), std::strerror(open_error));
        errno = open_error;
        return nullptr;
    }
    file_status opened;
    if (!status_of_descriptor(fileno(file), &opened)) {
        fprintf(stderr, "Cannot read %s: %s\n", name.c_str(), std::strerror(errno));
    } else if (opened.kind != FILE_REGULAR) {
        fprintf(stderr, "Cannot read %s: it is %s, not a regular file\n", name.c_str(), kind_text(opened.kind));
    } else {
        return file;
    }
    unlock_and_fclose(file);
    errno = EINVAL;
    return nullptr;
}

// An add file is merged only when it is a regular file and not the work file itself (the same
// device and inode, whatever link leads there), which would be appended to itself until the disk
// is full.  A refused add file is reported once and left alone.
bool add_file_usable(const char* add_name, const file_status& add, const file_status* work)
{
    const bool regular = add.kind == FILE_REGULAR;
    const bool is_work_file = work != nullptr && same_identity(add, *work);
    if (regular && !is_work_file) return true;
    if (refused_add_files.insert({add.volume, add.index}).second) {
        if (!regular) {
            printf("WARNING: \"%s\" is %s, not a regular file; it is left alone\n", add_name, kind_text(add.kind));
        } else {
            printf("WARNING: \"%s\" is the work file itself; it is left alone\n", add_name);
        }
    }
    return false;
}

// A candidate is opened without blocking, looked at and closed again.
bool add_file_present(const std::string& add_name, const file_status* work)
{
    const int fd = open_for_reading(add_name.c_str());
    if (fd < 0) return false;
    file_status add;
    const bool looked_at = status_of_descriptor(fd, &add);
    close_descriptor(fd);
    return looked_at && add_file_usable(add_name.c_str(), add, work);
}

// "worktodo.txt" has the add file "worktodo.add", or else "worktodo.add.txt".
bool find_add_file(const char* workfile, std::string* add_name)
{
    std::string names[2];
    add_file_names(workfile, &names[0], &names[1]);
    file_status work;
    const bool work_exists = status_of_name(workfile, &work);
    for (const std::string& name : names) {
        // A work file named like its own add file would wait for its own lock when merged.
        if (name != workfile && add_file_present(name, work_exists ? &work : nullptr)) {
            *add_name = name;
            return true;
        }
    }
    return false;
}

// Appends the add file, without a byte-order mark at its start, to the work file in one durable
// append, which a failure takes back whole: a later merge of the same add file neither duplicates
// lines nor leaves a cut one.
bool append_add_file(FILE* work, FILE* add)
{
    const int work_fd = fileno(work);
    file_status work_status;
    if (!status_of_descriptor(work_fd, &work_status)) return false;
    char last = '\n';
    if (work_status.size > 0 && !read_byte_at(work_fd, work_status.size - 1, &last)) return false;
    // Lines appended to a last line without line end would merge with it into one bad line.
    std::string text = last != '\n' ? "\n" : "";
    skip_byte_order_mark(add);
    char piece[ADD_FILE_PIECE];
    size_t count;
    while ((count = fread(piece, 1, sizeof piece, add)) > 0) text.append(piece, count);
    return !ferror(add) && append_durably(work, text.data(), text.size()) == 0;
}

int64_t size_of(FILE* file)
{
    file_status status;
    return status_of_descriptor(fileno(file), &status) ? status.size : 0;
}

}  // namespace

int isprime(uint32_t n)
{
    if (n < 2) return 0;
    if (n % 2 == 0) return n == 2;
    for (uint64_t d = 3; d * d <= n; d += 2) {
        if (n % d == 0) return 0;
    }
    return 1;
}

namespace {

// Why the numbers of an assignment are refused, or null when they are valid.
const char* assignment_problem(uint32_t exp, int bit_min, int bit_max)
{
    const char* problem = nullptr;
    if (exp < 1000000) problem = "WARNING: exponents < 1000000 are not supported!\n";
    else if (!isprime(exp)) problem = "WARNING: exponent is not prime!\n";
    else if (bit_min < 1) problem = "WARNING: bit_min < 1 doesn't make sense!\n";
    else if (bit_min > 94) problem = "WARNING: bit_min > 94 is not supported!\n";
    else if (bit_min >= bit_max) problem = "WARNING: bit_min >= bit_max doesn't make sense!\n";
    else if (bit_max > 95) problem = "WARNING: bit_max > 95 is not supported!\n";
    else if ((bit_max - 1) - std::log(static_cast<double>(exp)) / std::log(2.0) > K_MAX_LOG2_LIMIT)
        problem = "WARNING: k_max > 2^63.9 is not supported!\n";
    return problem;
}

}  // namespace

int valid_assignment(uint32_t exp, int bit_min, int bit_max)
{
    const char* problem = assignment_problem(exp, bit_min, bit_max);
    if (problem == nullptr) return 1;
    printf("%s", problem);
    printf("         Ignoring TF M%u from 2^%d to 2^%d!\n", exp, bit_min, bit_max);
    return 0;
}

int get_next_assignment(const char* workfile, uint32_t* exp, int* bit_min, int* bit_max, char* key, size_t key_size)
{
    process_add_file(workfile);
    const std::string work_name = link_target(workfile);
    FILE* in = open_work_file(work_name, "r");
    if (in == nullptr) return errno == ENOENT ? WORKFILE_CANT_OPEN : WORKFILE_CANT_READ;
    skip_byte_order_mark(in);
    work_line line;
    int line_number = 0;
    while (read_line(in, &line)) {
        ++line_number;
        uint32_t line_exp = 0;
        int line_min = 0;
        int line_max = 0;
        const char* reason = nullptr;
        if (line.too_long) {
            skip_rest_of_line(in, nullptr);
            reason = "line is too long\n";
        } else {
            reason = parse_assignment(line, &line_exp, &line_min, &line_max);
        }
        if (reason != nullptr) {
            printf("WARNING: ignoring line %d in \"%s\"! Reason: %s", line_number, workfile, reason);
            continue;
        }
        if (!valid_assignment(line_exp, line_min, line_max)) continue;
        // A range no kernel can run would stop every start at this line and keep the rest waiting.
        if (line_max > KERNEL_BIT_LIMIT) {
            printf("WARNING: ignoring line %d in \"%s\"! Reason: bit_max > %d is not supported, no kernel reaches "
                   "beyond 2^%d\n",
                   line_number, workfile, KERNEL_BIT_LIMIT, KERNEL_BIT_LIMIT);
            continue;
        }
        unlock_and_fclose(in);
        *exp = line_exp;
        *bit_min = line_min;
        *bit_max = line_max;
        const std::string_view line_key = key_of(line);
        snprintf(key, key_size, "%.*s", static_cast<int>(line_key.size()), line_key.data());
        return WORKFILE_OK;
    }
    // A read error cuts the file short: the lines after it are unknown, not invalid.
    const int read_error = ferror(in) ? errno : 0;
    unlock_and_fclose(in);
    if (read_error != 0) {
        fprintf(stderr, "Failed to read %s: %s\n", work_name.c_str(), std::strerror(read_error));
        return WORKFILE_CANT_READ;
    }
    return WORKFILE_NO_VALID_ASSIGNMENT;
}

std::vector<work_range> work_file_ranges(const char* workfile)
{
    std::vector<work_range> ranges;
    FILE* in = open_work_file(link_target(workfile), "r");
    if (in == nullptr) return ranges;
    skip_byte_order_mark(in);
    work_line line;
    while (read_line(in, &line)) {
        work_range range{};
        if (line.too_long) {
            skip_rest_of_line(in, nullptr);
            continue;
        }
        if (parse_assignment(line, &range.exp, &range.bit_min, &range.bit_max) != nullptr) continue;
        if (assignment_problem(range.exp, range.bit_min, range.bit_max) != nullptr) continue;
        if (range.bit_max <= KERNEL_BIT_LIMIT) ranges.push_back(range);
    }
    unlock_and_fclose(in);
    return ranges;
}

int clear_assignment(const char* workfile, const char* key, uint32_t exp, int bit_min, int bit_max, int bit_min_new)
{
    const std::string work_name = link_target(workfile);
    const std::string temp_name = beside(work_name, TEMP_WORKFILE);
    FILE* in = open_work_file(work_name, "r");
    if (in == nullptr) return CLEAR_CANT_OPEN_WORKFILE;
    FILE* out = fopen_and_lock(temp_name.c_str(), "w");
    if (out == nullptr) {
        fprintf(stderr, "Failed to create %s: %s\n", temp_name.c_str(), std::strerror(errno));
        unlock_and_fclose(in);
        return CLEAR_CANT_OPEN_TEMP;
    }
    char wanted[NUMBERS_TEXT_SIZE];
    print_numbers(wanted, exp, bit_min, bit_max);
    // The mark stays at the start of the file, where the editor that wrote it expects it.
    if (skip_byte_order_mark(in)) fputs(BYTE_ORDER_MARK, out);
    int result = CLEAR_ASSIGNMENT_NOT_FOUND;
    work_line line;
    while (read_line(in, &line)) {
        if (line.too_long) {
            fwrite(line.text, 1, line.length, out);
            skip_rest_of_line(in, out);
            continue;
        }
        const char* numbers = has_line_head(line) ? numbers_of(line) : nullptr;
        // Another line of the same numbers is another assignment (or the same one given twice),
        // which has not been worked on yet.
        if (result != WORKFILE_OK && numbers != nullptr && rest_of_line(line, numbers) == wanted &&
            key_of(line) == key) {
            result = WORKFILE_OK;
            if (bit_min_new > 0) {
                fwrite(line.text, 1, numbers - line.text, out);
                fprintf(out, "%u,%d,%d%s", exp, bit_min_new, bit_max, line.line_end);
            }
            continue;
        }
        fwrite(line.text, 1, line.length, out);
        fputs(line.line_end, out);
    }

    // Until the rename the old work file is complete, and both files stay locked until then: no
    // other process reads or rewrites the work file in between, and no process with another work
    // file in this directory truncates the temporary file before it has been renamed.
    int failure = WORKFILE_OK;
    if (ferror(in)) {
        fprintf(stderr, "Failed to read %s: %s\n", work_name.c_str(), std::strerror(errno));
        failure = CLEAR_CANT_OPEN_WORKFILE;
    }
    int write_errno = 0;
    if (failure == WORKFILE_OK && flush_to_disk(out) != 0) {
        write_errno = errno;
        clearerr(out);
        failure = CLEAR_CANT_OPEN_TEMP;
    }
    if (failure == WORKFILE_OK) {
        // Windows replaces no file that is open: the old work file is closed first, still locked.
        fclose_keeping_lock(in);
        in = nullptr;
        if (replace_file(temp_name.c_str(), work_name.c_str()) != 0) {
            fprintf(stderr, "Failed to rename %s to %s: %s\n", temp_name.c_str(), work_name.c_str(),
                    std::strerror(errno));
            failure = CLEAR_CANT_RENAME;
        }
    }
    if (failure != WORKFILE_OK) {
        delete_file(temp_name.c_str());
        // The temporary file is gone; closing it only releases its lock, unless the stream still
        // held unwritten data, whose failure closing then names itself.
        if (unlock_and_fclose(out) == 0 && write_errno != 0)
            fprintf(stderr, "Failed to write %s: %s\n", temp_name.c_str(), std::strerror(write_errno));
        if (in != nullptr) unlock_and_fclose(in);
        else unlock_file(work_name.c_str());
        return failure;
    }
    // The new work file is on disk already; closing the renamed stream only releases its lock.
    unlock_and_fclose(out);
    sync_directory_of(work_name.c_str());
    unlock_file(work_name.c_str());
    return result;
}

int process_add_file(const char* workfile)
{
    if (add_file_disabled) return 1;
    std::string add_name;
    if (!find_add_file(workfile, &add_name)) return 0;
    FILE* work = open_work_file(link_target(workfile), "a+");
    if (work == nullptr) return 1;
    FILE* add = fopen_and_lock(add_name.c_str(), "r");
    // What was found may have been replaced since; only the opened files count.
    file_status work_status;
    file_status add_status;
    if (add == nullptr || !status_of_descriptor(fileno(work), &work_status) ||
        !status_of_descriptor(fileno(add), &add_status) ||
        !add_file_usable(add_name.c_str(), add_status, &work_status)) {
        unlock_and_fclose(add);
        unlock_and_fclose(work);
        return 1;
    }
    printf("\nAdding \"%s\" to \"%s\".\n", add_name.c_str(), workfile);

    const int64_t old_size = size_of(work);
    int result = 0;
    if (!append_add_file(work, add)) {
        fprintf(stderr, "Error %d appending \"%s\" to \"%s\"\n", errno, add_name.c_str(), workfile);
        add_file_disabled = true;
        result = 1;
    } else if (delete_file(add_name.c_str()) != 0) {
        // With the add file kept, its lines must not stay in the work file as well.
        perror("Failed to delete add_file");
        cut_back(work, old_size);
        add_file_disabled = true;
        result = 1;
    } else {
        sync_directory_of(add_name.c_str());
    }
    // The add file is deleted while it is still locked, so that lines a tool adds under the lock
    // after the copy are not deleted with it.
    unlock_and_fclose(add);
    unlock_and_fclose(work);
    return result;
}

int add_file_exists(const char* workfile)
{
    if (add_file_disabled) return 0;
    std::string add_name;
    return find_add_file(workfile, &add_name) ? 1 : 0;
}

const char* kind_text(file_kind kind)
{
    switch (kind) {
    case FILE_REGULAR:
        return "a regular file";
    case FILE_DIRECTORY:
        return "a directory";
    case FILE_FIFO:
        return "a FIFO";
    case FILE_DEVICE:
        return "a device";
    case FILE_SOCKET:
        return "a socket";
    case FILE_SPECIAL:
        break;
    }
    return "a special file";
}

void add_file_names(const char* workfile, std::string* add, std::string* add_txt)
{
    const std::string_view base(workfile, strnlen(workfile, ADD_FILE_BASE_CHARS));
    const size_t dot = base.rfind('.');
    const std::string stem(base.substr(0, dot == std::string_view::npos ? base.size() : dot));
    *add = app_file_name((stem + ".add").c_str());
    *add_txt = app_file_name((stem + ".add.txt").c_str());
}

bool skip_byte_order_mark(FILE* stream)
{
    constexpr size_t MARK_BYTES = sizeof BYTE_ORDER_MARK - 1;
    const long start = ftell(stream);
    char head[MARK_BYTES];
    if (fread(head, 1, MARK_BYTES, stream) == MARK_BYTES && memcmp(head, BYTE_ORDER_MARK, MARK_BYTES) == 0) return true;
    clearerr(stream);
    fseek(stream, start, SEEK_SET);
    return false;
}
