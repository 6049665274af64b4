/*
 * A table of window properties is run through `classify_window`, and the role and flags it writes
 * into a `TopLevelWindow` are compared with the wanted ones. The facts are filled in by hand, so
 * the rules are tested without a window manager or display. Each row states only what departs from
 * the defaults.
 */
#include <gtest/gtest.h>

#include "platform/linux/x11_window_class.hpp"

namespace tovrel::platform::linux_os {
namespace {

TEST(ClassifyWindow, RolesAndStatesFromTheWindowsProperties) {
    using enum WindowType;
    // The defaults describe an ordinary visible window with no title, so `{}` asks for exactly
    // that and any flag set by mistake fails the row.
    struct Want {
        WindowRole role = WindowRole::Ordinary;
        bool tool_like = false, minimized = false, cloaked = false, transparent = false,
             titled = false, visible = true;
    };
    struct Case {
        const char* name;
        WindowFacts facts;
        Want want;
        // The current workspace is 0 unless a row says otherwise; `nullopt` stands for one that is
        // not known, and then no window counts as cloaked.
        std::optional<std::uint32_t> current = 0;
    };
    // The first four numbers are the widths, all zero here; 1079 is only the end of the left
    // edge's span. A test for any non-zero entry would wrongly make this dock a task bar.
    const std::vector<std::uint32_t> no_widths = {0, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0};
    // A window that is not viewable still counts as visible when it is minimised or on another
    // workspace. With workspace 0 current, `desktop = 2` gives cloaked and visible, while
    // 0xFFFFFFFF, meaning every workspace, gives neither because nothing else explains why it is
    // unmapped. In `wm_state`, 3 is iconic and 0 withdrawn.
    const Case cases[] = {
        {"a plain application window", {.named = true, .viewable = true}, {.titled = true}},
        {"a dock with a strut is a task bar",
         {.types = {Dock}, .strut = {0, 0, 0, 40}, .viewable = true},
         {.role = WindowRole::Taskbar}},
        {"a dock with a partial strut is a task bar",
         {.types = {Dock},
          .strut_partial = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919},
          .viewable = true},
         {.role = WindowRole::Taskbar}},
        {"a dock whose partial strut has only spans reserves nothing",
         {.types = {Dock}, .strut_partial = no_widths, .viewable = true},
         {.role = WindowRole::Shell}},
        {"a dock with a short strut list",
         {.types = {Dock}, .strut_partial = {0, 0}, .viewable = true},
         {.role = WindowRole::Shell}},
        {"the desktop belongs to the shell",
         {.types = {Desktop}, .viewable = true},
         {.role = WindowRole::Shell}},
        {"so does a notification",
         {.types = {Notification}, .viewable = true},
         {.role = WindowRole::Shell}},
        {"and a pop-up menu",
         {.types = {PopupMenu}, .viewable = true},
         {.role = WindowRole::Shell}},
        {"a strut makes no task bar of a window that is no dock",
         {.types = {Utility}, .strut = {0, 0, 0, 40}, .viewable = true},
         {.tool_like = true}},
        {"a splash is tool-like", {.types = {Splash}, .viewable = true}, {.tool_like = true}},
        {"so is a window kept off the task bar",
         {.skip_taskbar = true, .viewable = true},
         {.tool_like = true}},
        {"iconic and unmapped: minimised, still visible", {.wm_state = 3}, {.minimized = true}},
        {"hidden: minimised", {.hidden = true, .viewable = true}, {.minimized = true}},
        {"withdrawn: not visible", {.wm_state = 0}, {.visible = false}},
        {"on another workspace: cloaked and visible", {.desktop = 2}, {.cloaked = true}},
        {"on every workspace: not cloaked", {.desktop = 0xFFFFFFFF}, {.visible = false}},
        {"on this workspace", {.desktop = 2, .viewable = true}, {}, 2},
        {"no workspace known: not cloaked", {.desktop = 2, .viewable = true}, {}, std::nullopt},
        {"opacity 0 is transparent", {.opacity = 0, .viewable = true}, {.transparent = true}},
        {"any other opacity is not", {.opacity = 1, .viewable = true}, {}},
    };
    for (const auto& c : cases) {
        // A fresh window for each row keeps flags set by one case from leaking into the next.
        TopLevelWindow w;
        classify_window(c.facts, c.current, w);
        // These are `EXPECT` checks, so one run shows every flag that is wrong for a row, not just
        // the first.
        EXPECT_EQ(w.role, c.want.role) << c.name;
        EXPECT_EQ(w.tool_like, c.want.tool_like) << c.name;
        EXPECT_EQ(w.minimized, c.want.minimized) << c.name;
        EXPECT_EQ(w.cloaked, c.want.cloaked) << c.name;
        EXPECT_EQ(w.transparent, c.want.transparent) << c.name;
        EXPECT_EQ(w.titled, c.want.titled) << c.name;
        EXPECT_EQ(w.visible, c.want.visible) << c.name;
    }
}

}  // namespace
}  // namespace tovrel::platform::linux_os
