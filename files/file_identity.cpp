// What a name leads to: its kind and its identity, so that a results file is only ever a regular
// file and two names that lead to one file are seen as one, whatever links lie between them.
#include <sys/stat.h>

#include "files/files.h"

namespace {

file_facts facts_of_status(const struct stat& status)
{
    file_kind kind = FILE_OTHER;
    if (S_ISREG(status.st_mode)) kind = FILE_REGULAR;
    else if (S_ISDIR(status.st_mode)) kind = FILE_DIRECTORY;
    else if (S_ISFIFO(status.st_mode)) kind = FILE_FIFO;
    else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) kind = FILE_DEVICE;
    else if (S_ISSOCK(status.st_mode)) kind = FILE_SOCKET;
    return {kind, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace

file_facts facts_of_name(const char* name)
{
    struct stat status;
    if (stat(name, &status) != 0) return {};
    return facts_of_status(status);
}

file_facts facts_of_stream(FILE* stream)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0) return {};
    return facts_of_status(status);
}

bool same_file(const file_facts& a, const file_facts& b)
{
    return a.kind != FILE_MISSING && b.kind != FILE_MISSING && a.volume == b.volume && a.index == b.index;
}

const char* kind_text(file_kind kind)
{
    switch (kind) {
    case FILE_MISSING:
        return "missing";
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
    case FILE_OTHER:
        break;
    }
    return "a special file";
}
