/*
 * Tables of cases check the functions that turn struts, monitor lists and published desktop areas
 * into rectangles. Everything is computed from plain numbers, so no X server is needed. Strut
 * cases build their input with small helpers, one per edge, and give `work_area` the root size
 * along with the monitor, since strut widths count from the root's edges. The other tests cover
 * choosing between the two strut forms, picking a primary monitor, and cutting a published area to
 * one monitor. Each loop prints the case name on a mismatch, so a failing row can be found.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "platform/x11/geometry.hpp"

namespace tovrel::platform::x11 {
namespace {

// The largest 32-bit value serves both as the open end of a whole-edge span and as an extreme
// input for widths, desktop numbers and origins, where careless 32-bit sums would wrap.
constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();

// Struts by edge, each with its span along the edge (first and last pixel).
Strut left(std::uint32_t w, std::uint32_t y0, std::uint32_t y1) {
    // A strut is four widths in the order left, right, top, bottom, then a first and last pixel
    // for each edge in that same order. `left(60, 0, 1079)` therefore reserves columns 0 to 59 on
    // rows 0 to 1079, with both ends of the span included.
    return {w, 0, 0, 0, y0, y1, 0, 0, 0, 0, 0, 0};
}
Strut right(std::uint32_t w, std::uint32_t y0, std::uint32_t y1) {
    // The width is measured from the right edge of the root, not of a monitor: on a 3840-wide
    // root, `right(2900, 0, 1079)` starts at column 940 and so covers part of the left monitor
    // too.
    return {0, w, 0, 0, 0, 0, y0, y1, 0, 0, 0, 0};
}
Strut top(std::uint32_t h, std::uint32_t x0, std::uint32_t x1) {
    return {0, 0, h, 0, 0, 0, 0, 0, x0, x1, 0, 0};
}
Strut bottom(std::uint32_t h, std::uint32_t x0, std::uint32_t x1) {
    return {0, 0, 0, h, 0, 0, 0, 0, 0, 0, x0, x1};
}
Strut plain(std::uint32_t l, std::uint32_t r, std::uint32_t t, std::uint32_t b) {
    // Going through `strut_of` with no partial form gives each edge the span 0 to `kAll`, as a
    // client setting only the plain property would get. The result is dereferenced unchecked,
    // which holds because four widths are enough for a plain strut.
    const std::uint32_t widths[] = {l, r, t, b};
    return *strut_of({}, widths);
}

TEST(WorkArea, StrutsTakeTheirBandsOnlyWhereTheyMeetTheMonitor) {
    // Mostly two 1920 x 1080 monitors side by side on a 3840 x 1080 root window.
    const ScreenRect a{0, 0, 1920, 1080}, b{1920, 0, 1920, 1080};
    // When the struts would leave a monitor with no room at all, the wanted result is the full
    // monitor, not an empty rectangle. An empty monitor stays empty.
    struct Case {
        const char* name;
        ScreenRect monitor;
        std::vector<Strut> struts;
        ScreenRect want;
        // The root matches the two equal monitors unless a case overrides it. The shorter-monitor
        // cases pass 3200 as the width, for 1920 + 1280, and keep the height of 1080.
        std::int64_t root_width = 3840, root_height = 1080;
    };
    // Two rows worked through: a bottom strut of 96 on a 1080-high root starts at row 984, so a
    // monitor 1024 high loses only 40 rows. In "plain struts on all edges", a right strut of 1930
    // starts at 3840 - 1930 = 1910, which takes 10 columns from the left monitor; with 10 more on
    // the left, 1900 remain.
    const Case cases[] = {
        {"no strut", a, {}, a},
        {"bottom dock across the root", a, {bottom(40, 0, 3839)}, {0, 0, 1920, 1040}},
        {"bottom dock on the other monitor", a, {bottom(40, 1920, 3839)}, a},
        {"bottom dock on this monitor", b, {bottom(40, 1920, 3839)}, {1920, 0, 1920, 1040}},
        {"left panel of the other monitor", b, {left(48, 0, 1079)}, b},
        {"right panel and top bar in one strut",
         b,
         {{0, 60, 30, 0, 0, 0, 0, 1079, 0, 3839, 0, 0}},
         {1920, 30, 1860, 1050}},
        {"top bar and left dock, both whole",
         a,
         {left(60, 0, 1079), top(40, 0, 3839)},
         {60, 40, 1860, 1040}},
        {"left dock below a top bar",
         a,
         {top(40, 0, 3839), left(60, 40, 1079)},
         {60, 40, 1860, 1040}},
        // A top dock lying over the left dock's band reserves nothing of its own, listed before
        // or after it: it must not take the top 40 rows off the whole monitor.
        {"top dock over the left dock",
         a,
         {left(60, 0, 1079), top(40, 0, 59)},
         {60, 0, 1860, 1080}},
        {"top dock over the left dock, listed first",
         a,
         {top(40, 0, 59), left(60, 0, 1079)},
         {60, 0, 1860, 1080}},
        {"left dock inside the top bar's band",
         a,
         {left(60, 0, 39), top(40, 0, 3839)},
         {0, 40, 1920, 1040}},
        {"left dock inside the top bar's band, listed last",
         a,
         {top(40, 0, 3839), left(60, 0, 39)},
         {0, 40, 1920, 1040}},
        {"one corner reserved from two edges alike keeps both",
         a,
         {left(60, 0, 39), top(40, 0, 59)},
         {60, 40, 1860, 1040}},
        {"top dock reaching out of the left dock's band",
         a,
         {left(60, 0, 1079), top(40, 0, 99)},
         {60, 40, 1860, 1040}},
        {"plain bottom strut takes its whole edge", a, {plain(0, 0, 0, 40)}, {0, 0, 1920, 1040}},
        {"plain left strut does not reach the other monitor", b, {plain(48, 0, 0, 0)}, b},
        {"plain struts on all edges", a, {plain(10, 1930, 20, 30)}, {10, 20, 1900, 1030}},
        {"a strut that swallows the monitor", a, {bottom(1080, 0, 3839)}, a},
        // A dock on the inner edge of the right monitor can only reserve everything to its
        // left: read as meant for its own monitor, it spares the left one's top bar.
        {"inner-edge dock of the other monitor",
         a,
         {left(1968, 0, 1079), top(30, 0, 3839)},
         {0, 30, 1920, 1050}},
        {"inner-edge dock seen from its monitor",
         b,
         {left(1968, 0, 1079), top(30, 0, 3839)},
         {1968, 30, 1872, 1050}},
        {"docks that together leave nothing", a, {left(1000, 0, 1079), right(2900, 0, 1079)}, a},
        {"a span that ends before it starts", a, {left(60, 500, 100)}, a},
        {"widths beyond the root", a, {right(kAll, 0, kAll), bottom(kAll, 0, kAll)}, a},
        // Monitors of unlike heights: the bottom strut counts from the root's bottom edge.
        {"bottom dock of a shorter monitor",
         {1920, 0, 1280, 1024},
         {bottom(96, 1920, 3199)},
         {1920, 0, 1280, 984},
         3200},
        {"bottom dock of a shorter monitor, seen from the taller",
         a,
         {bottom(96, 1920, 3199)},
         a,
         3200},
        {"an empty monitor", {0, 0, 0, 0}, {left(60, 0, 1079)}, {0, 0, 0, 0}},
    };
    // Order matters in some rows: pairs that list the same struts both ways round must give the
    // same area, so `work_area` may not depend on which dock comes first.
    for (const Case& c : cases) {
        EXPECT_EQ(work_area(c.monitor, c.struts, c.root_width, c.root_height), c.want) << c.name;
    }
}

TEST(StrutOf, ThePartialFormElseThePlainAcrossWholeEdges) {
    // Twelve different values, so that two fields swapped while copying would show up as a
    // mismatch.
    const std::vector<std::uint32_t> partial = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<std::uint32_t> four = {10, 20, 30, 40};
    // Six numbers are more than a plain strut needs but fewer than the twelve of a partial one.
    // With no plain list beside it the result is nothing: the first four are not taken as a plain
    // strut.
    const std::vector<std::uint32_t> short_partial = {1, 2, 3, 4, 5, 6};
    const Strut whole = {10, 20, 30, 40, 0, kAll, 0, kAll, 0, kAll, 0, kAll};
    struct Case {
        const char* name;
        // The spans only view the vectors above and own nothing, so those vectors have to outlive
        // the table.
        std::span<const std::uint32_t> partial, plain;
        std::optional<Strut> want;
    };
    const Case cases[] = {
        {"partial wins over plain", partial, four, Strut{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"plain alone", {}, four, whole},
        {"a short partial falls back to plain", short_partial, four, whole},
        {"a short partial alone", short_partial, {}, std::nullopt},
        {"a short plain", {}, std::span(four).first(3), std::nullopt},
        {"neither", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(strut_of(c.partial, c.plain), c.want) << c.name;
}

TEST(PrimaryMonitor, TheMarkedOneElseTheFirstElseTheRoot) {
    // The root is wider than any single monitor here, so a fallback to it cannot be mistaken for a
    // monitor's own bounds.
    const ScreenRect root{0, 0, 3000, 1000};
    // Monitors differ only in their left edge and their mark, which makes the left edge enough to
    // tell which one was chosen.
    auto m = [](std::int32_t left, bool primary) {
        MonitorInfo info;
        info.bounds = {left, 0, 1000, 1000};
        info.primary = primary;
        return info;
    };
    struct Case {
        const char* name;
        std::vector<MonitorInfo> monitors;
        // With no monitors the two functions part ways: the index is absent, while the bounds
        // still give a usable rectangle, the root's.
        std::optional<std::size_t> want_index;
        ScreenRect want_bounds;
    };
    const Case cases[] = {
        {"no monitor", {}, std::nullopt, root},
        {"none marked", {m(0, false), m(1000, false)}, 0, {0, 0, 1000, 1000}},
        {"the second marked",
         {m(0, false), m(1000, true), m(2000, false)},
         1,
         {1000, 0, 1000, 1000}},
        {"two marked: the first of them",
         {m(0, false), m(1000, true), m(2000, true)},
         1,
         {1000, 0, 1000, 1000}},
        {"one monitor", {m(2000, false)}, 0, {2000, 0, 1000, 1000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(primary_index(c.monitors), c.want_index) << c.name;
        EXPECT_EQ(primary_bounds(c.monitors, root), c.want_bounds) << c.name;
    }
}

// `_NET_WORKAREA` as a window manager publishes it (x, y, width, height per desktop), read for
// the current desktop and cut to one monitor.
TEST(PublishedWorkArea, TheCurrentDesktopsAreaCutToTheMonitor) {
    const ScreenRect a{0, 0, 1920, 1080};
    const ScreenRect b{1920, 0, 1920, 1080};
    // Each desktop takes four numbers, so desktop n starts at index 4n. Desktop 1 reads 60, 0,
    // 3780, 1080, and cutting that to the left monitor leaves columns 60 to 1919, a width of 1860.
    const std::vector<std::uint32_t> two_desktops = {0, 30, 3840, 1050, 60, 0, 3780, 1080};
    struct Case {
        const char* name;
        std::vector<std::uint32_t> areas;
        std::optional<std::uint32_t> desktop;
        ScreenRect monitor;
        std::optional<ScreenRect> want;
    };
    // The extreme rows guard the arithmetic. In 32 bits (`kAll` + 1) * 4 wraps to 0, which would
    // pass as an index inside the list, and 10 + `kAll` wraps to 9, which would put the right edge
    // left of the origin. An origin of `kAll` read as signed would be -1, and its area would then
    // wrongly overlap the monitor.
    const Case cases[] = {
        {"first desktop, left monitor", two_desktops, 0, a, ScreenRect{0, 30, 1920, 1050}},
        {"first desktop, right monitor", two_desktops, 0, b, ScreenRect{1920, 30, 1920, 1050}},
        {"second desktop", two_desktops, 1, a, ScreenRect{60, 0, 1860, 1080}},
        {"no current desktop: the first", two_desktops, std::nullopt, a,
         ScreenRect{0, 30, 1920, 1050}},
        {"a desktop it names no area for", two_desktops, 2, a, std::nullopt},
        {"a desktop number at the top of the range", two_desktops, kAll, a, std::nullopt},
        {"nothing published", {}, 0, a, std::nullopt},
        {"a short list", {0, 0, 1920}, 0, a, std::nullopt},
        {"an area on another monitor", {1920, 0, 1920, 1080}, 0, a, std::nullopt},
        {"sizes that overflow 32 bits", {10, 20, kAll, kAll}, 0, a, ScreenRect{10, 20, 1910, 1060}},
        {"an origin beyond any screen", {kAll, kAll, 10, 10}, 0, a, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(published_work_area(c.areas, c.desktop, c.monitor), c.want) << c.name;
    }
}

}  // namespace
}  // namespace tovrel::platform::x11
