// The overlay thread's behaviour over its windows port. Everything here runs on that one
// thread; the controller is reached through the weak link, read without its lock (pause flag
// and busy count) and called for pause and stop, never while a port call is in progress.

#include "computer_use_overlay/engine/engine.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

using platform::OverlayEvent;
using platform::OverlayWindow;
using platform::OverlayWindowKind;

constexpr std::uint32_t kTitleColour = kIconColour;
// The least time the HUD stays click-through after the last action ends. set_busy adds it to the
// current time and tick acts on it, so the real delay runs on to the next tick.
constexpr auto kClickableDelay = std::chrono::milliseconds(40);

float font_scale(float scale) {
    return std::max(0.5f, scale);
}

// Scales the base size, treating scales below 0.5 as 0.5 and never going under 8 pixels. A base of
// 14 at scale 1.5 gives 21; a base of 11 at 0.5 rounds to 6 and is raised to 8. A scale that is
// not finite leaves the base as it is.
platform::OverlayTextStyle style(float scale, std::int32_t base, std::int32_t weight,
                                 bool centred) {
    std::int32_t px = base;
    if (std::isfinite(scale)) {
        px = std::max<std::int32_t>(
            8, static_cast<std::int32_t>(std::lround(font_scale(scale) * base)));
    }
    return {.pixel_size = px, .weight = weight, .centred = centred};
}

// Keeps a surface that already has the right size, old pixels included; a new one starts zeroed. A
// size below 1 leaves no surface at all, so users of the optional must test it before painting.
void ensure_surface(std::optional<Surface>& surface, std::int32_t w, std::int32_t h) {
    if (w < 1 || h < 1) {
        surface.reset();
        return;
    }
    if (!surface || surface->width != w || surface->height != h) surface = Surface::make(w, h);
}

// Rectangles that merely touch do not overlap: one ending at x = 10 and one starting there give
// false.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// The right and bottom borders are outside: x = 10 with width 5 covers 10 to 14. An empty
// rectangle contains no point.
bool inside(const Rect& r, std::int32_t x, std::int32_t y) {
    return r.width >= 1 && r.height >= 1 && x >= r.x && x < r.x + r.width && y >= r.y &&
           y < r.y + r.height;
}

// Marks a handler in progress, so that an event the port reports from inside one of our own
// calls (a capture released) finds the state in use and is dropped, as a nested message would.
class HandlerScope {
  public:
    // entered_ reads the flag before the body sets it. A nested scope therefore knows it did not
    // enter, and its destructor leaves the flag to the outer scope, which is still at work.
    explicit HandlerScope(bool& flag) : flag_(flag), entered_(!flag) { flag_ = true; }
    ~HandlerScope() {
        if (entered_) flag_ = false;
    }
    bool entered() const { return entered_; }

  private:
    bool& flag_;
    bool entered_;
};

}  // namespace

// Four zeroed bytes per pixel. Neither size may be negative: the conversion to size_t would turn
// it into a huge allocation.
Surface Surface::make(std::int32_t width, std::int32_t height) {
    return {width, height,
            std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0)};
}

platform::OverlayTextStyle title_style(float scale) {
    return style(scale, 14, 600, false);
}
platform::OverlayTextStyle subtitle_style(float scale) {
    return style(scale, 11, 500, false);
}
platform::OverlayTextStyle button_style(float scale) {
    return style(scale, 12, 700, true);
}

// 18 pixels at scale 1, limited to half the shorter side so that opposite strips cannot cover each
// other, yet at least 1. A 1920 x 1080 screen at scale 1.5 gives 27; a 20 x 10 one at scale 1
// gives 5.
std::int32_t edge_thickness(std::int32_t width, std::int32_t height, float scale) {
    const long base = std::isfinite(scale) ? std::lround(std::max(0.5f, scale) * 18.0f) : 18;
    const std::int32_t wanted = static_cast<std::int32_t>(std::max(base, 1L));
    return std::min(std::max(std::min(width / 2, height / 2), 1), wanted);
}

// 64 pixels at scale 1, from 32 to 256 over the clamped scales, then cut to the shorter screen
// side so that the square marker fits.
std::int32_t marker_size(std::int32_t width, std::int32_t height, float scale) {
    const long base =
        std::isfinite(scale) ? std::lround(std::clamp(scale, 0.5f, 4.0f) * 64.0f) : 64;
    return std::max(1, std::min({static_cast<std::int32_t>(std::max(base, 1L)), width, height}));
}

// The port keeps a plain pointer to this engine until the destructor clears it, and the destructor
// still makes port calls, so the port must outlive the engine and the engine must stay at one
// address.
OverlayEngine::OverlayEngine(platform::OverlayWindowsPort& port, ControlsLink controls,
                             InstallEscapeHook install_escape)
    : port_(port), controls_(std::move(controls)), install_escape_(std::move(install_escape)) {
    port_.set_event_sink(this);
}

OverlayEngine::~OverlayEngine() {
    destroy_windows();
    port_.set_event_sink(nullptr);
}

// All six windows or none: a failed creation destroys those already made and returns the port's
// error. Indexes 0 to 3 become the edges, 4 the marker and 5 the HUD. Painting waits for activate.
std::expected<void, std::string> OverlayEngine::start() {
    for (int i = 0; i < 6; ++i) {
        auto made =
            port_.create_window(i < 5 ? OverlayWindowKind::ClickThrough : OverlayWindowKind::Hud);
        if (!made) {
            for (OverlayWindow w : windows_) port_.destroy_window(w);
            windows_.clear();
            return std::unexpected(made.error());
        }
        windows_.push_back(*made);
    }
    for (int i = 0; i < 4; ++i) {
        state_.edges[i].window = windows_[i];
        // The index doubles as the side, so the order of EdgeSide must match the order of the
        // rectangles in refresh_geometry.
        state_.edges[i].side = static_cast<EdgeSide>(i);
    }
    state_.marker_window = windows_[4];
    state_.hud_window = windows_[5];
    state_.activation_clock = port_.now();
    const platform::OverlayArea screen = port_.screen_size();
    state_.screen_width = screen.width;
    state_.screen_height = screen.height;
    state_.scale = port_.dpi_scale();
    const platform::OverlayArea work = port_.work_area(screen.width, screen.height);
    state_.layout = hud_layout({work.x, work.y, work.width, work.height}, state_.scale);
    if (port_.visible_in_captures()) {
        LOG_WARN(kLogTarget,
                 "Computer-use overlay: windows cannot be excluded from screen capture on this "
                 "display; screenshots will show the overlay");
    }
    return {};
}

// Deactivates while the window handles are still valid, because that hides the windows and gives
// back the hotkey and keyboard hook. With no windows it does nothing, so a second call is
// harmless.
void OverlayEngine::destroy_windows() {
    if (windows_.empty()) return;
    deactivate();
    for (OverlayWindow w : windows_) port_.destroy_window(w);
    windows_.clear();
}

std::int64_t OverlayEngine::elapsed_ms(OverlayState::TimePoint since) const {
    const auto d = port_.now() - since;
    // A start time later than now counts as 0, so the animation formulas never receive a negative
    // time.
    return std::max<std::int64_t>(0,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint32_t OverlayEngine::frame_colour() const {
    return state_.paused ? kPausedColour : state_.accent;
}

// Rereads screen, scale and work area and resizes what depends on them. It runs at each
// activation, so a display change during a session shows up at the next one. A screen without a
// positive size leaves the previous geometry in place.
void OverlayEngine::refresh_geometry() {
    const platform::OverlayArea screen = port_.screen_size();
    const std::int32_t w = screen.width;
    const std::int32_t h = screen.height;
    if (w <= 0 || h <= 0) return;
    const float s = port_.dpi_scale();
    const bool changed = w != state_.screen_width || h != state_.screen_height ||
                         std::fabs(s - state_.scale) > 0.01f;
    state_.screen_width = w;
    state_.screen_height = h;
    state_.scale = s;

    const std::int32_t t = edge_thickness(w, h, s);
    const std::int32_t side = std::max(h - 2 * t, 0);
    // Top, bottom, left, right. The side strips run between the other two so that the corners are
    // covered once: with a height of 1080 and a thickness of 18 they start at y = 18 and are 1044
    // high.
    const Rect rects[4] = {{0, 0, w, t}, {0, h - t, w, t}, {0, t, t, side}, {w - t, t, t, side}};
    for (int i = 0; i < 4; ++i) {
        state_.edges[i].rect = rects[i];
        ensure_surface(state_.edges[i].surface, rects[i].width, rects[i].height);
    }

    const platform::OverlayArea work = port_.work_area(w, h);
    const HudLayout layout = hud_layout({work.x, work.y, work.width, work.height}, s);
    const bool same_size =
        layout.width == state_.layout.width && layout.height == state_.layout.height;
    state_.layout = layout;
    if (!same_size || !state_.hud_surface) {
        state_.hud_surface = Surface::make(layout.width, layout.height);
        state_.text_mask_surface = Surface::make(layout.width, layout.height);
        // The new mask is blank. If the remembered drawings were kept, draw_hud_text would take
        // its text for already rendered and blend nothing.
        drawn_texts_ = {};
    }
    if (changed || !state_.title_font) {
        state_.title_font = title_style(s);
        state_.subtitle_font = subtitle_style(s);
        state_.button_font = button_style(s);
    }
    const std::int32_t m = marker_size(w, h, s);
    ensure_surface(state_.marker_surface, m, m);
}

// The glow depends on size, side, colour and scale but not on the pulse, so it is painted again
// only on activation and when the pause changes the colour.
void OverlayEngine::render_edge_bitmaps() {
    for (EdgeWindow& edge : state_.edges) {
        if (!edge.surface) continue;
        paint_edge_glow(edge.surface->pixels.data(), edge.surface->pixels.size(),
                        edge.surface->width, edge.surface->height, edge.side, frame_colour(),
                        state_.scale);
    }
}

// Presents the stored glow with one alpha for the whole window, which is how the pulse moves
// without repainting pixels. Only activate passes show; later calls update windows that are
// already up.
void OverlayEngine::paint_edges(std::uint8_t alpha, bool show) {
    for (EdgeWindow& edge : state_.edges) {
        if (!edge.surface) {
            port_.hide(edge.window);
            continue;
        }
        port_.present(edge.window, edge.rect.x, edge.rect.y, edge.surface->width,
                      edge.surface->height, edge.surface->pixels, alpha);
        if (show) port_.show(edge.window);
    }
}

// Renders text into the shared mask only when text, style or rectangle differ from what the slot
// last drew, then blends the mask into the HUD. Colour and alpha are not compared because they
// apply only in the blend, which runs on every call. Both surfaces must exist; paint_hud tests
// that.
void OverlayEngine::draw_hud_text(HudText slot, std::string_view text,
                                  const std::optional<platform::OverlayTextStyle>& font, Rect rect,
                                  std::uint32_t colour, std::uint8_t alpha) {
    if (!font || rect.width <= 0 || rect.height <= 0 || text.empty()) return;
    Surface& hud = *state_.hud_surface;
    Surface& mask = *state_.text_mask_surface;
    DrawnText& drawn = drawn_texts_[static_cast<std::size_t>(slot)];
    if (!drawn.valid || drawn.text != text || !(drawn.style == *font) || !(drawn.rect == rect)) {
        // Only the rectangle is drawn into and read back, so only it needs clearing.
        const std::int32_t x0 = std::clamp(rect.x, 0, mask.width);
        // The lower bound x0 keeps the width from going negative when the rectangle lies off the
        // mask. A rectangle at x = -5 with width 20 on a mask 100 wide clears columns 0 to 14.
        const std::int32_t x1 = std::clamp(rect.x + rect.width, x0, mask.width);
        for (std::int32_t y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, mask.height);
             ++y) {
            auto row = mask.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * mask.width + x0) * 4;
            std::fill(row, row + static_cast<std::ptrdiff_t>(x1 - x0) * 4, std::uint8_t{0});
        }
        port_.render_text(mask.pixels, mask.width, mask.height,
                          {rect.x, rect.y, rect.width, rect.height}, text, *font);
        drawn = {std::string(text), *font, rect, true};
        // The slots share one mask, so clearing and drawing here may have damaged a neighbour's
        // text. Marking it invalid makes its next draw render again.
        for (DrawnText& other : drawn_texts_) {
            if (&other != &drawn && other.valid && overlaps(other.rect, rect)) other.valid = false;
        }
    }
    blend_text_mask(hud.pixels.data(), hud.pixels.size(), mask.pixels.data(), mask.pixels.size(),
                    hud.width, hud.height, rect, colour, alpha);
}

// Composes the whole HUD from the current state: the panel first, then the texts blended over it,
// then one present. The order matters, since a panel painted later would cover the texts.
void OverlayEngine::paint_hud(bool show) {
    if (!state_.hud_surface || !state_.text_mask_surface) return;
    Surface& hud = *state_.hud_surface;
    const HudLayout& l = state_.layout;
    const float pulse =
        static_cast<float>(status_pulse(elapsed_ms(state_.activation_clock))) / 255.0f;
    paint_hud_panel(hud.pixels.data(), hud.pixels.size(), l, state_.accent, state_.paused, pulse,
                    state_.hover, state_.pressed, state_.scale);
    const HudTexts texts = hud_texts(state_.paused, state_.label);
    draw_hud_text(HudText::Title, texts.title, state_.title_font, l.title, kTitleColour, 255);
    draw_hud_text(HudText::Subtitle, texts.subtitle, state_.subtitle_font, l.subtitle,
                  kSubtitleColour, 245);
    if (state_.button_font) {
        const float s = std::isfinite(state_.scale) ? std::clamp(state_.scale, 0.5f, 4.0f) : 1.0f;
        const auto icon = static_cast<std::int32_t>(std::lround(s * 22.0f));
        const auto gap = static_cast<std::int32_t>(std::lround(s * 6.0f));
        // Leaves room for the icon on the left and a gap on the right. At scale 1 a button 80 wide
        // has its caption start 22 in and run for 52; a button too narrow gives width 0, which
        // draw_hud_text skips.
        auto caption = [&](const Rect& b) {
            return Rect{b.x + icon, b.y, std::max(b.width - (icon + gap), 0), b.height};
        };
        draw_hud_text(HudText::PauseCaption, state_.paused ? "Resume" : "Pause", state_.button_font,
                      caption(l.pause_button), kIconColour, 255);
        draw_hud_text(HudText::StopCaption, "Stop", state_.button_font, caption(l.stop_button),
                      kWhite, 255);
    }
    port_.present(state_.hud_window, l.x, l.y, hud.width, hud.height, hud.pixels, 255);
    if (show) port_.show(state_.hud_window);
}

void OverlayEngine::set_hud_click_through(bool on) {
    // Comes before the early return, so that a held capture is let go even when the HUD is already
    // click-through.
    if (on && port_.has_capture(state_.hud_window)) port_.release_capture();
    if (state_.hud_click_through == on) return;
    state_.hud_click_through = on;
    port_.set_click_through(state_.hud_window, on);
}

// Callers change the hover first and call this afterwards. The last shape sent is remembered, so
// the port hears only of real changes.
void OverlayEngine::follow_hover() {
    const bool hand = state_.hover != HudButton::None;
    if (hand == hand_pointer_) return;
    hand_pointer_ = hand;
    port_.set_hand_pointer(state_.hud_window, hand);
}

// A failed grab or hook is logged and does not stop the session. Since the flag stays false or the
// hook null, the next activation tries again.
void OverlayEngine::register_keys() {
    if (!state_.hotkey_registered) {
        if (auto grabbed = port_.grab_stop_hotkey()) {
            state_.hotkey_registered = true;
        } else {
            LOG_WARN(kLogTarget, "Computer-use overlay: " + grabbed.error());
        }
    }
    if (!escape_hook_ && install_escape_) {
        if (auto hook = install_escape_()) {
            escape_hook_ = std::move(*hook);
        } else {
            LOG_WARN(kLogTarget, "Computer-use overlay: keyboard hook failed (" + hook.error() +
                                     "); falling back to XQueryKeymap polling for Esc\u00D7"
                                     "2");
        }
    }
    // Decides who watches Esc: while this is false, tick polls the key.
    state_.key_hook = escape_hook_ != nullptr;
}

void OverlayEngine::activate(std::uint32_t accent, bool fresh) {
    const bool was_active = state_.active;
    state_.active = true;
    state_.accent = accent & 0xFFFFFF;
    // A new session starts from a clean state. A refresh of an open one keeps its clock, label and
    // Esc timing, and only brings the pause in line with the controller's flag.
    if (fresh || !was_active) {
        state_.activation_clock = port_.now();
        state_.paused = false;
        state_.label.reset();
        state_.hover = state_.pressed = HudButton::None;
        state_.click_through_until.reset();
        state_.escape_down = false;
        // The stored press is measured from activation_clock, so it means nothing once that clock
        // restarts.
        state_.last_escape_ms.reset();
    } else if (auto controls = controls_ ? controls_() : nullptr) {
        state_.paused = controls->paused();
    }
    // Has to precede the painting below, which needs surfaces of the current size.
    refresh_geometry();
    state_.per_pixel_alpha = port_.per_pixel_alpha();

    render_edge_bitmaps();
    std::shared_ptr<OverlayControls> controls = controls_ ? controls_() : nullptr;
    // An action may already be running when the session opens; the HUD must then let clicks
    // through from the start.
    set_hud_click_through(controls != nullptr && controls->busy_count() != 0);
    // Gives up the strong reference before the painting, so that the engine does not prolong the
    // controller's life.
    controls.reset();
    follow_hover();
    paint_edges(220, true);
    paint_hud(true);
    register_keys();
    state_.next_tick = port_.now() + kTickPeriod;
}

// Also runs on an inactive engine, through destroy_windows. Hotkey and click-through are undone
// only if they are set, and hiding is simply repeated.
void OverlayEngine::deactivate() {
    // Cleared first, so that an event reported during the calls below finds no active session and
    // neither paints nor clicks.
    state_.active = false;
    state_.paused = false;
    state_.label.reset();
    state_.hover = state_.pressed = HudButton::None;
    state_.click_through_until.reset();
    state_.escape_down = false;
    state_.last_escape_ms.reset();
    state_.next_tick.reset();
    escape_hook_.reset();
    state_.key_hook = false;
    if (state_.hotkey_registered) {
        port_.ungrab_stop_hotkey();
        state_.hotkey_registered = false;
    }
    for (const EdgeWindow& edge : state_.edges) port_.hide(edge.window);
    state_.marker_animating = false;
    state_.marker_started.reset();
    port_.hide(state_.marker_window);
    if (state_.hud_click_through) set_hud_click_through(false);
    follow_hover();
    port_.hide(state_.hud_window);
}

// The frame colour depends on the pause, so the glow is painted again. Its alpha is taken from the
// running pulse, which avoids a jump in brightness. While inactive only the flag is stored, and
// the next activation resets it.
void OverlayEngine::set_paused(bool paused) {
    state_.paused = paused;
    if (!state_.active) return;
    render_edge_bitmaps();
    paint_edges(
        state_.per_pixel_alpha ? edge_pulse_alpha(elapsed_ms(state_.activation_clock)) : 255,
        false);
    paint_hud(false);
}

void OverlayEngine::set_label(std::optional<std::string> label) {
    state_.label = std::move(label);
    if (state_.active) paint_hud(false);
}

// The label is replaced even by none, so a pointer without a label clears the previous one.
// Without an active session the whole command is ignored.
void OverlayEngine::set_pointer(std::int32_t x, std::int32_t y, std::optional<std::string> label) {
    if (!state_.active) return;
    state_.label = std::move(label);
    if (state_.screen_width > 0 && state_.screen_height > 0) {
        place_pointer(x, y);
        paint_hud(false);
    }
}

void OverlayEngine::place_pointer(std::int32_t x, std::int32_t y) {
    const std::int32_t w = state_.screen_width;
    const std::int32_t h = state_.screen_height;
    const std::int32_t m = marker_size(w, h, state_.scale);
    // Centres the marker on the pointer but keeps it wholly on screen. With a 64 pixel marker, x =
    // 100 gives 68, while x = 5 gives 0 and the marker sits off centre.
    const std::int32_t x0 = std::clamp(x - m / 2, 0, std::max(w - m, 0));
    const std::int32_t y0 = std::clamp(y - m / 2, 0, std::max(h - m, 0));
    ensure_surface(state_.marker_surface, m, m);
    state_.pointer = Rect{x0, y0, m, m};
    // Each new pointer restarts the animation, even if the previous marker is still fading.
    state_.marker_started = port_.now();
    state_.marker_animating = true;
    if (state_.marker_surface) {
        paint_marker_frame(0);
        port_.present(state_.marker_window, x0, y0, m, m, state_.marker_surface->pixels, 255);
        port_.show(state_.marker_window);
    }
}

void OverlayEngine::paint_marker_frame(std::int64_t elapsed) {
    Surface& marker = *state_.marker_surface;
    paint_pointer_marker(marker.pixels.data(), marker.pixels.size(), marker.width, frame_colour(),
                         elapsed, state_.scale);
}

// Going busy takes effect at once; going idle in an active session only sets a time after which
// tick may make the HUD clickable. The acknowledgement comes last because the waiting action may
// send its click as soon as it arrives.
void OverlayEngine::set_busy(bool busy, std::function<void()> ack) {
    if (busy) {
        // Drops a pending return to clickable left by the previous action, which would otherwise
        // fall in the middle of this one.
        state_.click_through_until.reset();
        // Forgets a half-finished press, so that a later release cannot complete it as a click.
        state_.hover = state_.pressed = HudButton::None;
        set_hud_click_through(true);
        follow_hover();
    } else if (state_.active) {
        state_.click_through_until = port_.now() + kClickableDelay;
    } else {
        state_.click_through_until.reset();
        set_hud_click_through(false);
    }
    if (ack) ack();
}

// True on the second separate press within the window. If the window were 400 ms, presses at 1000
// and 1300 would match; presses at 1000 and 1500 would not, and the one at 1500 would begin a new
// pair. Releases must be reported too, or the next press looks like auto-repeat.
bool OverlayEngine::escape_rule(bool down, std::int64_t now_ms) {
    if (!down) {
        state_.escape_down = false;
        return false;
    }
    if (state_.escape_down) return false;  // auto-repeat
    state_.escape_down = true;
    // The first comparison rejects a stored time later than now, whose negative difference would
    // otherwise pass as within the window.
    if (state_.last_escape_ms && *state_.last_escape_ms <= now_ms &&
        now_ms - *state_.last_escape_ms <= state_.escape_window_ms) {
        // Uses up the pair, so a third quick press counts as a first one.
        state_.last_escape_ms.reset();
        return true;
    }
    state_.last_escape_ms = now_ms;
    return false;
}

// Only reports the double press; the stop itself is left to the caller. A key that arrives during
// another handler is dropped.
bool OverlayEngine::on_escape_key(bool down) {
    HandlerScope scope(in_handler_);
    if (!scope.entered() || !state_.active) return false;
    return escape_rule(down, elapsed_ms(state_.activation_clock));
}

// With no controller left there is nobody to stop, so the overlay is asked to quit instead.
void OverlayEngine::stop_from_keyboard() {
    if (!state_.active) return;
    if (!controls_) {
        quit_requested_ = true;
        return;
    }
    std::shared_ptr<OverlayControls> controls = controls_();
    if (!controls) {
        quit_requested_ = true;
        return;
    }
    controls->request_stop();
}

TickResult OverlayEngine::tick() {
    HandlerScope scope(in_handler_);
    if (!scope.entered()) return TickResult::Nothing;
    std::shared_ptr<OverlayControls> controls = controls_ ? controls_() : nullptr;
    // Tested before the active flag, so that an idle overlay also learns that its controller is
    // gone.
    if (!controls) return TickResult::ControllerGone;
    if (!state_.active) return TickResult::Nothing;
    // Counted from now rather than from the previous due time, so a late tick is not followed by a
    // burst of catch-up ticks.
    state_.next_tick = port_.now() + kTickPeriod;
    const std::int64_t t = elapsed_ms(state_.activation_clock);

    // Polled only without the hook, so that one press is not fed to the rule twice. Every poll
    // goes through, released keys included, because the rule needs to see the release.
    if (!state_.key_hook && escape_rule(port_.escape_down(), t)) return TickResult::Stop;

    // Both conditions must hold. If an action began after the delay was set, the time stays stored
    // and is tested again on the next tick.
    if (state_.click_through_until && port_.now() >= *state_.click_through_until &&
        controls->busy_count() == 0) {
        state_.click_through_until.reset();
        set_hud_click_through(false);
    }
    controls.reset();

    if (state_.per_pixel_alpha) paint_edges(edge_pulse_alpha(t), false);

    if (state_.marker_animating && state_.marker_started && state_.pointer) {
        const std::int64_t u = elapsed_ms(*state_.marker_started);
        const Rect& p = *state_.pointer;
        // The marker is repainted up to 490 ms, keeps its last frame until 1250, fades until 1500
        // and is then hidden together with the label.
        if (u >= 1500) {
            state_.marker_animating = false;
            state_.marker_started.reset();
            port_.hide(state_.marker_window);
            state_.label.reset();
            paint_hud(false);
        } else if (u <= 490 && state_.marker_surface) {
            paint_marker_frame(u);
            port_.present(state_.marker_window, p.x, p.y, p.width, p.height,
                          state_.marker_surface->pixels, 255);
        } else if (u >= 1250 && state_.marker_surface) {
            // Falls linearly over the last 250 ms: 255 at 1250, 127 at 1375 and 1 at 1499.
            const auto alpha = static_cast<std::uint8_t>((1500 - u) * 255 / 2 / 125);
            port_.present(state_.marker_window, p.x, p.y, p.width, p.height,
                          state_.marker_surface->pixels, alpha);
        }
    }

    const std::uint32_t before = state_.tick_count++;
    // Every second active tick repaints the HUD, so its status pulse runs at half the rate of the
    // edges.
    if (before % 2 == 1) paint_hud(false);
    return TickResult::Nothing;
}

HudButton OverlayEngine::button_at(std::int32_t x, std::int32_t y) const {
    if (inside(state_.layout.pause_button, x, y)) return HudButton::Pause;
    if (inside(state_.layout.stop_button, x, y)) return HudButton::Stop;
    return HudButton::None;
}

// True means that a button was hit and the caller should capture the pointer, so that the release
// reaches the HUD even outside it.
bool OverlayEngine::hud_mouse_down(std::int32_t x, std::int32_t y) {
    if (!state_.active) return false;
    const HudButton b = button_at(x, y);
    state_.hover = state_.pressed = b;
    if (b == HudButton::None) return false;
    paint_hud(false);
    return true;
}

bool OverlayEngine::hud_mouse_move(std::int32_t x, std::int32_t y) {
    if (!state_.active) return false;
    const HudButton b = button_at(x, y);
    if (b != state_.hover) {
        state_.hover = b;
        paint_hud(false);
    }
    // True is returned only for the first move since the pointer last left; the leave event clears
    // the flag.
    if (state_.tracking_leave) return false;
    state_.tracking_leave = true;
    return true;
}

HudRelease OverlayEngine::hud_mouse_up(std::int32_t x, std::int32_t y) {
    const HudButton b = button_at(x, y);
    const HudButton p = state_.pressed;
    state_.pressed = HudButton::None;
    state_.hover = state_.active ? b : HudButton::None;
    if (!state_.active) return std::monostate{};
    paint_hud(false);
    // A click needs press and release on the same button, so sliding off before letting go cancels
    // it.
    if (b == HudButton::None || b != p) return std::monostate{};
    std::shared_ptr<OverlayControls> controls = controls_ ? controls_() : nullptr;
    if (!controls) return ControllerGone{};
    // The strong reference travels with the click, keeping the controller alive until its handler
    // has returned.
    return HudClick{b, std::move(controls)};
}

void OverlayEngine::on_overlay_event(const OverlayEvent& event) {
    HandlerScope scope(in_handler_);
    // An event raised from inside one of the engine's own port calls is dropped here, so state is
    // not changed halfway through a handler.
    if (!scope.entered()) return;
    const bool on_hud = event.window == state_.hud_window;
    switch (event.kind) {
        case OverlayEvent::Kind::ButtonDown:
            if (on_hud && hud_mouse_down(event.x, event.y)) port_.capture_pointer(event.window);
            break;
        case OverlayEvent::Kind::ButtonUp: {
            if (!on_hud) break;
            // The click is decided before the capture goes: releasing it reports the capture
            // lost at once, which clears the pressed button.
            HudRelease release = hud_mouse_up(event.x, event.y);
            if (port_.has_capture(state_.hud_window)) port_.release_capture();
            if (auto* click = std::get_if<HudClick>(&release)) {
                if (click->button == HudButton::Stop) {
                    click->controls->request_stop();
                } else {
                    click->controls->toggle_pause();
                }
            } else if (std::holds_alternative<ControllerGone>(release)) {
                // Only sets a flag: the windows stay until the owner of the engine acts on it.
                quit_requested_ = true;
            }
            break;
        }
        case OverlayEvent::Kind::PointerMove:
            if (on_hud) hud_mouse_move(event.x, event.y);
            break;
        case OverlayEvent::Kind::PointerLeave:
            if (!on_hud) break;
            state_.tracking_leave = false;
            if (state_.hover != HudButton::None || state_.pressed != HudButton::None) {
                // Leaving also cancels the press, so coming back and releasing over the button is
                // no click.
                state_.hover = state_.pressed = HudButton::None;
                paint_hud(false);
            }
            break;
        case OverlayEvent::Kind::CaptureLost:
            if (state_.pressed != HudButton::None) {
                // Once the capture is gone the release may never arrive, so the press is cancelled
                // rather than left drawn as held down.
                state_.pressed = HudButton::None;
                if (state_.active) paint_hud(false);
            }
            break;
        case OverlayEvent::Kind::StopHotkey:
            stop_from_keyboard();
            break;
    }
    // One call after the switch covers each case that can change the hover, so a new case needs
    // none of its own.
    follow_hover();
}

}  // namespace tovrel::computer_use_overlay::engine
