// The supervisor and the event loop against real Node.js children from the test sidecar, with
// a manual clock for the back-offs, the READY deadline and the status poller.

#include <gtest/gtest.h>

#include <future>

#include "lib/setup_fixture.hpp"
#include "lib/sidecar_fixture.hpp"
#include "lib/sidecar_host/browser_tabs.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

struct Supervisor : testing::ProgramFixture {
    Supervisor() { build(); }
    ~Supervisor() override {
        if (state) {
            auto guard = state->sidecar_state.lock();
            sidecar::stop_sidecar(*guard, 0ns, 0ns);
        }
    }

    /// Makes the state and the host once the test has set the configuration up.
    void prepare(sidecar::ActivateBundle activate = tovrel::testing::refuse_bundles(),
                 computer_use::DesktopPorts desktop = {}) {
        state = std::make_shared<AppState>(sidecar.config, pool, clock, std::move(desktop));
        auto facts_copy = std::make_shared<platform::sim::SimSystemFacts>(sidecar.facts);
        host = SidecarHost{facts_copy, &clock, &pool, &disk, std::move(activate)};
        state->tabs = new_agent_tabs(state, host);
    }
    /// Opens `count` tabs in the registry, then forgets those numbered in `closed`.
    void open_tabs(int count, const std::vector<std::string>& closed) {
        state->tabs->with_registry([&](browser::TabRegistry& registry) {
            for (int i = 0; i < count; ++i)
                ASSERT_TRUE(registry.insert("about:blank", true, false));
            for (const auto& id : closed) ASSERT_TRUE(registry.remove(id));
        });
    }
    std::vector<browser::TabSummary> tab_summaries() {
        return state->tabs->with_registry(
            [](const browser::TabRegistry& registry) { return registry.summarize_tabs(); });
    }
    std::future<void> supervise() {
        return std::async(std::launch::async, [this] { supervise_sidecar(handle(), state, host); });
    }
    /// Waits for `line`, then for the one sleeper it announces, then moves the clock on.
    void advance_after(std::string_view line, std::chrono::seconds by) {
        ASSERT_TRUE(wait_for_line(line)) << line;
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(by);
    }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
        return n;
    }
    /// Publishes the state and the host as setup does, so that the run events find them.
    void publish() {
        handle().manage(host);
        auto& slot = handle().state<AppStateSlot>();
        std::lock_guard lock(slot.mutex);
        slot.state = state;
    }
    /// The host a server restart gets: the test sidecar in its default mode.
    SidecarHost default_mode_host() const {
        auto facts_copy = std::make_shared<platform::sim::SimSystemFacts>(sidecar.facts);
        facts_copy->env.erase("TEST_SIDECAR_MODE");
        auto copy = host;
        copy.facts = std::move(facts_copy);
        return copy;
    }
    std::future<void> restart(SidecarHost with) {
        return std::async(std::launch::async,
                          [this, with] { restart_server(handle(), state, with); });
    }
    void exit_event() {
        auto app_handle = handle();
        auto event = framework::RunEvent::exit_requested(0);
        on_run_event(app_handle, event);
    }
    /// The recorded run and its child's process id.
    std::pair<std::uint64_t, int> recorded() {
        auto guard = state->sidecar_state.lock();
        return {guard->run_id, guard->child ? guard->child->id() : 0};
    }
    int start_directly() {
        auto guard = state->sidecar_state.lock();
        auto started = sidecar::start_sidecar(*guard, host.start_context());
        if (!started) throw std::runtime_error(started.error().display());
        events = std::move(*started);
        return guard->child->id();
    }
    std::vector<std::string> dialog_texts() const {
        std::vector<std::string> out;
        for (const auto& shown : sim->sim_dialogs().shown()) out.push_back(shown.message.message);
        return out;
    }

    tovrel::testing::TestSidecar sidecar;
    SidecarHost host;
    std::shared_ptr<AppState> state;
    sidecar::EventReceiver events;
};

TEST_F(Supervisor, FiveFailedStartsBackOffAndGiveUpWithOneDialog) {
    sidecar.config.node_path = sidecar.dir / "no-node";
    prepare();
    auto done = supervise();
    for (auto delay : {2s, 4s, 8s, 16s}) {
        advance_after(fmt::format("Retrying sidecar start delay={}s", delay.count()), delay);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const std::string error = "Node.js not found at: " + (sidecar.dir / "no-node").string();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(count(fmt::format("ERROR tovrel_lib: Failed to start sidecar: {} attempt={} "
                                    "max=5",
                                    error, attempt)),
                  1u);
    }
    EXPECT_EQ(count("ERROR tovrel_lib: Giving up after 5 failed attempts"), 1u);
    EXPECT_EQ(dialog_texts(),
              std::vector<std::string>{
                  "Tovrel couldn't start the server after 5 attempts. Last error: " + error});
    EXPECT_FALSE(state->relay_session->running());
}

TEST_F(Supervisor, TwoFailedStartsThenCrashesBeforeReadyEndInTheCrashGiveUp) {
    const auto later = sidecar.dir / "later/test-sidecar.cjs";
    sidecar.config.bundle_path = later;
    sidecar.mode("exit1-before-ready");
    prepare();
    auto done = supervise();
    advance_after("Retrying sidecar start delay=2s", 2s);
    ASSERT_TRUE(wait_for_line("Retrying sidecar start delay=4s"));
    std::filesystem::create_directories(later.parent_path());
    std::filesystem::copy_file(tovrel::testing::test_sidecar_script(), later);
    advance_after("Retrying sidecar start delay=4s", 4s);
    advance_after("Sidecar stopped unexpectedly, restarting attempt=3 delay=8s", 8s);
    advance_after("Sidecar stopped unexpectedly, restarting attempt=4 delay=16s", 16s);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Sidecar exited before reporting READY \u2014 see the sidecar::stderr lines "
                    "above for its error"),
              3u);
    EXPECT_EQ(count("ERROR tovrel_lib: Sidecar crashed 5 times, giving up"), 1u);
    // What the sidecar wrote to its standard error is in the log, as the lines above point to.
    EXPECT_TRUE(tovrel::testing::eventually(
        [&] { return count("DEBUG sidecar::stderr: failing before READY") == 3; }, 10s));
    EXPECT_EQ(dialog_texts(),
              std::vector<std::string>{
                  "Tovrel crashed 5 times in a row and has stopped trying to restart."});
}

TEST_F(Supervisor, TheCrashGiveUpAfterARelayThatRanShowsItStoppedInTheTray) {
    // The first run reaches READY, so the tray shows the relay running; every later start
    // crashes before READY until the supervisor gives up. The tray must not go on saying
    // "running" about a relay that is gone for good.
    const auto bundle = sidecar.dir / "bundle/test-sidecar.cjs";
    std::filesystem::create_directories(bundle.parent_path());
    std::filesystem::copy_file(tovrel::testing::test_sidecar_script(), bundle);
    sidecar.config.bundle_path = bundle;
    sidecar.mode("exit1-after-ready");
    prepare();
    auto done = supervise();
    ASSERT_TRUE(wait_for_line("Sidecar stopped unexpectedly, restarting attempt=1 delay=2s"));
    ASSERT_TRUE(state->relay_session->running());
    tovrel::testing::write_file(bundle, "process.exit(1);\n");
    advance_after("Sidecar stopped unexpectedly, restarting attempt=1 delay=2s", 2s);
    advance_after("Sidecar stopped unexpectedly, restarting attempt=2 delay=4s", 4s);
    advance_after("Sidecar stopped unexpectedly, restarting attempt=3 delay=8s", 8s);
    advance_after("Sidecar stopped unexpectedly, restarting attempt=4 delay=16s", 16s);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("ERROR tovrel_lib: Sidecar crashed 5 times, giving up"), 1u);
    EXPECT_FALSE(state->relay_session->running());
}

TEST_F(Supervisor, ACrashAfterReadyRestartsAfterTwoSecondsWithOrphanTabsClosed) {
    sidecar.mode("exit1-after-ready");
    prepare();
    open_tabs(4, {"1", "2"});  // tabs 3 and 4 are open; 1 and 2 were closed
    auto done = supervise();
    ASSERT_TRUE(wait_for_line("Sidecar stopped unexpectedly, restarting attempt=1 delay=2s"));
    EXPECT_EQ(count("ERROR tovrel_lib: Sidecar exited unexpectedly after running"), 1u);
    // The user quits during the back-off: the tabs are still closed, then no start follows.
    state->stop_requested = true;
    advance_after("Sidecar stopped unexpectedly, restarting attempt=1 delay=2s", 2s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(count("INFO tovrel_lib: Closed orphan browser tabs before restart count=2"), 1u);
    EXPECT_EQ(count("Sidecar was intentionally stopped, not restarting"), 1u);
    EXPECT_EQ(count("Sidecar started, listening for events"), 1u);
    EXPECT_TRUE(tab_summaries().empty());
    EXPECT_EQ(state->tabs->with_registry([](browser::TabRegistry& registry) {
        return registry.insert("about:blank", true, false)->id;
    }),
              "5");
    EXPECT_FALSE(state->sidecar_state.lock()->child);
}

TEST_F(Supervisor, ExitCodeSeventyFiveRespawnsAtOnceButNotOnceAStopIsRequested) {
    // The first sidecar asks to be respawned; the second runs until it is stopped.
    sidecar.facts.env["TEST_SIDECAR_ONCE"] = (sidecar.dir / "once").string();
    sidecar.mode("exit75-after-ready");
    prepare();
    auto done = supervise();
    ASSERT_TRUE(tovrel::testing::eventually(
        [&] { return count("Sidecar started, listening for events") == 2; }, 20s));
    state->stop_requested = true;
    sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Sidecar asked to be respawned"), 1u);
    EXPECT_EQ(count("Sidecar was intentionally stopped, not restarting"), 1u);
    EXPECT_EQ(count("Sidecar stopped unexpectedly"), 0u);
    EXPECT_TRUE(clock.wait_for_sleepers(0));  // no back-off is pending
    EXPECT_TRUE(dialog_texts().empty());
}

TEST_F(Supervisor, AnOverTheAirRunWithoutReadyIsKilledOnceAtItsDeadline) {
    sidecar.mode("no-ready");
    prepare(tovrel::testing::admit_test_bundle("pub-7"));
    (void)start_directly();
    ASSERT_TRUE(state->sidecar_state.lock()->ota_bundle);
    auto run = std::async(std::launch::async, [&] {
        return run_sidecar_event_loop(handle(), std::move(events), state, host);
    });
    // The status poller and the deadline sleep on the clock.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(119s);
    EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(run.get());
    EXPECT_EQ(count("ERROR tovrel_lib: Sidecar overlay sent no READY within 120 s; killing it "
                    "(the boot attempt stays counted)"),
              1u);
    auto status = state->sidecar_state.lock()->child->wait_for(5000ms);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, 9);
}

}  // namespace
}  // namespace tovrel::lib

namespace tovrel::lib {
namespace {

TEST_F(Supervisor, ARestartDuringTheCrashBackOffKeepsItsSidecarAndTabs) {
    sidecar.mode("exit1-after-ready");
    prepare();
    auto done = supervise();
    ASSERT_TRUE(wait_for_line("Sidecar stopped unexpectedly, restarting attempt=1 delay=2s"));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // "Restart Server" while the tray shows the relay stopped.
    auto restarted = restart(default_mode_host());
    ASSERT_TRUE(clock.wait_for_sleepers(2));  // the back-off and the restart's pause
    clock.advance(500ms);
    ASSERT_TRUE(wait_for_line("Server restarted, driving new event loop"));
    const auto restarts_run = recorded();
    open_tabs(7, {"1", "2", "3", "4", "5", "6"});
    clock.advance(1500ms);  // the supervisor's back-off ends
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(count("Sidecar was intentionally stopped, not restarting"), 1u);
    EXPECT_EQ(count("Closed orphan browser tabs"), 0u);
    EXPECT_EQ(count("Sidecar started, listening for events"), 1u);
    EXPECT_EQ(recorded(), restarts_run);
    EXPECT_FALSE(tovrel::testing::process_gone(restarts_run.second));
    ASSERT_EQ(tab_summaries().size(), 1u);
    EXPECT_EQ(tab_summaries()[0].id, "7");

    sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
    ASSERT_EQ(restarted.wait_for(20s), std::future_status::ready);
}

TEST_F(Supervisor, ARunThatEndsAfterTheRestartsStartIsLeftToTheRestart) {
    // The stopped child's grandchild keeps its output open, so the run ends only after the
    // drain that follows the child's exit, when the restart has already started its own.
    sidecar.mode("grandchild,quiet-stop");
    prepare();
    auto done = supervise();
    ASSERT_TRUE(wait_for_line("Sidecar event event=Ready"));
    auto restarted = restart(default_mode_host());
    ASSERT_TRUE(wait_for_line("Sidecar exited gracefully"));
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 500ms));  // the restart's pause
    clock.advance(500ms);
    ASSERT_TRUE(wait_for_line("Server restarted, driving new event loop"));
    EXPECT_FALSE(state->stop_requested.load());
    const auto restarts_run = recorded();
    ASSERT_TRUE(tovrel::testing::eventually(
        [&] {
            clock.advance(500ms);
            return done.wait_for(0s) == std::future_status::ready;
        },
        20s));
    EXPECT_EQ(count("Sidecar was intentionally stopped, not restarting"), 1u);
    EXPECT_EQ(count("Sidecar stopped unexpectedly"), 0u);
    EXPECT_EQ(recorded(), restarts_run);
    EXPECT_FALSE(tovrel::testing::process_gone(restarts_run.second));

    sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
    ASSERT_EQ(restarted.wait_for(20s), std::future_status::ready);
}

TEST_F(Supervisor, AnExitDuringARestartLeavesNoSidecarThatIgnoresStop) {
    const auto record = sidecar.dir / "commands.txt";
    sidecar.facts.env["TEST_SIDECAR_RECORD"] = record.string();
    sidecar.mode("ignore-stop");
    prepare();
    publish();
    const int pid = start_directly();
    ASSERT_TRUE(std::holds_alternative<ipc::event::Ready>(*events.recv_for(20s)));
    // The restart holds the lock while it waits for the sidecar to heed STOP.
    auto restarted = restart(default_mode_host());
    ASSERT_TRUE(tovrel::testing::eventually(
        [&] {
            std::error_code ec;
            return std::filesystem::exists(record, ec) &&
                   tovrel::testing::read_file(record).find("STOP") != std::string::npos;
        },
        20s));
    auto exiting = std::async(std::launch::async, [this] { exit_event(); });
    // The exit cannot have the lock within its 2 s and kills the sidecar around it.
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 2s));
    clock.advance(2s);
    ASSERT_EQ(exiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(
        tovrel::testing::eventually([&] { return tovrel::testing::process_gone(pid); }, 5s));
    // The restart sees its sidecar gone, pauses, and then starts nothing.
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 500ms));
    clock.advance(500ms);
    ASSERT_EQ(restarted.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Not restarting the server: the program is exiting"), 1u);
    EXPECT_EQ(count("Sidecar process started"), 1u);
    EXPECT_FALSE(state->sidecar_state.lock()->child);
}

TEST_F(Supervisor, ARestartAskedForAfterTheExitBeganSpawnsNothing) {
    prepare();
    publish();
    const int pid = start_directly();
    exit_event();  // the sidecar heeds STOP: no bound is reached
    EXPECT_TRUE(tovrel::testing::process_gone(pid));
    auto restarted = restart(host);
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 500ms));
    clock.advance(500ms);
    ASSERT_EQ(restarted.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Not restarting the server: the program is exiting"), 1u);
    EXPECT_EQ(count("Sidecar process started"), 1u);
    EXPECT_FALSE(state->sidecar_state.lock()->child);
}

TEST_F(Supervisor, ARestartWhoseStartFailsShowsOneDialogAndKeepsTheStopFlag) {
    sidecar.config.node_path = sidecar.dir / "no-node";
    prepare();
    auto done = std::async(std::launch::async, [this] { restart_server(handle(), state, host); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the pause between the stop and the start
    clock.advance(500ms);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const std::string error = "Node.js not found at: " + (sidecar.dir / "no-node").string();
    EXPECT_EQ(count("ERROR tovrel_lib: Failed to restart server: " + error), 1u);
    EXPECT_EQ(dialog_texts(), std::vector<std::string>{"Couldn't restart the server: " + error});
    EXPECT_TRUE(state->stop_requested.load());
}

TEST_F(Supervisor, TheInstallHandOverWaitsForARestartAndLeavesNoSidecarBehind) {
    prepare(tovrel::testing::refuse_bundles(), {.input = input});
    publish();
    auto restarted = restart(host);
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the restart's pause, its stop flag set
    auto handed =
        std::async(std::launch::async, [this] { return begin_install_handoff(state, host); });
    // The hand-over waits for the restart to have started its sidecar, and then stops it.
    EXPECT_EQ(handed.wait_for(50ms), std::future_status::timeout);
    clock.advance(500ms);
    ASSERT_EQ(handed.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(handed.get(), (std::expected<void, std::string>{}));
    ASSERT_EQ(restarted.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Sidecar process started"), 1u);
    EXPECT_FALSE(state->sidecar_state.lock()->child);

    // A restart asked for now starts nothing beside the installer; a second hand-over is refused.
    auto late = restart(host);
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 500ms));
    clock.advance(500ms);
    ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Not restarting the server: the program is exiting"), 1u);
    EXPECT_EQ(count("Sidecar process started"), 1u);
    EXPECT_EQ(begin_install_handoff(state, host),
              std::unexpected(std::string("the program is already exiting")));

    // An installer that could not start gives the program back: the server runs again.
    auto abandoned =
        std::async(std::launch::async, [this] { abandon_install_handoff(handle(), state, host); });
    ASSERT_TRUE(tovrel::testing::eventually(
        [&] {
            clock.advance(500ms);
            return count("Server restarted, driving new event loop") == 2;
        },
        20s));
    EXPECT_FALSE(state->exit_begun.load());
    EXPECT_TRUE(state->sidecar_state.lock()->child);
    EXPECT_FALSE(input->closed()) << "the program goes on and must still be able to type";
    state->stop_requested.store(true);
    sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
    EXPECT_EQ(abandoned.wait_for(20s), std::future_status::ready);
}

TEST_F(Supervisor, AQuitDuringTheInstallHandOverEndsTheProgramWhenTheInstallerFails) {
    prepare();
    publish();
    running.emplace(std::move(*app), on_run_event);
    const int pid = start_directly();
    ASSERT_EQ(begin_install_handoff(state, host), (std::expected<void, std::string>{}));
    EXPECT_TRUE(tovrel::testing::process_gone(pid));
    // The user quits while the installer is being started, and then it cannot start.
    quit_app(handle(), state, host);
    auto abandoned =
        std::async(std::launch::async, [this] { abandon_install_handoff(handle(), state, host); });
    auto ended = std::async(std::launch::async, [this] { return running->join(); });
    const bool exited = ended.wait_for(10s) == std::future_status::ready;
    if (!exited) {
        // Let a restart that was made instead finish, and the loop end, so the test can report.
        (void)tovrel::testing::eventually(
            [&] {
                clock.advance(500ms);
                return count("Server restarted, driving new event loop") == 1;
            },
            20s);
        state->stop_requested.store(true);
        sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
        handle().exit(1);
    }
    EXPECT_TRUE(exited) << "the Quit asked for during the hand-over was lost";
    EXPECT_EQ(ended.get(), 0);
    ASSERT_EQ(abandoned.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Sidecar process started"), 1u);
    EXPECT_FALSE(state->sidecar_state.lock()->child);
}

TEST_F(Supervisor, TwoRestartsAtOnceRunOneAfterTheOther) {
    prepare();
    auto first = std::async(std::launch::async, [this] { restart_server(handle(), state, host); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto second = std::async(std::launch::async, [this] { restart_server(handle(), state, host); });
    // The second waits for the first to have started its sidecar: only one pause is asleep.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(500ms);
    ASSERT_TRUE(wait_for_line("Server restarted, driving new event loop"));
    // The second now stops the first one's sidecar, pauses, and starts its own. The runs'
    // status pollers sleep on the clock too, so time is moved on until the second is done.
    ASSERT_TRUE(tovrel::testing::eventually(
        [&] {
            clock.advance(500ms);
            return count("Server restarted, driving new event loop") == 2;
        },
        20s));
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count("Sidecar exited gracefully"), 1u);
    EXPECT_FALSE(state->stop_requested.load());
    {
        auto guard = state->sidecar_state.lock();
        sidecar::stop_sidecar(*guard, 5s);
    }
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tovrel::lib

namespace tovrel::lib {
namespace {

// Installs the package files and a downloaded bundle p-1 whose entry is `script`, as the
// sidecar would, for the real activation.
void install_bundle(tovrel::testing::TestSidecar& sidecar, const std::filesystem::path& script) {
    const auto resources = sidecar.dir / "resources";
    std::filesystem::create_directories(resources);
    tovrel::testing::write_file(resources / "build-info.json",
                                R"({"admission":1,"version":"0.9.826","protocol":1,)"
                                R"("migrationIds":[],"contractMigrationIds":[]})");
    tovrel::testing::write_file(resources / "host-facts.json",
                                R"({"externals":["node"],"node":"20.0.0"})");
    sidecar.config.resources_dir = resources;
    sidecar.config.host_disclosure = disclosure::build_host_disclosure("linux", sidecar.facts);
    const std::string make = "node " TOVREL_SOURCE_DIR "/tests/fixtures/ota/make-bundle.cjs " +
                             sidecar.config.data_dir.string() + " p-1 " + script.string();
    ASSERT_EQ(std::system(make.c_str()), 0);
}

nlohmann::json saved_ota_state(const tovrel::testing::TestSidecar& sidecar) {
    const auto path = sidecar.config.data_dir / "sidecar-ota" / "state.json";
    return nlohmann::json::parse(tovrel::testing::read_file(path), nullptr, false);
}

// Without the reset, every healthy bundle would be condemned on its fourth start.
TEST_F(Supervisor, ReadyFromABundleSetsItsBootAttemptsBackToZero) {
    install_bundle(sidecar, tovrel::testing::test_sidecar_script());
    prepare(sidecar_overlay::activate_sidecar_bundle_in);
    auto done = supervise();
    ASSERT_TRUE(wait_for_line("Spawning sidecar from OTA overlay publish_id=p-1"));
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        const auto saved = saved_ota_state(sidecar);
        return saved.contains("attempts") && saved["attempts"]["p-1"] == 0;
    })) << saved_ota_state(sidecar).dump();

    state->stop_requested.store(true);
    sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

TEST_F(Supervisor, TheRestartOnTheInstalledVersionCondemnsTheBundleAndStartsThePackage) {
    install_bundle(sidecar, tovrel::testing::test_sidecar_script());
    prepare(sidecar_overlay::activate_sidecar_bundle_in);
    publish();
    auto done = supervise();
    ASSERT_TRUE(wait_for_line("Spawning sidecar from OTA overlay publish_id=p-1"));
    ASSERT_TRUE(state->sidecar_state.lock()->ota_bundle);

    auto restarted = std::async(std::launch::async, [this] {
        restart_server_with_installed_version(handle(), state, host);
    });
    // The pause and the runs' status pollers sleep on the clock: it is moved on until the
    // restart has started its sidecar.
    ASSERT_TRUE(tovrel::testing::eventually(
        [&] {
            clock.advance(500ms);
            return count("Server restarted, driving new event loop") == 1;
        },
        20s));
    const auto saved = saved_ota_state(sidecar);
    EXPECT_EQ(saved["bad"], nlohmann::json({"p-1"}));
    EXPECT_TRUE(saved["current"].is_null());
    EXPECT_EQ(count("Spawning packaged sidecar reason=no sidecar bundle activated"), 1u);
    EXPECT_EQ(count("Spawning sidecar from OTA overlay"), 1u);
    EXPECT_FALSE(state->sidecar_state.lock()->ota_bundle);

    state->stop_requested.store(true);
    sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
    EXPECT_EQ(restarted.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

// The real activation over a bundle made by the fixture script, whose entry exits at once.
TEST_F(Supervisor, ABundleThatNeverReachesReadyIsCondemnedAfterThreeStarts) {
    const auto crash = sidecar.dir / "crash.cjs";
    tovrel::testing::write_file(crash, "process.stderr.write('no ready\\n'); process.exit(1);\n");
    install_bundle(sidecar, crash);

    prepare(sidecar_overlay::activate_sidecar_bundle_in);
    auto done = supervise();
    advance_after("Sidecar stopped unexpectedly, restarting attempt=1 delay=2s", 2s);
    advance_after("Sidecar stopped unexpectedly, restarting attempt=2 delay=4s", 4s);
    advance_after("Sidecar stopped unexpectedly, restarting attempt=3 delay=8s", 8s);
    ASSERT_TRUE(
        wait_for_line("Spawning packaged sidecar reason=sidecar bundle p-1 failed to "
                      "boot 3 times; marked bad"));
    ASSERT_TRUE(tovrel::testing::eventually([&] { return state->relay_session->running(); }));
    EXPECT_EQ(count("Spawning sidecar from OTA overlay publish_id=p-1"), 3u);
    const auto saved = nlohmann::json::parse(
        tovrel::testing::read_file(sidecar.config.data_dir / "sidecar-ota" / "state.json"));
    EXPECT_EQ(saved["bad"], nlohmann::json({"p-1"}));
    EXPECT_TRUE(saved["current"].is_null());
    EXPECT_EQ(saved["attempts"]["p-1"], 3);

    state->stop_requested.store(true);
    {
        auto guard = state->sidecar_state.lock();
        sidecar::stop_sidecar(*guard, 5s);
    }
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tovrel::lib
