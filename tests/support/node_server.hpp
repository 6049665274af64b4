#pragma once
// A Node.js loopback server as a test peer: started on port 0, it announces its port with one
// line "PORT <n>" on its standard output. It ends when this handle goes (its standard input
// closes) and is killed to be sure.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace tovrel::testing {

/// A child's first line of output, with its line feed; what came before the end when none came.
/// Byte by byte, so nothing after the line is taken from the pipe.
inline std::string read_first_line(process::PipeReader& out) {
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
        auto n = out.read_some({&c, 1});
        if (!n || *n == 0) break;
        line.push_back(c);
    }
    return line;
}

/// How the server is started, beyond its script and arguments.
struct NodeLaunch {
    /// A program, with its arguments, that runs node with the rest of the line after them
    /// ({"/usr/bin/setpriv", "--reuid=65534", ...}); empty runs node itself.
    std::vector<std::string> through;
    /// In a process group of its own, as a process of another program would be.
    bool own_process_group = false;
};

class NodeServer {
  public:
    explicit NodeServer(const std::filesystem::path& script, std::vector<std::string> args = {},
                        const NodeLaunch& launch = {}) {
        process::SpawnRequest request;
        request.program = "/usr/bin/node";
        if (!launch.through.empty()) {
            request.program = launch.through.front();
            request.args.assign(launch.through.begin() + 1, launch.through.end());
            request.args.push_back("/usr/bin/node");
        }
        request.own_process_group = launch.own_process_group;
        request.args.push_back(script.string());
        for (auto& a : args) request.args.push_back(std::move(a));
        request.stdin_mode = process::Stdio::Pipe;
        request.stdout_mode = process::Stdio::Pipe;
        auto child = process::Child::spawn(request);
        if (!child) {
            ADD_FAILURE() << "node did not start: " << child.error().message();
            return;
        }
        child_.emplace(std::move(*child));
        stdin_ = child_->take_stdin();
        stdout_ = child_->take_stdout();
        const std::string line = read_first_line(*stdout_);
        if (line.rfind("PORT ", 0) == 0)
            port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        if (port_ == 0) ADD_FAILURE() << "the server announced no port: " << line;
    }
    ~NodeServer() { stop(); }
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    /// Ends the server now; its port refuses connections afterwards.
    void stop() {
        if (!child_) return;
        stdin_.reset();
        (void)child_->kill();
        (void)child_->wait();
        child_.reset();
    }

  private:
    std::optional<process::Child> child_;
    std::optional<process::PipeWriter> stdin_;
    std::optional<process::PipeReader> stdout_;
    std::uint16_t port_ = 0;
};

}  // namespace tovrel::testing
