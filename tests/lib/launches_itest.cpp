#include "lib/setup_fixture.hpp"
#include "platform/linux/single_instance.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using window::HubInstallRequest;

using SecondLaunches = testing::ProgramFixture;

// The running program is this test's; each later launch is the real program, started in a
// private runtime folder so that it finds this one through the single-instance channel.
TEST_F(SecondLaunches, LaterProgramsBecomeActionsInTheRunningOne) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    start({"tovrel-desktop"}, [&](testing::RecordingBackend& backend) {
        backend.set_single_instance(std::make_shared<platform::linux_os::LinuxSingleInstance>(
            platform::linux_os::SingleInstanceOptions{
                .own = platform::LaunchRequest{{"tovrel-desktop"}, "/"},
                .runtime_dir = dir / "run",
                .peer_uid = std::nullopt}));
    });
    const std::map<std::string, std::string> env{{"TOVREL_BACKEND", "sim"},
                                                 {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                 {"XDG_CONFIG_HOME", (dir / "cfg").string()}};
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "steps=[ShowWindow]"},
        {{"--use-installed-version", "tovrel://hub/install/a?name=A", "TOVREL://hub/install/b",
          "--use-installed-version", "tovrel://hub/install/c"},
         "steps=[ShowWindow, ForwardHubLink(\"tovrel://hub/install/a?name=A\"), "
         "ForwardHubLink(\"tovrel://hub/install/c\"), UseInstalledVersion]"},
        {{"-use-installed-version", " tovrel://x", "tovrel://"},
         "steps=[ShowWindow, ForwardHubLink(\"tovrel://\")]"},
    };
    for (const auto& [args, steps] : cases) {
        const pid_t pid = tovrel::testing::spawn_child(TOVREL_DESKTOP_EXE, {args, env, dir.path()});
        EXPECT_EQ(tovrel::testing::wait_child(pid), 0);
        EXPECT_TRUE(wait_for_line(
            "INFO tovrel_lib: Another instance was launched; this one acts for it " + steps + "\n"))
            << steps;
    }
    running->settle();
    // Of the two links of the second launch, only the last waits for the page.
    auto& slot = window::side_panel(handle()).hub_install();
    std::lock_guard lock(slot.mutex);
    EXPECT_EQ(slot.pending, (HubInstallRequest{"c", std::nullopt}));
}

}  // namespace
}  // namespace tovrel::lib
