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
#include <string_view>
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

// Everything the child needs is built before the fork: a child of a threaded process may only
// make async-signal-safe calls, and an allocation there can block forever on a lock another
// thread held at the fork (seen under the sanitizers with several threads spawning at once).
inline pid_t spawn_child(const std::string& exe, const ChildOptions& options) {
    std::vector<std::string> env_entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!options.env.contains(std::string(text.substr(0, text.find('='))))) {
            env_entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : options.env) env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(127);
    if (options.stderr_file) {
        const int fd = ::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        ::close(fd);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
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
