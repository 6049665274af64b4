#pragma once
// Accessibility trees per window for the probes: each element has the properties a probe reads,
// any of which can be made unreadable, and the two patterns a drop uses. Selections and
// invocations are logged by element name.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui_automation.hpp"

namespace tovrel::platform::sim {

struct SimElement {
    std::optional<std::int32_t> control_type;
    std::optional<ScreenRect> rect;
    std::optional<std::string> name;
    std::optional<std::string> class_name;
    std::optional<std::string> automation_id;
    /// What the tree itself says of a task bar button, apart from its class and identifier.
    bool task_button = false;
    bool selection_item = false;
    std::optional<bool> selected = false;
    bool select_fails = false;
    bool invoke_pattern = false;
    std::vector<SimElement> children;
};

class SimUiAutomation final : public UiAutomationPort {
  public:
    SimUiAutomation();
    ~SimUiAutomation() override;

    /// Every later connection fails with this.
    void fail_connect(AutomationUnavailable why);
    void set_tree(WindowHandle window, SimElement root);
    /// "select NAME" and "invoke NAME", in order.
    std::vector<std::string> calls() const;
    /// How many elements had any property read, for checks that a walk stays bounded.
    std::size_t elements_read() const;

    std::expected<std::unique_ptr<UiAutomationClient>, AutomationUnavailable> connect() override;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::platform::sim
