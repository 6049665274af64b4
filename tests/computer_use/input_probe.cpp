// input-probe: drives the X11 input adapter from JSON lines on standard input, one action per
// line, and answers each with one JSON line, {"ok":true} or {"error":TEXT}:
//   {"type":TEXT}            types the text as Unicode units
//   {"type":TEXT,"stop_ms":N} the same, with the session stopped N ms after a first part of the
//                            text went out; the answer also carries "stopped_at", the
//                            monotonic clock's milliseconds (modulo 2^32, as X event times)
//                            at the stop
//   {"key":COMBO}            presses and releases a key combination ("ctrl+shift+t")
//   {"hold":COMBO,"ms":N}    holds it down for N milliseconds
//   {"batch":[[VK,DOWN],...]} sends key downs (DOWN true) and ups as one batch
//   {"move":[AX,AY]}         moves the pointer to absolute 0..65535 coordinates
//   {"wheel":D} {"hwheel":D} turns the wheel by D (120 a notch; positive up or right)
// The display is $DISPLAY; $INPUT_GUARDIAN names the guardian program to start, if any. The adapter
// closes at the end of input, letting go of what is held and giving back the keycodes it borrowed.
#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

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
    tovrel::runtime::SystemClock clock;
    auto slept = cu::interruptible_sleep(clock, *hold, cu::SessionToken::fresh());
    if (!slept) return slept;
    if (auto sent = cu::send_inputs(port, std::span(&up, 1)); !sent) return sent;
    pressed.disarm();
    return {};
}

std::uint32_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000);
}

// Passes every call on to the adapter and tells when the adapter asks a second time whether to
// stop: it asks at the batch's first stop point before sending anything, so by the second ask a
// first part has gone out. A stop timed from the start could, on a loaded machine, come before
// any key and prove nothing about stopping while typing.
class FirstPartWatch final : public tovrel::platform::InputPort {
  public:
    explicit FirstPartWatch(InputPort& adapter) : adapter_(adapter) {}

    std::uint32_t send(std::span<const InputEvent> batch) override { return adapter_.send(batch); }
    std::uint32_t send_until(std::span<const InputEvent> batch,
                             const tovrel::platform::StopAsked& stop) override {
        return adapter_.send_until(batch, [&] {
            {
                std::lock_guard lock(mutex_);
                ++asked_;
            }
            changed_.notify_all();
            return stop && stop();
        });
    }
    void close() override { adapter_.close(); }
    void release_all_held() override { adapter_.release_all_held(); }
    std::string refusal_sentence() const override { return adapter_.refusal_sentence(); }

    /// Waits until a first part went out, or typing ended before one did.
    void wait_for_first_part() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return asked_ >= 2 || ended_; });
    }
    void typing_ended() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

  private:
    InputPort& adapter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int asked_ = 0;
    bool ended_ = false;
};

Outcome type_then_stop(cu::InputPort& port, const std::string& text, int stop_ms,
                       nlohmann::json& answer) {
    const auto token = cu::SessionToken::fresh();
    FirstPartWatch watch(port);
    std::uint32_t stopped_at = 0;
    std::thread stopper([&] {
        watch.wait_for_first_part();
        std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
        stopped_at = monotonic_ms();
        token.stop_generation->fetch_add(1);
        token.signal->notify();
    });
    auto typed = cu::type_unicode_text(watch, text, token);
    watch.typing_ended();
    stopper.join();
    answer["stopped_at"] = stopped_at;
    return typed;
}

Outcome run(cu::InputPort& port, const nlohmann::json& line, nlohmann::json& answer) {
    if (auto it = line.find("type"); it != line.end()) {
        if (auto stop = line.find("stop_ms"); stop != line.end()) {
            return type_then_stop(port, it->get<std::string>(), stop->get<int>(), answer);
        }
        return cu::type_unicode_text(port, it->get<std::string>());
    }
    if (auto it = line.find("key"); it != line.end()) {
        return press_combination(port, it->get<std::string>(), std::nullopt);
    }
    if (auto it = line.find("hold"); it != line.end()) {
        return press_combination(port, it->get<std::string>(),
                                 std::chrono::milliseconds(line.at("ms").get<int>()));
    }
    if (auto it = line.find("batch"); it != line.end()) {
        std::vector<InputEvent> batch;
        for (const auto& key : *it) {
            const auto vk = key.at(0).get<std::uint16_t>();
            batch.push_back(key.at(1).get<bool>() ? InputEvent::key_down(vk)
                                                  : InputEvent::key_up(vk));
        }
        return cu::send_inputs(port, batch);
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
    // With INPUT_GUARDIAN set, the adapter starts that guardian, as the program does.
    const char* guardian = std::getenv("INPUT_GUARDIAN");
    tovrel::platform::linux_os::XTestInput port({}, guardian ? guardian : "");
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.empty()) continue;
        nlohmann::json answer;
        try {
            auto outcome = run(port, nlohmann::json::parse(text), answer);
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
