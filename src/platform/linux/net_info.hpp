#pragma once
// The network facts of this machine: default routes from the kernel's IPv4 routing table
// (/proc/net/route) and the adapters as getifaddrs lists them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_info.hpp"

namespace tovrel::platform::linux_os {

/// The interface names of the routes whose destination is 0.0.0.0, in table order, from the
/// text of /proc/net/route. Malformed lines are passed over.
std::vector<std::string> default_route_names(std::string_view route_table);

class LinuxNetInfo final : public NetInfoPort {
  public:
    explicit LinuxNetInfo(std::filesystem::path route_table = "/proc/net/route");
    std::expected<std::vector<std::uint32_t>, std::string> default_route_interfaces()
        const override;
    std::expected<std::vector<NetAdapter>, std::string> adapters() const override;

  private:
    std::filesystem::path route_table_;
};

}  // namespace tovrel::platform::linux_os
