// The hold machine driven key by key on a manual timeline, with its hold timer ticking every
// 50 ms from when it was armed until it is killed, as the hook thread runs it.

#include <gtest/gtest.h>

#include <variant>

#include "platform/key_hook.hpp"
#include "voice_hotkey/hold_machine.hpp"

namespace tovrel::voice_hotkey {
namespace {

using namespace std::chrono_literals;
using platform::vk::kLeftControl;
using platform::vk::kRightControl;
constexpr std::uint16_t kC = 0x43;

struct Key {
    std::uint16_t key;
    bool down;
    bool injected = false;
};
// Time passing with no key event, so only timer ticks can reach the machine during it.
struct Wait {
    std::chrono::milliseconds duration;
};
using Step = std::variant<Key, Wait>;

// One transition the machine asked for, stamped in milliseconds since the driver's t0. The
// defaulted equality lets a whole recorded list be compared with the expected one.
struct Seen {
    long at_ms;
    Transition transition;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Seen.
// Printing everything but Start as stop is enough because apply never records None.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << (seen.transition == Transition::Start ? "start@" : "stop@") << seen.at_ms;
}

// Plays the part of the hook thread: it feeds keys and ticks to the machine, carries out the timer
// requests in each returned step and records the transitions. Time moves only inside run.
struct Driver {
    HoldMachine machine;
    runtime::SteadyTime t0{std::chrono::seconds(1000)};
    runtime::SteadyTime now = t0;
    // The time the next tick is due, or empty while no timer runs. It mirrors what the machine
    // believes about its timer, so a double arm or a stray kill shows up in apply.
    std::optional<runtime::SteadyTime> next_tick;
    std::vector<Seen> seen;
    int ticks = 0;
    int arms = 0;

    void apply(const HoldStep& step) {
        if (step.transition != Transition::None) {
            seen.push_back({static_cast<long>((now - t0) / 1ms), step.transition});
        }
        // The kill is handled before the arm, so a step that asks for both replaces the running
        // timer instead of tripping the second-timer check.
        if (step.kill_timer) {
            EXPECT_TRUE(next_tick.has_value()) << "killed a timer that was not running";
            next_tick.reset();
        }
        if (step.arm_timer) {
            EXPECT_FALSE(next_tick.has_value()) << "armed a second timer";
            next_tick = now + kHoldTimerPeriod;
            ++arms;
        }
    }
    // Plays the steps in order. A key is delivered at the current time, while a wait delivers each
    // tick that falls due within it and then moves the clock to its end.
    void run(const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            if (const auto* key = std::get_if<Key>(&step)) {
                apply(machine.on_key(key->key, key->down, key->injected, now));
                continue;
            }
            const auto end = now + std::get<Wait>(step).duration;
            // A tick due exactly at the end of the wait still fires, so it comes before a key that
            // follows at the same time. With a press at 0 and a wait of 100, the ticks are at 50
            // and 100. The condition is tested again after each tick because the tick may have
            // killed the timer.
            while (next_tick && *next_tick <= end) {
                // The clock and the next due time are both moved on before on_tick is applied,
                // since applying it may empty next_tick.
                now = *next_tick;
                *next_tick += kHoldTimerPeriod;
                ++ticks;
                apply(machine.on_tick(now));
            }
            now = end;
        }
    }
};

Key down(std::uint16_t key, bool injected = false) {
    return {key, true, injected};
}
Key up(std::uint16_t key) {
    return {key, false};
}
Wait wait(int ms) {
    return {std::chrono::milliseconds(ms)};
}

// Each case lists the complete sequence of transitions, so an extra start or stop fails as surely
// as a missing one. A start needs a tick at least 300 ms after the press: a press at 20 ticks at
// 70, 120 and so on up to 320, where recording begins. Repeated key-downs while the key is held do
// not restart that count.
TEST(HoldMachine, HoldsReleasesAndCancelsAndNeverLeavesTheTimerRunning) {
    const auto start = Transition::Start;
    const auto stop = Transition::Stop;
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<Seen> seen;
    };
    const Case cases[] = {
        {"200 ms tap", {down(kRightControl), wait(200), up(kRightControl)}, {}},
        {"299 ms hold", {down(kRightControl), wait(299), up(kRightControl)}, {}},
        {"1 s hold with auto-repeat",
         {down(kRightControl), wait(100), down(kRightControl), wait(300), down(kRightControl),
          wait(600), up(kRightControl)},
         {{300, start}, {1000, stop}}},
        {"the start waits for the first tick at or after the threshold",
         {wait(20), down(kRightControl), wait(10), down(kRightControl), wait(400),
          up(kRightControl)},
         {{320, start}, {430, stop}}},
        {"C at 100 ms cancels silently",
         {down(kRightControl), wait(100), down(kC), wait(50), up(kC), wait(400), up(kRightControl)},
         {}},
        {"C at 500 ms stops the recording, the release adds nothing",
         {down(kRightControl), wait(500), down(kC), up(kC), wait(100), up(kRightControl)},
         {{300, start}, {500, stop}}},
        {"injected C cancels like a typed one",
         {down(kRightControl), wait(400), down(kC, true), wait(100), up(kRightControl)},
         {{300, start}, {400, stop}}},
        {"left Control held alone starts nothing", {down(kLeftControl), wait(1000)}, {}},
        {"left Control cancels the hold",
         {down(kRightControl), wait(100), down(kLeftControl), wait(500), up(kLeftControl),
          up(kRightControl)},
         {}},
        {"key-ups of other keys are ignored",
         {down(kRightControl), wait(100), up(kC), up(kLeftControl), wait(300), up(kRightControl)},
         {{300, start}, {400, stop}}},
        {"a press after a cancel starts a new hold from its own time",
         {down(kRightControl), wait(100), down(kC), up(kC), down(kRightControl), wait(250),
          down(kRightControl), wait(100), up(kRightControl)},
         {{400, start}, {450, stop}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.run(c.steps);
        EXPECT_EQ(driver.seen, c.seen);
        EXPECT_FALSE(driver.next_tick.has_value()) << "the hold timer is still running";
        EXPECT_FALSE(driver.machine.timer_armed());
        // A case that ends in a wait may leave a key held, so the idle phase is required only
        // after a final key event. The emptiness check has to come first because back() on an
        // empty vector is undefined.
        if (!c.steps.empty() && std::holds_alternative<Key>(c.steps.back())) {
            EXPECT_EQ(driver.machine.phase(), HoldPhase::Idle);
        }
    }
}

TEST(HoldMachine, ATapLeavesNoTickBehind) {
    Driver driver;
    driver.run({down(kRightControl), wait(100), up(kRightControl), wait(5000)});
    // Two ticks while the key was down; none in the five seconds after.
    EXPECT_EQ(driver.ticks, 2);
    EXPECT_EQ(driver.arms, 1);
}

TEST(HoldMachine, TheEndOfTheHookStopsARecordingAndTakesThePendingTimer) {
    Driver recording;
    // The tick at 300 ms starts the recording, so the end of the hook at 400 ms has something to
    // stop.
    recording.run({down(kRightControl), wait(400)});
    ASSERT_EQ(recording.machine.phase(), HoldPhase::Recording);
    recording.apply(recording.machine.on_end());
    EXPECT_EQ(recording.seen.back(), (Seen{400, Transition::Stop}));
    EXPECT_EQ(recording.machine.phase(), HoldPhase::Idle);

    // At 100 ms the hold is still below the threshold: ending it must kill the timer but report no
    // stop, since no start was ever reported.
    Driver pending;
    pending.run({down(kRightControl), wait(100)});
    ASSERT_TRUE(pending.next_tick.has_value());
    pending.apply(pending.machine.on_end());
    EXPECT_TRUE(pending.seen.empty());
    EXPECT_FALSE(pending.next_tick.has_value());
}

TEST(HoldMachine, ATimerTheHookCouldNotArmIsAskedForAgainOnTheNextPress) {
    HoldMachine machine;
    const runtime::SteadyTime t0{};
    ASSERT_TRUE(machine.on_key(kRightControl, true, false, t0).arm_timer);
    machine.timer_refused();
    // No key-up comes between the two presses, so the second looks like auto-repeat. It must still
    // ask for the timer, because after the refusal the machine may not count one as armed.
    EXPECT_TRUE(machine.on_key(kRightControl, true, false, t0 + 30ms).arm_timer);
}

}  // namespace
}  // namespace tovrel::voice_hotkey
