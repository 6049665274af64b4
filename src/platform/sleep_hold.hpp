#pragma once
// Keeping the system from sleeping while the program serves as an always-on host. A hold is an
// object: the system stays awake for as long as it lives, and destroying it gives the system
// back its own idle policy.

#include <expected>
#include <memory>
#include <string>

namespace tovrel::platform {

class SleepHold {
  public:
    virtual ~SleepHold() = default;
};

class SleepHoldPort {
  public:
    virtual ~SleepHoldPort() = default;
    /// A new hold, or the sentence that says why none could be taken. Never reports a hold
    /// that the system does not honour.
    virtual std::expected<std::unique_ptr<SleepHold>, std::string> take_hold() = 0;
};

}  // namespace tovrel::platform
