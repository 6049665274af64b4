/*
 * Checks how a spawn request is turned into a plan: the argument vector, environment lines,
 * working folder, stream setup and process group or session flags. The plans are only inspected;
 * no program is started here. Requests with texts that cannot be passed on must produce an error
 * instead of a plan.
 */
#include <gtest/gtest.h>

#include "base/process/spawn_plan.hpp"

namespace tovrel::process {
namespace {

using namespace std::string_literals;

TEST(PlanSpawn, LinesStreamsAndGroupFromTheRequest) {
    SpawnRequest request;
    request.program = "/bin/tool";
    request.args = {"-x", "two words", ""};
    request.working_dir = "/tmp/here";
    request.env = EnvPairs{{"A", "1"}, {"EMPTY", ""}, {"B", "x=y"}};
    request.stdin_mode = Stdio::Pipe;
    request.stdout_mode = Stdio::Null;
    request.stderr_mode = Stdio::Pipe;
    request.own_process_group = true;
    const auto plan = plan_spawn(request);
    ASSERT_TRUE(plan);
    // The program itself becomes the first argument, and the empty argument is kept as one of its
    // own.
    EXPECT_EQ(plan->argv, (std::vector<std::string>{"/bin/tool", "-x", "two words", ""}));
    // Only names must be free of `=`. The value `x=y` is passed on unchanged, because the first
    // `=` ends the name.
    EXPECT_EQ(plan->env, (std::vector<std::string>{"A=1", "EMPTY=", "B=x=y"}));
    EXPECT_EQ(plan->working_dir, "/tmp/here");
    // The order is stdin, stdout, stderr, seen from the child: it reads from a stdin pipe and
    // writes to a stderr pipe.
    EXPECT_EQ(plan->streams, (std::array{ChildStream::PipeReadEnd, ChildStream::NullForWrite,
                                         ChildStream::PipeWriteEnd}));
    EXPECT_TRUE(plan->own_process_group);
    EXPECT_FALSE(plan->new_session);

    SpawnRequest plain;
    plain.program = "/bin/true";
    plain.stdin_mode = Stdio::Null;
    plain.new_session = true;
    const auto inherited = plan_spawn(plain);
    ASSERT_TRUE(inherited);
    EXPECT_FALSE(inherited->env);  // the parent's environment
    EXPECT_FALSE(inherited->working_dir);
    EXPECT_EQ(inherited->streams,
              (std::array{ChildStream::NullForRead, ChildStream::Inherit, ChildStream::Inherit}));
    EXPECT_TRUE(inherited->new_session);
    // An empty environment is one, not the parent's.
    plain.env = EnvPairs{};
    // The optional holds an empty list here, which differs from the absent one checked above.
    EXPECT_EQ(plan_spawn(plain)->env, std::vector<std::string>{});
}

TEST(PlanSpawn, TextsExecCannotCarryAreRefused) {
    // The `s` suffix keeps all three characters; built from a plain C string, the text would end
    // at the NUL and be just `a`.
    const auto nul = "a\0b"s;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; the text
        // with the NUL is handed in as an argument.
        void (*spoil)(SpawnRequest&, const std::string&);
    };
    const Case cases[] = {
        {"no program", [](SpawnRequest& r, const std::string&) { r.program.clear(); }},
        {"a NUL in the program", [](SpawnRequest& r, const std::string& n) { r.program = n; }},
        {"a NUL in an argument",
         [](SpawnRequest& r, const std::string& n) {
             r.args = {"ok", n};
         }},
        {"an empty name",
         [](SpawnRequest& r, const std::string&) {
             r.env = EnvPairs{{"", "v"}};
         }},
        {"'=' in a name",
         [](SpawnRequest& r, const std::string&) {
             r.env = EnvPairs{{"A=B", "v"}};
         }},
        {"a NUL in a name",
         [](SpawnRequest& r, const std::string& n) {
             r.env = EnvPairs{{n, "v"}};
         }},
        {"a NUL in a value",
         [](SpawnRequest& r, const std::string& n) {
             r.env = EnvPairs{{"A", n}};
         }},
        {"a NUL in the folder", [](SpawnRequest& r, const std::string& n) { r.working_dir = n; }},
    };
    for (const auto& c : cases) {
        SpawnRequest request;
        // Each case starts from a request that is valid with just this program, so a refusal comes
        // from the one field that `spoil` changes.
        request.program = "/bin/true";
        c.spoil(request, nul);
        const auto plan = plan_spawn(request);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error(), std::make_error_code(std::errc::invalid_argument)) << c.name;
    }
}

}  // namespace
}  // namespace tovrel::process
