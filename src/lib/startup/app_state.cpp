/*
 * Reads the shared application state out of the framework's slot, giving null or nullopt while the
 * slot is empty.
 */
#include "base/crypto.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {

std::shared_ptr<app_state::AppState> app_state(const framework::AppHandle& app) {
    auto& slot = app.state<AppStateSlot>();
    std::lock_guard lock(slot.mutex);
    // Copies the shared pointer under the lock, so the state outlives the slot's release.
    return slot.state.value_or(nullptr);
}

std::optional<std::string> relay_session_secret(const framework::AppHandle& app) {
    // The slot is released before the session is read.
    const auto state = app_state(app);
    if (!state) return std::nullopt;
    return state->relay_session.secret_text();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    return crypto::hex_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tovrel::lib
