// Test helper: the program binary as a child process whose output is read while it runs, so that
// a test can send it signals at a chosen point, or close its terminal.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/capture.h"

namespace test {

class child_process {
public:
    // Starts program with the arguments in directory; standard output comes through a pipe,
    // standard error goes to a file that err() reads.
    child_process(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory)
    {
        char err_name[] = "/tmp/quelto_child_err_XXXXXX";
        const int err_fd = mkstemp(err_name);
        err_name_ = err_name;
        int ends[2];
        if (err_fd < 0 || pipe(ends) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[1], STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            close(ends[0]);
            close(ends[1]);
            close(err_fd);
            exec(program, arguments, directory);
        }
        close(ends[1]);
        close(err_fd);
        out_fd_ = ends[0];
    }

    // Starts program as in an interactive session: it leads a session of its own whose
    // controlling terminal is a pseudo-terminal, which all its output goes to; err() stays empty.
    // hang_up() closes the terminal.
    struct on_terminal {};
    child_process(on_terminal, const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& directory)
    {
        char err_name[] = "/tmp/quelto_child_err_XXXXXX";
        close(mkstemp(err_name));
        err_name_ = err_name;
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
            if (master >= 0) close(master);
            return;
        }
        const std::string terminal = ptsname(master);
        pid_ = fork();
        if (pid_ == 0) {
            close(master);
            // The first terminal a session leader opens becomes its controlling terminal.
            if (setsid() < 0) _exit(127);
            const int slave = open(terminal.c_str(), O_RDWR);
            if (slave < 0) _exit(127);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave, fd);
            if (slave > STDERR_FILENO) close(slave);
            exec(program, arguments, directory);
        }
        out_fd_ = master;
    }

    ~child_process()
    {
        if (pid_ > 0 && !finished_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        unlink(err_name_.c_str());
    }

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return pid_ > 0 && out_fd_ >= 0; }

    // Reads output until text has appeared after position from; false when the output ends or
    // the time runs out first.
    bool wait_for(const std::string& text, int timeout_seconds, size_t from = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
        while (out_.find(text, from) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    // Like wait_for, for standard error; standard output is read meanwhile, so that the child
    // cannot block on it.
    bool wait_for_error(const std::string& text, int timeout_seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
        while (err().find(text) == std::string::npos) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || output_ended_) return err().find(text) != std::string::npos;
            read_some(std::min(deadline, now + std::chrono::milliseconds(50)));
        }
        return true;
    }

    // Shrinks the output pipe to hold about `bytes` (at least a page), so that a test that stops
    // reading soon finds the child blocked in a write; returns the capacity, or -1.
    int shrink_output_pipe(int bytes) { return fcntl(out_fd_, F_SETPIPE_SZ, bytes); }
    // Bytes the child has written that are not read yet, or -1.
    int unread_output() const
    {
        int count = 0;
        return ioctl(out_fd_, FIONREAD, &count) == 0 ? count : -1;
    }

    void send(int signal_number) { kill(pid_, signal_number); }
    // Sends the signal to each of the child's threads at once, each its own copy.
    void send_to_every_thread(int signal_number)
    {
        std::vector<pid_t> threads;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR* listing = opendir(tasks.c_str())) {
            while (const dirent* entry = readdir(listing)) {
                if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
            }
            closedir(listing);
        }
        for (const pid_t thread : threads) syscall(SYS_tgkill, pid_, thread, signal_number);
    }
    // Closes the pseudo-terminal of a child started on one: the system hangs it up, which sends
    // the child SIGHUP.  Its later output is lost.
    void hang_up()
    {
        close(out_fd_);
        out_fd_ = -1;
        output_ended_ = true;
    }
    pid_t pid() const { return pid_; }

    // Reads the rest of the output and returns the exit status (128 + signal number when the child
    // was killed); a child whose output has not ended by the timeout is killed and -1 returned.
    int finish(int timeout_seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
        while (read_some(deadline)) {
        }
        int raw = 0;
        // Without its output to read (a hung-up terminal) the end is waited for alone.
        bool ended = false;
        while (out_fd_ < 0 && !(ended = waitpid(pid_, &raw, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool timed_out = !output_ended_ || (out_fd_ < 0 && !ended);
        if (timed_out) kill(pid_, SIGKILL);
        if (!ended) waitpid(pid_, &raw, 0);
        finished_ = true;
        if (timed_out) return -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    const std::string& out() const { return out_; }
    std::string err() const { return read_whole_file(err_name_); }

private:
    [[noreturn]] static void exec(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& directory)
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (chdir(directory.c_str()) == 0) execv(program.c_str(), argv.data());
        _exit(127);
    }

    // false at the end of the output or at the deadline
    bool read_some(std::chrono::steady_clock::time_point deadline)
    {
        if (out_fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{out_fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t got = read(out_fd_, buffer, sizeof buffer);
        // A terminal whose other side has closed reports EIO instead of the end of the file.
        if (got <= 0) {
            output_ended_ = true;
            return false;
        }
        out_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool finished_ = false;
    bool output_ended_ = false;
    std::string out_;
    std::string err_name_;
};

// Another process that uses our files, such as a tool that holds a lock: it runs first(), which
// the caller waits for, then after a second then(), and ends.  Returns its id (for waitpid), or
// -1.
inline pid_t start_tool(const std::function<void()>& first, const std::function<void()>& then)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    const pid_t tool = fork();
    if (tool == 0) {
        first();
        if (write(ready[1], "x", 1) != 1) _exit(1);
        sleep(1);
        then();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = tool > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? tool : -1;
}

// Once the run has shown marker, holds the lock of the file `name` in `directory` as another tool
// would (an empty lock file, which is waited for) and waits until the run waits for it, so that the
// run stands still at its next open of that file.  False when either does not happen within five
// minutes.  The caller removes the lock file.
inline bool hold_lock_after(child_process& run, const std::string& marker, const std::string& directory,
                            const std::string& name)
{
    if (!run.wait_for(marker, 300)) return false;
    const int lock = open((directory + "/" + name + ".lck").c_str(), O_CREAT | O_EXCL | O_RDONLY, 0600);
    if (lock < 0) return false;
    close(lock);
    return run.wait_for_error(name + ".lck already exists, waiting ...", 300);
}

// Runs body in a child process, so that what it sets for the rest of a process ends with it;
// returns its exit status and what it printed.
inline captured_output run_in_child(const std::function<int()>& body, int* status)
{
    scratch_directory logs;
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(logs.file("out").c_str(), "w", stdout) || !freopen(logs.file("err").c_str(), "w", stderr))
            _exit(99);
        const int code = body();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {read_whole_file(logs.file("out")), read_whole_file(logs.file("err"))};
}

}  // namespace test
