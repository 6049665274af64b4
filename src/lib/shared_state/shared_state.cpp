/*
 * Both readers copy out of the slot under its mutex, so callers work on their own copy with the
 * lock already released.
 */
#include "lib/shared_state/shared_state.hpp"

namespace tovrel::lib {

std::shared_ptr<AppState> app_state(const framework::AppHandle& app) {
    auto& slot = app.state<AppStateSlot>();
    std::lock_guard lock(slot.mutex);
    return slot.state.value_or(nullptr);
}

std::optional<disclosure::HostDisclosure> host_disclosure(const framework::AppHandle& app) {
    auto& slot = app.state<AppStateSlot>();
    std::lock_guard lock(slot.mutex);
    return slot.host_disclosure;
}

}  // namespace tovrel::lib
