#pragma once
// The test side of x11-window-fixture: starts it on the test's display with a JSON description,
// collects the ids of its windows, and sends it commands, each answered once the X server has
// handled it.

#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace tovrel::testing {

class WindowFixture {
  public:
    /// `exe`: the fixture program; `display`: ":N". The program's windows are in `windows()`
    /// once `ok()`.
    WindowFixture(const std::string& exe, const std::string& display, const std::string& json) {
        process::SpawnRequest request;
        request.program = exe;
        request.args = {json};
        auto env = process::current_environment();
        process::set_env_var(env, "DISPLAY", display, false);
        request.env = std::move(env);
        request.stdin_mode = process::Stdio::Pipe;
        request.stdout_mode = process::Stdio::Pipe;
        auto child = process::Child::spawn(request);
        if (!child) return;
        child_ = std::move(*child);
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        for (;;) {
            const auto line = read_line();
            if (!line || *line == "ready") {
                ready_ = line.has_value();
                break;
            }
            // "window I ID"
            const auto space = line->rfind(' ');
            windows_.push_back(std::stoul(line->substr(space + 1)));
        }
    }

    ~WindowFixture() {
        if (child_) {
            (void)command("quit");
            in_.reset();
            if (!child_->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) {
                (void)child_->kill();
                (void)child_->wait();
            }
        }
    }

    bool ok() const { return ready_; }
    const std::vector<unsigned long>& windows() const { return windows_; }
    std::uint32_t pid() const { return child_ ? child_->id() : 0; }

    /// Sends one command line ("move 10 20", "press", "destroy 1") and waits for its "ok".
    bool command(const std::string& line) {
        if (line == "quit") return in_ && in_->write_all(line + "\n");
        return ask(line) == std::optional<std::string>("ok");
    }

    /// Sends one command line and returns the one line that answers it.
    std::optional<std::string> ask(const std::string& line) {
        if (!in_ || !in_->write_all(line + "\n")) return std::nullopt;
        return read_line();
    }

  private:
    std::optional<std::string> read_line() {
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            char chunk[256];
            auto n = out_ ? out_->read_some(chunk) : std::expected<std::size_t, std::error_code>(0);
            if (!n || *n == 0) return std::nullopt;
            buffer_.append(chunk, *n);
        }
    }

    std::optional<process::Child> child_;
    std::optional<process::PipeWriter> in_;
    std::optional<process::PipeReader> out_;
    std::string buffer_;
    std::vector<unsigned long> windows_;
    bool ready_ = false;
};

}  // namespace tovrel::testing
