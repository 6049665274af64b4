/*
 * Runs a session's interruptible sleep against a manual clock and checks the duration limits with
 * exact values. In the threaded tests the sleep runs on a second thread while the test thread
 * waits until it is asleep, then advances the clock or pauses or stops the controller, and at last
 * reads the future. That order matters, because time stands still until a test advances it. The
 * token ties the sleep to the controller, and the recorded deadlines show how the wait was cut up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include <fmt/format.h>

#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<void, ComputerUseError>;

// A manual clock that also keeps the deadline of every sleep, relative to where it started.
class SliceClock final : public runtime::Clock {
  public:
    runtime::SteadyTime now() const override { return inner.now(); }
    runtime::WallTime wall_now() const override { return inner.wall_now(); }

    std::vector<std::chrono::nanoseconds> slices() const {
        std::lock_guard lock(mutex_);
        return slices_;
    }
    /// Waits (in real time, bounded) until `count` sleeps have begun and the last one is asleep.
    bool wait_for_sleep(std::size_t count) {
        std::unique_lock lock(mutex_);
        // A deadline is recorded before the inner clock is entered, so the count alone does not
        // prove that the thread sleeps; the wait on the inner clock below closes that gap.
        if (!changed_.wait_for(lock, 10s, [&] { return slices_.size() >= count; })) return false;
        lock.unlock();
        return inner.wait_for_sleepers(1);
    }

    runtime::ManualClock inner;
    const runtime::SteadyTime start = inner.now();

  private:
    runtime::SleepResult do_sleep_until(runtime::SteadyTime deadline,
                                        const std::stop_token& stop) override {
        {
            std::lock_guard lock(mutex_);
            // Deadlines are kept as offsets from the start, not as slice lengths: a 30 ms sleep
            // leaves 25 ms and 30 ms. The lock must end before the sleep, or slices() and
            // wait_for_sleep would block on a sleeping thread.
            slices_.push_back(deadline - start);
        }
        changed_.notify_all();
        return inner.sleep_until(deadline, stop);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::nanoseconds> slices_;
};

class InterruptibleSleep : public ::testing::Test {
  protected:
    std::future<Result> sleep(std::chrono::nanoseconds duration) {
        // A deferred launch would run the sleep only inside get(), and wait_for_sleep would time
        // out.
        return std::async(std::launch::async,
                          [this, duration] { return interruptible_sleep(clock, duration, token); });
    }

    SliceClock clock;
    runtime::TaskPool pool;
    ComputerUseController controller{clock, pool};
    SessionToken token = session_token(controller, controller.stop_generation->load());
};

const ComputerUseError kStoppedError = ComputerUseError::interrupted(std::string(kStoppedByUser));
const ComputerUseError kPaused = ComputerUseError::interrupted(std::string(kPausedByUser));

TEST_F(InterruptibleSleep, SleepsInSlicesOfAtMost25msAndEndsAtItsDeadline) {
    auto done = sleep(30ms);
    ASSERT_TRUE(clock.wait_for_sleep(1));
    clock.inner.advance(25ms);
    ASSERT_TRUE(clock.wait_for_sleep(2));
    clock.inner.advance(5ms);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(clock.slices(), (std::vector<std::chrono::nanoseconds>{25ms, 30ms}));
}

TEST_F(InterruptibleSleep, APauseOrAStopEndsTheWaitAtOnceWithoutWaitingForTheSlice) {
    auto paused = sleep(1s);
    ASSERT_TRUE(clock.wait_for_sleep(1));
    clock.inner.advance(10ms);
    set_session_paused(controller, true);
    EXPECT_EQ(paused.get().error(), kPaused);
    // The slice was due at 25 ms but the clock still stands at 10 ms, so the pause itself woke the
    // sleeper.
    EXPECT_EQ(clock.now() - clock.start, 10ms);
    EXPECT_EQ(clock.slices().size(), 1u);

    set_session_paused(controller, false);
    auto stopped = sleep(1s);
    // The record still holds the first sleep's slice, so the second sleep brings the count to 2.
    ASSERT_TRUE(clock.wait_for_sleep(2));
    raise_stop_generation(controller);
    EXPECT_EQ(stopped.get().error(), kStoppedError);
    EXPECT_EQ(clock.now() - clock.start, 10ms);
}

TEST_F(InterruptibleSleep, TestsBeforeSleepingAndAStopWinsOverAPause) {
    EXPECT_TRUE(interruptible_sleep(clock, 0ns, token));

    set_session_paused(controller, true);
    EXPECT_EQ(interruptible_sleep(clock, 1s, token).error(), kPaused);
    raise_stop_generation(controller);
    EXPECT_EQ(interruptible_sleep(clock, 1s, token).error(), kStoppedError);
    EXPECT_EQ(interruptible_sleep(clock, 0ns, token).error(), kStoppedError);
    EXPECT_TRUE(clock.slices().empty());

    // A fresh token belongs to no session: nothing the controller does reaches it.
    EXPECT_TRUE(session_interruption(SessionToken::fresh()));
}

TEST(ValidateDuration, AcceptsZeroToThirtySecondsRoundedHalfToEvenNanoseconds) {
    // The ties are exact in binary: 0.0009765625 s is 976562.5 ns and goes down to the even
    // 976562, while 0.0029296875 s is 2929687.5 ns and goes up to the even 2929688.
    const std::pair<double, std::chrono::nanoseconds> valid[] = {
        {0.0, 0ns},
        {-0.0, 0ns},
        {30.0, 30s},
        {0.25, 250ms},
        {1.5, 1500ms},
        {0.0009765625, 976562ns},
        {0.0029296875, 2929688ns},
        {1e-9, 1ns},
        {4e-10, 0ns},
        {5e-324, 0ns},
        {29.999999999, 29999999999ns},
    };
    for (const auto& [seconds, expected] : valid) {
        auto d = validate_duration(seconds);
        ASSERT_TRUE(d) << seconds;
        EXPECT_EQ(*d, expected) << seconds;
    }
}

TEST(ValidateDuration, RefusesWithTheValueInItsShortestPlainForm) {
    // 1e21 is written out without an exponent, and -1 without a decimal point.
    const std::pair<double, std::string_view> invalid[] = {
        {30.000001, "30.000001"},
        {-0.5, "-0.5"},
        {-1, "-1"},
        {std::nan(""), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {3600, "3600"},
        {1e21, "1000000000000000000000"},
    };
    for (const auto& [seconds, shown] : invalid) {
        EXPECT_EQ(validate_duration(seconds).error(),
                  ComputerUseError::backend(fmt::format(
                      "invalid duration {}: must be finite and between 0 and 30 seconds", shown)));
    }
}

}  // namespace
}  // namespace tovrel::computer_use
