#include "platform/linux/gnome_power_settings.hpp"

#include <glib.h>
#include <unistd.h>

namespace tovrel::platform::linux_os {

GnomePowerSettings::GnomePowerSettings(std::filesystem::path program)
    : program_(std::move(program)) {}

std::expected<void, std::string> GnomePowerSettings::open() {
    if (::access(program_.c_str(), X_OK) != 0) {
        return std::unexpected(program_.string() + " is not installed");
    }
    std::string program = program_.string();
    std::string page = "power";
    gchar* argv[] = {program.data(), page.data(), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so the settings program
    // never lingers as a zombie of ours however long it stays open.
    const auto flags =
        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace tovrel::platform::linux_os
