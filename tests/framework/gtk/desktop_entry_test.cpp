// Desktop entries as the desktop reads them: quoting of Exec arguments, the general escapes,
// the enabled rule of launch at login, and registration that leaves a current entry alone.

#include <gtest/gtest.h>

#include "framework/gtk/desktop_entry.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::framework::gtk {
namespace {

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscapedByTheRules) {
    struct Case {
        std::vector<std::string> argv;
        std::string exec;
    };
    const std::vector<Case> cases{
        {{"/usr/bin/tovrel"}, "/usr/bin/tovrel"},
        {{"/opt/My App/tovrel", "%u"}, R"("/opt/My App/tovrel" %u)"},
        {{"/bin/t", "--name=a\"b"}, R"(/bin/t "--name=a\\"b")"},
        {{"/bin/t", "back\\slash"}, R"(/bin/t "back\\\\slash")"},
        {{"/bin/t", "$HOME", "`x`"}, R"(/bin/t "\\$HOME" "\\`x\\`")"},
        {{"/bin/t", "100%"}, "/bin/t 100%%"},
        {{"/bin/t", ""}, R"(/bin/t "")"},
        {{"/bin/t", "line\nbreak"}, "/bin/t \"line\\nbreak\""},
    };
    for (const auto& [argv, exec] : cases) EXPECT_EQ(exec_value(argv), exec) << argv.back();
}

TEST(DesktopEntry, TheLinkEntryNamesTheSchemesAndStaysOutOfMenus) {
    const std::string text =
        desktop_entry_text({"Tovrel\tDesktop", {"/bin/t", "%u"}, {"tovrel", "other"}, true});
    EXPECT_EQ(text,
              "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Tovrel\\tDesktop\n"
              "Exec=/bin/t %u\nTerminal=false\nNoDisplay=true\n"
              "MimeType=x-scheme-handler/tovrel;x-scheme-handler/other;\n");
}

TEST(DesktopEntry, LaunchAtLoginIsOnWhenTheEntryIsPresentAndNotHidden) {
    testing::TempDir dir;
    const auto path = dir / "autostart" / "a.desktop";
    EXPECT_FALSE(autostart_enabled(path));
    ASSERT_TRUE(write_desktop_entry(path, {"A", {"/bin/a"}, {}, false}));
    EXPECT_TRUE(autostart_enabled(path));
    testing::write_file(path, testing::read_file(path) + "Hidden=true\n");
    EXPECT_FALSE(autostart_enabled(path));
    // Only the main group counts.
    testing::write_file(path, "[Desktop Entry]\nName=A\n[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(autostart_enabled(path));
}

TEST(DesktopEntry, ACurrentLinkEntryIsLeftAloneAndAFailedRegistrationLeavesNone) {
    testing::TempDir dir;
    const auto path = dir / "applications" / "a.desktop";
    const DesktopEntry entry{"A", {"/bin/a", "%u"}, {"tovrel"}, true};
    ASSERT_TRUE(write_desktop_entry(path, entry));
    const auto written = std::filesystem::last_write_time(path);
    // Identical: nothing runs, so not even a missing xdg-mime matters.
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    EXPECT_TRUE(register_scheme_handler(path, entry));
    EXPECT_EQ(std::filesystem::last_write_time(path), written);
    // Different: rewritten, and without xdg-mime the registration fails and leaves no entry.
    auto changed = entry;
    changed.exec = {"/bin/b", "%u"};
    auto result = register_scheme_handler(path, changed);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "xdg-mime is not installed");
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tovrel::framework::gtk
