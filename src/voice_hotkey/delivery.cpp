/*
 * Decides where a finished transcription goes and takes it there. DictationCycles remembers the
 * latest hold, and its claim hands that hold's destination to at most one transcription. Dictation
 * claims as soon as the text arrives, then queues the delivery on a bounded worker, which types
 * into the window the recording started in, falls back to the clipboard, or passes the text to the
 * side panel. The cycles' state is guarded by a mutex.
 */
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "text_injector/text_injector.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::voice_hotkey {

void DictationCycles::started(bool ours, std::optional<std::uint64_t> window) {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    // A new hold replaces a cycle still waiting: the user has moved on to the next dictation.
    cycle_ = Cycle{.ours = ours,
                   .window = window,
                   .started_at = now,
                   .stopped_at = std::nullopt,
                   .answered = false};
}

void DictationCycles::stopped() {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    // Only the first stop counts, so a repeated one cannot extend the time allowed for the answer.
    if (cycle_ && !cycle_->stopped_at) cycle_->stopped_at = now;
}

Claim DictationCycles::claim() {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    // The clock is read before the lock, so a new hold may begin in between; its start is then
    // later than `now`, and this text must not use it up.
    if (!cycle_ || cycle_->answered || now < cycle_->started_at) return {};
    // An answer exactly kAnswerWindow after the stop still counts. While the recording has not
    // stopped there is no limit.
    if (cycle_->stopped_at && now - *cycle_->stopped_at > kAnswerWindow) return {};
    cycle_->answered = true;
    if (cycle_->ours) return {.route = Route::SidePanel, .window = std::nullopt};
    return {.route = Route::Type, .window = cycle_->window};
}

namespace {

text_injector::InjectOutcome type_into(const DeliveryPorts& ports,
                                       std::optional<std::uint64_t> window,
                                       const std::string& text) {
    // Behind the agent's actions, so that their keystrokes and these never mix; the focus is
    // read under the permit, after any action that could have moved it.
    auto permit = ports.permit->acquire();
    // The permit is held until this function returns, so the whole text is typed under it.
    const auto focused = ports.focus->focused_top_level();
    // An unknown starting window or an unreadable focus counts as a changed one: without proof
    // that the target is right, nothing is typed.
    if (!ports.input || !window || !focused || focused->id != *window) {
        LOG_INFO(kDictationLogTarget,
                 "Voice dictation: the focus is no longer on the window the recording started in; "
                 "the text goes to the clipboard");
        return text_injector::put_on_clipboard(*ports.clipboard, text);
    }
    // The focus is asked again before every stretch: the user may switch windows while a long
    // text is typed, and the rest must not follow.
    const auto moved = [&] {
        const auto now = ports.focus->focused_top_level();
        // Losing sight of the focus also counts as having moved.
        return !now || now->id != *window;
    };
    return text_injector::inject_dictated_text(*ports.input, *ports.clipboard, text, moved);
}

void deliver(const DeliveryPorts& ports, const Claim& claim, const std::string& text,
             float confidence) {
    switch (claim.route) {
        case Route::Type: {
            const auto outcome = type_into(ports, claim.window, text);
            LOG_INFO(kDictationLogTarget, "Voice dictation: transcription delivered",
                     log::display("outcome", text_injector::outcome_name(outcome)));
            return;
        }
        case Route::Unsolicited:
            LOG_INFO(kDictationLogTarget,
                     "Voice dictation: no recording is waiting for this transcription; it goes to "
                     "the side panel and is not typed");
            [[fallthrough]];
        case Route::SidePanel:
            // Unsolicited text arrives here too, through the fallthrough above.
            ports.eval(voice_transcription_script(text, confidence));
            return;
    }
}

}  // namespace

// The ports are shared and const because each queued delivery holds its own reference to them.
Dictation::Dictation(runtime::Clock& clock, runtime::TaskPool& pool, DeliveryPorts ports)
    : cycles_(std::make_shared<DictationCycles>(clock)),
      ports_(std::make_shared<const DeliveryPorts>(std::move(ports))),
      worker_(pool, kMaxQueuedDeliveries) {}

void Dictation::on_transcription(std::string text, float confidence) {
    // Blank text returns before the claim, so it does not use up the cycle and a later real
    // transcription can still be typed.
    if (text::trim(text).empty()) return;
    // Claimed here and not in the worker, so time spent in the queue does not count against the
    // answer window.
    const Claim claim = cycles_->claim();
    const bool queued =
        worker_.try_post([ports = ports_, claim, text = std::move(text), confidence] {
            deliver(*ports, claim, text, confidence);
        });
    // The claim is not given back: a dropped transcription has used up its cycle.
    if (!queued) {
        LOG_WARN(kDictationLogTarget,
                 "Voice dictation: too many transcriptions are waiting; this one is dropped");
    }
}

}  // namespace tovrel::voice_hotkey
