/*
 * Copies the system's linked list of interfaces into entries that own their data, so nothing
 * returned points into the list, which is freed before the return. ip_of does the address
 * conversion on its own, for any socket address a caller has.
 */
#include "platform/linux/interface_list.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstring>

namespace tovrel::platform::linux_os {

std::optional<IpAddress> ip_of(const sockaddr* socket_address) {
    // getifaddrs leaves the address null for an interface without one, so this must precede the
    // look at the family.
    if (socket_address == nullptr) return std::nullopt;
    IpAddress address;
    if (socket_address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(socket_address);
        address.family = IpAddress::Family::V4;
        std::memcpy(address.bytes.data(), &in->sin_addr, 4);  // network order: a.b.c.d
    } else if (socket_address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(socket_address);
        address.family = IpAddress::Family::V6;
        // Only the sixteen address bytes are taken; the scope id of a link-local address is left
        // behind.
        std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
        return std::nullopt;
    }
    return address;
}

std::expected<std::vector<InterfaceEntry>, std::string> interface_entries() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        // Added before the address is looked at, so an interface with three addresses gives three
        // entries of the same name, and one without an address still gives one.
        InterfaceEntry& out = entries.emplace_back();
        out.name = entry->ifa_name;
        out.ip = ip_of(entry->ifa_addr);
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            if (ll->sll_halen >= 6) {
                HardwareAddress hardware{};
                std::memcpy(hardware.data(), ll->sll_addr, 6);
                out.hardware = hardware;
            }
        }
    }
    ::freeifaddrs(list);
    return entries;
}

}  // namespace tovrel::platform::linux_os
