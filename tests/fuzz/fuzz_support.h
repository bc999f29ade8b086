// What the fuzz targets share: a scratch directory of their own per process, the code under test
// run there with its console output discarded, and checks that abort so that the engine keeps
// the input that broke an invariant.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Sanitizer reports normally go to standard error, which is discarded while the code under test
// runs; they are sent to a copy of it instead.  Absent in builds without sanitizers.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace fuzz {

using u128 = unsigned __int128;

// The decimal digits of value, the oracle for the program's factor texts.
inline std::string decimal_of(u128 value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

struct environment {
    std::string directory;  // the scratch directory, absolute
    int directory_fd;
    int home_fd;   // the working directory at start, where the engine writes its files
    int null_fd;
    int error_fd;  // the real standard error
};

inline void remove_scratch_files(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") unlink((directory + "/" + name).c_str());
    }
    closedir(dir);
}

inline environment make_environment()
{
    // A RAM disk where there is one: the file-based targets sync every file they write.
    struct stat info {};
    const std::string base = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/quelto_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    environment env{pattern, open(pattern.c_str(), O_RDONLY | O_DIRECTORY), open(".", O_RDONLY | O_DIRECTORY),
                    open("/dev/null", O_WRONLY), dup(2)};
    if (env.directory_fd < 0 || env.home_fd < 0 || env.null_fd < 0 || env.error_fd < 0) {
        perror("fuzz environment");
        abort();
    }
    if (__sanitizer_set_report_fd != nullptr)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(env.error_fd)));
    return env;
}

inline environment& env()
{
    // Never destroyed, so that the clean-up at exit still finds it.
    static environment& the_environment = *[] {
        environment* made = new environment(make_environment());
        atexit([] {
            remove_scratch_files(env().directory);
            rmdir(env().directory.c_str());
        });
        return made;
    }();
    return the_environment;
}

// The input reproduces the failure, so the scratch directory is not kept for it.
[[noreturn]] inline void check_failed(const char* condition, const char* file, int line)
{
    dprintf(env().error_fd, "%s:%d: invariant broken: %s\n", file, line, condition);
    remove_scratch_files(env().directory);
    rmdir(env().directory.c_str());
    abort();
}

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzz::check_failed(#condition, __FILE__, __LINE__))

inline std::string path_of(const std::string& name) { return env().directory + "/" + name; }

inline void write_file(const std::string& name, const std::string& content)
{
    FILE* out = fopen(path_of(name).c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(fwrite(content.data(), 1, content.size(), out) == content.size());
    FUZZ_CHECK(fclose(out) == 0);
}

// The whole content of a scratch file, or false when it does not exist.
inline bool read_file(const std::string& name, std::string* content)
{
    FILE* in = fopen(path_of(name).c_str(), "rb");
    if (in == nullptr) return false;
    content->clear();
    char block[4096];
    size_t count;
    while ((count = fread(block, 1, sizeof block, in)) > 0) content->append(block, count);
    fclose(in);
    return true;
}

inline bool file_exists(const std::string& name) { return access(path_of(name).c_str(), F_OK) == 0; }

// The names in the scratch directory, to see that nothing is left behind (lock or temporary files).
inline std::vector<std::string> scratch_names()
{
    std::vector<std::string> names;
    DIR* dir = opendir(env().directory.c_str());
    FUZZ_CHECK(dir != nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

inline void clear_scratch() { remove_scratch_files(env().directory); }

// Runs call inside the scratch directory with standard output and standard error discarded, and
// comes back to the engine's directory and standard error afterwards (standard output stays
// discarded: the engine and the replay driver report on standard error).
template <typename Call>
auto quietly_in_scratch(Call call)
{
    const environment& e = env();
    fflush(stdout);
    fflush(stderr);
    FUZZ_CHECK(fchdir(e.directory_fd) == 0);
    dup2(e.null_fd, 1);
    dup2(e.null_fd, 2);
    struct restore {
        const environment& e;
        ~restore()
        {
            fflush(stdout);
            fflush(stderr);
            dup2(e.error_fd, 2);
            if (fchdir(e.home_fd) != 0) abort();
        }
    } restore_after{e};
    return call();
}

// Reads fixed-size values from the front of an input, zero when it runs out.
class input_reader {
public:
    input_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <typename T>
    T take()
    {
        T value{};
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&value);
        for (size_t i = 0; i < sizeof value && position_ < size_; ++i) bytes[i] = data_[position_++];
        return value;
    }
    std::string take_text(size_t count)
    {
        const size_t length = count < size_ - position_ ? count : size_ - position_;
        std::string text(reinterpret_cast<const char*>(data_ + position_), length);
        position_ += length;
        return text;
    }
    std::string rest() { return take_text(size_ - position_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace fuzz
