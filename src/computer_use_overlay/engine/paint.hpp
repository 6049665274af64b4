#pragma once
// The overlay's pictures, painted in software: the HUD panel with its status dot, buttons and
// icons, the pointer marker with its click ring, the four edge strips, and the blending of text
// drawn elsewhere into a mask. Every function here is pure: it writes only the bitmap it is
// given. Bitmaps are rows top-down, 4 bytes a pixel in the order blue, green, red, alpha, the
// colour premultiplied by alpha; colours are packed 0x00BBGGRR (red in the low byte), with the
// opacity in the top byte where a colour carries one. A painter given a size below 1, or a
// buffer shorter than width × height × 4 bytes, does nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::computer_use_overlay::engine {

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

/// The HUD's geometry: the panel in screen pixels, everything else relative to the panel.
struct HudLayout {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Rect title;
    Rect subtitle;
    Rect pause_button;
    Rect stop_button;
    std::int32_t dot_x = 0;
    std::int32_t dot_y = 0;
    std::int32_t dot_radius = 0;
    std::int32_t panel_radius = 0;
    std::int32_t button_radius = 0;
    friend bool operator==(const HudLayout&, const HudLayout&) = default;
};

/// The HUD's two buttons; `None` where an optional button (hovered, pressed) is absent.
enum class HudButton : std::uint8_t { Pause = 0, Stop = 1, None = 2 };

enum class EdgeSide : std::uint8_t { Top = 0, Bottom = 1, Left = 2, Right = 3 };

inline constexpr std::uint32_t kPanelColour = 0x2A170F;        // #0F172A
inline constexpr std::uint32_t kIconColour = 0xFCFAF8;         // #F8FAFC
inline constexpr std::uint32_t kStopColour = 0x2626DC;         // #DC2626
inline constexpr std::uint32_t kStopHoverColour = 0x4444EF;    // #EF4444
inline constexpr std::uint32_t kStopPressedColour = 0x1C1CB9;  // #B91C1C
inline constexpr std::uint32_t kPausedColour = 0x0B9EF5;       // #F59E0B
inline constexpr std::uint32_t kDefaultAccent = 0xF6823B;      // #3B82F6
inline constexpr std::uint32_t kSubtitleColour = 0xB8A394;     // #94A3B8
inline constexpr std::uint32_t kWhite = 0xFFFFFF;

/// 0x00BBGGRR from red, green, blue.
constexpr std::uint32_t pack_rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return std::uint32_t{red} | (std::uint32_t{green} << 8) | (std::uint32_t{blue} << 16);
}

/// The overlay's DPI scale as the painters use it: clamped to [0.5, 4], 1 when not finite.
float clamp_scale(float scale);
/// round(n × scale) half away from zero, at least 1, for the clamped scale.
std::int32_t scaled(float n, float scale);

struct HudTexts {
    std::string title;
    std::string subtitle;
    friend bool operator==(const HudTexts&, const HudTexts&) = default;
};
HudTexts hud_texts(bool paused, const std::optional<std::string>& label);

HudLayout hud_layout(Rect work_area, float scale);

/// The HUD picture but its texts, into a bitmap of the layout's width × height.
void paint_hud_panel(std::uint8_t* bitmap, std::size_t length, const HudLayout& layout,
                     std::uint32_t accent, bool paused, float pulse, HudButton hovered,
                     HudButton pressed, float scale);

/// Fills `rect` (clipped to the bitmap) with a rounded box whose straight edges lie on pixel
/// boundaries; `colour` carries its opacity in the top byte.
void fill_rounded_rect(std::uint8_t* bitmap, std::size_t length, std::int32_t width,
                       std::int32_t height, Rect rect, std::uint32_t colour, std::int32_t radius);

/// The N × N pointer marker `elapsed_ms` after it was placed.
void paint_pointer_marker(std::uint8_t* bitmap, std::size_t length, std::int32_t size,
                          std::uint32_t colour, std::int64_t elapsed_ms, float scale);

/// One edge strip; every pixel is written.
void paint_edge_glow(std::uint8_t* bitmap, std::size_t length, std::int32_t width,
                     std::int32_t height, EdgeSide side, std::uint32_t colour, float scale);

/// Blends white-on-black text from a mask of the bitmap's size into the bitmap, inside `rect`.
void blend_text_mask(std::uint8_t* bitmap, std::size_t length, const std::uint8_t* mask,
                     std::size_t mask_length, std::int32_t width, std::int32_t height, Rect rect,
                     std::uint32_t colour, std::uint8_t opacity);

/// Premultiplied source-over of one colour at alpha `alpha` onto the pixel at `pixel`.
void blend_pixel(std::uint8_t* pixel, std::uint32_t colour, std::uint8_t alpha);

/// The status dot's pulse, 0..255, at `elapsed_ms` on the activation clock (period 1100 ms).
std::uint8_t status_pulse(std::int64_t elapsed_ms);
/// The frame's breathing alpha, 175..255, at `elapsed_ms` (period 1600 ms).
std::uint8_t edge_pulse_alpha(std::int64_t elapsed_ms);

}  // namespace tovrel::computer_use_overlay::engine
