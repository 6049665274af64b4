// The X11 input adapter against a real X server: input-probe drives it in a child process and
// a window of this test records what arrives. After every case no key and no button is down,
// and once the probe has ended the keycodes it borrowed have no keysym again.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>

#include <cmath>
#include <cstdio>

#include "support/xvfb_display.hpp"

namespace tovrel::testing {
namespace {

using namespace std::chrono_literals;

// The pixel spread of the computer-use actions: the first pixel is 0, the last 65535.
std::int32_t to_absolute(std::int32_t x, std::int32_t size) {
    if (size < 2) return 0;
    return static_cast<std::int32_t>(
        std::min(std::round(double(std::clamp(x, 0, size - 1)) * 65535.0 / (size - 1)), 65535.0));
}

// input-probe with its standard input and output on pipes.
class Probe {
  public:
    Probe() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(INPUT_PROBE_EXE, INPUT_PROBE_EXE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Probe() { finish(); }

    /// Sends one line and returns the probe's answer, or "" when none came within the bound.
    std::string ask(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(from_, &c, 1) != 1) break;
            if (c == '\n') return answer;
            answer.push_back(c);
        }
        return "";
    }

    /// Ends the input and waits for the probe to close its adapter; its exit code.
    int finish() {
        if (pid_ <= 0) return -1;
        ::close(to_);
        ::close(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// A focused window on its own connection that writes down every key and button event.
class Recorder {
  public:
    explicit Recorder(XvfbDisplay& display) : display_(display) {
        x_ = ::XOpenDisplay(display.name().c_str());
        window_ = ::XCreateSimpleWindow(x_, DefaultRootWindow(x_), 100, 100, 400, 300, 0, 0, 0);
        ::XStoreName(x_, window_, "input recorder");
        ::XSelectInput(x_, window_,
                       KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
        ::XMapWindow(x_, window_);
        ::XFlush(x_);
    }
    ~Recorder() { ::XCloseDisplay(x_); }

    /// Waits until the window manager shows the window, then focuses it and gives its centre.
    bool ready() {
        if (!display_.wait_for_window({"input recorder", ""})) return false;
        ::XSetInputFocus(x_, window_, RevertToParent, CurrentTime);
        ::XSync(x_, False);
        int rx = 0, ry = 0;
        ::Window child;
        ::XTranslateCoordinates(x_, window_, DefaultRootWindow(x_), 200, 150, &rx, &ry, &child);
        centre_ = {rx, ry};
        return display_.wait_until([&] {
            ::Window focus;
            int revert;
            ::XGetInputFocus(x_, &focus, &revert);
            return focus == window_;
        });
    }
    std::pair<int, int> centre() const { return centre_; }

    /// Reads events until `done` holds for what was recorded, or the bound passes.
    template <class F>
    bool record_until(F done, std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            while (::XPending(x_) > 0) take_event();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{ConnectionNumber(x_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }

    /// The characters the key presses typed, read from column 0 of the keymap at that moment.
    std::u32string typed;
    /// "down Control_L", "up t", "button down 4", ...
    std::vector<std::string> log;

    void clear() {
        typed.clear();
        log.clear();
    }

  private:
    void take_event() {
        ::XEvent ev;
        ::XNextEvent(x_, &ev);
        if (ev.type == MappingNotify) {
            ::XRefreshKeyboardMapping(&ev.xmapping);
        } else if (ev.type == KeyPress || ev.type == KeyRelease) {
            const ::KeySym sym = ::XkbKeycodeToKeysym(x_, ev.xkey.keycode, 0, 0);
            // Xlib allocates the names of Unicode keysyms and never frees them; those are
            // written here by their code point.
            char unicode_name[32];
            const char* name = nullptr;
            if (sym >= 0x01000000) {
                std::snprintf(unicode_name, sizeof unicode_name, "U%04X",
                              static_cast<unsigned>(sym - 0x01000000));
                name = unicode_name;
            } else {
                name = ::XKeysymToString(sym);
            }
            log.push_back(std::string(ev.type == KeyPress ? "down " : "up ") + (name ? name : "?"));
            if (ev.type == KeyPress) {
                if (sym >= 0x01000000) {
                    typed.push_back(static_cast<char32_t>(sym - 0x01000000));
                } else if (sym < 0x100) {
                    typed.push_back(static_cast<char32_t>(sym));
                }
            }
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
            log.push_back(std::string(ev.type == ButtonPress ? "button down " : "button up ") +
                          std::to_string(ev.xbutton.button));
        }
    }

    XvfbDisplay& display_;
    ::Display* x_ = nullptr;
    ::Window window_ = 0;
    std::pair<int, int> centre_;
};

class XTestInputOnXvfb : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.error();
        display.export_display();
        keymap_before = keymap();
        recorder.emplace(display);
        ASSERT_TRUE(recorder->ready());
        probe.emplace();  // it connects to DISPLAY as it starts
    }

    // Nothing the probe pressed is still down, on the keyboard or the pointer.
    void expect_nothing_held() {
        char keys[32];
        ::XQueryKeymap(display.x(), keys);
        for (int i = 0; i < 32; ++i) EXPECT_EQ(keys[i], 0) << "a key is down in byte " << i;
        ::Window root, child;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        ::XQueryPointer(display.x(), display.root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
        EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), 0u);
    }

    std::vector<::KeySym> keymap() {
        int min = 0, max = 0, per = 0;
        ::XDisplayKeycodes(display.x(), &min, &max);
        ::KeySym* syms =
            ::XGetKeyboardMapping(display.x(), static_cast<::KeyCode>(min), max - min + 1, &per);
        std::vector<::KeySym> out(syms, syms + (max - min + 1) * per);
        ::XFree(syms);
        return out;
    }

    std::string move_line(int x, int y) {
        return "{\"move\":[" + std::to_string(to_absolute(x, 1280)) + "," +
               std::to_string(to_absolute(y, 1024)) + "]}";
    }

    XvfbDisplay display{XvfbOptions{.screen = "1280x1024x24"}};
    std::vector<::KeySym> keymap_before;
    std::optional<Recorder> recorder;
    std::optional<Probe> probe;
};

constexpr std::string_view kOk = R"({"ok":true})";

TEST_F(XTestInputOnXvfb, TypesUnicodeKeysCombinationsAndWheelTurnsExactly) {
    const auto [cx, cy] = recorder->centre();
    ASSERT_EQ(probe->ask(move_line(cx, cy)), kOk);

    ASSERT_EQ(probe->ask(R"({"type":"héllo ✓ wörld ß 😀"})"), kOk);
    const std::u32string expected = U"héllo ✓ wörld ß 😀";
    EXPECT_TRUE(recorder->record_until([&] { return recorder->typed.size() >= expected.size(); }));
    EXPECT_EQ(recorder->typed, expected);
    expect_nothing_held();

    recorder->clear();
    ASSERT_EQ(probe->ask(R"({"key":"ctrl+shift+t"})"), kOk);
    const std::vector<std::string> combo{"down Control_L", "down Shift_L", "down t",
                                         "up t",           "up Shift_L",   "up Control_L"};
    EXPECT_TRUE(recorder->record_until([&] { return recorder->log.size() >= combo.size(); }));
    EXPECT_EQ(recorder->log, combo);
    expect_nothing_held();

    recorder->clear();
    ASSERT_EQ(probe->ask(R"({"wheel":360})"), kOk);
    ASSERT_EQ(probe->ask(R"({"hwheel":-120})"), kOk);
    const std::vector<std::string> wheel{"button down 4", "button up 4",   "button down 4",
                                         "button up 4",   "button down 4", "button up 4",
                                         "button down 6", "button up 6"};
    EXPECT_TRUE(recorder->record_until([&] { return recorder->log.size() >= wheel.size(); }));
    EXPECT_EQ(recorder->log, wheel);
    expect_nothing_held();

    recorder->clear();
    ASSERT_EQ(probe->ask(R"({"hold":"shift+F5","ms":20})"), kOk);
    const std::vector<std::string> hold{"down Shift_L", "down F5", "up F5", "up Shift_L"};
    EXPECT_TRUE(recorder->record_until([&] { return recorder->log.size() >= hold.size(); }));
    EXPECT_EQ(recorder->log, hold);
    expect_nothing_held();

    EXPECT_EQ(probe->finish(), 0);
    EXPECT_EQ(keymap(), keymap_before);  // the borrowed keycodes have no keysym again
}

TEST_F(XTestInputOnXvfb, MovesLandOnTheExactPixel) {
    const std::pair<int, int> points[] = {{0, 0},    {1279, 1023}, {640, 512}, {1, 1},
                                          {1278, 1}, {333, 777},   {1000, 3}};
    for (const auto& [x, y] : points) {
        ASSERT_EQ(probe->ask(move_line(x, y)), kOk);
        ::Window root, child;
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        ::XQueryPointer(display.x(), display.root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
        EXPECT_EQ(std::pair(rx, ry), std::pair(x, y));
    }
    expect_nothing_held();
}

}  // namespace
}  // namespace tovrel::testing
