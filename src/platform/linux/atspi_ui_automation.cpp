/*
 * Answers UI Automation style questions about windows, buttons and tabs by calling AT-SPI objects
 * over the accessibility bus. A probe starts by matching a window's process and rectangle to a
 * top-level accessible, and goes on from there by button query or child walk. Callers hold element
 * numbers, which a table turns back into a bus name and object path. Every question about an
 * element goes through one bounded call that fails quietly, so an absent value or false can also
 * mean that the application did not answer. Losing the bus or outgrowing the table makes older
 * numbers invalid.
 */
#include "platform/linux/atspi_ui_automation.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace tovrel::platform::linux_os {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kSelection = "org.a11y.atspi.Selection";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kCollection = "org.a11y.atspi.Collection";

// AT-SPI's numbers for roles, states and the collection's rules (atspi-constants.h).
constexpr std::uint32_t kRolePageTab = 37;
constexpr std::uint32_t kRolePushButton = 43;
constexpr std::uint32_t kRoleToggleButton = 62;
constexpr std::uint32_t kRoleDocumentFrame = 82;
constexpr std::uint32_t kRoleDocumentWeb = 95;
constexpr std::uint32_t kStateSelected = 23;
constexpr std::uint32_t kStateShowing = 25;
constexpr std::uint32_t kCoordsScreen = 0;
constexpr std::int32_t kMatchAll = 1;
constexpr std::int32_t kMatchAny = 2;
constexpr std::uint32_t kSortCanonical = 1;
// More buttons than any panel shows; the collection stops there.
constexpr std::int32_t kMostButtons = 512;
// The control type of every role the probes do not name (UI Automation's custom control).
constexpr std::int32_t kOtherControl = 50025;
// Elements remembered at most; past this the table starts again and older numbers read as gone.
constexpr std::size_t kMostElements = 4096;
// A bus that closed or could not be reached is tried again after this.
constexpr std::chrono::seconds kReconnectAfter{10};

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Takes over the error and frees it, so the caller must not use the pointer afterwards. Null gives
// "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Opens a message bus connection, giving up after `bound`. GDBus has no bound of its own for the
// connection and its greeting, so the asynchronous form runs on a private main context with a
// timer that cancels it.
std::expected<Connection, std::string> open_bus(const std::string& address,
                                                std::chrono::milliseconds bound) {
    struct Wait {
        GDBusConnection* connection = nullptr;
        GError* error = nullptr;
        bool done = false;
    } wait;
    GMainContext* context = g_main_context_new();
    // GDBus delivers an asynchronous result to the context that is the thread's default when the
    // operation starts, so this must come before the call below. The wait then runs no other
    // sources of the application.
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            w->connection = g_dbus_connection_new_for_address_finish(result, &w->error);
            w->done = true;
        },
        &wait);
    GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timer,
        +[](gpointer c) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(c));
            return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    // Cancelling does not end the wait by itself: the operation still finishes through its
    // callback, with an error. Leaving only once `done` is set keeps the callback from writing to
    // `wait` after this function has returned.
    g_source_attach(timer, context);
    while (!wait.done) g_main_context_iteration(context, TRUE);
    // The timer holds a plain pointer to `cancel`, so it is destroyed before that reference is
    // given up.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (wait.connection == nullptr) return std::unexpected(take_error(wait.error));
    // The connection must not end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(wait.connection, FALSE);
    return Connection(wait.connection);
}

// The accessibility bus's address: given, from the environment as the toolkits read it, else
// from the session bus, which starts the bus on demand.
std::expected<std::string, std::string> bus_address(const AtspiOptions& options) {
    if (options.bus_address) return *options.bus_address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
        return std::string(env);
    }
    GError* error = nullptr;
    // Only the address is looked up here; the connection is made by `open_bus`, so that it is
    // subject to `connect_bound`.
    gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session_address == nullptr) {
        return std::unexpected("no session bus: " + take_error(error));
    }
    auto session = open_bus(session_address, options.connect_bound);
    g_free(session_address);
    if (!session) return std::unexpected("cannot reach the session bus: " + session.error());
    GVariant* reply = g_dbus_connection_call_sync(
        session->get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(options.connect_bound.count()), nullptr, &error);
    if (reply == nullptr) {
        return std::unexpected("the session has no accessibility bus: " + take_error(error));
    }
    const gchar* text = nullptr;
    // `&s` borrows the text from the reply, so it is copied into `address` before the reply is
    // released.
    g_variant_get(reply, "(&s)", &text);
    std::string address = text != nullptr ? text : "";
    g_variant_unref(reply);
    if (address.empty()) return std::unexpected("the session has no accessibility bus");
    return address;
}

std::expected<Connection, std::string> connect_bus(const AtspiOptions& options) {
    auto address = bus_address(options);
    if (!address) return std::unexpected(address.error());
    auto bus = open_bus(*address, options.connect_bound);
    if (!bus) return std::unexpected("cannot reach the accessibility bus: " + bus.error());
    return bus;
}

// An object path means something only together with the bus name that owns it, so both form the
// key. The ordering lets it index a map.
struct Ref {
    std::string bus;
    std::string path;
    auto operator<=>(const Ref&) const = default;
};

// Horizontal spans 0..100 and 60..160 overlap by min(100, 160) - max(0, 60) = 40. Edges are summed
// in 64 bits so that large coordinates cannot overflow.
std::int64_t overlap_area(const ScreenRect& a, const ScreenRect& b) {
    const std::int64_t w =
        std::min<std::int64_t>(std::int64_t{a.left} + a.width, std::int64_t{b.left} + b.width) -
        std::max(a.left, b.left);
    const std::int64_t h =
        std::min<std::int64_t>(std::int64_t{a.top} + a.height, std::int64_t{b.top} + b.height) -
        std::max(a.top, b.top);
    // Both sides are tested because two negative ones, from rectangles apart in both directions,
    // would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

// `a(so)` as references, the null object left out.
std::vector<Ref> refs_of(GVariant* array) {
    std::vector<Ref> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    // Both strings are borrowed from the array; storing them in a `Ref` copies them, so the result
    // outlives the reply.
    while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path)) {
        if (std::string_view(path) != kNullPath) out.push_back({bus, path});
    }
    return out;
}

// `lookup` and `node_of` return pointers into `nodes_`, which `intern` can move and
// `forget_elements` empties. Copy what is needed before calling either one. Nothing here locks, so
// calls on one client must not overlap.
class AtspiClient final : public UiAutomationClient {
  public:
    AtspiClient(std::shared_ptr<DesktopPort> desktop, AtspiOptions options, Connection bus)
        : desktop_(std::move(desktop)), options_(options), bus_(std::move(bus)) {}

    // The frame among the window's process's top-level accessibles that covers most of the
    // window's rectangle: the tree carries no X window ids.
    std::optional<AutomationElement> element_from_window(WindowHandle window) override {
        const std::uint32_t pid = desktop_->window_pid(window);
        const auto rect = desktop_->window_rect(window);
        // `usable` comes last, so a window without a process or rectangle never causes a
        // reconnection. The process number must not be 0 because `pid_of` answers 0 when it fails,
        // and the two would match.
        if (pid == 0 || !rect || !usable()) return std::nullopt;
        // The table is trimmed only here, at the start of a probe, so numbers handed out during a
        // walk stay valid even when the walk itself takes the table past the limit.
        if (nodes_.size() > kMostElements) forget_elements();
        const auto apps = children_of({kRegistry, kRootPath});
        if (!apps) return std::nullopt;
        // Built afresh from the applications now registered, then swapped in below, so names that
        // have left the bus drop out. `pid_of` still reads the previous map meanwhile, which saves
        // a call for each application already known.
        std::map<std::string, std::uint32_t> pids;
        std::optional<Ref> best;
        std::int64_t best_area = 0;
        for (const Ref& app : *apps) {
            const std::uint32_t app_pid = pid_of(app.bus);
            pids[app.bus] = app_pid;
            if (app_pid != pid) continue;
            const auto tops = children_of(app);
            if (!tops) continue;
            for (const Ref& top : *tops) {
                const auto extents = extents_of(top);
                const std::int64_t area = extents ? overlap_area(*extents, *rect) : 0;
                // Strictly greater: a frame without extents or overlap counts 0 and never wins,
                // and of two equal frames the first stays.
                if (area > best_area) {
                    best = top;
                    best_area = area;
                }
            }
        }
        pids_ = std::move(pids);
        if (!best) return std::nullopt;
        return intern(*best, {});
    }

    // One collection query for the showing push and toggle buttons under the root.
    std::optional<std::vector<AutomationElement>> find_buttons(AutomationElement root) override {
        const Ref* ref = lookup(root);
        if (ref == nullptr) return std::nullopt;
        // States are a bit set in two 32-bit words. Showing is state 25, so it is bit 25 of the
        // first word.
        const gint32 states[2] = {1 << kStateShowing, 0};
        // Roles are a bit set in four words. 43 - 32 = 11 and 62 - 32 = 30, so both buttons are
        // bits of the second word. They are matched with any, as an element has one role and could
        // never match both.
        const gint32 roles[4] = {0, (1 << (kRolePushButton - 32)) | (1 << (kRoleToggleButton - 32)),
                                 0, 0};
        // The rule is a floating value that the parameter tuple below absorbs, and `call` consumes
        // that tuple, so nothing is released here.
        GVariant* rule = g_variant_new(
            "(@aii@a{ss}i@aii@asib)",
            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, states, 2, sizeof(gint32)), kMatchAll,
            g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), kMatchAll,
            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, roles, 4, sizeof(gint32)), kMatchAny,
            g_variant_new_strv(nullptr, 0), kMatchAll, FALSE);
        const Ref target = *ref;
        auto reply = call(
            target, kCollection, "GetMatches",
            g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kSortCanonical, kMostButtons, TRUE),
            "(a(so))");
        if (!reply) return std::nullopt;
        Variant list(g_variant_get_child_value(reply.get(), 0));
        std::vector<AutomationElement> out;
        // Matches arrive without a place, so `next_sibling` cannot start from them unless a walk
        // has also reached them.
        for (const Ref& button : refs_of(list.get())) out.push_back(intern(button, {}));
        return out;
    }

    std::optional<AutomationElement> first_child(AutomationElement parent) override {
        const Ref* ref = lookup(parent);
        if (ref == nullptr) return std::nullopt;
        const auto count = property(*ref, kAccessible, "ChildCount");
        // A property can carry a value of any type, and reading an int32 from another type is an
        // error in GLib, so the type is checked first.
        if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
        // The count read here travels with every sibling of the walk and is not asked again.
        return child_at(parent, 0, g_variant_get_int32(count.get()));
    }

    // Siblings by their parent's child index: only elements reached from their parent have one.
    std::optional<AutomationElement> next_sibling(AutomationElement element) override {
        const Node* node = node_of(element);
        if (node == nullptr || !node->place) return std::nullopt;
        const Place place = *node->place;
        // With three children, index 2 asks for 3, which is not below the count, and the walk ends
        // without a call.
        return child_at(place.parent, place.index + 1, place.count);
    }

    std::optional<std::int32_t> control_type(AutomationElement element) override {
        const auto role = role_of(element);
        // An unreadable role gives no answer, whereas a role that was read but is not listed gives
        // `kOtherControl`.
        if (!role) return std::nullopt;
        switch (*role) {
            case kRolePageTab:
                return control_type::kTabItem;
            case kRoleDocumentFrame:
            case kRoleDocumentWeb:
                return control_type::kDocument;
            case kRolePushButton:
            case kRoleToggleButton:
                return control_type::kButton;
            default:
                return kOtherControl;
        }
    }

    std::optional<ScreenRect> bounding_rect(AutomationElement element) override {
        const Ref* ref = lookup(element);
        if (ref == nullptr) return std::nullopt;
        return extents_of(Ref(*ref));
    }

    std::optional<std::string> name(AutomationElement element) override {
        return text_property(element, "Name");
    }

    // The tree has no class names of the kind the task bar rule asks about.
    std::optional<std::string> class_name(AutomationElement) override { return std::nullopt; }

    std::optional<std::string> automation_id(AutomationElement element) override {
        return text_property(element, "AccessibleId");
    }

    // A panel's button for an application is a push or toggle button that is showing and can
    // be pressed: the tree gives panels no other mark for it.
    bool is_task_button(AutomationElement element) override {
        const auto role = role_of(element);
        // An empty `role` differs from both constants, so a role that could not be read also
        // returns false here. Each test is a separate bus call, and an early failure saves the
        // later ones.
        if (role != kRolePushButton && role != kRoleToggleButton) return false;
        if (!has_state(element, kStateShowing).value_or(false)) return false;
        return action_count(element) > 0;
    }

    // Tabs are selected through their tab list's selection.
    bool has_selection_item(AutomationElement element) override {
        // The question is put to the parent, so any child of a container that offers the selection
        // interface answers true.
        const auto parent = parent_of(element);
        if (!parent) return false;
        auto reply = call(parent->ref, kAccessible, "GetInterfaces", nullptr, "(as)");
        if (!reply) return false;
        const gchar** names = nullptr;
        g_variant_get(reply.get(), "(^a&s)", &names);
        bool found = false;
        for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
            if (std::string_view(*n) == kSelection) found = true;
        }
        // Only the array was allocated; its strings belong to `reply`. Hence `g_free` rather than
        // a call that frees the strings too, and the reply must last through the loop.
        g_free(static_cast<gpointer>(names));
        return found;
    }

    std::optional<bool> is_selected(AutomationElement element) override {
        return has_state(element, kStateSelected);
    }

    bool select(AutomationElement element) override {
        const auto parent = parent_of(element);
        if (!parent) return false;
        // The parent selects by child position, not by reference, so the index from `parent_of` is
        // what names the tab.
        auto reply = call(parent->ref, kSelection, "SelectChild",
                          g_variant_new("(i)", parent->index), "(b)");
        if (!reply) return false;
        gboolean done = FALSE;
        g_variant_get(reply.get(), "(b)", &done);
        // The call can succeed and still answer false, which means that the parent did not make
        // the selection.
        return done != FALSE;
    }

    bool invoke(AutomationElement element) override {
        // A failed count reads as 0, so nothing is sent unless the element reported at least one
        // action. Action 0 below is then its first.
        if (action_count(element) <= 0) return false;
        const Ref* ref = lookup(element);
        if (ref == nullptr) return false;
        auto reply = call(Ref(*ref), kAction, "DoAction", g_variant_new("(i)", 0), "(b)");
        if (!reply) return false;
        gboolean done = FALSE;
        g_variant_get(reply.get(), "(b)", &done);
        return done != FALSE;
    }

  private:
    // Where an element sits under its parent, as the walk reached it.
    struct Place {
        AutomationElement parent = 0;
        std::int32_t index = 0;
        std::int32_t count = 0;
    };
    // `place` is set only when a child walk reached the element; a window's frame and the
    // collection's buttons start without one.
    struct Node {
        Ref ref;
        std::optional<Place> place;
    };
    struct Parent {
        Ref ref;
        std::int32_t index = 0;
    };

    // Element numbers carry the table's generation above the index, so a number from before a
    // restart of the table reads as gone instead of naming another element.
    AutomationElement intern(const Ref& ref, std::optional<Place> place) {
        // The same reference gets the same number for as long as the table lasts. The new index is
        // the current size, so the push below must follow at once to keep `ids_` and `nodes_` in
        // step.
        auto [it, added] = ids_.try_emplace(ref, static_cast<std::uint32_t>(nodes_.size()));
        if (added) {
            nodes_.push_back({ref, place});
        } else if (place) {
            // A later walk refreshes the place, while a lookup without one leaves the known place
            // alone.
            nodes_[it->second].place = place;
        }
        // The index is stored plus one. In generation 1 the first element is 0x100000001, and the
        // low half is never 0.
        return (AutomationElement{generation_} << 32) | (it->second + 1u);
    }

    const Node* node_of(AutomationElement element) const {
        // After a restart the generation is 2, so 0x100000005 from generation 1 fails here even if
        // the new table has a fifth entry.
        if ((element >> 32) != generation_) return nullptr;
        const std::uint64_t index = element & 0xFFFFFFFFu;
        if (index == 0 || index > nodes_.size()) return nullptr;
        return &nodes_[index - 1];
    }

    const Ref* lookup(AutomationElement element) const {
        const Node* node = node_of(element);
        return node != nullptr ? &node->ref : nullptr;
    }

    // Both containers go together, since `ids_` holds indexes into `nodes_`. Raising the
    // generation is what invalidates the numbers already handed out.
    void forget_elements() {
        nodes_.clear();
        ids_.clear();
        ++generation_;
    }

    std::optional<AutomationElement> child_at(AutomationElement parent, std::int32_t index,
                                              std::int32_t count) {
        // Positions outside the count are turned away before any bus call.
        if (index < 0 || index >= count) return std::nullopt;
        const Ref* ref = lookup(parent);
        if (ref == nullptr) return std::nullopt;
        auto reply =
            call(Ref(*ref), kAccessible, "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
        if (!reply) return std::nullopt;
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        g_variant_get(reply.get(), "((&s&o))", &bus, &path);
        if (std::string_view(path) == kNullPath) return std::nullopt;
        // `bus` and `path` still point into `reply`; `intern` copies them while it is alive.
        return intern({bus, path}, Place{parent, index, count});
    }

    std::optional<Parent> parent_of(AutomationElement element) {
        const Node* node = node_of(element);
        if (node == nullptr) return std::nullopt;
        // A walked element already knows its parent and position, which saves the two calls made
        // below for the others.
        if (node->place) {
            const Ref* parent = lookup(node->place->parent);
            if (parent == nullptr) return std::nullopt;
            return Parent{*parent, node->place->index};
        }
        const Ref ref = node->ref;
        const auto parent = property(ref, kAccessible, "Parent");
        auto index = call(ref, kAccessible, "GetIndexInParent", nullptr, "(i)");
        if (!parent || !index || !g_variant_is_of_type(parent.get(), G_VARIANT_TYPE("(so)"))) {
            return std::nullopt;
        }
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        g_variant_get(parent.get(), "(&s&o)", &bus, &path);
        gint32 i = -1;
        g_variant_get(index.get(), "(i)", &i);
        // A negative index means that the parent does not list the element. It could not be used
        // for selecting, so no parent is reported.
        if (std::string_view(path) == kNullPath || i < 0) return std::nullopt;
        return Parent{{bus, path}, i};
    }

    std::optional<std::vector<Ref>> children_of(const Ref& ref) {
        auto reply = call(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
        if (!reply) return std::nullopt;
        Variant list(g_variant_get_child_value(reply.get(), 0));
        return refs_of(list.get());
    }

    std::optional<ScreenRect> extents_of(const Ref& ref) {
        // Screen coordinates, so that the result can be compared with the window's rectangle from
        // the desktop port.
        auto reply =
            call(ref, kComponent, "GetExtents", g_variant_new("(u)", kCoordsScreen), "((iiii))");
        if (!reply) return std::nullopt;
        gint32 x = 0, y = 0, w = 0, h = 0;
        g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
        return ScreenRect{x, y, w, h};
    }

    std::optional<std::uint32_t> role_of(AutomationElement element) {
        const Ref* ref = lookup(element);
        if (ref == nullptr) return std::nullopt;
        auto reply = call(Ref(*ref), kAccessible, "GetRole", nullptr, "(u)");
        if (!reply) return std::nullopt;
        guint32 role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        return role;
    }

    std::optional<bool> has_state(AutomationElement element, std::uint32_t state) {
        const Ref* ref = lookup(element);
        if (ref == nullptr) return std::nullopt;
        auto reply = call(Ref(*ref), kAccessible, "GetState", nullptr, "(au)");
        if (!reply) return std::nullopt;
        Variant words(g_variant_get_child_value(reply.get(), 0));
        gsize count = 0;
        // `bits` points into `words`, which must stay alive until the test below.
        const auto* bits =
            static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, 4));
        // States come as 32-bit words: state 25 is word 0, bit 25. A reply too short to contain
        // the word counts as the state not being set.
        if (state / 32 >= count) return false;
        return (bits[state / 32] & (1u << (state % 32))) != 0;
    }

    // Gives 0 for anything that cannot be read, so callers treat such an element as one that
    // cannot be pressed.
    std::int32_t action_count(AutomationElement element) {
        const Ref* ref = lookup(element);
        if (ref == nullptr) return 0;
        const auto count = property(Ref(*ref), kAction, "NActions");
        if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return 0;
        return g_variant_get_int32(count.get());
    }

    std::optional<std::string> text_property(AutomationElement element, const char* name) {
        const Ref* ref = lookup(element);
        if (ref == nullptr) return std::nullopt;
        const auto value = property(Ref(*ref), kAccessible, name);
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
            return std::nullopt;
        }
        return std::string(g_variant_get_string(value.get(), nullptr));
    }

    // The property's value, unwrapped from its variant.
    Variant property(const Ref& ref, const char* interface, const char* name) {
        auto reply = call(ref, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", interface, name), "(v)");
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        // Reading `v` yields a new reference to the inner value, so it stays valid after the reply
        // is released.
        g_variant_get(reply.get(), "(v)", &value);
        return Variant(value);
    }

    // The message bus itself is asked for the process behind a connection name. This only reads
    // the cache; `element_from_window` fills it.
    std::uint32_t pid_of(const std::string& bus) {
        if (auto it = pids_.find(bus); it != pids_.end()) return it->second;
        auto reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
        guint32 pid = 0;
        if (reply) g_variant_get(reply.get(), "(u)", &pid);
        return pid;
    }

    // One bounded call. The caller's floating parameters are consumed either way.
    Variant call(const Ref& ref, const char* interface, const char* method, GVariant* params,
                 const char* reply_type) {
        const auto now = Clock::now();
        // An application that timed out is not called again until its quiet time ends, so one that
        // hangs costs a single bound instead of one for each question.
        if (auto it = quiet_until_.find(ref.bus); it != quiet_until_.end()) {
            if (now < it->second) {
                // Floating parameters have no owner yet. Sinking and then dropping the reference
                // frees them, as the call itself would have done.
                if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
                return nullptr;
            }
            quiet_until_.erase(it);
        }
        if (!bus_ || g_dbus_connection_is_closed(bus_.get())) {
            if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
            return nullptr;
        }
        GError* error = nullptr;
        // GDBus checks the reply against `reply_type` and fails on a mismatch, so callers can
        // unpack with the same format unchecked. The no-auto-start flag keeps a question from
        // launching a service.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), ref.bus.c_str(), ref.path.c_str(), interface, method, params,
            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(options_.call_bound.count()), nullptr, &error);
        if (reply == nullptr) {
            // Only a time-out silences the name. Other errors, such as an object that is gone,
            // come back promptly and say nothing about the next call. The quiet time counts from
            // the start of the call.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                quiet_until_[ref.bus] = now + options_.quiet_after_time_out;
            }
            g_clear_error(&error);
            return nullptr;
        }
        return Variant(reply);
    }

    // The bus is there, or reopened when it closed and the last try is long enough ago. Only a
    // probe's first call reopens it, as that forgets every element.
    bool usable() {
        if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return true;
        const auto now = Clock::now();
        // A bus found closed at 0 s is dropped and the probe fails. Probes before 10 s fail at
        // once, and the first one after that tries to connect.
        if (bus_) {
            bus_.reset();
            retry_at_ = now + kReconnectAfter;
            return false;
        }
        if (now < retry_at_) return false;
        // Set before connecting, so a failed attempt also waits the full interval before the next.
        retry_at_ = now + kReconnectAfter;
        auto bus = connect_bus(options_);
        if (!bus) return false;
        bus_ = std::move(*bus);
        // Bus names and paths belong to the old connection's bus, so the elements, process numbers
        // and quiet times kept under them are all dropped.
        forget_elements();
        pids_.clear();
        quiet_until_.clear();
        return true;
    }

    std::shared_ptr<DesktopPort> desktop_;
    AtspiOptions options_;
    Connection bus_;
    // Starts at the clock's epoch, but has no effect until the first connection is lost.
    Clock::time_point retry_at_{};
    std::vector<Node> nodes_;
    std::map<Ref, std::uint32_t> ids_;
    // Starts at 1, so the element number 0 never matches a generation.
    std::uint32_t generation_ = 1;
    std::map<std::string, std::uint32_t> pids_;
    std::map<std::string, Clock::time_point> quiet_until_;
};

}  // namespace

AtspiUiAutomation::AtspiUiAutomation(std::shared_ptr<DesktopPort> desktop, AtspiOptions options)
    : desktop_(std::move(desktop)), options_(std::move(options)) {}

std::expected<std::unique_ptr<UiAutomationClient>, AutomationUnavailable>
AtspiUiAutomation::connect() {
    auto bus = connect_bus(options_);
    if (!bus) return std::unexpected(AutomationUnavailable{.absent = false, .error = bus.error()});
    // The client owns this connection and keeps a copy of the options, which it needs to reconnect
    // by itself later.
    return std::make_unique<AtspiClient>(desktop_, options_, std::move(*bus));
}

}  // namespace tovrel::platform::linux_os
