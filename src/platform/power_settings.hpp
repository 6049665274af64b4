#pragma once
// The desktop's own page of power and sleep settings, where the user allows the machine to be
// woken over the network. Desktops share no address for it, so each adapter knows its own way.

#include <expected>
#include <string>

namespace tovrel::platform {

class PowerSettingsPort {
  public:
    virtual ~PowerSettingsPort() = default;
    /// Opens the page and returns without waiting for it; the error says why it could not.
    virtual std::expected<void, std::string> open() = 0;
};

}  // namespace tovrel::platform
