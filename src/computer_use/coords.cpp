/*
 * Converts points between three scales: screenshot pixels, real screen pixels and the 0 to 65535
 * range of absolute mouse input. move_mouse_to runs the whole path: it measures the screen,
 * derives the screenshot size from it, maps the point to the screen, scales it to the absolute
 * range and sends one move event. Points are clamped on the way, so a caller who wants an error
 * for a point outside has to run check_coordinates first.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "computer_use/input.hpp"
#include "computer_use/screenshot.hpp"

namespace tovrel::computer_use {

namespace {

// To a signed 32-bit integer: the nearest bound outside the range, 0 for NaN.
std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(v);
}

// A very thin side may round to 0, which becomes 1 so that the image keeps at least one pixel each
// way. The cap catches a side that would come out above the limit.
std::uint32_t scaled_side(std::uint32_t side, double factor) {
    double r = std::round(static_cast<double>(side) * factor);
    r = std::max(r, 0.0);
    r = std::min(r, 4294967295.0);
    const auto whole = static_cast<std::uint32_t>(r);
    if (whole == 0) return 1;
    return std::min(whole, kMaxScreenshotSide);
}

// Rounding can land one past the end: 3 on a side of 4 scaled to 2 gives 1.5, rounds to 2 and is
// clamped to 1. The caller rules out a zero from.
std::int32_t scale_axis(std::int32_t v, std::uint32_t from, std::uint32_t to) {
    const auto scaled =
        saturate(std::round(static_cast<double>(to) * v / static_cast<double>(from)));
    return std::clamp(scaled, 0, static_cast<std::int32_t>(to) - 1);
}

std::int32_t absolute_axis(std::int32_t v, std::uint32_t size) {
    // A single pixel would make last zero, and the division below needs it to be positive.
    if (size < 2) return 0;
    const auto last = static_cast<std::int32_t>(size - 1);
    const double clamped = std::clamp(v, 0, last);
    // The last pixel gets exactly 65535: on a side of 1920, 1919 gives 65535 and 960 gives 32785.
    return saturate(std::min(std::round(clamped * 65535.0 / last), 65535.0));
}

}  // namespace

Size screenshot_dimensions(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= kMaxScreenshotSide) return {width, height};
    const double factor = static_cast<double>(kMaxScreenshotSide) / longer;
    return {scaled_side(width, factor), scaled_side(height, factor)};
}

Point scale_point(std::int32_t x, std::int32_t y, Size from, Size to) {
    // Zero sides leave before the clamps, whose upper bound would be -1, and before scale_axis
    // divides by them.
    if (from.width == 0 || from.height == 0 || to.width == 0 || to.height == 0) return {0, 0};
    const std::int32_t cx = std::clamp(x, 0, static_cast<std::int32_t>(from.width) - 1);
    const std::int32_t cy = std::clamp(y, 0, static_cast<std::int32_t>(from.height) - 1);
    if (from == to) return {cx, cy};
    return {scale_axis(cx, from.width, to.width), scale_axis(cy, from.height, to.height)};
}

Point to_absolute(std::int32_t x, std::int32_t y, Size screen) {
    return {absolute_axis(x, screen.width), absolute_axis(y, screen.height)};
}

std::expected<void, ComputerUseError> check_coordinates(std::int32_t x, std::int32_t y, Size shot) {
    if (shot.width == 0 || shot.height == 0) {
        return std::unexpected(
            ComputerUseError::display_unavailable("no active primary display detected"));
    }
    // The upper bounds are exclusive: a width of 800 accepts 0 to 799.
    if (x < 0 || y < 0 || static_cast<std::int64_t>(x) >= shot.width ||
        static_cast<std::int64_t>(y) >= shot.height) {
        return std::unexpected(ComputerUseError::out_of_bounds(x, y, shot.width, shot.height));
    }
    return {};
}

std::expected<Size, ComputerUseError> screen_size(platform::ScreenPort& screen) {
    const auto size = screen.primary_size();
    if (size.width <= 0 || size.height <= 0) {
        return std::unexpected(
            ComputerUseError::display_unavailable(screen.unavailable_sentence()));
    }
    return Size{static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
}

std::expected<void, ComputerUseError> move_mouse_to(platform::ScreenPort& screen,
                                                    platform::InputPort& input, std::int32_t x,
                                                    std::int32_t y) {
    const auto size = screen_size(screen);
    if (!size) return std::unexpected(size.error());
    const Point target =
        screenshot_to_screen(x, y, screenshot_dimensions(size->width, size->height), *size);
    const Point absolute = to_absolute(target.x, target.y, *size);
    const InputEvent move = InputEvent::move_to(absolute.x, absolute.y);
    return send_inputs(input, std::span(&move, 1));
}

}  // namespace tovrel::computer_use
