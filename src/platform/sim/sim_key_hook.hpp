#pragma once
// The keyboard hook on the simulated desktop. A test scripts key events and the passing of
// time; the hook's loop plays the script on the hook's thread, moving a ManualClock forward
// and ticking the armed timers at their due times in order, so a hold of 300 ms is 300 ms of
// manual time and no test waits for real. Every timer armed and killed is recorded, so a test
// can check that nothing was left ticking.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/clock.hpp"
#include "platform/key_hook.hpp"

namespace tovrel::platform::sim {

class SimKeyHookPort final : public KeyHookPort {
  public:
    struct TimerRecord {
        enum class Kind : std::uint8_t { Armed, Killed };
        Kind kind = Kind::Armed;
        std::uint32_t id = 0;
        std::chrono::milliseconds period{0};
        runtime::SteadyTime at{};
        friend bool operator==(const TimerRecord&, const TimerRecord&) = default;
    };

    explicit SimKeyHookPort(runtime::ManualClock& clock);
    ~SimKeyHookPort() override;

    std::expected<std::unique_ptr<KeyHook>, std::string> install() override;

    // ---- the script, from any thread; played by the newest hook still installed ----
    void key(std::uint16_t key, bool down, bool injected = false);
    void press(std::uint16_t k, bool injected = false) { key(k, true, injected); }
    void release(std::uint16_t k, bool injected = false) { key(k, false, injected); }
    /// Moves the clock forward by `duration`, ticking every timer that falls due on the way.
    void advance(std::chrono::milliseconds duration);
    /// The hook loses its source of events: its loop ends with false.
    void lose_source();
    /// Every later install is refused with `reason`.
    void refuse_install(std::string reason);

    // ---- what happened ----
    /// Blocks (in real time, at most `bound`) until the script so far has been played whole.
    /// False when the bound passed.
    bool wait_until_played(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    /// Blocks until `count` hooks have ended their loops.
    bool wait_for_ended_loops(std::size_t count,
                              std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    std::vector<TimerRecord> timer_history() const;
    /// Timers armed and not killed (a hook that ended leaves its timers listed here).
    std::set<std::uint32_t> armed_timers() const;
    std::size_t installs() const;
    std::size_t ended_loops() const;

    struct State;  // shared with the hooks the port installed

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tovrel::platform::sim
