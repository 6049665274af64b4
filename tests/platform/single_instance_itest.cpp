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

#include "base/log.hpp"
#include "lib/lib.hpp"
#include "platform/linux/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::platform::linux_os {
namespace {

using tovrel::testing::TempDir;
using namespace std::chrono_literals;

class Launches {
  public:
    std::function<void(LaunchRequest)> sink() {
        return [this](LaunchRequest launch) {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(launch));
            cv_.notify_all();
        };
    }
    std::vector<LaunchRequest> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 30s, [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<LaunchRequest> now() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<LaunchRequest> got_;
};

TEST(SingleInstance, LaterProgramsHandTheirArgumentsOverInOrderAndExitZero) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "work");
    Launches launches;
    LinuxSingleInstance first(SingleInstanceOptions{
        .own = LaunchRequest{{"first"}, "/"}, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
    ASSERT_EQ(first.claim(std::string(lib::kSingleInstanceName), launches.sink()),
              InstanceRole::Primary);

    const std::string exe = TOVREL_DESKTOP_EXE;
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", tmp.path().string()},
                                                 {"XDG_CONFIG_HOME", (tmp / "cfg").string()}};
    const std::vector<std::vector<std::string>> arg_lists{
        {"tovrel://hub/install/a", "--use-installed-version", "two words", ""}, {"second"}};
    for (const auto& args : arg_lists) {
        const pid_t pid = tovrel::testing::spawn_child(exe, {args, env, tmp / "work"});
        EXPECT_EQ(tovrel::testing::wait_child(pid), 0);
    }

    const auto got = launches.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        std::vector<std::string> expected{exe};
        expected.insert(expected.end(), arg_lists[i].begin(), arg_lists[i].end());
        EXPECT_EQ(got[i].args, expected);
        EXPECT_EQ(got[i].cwd, (tmp / "work").string());
    }
}

TEST(SingleInstance, PeersOfAnotherUserAreRefusedBothWays) {
    TempDir tmp;
    log::ScopedCapture capture;
    const uid_t other = ::getuid() + 1;
    const LaunchRequest launch{{"tovrel-desktop", "tovrel://x"}, "/"};
    {
        Launches launches;
        LinuxSingleInstance listener({.own = launch, .runtime_dir = tmp.path(), .peer_uid = other});
        ASSERT_EQ(listener.claim("app", launches.sink()), InstanceRole::Primary);
        LinuxSingleInstance later(
            {.own = launch, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
        auto role = later.claim("app", launches.sink());
        ASSERT_FALSE(role);
        EXPECT_EQ(role.error(), "the running instance did not take the launch");
        EXPECT_TRUE(launches.now().empty());
        // The listener logs on its own thread; on a loaded machine the later launch can give
        // up before that line is written.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!capture.contains("Refused a launch request from another user") &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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
        EXPECT_EQ(role.error(), "the single-instance socket belongs to another user");
        EXPECT_TRUE(launches.now().empty());
    }
}

TEST(SingleInstance, ASocketLeftByADeadProcessIsTakenOver) {
    TempDir tmp;
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (tmp / "app.sock").string();
        std::strcpy(addr.sun_path, path.c_str());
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
    EXPECT_EQ(later.claim("app", {}), InstanceRole::Secondary);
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
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (tmp / "app.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const unsigned char huge_count[4] = {0xff, 0xff, 0xff, 0x7f};
        ASSERT_EQ(::write(fd, huge_count, 4), 4);
        char ack = 0;
        EXPECT_EQ(::read(fd, &ack, 1), 0);  // closed without an answer
        ::close(fd);
    }
    EXPECT_TRUE(capture.contains("Refused a malformed launch request error=too many arguments"));
    LinuxSingleInstance later(
        {.own = LaunchRequest{{"b"}, "/"}, .runtime_dir = tmp.path(), .peer_uid = std::nullopt});
    EXPECT_EQ(later.claim("app", {}), InstanceRole::Secondary);
    EXPECT_EQ(launches.wait_for(1).size(), 1u);
}

TEST(PrivateRuntimeDir, FallsBackToAPrivateFolderUnderTheTemporaryFolder) {
    TempDir tmp;
    const char* old_xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved_xdg =
        old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);

    const auto expected = tmp / ("tovrel-" + std::to_string(::getuid()));
    auto dir = private_runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, expected);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(expected.c_str(), 0755);  // someone opened it up: it is no longer trusted
    EXPECT_FALSE(private_runtime_dir());

    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(private_runtime_dir(), std::filesystem::path("/run/user/4242"));

    ::unsetenv("TMPDIR");
    if (saved_xdg) {
        ::setenv("XDG_RUNTIME_DIR", saved_xdg->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace tovrel::platform::linux_os
