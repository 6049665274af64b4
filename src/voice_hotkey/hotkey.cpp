#include "base/log.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::voice_hotkey {

std::atomic<bool>& voice_hook_installed() {
    static std::atomic<bool> installed{false};
    return installed;
}

void start_voice_hotkey(const framework::AppHandle& app) {
    // No hook is installed, so `voice_hook_installed` stays false and the status says so.
    (void)app;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "voice_hotkey::start_voice_hotkey"));
}

}  // namespace tovrel::voice_hotkey
