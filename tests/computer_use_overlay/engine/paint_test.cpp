// The overlay's painters against hand-computed layouts and pixels. Pixel probes allow ±1 per
// byte: the painters work in single precision and a hand computation may round the other way.

#include "computer_use_overlay/engine/paint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace tovrel::computer_use_overlay::engine {
namespace {

using Pixel = std::array<int, 4>;  // blue, green, red, alpha

// A top-down buffer of 4 bytes per pixel without row padding, the form in which the painters take
// their output. The fill byte matters: a non-zero fill shows whether a painter replaces old
// contents, while a zero fill leaves only what was painted. at() does no bounds check, so probes
// must stay inside the bitmap.
struct Bitmap {
    Bitmap(std::int32_t w, std::int32_t h, std::uint8_t fill = 0)
        : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4, fill) {}
    Pixel at(std::int32_t x, std::int32_t y) const {
        // Widened before multiplying so the index is computed in size_t. In the 470 px wide panel,
        // pixel (235, 1) starts at byte (470 + 235) * 4 = 2820.
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
    }
    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint8_t> bytes;
};

::testing::AssertionResult near(const Pixel& actual, const Pixel& expected) {
    for (int i = 0; i < 4; ++i) {
        // Pixel holds ints rather than bytes, so this difference can go negative instead of
        // wrapping round.
        if (std::abs(actual[i] - expected[i]) > 1) {
            return ::testing::AssertionFailure()
                   << "got (" << actual[0] << "," << actual[1] << "," << actual[2] << ","
                   << actual[3] << ") want (" << expected[0] << "," << expected[1] << ","
                   << expected[2] << "," << expected[3] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// Only the middle byte is set, so the value reads the same in either channel order and the accent
// shows up in byte 1 of a pixel alone.
constexpr std::uint32_t kGreen = 0x00FF00;

TEST(HudLayout, MatchesHandComputedGeometry) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Rect work;
        float scale;
        HudLayout expected;
    };
    // The panel is centred, (1920 - 470) / 2 = 725, and ends 24 px above the bottom, 1040 - 54 -
    // 24 = 962. The child rectangles are relative to the panel: the texts end at 36 + 248 = 284, 8
    // px before the first button, and the second button ends at 456, 14 px from the right edge.
    const HudLayout full{725,
                         962,
                         470,
                         54,
                         {36, 8, 248, 20},
                         {36, 28, 248, 18},
                         {292, 12, 84, 30},
                         {384, 12, 72, 30},
                         19,
                         27,
                         5,
                         16,
                         8};
    // A NaN scale must lay out as 1. At 1.5 the margins scale too: 1040 - 81 - 36 = 923. In a 300
    // px area the panel shrinks to 300 - 16 = 284 and the texts give way first, to 107 - 8 - 36 =
    // 63 px. At 17 px only 1 px of panel is left, so text widths stop at 0 and button widths at 1
    // instead of going negative.
    const Case cases[] = {
        {{0, 0, 1920, 1040}, 1.0f, full},
        {{0, 0, 1920, 1040}, nan, full},
        {{0, 0, 1920, 1040},
         1.5f,
         {607,
          923,
          705,
          81,
          {55, 12, 371, 30},
          {55, 42, 371, 27},
          {438, 18, 126, 45},
          {576, 18, 108, 45},
          29,
          40,
          8,
          24,
          12}},
        {{0, 0, 300, 1040},
         1.0f,
         {8,
          962,
          284,
          54,
          {36, 8, 63, 20},
          {36, 28, 63, 18},
          {107, 12, 84, 30},
          {199, 12, 71, 30},
          19,
          27,
          5,
          16,
          8}},
        {{0, 0, 17, 1040},
         1.0f,
         {8,
          962,
          1,
          54,
          {36, 8, 0, 20},
          {36, 28, 0, 18},
          {0, 12, 1, 30},
          {0, 12, 1, 30},
          19,
          27,
          5,
          16,
          8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hud_layout(c.work, c.scale), c.expected) << c.work.width << " at " << c.scale;
    }
    // Scales above 4 are clamped to 4; the work area is large enough that both sides are full
    // layouts.
    EXPECT_EQ(hud_layout({0, 0, 3840, 2160}, 10.0f), hud_layout({0, 0, 3840, 2160}, 4.0f));
    // A work area that does not start at the origin keeps the panel inside it.
    const HudLayout offset = hud_layout({100, 40, 1920, 1040}, 1.0f);
    // The origin is simply added to the result for an area at (0, 0): 100 + 725 = 825 and 40 + 962
    // = 1002.
    EXPECT_EQ(offset.x, 825);
    EXPECT_EQ(offset.y, 1002);
}

TEST(HudTexts, FollowPauseAndTrimmedLabel) {
    const std::string running = "Tovrel is controlling your PC";
    const std::string hint =
        "Ctrl+Shift+. or Esc\u00D7"
        "2 to stop";
    struct Case {
        bool paused;
        std::optional<std::string> label;
        HudTexts expected;
    };
    // A label of nothing but blanks counts as no label. Trimming also takes the no-break space
    // U+00A0, which a plain ASCII trim would leave behind. A label keeps the heading and shortens
    // the hint by its " to stop"; while paused the label is ignored.
    const Case cases[] = {
        {false, std::nullopt, {running, hint}},
        {false, "  \t ", {running, hint}},
        {false,
         "  Clicking Save \u00A0",
         {running,
          "Clicking Save  \u00B7  Ctrl+Shift+. or Esc\u00D7"
          "2"}},
        {true, "Clicking Save", {"Paused \u2014 You have control", hint}},
    };
    for (const auto& c : cases) EXPECT_EQ(hud_texts(c.paused, c.label), c.expected);
}

TEST(Blend, PremultipliedSourceOverWithRoundedDivision) {
    struct Case {
        Pixel before;
        std::uint32_t colour;
        std::uint8_t alpha;
        Pixel after;
    };
    // The colour's highest byte is blue: 0x302010 at full alpha stores 0x30 first. At alpha 128
    // blue becomes (48 * 128 + 100 * 127) / 255 = 73.9, so 74, and alpha (255 * 128 + 128 * 127) /
    // 255 = 191.75, so 192. Truncating would miss all four bytes of that row by one. White over
    // white must stay at 255 and not wrap.
    const Case cases[] = {
        {{100, 50, 200, 128}, 0x302010, 0, {100, 50, 200, 128}},
        {{100, 50, 200, 128}, 0x302010, 255, {0x30, 0x20, 0x10, 255}},
        {{100, 50, 200, 128}, 0x302010, 128, {74, 41, 108, 192}},
        {{255, 255, 255, 255}, 0xFFFFFF, 128, {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 4> p{};
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(c.before[i]);
        blend_pixel(p.data(), c.colour, c.alpha);
        EXPECT_EQ((Pixel{p[0], p[1], p[2], p[3]}), c.after) << int{c.alpha};
    }
}

// Each painter as a call on a buffer of a given byte length.
struct Painter {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::function<void(std::uint8_t*, std::size_t)> paint;
};

// Builds the shared list for the buffer-length and premultiplication tests, so a painter added
// here is covered by both. The callbacks capture by value because they are called after this
// function's locals are gone.
std::vector<Painter> painters(float scale) {
    const HudLayout layout = hud_layout({0, 0, 1920, 1040}, scale);
    const std::int32_t n = scaled(64, scale);
    std::vector<Painter> out;
    // The tuples are in the order pressed, hovered, paused, whereas paint_hud_panel takes paused
    // first and hovered before pressed.
    for (auto [pressed, hovered, paused] : {std::tuple{HudButton::None, HudButton::None, false},
                                            std::tuple{HudButton::Pause, HudButton::Stop, true},
                                            std::tuple{HudButton::Stop, HudButton::Stop, false}}) {
        out.push_back({"hud", layout.width, layout.height, [=](std::uint8_t* b, std::size_t len) {
                           paint_hud_panel(b, len, layout, 0x81B910, paused, 0.6f, hovered, pressed,
                                           scale);
                       }});
    }
    // The times cover the start of the click ring, its growth, the last millisecond before it ends
    // at 450, and a marker long at rest.
    for (std::int64_t t : {0, 120, 449, 900}) {
        out.push_back({"marker", n, n, [=](std::uint8_t* b, std::size_t len) {
                           paint_pointer_marker(b, len, n, 0x81B910, t, scale);
                       }});
    }
    const std::int32_t t = std::max(scaled(18, scale), 2);
    for (auto [side, w, h] :
         {std::tuple{EdgeSide::Top, 300, t}, std::tuple{EdgeSide::Bottom, 300, t},
          std::tuple{EdgeSide::Left, t, 200}, std::tuple{EdgeSide::Right, t, 200}}) {
        out.push_back({"edge", w, h, [=](std::uint8_t* b, std::size_t len) {
                           paint_edge_glow(b, len, w, h, side, 0xFFFFFF, scale);
                       }});
    }
    out.push_back({"button", 40, 20, [](std::uint8_t* b, std::size_t len) {
                       fill_rounded_rect(b, len, 40, 20, {2, 2, 30, 14}, 0x802626DC, 6);
                   }});
    out.push_back({"text", 40, 20, [](std::uint8_t* b, std::size_t len) {
                       // Static, so the mask is built once and stays valid for every later call of
                       // the callback.
                       static const std::vector<std::uint8_t> mask(40 * 20 * 4, 200);
                       blend_text_mask(b, len, mask.data(), mask.size(), 40, 20, {0, 0, 40, 20},
                                       kIconColour, 245);
                   }});
    return out;
}

// A painter must check the length before its first write. Merely clearing the buffer and then
// giving up would already fail here, since the fill would be gone.
TEST(Painters, LeaveABufferOneByteShortUntouched) {
    for (const auto& p : painters(1.0f)) {
        const std::size_t full = static_cast<std::size_t>(p.width) * p.height * 4;
        // Allocated one byte short as well, not just described as short.
        std::vector<std::uint8_t> bytes(full - 1, 0xAB);
        p.paint(bytes.data(), bytes.size());
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xAB), static_cast<long>(full - 1))
            << p.name;
    }
    // The text blend checks the mask's length too.
    std::vector<std::uint8_t> bitmap(16 * 4, 0x10);
    const std::vector<std::uint8_t> mask(16 * 4 - 1, 255);
    blend_text_mask(bitmap.data(), bitmap.size(), mask.data(), mask.size(), 4, 4, {0, 0, 4, 4},
                    kWhite, 255);
    EXPECT_EQ(bitmap, std::vector<std::uint8_t>(16 * 4, 0x10));
}

// In premultiplied form a colour byte can't exceed its alpha. Rounding colour and alpha separately
// can break this by one at soft edges, so fractional scales are tried along with whole ones.
TEST(Painters, KeepEveryColourByteWithinItsAlpha) {
    for (float scale : {0.5f, 1.0f, 1.25f, 1.5f, 2.0f, 3.0f, 4.0f}) {
        for (const auto& p : painters(scale)) {
            Bitmap bitmap(p.width, p.height);
            p.paint(bitmap.bytes.data(), bitmap.bytes.size());
            // Counts pixels with some alpha, because a painter that drew nothing would pass the
            // comparison below trivially.
            int painted = 0;
            for (std::size_t i = 0; i < bitmap.bytes.size(); i += 4) {
                const auto a = bitmap.bytes[i + 3];
                painted += a > 0;
                ASSERT_LE(std::max({bitmap.bytes[i], bitmap.bytes[i + 1], bitmap.bytes[i + 2]}), a)
                    << p.name << " at scale " << scale << ", byte " << i;
            }
            EXPECT_GT(painted, 0) << p.name << " at scale " << scale;
        }
    }
}

Bitmap hud(bool paused, float pulse, HudButton hovered, HudButton pressed,
           std::uint32_t accent = kGreen) {
    const HudLayout layout = hud_layout({0, 0, 1920, 1040}, 1.0f);
    // Filled with 0x55 so that the probes also prove the painter overwrites old contents; the
    // corner probe expects zeros, not the fill.
    Bitmap b(layout.width, layout.height, 0x55);
    paint_hud_panel(b.bytes.data(), b.bytes.size(), layout, accent, paused, pulse, hovered, pressed,
                    1.0f);
    return b;
}

TEST(HudPanel, ProbesOfRimBodyButtonsAndIcons) {
    const Bitmap running = hud(false, 0.0f, HudButton::None, HudButton::None);
    // The body premultiplied by its alpha: a blue of 42 at alpha 235 is stored as 42 * 235 / 255 =
    // 38.7, so 39.
    const Pixel body{39, 21, 14, 235};
    EXPECT_TRUE(near(running.at(235, 4), body));
    EXPECT_TRUE(near(running.at(235, 1), {9, 204, 3, 251}));  // the accent rim
    EXPECT_EQ(running.at(0, 0), (Pixel{0, 0, 0, 0}));         // outside the rounded corner
    // Pause/Resume fill, away from its icon: normal, hovered, pressed (pressing wins).
    EXPECT_TRUE(near(running.at(360, 27), {63, 47, 40, 237}));
    EXPECT_TRUE(
        near(hud(false, 0, HudButton::Pause, HudButton::None).at(360, 27), {76, 61, 56, 238}));
    EXPECT_TRUE(
        near(hud(false, 0, HudButton::Stop, HudButton::Pause).at(360, 27), {92, 78, 73, 240}));
    // Stop fill: normal, hovered, pressed.
    EXPECT_TRUE(near(running.at(444, 27), {38, 38, 214, 254}));
    EXPECT_TRUE(
        near(hud(false, 0, HudButton::Stop, HudButton::None).at(444, 27), {68, 68, 239, 255}));
    EXPECT_TRUE(
        near(hud(false, 0, HudButton::Pause, HudButton::Stop).at(444, 27), {28, 28, 185, 255}));
    // The stop icon is a white square.
    EXPECT_EQ(running.at(399, 27), (Pixel{255, 255, 255, 255}));

    // Between the two bars of the pause sign is a gap that the play sign fills.
    const Bitmap paused = hud(true, 0.0f, HudButton::None, HudButton::None);
    // Thresholds instead of exact values, since the edges of the icons are anti-aliased.
    auto whiteish = [](const Pixel& p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; };
    EXPECT_TRUE(whiteish(running.at(303, 27)));
    EXPECT_FALSE(whiteish(running.at(306, 27)));
    EXPECT_TRUE(whiteish(paused.at(306, 27)));
    // Paused, the rim is amber whatever the accent.
    EXPECT_TRUE(near(paused.at(235, 1), {18, 128, 194, 251}));
}

TEST(HudPanel, StatusDotGrowsWithThePulse) {
    // (24, 27) lies 5.52 px from the dot's centre: outside the disc at pulse 0 (radius 4.6, so
    // only the faint halo), inside it at pulse 1 (radius 5.6).
    const Pixel low = hud(false, 0.0f, HudButton::None, HudButton::None).at(24, 27);
    // At pulse 1 the pixel is inside the disc, so the green accent dominates, whereas the low
    // pulse lets mostly body through.
    const Pixel high = hud(false, 1.0f, HudButton::None, HudButton::None).at(24, 27);
    EXPECT_GT(low[1], 30);
    EXPECT_LT(low[1], 90);
    EXPECT_GT(high[1], 140);
    // The halo reaches 2.75 px beyond the disc at pulse 0 and 5.5 px at pulse 1.
    const Pixel far_low = hud(false, 0.0f, HudButton::None, HudButton::None).at(28, 27);
    // Pixel (28, 27) has its centre 9.51 px from the dot's. The halo ends at 4.6 + 2.75 = 7.35 px
    // at pulse 0, which leaves plain body there, and at 5.6 + 5.5 = 11.1 px at pulse 1, which
    // tints it.
    const Pixel far_high = hud(false, 1.0f, HudButton::None, HudButton::None).at(28, 27);
    EXPECT_TRUE(near(far_low, {39, 21, 14, 235}));
    EXPECT_GT(far_high[1], far_low[1] + 5);
}

TEST(PointerMarker, ClickRingFadesOutBy450Ms) {
    auto marker = [](std::int64_t t, std::uint32_t colour = kGreen) {
        // The 0x77 fill must be gone wherever the marker is transparent, which the all-zero probe
        // at 450 ms relies on.
        Bitmap b(64, 64, 0x77);
        paint_pointer_marker(b.bytes.data(), b.bytes.size(), 64, colour, t, 1.0f);
        return b;
    };
    // At 100 ms the ring has grown to about 23.6 px, beyond the shadow.
    EXPECT_GT(marker(100).at(55, 32)[3], 140);
    // The centre of (55, 32) is 23.5 px from the marker's centre at (32, 32), so without a ring
    // nothing reaches it.
    EXPECT_EQ(marker(450).at(55, 32), (Pixel{0, 0, 0, 0}));
    // At 0 ms the ring starts at the disc's radius (16.32 px), under the white rim: it shows
    // only in the rim's soft outer fringe, 17.8 to 18.3 px out.
    const Bitmap start = marker(0);
    const Bitmap still = marker(450);
    int tinted = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Disc, rim, face and shadow don't depend on the time, so any difference between the
            // two frames comes from the ring.
            if (start.at(x, y) == still.at(x, y)) continue;
            ++tinted;
            // Distances are taken from pixel centres, hence the added half.
            const float g = std::hypot(x + 0.5f - 32.0f, y + 0.5f - 32.0f);
            EXPECT_NEAR(g, 18.05f, 0.3f) << x << "," << y;
        }
    }
    EXPECT_GT(tinted, 0);
    // The ring has faded below one byte step by its last millisecond, so its end causes no visible
    // jump.
    EXPECT_EQ(marker(449).bytes, marker(450).bytes);
    // Disc in the colour, white rim around it, white eyes and smile inside.
    EXPECT_EQ(marker(450).at(32, 40), (Pixel{255, 255, 255, 255}));
    // 10.5 px from the centre, inside the disc and clear of the face; the next probe, at 17.5 px,
    // falls in the rim.
    EXPECT_EQ(marker(450).at(42, 32), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(marker(450).at(32 + 17, 32), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(marker(450).at(26, 28), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(marker(450, kPausedColour).at(42, 32), (Pixel{0x0B, 0x9E, 0xF5, 255}));
}

TEST(EdgeGlow, FallsOffFromTheScreenEdge) {
    // A left strip 18 px thick at scale 1: T' = 17, core 2.5 px.
    Bitmap left(18, 4, 0x33);
    paint_edge_glow(left.bytes.data(), left.bytes.size(), 18, 4, EdgeSide::Left, 0x81B910, 1.0f);
    // Pairs of distance from the screen edge in whole pixels and expected alpha. The core is flat,
    // then the glow drops to nothing at d = 17, the strip's innermost pixel.
    const std::pair<int, int> alphas[] = {{0, 235}, {1, 235}, {2, 117}, {3, 87}, {16, 1}, {17, 0}};
    for (auto [d, a] : alphas) EXPECT_NEAR(left.at(d, 2)[3], a, 1) << "d=" << d;
    // Colour premultiplied by alpha: #10B981 at 235.
    EXPECT_TRUE(near(left.at(0, 0), {119, 170, 15, 235}));

    Bitmap right(18, 4);
    paint_edge_glow(right.bytes.data(), right.bytes.size(), 18, 4, EdgeSide::Right, kWhite, 1.0f);
    Bitmap top(100, 18);
    paint_edge_glow(top.bytes.data(), top.bytes.size(), 100, 18, EdgeSide::Top, kWhite, 1.0f);
    Bitmap bottom(100, 18);
    paint_edge_glow(bottom.bytes.data(), bottom.bytes.size(), 100, 18, EdgeSide::Bottom, kWhite,
                    1.0f);
    // The same table holds for the other sides once d is counted from the edge each strip touches:
    // right and bottom count down from 17. Column 50 is far enough from both ends of the long
    // strips to see only the main edge.
    for (auto [d, a] : alphas) {
        EXPECT_NEAR(right.at(17 - d, 1)[3], a, 1) << "right d=" << d;
        EXPECT_NEAR(top.at(50, d)[3], a, 1) << "top d=" << d;
        EXPECT_NEAR(bottom.at(50, 17 - d)[3], a, 1) << "bottom d=" << d;
    }
    // The long strips fade toward their ends as well.
    EXPECT_EQ(top.at(0, 9)[3], 235);
    EXPECT_EQ(bottom.at(99, 9)[3], 235);
}

TEST(TextMask, BlendsOnlyLitPixelsInsideTheRectangle) {
    Bitmap bitmap(8, 4, 0);
    const Bitmap before = bitmap;
    std::vector<std::uint8_t> mask(8 * 4 * 4, 0);
    // An all-zero mask lights no pixel, so even an opaque colour over the whole rectangle leaves
    // the bitmap as it was.
    blend_text_mask(bitmap.bytes.data(), bitmap.bytes.size(), mask.data(), mask.size(), 8, 4,
                    {0, 0, 8, 4}, kWhite, 255);
    EXPECT_EQ(bitmap.bytes, before.bytes);

    std::fill(mask.begin(), mask.end(), 255);
    // The rectangle asks for rows 1 to 10 of a 4-row bitmap and must be clipped. It covers columns
    // 2 to 4 and rows 1 to 3, so (2, 1) and (4, 3) are its corners and the three zero probes lie
    // just outside.
    blend_text_mask(bitmap.bytes.data(), bitmap.bytes.size(), mask.data(), mask.size(), 8, 4,
                    {2, 1, 3, 10}, kWhite, 245);
    EXPECT_EQ(bitmap.at(2, 1), (Pixel{245, 245, 245, 245}));
    EXPECT_EQ(bitmap.at(4, 3), (Pixel{245, 245, 245, 245}));
    EXPECT_EQ(bitmap.at(1, 1), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(bitmap.at(5, 1), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(bitmap.at(3, 0), (Pixel{0, 0, 0, 0}));

    // A coloured fringe counts by its brightest channel.
    Bitmap one(1, 1, 0);
    // Only red is lit, at 128, and the fourth byte is 0. The result of 128 in every channel shows
    // that coverage is the largest colour byte, not an average and not the mask's alpha.
    const std::vector<std::uint8_t> fringe{0, 0, 128, 0};
    blend_text_mask(one.bytes.data(), 4, fringe.data(), 4, 1, 1, {0, 0, 1, 1}, kWhite, 255);
    EXPECT_EQ(one.at(0, 0), (Pixel{128, 128, 128, 128}));
}

TEST(Pulses, BreatheOverTheirPeriods) {
    EXPECT_EQ(status_pulse(0), 0);
    EXPECT_EQ(status_pulse(550), 255);
    EXPECT_EQ(status_pulse(1100), 0);
    EXPECT_EQ(edge_pulse_alpha(0), 175);
    EXPECT_EQ(edge_pulse_alpha(800), 255);
    // A quarter of the way through the cycle lies midway between the extremes: 175 + (255 - 175) /
    // 2 = 215.
    EXPECT_EQ(edge_pulse_alpha(400), 215);
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
