#pragma once
// The primary screen of the simulated desktop: its size and pointer are set by the test, its
// captures come from a script of frames (else a uniform frame of the current size), and any
// of the three reads can be made to fail.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/screen.hpp"

namespace tovrel::platform::sim {

class SimScreen final : public ScreenPort {
  public:
    static constexpr std::string_view kUnavailable =
        "Windows desktop display is unavailable (session may be locked or headless)";

    explicit SimScreen(ScreenSize size = {1920, 1080}) : size_(size) {}

    ScreenSize primary_size() override;
    std::expected<ScreenPoint, std::string> cursor_position() override;
    std::expected<ScreenFrame, std::string> capture() override;
    std::string unavailable_sentence() const override { return std::string(kUnavailable); }

    /// A side that is not positive stands for a locked or headless session.
    void set_size(ScreenSize size);
    void set_cursor(ScreenPoint point);
    /// The next captures return these frames in order, whatever the size says.
    void push_frame(ScreenFrame frame);
    /// The colour (B, G, R) of the frames made when no frame is scripted.
    void set_fill(std::uint8_t blue, std::uint8_t green, std::uint8_t red);
    /// While set, captures fail with this reason.
    void fail_captures(std::optional<std::string> reason);
    /// While set, the pointer cannot be read and this is the system's error text.
    void fail_cursor(std::optional<std::string> reason);

    std::size_t captures() const;

  private:
    mutable std::mutex mutex_;
    ScreenSize size_;
    ScreenPoint cursor_;
    std::deque<ScreenFrame> frames_;
    std::uint8_t fill_[3] = {0, 0, 0};
    std::optional<std::string> capture_failure_;
    std::optional<std::string> cursor_failure_;
    std::size_t captures_ = 0;
};

}  // namespace tovrel::platform::sim
