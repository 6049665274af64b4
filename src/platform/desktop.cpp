/*
 * Picks the monitor a rectangle belongs to in one pass over the list, by largest overlap, or by
 * distance while no overlap has been found.
 */
#include "platform/desktop.hpp"

#include <algorithm>
#include <climits>

namespace tovrel::platform {

std::optional<MonitorInfo> nearest_monitor(const std::vector<MonitorInfo>& monitors,
                                           ScreenRect rect) {
    // Widened to 64 bits before adding, since a 32-bit left plus width could overflow.
    const std::int64_t left = rect.left, top = rect.top;
    const std::int64_t right = left + rect.width, bottom = top + rect.height;
    const std::int64_t cx = left + rect.width / 2, cy = top + rect.height / 2;
    const MonitorInfo* best = nullptr;
    std::int64_t best_overlap = 0;
    std::int64_t best_distance = INT64_MAX;
    for (const MonitorInfo& m : monitors) {
        const std::int64_t ml = m.bounds.left, mt = m.bounds.top;
        const std::int64_t mr = ml + m.bounds.width, mb = mt + m.bounds.height;
        const std::int64_t w = std::min(right, mr) - std::max(left, ml);
        const std::int64_t h = std::min(bottom, mb) - std::max(top, mt);
        const std::int64_t overlap = w > 0 && h > 0 ? w * h : 0;
        // Zero while the centre lies within the monitor's span, else the gap to the nearer edge:
        // for a span of 0 to 1920, a centre at 2000 gives 80.
        const std::int64_t dx = std::max<std::int64_t>({ml - cx, 0, cx - mr});
        const std::int64_t dy = std::max<std::int64_t>({mt - cy, 0, cy - mb});
        const std::int64_t distance = dx * dx + dy * dy;
        // Once some monitor overlaps, distance no longer counts. On a tie the earlier monitor in
        // the list stays.
        if (overlap > best_overlap || (best_overlap == 0 && distance < best_distance)) {
            best = &m;
            best_overlap = overlap;
            best_distance = distance;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace tovrel::platform
