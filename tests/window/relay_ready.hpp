#pragma once
// The relay's session as the side panel's tests set it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ipc/ipc.hpp"
#include "relay_session/relay_session.hpp"

namespace tovrel::window::testing {

/// The relay reports READY on `port`, with `secret` when one is given, and then that it serves
/// no HTTPS: `port` is the session's only port.
inline void relay_ready(relay_session::RelaySessionRecord& session, std::uint16_t port,
                        std::optional<std::string> secret = std::nullopt) {
    std::optional<ipc::SessionSecret> given;
    if (secret) given.emplace(std::move(*secret));
    (void)session.apply(ipc::event::Ready{port, 0, std::nullopt, std::move(given)});
    (void)session.apply(ipc::event::Status{true, false, 0, false, std::nullopt, std::nullopt});
}

}  // namespace tovrel::window::testing
