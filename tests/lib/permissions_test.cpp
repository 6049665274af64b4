/*
 * Checks which commands a page may call, from the permission manifests up to the framework's call
 * path. Small hand-made manifests first show how references resolve to allowed and denied
 * commands, including nested sets, shared names and cycles. The program's own manifests are then
 * compiled and compared with fixed counts and names. Next, the table from program_access_check is
 * compared with a list written out by hand and questioned with many callers and origins. The last
 * test puts the same check into a simulated application and sends raw page messages, so that
 * refusals appear as a page receives them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/permissions.hpp"
#include "framework/permissions.hpp"
#include "framework/support.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {
namespace {

using namespace tovrel::framework;

using framework::CallerOrigin;
using framework::CommandCaller;

// ---- reference resolution, on a small collection made for the purpose ----------------------

Manifest manifest_of(std::vector<std::string> commands, std::vector<std::string> default_members,
                     std::map<std::string, PermissionSet> sets = {}) {
    // Each command gets two permissions: "close" gives allow-close, which allows it, and
    // deny-close, which denies it. The default members are stored unchecked, so a fixture can hold
    // a cycle.
    Manifest m;
    for (const auto& c : commands) {
        m.permissions["allow-" + c] = Permission{"allow-" + c, {c}, {}};
        m.permissions["deny-" + c] = Permission{"deny-" + c, {}, {c}};
    }
    m.default_permission = PermissionSet{"default", "", std::move(default_members)};
    m.permission_sets = std::move(sets);
    return m;
}

// Each manifest serves a rule of its own. In "core:mod" a set shares the name allow-title with a
// generated permission but denies close, so the result tells which of the two was found. "core"
// has no commands and reaches its two modules by full names. "loop" and "self" hold a long and a
// short cycle.
ManifestCollection resolution_fixture() {
    ManifestCollection c;
    // A command that is itself called default separates the reference "default", which means the
    // set and gives own, from "allow-default", which gives the command default.
    c["__app-acl__"] = manifest_of({"own", "default"}, {"allow-own"});
    c["core"] = manifest_of({}, {"core:mod:default", "core:other:default"});
    c["core:mod"] =
        manifest_of({"title", "close"}, {"pair"},
                    {{"pair", PermissionSet{"pair", "", {"allow-close", "deny-title"}}},
                     {"allow-title", PermissionSet{"allow-title", "", {"deny-close"}}}});
    // This title is a different command from the one in core:mod: plugin:other|title stays allowed
    // although plugin:mod|title is denied.
    c["core:other"] = manifest_of({"title"}, {"allow-title"});
    // The cycle closes through the full name loop:a, while the default set names a bare, so
    // detection has to treat both spellings as the same set.
    c["loop"] = manifest_of({"x"}, {"a"},
                            {{"a", PermissionSet{"a", "", {"b"}}},
                             {"b", PermissionSet{"b", "", {"allow-x", "loop:a"}}}});
    c["self"] = manifest_of({"x"}, {"default"});
    return c;
}

TEST(PermissionReferences, ResolveByTheirRules) {
    const auto c = resolution_fixture();
    struct Case {
        std::vector<std::string_view> refs;
        std::vector<std::string> allowed;
        std::vector<std::string> denied;
    };
    // In the last case the first two references give title of other and close of mod. core:default
    // then goes through core:mod's default to the set pair, which repeats close and denies mod's
    // title, and on to core:other's default, which repeats title. The repeats add nothing, so the
    // order of first reach stays.
    const std::vector<Case> cases = {
        // A bare reference in a capability belongs to the application; "default" is its set.
        {{"default"}, {"own"}, {}},
        {{"allow-default"}, {"default"}, {}},
        // Split at the last colon; core modules are invoked without their "core:" prefix.
        {{"core:mod:allow-close"}, {"plugin:mod|close"}, {}},
        // A named set is found before a permission of the same name.
        {{"core:mod:allow-title"}, {}, {"plugin:mod|close"}},
        // Nested sets, members bare within their own manifest, same command in two manifests.
        {{"core:default"}, {"plugin:mod|close", "plugin:other|title"}, {"plugin:mod|title"}},
        // Each command once, in the order first reached.
        {{"core:other:allow-title", "core:mod:allow-close", "core:default"},
         {"plugin:other|title", "plugin:mod|close"},
         {"plugin:mod|title"}},
    };
    for (const auto& t : cases) {
        auto r = resolve_references(c, t.refs);
        ASSERT_TRUE(r.has_value()) << t.refs.front() << ": " << r.error();
        EXPECT_EQ(r->allowed, t.allowed) << t.refs.front();
        EXPECT_EQ(r->denied, t.denied) << t.refs.front();
    }
}

TEST(PermissionReferences, MissingTargetsAndCyclesAreRefused) {
    const auto c = resolution_fixture();
    struct Case {
        std::string_view ref;
        std::string error;
    };
    // The error names the place where the walk failed, not always the reference asked for.
    // loop:default leads to a, then b, then loop:a again, so loop:a is reported; self:default
    // leads straight back to itself.
    const std::vector<Case> cases = {
        {"nowhere:default", "permission nowhere:default names the unknown manifest nowhere"},
        {"core:mod:allow-missing", "permission core:mod:allow-missing is not defined in core:mod"},
        // A bare name is looked up in the application's manifest, not in any other.
        {"allow-title", "permission allow-title is not defined in __app-acl__"},
        {"loop:default", "permission set loop:a refers back to itself"},
        {"self:default", "permission set self:default refers back to itself"},
    };
    for (const auto& t : cases) {
        const std::vector<std::string_view> refs{t.ref};
        auto r = resolve_references(c, refs);
        ASSERT_FALSE(r.has_value()) << t.ref;
        EXPECT_EQ(r.error(), t.error);
    }
}

// ---- the program's manifests ------------------------------------------------------------------

TEST(ProgramManifests, HoldTheExpectedKeysCountsAndSets) {
    const auto c = compile_manifests(config::kManifests);
    struct Row {
        std::string key;
        std::size_t permissions;
        std::size_t members;
    };
    // Each row holds a manifest's key, its number of permissions and the number of members in its
    // default set. Rows are matched by position, so a new manifest belongs at its place in the
    // collection's order, not at the end.
    const std::vector<Row> rows = {
        {"__app-acl__", 10, 5},   {"autostart", 6, 3},     {"core", 0, 9},
        {"core:app", 30, 8},      {"core:event", 8, 4},    {"core:image", 10, 5},
        {"core:menu", 44, 22},    {"core:path", 16, 8},    {"core:resources", 2, 1},
        {"core:tray", 24, 12},    {"core:webview", 36, 4}, {"core:window", 156, 28},
        {"deep-link", 8, 1},      {"dialog", 10, 3},       {"global-shortcut", 10, 0},
        {"notification", 32, 16}, {"shell", 10, 1},        {"updater", 8, 4},
    };
    // The loop below advances the iterator once per row without testing for the end, so the sizes
    // must agree before it starts.
    ASSERT_EQ(c.size(), rows.size());
    auto it = c.begin();
    for (const auto& row : rows) {
        ASSERT_EQ(it->first, row.key);
        const auto& m = it->second;
        EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
        ASSERT_TRUE(m.default_permission.has_value()) << row.key;
        EXPECT_EQ(m.default_permission->identifier, "default");
        EXPECT_EQ(m.default_permission->description, "");
        EXPECT_EQ(m.default_permission->permissions.size(), row.members) << row.key;
        EXPECT_TRUE(m.permission_sets.empty()) << row.key;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            // One permission concerns one command in one direction: it either allows or denies it,
            // never both and never neither.
            EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << row.key << " " << id;
        }
        ++it;
    }
}

TEST(ProgramManifests, PermissionsFollowTheGeneratedRuleButDialogsAliases) {
    const auto c = compile_manifests(config::kManifests);
    const auto& window = c.at("core:window");
    // Hyphens in the identifier become underscores in the command, and a deny- permission leaves
    // the allow list empty.
    const auto& set_title = window.permissions.at("deny-set-visible-on-all-workspaces");
    EXPECT_EQ(set_title.deny, std::vector<std::string>{"set_visible_on_all_workspaces"});
    EXPECT_TRUE(set_title.allow.empty());
    // The default set is not in byte order, unlike the permissions: allow-title at index 17 comes
    // before allow-internal-toggle-maximize, the last of 28. Sorting the members would fail here.
    EXPECT_EQ(window.default_permission->permissions.front(), "allow-get-all-windows");
    EXPECT_EQ(window.default_permission->permissions.at(17), "allow-title");
    EXPECT_EQ(window.default_permission->permissions.back(), "allow-internal-toggle-maximize");
    // Identifiers in byte order: every allow- before every deny-.
    EXPECT_EQ(window.permissions.begin()->first, "allow-activity-name");
    EXPECT_EQ(window.permissions.rbegin()->first, "deny-unminimize");

    const auto& dialog = c.at("dialog");
    // Three identifiers stand for the single command message. Deriving the command from the
    // identifier, as works for the window manifest, would wrongly give ask and confirm.
    for (const auto* id : {"allow-ask", "allow-confirm", "allow-message"}) {
        EXPECT_EQ(dialog.permissions.at(id).allow, std::vector<std::string>{"message"}) << id;
    }
    for (const auto* id : {"deny-ask", "deny-confirm", "deny-message"}) {
        EXPECT_EQ(dialog.permissions.at(id).deny, std::vector<std::string>{"message"}) << id;
    }
}

// ---- the command access table ---------------------------------------------------------------

// The 118 rows, written out independently of the tables in config/.
std::set<std::string> expected_rows() {
    std::set<std::string> rows = {"get_app_build", "get_app_version", "pick_files", "pick_folder",
                                  "voice_hotkey_status"};
    // These rows are not simply the default sets: shell has four rows though its default set has
    // one member, while autostart, dialog and updater have default members but no rows.
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "toolkit_version", "version"}},
        {"deep-link", {"get_current"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "request_permission",
          "show"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"shell", {"kill", "open", "spawn", "stdin_write"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    for (const auto& [plugin, commands] : groups) {
        for (const auto& c : commands) rows.insert("plugin:" + plugin + "|" + c);
    }
    return rows;
}

TEST(CommandAccessTable, HoldsExactlyTheCapabilitysRowsEachWithThreeGrants) {
    const auto check = program_access_check();
    const auto& record = check->record();
    EXPECT_TRUE(record.app_acl);
    EXPECT_TRUE(record.denied.empty());
    EXPECT_TRUE(record.command_scopes.empty());
    EXPECT_TRUE(record.global_scopes.empty());

    std::set<std::string> keys;
    for (const auto& [key, grants] : record.allowed) {
        keys.insert(key);
        // Grants are told apart by position: the first has no remote pattern and covers local
        // pages, the next two cover the loopback address and localhost over http. The size is
        // asserted first because the lines below index the list.
        ASSERT_EQ(grants.size(), 3u) << key;
        EXPECT_FALSE(grants[0].remote.has_value());
        ASSERT_TRUE(grants[1].remote && grants[2].remote) << key;
        EXPECT_EQ(grants[1].remote->source(), "http://127.0.0.1:*");
        EXPECT_EQ(grants[2].remote->source(), "http://localhost:*");
        for (const auto& g : grants) {
            // The label is held both as a window and as a webview pattern; a match on either is
            // enough, as the caller cases below show.
            ASSERT_EQ(g.windows.size(), 1u);
            ASSERT_EQ(g.webviews.size(), 1u);
            EXPECT_EQ(g.windows[0].source(), "sidepanel");
            EXPECT_EQ(g.webviews[0].source(), "sidepanel");
            EXPECT_FALSE(g.scope_id.has_value());
        }
    }
    EXPECT_EQ(keys.size(), 118u);
    EXPECT_EQ(keys, expected_rows());
    // The framework-version row sits where the table's byte order expects it.
    auto at = record.allowed.find("plugin:app|toolkit_version");
    ASSERT_NE(at, record.allowed.end());
    // After the common prefix, s sorts before t and t before v, so these neighbours pin the row's
    // place. The assertion above keeps std::next off the end iterator.
    EXPECT_EQ(std::prev(at)->first, "plugin:app|supports_multiple_windows");
    EXPECT_EQ(std::next(at)->first, "plugin:app|version");
}

// The word "local" as url stands for a local origin on the application's index page; other text is
// kept as a remote url. Passing the index page's own address therefore makes a remote caller,
// which is how one case below separates the kind of origin from its address.
CommandCaller caller(std::string webview, std::string window, std::string url) {
    const bool local = url == "local";
    return CommandCaller{std::move(webview), std::move(window),
                         CallerOrigin{local, local ? "app://localhost/index.html" : url}};
}

TEST(CommandAccessTable, AdmitsTheSidePanelOnItsOwnAndRelayPagesOnly) {
    const auto check = program_access_check();
    struct Case {
        std::string command;
        CommandCaller who;
        bool admitted;
    };
    const auto panel = [](std::string url) { return caller("sidepanel", "sidepanel", url); };
    // Origins are judged on the parsed url, not on its text. In the case with an @, what stands
    // before it is user information and the host is what follows, so no pattern matches. The short
    // 127.1 and the hexadecimal form both normalise to the loopback address. A url without a port
    // is admitted too, since the pattern's port is a wildcard.
    const std::vector<Case> cases = {
        {"get_app_version", panel("local"), true},
        {"get_app_version", panel("http://127.0.0.1:3847/sidepanel.html"), true},
        {"get_app_version", panel("http://127.0.0.1/"), true},
        {"get_app_version", panel("http://localhost:5173/x?y#z"), true},
        // Judged after normalisation.
        {"get_app_version", panel("http://LOCALHOST:1/"), true},
        {"get_app_version", panel("http://127.1:3847/"), true},
        {"get_app_version", panel("http://0x7f.0.0.1:3847/"), true},
        // Hostile or merely other origins.
        {"get_app_version", panel("http://127.0.0.1:80@evil.example/"), false},
        {"get_app_version", panel("http://127.0.0.1.evil.example/"), false},
        {"get_app_version", panel("http://localhost.evil.example:3847/"), false},
        {"get_app_version", panel("https://127.0.0.1:3847/"), false},
        {"get_app_version", panel("http://127.0.0.2:3847/"), false},
        {"get_app_version", panel("https://example.com/"), false},
        {"get_app_version", panel("not a url"), false},
        {"get_app_version", panel("app://localhost/index.html"), false},  // remote, no match
        // Labels whole and case-sensitive; either label suffices.
        {"get_app_version", caller("Sidepanel", "other", "local"), false},
        {"get_app_version", caller("sidepanel2", "sidepanel2", "local"), false},
        {"get_app_version", caller("inner", "sidepanel", "local"), true},
        {"get_app_version", caller("sidepanel", "other", "local"), true},
        {"plugin:event|listen", caller("browser_tab_7", "browser_tab_7", "local"), false},
        {"pick_files", caller("browser_tab_7", "browser_tab_7", "http://127.0.0.1:3847/"), false},
        // Commands without a row.
        {"plugin:window|set_size", panel("local"), false},
        {"plugin:window|close", panel("local"), false},
        {"plugin:window|toggle_maximize", panel("local"), false},
        {"plugin:window|internal_toggle_maximize", panel("local"), true},
        {"plugin:shell|execute", panel("local"), false},
        {"plugin:shell|spawn", panel("local"), true},
        {"plugin:dialog|open", panel("local"), false},
        {"plugin:updater|check", panel("local"), false},
        {"plugin:autostart|enable", panel("local"), false},
        {"plugin:global-shortcut|register", panel("local"), false},
        {"plugin:app|app_hide", panel("local"), false},
        {"plugin:app|version", panel("local"), true},
        {"plugin:webview|create_webview_window", panel("local"), false},
        {"get_secret", panel("local"), false},
        {"plugin:menu|is_enabled", panel("local"), true},
        {"plugin:autostart|is_enabled", panel("local"), false},
    };
    // Both a row and a fitting caller are needed: from the local panel plugin:shell|spawn passes
    // and plugin:shell|execute, which has no row, fails; plugin:event|listen has a row but fails
    // from a tab.
    for (const auto& c : cases) {
        EXPECT_EQ(check->allows(c.command, c.who), c.admitted)
            << c.command << " from " << c.who.webview_label << "/" << c.who.window_label << " on "
            << c.who.origin.url;
    }
}

// ---- through the framework's call path ------------------------------------------------------

using namespace framework;
using namespace framework::testing;

TEST(CommandAccessTable, GuardsTheFrameworksCallPath) {
    SimApp s;
    // The handler answers each command it gets with the command's own name, so a refusal in an
    // answer does not come from the handler.
    s.builder.invoke_handler([](Invoke& call) {
        call.resolver.resolve(call.command);
        return true;
    });
    Context context;
    context.access_check = program_access_check();
    RunningApp running(build(std::move(s.builder), std::move(context)));
    const auto& h = running.handle();
    ASSERT_TRUE(h.create_webview_window(described("sidepanel", AppPage{"index.html"})));
    ASSERT_TRUE(h.create_webview_window(
        described("relay", ExternalUrl{"http://127.0.0.1:3847/sidepanel.html"})));
    auto tab = described("browser_tab_1", ExternalUrl{"http://127.0.0.1:3847/sidepanel.html"});
    tab.command_bridge = false;
    ASSERT_TRUE(h.create_webview_window(std::move(tab)));
    EXPECT_FALSE(s.sim->window("browser_tab_1")->command_bridge);

    // A window's answers pile up over its calls, which is why the second call from sidepanel is
    // checked at index 1 of two. Settling comes first because an answer read earlier could still
    // be missing.
    const auto call = [&](const std::string& label, const std::string& raw) {
        s.sim->page_call(label, raw);
        running.settle();
        return s.sim->window(label)->answers;
    };
    auto answers = call("sidepanel", R"({"cmd":"get_app_version","callback":1})");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok);
    answers = call("sidepanel", R"({"cmd":"plugin:window|set_size","callback":2})");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].json, R"("Command plugin:window|set_size not allowed by ACL")");
    // A webview labelled otherwise, though on the relay's page, is refused.
    answers = call("relay", R"({"cmd":"get_app_version","callback":3})");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json, R"("Command get_app_version not allowed by ACL")");
    // A tab has no bridge: a forged message claiming the side panel reaches nothing.
    answers = call("browser_tab_1",
                   R"({"cmd":"get_app_version","callback":4,"webviewLabel":"sidepanel",)"
                   R"("windowLabel":"sidepanel","origin":"app://localhost/index.html"})");
    // Not even a refusal comes back, unlike for relay, whose call is answered with an error.
    EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace tovrel::lib
