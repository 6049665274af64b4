#pragma once
// Who holds a listening TCP port. The relay's port number comes from the relay itself, and any
// local process may listen on a loopback port first: before the program hands its page bridge,
// its session secret or a signed request to whoever answers there, it asks whether the socket
// that listens there belongs to the sidecar's own processes.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "platform/system_facts.hpp"

namespace tovrel::platform {

/// A TCP socket in the listening state, as the kernel's tables show it.
struct ListeningSocket {
    IpAddress address;
    std::uint16_t port = 0;
    /// The kernel's identity of the socket, shared by every descriptor that refers to it.
    std::uint64_t inode = 0;
    bool operator==(const ListeningSocket&) const = default;
};

class SocketOwnersPort {
  public:
    virtual ~SocketOwnersPort() = default;
    /// Every listening TCP socket, IPv4 and IPv6, on `port`.
    virtual std::expected<std::vector<ListeningSocket>, std::string> listening_on(
        std::uint16_t port) const = 0;
    /// The sockets the processes of the process group `group` hold descriptors of.
    virtual std::expected<std::set<std::uint64_t>, std::string> group_sockets(
        std::int64_t group) const = 0;
};

/// Whether a connection to 127.0.0.1 on `port` reaches a process of `group`: every socket that
/// listens on a loopback or unspecified address of that port is held by the group, and there is
/// at least one. The error says why not, in a sentence for the log.
std::expected<void, std::string> port_held_by_group(const SocketOwnersPort& owners,
                                                    std::uint16_t port, std::int64_t group);

}  // namespace tovrel::platform
