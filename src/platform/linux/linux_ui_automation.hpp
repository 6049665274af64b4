#pragma once
// The accessibility tree of other programs is not offered here in a form the probes can use:
// no task bar button identity shared across desktops, browser tab trees only when the browser's
// accessibility is switched on, and a bus round trip per read. The adapter says so, and the
// probes' own fallbacks (no task bar or tab probing) apply.

#include "platform/ui_automation.hpp"

namespace tovrel::platform::linux_os {

class LinuxUiAutomation final : public UiAutomationPort {
  public:
    std::expected<std::unique_ptr<UiAutomationClient>, AutomationUnavailable> connect() override {
        return std::unexpected(AutomationUnavailable{.absent = true, .error = {}});
    }
};

}  // namespace tovrel::platform::linux_os
