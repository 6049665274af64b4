// The stop at exit is bounded whatever the sidecar or the lock holder does. Limits are scaled
// down from 2 s / 2 s / 8 s / 12 s so that the tests run in well under a second each.

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "lib/sidecar_fixture.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ExitStopLimits kScaled{200ms, 200ms, 400ms, 1'500ms};

class ExitStop : public ::testing::Test {
  protected:
    /// Starts the sidecar under the lock and waits for its READY.
    int start(std::string mode) {
        sidecar.mode(std::move(mode));
        auto guard = lock->lock();
        const sidecar::StartContext context{sidecar.facts, runtime::process_pool(),
                                            runtime::SystemClock::instance(),
                                            testing::refuse_bundles()};
        auto started = sidecar::start_sidecar(*guard, context);
        if (!started) throw std::runtime_error(started.error().display());
        events = std::move(*started);
        auto ready = events.recv_for(20s);
        if (!ready || !std::holds_alternative<ipc::event::Ready>(*ready)) {
            throw std::runtime_error("no READY");
        }
        return guard->child->id();
    }

    testing::TestSidecar sidecar;
    std::shared_ptr<sidecar::SidecarStateLock> lock =
        std::make_shared<sidecar::SidecarStateLock>(sidecar.config);
    sidecar::EventReceiver events;
};

TEST_F(ExitStop, ASidecarThatIgnoresStopIsKilledWithinTheBound) {
    log::ScopedCapture capture;
    const int pid = start("ignore-stop");
    const auto began = Clock::now();
    stop_sidecar_for_exit(lock, kScaled, began + kScaled.whole);
    EXPECT_LT(Clock::now() - began, kScaled.whole + 300ms);
    EXPECT_TRUE(capture.contains("Sidecar did not exit within timeout, killing"));
    EXPECT_TRUE(testing::process_gone(pid));
    EXPECT_FALSE(lock->lock()->child);
}

TEST_F(ExitStop, ALockHeldThroughABackOffIsBypassedAndTheChildKilled) {
    log::ScopedCapture capture;
    const int pid = start("");
    // Another holder (a supervisor in its back-off) keeps the lock past every limit.
    std::promise<void> release;
    std::promise<void> holding;
    auto holder = std::async(std::launch::async, [&] {
        auto guard = lock->lock();
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();

    const auto began = Clock::now();
    stop_sidecar_for_exit(lock, kScaled, began + kScaled.whole);
    EXPECT_LT(Clock::now() - began, kScaled.whole + 300ms);
    EXPECT_TRUE(capture.contains("Sidecar state stayed locked at exit; killing the sidecar"));
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid); }, 5s));
    release.set_value();
    holder.get();
}

}  // namespace
}  // namespace tovrel::lib
