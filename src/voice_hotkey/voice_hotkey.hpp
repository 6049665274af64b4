#pragma once
// Dictation by holding the right Control key. The keyboard hook and the recording state come
// with their own work.

#include <atomic>
#include <string_view>

#include "framework/framework.hpp"

namespace tovrel::voice_hotkey {

inline constexpr std::string_view kLogTarget = "tovrel_lib::voice_hotkey";

/// True while the dictation hook is installed. False at process start.
std::atomic<bool>& voice_hook_installed();

/// Installs the right-Control hook (300 ms hold) and starts the dictation state thread.
void start_voice_hotkey(const framework::AppHandle& app);

}  // namespace tovrel::voice_hotkey
