// Advisory lock files: a data file "x" is guarded by "x.lck", which only one process can create.
// Our own lock files hold a marker with the creator's process id and host name and stay held
// (hold_descriptor) while it holds them.  A lock file is removed as left behind only when it is
// certainly one of ours whose creator has ended: our marker (or the bare process id that earlier
// versions wrote) naming a process of this host, not held, and no process of that id alive.  Any
// other lock file, a live tool's among them, is waited for.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "common/params.h"
#include "files/files.h"

namespace {

// Longest data-file name that still leaves room for ".lck" in a lock name.
constexpr size_t MAX_LOCKED_NAME = FILE_NAME_CHARS;
constexpr size_t LOCK_NAME_SIZE = 256;
static_assert(LOCK_NAME_SIZE > MAX_LOCKED_NAME + sizeof ".lck" - 1, "every name it takes gets its lock name");
// The wait between attempts grows by one millisecond per attempt up to this.
constexpr int MAX_LOCK_WAIT_MS = 1000;

struct lock_entry {
    int lock_fd;  // negative when the lock file could not be created
    FILE* stream;
    bool writable;
    char lock_name[LOCK_NAME_SIZE];
};

std::array<lock_entry, MAX_LOCKED_FILES> lock_table;
int locked_count = 0;

bool mode_writes(const char* mode)
{
    return std::strpbrk(mode, "wa+") != nullptr;
}

constexpr char LOCK_MARKER[] = "quelto ";
// Room for the marker, a process id, a host name and the line end.
constexpr size_t LOCK_TEXT_SIZE = 128;

// Marks a lock file just created as held by this process: locked, then "quelto <pid> <host>",
// synced so that a lock file left behind by a power loss is not found empty.  A waiter that checks
// it in between finds it empty and leaves it alone.  Where locks are not supported the file stays
// empty and is treated like another tool's.
void mark_as_held(int fd)
{
    if (hold_descriptor(fd, true) != 0) return;
    char text[LOCK_TEXT_SIZE];
    const int length = snprintf(text, sizeof text, "%s%ld %s\n", LOCK_MARKER, current_process_id(),
                                host_name().c_str());
    if (length > 0 && static_cast<size_t>(length) < sizeof text && write_all(fd, text, static_cast<size_t>(length)))
        sync_descriptor(fd);
}

// The process id of a lock file of ours created on this host: "quelto <pid> <host>\n", or the bare
// "<pid>\n" of earlier versions; 0 for any other content.
long our_creator(std::string_view text)
{
    bool marked = false;
    if (text.substr(0, sizeof LOCK_MARKER - 1) == LOCK_MARKER) {
        text.remove_prefix(sizeof LOCK_MARKER - 1);
        marked = true;
    }
    long pid = 0;
    size_t digits = 0;
    while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9')
        pid = pid * 10 + (text[digits++] - '0');
    if (digits == 0 || pid <= 0) return 0;
    text.remove_prefix(digits);
    if (marked) {
        if (text.empty() || text[0] != ' ') return 0;
        text.remove_prefix(1);
        // A process of another host cannot be looked up from here.
        if (text != host_name() + "\n") return 0;
    } else if (text != "\n") {
        return 0;
    }
    return pid;
}

// Our own id in a lock file we do not hold comes from an earlier process that had it (a restarted
// container).
bool creator_has_ended(long pid)
{
    return pid == current_process_id() || process_has_ended(pid);
}

// Removes the lock file when its creator died holding it; true when it did.
bool remove_if_left_behind(const char* lock_name)
{
    const int fd = open_for_reading(lock_name);
    if (fd < 0) return false;
    bool removed = false;
    if (hold_descriptor(fd, false) == 0) {
        char text[LOCK_TEXT_SIZE];
        const int64_t length = read_descriptor(fd, text, sizeof text);
        const long pid = length > 0 ? our_creator(std::string_view(text, static_cast<size_t>(length))) : 0;
        file_status held{};
        file_status named{};
        // Holding the lock keeps every other waiter from removing it at the same time; the name
        // must still lead to this file, not to a new lock file created since.
        if (pid > 0 && creator_has_ended(pid) && status_of_descriptor(fd, &held) &&
            status_of_name(lock_name, &named) && same_identity(held, named) && delete_file(lock_name) == 0) {
            fprintf(stderr, "%.250s was left behind by process %ld, which has ended; removed it\n", lock_name, pid);
            removed = true;
        }
    }
    close_descriptor(fd);
    return removed;
}

constexpr int LOCK_UNAVAILABLE = -1;
constexpr int LOCK_WAIT_STOPPED = -2;

// Creates the lock file, waiting for as long as another process holds it, or until a stop request
// when stop_requests is given.  Returns the descriptor, LOCK_UNAVAILABLE when the lock file cannot
// be created at all, or LOCK_WAIT_STOPPED.
int acquire_lock_file(const char* lock_name, bool* waited, const volatile sig_atomic_t* stop_requests)
{
    int wait_ms = 0;
    for (;;) {
        const int fd = create_exclusive(lock_name);
        if (fd >= 0) {
            mark_as_held(fd);
            return fd;
        }
        if (errno != EEXIST) {
            perror("Cannot open lockfile");
            return LOCK_UNAVAILABLE;
        }
        if (remove_if_left_behind(lock_name)) continue;
        if (stop_requests != nullptr && *stop_requests != 0) return LOCK_WAIT_STOPPED;
        if (wait_ms == 0) fprintf(stderr, "%.250s already exists, waiting ...\n", lock_name);
        if (wait_ms < MAX_LOCK_WAIT_MS) ++wait_ms;
        *waited = true;
        sleep_milliseconds(static_cast<uint32_t>(wait_ms));
    }
}

// The name goes before the lock does: a waiter must never find our lock file not held.
void release_lock_file(const lock_entry& entry)
{
    if (entry.lock_fd < 0) return;
    if (delete_file(entry.lock_name) != 0) perror("Failed to delete lockfile");
    if (close_descriptor(entry.lock_fd) != 0) perror("Failed to close lockfile");
}

// The table stays packed and in order.
void remove_row(int row)
{
    for (int later = row + 1; later < locked_count; ++later) lock_table[later - 1] = lock_table[later];
    --locked_count;
}

}  // namespace

int flush_to_disk(FILE* stream)
{
    if (fflush(stream) != 0) return -1;
    // An earlier write of this stream failed, so what reached the file is incomplete.
    if (ferror(stream)) {
        errno = EIO;
        return -1;
    }
    return sync_descriptor(fileno(stream));
}

int append_durably(FILE* stream, const char* bytes, size_t count)
{
    const int fd = fileno(stream);
    file_status before;
    if (fflush(stream) != 0 || !status_of_descriptor(fd, &before)) return -1;
    if (write_all(fd, bytes, count) && flush_to_disk(stream) == 0) return 0;
    const int write_error = errno;
    cut_back(stream, before.size);
    errno = write_error;
    return -1;
}

void cut_back(FILE* stream, int64_t old_size)
{
    if (truncate_descriptor(fileno(stream), old_size) == 0) sync_descriptor(fileno(stream));
}

bool read_whole_line(FILE* stream, std::string* line)
{
    line->clear();
    int c;
    while ((c = getc(stream)) != EOF) {
        line->push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line->empty();
}

FILE* fopen_and_lock(const char* name, const char* mode, const volatile sig_atomic_t* stop_requests)
{
    if (std::strlen(name) > MAX_LOCKED_NAME) {
        fprintf(stderr, "Cannot open %.250s: Name too long.\n", name);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (locked_count >= MAX_LOCKED_FILES) {
        fprintf(stderr, "Cannot open %.250s: Too many locked files.\n", name);
        errno = EMFILE;
        return nullptr;
    }
    lock_entry& entry = lock_table[locked_count];
    snprintf(entry.lock_name, sizeof entry.lock_name, "%.250s.lck", name);

    bool waited = false;
    entry.lock_fd = acquire_lock_file(entry.lock_name, &waited, stop_requests);
    if (entry.lock_fd == LOCK_WAIT_STOPPED) {
        errno = EINTR;
        return nullptr;
    }
    if (entry.lock_fd >= 0 && waited) printf("Locked %.250s\n", name);

    entry.stream = open_stream(name, mode);
    if (entry.stream == nullptr) {
        const int open_error = errno;
        release_lock_file(entry);
        errno = open_error;
        return nullptr;
    }
    entry.writable = mode_writes(mode);
    ++locked_count;
    return entry.stream;
}

int fclose_keeping_lock(FILE* stream)
{
    int row = 0;
    while (row < locked_count && lock_table[row].stream != stream) ++row;
    if (stream == nullptr || row == locked_count) return unlock_and_fclose(stream);
    lock_table[row].stream = nullptr;
    return fclose(stream);
}

void unlock_file(const char* name)
{
    char lock_name[LOCK_NAME_SIZE];
    snprintf(lock_name, sizeof lock_name, "%.250s.lck", name);
    int row = 0;
    while (row < locked_count &&
           (lock_table[row].stream != nullptr || std::strcmp(lock_table[row].lock_name, lock_name) != 0))
        ++row;
    if (row == locked_count) return;
    release_lock_file(lock_table[row]);
    remove_row(row);
}

int unlock_and_fclose(FILE* stream)
{
    if (stream == nullptr) return -1;
    int row = 0;
    while (row < locked_count && lock_table[row].stream != stream) ++row;
    if (row == locked_count) {
        fprintf(stderr, "File was not locked!\n");
        return fclose(stream);
    }
    const lock_entry& entry = lock_table[row];

    // A record counts as written only once it is on disk, and before the next process may read it.
    int result = 0;
    if (entry.writable) {
        const std::string data_name(entry.lock_name, std::strlen(entry.lock_name) - 4);
        if (flush_to_disk(stream) != 0 || sync_directory_of(data_name.c_str()) != 0) {
            fprintf(stderr, "Failed to write %.250s: %s\n", data_name.c_str(), std::strerror(errno));
            result = EOF;
        }
    }
    if (fclose(stream) != 0) result = EOF;
    release_lock_file(entry);

    remove_row(row);
    return result;
}
