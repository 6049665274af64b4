#pragma once
// Screenshots and the space the agent points in. A screenshot is the primary screen scaled down
// so that its longer side is at most 1568 pixels; every coordinate of an action is a pixel of
// such a screenshot and is mapped back to the screen at the moment it is used. Nothing is
// cached: the screen is measured afresh at every use.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "computer_use/action.hpp"
#include "computer_use/error.hpp"
#include "platform/input.hpp"
#include "platform/screen.hpp"

namespace tovrel::computer_use {

/// The longest side a screenshot may have.
inline constexpr std::uint32_t kMaxScreenshotSide = 1568;

struct ScreenshotImage {
    /// The whole PNG file in standard Base64 with padding.
    std::string base64_image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ScreenshotImage&, const ScreenshotImage&) = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

/// The screenshot size of a screen of `width` x `height` (both positive).
Size screenshot_dimensions(std::uint32_t width, std::uint32_t height);

/// A point of a space of size `from` in a space of size `to`: clamped into `from`, scaled with
/// halves rounded away from zero, clamped into `to`. A zero side on either yields (0, 0).
Point scale_point(std::int32_t x, std::int32_t y, Size from, Size to);
inline Point screenshot_to_screen(std::int32_t x, std::int32_t y, Size shot, Size screen) {
    return scale_point(x, y, shot, screen);
}
inline Point screen_to_screenshot(std::int32_t x, std::int32_t y, Size screen, Size shot) {
    return scale_point(x, y, screen, shot);
}

/// The 0..65535 coordinates of synthetic absolute moves: the first pixel is 0 and the last 65535.
Point to_absolute(std::int32_t x, std::int32_t y, Size screen);

/// A point of an action against the screenshot size: OutOfBounds outside 0..w-1, 0..h-1, and
/// DisplayUnavailable when a side is 0.
std::expected<void, ComputerUseError> check_coordinates(std::int32_t x, std::int32_t y, Size shot);

/// The primary screen's size, or DisplayUnavailable with the port's sentence when a side is
/// not positive.
std::expected<Size, ComputerUseError> screen_size(platform::ScreenPort& screen);

/// Moves the pointer to the screenshot point (x, y) with one absolute move.
std::expected<void, ComputerUseError> move_mouse_to(platform::ScreenPort& screen,
                                                    platform::InputPort& input, std::int32_t x,
                                                    std::int32_t y);

/// Scales a BGRA frame to `out_width` x `out_height` RGB with the bilinear rule of sample
/// positions at pixel centres (64-bit floating point, positions clamped before the fractions,
/// a fixed order of the sum, halves rounded away from zero). Row j starts at
/// `rgb + j * out_stride`; a stride of 0 packs the rows (out_width x 3 bytes apart).
void resample_bilinear(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* rgb, std::uint32_t out_width, std::uint32_t out_height,
                       std::size_t out_stride = 0);

/// The same scaling without the AVX2 path, which `resample_bilinear` takes when the processor
/// has it; the two give the same bytes.
void resample_bilinear_portable(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                std::uint8_t* rgb, std::uint32_t out_width,
                                std::uint32_t out_height, std::size_t out_stride = 0);
bool resample_avx2_available();

/// The working memory of a screenshot: megabytes of image rows and compressed data, kept from
/// one screenshot to the next so that each does not pay again for fresh pages. One scratch
/// serves one screenshot at a time; whoever takes screenshots concurrently gives each its own.
class ScreenshotScratch {
  public:
    ScreenshotScratch();
    ~ScreenshotScratch();
    ScreenshotScratch(const ScreenshotScratch&) = delete;
    ScreenshotScratch& operator=(const ScreenshotScratch&) = delete;

    struct State;
    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

/// Converts (and, above 1568 pixels, scales) a captured BGRA frame and encodes it. Without a
/// scratch the call allocates its own.
std::expected<ScreenshotImage, ComputerUseError> prepare_screenshot(const std::uint8_t* frame,
                                                                    std::size_t frame_length,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    ScreenshotScratch& scratch);
std::expected<ScreenshotImage, ComputerUseError> prepare_screenshot(const std::uint8_t* frame,
                                                                    std::size_t frame_length,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height);

/// A PNG (colour type RGB, depth 8) of `rgb`, in Base64.
std::expected<ScreenshotImage, ComputerUseError> encode_png_base64(const std::uint8_t* rgb,
                                                                   std::size_t rgb_length,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   ScreenshotScratch& scratch);
std::expected<ScreenshotImage, ComputerUseError> encode_png_base64(const std::uint8_t* rgb,
                                                                   std::size_t rgb_length,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height);

/// Copies the primary screen and prepares it. Every failure of the copy is DisplayUnavailable
/// with the port's sentence.
std::expected<ScreenshotImage, ComputerUseError> capture_primary_display(
    platform::ScreenPort& screen, ScreenshotScratch& scratch);
std::expected<ScreenshotImage, ComputerUseError> capture_primary_display(
    platform::ScreenPort& screen);

}  // namespace tovrel::computer_use
