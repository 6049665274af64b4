/*
 * Builds the application on the simulated backend, asks its handle for "/index.html" and checks
 * the returned text by substring search and regular expression; no script runs and nothing is
 * rendered. Each test fetches the page anew through one helper, so they share no state and can run
 * in any order. Because the checks are textual, even a change of spacing or quoting in the page
 * can fail them.
 */
#include <gtest/gtest.h>

#include <regex>

#include "framework/sim/sim_backend.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {
namespace {

// The page as the framework serves it from the compiled asset set.
std::string served_boot_page() {
    // build() is called on an rvalue, so the builder is used up here and cannot build a second
    // application.
    framework::Builder builder(std::make_unique<framework::sim::SimBackend>());
    auto app = std::move(builder).build(generated_context(compiled_assets()).framework);
    EXPECT_TRUE(app) << app.error();
    auto page = app->handle().asset("/index.html");
    // These are EXPECT and not ASSERT because ASSERT returns without a value, which a function
    // returning a string cannot do. A missing asset then yields an empty page, on which every
    // count of 1 fails.
    EXPECT_TRUE(page);
    return page.value_or("");
}

// Moves on by one character after a match, so overlapping matches count too: "...." holds "..."
// twice.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(BootPage, IsServedDecompressedWithItsExactTexts) {
    const std::string page = served_boot_page();
    // Stored compressed: the stored bytes are not the page.
    EXPECT_LT(config::boot_page_compressed().size(), page.size());

    for (const char* exact : {
             "<html lang=\"en\">",
             "<meta charset=\"UTF-8\" />",
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
             "<title>Tovrel</title>",
             "<main role=\"status\" aria-live=\"polite\">",
             "<div class=\"logo\" aria-hidden=\"true\">",
             "<h1>Starting Tovrel\u2026</h1>",
             "<p>Your workspace will appear here when it's ready.</p>",
             "<p id=\"slow-start\" hidden>This is taking longer than usual. Tovrel is still "
             "starting, and this window will switch over on its own.</p>",
             "font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", system-ui, sans-serif;",
             "color-scheme: light dark;",
         }) {
        EXPECT_EQ(count(page, exact), 1u) << exact;
    }
    // The four children of the status region, in order.
    const auto logo = page.find("class=\"logo\"");
    const auto heading = page.find("<h1>");
    const auto ready = page.find("<p>Your workspace");
    const auto slow = page.find("<p id=\"slow-start\"");
    // npos is the largest size_t, so a missing logo, heading or ready text breaks this chain; the
    // slow-start paragraph's presence is settled by the loop above.
    EXPECT_TRUE(logo < heading && heading < ready && ready < slow);
    EXPECT_EQ(count(page, "\u2026"), 1u);
    EXPECT_EQ(count(page, "..."), 0u);
}

TEST(BootPage, OneTimerShowsTheSlowStartNoticeAfterTwentySeconds) {
    const std::string page = served_boot_page();
    EXPECT_EQ(count(page, "<script>"), 1u);
    // Equal counts with and without the closing bracket mean the one script tag has no attributes,
    // so its code is inline.
    EXPECT_EQ(count(page, "<script"), 1u);
    EXPECT_EQ(count(page, "const SLOW_START_MS = 20000;"), 1u);
    EXPECT_EQ(count(page, "setTimeout("), 1u);
    EXPECT_EQ(count(page, "setInterval("), 0u);
    EXPECT_EQ(count(page, "}, SLOW_START_MS);"), 1u);
    EXPECT_EQ(count(page, "document.getElementById(\"slow-start\").hidden = false;"), 1u);
}

TEST(BootPage, SchemesAndMotion) {
    const std::string page = served_boot_page();
    std::smatch dark;
    // The group runs from the block's opening brace to the first closing brace, so the dark values
    // must all stand in the first rule of that block.
    ASSERT_TRUE(std::regex_search(
        page, dark, std::regex(R"(@media \(prefers-color-scheme: dark\) \{([^}]*\}))")));
    for (const char* value : {"--page: #0b0f17;", "--text: #f1f5f9;", "--muted: #94a3b8;",
                              "rgba(56, 189, 248, 0.34)"}) {
        EXPECT_NE(dark[1].str().find(value), std::string::npos) << value;
    }
    for (const char* light : {"--page: #f8fafc;", "--text: #0f172a;", "--muted: #475569;",
                              "0 8px 20px rgba(14, 165, 233, 0.24)"}) {
        EXPECT_NE(page.find(light), std::string::npos) << light;
    }
    // A few breaths, then still: a page that may show for long must not paint every frame.
    EXPECT_NE(page.find("animation: breathe 2.2s ease-in-out 3;"), std::string::npos);
    EXPECT_EQ(page.find("infinite"), std::string::npos);
    // Matches only if .logo is the first rule in the block and "animation: none;" its first
    // declaration.
    EXPECT_TRUE(std::regex_search(
        page,
        std::regex(
            R"(@media \(prefers-reduced-motion: reduce\) \{\s*\.logo \{\s*animation: none;)")));
}

TEST(BootPage, NeedsNothingFromTheNetwork) {
    const std::string page = served_boot_page();
    for (const char* fetching :
         {"fetch(", "XMLHttpRequest", "WebSocket", "EventSource", "import(", "@import", "<link",
          "<img", "<iframe", " src=", "url(http", "url(//", "sendBeacon", "__TOVREL__"}) {
        EXPECT_EQ(page.find(fetching), std::string::npos) << fetching;
    }
    // The only absolute URL is the SVG namespace, which is a name and never loaded.
    std::regex absolute(R"(https?://[^"'\s)]+)");
    // A match ends at a quote, white space or closing parenthesis, which leaves the bare URL for
    // an exact comparison.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), absolute);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(it->str(), "http://www.w3.org/2000/svg");
    }
}

}  // namespace
}  // namespace tovrel::lib
