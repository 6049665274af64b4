#pragma once
// Synthetic input on an X11 display through the XTEST extension, on a connection of its own.
// Virtual keys become the US keysyms of their keys and then keycodes of the current keymap.
// A typed character goes out on the key of the keymap that has it (with Shift when that is
// its second column), with the locked modifiers and group switched off around the batch and
// put back after it; a character the keymap lacks is bound to a spare keycode (one with no
// keysym). What the adapter borrows and holds is recorded on the root window, so that a
// guardian or the next start can give it back after a run that could not.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/input.hpp"

namespace tovrel::platform::linux_os {

class XTestInput final : public InputPort {
  public:
    static constexpr std::string_view kRefusal =
        "the X server refused synthetic input (XTEST missing or the connection failed)";

    /// Connects to `display` (empty: $DISPLAY). Without a display or without XTEST every batch
    /// is refused. With a `guardian` program, starts it: it waits for this process to end,
    /// however it ends, and then gives back what the record still names.
    explicit XTestInput(const std::string& display = {},
                        const std::filesystem::path& guardian = {});
    /// Closes the adapter (see `close`).
    ~XTestInput() override;
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool available() const;
    /// How many keycodes had no keysym when the adapter connected.
    std::size_t spare_keycodes() const;

    std::uint32_t send(std::span<const InputEvent> batch) override;
    /// Asks `stop` at every stop point and looks at the server's answers every 128 events at
    /// most, so a stopped or refused batch ends within one such stretch.
    std::uint32_t send_until(std::span<const InputEvent> batch, const StopAsked& stop) override;
    void release_all_held() override;
    /// Lets go of what is held, waits until clients have read the keys typed with borrowed
    /// keycodes, gives those back to the keymap and removes the record.
    void close() override;
    std::string refusal_sentence() const override { return std::string(kRefusal); }

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Gives back what the run with process id `pid` recorded on `display` (empty: $DISPLAY):
/// lets go of its keys and buttons, restores autorepeat and locks, and unbinds the keycodes
/// it borrowed that still carry its keysyms. False when it left no record.
bool give_back_input_of(const std::string& display, std::int64_t pid);

/// The pixel that the absolute coordinate `a` (0..65535) names on an axis of `size` pixels:
/// round(a * (size - 1) / 65535), the exact inverse of spreading the pixels over 0..65535.
std::int32_t absolute_to_pixel(std::int32_t a, std::int32_t size);

/// The US keysym of a virtual key; 0 for a key without one.
std::uint32_t keysym_for_virtual_key(std::uint16_t vk);

/// The keysym that types `code_point` whatever the layout.
std::uint32_t keysym_for_code_point(char32_t code_point);

}  // namespace tovrel::platform::linux_os
