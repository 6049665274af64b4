/*
 * Exercises the side panel's saved state against real files in a temporary folder, through
 * loading, saving, immediate updates and delayed updates. Most tests put raw text on disk with the
 * fixture's helpers, load it, then compare the state, the captured log lines and the cached push
 * flag. That cache is the hidden state to watch: a load or save changes it, so tests first set it
 * to true when they need to see it cleared. Logging is captured only from the point where a test
 * starts counting, because earlier steps may log too.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "window/internal.hpp"

namespace tovrel::window {
namespace {

constexpr std::string_view kCorrupt = "Sidepanel state file corrupted, using defaults: ";

// Builds a floating state object with the required members, then splices in the given text before
// the closing brace. The text must be empty or start with a comma, so an empty argument gives a
// valid file without the two optional keys.
std::string with(std::string_view members) {
    return std::string(R"({"mode": "floating", "x": 1, "y": 2, "width": 500, "height": 600, )"
                       R"("dockedWidth": 400, "alwaysOnTop": false)") +
           std::string(members) + "}";
}

class StateFile : public ::testing::Test {
  protected:
    // Const on purpose of use: load, save, update and flush are all called through this reference,
    // so they have to stay const members.
    const SidepanelStateFile& state_file() const { return file_; }

    void write(std::string_view text) {
        // The fixture does not create this folder, and a test may write before any save has done
        // so.
        std::filesystem::create_directories(dir.path() / "tovrel");
        // A failed assertion here returns from the helper only; the calling test carries on.
        ASSERT_TRUE(fs::write_file(state_file().path(), text));
    }
    // The marker text tells an absent or unreadable file from an empty one, which reads back as
    // "".
    std::string file() { return fs::read_file(state_file().path()).value_or("<missing>"); }

    /// Makes the cached `pushEnabled` true, so that a load can be seen to clear it.
    void cache_push_enabled() {
        write(with(R"(, "pushEnabled": true)"));
        ASSERT_TRUE(state_file().load().push_enabled);
        ASSERT_TRUE(state_file().push_enabled());
    }

    // Order matters: the state file is built from the folder and the clock, and members are
    // destroyed in reverse, so both outlive it.
    tovrel::testing::TempDir dir;
    runtime::ManualClock clock;
    SidepanelStateFile file_{dir.path() / "tovrel", clock, {}};
};

// A missing file is a normal first start, so it must not warn, yet it still has to reset a push
// flag cached from an earlier load.
TEST_F(StateFile, NoFileGivesTheDefaultsSilently) {
    cache_push_enabled();
    std::filesystem::remove(state_file().path());
    log::ScopedCapture capture;
    EXPECT_EQ(state_file().load(), SidepanelState{});
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(state_file().push_enabled());
}

// Nine members and two braces make the eleven lines. The comparison is exact, so it also pins the
// key order, the ".0" on whole numbers and the absence of a final newline.
TEST_F(StateFile, SavingTheDefaultsWritesTheElevenLines) {
    state_file().save(SidepanelState{});
    EXPECT_EQ(file(),
              "{\n"
              "  \"mode\": \"dockedRight\",\n"
              "  \"x\": 100.0,\n"
              "  \"y\": 100.0,\n"
              "  \"width\": 420.0,\n"
              "  \"height\": 700.0,\n"
              "  \"dockedWidth\": 420.0,\n"
              "  \"alwaysOnTop\": true,\n"
              "  \"alwaysOnBottom\": false,\n"
              "  \"pushEnabled\": false\n"
              "}");
}

TEST_F(StateFile, CorruptFilesGiveOneWarningAndTheDefaults) {
    // Each entry breaks one rule: not an object, an unknown mode word, a duplicate key, a wrong
    // type, trailing text, an unreadable number or a missing required key. One bad member discards
    // the whole file; the valid ones beside it are not kept.
    const std::vector<std::string> corrupt{
        "",
        "[]",
        R"({"mode": "docked-left", "x": 1, "y": 2, "width": 500, "height": 600, )"
        R"("dockedWidth": 400, "alwaysOnTop": false})",
        with(R"(, "x": 3)"),               // a key given twice
        with(R"(, "pushEnabled": null)"),  // null is no boolean
        with(R"(, "alwaysOnBottom": 1)"),  // nor is a number
        with("") + " x",                   // characters after the object
        with(R"(, "extra": 1e400)"),       // a number the reader refuses, even unused
        R"({"mode": "floating", "x": 1e400, "y": 2, "width": 500, "height": 600, )"
        R"("dockedWidth": 400, "alwaysOnTop": false})",
        R"({"mode": "floating", "y": 2, "width": 500, "height": 600, )"
        R"("dockedWidth": 400, "alwaysOnTop": false})",  // x missing
        R"({"mode": "floating", "x": "1", "y": 2, "width": 500, "height": 600, )"
        R"("dockedWidth": 400, "alwaysOnTop": false})",
    };
    for (const auto& text : corrupt) {
        // Loading a good file first sets the cached flag to true and separates this damage from
        // the one reported in the previous round.
        cache_push_enabled();
        write(text);
        log::ScopedCapture capture;
        EXPECT_EQ(state_file().load(), SidepanelState{}) << text;
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_NE(lines[0].find(kCorrupt), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
        EXPECT_FALSE(state_file().push_enabled()) << text;
        EXPECT_EQ(file(), text) << "a corrupt file stays until the next save";
    }
}

TEST_F(StateFile, AnUnchangedCorruptFileIsReportedOnce) {
    log::ScopedCapture capture;
    // The capture spans the whole test, so the count is cumulative: 1 after the first damage, 2
    // after the second, 3 after the repeat.
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& line : capture.lines()) n += line.find(kCorrupt) != std::string::npos;
        return n;
    };
    write("{");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state_file().load(), SidepanelState{});
    EXPECT_EQ(warnings(), 1u) << "every decision reloads the file";
    write("[]");
    state_file().load();
    EXPECT_EQ(warnings(), 2u) << "another damage is reported";
    state_file().save(SidepanelState{});
    // This successful load comes between two identical damages; without a good file in between,
    // the second "[]" would count as already reported.
    state_file().load();
    write("[]");
    state_file().load();
    EXPECT_EQ(warnings(), 3u) << "the same damage again after a good file";
}

TEST_F(StateFile, ReadsOptionalKeysExtraKeysAndIntegers) {
    write(with(""));
    // The initialiser is positional: mode, x, y, width, height, docked width, then on top, on
    // bottom and push. Both omitted keys are expected to read as false.
    SidepanelState expected{SidepanelMode::Floating, 1, 2, 500, 600, 400, false, false, false};
    EXPECT_EQ(state_file().load(), expected);

    // White space around the object is allowed, unlike other trailing characters, and an unknown
    // key may hold a nested value.
    write("  \n" + with(R"(, "pushEnabled": true, "alwaysOnBottom": true, "other": {"a": [1]})") +
          "\n ");
    expected.push_enabled = true;
    expected.always_on_bottom = true;
    const auto loaded = state_file().load();
    EXPECT_EQ(loaded, expected);
    EXPECT_TRUE(state_file().push_enabled());

    state_file().save(loaded);
    EXPECT_EQ(file().find("other"), std::string::npos) << "a save drops unknown keys";
    EXPECT_NE(file().find("\"x\": 1.0,"), std::string::npos) << "an integer is saved back as 1.0";
}

TEST_F(StateFile, SanitisesEveryLengthAndPosition) {
    struct Case {
        double in;
        double width, height, docked, position;
    };
    // Each input is tried as every field: width and dockedWidth share their rule.
    const std::vector<Case> cases{
        {319, 420, 700, 420, 319},          {320, 320, 700, 320, 320},
        {399, 399, 700, 399, 399},          {400, 400, 400, 400, 400},
        {3000.5, 3000, 3000, 3000, 3000.5}, {1e6, 3000, 3000, 3000, 1e6},
        {-15000, 420, 700, 420, 100},       {-14999.5, 420, 700, 420, -14999.5},
    };
    for (const auto& c : cases) {
        SidepanelState s;
        s.width = s.height = s.docked_width = s.x = s.y = c.in;
        const auto out = sanitize_sidepanel_state(s);
        EXPECT_EQ(out.width, c.width) << c.in;
        EXPECT_EQ(out.height, c.height) << c.in;
        EXPECT_EQ(out.docked_width, c.docked) << c.in;
        EXPECT_EQ(out.x, c.position) << c.in;
        EXPECT_EQ(out.y, c.position) << c.in;
    }
    SidepanelState odd;
    // Infinity takes the default 420 rather than the 3000 cap, so non-finite values have to be
    // handled before the range limits.
    odd.width = std::numeric_limits<double>::infinity();
    odd.x = std::numeric_limits<double>::quiet_NaN();
    odd.height = -std::numeric_limits<double>::infinity();
    const auto out = sanitize_sidepanel_state(odd);
    EXPECT_EQ(out.width, 420);
    EXPECT_EQ(out.x, 100);
    EXPECT_EQ(out.height, 700);

    // The same rules on load and on save.
    write(R"({"mode": "dockedLeft", "x": -20000, "y": 5, "width": 319, "height": 9999, )"
          R"("dockedWidth": 100, "alwaysOnTop": true})");
    const auto loaded = state_file().load();
    // Only y passes unchanged: x -20000 gives 100, width 319 gives 420, height 9999 gives 3000 and
    // docked width 100 gives 420.
    EXPECT_EQ(loaded, (SidepanelState{SidepanelMode::DockedLeft, 100, 5, 420, 3000, 420, true,
                                      false, false}));
    state_file().save(odd);
    // NaN never equals itself, so this comparison can hold only if the odd values were replaced.
    EXPECT_EQ(state_file().load(), sanitize_sidepanel_state(odd));
}

TEST_F(StateFile, AnUnwritableFolderLogsAndLeavesTheCacheUpdated) {
    // A file where the data root should be: the folder cannot be created.
    ASSERT_TRUE(fs::write_file(dir.path() / "tovrel", "not a folder"));
    log::ScopedCapture capture;
    SidepanelState s;
    s.push_enabled = true;
    state_file().save(s);
    EXPECT_TRUE(capture.contains("Failed to create sidepanel state dir: "));
    // The session keeps the new setting even though nothing reached the disk.
    EXPECT_TRUE(state_file().push_enabled());
}

TEST_F(StateFile, AFailedSaveLeavesNoTemporaryFileBehind) {
    // A folder in the file's place: the rename over it fails, whoever runs the test.
    std::filesystem::create_directories(state_file().path() / "inside");
    log::ScopedCapture capture;
    state_file().save(SidepanelState{});
    EXPECT_TRUE(capture.contains("Failed to save sidepanel state: "));
    // The single entry counted is the blocking folder itself; a leftover temporary file would make
    // it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "tovrel"),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_TRUE(std::filesystem::is_directory(state_file().path() / "inside"));
}

TEST_F(StateFile, ConcurrentUpdatesLoseNoChange) {
    // Two threads each count their own field up 200 times; an unserialised read-change-write
    // would lose some of the increments.
    auto count = [this](double SidepanelState::*field) {
        for (int i = 0; i < 200; ++i) {
            // The change runs inside update, which must hold off other updates from its read to
            // its write. Both fields start at 100, so 200 increments each give 300.
            state_file().update([field](SidepanelState& s) { s.*field += 1; });
        }
    };
    std::thread a(count, &SidepanelState::x);
    std::thread b(count, &SidepanelState::y);
    a.join();
    b.join();
    const auto state = state_file().load();
    EXPECT_EQ(state.x, 300);
    EXPECT_EQ(state.y, 300);
}

// Each panel's file keeps its own unsaved change: a record still waiting for its quiet time in
// one is never what another loads or writes.
TEST_F(StateFile, TwoFilesShareNoUnsavedChange) {
    // Stores the scheduled tasks without running them, so only an explicit flush can write the
    // change. Declared before the state file whose callback refers to it, so it outlives that
    // object.
    std::vector<std::function<void()>> waiting;
    const SidepanelStateFile other(dir.path() / "other", clock,
                                   [&](std::function<void()> task) { waiting.push_back(task); });
    const auto moved = other.update_later([](SidepanelState& s) { s.x = 640; });
    EXPECT_EQ(moved.x, 640);
    ASSERT_EQ(waiting.size(), 1u) << "the change waits for its quiet time";
    EXPECT_EQ(other.load().x, 640);
    EXPECT_EQ(state_file().load(), SidepanelState{});
    // Nothing is pending in this file, so the flush must not create it.
    state_file().flush();
    EXPECT_EQ(file(), "<missing>");
    other.flush();
    const auto written = parse_sidepanel_state(fs::read_file(other.path()).value_or(""));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->x, 640);
}

}  // namespace
}  // namespace tovrel::window
