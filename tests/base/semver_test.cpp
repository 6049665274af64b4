/*
 * Checks that version texts are parsed into their parts, that malformed ones are refused and that
 * versions compare by precedence. `parse` yields either a version or an error text, and the
 * comparisons work on its parsed results.
 */
#include <gtest/gtest.h>

#include "base/semver.hpp"

namespace tovrel::semver {
namespace {

TEST(Semver, ParsesTheCoreAndOptionalParts) {
    auto plain = parse("0.9.826");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->major, 0u);
    EXPECT_EQ(plain->minor, 9u);
    EXPECT_EQ(plain->patch, 826u);
    EXPECT_TRUE(plain->pre.empty());
    EXPECT_TRUE(plain->build.empty());

    auto full = parse("1.2.3-rc.1+build.5");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(full->build, (std::vector<std::string>{"build", "5"}));
    EXPECT_EQ(to_string(*full), "1.2.3-rc.1+build.5");
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
    // Among these, `1.2.3-01` fails for a leading zero in a numeric identifier, and the last entry
    // is 2^64, one more than a 64-bit unsigned number can hold.
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
          "1.2.3-a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse(bad)) << bad;
    }
    // Leading zeros are fine in build metadata and in alphanumeric pre-release identifiers.
    EXPECT_TRUE(parse("1.2.3-0a+001"));
}

TEST(Semver, OrdersByPrecedenceIgnoringBuildMetadata) {
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                               "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                               "1.1.0",       "2.0.0"};
    // Compares neighbours only, so the list must stay in ascending order. `beta.2` before
    // `beta.11` shows that numeric identifiers compare as numbers; as text, `11` would come first.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(*parse(ascending[i]), *parse(ascending[i + 1]))
            << ascending[i] << " < " << ascending[i + 1];
    }
    EXPECT_EQ(*parse("1.0.0+a"), *parse("1.0.0+b"));
    EXPECT_LT(*parse("0.9.826"), *parse("0.10.0"));
}

}  // namespace
}  // namespace tovrel::semver
