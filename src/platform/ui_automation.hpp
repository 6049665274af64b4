#pragma once
// The accessibility tree of other programs, as far as the pebble's probes need it: the buttons
// of a task bar, a control-view walk under a browser window, a few properties, and the
// selection-item and invoke patterns. Every read can fail; the probes then pass over the element.
//
// A client is made once by the thread that probes and used by that thread only. Elements are
// opaque numbers valid while the client lives.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace tovrel::platform {

using AutomationElement = std::uint64_t;

/// Control types by their automation identifiers.
namespace control_type {
inline constexpr std::int32_t kButton = 50000;
inline constexpr std::int32_t kTabItem = 50019;
inline constexpr std::int32_t kDocument = 50030;
}  // namespace control_type

class UiAutomationClient {
  public:
    virtual ~UiAutomationClient() = default;

    virtual std::optional<AutomationElement> element_from_window(WindowHandle window) = 0;
    /// Every descendant button of `root`, in tree order; none when the search failed.
    virtual std::optional<std::vector<AutomationElement>> find_buttons(AutomationElement root) = 0;
    /// The control-view walker: none when the walker or the read failed.
    virtual std::optional<AutomationElement> first_child(AutomationElement parent) = 0;
    virtual std::optional<AutomationElement> next_sibling(AutomationElement element) = 0;

    virtual std::optional<std::int32_t> control_type(AutomationElement element) = 0;
    /// Left, top, width and height; the width or height may be 0 or less for an off-screen one.
    virtual std::optional<ScreenRect> bounding_rect(AutomationElement element) = 0;
    virtual std::optional<std::string> name(AutomationElement element) = 0;
    virtual std::optional<std::string> class_name(AutomationElement element) = 0;
    virtual std::optional<std::string> automation_id(AutomationElement element) = 0;
    /// Whether the desktop's own tree marks the element as a task bar's button for an
    /// application, where the desktop has no class or identifier names that say so.
    virtual bool is_task_button(AutomationElement element) = 0;

    /// Whether the element offers the selection-item pattern.
    virtual bool has_selection_item(AutomationElement element) = 0;
    virtual std::optional<bool> is_selected(AutomationElement element) = 0;
    /// Selects through the selection-item pattern; false when that failed.
    virtual bool select(AutomationElement element) = 0;
    /// Invokes through the invoke pattern; false when the element has none or the call failed.
    virtual bool invoke(AutomationElement element) = 0;
};

/// Why no client could be made.
struct AutomationUnavailable {
    /// The desktop has no such facility at all (as opposed to a failure to reach it).
    bool absent = false;
    std::string error;
};

class UiAutomationPort {
  public:
    virtual ~UiAutomationPort() = default;
    virtual std::expected<std::unique_ptr<UiAutomationClient>, AutomationUnavailable> connect() = 0;
};

}  // namespace tovrel::platform
