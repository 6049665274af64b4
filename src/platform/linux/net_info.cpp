/*
 * Finds which interfaces carry a default IPv4 route and which addresses each interface has. For
 * routes, the table's text is reduced to names, which are then turned into indexes. For adapters,
 * the flat entry list, where one interface can appear several times, is folded into one record per
 * name.
 */
#include "platform/linux/net_info.hpp"

#include <net/if.h>

#include <algorithm>
#include <sstream>

#include "base/fs.hpp"
#include "platform/linux/interface_list.hpp"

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
        // A blank or one-word line fails the second read and is skipped.
        if (!(fields >> name >> destination)) continue;
        // The destination is the address in hexadecimal, as the kernel holds it.
        if (destination == "00000000" &&
            std::find(names.begin(), names.end(), name) == names.end()) {
            // Two default routes through eth0 give the name once, at the place of the first.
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
        // Index 0 means no interface has that name, for instance because it went away after the
        // table was read. It is left out, so the result can be empty without being an error.
        if (const unsigned index = ::if_nametoindex(name.c_str()); index != 0)
            indexes.push_back(index);
    }
    return indexes;
}

std::expected<std::vector<NetAdapter>, std::string> LinuxNetInfo::adapters() const {
    auto entries = interface_entries();
    if (!entries) return std::unexpected("getifaddrs failed: " + entries.error());
    std::vector<NetAdapter> adapters;
    // The returned reference holds only until the next call, since emplace_back may move the
    // elements.
    const auto adapter_named = [&](const std::string& name) -> NetAdapter& {
        for (auto& a : adapters)
            if (a.name == name) return a;
        NetAdapter fresh;
        fresh.name = name;
        fresh.index = ::if_nametoindex(name.c_str());
        return adapters.emplace_back(std::move(fresh));
    };
    for (const auto& entry : *entries) {
        // Runs before the entry's kind is checked, so an interface with only IPv6 addresses is
        // still listed, with no ipv4 entries.
        NetAdapter& adapter = adapter_named(entry.name);
        if (entry.ip && entry.ip->family == IpAddress::Family::V4) {
            Ipv4Address address{};
            std::copy_n(entry.ip->bytes.begin(), 4, address.begin());
            adapter.ipv4.push_back(address);
        } else if (entry.hardware && !adapter.hardware) {
            // The first hardware address found for a name is kept.
            adapter.hardware = entry.hardware;
        }
    }
    return adapters;
}

}  // namespace tovrel::platform::linux_os
