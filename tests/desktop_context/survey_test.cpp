/*
 * Puts one simulated window for each sorting rule on a single desktop, surveys it once and looks
 * every handle up in the three resulting lists. The expected placement stands beside each window,
 * so a rule and its result are read together. A second test follows the application windows one
 * step further, into records with a process name, an application name and a title, and checks the
 * file stem helper directly. Both tests pass the same process id as the program's own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_context/desktop_context.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace tovrel::desktop_context {
namespace {

using platform::sim::SimDesktop;
using platform::sim::SimWindow;

constexpr std::uint32_t kProgramPid = 4242;

// The baseline passes every sorting rule: it has a title, a foreign process and a roomy rectangle.
// A case that changes one property therefore shows the effect of that property alone.
SimWindow app(WindowHandle h, std::string title = "Doc", std::uint32_t pid = 100) {
    SimWindow w;
    w.handle = h;
    w.title = std::move(title);
    w.pid = pid;
    w.rect = {10, 10, 400, 300};
    return w;
}

// Where each window lands: candidate (and eligible), application window (minimised or not),
// task bar.
struct Placement {
    // A default Placement means the window is in none of the lists, which is what the cases with
    // empty braces expect.
    bool candidate = false;
    bool eligible = false;
    // Three outcomes in one value: nullopt is not listed, false is listed and open, true is listed
    // and minimised.
    std::optional<bool> app_window;  // its minimised flag, when listed
    bool taskbar = false;
};

Placement place(const WindowSurvey& s, WindowHandle h) {
    Placement p;
    auto c = std::ranges::find(s.candidates, h, &CandidateWindow::hwnd);
    p.candidate = c != s.candidates.end();
    // The candidate test must come first, because for a missing handle c is the end iterator and
    // must not be dereferenced.
    p.eligible = p.candidate && is_eligible(*c, kProgramPid);
    auto a = std::ranges::find(s.app_windows, h, &AppWindowRef::hwnd);
    if (a != s.app_windows.end()) p.app_window = a->minimized;
    p.taskbar = std::ranges::find(s.taskbars, h, &TaskbarRect::hwnd) != s.taskbars.end();
    return p;
}

TEST(WindowSurvey, SortsEachWindowIntoItsLists) {
    struct Case {
        std::string_view what;
        SimWindow window;
        Placement want;
    };
    // Works on a copy and returns it, so a changed window can be written inside the array
    // initialiser.
    auto with = [](SimWindow w, auto change) {
        change(w);
        return w;
    };
    const Case cases[] = {
        {"plain application", app(1), {true, true, false, false}},
        {"secondary taskbar at 1.5x, 24 px",
         with(app(2),
              [](SimWindow& w) {
                  w.class_name = "Shell_SecondaryTrayWnd";
                  // At scale 1.5 the least height is 16 x 1.5 = 24, so 24 still counts as a task
                  // bar. The 23 of the next case falls one short, and that window is then dropped
                  // from every list instead of becoming a candidate.
                  w.rect = {0, 1000, 1920, 24};
              }),
         {false, false, std::nullopt, true}},
        {"taskbar thinner than round(16 x 1.5)",
         with(app(3),
              [](SimWindow& w) {
                  w.class_name = "Shell_TrayWnd";
                  w.rect = {0, 1000, 1920, 23};
              }),
         {}},
        {"shell class", with(app(4), [](SimWindow& w) { w.class_name = "WorkerW"; }), {}},
        {"tool window and app window",
         with(app(5),
              [](SimWindow& w) {
                  // The app window flag outweighs the tool window flag. With the tool flag alone,
                  // as in the next case, the window stays a candidate but is neither eligible nor
                  // listed as an application.
                  w.tool_window = true;
                  w.app_window = true;
              }),
         {true, true, false, false}},
        {"tool window",
         with(app(6), [](SimWindow& w) { w.tool_window = true; }),
         {true, false, std::nullopt, false}},
        {"no-activate",
         with(app(7), [](SimWindow& w) { w.no_activate = true; }),
         {true, false, std::nullopt, false}},
        {"alpha 0 without the alpha flag",
         with(app(8),
              [](SimWindow& w) {
                  // Alpha counts only when alpha_flag is set as well, so this window is treated as
                  // opaque; the next case adds the flag and vanishes from all lists.
                  w.layered = true;
                  w.alpha = 0;
              }),
         {true, true, false, false}},
        {"alpha 0 with the alpha flag",
         with(app(9),
              [](SimWindow& w) {
                  w.layered = true;
                  w.alpha_flag = true;
                  w.alpha = 0;
              }),
         {}},
        {"minimised",
         with(app(10), [](SimWindow& w) { w.minimized = true; }),
         {false, false, true, false}},
        {"cloaked",
         with(app(11), [](SimWindow& w) { w.cloaked = true; }),
         {true, false, std::nullopt, false}},
        {"cloaked and minimised",
         with(app(12),
              [](SimWindow& w) {
                  // Minimised is decided before cloaked: a cloaked window alone is not listed as
                  // an application, but once minimised it is, and it stops being a candidate.
                  w.cloaked = true;
                  w.minimized = true;
              }),
         {false, false, true, false}},
        {"empty title", app(13, ""), {true, false, std::nullopt, false}},
        {"own process", app(14, "Doc", kProgramPid), {}},
        {"process 0", app(15, "Doc", 0), {}},
        {"79 px wide",
         with(app(16), [](SimWindow& w) { w.rect.width = 79; }),
         {true, false, false, false}},
        {"invisible", with(app(17), [](SimWindow& w) { w.visible = false; }), {}},
        {"unreadable rectangle",
         with(app(18), [](SimWindow& w) { w.rect_readable = false; }),
         {true, false, false, false}},
    };
    SimDesktop desktop;
    for (const Case& c : cases) desktop.add_window(c.window);
    // All windows are surveyed together, so the stacking order can be checked as well. Handles 1
    // and 18, the first and last added, are both candidates and so must stand at the two ends of
    // the list.
    const WindowSurvey survey = survey_windows(desktop, 1.5, kProgramPid);
    for (const Case& c : cases) {
        const Placement got = place(survey, c.window.handle);
        EXPECT_EQ(got.candidate, c.want.candidate) << c.what;
        EXPECT_EQ(got.eligible, c.want.eligible) << c.what;
        EXPECT_EQ(got.app_window, c.want.app_window) << c.what;
        EXPECT_EQ(got.taskbar, c.want.taskbar) << c.what;
    }
    // Topmost first: the last window added is on top.
    ASSERT_GE(survey.candidates.size(), 2u);
    EXPECT_EQ(survey.candidates.front().hwnd, 18u);
    EXPECT_EQ(survey.candidates.back().hwnd, 1u);
}

TEST(WindowSurvey, ExecutableStemsAndRecords) {
    SimDesktop desktop;
    // The title is padded with blanks on purpose; its record below must hold it trimmed.
    desktop.add_window(app(1, "  Budget.ods - LibreOffice Calc ", 10));
    desktop.add_window(app(2, "Settings", 20));
    desktop.add_window(app(3, "Untitled", 30));
    desktop.set_image_path(10, "/usr/lib/libreoffice/program/soffice.bin");
    desktop.set_image_path(20, "/opt/frame/ApplicationFrameHost.exe");
    // 30 has no readable executable.
    const auto survey = survey_windows(desktop, 1.0, kProgramPid);
    // Records keep the survey's topmost-first order, so the window added last, handle 3, is
    // records[0] and handle 1 is records[2].
    const auto records = candidate_window_records(desktop, survey.app_windows);
    ASSERT_EQ(records.size(), 3u);
    // Without a readable executable the process stays empty and the window is still recorded, with
    // its title as the application name. The frame host below also shows its title there, though
    // its process is known.
    EXPECT_EQ(records[0].process, "");
    EXPECT_EQ(records[0].app, "Untitled");
    EXPECT_EQ(records[1].process, "ApplicationFrameHost");
    EXPECT_EQ(records[1].app, "Settings");
    EXPECT_EQ(records[2].process, "soffice");
    EXPECT_EQ(records[2].app, "LibreOffice");
    EXPECT_EQ(records[2].title, "Budget.ods - LibreOffice Calc");

    // Only the last extension goes, a name without a dot is returned whole, and a leading dot does
    // not start an extension.
    EXPECT_EQ(file_stem("/a/b/archive.tar.gz"), "archive.tar");
    EXPECT_EQ(file_stem("gnome-terminal-"), "gnome-terminal-");
    EXPECT_EQ(file_stem("/usr/bin/.hidden"), ".hidden");
}

}  // namespace
}  // namespace tovrel::desktop_context
