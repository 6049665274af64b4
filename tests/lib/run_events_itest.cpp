// The run events, the overlay's stop and the tray's Quit against a real Node.js sidecar (by
// default one that answers every command with an ERROR event naming the command it received),
// and the development relay's notifications through the event loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "lib/setup_fixture.hpp"
#include "lib/sidecar_fixture.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "platform/sim/sim_power_events.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

struct WithSidecar : testing::ProgramFixture {
    runtime::Receiver<ipc::IpcEvent> events;
    std::optional<ipc::event::Ready> ready;

    /// Starts the program, then a sidecar into its state, and takes the sidecar's READY.
    void start_with_sidecar(
        std::string mode = "echo",
        std::filesystem::path script = std::filesystem::path(TOVREL_SOURCE_DIR) /
                                       "tests/fixtures/sidecar/test-sidecar.cjs") {
        start();
        facts->env["TEST_SIDECAR_MODE"] = std::move(mode);
        auto sidecar_state = state()->sidecar_state.lock();
        sidecar_state->config.node_path = "/usr/bin/node";
        sidecar_state->config.bundle_path = std::move(script);
        sidecar_state->config.port = 0;
        runtime::SystemClock system_clock;
        const sidecar::StartContext context{
            *facts, pool, system_clock, disk,
            [](auto&&...) -> std::expected<sidecar_overlay::ActivatedBundle, std::string> {
                return std::unexpected("no sidecar bundle activated");
            }};
        auto started = sidecar::start_sidecar(*sidecar_state, context);
        ASSERT_TRUE(started) << started.error().display();
        events = std::move(*started);
        auto first = next();
        ASSERT_TRUE(std::holds_alternative<ipc::event::Ready>(first));
        ready = std::get<ipc::event::Ready>(std::move(first));
    }

    ipc::IpcEvent next() {
        auto event = events.recv_for(20s);  // Node.js starts slowly under the sanitizers
        if (!event) throw std::runtime_error("no event from the sidecar");
        return std::move(*event);
    }

    std::string next_echo() { return std::get<ipc::event::Error>(next()).error; }

    ~WithSidecar() override {
        if (auto s = state()) sidecar::stop_sidecar(*s->sidecar_state.lock(), 0ns, 0ns);
    }
};

TEST_F(WithSidecar, AWakeTheSystemAnnouncesSendsSystemWake) {
    auto announcements = std::make_shared<platform::sim::SimPowerEvents>();
    power_events = announcements;
    start_with_sidecar();
    ASSERT_TRUE(announcements->wait_running());
    announcements->inject(platform::PowerEvent::Woke);
    EXPECT_EQ(next_echo(), "SYSTEM_WAKE");
    EXPECT_FALSE(capture->contains("failed to send SYSTEM_WAKE"));
}

TEST_F(WithSidecar, TheExitStopsTheRunningSidecar) {
    start_with_sidecar("");
    const int pid = state()->sidecar_state.lock()->child->id();
    EXPECT_EQ(running->stop(0), 0);
    // STOPPED is the sidecar's answer to STOP; it then exits on its own.
    EXPECT_TRUE(std::holds_alternative<ipc::event::Stopped>(next()));
    EXPECT_TRUE(capture->contains("INFO tovrel_lib::sidecar: Sidecar exited gracefully"));
    EXPECT_TRUE(tovrel::testing::process_gone(pid));
    EXPECT_FALSE(state()->sidecar_state.lock()->child);
}

TEST_F(WithSidecar, TheOverlayStopSendsAGlobalCancelRun) {
    start_with_sidecar();
    state()->computer_use_controller->overlay->begin_session("thread-7");
    state()->computer_use_controller->overlay->request_stop();
    EXPECT_EQ(next_echo(), "CANCEL_RUN");
}

// What the agent would ask for, posted through the development relay's hook.
TEST_F(WithSidecar, TheRelaysNotificationsAreShownTrimmedAndBlankTitlesRefused) {
    start_with_sidecar("", std::filesystem::path(TOVREL_SOURCE_DIR) / "tools/dev-relay/server.cjs");
    auto loop = std::async(std::launch::async, [&] {
        return run_sidecar_event_loop(handle(), std::move(events), state(),
                                      handle().state<SidecarHost>());
    });
    auto client = http::Client::create().value();
    const auto notify = [&](std::string body) {
        auto sent =
            client.request("POST", fmt::format("http://127.0.0.1:{}/dev/notify", ready->port),
                           {{"content-type", "application/json"}}, std::move(body));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, 204);
    };
    notify(R"({"title":"  Hi ","body":"there","threadId":"  "})");
    ASSERT_TRUE(
        wait_for_line("INFO tovrel_lib::notifications: Presented native notification "
                      "title=<2 chars> thread_id=None\n"));
    EXPECT_EQ(sim->sim_notifications().shown(),
              (std::vector<framework::Notification>{{"Hi", "there", {}}}));
    notify(R"({"title":"   ","body":"there"})");
    EXPECT_TRUE(
        wait_for_line("ERROR tovrel_lib::notifications: NOTIFY_USER rejected: NOTIFY_USER "
                      "event had an empty title \u2014 refusing to post a blank "
                      "notification\n"));
    EXPECT_EQ(sim->sim_notifications().shown().size(), 1u);

    sidecar::stop_sidecar(*state()->sidecar_state.lock(), 10s);
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
}

// A relay that floods the program with tab scripts while it reads none of the answers: once
// the running scripts and the queue behind them are full, the rest are refused, and once the
// relay reads again every request has had its one answer, the refusals included.
TEST_F(WithSidecar, AFloodOfTabScriptsIsAnsweredOnceEachWhenTheRelayReadsAgain) {
    constexpr std::size_t kFlood = 3000;
    const auto record = dir / "commands.txt";
    const auto go = dir / "go";
    facts->env["TEST_SIDECAR_RECORD"] = record.string();
    facts->env["TEST_SIDECAR_FLOOD"] = std::to_string(kFlood);
    facts->env["TEST_SIDECAR_GO"] = go.string();
    start_with_sidecar("eval-flood");
    auto loop = std::async(std::launch::async, [&] {
        return run_sidecar_event_loop(handle(), std::move(events), state(),
                                      handle().state<SidecarHost>());
    });
    // The loop has taken every script once it has shown the error written after them.
    ASSERT_TRUE(
        tovrel::testing::eventually([&] { return !sim->sim_dialogs().shown().empty(); }, 60s));
    EXPECT_TRUE(capture->contains("Too many tab scripts are waiting; the script is refused"));

    std::ofstream(go).put('\n');
    std::map<std::string, int> answers;
    const auto count_answers = [&] {
        answers.clear();
        std::error_code ec;
        if (!std::filesystem::exists(record, ec)) return false;
        std::istringstream lines(tovrel::testing::read_file(record));
        for (std::string line; std::getline(lines, line);) {
            const auto command = nlohmann::json::parse(line, nullptr, false);
            if (command.is_object() && command.value("type", "") == "BROWSER_EVAL_RESULT") {
                ++answers[command.value("requestId", "")];
            }
        }
        return answers.size() == kFlood;
    };
    EXPECT_TRUE(tovrel::testing::eventually(count_answers, 60s))
        << answers.size() << " of " << kFlood << " requests answered";
    sidecar::stop_sidecar(*state()->sidecar_state.lock(), 10s);
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    (void)count_answers();
    std::size_t unanswered = 0;
    std::size_t repeated = 0;
    for (std::size_t i = 0; i < kFlood; ++i) {
        const auto it = answers.find("s" + std::to_string(i));
        if (it == answers.end()) {
            ++unanswered;
        } else if (it->second != 1) {
            ++repeated;
        }
    }
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(answers.size(), kFlood);
}

// The tray's Quit against a sidecar that ignores STOP, through the tray's own handler. The
// manual clock only moves when the test moves it, so each bound is reached on purpose.
struct Quit : WithSidecar {
    /// Stands in for the desktop and notes, when the held button goes up, what else is held.
    struct Witness : platform::InputPort {
        explicit Witness(Quit& owner) : test(owner) {}
        std::uint32_t send(std::span<const platform::InputEvent> batch) override {
            for (const auto& event : batch) {
                if (event.kind != platform::InputEvent::Kind::ButtonUp) continue;
                std::lock_guard lock(mutex);
                button_up = Seen{
                    .stop_sent = test.commands().find("\"STOP\"") != std::string::npos,
                    .lock_free = test.state()
                                     ->sidecar_state.lock_until(std::chrono::steady_clock::now())
                                     .has_value(),
                    .permit_free =
                        test.state()->computer_use_controller->computer_use_permit->available() ==
                        1,
                };
            }
            return test.input->send(batch);
        }
        void release_all_held() override { test.input->release_all_held(); }
        std::string refusal_sentence() const override { return test.input->refusal_sentence(); }

        struct Seen {
            bool stop_sent, lock_free, permit_free;
        };
        Quit& test;
        std::mutex mutex;
        std::optional<Seen> button_up;
    };

    Quit() { facts->env["TEST_SIDECAR_RECORD"] = (dir / "commands.txt").string(); }
    /// The command lines the sidecar has received.
    std::string commands() const {
        std::error_code ec;
        if (!std::filesystem::exists(dir / "commands.txt", ec)) return "";
        return tovrel::testing::read_file(dir / "commands.txt");
    }
    bool stop_received() const {
        return tovrel::testing::eventually(
            [&] { return commands().find("\"STOP\"") != std::string::npos; }, 20s);
    }
    int child_id() { return state()->sidecar_state.lock()->child->id(); }
};

TEST_F(Quit, TheHeldButtonGoesUpBeforeStopAndThePermitAndTheLockAreNeverHeldTogether) {
    auto witness = std::make_shared<Witness>(*this);
    input_in_place = witness;
    start_with_sidecar("ignore-stop");
    const int pid = child_id();
    auto& controller = *state()->computer_use_controller;
    controller.overlay->begin_session("t1");
    controller.desktop->left_button_held = true;
    const auto began = clock.now();

    sim->sim_tray().click_menu("quit");
    ASSERT_TRUE(stop_received());
    // STOP is written under the lock, which the quit now holds for the stop: the permit is free.
    EXPECT_FALSE(state()->sidecar_state.lock_until(std::chrono::steady_clock::now()).has_value());
    EXPECT_EQ(controller.computer_use_permit->available(), 1u);
    {
        std::lock_guard lock(witness->mutex);
        ASSERT_TRUE(witness->button_up);
        EXPECT_FALSE(witness->button_up->stop_sent);
        EXPECT_TRUE(witness->button_up->lock_free);
        EXPECT_FALSE(witness->button_up->permit_free);
    }
    EXPECT_FALSE(controller.desktop->left_button_held.load());
    EXPECT_FALSE(controller.overlay->visible());
    EXPECT_EQ(controller.stop_generation->load(), 1u);

    // The stop's 8 s and a second for its kill, then the exit with code 0.
    ASSERT_TRUE(clock.wait_for_sleeper_until(began + 9s));
    clock.advance(9s);
    EXPECT_EQ(running->join(), 0);
    EXPECT_TRUE(capture->contains("Sidecar stop at exit ran out of time; killing the sidecar"));
    EXPECT_TRUE(
        tovrel::testing::eventually([&] { return tovrel::testing::process_gone(pid); }, 5s));
    EXPECT_TRUE(state()->stop_requested.load());
    // The exit found its stop done by the quit and did not begin another.
    EXPECT_FALSE(capture->contains("App exit requested"));
}

TEST_F(Quit, QuitDuringARestartsStopEndsAtTheLocksBound) {
    start_with_sidecar("ignore-stop");
    const int pid = child_id();
    sim->sim_tray().click_menu("restart_server");
    ASSERT_TRUE(stop_received());  // the restart holds the lock for its own stop now
    const auto began = clock.now();

    sim->sim_tray().click_menu("quit");
    ASSERT_TRUE(clock.wait_for_sleeper_until(began + 2s));
    clock.advance(2s);
    EXPECT_EQ(running->join(), 0);
    EXPECT_TRUE(capture->contains("Sidecar state stayed locked at exit; killing the sidecar"));
    EXPECT_TRUE(
        tovrel::testing::eventually([&] { return tovrel::testing::process_gone(pid); }, 5s));
    // The restart, let go by the kill, ends its pause and starts nothing.
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 500ms));
    clock.advance(500ms);
    EXPECT_TRUE(wait_for_line("Not restarting the server: the program is exiting"));
}

}  // namespace
}  // namespace tovrel::lib
