#pragma once
// Other programs' accessibility trees through the AT-SPI 2 bus, the desktop's counterpart of
// UI Automation: GTK, Qt, the browsers and the panels publish their widgets there with roles,
// names, screen extents, selections and actions.
//
// The bus is spoken to directly over D-Bus (GDBus), on a connection of the client's own, rather
// than through libatspi: GTK's own accessibility bridge in this process uses libatspi's
// process-wide state from the main thread, and the client runs on another.
//
// Every call has a short bound. An application that lets one call run out is left alone for a
// while, so a hung program costs the probing thread one bound, not one per element. A closed
// bus is reopened at most every few seconds.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.hpp"
#include "platform/ui_automation.hpp"

namespace tovrel::platform::linux_os {

struct AtspiOptions {
    /// The accessibility bus; none: `AT_SPI_BUS_ADDRESS`, else what the session bus's
    /// `org.a11y.Bus` answers.
    std::optional<std::string> bus_address;
    /// The bound of one call to an application.
    std::chrono::milliseconds call_bound{250};
    /// The bound of reaching the bus (the session bus may start it on demand).
    std::chrono::milliseconds connect_bound{1000};
    /// How long an application that let a call run out is not asked again.
    std::chrono::milliseconds quiet_after_time_out{10'000};
};

class AtspiUiAutomation final : public UiAutomationPort {
  public:
    /// `desktop` gives a window's process and rectangle, by which its accessible frame is found.
    explicit AtspiUiAutomation(std::shared_ptr<DesktopPort> desktop, AtspiOptions options = {});

    std::expected<std::unique_ptr<UiAutomationClient>, AutomationUnavailable> connect() override;

  private:
    std::shared_ptr<DesktopPort> desktop_;
    AtspiOptions options_;
};

}  // namespace tovrel::platform::linux_os
