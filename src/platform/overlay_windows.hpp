#pragma once
// The computer-use overlay's windows: borderless, always-on-top windows that never take the
// focus, whose pictures are premultiplied BGRA bitmaps painted by the caller, plus what the
// overlay's one thread needs around them: the display's size, scale and work area, the pointer
// capture of a pressed button, the stop hotkey, text rendered into a mask, a polled Escape key,
// and a wait for the next event or wake-up.
//
// Every call but `wake` comes from the thread that called `open`; events are delivered to the
// sink on that thread, from inside `wait` or, where the system reports it at once (a capture
// released), from inside the call that caused them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::platform {

/// A window of the port; 0 is none.
using OverlayWindow = std::uint32_t;

enum class OverlayWindowKind : std::uint8_t {
    ClickThrough,  // edges and the pointer marker: mouse input always passes through
    Hud,           // takes mouse input unless made click-through
};

struct OverlayArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const OverlayArea&, const OverlayArea&) = default;
};

struct OverlayTextStyle {
    std::int32_t pixel_size = 12;
    std::int32_t weight = 400;  // 100..900, as CSS weights
    bool centred = false;       // else left aligned, cut with an ellipsis at the end
    friend bool operator==(const OverlayTextStyle&, const OverlayTextStyle&) = default;
};

struct OverlayEvent {
    enum class Kind : std::uint8_t {
        ButtonDown,    // left button pressed in a window (window coordinates)
        ButtonUp,      // left button released (window coordinates)
        PointerMove,   // window coordinates
        PointerLeave,  // left the window
        CaptureLost,   // another client took the pointer while a press was held
        StopHotkey,    // Ctrl+Shift+. pressed (repeats without a release are not reported)
    };
    Kind kind = Kind::PointerMove;
    OverlayWindow window = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const OverlayEvent&, const OverlayEvent&) = default;
};

class OverlayEventSink {
  public:
    virtual ~OverlayEventSink() = default;
    virtual void on_overlay_event(const OverlayEvent& event) = 0;
};

class OverlayWindowsPort {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~OverlayWindowsPort() = default;

    /// Connects to the display on the calling thread, which becomes the port's thread.
    virtual std::expected<void, std::string> open() = 0;
    virtual void set_event_sink(OverlayEventSink* sink) = 0;

    /// The primary screen in pixels; negative values as 0.
    virtual OverlayArea screen_size() = 0;
    /// The desktop's scale (1 at 96 dpi), clamped to 1..4.
    virtual float dpi_scale() = 0;
    /// The area not covered by panels; the whole screen when there is none.
    virtual OverlayArea work_area(std::int32_t screen_width, std::int32_t screen_height) = 0;
    /// False when the display shows no per-pixel alpha (no compositing manager): the caller
    /// then gets windows shaped to their opaque pixels instead.
    virtual bool per_pixel_alpha() = 0;

    /// A hidden 1 × 1 window.
    virtual std::expected<OverlayWindow, std::string> create_window(OverlayWindowKind kind) = 0;
    virtual void destroy_window(OverlayWindow window) = 0;
    /// Puts the window at (x, y) with the picture's size and shows `pixels` (width × height
    /// premultiplied BGRA) with every byte scaled by `alpha`/255. Does not map the window.
    virtual void present(OverlayWindow window, std::int32_t x, std::int32_t y, std::int32_t width,
                         std::int32_t height, std::span<const std::uint8_t> pixels,
                         std::uint8_t alpha) = 0;
    /// Maps the window without giving it the focus and raises it above the other overlays.
    virtual void show(OverlayWindow window) = 0;
    virtual void hide(OverlayWindow window) = 0;
    /// Click-through windows let every mouse event pass to what lies below.
    virtual void set_click_through(OverlayWindow window, bool on) = 0;
    /// The pointer's look over the window: a hand over something clickable, else the arrow.
    virtual void set_hand_pointer(OverlayWindow window, bool hand) = 0;

    /// Keeps the pointer's events for `window` until released (the press that started it).
    virtual void capture_pointer(OverlayWindow window) = 0;
    virtual bool has_capture(OverlayWindow window) = 0;
    /// Ends the capture; the sink hears CaptureLost before this returns.
    virtual void release_capture() = 0;

    /// Grabs Ctrl+Shift+. for the whole desktop; the error names the refusal.
    virtual std::expected<void, std::string> grab_stop_hotkey() = 0;
    virtual void ungrab_stop_hotkey() = 0;
    /// Whether the Escape key is down right now, injected presses included.
    virtual bool escape_down() = 0;
    /// Whether the overlay shows up in screen captures (no way to exclude it).
    virtual bool visible_in_captures() = 0;

    /// Draws `text` in white on the black `mask` (width × height BGRA, cleared by the caller)
    /// inside `rect`, vertically centred.
    virtual void render_text(std::span<std::uint8_t> mask, std::int32_t width, std::int32_t height,
                             OverlayArea rect, std::string_view text,
                             const OverlayTextStyle& style) = 0;

    virtual Clock::time_point now() = 0;
    /// Delivers pending events to the sink and returns once one was delivered, `wake` was
    /// called, or `deadline` passed (none: no deadline).
    virtual void wait(std::optional<Clock::time_point> deadline) = 0;
    /// From any thread: ends the current or the next `wait`.
    virtual void wake() = 0;
};

}  // namespace tovrel::platform
