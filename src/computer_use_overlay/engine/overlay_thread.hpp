#pragma once
// The overlay thread as the controller starts it: `make_overlay_thread_starter` gives the
// controller its starter, which opens a windows port on a new thread named "cu-overlay",
// builds the engine there and hands back the sink that queues commands for it and wakes it.
// The starter waits at most 2 s for the thread; a thread that reports later finds nobody
// waiting, takes its windows down and ends.

#include <chrono>
#include <functional>
#include <memory>

#include "base/runtime/clock.hpp"
#include "computer_use_overlay/computer_use_overlay.hpp"
#include "platform/key_hook.hpp"
#include "platform/overlay_windows.hpp"

namespace tovrel::computer_use_overlay::engine {

inline constexpr std::string_view kThreadName = "cu-overlay";

struct OverlayThreadOptions {
    /// Makes the port the new thread opens and owns.
    std::function<std::shared_ptr<platform::OverlayWindowsPort>()> make_port;
    /// Where Esc presses come from; without it the tick polls the Escape key. Must outlive
    /// every overlay thread.
    std::shared_ptr<platform::KeyHookPort> key_hook;
    std::chrono::milliseconds start_wait = std::chrono::seconds(2);
};

/// `clock` measures the start wait and must outlive the starter.
OverlayThreadStarter make_overlay_thread_starter(runtime::Clock& clock,
                                                 OverlayThreadOptions options);

}  // namespace tovrel::computer_use_overlay::engine
