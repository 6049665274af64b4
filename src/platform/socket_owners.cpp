#include "platform/socket_owners.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrel::platform {

namespace {

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

// Addresses a connection to 127.0.0.1 may land on: the loopback network, the unspecified
// address, and their IPv4-mapped and IPv6 forms (a dual-stack socket on :: takes IPv4 too).
bool reachable_from_loopback(const IpAddress& a) {
    if (a.family == IpAddress::Family::V4) return a.bytes[0] == 127 || all_zero(a.bytes.data(), 4);
    const bool mapped = all_zero(a.bytes.data(), 10) && a.bytes[10] == 0xff && a.bytes[11] == 0xff;
    if (mapped) return a.bytes[12] == 127 || all_zero(a.bytes.data() + 12, 4);
    const bool loopback6 = all_zero(a.bytes.data(), 15) && a.bytes[15] == 1;
    return loopback6 || all_zero(a.bytes.data(), 16);
}

}  // namespace

std::expected<void, std::string> port_held_by_group(const SocketOwnersPort& owners,
                                                    std::uint16_t port, std::int64_t group) {
    if (group <= 0) return std::unexpected("the sidecar is not running");
    auto listening = owners.listening_on(port);
    if (!listening) return std::unexpected(listening.error());
    std::vector<ListeningSocket> local;
    for (const auto& s : *listening) {
        if (s.port == port && reachable_from_loopback(s.address)) local.push_back(s);
    }
    // Without this check, an empty list would pass the loop below as held.
    if (local.empty()) return std::unexpected(fmt::format("nothing listens on port {}", port));
    auto held = owners.group_sockets(group);
    if (!held) return std::unexpected(held.error());
    // One foreign socket is enough to refuse, even when the group holds another on the same port.
    for (const auto& s : local) {
        if (!held->contains(s.inode)) {
            return std::unexpected(fmt::format(
                "the socket listening on port {} belongs to another process than the sidecar",
                port));
        }
    }
    return {};
}

}  // namespace tovrel::platform
