#include "computer_use_overlay/computer_use_overlay.hpp"

#include "base/text.hpp"

namespace tovrel::computer_use_overlay {

namespace {

std::optional<std::string> trimmed_id(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    const auto trimmed = text::trim(*id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

void OverlayController::begin_session(const std::optional<std::string>& session_id) {
    auto id = trimmed_id(session_id);
    std::lock_guard lock(mutex_);
    active_ = true;
    if (id) session_ = std::move(id);
}

bool OverlayController::end_session_if_current(const std::optional<std::string>& session_id) {
    const auto id = trimmed_id(session_id);
    std::lock_guard lock(mutex_);
    if (id && session_ && *id != *session_) return false;
    active_ = false;
    session_.reset();
    return true;
}

std::optional<std::string> OverlayController::current_session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

bool OverlayController::visible() const {
    std::lock_guard lock(mutex_);
    return active_;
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
