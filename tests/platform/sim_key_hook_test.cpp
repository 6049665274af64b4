// The simulated keyboard hook plays its script on the hook's thread: keys in order, timers
// ticking at their due times on the manual clock, every arm and kill recorded.

#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/sim_key_hook.hpp"

namespace tovrel::platform::sim {
namespace {

using namespace std::chrono_literals;

// Writes what it sees as text, with the manual time of each call.
class Log final : public KeyHookHandler {
  public:
    // Holds the clock by reference, so the clock must outlive the log. Times are written relative
    // to `start`.
    Log(runtime::ManualClock& clock, runtime::SteadyTime start) : clock_(clock), start_(start) {}
    void on_key(const KeyEvent& e) override {
        add(std::to_string(e.key) + (e.down ? " down" : " up") + (e.injected ? " injected" : ""));
    }
    void on_timer(std::uint32_t id) override {
        // Added before the callback runs, so the callback finds its own tick already counted in
        // `lines`.
        add("tick " + std::to_string(id));
        if (tick) tick(id);
    }
    std::function<void(std::uint32_t)> tick;
    std::vector<std::string> lines;

  private:
    void add(std::string what) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_);
        lines.push_back(std::to_string(ms.count()) + " " + what);
    }
    runtime::ManualClock& clock_;
    runtime::SteadyTime start_;
};

TEST(SimKeyHook, PlaysKeysAndTicksInTimeOrderOnTheManualClock) {
    runtime::ManualClock clock;
    const auto start = clock.now();
    SimKeyHookPort port(clock);
    auto hook = port.install();
    ASSERT_TRUE(hook.has_value());
    KeyHook& h = **hook;
    // The log below expects ids 1 and 2, in the order of arming.
    const std::uint32_t a = h.arm_timer(50ms);
    const std::uint32_t b = h.arm_timer(80ms);
    Log log(clock, start);
    // The 50 ms timer kills itself at its second tick.
    log.tick = [&](std::uint32_t id) {
        // At this timer's first tick the log has two lines, at its second, at 100 ms, four; so
        // only the second kills it.
        if (id == a && log.lines.size() >= 3) {
            EXPECT_TRUE(h.kill_timer(a));
        }
    };
    port.press(vk::kRightControl);
    // The script covers 170 + 30 = 200 ms. The 80 ms timer ticks at 80 and 160; its next, at 240,
    // lies beyond the end.
    port.advance(170ms);
    port.release(vk::kRightControl, true);
    port.advance(30ms);
    std::jthread runner([&] { EXPECT_TRUE(h.run(log)); });
    // Quitting before the script is played out could cut it short.
    ASSERT_TRUE(port.wait_until_played());
    h.quit_handle()->quit();
    // The runner writes `log.lines`, so they are read only after this join.
    runner.join();

    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"0 163 down", "50 tick 1", "80 tick 2", "100 tick 1",
                                        "160 tick 2", "170 163 up injected"}));
    EXPECT_EQ(port.armed_timers(), (std::set<std::uint32_t>{b}));
    const auto history = port.timer_history();
    // Two arms and one kill; the kill's record also keeps the timer's period.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[2], (SimKeyHookPort::TimerRecord{SimKeyHookPort::TimerRecord::Kind::Killed, a,
                                                       50ms, start + 100ms}));
}

TEST(SimKeyHook, ANewHookPlaysTheScriptAndALostSourceEndsTheLoop) {
    runtime::ManualClock clock;
    SimKeyHookPort port(clock);
    auto first = port.install();
    // The later hook gets the script; the first is never run.
    auto second = port.install();
    ASSERT_TRUE(first && second);
    Log log(clock, clock.now());
    std::jthread runner([&] { EXPECT_FALSE((*second)->run(log)); });
    port.press(0x43);
    // Queued behind the key, so the key is still delivered before `run` returns false.
    port.lose_source();
    ASSERT_TRUE(port.wait_for_ended_loops(1));
    runner.join();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"0 67 down"}));

    port.refuse_install("no hooks here");
    auto refused = port.install();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no hooks here");
}

}  // namespace
}  // namespace tovrel::platform::sim
