/*
 * Runs the whole path on a simulated desk: a pebble point and an action lead to a task button, a
 * browser tab or a window, that target becomes context JSON, and an update wraps the JSON in a
 * script for the panel. Inspect looks without touching anything, Raise is used during a drag and
 * Activate at the drop. The fixture's PebbleContextState remembers the target last raised and the
 * context last sent, so later calls in a test depend on earlier ones.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "support.hpp"

namespace tovrel::desktop_context {
namespace {

using platform::ScreenRect;
using platform::sim::SimElement;
using testing::kOwnPid;
namespace ct = platform::control_type;

// Holds one desk and one state for a test; each test gets fresh ones.
class Snapshot : public ::testing::Test {
  protected:
    std::optional<PebbleContextResult> snap(std::optional<ScreenPoint> pebble,
                                            PebbleProbeAction action, bool with_client = true) {
        // The connection result owns the client and must outlive the snapshot call, which receives
        // a bare pointer. Without with_client that pointer is null, as when automation is
        // unavailable.
        auto client = desk.automation.connect();
        return desktop_context_snapshot(
            {desk.desktop, desk.panel, with_client ? client->get() : nullptr}, state, kOwnPid,
            pebble, action);
    }

    // A missing result is recorded as a failure and yields a null value, so the optional is not
    // dereferenced while empty.
    json::Value context(const std::optional<PebbleContextResult>& r) {
        EXPECT_TRUE(r.has_value());
        return r ? *json::parse(r->context_json) : json::Value();
    }

    // A bottom task bar whose button list holds `buttons` (name, left).
    void add_taskbar(std::vector<std::pair<std::string, std::int32_t>> buttons) {
        platform::sim::SimWindow bar;
        bar.handle = 50;
        // The class name of the Windows task bar, by which the probe can recognise the window.
        bar.class_name = "Shell_TrayWnd";
        bar.pid = 7;
        bar.rect = {0, 1040, 1920, 40};
        bar.topmost = true;
        desk.desktop.add_window(bar);
        SimElement root;
        for (auto& [name, left] : buttons) {
            SimElement b;
            b.control_type = ct::kButton;
            b.name = name;
            b.rect = ScreenRect{left, 1040, 48, 40};
            b.class_name = "Taskbar.TaskListButtonAutomationPeer";
            b.invoke_pattern = true;
            root.children.push_back(b);
        }
        // Registered under the bar's own handle; otherwise the probe would find no buttons in it.
        desk.automation.set_tree(50, root);
    }

    testing::Desk desk;
    PebbleContextState state;
};

TEST_F(Snapshot, ContextJsonHasItsKeysInByteOrderAndTheScriptDispatchesIt) {
    // The title has outer spaces, which are trimmed, and a line separator and quotes, which must
    // be escaped.
    desk.add_app(1, " Notes \u2028 \"q\" ", 300, {100, 50, 400, 300});
    desk.desktop.set_image_path(300, "/usr/bin/gedit");
    log::ScopedCapture capture;
    update_pebble_context({desk.desktop, desk.panel, nullptr}, state, kOwnPid, ScreenPoint{150, 60},
                          PebbleProbeAction::Inspect, false);
    // Compared as text, so a change in key order or spacing fails too. The separator is expected
    // as an escape, since the raw character ends a line in older JavaScript.
    const std::string json =
        "{\"appName\":\"Text Editor\",\"bundleIdentifier\":\"gedit\",\"matchedPintarroApp\":null,"
        "\"ownerPID\":300,\"pointedByPebble\":true,\"screenX\":150,\"screenY\":60,"
        "\"suggestedContextTools\":[\"computer_use\"],\"surfaceKind\":\"desktop-app\","
        "\"windowBounds\":{\"height\":300,\"width\":400,\"x\":100,\"y\":50},"
        "\"windowTitle\":\"Notes \\u2028 \\\"q\\\"\"}";
    ASSERT_EQ(desk.panel.scripts.size(), 1u);
    // The JSON stands in the script as an object literal, so the listener receives an object and
    // has nothing to parse. The catch keeps a failing dispatch from raising an error in the page.
    EXPECT_EQ(desk.panel.scripts[0],
              "try{dispatchEvent(new CustomEvent(\"tovrel:desktop-pebble-context\",{detail:" +
                  json + "}));}catch(e){}");
    EXPECT_TRUE(capture.contains("Desktop Pebble context updated"));
    EXPECT_TRUE(capture.contains("hit_source=window-hit"));
    EXPECT_TRUE(capture.contains("action=inspect"));
}

TEST(BuildDesktopContext, SurfaceKindToolsAndMakerApp) {
    struct Case {
        std::string_view exe, title;
        std::string_view kind;
        std::vector<std::string> tools;
        std::optional<std::string> maker;
    };
    // The same word counts differently by program: "quillmere" as the executable is a native
    // application, while in a browser's title it gives the combined kind, even where "vellor" is
    // absent. A browser title with neither gives "browser-tab". "Knowledge Base" contains "edge"
    // but is no browser.
    const Case cases[] = {
        {"gedit", "notes.txt", "desktop-app", {"computer_use"}, std::nullopt},
        {"quillmere", "Doc", "native-pintarro", {"pintarro"}, "quillmere"},
        {"firefox", "Board \u2014 vellor", "vellor", {"vellor"}, std::nullopt},
        {"chrome", "127.0.0.1:3847/vellor", "vellor", {"vellor"}, std::nullopt},
        {"chrome", "Quillmere Online", "vellor-pintarro", {"pintarro", "vellor"}, "quillmere"},
        {"chrome", "vellor - blokwen", "vellor-pintarro", {"pintarro", "vellor"}, "blokwen"},
        {"chrome", "News", "browser-tab", {"web_browsing", "computer_use"}, std::nullopt},
        {"", "Knowledge Base", "desktop-app", {"computer_use"}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = build_desktop_context(c.exe, c.title, 1, 0, 0, {}, 0, "window-hit");
        ASSERT_TRUE(r) << c.exe;
        const auto v = *json::parse(r->context_json);
        EXPECT_EQ(r->surface_kind, c.kind) << c.exe << " / " << c.title;
        EXPECT_EQ(v["surfaceKind"], c.kind);
        EXPECT_EQ(v["suggestedContextTools"].get<std::vector<std::string>>(), c.tools) << c.title;
        if (c.maker) {
            EXPECT_EQ(v["matchedPintarroApp"], *c.maker) << c.title;
        } else {
            EXPECT_TRUE(v["matchedPintarroApp"].is_null()) << c.title;
        }
    }
    // With neither a program nor a title there is nothing to name, so no context is built.
    EXPECT_FALSE(build_desktop_context(" ", "", 1, 0, 0, {}, 0, "window-hit"));
}

TEST_F(Snapshot, WindowTargetHitThenExternalForegroundThenTopmost) {
    desk.add_app(1, "Lower", 300, {0, 0, 500, 500});
    desk.add_app(2, "Upper", 301, {600, 0, 500, 500});
    desk.desktop.set_foreground(1);
    // Takes two snapshots, one for the title and one for the source; inspecting changes nothing,
    // so both see the same desk.
    auto title_at = [&](ScreenPoint p) {
        auto v = context(snap(p, PebbleProbeAction::Inspect));
        return v["windowTitle"].get<std::string>() + " " +
               snap(p, PebbleProbeAction::Inspect)->hit_source;
    };
    EXPECT_EQ(title_at({700, 100}), "Upper window-hit");
    // The point lies outside both windows, which end at x 500 and 1100, so a fallback must choose.
    EXPECT_EQ(title_at({1500, 900}), "Lower window-fallback");  // the foreground wins
    // With the pebble's window in the foreground the fallback takes the frontmost eligible window,
    // "Upper", which was added last.
    desk.desktop.set_foreground(desk.panel.handle);             // our own: not external
    EXPECT_EQ(title_at({1500, 900}), "Upper window-fallback");
    // Without a pebble point the cursor is the probe; an unreadable cursor stands at (0, 0).
    desk.desktop.set_cursor(std::nullopt);
    // The origin falls inside "Lower", so the fixed position still gives a direct hit.
    auto at_origin = snap(std::nullopt, PebbleProbeAction::Inspect);
    EXPECT_EQ(context(at_origin)["windowTitle"], "Lower");
    EXPECT_EQ(context(at_origin)["screenX"], 0);
}

TEST_F(Snapshot, NothingEligibleOrNothingUnderTheTaskbarSendsNothing) {
    log::ScopedCapture capture;
    // The desk has no application window yet, and the pebble's own window is not eligible.
    EXPECT_FALSE(snap(ScreenPoint{10, 10}, PebbleProbeAction::Inspect));
    EXPECT_TRUE(capture.contains("inspect_win32_foreground_window found no eligible candidate"));

    add_taskbar({{"Start", 0}, {"Files", 100}});
    desk.add_app(1, "Doc", 300, {0, 0, 500, 500});
    // A resting pebble never probes the task bar.
    auto rest = snap(ScreenPoint{120, 1060}, PebbleProbeAction::Inspect);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->hit_source, "window-fallback");
    EXPECT_EQ(desk.automation.elements_read(), 0u);
    // Over empty task bar space, during a drag.
    EXPECT_FALSE(snap(ScreenPoint{900, 1060}, PebbleProbeAction::Raise));
    EXPECT_TRUE(capture.contains("Pebble touching taskbar band without app button match"));
    // Over a button, but without an automation client.
    EXPECT_FALSE(snap(ScreenPoint{120, 1060}, PebbleProbeAction::Raise, false));
}

TEST_F(Snapshot, PinnedButtonGivesItsNameAndIsInvokedAtTheDrop) {
    add_taskbar({{"Slack (pinned)", 100}});
    desk.add_app(1, "Doc", 300, {0, 0, 500, 500});
    // The centre of the button: 100 plus half of 48. Passing no pebble point below makes the
    // cursor the probe.
    desk.desktop.set_cursor(ScreenPoint{124, 1060});
    // "Doc" does not match "Slack", so there is no window behind the button. The cleaned button
    // name then serves as both names, the pid is 0, the title is null and the bounds are the
    // button's.
    auto v = context(snap(std::nullopt, PebbleProbeAction::Raise));
    EXPECT_EQ(v["bundleIdentifier"], "Slack");
    EXPECT_EQ(v["appName"], "Slack");
    EXPECT_EQ(v["ownerPID"], 0);
    EXPECT_TRUE(v["windowTitle"].is_null());
    EXPECT_EQ(v["windowBounds"],
              json::parse(R"({"x":100,"y":1040,"width":48,"height":40})").value());
    // Dragging across the button must not press it; that waits for the drop.
    EXPECT_TRUE(desk.automation.calls().empty());

    desk.desktop.clear_calls();
    auto dropped = snap(std::nullopt, PebbleProbeAction::Activate);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->hit_source, "taskbar-pinned");
    EXPECT_EQ(desk.automation.calls(), std::vector<std::string>{"invoke Slack (pinned)"});
    // No window is activated here; the pebble is merely put back on top after the press.
    EXPECT_EQ(desk.desktop.calls(), std::vector<std::string>{"topmost 900"});
}

TEST_F(Snapshot, MinimisedWindowBehindAButtonIsRaisedWithoutRestoreAndActivatedAtTheDrop) {
    add_taskbar({{"Text Editor - 1 running window", 100}});
    desk.add_app(1, "Doc", 300, {0, 0, 500, 500});
    desk.add_app(2, "notes.txt", 301, {40, 40, 600, 400});
    desk.desktop.update_window(2, [](auto& w) { w.minimized = true; });
    // The executable gives the name "Text Editor", which equals the button's name without its
    // window count. "Doc" does not match.
    desk.desktop.set_image_path(301, "/usr/bin/gedit");
    desk.desktop.set_cursor(ScreenPoint{124, 1060});
    desk.desktop.clear_calls();

    auto raised = snap(std::nullopt, PebbleProbeAction::Raise);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->hit_source, "taskbar-window");
    // A minimised window has no place on the screen to report, so the context points at the button
    // until the drop restores it.
    EXPECT_EQ(context(raised)["windowBounds"]["x"], 100);  // the button's rectangle
    EXPECT_TRUE(desk.desktop.calls().empty());
    EXPECT_TRUE(desk.desktop.window(2)->minimized);

    auto dropped = snap(std::nullopt, PebbleProbeAction::Activate);
    // The drop restored the window, so its own rectangle, starting at x 40, replaces the button's.
    EXPECT_EQ(context(dropped)["windowBounds"]["x"], 40);
    EXPECT_EQ(context(dropped)["ownerPID"], 301);
    EXPECT_FALSE(desk.desktop.window(2)->minimized);
    EXPECT_EQ(desk.desktop.foreground_window(), 2u);
}

TEST_F(Snapshot, ADragRaisesEachNewTargetOnce) {
    desk.add_app(1, "A", 300, {0, 0, 500, 500});
    desk.add_app(2, "B", 301, {600, 0, 500, 500});
    desk.desktop.clear_calls();
    // A raise without focus ends by taking the topmost state off again, so counting those calls
    // counts the raises.
    auto raises = [&] {
        int n = 0;
        for (const auto& c : desk.desktop.calls()) n += c.starts_with("notopmost");
        return n;
    };
    snap(ScreenPoint{100, 100}, PebbleProbeAction::Raise);
    // Ten pixels further on, still over "A": the remembered target suppresses a second raise.
    snap(ScreenPoint{110, 100}, PebbleProbeAction::Raise);
    EXPECT_EQ(raises(), 1);
    snap(ScreenPoint{700, 100}, PebbleProbeAction::Raise);
    EXPECT_EQ(raises(), 2);
    // Without this the next snapshot would find "B" already raised and leave it alone.
    forget_raised_target(state);  // a new drag
    snap(ScreenPoint{700, 100}, PebbleProbeAction::Raise);
    EXPECT_EQ(raises(), 3);
    // Three raises and still no foreground window: raising does not take the focus.
    EXPECT_EQ(desk.desktop.foreground_window(), 0u);

    // The open radial menu blocks activation; the same point activates "A" once the menu is
    // closed.
    desk.panel.radial = true;
    snap(ScreenPoint{100, 100}, PebbleProbeAction::Activate);
    EXPECT_EQ(desk.desktop.foreground_window(), 0u);
    desk.panel.radial = false;
    snap(ScreenPoint{100, 100}, PebbleProbeAction::Activate);
    EXPECT_EQ(desk.desktop.foreground_window(), 1u);
}

TEST_F(Snapshot, BrowserTabUnderThePebbleIsSelectedAndNamed) {
    desk.add_app(1, "Inbox - Chromium", 300, {0, 0, 1200, 800});
    // The executable makes this window a browser, which is what leads to the tab probe.
    desk.desktop.set_image_path(300, "/usr/lib/chromium/chromium");
    SimElement strip;
    strip.control_type = 50018;
    strip.rect = ScreenRect{0, 0, 1200, 40};
    for (auto [name, left] : {std::pair{"Inbox", 0}, std::pair{"Vellor board", 200}}) {
        SimElement t;
        t.control_type = ct::kTabItem;
        t.name = name;
        t.rect = ScreenRect{left, 5, 190, 30};
        t.selection_item = true;
        strip.children.push_back(t);
    }
    SimElement root;
    root.children = {strip};
    desk.automation.set_tree(1, root);

    // x 250 is within the second tab, which spans 200 to 390.
    auto r = snap(ScreenPoint{250, 20}, PebbleProbeAction::Raise);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hit_source, "browser-tab");
    // The kind comes from the tab's name; the window's title still says "Inbox" and would give
    // "browser-tab".
    EXPECT_EQ(r->surface_kind, "vellor");
    EXPECT_EQ(context(r)["windowTitle"], "Vellor board");
    snap(ScreenPoint{260, 20}, PebbleProbeAction::Raise);  // same tab: not selected again
    EXPECT_EQ(desk.automation.calls(), std::vector<std::string>{"select Vellor board"});
    // Inspecting never probes tabs.
    EXPECT_EQ(snap(ScreenPoint{250, 20}, PebbleProbeAction::Inspect)->hit_source, "window-hit");
}

TEST_F(Snapshot, UpdateSendsChangesOnlyUnlessForcedAndOnlyWhileThePebbleShows) {
    desk.add_app(1, "A", 300, {0, 0, 500, 500});
    ContextPorts ports{desk.desktop, desk.panel, nullptr};
    update_pebble_context(ports, state, kOwnPid, ScreenPoint{10, 10}, PebbleProbeAction::Inspect,
                          false);
    // Nothing has changed since the first call, so no second script goes out; the forced call
    // after it sends the same context again.
    update_pebble_context(ports, state, kOwnPid, ScreenPoint{10, 10}, PebbleProbeAction::Inspect,
                          false);
    EXPECT_EQ(desk.panel.scripts.size(), 1u);
    update_pebble_context(ports, state, kOwnPid, ScreenPoint{10, 10}, PebbleProbeAction::Inspect,
                          true);
    EXPECT_EQ(desk.panel.scripts.size(), 2u);
    // One pixel changes screenX from 10 to 11, which is enough to make the context different.
    update_pebble_context(ports, state, kOwnPid, ScreenPoint{11, 10}, PebbleProbeAction::Inspect,
                          false);
    EXPECT_EQ(desk.panel.scripts.size(), 3u);

    // A closed gate sends nothing, must leave the panel not dragging, and makes the state forget
    // what was sent.
    desk.panel.gate = false;
    update_pebble_context(ports, state, kOwnPid, ScreenPoint{11, 10}, PebbleProbeAction::Inspect,
                          false);
    EXPECT_EQ(desk.panel.scripts.size(), 3u);
    EXPECT_FALSE(desk.panel.dragging);
    desk.panel.gate = true;
    // What was sent was forgotten: the same context goes out again.
    update_pebble_context(ports, state, kOwnPid, ScreenPoint{11, 10}, PebbleProbeAction::Inspect,
                          false);
    EXPECT_EQ(desk.panel.scripts.size(), 4u);
    // A minimised pebble window counts as not showing, even with the gate open.
    desk.desktop.update_window(desk.panel.handle, [](auto& w) { w.minimized = true; });
    update_pebble_context(ports, state, kOwnPid, ScreenPoint{11, 10}, PebbleProbeAction::Inspect,
                          false);
    EXPECT_EQ(desk.panel.scripts.size(), 4u);
}

}  // namespace
}  // namespace tovrel::desktop_context
