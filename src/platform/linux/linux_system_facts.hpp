#pragma once
#include "platform/system_facts.hpp"

namespace tovrel::platform::linux {

/// The facts of this machine: XDG folders stand in for the Windows known folders.
class LinuxSystemFacts : public SystemFacts {
  public:
    /// `$XDG_CONFIG_HOME` when set to an absolute path, else `$HOME/.config`.
    std::optional<std::filesystem::path> roaming_app_data() const override;
    std::expected<std::filesystem::path, std::error_code> current_dir() const override;
    std::filesystem::path temp_dir() const override;
    std::optional<std::string> env_var(std::string_view name) const override;
};

}  // namespace tovrel::platform::linux
