#pragma once
// The push-to-talk decision, kept apart from the hook that feeds it so it can be driven key by
// key on a manual clock. Holding right Control for the threshold starts a recording, releasing
// it stops the recording, and any other key pressed meanwhile cancels the hold (or stops the
// recording). The machine also says when its hold timer must run: only while a hold is
// pending, so that an idle hook thread sleeps until the next key instead of ticking forever.

#include <chrono>
#include <cstdint>

#include "base/runtime.hpp"

namespace tovrel::voice_hotkey {

enum class HoldPhase : std::uint8_t { Idle = 0, Pending = 1, Recording = 2 };

enum class Transition : std::uint8_t { None, Start, Stop };

/// What the hook thread has to do after one step of the machine.
struct HoldStep {
    Transition transition = Transition::None;
    /// Arm the periodic hold timer (it is not running).
    bool arm_timer = false;
    /// Kill the running hold timer.
    bool kill_timer = false;

    friend bool operator==(const HoldStep&, const HoldStep&) = default;
};

inline constexpr std::chrono::milliseconds kHoldThreshold{300};
inline constexpr std::chrono::milliseconds kHoldTimerPeriod{50};

class HoldMachine {
  public:
    explicit HoldMachine(std::chrono::milliseconds threshold = kHoldThreshold)
        : threshold_(threshold) {}

    /// One raw key event. `injected` keys count exactly like physical ones: the program's own
    /// typing cancels a hold as the user's typing would.
    HoldStep on_key(std::uint16_t key, bool down, bool injected, runtime::SteadyTime now);
    /// One tick of the hold timer.
    HoldStep on_tick(runtime::SteadyTime now);
    /// The hook's loop has ended: a recording under way stops, a running timer goes.
    HoldStep on_end();
    /// The hook could not arm the timer the last step asked for.
    void timer_refused() { timer_armed_ = false; }

    HoldPhase phase() const { return phase_; }
    bool timer_armed() const { return timer_armed_; }

  private:
    HoldStep arm();
    HoldStep to_idle();

    std::chrono::milliseconds threshold_;
    HoldPhase phase_ = HoldPhase::Idle;
    runtime::SteadyTime pressed_at_{};
    bool timer_armed_ = false;
};

}  // namespace tovrel::voice_hotkey
