#pragma once
// Watches the side panel's page loads and tells whether the relay page really loaded. One
// observer at a time, for the newest side-panel window: each window's load events carry the
// creation generation of that window, and an observer acts only on its own generation, so the
// events of a window being torn down never touch a newer window's observer.
//
// The side panel owns the one registry; the framework's load events and the panel's window
// events reach it on the main thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.hpp"

namespace tovrel::windows_navigation {

inline constexpr std::string_view kLogTarget = "tovrel_lib::windows_navigation::native";

/// Whether a navigation's target is the page whose outcome is reported.
using TargetCheck = std::function<bool(const std::string& url)>;
/// A reported outcome: failed, and the load's error code (0 on success).
using OutcomeSink = std::function<void(bool failed, int status)>;

/// The last navigation that started: its id and whether it targets the reported page.
struct PendingSidepanelNavigation {
    std::uint64_t navigation_id = 0;
    bool targets_page = false;
};

/// The current observer and the navigation it waits for. The target check and the report are
/// called without the registry's lock held, so either may call back into the registry (a
/// report may replace the observer).
class NavigationObservers {
  public:
    /// Replaces the current observer (whatever its generation) by one for `generation`.
    void register_observer(std::uint64_t generation, TargetCheck is_target, OutcomeSink report);
    /// Removes the observer of `generation`; false, changing nothing, when the current one is
    /// of another generation or there is none.
    bool unregister_observer(std::uint64_t generation);
    /// The page-load handler of the window of `generation`.
    void on_page_load(std::uint64_t generation, const framework::PageLoadEvent& event);

    /// The generation of the current observer. For tests and checks.
    std::optional<std::uint64_t> observer_generation() const;
    /// The pending navigation of the current observer, if any.
    std::optional<PendingSidepanelNavigation> pending_navigation() const;

  private:
    struct Observer {
        std::uint64_t generation = 0;
        /// Counts registrations: a check made without the lock applies only to the observer
        /// it was made for.
        std::uint64_t registration = 0;
        TargetCheck is_target;
        OutcomeSink report;
        std::optional<PendingSidepanelNavigation> pending;
    };

    /// The current observer when it is of `generation` and, if given, of `registration`.
    Observer* observer_of(std::uint64_t generation,
                          std::optional<std::uint64_t> registration = std::nullopt);
    void on_started(std::uint64_t generation, const framework::PageLoadEvent& event);
    void on_finished(std::uint64_t generation, const framework::PageLoadEvent& event);

    mutable std::mutex mutex_;
    std::optional<Observer> current_;
    std::uint64_t registrations_ = 0;
};

}  // namespace tovrel::windows_navigation
