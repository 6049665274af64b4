#pragma once
// Sleep prevention through logind: an inhibitor lock of kind "sleep" in "block" mode, taken on
// the system bus. logind keeps the lock while any copy of the descriptor it returns is open, so
// the hold is that descriptor and releasing it is closing it.

#include <optional>
#include <string>

#include "platform/sleep_hold.hpp"

namespace tovrel::platform::linux_os {

class LogindSleepHold final : public SleepHoldPort {
  public:
    /// `bus_address` names a bus to use in place of the system bus (tests); none is the system
    /// bus, which itself follows DBUS_SYSTEM_BUS_ADDRESS.
    explicit LogindSleepHold(std::optional<std::string> bus_address = std::nullopt);
    std::expected<std::unique_ptr<SleepHold>, std::string> take_hold() override;

  private:
    std::optional<std::string> bus_address_;
};

}  // namespace tovrel::platform::linux_os
