#pragma once
// The built-in browser tabs. The tabs' windows, policy and scripts come with their own work;
// the registry that `AppState` holds is here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::browser {

struct Tab {
    std::string label;
    std::string url;
    std::string title;
};

/// The open tabs by id, their order in the strip and the active one.
struct TabRegistry {
    std::map<std::uint64_t, Tab> tabs;
    std::vector<std::uint64_t> order;
    std::optional<std::uint64_t> active;
    std::uint64_t next_tab_id = 1;
};

}  // namespace tovrel::browser
