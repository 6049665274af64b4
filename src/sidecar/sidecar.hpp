#pragma once
// The sidecar host's configuration: where Node.js, the relay and its folders are, the data
// root, the sidecar's command line and environment, and the relay's unpacked packages.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "disclosure/disclosure.hpp"
#include "ipc/ipc.hpp"
#include "platform/files.hpp"
#include "platform/system_facts.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar {

inline constexpr std::string_view kLogTarget = "tovrel_lib::sidecar";
/// Every line the sidecar writes on its standard error is logged under this target.
inline constexpr std::string_view kStderrTarget = "sidecar::stderr";
inline constexpr std::uint16_t kRelayPort = 3847;
inline constexpr std::uint16_t kRelayHttpsPort = 3848;
inline constexpr std::chrono::seconds kReadyTimeout{120};
/// How long `tar` may take to unpack the relay's packages before it is stopped.
inline constexpr std::chrono::milliseconds kTarTimeLimit = std::chrono::minutes(5);
inline constexpr std::string_view kRelayTarballName = "relay-node-modules.tar.gz";
inline constexpr std::string_view kTarballMarkerName = ".tovrel-tarball-sha256";

/// Where the sidecar's pieces are and how it is reached; resolved once at start-up.
struct SidecarConfig {
    /// Empty when no Node.js was found.
    std::filesystem::path node_path;
    /// The relay folder joined with "server-bundle.cjs".
    std::filesystem::path bundle_path;
    /// The data root joined with "relay-data".
    std::filesystem::path data_dir;
    disclosure::HostDisclosure host_disclosure;
    std::optional<std::filesystem::path> agent_bundle;
    std::optional<std::filesystem::path> ui_dist;
    std::optional<std::filesystem::path> resources_dir;
    std::optional<std::filesystem::path> models_dir;
    std::chrono::seconds ready_timeout = kReadyTimeout;
    std::uint16_t port = kRelayPort;
    std::uint16_t https_port = kRelayHttpsPort;
    /// The program that guards the sidecar's process group; empty: a copy of this program.
    std::filesystem::path group_guard;
};

/// The error of the sidecar module. Its display text is the only text form it has.
struct SidecarError {
    enum class Kind : std::uint8_t {
        AlreadyRunning,
        NotRunning,
        NodeNotFound,    // payload: the Node.js path
        BundleNotFound,  // payload: the server script path
        SpawnFailed,     // payload: what failed
    };
    Kind kind;
    std::string payload;

    static SidecarError already_running() { return {Kind::AlreadyRunning, {}}; }
    static SidecarError not_running() { return {Kind::NotRunning, {}}; }
    static SidecarError node_not_found(std::string path) {
        return {Kind::NodeNotFound, std::move(path)};
    }
    static SidecarError bundle_not_found(std::string path) {
        return {Kind::BundleNotFound, std::move(path)};
    }
    static SidecarError spawn_failed(std::string what) {
        return {Kind::SpawnFailed, std::move(what)};
    }

    std::string display() const;
    friend std::string log_display(const SidecarError& e) { return e.display(); }
    friend bool operator==(const SidecarError&, const SidecarError&) = default;
};

/// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// The per-user folder of this system's settings and state: the roaming application-data
/// folder joined with "tovrel"; when the platform reports none, "tovrel" in the current folder
/// (spelled absolute), else in the temporary folder. Asks the platform at every call; creates
/// nothing.
std::filesystem::path app_data_root(const platform::SystemFacts& facts);

/// `resources`/"node"/<Node.js file name> when it exists.
std::optional<std::filesystem::path> packaged_node_path(const platform::SystemFacts& facts,
                                                        const std::filesystem::path& resources);

/// Where Node.js is looked for on the machine, most preferred first: the places the system's
/// installers use, then the nvm place under `APPDATA` and the fnm place under `LOCALAPPDATA`
/// (each only when its variable is set and is text). Not checked for existence.
std::vector<std::filesystem::path> node_candidates(const platform::SystemFacts& facts);

/// The first of `node_candidates` that exists, else the first line `where`
/// prints for "node" (trimmed, not checked for existence).
std::optional<std::filesystem::path> find_system_node(const platform::SystemFacts& facts);

/// The first line of `where`'s output: bytes decoded as UTF-8 (invalid ones become U+FFFD),
/// cut at the first LF (and a CR before it), trimmed of Unicode white space; nullopt if empty.
std::optional<std::string> first_output_line(std::string_view output);

/// The sidecar's process command with the working folder it runs in.
struct PreparedCommand {
    process::SpawnRequest command;
    std::filesystem::path working_dir;
};

/// Node.js on the packaged server script, or on the activated bundle's arguments and entry
/// script; all three streams piped; the shell's environment with `build_sidecar_env` applied
/// (and `tovrel_AGENT_BUNDLE` removed for a bundle). The creation flags are the start's.
std::expected<PreparedCommand, SidecarError> build_sidecar_command(
    const platform::SystemFacts& facts, const SidecarConfig& config,
    const std::optional<sidecar_overlay::ActivatedBundle>& bundle);

/// The variables the sidecar reads its settings from, in the order they are set.
process::EnvPairs build_sidecar_env(const platform::SystemFacts& facts, const SidecarConfig& config,
                                    const std::optional<sidecar_overlay::ActivatedBundle>& bundle);

/// `base`/uv/bin (trailing separators of `base` dropped) in front of `current`; `current`
/// alone without a base; nothing when neither gives a value.
std::optional<std::string> prepend_uv_bin_to_path(const std::optional<std::filesystem::path>& base,
                                                  const std::optional<std::string>& current,
                                                  bool on_windows);

/// The paths as text joined with ";" (":" when not on Windows); nothing for an empty list.
std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& paths,
                                          bool on_windows);

/// How the archive program runs.
struct TarRun {
    /// By absolute path; nullopt when the platform has none.
    std::optional<std::filesystem::path> program;
    std::chrono::milliseconds limit = kTarTimeLimit;
};

/// Unpacks `archive` into `dest`/node_modules unless its marker names this archive's SHA-256.
/// True when it unpacked now, false when the marker was current; otherwise the sentence of
/// the step that failed.
std::expected<bool, std::string> ensure_relay_node_modules(const std::filesystem::path& archive,
                                                           const std::filesystem::path& dest,
                                                           const TarRun& tar);

/// Creates `dest` and runs `tar xzf <archive>` in it. A `tar` that outlives its limit is
/// killed and what it unpacked is removed.
std::expected<void, std::string> extract_relay_tarball(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest,
                                                       const TarRun& tar);

// ---------------------------------------------------------------------------------------------
// One sidecar run: state, start, pipes, commands, stop.

inline constexpr std::size_t kEventChannelSlots = 64;
inline constexpr std::size_t kCommandChannelSlots = 16;
/// How long a send waits for room in the command channel. A sidecar that stays alive but stops
/// reading its input would otherwise hold every sender, and the state lock with it, for ever.
inline constexpr std::chrono::seconds kCommandRoomWait{5};
/// The longest line read from the sidecar; a longer one is skipped up to its line feed, so a
/// sidecar that never ends a line cannot make the shell hold its output whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
/// How long the stop waits for a killed sidecar to be reaped.
inline constexpr std::chrono::seconds kReapLimit{5};

using EventReceiver = runtime::Receiver<ipc::IpcEvent>;
using EventSender = runtime::BoundedSender<ipc::IpcEvent>;

namespace detail {
struct CommandPipe;
}

/// The sending side of a run's commands. Toward a sidecar's standard input at most
/// `kCommandChannelSlots` command lines wait for the run's stdin writer; a command that finds
/// none waiting (and the writer idle) is written at once on the sender's thread, without
/// blocking: what the pipe does not take then goes to the writer. Either way commands reach
/// the sidecar in the order they were sent. Move-only; dropping it ends the stdin writer once
/// every waiting line is written, which closes the sidecar's input.
class CommandSender {
  public:
    /// Commands into a channel instead of a pipe, for a reader that is not a sidecar.
    CommandSender(runtime::BoundedSender<ipc::IpcCommand> channel);  // NOLINT: a conversion
    explicit CommandSender(std::shared_ptr<detail::CommandPipe> pipe);
    CommandSender(CommandSender&&) noexcept;
    CommandSender& operator=(CommandSender&&) noexcept;
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;
    ~CommandSender();

    /// Queues or writes `command`, waiting for room until `deadline`. `Closed` once the
    /// writer has ended (a write failed) or the channel's receiver is gone.
    std::expected<void, runtime::SendError> send_until(ipc::IpcCommand command,
                                                       runtime::SteadyTime deadline);

  private:
    void close();
    std::variant<runtime::BoundedSender<ipc::IpcCommand>, std::shared_ptr<detail::CommandPipe>>
        target_;
};

/// A run's command path: its sender and the stdin writer's task, which writes what waits
/// until the sender is gone (then closes the pipe) or a write fails.
struct StdinPath {
    CommandSender sender;
    runtime::TaskPool::Task writer;
};

/// The record of the sidecar run. Stopped: only `config` is set. Running: `child`,
/// `command_sender` and `started_at` are set, and `ota_bundle` when the run came from an
/// over-the-air bundle. Read and changed only under the `sidecar_state` lock.
struct SidecarState {
    /// The running (or ended but not yet collected) sidecar, its pipes already taken out.
    std::optional<process::Child> child;
    SidecarConfig config;
    std::optional<sidecar_overlay::ActivatedBundle> ota_bundle;
    std::optional<runtime::SteadyTime> started_at;
    /// The only sender of the run's command channel; dropping it ends the stdin writer once
    /// every queued command is written.
    std::optional<CommandSender> command_sender;
    /// Which run this is: every start takes a new number, and a stop sets it back to 0 (no
    /// run). Work that outlives its run compares numbers so that a late answer never reaches
    /// the next sidecar.
    std::uint64_t run_id = 0;
};

/// A number no earlier start of this process has had (never 0).
std::uint64_t next_run_id();

/// `sidecar_state`: the one lock of the sidecar host that is held across waits (starts, stops,
/// restarts and command sends hold it for their whole run, so commands enter the channel in the
/// order their senders held it). Timed, so that a wait on it that can stall the exit can be
/// bounded. Each release also leaves a handle to the recorded child outside the lock, so that
/// the exit can still end a sidecar while a stuck holder keeps the lock.
class SidecarStateLock {
  public:
    /// Exclusive access to the state for as long as it lives.
    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock()) owner_->publish_child(*state_);
        }
        SidecarState& operator*() const { return *state_; }
        SidecarState* operator->() const { return state_; }

      private:
        friend class SidecarStateLock;
        Guard(SidecarStateLock& owner, std::unique_lock<std::timed_mutex> lock, SidecarState& state)
            : owner_(&owner), lock_(std::move(lock)), state_(&state) {}
        SidecarStateLock* owner_;
        std::unique_lock<std::timed_mutex> lock_;
        SidecarState* state_;
    };

    explicit SidecarStateLock(SidecarConfig config) { state_.config = std::move(config); }
    SidecarStateLock(const SidecarStateLock&) = delete;
    SidecarStateLock& operator=(const SidecarStateLock&) = delete;

    Guard lock() { return Guard(*this, std::unique_lock(mutex_), state_); }
    /// Nothing when the lock is still held by another at `deadline`.
    std::optional<Guard> lock_until(runtime::SteadyTime deadline) {
        std::unique_lock lock(mutex_, deadline);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(*this, std::move(lock), state_);
    }

    /// Kills the child that the state recorded at the last release of the lock, without the
    /// lock. For the exit only, when the lock cannot be had in time. False when none was
    /// recorded.
    bool kill_child_outside_lock();

    /// The process group of the child recorded at the last release of the lock (it leads its
    /// own group), 0 when none was; read without the lock, for checks that must not wait on it.
    std::int64_t process_group() const { return group_.load(); }

  private:
    void publish_child(const SidecarState& state);

    std::timed_mutex mutex_;
    SidecarState state_;
    std::mutex outside_mutex_;
    std::optional<process::Child> outside_child_;
    std::atomic<std::int64_t> group_{0};
};

/// The over-the-air decision a start asks for (`sidecar_overlay::activate_sidecar_bundle_in`),
/// on the state files it is given.
using ActivateBundle = std::function<std::expected<sidecar_overlay::ActivatedBundle, std::string>(
    const platform::Files& files, const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& build_info, const disclosure::HostDisclosure& host,
    std::chrono::system_clock::time_point now)>;

/// What a start needs of the application besides the state.
struct StartContext {
    const platform::SystemFacts& facts;
    /// Runs the pipe tasks and the blocking file work.
    runtime::TaskPool& pool;
    runtime::Clock& clock;
    /// The over-the-air state files the decision reads and writes.
    const platform::Files& files;
    ActivateBundle activate = sidecar_overlay::activate_sidecar_bundle_in;
};

/// Launches one sidecar run: prepares the relay's packages, checks Node.js and the script,
/// creates the data folder, picks the packaged script or an activated bundle, spawns the child
/// with three pipes, starts the pipe tasks and records the run in `state`. Gives the receiver
/// of the run's 64-slot event channel, which closes once the child's standard output ends.
/// The caller holds the `sidecar_state` lock for the whole call. Logs none of its errors.
std::expected<EventReceiver, SidecarError> start_sidecar(SidecarState& state,
                                                         const StartContext& context);

/// Turns the sidecar's output lines into events until the output ends or `events` has no
/// receiver. Lines that are not valid UTF-8 or longer than `kMaxLineBytes` are refused with a
/// warning; reading goes on.
void read_sidecar_stdout(process::PipeReader pipe, EventSender events);
/// Logs each line of the sidecar's error output at DEBUG under `kStderrTarget`.
void read_sidecar_stderr(process::PipeReader pipe);
/// The command path to a sidecar's standard input (see `CommandSender`).
StdinPath connect_sidecar_stdin(process::PipeWriter pipe);

/// Queues `command` for the stdin writer. `NotRunning` when there is no run, its writer has
/// ended, or the channel stayed full for `room_wait` (which is logged). The caller holds the
/// `sidecar_state` lock.
std::expected<void, SidecarError> send_command(
    SidecarState& state, ipc::IpcCommand command,
    std::chrono::nanoseconds room_wait = kCommandRoomWait);

/// The orderly stop: queues STOP, waits up to `timeout` for the child to exit, kills and reaps
/// it otherwise, then clears the run from `state`. Never fails; a stopped state is left alone
/// without a word. The caller holds the `sidecar_state` lock.
void stop_sidecar(SidecarState& state, std::chrono::nanoseconds timeout,
                  std::chrono::nanoseconds room_wait = kCommandRoomWait);

/// Kills the child at once without waiting or touching the state; the next stop reaps it.
void kill_unready_sidecar(SidecarState& state);

}  // namespace tovrel::sidecar
