/*
 * Sends synthetic input in batches through an InputPort and turns a short count into an error.
 * Both send_inputs overloads end in send_checked, and the one with a token also lets a session
 * interruption cut the batch short. Typing and modifier presses build on them. The guards'
 * destructors use the overload without a token, so the stop or pause that ended an action does not
 * also hold back the releases that clean up after it.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "computer_use/input.hpp"
#include "text_injector/text_injector.hpp"

namespace tovrel::computer_use {

namespace {

// A null token means the batch is sent whole, without asking the session.
std::expected<void, ComputerUseError> send_checked(InputPort& port,
                                                   std::span<const InputEvent> events,
                                                   const SessionToken* token) {
    if (events.empty()) return {};
    const auto count = static_cast<std::uint32_t>(events.size());
    const std::uint32_t accepted =
        token ? port.send_until(events, [token] { return !session_interruption(*token); })
              : port.send(events);
    // A batch that went in completely counts as success even if a stop arrived right after its
    // last event; the session is not asked again here.
    if (accepted >= count) return {};
    // Whatever the part that went in pressed and did not let go, this batch meant to let go.
    platform::HeldInput left;
    // Only the accepted prefix is replayed. If a down/up pair got 1 of 2 events in, just the down
    // is applied, so the key counts as held and needs a release.
    for (std::uint32_t i = 0; i < accepted; ++i) left.apply(events[i]);
    if (const auto release = left.release_events(); !release.empty()) (void)port.send(release);
    // The interruption must be looked at before the port's refusal: send_until also comes back
    // short when its predicate says stop, and that would otherwise be reported as a denied
    // permission.
    if (token) {
        if (auto live = session_interruption(*token); !live) return live;
    }
    std::string sentence = port.refusal_sentence();
    if (accepted > 0) sentence += fmt::format(" ({}/{} events accepted)", accepted, count);
    return std::unexpected(ComputerUseError::permission_denied(std::move(sentence)));
}

}  // namespace

std::expected<void, ComputerUseError> send_inputs(InputPort& port,
                                                  std::span<const InputEvent> events) {
    return send_checked(port, events, nullptr);
}

std::expected<void, ComputerUseError> send_inputs(InputPort& port,
                                                  std::span<const InputEvent> events,
                                                  const SessionToken& token) {
    return send_checked(port, events, &token);
}

namespace {

void release_key(InputPort& port, std::uint16_t vk, bool extended) {
    const InputEvent up = InputEvent::key_up(vk, extended);
    (void)send_inputs(port, std::span(&up, 1));
}

}  // namespace

HeldKeysGuard::~HeldKeysGuard() {
    // A moved-from guard has an empty list, so only the guard that finally owns the keys releases
    // them.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        release_key(*port_, it->first, it->second);
    }
}

std::expected<HeldKeysGuard, ComputerUseError> press_modifiers(InputPort& port,
                                                               Modifiers modifiers) {
    struct Press {
        bool wanted;
        std::uint16_t vk;
        bool extended;
    };
    const Press order[] = {{modifiers.ctrl, 0x11, false},
                           {modifiers.alt, 0x12, false},
                           {modifiers.shift, 0x10, false},
                           {modifiers.meta, 0x5B, true}};
    // The guard exists before the first press, so the early return below releases what is already
    // down.
    HeldKeysGuard guard(port);
    for (const auto& press : order) {
        if (!press.wanted) continue;
        const InputEvent down = InputEvent::key_down(press.vk, press.extended);
        if (auto sent = send_inputs(port, std::span(&down, 1)); !sent) {
            return std::unexpected(std::move(sent.error()));  // the guard lets go of the rest
        }
        // Recorded only once the key-down was accepted, so a refused key gets no stray key-up.
        guard.add(press.vk, press.extended);
    }
    return guard;
}

PressedKeyGuard::~PressedKeyGuard() {
    if (armed_) release_key(*port_, virtual_key_, extended_);
}

MouseButtonGuard::~MouseButtonGuard() {
    if (!armed_) return;
    const InputEvent up = InputEvent::button_up(platform::MouseButton::Left);
    if (send_inputs(*port_, std::span(&up, 1))) left_button_held_->exchange(false);
}

std::expected<void, ComputerUseError> type_unicode_text(InputPort& port, std::string_view text) {
    return type_unicode_text(port, text, SessionToken::fresh());
}

std::expected<void, ComputerUseError> type_unicode_text(InputPort& port, std::string_view text,
                                                        const SessionToken& token) {
    if (text.empty()) return {};
    std::vector<InputEvent> events;
    for (const auto& chunk :
         text_injector::chunk_utf16(text::utf8_to_utf16(text), text_injector::kChunkUnits)) {
        // The buffer is reused between chunks; a full chunk of 512 units becomes 1024 events.
        events.clear();
        for (char16_t unit : chunk) {
            events.push_back(InputEvent::unit_down(unit));
            events.push_back(InputEvent::unit_up(unit));
        }
        // Chunks sent before a failure stay typed; nothing takes them back.
        if (auto sent = send_inputs(port, events, token); !sent) return sent;
    }
    return {};
}

}  // namespace tovrel::computer_use
