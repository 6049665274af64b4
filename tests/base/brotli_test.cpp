/*
 * Checks that decompress restores what brotli_compress packed, and that it refuses streams that
 * are cut short, extended, foreign or larger than the allowed output.
 */
#include <gtest/gtest.h>

#include "base/brotli.hpp"
#include "support/brotli_compress.hpp"

namespace tovrel::brotli {
namespace {

using testing::brotli_compress;

TEST(Brotli, RoundTripsSmallAndLargeInputs) {
    std::string large;
    for (int i = 0; i < 200000; ++i) large += static_cast<char>('a' + (i * 7919) % 26);
    for (const std::string& data : {std::string(), std::string("Starting Tovrel\u2026"), large}) {
        auto back = decompress(brotli_compress(data));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, data);
    }
}

TEST(Brotli, RefusesDamagedStreamsAndOversizedOutput) {
    const std::string data(5000, 'x');
    const std::string packed = brotli_compress(data);
    EXPECT_FALSE(decompress(packed.substr(0, packed.size() - 1)));
    EXPECT_FALSE(decompress(packed + "extra"));
    EXPECT_FALSE(decompress("not brotli at all"));
    // The second argument is an inclusive limit on the unpacked size: 4999 refuses these 5000
    // bytes, while 5000 on the next line lets them through.
    EXPECT_FALSE(decompress(packed, data.size() - 1));
    EXPECT_TRUE(decompress(packed, data.size()));
}

}  // namespace
}  // namespace tovrel::brotli
