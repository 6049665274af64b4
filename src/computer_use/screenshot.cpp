#include <isa-l/igzip_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "computer_use/screenshot.hpp"

namespace tovrel::computer_use {

namespace {

struct PngSink {
    std::string* bytes = nullptr;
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
        ->bytes->append(reinterpret_cast<const char*>(data), length);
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

// Filters the rows where they lie: each row is its filter byte followed by its pixels, and SUB
// turns every byte into its difference from the same channel of the pixel before. Screens are
// mostly flat runs, which SUB turns into zeros that deflate well. Walking each row from its end
// reads every left neighbour before it is overwritten.
void filter_sub_in_place(std::uint8_t* rows, std::size_t stride, std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rows + (stride + 1) * y;
        row[0] = 1;  // SUB
        std::uint8_t* px = row + 1;
        std::size_t i = stride;
#if defined(__SSE2__)
        for (; i >= 3 + 16; i -= 16) {
            const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i - 16));
            const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i - 19));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(px + i - 16), _mm_sub_epi8(cur, left));
        }
#endif
        for (; i > 3; --i) px[i - 1] = static_cast<std::uint8_t>(px[i - 1] - px[i - 4]);
    }
}

/// ISA-L's level 1: a tenth of the time of libdeflate's fastest level on screen pictures, for a
/// file a few per cent larger.
constexpr int kDeflateLevel = 1;

std::uint8_t* reserve(std::unique_ptr<std::uint8_t[]>& buffer, std::size_t& capacity,
                      std::size_t length) {
    // Every byte is written before it is read; filling the buffer first would only cost time.
    if (length > capacity) {
        buffer.reset();
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
        capacity = length;
    }
    return buffer.get();
}

std::expected<void, ComputerUseError> check_png_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
        return std::unexpected(ComputerUseError::backend(
            fmt::format("failed to write PNG header: invalid image size {}x{}", width, height)));
    }
    return {};
}

}  // namespace

struct ScreenshotScratch::State {
    /// The image in PNG row layout: per row a filter byte, then width x 3 bytes of RGB.
    std::unique_ptr<std::uint8_t[]> rows;
    std::size_t rows_capacity = 0;
    std::unique_ptr<std::uint8_t[]> idat;
    std::size_t idat_capacity = 0;
    /// The deflate state and its level's hash tables, a few hundred kilobytes set up afresh by
    /// each compression but allocated once.
    std::unique_ptr<isal_zstream> stream;
    std::unique_ptr<std::uint8_t[]> level_buffer;
    std::string png;

    std::uint8_t* rows_for(std::uint32_t width, std::uint32_t height) {
        return reserve(rows, rows_capacity, (std::size_t{width} * 3 + 1) * height);
    }

    // The rows, unfiltered, are in `rows`; they are filtered in place.
    std::expected<ScreenshotImage, ComputerUseError> encode(std::uint32_t width,
                                                            std::uint32_t height) {
        const std::size_t stride = std::size_t{width} * 3;
        filter_sub_in_place(rows.get(), stride, height);
        if (!stream) {
            stream = std::make_unique<isal_zstream>();
            level_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
        }
        const std::size_t filtered_length = (stride + 1) * height;
        // Room for the whole image in stored blocks (5 bytes each 64 KiB) and the zlib frame:
        // what the encoder falls back to when the picture does not compress.
        const std::size_t bound = filtered_length + filtered_length / 4096 + 1024;
        if (filtered_length > UINT32_MAX || bound > UINT32_MAX) {
            return std::unexpected(
                ComputerUseError::backend("failed to encode PNG data: the image is too large"));
        }
        std::uint8_t* out = reserve(idat, idat_capacity, bound);
        isal_zstream& z = *stream;
        isal_deflate_stateless_init(&z);
        z.level = kDeflateLevel;
        z.level_buf = level_buffer.get();
        z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
        z.gzip_flag = IGZIP_ZLIB;
        z.end_of_stream = 1;
        z.flush = NO_FLUSH;
        z.next_in = rows.get();
        z.avail_in = static_cast<std::uint32_t>(filtered_length);
        z.next_out = out;
        z.avail_out = static_cast<std::uint32_t>(bound);
        if (const int status = isal_deflate_stateless(&z); status != COMP_OK) {
            return std::unexpected(ComputerUseError::backend(
                fmt::format("failed to encode PNG data: deflate failed ({})", status)));
        }
        const std::size_t idat_length = z.total_out;
        png.clear();
        png.reserve(idat_length + 64);
        PngSink sink;
        sink.bytes = &png;
        switch (static_cast<PngStage>(write_png(&sink, out, idat_length, width, height))) {
            case PngStage::Done:
                break;
            case PngStage::Header:
                return std::unexpected(ComputerUseError::backend(
                    std::string("failed to write PNG header: ") + sink.error));
            case PngStage::Data:
                return std::unexpected(ComputerUseError::backend(
                    std::string("failed to encode PNG data: ") + sink.error));
        }
        ScreenshotImage image;
        image.base64_image = crypto::base64_encode(png);
        image.width = width;
        image.height = height;
        return image;
    }
};

ScreenshotScratch::ScreenshotScratch() : state_(std::make_unique<State>()) {}
ScreenshotScratch::~ScreenshotScratch() = default;

std::expected<ScreenshotImage, ComputerUseError> encode_png_base64(const std::uint8_t* rgb,
                                                                   std::size_t rgb_length,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   ScreenshotScratch& scratch) {
    if (rgb_length < std::size_t{width} * height * 3) {
        return std::unexpected(
            ComputerUseError::backend(fmt::format("RGB buffer too small: got {} bytes, need {}",
                                                  rgb_length, std::size_t{width} * height * 3)));
    }
    if (auto valid = check_png_size(width, height); !valid) return std::unexpected(valid.error());
    auto& state = scratch.state();
    const std::size_t stride = std::size_t{width} * 3;
    std::uint8_t* rows = state.rows_for(width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(rows + (stride + 1) * y + 1, rgb + stride * y, stride);
    }
    return state.encode(width, height);
}

std::expected<ScreenshotImage, ComputerUseError> encode_png_base64(const std::uint8_t* rgb,
                                                                   std::size_t rgb_length,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height) {
    ScreenshotScratch scratch;
    return encode_png_base64(rgb, rgb_length, width, height, scratch);
}

std::expected<ScreenshotImage, ComputerUseError> prepare_screenshot(const std::uint8_t* frame,
                                                                    std::size_t frame_length,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    ScreenshotScratch& scratch) {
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
    if (auto valid = check_png_size(shot.width, shot.height); !valid) {
        return std::unexpected(valid.error());
    }
    auto& state = scratch.state();
    // The pixels go straight into the PNG's row layout, behind each row's filter byte.
    const std::size_t row_length = std::size_t{shot.width} * 3 + 1;
    std::uint8_t* rows = state.rows_for(shot.width, shot.height);
    if (shot.width == width && shot.height == height) {
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* p = frame + std::size_t{y} * width * 4;
            std::uint8_t* out = rows + row_length * y + 1;
            for (std::uint32_t x = 0; x < width; ++x, p += 4, out += 3) {
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            }
        }
    } else {
        resample_bilinear(frame, width, height, rows + 1, shot.width, shot.height, row_length);
    }
    return state.encode(shot.width, shot.height);
}

std::expected<ScreenshotImage, ComputerUseError> prepare_screenshot(const std::uint8_t* frame,
                                                                    std::size_t frame_length,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height) {
    ScreenshotScratch scratch;
    return prepare_screenshot(frame, frame_length, width, height, scratch);
}

std::expected<ScreenshotImage, ComputerUseError> capture_primary_display(
    platform::ScreenPort& screen, ScreenshotScratch& scratch) {
    auto frame = screen.capture();
    if (!frame) {
        // The reason stays with the port: the agent learns only that no display could be read.
        return std::unexpected(
            ComputerUseError::display_unavailable(screen.unavailable_sentence()));
    }
    return prepare_screenshot(frame->bgra.data(), frame->bgra.size(), frame->width, frame->height,
                              scratch);
}

std::expected<ScreenshotImage, ComputerUseError> capture_primary_display(
    platform::ScreenPort& screen) {
    ScreenshotScratch scratch;
    return capture_primary_display(screen, scratch);
}

}  // namespace tovrel::computer_use
