// The whole program on Xvfb against a relay that scripts sessions and actions: a screenshot of
// the 1920x1080 screen, a click mapped onto the screen, a refused point, and a long hold ended
// by the session's end with nothing left down. Every action is answered exactly once.

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "support/child_process.hpp"
#include "support/program_tree.hpp"
// Xlib's macros come after every header that uses their words.
#include "support/xvfb_display.hpp"

namespace tovrel::testing {
namespace {

using namespace std::chrono_literals;

// Talks to the relay through files: each event becomes a numbered file in the control directory,
// and answers are read back as JSON lines from the record file. The object holds two paths and a
// counter but no process, so it can be built before the program starts and supply its environment.
class Relay {
  public:
    explicit Relay(const ProgramTree& tree)
        : control_(tree.tmp / "control"), record_(tree.tmp / "record") {
        std::filesystem::create_directories(control_);
    }
    std::map<std::string, std::string> env() const {
        return {{"CU_RELAY_CONTROL", control_.string()}, {"CU_RELAY_RECORD", record_.string()}};
    }

    /// Hands the program one event; written whole before the relay can see it.
    void send(const nlohmann::json& event) {
        // Four digits make name order equal send order for the first 10000 events: 0000, 0001 and
        // so on. The stream is a temporary inside its own block, so the file is closed and flushed
        // before the rename. Both names lie in one directory, which lets the rename publish the
        // file in a single step.
        const auto name = fmt::format("{:04}", next_++);
        { std::ofstream(control_ / (name + ".tmp")) << event.dump(); }
        std::filesystem::rename(control_ / (name + ".tmp"), control_ / name);
    }
    void act(const std::string& id, const nlohmann::json& action) {
        send({{"type", "COMPUTER_USE_ACTION"}, {"requestId", id}, {"action", action}});
    }

    /// Every COMPUTER_USE_RESULT so far.
    std::vector<nlohmann::json> results() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            // A line may be read while it is still being written, so parsing must not throw: half
            // a line becomes a discarded value, fails is_object and is found whole by a later
            // call. The is_object test has to come first because value() throws on anything but an
            // object.
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object() && value.value("type", "") == "COMPUTER_USE_RESULT") {
                out.push_back(std::move(value));
            }
        }
        return out;
    }
    std::optional<nlohmann::json> result(const std::string& id) const {
        for (auto& r : results()) {
            // The first match wins, so a second answer under the same id goes unseen here. The
            // tally at the end of the test is what catches duplicates.
            if (r.value("requestId", "") == id) return r;
        }
        return std::nullopt;
    }
    nlohmann::json wait_result(const std::string& id) const {
        std::optional<nlohmann::json> found;
        eventually([&] { return (found = result(id)).has_value(); });
        // If the wait runs out, the empty object makes the caller's value() calls yield their
        // defaults, so the test reports a failed comparison instead of an exception.
        return found.value_or(nlohmann::json::object());
    }

  private:
    std::filesystem::path control_;
    std::filesystem::path record_;
    int next_ = 0;
};

std::vector<std::uint8_t> decode_png(const std::string& base64, png_image& png) {
    auto bytes = crypto::base64_decode(base64);
    if (!bytes) return {};
    png = {};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes->data(), bytes->size())) return {};
    // The format is set between the two libpng calls: the first fills in the file's own format,
    // and PNG_IMAGE_SIZE must be worked out from the wanted one. Row stride 0 means packed rows of
    // width * 3 bytes.
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.data(), 0, nullptr)) return {};
    return out;
}

TEST(ComputerUseProgram, ScreenshotsClicksRefusalsAndAStoppedHoldAnswerOnceEach) {
    XvfbDisplay display({.screen = "1920x1080x24", .window_manager = false});
    ASSERT_TRUE(display.ok()) << display.error();
    // Four plain quarters, whose insides survive the scaling unchanged.
    ::Display* x = display.x();
    ::GC gc = ::XCreateGC(x, display.root(), 0, nullptr);
    const unsigned long colours[4] = {0xCC2200, 0x00AA44, 0x2255EE, 0xF0F0F0};
    for (int q = 0; q < 4; ++q) {
        ::XSetForeground(x, gc, colours[q]);
        ::XFillRectangle(x, display.root(), gc, (q % 2) * 960, (q / 2) * 540, 960, 540);
    }
    ::XFreeGC(x, gc);
    ::XSync(x, False);

    // Asks the server for the keysyms of its whole keycode range, flattened with `per` entries to
    // a keycode. A change in `per` alters the length, so comparing two snapshots notices that as
    // well.
    const auto keymap = [&] {
        int min = 0, max = 0, per = 0;
        ::XDisplayKeycodes(x, &min, &max);
        ::KeySym* syms = ::XGetKeyboardMapping(x, static_cast<::KeyCode>(min), max - min + 1, &per);
        std::vector<::KeySym> out(syms, syms + (max - min + 1) * per);
        ::XFree(syms);
        return out;
    };
    const auto keymap_before = keymap();

    ProgramTree tree(TOVREL_DESKTOP_EXE, std::filesystem::path(TOVREL_SOURCE_DIR) /
                                             "tests/fixtures/computer_use/action-relay.cjs");
    Relay relay(tree);
    auto env = relay.env();
    env["DISPLAY"] = display.name();
    const pid_t pid = tree.start(env);
    ASSERT_TRUE(eventually([&] {
        return tree.log().find("Sidecar event event=Ready") != std::string::npos;
    })) << tree.log();

    relay.act("shot", {{"action", "screenshot"}});
    const auto shot = relay.wait_result("shot");
    // The longer side shrinks to 1568 and the other follows: 1080 * 1568 / 1920 = 882.
    ASSERT_EQ(shot.value("output", ""), "Screenshot captured (1568x882px).") << shot.dump();
    EXPECT_FALSE(shot.contains("error"));
    EXPECT_EQ(shot.value("width", 0), 1568);
    EXPECT_EQ(shot.value("height", 0), 882);
    png_image png{};
    const auto rgb = decode_png(shot.value("base64Image", ""), png);
    ASSERT_EQ(rgb.size(), std::size_t{1568} * 882 * 3);
    // In the screenshot the quarters meet at (784, 441), so (1200, 200) lies right of and above
    // that point, in quarter 1. The probes stay far from the edges, where scaling blends two
    // colours.
    for (const auto& [px, py, q] :
         {std::tuple{300, 200, 0}, {1200, 200, 1}, {300, 700, 2}, {1200, 700, 3}}) {
        const auto* p = &rgb[(std::size_t(py) * 1568 + px) * 3];
        const unsigned long got = (p[0] << 16) | (p[1] << 8) | p[2];
        EXPECT_EQ(got, colours[q]) << px << "," << py;
    }

    // 784 * 1920 / 1568 = 960 and 441 * 1080 / 882 = 540. The answer names the point in screenshot
    // space, while the pointer query below reports it in screen space.
    relay.act("click", {{"action", "left_click"}, {"coordinate", {784, 441}}});
    EXPECT_EQ(relay.wait_result("click").value("output", ""), "Clicked left at (784, 441).");
    ::Window root_return, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ::XQueryPointer(x, display.root(), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(std::pair(rx, ry), std::pair(960, 540));

    relay.act("outside", {{"action", "mouse_move"}, {"coordinate", {-5, 3}}});
    EXPECT_EQ(relay.wait_result("outside").value("error", ""),
              "coordinates (-5, 3) are outside display bounds (1568x882)");

    // A ten-second hold, ended by the session's end.
    relay.send({{"type", "COMPUTER_USE_SESSION"}, {"active", true}, {"threadId", "t1"}});
    relay.act("hold", {{"action", "hold_key"}, {"text", "shift+a"}, {"duration", 10}});
    // XQueryKeymap gives one bit per keycode, so a nonzero byte means a key is down. The session
    // may end only after that has been seen; otherwise the stop could arrive before the hold began
    // and the release would go untested.
    ASSERT_TRUE(display.wait_until([&] {
        char keys[32];
        ::XQueryKeymap(x, keys);
        return std::any_of(keys, keys + 32, [](char c) { return c != 0; });
    })) << tree.log();
    relay.send({{"type", "COMPUTER_USE_SESSION"}, {"active", false}, {"threadId", "t1"}});
    const auto hold = relay.wait_result("hold");
    EXPECT_EQ(hold.value("error", ""),
              "interrupted: Stopped by user. Tovrel ended desktop control immediately.");
    EXPECT_FALSE(hold.contains("output"));
    // Read after the answer has arrived, so the keys must already be up by the time the program
    // reports the interruption.
    char keys[32];
    ::XQueryKeymap(x, keys);
    EXPECT_TRUE(std::all_of(keys, keys + 32, [](char c) { return c == 0; }));
    ::XQueryPointer(x, display.root(), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);

    // A long type outside the keymap, ended by the session's end: the stop sentence, at once.
    relay.send({{"type", "COMPUTER_USE_SESSION"}, {"active", true}, {"threadId", "t2"}});
    std::string long_text;
    // 300 rounds of 7 characters make 2100, enough to keep the typing busy while the stop is on
    // its way.
    for (int i = 0; i < 300; ++i) long_text += "日本語の文字列";
    relay.act("type", {{"action", "type"}, {"text", long_text}});
    // A keymap that differs from the first snapshot shows the typing has begun, as these
    // characters need keycodes of their own.
    ASSERT_TRUE(display.wait_until([&] { return keymap() != keymap_before; })) << tree.log();
    relay.send({{"type", "COMPUTER_USE_SESSION"}, {"active", false}, {"threadId", "t2"}});
    const auto typed = relay.wait_result("type");
    EXPECT_EQ(typed.value("error", ""),
              "interrupted: Stopped by user. Tovrel ended desktop control immediately.");
    EXPECT_FALSE(typed.contains("output"));

    std::map<std::string, int> answers;
    for (const auto& r : relay.results()) {
        ++answers[r.value("requestId", "")];
        // Comparing the two flags for inequality demands exactly one of them: an answer with both
        // fields, or with neither, fails.
        EXPECT_NE(r.contains("output"), r.contains("error")) << r.dump();
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{
                           {"shot", 1}, {"click", 1}, {"outside", 1}, {"hold", 1}, {"type", 1}}));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The exit must be awaited before the keymap is read, since the restoring happens on the way
    // out.
    EXPECT_EQ(wait_child(pid, 12s), 0);
    // The exit gave back every keycode the typing borrowed.
    EXPECT_EQ(keymap(), keymap_before);
}

}  // namespace
}  // namespace tovrel::testing
