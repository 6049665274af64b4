#pragma once
// Synthetic input on an X11 display through the XTEST extension, on a connection of its own.
// Virtual keys become the US keysyms of their keys and then keycodes of the current keymap;
// typed characters are bound to spare keycodes (keycodes with no keysym) for as long as the
// adapter lives, so that neither Shift, Lock nor the layout changes what arrives.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/input.hpp"

namespace tovrel::platform::linux_os {

class XTestInput final : public InputPort {
  public:
    static constexpr std::string_view kRefusal =
        "the X server refused synthetic input (XTEST missing or the connection failed)";

    /// Connects to `display` (empty: $DISPLAY). Without a display or without XTEST every batch
    /// is refused.
    explicit XTestInput(const std::string& display = {});
    /// Lets go of what is held and gives the borrowed keycodes back to the keymap.
    ~XTestInput() override;
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool available() const;
    /// How many keycodes had no keysym when the adapter connected.
    std::size_t spare_keycodes() const;

    std::uint32_t send(std::span<const InputEvent> batch) override;
    void release_all_held() override;
    std::string refusal_sentence() const override { return std::string(kRefusal); }

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The pixel that the absolute coordinate `a` (0..65535) names on an axis of `size` pixels:
/// round(a * (size - 1) / 65535), the exact inverse of spreading the pixels over 0..65535.
std::int32_t absolute_to_pixel(std::int32_t a, std::int32_t size);

/// The US keysym of a virtual key; 0 for a key without one.
std::uint32_t keysym_for_virtual_key(std::uint16_t vk);

/// The keysym that types `code_point` whatever the layout.
std::uint32_t keysym_for_code_point(char32_t code_point);

}  // namespace tovrel::platform::linux_os
