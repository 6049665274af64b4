// The screenshot's downscale. Its bytes are part of what the agent sees, so the arithmetic is
// pinned: this file is built without floating-point contraction (a fused multiply-add would
// round differently), each sum is formed in one written order, and the rounding is done by
// hand (a library call per channel doubled the loop's time).

#include <algorithm>
#include <cmath>
#include <vector>

#include "computer_use/screenshot.hpp"

namespace tovrel::computer_use {

namespace {

struct Tap {
    std::uint32_t first = 0;   // the lower source index
    std::uint32_t second = 0;  // the next one, or the same at the far edge
    double fraction = 0;
};

// Clamping before the fraction is taken makes a position outside the frame use the edge pixel
// with weight 1, so the indices never leave the frame.
Tap tap_at(std::uint32_t index, double scale, std::uint32_t size) {
    double position = (static_cast<double>(index) + 0.5) * scale - 0.5;
    position = std::max(position, 0.0);
    position = std::min(position, static_cast<double>(size - 1));
    const auto first = static_cast<std::uint32_t>(std::floor(position));
    return {first, std::min(first + 1, size - 1), position - static_cast<double>(first)};
}

// Round half away from zero for the non-negative values a blend of bytes gives, then clamp.
inline std::uint8_t to_byte(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    auto whole = static_cast<std::uint32_t>(v);
    if (v - static_cast<double>(whole) >= 0.5) ++whole;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(whole, 255));
}

}  // namespace

void resample_bilinear(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* rgb, std::uint32_t out_width, std::uint32_t out_height) {
    const double sx = static_cast<double>(width) / static_cast<double>(out_width);
    const double sy = static_cast<double>(height) / static_cast<double>(out_height);
    std::vector<Tap> columns(out_width);
    for (std::uint32_t i = 0; i < out_width; ++i) columns[i] = tap_at(i, sx, width);
    const std::size_t stride = std::size_t{width} * 4;

    std::uint8_t* out = rgb;
    for (std::uint32_t j = 0; j < out_height; ++j) {
        const Tap row = tap_at(j, sy, height);
        const double fy = row.fraction;
        const double gy = 1 - fy;
        const std::uint8_t* top = bgra + stride * row.first;
        const std::uint8_t* bottom = bgra + stride * row.second;
        for (std::uint32_t i = 0; i < out_width; ++i) {
            const Tap& col = columns[i];
            const double fx = col.fraction;
            const double gx = 1 - fx;
            const double a = gy * gx;
            const double b = gy * fx;
            const double c = gx * fy;
            const double d = fx * fy;
            const std::uint8_t* p00 = top + std::size_t{col.first} * 4;
            const std::uint8_t* p10 = top + std::size_t{col.second} * 4;
            const std::uint8_t* p01 = bottom + std::size_t{col.first} * 4;
            const std::uint8_t* p11 = bottom + std::size_t{col.second} * 4;
            for (int channel = 2; channel >= 0; --channel) {  // red, green, blue
                const double v =
                    ((p00[channel] * a + p10[channel] * b) + p01[channel] * c) + p11[channel] * d;
                *out++ = to_byte(v);
            }
        }
    }
}

}  // namespace tovrel::computer_use
