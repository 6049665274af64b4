#pragma once
// The overlay thread's state and everything it does with it: the commands from the controller,
// the 33 ms animation tick, the HUD's pointer handling, the stop hotkey and the Esc-twice rule.
// One `OverlayEngine` lives on one thread and is only ever touched there; it reaches the
// windows through `platform::OverlayWindowsPort` and the controller through a weak link, so it
// runs the same on the simulated desktop as on X11.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "computer_use_overlay/engine/paint.hpp"
#include "platform/overlay_windows.hpp"

namespace tovrel::computer_use_overlay::engine {

inline constexpr std::string_view kLogTarget = "tovrel_lib::computer_use_overlay::win_overlay";
inline constexpr auto kTickPeriod = std::chrono::milliseconds(33);
inline constexpr std::int64_t kEscapeWindowMs = 450;

/// What the overlay thread uses of its controller.
class OverlayControls {
  public:
    virtual ~OverlayControls() = default;
    virtual bool paused() const = 0;
    virtual std::uint32_t busy_count() const = 0;
    virtual void request_stop() = 0;
    virtual bool toggle_pause() = 0;
};

/// The weak reference to the controller: null once the controller is gone. An empty function
/// stands for a reference that never pointed to one.
using ControlsLink = std::function<std::shared_ptr<OverlayControls>()>;

/// A keyboard hook delivering Esc presses to the engine while it exists.
class EscapeHook {
  public:
    virtual ~EscapeHook() = default;
};
/// Installs the Esc hook, or says why it could not.
using InstallEscapeHook = std::function<std::expected<std::unique_ptr<EscapeHook>, std::string>()>;

struct Surface {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;

    static Surface make(std::int32_t width, std::int32_t height);
};

struct EdgeWindow {
    std::optional<Surface> surface;
    platform::OverlayWindow window = 0;
    Rect rect;
    EdgeSide side = EdgeSide::Top;
};

struct OverlayState {
    using TimePoint = platform::OverlayWindowsPort::Clock::time_point;

    std::array<EdgeWindow, 4> edges{};
    std::optional<Surface> marker_surface;
    std::optional<Surface> hud_surface;
    std::optional<Surface> text_mask_surface;
    std::optional<platform::OverlayTextStyle> title_font;
    std::optional<platform::OverlayTextStyle> subtitle_font;
    std::optional<platform::OverlayTextStyle> button_font;
    /// Raw key events reach `on_escape_key`; otherwise the tick polls the Escape key.
    bool key_hook = false;
    bool hotkey_registered = false;
    std::optional<std::int64_t> last_escape_ms;
    std::int64_t escape_window_ms = kEscapeWindowMs;
    bool escape_down = false;
    TimePoint activation_clock{};
    std::optional<TimePoint> marker_started;
    std::optional<TimePoint> click_through_until;
    /// The next animation tick, while the timer runs.
    std::optional<TimePoint> next_tick;
    platform::OverlayWindow marker_window = 0;
    platform::OverlayWindow hud_window = 0;
    std::optional<std::string> label;
    std::int32_t screen_width = 0;
    std::int32_t screen_height = 0;
    std::optional<Rect> pointer;
    HudLayout layout;
    float scale = 1.0f;
    std::uint32_t tick_count = 0;
    bool marker_animating = false;
    bool active = false;
    bool paused = false;
    bool tracking_leave = false;
    bool hud_click_through = false;
    /// The display shows per-pixel alpha; without it the frame does not breathe.
    bool per_pixel_alpha = true;
    HudButton hover = HudButton::None;
    HudButton pressed = HudButton::None;
    std::uint32_t accent = kDefaultAccent;
};

/// A click on a HUD button, released over the button it was pressed on.
struct HudClick {
    HudButton button = HudButton::None;
    std::shared_ptr<OverlayControls> controls;
};
struct ControllerGone {};
using HudRelease = std::variant<std::monostate, HudClick, ControllerGone>;

enum class TickResult : std::uint8_t { Nothing, Stop, ControllerGone };

class OverlayEngine final : public platform::OverlayEventSink {
  public:
    /// Without `install_escape` the tick polls the Escape key.
    OverlayEngine(platform::OverlayWindowsPort& port, ControlsLink controls,
                  InstallEscapeHook install_escape = {});
    ~OverlayEngine() override;
    OverlayEngine(const OverlayEngine&) = delete;
    OverlayEngine& operator=(const OverlayEngine&) = delete;

    /// Creates the six windows hidden and reads the display. On failure every window made so
    /// far is destroyed again.
    std::expected<void, std::string> start();
    /// Hides everything, then destroys the windows. Idempotent.
    void destroy_windows();

    void activate(std::uint32_t accent, bool fresh);
    void deactivate();
    void set_paused(bool paused);
    void set_label(std::optional<std::string> label);
    void set_pointer(std::int32_t x, std::int32_t y, std::optional<std::string> label);
    /// `ack` runs once the HUD lets mouse input through (at once for busy, after bookkeeping
    /// otherwise).
    void set_busy(bool busy, std::function<void()> ack = {});

    /// The animation tick; the thread runs it when `state().next_tick` has passed.
    TickResult tick();
    /// A non-injected Escape press or release, from a raw keyboard source. True on the second
    /// press within the window: the caller asks the controller to stop.
    bool on_escape_key(bool down);
    /// Runs the stop path of the hotkey and the Esc double press.
    void stop_from_keyboard();

    // The HUD's pointer operations, in HUD window coordinates.
    bool hud_mouse_down(std::int32_t x, std::int32_t y);
    bool hud_mouse_move(std::int32_t x, std::int32_t y);
    HudRelease hud_mouse_up(std::int32_t x, std::int32_t y);

    void on_overlay_event(const platform::OverlayEvent& event) override;

    /// The controller is gone (seen by a tick, a click or a key): the thread should end.
    bool quit_requested() const { return quit_requested_; }
    void request_quit() { quit_requested_ = true; }
    const OverlayState& state() const { return state_; }

  private:
    std::int64_t elapsed_ms(OverlayState::TimePoint since) const;
    void refresh_geometry();
    void render_edge_bitmaps();
    void paint_edges(std::uint8_t alpha, bool show);
    void paint_hud(bool show);
    enum class HudText : std::uint8_t { Title, Subtitle, PauseCaption, StopCaption };
    void draw_hud_text(HudText slot, std::string_view text,
                       const std::optional<platform::OverlayTextStyle>& font, Rect rect,
                       std::uint32_t colour, std::uint8_t alpha);
    void set_hud_click_through(bool on);
    /// A hand over the HUD while a button is hovered, else the arrow.
    void follow_hover();
    void place_pointer(std::int32_t x, std::int32_t y);
    void paint_marker_frame(std::int64_t elapsed);
    std::uint32_t frame_colour() const;
    HudButton button_at(std::int32_t x, std::int32_t y) const;
    bool escape_rule(bool down, std::int64_t now_ms);
    void register_keys();

    platform::OverlayWindowsPort& port_;
    ControlsLink controls_;
    InstallEscapeHook install_escape_;
    std::unique_ptr<EscapeHook> escape_hook_;
    OverlayState state_;
    std::vector<platform::OverlayWindow> windows_;
    /// What each HUD text last left in its rectangle of the text mask. The rectangles do not
    /// overlap (where rounding makes two touch, each drawing spoils the other's), so a text
    /// that has not changed is blended again without being drawn again.
    struct DrawnText {
        std::string text;
        platform::OverlayTextStyle style;
        Rect rect;
        bool valid = false;
    };
    std::array<DrawnText, 4> drawn_texts_{};
    bool hand_pointer_ = false;
    bool in_handler_ = false;
    bool quit_requested_ = false;
};

/// The HUD's text styles at a scale: title, subtitle, buttons.
platform::OverlayTextStyle title_style(float scale);
platform::OverlayTextStyle subtitle_style(float scale);
platform::OverlayTextStyle button_style(float scale);
/// The thickness of the edge strips on a W × H screen.
std::int32_t edge_thickness(std::int32_t width, std::int32_t height, float scale);
/// The pointer marker's side on a W × H screen.
std::int32_t marker_size(std::int32_t width, std::int32_t height, float scale);

}  // namespace tovrel::computer_use_overlay::engine
