#pragma once
// A process-wide view of the keyboard for code that must notice keys pressed in any
// application: the push-to-talk key, Esc pressed twice over the overlay. The view only
// observes; every key still reaches the focused application. A hook lives on the thread that
// installed it and delivers there, from its own loop, the raw key events, the ticks of the
// periodic timers armed on it, and the end of the loop when its quit handle is used.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tovrel::platform {

/// Virtual-key codes the hooks look for.
namespace vk {
inline constexpr std::uint16_t kEscape = 0x1B;
inline constexpr std::uint16_t kLeftControl = 0xA2;
inline constexpr std::uint16_t kRightControl = 0xA3;
}  // namespace vk

struct KeyEvent {
    /// The virtual-key code of the key; 0 for a key that has none.
    std::uint16_t key = 0;
    bool down = false;
    /// Sent by synthetic input (this program's or another's) rather than by a keyboard.
    bool injected = false;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// Ends a hook's loop from any thread. Using it after the loop ended, or twice, does nothing.
class KeyHookQuit {
  public:
    virtual ~KeyHookQuit() = default;
    virtual void quit() = 0;
};

/// What a hook's loop calls, always on the hook's own thread and one call at a time.
class KeyHookHandler {
  public:
    virtual ~KeyHookHandler() = default;
    virtual void on_key(const KeyEvent& event) = 0;
    virtual void on_timer(std::uint32_t timer_id) = 0;
};

/// One installed hook. Used only on the thread that installed it, except for its quit handle.
class KeyHook {
  public:
    virtual ~KeyHook() = default;

    /// Arms a timer that ticks every `period` until killed. Returns its id, never 0; 0 when no
    /// timer could be made.
    virtual std::uint32_t arm_timer(std::chrono::milliseconds period) = 0;
    /// Stops the timer; false when no such timer is armed.
    virtual bool kill_timer(std::uint32_t timer_id) = 0;
    /// The handle that ends `run`, shared with any thread.
    virtual std::shared_ptr<KeyHookQuit> quit_handle() = 0;
    /// Delivers events and ticks to `handler` until the quit handle is used (true) or the hook
    /// loses its source of events (false). A quit requested before the call ends it at once.
    virtual bool run(KeyHookHandler& handler) = 0;
};

class KeyHookPort {
  public:
    virtual ~KeyHookPort() = default;
    /// Installs a hook for the calling thread, or says why the system refused one.
    virtual std::expected<std::unique_ptr<KeyHook>, std::string> install() = 0;
};

}  // namespace tovrel::platform
