// The whole program on Xvfb with openbox, a focused xterm running cat, and a relay that sends
// transcriptions on demand: a held right Control (from XTEST, as xdotool sends it) records, the
// transcription that answers it is typed into the xterm exactly, and transcriptions that no
// hold asked for are never typed.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/program_tree.hpp"
// Xlib's macros come after every header that uses their words.
#include "support/xvfb_display.hpp"

namespace tovrel::voice_hotkey {
namespace {

using namespace std::chrono_literals;

// Ends the processes a test started, also when an assertion left the test early: they hold
// the test's output open, and CTest would wait for them.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t pid : pids) {
            if (::kill(pid, SIGTERM) == 0) (void)testing::wait_child(pid, 12s);
        }
    }
};

int count_of(const std::string& text, std::string_view needle) {
    int count = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++count;
    return count;
}

TEST(DictationProgram, TypesTheAnswerToAHoldIntoTheFocusedXtermAndNothingElse) {
    testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();

    testing::ProgramTree tree(
        TOVREL_DESKTOP_EXE,
        std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/voice/transcription-relay.cjs");
    const auto control = tree.tmp / "control";
    const auto typed = tree.tmp / "typed";
    std::filesystem::create_directories(control);
    testing::write_file(typed, "");
    // Raw input, no echo: every character the terminal receives reaches the file at once.
    const pid_t xterm = testing::spawn_child(
        "/usr/bin/xterm",
        {{"-title", "dictation-target", "-u8", "-e", "sh", "-c",
          "stty raw -echo; exec cat > '" + typed.string() + "'"},
         {{"DISPLAY", display.name()}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
         tree.tmp.path()});
    ASSERT_GT(xterm, 0);
    Reaper reaper{{xterm}};
    const auto target = display.wait_for_window({.title = "dictation-target", .class_name = ""});
    ASSERT_TRUE(target);
    ASSERT_EQ(display.run_tool({"xdotool", "windowactivate", "--sync", std::to_string(*target)}),
              0);

    const pid_t pid =
        tree.start({{"DISPLAY", display.name()}, {"VOICE_RELAY_CONTROL", control.string()}});
    ASSERT_TRUE(testing::eventually([&] {
        const auto log = tree.log();
        return log.find("Sidecar event event=Ready") != std::string::npos &&
               log.find("listening for right-Control") != std::string::npos;
    })) << tree.log();
    auto say = [&, n = 0](const std::string& text) mutable {
        const auto name = "say-" + std::to_string(n++);
        testing::write_file(control / (name + ".tmp"), text);
        std::filesystem::rename(control / (name + ".tmp"), control / name);
    };
    const std::string_view unsolicited = "no recording is waiting for this transcription";

    // Before any hold: not typed.
    say("sent before any hold");
    ASSERT_TRUE(testing::eventually([&] { return count_of(tree.log(), unsolicited) == 1; }))
        << tree.log();

    // The hold: down until the program says it records, then up.
    ASSERT_EQ(display.run_tool({"xdotool", "keydown", "Control_R"}), 0);
    ASSERT_TRUE(testing::eventually([&] {
        return tree.log().find("Voice dictation: recording (ours_focused=false)") !=
               std::string::npos;
    })) << tree.log();
    ASSERT_EQ(display.run_tool({"xdotool", "keyup", "Control_R"}), 0);
    ASSERT_TRUE(testing::eventually([&] {
        return tree.log().find("Voice dictation: stopped") != std::string::npos;
    })) << tree.log();

    // Fewer distinct characters than the display has spare keycodes: typing never has to
    // rebind a keycode while the terminal may still be reading what it typed.
    const std::string spoken = "Hi \"caf\u00e9\" \u2014 \\ 12:30!";
    say(spoken);
    ASSERT_TRUE(testing::eventually([&] { return testing::read_file(typed) == spoken; }, 20s))
        << testing::read_file(typed) << "\n"
        << tree.log();
    // The text reaches the terminal before the program has logged how it delivered it.
    EXPECT_TRUE(testing::eventually([&] {
        return tree.log().find("Voice dictation: transcription delivered outcome=Typed") !=
               std::string::npos;
    })) << tree.log();

    // The recording has had its answer: a second one is not typed.
    say("a second transcription");
    ASSERT_TRUE(testing::eventually([&] { return count_of(tree.log(), unsolicited) == 2; }))
        << tree.log();
    EXPECT_EQ(testing::read_file(typed), spoken);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(testing::wait_child(pid, 12s), 0);
    reaper.pids.erase(reaper.pids.begin());
}

}  // namespace
}  // namespace tovrel::voice_hotkey
