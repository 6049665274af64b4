// What the URL API does not show but the policies read: host kinds and values, ports, origin
// comparison, error sentences and byte input. Component-by-component agreement with a browser
// engine is the differential test's job (url_differential_itest.cpp).
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace tovrel::url {
namespace {

using Kind = Host::Kind;

// The defaults let a row name only the value its kind carries. Every field is still compared, so a
// domain must also leave the addresses at zero, and an address must leave the name empty.
TEST(UrlHost, KindsAndValues) {
    struct Case {
        std::string_view input;
        Kind kind;
        std::string_view name = {};
        std::uint32_t ipv4 = 0;
        std::array<std::uint16_t, 8> ipv6 = {};
    };
    // In "0x7f.1" the last part fills all the bytes that remain, giving 0x7F000000 + 1 =
    // 0x7F000001. "%2e" is decoded before the host is read, and the trailing dot stays in a domain
    // name but is dropped after an IPv4 address. HUB keeps its capitals because tovrel is not one
    // of the special schemes, so its host is opaque.
    const Case table[] = {
        {"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/", Kind::Domain,
         "localhost"},
        {"http://LOCALHOST%2e/", Kind::Domain, "localhost."},
        {"http://M\u00fcnchen.example/", Kind::Domain, "xn--mnchen-3ya.example"},
        {"http://2130706433/", Kind::Ipv4, {}, 0x7F000001},
        {"http://0x7f.1/", Kind::Ipv4, {}, 0x7F000001},
        {"http://\uff11\uff12\uff17\u3002\uff10\u3002\uff10\u3002\uff11/",
         Kind::Ipv4,
         {},
         0x7F000001},
        {"http://0.0.0.0./", Kind::Ipv4, {}, 0},
        {"http://[::ffff:127.0.0.1]/", Kind::Ipv6, {}, 0, {0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}},
        {"http://[1::]/", Kind::Ipv6, {}, 0, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"tovrel://HUB/install/x", Kind::Opaque, "HUB"},
        {"tovrel:///install", Kind::Empty},
        {"file:///etc/hosts", Kind::Empty},
        {"file://localhost/etc/hosts", Kind::Empty},
    };
    for (const auto& c : table) {
        const auto url = parse(c.input);
        // Both assertions guard the dereferences that follow; the second one also separates a host
        // that is empty from one that is absent.
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        ASSERT_TRUE(url->parsed_host()) << c.input;
        const Host& host = *url->parsed_host();
        EXPECT_EQ(host.kind, c.kind) << c.input;
        EXPECT_EQ(host.name, c.name) << c.input;
        EXPECT_EQ(host.ipv4, c.ipv4) << c.input;
        EXPECT_EQ(host.ipv6, c.ipv6) << c.input;
    }
    for (const auto input : {"mailto:a@b.example", "data:,x", "about:blank", "sc:/p"}) {
        EXPECT_FALSE(parse(input)->parsed_host()) << input;
    }
}

// The second argument selects the rules. By default "Ex%41mple" is percent-decoded to "ExAmple"
// and lower-cased; with false it is kept as an opaque host, escape and capitals included. A space
// is refused under either.
TEST(UrlHost, ParsesOnItsOwn) {
    EXPECT_EQ(parse_host("127.1")->serialize(), "127.0.0.1");
    EXPECT_EQ(parse_host("[0:0::1]")->serialize(), "[::1]");
    EXPECT_EQ(parse_host("Ex%41mple")->serialize(), "example");
    EXPECT_EQ(parse_host("Ex%41mple", false)->serialize(), "Ex%41mple");
    EXPECT_FALSE(parse_host(""));
    EXPECT_FALSE(parse_host("a b"));
    EXPECT_FALSE(parse_host("a b", false));
}

TEST(UrlPort, ExplicitAndEffective) {
    struct Case {
        std::string_view input;
        std::optional<std::uint16_t> explicit_port, effective_port;
    };
    // A port equal to the scheme's default is dropped in parsing, so ":80" and ":0080" on http
    // look the same as no port. On https 80 is kept, and tovrel has no default, so its effective
    // port can be absent. Port 0 is a real value and must not be confused with nullopt.
    const Case table[] = {
        {"http://h/", std::nullopt, 80},
        {"http://h:80/", std::nullopt, 80},
        {"http://h:0080/", std::nullopt, 80},
        {"https://h:80/", 80, 80},
        {"wss://h/", std::nullopt, 443},
        {"http://h:3847/", 3847, 3847},
        {"http://h:0/", 0, 0},
        {"tovrel://h/", std::nullopt, std::nullopt},
        {"tovrel://h:80/", 80, 80},
        {"file:///x", std::nullopt, std::nullopt},
    };
    for (const auto& c : table) {
        const auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->explicit_port(), c.explicit_port) << c.input;
        EXPECT_EQ(url->effective_port(), c.effective_port) << c.input;
    }
}

TEST(UrlOrigin, SameOriginOnlyForEqualTuples) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    // Scheme, host and port must all be equal; path, query and credentials play no part. A blob
    // URL takes the origin of the http URL inside it, but one holding an ftp URL gets an opaque
    // origin.
    const Case table[] = {
        {"http://127.0.0.1:3847/sidepanel.html", "http://127.0.0.1:3847/?x#y", true},
        {"http://127.0.0.1:3847/", "http://2130706433:3847/", true},
        {"http://u:p@127.0.0.1/", "http://127.0.0.1:80/", true},
        {"blob:http://127.0.0.1:3847/id", "http://127.0.0.1:3847/", true},
        {"http://127.0.0.1:3847/", "http://localhost:3847/", false},
        {"http://127.0.0.1:3847/", "https://127.0.0.1:3847/", false},
        {"http://127.0.0.1:3847/", "http://127.0.0.1:3848/", false},
        {"http://127.0.0.1/", "ws://127.0.0.1/", false},
        // Opaque origins: each stands for a fresh one.
        {"about:blank", "about:blank", false},
        {"file:///a", "file:///a", false},
        {"tovrel://localhost/", "tovrel://localhost/", false},
        {"blob:ftp://h/x", "ftp://h/", false},
    };
    for (const auto& c : table) {
        const auto a = parse(c.a), b = parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " / " << c.b;
        // For opaque origins the answer is false even when both texts are identical, so equal
        // strings must not be taken as a shortcut to true.
        EXPECT_EQ(a->origin().same_origin(b->origin()), c.same) << c.a << " / " << c.b;
    }
    // The default port is left out of the serialized origin. An opaque origin serializes as
    // "null", so comparing serialized text would make two unrelated ones look equal.
    EXPECT_EQ(parse("blob:https://h:443/x")->origin().serialize(), "https://h");
    EXPECT_EQ(parse("data:,x")->origin().serialize(), "null");
}

TEST(UrlParse, FailuresNameTheirCause) {
    struct Case {
        std::string_view input, error;
    };
    const Case table[] = {
        {"/sidepanel.html", "relative URL without a base"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address: out of range"},
        {"http://1.2.3.4.5/", "invalid IPv4 address: more than four parts"},
        {"http://256.1/", "invalid IPv4 address: a part exceeds 255"},
        {"http://0x1g.1/", "invalid IPv4 address: a part is not a number"},
        {"http://xn--a/", "invalid international domain name"},
        {"http://a%3Cb/", "invalid domain character"},
        {"http:///", "empty host"},
        {"http://u@/", "credentials without a host"},
        {"tovrel://a b/", "invalid host character"},
    };
    for (const auto& c : table) {
        const auto url = parse(c.input);
        ASSERT_FALSE(url) << c.input;
        // The whole sentence is compared, so rewording an error in the parser means changing its
        // row here.
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

TEST(UrlParse, IllFormedUtf8IsReadAsReplacementCharacters) {
    // FF and C3 each become one U+FFFD, as "?" cannot continue C3. The surrogate ED A0 80 becomes
    // three, one per byte, and the cut-off E2 82 becomes a single one. Each is then
    // percent-encoded as %EF%BF%BD.
    const auto url = parse("http://h/a\xff\xc3?\xed\xa0\x80#\xe2\x82");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->pathname(), "/a%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(url->search(), "?%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(url->hash(), "#%EF%BF%BD");
    // In a host the replacement character is not allowed, so the same bytes fail the parse,
    // whether raw or percent-encoded.
    EXPECT_FALSE(parse("http://a\xff/"));
    EXPECT_FALSE(parse("http://a%ff/"));
}

TEST(UrlParse, AbsentAndEmptyQueryAndFragmentDiffer) {
    const auto bare = parse("http://h/p");
    const auto empty = parse("http://h/p?#");
    ASSERT_TRUE(bare && empty);
    EXPECT_FALSE(bare->query());
    EXPECT_FALSE(bare->fragment());
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    // search() is empty for an empty query too, so only query() tells it from an absent one.
    // href() keeps the bare "?#", which lets the difference survive writing and reading back.
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->href(), "http://h/p?#");
}

}  // namespace
}  // namespace tovrel::url
