/*
 * Exercises the single-instance claim over real Unix sockets in a temporary folder. One
 * LinuxSingleInstance claims a name and becomes primary; later claimants, made in this process or
 * by running the real desktop program, hand it their launch request and become secondary, or get
 * an error. Launches collects what the primary's sink receives, so the tests can compare it with
 * what was sent. The LaterLaunch fixture adds hostile connections and gathers the exit code and
 * stderr of the spawned program. The primary has to claim before a client connects, because both
 * sides meet only through the socket file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/log.hpp"
#include "lib/lib.hpp"
#include "platform/linux/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::platform::linux_os {
namespace {

using tovrel::testing::TempDir;
using namespace std::chrono_literals;

// Gathers launch requests that arrive on the listener's thread for the test's thread to read. The
// sink keeps a pointer to this object, so the tests declare it before the instance that gets the
// sink, which is then destroyed first.
class Launches {
  public:
    std::function<void(LaunchRequest)> sink() {
        return [this](LaunchRequest launch) {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(launch));
            cv_.notify_all();
        };
    }
    // Returns a copy as soon as n requests are there, or whatever has come after 30 seconds. A
    // timeout is not reported, so callers must check the size themselves.
    std::vector<LaunchRequest> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 30s, [&] { return got_.size() >= n; });
        return got_;
    }
    // Does not wait, so it suits a check that nothing has arrived and a count taken before a new
    // launch.
    std::vector<LaunchRequest> now() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    // Guards got_, which the sink fills on another thread.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<LaunchRequest> got_;
};

// The primary runs in this process and the later launches are real processes, so arguments,
// working folder and exit code all cross a process border.
TEST(SingleInstance, LaterProgramsHandTheirArgumentsOverInOrderAndExitZero) {
    TempDir tmp;
    // The children run here while the primary's own request says "/", so this folder in a received
    // request can only have come from the child.
    std::filesystem::create_directories(tmp / "work");
    Launches launches;
    LinuxSingleInstance first(SingleInstanceOptions{
        .own = LaunchRequest{{"first"}, "/"}, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
    // This must be the name the spawned program claims too, or the two would never meet on one
    // socket.
    ASSERT_EQ(first.claim(std::string(lib::kSingleInstanceName), launches.sink()),
              InstanceRole::Primary);

    const std::string exe = TOVREL_DESKTOP_EXE;
    // XDG_RUNTIME_DIR leads the child to the folder that the primary was given as runtime_dir.
    const std::map<std::string, std::string> env{{"TOVREL_BACKEND", "sim"},
                                                 {"XDG_RUNTIME_DIR", tmp.path().string()},
                                                 {"XDG_CONFIG_HOME", (tmp / "cfg").string()}};
    // The space and the empty string would be split or lost if the arguments travelled as one
    // joined line.
    const std::vector<std::vector<std::string>> arg_lists{
        {"tovrel://hub/install/a", "--use-installed-version", "two words", ""}, {"second"}};
    for (const auto& args : arg_lists) {
        // Each child has exited before the next one starts, which is what makes the order of the
        // requests certain.
        const pid_t pid = tovrel::testing::spawn_child(exe, {args, env, tmp / "work"});
        EXPECT_EQ(tovrel::testing::wait_child(pid), 0);
    }

    const auto got = launches.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The program's own path travels as the first argument, so the second launch has to arrive
        // as {exe, "second"}.
        std::vector<std::string> expected{exe};
        expected.insert(expected.end(), arg_lists[i].begin(), arg_lists[i].end());
        EXPECT_EQ(got[i].args, expected);
        EXPECT_EQ(got[i].cwd, (tmp / "work").string());
    }
}

// One process cannot easily be two users, so peer_uid gives one side at a time a user id that does
// not match: first the listener refuses the launch, then the launch refuses the listener.
TEST(SingleInstance, PeersOfAnotherUserAreRefusedBothWays) {
    TempDir tmp;
    log::ScopedCapture capture;
    const uid_t other = ::getuid() + 1;
    const LaunchRequest launch{{"tovrel-desktop", "tovrel://x"}, "/"};
    {
        // The block ends this listener before the next one claims the same name in the same
        // folder; otherwise that claim would find an instance already running.
        Launches launches;
        LinuxSingleInstance listener({.own = launch, .runtime_dir = tmp.path(), .peer_uid = other});
        ASSERT_EQ(listener.claim("app", launches.sink()), InstanceRole::Primary);
        LinuxSingleInstance later(
            {.own = launch, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
        auto role = later.claim("app", launches.sink());
        ASSERT_FALSE(role);
        // The launching side sees only a closed connection, so its error cannot name the reason;
        // that stands in the listener's log.
        EXPECT_EQ(role.error(),
                  (ClaimError{"a running instance did not take this launch: it closed the "
                              "connection without an answer",
                              true}));
        EXPECT_TRUE(launches.now().empty());
        // The listener logs on its own thread; on a loaded machine the later launch can give
        // up before that line is written.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!capture.contains("Refused a launch request from another user") &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loop also ends when its ten seconds are up, so the text has to be looked for once
        // more.
        EXPECT_TRUE(capture.contains("Refused a launch request from another user"));
    }
    {
        Launches launches;
        LinuxSingleInstance listener(
            {.own = launch, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
        ASSERT_EQ(listener.claim("app", launches.sink()), InstanceRole::Primary);
        LinuxSingleInstance later({.own = launch, .runtime_dir = tmp.path(), .peer_uid = other});
        auto role = later.claim("app", launches.sink());
        ASSERT_FALSE(role);
        // Here the launching side makes the check itself, so the error can name the cause.
        EXPECT_EQ(role.error(), ClaimError{"the single-instance socket belongs to another user"});
        EXPECT_TRUE(launches.now().empty());
    }
}

// A socket file outlives the process that bound it, and binding to an existing path fails with
// EADDRINUSE. The claim therefore has to tell a dead file from a running instance before it can
// become primary.
TEST(SingleInstance, ASocketLeftByADeadProcessIsTakenOver) {
    TempDir tmp;
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The claimed name "app" becomes app.sock in the runtime folder, so the leftover has to
        // carry exactly that name.
        const std::string path = (tmp / "app.sock").string();
        std::strcpy(addr.sun_path, path.c_str());
        // Bound but never put into listening state: the file exists, yet a connect to it is
        // refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // the file stays, nobody listens
    }
    Launches launches;
    LinuxSingleInstance first(
        {.own = LaunchRequest{{"a"}, "/"}, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
    ASSERT_EQ(first.claim("app", launches.sink()), InstanceRole::Primary);
    LinuxSingleInstance later({.own = LaunchRequest{{"b", "c"}, "/x"},
                               .runtime_dir = tmp.path(),
                               .peer_uid = std::nullopt});
    // A secondary only sends, so it can do with an empty sink.
    EXPECT_EQ(later.claim("app", {}), InstanceRole::Secondary);
    // Comparing the whole request shows that the arguments and the folder "/x" come from own, not
    // from the state of this process.
    EXPECT_EQ(launches.wait_for(1).at(0), (LaunchRequest{{"b", "c"}, "/x"}));
}

TEST(SingleInstance, AnOversizedMessageIsRefusedAndTheListenerCarriesOn) {
    TempDir tmp;
    log::ScopedCapture capture;
    Launches launches;
    LinuxSingleInstance first(
        {.own = LaunchRequest{{"a"}, "/"}, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
    ASSERT_EQ(first.claim("app", launches.sink()), InstanceRole::Primary);
    {
        // A raw socket is used because the message below is one that a regular claim would not
        // send.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (tmp / "app.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Read as a little-endian number this is 0x7fffffff, or 2147483647 arguments. No argument
        // follows, so the listener must refuse on the count alone.
        const unsigned char huge_count[4] = {0xff, 0xff, 0xff, 0x7f};
        ASSERT_EQ(::write(fd, huge_count, 4), 4);
        char ack = 0;
        // The read blocks until the other side acts; 0 means the connection was closed, while an
        // answer would give 1.
        EXPECT_EQ(::read(fd, &ack, 1), 0);  // closed without an answer
        ::close(fd);
    }
    EXPECT_TRUE(capture.contains("Refused a malformed launch request error=too many arguments"));
    LinuxSingleInstance later(
        {.own = LaunchRequest{{"b"}, "/"}, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
    EXPECT_EQ(later.claim("app", {}), InstanceRole::Secondary);
    // Exactly one request: the regular launch got through and the refused message never reached
    // the sink.
    EXPECT_EQ(launches.wait_for(1).size(), 1u);
}

// A connection of a hostile process of the same user, made without waiting: none when the
// listener's backlog is full.
std::optional<int> connect_now(const std::filesystem::path& socket) {
    // With SOCK_NONBLOCK a connect to a full backlog fails at once, where a blocking one would
    // wait for room. The caller owns the descriptor it gets and has to close it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return std::nullopt;
}

// The real program launched while a listener of this process runs and hostile connections
// hold it busy.
class LaterLaunch : public ::testing::Test {
  protected:
    // The order of the members matters: they are destroyed in reverse, so first goes before
    // launches, which its sink points to, and the folder goes last.
    TempDir tmp;
    Launches launches;
    // Optional so that a test can end the listener and start another within the same fixture.
    std::optional<LinuxSingleInstance> first;
    std::vector<int> hostile;

    // A failed assertion here returns only from this helper, and the calling test goes on.
    void listen_in(const std::filesystem::path& runtime_dir) {
        first.emplace(SingleInstanceOptions{.own = LaunchRequest{{"first"}, "/"},
                                            .runtime_dir = runtime_dir,
                                            .peer_uid = std::nullopt});
        ASSERT_EQ(first->claim(std::string(lib::kSingleInstanceName), launches.sink()),
                  InstanceRole::Primary);
    }
    // Holds only for a listener started in tmp itself; with an overlong runtime folder the socket
    // lives elsewhere.
    std::filesystem::path socket() const { return tmp / "tovrel-desktop.sock"; }

    struct Outcome {
        int code;
        std::string stderr_text;
    };
    // Runs the program to its end and returns its exit code with all it wrote to stderr. TMPDIR is
    // passed on so that the child's fallback folder also lies under tmp.
    Outcome launch(std::vector<std::string> args, const std::filesystem::path& runtime_dir) {
        const std::map<std::string, std::string> env{{"TOVREL_BACKEND", "sim"},
                                                     {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                                     {"XDG_CONFIG_HOME", (tmp / "cfg").string()},
                                                     {"TMPDIR", tmp.path().string()}};
        const pid_t pid = tovrel::testing::spawn_child(
            TOVREL_DESKTOP_EXE, {std::move(args), env, tmp.path(), tmp / "stderr"});
        const int code = tovrel::testing::wait_child(pid, 20s);
        // Whatever happened, the later launch never ran as an instance of its own.
        const std::string log = tovrel::testing::read_file(tmp / "cfg" / "tovrel" / "desktop.log");
        EXPECT_EQ(log.find("Resolved sidecar config"), std::string::npos) << log;
        return {code, tovrel::testing::read_file(tmp / "stderr")};
    }
    // Runs before the members are destroyed, so the hostile peers are gone by the time the
    // listener ends.
    ~LaterLaunch() override {
        for (const int fd : hostile) ::close(fd);
    }
};

// Compared with rfind(kNotTaken, 0) == 0, which is true only when stderr starts with this text.
constexpr std::string_view kNotTaken = "Not started: a running instance did not take this launch: ";

// A launch that meets a busy listener must either be delivered or end with an error, and never
// start up by itself. The three attacks run one after another on the same fixture.
TEST_F(LaterLaunch, StalledPeersDoNotMakeItASecondInstance) {
    enum class Attack { ThreeSilent, TrickleOnEveryServer, FullBacklog };
    for (const Attack attack :
         {Attack::ThreeSilent, Attack::TrickleOnEveryServer, Attack::FullBacklog}) {
        SCOPED_TRACE(static_cast<int>(attack));
        // The previous round's listener and peers go before the new claim, and hostile is emptied
        // so that its size counts this round's connections only.
        first.reset();
        for (const int fd : hostile) ::close(fd);
        hostile.clear();
        // Requests pile up over the rounds: if one came in the first round, the second has to wait
        // for two.
        const std::size_t before = launches.now().size();
        listen_in(tmp.path());

        std::stop_source stop_trickle;
        std::thread trickler;
        if (attack == Attack::ThreeSilent) {
            for (int i = 0; i < 3; ++i) hostile.push_back(*connect_now(socket()));
        } else if (attack == Attack::TrickleOnEveryServer) {
            // One peer for each server, so none is left free for the launch. A time limit that
            // started anew with each byte would never run out here.
            for (std::size_t i = 0; i < kConcurrentPeers; ++i) {
                hostile.push_back(*connect_now(socket()));
            }
            // One byte every 1.5 s on each: never a whole message.
            trickler = std::thread([fds = hostile, token = stop_trickle.get_token()] {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                while (!token.stop_requested()) {
                    // The listener may already have dropped this peer; MSG_NOSIGNAL keeps the
                    // write from killing the test with SIGPIPE, and the result does not matter.
                    for (const int fd : fds) (void)::send(fd, "\x01", 1, MSG_NOSIGNAL);
                    // The predicate is never true, so this is a sleep that ends after 1.5 s or at
                    // once when a stop is requested.
                    cv.wait_for(lock, token, 1500ms, [] { return false; });
                }
            });
        } else {
            // The first failed connect is taken as a full backlog. The cap of 500 stops the loop
            // if that never happens, and the assertion after it then fails.
            while (hostile.size() < 500) {
                auto fd = connect_now(socket());
                if (!fd) break;
                hostile.push_back(*fd);
            }
            ASSERT_LT(hostile.size(), 500u) << "the backlog never filled";
        }

        const auto outcome = launch({"tovrel://hub/install/p"}, tmp.path());
        // The thread is joined before the assertions, which may return early: destroying a
        // joinable std::thread ends the whole process. It must also be done before the next round
        // closes the descriptors it writes to.
        stop_trickle.request_stop();
        if (trickler.joinable()) trickler.join();
        if (attack == Attack::FullBacklog) {
            // Served once a server is free, or told that it was not: both are sound.
            if (outcome.code != 0) {
                EXPECT_EQ(outcome.code, 1);
                EXPECT_EQ(outcome.stderr_text.rfind(kNotTaken, 0), 0u) << outcome.stderr_text;
            }
        } else {
            // A server is free, or frees itself once the stalled peer's time is up.
            EXPECT_EQ(outcome.code, 0) << outcome.stderr_text;
        }
        // Exit code 0 promises a delivery, so the request must show up in the sink in each round
        // that ends with it.
        if (outcome.code == 0) {
            const auto got = launches.wait_for(before + 1);
            ASSERT_EQ(got.size(), before + 1);
            EXPECT_EQ(got.back().args.back(), "tovrel://hub/install/p");
        }
    }
}

TEST_F(LaterLaunch, ALaunchTooLargeToSendEndsWithASentence) {
    listen_in(tmp.path());
    // Twelve arguments of 100,000 bytes: one argument may not pass 128 KiB.
    const auto outcome =
        launch(std::vector<std::string>(12, std::string(100'000, 'a')), tmp.path());
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.stderr_text.rfind(kNotTaken, 0), 0u) << outcome.stderr_text;
    // Together the arguments make 12 times 100,000, or 1,200,000 bytes, which passes 1,048,576
    // although each one alone is small enough to start the program with.
    EXPECT_NE(outcome.stderr_text.find("more than the 1048576 a running instance accepts.\n"),
              std::string::npos)
        << outcome.stderr_text;
    EXPECT_TRUE(launches.now().empty());
}

TEST_F(LaterLaunch, ARuntimeFolderTooLongForASocketStillGivesOneInstance) {
    // 106 characters: with the socket's name the path passes the 107 bytes a socket path holds.
    const std::string base = tmp.path().string() + "/";
    // Fills the path up to 106 characters: a base of 26 gets 80 letters. The slash and
    // "tovrel-desktop.sock" add 20 more, which makes 126.
    const std::filesystem::path long_dir = base + std::string(106 - base.size(), 'r');
    ASSERT_EQ(long_dir.string().size(), 106u);
    std::filesystem::create_directories(long_dir);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // TMPDIR is set in this process only while the listener claims; the child gets its own through
    // launch.
    listen_in(long_dir);
    ::unsetenv("TMPDIR");

    // The child is given the same long folder and must arrive at the same fallback by itself, or
    // it would become a second primary.
    const auto outcome = launch({"tovrel://hub/install/q"}, long_dir);
    EXPECT_EQ(outcome.code, 0) << outcome.stderr_text;
    const auto got = launches.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args.back(), "tovrel://hub/install/q");
    // The socket lives in the short private folder instead.
    const auto sockets = tmp / ("tovrel-" + std::to_string(::getuid()));
    ASSERT_TRUE(std::filesystem::is_directory(sockets));
    // The listener is still running, so its socket file must be in there.
    EXPECT_FALSE(std::filesystem::is_empty(sockets));
}

TEST(PrivateRuntimeDir, FallsBackToAPrivateFolderUnderTheTemporaryFolder) {
    TempDir tmp;
    const char* old_xdg = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because the pointer from getenv may not survive the changes to the
    // environment below.
    const std::optional<std::string> saved_xdg =
        old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);

    const auto expected = tmp / ("tovrel-" + std::to_string(::getuid()));
    // The folder does not exist yet, so this call has to create it.
    auto dir = private_runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, expected);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(expected.c_str(), 0755);  // someone opened it up: it is no longer trusted
    // A folder with a wider mode is an error; its mode is not quietly set back.
    EXPECT_FALSE(private_runtime_dir());

    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    // The variable wins over TMPDIR, which is still set and whose folder was refused just now.
    EXPECT_EQ(private_runtime_dir(), std::filesystem::path("/run/user/4242"));

    ::unsetenv("TMPDIR");
    // A variable that was not set before is removed again rather than left empty, as later tests
    // share this environment.
    if (saved_xdg) {
        ::setenv("XDG_RUNTIME_DIR", saved_xdg->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace tovrel::platform::linux_os
