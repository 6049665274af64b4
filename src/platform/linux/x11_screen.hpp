#pragma once
// The primary screen of an X11 display: the RandR primary monitor (else the first monitor,
// else the whole root, the same choice the synthetic input makes), the pointer through
// QueryPointer and copies through MIT-SHM on a local display, else GetImage. Root visuals
// other than 32-bit pixels with the usual masks are converted to blue, green, red, unused.

#include <memory>
#include <string>

#include "platform/screen.hpp"

namespace tovrel::platform::linux_os {

class X11Screen final : public ScreenPort {
  public:
    static constexpr std::string_view kUnavailable =
        "the X display is unavailable (no connection to the X server, or no screen)";

    /// Connects to `display` (empty: $DISPLAY); a lost connection is opened again at the next
    /// call.
    explicit X11Screen(const std::string& display = {});
    ~X11Screen() override;
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    ScreenSize primary_size() override;
    std::expected<ScreenPoint, std::string> cursor_position() override;
    std::expected<ScreenFrame, std::string> capture() override;
    std::string unavailable_sentence() const override { return std::string(kUnavailable); }

    /// Whether the last capture went through shared memory.
    bool used_shared_memory() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrel::platform::linux_os
