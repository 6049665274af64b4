#include "base/crypto.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {

std::shared_ptr<app_state::AppState> app_state(const framework::AppHandle& app) {
    auto& slot = app.state<AppStateSlot>();
    std::lock_guard lock(slot.mutex);
    return slot.state.value_or(nullptr);
}

std::optional<std::string> relay_session_secret(const framework::AppHandle& app) {
    // The slot is released before the tray status is locked.
    const auto state = app_state(app);
    if (!state) return std::nullopt;
    std::lock_guard lock(state->tray_status_mutex);
    const auto& secret = state->tray_status.relay_session_secret;
    if (!secret) return std::nullopt;
    return secret->expose_secret();
}

std::vector<std::uint16_t> relay_ports(app_state::AppState& state) {
    std::lock_guard lock(state.tray_status_mutex);
    std::vector<std::uint16_t> ports{state.tray_status.port};
    if (state.tray_status.https_port) ports.push_back(*state.tray_status.https_port);
    return ports;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    return crypto::hex_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tovrel::lib
