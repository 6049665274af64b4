/*
 * Keeps a desktop in memory: window and hotkey commands change a table of windows and append a
 * line to a call log, which a test reads back. Input travels the other way: a test queues events,
 * and the thread inside `wait` hands them to the sink. State sits behind one mutex that cannot be
 * locked twice by the same thread, so the sink and a custom text renderer are called after it is
 * let go and may call back into this object. Window id 0 means no window, and real ids start at 1.
 */
#include "platform/sim/sim_overlay_windows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrel::platform::sim {

SimOverlayWindows::SimOverlayWindows(runtime::ManualClock& clock) : clock_(clock) {}

std::expected<void, std::string> SimOverlayWindows::open() {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex while blocked, so the test can still script and inspect. The
    // call is logged after the release, so a held `open` does not show in `calls` yet.
    open_released_.wait(lock, [&] { return !open_held_; });
    calls_.push_back("open");
    if (open_error_) return std::unexpected(*open_error_);
    opened_ = true;
    return {};
}

void SimOverlayWindows::hold_open() {
    std::lock_guard lock(mutex_);
    open_held_ = true;
}

void SimOverlayWindows::release_open() {
    {
        std::lock_guard lock(mutex_);
        open_held_ = false;
    }
    // The flag changes under the mutex, so a thread about to block in `open` cannot miss it.
    // Notifying after the unlock lets the woken thread take the mutex straight away.
    open_released_.notify_all();
}

void SimOverlayWindows::fail_open(std::string error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}

bool SimOverlayWindows::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void SimOverlayWindows::set_event_sink(OverlayEventSink* sink) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
}

OverlayArea SimOverlayWindows::screen_size() {
    std::lock_guard lock(mutex_);
    return {0, 0, std::max(screen_.width, 0), std::max(screen_.height, 0)};
}

float SimOverlayWindows::dpi_scale() {
    std::lock_guard lock(mutex_);
    return scale_;
}

OverlayArea SimOverlayWindows::work_area(std::int32_t screen_width, std::int32_t screen_height) {
    std::lock_guard lock(mutex_);
    // A scripted area counts only if both sides are positive. Otherwise the whole screen, as the
    // caller measured it, is the work area.
    if (work_area_ && work_area_->width > 0 && work_area_->height > 0) return *work_area_;
    return {0, 0, screen_width, screen_height};
}

bool SimOverlayWindows::per_pixel_alpha() {
    std::lock_guard lock(mutex_);
    return per_pixel_alpha_;
}

std::expected<OverlayWindow, std::string> SimOverlayWindows::create_window(OverlayWindowKind kind) {
    std::lock_guard lock(mutex_);
    const char* name = kind == OverlayWindowKind::Hud ? "hud" : "click-through";
    // The countdown reaches 0 just before the creation that must fail. With
    // `fail_window_creation(2)` two creations succeed, taking it from 2 to 1 to 0, and the third
    // fails. Setting it to -1 then disarms it, so the fourth succeeds. The failed one uses up no
    // id.
    if (creations_until_failure_ == 0) {
        creations_until_failure_ = -1;
        calls_.push_back(fmt::format("create {} failed", name));
        return std::unexpected(std::string("the simulated desktop refused the window"));
    }
    if (creations_until_failure_ > 0) --creations_until_failure_;
    const OverlayWindow id = next_id_++;
    Window made;
    made.kind = kind;
    made.click_through = kind != OverlayWindowKind::Hud;
    windows_[id] = std::move(made);
    calls_.push_back(fmt::format("create {} {}", name, id));
    return id;
}

// The entry stays in the table, marked destroyed, so a test can still look at its last picture and
// place. A capture held by the window ends here without a CaptureLost event, unlike in
// `release_capture`.
void SimOverlayWindows::destroy_window(OverlayWindow window) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("destroy {}", window));
    if (auto it = windows_.find(window); it != windows_.end()) {
        it->second.destroyed = true;
        it->second.mapped = false;
    }
    if (capture_ == window) capture_ = 0;
}

void SimOverlayWindows::present(OverlayWindow window, std::int32_t x, std::int32_t y,
                                std::int32_t width, std::int32_t height,
                                std::span<const std::uint8_t> pixels, std::uint8_t alpha) {
    std::lock_guard lock(mutex_);
    calls_.push_back(
        fmt::format("present {} at {},{} {}x{} alpha {}", window, x, y, width, height, alpha));
    auto it = windows_.find(window);
    // An unknown id still leaves its line in the log but changes nothing else. The other window
    // setters do the same.
    if (it == windows_.end()) return;
    Window& w = it->second;
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
    w.alpha = alpha;
    // The pixels are copied, because the span only borrows the caller's buffer.
    w.pixels.assign(pixels.begin(), pixels.end());
    ++w.presents;
}

void SimOverlayWindows::show(OverlayWindow window) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("show {}", window));
    if (auto it = windows_.find(window); it != windows_.end()) it->second.mapped = true;
}

void SimOverlayWindows::hide(OverlayWindow window) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("hide {}", window));
    if (auto it = windows_.find(window); it != windows_.end()) it->second.mapped = false;
}

void SimOverlayWindows::set_click_through(OverlayWindow window, bool on) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("click-through {} {}", window, on ? "on" : "off"));
    if (auto it = windows_.find(window); it != windows_.end()) it->second.click_through = on;
}

void SimOverlayWindows::set_hand_pointer(OverlayWindow window, bool hand) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("pointer {} {}", window, hand ? "hand" : "arrow"));
    if (auto it = windows_.find(window); it != windows_.end()) it->second.hand_pointer = hand;
}

void SimOverlayWindows::capture_pointer(OverlayWindow window) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("capture {}", window));
    capture_ = window;
}

bool SimOverlayWindows::has_capture(OverlayWindow window) {
    std::lock_guard lock(mutex_);
    // With no capture, `capture_` is 0, so without the first test asking about window 0 would
    // answer true.
    return window != 0 && capture_ == window;
}

void SimOverlayWindows::release_capture() {
    OverlayWindow lost = 0;
    OverlayEventSink* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("release capture");
        // The holder is cleared before the sink hears of it, so a handler that asks `has_capture`
        // gets false, and one that releases again finds nothing to report and does not recurse.
        lost = capture_;
        capture_ = 0;
        sink = sink_;
    }
    // Reported at once, from inside the release, as the window system does.
    if (lost != 0 && sink != nullptr) {
        sink->on_overlay_event({.kind = OverlayEvent::Kind::CaptureLost, .window = lost});
    }
}

std::expected<void, std::string> SimOverlayWindows::grab_stop_hotkey() {
    std::lock_guard lock(mutex_);
    if (hotkey_error_) {
        calls_.push_back("grab hotkey refused");
        return std::unexpected(*hotkey_error_);
    }
    calls_.push_back("grab hotkey");
    hotkey_ = true;
    return {};
}

void SimOverlayWindows::ungrab_stop_hotkey() {
    std::lock_guard lock(mutex_);
    calls_.push_back("ungrab hotkey");
    hotkey_ = false;
}

bool SimOverlayWindows::escape_down() {
    std::lock_guard lock(mutex_);
    return escape_;
}

void SimOverlayWindows::render_text(std::span<std::uint8_t> mask, std::int32_t width,
                                    std::int32_t height, OverlayArea rect, std::string_view text,
                                    const OverlayTextStyle& style) {
    TextRenderer renderer;
    {
        std::lock_guard lock(mutex_);
        texts_.push_back({std::string(text), rect, style});
        // The renderer is copied under the lock and run outside it, so it may be swapped
        // meanwhile. The text is recorded whichever way it is drawn.
        renderer = text_renderer_;
    }
    if (renderer) {
        renderer(mask, width, height, rect, text, style);
        return;
    }
    // Stands in for glyphs: a white bar half a size wide per byte, one size high, centred
    // vertically (and horizontally for centred text), clipped to the rectangle.
    const std::int32_t bar_w = std::min<std::int64_t>(
        static_cast<std::int64_t>(text.size()) * std::max(style.pixel_size / 2, 1), rect.width);
    const std::int32_t bar_h = std::min(style.pixel_size, rect.height);
    const std::int32_t left = rect.x + (style.centred ? (rect.width - bar_w) / 2 : 0);
    const std::int32_t top = rect.y + (rect.height - bar_h) / 2;
    // The loops start at 0 at the lowest and stop at the mask's edges, so a rectangle partly
    // outside the mask draws just the part inside.
    for (std::int32_t y = std::max(top, 0); y < std::min(top + bar_h, height); ++y) {
        for (std::int32_t x = std::max(left, 0); x < std::min(left + bar_w, width); ++x) {
            // The mask has rows of `width` pixels, 4 bytes each: in a mask 100 wide, pixel (3, 2)
            // starts at byte 812. A mask shorter than its stated size ends the drawing early.
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
            if (at + 4 > mask.size()) return;
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(at), 4, std::uint8_t{255});
        }
    }
}

void SimOverlayWindows::wait(std::optional<Clock::time_point> deadline) {
    std::stop_token token;
    {
        std::lock_guard lock(mutex_);
        ++waits_;
        // Sleeps only if nothing is pending. The fresh stop source is made under the same lock as
        // the check, so a `post_event` or `wake` that comes between here and the sleep has already
        // stopped this token, and no wakeup is lost.
        if (events_.empty() && !woken_) {
            waiting_ = std::stop_source();
            token = waiting_.get_token();
        }
    }
    // When something was pending the token is still default-made, has no stop state, and the sleep
    // is skipped. Without a deadline the sleep runs towards the largest time point, leaving a stop
    // request to end it.
    if (token.stop_possible())
        clock_.sleep_until(deadline.value_or(Clock::time_point::max()), token);
    std::vector<OverlayEvent> events;
    OverlayEventSink* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole queue at once empties it, so an event posted by a handler waits for the
        // next `wait`. Events taken while no sink is set are dropped.
        events.swap(events_);
        woken_ = false;
        sink = sink_;
    }
    if (sink == nullptr) return;
    for (const OverlayEvent& e : events) sink->on_overlay_event(e);
}

void SimOverlayWindows::wake() {
    std::lock_guard lock(mutex_);
    // The flag remembers a wake that comes while nobody sleeps, so the next `wait` returns without
    // sleeping. Several wakes before that `wait` count as one.
    woken_ = true;
    waiting_.request_stop();
}

void SimOverlayWindows::set_screen(std::int32_t width, std::int32_t height, float scale,
                                   std::optional<OverlayArea> work_area) {
    std::lock_guard lock(mutex_);
    screen_ = {0, 0, width, height};
    scale_ = scale;
    work_area_ = work_area;
}

void SimOverlayWindows::set_per_pixel_alpha(bool on) {
    std::lock_guard lock(mutex_);
    per_pixel_alpha_ = on;
}

// A negative index disarms a pending failure.
void SimOverlayWindows::fail_window_creation(int index) {
    std::lock_guard lock(mutex_);
    creations_until_failure_ = index;
}

void SimOverlayWindows::refuse_hotkey(std::string error) {
    std::lock_guard lock(mutex_);
    hotkey_error_ = std::move(error);
}

void SimOverlayWindows::set_escape_down(bool down) {
    std::lock_guard lock(mutex_);
    escape_ = down;
}

void SimOverlayWindows::set_text_renderer(TextRenderer renderer) {
    std::lock_guard lock(mutex_);
    text_renderer_ = std::move(renderer);
}

void SimOverlayWindows::post_event(const OverlayEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    // Ends a sleep in progress. If no `wait` is sleeping, the queued event itself keeps the next
    // one from doing so.
    waiting_.request_stop();
}

std::vector<std::string> SimOverlayWindows::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void SimOverlayWindows::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    texts_.clear();
}

std::optional<SimOverlayWindows::Window> SimOverlayWindows::window(OverlayWindow id) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// Ids come in ascending order, which is creation order, and destroyed windows are included.
std::vector<OverlayWindow> SimOverlayWindows::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<OverlayWindow> ids;
    for (const auto& [id, w] : windows_) ids.push_back(id);
    return ids;
}

std::vector<SimOverlayWindows::Text> SimOverlayWindows::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

bool SimOverlayWindows::hotkey_grabbed() const {
    std::lock_guard lock(mutex_);
    return hotkey_;
}

OverlayWindow SimOverlayWindows::captured() const {
    std::lock_guard lock(mutex_);
    return capture_;
}

int SimOverlayWindows::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

}  // namespace tovrel::platform::sim
