#pragma once
// The kernel's list of network interfaces and their addresses (getifaddrs), walked in one place
// for the tray's adapters and for the machine's own addresses.

#include <sys/socket.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_info.hpp"
#include "platform/system_facts.hpp"

namespace tovrel::platform::linux_os {

/// One entry of the list: an interface's name with one of its addresses, IPv4 or IPv6, or its
/// link-layer address (the first six bytes, when it has that many), or neither.
struct InterfaceEntry {
    std::string name;
    std::optional<IpAddress> ip;
    std::optional<HardwareAddress> hardware;
};

/// The entries in the order the kernel lists them; the error is the system's sentence.
std::expected<std::vector<InterfaceEntry>, std::string> interface_entries();

/// An IPv4 or IPv6 socket address as the ports' address; none for other families.
std::optional<IpAddress> ip_of(const sockaddr* socket_address);

}  // namespace tovrel::platform::linux_os
