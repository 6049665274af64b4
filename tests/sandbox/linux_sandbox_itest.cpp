// The launcher as a real program on Linux: what the confined shell can and cannot reach.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/process.hpp"
#include "linux_sandbox.hpp"
#include "run.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::sandbox {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

process::Child start(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
    process::SpawnRequest request;
    request.program = program;
    request.args = args;
    process::EnvPairs environment = process::current_environment();
    for (const auto& [name, value] : env) process::set_env_var(environment, name, value, false);
    request.env = std::move(environment);
    request.stdin_mode = process::Stdio::Pipe;
    request.stdout_mode = process::Stdio::Pipe;
    request.stderr_mode = process::Stdio::Pipe;
    auto child = process::Child::spawn(request);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
    return std::move(*child);
}

Outcome finish(process::Child& child, const std::string& input = {}) {
    Outcome outcome;
    if (auto in = child.take_stdin()) {
        (void)in->write_all(input);
        in->close();
    }
    outcome.out = child.take_stdout()->read_to_end().value_or("");
    outcome.err = child.take_stderr()->read_to_end().value_or("");
    const auto status = child.wait_for(std::chrono::seconds(30));
    if (status && *status && (*status)->code) outcome.code = *(*status)->code;
    if (status && !*status) (void)child.kill();
    return outcome;
}

Outcome run_sandbox(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& input = {}) {
    auto child = start(TOVREL_SANDBOX_EXE, args, env);
    return finish(child, input);
}

class LinuxSandboxRun : public ::testing::Test {
  protected:
    LinuxSandboxRun() {
        for (const char* d : {"work", "ro", "out", "home"}) fs::create_directory(tmp / d);
        write_file(tmp / "ro/f", "readable\n");
        write_file(tmp / "out/secret", "secret\n");
        write_file(tmp / "home/.profile", "x\n");
    }
    std::string path(const char* rel) const { return (tmp / rel).string(); }

    TempDir tmp;
};

TEST_F(LinuxSandboxRun, WithoutArgumentsPrintsUsageAndExitsTwo) {
    const Outcome o = run_sandbox({});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "tovrel-sandbox: pass either --interactive or `-- <command>`\n"
              "usage: tovrel-sandbox --cwd <dir> [--allow-network] [--read <dir>]... "
              "(--interactive | -- <command>)\n");
}

TEST_F(LinuxSandboxRun, WritesLandOnlyInTheWorkingFolderAndTheShellsCodeComesBack) {
    const Outcome o = run_sandbox(
        {"--cwd", path("work"), "--", "echo in > inside; echo out > ../out/x || exit 5"},
        {{"HOME", path("home")}});
    EXPECT_EQ(o.code, 5) << o.err;
    EXPECT_EQ(read_file(tmp / "work/inside"), "in\n");
    EXPECT_FALSE(fs::exists(tmp / "out/x"));
}

TEST_F(LinuxSandboxRun, ReadingTheWorkingFolderLeavesItWritable) {
    // Landlock rights add up, unlike a replaced access entry.
    const Outcome o = run_sandbox(
        {"--cwd", path("work"), "--read", path("work"), "--read", path("ro"), "--", "echo x > f"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(read_file(tmp / "work/f"), "x\n");
}

TEST_F(LinuxSandboxRun, TheShellReachesOnlyWhatItWasGiven) {
    struct Probe {
        const char* name;
        const char* command;
        bool allowed;
    };
    const std::vector<Probe> probes = {
        {"write in cwd", "echo x > made && mkdir d && rm -r d made", true},
        {"read a read folder", "cat \"$RO/f\"", true},
        {"list a read folder", "ls \"$RO\"", true},
        {"write a read folder", "echo x > \"$RO/g\"", false},
        {"write outside", "echo x > \"$OUT/x\"", false},
        {"read outside", "cat \"$OUT/secret\"", false},
        {"list the home folder", "ls \"$HOME\"", false},
        {"list /proc", "ls /proc", false},
        {"read /proc/self", "cat /proc/self/status", false},
        {"run a system program", "/usr/bin/env true", true},
        {"read /etc", "cat /etc/passwd", true},
        {"write /dev/null", "echo x > /dev/null", true},
        {"read /dev/urandom", "head -c 4 /dev/urandom", true},
    };
    std::string script;
    for (const Probe& p : probes) {
        script += std::string("if { ") + p.command + "; } >/dev/null 2>&1; then echo '" + p.name +
                  ": yes'; else echo '" + p.name + ": no'; fi\n";
    }
    const Outcome o =
        run_sandbox({"--cwd", path("work"), "--read", path("ro"), "--", script},
                    {{"RO", path("ro")}, {"OUT", path("out")}, {"HOME", path("home")}});
    ASSERT_EQ(o.code, 0) << o.err;
    std::string expected;
    for (const Probe& p : probes)
        expected += std::string(p.name) + (p.allowed ? ": yes\n" : ": no\n");
    EXPECT_EQ(o.out, expected);
    EXPECT_FALSE(fs::exists(tmp / "ro/g"));
}

TEST_F(LinuxSandboxRun, TheNetworkIsThereOnlyWhenAllowed) {
    auto server =
        start("/usr/bin/node", {"-e",
                                "const s = require('http').createServer((q, r) => r.end('hello'));"
                                "s.listen(0, '127.0.0.1', () => console.log(s.address().port));"});
    auto out = server.take_stdout();
    std::string port;
    char c;
    while (out->read_some({&c, 1}).value_or(0) == 1 && c != '\n') port.push_back(c);
    ASSERT_FALSE(port.empty());

    const std::string client = "node -e \"require('http').get('http://127.0.0.1:" + port +
                               "/', r => r.on('data', d => console.log(String(d)))).on('error', e "
                               "=> console.log(e.code))\"";
    const Outcome closed = run_sandbox({"--cwd", path("work"), "--", client});
    const Outcome open = run_sandbox({"--cwd", path("work"), "--allow-network", "--", client});
    (void)server.kill();
    (void)server.wait();

    EXPECT_EQ(closed.out, "ENETUNREACH\n") << closed.err;
    EXPECT_EQ(open.out, "hello\n") << open.err;
}

TEST_F(LinuxSandboxRun, ADescriptorLeftOpenByTheCallerDoesNotReachTheShell) {
    // The caller leaves descriptor 9 open across exec; a plain shell could write through it.
    const std::string leak = "exec 9>\"$F\"; exec \"$@\"";
    const std::map<std::string, std::string> env{{"F", path("out/leak")}};
    Outcome plain = [&] {
        auto child = start("/bin/sh", {"-c", leak, "sh", "/bin/sh", "-c", "echo leaked >&9"}, env);
        return finish(child);
    }();
    ASSERT_EQ(read_file(tmp / "out/leak"), "leaked\n") << plain.err;

    auto child = start(
        "/bin/sh",
        {"-c", leak, "sh", TOVREL_SANDBOX_EXE, "--cwd", path("work"), "--", "echo leaked >&9"},
        env);
    const Outcome confined = finish(child);
    EXPECT_NE(confined.code, 0);
    EXPECT_EQ(read_file(tmp / "out/leak"), "");
}

TEST_F(LinuxSandboxRun, FoldersHoldingSessionSocketsAreEmptyInsideUnlessTheShellWorksInThem) {
    const std::string own = "tmp/tovrel-" + std::to_string(::getuid());
    fs::create_directories(tmp / "run/work");
    fs::create_directories(tmp / own);
    write_file(tmp / "run/bus", "");
    write_file(tmp / own / "tovrel-desktop.sock", "");
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", path("run")},
                                                 {"TMPDIR", path("tmp")}};
    struct Case {
        std::string cwd;
        std::string listed;
        std::string seen;
    };
    std::vector<Case> cases = {
        {path("work"), path("run"), ""},
        {path("run/work"), path("run"), "bus\nwork\n"},
        {path("work"), (tmp / own).string(), ""},
        {path("work"), path("tmp"), "tovrel-" + std::to_string(::getuid()) + "\n"},
    };
    std::error_code ec;
    if (!fs::is_empty("/tmp/.X11-unix", ec) && !ec)
        cases.push_back({path("work"), "/tmp/.X11-unix", ""});
    for (const Case& c : cases) {
        const Outcome o = run_sandbox(
            {"--cwd", c.cwd, "--read", path(""), "--read", "/tmp", "--", "ls -A \"$LISTED\""}, [&] {
                auto e = env;
                e["LISTED"] = c.listed;
                return e;
            }());
        EXPECT_EQ(o.code, 0) << c.cwd << " " << c.listed << ": " << o.err;
        EXPECT_EQ(o.out, c.seen) << c.cwd << " " << c.listed;
    }
}

TEST_F(LinuxSandboxRun, TwoRunsAtOnceInOneFolderBothSucceed) {
    // Each run waits for the other on a named pipe, so they can only finish together.
    ASSERT_EQ(::mkfifo(path("work/ab").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("work/ba").c_str(), 0600), 0);
    auto first = start(TOVREL_SANDBOX_EXE,
                       {"--cwd", path("work"), "--", "echo a > a; echo go > ab; read x < ba"});
    auto second = start(TOVREL_SANDBOX_EXE,
                        {"--cwd", path("work"), "--", "read x < ab; echo b > b; echo go > ba"});
    const Outcome a = finish(first);
    const Outcome b = finish(second);
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(read_file(tmp / "work/a") + read_file(tmp / "work/b"), "a\nb\n");
}

TEST_F(LinuxSandboxRun, ExitCodesAndSignalsPassThrough) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 7", 7}, {"true", 0}, {"kill -9 $$", 128 + 9}, {"kill -15 $$", 128 + 15}};
    for (const auto& [command, code] : cases) {
        const Outcome o = run_sandbox({"--cwd", path("work"), "--", command});
        EXPECT_EQ(o.code, code) << command << ": " << o.err;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(LinuxSandboxRun, InteractiveModeRunsWhatArrivesOnStandardInput) {
    const Outcome o = run_sandbox({"--cwd", path("work"), "--interactive"}, {},
                                  "echo typed > inside\ncat inside\nexit 4\n");
    EXPECT_EQ(o.code, 4) << o.err;
    EXPECT_EQ(o.out, "typed\n");
}

TEST_F(LinuxSandboxRun, RunTimeErrorsExitOneWithTheirLine) {
    const Outcome missing = run_sandbox({"--cwd", path("gone"), "--", "true"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err,
              "tovrel-sandbox: could not read the folder's permissions: No such file or "
              "directory (0x00000002)\n");

    write_file(tmp / "file", "");
    const Outcome file = run_sandbox({"--cwd", path("file"), "--", "true"});
    EXPECT_EQ(file.code, 1);
    EXPECT_EQ(file.err,
              "tovrel-sandbox: could not start the sandboxed shell: Not a directory "
              "(0x00000014)\n");
}

TEST_F(LinuxSandboxRun, WithoutLandlockNothingRuns) {
    for (const auto& abi : {std::expected<int, int>(std::unexpected(ENOSYS)),
                            std::expected<int, int>(std::unexpected(EOPNOTSUPP))}) {
        LinuxSandbox port({.landlock_abi = [&] { return abi; }});
        std::ostringstream err;
        const std::vector<std::string> args = {"--cwd", path("work"), "--", "echo ran > marker"};
        EXPECT_EQ(launch(args, port, err), 1u);
        EXPECT_TRUE(err.str().starts_with(
            "tovrel-sandbox: could not confine the shell: Landlock is not available: "))
            << err.str();
        EXPECT_FALSE(fs::exists(tmp / "work/marker"));
    }
}

}  // namespace
}  // namespace tovrel::sandbox
