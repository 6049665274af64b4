#pragma once
// The primary screen as computer use sees it: its size, where the pointer is on it and a copy
// of its pixels. Positions are relative to the screen's top-left corner, whatever offset the
// system gives that screen among several, so the callers work in one (0, 0)-based space.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tovrel::platform {

struct ScreenSize {
    /// A side that is not positive means that no display is available.
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

/// One copy of the screen: rows from the top down, each `width` pixels left to right, four
/// bytes per pixel in the order blue, green, red, unused; no padding between rows.
struct ScreenFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

class ScreenPort {
  public:
    virtual ~ScreenPort() = default;

    /// Read afresh on every call: a change of resolution or of the primary screen shows at once.
    virtual ScreenSize primary_size() = 0;
    /// The pointer on the primary screen; the error is the system's own account of the failure.
    virtual std::expected<ScreenPoint, std::string> cursor_position() = 0;
    /// The whole primary screen at its current size; the error says why no copy was made.
    virtual std::expected<ScreenFrame, std::string> capture() = 0;
    /// The sentence that says no display can be used, true of the system this port reads.
    virtual std::string unavailable_sentence() const = 0;
};

}  // namespace tovrel::platform
