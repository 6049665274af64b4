#pragma once
// The computer-use overlay as the rest of the program sees it: the session it shows (id, accent
// colour, pause, label, pointer), the stop and pause handlers the user's controls reach, and
// the count of actions in progress that makes the HUD let synthetic clicks through.
//
// The overlay thread (its windows, painting and hotkeys) lives elsewhere and is plugged in
// through two small seams, so that this controller is tested without a display:
//   - `OverlayThreadStarter`: given a weak reference to the controller, starts the thread and
//     returns its `OverlayCommandSink`, or null when it could not start (the starter logs why).
//     Called under the controller's lock at the first `begin_session` (and again at the next
//     one after a failed start); it may block up to 2 s and must not call back into the
//     controller's locking operations before it returns.
//   - `OverlayCommandSink::post`: hands one `OverlayCommand` to the thread, in order, and wakes
//     it. It never blocks and never calls back into the controller (it runs under the lock).
// The thread reaches the controller only through the weak reference: it reads
// `session_paused()` and `busy_count()` without a lock and calls `toggle_pause()` and
// `request_stop()`; it answers a `SetBusy` acknowledgement once the HUD is transparent to
// mouse input. Destroying the controller posts `Quit`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.hpp"

namespace tovrel::computer_use_overlay {

inline constexpr std::string_view kLogTarget = "tovrel_lib::computer_use_overlay";

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    /// 0x00BBGGRR, the packing the painting code takes.
    constexpr std::uint32_t packed() const {
        return static_cast<std::uint32_t>(red) | (static_cast<std::uint32_t>(green) << 8) |
               (static_cast<std::uint32_t>(blue) << 16);
    }
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kDefaultAccent{0x3B, 0x82, 0xF6};

/// "#RRGGBB" or "RRGGBB" (trimmed, hex digits in either case); anything else, or no text, is
/// the default accent.
Rgb parse_accent_color(const std::optional<std::string>& text);

/// Answered (with no value) by the overlay thread once the HUD lets mouse input through.
/// Dropping it unanswered wakes the waiter at once.
using BusyAck = runtime::OneShotSender<std::monostate>;

/// The commands the overlay thread applies, in the order they were posted.
namespace command {
struct Activate {
    Rgb accent;
    /// The session was not active before: the thread starts its animations and Esc timing
    /// afresh and forgets the label and pause.
    bool fresh = false;
};
struct Deactivate {};
struct SetPaused {
    bool paused = false;
};
struct SetLabel {
    std::optional<std::string> label;
};
/// (x, y) in screen pixels of the primary monitor, (0, 0) at its top-left corner.
struct SetPointer {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::string> label;
};
struct SetBusy {
    bool busy = false;
    std::optional<BusyAck> ack;
};
/// Ends the thread; commands after it are never applied.
struct Quit {};
}  // namespace command

using OverlayCommand =
    std::variant<command::Activate, command::Deactivate, command::SetPaused, command::SetLabel,
                 command::SetPointer, command::SetBusy, command::Quit>;

/// "Activate", "Deactivate", ... for logs and test failures.
std::string_view command_name(const OverlayCommand& command);

class OverlayCommandSink {
  public:
    virtual ~OverlayCommandSink() = default;
    /// Hands the command over and wakes the thread. A command the thread can no longer take
    /// (it has ended) is dropped, together with any acknowledgement it carries.
    virtual void post(OverlayCommand command) = 0;
};

class OverlayController;

/// Starts the overlay thread for `controller`, waiting at most 2 s for it to be ready; null
/// (after a logged warning) when it could not start.
using OverlayThreadStarter =
    std::function<std::shared_ptr<OverlayCommandSink>(std::weak_ptr<OverlayController>)>;

/// Receives the overlay's current session id when the user stops the agent.
using StopHandler = std::function<void(std::optional<std::string> session_id)>;
/// Receives the new paused state after the user paused or resumed the agent.
using PauseHandler = std::function<void(bool paused)>;

struct OverlayPointer {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::string label;
    friend bool operator==(const OverlayPointer&, const OverlayPointer&) = default;
};

/// One action in progress; destroying it ends the activity. Move-only.
class ActivityGuard {
  public:
    ActivityGuard() = default;
    ActivityGuard(ActivityGuard&& other) noexcept;
    ActivityGuard& operator=(ActivityGuard&& other) noexcept;
    ActivityGuard(const ActivityGuard&) = delete;
    ActivityGuard& operator=(const ActivityGuard&) = delete;
    ~ActivityGuard();

  private:
    friend class OverlayController;
    ActivityGuard(OverlayController* overlay, std::shared_ptr<OverlayController> keep)
        : overlay_(overlay), keep_(std::move(keep)) {}
    void end();

    OverlayController* overlay_ = nullptr;
    std::shared_ptr<OverlayController> keep_;
};

class OverlayController : public std::enable_shared_from_this<OverlayController> {
  public:
    /// `session_paused` is shared with the actions' session tokens; `clock` bounds the wait for
    /// the overlay's acknowledgement of a busy HUD.
    OverlayController(std::shared_ptr<std::atomic<bool>> session_paused, runtime::Clock& clock);
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    /// Opens the session, or refreshes an open one (the pause and label then survive). An id
    /// (trimmed; blank counts as none) replaces the stored one. Starts the overlay thread when
    /// there is none, then posts `Activate` with `fresh` = the session was not open.
    void begin_session(const std::optional<std::string>& session_id,
                       const std::optional<std::string>& accent = std::nullopt);
    /// Ends the session and posts `Deactivate`, unless both ids, trimmed, are non-blank and
    /// differ: an end that names another thread's session changes nothing and gives false.
    /// No id, or no stored id, always ends (true also when no session was open).
    bool end_session_if_current(const std::optional<std::string>& session_id);

    std::optional<std::string> current_session() const;
    /// Whether a session is open.
    bool visible() const;
    bool session_active() const { return session_active_.load(); }
    bool paused() const { return session_paused_->load(); }
    const std::shared_ptr<std::atomic<bool>>& session_paused() const { return session_paused_; }
    std::uint32_t busy_count() const { return busy_count_.load(); }
    Rgb accent() const;
    std::optional<std::string> label() const;
    std::optional<OverlayPointer> pointer() const;
    bool has_overlay_thread() const;

    /// Flips the pause, posts `SetPaused`, then calls the pause handler (outside the lock).
    /// Returns the new state.
    bool toggle_pause();
    /// The user stopped the agent: calls the stop handler, outside the lock, with the current
    /// session id. Nothing happens without a handler.
    void request_stop();

    /// Stores the HUD label; posts `SetLabel` while a session is open.
    void set_label(std::string label);
    /// Stores the pointer (screen pixels) and its label; posts `SetPointer` while a session is
    /// open.
    void set_pointer(std::int32_t x, std::int32_t y, std::string label);

    /// One more action in progress. The first one during a session posts `SetBusy` true and
    /// waits, at most 100 ms on the clock, for the overlay to acknowledge.
    ActivityGuard begin_activity();
    /// One action fewer (never below 0); the last one posts `SetBusy` false when an overlay
    /// thread exists, session or not.
    void end_activity();

    friend void set_stop_handler(OverlayController& overlay, std::shared_ptr<StopHandler> handler);
    friend void set_pause_handler(OverlayController& overlay,
                                  std::shared_ptr<PauseHandler> handler);
    friend void notify_pause_handler(OverlayController& overlay, bool paused);
    friend void set_overlay_thread_starter(OverlayController& overlay,
                                           OverlayThreadStarter starter);

  private:
    void post_locked(OverlayCommand command);

    std::shared_ptr<std::atomic<bool>> session_paused_;
    runtime::Clock* clock_;
    std::atomic<std::uint32_t> busy_count_{0};
    std::atomic<bool> session_active_{false};

    mutable std::mutex mutex_;
    OverlayThreadStarter starter_;
    std::shared_ptr<OverlayCommandSink> sink_;
    bool active_ = false;
    /// Trimmed, never blank.
    std::optional<std::string> session_;
    std::optional<std::string> label_;
    std::optional<OverlayPointer> pointer_;
    Rgb accent_ = kDefaultAccent;

    std::mutex handlers_mutex_;
    std::shared_ptr<StopHandler> stop_handler_;
    std::shared_ptr<PauseHandler> pause_handler_;
};

/// Replace the stored handler; the previous one is released.
void set_stop_handler(OverlayController& overlay, std::shared_ptr<StopHandler> handler);
void set_pause_handler(OverlayController& overlay, std::shared_ptr<PauseHandler> handler);
/// Calls the pause handler, if any, outside every lock.
void notify_pause_handler(OverlayController& overlay, bool paused);
/// How sessions start the overlay thread. Without a starter sessions run with no overlay.
void set_overlay_thread_starter(OverlayController& overlay, OverlayThreadStarter starter);

}  // namespace tovrel::computer_use_overlay
