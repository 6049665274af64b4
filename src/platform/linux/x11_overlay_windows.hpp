#pragma once
// The overlay's windows on an X11 display, on an XCB connection of the overlay thread's own:
// override-redirect windows with a 32-bit TrueColor visual, pictures uploaded through MIT-SHM
// (or plain PutImage), input shapes for click-through, the passive grab of Ctrl+Shift+. on the
// root, the key map polled for Escape, and PangoCairo for the HUD's text.
//
// Without a compositing manager the server ignores alpha and would show transparent pixels
// black, so each window is then shaped to its pixels of alpha 128 or more, drawn opaque in
// their own colour. The windows cannot be kept out of screen captures on X11.

#include <memory>
#include <string>

#include "platform/overlay_windows.hpp"

namespace tovrel::platform::linux_os {

class X11OverlayWindows final : public OverlayWindowsPort {
  public:
    /// `display` empty: $DISPLAY. Nothing connects before `open`.
    explicit X11OverlayWindows(std::string display = {});
    ~X11OverlayWindows() override;
    X11OverlayWindows(const X11OverlayWindows&) = delete;
    X11OverlayWindows& operator=(const X11OverlayWindows&) = delete;

    std::expected<void, std::string> open() override;
    void set_event_sink(OverlayEventSink* sink) override;
    OverlayArea screen_size() override;
    float dpi_scale() override;
    OverlayArea work_area(std::int32_t screen_width, std::int32_t screen_height) override;
    bool per_pixel_alpha() override;
    std::expected<OverlayWindow, std::string> create_window(OverlayWindowKind kind) override;
    void destroy_window(OverlayWindow window) override;
    void present(OverlayWindow window, std::int32_t x, std::int32_t y, std::int32_t width,
                 std::int32_t height, std::span<const std::uint8_t> pixels,
                 std::uint8_t alpha) override;
    void show(OverlayWindow window) override;
    void hide(OverlayWindow window) override;
    void set_click_through(OverlayWindow window, bool on) override;
    void set_hand_pointer(OverlayWindow window, bool hand) override;
    void capture_pointer(OverlayWindow window) override;
    bool has_capture(OverlayWindow window) override;
    void release_capture() override;
    std::expected<void, std::string> grab_stop_hotkey() override;
    void ungrab_stop_hotkey() override;
    bool escape_down() override;
    bool visible_in_captures() override { return true; }
    void render_text(std::span<std::uint8_t> mask, std::int32_t width, std::int32_t height,
                     OverlayArea rect, std::string_view text,
                     const OverlayTextStyle& style) override;
    Clock::time_point now() override { return Clock::now(); }
    void wait(std::optional<Clock::time_point> deadline) override;
    void wake() override;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Draws `text` in white into a BGRA `mask` with PangoCairo (font "Sans"), as the X11 port
/// does; usable without a display.
void render_text_mask(std::span<std::uint8_t> mask, std::int32_t width, std::int32_t height,
                      OverlayArea rect, std::string_view text, const OverlayTextStyle& style);

}  // namespace tovrel::platform::linux_os
