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
                                   std::string_view text) {
    for (const auto& chunk : chunk_utf16(text::utf8_to_utf16(text), kChunkUnits)) {
        std::vector<platform::InputEvent> events;
        events.reserve(chunk.size() * 2);
        for (char16_t unit : chunk) {
            events.push_back(platform::InputEvent::unit_down(unit));
            events.push_back(platform::InputEvent::unit_up(unit));
        }
        const std::uint32_t inserted = input.send(events);
        if (inserted == events.size()) continue;
        LOG_WARN(kLogTarget, fmt::format("Voice dictation: SendInput injected {}/{} events \u2014 "
                                         "falling back to clipboard",
                                         inserted, events.size()));
        // The whole text, typed part included: the user pastes it in one piece.
        return put_on_clipboard(clipboard, text);
    }
    return InjectOutcome::Typed;
}

}  // namespace tovrel::text_injector
