// The network side of this machine's facts, kept apart from the folder and process facts.
#include <limits.h>
#include <netdb.h>
#include <unistd.h>

#include <optional>

#include "platform/linux/interface_list.hpp"
#include "platform/linux/linux_system_facts.hpp"

namespace tovrel::platform::linux_os {

std::expected<std::vector<IpAddress>, std::string> LinuxSystemFacts::interface_addresses() const {
    auto entries = interface_entries();
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<IpAddress> addresses;
    for (const auto& entry : *entries) {
        // Link-layer entries and interfaces without an address carry no `ip` and drop out here. An
        // address found on two interfaces is listed twice.
        if (entry.ip) addresses.push_back(*entry.ip);
    }
    return addresses;
}

std::expected<std::vector<IpAddress>, std::string> LinuxSystemFacts::addresses_of(
    const std::string& host) const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With the type left open, getaddrinfo would list each address once for every socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // The failure is getaddrinfo's own code and not errno, so its text comes from gai_strerror.
    // The list exists only on success, and nothing is freed on this path.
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
    // One byte less than the buffer is offered, and the buffer starts as zeros, so even a name cut
    // short ends in a null.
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
        // With XDG_DATA_HOME "data", HOME "/home/u" and the identifier "app", this gives
        // /home/u/.local/share/app. The folder is only named, not created.
        return std::filesystem::path(*home) / ".local" / "share" / std::string(identifier);
    }
    return std::unexpected("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

}  // namespace tovrel::platform::linux_os
