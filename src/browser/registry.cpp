/*
 * Tracks the open browser tabs and the active one, and turns that state into the commands sent
 * back as answers. The map of records, the opening order and the active id change together, so an
 * id in one of them can be looked up in the others. Nothing here takes a lock, so calls on a
 * shared registry have to be serialized by the caller. The reply builders read tabs through
 * summarize_tabs, which makes it the one source of the active flag and the index.
 */
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fatal.hpp"
#include "browser/browser.hpp"

namespace tovrel::browser {

std::string TabError::display() const {
    if (kind == Kind::LimitReached) return fmt::format("Maximum tab limit ({}) reached", kMaxTabs);
    return fmt::format("Tab not found: {}", tab_id);
}

std::expected<TabRecord, TabError> TabRegistry::insert(std::string url, bool activate,
                                                       bool headless) {
    // Checked before an id is drawn, so a refused insert leaves the counter and the tabs as they
    // were.
    if (tabs_.size() >= kMaxTabs)
        return std::unexpected(TabError{TabError::Kind::LimitReached, {}});
    const std::string id = std::to_string(next_id_.fetch_add(1));
    TabRecord record{id, std::move(url), "", true, headless};
    tabs_.emplace(id, record);
    order_.push_back(id);
    // The first tab is active whatever its request said: something must be.
    if (activate || !active_id_) active_id_ = id;
    return record;
}

// The outer result says whether the tab existed; the inner one is set only when the active tab was
// removed and another took over. With 1, 2, 3 open and 3 active, removing 3 gives 2, while
// removing 1 gives nullopt and 3 stays active.
std::expected<std::optional<std::string>, TabError> TabRegistry::remove(const std::string& id) {
    if (!tabs_.contains(id)) return std::unexpected(TabError{TabError::Kind::NotFound, id});
    tabs_.erase(id);
    std::erase(order_, id);
    if (active_id_ != id) return std::nullopt;
    if (order_.empty()) {
        active_id_.reset();
    } else {
        // The newest remaining tab takes over, not the one that was active before.
        active_id_ = order_.back();
    }
    return active_id_;
}

// Undoes an insert whose window could not be built. If 1 was active beside 2 and a failed 3 had
// become active, remove alone would pick 2; the second step puts 1 back, provided it is still
// open.
void TabRegistry::roll_back(const std::string& id,
                            const std::optional<std::string>& previous_active) {
    if (!remove(id)) return;
    if (previous_active && tabs_.contains(*previous_active)) active_id_ = previous_active;
}

std::expected<void, TabError> TabRegistry::activate(const std::string& id) {
    if (!tabs_.contains(id)) return std::unexpected(TabError{TabError::Kind::NotFound, id});
    active_id_ = id;
    return {};
}

// A headless tab can be active and still get no visible window.
bool TabRegistry::should_show(const std::string& id) const {
    if (active_id_ != id) return false;
    auto it = tabs_.find(id);
    return it == tabs_.end() || !it->second.headless;
}

std::expected<void, TabError> TabRegistry::update_page(const std::string& id, std::string url,
                                                       std::string title, bool loading) {
    auto it = tabs_.find(id);
    // A late page event of a closed tab ends here instead of bringing its record back.
    if (it == tabs_.end()) return std::unexpected(TabError{TabError::Kind::NotFound, id});
    it->second.url = std::move(url);
    it->second.title = std::move(title);
    it->second.loading = loading;
    return {};
}

std::vector<std::string> TabRegistry::drain() {
    std::vector<std::string> ids = std::move(order_);
    order_.clear();
    tabs_.clear();
    active_id_.reset();
    return ids;
}

std::vector<TabSummary> TabRegistry::summarize_tabs() const {
    std::vector<TabSummary> summaries;
    for (const auto& id : order_) {
        auto it = tabs_.find(id);
        if (it == tabs_.end()) continue;
        const TabRecord& r = it->second;
        // The index is the number of summaries pushed so far, so it has no gaps: once the first of
        // three tabs closes, the others move from 1 and 2 to 0 and 1.
        summaries.push_back({r.id, r.url, r.title, active_id_ == id,
                             r.loading ? "loading" : "complete", summaries.size()});
    }
    return summaries;
}

std::optional<TabRecord> TabRegistry::record(const std::string& id) const {
    auto it = tabs_.find(id);
    if (it == tabs_.end()) return std::nullopt;
    return it->second;
}

std::string tab_window_label(std::string_view tab_id) {
    return fmt::format("browser_tab_{}", tab_id);
}

ipc::IpcCommand eval_result_command(std::string request_id, std::string tab_id,
                                    EvalOutcome outcome) {
    ipc::command::BrowserEvalResult answer{std::move(request_id), std::move(tab_id), std::nullopt,
                                           std::nullopt};
    if (outcome) {
        answer.result = std::move(*outcome);
    } else {
        answer.error = std::move(outcome.error());
    }
    return answer;
}

std::string tab_summaries_json(const std::vector<TabSummary>& summaries) {
    // The ordered type keeps the keys as written below; the plain one would sort them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : summaries) {
        list.push_back({{"id", s.id},
                        {"url", s.url},
                        {"title", s.title},
                        {"active", s.active},
                        {"status", s.status},
                        {"index", s.index}});
    }
    try {
        // Titles and URLs come from pages: bytes that are not UTF-8 are replaced, not refused.
        return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        fatal("tab summaries always serialize");
    }
}

ipc::IpcCommand tab_summaries_reply(const TabRegistry& registry, std::string request_id) {
    // The answer concerns no single tab, so its tab id is empty and the list travels as JSON text.
    return eval_result_command(std::move(request_id), "",
                               tab_summaries_json(registry.summarize_tabs()));
}

ipc::IpcCommand tab_created_command(const TabRegistry& registry, std::string request_id,
                                    std::string tab_id, std::string url) {
    ipc::command::BrowserTabCreated created{
        std::move(request_id), std::move(tab_id), std::move(url), "", false, 0};
    // Read back from the registry, because insert may activate a tab that did not ask for it. A
    // tab closed in the meantime keeps false and 0.
    for (const auto& summary : registry.summarize_tabs()) {
        if (summary.id == created.tab_id) {
            created.active = summary.active;
            created.index = summary.index;
        }
    }
    return created;
}

ipc::IpcCommand screenshot_unsupported_reply(std::string request_id, std::string tab_id) {
    return ipc::command::BrowserScreenshotResult{
        std::move(request_id), std::move(tab_id), std::nullopt,
        std::nullopt,          std::nullopt,      std::string(kScreenshotUnsupported)};
}

}  // namespace tovrel::browser
