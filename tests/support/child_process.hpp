#pragma once
// Starting the real program (or any executable) as a child with its own environment and
// folder, and waiting for it with a bound.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::testing {

struct ChildOptions {
    std::vector<std::string> args;           // after the program path
    std::map<std::string, std::string> env;  // set on top of this process's environment
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> stderr_file =
        std::nullopt;  // the child's standard error goes here
};

inline pid_t spawn_child(const std::string& exe, const ChildOptions& options) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(127);
    if (options.stderr_file) {
        const int fd = ::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        ::close(fd);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
}

/// The child's exit code, or -1 when it was killed by a signal or did not end within
/// `bound` (it is then killed).
inline int wait_child(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Polls until `ready()` holds or `bound` passes.
template <class F>
bool eventually(F ready, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tovrel::testing
