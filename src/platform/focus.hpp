#pragma once
// Which top-level window has the keyboard focus, and whether it belongs to this process. Push-to-
// talk asks at the start of a recording (the transcription then goes to the side panel or is
// typed into the other application) and again before typing, so that text is never typed into
// a window the user did not dictate into.

#include <cstdint>
#include <optional>

namespace tovrel::platform {

struct FocusedWindow {
    /// The system's id of the top-level window; stable while the window lives.
    std::uint64_t id = 0;
    /// The window belongs to this process.
    bool ours = false;

    friend bool operator==(const FocusedWindow&, const FocusedWindow&) = default;
};

class FocusPort {
  public:
    virtual ~FocusPort() = default;
    /// The focused top-level window; none when no window has the focus or the system cannot
    /// say. Callable from any thread.
    virtual std::optional<FocusedWindow> focused_top_level() = 0;
};

}  // namespace tovrel::platform
