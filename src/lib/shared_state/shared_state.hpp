#pragma once
// The slot through which the framework's callbacks find the shared state: empty until setup
// fills it. A module of its own, below start-up, so that the handlers of later launches and
// links can find the state without depending on the start-up that registers them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "disclosure/disclosure.hpp"
#include "framework/framework.hpp"
#include "lib/shared_state/app_state.hpp"

namespace tovrel::lib {

/// The shared-state slot: empty until the setup routine fills it. Held only to copy the
/// pointer.
struct AppStateSlot {
    std::mutex mutex;
    std::optional<std::shared_ptr<AppState>> state;
    /// What this host offers the sidecar and the side panel's page, stored with the state.
    std::optional<disclosure::HostDisclosure> host_disclosure;
};

/// The state in the slot; null before setup has stored it. Fatal when the slot was never
/// registered.
std::shared_ptr<AppState> app_state(const framework::AppHandle& app);
/// The host disclosure in the slot; none before setup has stored it.
std::optional<disclosure::HostDisclosure> host_disclosure(const framework::AppHandle& app);

}  // namespace tovrel::lib
