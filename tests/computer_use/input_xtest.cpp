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

#include <nlohmann/json.hpp>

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

    /// Ends the probe with `signal` at once, as a crash or a kill would.
    void kill_with(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        ::close(to_);
        ::close(from_);
        pid_ = -1;
    }

    /// Sends one line and does not wait for the answer.
    bool tell(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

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

    /// The characters the key presses typed, looked up as a client does: with the modifier
    /// state of the event (Shift, Lock, group) in the keymap of that moment.
    std::u32string typed;
    /// The server's time of each key press, in milliseconds.
    std::vector<std::uint32_t> press_times;
    /// "down Control_L", "up t", "button down 4", ...
    std::vector<std::string> log;

    void clear() {
        typed.clear();
        press_times.clear();
        log.clear();
    }

    /// Reads every event the server sent up to now: a round trip puts them all in the queue.
    void drain() {
        ::XSync(x_, False);
        while (::XPending(x_) > 0) take_event();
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
                press_times.push_back(static_cast<std::uint32_t>(ev.xkey.time));
                ::KeySym looked = 0;
                char bytes[16];
                ::XLookupString(&ev.xkey, bytes, sizeof bytes, &looked, nullptr);
                if (looked >= 0x01000000) {
                    typed.push_back(static_cast<char32_t>(looked - 0x01000000));
                } else if (looked < 0x100 && looked >= 0x20) {
                    typed.push_back(static_cast<char32_t>(looked));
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

std::u32string utf32(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

constexpr std::string_view kStopped =
    "interrupted: Stopped by user. Tovrel ended desktop control immediately.";

TEST_F(XTestInputOnXvfb, AStopEndsTypingAtOnceAndWhatCameIsExact) {
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"text of the keymap", repeat("Hello, World! 123 [x] ~ ", 8000)},
        {"text outside the keymap", repeat("日本語の文字列", 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        const nlohmann::json line = {{"type", c.text}, {"stop_ms", 100}};
        const auto answer = nlohmann::json::parse(probe->ask(line.dump()), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.value("error", ""), kStopped);
        recorder->drain();
        const auto stopped_at = answer.value("stopped_at", std::uint32_t{0});
        ASSERT_FALSE(recorder->press_times.empty());
        const auto last = static_cast<std::int32_t>(recorder->press_times.back() - stopped_at);
        // Typing the whole text would take seconds; the bound leaves room for a loaded machine.
        // How soon a stop takes effect is measured by bench/stop_effect_bench.
        EXPECT_LE(last, 500) << "a key went down " << last << " ms after the stop";
        const std::u32string expected = utf32(c.text);
        ASSERT_LT(recorder->typed.size(), expected.size());  // the stop came while typing
        EXPECT_EQ(recorder->typed, expected.substr(0, recorder->typed.size()));
        expect_nothing_held();
    }
}

TEST_F(XTestInputOnXvfb, CapsLockChangesNothingTypedAndIsOnAgainAfter) {
    ASSERT_TRUE(::XkbLockModifiers(display.x(), XkbUseCoreKbd, LockMask, LockMask));
    ::XSync(display.x(), False);
    const std::string text = "hello World é ß ABC xyz ✓ 😀 {|}";
    ASSERT_EQ(probe->ask(nlohmann::json({{"type", text}}).dump()), kOk);
    const std::u32string expected = utf32(text);
    EXPECT_TRUE(recorder->record_until([&] { return recorder->typed.size() >= expected.size(); }));
    EXPECT_EQ(recorder->typed, expected);
    ::XkbStateRec state{};
    ::XkbGetState(display.x(), XkbUseCoreKbd, &state);
    EXPECT_EQ(state.locked_mods & LockMask, LockMask);
    expect_nothing_held();
}

TEST_F(XTestInputOnXvfb, AHeldKeyDoesNotRepeatAndItsRepeatComesBackAfter) {
    ::XKeyboardState before{};
    ::XGetKeyboardControl(display.x(), &before);
    ASSERT_EQ(before.global_auto_repeat, AutoRepeatModeOn);
    const ::KeyCode a = ::XKeysymToKeycode(display.x(), XK_a);
    ASSERT_TRUE((before.auto_repeats[a / 8] >> (a % 8)) & 1);

    ASSERT_EQ(probe->ask(R"({"hold":"a","ms":2000})"), kOk);
    recorder->drain();
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"down a", "up a"}));
    ::XKeyboardState after{};
    ::XGetKeyboardControl(display.x(), &after);
    EXPECT_TRUE((after.auto_repeats[a / 8] >> (a % 8)) & 1);
    expect_nothing_held();
}

TEST_F(XTestInputOnXvfb, ABatchRefusedHalfWayLeavesNothingDown) {
    // 0xFF has no key: the batch stops there, with Control down.
    const auto answer = probe->ask(R"({"batch":[[17,true],[255,true],[255,false],[17,false]]})");
    EXPECT_NE(answer.find(R"("error":"permission denied)"), std::string::npos) << answer;
    recorder->drain();
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"down Control_L", "up Control_L"}));
    expect_nothing_held();
}

// A run that dies during a hold, after typing characters outside the keymap: the keys it held
// go up and its keycodes are free again, given back by its guardian or, without one, by the
// next start; the next start types.
TEST_F(XTestInputOnXvfb, WhatADeadRunHeldAndBorrowedIsGivenBack) {
    struct Case {
        int signal;
        bool guardian;
    };
    for (const auto& c : {Case{SIGKILL, true}, Case{SIGSEGV, true}, Case{SIGKILL, false}}) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.signal << " guardian " << c.guardian);
        if (c.guardian) {
            ::setenv("INPUT_GUARDIAN", INPUT_GUARDIAN_EXE, 1);
        } else {
            ::unsetenv("INPUT_GUARDIAN");
        }
        probe.emplace();
        ASSERT_EQ(probe->ask(R"({"type":"✓日本"})"), kOk);
        EXPECT_NE(keymap(), keymap_before);  // bound to spare keycodes
        recorder->drain();
        recorder->clear();
        ASSERT_TRUE(probe->tell(R"({"hold":"shift+a","ms":20000})"));
        auto any_down = [&] {
            char keys[32];
            ::XQueryKeymap(display.x(), keys);
            return std::any_of(keys, keys + 32, [](char k) { return k != 0; });
        };
        ASSERT_TRUE(display.wait_until(any_down));
        probe->kill_with(c.signal);

        if (c.guardian) {
            EXPECT_TRUE(
                display.wait_until([&] { return !any_down() && keymap() == keymap_before; }));
        }
        ::unsetenv("INPUT_GUARDIAN");
        probe.emplace();
        ASSERT_EQ(probe->ask(move_line(0, 0)), kOk);  // connected: a start gives back the rest
        expect_nothing_held();
        EXPECT_EQ(keymap(), keymap_before);
        recorder->drain();
        recorder->clear();
        ASSERT_EQ(probe->ask(R"({"type":"日本 ok"})"), kOk);
        EXPECT_TRUE(recorder->record_until([&] { return recorder->typed.size() >= 5; }));
        EXPECT_EQ(recorder->typed, U"日本 ok");
        EXPECT_EQ(probe->finish(), 0);
        EXPECT_EQ(keymap(), keymap_before);  // and a clean end gives back its own
    }
}

}  // namespace
}  // namespace tovrel::testing
