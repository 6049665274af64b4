// The event loop and its handlers without a child: events are queued by hand, the clock is a
// manual one, and the commands the loop sends are read from the run's command channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.hpp"
#include "lib/setup_fixture.hpp"
#include "lib/sidecar_host/browser_register.hpp"
#include "lib/sidecar_host/browser_tabs.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "platform/sim/sim_random_bytes.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;
namespace ev = ipc::event;

struct SidecarEventLoop : testing::ProgramFixture {
    SidecarEventLoop() {
        build();
        state = std::make_shared<AppState>(sidecar::SidecarConfig{}, pool, clock);
        state->tabs = new_agent_tabs(state, host);
        auto guard = state->sidecar_state.lock();
        guard->command_sender = std::move(commands.sender);
        guard->run_id = kRun;
    }

    std::vector<ipc::IpcCommand> sent() {
        std::vector<ipc::IpcCommand> out;
        while (auto command = commands.receiver.try_recv()) out.push_back(std::move(*command));
        return out;
    }
    void dispatch(const ipc::IpcEvent& event, std::uint64_t run_id = kRun) {
        (void)route_sidecar_event(event, {handle(), state, run_id, host, {actions, scripts}});
    }
    std::size_t dialogs() const { return sim->sim_dialogs().shown().size(); }

    static constexpr std::uint64_t kRun = 41;
    SidecarHost host{facts, &clock, &pool};
    runtime::BoundedChannel<ipc::IpcCommand> commands{16};
    computer_use::ActionQueue actions{*host.pool, [] { return false; }, 4};
    runtime::WorkQueue scripts{*host.pool, 2, 4};
    std::shared_ptr<AppState> state;
};

TEST_F(SidecarEventLoop, ServerErrorDialogsKeepACooldownOnTheMonotonicClock) {
    dispatch(ev::Error{"  first failure  "});
    ASSERT_EQ(dialogs(), 1u);
    EXPECT_EQ(sim->sim_dialogs().shown()[0].message.title, "Tovrel Server Error");
    EXPECT_EQ(sim->sim_dialogs().shown()[0].message.message, "first failure");

    clock.advance(10s);
    dispatch(ev::Error{"  second  "});
    EXPECT_EQ(dialogs(), 1u);
    EXPECT_TRUE(capture->contains(
        "WARN tovrel_lib: Suppressing server-error dialog (one per cooldown window):   second  "));

    // Moving the wall clock back does not stretch the window; only monotonic time counts.
    clock.set_wall(clock.wall_now() - std::chrono::hours(5));
    clock.advance(21s);
    dispatch(ev::Error{std::string(600, 'x')});
    ASSERT_EQ(dialogs(), 2u);
    EXPECT_EQ(sim->sim_dialogs().shown()[1].message.message, std::string(500, 'x') + "\u2026");
}

TEST_F(SidecarEventLoop, AHugeErrorTextIsLoggedCutWithTheCountLeftOut) {
    const ev::Error huge{std::string(1'000'000, 'e')};
    log_sidecar_event(huge);
    dispatch(huge);  // the dialog is shown
    dispatch(huge);  // within the cooldown: only logged
    ASSERT_EQ(dialogs(), 1u);
    std::size_t cut = 0;
    for (const auto& line : capture->lines()) {
        if (line.find("Sidecar event") == std::string::npos &&
            line.find("Suppressing server-error dialog") == std::string::npos) {
            continue;
        }
        ++cut;
        EXPECT_LT(line.size(), 2 * log::kClipBytes);
        EXPECT_NE(line.find(" bytes left out]"), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_EQ(cut, 2u);
}

TEST_F(SidecarEventLoop, WindowControlWordsAreHandedOnOrRefused) {
    dispatch(ev::WindowControl{"pebble"});
    EXPECT_TRUE(
        capture->contains("WARN tovrel_lib::window: refusing window control pebble: the Desktop "
                          "Pebble is closed to this account"));
    for (std::string word : {"Dock_left", " dock_left", "dock_left "}) {
        dispatch(ev::WindowControl{word});
        EXPECT_TRUE(
            capture->contains("WARN tovrel_lib: ignoring unknown window control action: " + word));
    }
    EXPECT_FALSE(capture->contains("action= dock_left"));
}

// The entry, the queue and the answers' shape are the controller's (tests/computer_use); here,
// that the router hands an action to it and its answers reach the run's sidecar as the outbox
// sends them.
TEST_F(SidecarEventLoop, AnActionsAnswerGoesIntoItsOwnRunOnly) {
    dispatch(ev::ComputerUseAction{"req-9", nlohmann::json{{"action", "fly"}}});
    dispatch(ev::ComputerUseAction{"a1", nlohmann::json{{"action", "screenshot"}}});
    std::vector<ipc::command::ComputerUseResult> answers;
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        for (auto& answer : sent()) {
            answers.push_back(std::get<ipc::command::ComputerUseResult>(std::move(answer)));
        }
        return answers.size() == 2;
    }));
    EXPECT_EQ(answers[0].request_id, "req-9");
    EXPECT_EQ(answers[0].error->rfind("failed to decode computer-use action: unknown variant", 0),
              0u);
    // The fixture's program has no screen to look at.
    EXPECT_EQ(answers[1].request_id, "a1");
    EXPECT_EQ(answers[1].error,
              "display unavailable: no desktop display is connected to this program");

    // Its run has ended and another has begun: nothing reaches the new sidecar.
    dispatch(ev::ComputerUseAction{"a3", nlohmann::json{{"action", "screenshot"}}}, kRun - 1);
    dispatch(ev::ComputerUseAction{"req-10", nlohmann::json(nullptr)}, kRun - 1);
    const auto dropped = [&] {
        const auto all = capture->lines();
        return std::count_if(all.begin(), all.end(), [](const std::string& line) {
            return line.find("DEBUG tovrel_lib: Dropping an answer of an earlier sidecar run") !=
                   std::string::npos;
        });
    };
    ASSERT_TRUE(tovrel::testing::eventually([&] { return dropped() == 2; }));
    EXPECT_TRUE(sent().empty());
}

TEST_F(SidecarEventLoop, ARefusedActionsAnswerWaitsForNothingAndGoesOutInOrderOnceItCan) {
    const auto& permit_lane = state->computer_use_controller->computer_use_permit;
    auto held = permit_lane->try_acquire();
    ASSERT_TRUE(held);
    const auto action = [](std::string id) {
        return ev::ComputerUseAction{std::move(id), nlohmann::json{{"action", "screenshot"}}};
    };
    dispatch(action("a0"));
    ASSERT_TRUE(tovrel::testing::eventually([&] { return permit_lane->waiting() == 1; }));
    // Four more fill the run's queue (the fixture's holds four); a sixth is refused at once.
    for (int i = 1; i <= 5; ++i) dispatch(action("a" + std::to_string(i)));
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    const auto& refused = std::get<ipc::command::ComputerUseResult>(answers[0]);
    EXPECT_EQ(refused.request_id, "a5");
    EXPECT_EQ(refused.error, "too many computer-use actions are waiting");
    {
        // Another task holds the state: these refusals cannot go out while the loop reads on,
        // and go out, in order, once they can.
        auto busy = state->sidecar_state.lock();
        dispatch(action("a6"));
        dispatch(action("a7"));
    }
    std::vector<std::string> late;
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        for (auto& answer : sent()) {
            late.push_back(std::get<ipc::command::ComputerUseResult>(answer).request_id);
        }
        return late.size() == 2;
    }));
    EXPECT_EQ(late, (std::vector<std::string>{"a6", "a7"}));

    held.reset();
    std::vector<std::string> ids;
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        for (auto& answer : sent()) {
            ids.push_back(std::get<ipc::command::ComputerUseResult>(answer).request_id);
        }
        return ids.size() == 5;
    }));
    EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
}

TEST_F(SidecarEventLoop, OnceTheExitHasBegunARunsActionIsAnsweredStoppedWithoutRunning) {
    state->exit_begun = true;
    runtime::BoundedChannel<ipc::IpcEvent> events(2);
    ASSERT_TRUE(events.sender.try_send(ev::ComputerUseAction{
        "late", nlohmann::json{{"action", "mouse_move"}, {"coordinate", {1, 1}}}}));
    events.sender.reset();
    (void)run_sidecar_event_loop(handle(), std::move(events.receiver), state, host);
    std::vector<ipc::IpcCommand> answers;
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        for (auto& answer : sent()) answers.push_back(std::move(answer));
        return !answers.empty();
    }));
    const auto& answer = std::get<ipc::command::ComputerUseResult>(answers[0]);
    EXPECT_EQ(answer.request_id, "late");
    EXPECT_EQ(answer.error,
              "interrupted: Stopped by user. Tovrel ended desktop control immediately.");
}

TEST_F(SidecarEventLoop, TabScriptsRunUpToTheirBoundAtOnceAndEveryRefusalIsAnswered) {
    running.emplace(std::move(*app), on_run_event);
    host.random = std::make_shared<platform::sim::SimRandomBytes>();
    state->tabs = new_agent_tabs(state, host);
    // A tab whose page never answers: each script waits for its deadline on the manual clock.
    framework::WebviewWindowDescription tab;
    tab.label = browser::tab_window_label("1");
    tab.url = framework::AppPage{"index.html"};
    ASSERT_TRUE(handle().run_on_main_wait(
        [&] { ASSERT_TRUE(handle().create_webview_window(std::move(tab))); }, 10s));
    const auto script = [](std::string id) {
        return ev::BrowserEvalScript{std::move(id), "1", "document.title"};
    };
    const auto evaluated = [&] {
        const auto shown = sim->window(browser::tab_window_label("1"));
        return shown ? shown->evaluated.size() : 0;
    };
    dispatch(script("s0"));
    dispatch(script("s1"));
    ASSERT_TRUE(tovrel::testing::eventually([&] { return evaluated() == 2; }))
        << "the fixture's two places run side by side";
    // Four more fill the run's queue (the fixture's holds four); a seventh is refused at once.
    for (int i = 2; i <= 6; ++i) dispatch(script("s" + std::to_string(i)));
    EXPECT_EQ(evaluated(), 2u);
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    const auto& refused = std::get<ipc::command::BrowserEvalResult>(answers[0]);
    EXPECT_EQ(refused.request_id, "s6");
    EXPECT_EQ(refused.error, "too many tab scripts are waiting");
    {
        // Another task holds the state: this refusal cannot go out while the loop reads on, and
        // goes out once it can.
        auto busy = state->sidecar_state.lock();
        dispatch(script("s7"));
    }
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        for (auto& answer : sent()) answers.push_back(std::move(answer));
        return answers.size() == 2;
    }));
    EXPECT_EQ(std::get<ipc::command::BrowserEvalResult>(answers[1]).request_id, "s7");

    // Each is answered when its wait ends; the first two before any that waited for them.
    std::vector<std::string> ids;
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        if (clock.sleepers() > 0) clock.advance(60s);
        for (auto& answer : sent()) {
            ids.push_back(std::get<ipc::command::BrowserEvalResult>(answer).request_id);
        }
        return ids.size() == 6;
    }));
    std::sort(ids.begin(), ids.begin() + 2);
    std::sort(ids.begin() + 2, ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5"}));
}

// The pages of the agent's tabs as the script bridge meets them: every script starts at once;
// `slow()` settles 5 s after it began, on the manual clock, and any other script at its first
// read.
class ScriptedPages {
  public:
    static constexpr auto kSlowScript = 5s;

    explicit ScriptedPages(runtime::ManualClock& clock) : clock_(clock) {}

    framework::sim::SimBackend::PageAnswers page() {
        return [this](const std::string& snippet) -> std::optional<framework::EvalResult> {
            std::lock_guard lock(mutex_);
            if (auto key = key_after(snippet, "R.begin(")) {
                began_[*key] = {snippet.find("slow()") != std::string::npos, clock_.now()};
                return std::string(R"({"state":"started","doc":"d1"})");
            }
            const auto key = key_after(snippet, "R.read(");
            const auto script = key ? began_.find(*key) : began_.end();
            if (script == began_.end()) return std::string(R"({"state":"missing","doc":"d1"})");
            if (script->second.slow && clock_.now() < script->second.at + kSlowScript) {
                return std::string(R"({"state":"pending","doc":"d1"})");
            }
            return std::string(R"({"state":"done","doc":"d1","value":"2"})");
        };
    }

  private:
    struct Began {
        bool slow;
        runtime::SteadyTime at;
    };
    // The key's JSON literal: 32 hexadecimal digits in quotes.
    static std::optional<std::string> key_after(const std::string& snippet, std::string_view call) {
        const auto at = snippet.find(call);
        if (at == std::string::npos) return std::nullopt;
        return snippet.substr(at + call.size(), 34);
    }

    runtime::ManualClock& clock_;
    std::mutex mutex_;
    std::map<std::string, Began> began_;
};

TEST_F(SidecarEventLoop, AQuickTabScriptIsAnsweredWhileASlowOneOfItsRunStillPolls) {
    running.emplace(std::move(*app), on_run_event);
    host.random = std::make_shared<platform::sim::SimRandomBytes>();
    state->tabs = new_agent_tabs(state, host);
    struct Case {
        std::string_view name;
        std::string slow_tab;
        std::string quick_tab;
    };
    const Case cases[] = {{"two tabs", "1", "2"}, {"one tab", "3", "3"}};
    ScriptedPages pages(clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& id : {c.slow_tab, c.quick_tab}) {
            if (sim->window(browser::tab_window_label(id))) continue;
            framework::WebviewWindowDescription tab;
            tab.label = browser::tab_window_label(id);
            tab.url = framework::AppPage{"index.html"};
            ASSERT_TRUE(handle().run_on_main_wait(
                [&] { ASSERT_TRUE(handle().create_webview_window(std::move(tab))); }, 10s));
            sim->answer_evals_with(browser::tab_window_label(id), pages.page());
        }
        runtime::BoundedChannel<ipc::IpcEvent> events(8);
        ASSERT_TRUE(events.sender.try_send(ev::BrowserEvalScript{"slow", c.slow_tab, "slow()"}));
        ASSERT_TRUE(events.sender.try_send(ev::BrowserEvalScript{"quick", c.quick_tab, "quick()"}));
        events.sender.reset();
        // The run ends once both are taken; their tasks go on without it.
        (void)run_sidecar_event_loop(handle(), std::move(events.receiver), state, host);

        const auto began = clock.now();
        std::vector<std::pair<std::string, runtime::SteadyTime::duration>> answered;
        const auto collect = [&] {
            for (auto& command : sent()) {
                const auto& answer = std::get<ipc::command::BrowserEvalResult>(command);
                EXPECT_EQ(answer.result, "2") << answer.request_id;
                answered.emplace_back(answer.request_id, clock.now() - began);
            }
        };
        // No time passes on the clock until the quick one is answered.
        ASSERT_TRUE(tovrel::testing::eventually(
            [&] {
                collect();
                return !answered.empty();
            },
            10s))
            << "the quick script waited behind the slow one";
        // Then the slow one's polls, each 100 ms apart, until its page settles.
        ASSERT_TRUE(tovrel::testing::eventually([&] {
            collect();
            if (answered.size() == 2) return true;
            if (clock.wait_for_sleeper_until(clock.now() + browser::kPollInterval, 0ms)) {
                clock.advance(browser::kPollInterval);
            }
            return false;
        }));
        ASSERT_EQ(answered.size(), 2u);
        EXPECT_EQ(answered[0].first, "quick");
        EXPECT_EQ(answered[0].second, 0s);
        EXPECT_EQ(answered[1].first, "slow");
        EXPECT_GE(answered[1].second, ScriptedPages::kSlowScript);
    }
}

TEST_F(SidecarEventLoop, StoppedEndsTheRunAndThePollerEndsWithIt) {
    runtime::BoundedChannel<ipc::IpcEvent> events(8);
    ASSERT_TRUE(events.sender.try_send(ev::Ready{3847, 3848, {}, {}}));
    auto run = std::async(std::launch::async, [&] {
        return run_sidecar_event_loop(handle(), std::move(events.receiver), state, host);
    });
    // READY's own answer comes first; then the poller asks for both statuses every 2 s.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    std::vector<ipc::IpcCommand> seen;
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        for (auto& command : sent()) seen.push_back(std::move(command));
        return !seen.empty();
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ipc::command::BrowserRegister>(seen[0]));
    seen.clear();
    clock.advance(2s);
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        for (auto& command : sent()) seen.push_back(std::move(command));
        return seen.size() >= 2;
    }));
    EXPECT_TRUE(std::holds_alternative<ipc::command::GetStatus>(seen[0]));
    EXPECT_TRUE(std::holds_alternative<ipc::command::GetSyncStatus>(seen[1]));

    ASSERT_TRUE(events.sender.try_send(ev::Stopped{}));
    // Usually queued behind STOPPED; when the loop has already let go of its receiver, refused.
    // Either way it must never be handled.
    (void)events.sender.try_send(ev::Error{"after the end"});
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_EQ(dialogs(), 0u);  // the ERROR behind STOPPED was not handled
    EXPECT_TRUE(capture->contains("WARN tovrel_lib: Sidecar stopped"));
    EXPECT_TRUE(capture->contains("INFO tovrel_lib: Event loop exited"));
    EXPECT_FALSE(state->relay_session->running());

    // The poller sleeps on the clock no more, so no time that passes can make it send.
    (void)sent();
    ASSERT_TRUE(clock.wait_for_sleepers(0));
    clock.advance(10s);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SidecarEventLoop, TheLogHoldsNoDictatedNotifiedOrScriptedText) {
    runtime::BoundedChannel<ipc::IpcEvent> events(8);
    // Letters no log line's time stamp can hold by chance, as digits can.
    for (ipc::IpcEvent event : {
             ipc::IpcEvent{ev::VoiceTranscription{"my pin is QZJX", 0.9f}},
             ipc::IpcEvent{ev::NotifyUser{"Bank QZJX", "code QZJX", "t"}},
             ipc::IpcEvent{ev::BrowserEvalScript{"r1", "1", "pw.value='QZJX'"}},
             ipc::IpcEvent{ev::BrowserNavigate{"r2", "1", "https://bank.test/in?pin=QZJX#QZJX"}},
             ipc::IpcEvent{ev::Stopped{}},
         }) {
        ASSERT_TRUE(events.sender.try_send(std::move(event)));
    }
    (void)run_sidecar_event_loop(handle(), std::move(events.receiver), state, host);
    // The navigation is answered at once, the tab script's task on its own.
    std::size_t answers = 0;
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        answers += sent().size();
        return answers == 2;
    }));
    EXPECT_TRUE(capture->contains("Presented native notification title=<9 chars>"));
    EXPECT_TRUE(capture->contains("url: https://bank.test/in?<8 chars>#<4 chars>"));
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.find("QZJX"), std::string::npos) << line;
    }
}

TEST_F(SidecarEventLoop, AReadyAnnouncesTheBrowserAndLeavesTheBootPage) {
    // Setup creates the side panel on the boot page; navigations run on the main thread.
    running.emplace(std::move(*app), on_run_event);
    ASSERT_TRUE(sim->window("sidepanel"));
    ASSERT_TRUE(window::side_panel(handle()).flags().snapshot().sidepanel_boot_pending);
    {
        // The panel only shows the relay's pages: the loop's state is the program's, and writes
        // the one session the panel reads.
        state->relay_session = app_state(handle())->relay_session;
        auto& slot = handle().state<AppStateSlot>();
        std::lock_guard lock(slot.mutex);
        slot.state = state;
    }
    runtime::BoundedChannel<ipc::IpcEvent> events(8);
    ASSERT_TRUE(events.sender.try_send(ev::Ready{4000, 4001, {}, {}}));
    ASSERT_TRUE(events.sender.try_send(ev::Stopped{}));
    EXPECT_TRUE(run_sidecar_event_loop(handle(), std::move(events.receiver), state, host));
    running->settle();

    EXPECT_EQ(sim->window("sidepanel")->url, window::relay_page_url(4000));
    // The page on the port READY gave, not the one known when the panel was made, is the one
    // whose load makes the panel ready.
    EXPECT_TRUE(capture->contains("WebView2 sidepanel navigation succeeded"));
    EXPECT_FALSE(window::side_panel(handle()).flags().snapshot().sidepanel_boot_pending);
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    const auto* announce = std::get_if<ipc::command::BrowserRegister>(&answers[0]);
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->browser_id, kBuiltinBrowserId);
    EXPECT_TRUE(announce->capabilities.supports_scripting);
}

TEST_F(SidecarEventLoop, AStatusThatChangesTheMenuRebuildsIt) {
    running.emplace(std::move(*app), on_run_event);
    auto& tray = sim->sim_tray();
    const auto clients_text = [&] {
        for (const auto& item : tray.menu()) {
            if (item.id == "clients") return item.text;
        }
        return std::string("<none>");
    };
    ASSERT_EQ(clients_text(), "Clients: 0");
    runtime::BoundedChannel<ipc::IpcEvent> events(8);
    ASSERT_TRUE(events.sender.try_send(ev::Status{true, false, 3, false, {}, {}}));
    ASSERT_TRUE(events.sender.try_send(ev::Stopped{}));
    (void)run_sidecar_event_loop(handle(), std::move(events.receiver), state, host);
    running->settle();
    EXPECT_EQ(clients_text(), "Clients: 3");
}

TEST_F(SidecarEventLoop, ASessionEndHidesTheOverlayOnlyForTheSessionShown) {
    const auto overlay = state->computer_use_controller->overlay;
    const auto deliver = [&](ev::ComputerUseSession session) {
        runtime::BoundedChannel<ipc::IpcEvent> events(8);
        ASSERT_TRUE(events.sender.try_send(std::move(session)));
        events.sender.reset();
        // A session begun elsewhere, so that the end of this short run leaves it alone.
        (void)run_sidecar_event_loop(handle(), std::move(events.receiver), state, host);
    };
    overlay->begin_session("t1");
    deliver(ev::ComputerUseSession{false, "t2", std::nullopt});
    EXPECT_TRUE(overlay->visible());
    EXPECT_TRUE(capture->contains(
        "DEBUG tovrel_lib: Ignoring stale computer-use session end for inactive thread"));
    EXPECT_FALSE(capture->contains("Computer-use session ended"));

    deliver(ev::ComputerUseSession{false, "t1", std::nullopt});
    EXPECT_FALSE(overlay->visible());
    EXPECT_TRUE(capture->contains("INFO tovrel_lib: Computer-use session ended; hiding overlays"));
}

// Every task gets a copy of the host; the cool-down must hold across those copies, and only a
// host built anew starts without one.
TEST_F(SidecarEventLoop, CopiesOfTheHostShareTheServerErrorCooldown) {
    dispatch(ev::Error{"first"});
    ASSERT_EQ(dialogs(), 1u);

    const SidecarHost copy = host;
    (void)route_sidecar_event(ev::Error{"second"},
                              {handle(), state, kRun, copy, {actions, scripts}});
    EXPECT_EQ(dialogs(), 1u);

    const SidecarHost fresh{facts, &clock, &pool};
    (void)route_sidecar_event(ev::Error{"third"},
                              {handle(), state, kRun, fresh, {actions, scripts}});
    EXPECT_EQ(dialogs(), 2u);
}

TEST_F(SidecarEventLoop, TheEndOfARunEndsOnlyASessionItBegan) {
    runtime::BoundedChannel<ipc::IpcEvent> events(8);
    ASSERT_TRUE(events.sender.try_send(ev::ComputerUseSession{true, "t1", std::nullopt}));
    events.sender.reset();
    (void)run_sidecar_event_loop(handle(), std::move(events.receiver), state, host);
    EXPECT_FALSE(state->computer_use_controller->overlay->visible());

    // A session that another run began survives the end of this one.
    state->computer_use_controller->overlay->begin_session("t2");
    end_session_of_run(*state->computer_use_controller, host, kRun + 5);
    EXPECT_TRUE(state->computer_use_controller->overlay->visible());
}

}  // namespace
}  // namespace tovrel::lib
