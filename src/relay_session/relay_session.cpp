/*
 * Folds relay events into one record and hands out copies of its parts. `apply_relay_event` holds
 * the rules and works on a plain struct, while `RelaySessionRecord` adds the mutex. Each accessor
 * locks and reads `session_` directly, because calling another accessor would lock the same mutex
 * twice.
 */
#include "relay_session/relay_session.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace tovrel::relay_session {

std::string log_debug(const RelaySession& s) {
    using log::debug_text;
    // The secret's own printed form is redacted, so the whole record can be written.
    return fmt::format("RelaySession {{ running: {}, port: {}, https_port: {}, secret: {} }}",
                       s.listening.running, s.listening.port, debug_text(s.listening.https_port),
                       debug_text(s.secret));
}

bool apply_relay_event(RelaySession& session, const ipc::IpcEvent& event) {
    namespace ev = ipc::event;
    Listening& l = session.listening;
    if (const auto* ready = std::get_if<ev::Ready>(&event)) {
        // Compared before the assignment below overwrites the old values. The same READY twice
        // gives true, then false.
        const bool changed =
            !l.running || l.port != ready->port || l.https_port != ready->https_port;
        l = {true, ready->port, ready->https_port};
        // A READY without a secret keeps the one already stored, and a new secret does not count
        // towards `changed`.
        if (ready->relay_session_secret) session.secret = ready->relay_session_secret;
        return changed;
    }
    if (const auto* status = std::get_if<ev::Status>(&event)) {
        // A relay that stops serving HTTPS stops reporting the port.
        const bool changed = l.running != status->is_running || l.https_port != status->https_port;
        l.running = status->is_running;
        l.https_port = status->https_port;
        return changed;
    }
    // `exchange` returns the old flag, so a STOPPED for a relay already stopped reports no change.
    if (std::holds_alternative<ev::Stopped>(event)) return std::exchange(l.running, false);
    return false;
}

RelaySessionRecord::RelaySessionRecord(std::uint16_t configured_port) {
    session_.listening.port = configured_port;
}

bool RelaySessionRecord::apply(const ipc::IpcEvent& event) {
    std::lock_guard lock(mutex_);
    return apply_relay_event(session_, event);
}

// A snapshot taken under one lock. Separate calls to `running()` and `port()` may have an event
// fall between them, so values that must agree should come from one copy.
RelaySession RelaySessionRecord::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

Listening RelaySessionRecord::listening() const {
    std::lock_guard lock(mutex_);
    return session_.listening;
}

std::uint16_t RelaySessionRecord::port() const {
    std::lock_guard lock(mutex_);
    return session_.listening.port;
}

bool RelaySessionRecord::running() const {
    std::lock_guard lock(mutex_);
    return session_.listening.running;
}

std::vector<std::uint16_t> RelaySessionRecord::ports() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> ports{session_.listening.port};
    if (session_.listening.https_port) ports.push_back(*session_.listening.https_port);
    return ports;
}

std::optional<std::string> RelaySessionRecord::secret_text() const {
    std::lock_guard lock(mutex_);
    if (!session_.secret) return std::nullopt;
    return session_.secret->expose_secret();
}

}  // namespace tovrel::relay_session
