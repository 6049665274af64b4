/*
 * Plays accessibility trees that a test describes as nested elements. Setting a tree flattens it
 * into numbered nodes, and a client answers by looking those numbers up. The port and its clients
 * share one state block, so a tree set after connecting is visible to an existing client, and what
 * that client selects or invokes shows up in the port's log. The block's mutex is taken on entry
 * to a port or client call, while the helpers beneath expect it to be held.
 */
#include "platform/sim/sim_ui_automation.hpp"

#include <set>

namespace tovrel::platform::sim {

// Elements are numbered from 1 in the order trees are added; each node knows its parent and
// children so the walker can move sideways.
struct SimUiAutomation::Shared {
    struct Node {
        SimElement element;  // without children
        std::vector<AutomationElement> children;
        AutomationElement parent = 0;
    };

    // Not recursive, so add, node and name_of must not lock it: their callers already do.
    mutable std::mutex mutex;
    std::optional<AutomationUnavailable> failure;
    std::vector<Node> nodes;  // id - 1
    std::map<WindowHandle, AutomationElement> roots;
    std::vector<std::string> calls;
    std::set<AutomationElement> read;

    // Numbers depth first, parent before children: in an empty table, a root with children A and
    // B, where A has a child C, gives root 1, A 2, C 3 and B 4.
    AutomationElement add(SimElement element, AutomationElement parent) {
        std::vector<SimElement> children = std::move(element.children);
        element.children.clear();
        nodes.push_back({std::move(element), {}, parent});
        const AutomationElement id = nodes.size();
        for (SimElement& child : children) {
            const AutomationElement child_id = add(std::move(child), id);
            // Indexed afresh because the recursive add may have grown the vector and moved its
            // nodes, which would leave an earlier reference dangling.
            nodes[id - 1].children.push_back(child_id);
        }
        return id;
    }

    // Resolves an id and records it as read, even if the property wanted then proves empty.
    // Repeats count once; 0 or an id past the end gives null and counts nothing. The pointer holds
    // only until the next add.
    Node* node(AutomationElement id) {
        if (id == 0 || id > nodes.size()) return nullptr;
        read.insert(id);
        return &nodes[id - 1];
    }

    std::string name_of(AutomationElement id) {
        Node* n = node(id);
        return n != nullptr && n->element.name ? *n->element.name : std::string("?");
    }
};

namespace {

class SimClient final : public UiAutomationClient {
  public:
    explicit SimClient(std::shared_ptr<SimUiAutomation::Shared> shared)
        : shared_(std::move(shared)) {}

    // Bypasses node, so finding a root does not count as reading it.
    std::optional<AutomationElement> element_from_window(WindowHandle window) override {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->roots.find(window);
        if (it == shared_->roots.end()) return std::nullopt;
        return it->second;
    }

    // Counts only the root as read. A known root without buttons gives an empty list, an unknown
    // one nullopt.
    std::optional<std::vector<AutomationElement>> find_buttons(AutomationElement root) override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->node(root) == nullptr) return std::nullopt;
        std::vector<AutomationElement> out;
        collect_buttons(root, out);
        return out;
    }

    std::optional<AutomationElement> first_child(AutomationElement parent) override {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(parent);
        if (n == nullptr || n->children.empty()) return std::nullopt;
        return n->children.front();
    }

    std::optional<AutomationElement> next_sibling(AutomationElement element) override {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(element);
        if (n == nullptr || n->parent == 0) return std::nullopt;
        const auto& siblings = shared_->nodes[n->parent - 1].children;
        // Stops before the last child, which has no successor; i + 1 also avoids size() - 1
        // wrapping on an empty list.
        for (std::size_t i = 0; i + 1 < siblings.size(); ++i) {
            if (siblings[i] == element) return siblings[i + 1];
        }
        return std::nullopt;
    }

    std::optional<std::int32_t> control_type(AutomationElement element) override {
        return read(element, &SimElement::control_type);
    }
    std::optional<ScreenRect> bounding_rect(AutomationElement element) override {
        return read(element, &SimElement::rect);
    }
    std::optional<std::string> name(AutomationElement element) override {
        return read(element, &SimElement::name);
    }
    std::optional<std::string> class_name(AutomationElement element) override {
        return read(element, &SimElement::class_name);
    }
    std::optional<std::string> automation_id(AutomationElement element) override {
        return read(element, &SimElement::automation_id);
    }

    bool is_task_button(AutomationElement element) override {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(element);
        return n != nullptr && n->element.task_button;
    }

    bool has_selection_item(AutomationElement element) override {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(element);
        return n != nullptr && n->element.selection_item;
    }

    // Nullopt means either no selection-item pattern or a `selected` that the test emptied.
    std::optional<bool> is_selected(AutomationElement element) override {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(element);
        if (n == nullptr || !n->element.selection_item) return std::nullopt;
        return n->element.selected;
    }

    // Marks this element only: a sibling selected earlier stays selected. A refused selection
    // changes no state and is not logged.
    bool select(AutomationElement element) override {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(element);
        if (n == nullptr || !n->element.selection_item || n->element.select_fails) return false;
        n->element.selected = true;
        shared_->calls.push_back("select " + shared_->name_of(element));
        return true;
    }

    bool invoke(AutomationElement element) override {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(element);
        if (n == nullptr || !n->element.invoke_pattern) return false;
        shared_->calls.push_back("invoke " + shared_->name_of(element));
        return true;
    }

  private:
    // The member pointer picks the property. An unknown element and an unreadable property both
    // come back as nullopt.
    template <class T>
    std::optional<T> read(AutomationElement element, std::optional<T> SimElement::*field) {
        std::lock_guard lock(shared_->mutex);
        auto* n = shared_->node(element);
        if (n == nullptr) return std::nullopt;
        return n->element.*field;
    }

    // Adds a button before searching beneath it, which gives tree order and finds nested buttons
    // too. The starting element itself is never added.
    void collect_buttons(AutomationElement parent, std::vector<AutomationElement>& out) {
        for (AutomationElement child : shared_->nodes[parent - 1].children) {
            if (shared_->nodes[child - 1].element.control_type == control_type::kButton) {
                out.push_back(child);
            }
            collect_buttons(child, out);
        }
    }

    std::shared_ptr<SimUiAutomation::Shared> shared_;
};

}  // namespace

SimUiAutomation::SimUiAutomation() : shared_(std::make_shared<Shared>()) {}
SimUiAutomation::~SimUiAutomation() = default;

void SimUiAutomation::fail_connect(AutomationUnavailable why) {
    std::lock_guard lock(shared_->mutex);
    shared_->failure = std::move(why);
}

// Setting a window again points it at the new root. The old nodes stay in the table, so ids handed
// out before still resolve.
void SimUiAutomation::set_tree(WindowHandle window, SimElement root) {
    std::lock_guard lock(shared_->mutex);
    shared_->roots[window] = shared_->add(std::move(root), 0);
}

std::vector<std::string> SimUiAutomation::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

std::size_t SimUiAutomation::elements_read() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->read.size();
}

std::expected<std::unique_ptr<UiAutomationClient>, AutomationUnavailable>
SimUiAutomation::connect() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure) return std::unexpected(*shared_->failure);
    // The client co-owns the state, so it may outlive the port, and a failure set later does not
    // affect it.
    return std::make_unique<SimClient>(shared_);
}

}  // namespace tovrel::platform::sim
