#pragma once
// The keyboard hook on an X11 display: XInput2 raw key events, selected on the root window for
// every device, so that keys pressed in any client are seen without grabbing them (raw events
// are copies; the focused client still gets every key). A key sent through XTEST arrives from
// the server's XTEST slave device and counts as injected. Keys are reported by the virtual-key
// code of the keysym bound to their keycode, re-read whenever the keymap changes. Each hook
// owns its X connection; its loop polls that connection, its timers' deadlines and an eventfd
// that the quit handle writes.

#include <cstdint>
#include <map>
#include <string>

#include "platform/key_hook.hpp"

namespace tovrel::platform::x11 {
struct KeyboardMapping;
}

namespace tovrel::platform::linux_os {

class X11KeyHookPort final : public KeyHookPort {
  public:
    /// `display` empty: $DISPLAY.
    explicit X11KeyHookPort(std::string display = {}) : display_(std::move(display)) {}
    std::expected<std::unique_ptr<KeyHook>, std::string> install() override;

  private:
    std::string display_;
};

/// The virtual-key code of each keycode that has one: a keycode bound to a Control keysym at any
/// level is that Control key, as the server's modifier map treats it; otherwise the keysym of
/// its first column names the key.
std::map<std::uint8_t, std::uint16_t> virtual_keys_by_keycode(const x11::KeyboardMapping& mapping);

}  // namespace tovrel::platform::linux_os
