/*
 * Settles light or dark in gtk_prefers_dark from two optional texts alone, while
 * GtkTheme::prefers_dark collects those texts from the environment and the user's settings file.
 * Both are read anew on each call, so a changed file counts the next time. A missing or unreadable
 * input simply does not say dark.
 */
#include "platform/linux/gtk_theme.hpp"

#include <glib.h>

#include <cstdlib>

#include "base/fs.hpp"

namespace tovrel::platform::linux_os {

namespace {

bool dark_theme_name(std::string_view name) {
    // The length test comes first because size() - 5 would wrap around for a shorter name and make
    // substr throw. "Adwaita-Dark" matches, since ASCII case is ignored; plain "dark" does not.
    return name.size() >= 5 &&
           g_ascii_strcasecmp(std::string(name.substr(name.size() - 5)).c_str(), "-dark") == 0;
}

}  // namespace

bool gtk_prefers_dark(const std::optional<std::string>& gtk_theme,
                      const std::optional<std::string>& settings_ini) {
    // GTK_THEME is "Name" or "Name:variant", and wins over the settings file.
    if (gtk_theme && !gtk_theme->empty()) {
        const auto colon = gtk_theme->find(':');
        // Without a colon the count is npos, which takes the whole text as the name.
        const std::string_view name = std::string_view(*gtk_theme).substr(0, colon);
        const std::string_view variant = colon == std::string::npos
                                             ? std::string_view()
                                             : std::string_view(*gtk_theme).substr(colon + 1);
        // A variable that is set ends the search even when it says light: "Adwaita" gives false
        // whatever the file holds.
        return variant == "dark" || dark_theme_name(name);
    }
    if (!settings_ini) return false;
    GKeyFile* file = g_key_file_new();
    bool dark = false;
    if (g_key_file_load_from_data(file, settings_ini->data(), settings_ini->size(), G_KEY_FILE_NONE,
                                  nullptr)) {
        GError* error = nullptr;
        const gboolean prefer =
            g_key_file_get_boolean(file, "Settings", "gtk-application-prefer-dark-theme", &error);
        if (error == nullptr && prefer) {
            dark = true;
        } else {
            // GTK also writes the flag as 1 or 0, which GKeyFile's boolean reader refuses.
            g_clear_error(&error);
            gchar* raw = g_key_file_get_value(file, "Settings", "gtk-application-prefer-dark-theme",
                                              nullptr);
            if (raw != nullptr) {
                dark = g_strcmp0(g_strstrip(raw), "1") == 0;
                g_free(raw);
            }
        }
        g_clear_error(&error);
        // A flag that is off or absent does not settle it; the theme's name can still say dark.
        if (!dark) {
            gchar* name = g_key_file_get_string(file, "Settings", "gtk-theme-name", nullptr);
            if (name != nullptr) {
                dark = dark_theme_name(g_strstrip(name));
                g_free(name);
            }
        }
    }
    g_key_file_free(file);
    return dark;
}

GtkTheme::GtkTheme(std::optional<std::filesystem::path> config_home)
    : config_home_(std::move(config_home)) {}

bool GtkTheme::prefers_dark() const {
    std::optional<std::string> variable;
    if (const char* value = std::getenv("GTK_THEME")) variable = value;
    std::optional<std::string> ini;
    if (config_home_) {
        if (auto text = fs::read_file(*config_home_ / "gtk-3.0" / "settings.ini")) {
            ini = std::move(*text);
        }
    }
    return gtk_prefers_dark(variable, ini);
}

}  // namespace tovrel::platform::linux_os
