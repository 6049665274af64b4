#include "platform/linux/linux_system_facts.hpp"

#include <cstdlib>
#include <string>

namespace tovrel::platform::linux {

std::optional<std::filesystem::path> LinuxSystemFacts::roaming_app_data() const {
    // The XDG rules ignore relative values: they would depend on the current directory.
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    if (auto home = env_var("HOME"); home && !home->empty() && home->front() == '/') {
        return std::filesystem::path(*home) / ".config";
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::error_code> LinuxSystemFacts::current_dir() const {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec);
    return dir;
}

std::filesystem::path LinuxSystemFacts::temp_dir() const {
    if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') return *tmp;
    return "/tmp";
}

std::optional<std::string> LinuxSystemFacts::env_var(std::string_view name) const {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace tovrel::platform::linux
