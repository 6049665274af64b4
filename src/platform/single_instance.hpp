#pragma once
// The single-instance port: the first process of a program listens, later ones hand their
// launch to it and end.

#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tovrel::platform {

/// A launch of the program: its whole argument list (program path first) and working folder.
struct LaunchRequest {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const LaunchRequest&) const = default;
};

enum class InstanceRole { Primary, Secondary };

/// Why a claim failed.
struct ClaimError {
    std::string message;
    /// Another instance is running but did not take this launch. The caller must end (with a
    /// failure) rather than run beside it: the launch may still be acted on by the other one.
    bool instance_running = false;
    bool operator==(const ClaimError&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const ClaimError& e) {
        return out << e.message << (e.instance_running ? " (an instance is running)" : "");
    }
};

class SingleInstance {
  public:
    virtual ~SingleInstance() = default;
    /// Primary: this process now listens under `name` and `on_launch` receives every later
    /// launch, on a thread of the port's own. Secondary: this process's launch was handed to
    /// the running instance, and the caller should end.
    virtual std::expected<InstanceRole, ClaimError> claim(
        const std::string& name, std::function<void(LaunchRequest)> on_launch) = 0;
};

}  // namespace tovrel::platform
