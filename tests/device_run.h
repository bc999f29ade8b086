// Test helpers: run the program on this machine's OpenCL CPU device in a scratch directory,
// optionally sending it a signal once its output shows a given text.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/params.h"
#include "files/files.h"
#include "tests/capture.h"
#include "tests/run_command.h"

namespace test {

// A valid checkpoint line, as the program writes it after a class.
inline std::string checkpoint_line(uint32_t exp, int bit_min, int bit_max, int last_class, int factors)
{
    char fields[128];
    snprintf(fields, sizeof fields, "%u %d %d %d %s: %d %d", exp, bit_min, bit_max, CLASS_COUNT, QUELTO_VERSION,
             last_class, factors);
    char line[160];
    snprintf(line, sizeof line, "%s %08X\n", fields, checkpoint_checksum(fields, static_cast<unsigned>(strlen(fields))));
    return line;
}

// The PoCL CPU device: platform 1, device 1.
constexpr const char DEVICE_OPTION[] = "-d 11";

// A scratch directory with the built kernel file and a quelto.ini whose first lines are the
// given settings (the first line of a key wins, so they override the shipped file below them).
class device_directory {
public:
    explicit device_directory(const std::string& settings = "")
    {
        write_whole_file(scratch_.file("quelto_Kernels.cl"), read_whole_file(QUELTO_BUILD_DIR "/quelto_Kernels.cl"));
        write_whole_file(scratch_.file("quelto.ini"),
                         settings + read_whole_file(QUELTO_SOURCE_DIR "/quelto.ini"));
    }
    const std::string& path() const { return scratch_.path(); }
    std::string file(const std::string& name) const { return scratch_.file(name); }

    // Runs the program with the device option and the given arguments.
    run_result run(const std::string& arguments) const
    {
        return run_command(std::string(QUELTO_BINARY) + " " + DEVICE_OPTION + " " + arguments, path());
    }

    // Runs the program and sends it `signal_number` once its output holds `marker` for the
    // `occurrences`-th time; the output of the whole run is returned (standard error included).
    run_result run_signalled(const std::vector<std::string>& arguments, const std::string& marker, int occurrences,
                             int signal_number = SIGINT) const
    {
        int out[2];
        if (pipe(out) != 0) return {-1, "", "pipe failed"};
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            if (chdir(path().c_str()) != 0) _exit(127);
            std::vector<std::string> words{QUELTO_BINARY, "-d", "11"};
            words.insert(words.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        bool sent = false;
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            if (!sent && count(text, marker) >= occurrences) {
                kill(child, signal_number);
                sent = true;
            }
        }
        close(out[0]);
        int raw = 0;
        waitpid(child, &raw, 0);
        run_result result{};
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        result.out = text;
        if (!sent) result.err = "the marker never appeared, no signal was sent";
        return result;
    }

    static int count(const std::string& text, const std::string& part)
    {
        int found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) found++;
        return found;
    }

private:
    scratch_directory scratch_;
};

}  // namespace test
