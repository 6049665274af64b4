#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "computer_use/screenshot.hpp"

namespace tovrel::computer_use {

namespace {

struct PngSink {
    std::string bytes;
    char error[256] = {};
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::strncpy(sink->error, message != nullptr ? message : "unknown error",
                 sizeof(sink->error) - 1);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    static_cast<PngSink*>(png_get_io_ptr(png))
        ->bytes.append(reinterpret_cast<const char*>(data), length);
}

void on_png_flush(png_structp) {}

enum class PngStage : int { Done = 0, Header = 1, Data = 2 };

// libpng reports errors by a long jump out of its calls, so this frame holds only trivially
// destructible objects: the jump skips no destructor. libpng frames the file (signature,
// chunks, checksums); the image data arrives already filtered and deflated.
int write_png(PngSink* sink, const std::uint8_t* idat, std::size_t idat_length, std::uint32_t width,
              std::uint32_t height) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning);
    if (png == nullptr) {
        std::strncpy(sink->error, "cannot create the encoder", sizeof(sink->error) - 1);
        return static_cast<int>(PngStage::Header);
    }
    volatile int stage = static_cast<int>(PngStage::Header);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, nullptr);
        return stage;
    }
    png_set_write_fn(png, sink, on_png_write, on_png_flush);
    // Width, height, depth 8, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
    const std::uint8_t header[13] = {static_cast<std::uint8_t>(width >> 24),
                                     static_cast<std::uint8_t>(width >> 16),
                                     static_cast<std::uint8_t>(width >> 8),
                                     static_cast<std::uint8_t>(width),
                                     static_cast<std::uint8_t>(height >> 24),
                                     static_cast<std::uint8_t>(height >> 16),
                                     static_cast<std::uint8_t>(height >> 8),
                                     static_cast<std::uint8_t>(height),
                                     8,
                                     PNG_COLOR_TYPE_RGB,
                                     0,
                                     0,
                                     0};
    png_write_sig(png);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IHDR"), header, sizeof header);
    stage = static_cast<int>(PngStage::Data);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), idat, idat_length);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    png_destroy_write_struct(&png, nullptr);
    return static_cast<int>(PngStage::Done);
}

// Each row behind its filter byte, SUB: every byte less the same channel of the pixel before.
// Screens are mostly flat runs, which SUB turns into zeros that deflate well.
std::unique_ptr<std::uint8_t[]> filter_sub(const std::uint8_t* rgb, std::uint32_t width,
                                           std::uint32_t height) {
    const std::size_t stride = std::size_t{width} * 3;
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>((stride + 1) * height);
    std::uint8_t* o = out.get();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rgb + stride * y;
        *o++ = 1;  // SUB
        for (std::size_t i = 0; i < std::min<std::size_t>(3, stride); ++i) *o++ = row[i];
        for (std::size_t i = 3; i < stride; ++i) {
            *o++ = static_cast<std::uint8_t>(row[i] - row[i - 3]);
        }
    }
    return out;
}

/// libdeflate's level 1: several times faster than zlib's at a similar size.
constexpr int kDeflateLevel = 1;

}  // namespace

std::expected<ScreenshotImage, ComputerUseError> encode_png_base64(const std::uint8_t* rgb,
                                                                   std::size_t rgb_length,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height) {
    if (rgb_length < std::size_t{width} * height * 3) {
        return std::unexpected(
            ComputerUseError::backend(fmt::format("RGB buffer too small: got {} bytes, need {}",
                                                  rgb_length, std::size_t{width} * height * 3)));
    }
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
        return std::unexpected(ComputerUseError::backend(
            fmt::format("failed to write PNG header: invalid image size {}x{}", width, height)));
    }
    const auto filtered = filter_sub(rgb, width, height);
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(kDeflateLevel), &libdeflate_free_compressor);
    if (!compressor) {
        return std::unexpected(
            ComputerUseError::backend("failed to encode PNG data: out of memory"));
    }
    const std::size_t filtered_length = (std::size_t{width} * 3 + 1) * height;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_length);
    const auto idat = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t idat_length = libdeflate_zlib_compress(compressor.get(), filtered.get(),
                                                             filtered_length, idat.get(), bound);
    if (idat_length == 0) {
        return std::unexpected(ComputerUseError::backend(
            "failed to encode PNG data: the compressed image outgrew its bound"));
    }
    PngSink sink;
    sink.bytes.reserve(idat_length + 64);
    switch (static_cast<PngStage>(write_png(&sink, idat.get(), idat_length, width, height))) {
        case PngStage::Done:
            break;
        case PngStage::Header:
            return std::unexpected(ComputerUseError::backend(
                std::string("failed to write PNG header: ") + sink.error));
        case PngStage::Data:
            return std::unexpected(
                ComputerUseError::backend(std::string("failed to encode PNG data: ") + sink.error));
    }
    ScreenshotImage image;
    image.base64_image = crypto::base64_encode(sink.bytes);
    image.width = width;
    image.height = height;
    return image;
}

std::expected<ScreenshotImage, ComputerUseError> prepare_screenshot(const std::uint8_t* frame,
                                                                    std::size_t frame_length,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height) {
    if (width == 0 || height == 0) {
        return std::unexpected(
            ComputerUseError::display_unavailable("display reported zero dimensions"));
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels >= (std::uint64_t{1} << 62)) {
        return std::unexpected(
            ComputerUseError::backend("display dimensions overflow buffer size"));
    }
    const std::uint64_t needed = pixels * 4;
    if (frame_length < needed) {
        return std::unexpected(ComputerUseError::backend(
            fmt::format("BGRA buffer too small: got {} bytes, need {}", frame_length, needed)));
    }
    const Size shot = screenshot_dimensions(width, height);
    // Every byte is written below; filling the buffer first would only cost time.
    const std::size_t rgb_length = std::size_t{shot.width} * shot.height * 3;
    const auto rgb = std::make_unique_for_overwrite<std::uint8_t[]>(rgb_length);
    if (shot.width == width && shot.height == height) {
        std::uint8_t* out = rgb.get();
        for (std::uint64_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = frame + i * 4;
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
            out += 3;
        }
    } else {
        resample_bilinear(frame, width, height, rgb.get(), shot.width, shot.height);
    }
    return encode_png_base64(rgb.get(), rgb_length, shot.width, shot.height);
}

std::expected<ScreenshotImage, ComputerUseError> capture_primary_display(
    platform::ScreenPort& screen) {
    auto frame = screen.capture();
    if (!frame) {
        // The reason stays with the port: the agent learns only that no display could be read.
        return std::unexpected(
            ComputerUseError::display_unavailable(screen.unavailable_sentence()));
    }
    return prepare_screenshot(frame->bgra.data(), frame->bgra.size(), frame->width, frame->height);
}

}  // namespace tovrel::computer_use
