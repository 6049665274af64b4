/*
 * Pins the exact text of the scripts that carry dictation state and results to the page, without
 * running them. The confidence number is checked alone first, then inside a whole call, where the
 * text is quoted and the number is bare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::voice_hotkey {
namespace {

TEST(DictationPageScripts, ConfidenceIsTheShortestFormWithoutExponentOrTrailingZero) {
    const std::pair<float, std::string> cases[] = {
        {1.0f, "1"},
        {0.875f, "0.875"},
        {0.9f, "0.9"},
        {0.0f, "0"},
        {1e-7f, "0.0000001"},
        {std::nanf(""), "0"},
        {std::numeric_limits<float>::infinity(), "0"},
        {-std::numeric_limits<float>::infinity(), "0"},
    };
    // Shortest is meant for a float: 0.9f widened to double would print as 0.8999999…
    for (const auto& [value, text] : cases) EXPECT_EQ(confidence_text(value), text) << value;
}

TEST(DictationPageScripts, CallThePageFunctionsOnlyWhenThePageHasThem) {
    EXPECT_EQ(voice_state_script("idle"), R"(window.__voiceHotkeyStateChange?.("idle");)");
    EXPECT_EQ(voice_transcription_script("hi", 0.9f),
              R"(window.__voiceHotkeyTranscription?.("hi", 0.9);)");
}

}  // namespace
}  // namespace tovrel::voice_hotkey
