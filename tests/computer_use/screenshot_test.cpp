/*
 * Checks how a BGRA screen frame becomes a base64 PNG of limited size, and how points travel
 * between the screen and that picture. Expected sizes and points come from tables, while scaled
 * pixels are compared with a slow resampler written here. Images are decoded again before their
 * pixels are examined, so a test covers channel order, scaling and encoding together. Random
 * frames come from fixed seeds, which makes a failure repeatable. The last test takes the same
 * route from a simulated screen, once failing and once delivering a frame.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "computer_use/screenshot.hpp"
#include "platform/sim/sim_screen.hpp"

namespace tovrel::computer_use {
namespace {

// The same seed gives the same frame on each run. The fourth byte of a pixel is random too, so a
// conversion that let it leak into the colours would be noticed.
std::vector<std::uint8_t> random_frame(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> frame(std::size_t{w} * h * 4);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(rng());
    return frame;
}

// The downscale written out plainly, one library call per step, to hold the fast one to.
std::vector<std::uint8_t> reference_resample(const std::vector<std::uint8_t>& f, std::uint32_t W,
                                             std::uint32_t H, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 3);
    // Source pixels per output pixel: 1920 / 1568 is about 1.2245.
    const double sx = double(W) / double(w);
    const double sy = double(H) / double(h);
    for (std::uint32_t j = 0; j < h; ++j) {
        // Aligns pixel centres rather than corners. With 7 rows scaled to 4 the step is 1.75, so
        // row 0 samples at 0.5 * 1.75 - 0.5 = 0.375 and row 3 at 5.625. At equal sizes the
        // position is j itself, which makes the resample a plain copy.
        double y = (j + 0.5) * sy - 0.5;
        y = std::min(std::max(y, 0.0), double(H - 1));
        const auto y0 = static_cast<std::uint32_t>(std::floor(y));
        // The lower neighbour stops at the last row. In an unscaled image of 600 rows, row 599
        // would otherwise read row 600, past the end of the frame.
        const std::uint32_t y1 = std::min(y0 + 1, H - 1);
        const double fy = y - y0;
        for (std::uint32_t i = 0; i < w; ++i) {
            double x = (i + 0.5) * sx - 0.5;
            x = std::min(std::max(x, 0.0), double(W - 1));
            const auto x0 = static_cast<std::uint32_t>(std::floor(x));
            const std::uint32_t x1 = std::min(x0 + 1, W - 1);
            const double fx = x - x0;
            // The four weights add up to 1. With fx = fy = 0.25 they are 0.5625, 0.1875, 0.1875
            // and 0.0625.
            const double a = (1 - fy) * (1 - fx), b = (1 - fy) * fx, c = (1 - fx) * fy, d = fx * fy;
            for (int ch = 0; ch < 3; ++ch) {
                auto p = [&](std::uint32_t px, std::uint32_t py) {
                    // 2 - ch turns RGB order into the frame's BGR order: ch 0, red, reads byte 2.
                    // The fourth byte is never read.
                    return double(f[(std::size_t{py} * W + px) * 4 + (2 - ch)]);
                };
                // The order of the additions belongs to the rule. Floating-point sums depend on it
                // in their last bits, and near a half that can move the result by one level.
                const double v = ((p(x0, y0) * a + p(x1, y0) * b) + p(x0, y1) * c) + p(x1, y1) * d;
                // std::round sends halves away from zero, so 127.5 becomes 128.
                out[(std::size_t{j} * w + i) * 3 + ch] =
                    static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
            }
        }
    }
    return out;
}

// What a test can ask of a decoded image. Header fields stay 0 if the data is too short, and rgb
// stays empty if the pixels can't be decoded.
struct DecodedPng {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colour_type = 0;
    std::vector<std::uint8_t> rgb;
};

DecodedPng decode(const ScreenshotImage& image) {
    DecodedPng out;
    auto bytes = crypto::base64_decode(image.base64_image);
    // 33 bytes are the 8-byte PNG signature plus the complete 25-byte IHDR chunk, so the header
    // reads below stay inside the buffer.
    if (!bytes || bytes->size() < 33) return out;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes->data());
    // The header is read by hand because libpng's simplified reader converts to the requested
    // format and would hide the stored depth and colour type. PNG stores its numbers with the
    // highest byte first.
    out.width = (b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19];
    out.height = (b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23];
    out.depth = b[24];
    out.colour_type = b[25];
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&png, bytes->data(), bytes->size()) == 0) return out;
    png.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(png));
    // A failed read may leave some rows written; clearing them makes the callers' checks for size
    // or emptiness fail.
    if (png_image_finish_read(&png, nullptr, out.rgb.data(), 0, nullptr) == 0) out.rgb.clear();
    return out;
}

TEST(ScreenshotDimensions, TheLongerSideBecomes1568AndTheOtherKeepsTheRatio) {
    // 1569x1000 gives 1000 * 1568 / 1569 = 999.36, hence 999. For 100000x1 the short side would
    // round to 0, so it is held at 1. Screens whose longer side is at most 1568 keep their size.
    const struct {
        std::uint32_t w, h, sw, sh;
    } table[] = {
        {1366, 768, 1366, 768},  {1568, 1568, 1568, 1568}, {1920, 1080, 1568, 882},
        {2560, 1440, 1568, 882}, {3840, 2160, 1568, 882},  {1920, 1200, 1568, 980},
        {2560, 1600, 1568, 980}, {1080, 1920, 882, 1568},  {1569, 1000, 1568, 999},
        {100000, 1, 1568, 1},    {1, 100000, 1, 1568},
    };
    for (const auto& c : table) {
        EXPECT_EQ(screenshot_dimensions(c.w, c.h), (Size{c.sw, c.sh})) << c.w << "x" << c.h;
    }
}

TEST(ScalePoint, MapsBetweenScreenshotAndScreenRoundingHalvesAway) {
    const Size shot{1568, 882}, screen{1920, 1080};
    // The last pixel maps to the last pixel both ways: 1567 * 1920 / 1568 = 1918.78 rounds to
    // 1919, and 1919 * 1568 / 1920 = 1567.18 rounds back to 1567. Results are held inside the
    // target, even between equal sizes, where 1400 becomes 1365. A source with a zero side gives
    // (0, 0).
    const struct {
        Point in;
        Size from, to;
        Point out;
    } table[] = {
        {{784, 441}, shot, screen, {960, 540}},
        {{1567, 881}, shot, screen, {1919, 1079}},
        {{1919, 1079}, screen, shot, {1567, 881}},
        {{-5, 2000}, shot, screen, {0, 1079}},
        {{1, 0}, {2, 2}, {5, 5}, {3, 0}},  // 2.5 rounds to 3
        {{1400, 10}, {1366, 768}, {1366, 768}, {1365, 10}},
        {{7, 7}, {0, 768}, screen, {0, 0}},
    };
    for (const auto& c : table) {
        EXPECT_EQ(scale_point(c.in.x, c.in.y, c.from, c.to), c.out) << c.in.x << "," << c.in.y;
    }
}

TEST(ToAbsolute, SpreadsFirstToLastPixelOver0To65535) {
    // The divisor is the size less one, so that the last pixel reaches 65535: 960 * 65535 / 1919 =
    // 32784.58 rounds to 32785. A screen one pixel wide would make that divisor 0, and its x is
    // expected to be 0. Points outside are pulled to the nearest end.
    const struct {
        Point in;
        Size screen;
        Point out;
    } table[] = {
        {{0, 0}, {1920, 1080}, {0, 0}},
        {{1919, 1079}, {1920, 1080}, {65535, 65535}},
        {{960, 540}, {1920, 1080}, {32785, 32798}},
        {{5000, -3}, {1920, 1080}, {65535, 0}},
        {{7, 1}, {1, 2}, {0, 65535}},
    };
    for (const auto& c : table) {
        EXPECT_EQ(to_absolute(c.in.x, c.in.y, c.screen), c.out) << c.in.x << "," << c.in.y;
    }
}

TEST(CheckCoordinates, AcceptsOnlyPointsInsideTheScreenshot) {
    const Size shot{1568, 882};
    EXPECT_TRUE(check_coordinates(0, 0, shot));
    EXPECT_TRUE(check_coordinates(1567, 881, shot));
    // One step past each of the four edges. The size itself is already outside, since valid x runs
    // from 0 to 1567 and valid y from 0 to 881.
    for (const Point p : {Point{1568, 0}, Point{0, 882}, Point{-1, 5}, Point{5, -1}}) {
        auto refused = check_coordinates(p.x, p.y, shot);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ComputerUseError::out_of_bounds(p.x, p.y, 1568, 882));
    }
    EXPECT_EQ(check_coordinates(1568, 0, shot).error().text(),
              "coordinates (1568, 0) are outside display bounds (1568x882)");
    // An empty size is reported as a missing display, not as a point out of bounds, although (0,
    // 0) lies outside it too.
    EXPECT_EQ(check_coordinates(0, 0, {0, 882}).error().text(),
              "display unavailable: no active primary display detected");
}

TEST(PrepareScreenshot, AScreenWithinTheLimitIsCopiedAsRgbUnchanged) {
    const auto frame = random_frame(1366, 768, 1);
    auto image = prepare_screenshot(frame.data(), frame.size(), 1366, 768);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, 1366u);
    EXPECT_EQ(image->height, 768u);
    EXPECT_TRUE(image->base64_image.starts_with("iVBORw0KGgo"));
    EXPECT_EQ(image->base64_image.size() % 4, 0u);
    const auto png = decode(*image);
    EXPECT_EQ(png.width, 1366u);
    EXPECT_EQ(png.height, 768u);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.colour_type, 2);
    ASSERT_EQ(png.rgb.size(), std::size_t{1366} * 768 * 3);
    // Source pixels are 4 bytes apart and output pixels 3; red and blue trade places and the
    // fourth byte is dropped.
    for (std::size_t i = 0; i < std::size_t{1366} * 768; ++i) {
        ASSERT_EQ(png.rgb[i * 3], frame[i * 4 + 2]) << i;
        ASSERT_EQ(png.rgb[i * 3 + 1], frame[i * 4 + 1]) << i;
        ASSERT_EQ(png.rgb[i * 3 + 2], frame[i * 4]) << i;
    }
}

TEST(PrepareScreenshot, ALargerScreenIsScaledWithTheBilinearRule) {
    std::vector<std::uint8_t> frame(std::size_t{1920} * 1080 * 4, 0);
    for (std::size_t i = 0; i < frame.size(); i += 4) frame[i] = 255;  // blue everywhere
    // Red of the four top-left pixels: (0,0) 10, (1,0) 200, (0,1) 40, (1,1) 250.
    auto red = [&](std::size_t x, std::size_t y) -> std::uint8_t& {
        // Returns a reference so that the lines below can write through it. Pixel (1, 1) has its
        // red byte at (1920 + 1) * 4 + 2 = 7686.
        return frame[(y * 1920 + x) * 4 + 2];
    };
    red(0, 0) = 10;
    red(1, 0) = 200;
    red(0, 1) = 40;
    red(1, 1) = 250;
    auto image = prepare_screenshot(frame.data(), frame.size(), 1920, 1080);
    ASSERT_TRUE(image) << image.error().text();
    const auto png = decode(*image);
    ASSERT_EQ(png.width, 1568u);
    ASSERT_EQ(png.height, 882u);
    ASSERT_FALSE(png.rgb.empty());
    // Output (0,0) samples at fx = fy = 0.5 * 1920 / 1568 - 0.5 = 11/98: weights 0.7881,
    // 0.0996, 0.0996 and 0.0126, so red = 7.881 + 19.929 + 3.986 + 3.150 = 34.946.
    EXPECT_EQ(png.rgb[0], 35);
    EXPECT_EQ(png.rgb[1], 0);
    EXPECT_EQ(png.rgb[2], 255);
    // Away from the corner the picture is the uniform blue it was.
    EXPECT_EQ(png.rgb[(100 * 1568 + 100) * 3], 0);
    // Output (100, 100) samples near 122.6 in both directions, far from the four red pixels.
    EXPECT_EQ(png.rgb[(100 * 1568 + 100) * 3 + 2], 255);
}

TEST(PrepareScreenshot, AUniformScreenStaysUniformAtEverySize) {
    // Equal inputs must survive weights that add up to 1 just approximately: cutting 249.9999 down
    // instead of rounding it would give 249. The sizes cover landscape, portrait, a shrink by a
    // single column, and 4000x3, whose height falls to 1.
    for (const Size s : {Size{1920, 1080}, Size{1080, 1920}, Size{1569, 1000}, Size{4000, 3}}) {
        std::vector<std::uint8_t> frame(std::size_t{s.width} * s.height * 4);
        for (std::size_t i = 0; i < frame.size(); i += 4) {
            frame[i] = 17;
            frame[i + 1] = 133;
            frame[i + 2] = 250;
        }
        auto image = prepare_screenshot(frame.data(), frame.size(), s.width, s.height);
        ASSERT_TRUE(image);
        const auto png = decode(*image);
        EXPECT_EQ(Size(png.width, png.height), screenshot_dimensions(s.width, s.height));
        ASSERT_FALSE(png.rgb.empty());
        for (std::size_t i = 0; i < png.rgb.size(); i += 3) {
            ASSERT_EQ(png.rgb[i], 250);
            ASSERT_EQ(png.rgb[i + 1], 133);
            ASSERT_EQ(png.rgb[i + 2], 17);
        }
    }
}

TEST(ResampleBilinear, MatchesThePlainReferenceByteForByte) {
    const struct {
        std::uint32_t w, h;
    } sizes[] = {{1920, 1080}, {1569, 1000}, {700, 1700}, {3000, 7}};
    // The seed advances with each size, so the frames differ from one another yet stay the same
    // between runs.
    unsigned seed = 7;
    for (const auto& s : sizes) {
        const auto frame = random_frame(s.w, s.h, seed++);
        const Size shot = screenshot_dimensions(s.w, s.h);
        const auto expected = reference_resample(frame, s.w, s.h, shot.width, shot.height);
        // Both paths, whichever this processor takes.
        std::vector<std::uint8_t> fast(std::size_t{shot.width} * shot.height * 3);
        resample_bilinear(frame.data(), s.w, s.h, fast.data(), shot.width, shot.height);
        EXPECT_EQ(fast, expected) << s.w << "x" << s.h;
        std::vector<std::uint8_t> portable(fast.size());
        // Called directly, so the portable version is tested even on a machine where
        // resample_bilinear takes another path.
        resample_bilinear_portable(frame.data(), s.w, s.h, portable.data(), shot.width,
                                   shot.height);
        EXPECT_EQ(portable, expected) << s.w << "x" << s.h;
    }
}

// Screens are made of flat runs and hard edges, where a blend falls exactly on a half (a
// column or row whose fraction is one half, between levels an odd step apart) or within a
// hair of it: the fast path must still round those as the rule does.
TEST(ResampleBilinear, RoundsBlendsOnAndNearAHalfAsTheRuleDoes) {
    // At 1920 to 1568 the step is 60/49, so output column 24 samples at 24.5 * 60 / 49 - 0.5 =
    // 29.5, midway between two columns. For the checkerboard that is 127.5, expected as 128. For
    // columns one level apart, channel 0 blends 101 and 100 into 100.5, expected as 101.
    const struct {
        const char* what;
        std::uint32_t w, h;
        // A plain function pointer suffices because the lambdas below capture nothing. The channel
        // counts in frame order, so 0 is blue.
        std::uint8_t (*level)(std::uint32_t x, std::uint32_t y, int channel);
    } cases[] = {
        {"checkerboard of 0 and 255", 1920, 1080,
         [](std::uint32_t x, std::uint32_t y, int) -> std::uint8_t {
             return (x + y) % 2 == 0 ? 0 : 255;
         }},
        {"columns one level apart", 1920, 1080,
         [](std::uint32_t x, std::uint32_t, int c) -> std::uint8_t {
             return static_cast<std::uint8_t>(100 + c + x % 2);
         }},
        {"rows one level apart", 1920, 1080,
         [](std::uint32_t, std::uint32_t y, int c) -> std::uint8_t {
             return static_cast<std::uint8_t>(200 - c + y % 2);
         }},
        {"text-like strokes", 3840, 2160,
         [](std::uint32_t x, std::uint32_t y, int) -> std::uint8_t {
             return (x / 3 + y) % 7 == 0 ? 255 : 30;
         }},
    };
    for (const auto& k : cases) {
        std::vector<std::uint8_t> frame(std::size_t{k.w} * k.h * 4);
        for (std::uint32_t y = 0; y < k.h; ++y) {
            for (std::uint32_t x = 0; x < k.w; ++x) {
                std::uint8_t* p = &frame[(std::size_t{y} * k.w + x) * 4];
                for (int c = 0; c < 3; ++c) p[c] = k.level(x, y, c);
                p[3] = 255;
            }
        }
        const Size shot = screenshot_dimensions(k.w, k.h);
        std::vector<std::uint8_t> fast(std::size_t{shot.width} * shot.height * 3);
        resample_bilinear(frame.data(), k.w, k.h, fast.data(), shot.width, shot.height);
        EXPECT_EQ(fast, reference_resample(frame, k.w, k.h, shot.width, shot.height)) << k.what;
    }
}

TEST(PrepareScreenshot, AKeptScratchGivesTheBytesOfAFreshOneAcrossSizes) {
    // Kept within the limit, then scaled and larger, taller, larger again: leftovers of an
    // earlier image or a buffer sized for another one would show in the pixels or the file.
    const Size sizes[] = {{800, 600}, {1600, 900}, {400, 1600}, {1700, 950}};
    // Lives outside the loop, so each size after the first meets buffers the previous one has
    // used. The call without a scratch supplies the comparison.
    ScreenshotScratch scratch;
    unsigned seed = 40;
    for (const Size s : sizes) {
        const auto frame = random_frame(s.width, s.height, seed++);
        auto kept = prepare_screenshot(frame.data(), frame.size(), s.width, s.height, scratch);
        auto fresh = prepare_screenshot(frame.data(), frame.size(), s.width, s.height);
        ASSERT_TRUE(kept && fresh);
        // Comparing the encoded text covers the compressed file as well as the pixels. The check
        // against the reference below is still needed, as both calls could be wrong in the same
        // way. For 800x600 the reference reduces to a copy.
        EXPECT_EQ(kept->base64_image, fresh->base64_image) << s.width << "x" << s.height;
        const Size shot = screenshot_dimensions(s.width, s.height);
        EXPECT_EQ(decode(*kept).rgb,
                  reference_resample(frame, s.width, s.height, shot.width, shot.height))
            << s.width << "x" << s.height;
    }
}

TEST(PrepareScreenshot, RefusesFramesItCannotRead) {
    const std::uint8_t bytes[15] = {};
    // 2 * 2 pixels of 4 bytes need 16, so the buffer is short by a single byte.
    auto small = prepare_screenshot(bytes, sizeof bytes, 2, 2);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "backend error: BGRA buffer too small: got 15 bytes, need 16");
    EXPECT_EQ(prepare_screenshot(bytes, sizeof bytes, 0, 5).error().text(),
              "display unavailable: display reported zero dimensions");
    // Width times height still fits in 64 bits here, but multiplying by 4 does not. Unchecked, the
    // wrapped product would stand in for the real size in the length comparison.
    EXPECT_EQ(prepare_screenshot(bytes, sizeof bytes, 0xFFFFFFFFu, 0xFFFFFFFFu).error().text(),
              "backend error: display dimensions overflow buffer size");
}

TEST(CapturePrimaryDisplay, AFailedCopyIsTheDisplayUnavailableSentenceOfThePort) {
    platform::sim::SimScreen screen({800, 600});
    // The reason given here must not appear in the error: callers get the fixed sentence whatever
    // the screen reported.
    screen.fail_captures("the session is locked");
    auto failed = capture_primary_display(screen);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "display unavailable: Windows desktop display is unavailable (session may be locked "
              "or headless)");

    // Clearing the failure on the same screen object shows that a refused capture doesn't prevent
    // a later one. The fill is in frame order, so blue 1 comes out as byte 2 and red 3 as byte 0.
    screen.fail_captures(std::nullopt);
    screen.set_fill(1, 2, 3);
    auto image = capture_primary_display(screen);
    ASSERT_TRUE(image);
    const auto png = decode(*image);
    EXPECT_EQ(Size(png.width, png.height), (Size{800, 600}));
    ASSERT_FALSE(png.rgb.empty());
    EXPECT_EQ(png.rgb[0], 3);
    EXPECT_EQ(png.rgb[2], 1);
}

}  // namespace
}  // namespace tovrel::computer_use
