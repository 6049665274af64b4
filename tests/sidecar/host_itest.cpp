// The sidecar host against real Node.js children: the test sidecar's behaviour is chosen by
// TEST_SIDECAR_MODE in the environment the start hands it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar_overlay/bundle_fixture.hpp"
#include "support/child_process.hpp"
#include "support/program_tree.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::sidecar {
namespace {

using namespace std::chrono_literals;
using ipc::IpcEvent;

constexpr auto kEventWait = 20s;  // generous: Node.js starts slowly under the sanitizers

std::filesystem::path fixture_script() {
    return std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs";
}

// Stands for an activation that has no bundle to offer. It takes whatever arguments the start
// passes and returns the reason, after which the start runs the packaged script. The reason is
// captured by value because the function outlives this call.
ActivateBundle refuse(std::string reason) {
    return [reason](auto&&...) -> std::expected<sidecar_overlay::ActivatedBundle, std::string> {
        return std::unexpected(reason);
    };
}

// Holds one sidecar state and what a start needs: simulated facts, but a real clock, task pool and
// file system. A test sets the child's behaviour, starts it, reads events from the receiver and
// stops it. Settings in facts.env or state.config have to be made before the start, as the child
// gets them when it is spawned.
class SidecarHost : public ::testing::Test {
  protected:
    SidecarHost() {
        facts.roaming = dir / "roaming";
        // With no tar program, no packages are unpacked; the test about unpacking sets one of its
        // own.
        facts.tar.reset();
        state.config.node_path = "/usr/bin/node";
        state.config.bundle_path = fixture_script();
        state.config.data_dir = dir / "roaming/tovrel/relay-data";
        state.config.host_disclosure = {"linux", {}, {}};
    }
    ~SidecarHost() override {
        // A test that ends early leaves its child running. It is stopped here, while the pool,
        // clock and files the run uses still exist, and with no waiting.
        if (state.child) stop_sidecar(state, 0ns, 0ns);
    }

    // Words can be combined with commas, as in "group-child,ignore-stop". A child that already
    // runs does not see the change.
    void mode(std::string words) { facts.env["TEST_SIDECAR_MODE"] = std::move(words); }

    // Throws because a fatal gtest assertion can be used only in a function returning void. The
    // exception fails the test just the same.
    EventReceiver start() {
        auto events = start_sidecar(state, context);
        if (!events) throw std::runtime_error(events.error().display());
        return std::move(*events);
    }

    /// A started run whose first event, READY, has been taken.
    EventReceiver start_ready() {
        auto events = start();
        if (!std::holds_alternative<ipc::event::Ready>(next(events))) {
            throw std::runtime_error("the first event was not READY");
        }
        return events;
    }

    // The bounded wait turns a silent child into a failed test instead of a hanging one. A channel
    // that has closed throws as well, with its own description.
    static IpcEvent next(EventReceiver& events) {
        auto event = events.recv_for(kEventWait);
        if (!event) throw std::runtime_error("no event: " + std::string(describe(event.error())));
        return std::move(*event);
    }

    // std::get throws for another kind of event, so the callers check the type along with the
    // count.
    static std::uint32_t client_count(const IpcEvent& event) {
        return std::get<ipc::event::Status>(event).client_count;
    }

    // An event still waiting in the channel fails this, so a test has to take its events first.
    // Running out of time fails it too: the end must be Closed.
    static void expect_closed(EventReceiver& events) {
        auto end = events.recv_for(kEventWait);
        ASSERT_FALSE(end) << ipc::describe_ipc_event(*end);
        EXPECT_EQ(end.error(), runtime::RecvError::Closed);
    }

    runtime::SystemClock clock;
    runtime::TaskPool pool;
    platform::StandardFiles files;
    testing::TempDir dir;
    platform::sim::SimSystemFacts facts;
    // Needs the members above it, so they must be declared first. It refers to facts and does not
    // copy them, which is why mode() still works after this is built. state comes last and is
    // therefore destroyed first.
    StartContext context{facts, pool, clock, files, refuse("no sidecar bundle activated")};
    SidecarState state;
};

TEST_F(SidecarHost, ReadyArrivesAndTheRunIsRecorded) {
    log::ScopedCapture capture;
    auto events = start();
    const auto ready = std::get<ipc::event::Ready>(next(events));
    EXPECT_EQ(ready.port, 3847);
    ASSERT_TRUE(ready.relay_session_secret);
    EXPECT_EQ(ready.relay_session_secret->expose_secret(), "test-secret-value");
    EXPECT_TRUE(state.child && state.command_sender && state.started_at);
    EXPECT_FALSE(state.ota_bundle);
    // The fixture only names this folder; the start creates it.
    EXPECT_TRUE(std::filesystem::is_directory(state.config.data_dir));
    EXPECT_TRUE(capture.contains("Spawning packaged sidecar"));
    EXPECT_TRUE(capture.contains("reason=no sidecar bundle activated"));
    EXPECT_TRUE(capture.contains("Sidecar process started"));

    // A refused second start must leave no trace: it logs nothing, and the status reply further
    // down shows that the first run is still in order.
    const auto lines_before = capture.lines().size();
    auto again = start_sidecar(state, context);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "sidecar is already running");
    EXPECT_EQ(capture.lines().size(), lines_before);

    ASSERT_TRUE(send_command(state, ipc::command::GetStatus{}));
    EXPECT_EQ(client_count(next(events)), 1u);

    stop_sidecar(state, 10s);
    // The receiver outlives the run. Stopped can still be read after the stop has returned, and
    // the channel reports its end only behind it.
    EXPECT_TRUE(std::holds_alternative<ipc::event::Stopped>(next(events)));
    expect_closed(events);
    EXPECT_TRUE(capture.contains("Sidecar exited gracefully"));
    EXPECT_TRUE(capture.contains("status=exit code: 0"));
    EXPECT_FALSE(state.child || state.command_sender || state.started_at);
}

TEST_F(SidecarHost, RelayPackagesGoToTheDataRootWhenTheRelayFolderCannotTakeThem) {
    // An installed relay folder is often read-only for the user. The tar used here fails in
    // the relay folder only, as a read-only folder would even for root; the packages then go to
    // the data root and the sidecar still starts.
    const auto relay = dir / "relay";
    std::filesystem::create_directories(dir / "pack/node_modules/left-pad");
    std::filesystem::create_directories(relay);
    testing::write_file(dir / "pack/node_modules/left-pad/index.js", "module.exports = 1;\n");
    const std::string pack = "/bin/tar czf " + (relay / "relay-node-modules.tar.gz").string() +
                             " -C " + (dir / "pack").string() + " node_modules";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    std::filesystem::copy_file(fixture_script(), relay / "test-sidecar.cjs");
    state.config.bundle_path = relay / "test-sidecar.cjs";
    const auto tar = dir / "tar";
    // The script tells the two attempts apart by the folder it runs in. One ending in /relay gets
    // exit status 2; elsewhere the same arguments go on to /bin/tar.
    testing::write_file(tar,
                        "#!/bin/sh\ncase \"$PWD\" in */relay) echo 'Read-only file system' >&2; "
                        "exit 2;; esac\nexec /bin/tar \"$@\"\n");
    std::filesystem::permissions(tar, std::filesystem::perms::owner_all);
    facts.tar = tar;

    log::ScopedCapture capture;
    auto events = start_ready();
    EXPECT_EQ(testing::read_file(dir / "roaming/tovrel/node_modules/left-pad/index.js"),
              "module.exports = 1;\n");
    // The failed attempt must leave no package behind in the relay folder.
    EXPECT_FALSE(std::filesystem::exists(relay / "node_modules/left-pad"));
    EXPECT_TRUE(capture.contains("Bundle-adjacent extraction failed (tar exited with status"));
    EXPECT_TRUE(
        capture.contains("Relay node_modules extracted from this package's tarball (data "
                         "root, "));
    stop_sidecar(state, 10s);
}

TEST_F(SidecarHost, FailedStartsLeaveTheStateStopped) {
    testing::write_file(dir / "plain-file", "not a folder");
    // This file gets mode 0600. Without an execute bit even root cannot run it, so the case holds
    // for each user.
    testing::write_file(dir / "not-executable", "");
    ::chmod((dir / "not-executable").c_str(), 0600);
    struct Case {
        std::string name;
        std::function<void(SidecarConfig&)> change;
        std::string display_prefix;
    };
    // Each row spoils one field of a working configuration. Only the beginning of the text is
    // given where the rest comes from the system's own error message.
    const std::vector<Case> cases{
        {"no Node.js", [](auto& c) { c.node_path.clear(); }, "Node.js not found at: "},
        {"no script", [&](auto& c) { c.bundle_path = dir / "relay/missing.cjs"; },
         "server bundle not found at: " + (dir / "relay/missing.cjs").string()},
        {"data folder under a file", [&](auto& c) { c.data_dir = dir / "plain-file/relay-data"; },
         "failed to start sidecar: create data dir: "},
        {"data folder a link",
         [&](auto& c) {
             // The link leads to a real folder, so it is refused for being a link and not for want
             // of a target.
             std::filesystem::create_directories(dir / "elsewhere");
             std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked-data");
             c.data_dir = dir / "linked-data";
         },
         "failed to start sidecar: create data dir: " + (dir / "linked-data").string() +
             " is a symbolic link; refusing to use it"},
        {"Node.js not runnable", [&](auto& c) { c.node_path = dir / "not-executable"; },
         "failed to start sidecar: "},
    };
    // Put back before each row, so that one row's change does not reach the next.
    const SidecarConfig good = state.config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.config = good;
        c.change(state.config);
        auto result = start_sidecar(state, context);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display().substr(0, c.display_prefix.size()), c.display_prefix);
        // A prefix would also match a longer text. With an empty path nothing may follow the colon
        // and space, so the whole text is compared.
        if (c.name == "no Node.js") {
            EXPECT_EQ(result.error().display(), c.display_prefix);
        }
        // A child left in the state would make the next row fail with "already running" instead of
        // its own error.
        EXPECT_FALSE(state.child || state.command_sender || state.started_at);
    }
}

TEST_F(SidecarHost, OverTheAirStartRunsTheBundleUntilTheNextPackagedStart) {
    log::ScopedCapture capture;
    const sidecar_overlay::ActivatedBundle bundle{
        "pub-7", dir / "ota", fixture_script(), {"--no-deprecation"}};
    // The bundle's root becomes the child's working folder, so it has to exist before the start.
    std::filesystem::create_directories(bundle.root);
    context.activate = [&](auto&&...) { return bundle; };
    auto events = start_ready();
    EXPECT_EQ(state.ota_bundle, bundle);
    EXPECT_TRUE(capture.contains("Spawning sidecar from OTA overlay"));
    EXPECT_TRUE(capture.contains("publish_id=pub-7"));
    stop_sidecar(state, 10s);
    // The stop forgets the bundle, so what is recorded never describes a run that has ended.
    EXPECT_FALSE(state.ota_bundle);

    // Activation is asked again at each start. A refusal now leads to the packaged script, with
    // nothing kept from the bundle that ran before.
    context.activate = refuse("quarantined");
    auto packaged = start_ready();
    EXPECT_FALSE(state.ota_bundle);
    EXPECT_TRUE(capture.contains("reason=quarantined"));
}

TEST_F(SidecarHost, AStoredBundleWithOrdinaryRuntimeOptionsActivatesAndRuns) {
    // As the poller leaves it on disk; its entry runs only with the garbage collector exposed.
    testing::BundleFixture stored;
    // gc is defined only when Node.js runs with --expose-gc. If the option got lost on its way
    // from the manifest to the command line, the entry would exit with 3 and READY would never
    // come.
    stored.relay_files["server-bundle.cjs"] =
        "if (typeof gc !== 'function') process.exit(3);\nrequire(" +
        json::Value(fixture_script().string()).dump() + ");\n";
    const std::vector<std::string> args = {"--expose-gc", "--unhandled-rejections=strict",
                                           "--dns-result-order=ipv4first"};
    stored.manifest["compat"]["spawn"] = {{"entry", "server-bundle.cjs"}, {"args", args}};
    // The start calls activate, which reads the stored files, so they must be written before it.
    stored.write();
    context.activate = [&](auto&&...) { return stored.activate(); };
    auto events = start_ready();
    ASSERT_TRUE(state.ota_bundle);
    EXPECT_EQ(state.ota_bundle->publish_id, stored.id);
    EXPECT_EQ(state.ota_bundle->args, args);
}

TEST_F(SidecarHost, ChildThatExitsClosesTheReceiverAndStopReportsItsStatus) {
    mode("exit75-after-ready");
    log::ScopedCapture capture;
    auto events = start_ready();
    // The receiver closes when the child's output ends, without any stop having been asked for.
    expect_closed(events);
    ASSERT_TRUE(state.child);
    // The output can end a little before the process does. Waiting here makes sure that the stop
    // meets a child that has exited, so it reports 75 and has nothing to kill.
    ASSERT_TRUE(state.child->wait_for(20s).value());

    // Exited but not collected: still running as far as a start is concerned.
    EXPECT_EQ(start_sidecar(state, context).error(), SidecarError::already_running());
    stop_sidecar(state, 10s);
    EXPECT_TRUE(capture.contains("status=exit code: 75"));
    EXPECT_FALSE(capture.contains("killing"));
}

TEST_F(SidecarHost, LinesAreCutAndDecodedWhateverTheChildWrites) {
    mode("messy");
    log::ScopedCapture capture;
    auto events = start_ready();
    // A line written in two pieces and ended by CR LF.
    EXPECT_EQ(client_count(next(events)), 7u);
    // Blank lines, a byte-order mark, text and invalid UTF-8 are dropped; reading goes on.
    EXPECT_EQ(client_count(next(events)), 8u);
    EXPECT_TRUE(capture.contains("line is not valid UTF-8"));
    EXPECT_TRUE(capture.contains("line: <15 chars>"));  // "hello, not json", redacted
}

TEST_F(SidecarHost, LastLineWithoutLineFeedIsDeliveredAtTheEnd) {
    mode("no-trailing-lf");
    log::ScopedCapture capture;
    auto events = start_ready();
    // Dropping the sender closes the child's input; it then exits and its output ends.
    state.command_sender.reset();
    EXPECT_FALSE(std::get<ipc::event::Status>(next(events)).is_running);
    expect_closed(events);
    EXPECT_TRUE(capture.contains("Sidecar stdout reader finished"));
    EXPECT_TRUE(capture.contains("Sidecar stdin writer finished"));
}

TEST_F(SidecarHost, LineOverTheLimitIsSkippedAndReadingGoesOn) {
    mode("big-line,pair");
    // Derived from the constant, so the line stays over the limit if the limit is changed.
    facts.env["TEST_SIDECAR_BIG_BYTES"] = std::to_string(kMaxLineBytes + 1000);
    log::ScopedCapture capture;
    auto events = start_ready();
    // Two events in one write, after the refused line.
    EXPECT_EQ(client_count(next(events)), 1u);
    EXPECT_EQ(client_count(next(events)), 2u);
    EXPECT_TRUE(capture.contains("Sidecar line too long; skipped up to its end"));
}

TEST_F(SidecarHost, ManyEventsArriveInOrderWhileTheHostReadsSlowly) {
    mode("flood");
    facts.env["TEST_SIDECAR_FLOOD"] = "1000";
    auto events = start_ready();
    // A full channel must make the reader wait, not drop events: with 1000 events and 64 slots,
    // "event 0" to "event 999" still arrive without a gap.
    for (int i = 0; i < 1000; ++i) {
        if (i % 100 == 0) std::this_thread::sleep_for(5ms);  // let the 64 slots fill
        ASSERT_EQ(std::get<ipc::event::Error>(next(events)).error, "event " + std::to_string(i));
    }
}

TEST_F(SidecarHost, SendWaitsForRoomOnlyUpToItsBound) {
    mode("deaf");
    log::ScopedCapture capture;
    auto events = start_ready();
    // The first command fills the pipe and the writer blocks in it; sixteen more fill the channel.
    const ipc::command::BrowserEvalResult big{"r", "t", std::string(256 * 1024, 'x'), {}};
    // Seventeen is one command stuck in the pipe plus sixteen in the channel. At 256 KiB the first
    // is larger than the 64 KiB a Linux pipe usually holds, and the long bound gives the writer
    // time to take it.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(send_command(state, big, 10s)) << i;
    std::this_thread::sleep_for(50ms);  // the writer may still be taking the first one
    auto waited = send_command(state, big, 100ms);
    // If the writer took the first command late, a slot became free and the send above went
    // through. Sending is repeated until one finds no room for 100 ms, at most 20 times.
    for (int i = 0; waited && i < 20; ++i) waited = send_command(state, big, 100ms);
    ASSERT_FALSE(waited);
    // Running out of time gives the same error as having no run at all; the log line is what tells
    // the two apart.
    EXPECT_EQ(waited.error(), SidecarError::not_running());
    EXPECT_TRUE(capture.contains("The sidecar is not reading its commands"));

    // The stop cannot queue STOP either; it kills the child after the exit wait.
    stop_sidecar(state, 200ms, 100ms);
    EXPECT_TRUE(capture.contains("Sidecar did not exit within timeout, killing"));
    expect_closed(events);
}

TEST_F(SidecarHost, WriteToADeadChildFailsTheRunNotTheShell) {
    mode("exit1-before-ready");
    log::ScopedCapture capture;
    auto events = start();
    expect_closed(events);
    ASSERT_TRUE(state.child->wait_for(20s).value());
    bool failed = false;
    // A command can still be accepted before the broken pipe has been noticed, so one send proves
    // nothing. Up to 200 tries 10 ms apart give the failure about two seconds to show.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !send_command(state, ipc::command::GetStatus{});
        if (!failed) std::this_thread::sleep_for(10ms);
    }
    // Getting here also shows that writing to the closed pipe did not end this process through
    // SIGPIPE.
    EXPECT_TRUE(failed);
    EXPECT_TRUE(capture.contains("Failed to write to sidecar stdin: "));
    EXPECT_TRUE(capture.contains("failing before READY"));
    // A writer that failed must not also report an orderly end.
    EXPECT_FALSE(capture.contains("Sidecar stdin writer finished"));
}

TEST_F(SidecarHost, StopQueuedBeforeTheSenderIsDroppedIsStillWritten) {
    const auto record = dir / "commands.txt";
    // The child writes the command lines it receives to this file.
    facts.env["TEST_SIDECAR_RECORD"] = record.string();
    log::ScopedCapture capture;
    auto events = start_ready();
    ASSERT_TRUE(send_command(state, ipc::command::GetSyncStatus{}));
    ASSERT_TRUE(send_command(state, ipc::command::Stop{}));
    // Dropping the sender shuts out later commands only. Those already accepted still reach the
    // child, as the record and the Stopped event show.
    state.command_sender.reset();
    EXPECT_TRUE(std::holds_alternative<ipc::event::SyncStatus>(next(events)));
    EXPECT_TRUE(std::holds_alternative<ipc::event::Stopped>(next(events)));
    expect_closed(events);
    EXPECT_EQ(testing::read_file(record), "{\"type\":\"GET_SYNC_STATUS\"}\n{\"type\":\"STOP\"}\n");
    // Both lines were written on this thread; the writer ends on its own once the sender is gone.
    EXPECT_TRUE(
        testing::eventually([&] { return capture.contains("Sidecar stdin writer finished"); }));
}

// A command that finds the path idle is written on the sender's thread; one the pipe takes only
// in part leaves its rest to the writer, and every later command must wait behind that rest.
TEST_F(SidecarHost, CommandsKeepTheirOrderWhenThePipeTakesALineInPart) {
    const auto record = dir / "commands.txt";
    facts.env["TEST_SIDECAR_RECORD"] = record.string();
    auto events = start_ready();
    // 300 KiB is more than a Linux pipe usually holds, so such a line cannot go out in one piece
    // unless the child reads meanwhile.
    const auto big = [](std::string id) -> ipc::IpcCommand {
        return ipc::command::BrowserEvalResult{
            std::move(id), "t", std::string(300 * 1024, 'x'), {}};
    };
    // Small commands stand between the big ones: one that overtook the rest of a big line would
    // land in the middle of it and spoil the record.
    const std::vector<ipc::IpcCommand> commands{big("r0"),
                                                ipc::command::GetStatus{},
                                                big("r1"),
                                                ipc::command::GetSyncStatus{},
                                                ipc::command::GetStatus{},
                                                ipc::command::Stop{}};
    std::string expected;
    for (const auto& command : commands) {
        // The expected text comes from the same serializer, so the comparison is about order and
        // completeness, not about the JSON itself.
        expected += ipc::serialize_ipc_command(command).value() + "\n";
        ASSERT_TRUE(send_command(state, command));
    }
    state.command_sender.reset();
    // The replies to the earlier commands arrive first and are passed over. If Stopped never came,
    // next would throw and end the loop.
    while (!std::holds_alternative<ipc::event::Stopped>(next(events))) {
    }
    expect_closed(events);
    // Compared as a plain condition, because EXPECT_EQ would print both texts on a mismatch, each
    // over 600 KiB.
    EXPECT_TRUE(testing::read_file(record) == expected);
}

TEST_F(SidecarHost, ChildIgnoringStopIsKilledAfterTheTimeout) {
    mode("ignore-stop");
    auto events = start_ready();
    log::ScopedCapture capture;
    const auto began = std::chrono::steady_clock::now();
    stop_sidecar(state, 300ms);
    // The lower bound shows that the child got its whole 300 ms before it was killed.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_TRUE(capture.contains("Sidecar did not exit within timeout, killing"));
    EXPECT_FALSE(capture.contains("Could not kill"));
    EXPECT_FALSE(state.child || state.command_sender);
    // Killed, not merely forgotten: its output ends.
    expect_closed(events);
}

// A child the sidecar started in its process group ends with the run, whether the sidecar
// exits on STOP or is killed after ignoring it.
TEST_F(SidecarHost, WhatTheSidecarStartedEndsWithTheRun) {
    // Child processes inherit the variable, so it marks the whole tree. The temporary folder in
    // its value keeps processes of other runs out of the count.
    const std::string marker = "TOVREL_TEST_TREE=" + dir.path().string();
    facts.env["TOVREL_TEST_TREE"] = dir.path().string();
    for (std::string words : {"group-child", "group-child,ignore-stop"}) {
        mode(words);
        auto events = start_ready();
        ASSERT_TRUE(testing::eventually([&] {
            // Two processes carry the marker: the sidecar and the child it started. Stopping
            // before both exist would prove nothing about the second.
            return testing::processes_with_env(marker).size() == 2;
        })) << words;
        stop_sidecar(state, 300ms);
        EXPECT_TRUE(
            testing::eventually([&] { return testing::processes_with_env(marker).empty(); }, 2s))
            << words;
        // Finds something only after a failure. It keeps leftovers out of the next round's count
        // and off the machine.
        for (pid_t left : testing::processes_with_env(marker)) ::kill(left, SIGKILL);
    }
}

TEST_F(SidecarHost, SecondStopIsSilentAndSendsAfterItFail) {
    auto events = start_ready();
    stop_sidecar(state, 10s);
    log::ScopedCapture capture;
    // With no child in the state there is nothing to do, and so nothing to log.
    stop_sidecar(state, 10s);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(send_command(state, ipc::command::GetStatus{}).error(), SidecarError::not_running());
}

TEST_F(SidecarHost, GrandchildHoldingStdoutDoesNotHoldTheStop) {
    mode("grandchild");
    // The grandchild keeps the output open for 6 s. A stop that waited for the output to end would
    // take about that long and miss the 4 s bound below, while one that waits for the sidecar
    // itself returns early.
    facts.env["TEST_SIDECAR_HOLD_MS"] = "6000";
    log::ScopedCapture capture;
    auto events = start_ready();
    const auto began = std::chrono::steady_clock::now();
    stop_sidecar(state, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_TRUE(capture.contains("Sidecar exited gracefully"));
    EXPECT_TRUE(std::holds_alternative<ipc::event::Stopped>(next(events)));
}

TEST_F(SidecarHost, UnreadyKillLeavesTheChildForTheNextStop) {
    mode("no-ready");
    log::ScopedCapture capture;
    auto events = start();
    // Ends the process but leaves the child in the state, because its exit status is still to be
    // collected. The stop below does that and reports signal 9.
    kill_unready_sidecar(state);
    EXPECT_TRUE(state.child && state.command_sender);
    expect_closed(events);
    stop_sidecar(state, 10s);
    EXPECT_TRUE(capture.contains("status=signal: 9"));
    EXPECT_FALSE(state.child);
    kill_unready_sidecar(state);  // nothing left to kill
}

}  // namespace
}  // namespace tovrel::sidecar
