// Typing into a real client on a private Xvfb display under openbox: characters per second from
// the first key sent until the last character has reached a focused window that looks each
// press up as a client does (with the event's modifier state), for this program's X11 input
// adapter and for `xdotool type --delay 0` on the same text in the same run, each checked for
// exactness in every round; and for dictation's path, which types in short stretches with a
// look at the input focus (this program's X11 focus adapter) before each. Two texts: 200
// characters of the US keymap (letters of both cases, digits, symbols) and 200 CJK characters,
// which no keymap has.
// Run: build/release/bench/typing_x11_bench [--rounds N] [--load N]
//   --load N keeps N threads spinning during the rounds, to measure under load.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "computer_use/input.hpp"
#include "platform/linux/x11_focus.hpp"
#include "platform/linux/xtest_input.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "support/xvfb_display.hpp"
#include "text_injector/text_injector.hpp"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

// A focused window on its own connection that turns key presses into text.
class Recorder {
  public:
    explicit Recorder(testing::XvfbDisplay& display) : display_(display) {
        x_ = ::XOpenDisplay(display.name().c_str());
        window_ = ::XCreateSimpleWindow(x_, DefaultRootWindow(x_), 50, 50, 400, 300, 0, 0, 0);
        ::XStoreName(x_, window_, "typing recorder");
        ::XSelectInput(x_, window_, KeyPressMask);
        ::XMapWindow(x_, window_);
        ::XFlush(x_);
    }
    ~Recorder() { ::XCloseDisplay(x_); }

    bool ready() {
        if (!display_.wait_for_window({"typing recorder", ""})) return false;
        ::XSetInputFocus(x_, window_, RevertToParent, CurrentTime);
        ::XSync(x_, False);
        return true;
    }

    /// Reads presses until `count` characters came, or nothing came for `quiet` once
    /// `typist_done` holds. The characters and the moment the last one arrived.
    std::pair<std::u32string, Clock::time_point> read(std::size_t count,
                                                      const std::atomic<bool>& typist_done) {
        std::u32string typed;
        auto last = Clock::now();
        auto quiet_since = Clock::now();
        for (;;) {
            while (::XPending(x_) > 0) {
                ::XEvent ev;
                ::XNextEvent(x_, &ev);
                if (ev.type == MappingNotify) ::XRefreshKeyboardMapping(&ev.xmapping);
                if (ev.type != KeyPress) continue;
                ::KeySym sym = 0;
                char bytes[16];
                ::XLookupString(&ev.xkey, bytes, sizeof bytes, &sym, nullptr);
                if (sym >= 0x01000000) {
                    typed.push_back(static_cast<char32_t>(sym - 0x01000000));
                } else if (sym >= 0x20 && sym < 0x100) {
                    typed.push_back(static_cast<char32_t>(sym));
                } else {
                    continue;
                }
                last = quiet_since = Clock::now();
            }
            if (typed.size() >= count) return {typed, last};
            if (typist_done && Clock::now() - quiet_since > std::chrono::milliseconds(500)) {
                return {typed, last};
            }
            if (!typist_done) quiet_since = Clock::now();
            pollfd p{ConnectionNumber(x_), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }

  private:
    testing::XvfbDisplay& display_;
    ::Display* x_ = nullptr;
    ::Window window_ = 0;
};

std::u32string utf32(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = text::decode_utf8_at(text, i);
        out.push_back(c.scalar);
        i += c.size;
    }
    return out;
}

struct Round {
    double rate = 0;
    bool exact = false;
};

Round measure(Recorder& recorder, const std::string& text, const std::function<void()>& type) {
    const std::u32string expected = utf32(text);
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread typist([&] {
        type();
        done = true;
    });
    const auto [typed, last] = recorder.read(expected.size(), done);
    typist.join();
    const double seconds = std::chrono::duration<double>(last - start).count();
    return {seconds > 0 ? static_cast<double>(typed.size()) / seconds : 0, typed == expected};
}

void xdotool_type(const std::string& display, const std::string& text) {
    std::string env_display = "DISPLAY=" + display;
    std::vector<std::string> args{"xdotool", "type", "--delay", "0", "--", text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env_path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    // xdotool reads its text in the locale's encoding.
    std::string env_locale = "LC_ALL=C.UTF-8";
    char* envp[] = {env_display.data(), env_path.data(), env_locale.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp) != 0) return;
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    int load = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--load") == 0) load = std::atoi(argv[i + 1]);
    }
    testing::XvfbDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no display: %s\n", display.error().c_str());
        return 1;
    }
    Recorder recorder(display);
    if (!recorder.ready()) return 1;
    platform::linux_os::XTestInput port(display.name());
    platform::linux_os::X11Focus focus(display.name());
    const auto target = focus.focused_top_level();
    if (!target) return 1;
    // As dictation's delivery asks: is the focus still on the window the recording began in?
    const platform::StopAsked moved = [&] {
        const auto now = focus.focused_top_level();
        return !now || now->id != target->id;
    };

    std::string keymap_text;
    const std::string piece = "The quick brown Fox jumps over 13 lazy Dogs; {x} ~ #$%! ";
    while (keymap_text.size() < 200) keymap_text += piece;
    keymap_text.resize(200);
    std::string cjk_text;
    const std::u32string cjk = U"日本語の文字列を正確に入力する試験漢字平仮名片仮名";
    for (std::size_t i = 0; i < 200; ++i) text::append_utf8(cjk_text, cjk[i % cjk.size()]);

    std::atomic<bool> spinning{true};
    std::vector<std::thread> spinners;
    for (int i = 0; i < load; ++i) {
        spinners.emplace_back([&] {
            volatile std::uint64_t n = 0;
            while (spinning) n = n + 1;
        });
    }

    std::printf("%-16s %-8s %12s %8s %14s %8s %12s %8s %8s\n", "text", "rounds", "ours c/s",
                "exact", "dictation c/s", "exact", "xdotool c/s", "exact", "ratio");
    for (const auto& [name, text] :
         {std::pair<std::string, std::string>{"keymap (ASCII)", keymap_text}, {"CJK", cjk_text}}) {
        std::vector<double> ours, dictated, theirs;
        int ours_exact = 0, dictated_exact = 0, theirs_exact = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto a =
                measure(recorder, text, [&] { (void)computer_use::type_unicode_text(port, text); });
            ours.push_back(a.rate);
            ours_exact += a.exact;
            platform::sim::SimClipboard clipboard;
            const auto d = measure(recorder, text, [&] {
                (void)text_injector::inject_dictated_text(port, clipboard, text, moved);
            });
            dictated.push_back(d.rate);
            dictated_exact += d.exact && clipboard.texts().empty();
            const auto b = measure(recorder, text, [&] { xdotool_type(display.name(), text); });
            theirs.push_back(b.rate);
            theirs_exact += b.exact;
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        const double o = median(ours), d = median(dictated), t = median(theirs);
        std::printf("%-16s %-8d %12.0f %5d/%-2d %14.0f %5d/%-2d %12.0f %5d/%-2d %8.1f\n",
                    name.c_str(), rounds, o, ours_exact, rounds, d, dictated_exact, rounds, t,
                    theirs_exact, rounds, t > 0 ? o / t : 0.0);
    }
    spinning = false;
    for (auto& s : spinners) s.join();
    return 0;
}
