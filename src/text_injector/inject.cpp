#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "text_injector/text_injector.hpp"

namespace tovrel::text_injector {

std::string_view outcome_name(InjectOutcome outcome) {
    switch (outcome) {
        case InjectOutcome::Typed:
            return "Typed";
        case InjectOutcome::Clipboard:
            return "Clipboard";
        case InjectOutcome::Failed:
            return "Failed";
    }
    return "Failed";
}

InjectOutcome put_on_clipboard(platform::ClipboardPort& clipboard, std::string_view text) {
    if (auto written = clipboard.set_text(text); !written) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Voice dictation: clipboard fallback failed: {}", written.error()));
        return InjectOutcome::Failed;
    }
    return InjectOutcome::Clipboard;
}

InjectOutcome inject_dictated_text(platform::InputPort& input, platform::ClipboardPort& clipboard,
                                   std::string_view text, const platform::StopAsked& focus_moved) {
    const std::u16string units = text::utf8_to_utf16(text);
    if (units.size() > kMaxTypedUnits) {
        LOG_INFO(kLogTarget, fmt::format("Voice dictation: {} characters are too many to type; "
                                         "the text goes to the clipboard",
                                         units.size()));
        return put_on_clipboard(clipboard, text);
    }
    std::size_t typed = 0;  // units typed so far
    for (const auto& stretch : chunk_utf16(units, kDictationStretchUnits)) {
        // Asked before every stretch and never within one: a switch that comes after a look
        // can catch one stretch only, whatever the input port does between its events.
        if (focus_moved && focus_moved()) {
            LOG_INFO(kLogTarget, fmt::format("Voice dictation: the focus moved after {} of {} "
                                             "characters; the rest goes to the clipboard",
                                             typed, units.size()));
            return put_on_clipboard(clipboard, text::utf16_to_utf8(units.substr(typed)));
        }
        std::vector<platform::InputEvent> events;
        events.reserve(stretch.size() * 2);
        for (char16_t unit : stretch) {
            events.push_back(platform::InputEvent::unit_down(unit));
            events.push_back(platform::InputEvent::unit_up(unit));
        }
        const std::uint32_t inserted = input.send(events);
        if (inserted == events.size()) {
            typed += stretch.size();
            continue;
        }
        // A unit whose release did not go in is let go of here.
        platform::HeldInput left;
        for (std::uint32_t i = 0; i < inserted; ++i) left.apply(events[i]);
        if (const auto release = left.release_events(); !release.empty()) (void)input.send(release);
        LOG_WARN(kLogTarget, fmt::format("Voice dictation: SendInput injected {}/{} events \u2014 "
                                         "falling back to clipboard",
                                         inserted, events.size()));
        // The whole text, typed part included: the user pastes it in one piece.
        return put_on_clipboard(clipboard, text);
    }
    return InjectOutcome::Typed;
}

}  // namespace tovrel::text_injector
