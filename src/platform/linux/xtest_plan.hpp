#pragma once
// What the XTEST adapter decides before it sends a batch, as pure functions over values: the
// requests of each event, which keysyms the spare keycodes must carry, how far a stretch of the
// batch goes, and which keycode each key and character goes down on. The adapter reads the
// keymap and its own held state, asks these, and then does only the I/O.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/keysyms.hpp"

namespace tovrel::platform::linux_os {

/// The pixel that the absolute coordinate `a` (0..65535) names on an axis of `size` pixels:
/// round(a * (size - 1) / 65535), the exact inverse of spreading the pixels over 0..65535.
std::int32_t absolute_to_pixel(std::int32_t a, std::int32_t size);

/// One XTEST request to make for an event.
struct Fake {
    std::uint8_t type;    // XCB_KEY_PRESS ... XCB_MOTION_NOTIFY
    std::uint8_t detail;  // keycode or button
    std::int16_t x = 0;   // motion only
    std::int16_t y = 0;
    std::uint32_t keysym = x11::keysym::kNoSymbol;  // a key whose keycode is found when sent
    friend bool operator==(const Fake&, const Fake&) = default;
};

/// The requests of one event. Units of a surrogate pair become one character: the high half's
/// events carry it, the low half's events make no request.
struct Plan {
    std::vector<Fake> fakes = {};
    /// For unit events: the character's keysym, typed from the keymap or a pool keycode.
    std::uint32_t unit_keysym = x11::keysym::kNoSymbol;
    bool unit_press = false;
    bool unit_release = false;
    friend bool operator==(const Plan&, const Plan&) = default;
};

/// The plan of every event of `batch`, moves landing on `monitor`. `unit_keysyms` holds the
/// keysym each unit still down went down with (a unit going up with none makes no request);
/// the batch's unit presses are added to it.
std::vector<Plan> plan_batch(std::span<const InputEvent> batch, const ScreenRect& monitor,
                             std::map<std::uint16_t, std::uint32_t>& unit_keysyms);

/// The keycodes with no keysym at all: spare, for the adapter to bind.
std::vector<std::uint8_t> spare_keycodes(const x11::KeyboardMapping& mapping);

/// The keymap as typing sees it, the adapter's own pool keycodes left out.
struct TypingKeymap {
    /// keysym -> keycode in column 0: the keys of virtual keys.
    std::map<std::uint32_t, std::uint8_t> plain;
    /// keysym -> keycode and whether Shift selects it (column 1), for typing.
    std::map<std::uint32_t, std::pair<std::uint8_t, bool>> typing;
    /// The keycode of Shift_L; 0 for none.
    std::uint8_t shift = 0;
};
TypingKeymap typing_keymap(const x11::KeyboardMapping& mapping,
                           const std::map<std::uint8_t, std::uint32_t>& pool);

/// The keycode a held unit went down on, and the Shift it went down with (0: none).
struct UnitPress {
    std::uint8_t keycode = 0;
    std::uint8_t shift = 0;
    friend bool operator==(const UnitPress&, const UnitPress&) = default;
};

/// What the adapter has of the keyboard between batches.
struct KeyState {
    /// Keycodes that had no keysym at connection; ours to bind.
    std::vector<std::uint8_t> pool;
    /// What each pool keycode is bound to now (kNoSymbol: unbound), and when it was last used.
    std::map<std::uint8_t, std::uint32_t> bound;
    std::map<std::uint8_t, std::uint64_t> last_use;
    /// The keycode each held key (virtual key, extended) and unit went down on, to release the
    /// same one.
    std::map<std::pair<std::uint16_t, bool>, std::uint8_t> key_down_on;
    std::map<std::uint16_t, UnitPress> unit_down_on;

    /// The pool keycode bound to `keysym`; 0 for none.
    std::uint8_t pool_keycode(std::uint32_t keysym) const;
};

/// What a batch's decisions are made over: the batch, its plans, the keymap, whether typing
/// from the keymap gives exactly its keysyms (no modifier down), and the adapter's state.
struct BatchView {
    std::span<const InputEvent> batch;
    std::span<const Plan> plans;
    const TypingKeymap& keymap;
    bool exact_keymap = false;
    const KeyState& keys;
};

/// A stretch of the batch: as many events as the free keycodes can serve, ending where the
/// batch may stop.
struct Stretch {
    std::size_t start = 0;
    std::size_t end = 0;
    /// Keycodes that keep their binding: units still held down.
    std::set<std::uint8_t> pinned = {};
    /// The keysyms the stretch needs on pool keycodes.
    std::set<std::uint32_t> wanted = {};
};

/// The stretch from `start`, at most `max_events` long; `own` is what the batch pressed before
/// `start` and has not let go. Ends before `start` only when no keycode is free for it.
Stretch measure_stretch(const BatchView& view, std::size_t start, const HeldInput& own,
                        std::size_t max_events);

/// The bindings the stretch needs, in order: its wanted keysyms not yet on a pool keycode, each
/// on a free keycode, least recently used first. Keycodes already carrying a wanted keysym and
/// pinned ones stay as they are.
std::vector<std::pair<std::uint8_t, std::uint32_t>> choose_bindings(const KeyState& keys,
                                                                    const Stretch& stretch);

/// What one event does.
struct Decision {
    std::uint8_t keycode = 0;  // key or unit
    std::uint8_t shift = 0;    // a unit typed with Shift from the keymap
    bool held_past = false;    // a key pressed and not released in this batch
    bool repeat_off = false;   // ... whose autorepeat the adapter switches off
    friend bool operator==(const Decision&, const Decision&) = default;
};
struct Decided {
    /// One per event from the stretch's start, up to `end`.
    std::vector<Decision> decisions = {};
    /// The keycodes the stretch presses (Shift too).
    std::set<std::uint8_t> pressing = {};
    /// Where the stretch stops: its end, or the first event with no keycode to use.
    std::size_t end = 0;
};

/// The keycode of each event of the stretch, once its bindings are made; `repeat_off` is left
/// for `switch_repeat_off`.
Decided decide_stretch(const BatchView& view, const Stretch& stretch);

/// Marks the held-past keys whose autorepeat is on in `auto_repeats` (the server's bit per
/// keycode) to have it switched off until they go up.
void switch_repeat_off(Decided& decided, const std::array<std::uint8_t, 32>& auto_repeats);

}  // namespace tovrel::platform::linux_os
