/*
 * Runs chunk_utf16 over a table of inputs, comparing the sizes of the pieces with the expected
 * ones and then joining the pieces, which must give back the input unchanged. A second test
 * expects the process to die when the maximum is below 2 units.
 */
#include <gtest/gtest.h>

#include "text_injector/text_injector.hpp"

namespace tovrel::text_injector {
namespace {

std::u16string units(std::size_t count, char16_t unit = u'a') {
    return std::u16string(count, unit);
}

std::vector<std::size_t> sizes(const std::vector<std::u16string>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& c : chunks) out.push_back(c.size());
    return out;
}

TEST(ChunkUtf16, CutsAtTheLimitAndNeverBetweenTheHalvesOfAPair) {
    const char16_t high = 0xD83D;
    const char16_t low = 0xDE00;
    struct Case {
        std::string name;
        std::u16string input;
        std::size_t max;
        std::vector<std::size_t> sizes;
    };
    // A cut at 512 in "pair across the cut" would part high from low, so the first piece stops at
    // 511 and the second takes the pair and b, 3 units. A half without its partner is cut like any
    // other unit.
    const Case cases[] = {
        {"empty", u"", 512, {}},
        {"exactly the limit", units(512), 512, {512}},
        {"one past the limit", units(513), 512, {512, 1}},
        {"pair across the cut", units(511) + high + low + u"b", 512, {511, 3}},
        {"high surrogate last at the limit", units(511) + high, 512, {512}},
        {"pair after one unit, max 2", std::u16string(u"a") + high + low, 2, {1, 2}},
        {"two highs at a cut", units(1) + high + high + low, 3, {2, 2}},
        {"unpaired low at a cut", units(1) + low + u"b", 2, {2, 1}},
        {"only pairs, max 3", std::u16string{high, low, high, low, high, low}, 3, {2, 2, 2}},
    };
    for (const auto& c : cases) {
        const auto chunks = chunk_utf16(c.input, c.max);
        EXPECT_EQ(sizes(chunks), c.sizes) << c.name;
        std::u16string joined;
        for (const auto& chunk : chunks) joined += chunk;
        EXPECT_EQ(joined, c.input) << c.name;
    }
}

TEST(ChunkUtf16DeathTest, ASizeThatCannotHoldAPairIsAProgrammingError) {
    EXPECT_DEATH(chunk_utf16(u"abc", 1), "chunk size must fit a surrogate pair");
    // Empty input dies as well, so the size is checked even when there is nothing to cut.
    EXPECT_DEATH(chunk_utf16(u"", 0), "chunk size must fit a surrogate pair");
}

}  // namespace
}  // namespace tovrel::text_injector
