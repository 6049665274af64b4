/*
 * Repeats one pass: apply the queue, then either run a due tick or sleep until the next one; each
 * exit goes through `deactivate`.
 */
#include "computer_use_overlay/engine/loop.hpp"

namespace tovrel::computer_use_overlay::engine {

void run_overlay_loop(OverlayEngine& engine, platform::OverlayWindowsPort& port,
                      const ApplyQueued& apply_queued) {
    for (;;) {
        if (apply_queued(engine)) break;
        if (engine.quit_requested()) break;
        const auto due = engine.state().next_tick;
        if (due && port.now() >= *due) {
            const TickResult result = engine.tick();
            if (result == TickResult::ControllerGone) break;
            if (result == TickResult::Stop) engine.stop_from_keyboard();
            // Look at the queue and the quit flag again before sleeping, since the tick may have
            // changed them.
            continue;
        }
        port.wait(due);
    }
    engine.deactivate();
}

}  // namespace tovrel::computer_use_overlay::engine
