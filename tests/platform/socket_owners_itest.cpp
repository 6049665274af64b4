// The kernel's own answer about real sockets: one this test process listens on, and one a
// process of another group listens on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/process.hpp"
#include "platform/linux/linux_socket_owners.hpp"
#include "support/loopback_socket.hpp"
#include "support/node_server.hpp"

namespace tovrel::platform {
namespace {

// Held for as long as the case needs its port.
struct Listener : testing::LoopbackSocket {
    Listener() : LoopbackSocket(Mode::Listening) {
        if (port == 0) ADD_FAILURE() << "no listening socket";
    }
};

TEST(LinuxSocketOwners, TellsTheGroupThatHoldsARealListener) {
    const linux_os::LinuxSocketOwners owners;
    const std::int64_t own_group = ::getpgrp();
    std::uint16_t free_port = 0;
    {
        Listener own;
        EXPECT_TRUE(port_held_by_group(owners, own.port, own_group));
        free_port = own.port;
    }
    const auto nobody = port_held_by_group(owners, free_port, own_group);
    ASSERT_FALSE(nobody);
    EXPECT_NE(nobody.error().find("nothing listens"), std::string::npos) << nobody.error();

    // A process leading a group of its own listens on both stacks' loopback.
    process::SpawnRequest request;
    request.program = "/usr/bin/node";
    request.args = {"-e",
                    "const s=require('net').createServer();s.listen(0,'::',()=>{"
                    "process.stdout.write(s.address().port+'\\n')});"
                    "process.stdin.on('end',()=>process.exit(0));process.stdin.resume();"};
    request.stdin_mode = process::Stdio::Pipe;
    request.stdout_mode = process::Stdio::Pipe;
    request.own_process_group = true;
    auto child = process::Child::spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    auto out = child->take_stdout();
    const auto port = static_cast<std::uint16_t>(std::stoi(testing::read_first_line(*out)));
    const auto stranger = port_held_by_group(owners, port, own_group);
    ASSERT_FALSE(stranger);
    EXPECT_NE(stranger.error().find("another process"), std::string::npos) << stranger.error();
    EXPECT_TRUE(port_held_by_group(owners, port, child->id()));
    (void)child->kill();
    (void)child->wait();
}

}  // namespace
}  // namespace tovrel::platform
