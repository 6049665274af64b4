#pragma once
// Sleep and wake through logind's PrepareForSleep signal on the system bus, listened to on a
// GLib main context of the calling thread's own.

#include <mutex>
#include <optional>
#include <string>

#include "platform/power_events.hpp"

typedef struct _GMainLoop GMainLoop;

namespace tovrel::platform::linux_os {

class LogindPowerEvents final : public PowerEventsPort {
  public:
    /// `bus_address` names a bus in place of the system bus (tests).
    explicit LogindPowerEvents(std::optional<std::string> bus_address = std::nullopt);
    std::expected<void, std::string> run(const std::function<void(PowerEvent)>& on_event) override;
    void stop() override;

  private:
    std::optional<std::string> bus_address_;
    std::mutex mutex_;
    GMainLoop* loop_ = nullptr;
    bool stopped_ = false;
};

}  // namespace tovrel::platform::linux_os
