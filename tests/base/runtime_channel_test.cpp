#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

// Long enough that a test never reaches it unless something is broken.
constexpr auto kHang = 30s;

// Gives a thread just started the time to reach its wait, so that the wake-up path is what
// runs. The outcome a test checks is the same when it has not got there yet.
void let_it_block() {
    std::this_thread::sleep_for(10ms);
}

template <class T>
T ready(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(kHang), std::future_status::ready);
    return f.get();
}

TEST(BoundedChannel, KeepsOrderAndRefusesBeyondCapacity) {
    for (std::size_t capacity : {1u, 2u, 5u}) {
        auto [tx, rx] = BoundedChannel<int>(capacity);
        for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(tx.try_send(int(i)));
        const auto full = tx.try_send(99);
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().reason, SendError::Full);
        EXPECT_EQ(full.error().value, 99);
        const auto timed_out = tx.send_until(98, std::chrono::steady_clock::now() - 1ms);
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().reason, SendError::Timeout);
        for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(rx.try_recv(), int(i));
        EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
    }
    EXPECT_THROW(BoundedChannel<int>(0), std::invalid_argument);
}

TEST(BoundedChannel, BlockedSendProceedsWhenTheReceiverMakesRoom) {
    auto [tx, rx] = BoundedChannel<std::string>(1);
    ASSERT_TRUE(tx.try_send("first"));
    auto sender = std::async(std::launch::async, [&tx] { return tx.send("second"); });
    let_it_block();
    EXPECT_EQ(rx.recv(), "first");
    EXPECT_TRUE(ready(sender).has_value());
    EXPECT_EQ(rx.recv(), "second");
}

TEST(BoundedChannel, BlockedSendEndsWithTheReasonAndHandsTheValueBack) {
    // Each case leaves a sender waiting on a full channel, then ends the wait one way.
    struct Case {
        const char* name;
        SendError expected;
    };
    for (const Case& c :
         {Case{"receiver dropped", SendError::Closed}, Case{"stop requested", SendError::Stopped},
          Case{"deadline passed", SendError::Timeout}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = BoundedChannel<std::unique_ptr<int>>(1);
        ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
        std::stop_source stop;
        const auto deadline = c.expected == SendError::Timeout
                                  ? std::chrono::steady_clock::now() + 20ms
                                  : std::chrono::steady_clock::now() + kHang;
        auto sender = std::async(std::launch::async, [&] {
            return tx.send_until(std::make_unique<int>(7), deadline, stop.get_token());
        });
        let_it_block();
        if (c.expected == SendError::Closed) rx.close();
        if (c.expected == SendError::Stopped) stop.request_stop();
        auto result = ready(sender);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().reason, c.expected);
        ASSERT_NE(result.error().value, nullptr);
        EXPECT_EQ(*result.error().value, 7);
        if (c.expected == SendError::Timeout) {
            EXPECT_GE(std::chrono::steady_clock::now(), deadline);
        }
    }
}

TEST(Channel, ClosedOnlyAfterEverySenderIsGoneAndTheQueueIsDrained) {
    auto [tx, rx] = UnboundedChannel<int>();
    ASSERT_TRUE(tx.send(1));
    {
        UnboundedSender<int> copy = tx;
        UnboundedSender<int> moved = std::move(tx);  // tx is now empty and counts for nothing
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.send(5).error().reason, SendError::Closed);
        ASSERT_TRUE(copy.send(2));
        moved.reset();
        EXPECT_EQ(rx.try_recv(), 1);
        EXPECT_EQ(rx.try_recv(), 2);
        EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));  // `copy` still lives
        ASSERT_TRUE(copy.send(3));
    }
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Closed));
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(Channel, WaitingReceiverSeesTheLastSenderGoOnAnotherThread) {
    auto [tx, rx] = BoundedChannel<int>(4);
    BoundedSender<int> second = tx;
    auto receiver = std::async(std::launch::async, [&rx] {
        std::vector<RecvResult<int>> got;
        do got.push_back(rx.recv());
        while (got.back().has_value());
        return got;
    });
    let_it_block();
    std::thread([t = std::move(tx)]() mutable { ASSERT_TRUE(t.send(10)); }).join();
    std::thread([t = std::move(second)]() mutable { ASSERT_TRUE(t.send(20)); }).join();
    const auto got = ready(receiver);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], 10);
    EXPECT_EQ(got[1], 20);
    EXPECT_EQ(got[2], std::unexpected(RecvError::Closed));
}

TEST(Channel, WaitingReceiverEndsOnDeadlineAndOnStop) {
    auto [tx, rx] = UnboundedChannel<int>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(20ms), std::unexpected(RecvError::Timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    std::stop_source stop;
    // "Forever" as a duration must not overflow the deadline.
    auto receiver = std::async(std::launch::async, [&] {
        return rx.recv_for(std::chrono::nanoseconds::max(), stop.get_token());
    });
    let_it_block();
    stop.request_stop();
    EXPECT_EQ(ready(receiver), std::unexpected(RecvError::Stopped));
    // A value waiting is returned even when the stop was already requested.
    ASSERT_TRUE(tx.send(4));
    EXPECT_EQ(rx.recv(stop.get_token()), 4);
}

// The same wait bounded by any clock: a manual clock's deadline passes only when the test moves
// it, the machine's clock bounds it in real time, and a stop or a value ends it either way.
TEST(Channel, AWaitUntilADeadlineOnAClockEndsWhenThatClockReachesIt) {
    ManualClock clock;
    auto [tx, rx] = UnboundedChannel<int>();
    const auto deadline = clock.now() + 1h;
    auto waiting = std::async(std::launch::async, [&] { return rx.recv_until(clock, deadline); });
    // The wait sleeps on the manual clock, not in real time.
    ASSERT_TRUE(clock.wait_for_sleeper_until(deadline));
    clock.advance(59min);
    ASSERT_TRUE(clock.wait_for_woken());
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    clock.advance(1min);
    EXPECT_EQ(ready(waiting), std::unexpected(RecvError::Timeout));
    EXPECT_EQ(clock.sleepers(), 0u);

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] {
        return rx.recv_until(clock, clock.now() + 1h, stop.get_token());
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    EXPECT_EQ(ready(stopped), std::unexpected(RecvError::Stopped));

    auto received =
        std::async(std::launch::async, [&] { return rx.recv_until(clock, clock.now() + 1h); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_TRUE(tx.send(6));
    EXPECT_EQ(ready(received), 6);
    // A value already queued is taken even at a deadline already passed.
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv_until(clock, clock.now()), 7);

    SystemClock machine;
    const auto start = machine.now();
    EXPECT_EQ(rx.recv_until(machine, start + 20ms), std::unexpected(RecvError::Timeout));
    EXPECT_GE(machine.now() - start, 20ms);
    auto [once, answer] = OneShot<int>();
    ASSERT_TRUE(once.send(9));
    EXPECT_EQ(answer.recv_until(machine, machine.now() + kHang), 9);
}

// A queued value that owns a sender of its own channel: releasing it takes the channel's lock.
struct Node {
    std::shared_ptr<int> alive;
    UnboundedSender<Node> back;
};

TEST(Channel, DroppingTheReceiverReleasesQueuedValuesOutsideTheLock) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        auto [tx, rx] = UnboundedChannel<Node>();
        ASSERT_TRUE(tx.send(Node{std::move(alive), tx}));
        tx.reset();
        // The queued node keeps the channel open (its sender), and the channel keeps the node.
        EXPECT_FALSE(watch.expired());
    }
    // Without the release the cycle would leak, and under the lock it would deadlock.
    EXPECT_TRUE(watch.expired());
}

TEST(OneShot, DeliversOnceThenReportsClosed) {
    auto [tx, rx] = OneShot<std::string>();
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
    EXPECT_FALSE(tx.is_closed());
    ASSERT_TRUE(tx.send("reply"));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send("again").error().reason, SendError::Closed);
    EXPECT_EQ(rx.recv_for(kHang), "reply");
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Closed));
}

TEST(OneShot, SenderDroppedUnsentWakesTheWaiterWithClosed) {
    auto [tx, rx] = OneShot<int>();
    auto receiver = std::async(std::launch::async, [&rx] { return rx.recv_for(kHang); });
    let_it_block();
    std::thread([t = std::move(tx)] {}).join();
    EXPECT_EQ(ready(receiver), std::unexpected(RecvError::Closed));
}

TEST(OneShot, TimesOutWithoutLosingTheLaterValueAndRefusesAGoneReceiver) {
    auto [tx, rx] = OneShot<int>();
    EXPECT_EQ(rx.recv_for(5ms), std::unexpected(RecvError::Timeout));
    ASSERT_TRUE(tx.send(8));
    EXPECT_EQ(rx.recv_for(5ms), 8);

    auto [tx2, rx2] = OneShot<int>();
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    const auto refused = tx2.send(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, SendError::Closed);
    EXPECT_EQ(refused.error().value, 3);
}

}  // namespace
}  // namespace tovrel::runtime
