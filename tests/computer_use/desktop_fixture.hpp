#pragma once
// A controller on the simulated desktop: sim input and screen, a clock on which every sleep
// jumps straight to its deadline (so a 10 s hold takes no real time and each input call is
// stamped with the simulated moment it was made), and a recording overlay.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "computer_use/computer_use.hpp"
#include "computer_use_overlay/recording_sink.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_screen.hpp"

namespace tovrel::computer_use::testing {

/// Sim input whose calls carry the clock's time, with a hook run after each accepted call.
class TimedInput final : public platform::InputPort {
  public:
    explicit TimedInput(runtime::Clock& clock) : clock_(clock) {}

    std::uint32_t send(std::span<const InputEvent> batch) override { return send_until(batch, {}); }
    std::uint32_t send_until(std::span<const InputEvent> batch,
                             const platform::StopAsked& stop) override {
        if (throw_on && !batch.empty() && throw_on(batch[0])) throw std::runtime_error("boom");
        const auto accepted = sim.send_until(batch, !stop ? stop : platform::StopAsked([&] {
                                                 if (before_stop_asked) before_stop_asked();
                                                 return stop();
                                             }));
        {
            std::lock_guard lock(mutex_);
            times_.push_back(clock_.now());
        }
        if (after_call) after_call(sim.calls().size());
        return accepted;
    }
    void release_all_held() override { sim.release_all_held(); }
    void close() override { sim.close(); }
    std::string refusal_sentence() const override { return sim.refusal_sentence(); }

    /// Milliseconds since `start` of each call.
    std::vector<long> call_times_ms(runtime::SteadyTime start) const {
        std::lock_guard lock(mutex_);
        std::vector<long> out;
        for (auto t : times_) {
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
        }
        return out;
    }
    std::vector<std::vector<std::string>> calls() const { return sim.described_calls(); }

    platform::sim::SimInput sim;
    /// Called with the number of calls so far.
    std::function<void(std::size_t)> after_call;
    /// Called each time a batch asks whether to stop, before it asks.
    std::function<void()> before_stop_asked;
    /// A batch whose first event matches throws instead of being sent.
    std::function<bool(const InputEvent&)> throw_on;

  private:
    runtime::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<runtime::SteadyTime> times_;
};

/// Simulated time that moves only by sleeping: a sleep ends at once with the clock at its
/// deadline, unless its token was already stopped.
class JumpClock final : public runtime::Clock {
  public:
    runtime::SteadyTime now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    runtime::WallTime wall_now() const override {
        return runtime::WallTime(std::chrono::seconds(1735689600));
    }

  private:
    runtime::SleepResult do_sleep_until(runtime::SteadyTime deadline,
                                        const std::stop_token& stop) override {
        if (stop.stop_requested()) return runtime::SleepResult::Stopped;
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, deadline);
        return runtime::SleepResult::Completed;
    }

    mutable std::mutex mutex_;
    runtime::SteadyTime now_{std::chrono::hours(1)};
};

struct Desktop {
    explicit Desktop(platform::ScreenSize size = {1920, 1080})
        : input(std::make_shared<TimedInput>(clock)),
          screen(std::make_shared<platform::sim::SimScreen>(size)),
          controller(overlay_clock, pool, {input, screen}),
          sink(std::make_shared<computer_use_overlay::testing::RecordingSink>()) {
        controller.desktop->clock = &clock;
        computer_use_overlay::set_overlay_thread_starter(
            *controller.overlay, computer_use_overlay::testing::RecordingStarter{sink}.starter());
        controller.overlay->begin_session("thread-1");
        sink->clear();
        start = clock.now();
    }

    SessionToken token() const {
        return session_token(controller, controller.stop_generation->load());
    }
    DesktopDriver& desktop() const { return *controller.desktop; }

    /// Runs an action; its sleeps pass on the jumping clock.
    template <class F>
    auto on_clock(F body) {
        return body();
    }

    /// "move X,Y" of the absolute move to screen pixel (x, y).
    std::string move_to(std::int32_t x, std::int32_t y) const {
        const auto s = screen->primary_size();
        const Point a = to_absolute(x, y, {std::uint32_t(s.width), std::uint32_t(s.height)});
        return "move " + std::to_string(a.x) + "," + std::to_string(a.y);
    }

    JumpClock clock;
    // The overlay's waits for its acknowledgements run on a clock of their own: their timer on
    // the jumping clock would move the time the actions are measured by. The recording sink
    // answers at once, so nothing waits on it.
    runtime::ManualClock overlay_clock;
    runtime::TaskPool pool;
    std::shared_ptr<TimedInput> input;
    std::shared_ptr<platform::sim::SimScreen> screen;
    ComputerUseController controller;
    std::shared_ptr<computer_use_overlay::testing::RecordingSink> sink;
    runtime::SteadyTime start;
};

using Calls = std::vector<std::vector<std::string>>;

}  // namespace tovrel::computer_use::testing
