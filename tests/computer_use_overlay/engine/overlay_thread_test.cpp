// The overlay thread as the controller starts and feeds it, on the simulated desktop: the
// starter's wait, commands in order up to Quit, the end of the thread with its controller, and
// a thread that reports too late.

#include "computer_use_overlay/engine/overlay_thread.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/sim/sim_overlay_windows.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimOverlayWindows;

// Polls a condition another thread makes true, for at most `bound` of real time.
template <class F>
bool eventually(F ready, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool thread_named(std::string_view name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    ::closedir(dir);
    return found;
}

struct Threads : ::testing::Test {
    Threads() {
        set_overlay_thread_starter(*controller, make_overlay_thread_starter(clock, options()));
    }
    // The threads are detached: each must have let go of its port (on this fixture's clock)
    // before the fixture goes.
    ~Threads() override {
        controller.reset();
        std::lock_guard lock(mutex);
        for (const auto& p : ports) EXPECT_TRUE(eventually([&] { return p.expired(); }));
    }
    // Sim ports on the manual clock, each kept (weakly) in `ports` in the order made.
    OverlayThreadOptions options() {
        OverlayThreadOptions o;
        o.make_port = [this] {
            auto port = std::make_shared<SimOverlayWindows>(clock);
            std::lock_guard lock(mutex);
            if (hold_next) port->hold_open();
            ports.push_back(port);
            return port;
        };
        return o;
    }
    std::shared_ptr<SimOverlayWindows> port(std::size_t i) {
        std::lock_guard lock(mutex);
        return ports.at(i).lock();
    }
    std::size_t started() {
        std::lock_guard lock(mutex);
        return ports.size();
    }
    // All six windows of the port exist and are destroyed: the thread has ended.
    static bool torn_down(const std::shared_ptr<SimOverlayWindows>& p) {
        const auto ids = p->windows();
        return ids.size() == 6 && std::all_of(ids.begin(), ids.end(),
                                              [&](auto id) { return p->window(id)->destroyed; });
    }
    static bool hud_mapped(const std::shared_ptr<SimOverlayWindows>& p) {
        for (auto id : p->windows()) {
            const auto w = p->window(id);
            if (w->kind == platform::OverlayWindowKind::Hud) return w->mapped;
        }
        return false;
    }

    runtime::ManualClock clock;
    std::mutex mutex;
    std::vector<std::weak_ptr<SimOverlayWindows>> ports;
    bool hold_next = false;  // under `mutex`
    std::shared_ptr<OverlayController> controller =
        std::make_shared<OverlayController>(std::make_shared<std::atomic<bool>>(), clock);
};

TEST_F(Threads, ASessionStartsOneNamedThreadThatShowsAndHidesTheOverlay) {
    controller->begin_session("thread-1", "#10B981");
    ASSERT_TRUE(controller->has_overlay_thread());
    auto p = port(0);
    ASSERT_TRUE(eventually([&] { return hud_mapped(p); }));
    EXPECT_TRUE(thread_named(kThreadName));

    // A busy HUD is click-through by the time the activity has its acknowledgement.
    {
        ActivityGuard guard = controller->begin_activity();
        const auto hud = p->windows().back();
        EXPECT_TRUE(p->window(hud)->click_through);
    }
    EXPECT_TRUE(controller->end_session_if_current(std::nullopt));
    ASSERT_TRUE(eventually([&] { return !hud_mapped(p); }));
    controller->begin_session(std::nullopt, std::nullopt);
    ASSERT_TRUE(eventually([&] { return hud_mapped(p); }));
    EXPECT_EQ(started(), 1u);
}

TEST_F(Threads, NothingQueuedAfterQuitIsApplied) {
    const std::weak_ptr<OverlayController> weak = controller;
    auto sink = make_overlay_thread_starter(clock, options())(weak);
    ASSERT_NE(sink, nullptr);
    auto p = port(0);
    sink->post(command::Activate{computer_use_overlay::kDefaultAccent, true});
    sink->post(command::Quit{});
    sink->post(command::SetLabel{"after the end"});
    sink->post(command::SetPointer{10, 10, "after the end"});
    ASSERT_TRUE(eventually([&] { return torn_down(p); }));
    for (const auto& text : p->texts()) EXPECT_NE(text.text.find("after the end"), 0u);
    for (const auto& call : p->calls()) EXPECT_NE(call, "show 5") << "the marker was never placed";
    // Posting to a thread that has ended drops the command, acknowledgement and all.
    runtime::OneShot<std::monostate> ack;
    sink->post(command::SetBusy{true, std::move(ack.sender)});
    EXPECT_TRUE(eventually([&] {
        auto r = ack.receiver.try_recv();
        return !r && r.error() == runtime::RecvError::Closed;
    }));
}

TEST_F(Threads, DroppingTheControllerEndsTheThread) {
    controller->begin_session("thread-1", std::nullopt);
    auto p = port(0);
    ASSERT_TRUE(eventually([&] { return hud_mapped(p); }));
    controller.reset();
    EXPECT_TRUE(eventually([&] { return torn_down(p); }));
}

TEST_F(Threads, AThreadThatReportsLateEndsAndTheNextSessionStartsAnother) {
    log::ScopedCapture capture;
    {
        std::lock_guard lock(mutex);
        hold_next = true;
    }
    auto begun =
        std::async(std::launch::async, [&] { controller->begin_session("t", std::nullopt); });
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 2s));
    clock.advance(2s);
    begun.get();
    EXPECT_FALSE(controller->has_overlay_thread());
    EXPECT_TRUE(capture.contains("Computer-use overlay: X11 thread failed to initialize"));

    auto late = port(0);
    {
        std::lock_guard lock(mutex);
        hold_next = false;
    }
    late->release_open();
    EXPECT_TRUE(eventually([&] { return torn_down(late); }));
    EXPECT_FALSE(hud_mapped(late));

    controller->begin_session("t", std::nullopt);
    EXPECT_TRUE(controller->has_overlay_thread());
    EXPECT_EQ(started(), 2u);
    EXPECT_TRUE(eventually([&] { return hud_mapped(port(1)); }));
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
