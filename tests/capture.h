// Test helpers: capture what a call prints, run the program binary, work in a scratch directory.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace test {

struct captured_output {
    std::string out;
    std::string err;
};

inline std::string read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_whole_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs call() with standard output and standard error redirected to files, and returns both texts.
inline captured_output capture(const std::function<void()>& call)
{
    fflush(stdout);
    fflush(stderr);
    char out_name[] = "/tmp/quelto_out_XXXXXX";
    char err_name[] = "/tmp/quelto_err_XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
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
    unlink(out_name);
    unlink(err_name);
    return result;
}

struct run_result {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a shell command line (in the given directory) and collects its exit status and output.
inline run_result run_command(const std::string& command, const std::string& directory = ".")
{
    char out_name[] = "/tmp/quelto_out_XXXXXX";
    char err_name[] = "/tmp/quelto_err_XXXXXX";
    close(mkstemp(out_name));
    close(mkstemp(err_name));
    const std::string line = "cd '" + directory + "' && " + command + " >" + out_name + " 2>" + err_name;
    const int raw = std::system(line.c_str());
    run_result result{};
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.out = read_whole_file(out_name);
    result.err = read_whole_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

// A fresh directory under /tmp, removed with its contents when the object goes.
class scratch_directory {
public:
    scratch_directory()
    {
        char name[] = "/tmp/quelto_test_XXXXXX";
        path_ = mkdtemp(name);
    }
    ~scratch_directory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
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
    explicit inside_directory(const std::string& path)
    {
        char here[4096];
        old_ = getcwd(here, sizeof here) ? here : ".";
        if (chdir(path.c_str()) != 0) std::abort();
    }
    ~inside_directory()
    {
        if (chdir(old_.c_str()) != 0) std::abort();
    }
    inside_directory(const inside_directory&) = delete;
    inside_directory& operator=(const inside_directory&) = delete;

private:
    std::string old_;
};

}  // namespace test
