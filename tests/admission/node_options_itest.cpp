// The refused spawn options against the Node.js on this machine, the one the program runs: a
// misspelt name would refuse nothing, a value option missed would let the entry be taken as its
// value, an alias missed would let a refused option through under another name, and an option
// bundles ordinarily pass must still start Node.js.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "admission/admission.hpp"
#include "spawn_option_rows.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::admission {
namespace {

const std::string kSource = TOVREL_SOURCE_DIR;

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int& status) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return {};
    }
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    status = ::pclose(pipe);
    return out;
}

struct NodeOptions {
    nlohmann::json node;
    nlohmann::json aliases;
    std::set<std::string> known;  // every option, alias and V8 flag, as "--name"
};

const NodeOptions& node_options() {
    static const NodeOptions options = [] {
        int status = 0;
        const std::string out = run("node --no-warnings --expose-internals " + kSource +
                                        "/tests/fixtures/admission/node-options.cjs",
                                    status);
        EXPECT_EQ(status, 0);
        NodeOptions read;
        const auto all = nlohmann::json::parse(out);
        read.node = all["node"];
        read.aliases = all["aliases"];
        for (const auto& option : read.node) read.known.insert(option["name"].get<std::string>());
        for (const auto& [name, expansion] : read.aliases.items()) {
            read.known.insert(name.substr(0, name.find_first_of("= ")));
        }
        for (const auto& flag : all["v8"]) read.known.insert(flag.get<std::string>());
        return read;
    }();
    return options;
}

// "--no-x=1" and "--nox" name the option "--x".
std::string option_named(const std::string& arg) {
    std::string name = arg.substr(2, arg.find('=') - 2);
    const auto& known = node_options().known;
    if (known.contains("--" + name)) return "--" + name;
    if (name.starts_with("no-")) return "--" + name.substr(3);
    if (name.starts_with("no")) return "--" + name.substr(2);
    return "--" + name;
}

TEST(SpawnOptionsOnNode, EveryRefusedNameIsAnOptionOfThisNode) {
    // Options of later Node.js versions, refused ahead of an upgrade.
    const std::set<std::string> later = {"--run"};
    const auto& known = node_options().known;
    ASSERT_GT(known.size(), 600u);
    for (const auto& [arg, verdict] : testing::kSpawnOptionRows) {
        if (verdict == "admitted" || verdict == "bare-value") continue;
        const std::string name = option_named(arg);
        EXPECT_TRUE(known.contains(name) || later.contains(name)) << arg << " names " << name;
    }
}

TEST(SpawnOptionsOnNode, EveryValueOptionIsRefusedWithoutItsValue) {
    const std::set<std::string> takes_value = {"kString", "kStringList", "kHostPort", "kInteger",
                                               "kUInteger"};
    int checked = 0;
    for (const auto& option : node_options().node) {
        const std::string name = option["name"];
        if (!name.starts_with("--") || !takes_value.contains(option["type"])) continue;
        EXPECT_TRUE(refused_spawn_option(name).has_value()) << name;
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

TEST(SpawnOptionsOnNode, AnAliasOfARefusedOptionIsRefused) {
    int checked = 0;
    for (const auto& [key, expansion] : node_options().aliases.items()) {
        if (!key.starts_with("--")) continue;  // a short flag does not fit the grammar
        const std::string alias = key.substr(0, key.find_first_of("= "));
        for (const std::string form : {"", "=x"}) {
            for (const auto& target : expansion) {
                const std::string expanded = target.get<std::string>() + form;
                if (!expanded.starts_with("--") || expanded.starts_with("---") ||
                    !refused_spawn_option(expanded)) {
                    continue;
                }
                EXPECT_TRUE(refused_spawn_option(alias + form).has_value())
                    << alias + form << " stands for " << expanded;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 10);
}

TEST(SpawnOptionsOnNode, TheOptionsBundlesPassStartNode) {
    testing::TempDir dir;
    testing::write_file(dir / "entry.js",
                        "if (typeof gc !== 'function') process.exit(3);\nconsole.log('ran');\n");
    std::string command = "node";
    for (const std::string arg :
         {"--max-old-space-size=4096", "--max-semi-space-size=64", "--stack-size=2000",
          "--stack-trace-limit=50", "--enable-source-maps", "--no-warnings", "--no-deprecation",
          "--trace-warnings", "--trace-deprecation", "--disable-warning=DEP0040", "--expose-gc",
          "--unhandled-rejections=strict", "--dns-result-order=ipv4first"}) {
        EXPECT_TRUE(is_valid_spawn_arg(arg)) << arg;
        command += " '" + arg + "'";
    }
    int status = 0;
    const std::string out =
        run(command + " " + (dir / "entry.js").string() + " </dev/null", status);
    EXPECT_EQ(status, 0) << command;
    EXPECT_EQ(out, "ran\n") << command;
}

}  // namespace
}  // namespace tovrel::admission
