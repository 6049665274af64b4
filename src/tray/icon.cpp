/*
 * Picks one of four embedded PNG images by index and decodes it with libpng's simplified API into
 * an RGBA buffer with its width and height; a bad index or an undecodable image comes back as an
 * error text.
 */
#include <png.h>

#include <array>

#include "config/embedded.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

std::expected<framework::TrayIcon, std::string> decode_tray_icon(int index) {
    namespace e = config::embedded;
    // The order must match tray_icon_index: connected before idle, light before dark, so 3 is idle
    // dark.
    static const std::array<const std::string_view*, 4> kIcons = {
        &e::tray_icon_connected_light, &e::tray_icon_connected_dark, &e::tray_icon_idle_light,
        &e::tray_icon_idle_dark};
    if (index < 0 || index >= static_cast<int>(kIcons.size()))
        return std::unexpected(std::string("no tray icon with that index"));
    const std::string_view bytes = *kIcons[static_cast<std::size_t>(index)];

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        return std::unexpected(std::string("tray icon does not decode: ") + image.message);
    }
    image.format = PNG_FORMAT_RGBA;
    framework::TrayIcon icon;
    icon.width = image.width;
    icon.height = image.height;
    // PNG_IMAGE_SIZE depends on the format, so the format has to be set first.
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected("tray icon does not decode: " + message);
    }
    return icon;
}

}  // namespace tovrel::tray
