/*
 * Turns a batch of input events into the X events to fake and picks a keycode for each key or
 * character. plan_batch translates every event into a Plan at the same index, with keysyms but no
 * keycodes. measure_stretch then cuts off a run of events whose borrowed keysyms fit in the pool,
 * choose_bindings says which pool keycodes to rebind for it, and decide_stretch names the
 * keycodes. Those bindings must already be entered in the key state when decide_stretch runs,
 * since it finds borrowed keycodes there.
 */
#include "platform/linux/xtest_plan.hpp"

#include <algorithm>
#include <cstdlib>

namespace tovrel::platform::linux_os {

namespace {

using K = InputEvent::Kind;
using x11::keysym::kNoSymbol;

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16 surrogate halves are told apart by their top six bits: 0xD800 to 0xDBFF is a high half,
// 0xDC00 to 0xDFFF a low one.
bool is_high(std::uint16_t u) {
    return (u & 0xFC00) == 0xD800;
}
bool is_low(std::uint16_t u) {
    return (u & 0xFC00) == 0xDC00;
}

bool is_key(const Fake& f) {
    return f.type == XCB_KEY_PRESS || f.type == XCB_KEY_RELEASE;
}

// Finds the keycode that already types the character, and whether it needs Shift. Gives nothing,
// which sends the character to the pool, when the keymap is not exact, lacks the keysym, or has it
// only in the Shift column while no Shift keycode is known.
std::optional<std::pair<std::uint8_t, bool>> direct(const BatchView& view, const Plan& p) {
    if (!view.exact_keymap) return std::nullopt;
    const auto it = view.keymap.typing.find(p.unit_keysym);
    if (it == view.keymap.typing.end() || (it->second.second && view.keymap.shift == 0)) {
        return std::nullopt;
    }
    return it->second;
}

// The keysyms an event needs on pool keycodes.
std::vector<std::uint32_t> pool_syms(const BatchView& view, const Plan& p) {
    std::vector<std::uint32_t> syms;
    if (p.unit_press && !direct(view, p)) syms.push_back(p.unit_keysym);
    for (const auto& f : p.fakes) {
        // A virtual key is looked up in the unshifted column only, so a keysym found just with
        // Shift still needs a pool keycode.
        if (f.keysym != kNoSymbol && !view.keymap.plain.contains(f.keysym)) {
            syms.push_back(f.keysym);
        }
    }
    return syms;
}

// The keymap's own key wins over a pool keycode; 0 means that neither has the keysym.
std::uint8_t key_keycode(const BatchView& view, std::uint32_t sym) {
    if (const auto it = view.keymap.plain.find(sym); it != view.keymap.plain.end()) {
        return it->second;
    }
    return view.keys.pool_keycode(sym);
}

}  // namespace

// Maps 0..65535 onto pixels 0..size-1, clamping what lies outside. For size 1920, 32768 gives
// (32768 * 1919 + 32767) / 65535 = 960, and 65535 gives 1919. The product is taken in 64 bits
// because a large size would overflow 32.
std::int32_t absolute_to_pixel(std::int32_t a, std::int32_t size) {
    if (size < 2) return 0;
    const std::int64_t clamped = std::clamp(a, 0, 65535);
    // 65535 is odd, so a product never lies exactly half-way: adding half and flooring rounds.
    return static_cast<std::int32_t>((clamped * (size - 1) + 32767) / 65535);
}

// Gives one plan per event, empty for an event that sends nothing. `unit_keysyms` is read and
// updated, so keeping it between calls lets a unit's release find the keysym of a press made in an
// earlier batch.
std::vector<Plan> plan_batch(std::span<const InputEvent> batch, const ScreenRect& monitor,
                             std::map<std::uint16_t, std::uint32_t>& unit_keysyms) {
    std::vector<Plan> plans(batch.size());
    // Indexes of the low-half events already covered by the high half before them; their plans
    // stay empty, so the pair is typed as one character.
    std::set<std::size_t> absorbed;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const InputEvent& e = batch[i];
        Plan& p = plans[i];
        switch (e.kind) {
            case K::KeyDown:
            case K::KeyUp:
                p.fakes.push_back({static_cast<std::uint8_t>(
                                       e.kind == K::KeyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE),
                                   0, 0, 0, x11::keysym_for_virtual_key(e.code)});
                break;
            case K::UnitDown: {
                if (absorbed.contains(i)) break;
                char32_t cp = e.code;
                if (is_high(e.code)) {
                    // Stays the replacement character unless the very next unit down is a low
                    // half; unit ups and other events in between are skipped over.
                    cp = kReplacement;
                    // The next unit down completes the character when it is the low half.
                    for (std::size_t j = i + 1; j < batch.size(); ++j) {
                        if (batch[j].kind != K::UnitDown) continue;
                        if (is_low(batch[j].code)) {
                            // For 0xD83D and 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 =
                            // 0x1F600.
                            cp = 0x10000 + ((char32_t(e.code) - 0xD800) << 10) +
                                 (batch[j].code - 0xDC00);
                            absorbed.insert(j);
                            // The first release of that low half goes too, since the high half's
                            // release alone lets go of the character.
                            for (std::size_t k = j + 1; k < batch.size(); ++k) {
                                if (batch[k].kind == K::UnitUp && batch[k].code == batch[j].code) {
                                    absorbed.insert(k);
                                    break;
                                }
                            }
                        }
                        break;
                    }
                } else if (is_low(e.code)) {
                    cp = kReplacement;
                }
                p.unit_keysym = x11::keysym_for_code_point(cp);
                p.unit_press = true;
                // Filed under the unit as sent, so for a pair the high half's code leads to the
                // whole character's keysym.
                unit_keysyms[e.code] = p.unit_keysym;
                break;
            }
            case K::UnitUp: {
                if (absorbed.contains(i)) break;
                const auto it = unit_keysyms.find(e.code);
                if (it == unit_keysyms.end()) break;  // never went down: nothing to release
                p.unit_keysym = it->second;
                p.unit_release = true;
                break;
            }
            case K::Move:
                p.fakes.push_back({XCB_MOTION_NOTIFY, 0,
                                   static_cast<std::int16_t>(monitor.left +
                                                             absolute_to_pixel(e.x, monitor.width)),
                                   static_cast<std::int16_t>(
                                       monitor.top + absolute_to_pixel(e.y, monitor.height))});
                break;
            case K::ButtonDown:
            case K::ButtonUp: {
                const std::uint8_t button = e.button == MouseButton::Left     ? 1
                                            : e.button == MouseButton::Middle ? 2
                                                                              : 3;
                p.fakes.push_back(
                    {static_cast<std::uint8_t>(e.kind == K::ButtonDown ? XCB_BUTTON_PRESS
                                                                       : XCB_BUTTON_RELEASE),
                     button});
                break;
            }
            case K::Wheel:
            case K::HWheel: {
                const bool vertical = e.kind == K::Wheel;
                // X has no wheel events: buttons 4 and 5 scroll up and down, 6 and 7 left and
                // right. A delta of 0 also picks a button here but makes no clicks.
                const std::uint8_t button =
                    vertical ? (e.delta > 0 ? 4 : 5) : (e.delta < 0 ? 6 : 7);
                // Whole notches only; the division drops a remainder. Widening first keeps the
                // absolute value of the lowest 32-bit delta representable.
                const std::int64_t clicks = std::abs(std::int64_t{e.delta}) / kWheelDelta;
                for (std::int64_t c = 0; c < clicks; ++c) {
                    p.fakes.push_back({XCB_BUTTON_PRESS, button});
                    p.fakes.push_back({XCB_BUTTON_RELEASE, button});
                }
                break;
            }
        }
    }
    return plans;
}

std::vector<std::uint8_t> spare_keycodes(const x11::KeyboardMapping& mapping) {
    std::vector<std::uint8_t> spare;
    // The counter is an int because a uint8_t would wrap at a max_keycode of 255 and never end the
    // loop.
    for (int k = mapping.min_keycode; k <= mapping.max_keycode; ++k) {
        const auto keycode = static_cast<std::uint8_t>(k);
        if (std::ranges::all_of(mapping.row(keycode),
                                [](std::uint32_t sym) { return sym == kNoSymbol; })) {
            spare.push_back(keycode);
        }
    }
    return spare;
}

// Indexes the keymap by keysym. The whole unshifted column is read before the Shift column and
// emplace keeps the first entry, so a keysym found in both is typed without Shift, and the lowest
// keycode wins within a column. Pool keycodes are left out because their keysyms are borrowed and
// may change.
TypingKeymap typing_keymap(const x11::KeyboardMapping& mapping,
                           const std::map<std::uint8_t, std::uint32_t>& pool) {
    TypingKeymap out;
    for (std::size_t column : {0, 1}) {
        if (column >= mapping.per_keycode) break;
        for (int k = mapping.min_keycode; k <= mapping.max_keycode; ++k) {
            const auto keycode = static_cast<std::uint8_t>(k);
            const auto row = mapping.row(keycode);
            if (row.size() < mapping.per_keycode) break;
            const auto sym = row[column];
            if (sym == kNoSymbol || pool.contains(keycode)) continue;
            if (column == 0) out.plain.emplace(sym, keycode);
            out.typing.emplace(sym, std::pair(keycode, column == 1));
        }
    }
    if (const auto it = out.plain.find(x11::keysym::kShiftL); it != out.plain.end()) {
        out.shift = it->second;
    }
    return out;
}

// Returns 0 when no pool keycode carries the keysym. kNoSymbol never matches, so an emptied
// binding is not taken for a usable key.
std::uint8_t KeyState::pool_keycode(std::uint32_t keysym) const {
    for (const auto& [keycode, bound_sym] : bound) {
        if (bound_sym == keysym && keysym != kNoSymbol) return keycode;
    }
    return 0;
}

// Finds how far from `start` the batch can go with one set of pool bindings and at most
// `max_events` events. The result is empty when the first event alone needs more keycodes than are
// free.
Stretch measure_stretch(const BatchView& view, std::size_t start, const HeldInput& own,
                        std::size_t max_events) {
    Stretch stretch;
    stretch.start = start;
    for (const auto& [unit, press] : view.keys.unit_down_on) {
        // A pool keycode still held down by a unit must keep its keysym until the release, so it
        // cannot be rebound.
        if (view.keys.bound.contains(press.keycode)) stretch.pinned.insert(press.keycode);
    }
    const auto& batch = view.batch;
    std::size_t end = start;
    // Relies on every pinned keycode belonging to the pool, as the unsigned subtraction would wrap
    // otherwise.
    const std::size_t free_codes = view.keys.pool.size() - stretch.pinned.size();
    HeldInput ahead = own;
    std::size_t last_stop = start;
    for (; end < batch.size() && end - start < max_events; ++end) {
        // `ahead` holds what is down just before this event, which is why the test comes before
        // the event is applied.
        if (end > start && is_stop_point(batch, end, ahead)) last_stop = end;
        auto syms = pool_syms(view, view.plans[end]);
        // A keysym wanted by several events takes one keycode, so only new ones count against the
        // free keycodes.
        std::erase_if(syms, [&](auto sym) { return stretch.wanted.contains(sym); });
        std::ranges::sort(syms);
        syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
        if (stretch.wanted.size() + syms.size() > free_codes) break;
        stretch.wanted.insert(syms.begin(), syms.end());
        ahead.apply(batch[end]);
    }
    // A cut at a bad place moves back to the last stop point: from 0, a cut at 128 with the last
    // stop at 120 ends at 120. Without such a point the cut stays. `wanted` may then still name
    // keysyms of events past the end, which are merely bound early.
    if (end < batch.size() && !is_stop_point(batch, end, ahead) && last_stop > start) {
        end = last_stop;
    }
    stretch.end = end;
    return stretch;
}

// Lists the rebindings the stretch needs. Keycodes that already carry a wanted keysym are kept,
// and the rest are reused least recently used first.
std::vector<std::pair<std::uint8_t, std::uint32_t>> choose_bindings(const KeyState& keys,
                                                                    const Stretch& stretch) {
    std::vector<std::uint8_t> free;
    std::set<std::uint32_t> missing = stretch.wanted;
    for (auto keycode : keys.pool) {
        if (stretch.pinned.contains(keycode)) continue;
        const auto bound = keys.bound.find(keycode);
        const std::uint32_t sym = bound == keys.bound.end() ? kNoSymbol : bound->second;
        if (missing.contains(sym)) {
            missing.erase(sym);
        } else {
            free.push_back(keycode);
        }
    }
    const auto last_use = [&](std::uint8_t keycode) {
        const auto it = keys.last_use.find(keycode);
        // A keycode with no recorded use counts as 0 and so is taken before the used ones.
        return it == keys.last_use.end() ? std::uint64_t{0} : it->second;
    };
    std::ranges::sort(free, [&](auto a, auto b) { return last_use(a) < last_use(b); });
    std::vector<std::pair<std::uint8_t, std::uint32_t>> bindings;
    std::size_t next_free = 0;
    for (auto sym : missing) {
        // With too few keycodes the remaining keysyms go unbound, and decide_stretch ends before
        // the first event that needs one.
        if (next_free == free.size()) break;
        bindings.emplace_back(free[next_free++], sym);
    }
    return bindings;
}

// Settles the keycode and Shift of each event and stops at the first key or character without a
// keycode. `end` then points at that event, and decisions from there on must not be used.
Decided decide_stretch(const BatchView& view, const Stretch& stretch) {
    const auto& batch = view.batch;
    const auto& keys = view.keys;
    const std::size_t start = stretch.start;
    const std::size_t end = stretch.end;
    Decided out;
    std::vector<Decision>& decisions = out.decisions;
    decisions.resize(end - start);
    std::optional<std::size_t> unmapped;  // the first event with no keycode to use
    for (std::size_t i = start; i < end && !unmapped; ++i) {
        const Plan& p = view.plans[i];
        Decision& d = decisions[i - start];
        if (p.unit_press) {
            if (const auto hit = direct(view, p)) {
                d.keycode = hit->first;
                if (hit->second) d.shift = view.keymap.shift;
            } else {
                d.keycode = keys.pool_keycode(p.unit_keysym);
            }
        } else if (p.unit_release) {
            // A release has to use the keycode and Shift of its press, even if the keymap would
            // now give another.
            if (const auto it = keys.unit_down_on.find(batch[i].code);
                it != keys.unit_down_on.end()) {
                d.keycode = it->second.keycode;
                d.shift = it->second.shift;
            }
            // Pressed earlier in this batch: the press's decision names the keycode.
            for (std::size_t j = i; j-- > start;) {
                if (view.plans[j].unit_press && batch[j].code == batch[i].code) {
                    d.keycode = decisions[j - start].keycode;
                    d.shift = decisions[j - start].shift;
                    break;
                }
            }
        }
        for (const auto& f : p.fakes) {
            if (!is_key(f)) continue;
            const std::pair key{batch[i].code, batch[i].extended};
            // The extended flag is part of the key, so two keys that share a virtual-key code are
            // released separately.
            const auto down_on = keys.key_down_on.find(key);
            d.keycode = f.type == XCB_KEY_RELEASE && down_on != keys.key_down_on.end()
                            ? down_on->second
                            : key_keycode(view, f.keysym);
            if (f.type == XCB_KEY_PRESS && d.keycode != 0) {
                // Searches to the end of the batch, not of the stretch: a key released in a later
                // stretch of the same batch does not count as held past it.
                d.held_past = std::none_of(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                           batch.end(), [&](const InputEvent& e) {
                                               return e.kind == K::KeyUp && e.code == key.first &&
                                                      e.extended == key.second;
                                           });
            }
        }
        // Only keys and characters need a keycode; motion, buttons and absorbed halves pass with
        // 0.
        if ((p.unit_press || p.unit_release || std::ranges::any_of(p.fakes, is_key)) &&
            d.keycode == 0) {
            unmapped = i;
            break;
        }
        // A key event plans exactly one fake, so looking at the front one is enough.
        if (p.unit_press || (!p.fakes.empty() && p.fakes.front().type == XCB_KEY_PRESS)) {
            out.pressing.insert(d.keycode);
            if (d.shift != 0) out.pressing.insert(d.shift);
        }
    }
    out.end = unmapped.value_or(end);
    return out;
}

// Marks keys that stay down after the batch, but only those that auto-repeat now, so one already
// set not to repeat is left unmarked. The array holds one bit per keycode: keycode 38 is bit 6 of
// byte 4.
void switch_repeat_off(Decided& decided, const std::array<std::uint8_t, 32>& auto_repeats) {
    for (auto& d : decided.decisions) {
        if (d.held_past) d.repeat_off = ((auto_repeats[d.keycode / 8] >> (d.keycode % 8)) & 1) != 0;
    }
}

}  // namespace tovrel::platform::linux_os
