/*
 * Checks how the launcher's arguments become LaunchOptions, and what the user sees when they do
 * not. The first test calls the parser directly and compares either the options or the one fault
 * reported. The second goes through launch() with a simulated sandbox, so it covers the error
 * stream, the exit code and that the sandbox was not touched.
 */
#include "launch_options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "run.hpp"
#include "sim_sandbox.hpp"

namespace tovrel::sandbox {
namespace {

using Args = std::vector<std::string>;

LaunchOptions options(std::string cwd, std::vector<std::string> reads,
                      std::optional<std::string> command, bool network) {
    return LaunchOptions{std::move(cwd), std::move(reads), std::move(command), network};
}

TEST(ParseLaunchOptions, ReadsEveryFormAndReportsTheFirstFault) {
    struct Case {
        Args args;
        // Holds the options when parsing should succeed, otherwise the message of the first fault.
        std::variant<LaunchOptions, std::string> expected;
    };
    // An option that needs a directory takes the next word whatever it looks like: in `--cwd
    // --interactive` the folder is named `--interactive`, so no mode is left and that is the
    // fault. A repeated `--cwd` keeps the last value, while `--read` collects its values in order
    // with duplicates. After `--` exactly one word must follow, and it may be empty or look like
    // an option.
    const std::vector<Case> cases = {
        {{}, "pass either --interactive or `-- <command>`"},
        {{"--interactive"}, "--cwd is required"},
        {{"--", "dir"}, "--cwd is required"},
        {{"--cwd"}, "--cwd needs a directory"},
        {{"--cwd", "d", "--read"}, "--read needs a directory"},
        {{"--cwd", "d", "--"}, "`--` must be followed by a command"},
        {{"--cwd", "--interactive"}, "pass either --interactive or `-- <command>`"},
        {{"--cwd", "d", "--", "a", "b"}, "the command must be a single argument"},
        {{"--cwd", "d", "--", "x", "--interactive"}, "the command must be a single argument"},
        {{"--interactive", "--cwd", "d", "--", "x"},
         "--interactive and a command are mutually exclusive"},
        {{"-h", "--cwd"}, "unknown argument: -h"},
        {{"--cwd=d", "--interactive"}, "unknown argument: --cwd=d"},
        {{"--CWD", "d", "--interactive"}, "unknown argument: --CWD"},
        {{"--cwd", "d", "--interactive", "--net"}, "unknown argument: --net"},
        {{"--cwd", "d", "--", "--cwd"}, options("d", {}, "--cwd", false)},
        {{"--cwd", "d", "--", ""}, options("d", {}, "", false)},
        {{"--cwd", "a", "--cwd", "b", "--interactive", "--interactive", "--allow-network",
          "--allow-network"},
         options("b", {}, std::nullopt, true)},
        {{"--read", "x", "--cwd", "d", "--read", "--cwd", "--read", "x", "--interactive"},
         options("d", {"x", "--cwd", "x"}, std::nullopt, false)},
        {{"--cwd", "--", "--", "Get-ChildItem"}, options("--", {}, "Get-ChildItem", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto parsed = parse_launch_options(c.args);
        if (const auto* want = std::get_if<LaunchOptions>(&c.expected)) {
            // Must stop here on failure, because the next line dereferences the result.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            EXPECT_EQ(*parsed, *want);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message(), std::get<std::string>(c.expected));
        }
    }
}

TEST(LaunchUsage, GoesToTheErrorStreamWithTheUsageLineAndExitCodeTwoBeforeAnythingRuns) {
    const std::string usage =
        "usage: tovrel-sandbox --cwd <dir> [--allow-network] [--read <dir>]... "
        "(--interactive | -- <command>)\n";
    // Arguments are counted from 1, so the folder after `--cwd` is number 2. Its bad bytes are
    // reported although `--bogus` would be a fault as well: the encoding check comes before
    // parsing.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{}, "tovrel-sandbox: pass either --interactive or `-- <command>`\n"},
        {{"--interactive"}, "tovrel-sandbox: --cwd is required\n"},
        // Windows hands the launcher text: bytes that are not UTF-8 never reach the parser.
        {{"--cwd", "C:\\w\xff", "--bogus"}, "tovrel-sandbox: argument 2 is not valid UTF-8\n"},
    };
    for (const auto& [args, first_line] : cases) {
        SimSandbox sim;
        std::ostringstream err;
        EXPECT_EQ(launch(args, sim, err), 2u);
        EXPECT_EQ(err.str(), first_line + usage);
        // No call reached the sandbox, so bad arguments have no side effects.
        EXPECT_TRUE(sim.events.empty());
    }
}

}  // namespace
}  // namespace tovrel::sandbox
