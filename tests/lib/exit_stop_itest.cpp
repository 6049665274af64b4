// The stop at exit against real Node.js sidecars, with its bounds counted on a manual clock:
// 2 s for the permit, 2 s for the lock, the stop's 8 s and a second for its kill, 12 s in all.
// The exit is the only sleeper on the clock, and the deadline it sleeps until tells which wait
// it has reached.

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "lib/sidecar_fixture.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

class ExitStop : public ::testing::Test {
  protected:
    ~ExitStop() override {
        if (holder.valid()) {
            release_lock.set_value();
            holder.get();
        }
        sidecar::stop_sidecar(*state->sidecar_state.lock(), 0ns, 0ns);
    }

    /// Starts the sidecar under the lock and waits for its READY.
    int start(std::string mode) {
        sidecar.mode(std::move(mode));
        // The host reads a copy of the facts: the mode must be in the copy it starts from.
        host.facts = std::make_shared<platform::sim::SimSystemFacts>(sidecar.facts);
        auto guard = state->sidecar_state.lock();
        auto started = sidecar::start_sidecar(*guard, host.start_context());
        if (!started) throw std::runtime_error(started.error().display());
        events = std::move(*started);
        auto ready = events.recv_for(20s);
        if (!ready || !std::holds_alternative<ipc::event::Ready>(*ready)) {
            throw std::runtime_error("no READY");
        }
        return guard->child->id();
    }
    /// Another holder (a supervisor in its back-off, a restart's stop) takes the lock.
    void hold_lock() {
        std::promise<void> holding;
        holder = std::async(std::launch::async, [&] {
            auto guard = state->sidecar_state.lock();
            holding.set_value();
            release_lock.get_future().wait();
        });
        holding.get_future().wait();
    }
    std::future<void> exit() {
        return std::async(std::launch::async, [this] { stop_sidecar_on_exit(state, host); });
    }
    /// Waits until the exit sleeps until `at` after its start, then moves the clock there but
    /// for `short_by`.
    void advance_to(std::chrono::milliseconds at, std::chrono::milliseconds short_by = 0ms) {
        ASSERT_TRUE(clock.wait_for_sleeper_until(began + at)) << at.count();
        clock.advance(began + at - short_by - clock.now());
    }
    static bool returned(std::future<void>& done, std::chrono::milliseconds within = 0ms) {
        return done.wait_for(within) == std::future_status::ready;
    }

    log::ScopedCapture capture;
    runtime::ManualClock clock;
    runtime::TaskPool pool;
    platform::StandardFiles files;
    tovrel::testing::TestSidecar sidecar;
    SidecarHost host{std::make_shared<platform::sim::SimSystemFacts>(sidecar.facts), &clock, &pool,
                     &files, tovrel::testing::refuse_bundles()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>(sidecar.config, pool, clock);
    const runtime::SteadyTime began = clock.now();
    sidecar::EventReceiver events;
    std::promise<void> release_lock;
    std::future<void> holder;
};

TEST_F(ExitStop, ASidecarThatExitsOnStopEndsTheExitWithoutTheClockMoving) {
    const int pid = start("");
    auto done = exit();
    ASSERT_TRUE(returned(done, 20s));
    EXPECT_TRUE(capture.contains("INFO tovrel_lib::sidecar: Sidecar exited gracefully"));
    EXPECT_TRUE(tovrel::testing::process_gone(pid));
    EXPECT_FALSE(state->sidecar_state.lock()->child);
    EXPECT_EQ(clock.now(), began);
}

TEST_F(ExitStop, ASidecarThatIgnoresStopIsKilledNineSecondsAfterTheLock) {
    const int pid = start("ignore-stop");
    auto done = exit();
    advance_to(9s, 1ms);
    EXPECT_FALSE(returned(done));
    clock.advance(1ms);
    ASSERT_TRUE(returned(done, 10s));
    EXPECT_TRUE(capture.contains("Sidecar stop at exit ran out of time; killing the sidecar"));
    // The stop's own kill comes 8 s of real time after STOP; gone well before that, the child
    // was ended by the exit's kill through the handle kept outside the lock.
    EXPECT_TRUE(
        tovrel::testing::eventually([&] { return tovrel::testing::process_gone(pid); }, 2s));
}

TEST_F(ExitStop, AHeldPermitIsWaitedForTwoSecondsAndItsButtonLeftToTheAction) {
    const int pid = start("");
    auto& controller = *state->computer_use_controller;
    controller.overlay->begin_session("t1");
    controller.desktop->left_button_held = true;
    auto action = controller.computer_use_permit->try_acquire();
    ASSERT_TRUE(action);

    auto done = exit();
    advance_to(2s, 1ms);
    EXPECT_FALSE(returned(done));
    EXPECT_FALSE(controller.overlay->visible());
    EXPECT_EQ(controller.stop_generation->load(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(returned(done, 20s));
    EXPECT_TRUE(controller.desktop->left_button_held.load());
    EXPECT_TRUE(capture.contains("INFO tovrel_lib::sidecar: Sidecar exited gracefully"));
    EXPECT_TRUE(tovrel::testing::process_gone(pid));
}

TEST_F(ExitStop, ALockHeldPastTwoSecondsIsBypassedAndTheChildKilled) {
    const int pid = start("");
    hold_lock();
    auto done = exit();
    advance_to(2s, 1ms);
    EXPECT_FALSE(returned(done));
    clock.advance(1ms);
    ASSERT_TRUE(returned(done, 10s));
    EXPECT_TRUE(capture.contains("Sidecar state stayed locked at exit; killing the sidecar"));
    EXPECT_TRUE(
        tovrel::testing::eventually([&] { return tovrel::testing::process_gone(pid); }, 5s));
}

TEST_F(ExitStop, TheWholeExitEndsAfterTwelveSeconds) {
    const int pid = start("ignore-stop");
    auto permit = state->computer_use_controller->computer_use_permit->try_acquire();
    ASSERT_TRUE(permit);
    hold_lock();
    auto done = exit();
    advance_to(2s);         // the permit's wait ends
    advance_to(4s, 500ms);  // the lock comes free 3.5 s in ...
    release_lock.set_value();
    holder.get();
    advance_to(12s, 1ms);  // ... and 3.5 s + 9 s would pass the whole bound
    EXPECT_FALSE(returned(done));
    clock.advance(1ms);
    ASSERT_TRUE(returned(done, 10s));
    EXPECT_TRUE(capture.contains("Sidecar stop at exit ran out of time; killing the sidecar"));
    EXPECT_TRUE(
        tovrel::testing::eventually([&] { return tovrel::testing::process_gone(pid); }, 5s));
}

}  // namespace
}  // namespace tovrel::lib
