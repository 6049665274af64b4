// The receiving head of a run: the READY deadline on a manual clock, and an event that is
// already queued when the deadline passes.

#include <gtest/gtest.h>

#include <future>

#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

struct Inbox {
    runtime::ManualClock clock;
    runtime::TaskPool pool;
    runtime::BoundedChannel<ipc::IpcEvent> channel{8};
    RunInbox inbox{std::move(channel.receiver), clock, std::nullopt, pool};
};

TEST(RunInbox, TheDeadlineFiresOnlyWhenNothingIsQueued) {
    Inbox f;
    const auto deadline = f.clock.now() + 120s;
    auto waiting = std::async(std::launch::async, [&] { return f.inbox.next(deadline); });
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(119s);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    f.clock.advance(1s);
    EXPECT_TRUE(std::holds_alternative<RunInbox::DeadlinePassed>(waiting.get()));

    // A READY queued by the time the deadline is looked at wins over the deadline.
    ASSERT_TRUE(f.channel.sender.try_send(ipc::event::Ready{3847, 3848, {}, {}}));
    auto next = f.inbox.next(deadline);
    ASSERT_TRUE(std::holds_alternative<ipc::IpcEvent>(next));
    EXPECT_TRUE(std::holds_alternative<ipc::event::Ready>(std::get<ipc::IpcEvent>(next)));
    EXPECT_TRUE(std::holds_alternative<RunInbox::DeadlinePassed>(f.inbox.next(deadline)));
}

TEST(RunInbox, EventsComeInOrderAndAClosedChannelEndsTheRun) {
    Inbox f;
    ASSERT_TRUE(f.channel.sender.try_send(ipc::event::Error{"one"}));
    ASSERT_TRUE(f.channel.sender.try_send(ipc::event::Error{"two"}));
    f.channel.sender.reset();
    for (std::string_view expected : {"one", "two"}) {
        auto next = f.inbox.next(std::nullopt);
        ASSERT_TRUE(std::holds_alternative<ipc::IpcEvent>(next));
        EXPECT_EQ(std::get<ipc::event::Error>(std::get<ipc::IpcEvent>(next)).error, expected);
    }
    EXPECT_TRUE(std::holds_alternative<RunInbox::Ended>(f.inbox.next(std::nullopt)));
}

}  // namespace
}  // namespace tovrel::lib
