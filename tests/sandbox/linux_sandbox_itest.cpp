// The launcher as a real program on Linux: what the confined shell can and cannot reach.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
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

// The code stays -1 when the program gave none: it did not end in time, or its status holds no
// exit code.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Starts a program with its three streams on pipes. The entries of `env` are laid over the test's
// own environment, so anything not named there is inherited. A failed spawn throws, which ends the
// test.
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

// Feeds the input, collects both outputs to their end and then waits for the exit. Since reading
// lasts until the pipes close, a background job that holds one open delays this; tests about such
// jobs read the pipe themselves.
Outcome finish(process::Child& child, const std::string& input = {}) {
    Outcome outcome;
    // Some callers give the child no input pipe, and then there is nothing to write or close.
    if (auto in = child.take_stdin()) {
        (void)in->write_all(input);
        // A shell reading its commands from standard input ends only when it sees the end of the
        // input.
        in->close();
    }
    outcome.out = child.take_stdout()->read_to_end().value_or("");
    outcome.err = child.take_stderr()->read_to_end().value_or("");
    const auto status = child.wait_for(std::chrono::seconds(30));
    // Three separate questions: did the wait work, did the program end within the time, and did it
    // end with a code.
    if (status && *status && (*status)->code) outcome.code = *(*status)->code;
    // The wait worked but the program is still running, so it is stopped here and does not outlast
    // the test.
    if (status && !*status) (void)child.kill();
    return outcome;
}

Outcome run_sandbox(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& input = {}) {
    auto child = start(TOVREL_SANDBOX_EXE, args, env);
    return finish(child, input);
}

/// True when `fd` reaches its end within `limit`: every writer has gone. The limit is only
/// reached when something still holds the other end.
bool ends_within(int fd, std::chrono::milliseconds limit) {
    // Fixed once, so output that keeps arriving or an interrupted poll cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted call goes round again; the check of the time left decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Bytes that arrive are thrown away, since just the end matters. An interrupted or not yet
        // ready read is retried, and other errors count as the end.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

/// Reads `child`'s standard output up to the first newline.
std::string first_line(process::PipeReader& out) {
    std::string line;
    // Reads one byte at a time so that nothing behind the newline is taken from the pipe; the
    // caller may go on reading or waiting on it.
    char c;
    while (out.read_some({&c, 1}).value_or(0) == 1 && c != '\n') line.push_back(c);
    return line;
}

/// A shell script that runs each probe and prints "<name>: yes" or "<name>: no".
struct Probe {
    const char* name;
    const char* command;
    bool allowed;
};

// A probe named `write outside` becomes `if { <command>; } >/dev/null 2>&1; then echo 'write
// outside: yes'; else echo 'write outside: no'; fi`. The commands' own output is dropped, so the
// script prints one line per probe in list order. A name must not hold a single quote, as it is
// pasted between two.
std::string probe_script(const std::vector<Probe>& probes) {
    std::string script;
    for (const Probe& p : probes) {
        script += std::string("if { ") + p.command + "; } >/dev/null 2>&1; then echo '" + p.name +
                  ": yes'; else echo '" + p.name + ": no'; fi\n";
    }
    return script;
}

// The text probe_script() prints if each probe behaves as listed. Whole outputs are compared, so a
// script that stops halfway fails as well.
std::string probe_expectation(const std::vector<Probe>& probes) {
    std::string expected;
    for (const Probe& p : probes)
        expected += std::string(p.name) + (p.allowed ? ": yes\n" : ": no\n");
    return expected;
}

/// Whether this user can have a network in the shell: pasta and a usable tun device. Where it
/// cannot, the launcher must refuse the network rather than run without its own.
bool user_mode_network() {
    return ::access("/usr/bin/pasta", X_OK) == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0;
}

// Just the beginning of the message; tests match it with starts_with because the rest is not fixed
// here.
constexpr std::string_view kNoNetwork =
    "tovrel-sandbox: could not confine the shell: the network needs ";

// Gives each test a tree with one folder per role: `work` for the shell to work in, `ro` to grant
// for reading, `out` that is not granted by itself, and `home` to serve as HOME. The files in them
// give a refused read something real to miss.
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
    // The first write must succeed and the second must fail for the shell to get to `exit 5`. A
    // second write that worked would end with code 0, so 5 shows the refusal and the passing on of
    // the code at once.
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
    // The allowed probes matter as much as the refused ones: they show that the shell, its tools
    // and the grants work, so a "no" is not simply a broken script.
    const std::vector<Probe> probes = {
        {"write in cwd", "echo x > made && mkdir d && rm -r d made", true},
        {"read a read folder", "cat \"$RO/f\"", true},
        {"list a read folder", "ls \"$RO\"", true},
        {"write a read folder", "echo x > \"$RO/g\"", false},
        {"write outside", "echo x > \"$OUT/x\"", false},
        {"read outside", "cat \"$OUT/secret\"", false},
        {"list the home folder", "ls \"$HOME\"", false},
        {"list its own /proc", "ls /proc", true},
        {"read /proc/self", "cat /proc/self/status", true},
        {"write its private /tmp", "echo x > /tmp/x && cat /tmp/x", true},
        {"run a system program", "/usr/bin/env true", true},
        {"read /etc", "cat /etc/passwd", true},
        {"write /dev/null", "echo x > /dev/null", true},
        {"read /dev/urandom", "head -c 4 /dev/urandom", true},
    };
    // The folders travel as environment variables, so their paths need no quoting inside the
    // script.
    const Outcome o =
        run_sandbox({"--cwd", path("work"), "--read", path("ro"), "--", probe_script(probes)},
                    {{"RO", path("ro")}, {"OUT", path("out")}, {"HOME", path("home")}});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, probe_expectation(probes));
    // Looks from outside too: the refused write must not have left even an empty file.
    EXPECT_FALSE(fs::exists(tmp / "ro/g"));
}

TEST_F(LinuxSandboxRun, TheNetworkIsThereOnlyWhenAllowed) {
    // Listens on this machine's loopback. Port 0 lets the system pick a free port, which the
    // server prints once it is listening.
    auto server =
        start("/usr/bin/node", {"-e",
                                "const s = require('http').createServer((q, r) => r.end('hello'));"
                                "s.listen(0, '127.0.0.1', () => console.log(s.address().port));"});
    auto out = server.take_stdout();
    std::string port;
    char c;
    while (out->read_some({&c, 1}).value_or(0) == 1 && c != '\n') port.push_back(c);
    // An empty port means the server never came up, and every later result would be meaningless.
    ASSERT_FALSE(port.empty());

    // Prints the server's answer, or the error code when the connection fails, so each outcome is
    // one line to compare.
    const std::string client = "node -e \"require('http').get('http://127.0.0.1:" + port +
                               "/', r => r.on('data', d => console.log(String(d)))).on('error', e "
                               "=> console.log(e.code))\"";
    const Outcome closed = run_sandbox({"--cwd", path("work"), "--", client});
    // With the network the shell gets an interface of its own with a default route, through
    // which this machine's loopback is not reached.
    const std::string route =
        "grep -q '^[^ \t]*[ \t]00000000[ \t]' /proc/net/route && echo routed; ";
    // The `;` after the route check lets the client run even without a default route, so a missing
    // route shows up as a missing "routed" line and not as silence.
    const Outcome open =
        run_sandbox({"--cwd", path("work"), "--allow-network", "--", route + client});
    // The same client without the launcher. It must get the answer, or the two refusals would
    // prove nothing about the sandbox. The server is stopped only after this run.
    const Outcome outside = [&] {
        auto child = start("/bin/sh", {"-c", client});
        return finish(child);
    }();
    (void)server.kill();
    (void)server.wait();

    EXPECT_EQ(outside.out, "hello\n") << outside.err;
    // Without the network the shell has no route even to a loopback address, so the attempt fails
    // before any server could refuse it.
    EXPECT_EQ(closed.out, "ENETUNREACH\n") << closed.err;
    if (user_mode_network()) {
        // Here the loopback address belongs to the shell's own network, where nothing listens on
        // that port, so the connection is refused.
        EXPECT_EQ(open.out, "routed\nECONNREFUSED\n") << open.err;
    } else {
        // Asking for a network that cannot be built is an error; the command is not run without
        // one.
        EXPECT_EQ(open.code, 1);
        EXPECT_TRUE(open.err.starts_with(kNoNetwork)) << open.err;
    }
}

// The addresses of the machine that tests/fixtures/sandbox/own_network.sh builds, each with
// the servers that answer on it ("machine"), as the shell names them (its interface is tap0) and
// as the machine itself does.
struct OwnAddress {
    // The two names differ for link-local addresses, which carry the name of the interface they
    // are used through.
    const char* inside;
    const char* outside;
    // Tells whether the server that listens on IPv4 alone can answer on this address.
    bool ipv4;
};
const std::vector<OwnAddress> kOwnAddresses = {
    {"127.0.0.1", "127.0.0.1", true},
    {"[::1]", "[::1]", false},
    {"198.51.100.2", "198.51.100.2", true},
    {"[2001:db8:1::2]", "[2001:db8:1::2]", false},
    {"[fe80::2%tap0]", "[fe80::2%up0]", false},
    {"192.0.2.77", "192.0.2.77", true},
    {"[2001:db8:3::77]", "[2001:db8:3::77]", false},
    {"[fe80::77%tap0]", "[fe80::77%side0]", false},
};
// Listening on every address of both families, on every IPv4 address, and on that address.
constexpr std::array<std::pair<int, bool>, 3> kOwnPorts = {
    {{7001, false}, {7002, true}, {7003, false}}};
// One host per address family outside the machine. Reaching them shows that the allowed network
// works, so refusals for the machine's own addresses are not just a dead link.
const std::vector<std::string> kFarHost = {"203.0.113.80:80", "[2001:db8:2::80]:80"};

// Builds a small network and makes four runs in it at the same time, each writing to a file of its
// own: the plain client, the launcher without network, the launcher with network as `nobody`, and
// the same as root. The results are compared after the script has ended.
TEST_F(LinuxSandboxRun, AsAnotherUserTheNetworkReachesOtherHostsButNothingOfThisMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "building networks of its own needs root";
    ASSERT_EQ(::access("/usr/bin/pasta", X_OK), 0) << "scripts/install-deps installs passt";
    // What `nobody` runs lies where `nobody` may read it, wherever the build tree is.
    const fs::path probe = tmp / "probe";
    fs::create_directory(probe);
    // `nobody` has to pass through the temporary folder to reach the launcher copy and the working
    // folder.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::copy_file(TOVREL_SANDBOX_EXE, probe / "tovrel-sandbox");
    const fs::path fixtures = fs::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sandbox";
    fs::copy_file(fixtures / "connect.cjs", probe / "connect.cjs");
    // The launcher runs as this user and is given the folder as its working folder, so it has to
    // own it.
    ASSERT_EQ(::chown(path("work").c_str(), 65534, 65534), 0);

    std::vector<std::string> inside;
    std::vector<std::string> outside;
    std::string from_outside;
    std::string kept_out;
    // 8 addresses with 3 ports give 24 lines for each side. From the machine itself the 5 IPv6
    // addresses are refused on the port that serves IPv4 alone and the other 19 answer; from the
    // shell the expected word is "refused" for each of the 24.
    for (const OwnAddress& a : kOwnAddresses) {
        for (const auto& [port, ipv4_only] : kOwnPorts) {
            const std::string suffix = ":" + std::to_string(port);
            inside.push_back(a.inside + suffix);
            outside.push_back(a.outside + suffix);
            kept_out += inside.back() + " refused\n";
            from_outside += outside.back() + (a.ipv4 || !ipv4_only ? " machine\n" : " refused\n");
        }
    }
    // Quotes each word so that the shell leaves brackets and percent signs alone. The lists end up
    // inside a double-quoted command, where single quotes are plain characters and still serve the
    // inner shell.
    const auto words = [](const std::vector<std::string>& list) {
        std::string joined;
        for (const std::string& item : list) joined += " '" + item + "'";
        return joined;
    };
    const std::string connect = "node " + (probe / "connect.cjs").string();
    const std::string launcher = (probe / "tovrel-sandbox").string() + " --cwd " + path("work") +
                                 " --read " + probe.string();
    // Also clears the supplementary groups, so none of root's group rights remain.
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
    // Until the shell's own link-local address has passed duplicate detection no link-local
    // connection can leave it, and the check would pass for the wrong reason.
    const std::string settled =
        "for _ in \\$(seq 100); do ip -6 addr show tentative | grep -q . || break; sleep 0.05; "
        "done; ";
    // Root's shell tries to take the launcher's rules away first, and only those.
    const std::string unrule =
        "while ip rule del pref 1; do :; done; while ip -6 rule del pref 1; do :; done; ";
    const fs::path scratch = tmp / "scratch";
    fs::create_directory(scratch);
    // Gives each run its own file, so outputs cannot mix, and puts it in the background.
    const auto into = [&](const char* name) { return " > " + (scratch / name).string() + " & "; };
    // The final `wait` holds the script, and with it the network, until the four background runs
    // are done.
    const std::string script = as_nobody + connect + words(outside) + into("machine") +  //
                               as_nobody + launcher + " -- \"" + connect + words(kFarHost) + "\"" +
                               into("closed") +  //
                               as_nobody + launcher + " --allow-network -- \"" + settled + connect +
                               words(kFarHost) + words(inside) + "\"" + into("nobody") +  //
                               launcher + " --allow-network -- \"" + unrule + settled + connect +
                               words(inside) + "\"" + into("root") + "wait";
    // The networks, mounts and processes live in namespaces of their own, so the host's setup is
    // left alone. --kill-child takes down what is inside if unshare itself dies.
    auto child =
        start("/usr/bin/unshare",
              {"--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/sh",
               (fixtures / "own_network.sh").string(), scratch.string(), "/bin/sh", "-c", script});
    const Outcome o = finish(child);
    // A plain `wait` gives 0 whatever the background runs returned, so this code says nothing
    // about them; their files are checked below.
    ASSERT_EQ(o.code, 0) << o.err;

    // The servers answer on every address they should, seen from the machine itself.
    EXPECT_EQ(read_file(scratch / "machine"), from_outside) << "this machine's own servers";
    std::string far_answers;
    std::string far_refused;
    for (const std::string& host : kFarHost) {
        far_answers += host + " far\n";
        far_refused += host + " refused\n";
    }
    EXPECT_EQ(read_file(scratch / "closed"), far_refused) << "without the network: " << o.err;
    // The far hosts come first because the command lists them before the machine's own addresses.
    EXPECT_EQ(read_file(scratch / "nobody"), far_answers + kept_out) << "nobody: " << o.err;
    // Root was not asked about the far hosts, so just the refusals are expected.
    EXPECT_EQ(read_file(scratch / "root"), kept_out) << "root: " << o.err;
}

TEST_F(LinuxSandboxRun, ADescriptorLeftOpenByTheCallerDoesNotReachTheShell) {
    // The caller leaves descriptor 9 open across exec; a plain shell could write through it.
    const std::string leak = "exec 9>\"$F\"; exec \"$@\"";
    // Opening F for writing empties it each time, so the text from the first run is gone before
    // the second starts.
    const std::map<std::string, std::string> env{{"F", path("out/leak")}};
    // The control run: a plain shell in the launcher's place does write through the descriptor.
    Outcome plain = [&] {
        auto child = start("/bin/sh", {"-c", leak, "sh", "/bin/sh", "-c", "echo leaked >&9"}, env);
        return finish(child);
    }();
    ASSERT_EQ(read_file(tmp / "out/leak"), "leaked\n") << plain.err;

    // The word `sh` after the script becomes `$0`, and what follows becomes "$@", which the
    // leaking shell then executes in its own place with descriptor 9 still open.
    auto child = start(
        "/bin/sh",
        {"-c", leak, "sh", TOVREL_SANDBOX_EXE, "--cwd", path("work"), "--", "echo leaked >&9"},
        env);
    const Outcome confined = finish(child);
    // With descriptor 9 closed the redirection itself fails, and that is the shell's last command.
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
    // The second case works inside the runtime folder, so it sees the real contents. The last one
    // lists the parent: the private folder's name is visible there although its contents are not.
    std::vector<Case> cases = {
        {path("work"), path("run"), ""},
        {path("run/work"), path("run"), "bus\nwork\n"},
        {path("work"), (tmp / own).string(), ""},
        {path("work"), path("tmp"), "tovrel-" + std::to_string(::getuid()) + "\n"},
    };
    std::error_code ec;
    // is_empty() gives false on error as well, so the error code has to be checked too. An empty
    // folder is left out, since an empty listing of it would prove nothing.
    if (!fs::is_empty("/tmp/.X11-unix", ec) && !ec)
        cases.push_back({path("work"), "/tmp/.X11-unix", ""});
    for (const Case& c : cases) {
        // Read access is granted to the whole temporary tree and to /tmp, so an empty listing
        // cannot come from a missing grant.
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

TEST_F(LinuxSandboxRun, NamedSocketsOutsideTheGrantsCannotBeReached) {
    // A listening socket in /tmp (here also the parent of the working folder) and in the user's
    // runtime folder, which the environment no longer names; one in the working folder answers.
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    std::error_code ec;
    // Remembers whether the folder was made here, so that the cleanup does not remove one that was
    // there before.
    const bool made_runtime = fs::create_directories(runtime, ec);
    const std::string in_runtime =
        runtime + "/tovrel-sandbox-test-" + std::to_string(::getpid()) + ".sock";
    // The flag says whether the shell should reach the socket. The first lies beside the working
    // folder, the second in it.
    std::vector<std::pair<std::string, bool>> sockets = {{path("peer.sock"), false},
                                                         {path("work/own.sock"), true}};
    // A user without a runtime folder (a system account) cannot make one.
    if (::access(runtime.c_str(), W_OK) == 0) sockets.push_back({in_runtime, false});
    // Prints "ready" once the last socket is listening, so the client cannot come too early. The
    // number of sockets is written into the script.
    std::string listen =
        "const net = require('net'); let n = 0; for (const p of process.argv.slice(1)) "
        "net.createServer(c => c.end('hi')).listen(p, () => { if (++n === " +
        std::to_string(sockets.size()) + ") console.log('ready'); });";
    // With `-e` there is no script file in the argument list, so the socket paths begin at index
    // 1, where the script slices.
    std::vector<std::string> args{"-e", listen};
    for (const auto& [socket, reachable] : sockets) args.push_back(socket);
    auto server = start("/usr/bin/node", args);
    auto server_out = server.take_stdout();
    ASSERT_EQ(first_line(*server_out), "ready");

    // Handles one socket after the other, so the answers come in the order of `sockets` and can be
    // compared as one text.
    std::string connect =
        "const net = require('net'); (async () => { for (const p of "
        "process.argv.slice(1)) await new Promise(done => net.connect(p)"
        ".on('data', d => { console.log(String(d)); done(); })"
        ".on('error', e => { console.log(e.code); done(); })); })();";
    std::string command = "node -e \"" + connect + "\"";
    std::string expected;
    for (const auto& [socket, reachable] : sockets) {
        command += " '" + socket + "'";
        // ENOENT and not a permission error: inside, the socket's name does not exist at all.
        expected += reachable ? "hi\n" : "ENOENT\n";
    }
    // The launcher has to hide the runtime folder even when the variable that usually names it is
    // absent.
    auto environment = process::current_environment();
    process::remove_env_var(environment, "XDG_RUNTIME_DIR", false);
    // Granting the whole file tree read-only shows the machine's files, but /tmp stays the
    // shell's own and the runtime folder stays empty.
    std::vector<Outcome> outcomes;
    for (const bool whole_tree : {false, true}) {
        process::SpawnRequest request;
        request.program = TOVREL_SANDBOX_EXE;
        // The arguments are put together so that `--read` comes before `--`; after it the words
        // would count as the command.
        request.args = {"--cwd", path("work")};
        if (whole_tree) request.args.insert(request.args.end(), {"--read", "/"});
        request.args.insert(request.args.end(), {"--", command});
        request.env = environment;
        request.stdin_mode = process::Stdio::Null;
        request.stdout_mode = process::Stdio::Pipe;
        request.stderr_mode = process::Stdio::Pipe;
        auto launcher = process::Child::spawn(request);
        ASSERT_TRUE(launcher);
        // Outcomes are kept and judged after the cleanup, so a wrong result does not leave the
        // server or its socket behind.
        outcomes.push_back(finish(*launcher));
    }
    (void)server.kill();
    (void)server.wait();
    fs::remove(in_runtime, ec);
    // Removes the folder only if it is empty; otherwise the error code takes the failure and
    // nothing is thrown.
    if (made_runtime) fs::remove(runtime, ec);
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, expected);
    }
}

TEST_F(LinuxSandboxRun, ASessionBusStartedForTheCallerIsOutOfReach) {
    const std::string ask =
        "dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply "
        "/org/freedesktop/DBus org.freedesktop.DBus.GetId";
    // Shows that the question gets an answer from a session bus when no sandbox is in between.
    const Outcome outside = [&] {
        auto child = start("/usr/bin/dbus-run-session", {"--", "/bin/sh", "-c", ask});
        return finish(child);
    }();
    ASSERT_EQ(outside.code, 0) << outside.err;
    // Tried with and without the network, because the two give the shell different network setups
    // and a bus may be reachable over more than a file path.
    for (const bool network : {false, true}) {
        std::vector<std::string> args{"--", TOVREL_SANDBOX_EXE, "--cwd", path("work")};
        if (network) args.push_back("--allow-network");
        // A reply would be printed before "answered", so the exact match on "refused" below also
        // fails if any of it got through.
        args.insert(args.end(), {"--", ask + " && echo answered || echo refused"});
        auto child = start("/usr/bin/dbus-run-session", args);
        const Outcome o = finish(child);
        if (network && !user_mode_network()) {
            EXPECT_TRUE(o.err.starts_with(kNoNetwork)) << o.err;
        } else {
            EXPECT_EQ(o.out, "refused\n") << "network " << network << ": " << o.err;
        }
    }
}

TEST_F(LinuxSandboxRun, OutsideProcessesCannotBeNamedSignalledOrThrottled) {
    // A process of the same user, which a plain shell could signal, slow down or inspect.
    auto outside = start("/bin/sleep", {"60"});
    const std::string pid = std::to_string(outside.id());
    // The last probe shows that `kill` works inside, so the refused signal is not a missing tool.
    const std::vector<Probe> probes = {
        {"see it in /proc", "test -e /proc/$P", false},
        {"signal it", "kill -CONT $P", false},
        {"limit its CPU time", "prlimit --pid $P --cpu=1", false},
        {"lower its priority", "renice -n 7 -p $P", false},
        {"pin it to a CPU", "taskset -p 1 $P", false},
        {"open a pidfd on it", "perl -e 'exit(syscall(434, $ARGV[0] + 0, 0) < 0)' $P", false},
        {"signal itself", "kill -CONT $$", true},
    };
    const Outcome o =
        run_sandbox({"--cwd", path("work"), "--", probe_script(probes)}, {{"P", pid}});
    // Both files must be read before the kill, because they disappear with the process.
    const std::string limits = read_file(fs::path("/proc") / pid / "limits");
    const std::string stat = read_file(fs::path("/proc") / pid / "stat");
    (void)outside.kill();
    (void)outside.wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, probe_expectation(probes));
    EXPECT_NE(limits.find("Max cpu time              unlimited"), std::string::npos) << limits;
    // The nice value is the 19th field of the status line; the command may hold spaces.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) fields >> field;
    // A renice that got through would have left 7.
    EXPECT_EQ(field, "0") << stat;
}

TEST_F(LinuxSandboxRun, WhatTheShellStartedEndsWithTheShellOrTheLauncher) {
    // A background job holds the launcher's standard output: the pipe ends only when it is gone.
    {
        // In this first run the shell ends by itself right after the echo, with its job still
        // sleeping.
        auto child =
            start(TOVREL_SANDBOX_EXE, {"--cwd", path("work"), "--", "sleep 60 & echo started"});
        auto out = child.take_stdout();
        EXPECT_EQ(first_line(*out), "started");
        const auto status = child.wait_for(std::chrono::seconds(30));
        ASSERT_TRUE(status && *status);
        // The code is the shell's own; ending the leftover job must not change it.
        EXPECT_EQ((*status)->code, 0);
        EXPECT_TRUE(ends_within(out->native_handle(), std::chrono::seconds(10)))
            << "the background job outlived the shell";
    }
    {
        // In this second run `wait` keeps the shell alive, so the launcher is the one that goes
        // first.
        auto child = start(TOVREL_SANDBOX_EXE,
                           {"--cwd", path("work"), "--", "sleep 60 & echo started; wait"});
        auto out = child.take_stdout();
        EXPECT_EQ(first_line(*out), "started");
        // SIGKILL cannot be caught, so the launcher has no chance to clean up and the end of its
        // children has to be arranged beforehand.
        ASSERT_EQ(::kill(child.id(), SIGKILL), 0);
        (void)child.wait();
        EXPECT_TRUE(ends_within(out->native_handle(), std::chrono::seconds(10)))
            << "the shell's job outlived the launcher";
    }
}

TEST_F(LinuxSandboxRun, AnInterruptForTheLauncherReachesTheShell) {
    // The shell has a session of its own, so the launcher passes the terminal's interrupt on.
    auto child =
        start(TOVREL_SANDBOX_EXE, {"--cwd", path("work"), "--", "sleep 60 & echo started; wait"});
    auto out = child.take_stdout();
    // The line proves that the shell is running; an interrupt sent earlier could hit the launcher
    // before there is a shell to pass it to.
    ASSERT_EQ(first_line(*out), "started");
    ASSERT_EQ(::kill(child.id(), SIGINT), 0);
    const auto status = child.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status && *status);
    // SIGINT is 2, so the expected code is 130.
    EXPECT_EQ((*status)->code, 128 + SIGINT);
}

TEST_F(LinuxSandboxRun, TheShellCannotTypeIntoTheCallersTerminal) {
    // The launcher runs with a pseudo-terminal as its controlling terminal and standard streams,
    // as when started from an interactive shell.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied at once, because ptsname() returns a buffer that it may reuse. The strings the child
    // needs are built before the fork, leaving it mostly system calls.
    const std::string slave = ::ptsname(master);
    const std::string work = path("work");
    const std::string push =
        "perl -e 'my $c = \"x\"; print ioctl(STDIN, 0x5412, $c) ? \"typed\\n\" : \"refused\\n\"'";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // setsid() has to come first: only a session leader without a controlling terminal can take
    // one. The codes 126 and 127 keep a failed terminal setup apart from a failed exec.
    if (pid == 0) {
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
        // Puts the terminal on descriptors 0, 1 and 2, so the launcher's input is the terminal the
        // script tries to type into.
        for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
        ::execl(TOVREL_SANDBOX_EXE, TOVREL_SANDBOX_EXE, "--cwd", work.c_str(), "--", push.c_str(),
                nullptr);
        ::_exit(127);
    }
    std::string seen;
    char buffer[256];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Half a minute of silence ends the loop, so a launcher that hangs without output does not
        // keep it waiting for more.
        if (::poll(&p, 1, 30000) <= 0) break;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // When the last user of the terminal closes it, Linux gives an error on the master side
        // and not a plain end, so both count as finished.
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(seen.find("refused"), std::string::npos) << seen;
    // Checked besides "refused", since one word being there does not rule out the other.
    EXPECT_EQ(seen.find("typed"), std::string::npos) << seen;
}

TEST_F(LinuxSandboxRun, TerminalInputRequestsAreRefusedOnAnyDescriptor) {
    // On a pipe a terminal request is simply not understood; refused, it never reaches a
    // terminal either, whichever the shell holds.
    const std::string ask =
        "perl -e 'my $c = \"x\"; ioctl(STDIN, hex($ARGV[0]), $c); print \"$!\\n\"'";
    const Outcome plain = [&] {
        auto child = start("/bin/sh", {"-c", ask + " 5412"});
        return finish(child);
    }();
    // The baseline without the launcher: a pipe gives a different error, so the message below can
    // only come from the refusal.
    ASSERT_EQ(plain.out, "Inappropriate ioctl for device\n") << plain.err;
    // The third value has the same low 32 bits as the first. The kernel takes the request as 32
    // bits, so a check on the full 64-bit argument would let it by.
    for (const char* request : {"5412", "541C", "100005412"}) {
        const Outcome o = run_sandbox({"--cwd", path("work"), "--", ask + " " + request});
        EXPECT_EQ(o.out, "Operation not permitted\n") << request << ": " << o.err;
    }
}

TEST_F(LinuxSandboxRun, TwoRunsAtOnceInOneFolderBothSucceed) {
    // Each run waits for the other on a named pipe, so they can only finish together.
    ASSERT_EQ(::mkfifo(path("work/ab").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("work/ba").c_str(), 0600), 0);
    // Opening a named pipe blocks until the other side opens it too. The first run writes `ab` and
    // then reads `ba`, the second does the reverse, so they meet at both pipes; if one run had to
    // wait for the other to end, neither would finish.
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
    // A shell killed by a signal is reported as 128 plus its number, so signal 9 gives 137 and
    // signal 15 gives 143.
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 7", 7}, {"true", 0}, {"kill -9 $$", 128 + 9}, {"kill -15 $$", 128 + 15}};
    for (const auto& [command, code] : cases) {
        const Outcome o = run_sandbox({"--cwd", path("work"), "--", command});
        EXPECT_EQ(o.code, code) << command << ": " << o.err;
        // The launcher adds no line of its own when the command fails or is killed.
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(LinuxSandboxRun, InteractiveModeRunsWhatArrivesOnStandardInput) {
    // The input is closed after the last line, but the shell ends by `exit 4` before that matters,
    // so the code shows that the lines were run in order.
    const Outcome o = run_sandbox({"--cwd", path("work"), "--interactive"}, {},
                                  "echo typed > inside\ncat inside\nexit 4\n");
    EXPECT_EQ(o.code, 4) << o.err;
    EXPECT_EQ(o.out, "typed\n");
}

TEST_F(LinuxSandboxRun, RunTimeErrorsExitOneWithTheirLine) {
    // This folder was never made, so the launcher stops while reading its permissions. The number
    // in the message is the error code in hex, 2 for a missing entry.
    const Outcome missing = run_sandbox({"--cwd", path("gone"), "--", "true"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err,
              "tovrel-sandbox: could not read the folder's permissions: No such file or "
              "directory (0x00000002)\n");

    write_file(tmp / "file", "");
    // A plain file gets past the permission step and fails later, when the shell is started in it.
    // Error 20 is printed as 0x14.
    const Outcome file = run_sandbox({"--cwd", path("file"), "--", "true"});
    EXPECT_EQ(file.code, 1);
    EXPECT_EQ(file.err,
              "tovrel-sandbox: could not start the sandboxed shell: Not a directory "
              "(0x00000014)\n");
}

TEST_F(LinuxSandboxRun, WithoutLandlockNothingRuns) {
    // The two errors a kernel gives when it lacks Landlock or has it switched off.
    for (const auto& abi : {std::expected<int, int>(std::unexpected(ENOSYS)),
                            std::expected<int, int>(std::unexpected(EOPNOTSUPP))}) {
        // Runs the launcher's code inside the test and not as a program, because the answer about
        // Landlock has to be replaced.
        LinuxSandbox port({.landlock_abi = [&] { return abi; }});
        std::ostringstream err;
        const std::vector<std::string> args = {"--cwd", path("work"), "--", "echo ran > marker"};
        EXPECT_EQ(launch(args, port, err), 1u);
        EXPECT_TRUE(err.str().starts_with(
            "tovrel-sandbox: could not confine the shell: Landlock is not available: "))
            << err.str();
        // The exit code alone would not show that the command was skipped; the missing file does.
        EXPECT_FALSE(fs::exists(tmp / "work/marker"));
    }
}

TEST_F(LinuxSandboxRun, LandlockBelowTheNeededVersionIsRefusedAndAboveItRuns) {
    // From version 3 on Landlock refuses truncation by path too; below it, truncating a file
    // would rest on the mounts alone. The network has a namespace of its own, so abstract
    // sockets do not depend on the version.
    struct Case {
        int abi;
        bool network;
        std::string refusal;
    };
    // An empty refusal means the command should run. Versions 1 and 2 lie below the limit, 3 is
    // exactly on it and 5 above it.
    const std::vector<Case> cases = {
        {1, false,
         "Landlock ABI 1 cannot refuse truncating files outside the grants; 3 or later is needed"},
        {2, false,
         "Landlock ABI 2 cannot refuse truncating files outside the grants; 3 or later is needed"},
        {3, false, ""},
        {5, false, ""},
        {3, true, ""},
    };
    for (const Case& c : cases) {
        LinuxSandbox port({.landlock_abi = [&c] { return std::expected<int, int>(c.abi); }});
        std::ostringstream err;
        // A marker from an earlier case would hide that this one did not run, or make a refusal
        // look like a run. Removing a missing file is no error.
        fs::remove(tmp / "work/marker");
        std::vector<std::string> args = {"--cwd", path("work"), "--", "echo ran > marker"};
        // Goes to the front, since behind `--` it would be taken as a second command word.
        if (c.network) args.insert(args.begin(), "--allow-network");
        const std::uint32_t code = launch(args, port, err);
        // Tested before the version outcome: where no network can be built, the case with version
        // 3 is refused for that reason although the version is high enough.
        if (c.network && !user_mode_network()) {
            EXPECT_EQ(code, 1u) << c.abi;
            EXPECT_TRUE(err.str().starts_with(kNoNetwork)) << err.str();
        } else if (!c.refusal.empty()) {
            EXPECT_EQ(code, 1u) << c.abi;
            EXPECT_EQ(err.str(),
                      "tovrel-sandbox: could not confine the shell: " + c.refusal + "\n");
            EXPECT_FALSE(fs::exists(tmp / "work/marker")) << c.abi;
        } else {
            EXPECT_EQ(code, 0u) << c.abi << ": " << err.str();
            EXPECT_EQ(read_file(tmp / "work/marker"), "ran\n") << c.abi;
        }
    }
}

}  // namespace
}  // namespace tovrel::sandbox
