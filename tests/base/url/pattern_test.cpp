// URL patterns and label globs of the command access table.
#include <gtest/gtest.h>

#include "base/url.hpp"

namespace tovrel::url {
namespace {

// Each row parses both sides and compares the results, so a URL may be spelt in any way that
// parses to the same components. A port of "*" takes an explicit port as well as none, and a
// pattern without a path, query or fragment accepts whatever the URL has there.
TEST(UrlPattern, MatchesParsedComponents) {
    struct Case {
        std::string_view pattern, url;
        bool matches;
    };
    const Case table[] = {
        {"http://127.0.0.1:*", "http://127.0.0.1:3847/sidepanel.html", true},
        {"http://127.0.0.1:*", "http://127.0.0.1/", true},
        {"http://127.0.0.1:*", "http://127.0.0.1:3847/a/b?x=1#top", true},
        {"http://127.0.0.1:*", "http://user:pw@127.0.0.1:3847/", true},
        {"http://127.0.0.1:*", "HTTP://0x7f.1:3847/", true},
        {"http://127.0.0.1:*", "http://2130706433:1/", true},
        {"http://127.0.0.1:*", "https://127.0.0.1:3847/", false},
        {"http://127.0.0.1:*", "ws://127.0.0.1:3847/", false},
        {"http://127.0.0.1:*", "http://127.0.0.2:3847/", false},
        {"http://127.0.0.1:*", "http://127.0.0.1:80@evil.example/", false},
        {"http://127.0.0.1:*", "http://127.0.0.1.evil.example/", false},
        {"http://127.0.0.1:*", "http://[::ffff:127.0.0.1]:3847/", false},
        {"http://127.0.0.1:*", "http://evil.example/http://127.0.0.1:3847/", false},
        {"http://127.0.0.1:*", "blob:http://127.0.0.1:3847/id", false},
        {"http://localhost:*", "http://localhost:5173/", true},
        {"http://localhost:*", "http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:1/",
         true},
        {"http://localhost:*", "http://LOCALHOST/", true},
        {"http://localhost:*", "http://localhost./", false},
        {"http://localhost:*", "http://app.localhost/", false},
        {"http://localhost:*", "http://localhost.evil.example/", false},
        // Without a port only the default port matches; a literal default port is the same.
        {"https://example.com", "https://example.com:443/x", true},
        {"https://example.com", "https://example.com:8443/", false},
        {"https://EXAMPLE.com:0443/", "https://example.com/", true},
        {"http://h:3847", "http://h:3847/", true},
        {"http://h:3847", "http://h/", false},
        {"*://h:*", "wss://h:1/", true},
        {"*://h:*", "tovrel://h/", true},
        {"http://*:*", "http://anything.example:9/", true},
        // Literal paths, queries and fragments compare in their canonical form.
        {"https://h/docs", "https://h/docs", true},
        {"https://h/docs", "https://h/a/../docs?x", true},
        {"https://h/docs", "https://h/docs/", false},
        {"https://h/a b", "https://h/a%20b", true},
        {"http://h:*/?a=1", "http://h/x?a=1", true},
        {"http://h:*/?a=1", "http://h/x?a=2", false},
        {"http://h:*/#top", "http://h/#top", true},
        {"http://h:*/#top", "http://h/", false},
        {"http://u:*@h:*", "http://u:secret@h/", true},
        {"http://u:*@h:*", "http://v:secret@h/", false},
        {"http://[::1]:*", "http://[0:0::1]:5/", true},
        {"tovrel://HUB", "tovrel://HUB/install/x", true},
        {"tovrel://HUB", "tovrel://hub/install/x", false},
    };
    for (const auto& c : table) {
        const auto pattern = UrlPattern::parse(c.pattern);
        // A pattern that does not parse ends the whole test here, since the lines below
        // dereference the result. error() is streamed only when the assertion fails, which is the
        // only time there is an error to read.
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
        const auto url = parse(c.url);
        ASSERT_TRUE(url) << c.url;
        // An EXPECT rather than an ASSERT, so one wrong row does not hide the results of the rows
        // after it.
        EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
    }
}

// A pattern must be refused outright rather than read as something narrower or wider. "*" may
// stand for a whole port but not for part of one ("8*"), nor for a host label ("*.example.com") or
// the tail of a path or query ("/a*"); 99999 is beyond the largest port, 65535.
TEST(UrlPattern, RefusesWhatItCannotReadExactly) {
    for (const auto text : {"127.0.0.1:*", "http:127.0.0.1", "ht tp://h", "http://", "http://:*",
                            "http://h:99999", "http://h:8*", "http://h:x", "http://*.example.com",
                            "http://h:*/:id", "http://h:*/(a|b)", "http://h:*/a*", "http://h:*/a+",
                            "http://[::1", "http://a b", "http://xn--a/", "http://h:*/?a*"}) {
        const auto pattern = UrlPattern::parse(text);
        EXPECT_FALSE(pattern) << text;
        // EXPECT_FALSE does not leave the loop, so a pattern accepted by mistake would still reach
        // this point, where it has no error to read.
        if (!pattern) {
            // Only the start of the message is pinned: it has to quote the refused pattern, while
            // the wording after it may change freely.
            EXPECT_TRUE(pattern.error().starts_with("invalid URL pattern \"" + std::string(text)))
                << pattern.error();
        }
    }
    // source() gives back the pattern with its wildcard still in place.
    EXPECT_EQ(UrlPattern::parse("http://localhost:*")->source(), "http://localhost:*");
}

// A label has to be used up from its first character to its last, which is why "xsidepanel" and
// "sidepanel2" both fail against "sidepanel". "*" may stand for nothing, and "?" is an ordinary
// character here, so it does not match "a".
TEST(LabelGlob, MatchesTheWholeLabelCaseSensitively) {
    struct Case {
        std::string_view pattern, label;
        bool matches;
    };
    // "*c" against "abcc" needs the star to cover "abc": a matcher that settled for the first "c"
    // would have one left over and wrongly fail. In "aXbYcZ" the final "Z" has nothing to match
    // it, so "a*b*c" is refused.
    const Case table[] = {
        {"sidepanel", "sidepanel", true},
        {"sidepanel", "Sidepanel", false},
        {"sidepanel", "sidepanel2", false},
        {"sidepanel", "xsidepanel", false},
        {"sidepanel", "", false},
        {"", "", true},
        {"*", "", true},
        {"*", "browser_tab_3", true},
        {"**", "x", true},
        {"browser_tab_*", "browser_tab_17", true},
        {"browser_tab_*", "browser_tab_", true},
        {"browser_tab_*", "Browser_tab_1", false},
        {"*_tab_*", "browser_tab_1", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYcZ", false},
        {"*c", "abcc", true},
        {"?", "a", false},
    };
    for (const auto& c : table) {
        // LabelGlob is built straight from the text with no result to check, unlike
        // UrlPattern::parse, so even the empty pattern is usable; it matches only the empty label
        // in this table.
        EXPECT_EQ(LabelGlob(c.pattern).matches(c.label), c.matches)
            << '"' << c.pattern << "\" vs \"" << c.label << '"';
    }
}

}  // namespace
}  // namespace tovrel::url
