// The operating-system services on Windows: the performance counter, Sleep, thread affinity, and
// files through the wide-character calls, opened so that they can be renamed and deleted while
// open, as on POSIX.  Descriptors are the C runtime's, each holding a Windows handle.  The console
// control events are in stop_requests_windows.cpp.
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t HOST_NAME_SIZE = 64;
// The byte that a lock file's holder locks: far beyond its content, so that readers of the content
// are never stopped by the lock.
constexpr DWORD HOLD_OFFSET_HIGH = 0x40000000;

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_DIRECTORY:
        return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    default:
        return EIO;
    }
}

void set_errno_from_last_error() { errno = errno_of(GetLastError()); }

// File names are UTF-8; text that is no UTF-8 is taken in the system's ANSI code page.
std::wstring wide_name(const char* name)
{
    for (const UINT code_page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        const DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int length = MultiByteToWideChar(code_page, flags, name, -1, nullptr, 0);
        if (length <= 0) continue;
        std::wstring wide(static_cast<size_t>(length), L'\0');
        MultiByteToWideChar(code_page, flags, name, -1, &wide[0], length);
        wide.resize(static_cast<size_t>(length) - 1);
        return wide;
    }
    return std::wstring();
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Shared for reading, writing and deleting: other processes read the files we hold, and a file
// we hold can be renamed or deleted by name.
HANDLE open_handle(const char* name, DWORD access, DWORD disposition)
{
    const std::wstring wide = wide_name(name);
    // A directory is opened for reading as on POSIX, so that the caller can say what it is.
    const DWORD flags = access == GENERIC_READ ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL;
    HANDLE handle = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) set_errno_from_last_error();
    return handle;
}

int descriptor_of(HANDLE handle, int flags)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

bool status_of_handle(HANDLE handle, file_status* status)
{
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR) {
        *status = {FILE_DEVICE, 0, 0, 0, 0};
        return true;
    }
    if (type == FILE_TYPE_PIPE) {
        *status = {FILE_FIFO, 0, 0, 0, 0};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!GetFileInformationByHandle(handle, &facts)) {
        set_errno_from_last_error();
        return false;
    }
    file_kind kind = FILE_REGULAR;
    if (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) kind = FILE_DIRECTORY;
    else if (facts.dwFileAttributes & FILE_ATTRIBUTE_DEVICE || type != FILE_TYPE_DISK) kind = FILE_SPECIAL;
    *status = {kind, facts.dwVolumeSerialNumber,
               (static_cast<uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow,
               static_cast<int64_t>((static_cast<uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow), 0};
    return true;
}

// The file position of a handle, which ReadFile at an offset moves and which must stay where the
// C runtime left it.
bool file_position(HANDLE handle, LARGE_INTEGER* position)
{
    LARGE_INTEGER none{};
    return SetFilePointerEx(handle, none, position, FILE_CURRENT) != 0;
}

// Files and the standard streams in binary mode, from the start: the bytes written are those of
// the POSIX build, "\n" ends a line (a file from a Windows editor is read with its "\r\n" as
// the readers expect), and file offsets count bytes.
struct binary_mode_files {
    binary_mode_files()
    {
        _fmode = _O_BINARY;
        for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
    }
};
const binary_mode_files binary_mode;

}  // namespace

uint64_t performance_counter()
{
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    return static_cast<uint64_t>(count.QuadPart);
}

uint64_t performance_frequency()
{
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(frequency.QuadPart);
}

// Sleep is not cut short by console events: those come on a thread of their own.
void sleep_milliseconds(uint32_t ms) { Sleep(ms); }

int set_current_thread_affinity(uint64_t mask)
{
    return SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(mask)) != 0 ? 0 : 1;
}

bool local_time(time_t when, tm* broken_down) { return localtime_s(broken_down, &when) == 0; }

bool utc_time(time_t when, tm* broken_down) { return gmtime_s(broken_down, &when) == 0; }

std::string os_name() { return "Windows"; }

// The names the POSIX systems give the same processors.
std::string os_architecture()
{
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return "x86_64";
    case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64:
        return "aarch64";
    case PROCESSOR_ARCHITECTURE_ARM:
        return "arm";
    default:
        return "unknown";
    }
}

void write_console_text(const char* text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

// TerminateProcess, not ExitProcess: no DLL (the OpenCL driver's among them) is asked to shut down.
void exit_process_now(int status)
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    _exit(status);
}

bool status_of_name(const char* name, file_status* status)
{
    const std::wstring wide = wide_name(name);
    // No access asked for: a device is looked at, not opened for input; the backup-semantics flag
    // lets a directory be opened as well.
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    const bool known = status_of_handle(handle, status);
    CloseHandle(handle);
    return known;
}

bool status_of_descriptor(int fd, file_status* status)
{
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return status_of_handle(handle, status);
}

bool same_identity(const file_status& a, const file_status& b) { return a.volume == b.volume && a.index == b.index; }

// A read-only file, or a folder we may not create files in, shows when it is written to.
bool may_write(const char* name)
{
    const std::wstring wide = wide_name(name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        set_errno_from_last_error();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EACCES;
        return false;
    }
    return true;
}

int copy_permissions(int, const file_status&) { return 0; }

FILE* open_stream(const char* name, const char* mode)
{
    const bool update = std::strchr(mode, '+') != nullptr;
    DWORD access = 0;
    DWORD disposition = 0;
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        access = update ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        disposition = OPEN_EXISTING;
        flags = update ? _O_RDWR : _O_RDONLY;
        break;
    case 'w':
        access = update ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        flags = update ? _O_RDWR : _O_WRONLY;
        break;
    case 'a':
        access = update ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        flags = (update ? _O_RDWR : _O_WRONLY) | _O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    HANDLE handle = open_handle(name, access, disposition);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = descriptor_of(handle, flags);
    if (fd < 0) return nullptr;
    const char* binary_mode = mode[0] == 'r' ? (update ? "r+b" : "rb") : mode[0] == 'w' ? (update ? "w+b" : "wb")
                                                                                        : (update ? "a+b" : "ab");
    FILE* stream = _fdopen(fd, binary_mode);
    if (stream == nullptr) {
        const int open_error = errno;
        _close(fd);
        errno = open_error;
    }
    return stream;
}

// A lock file that its holder has deleted stays until the holder closes it, and creating a file of
// that name meanwhile is refused as access denied: it counts as existing, so that the caller
// waits, not as a directory we may not write to.
int create_exclusive(const char* name)
{
    HANDLE handle = open_handle(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            const std::wstring wide = wide_name(name);
            if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES || GetLastError() == ERROR_ACCESS_DENIED)
                errno = EEXIST;
        }
        return -1;
    }
    return descriptor_of(handle, _O_RDWR);
}

int open_for_reading(const char* name)
{
    HANDLE handle = open_handle(name, GENERIC_READ, OPEN_EXISTING);
    return handle == INVALID_HANDLE_VALUE ? -1 : descriptor_of(handle, _O_RDONLY);
}

int close_descriptor(int fd) { return _close(fd); }

int64_t read_descriptor(int fd, void* buffer, size_t count)
{
    return _read(fd, buffer, static_cast<unsigned>(count > INT32_MAX ? INT32_MAX : count));
}

bool write_all(int fd, const void* bytes, size_t count)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const int written = _write(fd, next, static_cast<unsigned>(count > INT32_MAX ? INT32_MAX : count));
        if (written < 0) return false;
        next += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

bool read_byte_at(int fd, int64_t offset, char* byte)
{
    HANDLE handle = handle_of(fd);
    LARGE_INTEGER position{};
    if (handle == INVALID_HANDLE_VALUE || !file_position(handle, &position)) {
        errno = EBADF;
        return false;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD count = 0;
    const bool read = ReadFile(handle, byte, 1, &count, &at) && count == 1;
    if (!read) set_errno_from_last_error();
    SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    return read;
}

int truncate_descriptor(int fd, int64_t size)
{
    HANDLE handle = handle_of(fd);
    LARGE_INTEGER position{};
    if (handle == INVALID_HANDLE_VALUE || !file_position(handle, &position)) {
        errno = EBADF;
        return -1;
    }
    LARGE_INTEGER end{};
    end.QuadPart = size;
    const bool cut = SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
    if (!cut) set_errno_from_last_error();
    SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    return cut ? 0 : -1;
}

// Only files on a disk are flushed: on a pipe FlushFileBuffers would wait for the reader.
int sync_descriptor(int fd)
{
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
    if (FlushFileBuffers(handle)) return 0;
    set_errno_from_last_error();
    return -1;
}

// replace_file writes its renames through, and NTFS logs every change of a directory.
int sync_directory_of(const char*) { return 0; }

int hold_descriptor(int fd, bool wait)
{
    HANDLE handle = handle_of(fd);
    OVERLAPPED at{};
    at.OffsetHigh = HOLD_OFFSET_HIGH;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (handle != INVALID_HANDLE_VALUE && LockFileEx(handle, flags, 0, 1, 0, &at)) return 0;
    errno = EWOULDBLOCK;
    return -1;
}

int replace_file(const char* from, const char* to)
{
    const std::wstring wide_from = wide_name(from);
    const std::wstring wide_to = wide_name(to);
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    set_errno_from_last_error();
    return -1;
}

int delete_file(const char* name)
{
    const std::wstring wide = wide_name(name);
    if (DeleteFileW(wide.c_str())) return 0;
    set_errno_from_last_error();
    return -1;
}

int link_file(const char* existing, const char* new_name)
{
    const std::wstring wide_existing = wide_name(existing);
    const std::wstring wide_new = wide_name(new_name);
    if (CreateHardLinkW(wide_new.c_str(), wide_existing.c_str(), nullptr)) return 0;
    set_errno_from_last_error();
    return -1;
}

// The system follows symbolic links when it opens a file; the name itself is what is replaced.
std::string symbolic_link_target(const char*) { return ""; }

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_has_ended(long pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD exit_code = 0;
    const bool ended = GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

std::string host_name()
{
    char name[HOST_NAME_SIZE] = "";
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return "";
    return name;
}
