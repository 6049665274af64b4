// input-probe: drives the X11 input adapter from JSON lines on standard input, one action per
// line, and answers each with one JSON line, {"ok":true} or {"error":TEXT}:
//   {"type":TEXT}            types the text as Unicode units
//   {"key":COMBO}            presses and releases a key combination ("ctrl+shift+t")
//   {"hold":COMBO,"ms":N}    holds it down for N milliseconds
//   {"move":[AX,AY]}         moves the pointer to absolute 0..65535 coordinates
//   {"wheel":D} {"hwheel":D} turns the wheel by D (120 a notch; positive up or right)
// The display is $DISPLAY. The adapter closes at the end of input, letting go of what is held
// and giving back the keycodes it borrowed.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "computer_use/computer_use.hpp"
#include "platform/linux/xtest_input.hpp"

namespace cu = tovrel::computer_use;
using tovrel::platform::InputEvent;

namespace {

using Outcome = std::expected<void, cu::ComputerUseError>;

// Modifiers (with Shift for a shifted character) go down one call each around the key.
Outcome press_combination(cu::InputPort& port, const std::string& combo,
                          std::optional<std::chrono::milliseconds> hold) {
    auto spec = cu::parse_key_combination(combo);
    if (!spec) return std::unexpected(spec.error());
    auto key = cu::virtual_key_for(spec->key);
    if (!key) return std::unexpected(key.error());
    auto modifiers = spec->modifiers;
    modifiers.shift = modifiers.shift || key->needs_shift;
    auto held = cu::press_modifiers(port, modifiers);
    if (!held) return std::unexpected(held.error());
    const InputEvent down = InputEvent::key_down(key->virtual_key, key->extended);
    const InputEvent up = InputEvent::key_up(key->virtual_key, key->extended);
    if (!hold) {
        const InputEvent both[] = {down, up};
        return cu::send_inputs(port, both);
    }
    cu::PressedKeyGuard pressed(port, key->virtual_key, key->extended);
    if (auto sent = cu::send_inputs(port, std::span(&down, 1)); !sent) return sent;
    pressed.arm();
    auto slept = cu::interruptible_sleep(tovrel::runtime::SystemClock::instance(), *hold,
                                         cu::SessionToken::fresh());
    if (!slept) return slept;
    if (auto sent = cu::send_inputs(port, std::span(&up, 1)); !sent) return sent;
    pressed.disarm();
    return {};
}

Outcome run(cu::InputPort& port, const nlohmann::json& line) {
    if (auto it = line.find("type"); it != line.end()) {
        return cu::type_unicode_text(port, it->get<std::string>());
    }
    if (auto it = line.find("key"); it != line.end()) {
        return press_combination(port, it->get<std::string>(), std::nullopt);
    }
    if (auto it = line.find("hold"); it != line.end()) {
        return press_combination(port, it->get<std::string>(),
                                 std::chrono::milliseconds(line.at("ms").get<int>()));
    }
    if (auto it = line.find("move"); it != line.end()) {
        const InputEvent move = InputEvent::move_to(it->at(0).get<int>(), it->at(1).get<int>());
        return cu::send_inputs(port, std::span(&move, 1));
    }
    if (auto it = line.find("wheel"); it != line.end()) {
        const InputEvent wheel = InputEvent::wheel(it->get<int>());
        return cu::send_inputs(port, std::span(&wheel, 1));
    }
    if (auto it = line.find("hwheel"); it != line.end()) {
        const InputEvent wheel = InputEvent::hwheel(it->get<int>());
        return cu::send_inputs(port, std::span(&wheel, 1));
    }
    return std::unexpected(cu::ComputerUseError::backend("unknown probe action"));
}

}  // namespace

int main() {
    tovrel::platform::linux_os::XTestInput port;
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.empty()) continue;
        nlohmann::json answer;
        try {
            auto outcome = run(port, nlohmann::json::parse(text));
            if (outcome) {
                answer["ok"] = true;
            } else {
                answer["error"] = outcome.error().text();
            }
        } catch (const nlohmann::json::exception& e) {
            answer["error"] = e.what();
        }
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
