// Settings written back into the ini file: only the values of the keys given change, every other
// line, comment and line end stays as the user left it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "files/files.h"

namespace {

// read_config looks for an integer key in pieces of at most 99 characters, the line end
// included; the rest of a longer line is a piece of its own.
constexpr size_t INTEGER_PIECE_CHARS = 99;
constexpr char TEMP_SUFFIX[] = ".tmp";

// Where the number of a piece that sets key stands: "NumStreams= 3 streams" gives the "3".
struct number_span {
    size_t begin;
    size_t end;
    int value;
};

bool number_in_piece(const std::string& text, size_t piece_begin, size_t piece_end, const char* key,
                     number_span* span)
{
    const size_t key_length = strlen(key);
    if (piece_end - piece_begin <= key_length || text.compare(piece_begin, key_length, key) != 0 ||
        text[piece_begin + key_length] != '=') {
        return false;
    }
    // Parsed within the piece, as read_config sees no further.
    const std::string piece = text.substr(piece_begin + key_length + 1, piece_end - piece_begin - key_length - 1);
    char* end = nullptr;
    const long long number = strtoll(piece.c_str(), &end, 10);
    if (end == piece.c_str()) return false;
    size_t first = 0;
    while (first < piece.size() && strchr(" \t\n\v\f\r", piece[first]) != nullptr) first++;
    span->begin = piece_begin + key_length + 1 + first;
    span->end = piece_begin + key_length + 1 + static_cast<size_t>(end - piece.c_str());
    span->value = number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : static_cast<int>(number);
    return true;
}

// The number read_config takes for the key: that of the first piece that sets it.  Its pieces
// begin after a byte-order mark, which it passes over.
bool find_number(const std::string& text, const char* key, number_span* span)
{
    size_t begin = text.rfind(BYTE_ORDER_MARK, 0) == 0 ? sizeof BYTE_ORDER_MARK - 1 : 0;
    while (begin < text.size()) {
        const size_t line_end = text.find('\n', begin);
        const size_t through = line_end == std::string::npos ? text.size() : line_end + 1;
        const size_t end = through - begin > INTEGER_PIECE_CHARS ? begin + INTEGER_PIECE_CHARS : through;
        if (number_in_piece(text, begin, end, key, span)) return true;
        begin = end;
    }
    return false;
}

// A setting added to a file is written with the file's own line end.
const char* line_end_of(const std::string& text)
{
    const size_t first = text.find('\n');
    return first != std::string::npos && first > 0 && text[first - 1] == '\r' ? "\r\n" : "\n";
}

bool not_regular(const char* name, const file_status& file)
{
    if (file.kind == FILE_REGULAR) return false;
    printf("ERROR: cannot write the settings to \"%s\": it is not a regular file\n", name);
    return true;
}

}  // namespace

bool ini_value_in(const std::string& text, const char* key, int* value)
{
    number_span span{};
    if (!find_number(text, key, &span)) return false;
    *value = span.value;
    return true;
}

std::string ini_text_with(const std::string& text, const ini_setting* settings, size_t count)
{
    std::string result = text;
    for (size_t i = 0; i < count; i++) {
        const std::string value = std::to_string(settings[i].value);
        number_span span{};
        if (find_number(result, settings[i].key, &span)) {
            result.replace(span.begin, span.end - span.begin, value);
            continue;
        }
        const char* line_end = line_end_of(result);
        if (!result.empty() && result.back() != '\n') result += line_end;
        result.append(settings[i].key).append("=").append(value).append(line_end);
    }
    return result;
}

int ini_file_writable(const char* inifile)
{
    const std::string name = link_target(inifile);
    file_status file{};
    if (status_of_name(name.c_str(), &file)) {
        if (not_regular(inifile, file)) return 1;
        if (!may_write(name.c_str())) {
            printf("ERROR: cannot write the settings to \"%s\": %s\n", inifile, strerror(errno));
            return 1;
        }
    } else if (errno != ENOENT) {
        printf("ERROR: cannot write the settings to \"%s\": %s\n", inifile, strerror(errno));
        return 1;
    }
    // The new file is made beside the old one and renamed over it.
    const std::string directory = beside(name, ".");
    if (!may_write(directory.c_str())) {
        printf("ERROR: cannot write the settings to \"%s\": its directory: %s\n", inifile, strerror(errno));
        return 1;
    }
    return 0;
}

int write_ini_settings(const char* inifile, const ini_setting* settings, size_t count,
                       const volatile sig_atomic_t* stop_requests)
{
    if (ini_file_writable(inifile) != 0) return 1;
    const std::string name = link_target(inifile);
    const std::string temp_name = name + TEMP_SUFFIX;
    std::string text;
    file_status opened{};
    opened.permissions = 0644;
    FILE* in = fopen_and_lock(name.c_str(), "r", stop_requests);
    if (in == nullptr && errno == EINTR) return INI_WRITE_STOPPED;
    if (in != nullptr) {
        if (!status_of_descriptor(fileno(in), &opened) || not_regular(inifile, opened)) {
            unlock_and_fclose(in);
            return 1;
        }
        char piece[4096];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, in)) > 0) text.append(piece, n);
        if (ferror(in)) {
            printf("ERROR: cannot read \"%s\": %s\n", inifile, strerror(errno));
            unlock_and_fclose(in);
            return 1;
        }
    } else if (errno == ENOENT) {
        printf("\"%s\" does not exist; it is made from the settings the program ships with.\n", inifile);
        text = shipped_ini_text;
    } else {
        printf("ERROR: cannot open \"%s\": %s\n", inifile, strerror(errno));
        return 1;
    }

    const std::string updated = ini_text_with(text, settings, count);
    for (size_t i = 0; i < count; i++) {
        int read_back = 0;
        if (!ini_value_in(updated, settings[i].key, &read_back) || read_back != settings[i].value) {
            printf("ERROR: %s=%d would not be read back from \"%s\"; the file is left as it is\n", settings[i].key,
                   settings[i].value, inifile);
            if (in != nullptr) unlock_and_fclose(in);
            return 1;
        }
    }

    // Until the rename the old file is whole; the lock keeps another writer out meanwhile.
    int failed = 0;
    FILE* out = fopen_and_lock(temp_name.c_str(), "w", stop_requests);
    if (out == nullptr && errno == EINTR) {
        if (in != nullptr) unlock_and_fclose(in);
        return INI_WRITE_STOPPED;
    }
    if (out == nullptr) {
        printf("ERROR: cannot create \"%s\": %s\n", temp_name.c_str(), strerror(errno));
        failed = 1;
    } else {
        if (fwrite(updated.data(), 1, updated.size(), out) != updated.size() || copy_permissions(fileno(out), opened) != 0 ||
            flush_to_disk(out) != 0) {
            printf("ERROR: cannot write \"%s\": %s\n", temp_name.c_str(), strerror(errno));
            failed = 1;
        } else {
            // Windows replaces no file that is open: the old one is closed first, still locked.
            if (in != nullptr) fclose_keeping_lock(in);
            if (replace_file(temp_name.c_str(), name.c_str()) != 0) {
                printf("ERROR: cannot rename \"%s\" to \"%s\": %s\n", temp_name.c_str(), name.c_str(),
                       strerror(errno));
                failed = 1;
            }
            if (in != nullptr) unlock_file(name.c_str());
            in = nullptr;
        }
        if (failed) delete_file(temp_name.c_str());
        unlock_and_fclose(out);
        if (!failed) sync_directory_of(name.c_str());
    }
    if (in != nullptr) unlock_and_fclose(in);
    return failed;
}
