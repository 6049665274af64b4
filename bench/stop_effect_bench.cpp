// How soon a session end takes effect on a running drag (simulated input, real clock): from
// `end_session` to the drag's last synthetic event (its button release) and to its result being
// ready to queue. Target: p99 <= 25 ms for both.
//   build/release/bench/stop_effect_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "computer_use/execute.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_screen.hpp"

namespace {

namespace cu = tovrel::computer_use;
using Clock = std::chrono::steady_clock;

// Sim input that notes when the last event went in.
class StampedInput final : public tovrel::platform::InputPort {
  public:
    std::uint32_t send(std::span<const tovrel::platform::InputEvent> batch) override {
        // The batch goes in before the stamp is taken, so last() is never earlier than the moment
        // the simulated input returned from it. The lock covers only the stamp.
        const auto accepted = sim_.send(batch);
        std::lock_guard lock(mutex_);
        last_ = Clock::now();
        return accepted;
    }
    // Passed on without a stamp: only send() moves last().
    void release_all_held() override { sim_.release_all_held(); }
    std::string refusal_sentence() const override { return sim_.refusal_sentence(); }
    Clock::time_point last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    bool nothing_held() const { return sim_.nothing_held(); }

  private:
    tovrel::platform::sim::SimInput sim_;
    mutable std::mutex mutex_;
    Clock::time_point last_;
};

// Takes a copy, so the caller's samples keep their order. `v` must not be empty. For 200 samples
// and p = 0.99 the index is 198, the second largest, so a single outlier does not decide the
// result; the clamp keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main() {
    constexpr int kRuns = 200;
    tovrel::runtime::SystemClock clock;
    tovrel::runtime::TaskPool pool;
    std::vector<double> to_event, to_result;
    // The fixed seed repeats the same sequence of delays in every execution; each is 5,000 to
    // 64,999 us.
    std::mt19937 rng(42);
    const auto drag = cu::decode_computer_action(nlohmann::json{{"action", "left_click_drag"},
                                                                {"start_coordinate", {10, 10}},
                                                                {"coordinate", {900, 600}},
                                                                {"text", "shift"}});
    for (int i = 0; i < kRuns; ++i) {
        // A new input and controller for each run, so that neither the stamp nor the ended session
        // of one run reaches the next.
        auto input = std::make_shared<StampedInput>();
        const cu::ComputerUseController controller(
            clock, pool, {input, std::make_shared<tovrel::platform::sim::SimScreen>()});
        controller.overlay->begin_session("bench");
        Clock::time_point answered;
        std::thread action([&] {
            auto result = cu::run_action(controller, *drag, controller.stop_generation->load());
            // Stamped as soon as run_action returns, before the check and any printing, so that
            // neither counts towards the result's time.
            answered = Clock::now();
            if (!result.error) std::printf("the drag was not interrupted\n");
        });
        // Somewhere inside the drag's 120 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 60000));
        // Taken before the call, so the time end_session itself needs is part of both
        // measurements.
        const auto ended = Clock::now();
        cu::end_session(controller, std::nullopt);
        // `answered` is a plain variable written by the action thread; the join is what makes it
        // safe to read below, and it also means no more events of this drag are sent from that
        // thread when last() is read.
        action.join();
        if (!input->nothing_held()) std::printf("input left held\n");
        // Signed: an event stamped before `ended` gives a negative sample.
        to_event.push_back(
            std::chrono::duration<double, std::milli>(input->last() - ended).count());
        to_result.push_back(std::chrono::duration<double, std::milli>(answered - ended).count());
    }
    const double event99 = percentile(to_event, 0.99);
    const double result99 = percentile(to_result, 0.99);
    std::printf("stop to last event:  p50 %.3f ms, p99 %.3f ms (target <= 25 ms: %s)\n",
                percentile(to_event, 0.5), event99, event99 <= 25 ? "PASS" : "FAIL");
    std::printf("stop to result:      p50 %.3f ms, p99 %.3f ms (target <= 25 ms: %s)\n",
                percentile(to_result, 0.5), result99, result99 <= 25 ? "PASS" : "FAIL");
    return event99 <= 25 && result99 <= 25 ? 0 : 1;
}
