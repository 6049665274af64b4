#pragma once
// The parts of the shell that live with the sidecar: where it is, the message dialogs it
// shows, the rules of the event handlers, the supervisor's restart policy, the READY deadline
// and the outbox every command to the sidecar goes through. The event loop, the supervisor,
// the restarts and the stop at exit build on these. The lowest of lib's modules: the others use it,
// it uses none of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "framework/framework.hpp"
#include "ipc/ipc.hpp"
#include "lib/shared_state/app_state.hpp"
#include "platform/random_bytes.hpp"
#include "platform/system_facts.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"
#include "tray/tray.hpp"
#include "window/window.hpp"

namespace tovrel::lib {

/// The log target of the composition root's own code, in all of its folders.
inline constexpr std::string_view kLogTarget = "tovrel_lib";

inline constexpr std::string_view kServerErrorTitle = "Tovrel Server Error";
/// Characters (Unicode scalar values) of a server error shown in a dialog.
inline constexpr std::size_t kServerErrorTextLimit = 500;
inline constexpr std::chrono::milliseconds kServerErrorCooldown{30'000};

/// The text a server error is shown with: trimmed, a fixed sentence when nothing is left, and
/// cut to its first 500 characters followed by "…" when longer.
std::string server_error_text(std::string_view error);

/// One server-error dialog per cool-down window, for the life of the process. Counted on the
/// monotonic clock: a wall clock set back or forward by the user must neither silence the
/// dialogs for hours nor let a burst of them through.
class ServerErrorDialogGate {
  public:
    /// True (and `now` recorded) when no dialog was shown yet or the last one was shown at
    /// least the cool-down before `now`.
    bool try_show(runtime::SteadyTime now);

  private:
    std::mutex mutex_;
    std::optional<runtime::SteadyTime> last_shown_;
};

/// What the sidecar's runs keep between them for the life of one host: the server-error
/// dialog's gate, the run that began the computer-use session, the commands posted for a run
/// still to be sent, and the lock that keeps restarts one at a time.
struct HostRecords;
std::shared_ptr<HostRecords> new_host_records();
/// Held from the first step of a restart (or of the hand-over to the installer) until its new
/// run is started, so that two asked for at once never interleave their stops and starts.
std::mutex& restart_serial(HostRecords& records);

/// The supervisor's restart policy: one attempt counter for failed starts and crashes.
inline constexpr std::uint32_t kMaxSidecarAttempts = 5;

class SupervisorPolicy {
  public:
    /// What ended a run, gathered after its event loop returned.
    struct RunOutcome {
        bool ready_seen = false;
        bool stop_requested = false;
        bool relay_running = false;
        /// The child exited with code 75 within the exit wait.
        bool respawn_requested = false;
        /// The recorded run is no longer the one this supervisor started: a server restart
        /// stopped it and may have started its own.
        bool run_replaced = false;
    };
    enum class Next : std::uint8_t {
        Respawn,     // start again at once
        EndQuietly,  // a stop was asked for
        Restart,     // crash: start again after `delay`
        GiveUp,      // crash: too many in a row
    };
    struct Decision {
        Next next;
        std::chrono::seconds delay{0};
    };

    /// A start failed: the back-off before the next try, or nothing when it is time to give up.
    std::optional<std::chrono::seconds> start_failed();
    Decision run_ended(const RunOutcome& outcome);
    std::uint32_t attempts() const { return attempts_; }

  private:
    std::chrono::seconds backoff() const {
        return std::chrono::seconds(std::int64_t{1} << attempts_);
    }
    std::uint32_t attempts_ = 0;
};

/// When an over-the-air run must have reported READY: its start plus the READY time-out.
/// Nothing for a packaged run or a stopped state.
std::optional<runtime::SteadyTime> ready_deadline(const sidecar::SidecarState& state);

/// How long a run goes on taking queued events once its child has exited.
inline constexpr std::chrono::seconds kExitedChildDrain{2};

/// The receiving head of one run's event loop. Besides the events it watches two clocks: the
/// READY deadline of an over-the-air run and the end of the child. A child that has exited
/// ends the run after what is queued has been drained for at most `kExitedChildDrain`, even
/// when a grandchild keeps the child's output open and the channel never closes.
class RunInbox {
  public:
    struct DeadlinePassed {};
    struct Ended {};
    using Next = std::variant<ipc::IpcEvent, DeadlinePassed, Ended>;

    /// `child` is a shared handle to the run's child (nothing when none is recorded); a task
    /// of `pool` waits for its exit.
    RunInbox(sidecar::EventReceiver events, runtime::Clock& clock,
             std::optional<process::Child> child, runtime::TaskPool& pool);
    ~RunInbox();
    RunInbox(const RunInbox&) = delete;
    RunInbox& operator=(const RunInbox&) = delete;

    /// The next event, or the end of the run. With a deadline, `DeadlinePassed` comes only
    /// when no event is available by then: a queued event is always taken first.
    Next next(std::optional<runtime::SteadyTime> deadline);
    /// Closes the channel, so that the stdout reader stops.
    void close() { events_.close(); }

  private:
    struct ExitSignal;

    sidecar::EventReceiver events_;
    runtime::Clock& clock_;
    std::shared_ptr<ExitSignal> exit_;
    std::optional<runtime::SteadyTime> drain_until_;
};

/// The bounds of the stop at exit. The main thread waits for it, so every wait has a limit
/// and the whole has one more: `whole` covers the permit, the lock and the stop together.
struct ExitStopLimits {
    std::chrono::milliseconds permit{2'000};
    std::chrono::milliseconds lock{2'000};
    std::chrono::milliseconds stop{8'000};
    std::chrono::milliseconds whole{12'000};
};

struct SidecarHost;

/// The sidecar half of the stop at exit: a task of `host.pool` takes `sidecar_state` and stops
/// the sidecar with `limits.stop`. The caller waits, on `host.clock`, at most `limits.lock` for
/// the lock to be taken and then the stop's own bound and a grace for its kill, never past
/// `whole`. When a wait runs out, the child is killed through the handle kept outside the lock
/// and the task is left to finish on its own. Only the caller sleeps on the clock.
void stop_sidecar_for_exit(std::shared_ptr<sidecar::SidecarStateLock> sidecar_state,
                           const SidecarHost& host, const ExitStopLimits& limits,
                           runtime::SteadyTime whole_end);

/// Whether the program ends after the stop, or may come back from it (the installer's
/// hand-over, undone when the installer cannot start): only an end closes synthetic input.
enum class AfterStop { ProgramEnds, ProgramMayGoOn };

/// Ends computer use (waiting at most `limits.permit` for the permit) and stops the sidecar
/// before the application exits. Blocks its caller (the main thread) for at most
/// `limits.whole` on `host.clock`, and a kill.
void stop_sidecar_on_exit(const std::shared_ptr<AppState>& state, const SidecarHost& host,
                          const ExitStopLimits& limits = {},
                          AfterStop after = AfterStop::ProgramEnds);

/// The tray's Quit: the stop at exit, begun here rather than by the exit itself and bounded
/// the same way, then an exit with code 0, whose handler then only ends computer use. Does
/// nothing more when an exit or another Quit is already under way; during the hand-over to the
/// installer it is remembered, and carried out if the installer gives the program back.
void quit_app(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
              const SidecarHost& host, const ExitStopLimits& limits = {});

/// What the sidecar's long-lived tasks need besides the application and its state. Chosen
/// once by the composition root (or a test) and copied into each task.
struct SidecarHost {
    std::shared_ptr<const platform::SystemFacts> facts;
    runtime::Clock* clock = nullptr;
    runtime::TaskPool* pool = nullptr;
    /// The over-the-air state files: activation, the boot attempts, the installed version.
    /// Given to every host that starts a sidecar.
    const platform::Files* files = nullptr;
    sidecar::ActivateBundle activate = sidecar_overlay::activate_sidecar_bundle_in;
    /// The keys of tab scripts; without one, every tab script fails.
    std::shared_ptr<platform::RandomBytes> random = {};
    /// Shared by every copy of this host; a host built anew starts with fresh ones.
    std::shared_ptr<HostRecords> records = new_host_records();

    sidecar::StartContext start_context() const {
        return {*facts, *pool, *clock, *files, activate};
    }
};

/// How a failed send is written to the log: at `level`, `text`, ": " and the error.
struct SendFailureLog {
    log::Level level;
    std::string_view text;
};
inline constexpr SendFailureLog kSendFailed{log::Level::Error,
                                            "Failed to send IPC command to the sidecar"};

/// The way every command reaches the sidecar: each way in queues on the command channel of the
/// state behind `sidecar_state`, the lock every start and stop takes too. A copy is as good as
/// the original; copies made from one host share its queue of commands sent late. It keeps the
/// record alive as long as it lives, so whatever the record holds builds one per send instead
/// of keeping one.
class Outbox {
  public:
    Outbox(const std::shared_ptr<AppState>& state, const SidecarHost& host);

    /// The common send: waits for the lock as long as needed and queues `command`. A failure
    /// goes no further; it is logged as `failure` says (not at all without one).
    std::expected<void, sidecar::SidecarError> send(
        ipc::IpcCommand command, std::optional<SendFailureLog> failure = kSendFailed) const;
    /// The send of work that belongs to one run (a tab script, a desktop action): its answer
    /// is queued only while that run is still the current one, and dropped with a DEBUG line
    /// otherwise, so that it never reaches the next sidecar. Waits for the lock.
    void send_for_run(std::uint64_t run_id, ipc::IpcCommand command) const;
    /// Like `send_for_run`, but never waits, neither for the lock nor for room in the
    /// channel: for the event loop, which must go on reading. A command of an ended run is
    /// dropped without a line; one that cannot go out at once (the lock is held, or the channel
    /// has no room or no run) is handed to the one task that sends such commands in order, as
    /// `send_for_run` does, so that it is never lost while its run lasts.
    void post_for_run(std::uint64_t run_id, ipc::IpcCommand command) const;
    /// One status poll of run `run_id`: GET_STATUS and GET_SYNC_STATUS under one hold of the
    /// lock, failures unlogged (the next poll asks again). False, and nothing sent, when the
    /// run has ended or `stop` was asked for while this waited for the lock.
    bool poll_status(std::uint64_t run_id, const std::stop_token& stop) const;

  private:
    std::shared_ptr<sidecar::SidecarStateLock> sidecar_state_;
    std::shared_ptr<HostRecords> records_;
    runtime::TaskPool* pool_;
};

inline constexpr std::chrono::seconds kStatusPollPeriod{2};
inline constexpr std::chrono::seconds kExitWaitAfterRun{2};
inline constexpr std::chrono::milliseconds kSupervisorStopTimeout{500};
inline constexpr std::chrono::seconds kRestartStopTimeout{8};
inline constexpr std::chrono::milliseconds kRestartPause{500};
inline constexpr int kRespawnExitCode = 75;

/// Drives one sidecar run: every event is logged and routed (`route_sidecar_event`), until
/// STOPPED, the end of the child's output, or the child's exit and a bounded drain. True when
/// the relay reported READY during the run.
bool run_sidecar_event_loop(framework::AppHandle app, sidecar::EventReceiver events,
                            std::shared_ptr<AppState> state, const SidecarHost& host);

/// Writes the log line of one received event.
void log_sidecar_event(const ipc::IpcEvent& event);

/// How many tab scripts of one run are evaluated at once. A script holds a thread while it
/// polls its page, for up to 90 s, so one slow script must not hold up a quick one on another
/// tab or on the same one; but a relay that floods the program with scripts (or stops reading
/// their answers, which then wait for room) must leave most of the pool's blocking threads to
/// the pipes, the status poll, computer use, page-load reports and the next run's scripts.
inline constexpr std::size_t kMaxRunningTabScripts = 16;
static_assert(kMaxRunningTabScripts * 4 <= runtime::TaskPoolOptions::kDefaultBlockingThreads);
/// How many tab scripts of one run wait for one of those places (each may wait many seconds);
/// one more is refused with an answer that says so.
inline constexpr std::size_t kMaxQueuedTabScripts = 64;

/// The run's queues of waiting work on the shared pool: computer-use actions one at a time
/// behind the permit, in a lane of their own that scripts never hold up, and tab scripts side
/// by side up to their bound. A relay that stops reading its answers holds a bounded number of
/// threads, not one per request.
struct RunQueues {
    computer_use::ActionQueue& actions;
    runtime::WorkQueue& scripts;
};

/// What one run's events reach. `run_id` is the run the events came from; work they spawn
/// answers only into that run.
struct RunContext {
    const framework::AppHandle& app;
    const std::shared_ptr<AppState>& state;
    std::uint64_t run_id;
    const SidecarHost& host;
    RunQueues queues;
};

enum class AfterEvent { GoOn, EndRun };

/// Every reaction to one event, in order (the event loop has logged it already): the relay's
/// session and the tray's status take their part, and then what the event asks for is done.
/// Tab requests are answered, computer-use actions and tab scripts go to the run's queues.
/// `EndRun` after STOPPED.
AfterEvent route_sidecar_event(const ipc::IpcEvent& event, const RunContext& run);

/// Ends the computer-use session when the run `run_id` began it; a session of another run is
/// left alone. For the end of a run.
void end_session_of_run(computer_use::ComputerUseController& controller, const SidecarHost& host,
                        std::uint64_t run_id);

/// Starts, watches and restarts the sidecar by policy until a stop is requested or it gives up.
void supervise_sidecar(framework::AppHandle app, std::shared_ptr<AppState> state, SidecarHost host);

/// The tray's "Restart Server": stops the sidecar, starts it again and drives the new run. Two
/// restarts run one after the other.
void restart_server(framework::AppHandle app, std::shared_ptr<AppState> state, SidecarHost host);
/// The same restart, setting the over-the-air versions aside between the stop and the start.
void restart_server_with_installed_version(framework::AppHandle app,
                                           std::shared_ptr<AppState> state, SidecarHost host);

/// The updater's hand-over to the installer, which must never run beside a sidecar. Waits for
/// a restart under way to have started its sidecar (restarts hold one lock from their stop to
/// their start), marks the exit begun, so that no restart starts another, and stops the
/// sidecar as the exit does. Refused, with the reason, when the exit had begun already.
std::expected<void, std::string> begin_install_handoff(const std::shared_ptr<AppState>& state,
                                                       const SidecarHost& host);
/// After an installer that could not be started: clears the exit's mark again and restarts
/// the server.
void abandon_install_handoff(framework::AppHandle app, std::shared_ptr<AppState> state,
                             SidecarHost host);

// Message dialogs.

/// Shows an error box with OK and returns at once; the answer is ignored.
void show_error_dialog(const framework::AppHandle& app, std::string title, std::string message);
/// Shows the installed-version notice and returns at once.
void show_installed_version_notice(const framework::AppHandle& app,
                                   const sidecar_overlay::InstalledVersionChoice& choice);
std::string installed_version_notice_text(const sidecar_overlay::InstalledVersionChoice& choice);

// Where the sidecar is, worked out once at start-up.

/// How many folders above the executable the search for the development relay looks at (the
/// executable's own folder is the first). An unbounded walk would run a script planted in any
/// writable ancestor, such as a shared or temporary folder.
inline constexpr int kRelayWalkFolders = 6;

/// The folder that holds "server-bundle.cjs": `resources`/"relay" when it holds the script,
/// else the first "dist"/"relay" holding it in the executable's folder or one of its next
/// ancestors (within `kRelayWalkFolders`); when the executable's path is unknown, only
/// "dist"/"relay" under the current directory.
std::optional<std::filesystem::path> find_relay_dir(
    const platform::SystemFacts& facts, const std::optional<std::filesystem::path>& resources);

/// Resolves the sidecar's configuration, the host disclosure with it, once at start-up.
/// `resources` is the application's resource folder as the framework reports it
/// (nullopt when it reports none). A missing Node.js is logged and leaves `node_path` empty;
/// a missing relay ends the program.
sidecar::SidecarConfig resolve_sidecar_paths(const platform::SystemFacts& facts,
                                             const std::optional<std::filesystem::path>& resources);

}  // namespace tovrel::lib
