/*
 * Runs real programs through Child and checks what the parent and the child each see. A
 * SpawnRequest describes the program, folder, environment and streams; spawn turns it into a
 * Child, whose pipe ends are taken out and used separately from waiting and killing. The tests
 * cover exit statuses, timeouts, pipe traffic and what a child inherits. Several read /proc, so
 * they need Linux.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace tovrel::process {
namespace {

using namespace std::chrono_literals;

// The whole script travels as one argument after -c, so its spaces and quotes are interpreted by
// sh alone.
SpawnRequest shell(std::string script) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", std::move(script)};
    return request;
}

// Collects what each open descriptor points to, whatever its number. A descriptor that closes
// between the listing and the link read is skipped, and a folder that cannot be opened gives an
// empty set.
std::set<std::string> fd_targets(const std::filesystem::path& fd_dir) {
    std::set<std::string> targets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec) targets.insert(target.string());
    }
    return targets;
}

// Linux shows both ends of a pipe under the same "pipe:[number]" text, so comparing these strings
// finds an inherited copy of either end. Throws if the descriptor is not open.
std::string pipe_target(int fd) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

TEST(Process, ReportsExitCodesAndSignals) {
    struct Case {
        std::string script;
        ExitStatus status;
        std::string text;
    };
    // A status holds either an exit code or a signal number, with the other left empty. In the
    // last case the shell sends signal 15 to itself.
    const Case table[] = {
        {"exit 0", {0, std::nullopt}, "exit code: 0"},
        {"exit 3", {3, std::nullopt}, "exit code: 3"},
        {"kill -TERM $$", {std::nullopt, 15}, "signal: 15"},
    };
    for (const auto& c : table) {
        auto child = Child::spawn(shell(c.script));
        ASSERT_TRUE(child) << child.error().message();
        auto status = child->wait();
        ASSERT_TRUE(status) << c.script;
        EXPECT_EQ(*status, c.status) << c.script;
        EXPECT_EQ(describe(*status), c.text);
        // Once reaped, the status is remembered and a kill touches no process.
        EXPECT_EQ(child->try_wait().value(), c.status);
        EXPECT_TRUE(child->kill());
    }
    // As an int this value is negative. It is described in hexadecimal, while small codes such as
    // 3 stay decimal.
    EXPECT_EQ(describe({static_cast<int>(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
}

TEST(Process, AMissingProgramIsANotFoundError) {
    SpawnRequest request;
    request.program = "/nonexistent/node";
    auto child = Child::spawn(request);
    ASSERT_FALSE(child);
    // The failure must come from spawn itself, not later as an exit code of a child that could not
    // start.
    EXPECT_TRUE(is_not_found(child.error())) << child.error().message();
    EXPECT_FALSE(is_not_found(std::make_error_code(std::errc::permission_denied)));
}

TEST(Process, WaitTimesOutThenKillEndsTheChild) {
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.args = {"30"};
    auto child = Child::spawn(request);
    ASSERT_TRUE(child);
    auto early = child->wait_for(50ms);
    ASSERT_TRUE(early);
    // The result has two layers: the outer one reports a failed wait, the inner one is empty while
    // the child still runs. A timeout is therefore a success without a status.
    EXPECT_FALSE(early->has_value());
    ASSERT_TRUE(child->kill());
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status && *status);
    // The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(**status, (ExitStatus{std::nullopt, 9}));
}

TEST(Process, PipesCarryBytesBothWaysWithWorkingDirAndEnvironment) {
    testing::TempDir dir;
    SpawnRequest request = shell("pwd; printf '%s|%s\\n' \"$ONE\" \"$TWO\"; cat; echo oops >&2");
    request.working_dir = dir.path();
    // The second value holds a non-ASCII character and an equals sign, so only the first equals
    // sign may separate name from value.
    request.env = EnvPairs{{"ONE", "first value"}, {"TWO", "ü=2"}};
    request.stdin_mode = request.stdout_mode = request.stderr_mode = Stdio::Pipe;
    request.creation_flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    auto child = Child::spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    ASSERT_TRUE(in && out && err);
    EXPECT_FALSE(child->take_stdin());  // taken once

    std::string payload(200'000, 'x');  // more than a pipe buffer: cat must be drained meanwhile
    payload += "\nend\n";
    std::string received;
    // Without this thread the test could deadlock: cat blocks on a full stdout, stops reading its
    // stdin, and write_all then waits for room that never comes.
    std::thread reader([&] { received = out->read_to_end().value_or("read failed"); });
    ASSERT_TRUE(in->write_all(payload));
    // Closing stdin is what ends cat. If it stayed open, the reader would never see end of output
    // and join would hang.
    in->close();
    reader.join();
    EXPECT_EQ(received, dir.path().string() + "\nfirst value|ü=2\n" + payload);
    // Stderr can wait until now because five bytes fit in the pipe buffer and do not block the
    // child.
    EXPECT_EQ(err->read_to_end().value(), "oops\n");
    EXPECT_EQ(child->wait().value(), (ExitStatus{0, std::nullopt}));
}

TEST(Process, NodeChildSeesOnlyTheGivenEnvironment) {
    SpawnRequest request;
    request.program = "/usr/bin/node";
    request.args = {"-e", "process.stdout.write(JSON.stringify(Object.keys(process.env)))"};
    // The names are deliberately out of alphabetical order, and node must list them in the order
    // given, with nothing from the parent's environment added.
    request.env = EnvPairs{{"B_VAR", "1"}, {"A_VAR", "2"}};
    request.stdout_mode = Stdio::Pipe;
    auto child = Child::spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->take_stdout()->read_to_end().value(), "[\"B_VAR\",\"A_VAR\"]");
    EXPECT_TRUE(child->wait().value().success());
}

TEST(Process, AWriteToADeadChildIsAnErrorNotACrash) {
    SpawnRequest request = shell("exit 0");
    request.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(request);
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    // Waiting first makes sure the child's read end is gone. Otherwise the short write could land
    // in the pipe buffer and succeed.
    ASSERT_TRUE(child->wait());
    auto written = in->write_all("STOP\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

TEST(Process, ChildrenDoNotInheritEachOthersPipesOrIgnoredSigpipe) {
    SpawnRequest first = shell("cat");
    first.stdin_mode = first.stdout_mode = first.stderr_mode = Stdio::Pipe;
    auto a = Child::spawn(first);
    ASSERT_TRUE(a);
    auto a_in = a->take_stdin();
    auto a_out = a->take_stdout();
    auto a_err = a->take_stderr();
    // Recorded while the parent still holds these ends, so the kernel cannot give the same pipe
    // numbers to the second child's pipes.
    const std::set<std::string> a_pipes = {pipe_target(a_in->native_handle()),
                                           pipe_target(a_out->native_handle()),
                                           pipe_target(a_err->native_handle())};

    // The second child reports its SIGPIPE disposition, then blocks on its stdin so that its
    // descriptor table can be read while it runs.
    SpawnRequest second = shell("grep '^SigIgn' /proc/self/status; exec cat");
    second.stdin_mode = second.stdout_mode = Stdio::Pipe;
    auto b = Child::spawn(second);
    ASSERT_TRUE(b);
    auto b_out = b->take_stdout();
    char buffer[256];
    auto n = b_out->read_some(buffer);
    ASSERT_TRUE(n && *n > 0);
    const std::string sig_ign(buffer, *n);
    // The line holds a hexadecimal mask after the colon, with signal n at bit n-1. SIGPIPE is 13,
    // so an ignored one would show as 0x1000. Ignored signals stay ignored across exec, which is
    // why grep can report for the shell that started it.
    const auto mask = std::stoull(sig_ign.substr(sig_ign.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (13 - 1)), 0u) << "SIGPIPE ignored in the child: " << sig_ign;

    // exec keeps the process id, so this path is right whether the shell or cat is running. The
    // child's stdin is still open in the parent, which keeps cat waiting during the read.
    const auto b_fds = fd_targets("/proc/" + std::to_string(b->id()) + "/fd");
    for (const auto& pipe : a_pipes) EXPECT_FALSE(b_fds.contains(pipe)) << pipe;

    // Killed rather than closed: with a leaked pipe end a child would never see end of input.
    ASSERT_TRUE(b->kill() && a->kill());
    EXPECT_TRUE(b->wait() && a->wait());
}

TEST(Process, TarRunsInTheWorkingFolderWithInheritedStreams) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "src/node_modules/pkg");
    testing::write_file(dir / "src/node_modules/pkg/index.js", "module.exports = 1;\n");
    SpawnRequest pack;
    pack.program = "/bin/tar";
    // The archive path is absolute but node_modules is relative, so tar finds it only if the child
    // really starts in the src folder.
    pack.args = {"czf", (dir / "a.tar.gz").string(), "node_modules"};
    pack.working_dir = dir / "src";
    ASSERT_TRUE(Child::spawn(pack).value().wait().value().success());

    // The folder must exist before the spawn because the child starts in it. Tar gets no target
    // folder argument, so the working folder alone decides where the files land.
    std::filesystem::create_directories(dir / "dest");
    SpawnRequest unpack;
    unpack.program = "/bin/tar";
    unpack.args = {"xzf", (dir / "a.tar.gz").string()};
    unpack.working_dir = dir / "dest";
    ASSERT_TRUE(Child::spawn(unpack).value().wait().value().success());
    EXPECT_EQ(testing::read_file(dir / "dest/node_modules/pkg/index.js"), "module.exports = 1;\n");
}

}  // namespace
}  // namespace tovrel::process
