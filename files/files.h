// Work and state files: configuration, work file with its add file, lock files, checkpoints.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

struct program_state;
struct settings;

// Reads every setting into config and prints the "Runtime options" block; the state's status
// fields follow the PrintFormat read.  0, or 1 when a file name was refused as too long for its
// field (the error stands in place of its echo line).
int read_config(settings* config, program_state* state);
// The SievePrimesMax read_config takes from the file, with SievePrimesMin at sieve_primes_min, before
// SievePrimesAdjust=0 ties the run's maximum to SievePrimes: no SievePrimes above it is kept as written.
int accepted_sieve_primes_max(const char* inifile, uint32_t sieve_primes_min);

// Result codes of the work-file operations.
enum workfile_result : int {
    WORKFILE_OK = 0,
    WORKFILE_CANT_OPEN = 1,
    WORKFILE_NO_VALID_ASSIGNMENT = 2,
    CLEAR_CANT_OPEN_WORKFILE = 3,
    CLEAR_CANT_OPEN_TEMP = 4,
    CLEAR_ASSIGNMENT_NOT_FOUND = 5,
    CLEAR_CANT_RENAME = 6,
    // The work file exists but cannot be read: not a regular file, no permission, a read error.
    WORKFILE_CANT_READ = 7,
};

// A work file that is a symbolic link is read, locked and rewritten as the file it leads to, and
// only a regular file is read as work file or add file (a FIFO, a device or the work file itself
// as its own add file is refused with a message and left alone).
// The key of the line found is copied to key (cut to key_size - 1 characters), "" without one.
int get_next_assignment(const char* workfile, uint32_t* exp, int* bit_min, int* bit_max, char* key, size_t key_size);
// The ranges of the work file's valid lines, in their order, found without a message (none when
// the file cannot be read): the work that is left.
struct work_range {
    uint32_t exp;
    int bit_min;
    int bit_max;
};
std::vector<work_range> work_file_ranges(const char* workfile);
// Finds the first line of the numbers with that key ("" for a line without one): bit_min_new 0
// removes it, a value above 0 rewrites it to start at that bit level.  Every other line stays.
int clear_assignment(const char* workfile, const char* key, uint32_t exp, int bit_min, int bit_max, int bit_min_new);
// 1 valid, 0 invalid (the reason has been printed).
int valid_assignment(uint32_t exp, int bit_min, int bit_max);
int isprime(uint32_t n);
int process_add_file(const char* workfile);
// "dir/worktodo.txt" and "x" give "dir/x"; a name without a directory gives "x".
std::string beside(const std::string& path, std::string_view name);
// The file a name stands for, symbolic links followed, so that a file replaced by a rename keeps
// every link to it a link.
std::string link_target(const char* name);
int add_file_exists(const char* workfile);

// Every open of the work file, its companions and the results file goes through these.  Opening
// never blocks, not even on a FIFO.  At most MAX_LOCKED_FILES streams are held at once.  Closing a
// stream opened for writing makes its data durable first; a non-zero result means the data may
// not have reached the disk.
constexpr int MAX_LOCKED_FILES = 5;
// With stop_requests, the wait for another process's lock ends at the first stop request: no
// stream then, with errno EINTR.  Without it the wait lasts until the lock goes.
FILE* fopen_and_lock(const char* name, const char* mode, const volatile sig_atomic_t* stop_requests = nullptr);
int unlock_and_fclose(FILE* stream);
// Closes the stream of a file opened for reading by fopen_and_lock and keeps its lock file: the
// file can then be replaced by name, which Windows refuses for a file that is open, while other
// processes still wait for it.  unlock_file (the name it was opened with) releases the lock.
int fclose_keeping_lock(FILE* stream);
void unlock_file(const char* name);
// Writes out the stream's buffer and makes its data durable: 0, or -1 with errno set.
int flush_to_disk(FILE* stream);

// The next line of the stream with its line end, if it has one, any bytes included; false at the
// end of the stream.
bool read_whole_line(FILE* stream, std::string* line);
// Appends the bytes at the end of a stream opened under its lock for appending, through its
// descriptor, and makes them durable.  When that fails (a full disk) the file is cut back to its
// length before, so that no part of them stays behind: 0, or -1 with errno set.
int append_durably(FILE* stream, const char* bytes, size_t count);
// Cuts the file of the stream back to old_size and makes that durable: the undoing of an append.
void cut_back(FILE* stream, int64_t old_size);

// "a directory", "a FIFO", ... for messages.
const char* kind_text(file_kind kind);

// U+FEFF in UTF-8, which some editors put before the first line.
constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";
// Passes over a UTF-8 byte-order mark at the start of a stream opened for reading, as editors on
// Windows write one; true when there was one.
bool skip_byte_order_mark(FILE* stream);
// The two names the add file of a work file may have, in the order they are looked for.
void add_file_names(const char* workfile, std::string* add, std::string* add_txt);

// What a checkpoint holds beyond the last finished class and the number of factors found.
enum checkpoint_progress : int {
    CHECKPOINT_UNDER_WAY = 0,  // the classes up to the last finished one are done
    CHECKPOINT_FINISHED = 1,   // the range is done; its range line and JSON record are still to be written
    CHECKPOINT_REPORTED = 2,   // the range is done and its records are written
};
struct checkpoint_details {
    checkpoint_progress progress = CHECKPOINT_UNDER_WAY;
    // The decimal factors found so far, separated by commas.
    std::string factor_list;
    // Read only: false for a checkpoint of an earlier version, which holds neither list nor progress.
    bool lists_factors = true;
};
void checkpoint_write(uint32_t exp, int bit_min, int bit_max, int cur_class, int factors,
                      const checkpoint_details& details = {});
// 1 when a valid checkpoint was loaded into cur_class, factors and details (when given), else 0.
int checkpoint_read(uint32_t exp, int bit_min, int bit_max, int* cur_class, int* factors,
                    checkpoint_details* details = nullptr);
void checkpoint_delete(uint32_t exp);
uint32_t checkpoint_checksum(const char* bytes, unsigned count);

// Rewriting settings of the ini file in place (ini_update.cpp).  One integer setting:
struct ini_setting {
    const char* key;
    int value;
};
// The text with each key's value replaced where read_config takes it from, the first line that
// sets the key to a number, or "Key=value" appended when no line does; every other byte stays.
std::string ini_text_with(const std::string& text, const ini_setting* settings, size_t count);
// The value read_config reads for the key from the text: true with it in value.
bool ini_value_in(const std::string& text, const char* key, int* value);
// 0 when the ini file can be rewritten (a regular file we may write, or missing in a directory we
// may write), 1 after a message.
int ini_file_writable(const char* inifile);
// Writes the settings into the ini file under its lock through a temporary file beside it, flushed
// to disk and renamed over it; a missing file is made from the shipped one.  0, or 1 after a
// message with the file left as it was, or INI_WRITE_STOPPED, without a message, when a stop request
// came while it waited for the lock.
constexpr int INI_WRITE_STOPPED = 2;
int write_ini_settings(const char* inifile, const ini_setting* settings, size_t count,
                       const volatile sig_atomic_t* stop_requests = nullptr);
// The ini file the program ships with, built in.
extern const char shipped_ini_text[];
