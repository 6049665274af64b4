#pragma once
// The system's sleep and wake announcements.

#include <expected>
#include <functional>
#include <string>

namespace tovrel::platform {

enum class PowerEvent { GoingToSleep, Woke };

class PowerEventsPort {
  public:
    virtual ~PowerEventsPort() = default;
    /// Delivers every announcement to `on_event`, on the calling thread, until `stop`. Returns
    /// at once with the reason when the announcements cannot be listened to.
    virtual std::expected<void, std::string> run(
        const std::function<void(PowerEvent)>& on_event) = 0;
    /// Makes `run` return; callable from any thread, before or during `run`.
    virtual void stop() = 0;
};

}  // namespace tovrel::platform
