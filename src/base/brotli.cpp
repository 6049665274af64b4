#include "base/brotli.hpp"

#include <memory>

#include <brotli/decode.h>

namespace tovrel::brotli {

std::expected<std::string, std::string> decompress(std::string_view compressed,
                                                   std::size_t max_size) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return std::unexpected("cannot create a Brotli decoder");

    std::string out;
    auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    while (true) {
        std::size_t avail_out = 0;
        const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, nullptr, nullptr);
        // Take what the decoder holds without copying it into a buffer of our own first.
        std::size_t produced = 0;
        const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &produced);
        while (produced > 0) {
            if (out.size() + produced > max_size) {
                return std::unexpected("decompressed data exceeds " + std::to_string(max_size) +
                                       " bytes");
            }
            out.append(reinterpret_cast<const char*>(chunk), produced);
            chunk = BrotliDecoderTakeOutput(state.get(), &produced);
        }
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0) return std::unexpected("trailing bytes after the Brotli stream");
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return std::unexpected("truncated Brotli stream");
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::unexpected(
                    std::string("corrupt Brotli stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
        }
    }
}

}  // namespace tovrel::brotli
