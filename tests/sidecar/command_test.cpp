/*
 * Checks how the sidecar's start is put together on a simulated Windows machine, without starting
 * a process. The fixture lays out a packaged installation, and the tests take parts of it away or
 * add an over-the-air bundle. They then compare the variable list from build_sidecar_env and the
 * command from build_sidecar_command, which merges that list into the shell's own environment.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "sidecar/sidecar.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::sidecar {
namespace {

using platform::sim::SimSystemFacts;
using testing::TempDir;

// Keeps order and duplicates, so comparing the result also shows a name that moved or was set
// twice.
std::vector<std::string> names(const process::EnvPairs& env) {
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name);
    return out;
}

// Compares names exactly, so asking for "PATH" does not find "Path".
std::optional<std::string> value_of(const process::EnvPairs& env, std::string_view name) {
    for (const auto& [n, v] : env) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// A packaged installation with every optional folder.
struct SidecarCommand : ::testing::Test {
    // dir must stay above res, whose initializer reads it.
    TempDir dir;
    SimSystemFacts facts;
    SidecarConfig config;
    std::filesystem::path res;

    SidecarCommand() : res(dir / "res") {
        for (const char* folder : {"res/relay", "res/ui-dist", "res/models", "res/uv/bin",
                                   "roaming/tovrel/node_modules"}) {
            // Only folders are made. The Node.js program and the scripts named below do not exist,
            // and building the command succeeds without them.
            std::filesystem::create_directories(dir / folder);
        }
        facts.roaming = dir / "roaming";
        facts.zone = "Europe/Paris";
        // Two names differ from the sidecar's own only in case, "Path" and "TOVREL_AGENT_BUNDLE",
        // so that merging has something to replace. "USERNAME" must pass through untouched.
        facts.env = {{"Path", "C:\\Windows"}, {"TOVREL_AGENT_BUNDLE", "stale"}, {"USERNAME", "u"}};
        config.node_path = res / "node/node.exe";
        config.bundle_path = res / "relay/server-bundle.cjs";
        config.data_dir = dir / "roaming/tovrel/relay-data";
        config.host_disclosure = {"windows", {"cap.a"}, {{"os", "10.0"}}};
        config.agent_bundle = res / "relay/agent-bundle.cjs";
        config.ui_dist = res / "ui-dist";
        config.resources_dir = res;
        config.models_dir = res / "models";
    }
};

TEST_F(SidecarCommand, PackagedStartSetsAllFourteenVariablesInOrder) {
    const process::EnvPairs expected{
        {"PORT", "3847"},
        {"HTTPS_PORT", "3848"},
        {"tovrel_DATA_DIR", config.data_dir.string()},
        {"NODE_PATH", (res / "relay/node_modules").string() + ";" +
                          (dir / "roaming/tovrel/node_modules").string()},
        {"tovrel_AGENT_BUNDLE", (res / "relay/agent-bundle.cjs").string()},
        {"TOVREL_HOST_PLATFORM", "windows"},
        {"TOVREL_HOST_CAPABILITIES", R"(["cap.a"])"},
        {"TOVREL_HOST_VERSIONS", R"({"os":"10.0"})"},
        {"tovrel_UI_DIST", (res / "ui-dist").string()},
        {"tovrel_RESOURCES_DIR", res.string()},
        {"tovrel_MODELS_DIR", (res / "models").string()},
        {"TZ", "Europe/Paris"},
        {"tovrel_HOST_OS", "windows"},
        {"PATH", res.string() + "\\uv\\bin;C:\\Windows"},
    };
    // The lists are compared as sequences, so the order of the variables is checked along with
    // their values.
    EXPECT_EQ(build_sidecar_env(facts, config, std::nullopt), expected);

    auto prepared = build_sidecar_command(facts, config, std::nullopt);
    ASSERT_TRUE(prepared);
    const auto& command = prepared->command;
    EXPECT_EQ(command.program, config.node_path);
    EXPECT_EQ(command.args, std::vector<std::string>{config.bundle_path.string()});
    EXPECT_EQ(prepared->working_dir, res / "relay");
    EXPECT_EQ(command.working_dir, res / "relay");
    EXPECT_EQ(command.stdin_mode, process::Stdio::Pipe);
    EXPECT_EQ(command.stdout_mode, process::Stdio::Pipe);
    EXPECT_EQ(command.stderr_mode, process::Stdio::Pipe);
    // The shell's variables keep their places; one differing only in case is replaced there.
    ASSERT_TRUE(command.env);
    // The shell's three names come first, two of them in the new spelling. The other twelve of the
    // fourteen follow in the order of the list.
    std::vector<std::string> env_names{"PATH", "tovrel_AGENT_BUNDLE", "USERNAME"};
    for (const auto& [name, value] : expected) {
        if (name != "PATH" && name != "tovrel_AGENT_BUNDLE") env_names.push_back(name);
    }
    EXPECT_EQ(names(*command.env), env_names);
    EXPECT_EQ(value_of(*command.env, "tovrel_AGENT_BUNDLE"),
              (res / "relay/agent-bundle.cjs").string());
}

TEST_F(SidecarCommand, OverTheAirStartRunsTheBundleWithoutTheAgentVariable) {
    const sidecar_overlay::ActivatedBundle bundle{
        "pub-7", dir / "ota/pub-7", dir / "ota/pub-7/relay/main.cjs", {"A", "B"}};
    const auto env = build_sidecar_env(facts, config, bundle);
    EXPECT_EQ(value_of(env, "tovrel_AGENT_BUNDLE"), std::nullopt);
    // One fewer than the fourteen of a packaged start: the agent variable is left out, though
    // config still names an agent bundle.
    EXPECT_EQ(names(env).size(), 13u);
    // The packages installed beside the packaged script still come first, even though the script
    // that runs is the bundle's.
    EXPECT_EQ(
        value_of(env, "NODE_PATH").value().substr(0, (res / "relay/node_modules").string().size()),
        (res / "relay/node_modules").string());

    auto prepared = build_sidecar_command(facts, config, bundle);
    ASSERT_TRUE(prepared);
    // Node.js takes options only before the script's path; what follows it would be handed to the
    // script.
    EXPECT_EQ(prepared->command.args,
              (std::vector<std::string>{"A", "B", (dir / "ota/pub-7/relay/main.cjs").string()}));
    // The working folder is the bundle's root, although its script lies one folder deeper. A
    // packaged start uses the folder of the script itself.
    EXPECT_EQ(prepared->working_dir, dir / "ota/pub-7");
    // The shell's own "TOVREL_AGENT_BUNDLE" is the same variable on Windows, and goes too.
    for (const auto& [name, value] : *prepared->command.env) {
        EXPECT_FALSE(process::same_env_name(name, "tovrel_AGENT_BUNDLE", true)) << name;
    }
}

TEST_F(SidecarCommand, WithoutResourcesNothingOfThemIsSetOrWarned) {
    config.resources_dir.reset();
    config.models_dir.reset();
    config.ui_dist.reset();
    config.agent_bundle.reset();
    facts.zone.reset();
    // The data root's package folder is listed only if it exists, so it has to go. The relay's
    // node_modules is listed below although no such folder was ever made.
    std::filesystem::remove(dir / "roaming/tovrel/node_modules");
    log::ScopedCapture capture;
    const process::EnvPairs expected{
        {"PORT", "3847"},
        {"HTTPS_PORT", "3848"},
        {"tovrel_DATA_DIR", config.data_dir.string()},
        {"NODE_PATH", (res / "relay/node_modules").string()},
        {"TOVREL_HOST_PLATFORM", "windows"},
        {"TOVREL_HOST_CAPABILITIES", R"(["cap.a"])"},
        {"TOVREL_HOST_VERSIONS", R"({"os":"10.0"})"},
        {"tovrel_HOST_OS", "windows"},
        {"PATH", "C:\\Windows"},
    };
    EXPECT_EQ(build_sidecar_env(facts, config, std::nullopt), expected);
    // Having no resources folder at all is not worth a warning; having one without uv/bin is.
    EXPECT_TRUE(capture.lines().empty());

    // A PATH that is not text is not passed on by the list.
    facts.env["Path"] = "C:\\\xff";
    // The byte 0xFF never occurs in UTF-8, and with no uv folder to put in its place the entry is
    // left out altogether.
    EXPECT_EQ(value_of(build_sidecar_env(facts, config, std::nullopt), "PATH"), std::nullopt);
}

TEST_F(SidecarCommand, MissingUvFolderWarnsAtEveryStart) {
    std::filesystem::remove_all(res / "uv");
    log::ScopedCapture capture;
    // The warning belongs to each call and is not held back after the first: two calls give two
    // lines. PATH is passed on without the missing folder.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(value_of(build_sidecar_env(facts, config, std::nullopt), "PATH"), "C:\\Windows");
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" WARN tovrel_lib::sidecar: bundled uv/bin not found in resources "
                            "\u2014 uvx-based MCP servers will need a system uv resources=" +
                            res.string()),
              std::string::npos)
        << lines[0];
}

TEST_F(SidecarCommand, AServerScriptWithoutAFolderCannotStart) {
    // A bare file name has an empty parent path, so there is no working folder to start in. The
    // command is refused, while the variable list is still built and NODE_PATH keeps just the data
    // root's packages.
    config.bundle_path = "server-bundle.cjs";
    auto prepared = build_sidecar_command(facts, config, std::nullopt);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), "failed to start sidecar: bundle has no parent dir");
    EXPECT_EQ(value_of(build_sidecar_env(facts, config, std::nullopt), "NODE_PATH"),
              (dir / "roaming/tovrel/node_modules").string());
}

TEST(SidecarPathList, UvPrefixAndJoining) {
    struct Case {
        std::optional<std::filesystem::path> base;
        std::optional<std::string> current;
        bool windows;
        std::optional<std::string> expected;
    };
    const Case table[] = {
        {"C:\\", "C:\\Windows", true, "C:\\uv\\bin;C:\\Windows"},
        {"C:\\App/\\", std::nullopt, true, "C:\\App\\uv\\bin"},
        {"C:\\App", "", true, "C:\\App\\uv\\bin"},
        {std::nullopt, "C:\\Windows", true, "C:\\Windows"},
        {std::nullopt, "", true, std::nullopt},
        {std::nullopt, std::nullopt, true, std::nullopt},
        {"/opt/tovrel/", "/usr/bin:/bin", false, "/opt/tovrel/uv/bin:/usr/bin:/bin"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(prepend_uv_bin_to_path(c.base, c.current, c.windows), c.expected);
    }
    // The flag picks the separator and leaves the folders as they are. An empty list gives no
    // value, not an empty string.
    EXPECT_EQ(join_path_list({}, true), std::nullopt);
    EXPECT_EQ(join_path_list({"/a", "/b"}, true), "/a;/b");
    EXPECT_EQ(join_path_list({"/a", "/b"}, false), "/a:/b");
}

}  // namespace
}  // namespace tovrel::sidecar
