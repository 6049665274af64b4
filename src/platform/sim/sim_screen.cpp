/*
 * Serves screen size, pointer and captures from values a test sets under one mutex. A capture
 * tries its sources in a fixed order: an armed failure, then the next scripted frame, then a plain
 * frame built from the current size and fill colour.
 */
#include "platform/sim/sim_screen.hpp"

namespace tovrel::platform::sim {

ScreenSize SimScreen::primary_size() {
    std::lock_guard lock(mutex_);
    return size_;
}

std::expected<ScreenPoint, std::string> SimScreen::cursor_position() {
    std::lock_guard lock(mutex_);
    if (cursor_failure_) return std::unexpected(*cursor_failure_);
    return cursor_;
}

std::expected<ScreenFrame, std::string> SimScreen::capture() {
    std::lock_guard lock(mutex_);
    // Counts attempts, so failed captures are included.
    ++captures_;
    // Returns before the queue is touched, so scripted frames survive a failure and come out once
    // it is cleared.
    if (capture_failure_) return std::unexpected(*capture_failure_);
    if (!frames_.empty()) {
        ScreenFrame frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    if (size_.width <= 0 || size_.height <= 0) return std::unexpected("no desktop to copy");
    ScreenFrame frame;
    frame.width = static_cast<std::uint32_t>(size_.width);
    frame.height = static_cast<std::uint32_t>(size_.height);
    // Widening to `size_t` first keeps the product out of 32-bit arithmetic. A 1920 by 1080 frame
    // takes 8,294,400 bytes.
    frame.bgra.resize(std::size_t{frame.width} * frame.height * 4);
    for (std::size_t i = 0; i < frame.bgra.size(); i += 4) {
        frame.bgra[i] = fill_[0];
        frame.bgra[i + 1] = fill_[1];
        frame.bgra[i + 2] = fill_[2];
        // The fourth byte is alpha, set to fully opaque.
        frame.bgra[i + 3] = 255;
    }
    return frame;
}

void SimScreen::set_size(ScreenSize size) {
    std::lock_guard lock(mutex_);
    size_ = size;
}

void SimScreen::set_cursor(ScreenPoint point) {
    std::lock_guard lock(mutex_);
    cursor_ = point;
}

void SimScreen::push_frame(ScreenFrame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
}

void SimScreen::set_fill(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    std::lock_guard lock(mutex_);
    fill_[0] = blue;
    fill_[1] = green;
    fill_[2] = red;
}

void SimScreen::fail_captures(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    capture_failure_ = std::move(reason);
}

void SimScreen::fail_cursor(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    cursor_failure_ = std::move(reason);
}

std::size_t SimScreen::captures() const {
    std::lock_guard lock(mutex_);
    return captures_;
}

}  // namespace tovrel::platform::sim
