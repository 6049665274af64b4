#pragma once
// The parts of the shell that live with the sidecar: the rules of the event handlers, the
// supervisor's restart policy, the READY deadline and the run-stamped send. The event loop,
// the supervisor, the restarts and the stop at exit build on these.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.hpp"
#include "ipc/ipc.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::lib {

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
    void reset();

  private:
    std::mutex mutex_;
    std::optional<runtime::SteadyTime> last_shown_;
};

/// The process-wide gate (`last_server_error_dialog`).
ServerErrorDialogGate& last_server_error_dialog();

/// The words of WINDOW_CONTROL, in the sidecar's spelling.
enum class WindowControlAction : std::uint8_t {
    Close,
    Float,
    Reset,
    Pebble,
    PinTop,
    Minimize,
    DockLeft,
    DockRight,
    HideBelow,
    StartDrag,
    PushToggle,
    PebbleRestore,
    PebbleGateOpen,
    PebbleMenuOpen,
    PebbleMenuClose,
    PebbleStashLeft,
    PebbleGateClosed,
    PebbleStashRight,
};

/// The action a word names; matched byte for byte (no case folding, no trimming).
std::optional<WindowControlAction> parse_window_control_action(std::string_view word);
std::string_view window_control_word(WindowControlAction action);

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
    std::chrono::seconds backoff() const { return std::chrono::seconds(std::int64_t{1} << attempts_); }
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

/// The sidecar half of the stop at exit: takes `sidecar_state` (waiting at most
/// `limits.lock`) and stops the sidecar with `limits.stop`, on a task of its own; returns by
/// `give_up_at` whatever that task is doing. When the lock cannot be had, or the stop is not
/// done in time, the child is killed through the handle kept outside the lock.
void stop_sidecar_for_exit(std::shared_ptr<sidecar::SidecarStateLock> sidecar_state,
                           const ExitStopLimits& limits, runtime::SteadyTime give_up_at);

/// The send of work that belongs to one run (a tab script, a desktop action): its answer is
/// queued only while that run is still the current one, and dropped with a DEBUG line
/// otherwise, so that it never reaches the next sidecar.
void send_ipc_command_for_run(sidecar::SidecarStateLock& sidecar_state, std::uint64_t run_id,
                              ipc::IpcCommand command);

}  // namespace tovrel::lib
