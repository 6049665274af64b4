/*
 * Works out the free part of a monitor from plain numbers. `strut_of` brings either form of a
 * window's reservation into one `Strut`; `work_area` turns each strut into up to four bands, cuts
 * them to the monitor, drops those that do not bear on it and moves the monitor's edges inward
 * past the rest. `published_work_area` starts from a finished rectangle instead and only cuts it.
 * Sums run in 64 bits and are narrowed when the result is built.
 */
#include "platform/x11/geometry.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tovrel::platform::x11 {
namespace {

enum class Edge : std::uint8_t { Left, Right, Top, Bottom };

/// A reserved band, half-open on both axes, in root coordinates.
struct Band {
    Edge edge;
    std::int64_t x0, x1, y0, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool contains(const Band& b) const {
        return x0 <= b.x0 && b.x1 <= x1 && y0 <= b.y0 && b.y1 <= y1;
    }
    // Compares the place only and leaves the edge out, so bands from different edges that cover
    // the same pixels count as equal.
    friend bool operator==(const Band& a, const Band& b) {
        return a.x0 == b.x0 && a.x1 == b.x1 && a.y0 == b.y0 && a.y1 == b.y1;
    }
};

// A band that misses `to` comes out with an end at or before its start, which `empty` reports;
// callers must check that before using the result.
Band clip(Band b, const Band& to) {
    b.x0 = std::max(b.x0, to.x0);
    b.x1 = std::min(b.x1, to.x1);
    b.y0 = std::max(b.y0, to.y0);
    b.y1 = std::min(b.y1, to.y1);
    return b;
}

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<Strut> strut_of(std::span<const std::uint32_t> partial,
                              std::span<const std::uint32_t> plain) {
    Strut s{};
    if (partial.size() >= 12) {
        std::copy_n(partial.begin(), 12, s.begin());
    } else if (plain.size() >= 4) {
        std::copy_n(plain.begin(), 4, s.begin());
        // The starts keep their zero and each end becomes the largest value, so the band runs
        // along the whole edge until it is clipped to a monitor.
        for (std::size_t i = 4; i < 12; i += 2) {
            s[i + 1] = std::numeric_limits<std::uint32_t>::max();
        }
    } else {
        return std::nullopt;
    }
    return s;
}

ScreenRect work_area(ScreenRect monitor, std::span<const Strut> struts, std::int64_t root_width,
                     std::int64_t root_height) {
    const Band m{Edge::Left, monitor.left, std::int64_t{monitor.left} + monitor.width, monitor.top,
                 std::int64_t{monitor.top} + monitor.height};
    if (m.empty()) return monitor;
    // The spans' ends are inclusive; an end before its start reserves nothing.
    std::vector<Band> bands;
    for (const Strut& s : struts) {
        // Widened so that the ends can take their + 1: the open end 4294967295 from `strut_of`
        // becomes 4294967296, where 32 bits would wrap to 0 and empty the band.
        const std::int64_t w[4] = {s[0], s[1], s[2], s[3]};
        const Band all[4] = {
            {Edge::Left, 0, w[0], s[4], std::int64_t{s[5]} + 1},
            {Edge::Right, root_width - w[1], root_width, s[6], std::int64_t{s[7]} + 1},
            {Edge::Top, s[8], std::int64_t{s[9]} + 1, 0, w[2]},
            {Edge::Bottom, s[10], std::int64_t{s[11]} + 1, root_height - w[3], root_height},
        };
        for (std::size_t i = 0; i < 4; ++i) {
            if (w[i] == 0) continue;
            const Band b = clip(all[i], m);
            if (b.empty()) continue;
            // Take two 1920-wide monitors side by side and a 60-pixel dock at the left of the
            // second: its left width is 1980. On the second monitor the band is cut to 1920..1980
            // and kept; on the first it is cut to 0..1920, the full width, and is dropped here.
            const bool across = b.edge == Edge::Left || b.edge == Edge::Right
                                    ? b.x0 == m.x0 && b.x1 == m.x1
                                    : b.y0 == m.y0 && b.y1 == m.y1;
            if (!across) bands.push_back(b);
        }
    }
    std::int64_t left = m.x0, right = m.x1, top = m.y0, bottom = m.y1;
    // Equal bands do not cover each other, or two docks with the same band would cancel out and
    // reserve nothing. The edges take the furthest band and not the sum: left bands ending at 40
    // and 60 give a left edge of 60.
    for (const Band& b : bands) {
        // Inside another band, on this monitor: that dock already keeps windows off this place.
        const bool covered = std::ranges::any_of(
            bands, [&](const Band& other) { return other.contains(b) && !(other == b); });
        if (covered) continue;
        switch (b.edge) {
            case Edge::Left:
                left = std::max(left, b.x1);
                break;
            case Edge::Right:
                right = std::min(right, b.x0);
                break;
            case Edge::Top:
                top = std::max(top, b.y1);
                break;
            case Edge::Bottom:
                bottom = std::min(bottom, b.y0);
                break;
        }
    }
    if (right <= left || bottom <= top) return monitor;
    return {clamp32(left), clamp32(top), clamp32(right - left), clamp32(bottom - top)};
}

std::optional<ScreenRect> published_work_area(std::span<const std::uint32_t> areas,
                                              std::optional<std::uint32_t> current_desktop,
                                              ScreenRect monitor) {
    const std::uint64_t desktop = current_desktop.value_or(0);
    // Counts whole groups of four, so 8 numbers serve desktops 0 and 1 and desktop 2 gets none.
    // This must come before `subspan`, which may not reach past the end.
    if (areas.size() / 4 <= desktop) return std::nullopt;
    const auto a = areas.subspan(static_cast<std::size_t>(desktop) * 4, 4);
    const std::int64_t x0 = std::max<std::int64_t>(a[0], monitor.left);
    const std::int64_t y0 = std::max<std::int64_t>(a[1], monitor.top);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{a[0]} + a[2],
                                                   std::int64_t{monitor.left} + monitor.width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{a[1]} + a[3],
                                                   std::int64_t{monitor.top} + monitor.height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return ScreenRect{clamp32(x0), clamp32(y0), clamp32(x1 - x0), clamp32(y1 - y0)};
}

std::optional<std::size_t> primary_index(std::span<const MonitorInfo> monitors) {
    if (monitors.empty()) return std::nullopt;
    const auto it = std::ranges::find_if(monitors, [](const MonitorInfo& m) { return m.primary; });
    return it != monitors.end() ? static_cast<std::size_t>(it - monitors.begin()) : 0;
}

ScreenRect primary_bounds(std::span<const MonitorInfo> monitors, ScreenRect root) {
    const auto i = primary_index(monitors);
    return i ? monitors[*i].bounds : root;
}

}  // namespace tovrel::platform::x11
