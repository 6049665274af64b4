#include "base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

namespace tovrel::text {
namespace {

using namespace std::string_literals;

// U+FFFD in UTF-8.
const std::string R = "\xef\xbf\xbd";

TEST(Utf8, Validation) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case table[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
        {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
        {"\xed\x9f\xbf\xee\x80\x80", true},              // U+D7FF U+E000 around the surrogates
        {"\xc0\xaf", false},                             // overlong '/'
        {"\xe0\x80\xaf", false},                         // overlong
        {"\xf0\x8f\xbf\xbf", false},                     // overlong
        {"\xed\xa0\x80", false},                         // surrogate
        {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xc3", false},                                 // truncated
        {"ok\xe2\x82", false},                           // truncated at the end
        {"\x80", false},                                 // lone continuation
        {"\xff", false},
    };
    for (const auto& c : table) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case table[] = {
        {"", ""},
        {"h\xc3\xa9llo", "h\xc3\xa9llo"},
        // The example of the Unicode standard's "best practice" for U+FFFD substitution.
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xc0\xaf", R + R},          // C0 can never start a character
        {"\xe0\x80\xaf", R + R + R},  // 80 cannot follow E0
        {"\xed\xa0\x80", R + R + R},  // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},
        {"\xf0\x9f\x98", R},  // truncated four-byte character is one U+FFFD
        {"\xf0\x9f\x98x", R + "x"},
        {"\xe2\x82\xe2\x82\xac", R + "\xe2\x82\xac"},  // resynchronises on the next lead byte
        {"\xff\xfe", R + R},
        {"a\0b"s, "a\0b"s},
    };
    for (const auto& c : table) EXPECT_EQ(to_valid_utf8(c.bytes), c.expected) << c.bytes;
}

TEST(Utf16, ConvertsBothWays) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
    const std::u16string units = u"a\u00e9\u20ac\U0001F600";
    EXPECT_EQ(utf8_to_utf16(text), units);
    EXPECT_EQ(utf16_to_utf8(units), text);
    EXPECT_EQ(utf16_to_utf8_strict(units), text);
    EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x98"), u"\uFFFD");

    struct Case {
        std::u16string units;
        std::string expected;
    };
    const Case unpaired[] = {
        {{u'a', char16_t(0xD83D)}, "a" + R},  // high surrogate at the end
        {{char16_t(0xDE00), u'a'}, R + "a"},  // lone low surrogate
        {{char16_t(0xD83D), u'a'}, R + "a"},  // high surrogate, then no low
        {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, R + "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : unpaired) {
        EXPECT_EQ(utf16_to_utf8(c.units), c.expected);
        EXPECT_FALSE(utf16_to_utf8_strict(c.units).has_value());
    }
}

TEST(Utf8, CountsAndCuts) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 1+2+3+4 bytes
    EXPECT_EQ(count_scalars(text), 4u);
    EXPECT_EQ(count_utf16_units(text), 5u);
    EXPECT_EQ(count_scalars(""), 0u);
    // An ill-formed subsequence counts as the one U+FFFD it becomes.
    EXPECT_EQ(count_scalars("\xf0\x9f\x98z\x80"), 3u);
    EXPECT_EQ(count_utf16_units("\xf0\x9f\x98z\x80"), 3u);

    // Byte limit -> prefix length: never inside a character.
    const std::size_t by_bytes[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (std::size_t n = 0; n < std::size(by_bytes); ++n) {
        EXPECT_EQ(truncate_bytes(text, n).size(), by_bytes[n]) << n;
    }
    const std::size_t by_scalars[] = {0, 1, 3, 6, 10, 10};
    for (std::size_t n = 0; n < std::size(by_scalars); ++n) {
        EXPECT_EQ(truncate_scalars(text, n).size(), by_scalars[n]) << n;
    }
    // The emoji takes two units and is never split.
    const std::size_t by_units[] = {0, 1, 3, 6, 6, 10, 10};
    for (std::size_t n = 0; n < std::size(by_units); ++n) {
        EXPECT_EQ(truncate_utf16(text, n).size(), by_units[n]) << n;
    }
    EXPECT_EQ(truncate_scalars("x\xe2\x82y", 2), "x\xe2\x82");
}

TEST(WhiteSpace, MatchesTheUnicodeProperty) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
            << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(WhiteSpace, Trim) {
    const std::string members[] = {
        "\t",           "\n",           "\v",
        "\f",           "\r",           " ",
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80",
    };
    for (const auto& ws : members) {
        EXPECT_EQ(trim(ws + ws + "a b" + ws), "a b") << ws;
        EXPECT_EQ(trim_start(ws + "a" + ws), "a" + ws) << ws;
        EXPECT_EQ(trim_end(ws + "a" + ws), ws + "a") << ws;
        EXPECT_EQ(trim(ws), "") << ws;
    }
    // Zero-width space and the byte-order mark are not white space.
    for (const std::string other : {"\xe2\x80\x8b", "\xef\xbb\xbf", "\x1c"}) {
        EXPECT_EQ(trim(other + "a" + other), other + "a" + other) << other;
    }
    // Ill-formed bytes stop the trim; a stray continuation byte before a space is no character.
    EXPECT_EQ(trim(" \xc2 a \x80 "), "\xc2 a \x80");
    EXPECT_EQ(trim_end("a\xe2\x80\x80\x80"), "a\xe2\x80\x80\x80");
    EXPECT_EQ(trim(""), "");
}

TEST(LowerCase, AsciiAndFull) {
    EXPECT_EQ(ascii_lowercase("HeLLo \xc3\x80Z"), "hello \xc3\x80z");  // À stays

    struct Case {
        std::string in;
        std::string out;
    };
    const Case table[] = {
        {"HeLLo", "hello"},
        {"\xc3\x80\xc3\x89", "\xc3\xa0\xc3\xa9"},  // ÀÉ -> àé
        {"\xc4\xb0", "i\xcc\x87"},                 // İ -> i + combining dot
        {"\xce\xa3\xce\x91\xce\xa3 \xce\xa3", "\xcf\x83\xce\xb1\xcf\x82 \xcf\x83"},  // final sigma
        {"\xe1\xba\x9e", "\xc3\x9f"},  // capital sharp s
        {"A\xff", "a" + R},
        {"", ""},
    };
    for (const auto& c : table) EXPECT_EQ(to_lowercase(c.in), c.out) << c.in;

    // The process locale does not change the result (Turkish would give dotless ı for I).
    const std::string saved = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    EXPECT_EQ(to_lowercase("I"), "i");
    uloc_setDefault(saved.c_str(), &status);
}

TEST(Floats, Forms) {
    const FloatFormat json;                                // 100.0, never an exponent
    const FloatFormat bare{.whole_with_fraction = false};  // 100
    const FloatFormat debug{.exponent_when_far = true};
    struct Case {
        double value;
        FloatFormat format;
        std::string text;
    };
    const Case table[] = {
        {0.1, json, "0.1"},
        {100, json, "100.0"},
        {100, bare, "100"},
        {-0.0, json, "-0.0"},
        {0.0, bare, "0"},
        {1e21, json, "1000000000000000000000.0"},
        {1e21, bare, "1000000000000000000000"},
        {1e21, debug, "1e21"},
        {1.5e-7, debug, "1.5e-7"},
        {-2.5e300, debug, "-2.5e300"},
        {1e15, debug, "1000000000000000.0"},
        {0.0001, debug, "0.0001"},
        {5e-324, debug, "5e-324"},
        {0.1 + 0.2, json, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), json, "NaN"},
        {std::numeric_limits<double>::infinity(), bare, "inf"},
        {-std::numeric_limits<double>::infinity(), debug, "-inf"},
    };
    for (const auto& c : table) EXPECT_EQ(format_f64(c.value, c.format), c.text) << c.text;

    EXPECT_EQ(format_f32(0.1f), "0.1");
    EXPECT_EQ(format_f32(0.93f), "0.93");
    EXPECT_EQ(format_f32(0.0f), "0.0");
    EXPECT_EQ(format_f32(1.0f, bare), "1");
    EXPECT_EQ(format_f32(0.875f, bare), "0.875");
    EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
    EXPECT_EQ(format_f32(1e-10f, debug), "1e-10");
    EXPECT_EQ(format_f64(5e-324).size(), 2 + 323 + 1u);  // "0." then 323 zeros and "5"
}

// Whatever the form, the text reads back as the same value.
TEST(Floats, RoundTrip) {
    std::mt19937_64 rng(42);
    const FloatFormat forms[] = {{}, {.whole_with_fraction = false}, {.exponent_when_far = true}};
    for (int i = 0; i < 20000; ++i) {
        const auto bits = rng();
        const auto d = std::bit_cast<double>(bits);
        const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        for (const auto& form : forms) {
            if (std::isfinite(d)) {
                const std::string text = format_f64(d, form);
                double back = 0;
                std::from_chars(text.data(), text.data() + text.size(), back);
                ASSERT_EQ(std::bit_cast<std::uint64_t>(back), bits) << text;
            }
            if (std::isfinite(f)) {
                const std::string text = format_f32(f, form);
                float back = 0;
                std::from_chars(text.data(), text.data() + text.size(), back);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f))
                    << text;
            }
        }
    }
}

}  // namespace
}  // namespace tovrel::text
