/*
 * Tables of input and expected result fix how a process name and window title become an
 * application name, which part of a title is its tail, and what counts as a browser. The functions
 * take only strings, so no desktop is set up and rows are independent. A failing row prints its
 * inputs.
 */
#include <gtest/gtest.h>

#include "desktop_context/desktop_context.hpp"

namespace tovrel::desktop_context {
namespace {

TEST(ClassifyApp, NamesApplicationsByExecutableFamilyOrTitle) {
    struct Case {
        std::string_view process, title;
        std::optional<std::string> want;
    };
    // Names are trimmed and matched without case. A family name must end at a word boundary:
    // "quillmere-beta" is Quillmere, "quillmerex" stays as it is. ApplicationFrameHost only hosts
    // other programs, so the title's tail names the application.
    const Case cases[] = {
        {" CHROME ", "", "Google Chrome"},
        {"Notepad++", "x", "Notepad++"},
        {"quillmere-beta", "", "Quillmere"},
        {"quillmerex", "", "quillmerex"},
        {"TABVENNA", "", "Tabvenna"},
        {"", "Inbox", "Inbox"},
        {"  ", " ", std::nullopt},
        {"ApplicationFrameHost", "Settings", "Settings"},
        {"applicationframehost", "Photos - IMG_7.jpg", "IMG_7.jpg"},
        {"ApplicationFrameHost", "", std::nullopt},
        {"soffice.bin", "", "LibreOffice"},
        {"gnome-terminal-", "", "Terminal"},
        {"gnome-terminal-server", "", "Terminal"},
        {"xmessage", "hello", "xmessage"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_app(c.process, c.title), c.want) << c.process << " / " << c.title;
    }
}

TEST(TitleTailSegment, TriesEmDashThenHyphenThenEnDash) {
    struct Case {
        std::string_view title;
        std::optional<std::string> want;
    };
    // The em dash is tried first, so "b - c" survives whole. An empty tail does not count: "Report
    // - " comes back merely trimmed.
    const Case cases[] = {
        {"a - b \u2014 c", "c"},   {"a \u2014 b - c", "b - c"},          {"a \u2013 b", "b"},
        {"Report - ", "Report -"}, {"Mail \u2013 Inbox - Work", "Work"}, {"  plain  ", "plain"},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(title_tail_segment(c.title), c.want) << c.title;
}

TEST(IsBrowserApp, ExecutableTableOrWholeWordFragments) {
    struct Case {
        std::string_view process, app;
        bool want;
    };
    // "Arcade", "Hedge" and "Operations" contain browser names inside longer words and must not
    // match; a hyphen does end a word, as in "chrome-remote".
    const Case cases[] = {
        {"firefox-esr", "", true},
        {" Google-Chrome-Stable ", "", true},
        {"whatever", "Microsoft Edge", true},
        {"whatever", "Opera GX", true},
        {"whatever", "Arcade Safari", true},
        {"whatever", "Arc", true},
        {"whatever", "Arcade", false},
        {"whatever", "Zen Browser", true},
        {"whatever", "Knowledge Base", false},
        {"whatever", "Hedge", false},
        {"whatever", "Operations", false},
        {"whatever", "chrome-remote", true},
        {"xmessage", "xmessage", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_browser_app(c.process, c.app), c.want) << c.process << " / " << c.app;
    }
}

}  // namespace
}  // namespace tovrel::desktop_context
