/*
 * Drives the application framework from builder to ended loop and checks the order of what
 * happens. Most tests collect events in a Recorder, register plugins, state or a setup function on
 * a SimApp's builder, and build it. Plugins are initialised during the build; setup runs only once
 * the loop is started, and before Ready. RunningApp supplies a running loop, while handles post
 * work to its main thread from the test's thread and stay usable after it has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "framework/support.hpp"

namespace tovrel::framework {
namespace {

using namespace testing;

// Takes events from the loop's thread and the test's thread alike, so both methods lock, and get
// returns a copy that stays valid while more events arrive.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class NamedRecordingPlugin : public Plugin {
  public:
    // An empty fail means that initialize succeeds. The recorder is held by reference and must
    // outlive the plugin, so tests declare it before the SimApp.
    NamedRecordingPlugin(std::string name, Recorder& rec, std::string fail = {})
        : name_(std::move(name)), rec_(rec), fail_(std::move(fail)) {}
    std::string name() const override { return name_; }
    std::expected<void, std::string> initialize(AppHandle&) override {
        // Noted before the failure is returned, so a plugin that fails still shows that it was
        // started.
        rec_.add("init " + name_);
        if (!fail_.empty()) return std::unexpected(fail_);
        return {};
    }

  private:
    std::string name_;
    Recorder& rec_;
    std::string fail_;
};

TEST(Builder, RecordsRegistrationsAndInitialisesPluginsInOrder) {
    Recorder rec;
    SimApp s;
    // The names b and a are registered against the alphabet, so the checks below can tell
    // registration order from sorted order.
    s.builder.manage(42)
        .plugin(std::make_unique<NamedRecordingPlugin>("b", rec))
        .plugin(std::make_unique<NamedRecordingPlugin>("a", rec))
        .invoke_handler([](Invoke&) { return false; })
        .setup([](AppHandle&) -> std::expected<void, std::string> { return {}; });
    App app = build(std::move(s.builder));
    EXPECT_EQ(app.handle().registration_order(),
              (std::vector<std::string>{"manage int", "plugin b", "plugin a", "invoke_handler",
                                        "setup"}));
    EXPECT_EQ(app.handle().plugin_names(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"init b", "init a"}));
    EXPECT_EQ(app.handle().state<int>(), 42);
}

TEST(Builder, APluginThatFailsStopsTheBuildAndLaterPluginsNeverStart) {
    Recorder rec;
    SimApp s;
    s.builder.plugin(std::make_unique<NamedRecordingPlugin>("first", rec, "no luck"))
        .plugin(std::make_unique<NamedRecordingPlugin>("second", rec));
    // Calls the builder directly because this test needs the returned error, which carries the
    // plugin's name in front of its own text.
    auto app = std::move(s.builder).build({});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "plugin first: no luck");
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"init first"}));
}

TEST(ManagedState, FirstRegistrationWinsAndLookupsFindItByType) {
    SimApp s;
    s.builder.manage(std::string("kept"));
    App app = build(std::move(s.builder));
    const AppHandle h = app.handle();
    // State is keyed by type: a second string is refused with false and the first stays, whereas
    // the double further down is a new type and is accepted even after the build.
    EXPECT_FALSE(h.manage(std::string("dropped")));
    EXPECT_EQ(h.state<std::string>(), "kept");
    EXPECT_EQ(h.try_state<double>(), nullptr);
    EXPECT_TRUE(h.manage(2.5));
    EXPECT_EQ(h.state<double>(), 2.5);
}

// Managed values that note their own end, each a type of its own.
template <int N>
struct Noting {
    std::shared_ptr<Recorder> rec;
    // Moving empties the source's pointer, and the destructor notes nothing for an empty one. Only
    // the value finally stored reports its end, however often it was moved on the way.
    Noting(Noting&&) = default;
    explicit Noting(std::shared_ptr<Recorder> r) : rec(std::move(r)) {}
    ~Noting() {
        if (rec) rec->add("end " + std::to_string(N));
    }
};

TEST(ManagedState, ValuesEndInTheReverseOfTheOrderTheyWereRegisteredIn) {
    // Later values may use earlier ones, so the earlier ones must outlive them; the registrations
    // come from the builder and from the running application, in an order unlike the types'.
    auto rec = std::make_shared<Recorder>();
    {
        // The inner scope ends the application before the notes are read. Registration order is 3,
        // 1, 4, 0, 2, so the ends must read 2, 0, 4, 1, 3.
        SimApp s;
        s.builder.manage(Noting<3>(rec)).manage(Noting<1>(rec));
        App app = build(std::move(s.builder));
        EXPECT_TRUE(app.handle().manage(Noting<4>(rec)));
        EXPECT_TRUE(app.handle().manage(Noting<0>(rec)));
        EXPECT_TRUE(app.handle().manage(Noting<2>(rec)));
    }
    EXPECT_EQ(rec->get(), (std::vector<std::string>{"end 2", "end 0", "end 4", "end 1", "end 3"}));
}

TEST(TypeName, IsReadable) {
    EXPECT_EQ(type_name(typeid(Monitor)), "tovrel::framework::Monitor");
}

TEST(EventLoop, SetupRunsOnTheMainThreadBeforeReadyAndExitEventsFollowInOrder) {
    Recorder rec;
    SimApp s;
    std::thread::id setup_thread;
    s.builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
        setup_thread = std::this_thread::get_id();
        rec.add(app.on_main_thread() ? "setup on main" : "setup elsewhere");
        return {};
    });
    std::thread::id loop_thread;
    RunningApp running(build(std::move(s.builder)), [&](AppHandle&, RunEvent& e) {
        loop_thread = std::this_thread::get_id();
        std::string name(run_event_name(e.kind()));
        if (e.exit_code()) name += " " + std::to_string(*e.exit_code());
        rec.add(name);
    });
    // Returns the loop's exit code, so the events and the two plain thread ids are read only after
    // the loop has finished writing them.
    EXPECT_EQ(running.stop(3), 3);
    EXPECT_EQ(rec.get(),
              (std::vector<std::string>{"setup on main", "Ready", "ExitRequested 3", "Exit"}));
    EXPECT_EQ(setup_thread, loop_thread);
}

TEST(EventLoop, APreventedExitKeepsTheLoopRunningAndASignalExitHasNoCode) {
    Recorder rec;
    SimApp s;
    std::atomic<int> requests{0};
    RunningApp running(build(std::move(s.builder)), [&](AppHandle&, RunEvent& e) {
        rec.add(std::string(run_event_name(e.kind())) +
                (e.exit_code() ? " " + std::to_string(*e.exit_code()) : ""));
        // The counter moves only for exit requests, and only the first is prevented: exit(7) is
        // refused and the later request goes through.
        if (e.kind() == RunEvent::Kind::ExitRequested && requests++ == 0) e.prevent_exit();
    });
    running.handle().exit(7);
    running.settle();
    // An answer from the main thread proves that the loop still takes work after the refused exit.
    EXPECT_TRUE(running.handle().run_on_main_wait([] { return 1; }, 10s).has_value());
    running.handle().request_exit();
    // A request without a code ends with 0; the refused 7 is not remembered.
    EXPECT_EQ(running.join(), 0);
    EXPECT_EQ(rec.get(),
              (std::vector<std::string>{"Ready", "ExitRequested 7", "ExitRequested", "Exit"}));
}

TEST(EventLoop, AFailedSetupEndsTheLoopWithCodeOneAndNoReady) {
    Recorder rec;
    SimApp s;
    s.builder.setup(
        [](AppHandle&) -> std::expected<void, std::string> { return std::unexpected("broken"); });
    // Building succeeds because setup has not run yet. Its failure appears only as the result of
    // run_return, and the callback hears nothing, not even Exit.
    App app = build(std::move(s.builder));
    EXPECT_EQ(app.run_return(
                  [&](AppHandle&, RunEvent& e) { rec.add(std::string(run_event_name(e.kind()))); }),
              1);
    EXPECT_TRUE(rec.get().empty());
}

TEST(RunOnMain, RunsInlineOnTheMainThreadAndQueuesFromOthers) {
    SimApp s;
    std::vector<std::string> order;
    s.builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
        order.push_back("before");
        EXPECT_TRUE(app.run_on_main([&] { order.push_back("inline"); }));
        order.push_back("after");
        // A bound of 0 ms is enough here because the call runs inline; waiting for a queued call
        // on the main thread would block the very thread that has to run it.
        auto value = app.run_on_main_wait([] { return 5; }, 0ms);
        EXPECT_EQ(value, 5);
        return {};
    });
    RunningApp running(build(std::move(s.builder)));
    // Read without a lock, which relies on setup having finished by the time RunningApp is
    // constructed.
    EXPECT_EQ(order, (std::vector<std::string>{"before", "inline", "after"}));

    auto from_outside = running.handle().run_on_main_wait(
        [h = running.handle()] { return h.on_main_thread(); }, 10s);
    EXPECT_EQ(from_outside, true);
}

TEST(RunOnMain, WaitingIsBoundedAndEndsWithTheLoop) {
    SimApp s;
    // Held by pointer so the loop can be ended in the middle of the test while the copied handle h
    // lives on.
    auto running = std::make_unique<RunningApp>(build(std::move(s.builder)));
    const AppHandle h = running->handle();
    std::latch release(1);
    // Occupies the main thread until the latch opens, so the next call cannot be taken up within
    // its 20 ms.
    ASSERT_TRUE(h.run_on_main([&] { release.wait(); }));
    std::atomic<bool> late_ran{false};
    auto late = h.run_on_main_wait(
        [&] {
            late_ran = true;
            return 1;
        },
        20ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the main thread did not answer within 20 ms");
    release.count_down();
    // A call its caller gave up on never runs: what it would make would belong to no one.
    auto after_release = h.run_on_main_wait([] { return 2; }, 10s);
    EXPECT_EQ(after_release, 2);
    // The call with answer 2 was queued behind the abandoned one, so its answer shows that the
    // loop has already passed that one by.
    EXPECT_FALSE(late_ran);

    // The bound is on taking the call up: one that has started is waited for to its end. The
    // call ends only once a second caller, who posted after it started, has given up on its
    // own equal bound, so the first caller's bound has surely run out while it waited.
    std::latch started(1);
    std::atomic<bool> outwaited_ran{false};
    // Needs a thread of its own, because this one is blocked waiting for the slow call, which in
    // turn waits for this future.
    auto outwaited = std::async(std::launch::async, [&] {
        started.wait();
        return h.run_on_main_wait([&] { outwaited_ran = true; }, 20ms);
    });
    auto slow = h.run_on_main_wait(
        [&] {
            started.count_down();
            outwaited.wait();
            return 3;
        },
        20ms);
    EXPECT_EQ(slow, 3);
    // The future is read before the flag, so the second caller's attempt is known to be over.
    ASSERT_FALSE(outwaited.get());
    EXPECT_FALSE(outwaited_ran);
    running.reset();

    // With the loop gone, posting reports an error instead of queueing work that nothing would
    // run.
    auto after = h.run_on_main([] {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "the event loop has ended");
    EXPECT_FALSE(h.run_on_main_wait([] {}, 10s));
}

}  // namespace
}  // namespace tovrel::framework
