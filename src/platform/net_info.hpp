#pragma once
// The machine's network adapters and default routes, as raw records. Choosing the address the
// tray shows is the tray's own rule and stays out of the adapters.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;
using HardwareAddress = std::array<std::uint8_t, 6>;

struct NetAdapter {
    std::uint32_t index = 0;
    std::string name;
    /// In the order the system lists them.
    std::vector<Ipv4Address> ipv4;
    /// The first six bytes of the adapter's physical address, when it has one.
    std::optional<HardwareAddress> hardware;
    bool operator==(const NetAdapter&) const = default;
};

class NetInfoPort {
  public:
    virtual ~NetInfoPort() = default;
    /// The interface index of every IPv4 route whose destination is 0.0.0.0, in table order.
    virtual std::expected<std::vector<std::uint32_t>, std::string> default_route_interfaces()
        const = 0;
    /// Every adapter, in the order the system lists them.
    virtual std::expected<std::vector<NetAdapter>, std::string> adapters() const = 0;
};

}  // namespace tovrel::platform
