#pragma once
// The network session's own proxy for webviews whose connections are judged one by one. WebKit
// hands it every request of the session (http as absolute-form requests, https and WebSocket
// tunnels as CONNECT); it resolves the host itself, asks the guard about each address, and
// connects only to an address the guard allowed, the same one it judged. So a page cannot reach
// a refused port by another spelling, by a name that resolves to a refused address, or by
// changing what a name resolves to between two lookups.

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "framework/types.hpp"

namespace tovrel::framework::gtk {

class ConnectionProxy {
  public:
    /// Listens on a free loopback port.
    static std::expected<std::unique_ptr<ConnectionProxy>, std::string> start(
        ConnectionGuard guard);
    ~ConnectionProxy();
    ConnectionProxy(const ConnectionProxy&) = delete;
    ConnectionProxy& operator=(const ConnectionProxy&) = delete;

    /// "http://127.0.0.1:<port>", for the session's proxy settings.
    std::string uri() const;
    /// Later webviews of the session bring their own guard; the newest decides.
    void set_guard(ConnectionGuard guard);

    /// What the connections' threads share; it lives until the last of them has ended.
    struct Shared;

  private:
    ConnectionProxy() = default;

    GSocketService* service_ = nullptr;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::framework::gtk
