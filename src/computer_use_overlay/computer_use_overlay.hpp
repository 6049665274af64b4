#pragma once
// The computer-use overlay: the on-screen sign that the agent is driving the desktop, and the
// user's way to stop it. The HUD window itself comes with the overlay's own work; what exists
// here is the session it shows and the stop handler it calls.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovrel::computer_use_overlay {

inline constexpr std::string_view kLogTarget = "tovrel_lib::computer_use_overlay";

/// Receives the overlay's current session id when the user stops the agent.
using StopHandler = std::function<void(std::optional<std::string> session_id)>;

class OverlayController {
  public:
    /// Shows the overlay. An id (trimmed; blank counts as none) replaces the stored one; without
    /// one a refreshed session keeps its id.
    void begin_session(const std::optional<std::string>& session_id);
    /// Ends the session and hides the overlay, unless both ids, trimmed, are non-blank and
    /// differ: an end that names another thread's session changes nothing and gives false.
    /// No id, or no stored id, always ends (true also when no session was active).
    bool end_session_if_current(const std::optional<std::string>& session_id);
    std::optional<std::string> current_session() const;
    bool visible() const;
    /// The user stopped the agent: calls the stop handler, outside the overlay's lock, with the
    /// current session id. Nothing happens without a handler.
    void request_stop();

    friend void set_stop_handler(OverlayController& overlay, std::shared_ptr<StopHandler> handler);

  private:
    mutable std::mutex mutex_;
    bool active_ = false;
    /// Trimmed, never blank.
    std::optional<std::string> session_;
    std::shared_ptr<StopHandler> stop_handler_;
};

/// Stores `handler` under the overlay's lock, replacing any earlier one.
void set_stop_handler(OverlayController& overlay, std::shared_ptr<StopHandler> handler);

}  // namespace tovrel::computer_use_overlay
