#pragma once
// The overlay thread's loop: apply what was queued for it, run the tick when it is due, wait
// for the next event, wake-up or tick. It ends on Quit or once the controller is gone.

#include <functional>

#include "computer_use_overlay/engine/engine.hpp"

namespace tovrel::computer_use_overlay::engine {

/// Applies everything queued for the thread (commands, keys) to the engine; true when a Quit
/// was among them, after which nothing later is applied.
using ApplyQueued = std::function<bool(OverlayEngine&)>;

/// Runs until Quit or until the controller is found gone; hides everything before returning.
/// The windows themselves are left to the caller.
void run_overlay_loop(OverlayEngine& engine, platform::OverlayWindowsPort& port,
                      const ApplyQueued& apply_queued);

}  // namespace tovrel::computer_use_overlay::engine
