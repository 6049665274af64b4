// The fixed capability tables and the resolution of the side panel's permissions.

#include <array>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "config/config.hpp"
#include "disclosure/disclosure.hpp"

namespace tovrel::disclosure {

namespace {

// capability_lists copies this table in order and then appends one more entry, so host_messages
// has 13 entries. The size is written out: an extra string fails to compile, but a removed one
// leaves an empty view at the end, which would become an id ending in a bare dot.
constexpr std::array<std::string_view, 12> kHostMessages = {
    "STOP",
    "GET_STATUS",
    "GET_SYNC_STATUS",
    "SYSTEM_WAKE",
    "BROWSER_TAB_CREATED",
    "BROWSER_EVAL_RESULT",
    "BROWSER_SCREENSHOT_RESULT",
    "BROWSER_NAVIGATION_EVENT",
    "BROWSER_TAB_CLOSED",
    "BROWSER_TAB_ACTIVATED",
    "COMPUTER_USE_RESULT",
    "CANCEL_RUN",
};

// These share the "command" kind with the host messages in capability_ids, so a name present in
// both tables would merge into one id.
constexpr std::array<std::string_view, 5> kPanelCommands = {
    "get_app_version", "get_app_build", "pick_files", "pick_folder", "voice_hotkey_status"};

// capability_ids looks for "WINDOW_CONTROL" by its text; if that entry is renamed here alone, the
// ids of the window actions vanish without an error.
constexpr std::array<std::string_view, 19> kSidecarMessages = {
    "READY",
    "STATUS",
    "SYNC_STATUS",
    "STOPPED",
    "ERROR",
    "VOICE_TRANSCRIPTION",
    "WINDOW_CONTROL",
    "BROWSER_CREATE_TAB",
    "BROWSER_CLOSE_TAB",
    "BROWSER_NAVIGATE",
    "BROWSER_GO_BACK",
    "BROWSER_GO_FORWARD",
    "BROWSER_RELOAD",
    "BROWSER_EVAL_SCRIPT",
    "BROWSER_ACTIVATE_TAB",
    "BROWSER_GET_TABS",
    "NOTIFY_USER",
    "COMPUTER_USE_ACTION",
    "COMPUTER_USE_SESSION",
};

// Actions appear only as a suffix of their message: "close" on "linux" becomes
// "linux:event.WINDOW_CONTROL.close".
constexpr std::array<std::string_view, 18> kWindowControlActions = {
    "close",          "minimize",          "float",
    "dock_left",      "dock_right",        "pin_top",
    "hide_below",     "push_toggle",       "reset",
    "start_drag",     "pebble_gate_open",  "pebble_gate_closed",
    "pebble",         "pebble_menu_open",  "pebble_menu_close",
    "pebble_restore", "pebble_stash_left", "pebble_stash_right",
};

// One name holds a dot itself, so an id cannot be split into its parts by counting dots. The first
// name is also in kPageGlobals and yields two ids, because the kinds differ.
constexpr std::array<std::string_view, 5> kPageCallbacks = {
    "__TovrelSetRelaySessionSecret", "__TovrelRelayAuthModule.setRelaySessionSecret",
    "__tovrelHubInstallFromNative", "__voiceHotkeyStateChange", "__voiceHotkeyTranscription"};

// The first is the framework's own page global, through which page scripts reach commands.
constexpr std::array<std::string_view, 8> kPageGlobals = {
    "__TOVREL__",
    "__tovrelHostLanguage",
    "__tovrelWindowState",
    "__TovrelSetRelaySessionSecret",
    "__TovrelPendingRelaySecret",
    "__tovrelPendingHubInstall",
    kPageGlobal,
    "open",
};

// The capability's own entries start at depth 0 and the test is "greater than", so depth 16 is
// still accepted and 17 fails.
constexpr int kMaxNesting = 16;
// Manifest key used for ids without a colon.
constexpr std::string_view kAppAcl = "__app-acl__";

template <std::size_t N>
std::vector<std::string_view> list(const std::array<std::string_view, N>& table) {
    return {table.begin(), table.end()};
}

}  // namespace

// Walks the sets depth first and adds each id before its manifest is checked. After an error
// `resolved` therefore holds a partial result, which the caller has to discard.
std::expected<void, std::string> expand_permission(const std::string& id,
                                                   const json::Value& manifests,
                                                   std::set<std::string>& resolved, int depth) {
    // Before the duplicate test, so that a path that is too long fails even when a shorter
    // one already reached the same id.
    if (depth > kMaxNesting)
        return std::unexpected(fmt::format("permission {} nests too deeply", id));
    // Inserting before the members are visited ends cycles: with A holding B and B holding A, the
    // second visit to A returns here. It also means that a set's own id stays in the result beside
    // its members.
    if (!resolved.insert(id).second) return {};

    // The last colon splits the id, since a plugin name may contain colons:
    // "core:window:allow-show" gives plugin "core:window" and name "allow-show".
    const auto colon = id.rfind(':');
    const std::string plugin =
        colon == std::string::npos ? std::string(kAppAcl) : id.substr(0, colon);
    const std::string name = colon == std::string::npos ? id : id.substr(colon + 1);
    const auto manifest = manifests.find(plugin);
    if (manifest == manifests.end()) {
        return std::unexpected(fmt::format("no ACL manifest for plugin {} ({})", plugin, id));
    }

    // Stays null when the name is no set or its entry lacks the expected shape; the id must then
    // be a plain permission, which is checked at the end.
    const json::Value* members = nullptr;
    if (name == "default") {
        const auto def = manifest->find("default_permission");
        if (def != manifest->end() && def->is_object()) {
            const auto perms = def->find("permissions");
            if (perms != def->end()) members = &*perms;
        }
    } else if (const auto sets = manifest->find("permission_sets");
               sets != manifest->end() && sets->is_object()) {
        const auto set = sets->find(name);
        if (set != sets->end() && set->is_object()) {
            const auto perms = set->find("permissions");
            if (perms != set->end()) members = &*perms;
        }
    }
    // An empty array counts as a valid set, and the id then stands for itself alone.
    if (members != nullptr && members->is_array()) {
        for (const auto& member : *members) {
            if (!member.is_string()) {
                return std::unexpected(fmt::format("{}: a member is not a string", id));
            }
            // A member without a colon belongs to the same plugin and gets its prefix:
            // "allow-show" inside "core:window" becomes "core:window:allow-show". Members of the
            // application manifest stay bare, so that the next call finds no colon and returns to
            // that manifest.
            const auto& text = member.get_ref<const std::string&>();
            const std::string next = text.find(':') != std::string::npos || plugin == kAppAcl
                                         ? text
                                         : plugin + ":" + text;
            if (auto done = expand_permission(next, manifests, resolved, depth + 1); !done) {
                return done;
            }
        }
        return {};
    }

    // Only the presence of the key matters here; its value is not read.
    const auto perms = manifest->find("permissions");
    if (perms == manifest->end() || !perms->is_object() || !perms->contains(name)) {
        return std::unexpected(
            fmt::format("{} is neither a permission nor a set in the {} manifest", id, plugin));
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> resolve_capability_permissions(
    std::string_view capability, std::string_view manifests) {
    auto cap = json::parse(capability);
    if (!cap) return std::unexpected("capability: " + cap.error().display());
    auto acl = json::parse(manifests);
    if (!acl) return std::unexpected("acl manifests: " + acl.error().display());
    const auto permissions = cap->is_object() ? cap->find("permissions") : cap->end();
    if (!cap->is_object() || permissions == cap->end() || !permissions->is_array()) {
        return std::unexpected(std::string("capability has no permissions array"));
    }
    // One set serves all entries, so overlapping bundles merge, and its ordering gives the
    // ascending result without a separate sort.
    std::set<std::string> resolved;
    for (const auto& element : *permissions) {
        // An entry is either the id itself or an object with a string "identifier". Other keys of
        // such an object have no effect on the result.
        std::string id;
        if (element.is_string()) {
            id = element.get<std::string>();
        } else if (const auto identifier =
                       element.is_object() ? element.find("identifier") : element.end();
                   element.is_object() && identifier != element.end() && identifier->is_string()) {
            id = identifier->get<std::string>();
        } else {
            return std::unexpected(
                fmt::format("capability permission {} has no identifier",
                            element.dump(-1, ' ', false, json::Value::error_handler_t::replace)));
        }
        if (auto done = expand_permission(id, *acl, resolved, 0); !done) {
            return std::unexpected(done.error());
        }
    }
    return std::vector<std::string>(resolved.begin(), resolved.end());
}

// The platform word changes none of the tables; it only matters later as the prefix in
// capability_ids. The views point at string literals, so the lists may be kept for the life of the
// process.
CapabilityLists capability_lists(std::string_view platform) {
    CapabilityLists lists;
    lists.host_messages = list(kHostMessages);
    // Appended for every platform word, "linux" included: this host sends it at READY on
    // Linux too, and a disclosure must not claim less than the host does.
    (void)platform;
    lists.host_messages.emplace_back("BROWSER_REGISTER");
    const auto documents = config::permission_documents();
    auto resolved = resolve_capability_permissions(documents.capability, documents.manifests);
    if (!resolved) {
        fatal("the compiled capability and ACL manifests resolve: " + resolved.error());
    }
    lists.resolved_permissions = std::move(*resolved);
    lists.panel_commands = list(kPanelCommands);
    lists.sidecar_messages = list(kSidecarMessages);
    lists.window_control_actions = list(kWindowControlActions);
    lists.page_callbacks = list(kPageCallbacks);
    lists.page_globals = list(kPageGlobals);
    return lists;
}

// Everything goes through one set, which both sorts the ids and drops repeats, so the order of the
// loops does not show in the result.
std::vector<std::string> capability_ids(std::string_view platform, const CapabilityLists& lists) {
    std::set<std::string> ids;
    const auto add = [&](std::string_view kind, std::string_view name) {
        ids.insert(fmt::format("{}:{}.{}", platform, kind, name));
    };
    for (auto entry : lists.panel_commands) add("command", entry);
    for (auto entry : lists.host_messages) add("command", entry);
    for (auto entry : lists.sidecar_messages) {
        add("event", entry);
        if (entry == "WINDOW_CONTROL") {
            for (auto action : lists.window_control_actions) {
                add("event", fmt::format("{}.{}", entry, action));
            }
        }
    }
    // Ids without a colon belong to the application's own manifest and are left out. The others
    // have each colon turned into a dot, so that the only colon left is the one after the
    // platform: "core:window:allow-show" becomes "linux:plugin.core.window.allow-show".
    for (const auto& id : lists.resolved_permissions) {
        if (id.find(':') == std::string::npos) continue;
        std::string dotted = id;
        for (char& c : dotted) {
            if (c == ':') c = '.';
        }
        add("plugin", dotted);
    }
    for (auto entry : lists.page_callbacks) add("callback", entry);
    for (auto entry : lists.page_globals) add("global", entry);
    return {ids.begin(), ids.end()};
}

}  // namespace tovrel::disclosure
