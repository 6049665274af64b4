#pragma once
// Single instance over a Unix-domain socket in a folder only the user can enter. The listener
// accepts only peers of its own user (SO_PEERCRED), and a later launch talks only to a listener
// of its own user.
//
// A peer gets one deadline for its whole message, and a few peers are served side by side, so
// that stalled or slow connections cannot keep a real launch waiting past its own bound. A
// later launch that found a listener never carries on as a second instance: when its launch is
// not taken in time, or is too large to send, the claim fails with `instance_running` set.
//
// Wire form, from the later launch: a 32-bit little-endian count of arguments, then each
// argument and finally the working folder, each as a 32-bit little-endian byte length and the
// bytes. The listener answers one byte once the launch has been handed on.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"

namespace tovrel::platform::linux_os {

/// Upper bounds of one launch message; a larger one is refused unread.
inline constexpr std::size_t kMaxLaunchArgs = 4096;
inline constexpr std::size_t kMaxLaunchBytes = 1 << 20;
/// How long a peer of the listener has to deliver its whole message.
inline constexpr std::chrono::milliseconds kPeerDeadline{2000};
/// Peers served at the same time; more wait in the socket's backlog.
inline constexpr std::size_t kConcurrentPeers = 4;
/// How long a later launch waits, from its connect to the answer, before it gives up.
inline constexpr std::chrono::milliseconds kHandOverDeadline{5000};

/// Fills exactly `size` bytes, or fails.
using ReadExact = std::function<bool(char* out, std::size_t size)>;

std::string encode_launch(const LaunchRequest& launch);
/// Why `launch` cannot be sent whole (too many arguments or too many bytes), if it cannot.
std::optional<std::string> launch_too_large(const LaunchRequest& launch);
/// Reads one launch message. Refuses more than `kMaxLaunchArgs` arguments or more than
/// `kMaxLaunchBytes` of text before reading it.
std::expected<LaunchRequest, std::string> decode_launch(const ReadExact& read);

/// `$XDG_RUNTIME_DIR` when set to an absolute path; otherwise `private_temp_dir()`.
std::expected<std::filesystem::path, std::string> private_runtime_dir();
/// "tovrel-" and the user id under the temporary folder, created with mode 0700. Fails when
/// the folder exists but is not a private folder of this user.
std::expected<std::filesystem::path, std::string> private_temp_dir();

/// Where the socket named `name` lies for `runtime_dir`. A Unix socket path holds at most 107
/// bytes: for a longer one the socket moves to `private_temp_dir()`, under a name that still
/// tells runtime folders apart.
std::expected<std::filesystem::path, std::string> socket_path_for(
    const std::filesystem::path& runtime_dir, const std::string& name);

struct SingleInstanceOptions {
    /// This process's launch; by default read from /proc/self/cmdline and the current folder.
    std::optional<LaunchRequest> own;
    /// The folder that holds the socket; by default `private_runtime_dir()`.
    std::optional<std::filesystem::path> runtime_dir;
    /// The user id the other end must have; by default this process's.
    std::optional<uid_t> peer_uid;
};

class LinuxSingleInstance : public SingleInstance {
  public:
    explicit LinuxSingleInstance(SingleInstanceOptions options = {});
    /// Stops listening, ends the peers being served and removes the socket.
    ~LinuxSingleInstance() override;
    LinuxSingleInstance(const LinuxSingleInstance&) = delete;
    LinuxSingleInstance& operator=(const LinuxSingleInstance&) = delete;

    std::expected<InstanceRole, ClaimError> claim(
        const std::string& name, std::function<void(LaunchRequest)> on_launch) override;

  private:
    void serve_loop(const std::function<void(LaunchRequest)>& on_launch);
    void serve(int fd, const std::function<void(LaunchRequest)>& on_launch);

    SingleInstanceOptions options_;
    uid_t peer_uid_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};  // readable once the listener stops
    std::filesystem::path socket_path_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> servers_;
};

/// This process's argument list and working folder.
LaunchRequest own_launch();

}  // namespace tovrel::platform::linux_os
