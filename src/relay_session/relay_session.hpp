#pragma once
// The relay's session: whether it runs, the ports it listens on and the secret its pages are
// handed, as the sidecar last reported them. Only the relay's events write it; the side panel,
// the tabs' policy, launches, hub links and the tray read it. It is a record of its own so that
// nobody reads the relay's address out of the tray's picture, and so that the secret never sits
// in a record that is shown or printed whole.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc.hpp"

namespace tovrel::relay_session {

/// What may be shown of the session: everything but the secret.
struct Listening {
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> https_port;
    bool operator==(const Listening&) const = default;
};

struct RelaySession {
    Listening listening;
    /// Absent until the sidecar has reported one; never cleared, since pages already handed it
    /// keep using it.
    std::optional<ipc::SessionSecret> secret;
    bool operator==(const RelaySession&) const = default;
};
std::string log_debug(const RelaySession& session);

/// Takes the session's part of one event: READY (running, both ports, a secret when it comes
/// with one), STATUS (running, the HTTPS port; absent is stored as absent) and STOPPED (not
/// running; the ports stay). True when something shown changed; a new secret alone is not.
bool apply_relay_event(RelaySession& session, const ipc::IpcEvent& event);

/// Whether the socket listening on one of the relay's ports belongs to the sidecar's process
/// group; the error says who else holds it, or that the program is ending. The relay's pages
/// get the command bridge and the secret, so whoever answers on the port must be the sidecar.
/// Empty where nobody can tell: whoever listens is then trusted.
using PortOwnerCheck = std::function<std::expected<void, std::string>(std::uint16_t port)>;

/// The program's one session record, safe to read and write from any thread. Its lock is a
/// leaf: it is held only inside these calls.
class RelaySessionRecord {
  public:
    /// Not running, on the configured port, without a secret.
    explicit RelaySessionRecord(std::uint16_t configured_port);

    /// `apply_relay_event` under the lock.
    bool apply(const ipc::IpcEvent& event);

    RelaySession session() const;
    Listening listening() const;
    std::uint16_t port() const;
    bool running() const;
    /// The ports whose pages belong to the relay: HTTP, then HTTPS once reported.
    std::vector<std::uint16_t> ports() const;
    /// The secret's text, for the few places that hand it on.
    std::optional<std::string> secret_text() const;

  private:
    mutable std::mutex mutex_;
    RelaySession session_;
};

}  // namespace tovrel::relay_session
