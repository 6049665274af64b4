// Where the pebble, its radial menu and its stash tab go on a work area, and the text that tells
// the page which form it has. Pure arithmetic in logical pixels.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

// The disc is drawn 56 wide inside the 80-wide window; the page measures from its corner.
constexpr double kPebbleWindow = 80;
// Taken off a centre to get the window's corner: a pebble centred at x 500 has its window at 460.
constexpr double kPebbleHalf = kPebbleWindow / 2;
// Kept free between a window and the edges of the work area. Stash tabs, and a menu opened from a
// stashed side, sit flush with their side edge instead.
constexpr double kEdgeGap = 4;
constexpr double kRadialWindow = 440;
constexpr double kStashWidth = 48;
constexpr double kStashHeight = 68;
// Keeps the stash tab this far from the top and bottom of the work area.
constexpr double kStashBand = 24;
// The widest a window may be, divided by the scale, to count as the pebble or its tab.
constexpr double kPebbleSized = 96;
constexpr double kDockReach = 96;

struct ModeWord {
    PebbleMode mode;
    std::string_view word;
};
// A mode without a row here reads as "off". The words go into a script inside quotes without
// escaping, so they must stay free of quotes and backslashes.
constexpr ModeWord kModeWords[] = {
    {PebbleMode::Off, "off"},
    {PebbleMode::Pebble, "pebble"},
    {PebbleMode::Radial, "radial"},
    {PebbleMode::RadialStashedLeft, "radial-stashed-left"},
    {PebbleMode::RadialStashedRight, "radial-stashed-right"},
    {PebbleMode::StashedLeft, "stashed-left"},
    {PebbleMode::StashedRight, "stashed-right"},
};

// The raised upper bound matters because std::clamp is undefined when low exceeds high. In an area
// 60 wide at x 0 the pebble's bounds are 4 and -24, and the result is 4.
double clamp_low_first(double value, double low, double high) {
    // The upper bound never falls below the lower one: a work area narrower than the window
    // keeps the window at its near edge.
    return std::clamp(value, low, std::max(low, high));
}

}  // namespace

std::string_view pebble_mode_word(PebbleMode mode) {
    for (const auto& entry : kModeWords) {
        if (entry.mode == mode) return entry.word;
    }
    return "off";
}

// One decimal for the page's script. A tiny negative such as -0.04 would print as "-0.0", so its
// sign is dropped.
std::string pebble_number_text(double value) {
    std::string text = fmt::format("{:.1f}", value);
    if (text == "-0.0") text = "0.0";
    return text;
}

// Builds an object literal and wraps it in a script that sets a page attribute and fires an event.
// The attribute only says "false" for Off and "true" otherwise; the exact form travels in the
// event's detail. Doubled braces are fmt's escape for a literal one.
std::string pebble_mode_script(PebbleMode mode, const std::optional<PebbleModeDetail>& detail) {
    const std::string_view word = pebble_mode_word(mode);
    std::string detail_text = fmt::format("{{mode:\"{}\"", word);
    if (detail) {
        const auto& d = *detail;
        detail_text += ",pebbleX:" + pebble_number_text(d.pebble_x);
        detail_text += ",pebbleY:" + pebble_number_text(d.pebble_y);
        detail_text += ",viewportWidth:" + pebble_number_text(d.viewport_width);
        detail_text += ",viewportHeight:" + pebble_number_text(d.viewport_height);
        detail_text += ",localCenterX:" + pebble_number_text(d.local_center_x);
        detail_text += ",localCenterY:" + pebble_number_text(d.local_center_y);
        detail_text += d.is_docked_at_nearest_edge ? ",isDockedAtNearestEdge:true"
                                                   : ",isDockedAtNearestEdge:false";
    }
    // An appended string, not a format string, so the brace is single here.
    detail_text += "}";
    return fmt::format(
        "try{{document.documentElement.dataset.tauriPebbleMode=\"{}\";dispatchEvent(new "
        "CustomEvent(\"tovrel:tauri-pebble-mode\",{{detail:{}}}));}}catch(e){{}}",
        mode == PebbleMode::Off ? "false" : "true", detail_text);
}

std::string pebble_mode_off_script() {
    return pebble_mode_script(PebbleMode::Off, std::nullopt);
}

void set_pebble_mode_attr(const framework::WebviewWindow& window, PebbleMode mode,
                          const std::optional<PebbleModeDetail>& detail) {
    (void)window.eval(pebble_mode_script(mode, detail));
}

// The bounds are tested before the cast, because converting an out-of-range double to an integer
// is undefined. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int32_t saturate_round(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r <= std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (r >= std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(r);
}

PebbleGeometry pebble_geometry_at(LogicalPoint centre, double scale) {
    return {saturate_round(scale * centre.x), saturate_round(scale * centre.y),
            saturate_round(centre.x), saturate_round(centre.y)};
}

// On a 1920 by 1040 area at the origin the corner stays within 4 to 1836 across and 4 to 956 down.
// A centre at (1910, 500) wants corner (1870, 460) and gets (1836, 460).
LogicalPoint pebble_top_left(const MonitorWorkArea& area, std::optional<LogicalPoint> centre) {
    const double min_x = area.x + kEdgeGap;
    const double max_x = area.x + area.width - kPebbleWindow - kEdgeGap;
    const double min_y = area.y + kEdgeGap;
    const double max_y = area.y + area.height - kPebbleWindow - kEdgeGap;
    if (!centre) {
        // The first pebble ever, with no cursor to follow: near the top-right corner.
        const double x = area.x + area.width - 104;
        // With no centre, only x is clamped; y is a fixed 48 below the top. A 1920-wide area at x
        // 0 gives x 1816, which leaves 24 free beside the window.
        return {std::round(clamp_low_first(x, min_x, max_x)), std::round(area.y + 48)};
    }
    return {std::round(clamp_low_first(centre->x - kPebbleHalf, min_x, max_x)),
            std::round(clamp_low_first(centre->y - kPebbleHalf, min_y, max_y))};
}

// A stashed side puts the menu flush with that edge whatever the centre's x is; y follows the
// centre either way. On a 1920-wide area at x 0 the right-stashed menu starts at 1480, while an
// unstashed one goes no further than 1476.
LogicalPoint radial_menu_position(LogicalPoint centre, const MonitorWorkArea& area,
                                  StashSide stash) {
    double x = 0;
    if (stash == StashSide::Left) {
        x = area.x;
    } else if (stash == StashSide::Right) {
        x = std::max(area.x, area.x + area.width - kRadialWindow);
    } else {
        x = clamp_low_first(centre.x - kRadialWindow / 2, area.x + kEdgeGap,
                            area.x + area.width - kRadialWindow - kEdgeGap);
    }
    const double y = clamp_low_first(centre.y - kRadialWindow / 2, area.y + kEdgeGap,
                                     area.y + area.height - kRadialWindow - kEdgeGap);
    return {std::round(x), std::round(y)};
}

// Takes only the height of the centre, as the side fixes x. With centre y 500 the tab's top is
// 466; on a 1040-high area at y 0 it stays between 24 and 948.
LogicalPoint stash_tab_position(double centre_y, const MonitorWorkArea& area, bool left) {
    const double y = clamp_low_first(centre_y - kStashHeight / 2, area.y + kStashBand,
                                     area.y + area.height - kStashHeight - kStashBand);
    const double x = left ? area.x : std::max(area.x, area.x + area.width - kStashWidth);
    return {std::round(x), std::round(y)};
}

// Goes from a window rectangle in physical pixels back to a logical centre, or gives none when it
// cannot be a pebble or tab. A 120 by 120 window at (300, 150) and scale 1.5 measures 80 logical
// pixels and has its centre at (240, 140).
std::optional<LogicalPoint> pebble_logical_center(std::int32_t left, std::int32_t top,
                                                  std::uint32_t width, std::uint32_t height,
                                                  double scale) {
    // Windows parks minimized windows near -32000, which is no position to keep.
    if (width == 0 || height == 0 || left < -29999 || top < -29999) return std::nullopt;
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    if (width / s > kPebbleSized || height / s > kPebbleSized) return std::nullopt;
    const LogicalPoint c{(width / 2.0 + left) / s, (height / 2.0 + top) / s};
    // Checked again after scaling: a corner at -29000 passes the first test, but at scale 1 its
    // centre is still far off any screen.
    if (c.x <= -15000 || c.y <= -15000) return std::nullopt;
    return c;
}

// Tells whether the pebble has left the strip beside the panel's docking edge. Exactly 96 from the
// edge still counts as at the dock; on a 1920-wide area at x 0, a right dock is left once the
// centre is below 1824.
bool pebble_away_from_dock(double centre_x, double area_x, double area_width,
                           SidepanelMode applied) {
    switch (applied) {
        case SidepanelMode::Floating:
            return true;
        case SidepanelMode::DockedLeft:
            return centre_x > area_x + kDockReach;
        case SidepanelMode::DockedRight:
            return centre_x < area_x + area_width - kDockReach;
    }
    return true;
}

StashSide docked_side(SidepanelMode applied) {
    switch (applied) {
        case SidepanelMode::Floating:
            return StashSide::NoSide;
        case SidepanelMode::DockedLeft:
            return StashSide::Left;
        case SidepanelMode::DockedRight:
            return StashSide::Right;
    }
    // Reached only by a value outside the enumerators, which is taken as docked right.
    return StashSide::Right;
}

}  // namespace tovrel::window
