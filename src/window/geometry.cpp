// Where the side panel goes: the docked frame, the off-screen test for a saved floating frame,
// and the frame beside the pebble. Pure arithmetic in logical pixels.

#include <algorithm>
#include <cmath>

#include "window/internal.hpp"

namespace tovrel::window {

namespace {

// Turns monitor and frame rectangles into window positions, keeping no state between calls.
// Monitor areas are first divided by their own scale, and the placement functions then work in
// those units. Docking and opening beside the pebble settle the size before the position, because
// the right or bottom alignment is derived from it.
constexpr double kMinDockedWidth = 320;

// NaN, infinity, zero and negative scales become 1.0, so the divisions that use the result stay
// defined.
double valid_scale(double scale) {
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

}  // namespace

std::uint32_t scale_to_permille(double scale) {
    const double permille = std::round(scale * 1000);  // halves away from zero
    // A scale of 1.25 gives 1250, while 0.1 gives 100 and is raised to 250.
    return static_cast<std::uint32_t>(std::clamp(permille, 250.0, 16000.0));
}

MonitorWorkArea logical_work_area(const framework::Monitor& monitor) {
    const double scale = valid_scale(monitor.scale_factor);
    return {monitor.work_area.position.x / scale, monitor.work_area.position.y / scale,
            monitor.work_area.size.width / scale, monitor.work_area.size.height / scale, scale};
}

LogicalFrame docked_frame(SidepanelMode mode, double docked_width, const MonitorWorkArea& area,
                          FrameInsets insets) {
    // Keeps the upper bound from falling below the lower one, which std::clamp requires; a
    // 300-pixel area still yields a width of 320.
    const double widest = std::max(kMinDockedWidth, area.width - insets.horizontal);
    const double width = std::clamp(docked_width, kMinDockedWidth, widest);
    double x = area.x;
    if (mode == SidepanelMode::DockedRight) {
        // The width excludes the window's frame, so the insets come off too: a 1920-wide area at
        // 0, width 420 and insets of 16 give 1484.
        const double right = area.x + area.width - width - insets.horizontal;
        x = std::isnan(right) ? area.x : std::max(area.x, right);
    }
    return {x, area.y, width, area.height - insets.vertical};
}

bool frame_on_screen(const LogicalFrame& frame, const std::vector<MonitorWorkArea>& areas) {
    return std::any_of(areas.begin(), areas.end(), [&](const MonitorWorkArea& m) {
        // Negative when the two lie apart. A frame at x 1850 on an area ending at 1920 has 70
        // across and fails; overlaps with several areas are not added up.
        const double across =
            std::min(frame.x + frame.width, m.x + m.width) - std::max(frame.x, m.x);
        const double down =
            std::min(frame.y + frame.height, m.y + m.height) - std::max(frame.y, m.y);
        return across >= 120 && down >= 40;
    });
}

LogicalPoint recentred_position(const LogicalFrame& frame, const MonitorWorkArea& area) {
    const double x = area.x + (area.width - frame.width) * 0.5;
    const double y = area.y + (area.height - frame.height) * 0.5;
    // A frame larger than the area would start before its origin, so it is pinned there and
    // overflows right or down instead.
    return {std::isnan(x) ? area.x : std::max(area.x, x),
            std::isnan(y) ? area.y : std::max(area.y, y)};
}

std::optional<LogicalPoint> offscreen_recentre(const LogicalFrame& frame,
                                               const std::vector<MonitorWorkArea>& areas,
                                               const MonitorWorkArea& area) {
    if (areas.empty() || frame_on_screen(frame, areas)) return std::nullopt;
    return recentred_position(frame, area);
}

LogicalFrame place_floating_beside_pebble(const SidepanelState& state,
                                          const LogicalFrame& pebble_box,
                                          const MonitorWorkArea& area) {
    const double base_width =
        state.width >= 320 ? state.width : (state.docked_width >= 320 ? state.docked_width : 420);
    const double widest = std::max(area.width - 24, 320.0);
    const double tallest = std::max(std::min(0.82 * area.height, area.height - 24), 400.0);
    const double width = std::min({widest, std::max(base_width, 320.0), 520.0});
    const double height = std::min({state.height >= 400 ? state.height : 680, tallest, 760.0});

    const double min_x = area.x + 12;
    // On an area too small for the frame and both 12-pixel margins, the range collapses to min_x,
    // keeping the clamp below valid.
    const double max_x = std::max(min_x, area.x + area.width - width - 12);
    const double min_y = area.y + 12;
    const double max_y = std::max(min_y, area.y + area.height - height - 12);

    // The frame opens away from the nearer screen edge, flush with the pebble.
    const bool right_half = pebble_box.x + pebble_box.width / 2 >= area.x + area.width / 2;
    const bool lower_half = pebble_box.y + pebble_box.height / 2 >= area.y + area.height / 2;
    // With a 64-wide pebble at x 1800 and a width of 420, the right edges meet at 1864 and x
    // becomes 1444.
    double x = right_half ? pebble_box.x + pebble_box.width - width : pebble_box.x;
    double y = lower_half ? pebble_box.y + pebble_box.height - height : pebble_box.y;
    x = std::clamp(x, min_x, max_x);
    y = std::clamp(y, min_y, max_y);
    return {std::round(x), std::round(y), std::round(width), std::round(height)};
}

}  // namespace tovrel::window
