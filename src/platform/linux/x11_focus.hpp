#pragma once
// The focused top-level window on an X11 display: the window that gets the keys. The input
// focus is walked up to the client window that holds it (with PointerRoot focus, the top-level
// under the pointer); the window manager's _NET_ACTIVE_WINDOW is not asked, as it names a new
// window only some time after the keys go there. A window is this process's when its
// _NET_WM_PID is our pid. The adapter keeps a connection of its own, opened on first use and
// again after it broke.

#include <memory>
#include <mutex>
#include <string>

#include "platform/focus.hpp"

namespace tovrel::platform::linux_os {

class X11Focus final : public FocusPort {
  public:
    /// `display` empty: $DISPLAY.
    explicit X11Focus(std::string display = {});
    ~X11Focus() override;
    X11Focus(const X11Focus&) = delete;
    X11Focus& operator=(const X11Focus&) = delete;

    std::optional<FocusedWindow> focused_top_level() override;

  private:
    struct Connection;
    std::string display_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tovrel::platform::linux_os
