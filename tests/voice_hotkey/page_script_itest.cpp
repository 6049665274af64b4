// The side panel's dictation calls, run in a Node.js `vm` context standing in for the page:
// whatever the transcription holds reaches the page function unchanged.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/node_peer.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::voice_hotkey {
namespace {

TEST(DictationPageScripts, TheTextAndConfidenceReachThePageFunctionUnchanged) {
    testing::TempDir dir;
    struct Case {
        std::string text;
        float confidence;
        double seen;
    };
    const Case cases[] = {
        {"say \"hi\" and 'bye'", 1.0f, 1.0},
        {"back\\slash \\n and a real\nnewline\ttab", 0.875f, 0.875},
        {"</script><script>alert(1)</script>", std::nanf(""), 0.0},
        {"line\u2028separator\u2029paragraph", std::numeric_limits<float>::infinity(), 0.0},
        {"astral \U0001F600 and \u00e9 and \u4e2d", 0.9f, 0.9},
    };
    std::string script = R"(window.__voiceHotkeyStateChange?.("x");)";  // no function: quiet
    script += "\nwindow.__voiceHotkeyStateChange = (s) => calls.push([s]);\n";
    script += voice_state_script("recording") + "\n";
    script += "window.__voiceHotkeyTranscription = (t, c) => calls.push([t, c]);\n";
    for (const auto& c : cases) script += voice_transcription_script(c.text, c.confidence) + "\n";

    const std::string peer = R"(
const fs = require("fs"), vm = require("vm");
const window = {}, calls = [];
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), vm.createContext({ window, calls }));
process.stdout.write(JSON.stringify(calls));
)";
    const auto calls = nlohmann::json::parse(testing::run_node(dir, peer, script));
    ASSERT_EQ(calls.size(), std::size(cases) + 1);
    EXPECT_EQ(calls[0], nlohmann::json::array({"recording"}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(calls[i + 1][0].get<std::string>(), cases[i].text) << i;
        EXPECT_DOUBLE_EQ(calls[i + 1][1].get<double>(), cases[i].seen) << i;
    }
    // Line separators end a script line in older engines: they travel escaped.
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::voice_hotkey
