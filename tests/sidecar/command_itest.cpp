/*
 * Builds a sidecar command from the facts of the Linux machine it runs on and starts /usr/bin/node
 * with it. The script prints its working folder, arguments and environment as JSON, so the checks
 * look at what the child received and not at what the command object holds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "platform/linux/linux_system_facts.hpp"
#include "sidecar/sidecar.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::sidecar {
namespace {

// The prepared command on this machine, run by a real Node.js that reports what it received.
TEST(SidecarCommandOnLinux, NodeReceivesTheScriptFolderAndVariables) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "relay");
    testing::write_file(dir / "relay/server-bundle.cjs",
                        "process.stdout.write(JSON.stringify({cwd: process.cwd(), argv: "
                        "process.argv.slice(2), env: process.env}));\n");
    const platform::linux_os::LinuxSystemFacts facts;
    SidecarConfig config;
    config.node_path = "/usr/bin/node";
    config.bundle_path = dir / "relay/server-bundle.cjs";
    config.data_dir = dir / "data/relay-data";
    config.host_disclosure = {"linux", {}, {}};

    auto prepared = build_sidecar_command(facts, config, std::nullopt);
    ASSERT_TRUE(prepared);
    auto child = process::Child::spawn(prepared->command);
    ASSERT_TRUE(child) << child.error().message();
    child->take_stdin()->close();
    // The output is read to its end before the wait, because a child blocked on a full pipe would
    // never exit.
    const auto report = nlohmann::json::parse(child->take_stdout()->read_to_end().value());
    ASSERT_TRUE(child->wait().value().success());

    EXPECT_EQ(report["cwd"], (dir / "relay").string());
    EXPECT_EQ(report["env"]["tovrel_DATA_DIR"], config.data_dir.string());
    EXPECT_EQ(report["env"]["tovrel_HOST_OS"], "linux");
    EXPECT_EQ(report["env"]["TOVREL_HOST_PLATFORM"], "linux");
    EXPECT_EQ(report["env"]["PORT"], "3847");
    // Only the start is compared: the data root's package folder may follow in the list if this
    // machine has one.
    EXPECT_EQ(
        report["env"]["NODE_PATH"].get<std::string>().substr(0, (dir / "relay").string().size()),
        (dir / "relay").string());
    // No resources folder is configured, so nothing is put in front of the inherited PATH.
    if (const char* path = std::getenv("PATH")) {
        EXPECT_EQ(report["env"]["PATH"], path);
    }
}

}  // namespace
}  // namespace tovrel::sidecar
