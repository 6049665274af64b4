#include "voice_hotkey/hold_machine.hpp"

#include "platform/key_hook.hpp"

namespace tovrel::voice_hotkey {

HoldStep HoldMachine::arm() {
    if (timer_armed_) return {};
    timer_armed_ = true;
    return {.transition = Transition::None, .arm_timer = true, .kill_timer = false};
}

// Leaving a hold always takes the timer with it: a timer left behind after a tap would tick
// twenty times a second for the rest of the process.
HoldStep HoldMachine::to_idle() {
    HoldStep step;
    if (phase_ == HoldPhase::Recording) step.transition = Transition::Stop;
    phase_ = HoldPhase::Idle;
    step.kill_timer = timer_armed_;
    timer_armed_ = false;
    return step;
}

HoldStep HoldMachine::on_key(std::uint16_t key, bool down, bool injected, runtime::SteadyTime now) {
    (void)injected;
    if (key == platform::vk::kRightControl) {
        if (!down) return to_idle();
        switch (phase_) {
            case HoldPhase::Idle:
                phase_ = HoldPhase::Pending;
                pressed_at_ = now;
                return arm();
            case HoldPhase::Pending:
                // The keyboard's auto-repeat: the hold goes on from the first press.
                return arm();
            case HoldPhase::Recording:
                return {};
        }
        return {};
    }
    if (!down || phase_ == HoldPhase::Idle) return {};
    return to_idle();
}

HoldStep HoldMachine::on_tick(runtime::SteadyTime now) {
    if (phase_ != HoldPhase::Pending) {
        // A tick with nothing pending is a timer that outlived its hold.
        HoldStep step{
            .transition = Transition::None, .arm_timer = false, .kill_timer = timer_armed_};
        timer_armed_ = false;
        return step;
    }
    const auto held = now > pressed_at_ ? now - pressed_at_ : runtime::SteadyTime::duration::zero();
    if (held < threshold_) return {};
    phase_ = HoldPhase::Recording;
    HoldStep step{.transition = Transition::Start, .arm_timer = false, .kill_timer = timer_armed_};
    timer_armed_ = false;
    return step;
}

HoldStep HoldMachine::on_end() {
    return to_idle();
}

}  // namespace tovrel::voice_hotkey
