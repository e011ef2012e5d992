#pragma once
// Runs a program as a user would start it: in a given folder, with its
// standard output and standard error captured, and killed when it runs
// longer than a time limit, so that a hang fails the test instead of
// stalling the suite.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vess::testing {

struct ProgramResult {
    int exit_code = -1;     // the exit status, -1 when killed by a signal
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool timed_out = false; // killed after the time limit
    std::string out;        // standard output
    std::string err;        // standard error
};

struct ProgramOptions {
    std::filesystem::path folder = std::filesystem::current_path(); // working directory
    std::vector<std::string> args;                                  // arguments after the name
    std::chrono::milliseconds limit = std::chrono::seconds(120);
    // Run as the unprivileged user "nobody" (uid 65534) when the test runs
    // as root, so that file permissions apply to the program.
    bool unprivileged = false;
    // The program's address space in bytes (RLIMIT_AS); 0: as the test's.
    std::size_t address_space = 0;
};

inline ProgramResult run_program(const std::string& program, const ProgramOptions& options = {}) {
    ProgramResult result;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string folder = options.folder.string();
    const bool drop = options.unprivileged && ::geteuid() == 0;
    const rlim_t address_space = options.address_space;

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        const char* failed = nullptr;
        if (::chdir(folder.c_str()) != 0) failed = "chdir failed\n";
        if (!failed && drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            failed = "cannot drop to uid 65534\n";
        if (!failed && address_space) {
            const rlimit limit{address_space, address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) failed = "setrlimit failed\n";
        }
        if (!failed) {
            ::execv(program.c_str(), argv.data());
            failed = "exec failed\n";
        }
        ssize_t ignored = ::write(STDERR_FILENO, failed, std::strlen(failed));
        (void)ignored;
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = std::string("fork: ") + std::strerror(errno);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    char buf[65536];
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);

    // The program may close its output and still run: wait for it up to the
    // same deadline.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
        } else if (done == 0) {
            ::usleep(1000);
        }
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace vess::testing
