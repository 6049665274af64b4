// The outbox's ways in, on a state with a command channel read by hand, the manual clock and
// a pool of the test's own: what each does with a command of the current run, of an ended
// run, with no sidecar, and while another task holds the state's lock.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

enum class WayIn { Send, SendForRun, Post };
enum class Situation { CurrentRun, EndedRun, SidecarStopped, LockHeld };

constexpr std::uint64_t kRun = 41;
constexpr std::string_view kNotRunning =
    "ERROR tovrel_lib: Failed to send IPC command to the sidecar: sidecar is not running";
constexpr std::string_view kDropped =
    "DEBUG tovrel_lib: Dropping an answer of an earlier sidecar run run=40 current_run=41";

struct World {
    World() {
        auto guard = state->sidecar_state.lock();
        guard->command_sender = std::move(commands.sender);
        guard->run_id = kRun;
    }

    runtime::ManualClock clock;
    runtime::TaskPool pool{{.workers = 1}};
    std::shared_ptr<AppState> state =
        std::make_shared<AppState>(sidecar::SidecarConfig{}, pool, clock);
    SidecarHost host{nullptr, &clock, &pool};
    runtime::BoundedChannel<ipc::IpcCommand> commands{8};
};

// Holds the state's lock on a thread of its own, as a long restart would, until `release`;
// `before_release` runs with the lock still held.
class LockHolder {
  public:
    explicit LockHolder(sidecar::SidecarStateLock& lock,
                        std::function<void(sidecar::SidecarState&)> before_release = {})
        : thread_([this, &lock, before = std::move(before_release)] {
              auto guard = lock.lock();
              held_.set_value();
              release_.get_future().wait();
              if (before) before(*guard);
          }) {
        held_.get_future().wait();
    }
    ~LockHolder() {
        if (thread_.joinable()) release();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void release() {
        release_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

ipc::IpcCommand answer(std::string id) {
    ipc::command::ComputerUseResult result;
    result.request_id = std::move(id);
    result.error = "refused";
    return result;
}

void go_in(const Outbox& outbox, WayIn way, std::uint64_t run_id, ipc::IpcCommand command) {
    switch (way) {
        case WayIn::Send:
            (void)outbox.send(std::move(command));
            break;
        case WayIn::SendForRun:
            outbox.send_for_run(run_id, std::move(command));
            break;
        case WayIn::Post:
            outbox.post_for_run(run_id, std::move(command));
            break;
    }
}

TEST(Outbox, EachWayInQueuesDropsOrLogsAsItsCallersExpect) {
    struct Case {
        WayIn way;
        Situation situation;
        bool arrives;
        std::string_view line;  // the one line of the host's own, if any
    };
    const Case cases[] = {
        {WayIn::Send, Situation::CurrentRun, true, {}},
        {WayIn::SendForRun, Situation::CurrentRun, true, {}},
        {WayIn::Post, Situation::CurrentRun, true, {}},
        // The common send belongs to no run; the others never reach the next sidecar, and only
        // the waiting one says so.
        {WayIn::Send, Situation::EndedRun, true, {}},
        {WayIn::SendForRun, Situation::EndedRun, false, kDropped},
        {WayIn::Post, Situation::EndedRun, false, {}},
        // A command that can go to no sidecar: a post, sent later, fails as the waiting sends do.
        {WayIn::Send, Situation::SidecarStopped, false, kNotRunning},
        {WayIn::SendForRun, Situation::SidecarStopped, false, kNotRunning},
        {WayIn::Post, Situation::SidecarStopped, false, kNotRunning},
        // Another task holds the lock for long: the sends wait for it, a post returns at once
        // and is sent once the lock is free.
        {WayIn::Send, Situation::LockHeld, true, {}},
        {WayIn::SendForRun, Situation::LockHeld, true, {}},
        {WayIn::Post, Situation::LockHeld, true, {}},
    };
    for (const auto& c : cases) {
        static constexpr std::string_view kWays[] = {"send", "send_for_run", "post"};
        static constexpr std::string_view kSituations[] = {"current run", "ended run",
                                                           "sidecar stopped", "lock held"};
        SCOPED_TRACE(::testing::Message() << kWays[static_cast<int>(c.way)] << ", "
                                          << kSituations[static_cast<int>(c.situation)]);
        World world;
        log::ScopedCapture capture;
        const Outbox outbox(world.state, world.host);
        const std::uint64_t run_id = c.situation == Situation::EndedRun ? kRun - 1 : kRun;
        if (c.situation == Situation::SidecarStopped) {
            world.state->sidecar_state.lock()->command_sender.reset();
        }

        if (c.situation == Situation::LockHeld) {
            LockHolder holder(world.state->sidecar_state);
            if (c.way == WayIn::Send || c.way == WayIn::SendForRun) {
                std::thread waiting([&] { go_in(outbox, c.way, run_id, answer("a")); });
                holder.release();
                waiting.join();
            } else {
                // On this thread: a post that waited for the lock would never return.
                go_in(outbox, c.way, run_id, answer("a"));
                holder.release();
            }
        } else {
            go_in(outbox, c.way, run_id, answer("a"));
        }
        // Whatever was handed to a task has been sent (or refused) once the pool is done.
        ASSERT_TRUE(world.pool.shutdown(std::chrono::steady_clock::now() + 30s));

        auto received = world.commands.receiver.try_recv();
        EXPECT_EQ(received.has_value(), c.arrives);
        if (received) {
            EXPECT_EQ(std::get<ipc::command::ComputerUseResult>(*received).request_id, "a");
        }
        EXPECT_FALSE(world.commands.receiver.try_recv());
        std::vector<std::string> own;
        for (const auto& line : capture.lines()) {
            if (line.find("tovrel_lib:") != std::string::npos) own.push_back(line);
        }
        if (c.line.empty()) {
            EXPECT_TRUE(own.empty()) << own.front();
        } else {
            ASSERT_EQ(own.size(), 1u);
            EXPECT_NE(own[0].find(c.line), std::string::npos) << own[0];
        }
    }
}

TEST(Outbox, PostsThatCouldNotGoAtOnceGoLateInOrderAndOnlyIntoTheirRun) {
    World world;
    const Outbox outbox(world.state, world.host);
    {
        // The run ends before the lock is let go: what was posted for it stays behind.
        LockHolder holder(world.state->sidecar_state,
                          [](sidecar::SidecarState& held) { held.run_id = kRun + 1; });
        outbox.post_for_run(kRun, answer("old"));
    }
    {
        LockHolder holder(world.state->sidecar_state);
        for (const char* id : {"n1", "n2", "n3"}) {
            outbox.post_for_run(kRun + 1, answer(id));
        }
    }
    ASSERT_TRUE(world.pool.shutdown(std::chrono::steady_clock::now() + 30s));
    std::vector<std::string> ids;
    while (auto command = world.commands.receiver.try_recv()) {
        ids.push_back(std::get<ipc::command::ComputerUseResult>(*command).request_id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2", "n3"}));
}

TEST(Outbox, AStatusPollSendsBothQuestionsOnlyForItsRunAndOnlyUntilStopped) {
    World world;
    const Outbox outbox(world.state, world.host);
    std::stop_source stop;
    EXPECT_TRUE(outbox.poll_status(kRun, stop.get_token()));
    EXPECT_FALSE(outbox.poll_status(kRun - 1, stop.get_token()));
    stop.request_stop();
    EXPECT_FALSE(outbox.poll_status(kRun, stop.get_token()));
    auto first = world.commands.receiver.try_recv();
    auto second = world.commands.receiver.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<ipc::command::GetStatus>(*first));
    EXPECT_TRUE(std::holds_alternative<ipc::command::GetSyncStatus>(*second));
    EXPECT_FALSE(world.commands.receiver.try_recv());
}

TEST(Outbox, ASendsFailureIsReturnedAndLoggedAsItsCallerAsks) {
    World world;
    world.state->sidecar_state.lock()->command_sender.reset();
    log::ScopedCapture capture;
    const Outbox outbox(world.state, world.host);
    const auto quiet = outbox.send(ipc::command::SystemWake{}, std::nullopt);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), sidecar::SidecarError::not_running());
    EXPECT_FALSE(capture.contains("tovrel_lib:"));
    (void)outbox.send(ipc::command::SystemWake{},
                      SendFailureLog{log::Level::Warn, "Failed to send SYSTEM_WAKE to sidecar"});
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib: Failed to send SYSTEM_WAKE to sidecar: sidecar is not running"));
    // The lock was let go on the way out.
    EXPECT_TRUE(world.state->sidecar_state.lock_until(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace tovrel::lib
