#pragma once
// The desktop's light or dark choice as GTK applications see it: the GTK_THEME variable, then
// the user's GTK 3 settings file (prefer-dark, or a theme whose name ends in "-dark").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/theme.hpp"

namespace tovrel::platform::linux_os {

/// The rule, apart from where its inputs come from: `gtk_theme` is the variable's value, and
/// `settings_ini` the text of "gtk-3.0/settings.ini". Light whenever neither says dark.
bool gtk_prefers_dark(const std::optional<std::string>& gtk_theme,
                      const std::optional<std::string>& settings_ini);

class GtkTheme final : public ThemePort {
  public:
    /// `config_home` holds "gtk-3.0/settings.ini" (the user's XDG configuration folder).
    explicit GtkTheme(std::optional<std::filesystem::path> config_home);
    bool prefers_dark() const override;

  private:
    std::optional<std::filesystem::path> config_home_;
};

}  // namespace tovrel::platform::linux_os
