#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

// Declared after the futures of sleeping threads: if a test fails early, time jumps far ahead
// so that those threads end and the futures' destructors do not wait forever.
struct WakeEveryoneOnExit {
    ManualClock& clock;
    ~WakeEveryoneOnExit() { clock.advance(24h); }
};

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
    ManualClock clock;
    const std::chrono::seconds deadlines[] = {3s, 1s, 2s, 2s};
    std::vector<std::future<SleepResult>> sleepers;
    for (auto d : deadlines)
        sleepers.push_back(
            std::async(std::launch::async, [&clock, d] { return clock.sleep_for(d); }));
    WakeEveryoneOnExit wake{clock};
    ASSERT_TRUE(clock.wait_for_sleepers(4));

    const struct {
        std::chrono::milliseconds step;
        std::size_t still_asleep;
    } steps[] = {{999ms, 4}, {1ms, 3}, {500ms, 3}, {500ms, 1}, {1s, 0}};
    for (const auto& step : steps) {
        clock.advance(step.step);
        ASSERT_TRUE(clock.wait_for_sleepers(step.still_asleep)) << step.still_asleep;
    }
    for (auto& s : sleepers) EXPECT_EQ(s.get(), SleepResult::Completed);
}

TEST(ManualClock, StopEndsTheSleepAndAReachedDeadlineDoesNotBlock) {
    ManualClock clock;
    std::stop_source stop;
    auto sleeper =
        std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
    WakeEveryoneOnExit wake{clock};
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sleeper.get(), SleepResult::Stopped);
    EXPECT_EQ(clock.sleepers(), 0u);

    // Neither of these blocks: the first is already stopped, the second already due (which
    // wins over the stop).
    EXPECT_EQ(clock.sleep_for(std::chrono::nanoseconds::max(), stop.get_token()),
              SleepResult::Stopped);  // "forever" must not overflow the deadline
    EXPECT_EQ(clock.sleep_until(clock.now(), stop.get_token()), SleepResult::Completed);
    EXPECT_EQ(clock.sleep_for(-1s), SleepResult::Completed);
}

TEST(ManualClock, WallTimeMovesWithSteadyTimeAndCanBeSetAlone) {
    const WallTime start(std::chrono::seconds(1'700'000'000));
    ManualClock clock(start);
    const SteadyTime steady = clock.now();
    clock.advance(90s);
    EXPECT_EQ(clock.now() - steady, 90s);
    EXPECT_EQ(clock.wall_now() - start, 90s);
    clock.set_wall(start - 1h);
    EXPECT_EQ(clock.wall_now(), start - 1h);
    EXPECT_EQ(clock.now() - steady, 90s);
}

TEST(ManualClock, WaitForSleepersGivesUpAfterItsRealLimit) {
    ManualClock clock;
    EXPECT_FALSE(clock.wait_for_sleepers(1, 5ms));
    EXPECT_TRUE(clock.wait_for_sleepers(0, 5ms));
}

// A poller that sleeps again as soon as it wakes is never seen with zero sleepers; waiting for
// the woken must still end at once, round after round.
TEST(ManualClock, WaitForWokenSeesAThreadThatSleepsAgainAtOnce) {
    ManualClock clock;
    EXPECT_TRUE(clock.wait_for_woken(5ms));  // nobody asleep
    std::atomic<int> rounds{0};
    std::thread poller([&] {
        for (int i = 0; i < 50; ++i) {
            clock.sleep_for(100ms);
            ++rounds;
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
        EXPECT_TRUE(clock.wait_for_woken(5ms)) << "a deadline still ahead is not a woken sleeper";
        clock.advance(100ms);
        ASSERT_TRUE(clock.wait_for_woken(5s)) << "round " << i;
    }
    poller.join();
    EXPECT_EQ(rounds, 50);
}

TEST(SystemClock, ShortSleepCompletesAndStoppedSleepEndsEarly) {
    SystemClock clock;
    const auto before = clock.now();
    EXPECT_EQ(clock.sleep_for(2ms), SleepResult::Completed);
    EXPECT_GE(clock.now() - before, 2ms);

    std::stop_source stop;
    EXPECT_EQ(clock.sleep_for(1ms, stop.get_token()), SleepResult::Completed);

    auto sleeper =
        std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
    stop.request_stop();
    // A lost wake-up would leave this future unready for an hour.
    ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sleeper.get(), SleepResult::Stopped);
}

TEST(ClockDeadline, BoundsAWaitByTheClockAndTellsTimeoutFromParentStop) {
    ManualClock clock;
    {
        auto [tx, rx] = BoundedChannel<int>(1);
        ClockDeadline limit(clock, clock.now() + 5s);
        auto waiter =
            std::async(std::launch::async, [&] { return rx.recv_for(30s, limit.token()); });
        ASSERT_TRUE(clock.wait_for_sleepers(1));  // the deadline's timer is asleep
        clock.advance(4s);
        EXPECT_FALSE(limit.expired());
        clock.advance(1s);
        const auto got = waiter.get();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), RecvError::Stopped);
        EXPECT_TRUE(limit.expired());
    }
    {
        std::stop_source parent;
        ClockDeadline limit(clock, clock.now() + 5s, parent.get_token());
        parent.request_stop();
        EXPECT_TRUE(limit.token().stop_requested());
        ASSERT_TRUE(clock.wait_for_sleepers(0));
        clock.advance(10s);
        EXPECT_FALSE(limit.expired());
    }
    // Destroyed before its deadline: the timer thread is stopped and joined.
    { ClockDeadline limit(clock, clock.now() + 1h); }
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace tovrel::runtime
