/*
 * Renders input events as text, records what sent events hold down, and sends a batch in parts so
 * that it can end early. The default `send_until` keeps its own record of held input, uses
 * `is_stop_point` to find where to cut, and passes each part to the adapter's `send`. A press
 * enters the record and its matching release takes it out, so an empty record means that the
 * events so far have let go of everything they pressed.
 */
#include "platform/input.hpp"

#include <fmt/format.h>

namespace tovrel::platform {

namespace {

std::string_view button_name(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return "left";
        case MouseButton::Right:
            return "right";
        case MouseButton::Middle:
            return "middle";
    }
    // Reached only by a value outside the enumeration, since every named button returns above.
    return "?";
}

}  // namespace

std::string describe(const InputEvent& e) {
    using K = InputEvent::Kind;
    const char* ext = e.extended ? " ext" : "";
    switch (e.kind) {
        case K::KeyDown:
            return fmt::format("key down 0x{:02X}{}", e.code, ext);
        case K::KeyUp:
            return fmt::format("key up 0x{:02X}{}", e.code, ext);
        case K::UnitDown:
            return fmt::format("unit down U+{:04X}", e.code);
        case K::UnitUp:
            return fmt::format("unit up U+{:04X}", e.code);
        case K::Move:
            return fmt::format("move {},{}", e.x, e.y);
        case K::ButtonDown:
            return fmt::format("button down {}", button_name(e.button));
        case K::ButtonUp:
            return fmt::format("button up {}", button_name(e.button));
        case K::Wheel:
            return fmt::format("wheel {}", e.delta);
        case K::HWheel:
            return fmt::format("hwheel {}", e.delta);
    }
    return "?";
}

void HeldInput::apply(const InputEvent& e) {
    using K = InputEvent::Kind;
    switch (e.kind) {
        case K::KeyDown:
            // A set, so a key that repeats its down event is held once and a single release clears
            // it. The extended flag is part of the identity: a release with the other flag leaves
            // the key held.
            keys_.emplace(e.code, e.extended);
            break;
        case K::KeyUp:
            keys_.erase({e.code, e.extended});
            break;
        case K::UnitDown:
            units_.insert(e.code);
            break;
        case K::UnitUp:
            units_.erase(e.code);
            break;
        case K::ButtonDown:
            buttons_.insert(e.button);
            break;
        case K::ButtonUp:
            buttons_.erase(e.button);
            break;
        case K::Move:
        case K::Wheel:
        case K::HWheel:
            break;
    }
}

// Only builds the list; the record still holds everything until `clear` or the matching releases
// are applied.
std::vector<InputEvent> HeldInput::release_events() const {
    std::vector<InputEvent> out;
    for (auto unit : units_) out.push_back(InputEvent::unit_up(unit));
    for (auto [vk, extended] : keys_) out.push_back(InputEvent::key_up(vk, extended));
    for (auto button : buttons_) out.push_back(InputEvent::button_up(button));
    return out;
}

bool is_stop_point(std::span<const InputEvent> batch, std::size_t index, const HeldInput& so_far) {
    using K = InputEvent::Kind;
    const InputEvent& e = batch[index];
    const bool press = e.kind == K::KeyDown || e.kind == K::UnitDown || e.kind == K::ButtonDown;
    if (!press || !so_far.empty()) return false;
    // A low surrogate lies in 0xDC00..0xDFFF, so its top six bits give 0xDC00. U+1F600 is typed as
    // D83D then DE00; DE00 & FC00 is DC00, so no cut falls between the halves even when the first
    // was already released.
    return !(e.kind == K::UnitDown && (e.code & 0xFC00) == 0xDC00);
}

// For A down, A up, B down, B up the cuts fall at 0, 2 and 4: `stop` is asked at 0, the first pair
// is sent, `stop` is asked at 2, then the second pair is sent and 4 is returned.
std::uint32_t InputPort::send_until(std::span<const InputEvent> batch, const StopAsked& stop) {
    HeldInput held;
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        if (i < batch.size() && !is_stop_point(batch, i, held)) {
            held.apply(batch[i]);
            continue;
        }
        const auto part = batch.subspan(start, i - start);
        if (!part.empty()) {
            const std::uint32_t sent = send(part);
            // A short count ends the batch. If the second pair inserts one event, the answer is 2
            // + 1 = 3.
            if (sent < part.size()) return static_cast<std::uint32_t>(start + sent);
        }
        start = i;
        if (i == batch.size() || (stop && stop())) return static_cast<std::uint32_t>(i);
        // The press at the cut opens the next part, so it must be recorded here; the branch above
        // skipped it.
        held.apply(batch[i]);
    }
}

void HeldInput::clear() {
    keys_.clear();
    units_.clear();
    buttons_.clear();
}

}  // namespace tovrel::platform
