// The network side of this machine's facts, kept apart from the folder and process facts.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/linux/linux_system_facts.hpp"

namespace tovrel::platform::linux_os {

namespace {

// An IPv4 or IPv6 socket address as the ports' address; none for other families.
std::optional<IpAddress> ip_of(const sockaddr* socket_address) {
    if (socket_address == nullptr) return std::nullopt;
    IpAddress address;
    if (socket_address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(socket_address);
        address.family = IpAddress::Family::V4;
        std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (socket_address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(socket_address);
        address.family = IpAddress::Family::V6;
        std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
        return std::nullopt;
    }
    return address;
}

}  // namespace

std::expected<std::vector<IpAddress>, std::string> LinuxSystemFacts::interface_addresses() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::unexpected(std::system_category().message(errno));
    }
    std::vector<IpAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (auto address = ip_of(entry->ifa_addr)) addresses.push_back(*address);
    }
    ::freeifaddrs(list);
    return addresses;
}

std::expected<std::vector<IpAddress>, std::string> LinuxSystemFacts::addresses_of(
    const std::string& host) const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); failed != 0) {
        return std::unexpected(std::string(::gai_strerror(failed)));
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (auto address = ip_of(entry->ai_addr)) addresses.push_back(*address);
    }
    ::freeaddrinfo(list);
    return addresses;
}

std::optional<std::string> LinuxSystemFacts::host_name() const {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
}

std::expected<std::filesystem::path, std::string> LinuxSystemFacts::app_local_data_dir(
    std::string_view identifier) const {
    // As the XDG rules say, a relative value is ignored.
    if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg) / std::string(identifier);
    }
    if (auto home = env_var("HOME"); home && !home->empty() && home->front() == '/') {
        return std::filesystem::path(*home) / ".local" / "share" / std::string(identifier);
    }
    return std::unexpected("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

}  // namespace tovrel::platform::linux_os
