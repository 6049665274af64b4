#include "platform/linux/net_info.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/fs.hpp"

namespace tovrel::platform::linux_os {

std::vector<std::string> default_route_names(std::string_view route_table) {
    std::vector<std::string> names;
    std::istringstream lines{std::string(route_table)};
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string destination;
        if (!(fields >> name >> destination)) continue;
        // The destination is the address in hexadecimal, as the kernel holds it.
        if (destination == "00000000" &&
            std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    return names;
}

LinuxNetInfo::LinuxNetInfo(std::filesystem::path route_table)
    : route_table_(std::move(route_table)) {}

std::expected<std::vector<std::uint32_t>, std::string> LinuxNetInfo::default_route_interfaces()
    const {
    auto text = fs::read_file(route_table_);
    if (!text)
        return std::unexpected("cannot read the routing table: " + fs::error_text(text.error()));
    std::vector<std::uint32_t> indexes;
    for (const auto& name : default_route_names(*text)) {
        if (const unsigned index = ::if_nametoindex(name.c_str()); index != 0)
            indexes.push_back(index);
    }
    return indexes;
}

std::expected<std::vector<NetAdapter>, std::string> LinuxNetInfo::adapters() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::unexpected(std::string("getifaddrs failed: ") + std::strerror(errno));
    std::vector<NetAdapter> adapters;
    const auto adapter_named = [&](const char* name) -> NetAdapter& {
        for (auto& a : adapters)
            if (a.name == name) return a;
        NetAdapter fresh;
        fresh.name = name;
        fresh.index = ::if_nametoindex(name);
        return adapters.emplace_back(std::move(fresh));
    };
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        NetAdapter& adapter = adapter_named(entry->ifa_name);
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            Ipv4Address address{};
            std::memcpy(address.data(), &in->sin_addr.s_addr, 4);  // network order: a.b.c.d
            adapter.ipv4.push_back(address);
        } else if (entry->ifa_addr->sa_family == AF_PACKET && !adapter.hardware) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            if (ll->sll_halen >= 6) {
                HardwareAddress hardware{};
                std::memcpy(hardware.data(), ll->sll_addr, 6);
                adapter.hardware = hardware;
            }
        }
    }
    ::freeifaddrs(list);
    return adapters;
}

}  // namespace tovrel::platform::linux_os
