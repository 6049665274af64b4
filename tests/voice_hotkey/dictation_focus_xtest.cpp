// Dictated text typed through XTEST into one xterm while the user switches to another one half
// way: the second xterm gets at most one short stretch, and what was not typed is on the
// clipboard, once and in order.

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/linux/x11_focus.hpp"
#include "platform/linux/xtest_input.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "text_injector/text_injector.hpp"
#include "voice_hotkey/voice_hotkey.hpp"
// Xlib's macros come after every header that uses their words.
#include "support/xvfb_display.hpp"

namespace tovrel::voice_hotkey {
namespace {

using namespace std::chrono_literals;

// An xterm whose terminal writes every character it receives to a file at once.
struct Terminal {
    std::filesystem::path typed;
    std::filesystem::path ready;
    pid_t pid = -1;
    std::optional<::Window> window;

    Terminal(testing::XvfbDisplay& display, const std::filesystem::path& folder,
             const std::string& title)
        : typed(folder / (title + ".typed")), ready(folder / (title + ".ready")) {
        pid = testing::spawn_child(
            "/usr/bin/xterm",
            {{"-title", title, "-u8", "-e", "sh", "-c",
              "stty raw -echo; : > '" + ready.string() + "'; exec cat > '" + typed.string() + "'"},
             {{"DISPLAY", display.name()}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
             folder});
        if (pid > 0) window = display.wait_for_window({.title = title, .class_name = ""});
    }
    ~Terminal() {
        if (pid > 0 && ::kill(pid, SIGTERM) == 0) (void)testing::wait_child(pid, 12s);
    }
    bool ok() const {
        return window && testing::eventually([&] { return std::filesystem::exists(ready); }, 20s);
    }
    std::string text() const { return testing::read_file(typed); }
};

int xdotool(const std::string& display, std::vector<std::string> args) {
    const pid_t pid = testing::spawn_child("/usr/bin/xdotool",
                                           {std::move(args), {{"DISPLAY", display}}, std::nullopt});
    return pid > 0 ? testing::wait_child(pid, 10s) : -1;
}

// The real focus, except that right after its `switch_after`-th answer the user brings `to`
// forward: the look said the old window, and nothing can notice the switch before the next one.
class SwitchAfterLook final : public platform::FocusPort {
  public:
    SwitchAfterLook(std::string display, std::size_t switch_after, ::Window to)
        : display_(display), real_(display), switch_after_(switch_after), to_(to) {}
    std::optional<platform::FocusedWindow> focused_top_level() override {
        const auto seen = real_.focused_top_level();
        if (++looks_ == switch_after_) {
            // The window manager activates it; the second call waits until the server's input
            // focus is on it, whatever order the window manager does its part in.
            switched = xdotool(display_, {"windowactivate", "--sync", std::to_string(to_)}) == 0 &&
                       xdotool(display_, {"windowfocus", "--sync", std::to_string(to_)}) == 0;
        }
        return seen;
    }
    bool switched = false;

  private:
    std::string display_;
    platform::linux_os::X11Focus real_;
    std::size_t switch_after_;
    ::Window to_;
    std::size_t looks_ = 0;
};

TEST(DictationFocus, AWindowSwitchedToMidTextGetsAtMostOneShortStretch) {
    testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    testing::TempDir folder;
    Terminal a(display, folder.path(), "dictation-a");
    Terminal b(display, folder.path(), "dictation-b");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(xdotool(display.name(), {"windowactivate", "--sync", std::to_string(*a.window)}), 0);
    platform::linux_os::X11Focus focus(display.name());
    ASSERT_TRUE(testing::eventually([&] {
        const auto seen = focus.focused_top_level();
        return seen && seen->id == *a.window;
    }));

    std::string text;
    for (int i = 0; text.size() < 4000; ++i) text += "word" + std::to_string(i) + " ";
    text.resize(4000);

    runtime::ManualClock clock;
    runtime::TaskPool pool{{.workers = 1}};
    auto input = std::make_shared<platform::linux_os::XTestInput>(display.name());
    ASSERT_TRUE(input->available());
    auto clipboard = std::make_shared<platform::sim::SimClipboard>();
    auto switching = std::make_shared<SwitchAfterLook>(display.name(), 5, *b.window);
    Dictation dictation{
        clock, pool,
        DeliveryPorts{input, clipboard, switching, std::make_shared<runtime::FifoSemaphore>(1),
                      [](const std::string&) {}}};
    dictation.cycles()->started(false, *a.window);
    dictation.on_transcription(text, 1.0f);
    ASSERT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 60s));
    ASSERT_TRUE(switching->switched);

    ASSERT_EQ(clipboard->texts().size(), 1u);
    const std::string rest = clipboard->texts()[0];
    ASSERT_LE(rest.size(), text.size());
    ASSERT_EQ(text.substr(text.size() - rest.size()), rest);
    const std::string typed = text.substr(0, text.size() - rest.size());
    // Every key the server took reaches one of the two terminals.
    ASSERT_TRUE(
        testing::eventually([&] { return a.text().size() + b.text().size() >= typed.size(); }, 20s))
        << a.text().size() << " + " << b.text().size() << " of " << typed.size();
    const std::string in_a = a.text();
    const std::string in_b = b.text();
    EXPECT_FALSE(in_a.empty());
    EXPECT_FALSE(in_b.empty());  // the switch fell mid-text, before a stretch
    EXPECT_LE(in_b.size(), text_injector::kDictationStretchUnits);
    EXPECT_EQ(in_a + in_b, typed);
}

}  // namespace
}  // namespace tovrel::voice_hotkey
