// The X11 screen adapter and the computer-use desktop driver against a real X server: a pattern
// drawn on the root comes back pixel-exact with the right channel order, is scaled into the
// screenshot space, the pointer is read where it was warped, and a click in the screenshot
// space lands on the screen pixel it maps to.

#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>

#include "base/crypto.hpp"
#include "computer_use/computer_use.hpp"
#include "platform/linux/x11_screen.hpp"
#include "platform/linux/xtest_input.hpp"
#include "support/xvfb_display.hpp"

// After the program's headers: Xlib's macros (Status, for one) would rename their types.
#include <X11/Xutil.h>

namespace tovrel::testing {
namespace {

using namespace std::chrono_literals;

// Draws `pixel(x, y)` (0xRRGGBB) over the whole root and waits until the server has it.
template <class F>
void paint_root(XvfbDisplay& display, int width, int height, F pixel) {
    ::Display* x = display.x();
    // The root's depth decides the pixel layout: above 16 bits a pixel takes 4 bytes, otherwise 2.
    // The same figure sizes the buffer and gives the image its row padding.
    const int screen = DefaultScreen(x);
    const int depth = DefaultDepth(x, screen);
    ::Visual* visual = DefaultVisual(x, screen);
    const int bytes = depth > 16 ? 4 : 2;
    // Allocated with calloc because the image takes the buffer over: XDestroyImage releases it
    // with the image, so it must not be freed separately.
    char* data = static_cast<char*>(std::calloc(std::size_t(width) * height, bytes));
    ::XImage* image =
        ::XCreateImage(x, visual, depth, ZPixmap, 0, data, width, height, bytes * 8, 0);
    for (int y = 0; y < height; ++y) {
        for (int px = 0; px < width; ++px) {
            const unsigned long rgb = pixel(px, y);
            unsigned long value = rgb;
            if (depth == 16) {
                // Packs 8-bit channels into 5, 6 and 5 bits by dropping their low bits. For
                // 0xFF00FF red gives 0x1F << 11, green 0 and blue 0x1F, together 0xF81F.
                value =
                    ((rgb >> 19) & 0x1F) << 11 | ((rgb >> 10) & 0x3F) << 5 | ((rgb >> 3) & 0x1F);
            }
            XPutPixel(image, px, y, value);
        }
    }
    ::GC gc = ::XCreateGC(x, display.root(), 0, nullptr);
    ::XPutImage(x, display.root(), gc, image, 0, 0, 0, 0, width, height);
    ::XFreeGC(x, gc);
    // Must follow XPutImage, which still reads the pixels; by the time it returns they have been
    // copied into the request stream.
    XDestroyImage(image);
    ::XSync(x, False);
}

// Returns packed RGB rows, or an empty vector if the base64 or the PNG can't be read. Callers
// check the size before indexing, which turns a failed decode into a test failure rather than a
// read out of range.
std::vector<std::uint8_t> decode_rgb(const computer_use::ScreenshotImage& image) {
    auto bytes = crypto::base64_decode(image.base64_image);
    if (!bytes) return {};
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes->data(), bytes->size())) return {};
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.data(), 0, nullptr)) return {};
    return out;
}

// The channels climb at different rates, so a shifted row or column or a swapped channel changes
// the values. At (1, 2) the result is 0x070603, and at (200, 100) it is 0x782C2C, since 1400 and
// 300 wrap at 256.
unsigned long fine_pattern(int x, int y) {
    return ((x * 7) & 0xFF) << 16 | ((y * 3) & 0xFF) << 8 | ((x + y) & 0xFF);
}

TEST(X11Screen, APatternOnTheRootComesBackPixelExactInBlueGreenRedOrder) {
    XvfbDisplay display({.screen = "1366x768x24"});
    ASSERT_TRUE(display.ok()) << display.error();
    paint_root(display, 1366, 768, fine_pattern);
    platform::linux_os::X11Screen screen(display.name());
    EXPECT_EQ(screen.primary_size(), (platform::ScreenSize{1366, 768}));
    auto frame = screen.capture();
    ASSERT_TRUE(frame) << frame.error();
    // Pins the capture to the shared memory path; the pixel checks alone would also pass for a
    // slower copy.
    EXPECT_TRUE(screen.used_shared_memory());
    ASSERT_EQ(frame->width, 1366u);
    ASSERT_EQ(frame->height, 768u);
    for (int y = 0; y < 768; ++y) {
        for (int x = 0; x < 1366; ++x) {
            // Rows are expected without padding, 1366 * 4 bytes apart, and red sits at offset 2
            // because the frame is stored blue first.
            const auto* p = &frame->bgra[(std::size_t(y) * 1366 + x) * 4];
            const unsigned long want = fine_pattern(x, y);
            ASSERT_EQ(p[2], (want >> 16) & 0xFF) << x << "," << y;
            ASSERT_EQ(p[1], (want >> 8) & 0xFF) << x << "," << y;
            ASSERT_EQ(p[0], want & 0xFF) << x << "," << y;
        }
    }
    // The screenshot of a screen within the limit is the same pixels as RGB.
    auto shot = computer_use::capture_primary_display(screen);
    ASSERT_TRUE(shot) << shot.error().text();
    const auto rgb = decode_rgb(*shot);
    ASSERT_EQ(rgb.size(), std::size_t(1366) * 768 * 3);
    // Byte 0 is now red and byte 2 blue, the reverse of the frame above. The width of 1366 is
    // under 1568, so no blending has touched the values.
    EXPECT_EQ(rgb[(100 * 1366 + 200) * 3], (fine_pattern(200, 100) >> 16) & 0xFF);
    EXPECT_EQ(rgb[(100 * 1366 + 200) * 3 + 2], fine_pattern(200, 100) & 0xFF);
}

// Four blocks of plain colour: their insides survive any scaling unchanged.
unsigned long blocks(int x, int y) {
    static const unsigned long colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // The right half adds 1 and the lower half 2, so (960, 540) is index 3, white, while (959,
    // 540) is index 2, blue.
    return colours[(x >= 960 ? 1 : 0) + (y >= 540 ? 2 : 0)];
}

TEST(X11Screen, A1920By1080ScreenGivesA1568By882Screenshot) {
    XvfbDisplay display({.screen = "1920x1080x24"});
    ASSERT_TRUE(display.ok()) << display.error();
    paint_root(display, 1920, 1080, blocks);
    platform::linux_os::X11Screen screen(display.name());
    auto shot = computer_use::capture_primary_display(screen);
    ASSERT_TRUE(shot) << shot.error().text();
    EXPECT_EQ(shot->width, 1568u);
    EXPECT_EQ(shot->height, 882u);
    const auto rgb = decode_rgb(*shot);
    ASSERT_EQ(rgb.size(), std::size_t(1568) * 882 * 3);
    // Probes are in screenshot coordinates, where the blocks meet at (784, 441). Each lies well
    // inside its block, so the bilinear blend mixes equal colours and exact comparison holds.
    const struct {
        int x, y;
        std::uint8_t r, g, b;
    } probes[] = {{100, 100, 255, 0, 0},
                  {1400, 100, 0, 255, 0},
                  {100, 800, 0, 0, 255},
                  {1400, 800, 255, 255, 255}};
    for (const auto& p : probes) {
        const auto* px = &rgb[(std::size_t(p.y) * 1568 + p.x) * 3];
        EXPECT_EQ(px[0], p.r) << p.x << "," << p.y;
        EXPECT_EQ(px[1], p.g) << p.x << "," << p.y;
        EXPECT_EQ(px[2], p.b) << p.x << "," << p.y;
    }
}

TEST(X11Screen, ADepth16RootIsConvertedToFullRangeChannels) {
    XvfbDisplay display({.screen = "800x600x16"});
    ASSERT_TRUE(display.ok()) << display.error();
    // Full and empty channels survive 5 and 6 bits exactly.
    auto pattern = [](int x, int y) -> unsigned long {
        // The channels are limited to 0 and 0xFF because 5 bits can't carry an arbitrary level: 31
        // must widen to 255 and 0 must stay 0. The colours run in diagonal tiles of 100 pixels;
        // (250, 100) gives 2 + 1 = 3, magenta.
        static const unsigned long colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFF00FF};
        return colours[(x / 100 + y / 100) % 4];
    };
    paint_root(display, 800, 600, pattern);
    platform::linux_os::X11Screen screen(display.name());
    auto frame = screen.capture();
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_EQ(frame->width, 800u);
    // Steps of 37 and 41 visit 17 rows and 20 columns, 340 samples, and strike the 100-pixel tiles
    // at varying offsets.
    for (int y = 0; y < 600; y += 37) {
        for (int x = 0; x < 800; x += 41) {
            const auto* p = &frame->bgra[(std::size_t(y) * 800 + x) * 4];
            const unsigned long want = pattern(x, y);
            ASSERT_EQ(p[2], (want >> 16) & 0xFF) << x << "," << y;
            ASSERT_EQ(p[1], (want >> 8) & 0xFF) << x << "," << y;
            ASSERT_EQ(p[0], want & 0xFF) << x << "," << y;
        }
    }
}

TEST(X11Screen, TheCursorIsReadWhereItWasWarped) {
    XvfbDisplay display({.screen = "1366x768x24", .window_manager = false});
    ASSERT_TRUE(display.ok()) << display.error();
    ::XWarpPointer(display.x(), None, display.root(), 0, 0, 0, 0, 321, 123);
    ::XSync(display.x(), False);
    // The warp was synchronised first, so the server has already moved the pointer when the
    // adapter asks; a request still waiting in the client's buffer would leave the old position.
    platform::linux_os::X11Screen screen(display.name());
    EXPECT_EQ(screen.cursor_position(), (platform::ScreenPoint{321, 123}));
}

TEST(X11Backend, AClickInTheScreenshotSpaceLandsOnTheScreenPixelItMapsTo) {
    XvfbDisplay display({.screen = "1920x1080x24"});
    ASSERT_TRUE(display.ok()) << display.error();
    ::Display* x = ::XOpenDisplay(display.name().c_str());
    // The window is as large as the screen, so a click that lands on the wrong pixel should still
    // be delivered here and show up as wrong numbers, not as a missing event.
    const ::Window target =
        ::XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1920, 1080, 0, 0, 0);
    ::XStoreName(x, target, "click target");
    ::XSelectInput(x, target, ButtonPressMask);
    ::XMapWindow(x, target);
    ::XFlush(x);
    // The click has to wait for the mapped window; before that, the press would not reach this
    // client.
    ASSERT_TRUE(display.wait_for_window({"click target", ""}));

    // Clock and pool are declared before the controller built on them, so they are destroyed after
    // it.
    runtime::SystemClock clock;
    runtime::TaskPool pool;
    const computer_use::ComputerUseController controller(
        clock, pool,
        {std::make_shared<platform::linux_os::XTestInput>(display.name()),
         std::make_shared<platform::linux_os::X11Screen>(display.name())});
    auto clicked = controller.desktop->click_in_session(platform::MouseButton::Left, 1, 784, 441,
                                                        {}, computer_use::SessionToken::fresh());
    ASSERT_TRUE(clicked) << clicked.error().text();

    std::optional<std::pair<int, int>> press;
    display.wait_until([&] {
        // XNextEvent blocks on an empty queue, so XPending guards it and the outer wait keeps
        // control of the time limit. The x_root and y_root fields are screen coordinates,
        // unaffected by where the window was placed.
        while (::XPending(x) > 0) {
            ::XEvent ev;
            ::XNextEvent(x, &ev);
            if (ev.type == ButtonPress) press = {ev.xbutton.x_root, ev.xbutton.y_root};
        }
        return press.has_value();
    });
    ASSERT_TRUE(press);
    EXPECT_EQ(*press, (std::pair<int, int>{960, 540}));
    // The same pointer is read in both spaces. The screen reports the raw (960, 540), and the
    // desktop scales it back: 960 * 1568 / 1920 = 784 and 540 * 882 / 1080 = 441.
    EXPECT_EQ(controller.desktop->screen->cursor_position(), (platform::ScreenPoint{960, 540}));
    EXPECT_EQ(controller.desktop->cursor_position(), (computer_use::Point{784, 441}));
    ::XCloseDisplay(x);
}

}  // namespace
}  // namespace tovrel::testing
