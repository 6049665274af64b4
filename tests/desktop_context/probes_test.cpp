/*
 * Finds what lies under a point on a task bar or in a browser's tab strip, matches a task button
 * to a window, and raises or activates that window, against a simulated desktop and automation
 * tree. Trees are nested SimElement values, registered under a window handle with set_tree and
 * read through a client from connect(). The simulations record actions as text in call order, so
 * comparing the lists also checks the sequence. The desktop's list grows until clear_calls, which
 * separates the steps of one test.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "desktop_context/desktop_context.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_ui_automation.hpp"
#include "support.hpp"

namespace tovrel::desktop_context {
namespace {

using platform::ScreenRect;
using platform::sim::SimElement;
using platform::sim::SimUiAutomation;
namespace ct = platform::control_type;

TEST(TaskbarButtonName, DropsPinnedAndWindowCountSuffixesAndIgnoresShellButtons) {
    struct Case {
        std::string_view name;
        std::optional<std::string> want;
    };
    // Suffixes come off from the end, without regard to case: "Files - 1 Window - PINNED" loses
    // the pinned mark, then the window count. "Task Manager - 2" keeps its number because no word
    // for windows follows it. The application's own name is refused as a whole word, so "tovrel
    // notes" gives nothing while "tovrelx" passes.
    const Case cases[] = {
        {"Google Chrome - 3 running windows (pinned)", "Google Chrome"},
        {"Mail - 12 windows", "Mail"},
        {"Files - 1 Window - PINNED", "Files"},
        {"Task Manager - 2", "Task Manager - 2"},
        {"Foo - bar", "Foo - bar"},
        {"Start", std::nullopt},
        {"START ", std::nullopt},
        {"Tovrel", std::nullopt},
        {"tovrel notes", std::nullopt},
        {"tovrelx", "tovrelx"},
        {"Show hidden icons", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_taskbar_button_name(c.name), c.want) << c.name;
}

TEST(TaskbarMatch, ScoresByNameProcessAndTitle) {
    struct Case {
        std::string_view button;
        AppWindowRecord record;
        int want;
    };
    // The highest applicable score counts: "Word" gets 80 from the application name, but 90 once
    // the title's tail is "Word" too. In the "Notes" row the tail after the em dash is "Q3 -
    // Notes", which is not an exact match, hence 75. Punctuation is ignored in "Visual-Studio
    // Code!", a match inside a word is worth 60, and "Xy" is too short to match part of "xyz".
    const Case cases[] = {
        {"Word", {"winword", "Microsoft Word", "Document1"}, 80},
        {"Word", {"winword", "Microsoft Word", "Document1 - Word"}, 90},
        {"Chrome", {"chrome", "Google Chrome", "New Tab"}, 100},
        {"Notes", {"keep", "keep", "Summary \u2014 Q3 - Notes"}, 75},
        {"Visual-Studio Code!", {"code", "Visual Studio Code", "x"}, 95},
        {"Libre", {"soffice", "LibreOffice", "x"}, 60},
        {"Xy", {"xyz", "xyz", "x"}, 0},
        {"Paint", {"gimp", "GIMP", "Untitled"}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(taskbar_match_score(c.button, c.record), c.want)
            << c.button << " / " << c.record.title;
    }
}

TEST(TaskbarMatch, PrefersAWindowThatIsNotMinimisedThenTheEarlierOne) {
    // The records differ only in handle and minimised state, so their scores tie and the tie-break
    // alone decides.
    auto record = [](WindowHandle h, bool minimized) {
        return AppWindowRecord{"gedit", "Text Editor", "a", h, 1, minimized};
    };
    EXPECT_EQ(match_taskbar_button("Text Editor", {record(1, true), record(2, false)})->hwnd, 2u);
    EXPECT_EQ(match_taskbar_button("Text Editor", {record(1, false), record(2, false)})->hwnd, 1u);
    EXPECT_EQ(match_taskbar_button("Text Editor", {record(1, true), record(2, true)})->hwnd, 1u);
    // A better score beats a window that is not minimised.
    EXPECT_EQ(
        match_taskbar_button("gedit", {{"x", "gedit thing", "", 1, 1, false}, record(2, true)})
            ->hwnd,
        2u);
    EXPECT_FALSE(match_taskbar_button("Slack", {record(1, false)}));
}

// A task bar at the bottom (y 1040..1080) with task buttons, named as such by their class, their
// identifier or the tree's own word; a button outside the bar's rectangle and a plain button (not
// a task button) too.
SimElement taskbar_tree() {
    // A button is 48 wide and 40 high, so its centre is at left + 24, 1060. The class and
    // identifier default to empty, which leaves a plain button.
    auto button = [](std::string name, std::int32_t left, std::string cls = "",
                     std::string id = "") {
        SimElement b;
        b.control_type = ct::kButton;
        b.name = std::move(name);
        b.rect = ScreenRect{left, 1040, 48, 40};
        b.class_name = std::move(cls);
        b.automation_id = std::move(id);
        b.invoke_pattern = true;
        return b;
    };
    SimElement root;
    SimElement list;
    list.children = {
        button("Start", 0),
        button("Files", 100, "Taskbar.TaskListButtonAutomationPeer"),
        button("Mail", 200, "", "Appid: mail"),
        button("Chat", 300, "Taskbar.TaskListButtonAutomationPeer"),
    };
    SimElement panel_task = button("Editor", 400);
    panel_task.task_button = true;
    list.children.push_back(panel_task);
    // It has the class of a task button, but its top at 1090 is below the bar's lower edge at
    // 1080, so its position alone must exclude it.
    SimElement outside = button("Ghost", 500, "Taskbar.TaskListButtonAutomationPeer");
    outside.rect = ScreenRect{500, 1090, 48, 40};
    list.children.push_back(outside);
    root.children = {list};
    return root;
}

TEST(FindTaskbarButton, NearestTaskButtonUnderAnyPoint) {
    SimUiAutomation uia;
    uia.set_tree(7, taskbar_tree());
    auto client = uia.connect();
    ASSERT_TRUE(client);
    // The handle, 7, is the one the tree was registered under; left, top, width and height follow.
    const TaskbarRect bar{7, 0, 1040, 1920, 40};
    auto name_at = [&](ScreenPoint cursor, ScreenPoint probe, ScreenPoint reach) {
        // The scale of 1.0 leaves the hit margins unscaled. "none" means no button was found, "?"
        // a button whose name could not be read.
        auto b = find_taskbar_button(**client, bar, cursor, probe, reach, 1.0);
        return b ? (*client)->name(b->element).value_or("?") : std::string("none");
    };
    // Far from the bar, so that the remaining point of a call is the one that produces the result.
    const ScreenPoint far{1500, 500};
    EXPECT_EQ(name_at({124, 1060}, far, far), "Files");
    EXPECT_EQ(name_at({20, 1060}, far, far), "none");     // Start is not a task button
    EXPECT_EQ(name_at(far, far, {224, 1030}), "Mail");    // reach point only, above the bar
    EXPECT_EQ(name_at(far, {324, 1070}, far), "Chat");    // probe point only
    EXPECT_EQ(name_at({424, 1060}, far, far), "Editor");  // the tree's own word
    EXPECT_EQ(name_at({524, 1100}, far, far), "none");    // outside the bar's rectangle
    // Cursor at 274: Mail (centre 224) and Chat (centre 324) are both 50 away and both hit
    // through the margins; the earlier wins.
    EXPECT_EQ(name_at({274, 1060}, {224, 1060}, {324, 1060}), "Mail");
}

// Browser at (0,0) 1200x800 with a tab strip; `extra` children come after the tabs.
SimElement tab(std::string name, std::int32_t left, std::int32_t top = 10) {
    // The tab covers 180 by 30 from its left and top edges and can be selected. It starts out not
    // selected; tests change that on their own copy.
    SimElement t;
    t.control_type = ct::kTabItem;
    t.name = std::move(name);
    t.rect = ScreenRect{left, top, 180, 30};
    t.selection_item = true;
    return t;
}

SimElement pane(std::vector<SimElement> children, ScreenRect rect = {0, 0, 1200, 800}) {
    SimElement p;
    p.control_type = 50033;
    p.rect = rect;
    p.children = std::move(children);
    return p;
}

// Connects afresh for each lookup, in window 1 with the same bounds as the default pane. The
// cursor and the probe point are tried separately, so a test can put one of them away from the
// tabs.
std::string tab_at(SimUiAutomation& uia, ScreenPoint cursor, ScreenPoint probe) {
    auto client = uia.connect();
    auto found = find_browser_tab(**client, 1, {0, 0, 1200, 800}, cursor, probe, 1.0);
    return found ? found->name : std::string("none");
}

TEST(FindBrowserTab, WalksTheControlViewWithinItsBounds) {
    // The document comes first and covers the window, and its tab lies under (650, 20). Were it
    // walked, that tab would be found; the walk must skip it and still go on to the siblings after
    // it.
    SimElement document;
    document.control_type = ct::kDocument;
    document.rect = ScreenRect{0, 0, 1200, 800};
    document.children = {tab("Inside page", 600)};
    SimUiAutomation uia;
    uia.set_tree(1, pane({document, pane({tab("New Tab", 0), tab("+", 180), tab("Mail", 360)}),
                          tab("Docs", 800)}));
    const ScreenPoint away{900, 600};
    EXPECT_EQ(tab_at(uia, {400, 20}, away), "Mail");
    EXPECT_EQ(tab_at(uia, {20, 20}, away), "none");   // 'New Tab' is never a result
    EXPECT_EQ(tab_at(uia, {200, 20}, away), "none");  // nor '+'
    EXPECT_EQ(tab_at(uia, away, {850, 25}), "Docs");  // the probe point alone
    EXPECT_EQ(tab_at(uia, {650, 20}, away), "none");  // documents are not walked
    // Inside the window but well below the tabs, which end at y 40.
    EXPECT_EQ(tab_at(uia, {400, 500}, {400, 500}), "none");
}

TEST(FindBrowserTab, StopsAtSixtyFourChildrenAndEightLevelsDown) {
    std::vector<SimElement> wide;
    // These use up the limit of 64 children and lie away from the probed point, so the tab after
    // them is not reached although it is right under the point.
    for (int i = 0; i < 64; ++i) wide.push_back(pane({}, {0, 300, 10, 10}));  // empty panes
    wide.push_back(tab("Sixty-fifth", 0));
    SimUiAutomation uia_wide;
    uia_wide.set_tree(1, pane(std::move(wide)));
    EXPECT_EQ(tab_at(uia_wide, {20, 20}, {20, 20}), "none");

    // A tab `levels` below the window element.
    auto nested = [](int levels) {
        SimElement e = tab("Deep", 0);
        // The loop wraps the tab in levels - 1 panes and the root adds the last level. With 9
        // there are eight panes between the window element and the tab.
        for (int i = 1; i < levels; ++i) e = pane({e});
        SimUiAutomation uia;
        SimElement root;
        root.children = {e};
        uia.set_tree(1, root);
        return tab_at(uia, {20, 20}, {20, 20});
    };
    // The children of the eighth pane are still examined; one more pane puts the tab out of reach.
    EXPECT_EQ(nested(9), "Deep");
    EXPECT_EQ(nested(10), "none");
}

TEST(InvokeAutomationElement, SelectsATabUnlessSelectedElseInvokes) {
    SimElement root;
    SimElement selected = tab("Selected", 0);
    selected.selected = true;
    SimElement failing = tab("Failing", 0);
    failing.select_fails = true;
    // Having both patterns lets the failed selection fall back to an invocation.
    failing.invoke_pattern = true;
    SimElement unknown = tab("Unknown", 0);
    // A selection state that cannot be read must not count as selected, or the tab would be left
    // alone.
    unknown.selected = std::nullopt;
    root.children = {tab("Plain", 0), selected, failing, unknown};
    SimUiAutomation uia;
    uia.set_tree(1, root);
    auto client = std::move(*uia.connect());
    // Applies the action to the four children in tree order, which is the order expected below.
    for (auto child = client->first_child(*client->element_from_window(1)); child;
         child = client->next_sibling(*child)) {
        invoke_automation_element(*client, *child);
    }
    // "Selected" leaves no entry because it needs no action. The failed selection leaves none
    // either, so "Failing" appears only as invoked.
    EXPECT_EQ(uia.calls(),
              (std::vector<std::string>{"select Plain", "invoke Failing", "select Unknown"}));
}

TEST(StackingOperations, ActivationPairsEveryAttachAndKeepsThePebbleOnTop) {
    testing::Desk desk;
    desk.add_app(1, "Lower", 100, {0, 0, 500, 500}, /*tid=*/11);
    desk.add_app(2, "Upper", 200, {0, 0, 500, 500}, /*tid=*/22);
    desk.desktop.update_window(1, [](auto& w) { w.minimized = true; });
    desk.desktop.set_foreground(2);
    // Distinct thread numbers make the attach calls readable: 5 is the caller, 22 owns the
    // foreground window and 11 the window to activate.
    desk.desktop.set_calling_thread(5);

    activate_window(desk.desktop, desk.panel, 1);
    // The minimised window is restored first. The input threads are joined around the two
    // activation calls and released in reverse order; 900 is the pebble, put back on top last.
    EXPECT_EQ(desk.desktop.calls(),
              (std::vector<std::string>{"restore 1", "attach 5 22", "attach 5 11", "bring-to-top 1",
                                        "set-foreground 1", "detach 5 11", "detach 5 22",
                                        "topmost 900"}));
    EXPECT_EQ(desk.desktop.foreground_window(), 1u);

    // A refused attach is never detached.
    desk.desktop.clear_calls();
    // Window 1 is now in the foreground, so its thread 11 is the one to attach to first. The
    // refusal must not stop the activation, and thread 22 is still attached and detached.
    desk.desktop.refuse_attach_to(11);
    activate_window(desk.desktop, desk.panel, 2);
    EXPECT_EQ(desk.desktop.calls(),
              (std::vector<std::string>{"attach 5 22", "bring-to-top 2", "set-foreground 2",
                                        "detach 5 22", "topmost 900"}));

    // With the radial menu open nothing happens at all.
    desk.desktop.clear_calls();
    // A minimised target would need a restore, so an early step that ignored the menu would show
    // in the calls.
    desk.desktop.update_window(1, [](auto& w) { w.minimized = true; });
    desk.panel.radial = true;
    activate_window(desk.desktop, desk.panel, 1);
    EXPECT_TRUE(desk.desktop.calls().empty());
}

TEST(StackingOperations, RaiseTopsTheOrdinaryWindowsAndKeepsTopmostOnes) {
    testing::Desk desk;
    desk.add_app(1, "A", 100, {0, 0, 500, 500});
    desk.add_app(2, "B", 100, {0, 0, 500, 500});
    desk.add_app(3, "Pinned", 100, {0, 0, 500, 500});
    desk.desktop.update_window(3, [](auto& w) { w.topmost = true; });
    desk.desktop.keep_topmost(3);
    desk.desktop.keep_topmost(desk.panel.handle);
    desk.desktop.set_foreground(2);

    raise_window_without_focus(desk.desktop, desk.panel, 1);
    // Front to back: window 1 passes window 2 but stays behind the pebble and the topmost window
    // 3, and the foreground does not move.
    EXPECT_EQ(desk.desktop.z_order(), (std::vector<WindowHandle>{900, 3, 1, 2}));
    EXPECT_EQ(desk.desktop.foreground_window(), 2u);
    // Raising a window that is already topmost must not cost it that state or change the order.
    raise_window_without_focus(desk.desktop, desk.panel, 3);
    EXPECT_TRUE(desk.desktop.window(3)->topmost);
    EXPECT_EQ(desk.desktop.z_order(), (std::vector<WindowHandle>{900, 3, 1, 2}));
}

TEST(InitUiAutomation, ClientOrNoneWithTheReasonLogged) {
    struct Case {
        std::optional<platform::AutomationUnavailable> failure;
        bool client;
        std::string_view line;
    };
    // The flag tells an unsupported platform, which gets a fixed message, from a failed creation,
    // whose error text is added to the line.
    const Case cases[] = {
        {std::nullopt, true, "win32_init_ui_automation: CUIAutomation ready"},
        {platform::AutomationUnavailable{false, "class not registered"}, false,
         "win32_init_ui_automation: CoCreateInstance failed error=class not registered"},
        {platform::AutomationUnavailable{true, ""}, false,
         "UI Automation is not available on this platform"},
    };
    for (const Case& c : cases) {
        // A capture for each row keeps a line logged by an earlier row from satisfying the check.
        log::ScopedCapture capture;
        SimUiAutomation uia;
        if (c.failure) uia.fail_connect(*c.failure);
        EXPECT_EQ(init_ui_automation(uia) != nullptr, c.client) << c.line;
        EXPECT_TRUE(capture.contains(c.line)) << c.line;
    }
}

}  // namespace
}  // namespace tovrel::desktop_context
