#pragma once
// Synthetic input for the actions: one wrapper that turns a refused batch into the permission
// error, the modifiers pressed in a fixed order, the guards that let go of whatever an action
// pressed on every way out of it (success, failure, interruption, an exception), and typing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "computer_use/error.hpp"
#include "computer_use/keys.hpp"
#include "computer_use/session.hpp"
#include "platform/input.hpp"

namespace tovrel::computer_use {

using platform::InputEvent;
using platform::InputPort;

/// One call of the port. An empty batch succeeds without a call; a batch that the port took
/// only in part fails with the port's sentence and "(k/n events accepted)", after letting go of
/// what the accepted part left down (a key whose release was refused, say). What earlier calls
/// hold on purpose, like the button between a press and a release action, stays down.
std::expected<void, ComputerUseError> send_inputs(InputPort& port,
                                                  std::span<const InputEvent> events);
/// The same, asking the session between the keystrokes of the batch: a stop or pause ends the
/// batch there, nothing more of it is sent, and the result is the interruption.
std::expected<void, ComputerUseError> send_inputs(InputPort& port,
                                                  std::span<const InputEvent> events,
                                                  const SessionToken& token);

/// Modifier keys an action pressed; destroying it lets them go, newest first, one call each,
/// ignoring refusals.
class HeldKeysGuard {
  public:
    explicit HeldKeysGuard(InputPort& port) : port_(&port) {}
    HeldKeysGuard(HeldKeysGuard&& other) noexcept
        : port_(other.port_), entries_(std::exchange(other.entries_, {})) {}
    HeldKeysGuard& operator=(HeldKeysGuard&&) = delete;
    HeldKeysGuard(const HeldKeysGuard&) = delete;
    ~HeldKeysGuard();

    void add(std::uint16_t virtual_key, bool extended) {
        entries_.emplace_back(virtual_key, extended);
    }
    const std::vector<std::pair<std::uint16_t, bool>>& entries() const { return entries_; }

  private:
    InputPort* port_;
    std::vector<std::pair<std::uint16_t, bool>> entries_;
};

/// Presses the modifiers in the order Ctrl, Alt, Shift, Win, one call each. On a refusal the
/// keys already down are let go before the refusal is returned.
std::expected<HeldKeysGuard, ComputerUseError> press_modifiers(InputPort& port,
                                                               Modifiers modifiers);

/// The one key a hold keeps down. Armed once its key-down was accepted; the owner disarms it
/// after sending the key-up itself; destroyed armed, it sends the key-up.
class PressedKeyGuard {
  public:
    PressedKeyGuard(InputPort& port, std::uint16_t virtual_key, bool extended)
        : port_(&port), virtual_key_(virtual_key), extended_(extended) {}
    PressedKeyGuard(PressedKeyGuard&& other) noexcept
        : port_(other.port_),
          virtual_key_(other.virtual_key_),
          extended_(other.extended_),
          armed_(std::exchange(other.armed_, false)) {}
    PressedKeyGuard& operator=(PressedKeyGuard&&) = delete;
    PressedKeyGuard(const PressedKeyGuard&) = delete;
    ~PressedKeyGuard();

    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

  private:
    InputPort* port_;
    std::uint16_t virtual_key_;
    bool extended_;
    bool armed_ = false;
};

/// The left button held by a drag. Destroyed armed, it sends the release and, when that was
/// accepted, clears `left_button_held`; a refused release leaves the flag set so the driver's
/// own release tries again.
class MouseButtonGuard {
  public:
    MouseButtonGuard(InputPort& port, std::atomic<bool>& left_button_held)
        : port_(&port), left_button_held_(&left_button_held) {}
    MouseButtonGuard(MouseButtonGuard&& other) noexcept
        : port_(other.port_),
          left_button_held_(other.left_button_held_),
          armed_(std::exchange(other.armed_, false)) {}
    MouseButtonGuard& operator=(MouseButtonGuard&&) = delete;
    MouseButtonGuard(const MouseButtonGuard&) = delete;
    ~MouseButtonGuard();

    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

  private:
    InputPort* port_;
    std::atomic<bool>* left_button_held_;
    bool armed_ = false;
};

/// Types `text` as UTF-16 units, down then up for each, in calls of at most 512 units that never
/// split a surrogate pair. The first refused call ends the run; later calls are not made. A
/// stop or pause of the session ends it between two characters.
std::expected<void, ComputerUseError> type_unicode_text(InputPort& port, std::string_view text,
                                                        const SessionToken& token);
std::expected<void, ComputerUseError> type_unicode_text(InputPort& port, std::string_view text);

}  // namespace tovrel::computer_use
