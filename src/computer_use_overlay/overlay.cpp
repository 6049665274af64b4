#include "computer_use_overlay/computer_use_overlay.hpp"

namespace tovrel::computer_use_overlay {

void OverlayController::begin_session(std::string session_id) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session_id);
}

bool OverlayController::end_session_if_current(const std::optional<std::string>& session_id) {
    std::lock_guard lock(mutex_);
    if (!session_ || (session_id && *session_id != *session_)) return false;
    session_.reset();
    return true;
}

std::optional<std::string> OverlayController::current_session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

bool OverlayController::visible() const {
    std::lock_guard lock(mutex_);
    return session_.has_value();
}

void OverlayController::request_stop() {
    std::shared_ptr<StopHandler> handler;
    std::optional<std::string> session;
    {
        std::lock_guard lock(mutex_);
        handler = stop_handler_;
        session = session_;
    }
    // The handler ends the session, which takes this lock again.
    if (handler && *handler) (*handler)(std::move(session));
}

void set_stop_handler(OverlayController& overlay, std::shared_ptr<StopHandler> handler) {
    std::lock_guard lock(overlay.mutex_);
    overlay.stop_handler_ = std::move(handler);
}

}  // namespace tovrel::computer_use_overlay
