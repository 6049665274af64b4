#pragma once
// The real program in a folder of its own, with a chosen script as its relay where the program
// looks first (beside it, as relay/server-bundle.cjs), and private runtime and settings folders.
// Every process of its runs carries one environment entry of the tree's, so a test can find
// them in /proc after the program has gone.

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::testing {

class ProgramTree {
  public:
    ProgramTree(const std::filesystem::path& program, const std::filesystem::path& relay) {
        std::filesystem::create_directories(tmp / "app" / "relay");
        std::filesystem::create_directories(tmp / "run");
        std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
        // The program and, as installed, the guardian beside it.
        const auto guardian = program.parent_path() / "tovrel-guardian";
        for (const auto& [from, to] :
             {std::pair(program, exe()), std::pair(guardian, tmp / "app" / "tovrel-guardian")}) {
            if (!std::filesystem::exists(from)) continue;
            std::error_code linked;
            std::filesystem::create_hard_link(from, to, linked);
            if (linked) std::filesystem::copy_file(from, to);
        }
        std::filesystem::copy_file(relay, tmp / "app" / "relay" / "server-bundle.cjs");
        // What the fixture relays share, where they require it from: beside themselves.
        std::filesystem::copy_file(
            std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/program-relay.cjs",
            tmp / "app" / "relay" / "program-relay.cjs");
    }

    std::filesystem::path exe() const { return tmp / "app" / "tovrel-desktop"; }
    std::string log() const { return read_file(tmp / "cfg" / "tovrel" / "desktop.log"); }
    /// "NAME=value", in the environment of the program and of everything it starts.
    std::string marker() const { return "TOVREL_TEST_TREE=" + tmp.path().string(); }

    /// Starts the program with `env` on top of this process's environment and the tree's.
    pid_t start(std::map<std::string, std::string> env) const {
        env["TOVREL_BACKEND"] = "sim";
        env["XDG_RUNTIME_DIR"] = (tmp / "run").string();
        env["XDG_CONFIG_HOME"] = (tmp / "cfg").string();
        env["TOVREL_TEST_TREE"] = tmp.path().string();
        return spawn_child(exe().string(), {{}, env, tmp.path()});
    }
    /// Starts the program on its real windows on X display `display`, with `env` on top of this
    /// process's environment and the tree's, and every per-user folder inside the tree.
    pid_t start_on_display(const std::string& display,
                           std::map<std::string, std::string> env = {}) const {
        env["DISPLAY"] = display;
        env["XDG_RUNTIME_DIR"] = (tmp / "run").string();
        env["XDG_CONFIG_HOME"] = (tmp / "cfg").string();
        env["XDG_DATA_HOME"] = (tmp / "data").string();
        env["XDG_CACHE_HOME"] = (tmp / "cache").string();
        env["HOME"] = (tmp / "home").string();
        // No accessibility bus in a test session.
        env["NO_AT_BRIDGE"] = "1";
        env["TOVREL_TEST_TREE"] = tmp.path().string();
        return spawn_child(exe().string(), {{}, env, tmp.path()});
    }

    TempDir tmp;
};

/// How many times `what` occurs in `text` (a log, for lines that must appear once).
inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// The processes whose environment holds `entry` ("NAME=value"). A process that has ended and
/// waits to be reaped shows an empty environment, so it is not counted.
inline std::vector<pid_t> processes_with_env(std::string_view entry) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environ = read_file(item.path() / "environ");
        std::string_view rest = environ;
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            if (rest.substr(0, end) == entry) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return found;
}

/// The threads of process `pid`; 0 once it has gone.
inline int thread_count(pid_t pid) {
    std::error_code ec;
    int count = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

}  // namespace tovrel::testing
