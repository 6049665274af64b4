#pragma once
// Listening sockets from the kernel's TCP tables (/proc/net/tcp and tcp6) and the sockets a
// process group holds, from the descriptors of its processes (/proc/<pid>/fd).

#include <filesystem>
#include <string_view>

#include "platform/socket_owners.hpp"

namespace tovrel::platform::linux_os {

/// The listening sockets of one table's text; `v6` for tcp6. Lines that do not read are
/// passed over.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool v6);

class LinuxSocketOwners final : public SocketOwnersPort {
  public:
    explicit LinuxSocketOwners(std::filesystem::path proc = "/proc");
    std::expected<std::vector<ListeningSocket>, std::string> listening_on(
        std::uint16_t port) const override;
    std::expected<std::set<std::uint64_t>, std::string> group_sockets(
        std::int64_t group) const override;

  private:
    std::filesystem::path proc_;
};

}  // namespace tovrel::platform::linux_os
