#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "base/brotli.hpp"

namespace tovrel::brotli {
namespace {

std::string compress(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                      BROTLI_MODE_TEXT, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(Brotli, RoundTripsSmallAndLargeInputs) {
    std::string large;
    for (int i = 0; i < 200000; ++i) large += static_cast<char>('a' + (i * 7919) % 26);
    for (const std::string& data : {std::string(), std::string("Starting Tovrel\u2026"), large}) {
        auto back = decompress(compress(data));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, data);
    }
}

TEST(Brotli, RefusesDamagedStreamsAndOversizedOutput) {
    const std::string data(5000, 'x');
    const std::string packed = compress(data);
    EXPECT_FALSE(decompress(packed.substr(0, packed.size() - 1)));
    EXPECT_FALSE(decompress(packed + "extra"));
    EXPECT_FALSE(decompress("not brotli at all"));
    EXPECT_FALSE(decompress(packed, data.size() - 1));
    EXPECT_TRUE(decompress(packed, data.size()));
}

}  // namespace
}  // namespace tovrel::brotli
