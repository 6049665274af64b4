#pragma once
// Real peers on a private D-Bus: a dbus-daemon of its own (never the machine's buses) and
// fake-logind on it, each read line by line from its standard output.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/process.hpp"

namespace tovrel::testing {

/// A child whose standard output is collected as lines as they come.
class LinePeer {
  public:
    LinePeer(std::filesystem::path program, std::vector<std::string> args,
             process::EnvPairs extra_env = {}, bool quiet = false) {
        process::SpawnRequest request;
        request.program = std::move(program);
        request.args = std::move(args);
        request.stdout_mode = process::Stdio::Pipe;
        request.stdin_mode = process::Stdio::Null;
        if (quiet) request.stderr_mode = process::Stdio::Null;
        if (!extra_env.empty()) {
            auto env = process::current_environment();
            for (auto& [name, value] : extra_env)
                process::set_env_var(env, name, std::move(value), false);
            request.env = std::move(env);
        }
        auto child = process::Child::spawn(request);
        if (!child) {
            ADD_FAILURE() << request.program << " did not start: " << child.error().message();
            return;
        }
        child_.emplace(std::move(*child));
        reader_ = std::thread([this, out = child_->take_stdout()]() mutable {
            if (!out) return;
            std::string pending;
            char buffer[512];
            for (;;) {
                auto n = out->read_some(buffer);
                if (!n || *n == 0) break;
                pending.append(buffer, *n);
                std::size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                    changed_.notify_all();
                }
            }
        });
    }
    ~LinePeer() { stop(); }
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    void stop() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
            child_.reset();
        }
        if (reader_.joinable()) reader_.join();
    }
    process::Child* child() { return child_ ? &*child_ : nullptr; }

    std::size_t count(std::string_view line) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    /// Waits (at most `bound`) until `line` has come `times` times.
    bool wait_for(std::string_view line, std::size_t times = 1,
                  std::chrono::seconds bound = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >=
                   times;
        });
    }
    /// The first line, once there is one.
    std::optional<std::string> first_line(std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return !lines_.empty(); })) return std::nullopt;
        return lines_.front();
    }

  private:
    std::optional<process::Child> child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

/// A bus daemon of the test's own, with the session bus's policy.
class PrivateBus {
  public:
    // Quiet: an unprivileged daemon complains on its error stream that it cannot raise its
    // descriptor limit, which is of no matter here.
    PrivateBus()
        : daemon_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {},
                  true) {
        if (auto line = daemon_.first_line()) address_ = *line;
        if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
    }
    const std::string& address() const { return address_; }

  private:
    LinePeer daemon_;
    std::string address_;
};

/// fake-logind on `bus`, ready to answer once constructed.
class FakeLogind : public LinePeer {
  public:
    explicit FakeLogind(const PrivateBus& bus)
        : LinePeer(FAKE_LOGIND_EXE, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}) {
        if (!wait_for("ready")) ADD_FAILURE() << "fake-logind did not own its name";
    }
};

}  // namespace tovrel::testing
