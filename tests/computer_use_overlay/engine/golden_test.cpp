// The overlay's pictures against committed PNGs (±1 per byte): the HUD as the engine paints it
// (running, paused, Stop hovered, Pause pressed), the pointer marker at 0, 200 and 450 ms and
// the four edge strips, each at scales 1 and 1.5. The PNGs hold the premultiplied BGRA bytes
// as they are. To render them again after a deliberate change:
//   TOVREL_UPDATE_GOLDENS=1 build/dev/tests/computer_use_overlay_engine_tests
//   --gtest_filter='Goldens.*'

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>

#include "computer_use_overlay/engine/engine.hpp"
#include "platform/linux/x11_overlay_windows.hpp"
#include "platform/sim/sim_overlay_windows.hpp"

// The HUD's text goes through fontconfig, whose configuration and pattern cache are built once
// per process and kept until exit by design (as tests/support/display_leaks.supp says for the
// display tests).
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its unmangled name, hence extern "C". Leaks with a
    // matching library in their stack are left out of its report.
    return "leak:libfontconfig.so\n";
}
extern "C" const char* __lsan_default_options() {
    // Keeps the sanitizer from printing the list of matched suppressions at exit.
    return "print_suppressions=0";
}

namespace tovrel::computer_use_overlay::engine {
namespace {

using namespace std::chrono_literals;
using platform::OverlayEvent;

const std::filesystem::path kGoldens =
    std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/overlay";

// Rows are packed without padding, so the buffer holds width * height * 4 bytes.
struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

bool write_png(const std::filesystem::path& path, const Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(p.width);
    image.height = static_cast<png_uint_32>(p.height);
    image.format = PNG_FORMAT_BGRA;
    // The zeros ask for no conversion to 8 bits and for a row stride taken from the width, which
    // fits the packed rows. libpng returns 0 on failure.
    return png_image_write_to_file(&image, path.c_str(), 0, p.bgra.data(), 0, nullptr) != 0;
}

std::optional<Picture> read_png(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
    // The first call read the header and set the format found in the file. It is replaced before
    // PNG_IMAGE_SIZE, which depends on it, so the buffer always gets four bytes per pixel.
    image.format = PNG_FORMAT_BGRA;
    Picture p{static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height), {}};
    p.bgra.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, p.bgra.data(), 0, nullptr) == 0) {
        return std::nullopt;
    }
    return p;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
// the caller goes on to its next picture.
void check(const std::string& name, const Picture& actual) {
    const auto path = kGoldens / (name + ".png");
    // Setting the variable to any value, even an empty one, writes the picture and skips the
    // comparison.
    if (std::getenv("TOVREL_UPDATE_GOLDENS") != nullptr) {
        std::filesystem::create_directories(kGoldens);
        ASSERT_TRUE(write_png(path, actual)) << path;
        return;
    }
    const auto golden = read_png(path);
    ASSERT_TRUE(golden.has_value()) << "missing golden " << path;
    // Equal sizes must be established first, since the loop below uses one index for both buffers.
    ASSERT_EQ(golden->width, actual.width) << name;
    ASSERT_EQ(golden->height, actual.height) << name;
    std::size_t off = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < actual.bgra.size(); ++i) {
        // A difference of 1 passes and 2 counts. The count is of bytes, so one wrong pixel can add
        // up to four.
        if (std::abs(int{actual.bgra[i]} - int{golden->bgra[i]}) > 1) {
            if (off++ == 0) first = i;
        }
    }
    // `first` is a byte index. In a picture 320 px wide, byte 1290 is in pixel 322, which is x 2,
    // y 1.
    EXPECT_EQ(off, 0u) << name << ": first difference at pixel " << first / 4 << " (x "
                       << (first / 4) % actual.width << ", y " << (first / 4) / actual.width << ")";
}

// An engine on a simulated screen with the real text renderer, already activated and painted when
// the constructor returns.
struct Scene {
    explicit Scene(float scale) {
        // Scale and text renderer have to be set before activate, which paints the HUD with them.
        port.set_screen(1920, 1080, scale);
        port.set_text_renderer(platform::linux_os::render_text_mask);
        EXPECT_TRUE(engine.start().has_value());
        engine.activate(0x81B910, true);  // #10B981
    }
    Picture window(platform::OverlayWindow id) const {
        const auto w = *port.window(id);
        return {w.width, w.height, w.pixels};
    }
    Picture hud() const { return window(engine.state().hud_window); }
    void event(OverlayEvent::Kind kind, std::int32_t x, std::int32_t y) {
        engine.on_overlay_event({kind, engine.state().hud_window, x, y});
    }

    runtime::ManualClock clock;
    platform::sim::SimOverlayWindows port{clock};
    // The callback returns no controller. That is enough here because the scenes are never ticked
    // and no button is released.
    OverlayEngine engine{port, [] { return std::shared_ptr<OverlayControls>(); }};
};

std::string suffix(float scale) {
    // Every scale other than 1 gets the name "@1.5", so a third scale would need a suffix of its
    // own.
    return scale == 1.0f ? "@1" : "@1.5";
}

TEST(Goldens, Hud) {
    for (float scale : {1.0f, 1.5f}) {
        {
            // The three pictures build on each other: the label stays while Stop is hovered, and
            // then Pause is pressed without being released.
            Scene scene(scale);
            scene.engine.set_label("Clicking \"Save\"");
            check("hud_running" + suffix(scale), scene.hud());
            // The button's place comes from the engine's layout, so the point 2 px inside its
            // corner is right at both scales.
            const Rect stop = scene.engine.state().layout.stop_button;
            scene.event(OverlayEvent::Kind::PointerMove, stop.x + 2, stop.y + 2);
            check("hud_hovered" + suffix(scale), scene.hud());
            const Rect pause = scene.engine.state().layout.pause_button;
            scene.event(OverlayEvent::Kind::ButtonDown, pause.x + 2, pause.y + 2);
            check("hud_pressed" + suffix(scale), scene.hud());
        }
        // A new scene keeps the hover and the press above out of the paused picture.
        Scene scene(scale);
        scene.engine.set_paused(true);
        check("hud_paused" + suffix(scale), scene.hud());
    }
}

TEST(Goldens, MarkerAndEdges) {
    for (float scale : {1.0f, 1.5f}) {
        const std::int32_t n = marker_size(1920, 1080, scale);
        for (std::int64_t t : {0, 200, 450}) {
            Picture p{n, n, std::vector<std::uint8_t>(static_cast<std::size_t>(n) * n * 4)};
            // The painter is called directly with the marker's age in milliseconds, so no clock or
            // engine takes part. The buffer starts as all zeros, which is fully transparent.
            paint_pointer_marker(p.bgra.data(), p.bgra.size(), n, 0x81B910, t, scale);
            check("marker_" + std::to_string(t) + "ms" + suffix(scale), p);
        }
        // A small screen keeps the strips' files small; the painter is the same at any length.
        const std::int32_t t = edge_thickness(320, 200, scale);
        // The index is also cast to EdgeSide below, so the names have to stay in the order of its
        // values.
        const char* names[] = {"top", "bottom", "left", "right"};
        for (int side = 0; side < 4; ++side) {
            const bool across = side < 2;
            const std::int32_t w = across ? 320 : t;
            // Top and bottom span the full width and own the corners; the side strips fill what is
            // left between them. With a thickness of 18 that would be 200 - 36 = 164 px.
            const std::int32_t h = across ? t : 200 - 2 * t;
            Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
            paint_edge_glow(p.bgra.data(), p.bgra.size(), w, h, static_cast<EdgeSide>(side),
                            0x81B910, scale);
            check(std::string("edge_") + names[side] + suffix(scale), p);
        }
    }
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
