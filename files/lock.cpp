// Advisory lock files: a data file "x" is guarded by "x.lck", which only one process can create.
// Our own lock files hold a marker with the creator's process id and host name and stay flock()ed
// while it holds them.  A lock file is removed as left behind only when it is certainly one of ours
// whose creator has ended: our marker (or the bare process id that earlier versions wrote) naming a
// process of this host, no flock held on it, and no process of that id alive.  Any other lock file,
// a live tool's among them, is waited for.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "diag/platform.h"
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

std::string host_name()
{
    char name[LOCK_TEXT_SIZE / 2] = "";
    if (gethostname(name, sizeof name) != 0) return "";
    name[sizeof name - 1] = '\0';
    return name;
}

// Marks a lock file just created as held by this process: flocked, then "quelto <pid> <host>",
// synced so that a lock file left behind by a power loss is not found empty.  A waiter that checks
// it in between finds it empty and leaves it alone.  Where flock is not supported the file stays
// empty and is treated like another tool's.
void mark_as_held(int fd)
{
    if (flock(fd, LOCK_EX) != 0) return;
    char text[LOCK_TEXT_SIZE];
    const int length = snprintf(text, sizeof text, "%s%ld %s\n", LOCK_MARKER, static_cast<long>(getpid()),
                                host_name().c_str());
    if (length > 0 && static_cast<size_t>(length) < sizeof text && write(fd, text, static_cast<size_t>(length)) == length)
        fdatasync(fd);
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

// A process we may not signal still exists; only ESRCH says that none has this id.  Our own id
// in a lock file we do not flock comes from an earlier process that had it (a restarted container).
bool process_has_ended(long pid)
{
    if (pid == static_cast<long>(getpid())) return true;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the lock file when its creator died holding it; true when it did.
bool remove_if_left_behind(const char* lock_name)
{
    const int fd = open(lock_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        char text[LOCK_TEXT_SIZE];
        const ssize_t length = read(fd, text, sizeof text);
        const long pid = length > 0 ? our_creator(std::string_view(text, static_cast<size_t>(length))) : 0;
        struct stat held {};
        struct stat named {};
        // Holding the flock keeps every other waiter from removing it at the same time; the name
        // must still lead to this file, not to a new lock file created since.
        if (pid > 0 && process_has_ended(pid) && fstat(fd, &held) == 0 && stat(lock_name, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino && unlink(lock_name) == 0) {
            fprintf(stderr, "%.250s was left behind by process %ld, which has ended; removed it\n", lock_name, pid);
            removed = true;
        }
    }
    close(fd);
    return removed;
}

// Creates the lock file, waiting for as long as another process holds it.
// Returns the descriptor, or -1 when the lock file cannot be created at all.
int acquire_lock_file(const char* lock_name, bool* waited)
{
    int wait_ms = 0;
    for (;;) {
        const int fd = open(lock_name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            mark_as_held(fd);
            return fd;
        }
        if (errno != EEXIST) {
            perror("Cannot open lockfile");
            return -1;
        }
        if (remove_if_left_behind(lock_name)) continue;
        if (wait_ms == 0) fprintf(stderr, "%.250s already exists, waiting ...\n", lock_name);
        if (wait_ms < MAX_LOCK_WAIT_MS) ++wait_ms;
        *waited = true;
        sleep_milliseconds(static_cast<uint32_t>(wait_ms));
    }
}

// fopen without its blocking open: a FIFO opened for reading would wait for a writer, so the data
// file is opened with O_NONBLOCK, which the stream's reads and writes then do without again.
FILE* open_without_blocking(const char* name, const char* mode)
{
    int flags = mode[0] == 'r' ? O_RDONLY : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_APPEND;
    if (std::strchr(mode, '+') != nullptr) flags = (flags & ~O_ACCMODE) | O_RDWR;
    const int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* stream = nullptr;
    const int status = fcntl(fd, F_GETFL);
    if (status != -1 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) stream = fdopen(fd, mode);
    if (stream == nullptr) {
        const int open_error = errno;
        close(fd);
        errno = open_error;
    }
    return stream;
}

// The name goes before the flock does: a waiter must never find our lock file unflocked.
void release_lock_file(const lock_entry& entry)
{
    if (entry.lock_fd < 0) return;
    if (unlink(entry.lock_name) != 0) perror("Failed to delete lockfile");
    if (close(entry.lock_fd) != 0) perror("Failed to close lockfile");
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
    // Pipes and character devices cannot be synchronised; there is nothing to make durable there.
    if (fsync(fileno(stream)) != 0 && errno != EINVAL) return -1;
    return 0;
}

int append_durably(FILE* stream, const char* bytes, size_t count)
{
    const int fd = fileno(stream);
    file_status before;
    if (fflush(stream) != 0 || !status_of_descriptor(fd, &before)) return -1;
    size_t done = 0;
    while (done < count) {
        const ssize_t written = write(fd, bytes + done, count - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (done == count && flush_to_disk(stream) == 0) return 0;
    const int write_error = errno;
    cut_back(stream, before.size);
    errno = write_error;
    return -1;
}

void cut_back(FILE* stream, int64_t old_size)
{
    if (ftruncate(fileno(stream), static_cast<off_t>(old_size)) == 0) fsync(fileno(stream));
}

int sync_directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const std::string directory =
        slash == nullptr ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    // A directory we may not open cannot be synchronised by us; only a failed sync is an error.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 0;
    const int synced = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
    close(fd);
    return synced;
}

FILE* fopen_and_lock(const char* name, const char* mode)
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
    entry.lock_fd = acquire_lock_file(entry.lock_name, &waited);
    if (entry.lock_fd >= 0 && waited) printf("Locked %.250s\n", name);

    entry.stream = open_without_blocking(name, mode);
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

    for (int later = row + 1; later < locked_count; ++later) lock_table[later - 1] = lock_table[later];
    --locked_count;
    return result;
}
