#include "base/log.hpp"
#include "windows_navigation/windows_navigation.hpp"

namespace tovrel::windows_navigation {

namespace {

struct NavigationObserver {
    std::uint64_t generation = 0;
    TargetCheck is_target;
    OutcomeSink report;
    std::optional<PendingSidepanelNavigation> pending;
};

// The main thread's registry: nothing else reaches it, so it needs no lock.
std::optional<NavigationObserver>& registry() {
    thread_local std::optional<NavigationObserver> current;
    return current;
}

NavigationObserver* observer_of(std::uint64_t generation) {
    auto& current = registry();
    if (!current || current->generation != generation) return nullptr;
    return &*current;
}

void on_started(NavigationObserver& observer, const framework::PageLoadEvent& event) {
    // A navigation the guard refuses later is still reported as started; it ends cancelled,
    // which reports nothing.
    observer.pending =
        PendingSidepanelNavigation{event.navigation_id, observer.is_target(event.url)};
}

void on_finished(NavigationObserver& observer, const framework::PageLoadEvent& event) {
    if (!event.outcome) {
        observer.pending.reset();
        LOG_ERROR(kLogTarget, "Could not read WebView2 navigation result",
                  log::display("error", "the load ended without an outcome"));
        return;
    }
    if (!observer.pending || observer.pending->navigation_id != event.navigation_id) return;
    // The engine names a load's own address once the load has one (its document or its
    // failure); when it starts, it may still name the page shown before, or nothing.
    const bool targets_page =
        event.url.empty() ? observer.pending->targets_page : observer.is_target(event.url);
    observer.pending.reset();
    // A load superseded by a newer one says nothing about the page: the newer one will.
    if (!targets_page || event.outcome->kind == framework::PageLoadOutcome::Kind::Cancelled) {
        return;
    }
    const bool failed = event.outcome->kind == framework::PageLoadOutcome::Kind::Failed;
    // Copied: the report may replace this observer.
    const OutcomeSink report = observer.report;
    report(failed, failed ? event.outcome->code : 0);
}

}  // namespace

void register_observer(std::uint64_t generation, TargetCheck is_target, OutcomeSink report) {
    registry() = NavigationObserver{generation, std::move(is_target), std::move(report), {}};
}

bool unregister_observer(std::uint64_t generation) {
    if (observer_of(generation) == nullptr) return false;
    registry().reset();
    return true;
}

void on_page_load(std::uint64_t generation, const framework::PageLoadEvent& event) {
    NavigationObserver* observer = observer_of(generation);
    if (observer == nullptr) return;
    if (event.phase == framework::PageLoadPhase::Started) {
        on_started(*observer, event);
    } else {
        on_finished(*observer, event);
    }
}

std::optional<std::uint64_t> observer_generation() {
    const auto& current = registry();
    if (!current) return std::nullopt;
    return current->generation;
}

std::optional<PendingSidepanelNavigation> pending_navigation() {
    const auto& current = registry();
    if (!current) return std::nullopt;
    return current->pending;
}

}  // namespace tovrel::windows_navigation
