// Painting is per pixel in single precision with no allocation; shapes are anti-aliased by the
// signed distance at each pixel centre, and the blend works in integers with the rounded
// division by 255, so the same arguments always give the same bytes.

#include "computer_use_overlay/engine/paint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/text.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

// Adding 127 before the division rounds to nearest: 127 gives 254 / 255 = 0 and 128 gives 255 /
// 255 = 1. The divisor is odd, so no exact half can arise.
constexpr std::uint32_t div255(std::uint32_t v) {
    return (v + 127) / 255;
}

bool fits(std::int32_t width, std::int32_t height, std::size_t length) {
    // Tested before the casts below, where a negative size would become a huge unsigned one.
    if (width < 1 || height < 1) return false;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 <= length;
}

float clamp01(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

// round(coverage × opacity), half away from zero, clamped to 0..255. The sum is taken in double,
// where adding one half to a float is exact, so the result is that of lround without its call.
std::uint8_t alpha_of(float coverage, float opacity) {
    const float v = coverage * opacity;
    // Written as a negation so that NaN also gives 0; converting NaN to an integer would be
    // undefined.
    if (!(v > 0.0f)) return 0;
    // From here on v is below 255, so v + 0.5 stays below 256 and the cast that cuts the fraction
    // off is in range.
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(static_cast<double>(v) + 0.5);
}

struct Span {
    std::int32_t begin = 0;
    std::int32_t end = 0;  // exclusive
};

// Pixels whose centre can lie in [lo, hi], clipped to [0, limit).
Span pixels_between(float lo, float hi, std::int32_t limit) {
    // Pixel i has its centre at i + 0.5, hence the shift by a half. The span is rounded outwards:
    // lo = 2.2 and hi = 5.2 give [1, 6), whose outermost centres, 1.5 and 5.5, lie just outside.
    // Callers must therefore still work out coverage, or test the position, at each pixel.
    const auto b = static_cast<std::int32_t>(std::max(std::floor(lo - 0.5f), 0.0f));
    const auto e =
        static_cast<std::int32_t>(std::min(std::ceil(hi - 0.5f) + 1.0f, static_cast<float>(limit)));
    // An interval wholly outside the bitmap ends up empty: with limit 10, [20, 25] gives {10, 10}
    // and [-9, -5] gives {0, 0}.
    return {std::min(b, limit), std::max(e, 0)};
}

// No bounds are checked here; callers clip x and y first. The offset is worked out in size_t, so a
// large bitmap does not overflow 32 bits: width 500, x = 3, y = 2 gives (1000 + 3) * 4 = 4012.
std::uint8_t* pixel_at(std::uint8_t* bitmap, std::int32_t width, std::int32_t x, std::int32_t y) {
    return bitmap + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)) *
                        4;
}

// The blend of one colour over runs of equal pixels at equal alpha (a button's inside over the
// panel's plain body), worked out once per run.
class RunBlend {
  public:
    explicit RunBlend(std::uint32_t colour) : colour_(colour) {}
    // The result of `blend_pixel` depends on the colour, the alpha and the four bytes already
    // there. The colour is fixed per object, so when the other two match the last blend its result
    // can be copied.
    void operator()(std::uint8_t* p, std::uint8_t a) {
        if (a == 0) return;
        std::uint32_t before = 0;
        // The pixel is read as one word through memcpy, which needs no alignment; the word is only
        // compared and copied back, so the machine's byte order does not matter.
        std::memcpy(&before, p, 4);
        if (!known_ || before != before_ || a != alpha_) {
            blend_pixel(p, colour_, a);
            known_ = true;
            before_ = before;
            alpha_ = a;
            std::memcpy(&after_, p, 4);
            return;
        }
        std::memcpy(p, &after_, 4);
    }

  private:
    std::uint32_t colour_;
    bool known_ = false;
    std::uint32_t before_ = 0;
    std::uint32_t after_ = 0;
    std::uint8_t alpha_ = 0;
};

// Signed distance to a rounded box (negative inside) from qx = |px − cx| − hx + r and
// qy = |py − cy| − hy + r. Away from the corners one offset is not positive and the square root
// of the other's square is the offset itself (exactly so in binary floating point).
float box_distance_q(float qx, float qy, float r) {
    // In this region the nearest outline is a straight side. At the centre of a box with hx = 10,
    // hy = 20 and r = 4, qx = -6 and qy = -16, so the distance is -6 - 4 = -10, the way to the
    // nearer side.
    if (qx <= 0 && qy <= 0) return std::max(qx, qy) - r;
    if (qx <= 0) return qy - r;
    if (qy <= 0) return qx - r;
    // In a corner the offsets are measured from the centre of the corner's circle: qx = 3, qy = 4
    // and r = 4 give 5 - 4 = 1, one pixel outside.
    return std::sqrt(qx * qx + qy * qy) - r;
}

// Along one row of a rounded box the distance to its outline only grows away from the centre
// (every step of `box_distance_q` is monotonic in |px - cx|), so the pixels for which `inside`
// holds form one run. `edge(x)` is called for each pixel of [begin, end) outside that run, found
// by walking in from both ends, and `run(first, last)` once for the run itself, which is then
// painted without a distance per pixel.
template <class Inside, class Edge, class Run>
void split_row(std::int32_t begin, std::int32_t end, Inside inside, Edge edge, Run run) {
    // When begin lies beyond end, as for a rectangle clipped away entirely, neither walk moves and
    // `run` gets first > last; a `run` must therefore loop with `<`, as both callers do.
    std::int32_t left = begin;
    while (left < end && !inside(left)) edge(left++);
    // No pixel was inside, and `edge` has already had the whole row.
    if (left == end) return;
    // `left` is known to be inside, so the walk from the right stops there at the latest and no
    // pixel is passed to `edge` twice.
    std::int32_t right = end - 1;
    while (right > left && !inside(right)) edge(right--);
    run(left, right + 1);
}

// A rounded box blended in `colour` at `opacity` over the pixels [xs) x [ys).
void blend_box(std::uint8_t* bitmap, std::int32_t width, Span xs, Span ys, float cx, float cy,
               float hx, float hy, float r, std::uint32_t colour, float opacity) {
    // One object serves all rows, so a result found in one row is reused in the next while the
    // background stays the same.
    RunBlend blend(colour);
    const std::uint8_t full = alpha_of(1.0f, opacity);
    for (std::int32_t y = ys.begin; y < ys.end; ++y) {
        // The vertical offset is the same along a row, so it is worked out once here and only the
        // horizontal one changes per pixel.
        const float qy = std::fabs(y + 0.5f - cy) - hy + r;
        const auto coverage = [&](std::int32_t x) {
            // Coverage is one half on the outline and runs from 0 at half a pixel outside to 1 at
            // half a pixel inside. A side on a pixel boundary is therefore sharp: the neighbouring
            // centres are at -0.5 and +0.5 and get 1 and 0.
            return 0.5f - box_distance_q(std::fabs(x + 0.5f - cx) - hx + r, qy, r);
        };
        split_row(
            xs.begin, xs.end, [&](std::int32_t x) { return coverage(x) >= 1.0f; },
            [&](std::int32_t x) {
                blend(pixel_at(bitmap, width, x, y), alpha_of(clamp01(coverage(x)), opacity));
            },
            [&](std::int32_t first, std::int32_t last) {
                for (std::int32_t x = first; x < last; ++x)
                    blend(pixel_at(bitmap, width, x, y), full);
            });
    }
}

// A rounded box filled with `colour` at `opacity`, over the pixels of its bounding box.
void paint_box(std::uint8_t* bitmap, std::int32_t width, std::int32_t height, float cx, float cy,
               float hx, float hy, float r, std::uint32_t colour, float opacity) {
    // Coverage reaches half a pixel beyond the outline, so the box is widened by 1 on each side;
    // pixels with no coverage come out at alpha 0 and are left alone.
    blend_box(bitmap, width, pixels_between(cx - hx - 1, cx + hx + 1, width),
              pixels_between(cy - hy - 1, cy + hy + 1, height), cx, cy, hx, hy, r, colour, opacity);
}

void paint_status_dot(std::uint8_t* bitmap, const HudLayout& layout, std::uint32_t colour,
                      float pulse, float s) {
    // The pulse is expected in 0..1, not in the 0..255 that `status_pulse` returns; anything above
    // 1 is held at 1.
    const float u = clamp01(pulse);
    // The disc and its halo grow together with the pulse. For a radius of 5 at scale 1, u = 0
    // gives a disc of 4.6 with a halo of 2.75, and u = 1 gives 5.6 with 5.5, which reaches 11.1
    // from the centre.
    const float rd = static_cast<float>(layout.dot_radius) * (0.92f + 0.2f * u);
    const float h = 5.5f * s * (0.5f + 0.5f * u);
    const float ro = rd + h;
    const auto cx = static_cast<float>(layout.dot_x);
    const auto cy = static_cast<float>(layout.dot_y);
    const Span xs = pixels_between(cx - ro, cx + ro, layout.width);
    const Span ys = pixels_between(cy - ro, cy + ro, layout.height);
    for (std::int32_t y = ys.begin; y < ys.end; ++y) {
        for (std::int32_t x = xs.begin; x < xs.end; ++x) {
            const float g = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
            if (g > ro) continue;
            std::uint8_t* p = pixel_at(bitmap, layout.width, x, y);
            if (g > rd) {
                // f falls from 1 at the disc's rim to 0 at the halo's outer edge, and squaring it
                // makes the fade flatten out towards the end.
                const float f = clamp01(1.0f - (g - rd) / std::max(h, 0.5f));
                blend_pixel(p, colour, alpha_of(f * f * (0.45f + 0.25f * u), 255.0f));
            }
            // Blended after the halo, so the half-covered pixels of the disc's edge mix with the
            // glow and not with the bare panel.
            blend_pixel(p, colour, alpha_of(clamp01(rd + 0.5f - g), 255.0f));
        }
    }
}

// A triangle with its upright side at x0 and its tip at x1, centred vertically on cy; `a` is half
// the height of the upright side.
void paint_play_sign(std::uint8_t* bitmap, const HudLayout& layout, float cx, float cy, float a,
                     float s) {
    const float x0 = cx - 3.2f * s;
    const float x1 = cx + 4.2f * s;
    const Span xs = pixels_between(x0 - 0.5f, x1 + 0.5f, layout.width);
    const Span ys = pixels_between(cy - a - 1, cy + a + 1, layout.height);
    for (std::int32_t y = ys.begin; y < ys.end; ++y) {
        for (std::int32_t x = xs.begin; x < xs.end; ++x) {
            const float px = x + 0.5f;
            const float py = y + 0.5f;
            // The span is rounded outwards, so it can hold columns whose centre is beyond the soft
            // edges.
            if (px < x0 - 0.5f || px > x1 + 0.5f) continue;
            // t runs from 0 at the upright side to 1 at the tip, and the half height shrinks with
            // it to (1 - t) * a. With a = 4.5, halfway along it is 2.25, and a pixel centre 2.25
            // above cy gets a vertical coverage of one half.
            const float t = clamp01((px - x0) / std::max(x1 - x0, 1.0f));
            const float coverage = clamp01(std::min(px - x0 + 0.5f, x1 - px + 0.5f)) *
                                   clamp01((1.0f - t) * a - std::fabs(py - cy) + 0.5f);
            blend_pixel(pixel_at(bitmap, layout.width, x, y), kIconColour,
                        alpha_of(coverage, 245.0f));
        }
    }
}

// Replaces whatever the top byte held: 0x2626DC with opacity 248 becomes 0xF82626DC.
std::uint32_t with_opacity(std::uint32_t colour, std::uint8_t opacity) {
    return (colour & 0xFFFFFF) | (std::uint32_t{opacity} << 24);
}

}  // namespace

float clamp_scale(float scale) {
    // Comes before the clamp, so an infinite scale gives 1 and not 4.
    if (!std::isfinite(scale)) return 1.0f;
    return std::clamp(scale, 0.5f, 4.0f);
}

std::int32_t scaled(float n, float scale) {
    // Clamping a scale that is already clamped changes nothing, so callers may pass either kind.
    // For example, 5 at 1.5 is 7.5 and becomes 8.
    const long v = std::lround(n * clamp_scale(scale));
    return static_cast<std::int32_t>(std::max(v, 1L));
}

HudTexts hud_texts(bool paused, const std::optional<std::string>& label) {
    static constexpr std::string_view kRunning = "Tovrel is controlling your PC";
    static constexpr std::string_view kHint =
        "Ctrl+Shift+. or Esc\u00D7"
        "2 to stop";
    // Pausing wins over a label, which is not shown until control resumes.
    if (paused) return {"Paused \u2014 You have control", std::string(kHint)};
    if (label) {
        const std::string_view trimmed = text::trim(*label);
        // A label of nothing but white space counts as none and falls through to the plain hint.
        if (!trimmed.empty()) {
            return {std::string(kRunning), std::string(trimmed) +
                                               "  \u00B7  Ctrl+Shift+. or Esc\u00D7"
                                               "2"};
        }
    }
    return {std::string(kRunning), std::string(kHint)};
}

// For a 1920 x 1080 work area at the origin and scale 1, the panel is 470 x 54 at (725, 1002).
// Stop spans 384 to 456, Pause 292 to 376, and the texts start at 36 with a width of 248. The
// buttons are placed from the right edge inwards and the texts get what is left.
HudLayout hud_layout(Rect work, float scale) {
    const auto S = [&](float n) { return scaled(n, scale); };
    HudLayout l;
    std::int32_t w = work.width - S(16);
    // A work area narrower than the margin still gives a width of 1, so the layout keeps a size
    // that the painters accept.
    if (w < 2) w = 1;
    w = std::min(w, S(470));
    std::int32_t h = work.height;
    if (h < 2) h = 1;
    h = std::min(h, S(54));
    l.width = w;
    l.height = h;
    l.x = work.x + (work.width - w) / 2;
    // If the work area is too short for the bottom margin, the panel stays at its top edge and
    // does not move above it.
    l.y = std::max(work.y + work.height - h - S(24), work.y);
    l.dot_x = S(14) + S(5);
    l.dot_y = h / 2;
    l.dot_radius = S(5);
    // The left margin, the dot's diameter and a gap. It adds up the same rounded parts as the dot
    // does: at scale 1.5 the diameter is 2 * 8 = 16, where scaling 10 at once would give 15 and
    // the gap would drift.
    const std::int32_t text_left = S(14) + 2 * S(5) + S(12);
    // Capped at a quarter of the panel, and Pause at a third, so that the buttons shrink with a
    // narrow panel.
    std::int32_t stop_width = std::min(w / 4, S(72));
    if (stop_width < 2) stop_width = 1;
    const std::int32_t stop_left = std::max(w - S(14) - stop_width, 0);
    std::int32_t pause_width = std::min(w / 3, S(84));
    if (pause_width < 2) pause_width = 1;
    // Held at 0 when there is no room, in which case the two buttons may overlap.
    const std::int32_t pause_left = std::max(stop_left - pause_width - S(8), 0);
    // The inner maximum keeps the right end from falling left of the start, so a crowded panel
    // gives a text width of 0 and not a negative one.
    const std::int32_t text_width = std::max(std::max(pause_left - S(8), text_left) - text_left, 0);
    // Leaves 4 pixels above and below in a low panel; this margin is not scaled. In the usual 54
    // pixel panel the limit of 30 applies instead.
    std::int32_t button_height = h - 8;
    if (button_height < 2) button_height = 1;
    button_height = std::min(button_height, S(30));
    const std::int32_t button_top = (h - button_height) / 2;
    l.title = {text_left, S(8), text_width, S(20)};
    l.subtitle = {text_left, S(28), text_width, S(18)};
    l.pause_button = {pause_left, button_top, pause_width, button_height};
    l.stop_button = {stop_left, button_top, stop_width, button_height};
    l.panel_radius = S(16);
    l.button_radius = S(8);
    return l;
}

void blend_pixel(std::uint8_t* p, std::uint32_t colour, std::uint8_t a) {
    if (a == 0) return;
    const std::uint32_t r = colour & 0xFF;
    const std::uint32_t g = (colour >> 8) & 0xFF;
    const std::uint32_t b = (colour >> 16) & 0xFF;
    // Full opacity replaces the pixel whatever it held, so nothing of the old bytes is needed.
    if (a == 255) {
        p[0] = static_cast<std::uint8_t>(b);
        p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(r);
        p[3] = 255;
        return;
    }
    const std::uint32_t keep = 255u - a;
    // The colour is multiplied by alpha here because the bitmap is premultiplied, and it is put in
    // blue, green, red order. White at alpha 128 over opaque black adds 128 to each byte and keeps
    // 127/255 of the old one: the colours become 128 and the alpha 127 + 128 = 255.
    const std::uint32_t add[4] = {div255(b * a), div255(g * a), div255(r * a), a};
    for (int i = 0; i < 4; ++i) {
        p[i] =
            static_cast<std::uint8_t>(std::min<std::uint32_t>(255, div255(p[i] * keep) + add[i]));
    }
}

void fill_rounded_rect(std::uint8_t* bitmap, std::size_t length, std::int32_t width,
                       std::int32_t height, Rect rect, std::uint32_t colour, std::int32_t radius) {
    if (bitmap == nullptr || !fits(width, height, length)) return;
    if (rect.width < 1 || rect.height < 1) return;
    // Only the painted range is clipped. The centre, half sizes and radius below come from the
    // whole rectangle, so a box that is partly off the bitmap keeps its shape and gets no new
    // corners at the cut.
    const std::int32_t x0 = std::max(rect.x, 0);
    const std::int32_t y0 = std::max(rect.y, 0);
    // Added in 64 bits because x + width may pass the 32-bit limit; the minimum with the bitmap's
    // width brings it back into range.
    const std::int32_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width);
    const std::int32_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height);
    const float hx = static_cast<float>(rect.width) / 2;
    const float hy = static_cast<float>(rect.height) / 2;
    // A radius larger than half a side is cut to it, so a box 30 high with radius 40 gets fully
    // round ends of 15; a negative radius gives square corners.
    const float r = std::max(std::min({static_cast<float>(radius), hx, hy}), 0.0f);
    const float cx = static_cast<float>(rect.x) + hx;
    const float cy = static_cast<float>(rect.y) + hy;
    // A colour without its top byte set has opacity 0 and paints nothing, hence `with_opacity` at
    // the call sites.
    blend_box(bitmap, width, {x0, x1}, {y0, y1}, cx, cy, hx, hy, r, colour,
              static_cast<float>(colour >> 24));
}

// The layers go on in a fixed order, each blended over the last: panel and rim, status dot, Pause
// with its icon, Stop with its icon. The layout must be the one the bitmap was sized for, since
// its width and height are used as the bitmap's.
void paint_hud_panel(std::uint8_t* bitmap, std::size_t length, const HudLayout& layout,
                     std::uint32_t accent, bool paused, float pulse, HudButton hovered,
                     HudButton pressed, float scale) {
    const std::int32_t w = layout.width;
    const std::int32_t h = layout.height;
    if (bitmap == nullptr || !fits(w, h, length)) return;
    const float s = clamp_scale(scale);
    // While paused, the rim and the status dot both change from the accent to the paused colour.
    const std::uint32_t edge = paused ? kPausedColour : (accent & 0xFFFFFF);
    // The painting below blends with what is there, so without this the corners would keep the
    // last picture and the half-transparent body would grow denser with each repaint.
    std::fill(bitmap, bitmap + static_cast<std::size_t>(w) * h * 4, std::uint8_t{0});

    const float cx = static_cast<float>(w) / 2;
    const float cy = static_cast<float>(h) / 2;
    // The outline runs through the centres of the outermost pixels, which get half coverage along
    // the straight sides.
    const float hx = cx - 0.5f;
    const float hy = cy - 0.5f;
    const float r = std::max(std::min({static_cast<float>(layout.panel_radius), hx, hy}), 0.0f);
    const float rw = std::max(1.5f * s, 1.0f);
    // Deep inside the rim (further than rw + 0.5 from the edge, where the rim's coverage is 0
    // and the body's 1) every pixel gets the same bytes: computed once, copied after. Away from
    // the corners the distance is max(qx, qy) - r without a square root.
    std::uint8_t inner[4] = {0, 0, 0, 0};
    blend_pixel(inner, kPanelColour, 235);
    std::uint32_t inner_word = 0;
    std::memcpy(&inner_word, inner, 4);
    // The last rim pixel painted: its bytes follow from its distance and its bytes before.
    struct {
        bool known = false;
        float d = 0;
        std::uint32_t before = 0;
        std::uint32_t after = 0;
    } rim;
    for (std::int32_t y = 0; y < h; ++y) {
        const float qy = std::fabs(y + 0.5f - cy) - hy + r;
        const auto qx_at = [&](std::int32_t x) { return std::fabs(x + 0.5f - cx) - hx + r; };
        split_row(
            0, w,
            [&](std::int32_t x) {
                const float qx = qx_at(x);
                // Corner pixels are never counted as inside, which saves their square root; those
                // deep enough get the same bytes through the slower path. The margin of 0.8, wider
                // than the 0.5 the rim needs, leaves room for rounding.
                return (qx <= 0 || qy <= 0) && std::max(qx, qy) - r < -(0.8f + rw);
            },
            [&](std::int32_t x) {
                const float d = box_distance_q(qx_at(x), qy, r);
                if (d > 1.0f) return;
                std::uint8_t* p = pixel_at(bitmap, w, x, y);
                // Along the straight top and bottom the rim's rows are one distance end to end.
                std::uint32_t before = 0;
                std::memcpy(&before, p, 4);
                // Comparing floats exactly is enough here: a near miss only means that the same
                // work is done again.
                if (rim.known && rim.d == d && rim.before == before) {
                    std::memcpy(p, &rim.after, 4);
                    return;
                }
                const float c = clamp01(0.5f - d);
                blend_pixel(p, kPanelColour, alpha_of(c, 235.0f));
                if (d >= -(0.8f + rw) && d <= 0.5f) {
                    // The rim is laid over the body and shares its outer coverage c. At scale 1,
                    // rw is 1.5: d = 0 gives c = 0.5 and alphas of 118 for the body and 99 for the
                    // rim, d = -1 gives 235 and 199, and at d = -2 the rim is gone.
                    blend_pixel(p, edge, alpha_of(c * clamp01(d + rw + 0.5f), 0.78f * 255.0f));
                }
                rim = {true, d, before, 0};
                std::memcpy(&rim.after, p, 4);
            },
            [&](std::int32_t first, std::int32_t last) {
                std::uint8_t* p = pixel_at(bitmap, w, first, y);
                for (std::int32_t x = first; x < last; ++x, p += 4) std::memcpy(p, &inner_word, 4);
            });
    }

    paint_status_dot(bitmap, layout, edge, pulse, s);

    const Rect& pb = layout.pause_button;
    // The button is a white veil over the panel; pressed is tested first, so it wins over hovered.
    const std::uint8_t pause_opacity = pressed == HudButton::Pause   ? 62
                                       : hovered == HudButton::Pause ? 44
                                                                     : 28;
    fill_rounded_rect(bitmap, length, w, h, pb, with_opacity(kWhite, pause_opacity),
                      layout.button_radius);
    {
        const float icx = static_cast<float>(pb.x + scaled(14, s));
        const float icy = static_cast<float>(pb.y) + static_cast<float>(pb.height) / 2;
        const float a = std::max(4.5f * s, 3.0f);
        if (paused) {
            paint_play_sign(bitmap, layout, icx, icy, a, s);
        } else {
            // b is half a bar's width and `offset` runs from the icon's centre to a bar's centre.
            // At scale 1, b = 1.1 and offset = 1.2 + 1.1 = 2.3, so each bar covers 1.2 to 3.4 from
            // the centre and the gap is 2.4.
            const float b = std::max(2.2f * s, 1.5f) / 2;
            const float br = std::max(std::min({0.8f * s, b, a}), 0.0f);
            const float offset = std::max(2.4f * s, 1.5f) / 2 + b;
            for (float bar : {icx - offset, icx + offset}) {
                paint_box(bitmap, w, h, bar, icy, b, a, br, kIconColour, 245.0f);
            }
        }
    }

    const Rect& sb = layout.stop_button;
    const std::uint32_t stop_colour =
        pressed == HudButton::Stop   ? with_opacity(kStopPressedColour, 255)
        : hovered == HudButton::Stop ? with_opacity(kStopHoverColour, 255)
                                     : with_opacity(kStopColour, 248);
    fill_rounded_rect(bitmap, length, w, h, sb, stop_colour, layout.button_radius);
    {
        const float icx = static_cast<float>(sb.x + scaled(15, s));
        const float icy = static_cast<float>(sb.y) + static_cast<float>(sb.height) / 2;
        // Half the side of the stop square: 8 pixels across at scale 1.
        const float q = std::max(4.0f * s, 2.5f);
        const float qr = std::max(std::min(1.2f * s, q), 0.0f);
        paint_box(bitmap, w, h, icx, icy, q, q, qr, kWhite, 255.0f);
    }
}

// Each pixel is finished in one visit, its layers blended from the bottom up: click ring, shadow,
// white rim, coloured disc, then the eyes and smile. Changing the order of the blends changes what
// covers what.
void paint_pointer_marker(std::uint8_t* bitmap, std::size_t length, std::int32_t n,
                          std::uint32_t colour, std::int64_t elapsed_ms, float scale) {
    if (bitmap == nullptr || !fits(n, n, length)) return;
    const float s = clamp_scale(scale);
    colour &= 0xFFFFFF;
    std::fill(bitmap, bitmap + static_cast<std::size_t>(n) * n * 4, std::uint8_t{0});
    const float nf = static_cast<float>(n);
    const float c = nf / 2;
    const float radius = 0.255f * nf;
    const bool ring = elapsed_ms <= 449;
    float ring_radius = 0;
    float ring_opacity = 0;
    if (ring) {
        // The share of the ring's time still left, from 1 at the start towards 0 at 450 ms; a
        // negative time counts as the start.
        const float b =
            1.0f -
            std::min(static_cast<float>(std::max<std::int64_t>(elapsed_ms, 0)) / 450.0f, 1.0f);
        // The cube makes the ring shoot out and then slow down. For n = 100 at 225 ms, b = 0.5 and
        // the radius is 25.5 + 21.5 * 0.875 = 44.3, near its end of 47, while the opacity is down
        // to about 0.37.
        ring_radius = radius + (0.47f * nf - radius) * (1.0f - b * b * b);
        ring_opacity = 0.85f * std::pow(b, 1.2f);
    }
    // Half the stroke plus 0.7 for the soft edge: coverage is full up to ring_half - 1 from the
    // ring's middle line and 0 at ring_half.
    const float ring_half = std::max(2.5f * s, 1.5f) / 2 + 0.7f;
    const float rim = std::max(2.0f * s, 1.2f);
    const float shadow_radius = radius + rim + 3.0f * s;
    const float eye_rx = 0.125f * radius;
    const float eye_ry = 0.165f * radius;
    const float eye_y = c - 0.22f * radius;
    const float smile_k = 0.46f * radius;
    const float smile_y = c + 0.04f * radius;
    const float smile_w = std::max(1.15f * s, 0.8f) + 0.6f;
    for (std::int32_t y = 0; y < n; ++y) {
        for (std::int32_t x = 0; x < n; ++x) {
            const float px = x + 0.5f;
            const float py = y + 0.5f;
            const float g = std::hypot(px - c, py - c);
            std::uint8_t* p = pixel_at(bitmap, n, x, y);
            if (ring && ring_opacity > 0.005f) {
                const float coverage = clamp01(ring_half - std::fabs(g - ring_radius));
                blend_pixel(p, colour, alpha_of(coverage * ring_opacity, 255.0f));
            }
            // The shadow's centre lies 1.5 * s below the marker's, so more of it shows at the
            // bottom.
            const float gs = std::hypot(px - c, py - (c + 1.5f * s));
            if (gs < shadow_radius) {
                const float f = clamp01((shadow_radius - gs) / (3.5f * s));
                blend_pixel(p, 0, alpha_of(f * f * 0.35f, 255.0f));
            }
            // This disc is wider than the coloured one by `rim`; the next blend covers its middle
            // and leaves a white border.
            blend_pixel(p, kWhite, alpha_of(clamp01(radius + rim + 0.5f - g), 255.0f));
            blend_pixel(p, colour, alpha_of(clamp01(radius + 0.5f - g), 255.0f));
            // The face lies within the disc, so pixels outside are done.
            if (g >= radius) continue;
            for (float ex : {c - 0.34f * radius, c + 0.34f * radius}) {
                const float nx = (px - ex) / eye_rx;
                const float ny = (py - eye_y) / eye_ry;
                // The root is 1 on the eye's outline. Multiplying by the eye's horizontal half
                // width turns the difference into roughly pixels, and 0.5 centres the soft edge on
                // the outline.
                const float coverage =
                    clamp01((1.0f - std::sqrt(nx * nx + ny * ny)) * 0.125f * radius + 0.5f);
                blend_pixel(p, kWhite, alpha_of(coverage, 255.0f));
            }
            // The smile is the lower part of a circle around (c, smile_y). This test drops the
            // upper part, the first factor below fades the ends at 0.86 of the radius, and the
            // second gives the stroke its thickness.
            if (py > smile_y + 0.3f * smile_k) {
                const float gk = std::hypot(px - c, py - smile_y);
                const float coverage = clamp01(0.86f * smile_k - std::fabs(px - c) + 0.8f) *
                                       clamp01(smile_w - std::fabs(gk - smile_k));
                blend_pixel(p, kWhite, alpha_of(coverage, 255.0f));
            }
        }
    }
}

void paint_edge_glow(std::uint8_t* bitmap, std::size_t length, std::int32_t w, std::int32_t h,
                     EdgeSide side, std::uint32_t colour, float scale) {
    if (bitmap == nullptr || !fits(w, h, length)) return;
    const float s = clamp_scale(scale);
    const bool horizontal = side == EdgeSide::Top || side == EdgeSide::Bottom;
    const auto thickness = static_cast<float>(horizontal ? h : w);
    const float k = 2.5f * s;
    const float fall = std::max(0.34f * thickness, 2.0f);
    // The glow reaches 0 at the innermost row or column: a strip 40 thick has distances 0 to 39
    // and a ramp of 39.
    const float ramp = std::max(thickness - 1.0f, 1.0f);
    const std::uint32_t r = colour & 0xFF;
    const std::uint32_t g = (colour >> 8) & 0xFF;
    const std::uint32_t b = (colour >> 16) & 0xFF;
    const auto pixel_for = [&](std::int32_t d, std::uint8_t* p) {
        const auto df = static_cast<float>(d);
        if (df >= ramp) {
            p[0] = p[1] = p[2] = p[3] = 0;
            return;
        }
        // Exponential decay alone never reaches 0, so the linear factor takes it there and the
        // strip ends without a visible step.
        const float glow =
            std::exp(-std::max(df - k / 2, 0.0f) / fall) * 0.55f * clamp01(1.0f - df / ramp);
        // A bright line along the edge: at scale 1, k is 2.5, so distances 0 and 1 get 0.92,
        // distance 2 gets 0.46 and distance 3 nothing.
        const float core = std::min(std::max(k - df, 0.0f), 1.0f) * 0.92f;
        const std::uint32_t a = alpha_of(clamp01(std::max(glow, core)), 255.0f);
        // The premultiplied bytes are stored and not blended, so the bitmap needs no clearing
        // beforehand.
        p[0] = static_cast<std::uint8_t>(div255(b * a));
        p[1] = static_cast<std::uint8_t>(div255(g * a));
        p[2] = static_cast<std::uint8_t>(div255(r * a));
        p[3] = static_cast<std::uint8_t>(a);
    };
    // A pixel depends on its distance from the edge alone: the distances a strip of ordinary
    // thickness has are worked out once.
    constexpr std::int32_t kKnown = 256;
    std::uint8_t known[kKnown][4];
    // A strip 40 thick needs 40 entries, distances 0 to 39. Distances past the table are worked
    // out pixel by pixel in the loop below.
    const std::int32_t known_count =
        std::min(kKnown, static_cast<std::int32_t>(std::ceil(ramp)) + 1);
    for (std::int32_t d = 0; d < known_count; ++d) pixel_for(d, known[d]);
    for (std::int32_t j = 0; j < h; ++j) {
        for (std::int32_t i = 0; i < w; ++i) {
            std::int32_t d = 0;
            switch (side) {
                case EdgeSide::Top:
                    // The short ends count as edges too, so the light turns the corner: at j = 30
                    // and i = 2 the distance is 2. The left and right strips below use their long
                    // edge alone.
                    d = std::min({j, i, w - 1 - i});
                    break;
                case EdgeSide::Bottom:
                    d = std::min({h - 1 - j, i, w - 1 - i});
                    break;
                case EdgeSide::Left:
                    d = i;
                    break;
                case EdgeSide::Right:
                    d = w - 1 - i;
                    break;
            }
            std::uint8_t* p = pixel_at(bitmap, w, i, j);
            if (d < known_count) {
                std::memcpy(p, known[d], 4);
            } else {
                pixel_for(d, p);
            }
        }
    }
}

void blend_text_mask(std::uint8_t* bitmap, std::size_t length, const std::uint8_t* mask,
                     std::size_t mask_length, std::int32_t width, std::int32_t height, Rect rect,
                     std::uint32_t colour, std::uint8_t opacity) {
    if (opacity == 0 || bitmap == nullptr || mask == nullptr) return;
    if (!fits(width, height, length) || !fits(width, height, mask_length)) return;
    const std::int32_t x0 = std::max(rect.x, 0);
    const std::int32_t y0 = std::max(rect.y, 0);
    const std::int32_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width);
    const std::int32_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height);
    for (std::int32_t y = y0; y < y1; ++y) {
        for (std::int32_t x = x0; x < x1; ++x) {
            const std::size_t at =
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4;
            // Most of a text's box is empty: two untouched pixels are passed over at once.
            if (x + 1 < x1) {
                // Reads this pixel and the next; the test above keeps the read within the clipped
                // row. The extra step together with the loop's own passes over both.
                std::uint64_t pair = 0;
                std::memcpy(&pair, mask + at, 8);
                if (pair == 0) {
                    ++x;
                    continue;
                }
            }
            // The strongest of the three colour bytes serves as the coverage; the fourth byte is
            // ignored.
            const std::uint32_t m = std::max({mask[at], mask[at + 1], mask[at + 2]});
            if (m == 0) continue;
            // Scales coverage by opacity with rounding: 128 at opacity 200 gives 25727 / 255 =
            // 100.
            const std::uint32_t a = (m * opacity + 127) / 255;
            if (a > 0) blend_pixel(bitmap + at, colour, static_cast<std::uint8_t>(a));
        }
    }
}

std::uint8_t status_pulse(std::int64_t elapsed_ms) {
    // The second remainder brings negative times into the period: -100 becomes 1000.
    const double t = static_cast<double>(((elapsed_ms % 1100) + 1100) % 1100);
    // A cosine wave that starts at 0, reaches 255 at 550 ms and returns without a jump at the
    // period's end.
    const double v = (0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / 1100)) * 255;
    return static_cast<std::uint8_t>(std::clamp<long>(std::lround(v), 0, 255));
}

std::uint8_t edge_pulse_alpha(std::int64_t elapsed_ms) {
    const double t = static_cast<double>(((elapsed_ms % 1600) + 1600) % 1600);
    // The same wave moved into 175..255: lowest at 0 and highest at 800 ms.
    const double v = (0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / 1600)) * 80 + 175;
    return static_cast<std::uint8_t>(std::clamp<long>(std::lround(v), 175, 255));
}

}  // namespace tovrel::computer_use_overlay::engine
