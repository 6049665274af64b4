#pragma once
// Synthetic input on an X11 display through the XTEST extension, on a connection of its own.
// Virtual keys become the US keysyms of their keys and then keycodes of the current keymap.
// A typed character goes out on the key of the keymap that has it (with Shift when that is
// its second column), with the locked modifiers and group switched off around the batch and
// put back after it; a character the keymap lacks is bound to a spare keycode (one with no
// keysym). What the adapter borrows and holds is recorded on the root window
// (input_record.hpp), so that a guardian or the next start can give it back after a run that
// could not. What it decides is worked out in xtest_plan.hpp; this file does the I/O.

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

    std::uint32_t send(std::span<const InputEvent> batch) override;
    /// Sends the batch in stretches of at most 128 events, each ending where the batch may stop
    /// when it can: asks `stop` before each stretch (and while it waits to rebind a keycode)
    /// and looks at the server's answers after each, so a stopped or refused batch ends within
    /// one stretch.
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

}  // namespace tovrel::platform::linux_os
