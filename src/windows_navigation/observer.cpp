/*
 * Turns the start and finish events of page loads into at most one report for each load. A start
 * stores the load's id and a first answer to whether it targets the watched page; the finish with
 * the same id consumes that entry and, unless the load was cancelled or went elsewhere, calls the
 * report. Both halves copy what they need under the lock, release it for the target check, then
 * lock again and look the observer up by its registration, because it may have been replaced in
 * between.
 */
#include "base/log.hpp"
#include "windows_navigation/windows_navigation.hpp"

namespace tovrel::windows_navigation {

// The caller must hold mutex_, and the pointer is good only until it is released: it points into
// current_, which another registration overwrites in place.
NavigationObservers::Observer* NavigationObservers::observer_of(
    std::uint64_t generation, std::optional<std::uint64_t> registration) {
    if (!current_ || current_->generation != generation) return nullptr;
    if (registration && current_->registration != *registration) return nullptr;
    return &*current_;
}

void NavigationObservers::register_observer(std::uint64_t generation, TargetCheck is_target,
                                            OutcomeSink report) {
    std::lock_guard lock(mutex_);
    // The new observer starts with nothing pending, so a load already under way is forgotten and
    // its finish is ignored. Registering the same generation again still gives a new registration
    // number.
    current_ = Observer{generation, ++registrations_, std::move(is_target), std::move(report), {}};
}

bool NavigationObservers::unregister_observer(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (observer_of(generation) == nullptr) return false;
    current_.reset();
    return true;
}

void NavigationObservers::on_page_load(std::uint64_t generation,
                                       const framework::PageLoadEvent& event) {
    if (event.phase == framework::PageLoadPhase::Started) {
        on_started(generation, event);
    } else {
        on_finished(generation, event);
    }
}

void NavigationObservers::on_started(std::uint64_t generation,
                                     const framework::PageLoadEvent& event) {
    TargetCheck is_target;
    std::uint64_t registration = 0;
    {
        std::lock_guard lock(mutex_);
        const Observer* observer = observer_of(generation);
        if (observer == nullptr) return;
        // Copied so that the callable outlives the observer, which may be replaced once the lock
        // is gone.
        is_target = observer->is_target;
        registration = observer->registration;
    }
    const bool targets_page = is_target(event.url);
    std::lock_guard lock(mutex_);
    // A navigation the guard refuses later is still reported as started; it ends cancelled,
    // which reports nothing.
    if (Observer* observer = observer_of(generation, registration)) {
        // Overwrites an earlier pending load. After starts 7 and 8, the finish of 7 no longer
        // matches and is dropped, while the finish of 8 can report.
        observer->pending = PendingSidepanelNavigation{event.navigation_id, targets_page};
    }
}

void NavigationObservers::on_finished(std::uint64_t generation,
                                      const framework::PageLoadEvent& event) {
    TargetCheck is_target;
    std::uint64_t registration = 0;
    bool started_for_page = false;
    {
        std::lock_guard lock(mutex_);
        Observer* observer = observer_of(generation);
        if (observer == nullptr) return;
        // Ends the load without a report; the code further down dereferences the outcome and
        // relies on this return.
        if (!event.outcome) {
            observer->pending.reset();
            LOG_ERROR(kLogTarget, "Could not read WebView2 navigation result",
                      log::display("error", "the load ended without an outcome"));
            return;
        }
        if (!observer->pending || observer->pending->navigation_id != event.navigation_id) return;
        is_target = observer->is_target;
        registration = observer->registration;
        started_for_page = observer->pending->targets_page;
    }
    // The engine names a load's own address once the load has one (its document or its
    // failure); when it starts, it may still name the page shown before, or nothing.
    const bool targets_page = event.url.empty() ? started_for_page : is_target(event.url);
    OutcomeSink report;
    {
        std::lock_guard lock(mutex_);
        Observer* observer = observer_of(generation, registration);
        if (observer == nullptr || !observer->pending ||
            observer->pending->navigation_id != event.navigation_id) {
            return;
        }
        // Cleared before the remaining checks, so a repeated finish of the same load finds nothing
        // pending and cannot report twice.
        observer->pending.reset();
        // A load superseded by a newer one says nothing about the page: the newer one will.
        if (!targets_page || event.outcome->kind == framework::PageLoadOutcome::Kind::Cancelled) {
            return;
        }
        // Copied: the report may replace this observer.
        report = observer->report;
    }
    // Cancelled loads have already returned, so a load that did not fail is reported with code 0.
    const bool failed = event.outcome->kind == framework::PageLoadOutcome::Kind::Failed;
    report(failed, failed ? event.outcome->code : 0);
}

std::optional<std::uint64_t> NavigationObservers::observer_generation() const {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return current_->generation;
}

// Empty both when there is no observer and when the observer has no load pending.
std::optional<PendingSidepanelNavigation> NavigationObservers::pending_navigation() const {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return current_->pending;
}

}  // namespace tovrel::windows_navigation
