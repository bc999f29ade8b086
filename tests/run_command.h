// Test helper: runs a shell command line and collects its exit status and output (POSIX).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/capture.h"

namespace test {

struct run_result {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a shell command line (in the given directory) and collects its exit status and output.
inline run_result run_command(const std::string& command, const std::string& directory = ".")
{
    const std::string out_name = temporary_name("quelto_out_");
    const std::string err_name = temporary_name("quelto_err_");
    const std::string line = "cd '" + directory + "' && " + command + " >" + out_name + " 2>" + err_name;
    const int raw = std::system(line.c_str());
    run_result result{};
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.out = read_whole_file(out_name);
    result.err = read_whole_file(err_name);
    unlink(out_name.c_str());
    unlink(err_name.c_str());
    return result;
}

}  // namespace test
