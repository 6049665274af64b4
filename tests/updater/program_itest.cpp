// The program's own scheduled check, as setup wires it, against the fake update server named
// by TOVREL_UPDATE_ENDPOINT: the first check a minute after start, with the compiled key.

#include <gtest/gtest.h>

#include <thread>

#include "lib/setup_fixture.hpp"
#include "support/node_server.hpp"
#include "updater/updater.hpp"

namespace tovrel::lib {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

const fsys::path kSource = TOVREL_SOURCE_DIR;

class ScheduledCheck : public testing::ProgramFixture {
  protected:
    // Serves a release signed by a key made here, which the program does not trust.
    std::unique_ptr<tovrel::testing::NodeServer> serve(std::vector<std::string> extra) {
        const auto secret = dir / "stranger.json";
        if (!fsys::exists(secret)) {
            process::SpawnRequest request;
            request.program = "/usr/bin/node";
            request.args = {(kSource / "tools/updater-key/make-updater-key.cjs").string(),
                            secret.string()};
            request.stdout_mode = process::Stdio::Null;
            auto made = process::Child::spawn(request);
            EXPECT_TRUE(made.has_value());
            if (made) {
                EXPECT_TRUE(made->wait().value_or(process::ExitStatus{}).success());
            }
        }
        tovrel::testing::write_file(dir / "package", "#!/bin/sh\ntrue\n");
        std::vector<std::string> args = {"--secret", secret.string(), "--version",
                                         "99.0.0",   "--package",     (dir / "package").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<tovrel::testing::NodeServer>(
            kSource / "tests/fixtures/updater/fake-update-server.cjs", args);
    }

    // Starts the program, runs its update task (the first task setup hands over) and moves
    // its clock to the first check.
    void run_first_check(const tovrel::testing::NodeServer& server) {
        facts->env["TOVREL_UPDATE_ENDPOINT"] =
            server.base_url() + "/updates/tovrel-desktop/{{target}}-{{arch}}.json";
        start();
        // The task sleeps a day after its check, on a clock nothing moves again.
        std::thread([this] { (void)tasks.run_next(); }).detach();
        const auto first = clock.now() + 60s;
        ASSERT_TRUE(clock.wait_for_sleeper_until(first));
        clock.advance(60s);
        ASSERT_TRUE(clock.wait_for_sleeper_until(first + 24h));
    }
};

TEST_F(ScheduledCheck, NoReleaseIsLoggedOnly) {
    auto server = serve({"--none"});
    run_first_check(*server);
    const auto version = semver::to_string(handle().context().package.version);
    EXPECT_TRUE(wait_for_line("INFO tovrel_lib::updater: No updates available (current " + version +
                              ") trigger=Scheduled"));
    EXPECT_TRUE(sim->sim_dialogs().shown().empty());
}

TEST_F(ScheduledCheck, AReleaseSignedByAnotherKeyFailsBeforeAnyQuestion) {
    auto server = serve({});
    run_first_check(*server);
    EXPECT_TRUE(
        wait_for_line("ERROR tovrel_lib::updater: Update check failed: the release's "
                      "signature is unusable: the signature was made with another key "
                      "trigger=Scheduled"));
    EXPECT_TRUE(sim->sim_dialogs().shown().empty());
    EXPECT_FALSE(fsys::exists(dir / "roaming/tovrel/updates"));
}

TEST_F(ScheduledCheck, AnEndpointOffThisMachineIsIgnored) {
    facts->env["TOVREL_UPDATE_ENDPOINT"] = "https://updates.example.com/{{target}}.json";
    start();
    EXPECT_TRUE(
        wait_for_line("WARN tovrel_lib::updater: TOVREL_UPDATE_ENDPOINT ignored: its "
                      "host is not a loopback address"));
}

}  // namespace
}  // namespace tovrel::lib
