/*
 * Checks how the sidecar's configuration is worked out from the resources folder, the executable's
 * place and the simulated system facts. Each test lays out empty files in a temporary folder and
 * compares the paths that come back, so what counts is which files exist, not what they hold. A
 * packaged relay is found through the resources argument, a development tree by walking up from
 * the executable. The last two tests call find_relay_dir directly to pin down the limits of that
 * search.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "disclosure/disclosure.hpp"
#include "lib/lib.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::lib {
namespace {

using platform::sim::SimSystemFacts;
using tovrel::testing::TempDir;

// Makes missing parent folders first, so a test can name a deep path in one call.
void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    tovrel::testing::write_file(path, "");
}

struct ResolveSidecarPaths : ::testing::Test {
    TempDir dir;
    SimSystemFacts facts;
    // Keeps the data folder inside the temporary one; a test that wants the fallback resets it.
    ResolveSidecarPaths() { facts.roaming = dir / "roaming"; }
};

TEST_F(ResolveSidecarPaths, PackagedInstallationFillsEveryField) {
    const auto res = dir / "res";
    for (const char* file : {"node/node.exe", "relay/server-bundle.cjs", "relay/agent-bundle.cjs",
                             "ui-dist/index.html", "models/m.bin"}) {
        touch(res / file);
    }
    // A second node that a lookup would find, so the packaged one is seen to win; where_calls
    // staying at 0 below shows that the lookup is not even made.
    facts.where_output["node"] = "C:\\x\\node.exe\n";
    log::ScopedCapture capture;
    const auto config = resolve_sidecar_paths(facts, res);

    EXPECT_EQ(config.node_path, res / "node/node.exe");
    EXPECT_EQ(config.bundle_path, res / "relay/server-bundle.cjs");
    EXPECT_EQ(config.agent_bundle, res / "relay/agent-bundle.cjs");
    EXPECT_EQ(config.ui_dist, res / "ui-dist");
    EXPECT_EQ(config.resources_dir, res);
    EXPECT_EQ(config.models_dir, res / "models");
    EXPECT_EQ(config.data_dir, dir / "roaming/tovrel/relay-data");
    EXPECT_EQ(config.ready_timeout, std::chrono::seconds(120));
    EXPECT_EQ(config.port, 3847);
    EXPECT_EQ(config.https_port, 3848);
    EXPECT_EQ(config.host_disclosure, disclosure::build_host_disclosure(facts));
    EXPECT_EQ(facts.where_calls, 0);
    // The disclosure is the sole line: a complete installation gives no warning.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(
                  " INFO tovrel_lib: Host disclosure platform=windows capabilities=194 "
                  "runtime={\"os\": \"10.0.19045.3803\", \"webview\": \"120.0.2210.91\"}"),
              std::string::npos)
        << capture.lines()[0];
}

TEST_F(ResolveSidecarPaths, DevelopmentTreeIsFoundByTheWalkWithItsSidePanel) {
    // A "relay" folder in the resources without the script does not count.
    std::filesystem::create_directories(dir / "res/relay");
    touch(dir / "T/dist/relay/server-bundle.cjs");
    touch(dir / "T/dist/sidepanel.html");
    // The walk tries T/a/b, then T/a, then T, where dist/relay holds the script.
    facts.executable = dir / "T/a/b/tovrel-desktop";
    // The newline that ends the lookup's output must not end up in node_path.
    facts.where_output["node"] = "/opt/node/bin/node\n";

    const auto config = resolve_sidecar_paths(facts, dir / "res");
    EXPECT_EQ(config.bundle_path, dir / "T/dist/relay/server-bundle.cjs");
    EXPECT_EQ(config.ui_dist, dir / "T/dist");
    EXPECT_EQ(config.agent_bundle, std::nullopt);
    EXPECT_EQ(config.models_dir, std::nullopt);
    // The resources folder is kept as given, although the relay came from elsewhere.
    EXPECT_EQ(config.resources_dir, dir / "res");
    EXPECT_EQ(config.node_path, "/opt/node/bin/node");

    // A dist folder counts as the UI only while sidepanel.html is in it; the relay beside it is
    // not enough.
    std::filesystem::remove(dir / "T/dist/sidepanel.html");
    EXPECT_EQ(resolve_sidecar_paths(facts, std::nullopt).ui_dist, std::nullopt);
}

TEST_F(ResolveSidecarPaths, SidePanelBesideAPackagedRelay) {
    touch(dir / "res/relay/server-bundle.cjs");
    EXPECT_EQ(resolve_sidecar_paths(facts, dir / "res").ui_dist, std::nullopt);
    touch(dir / "res/sidepanel.html");
    EXPECT_EQ(resolve_sidecar_paths(facts, dir / "res").ui_dist, dir / "res");
}

TEST_F(ResolveSidecarPaths, NoNodeAnywhereIsLoggedOnceAndResolutionGoesOn) {
    touch(dir / "res/relay/server-bundle.cjs");
    // Without a roaming folder the data folder falls back to one under the current folder of the
    // facts.
    facts.roaming.reset();
    log::ScopedCapture capture;
    const auto config = resolve_sidecar_paths(facts, dir / "res");
    // A missing node leaves an empty path instead of ending the program, unlike a missing relay.
    EXPECT_EQ(config.node_path, std::filesystem::path());
    EXPECT_EQ(config.data_dir, *facts.cwd / "tovrel" / "relay-data");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ERROR tovrel_lib: Node.js not found \u2014 neither bundled with the "
                            "app nor available on PATH. Install Node.js 18+ and restart Tovrel."),
              std::string::npos);
    EXPECT_NE(lines[1].find("INFO tovrel_lib: Host disclosure"), std::string::npos);
}

TEST_F(ResolveSidecarPaths, TheWalkLooksAtSixFoldersAtMost) {
    touch(dir / "T/dist/relay/server-bundle.cjs");
    // The executable's folder is the first of the six.
    facts.executable = dir / "T/1/2/3/4/5/tovrel-desktop";
    // The six folders are T/1/2/3/4/5, T/1/2/3/4, T/1/2/3, T/1/2, T/1 and T, so T is just reached.
    EXPECT_EQ(find_relay_dir(facts, std::nullopt), dir / "T/dist/relay");
    facts.executable = dir / "T/1/2/3/4/5/6/tovrel-desktop";
    // One level deeper, the sixth folder is T/1 and the walk stops before T.
    EXPECT_EQ(find_relay_dir(facts, std::nullopt), std::nullopt);
    facts.executable = dir / "T/tovrel-desktop";
    EXPECT_EQ(find_relay_dir(facts, std::nullopt), dir / "T/dist/relay");
}

TEST_F(ResolveSidecarPaths, AnUnknownExecutableOnlyLooksUnderTheCurrentFolder) {
    touch(dir / "T/dist/relay/server-bundle.cjs");
    // The current folder belongs to the whole process, so it is saved here and put back at the
    // end. The checks between are EXPECTs, which let the test go on to that last step when they
    // fail.
    const auto previous = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "T/sub");
    std::filesystem::current_path(dir / "T/sub");
    // From T/sub the relay in T stays unseen: the current folder is not walked upwards.
    EXPECT_EQ(find_relay_dir(facts, std::nullopt), std::nullopt);
    std::filesystem::current_path(dir / "T");
    // The result is relative, so it is valid only while the current folder stays the same.
    EXPECT_EQ(find_relay_dir(facts, std::nullopt), std::filesystem::path("dist") / "relay");
    std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace tovrel::lib
