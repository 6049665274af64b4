#pragma once
// A TCP socket on a free port of 127.0.0.1 that a test holds for its whole run, so no other
// program can take the port: listening (the kernel completes connections to it, nobody
// accepts them) or only bound (every connection to it is refused).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tovrel::testing {

struct LoopbackSocket {
    enum class Mode { Listening, BoundOnly };
    explicit LoopbackSocket(Mode mode) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            (mode == Mode::BoundOnly || ::listen(fd, 8) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~LoopbackSocket() {
        if (fd >= 0) ::close(fd);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd = -1;
    /// 0 when no socket could be had.
    std::uint16_t port = 0;
};

}  // namespace tovrel::testing
