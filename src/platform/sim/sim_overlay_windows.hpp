#pragma once
// The overlay's windows on the simulated desktop: every call is recorded in order, each window
// keeps its last picture, place, visibility and click-through, time is a manual clock, and
// failures (window creation, the hotkey grab) are scripted by the test. Releasing a capture
// reports the capture lost before it returns, as a real window system does.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/runtime/clock.hpp"
#include "platform/overlay_windows.hpp"

namespace tovrel::platform::sim {

class SimOverlayWindows final : public OverlayWindowsPort {
  public:
    struct Window {
        OverlayWindowKind kind = OverlayWindowKind::ClickThrough;
        bool mapped = false;
        bool destroyed = false;
        bool click_through = false;
        bool hand_pointer = false;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 1;
        std::int32_t height = 1;
        std::uint8_t alpha = 0;
        std::vector<std::uint8_t> pixels;
        int presents = 0;
    };
    struct Text {
        std::string text;
        OverlayArea rect;
        OverlayTextStyle style;
    };

    explicit SimOverlayWindows(runtime::ManualClock& clock);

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
    bool visible_in_captures() override { return false; }
    void render_text(std::span<std::uint8_t> mask, std::int32_t width, std::int32_t height,
                     OverlayArea rect, std::string_view text,
                     const OverlayTextStyle& style) override;
    Clock::time_point now() override { return clock_.now(); }
    void wait(std::optional<Clock::time_point> deadline) override;
    void wake() override;

    // Scripting, from the test's thread.
    void set_screen(std::int32_t width, std::int32_t height, float scale = 1.0f,
                    std::optional<OverlayArea> work_area = std::nullopt);
    void set_per_pixel_alpha(bool on);
    /// The `index`-th window created from now on (0 = the next) fails.
    void fail_window_creation(int index);
    void refuse_hotkey(std::string error);
    void set_escape_down(bool down);
    /// `open` blocks until `release_open` (a thread slow to start); fails with `error` if given.
    void hold_open();
    void release_open();
    void fail_open(std::string error);
    using TextRenderer =
        std::function<void(std::span<std::uint8_t> mask, std::int32_t width, std::int32_t height,
                           OverlayArea rect, std::string_view text, const OverlayTextStyle& style)>;
    /// Draws texts with `renderer` (a real one, for pictures meant for people) instead of bars.
    void set_text_renderer(TextRenderer renderer);
    /// Queues an event for the port's thread, delivered by its next `wait`.
    void post_event(const OverlayEvent& event);

    // Inspection.
    std::vector<std::string> calls() const;
    void clear_calls();
    std::optional<Window> window(OverlayWindow id) const;
    std::vector<OverlayWindow> windows() const;
    std::vector<Text> texts() const;
    bool hotkey_grabbed() const;
    OverlayWindow captured() const;
    int waits() const;
    bool opened() const;

  private:
    runtime::ManualClock& clock_;
    mutable std::mutex mutex_;
    OverlayEventSink* sink_ = nullptr;
    std::map<OverlayWindow, Window> windows_;
    OverlayWindow next_id_ = 1;
    std::vector<std::string> calls_;
    std::vector<Text> texts_;
    TextRenderer text_renderer_;
    OverlayArea screen_{0, 0, 1920, 1080};
    float scale_ = 1.0f;
    std::optional<OverlayArea> work_area_;
    bool per_pixel_alpha_ = true;
    int creations_until_failure_ = -1;
    std::optional<std::string> hotkey_error_;
    bool hotkey_ = false;
    bool escape_ = false;
    bool open_held_ = false;
    bool opened_ = false;
    std::optional<std::string> open_error_;
    std::condition_variable open_released_;
    OverlayWindow capture_ = 0;
    std::vector<OverlayEvent> events_;
    bool woken_ = false;
    std::stop_source waiting_;
    int waits_ = 0;
};

}  // namespace tovrel::platform::sim
