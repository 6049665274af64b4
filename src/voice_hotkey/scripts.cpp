/*
 * Builds the two page calls that report dictation to the side panel, and evaluates scripts there.
 * Text enters a script as a JSON literal but the confidence as a bare number, so `confidence_text`
 * has to yield something the page can parse as a number.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::voice_hotkey {

std::string confidence_text(float confidence) {
    // NaN or infinity would print as a word such as "nan", which is no number in a script.
    if (!std::isfinite(confidence)) return "0";
    // Fixed notation keeps the exponent out; the shortest form of a whole number has no ".0".
    char buffer[64];
    // The largest float takes 39 digits this way, well inside the buffer; 0.5 gives "0.5" and 1.0
    // gives "1".
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, confidence, std::chars_format::fixed);
    if (written.ec != std::errc{}) return "0";
    return std::string(buffer, written.ptr);
}

std::string voice_state_script(std::string_view state) {
    return fmt::format("window.__voiceHotkeyStateChange?.({});", json::script_literal(state));
}

std::string voice_transcription_script(std::string_view text, float confidence) {
    return fmt::format("window.__voiceHotkeyTranscription?.({}, {});", json::script_literal(text),
                       confidence_text(confidence));
}

void eval_in_sidepanel(const framework::AppHandle& app, const std::string& script) {
    auto panel = app.get_webview_window(std::string(config::kSidepanelLabel));
    if (!panel) return;
    if (auto done = panel->eval(script); !done) {
        LOG_WARN(kDictationLogTarget, fmt::format("Voice dictation: eval failed on '{}': {}",
                                                  panel->label(), done.error()));
    }
}

}  // namespace tovrel::voice_hotkey
