// Test helpers: capture what a call prints, work in a scratch directory.  They build on POSIX
// systems and on Windows alike; names are UTF-8, as the program's are.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

namespace test {

struct captured_output {
    std::string out;
    std::string err;
};

inline std::string read_whole_file(const std::string& path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_whole_file(const std::string& path, const std::string& text)
{
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out << text;
}

// A name in the system's directory for temporary files that no file has yet.
inline std::string temporary_name(const std::string& prefix)
{
    static std::mt19937_64 random_names{std::random_device{}()};
    const std::filesystem::path directory = std::filesystem::temp_directory_path();
    for (;;) {
        const std::filesystem::path name = directory / (prefix + std::to_string(random_names()));
        if (!std::filesystem::exists(name)) return name.u8string();
    }
}

// Runs call() with standard output and standard error redirected to files, and returns both texts.
inline captured_output capture(const std::function<void()>& call)
{
    fflush(stdout);
    fflush(stderr);
    const std::string out_name = temporary_name("quelto_out_");
    const std::string err_name = temporary_name("quelto_err_");
    const int out_fd = open(out_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const int err_fd = open(err_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    call();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out_fd);
    close(err_fd);
    captured_output result{read_whole_file(out_name), read_whole_file(err_name)};
    std::filesystem::remove(std::filesystem::u8path(out_name));
    std::filesystem::remove(std::filesystem::u8path(err_name));
    return result;
}

// A fresh directory for temporary files, removed with its contents when the object goes.
class scratch_directory {
public:
    scratch_directory()
    {
        do {
            path_ = temporary_name("quelto_test_");
        } while (!std::filesystem::create_directory(std::filesystem::u8path(path_)));
    }
    ~scratch_directory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes a scratch directory the working directory for the lifetime of the object.
class inside_directory {
public:
    explicit inside_directory(const std::string& path) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(std::filesystem::u8path(path));
    }
    ~inside_directory() { std::filesystem::current_path(old_); }
    inside_directory(const inside_directory&) = delete;
    inside_directory& operator=(const inside_directory&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace test
