// The tabs' connection proxy listens on a loopback port that every local user can reach; it
// serves this user's processes only, so another user cannot borrow the program's connections.

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "framework/gtk/connection_proxy.hpp"
#include "support/child_process.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::framework::gtk {
namespace {

using namespace std::chrono_literals;

// Asks the proxy for a tunnel from a Node.js client, run as `prefix` says, while this thread
// runs the proxy's main context; what the client saw: the answer's status line, or "closed".
std::string tunnel_through(std::uint16_t proxy, std::uint16_t upstream,
                           const std::vector<std::string>& prefix) {
    testing::TempDir dir;
    const auto out = dir / "seen";
    const std::string script = fmt::format(
        "const s = require('net').connect({0}, '127.0.0.1', () => s.write("
        "'CONNECT 127.0.0.1:{1} HTTP/1.1\\r\\nHost: 127.0.0.1:{1}\\r\\n\\r\\n'));"
        "let got = '';"
        "s.on('data', (d) => {{ got += d; if (got.includes('\\r\\n\\r\\n')) {{"
        "  process.stdout.write(got.split('\\r\\n')[0]); process.exit(0); }} }});"
        "s.on('error', () => {{}});"
        "s.on('close', () => {{ process.stdout.write('closed'); process.exit(0); }});",
        proxy, upstream);
    std::string command = "exec";
    for (const auto& word : prefix) command += " " + word;
    command += " node -e \"$0\" > \"$1\"";
    const pid_t child = testing::spawn_child(
        "/bin/sh", {{"-c", command, script, out.string()}, {}, std::filesystem::path("/")});
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            (void)::waitpid(child, &status, 0);
            return "no answer";
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(2ms);
    }
    return testing::read_file(out);
}

TEST(ConnectionProxy, ServesThisUsersProcessesAndNoOtherUsers) {
    auto proxy =
        ConnectionProxy::start([](const platform::IpAddress&, std::uint16_t) { return true; });
    ASSERT_TRUE(proxy) << proxy.error();
    const auto port = static_cast<std::uint16_t>(std::stoi((*proxy)->uri().substr(17)));
    testing::LoopbackSocket upstream(testing::LoopbackSocket::Mode::Listening);
    ASSERT_NE(upstream.port, 0);

    EXPECT_EQ(tunnel_through(port, upstream.port, {}), "HTTP/1.1 200 Connection established");
    if (::getuid() != 0) GTEST_SKIP() << "running as another user needs root";
    EXPECT_EQ(tunnel_through(port, upstream.port,
                             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
              "closed");
}

}  // namespace
}  // namespace tovrel::framework::gtk
