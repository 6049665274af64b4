#include <png.h>

#include <csetjmp>
#include <cstring>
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
// destructible objects: the jump skips no destructor. Level 1 and the SUB filter: a screenshot
// is made for each look the agent takes, and these keep the encoding a few milliseconds long.
int write_png(PngSink* sink, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning);
    if (png == nullptr) {
        std::strncpy(sink->error, "cannot create the encoder", sizeof(sink->error) - 1);
        return static_cast<int>(PngStage::Header);
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::strncpy(sink->error, "cannot create the encoder", sizeof(sink->error) - 1);
        return static_cast<int>(PngStage::Header);
    }
    volatile int stage = static_cast<int>(PngStage::Header);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return stage;
    }
    png_set_write_fn(png, sink, on_png_write, on_png_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_buffer_size(png, 1 << 20);
    png_write_info(png, info);
    stage = static_cast<int>(PngStage::Data);
    const std::size_t stride = std::size_t{width} * 3;
    for (std::uint32_t y = 0; y < height; ++y) {
        png_write_row(png, rgb + stride * y);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return static_cast<int>(PngStage::Done);
}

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
    PngSink sink;
    switch (static_cast<PngStage>(write_png(&sink, rgb, width, height))) {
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
    std::vector<std::uint8_t> rgb(std::size_t{shot.width} * shot.height * 3);
    if (shot.width == width && shot.height == height) {
        std::uint8_t* out = rgb.data();
        for (std::uint64_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = frame + i * 4;
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
            out += 3;
        }
    } else {
        resample_bilinear(frame, width, height, rgb.data(), shot.width, shot.height);
    }
    return encode_png_base64(rgb.data(), rgb.size(), shot.width, shot.height);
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
