#pragma once
// The power page of the GNOME settings program, started by its absolute path so that no
// program of the same name earlier in PATH can stand in for it.

#include <filesystem>

#include "platform/power_settings.hpp"

namespace tovrel::platform::linux_os {

class GnomePowerSettings final : public PowerSettingsPort {
  public:
    explicit GnomePowerSettings(std::filesystem::path program = "/usr/bin/gnome-control-center");
    /// Starts `program power` detached; an error when the program is not there or cannot run.
    std::expected<void, std::string> open() override;

  private:
    std::filesystem::path program_;
};

}  // namespace tovrel::platform::linux_os
