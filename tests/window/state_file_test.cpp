#include <gtest/gtest.h>

#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "window/window.hpp"

namespace tovrel::window {
namespace {

constexpr std::string_view kCorrupt = "Sidepanel state file corrupted, using defaults: ";

class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_globals_for_tests();
        WindowEnv e;
        e.data_root = dir.path() / "tovrel";
        configure(std::move(e));
    }
    void TearDown() override { configure({}); }

    void write(std::string_view text) {
        std::filesystem::create_directories(dir.path() / "tovrel");
        ASSERT_TRUE(fs::write_file(sidepanel_state_path(), text));
    }
    std::string file() { return fs::read_file(sidepanel_state_path()).value_or("<missing>"); }

    testing::TempDir dir;
};

std::string with(std::string_view members) {
    return std::string(R"({"mode": "floating", "x": 1, "y": 2, "width": 500, "height": 600, )"
                       R"("dockedWidth": 400, "alwaysOnTop": false)") +
           std::string(members) + "}";
}

TEST_F(StateFile, NoFileGivesTheDefaultsSilently) {
    log::ScopedCapture capture;
    cached_push_enabled() = true;
    EXPECT_EQ(load_sidepanel_state(), SidepanelState{});
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(cached_push_enabled());
}

TEST_F(StateFile, SavingTheDefaultsWritesTheElevenLines) {
    save_sidepanel_state(SidepanelState{});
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
        write(text);
        cached_push_enabled() = true;
        log::ScopedCapture capture;
        EXPECT_EQ(load_sidepanel_state(), SidepanelState{}) << text;
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_NE(lines[0].find(kCorrupt), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
        EXPECT_FALSE(cached_push_enabled()) << text;
        EXPECT_EQ(file(), text) << "a corrupt file stays until the next save";
    }
}

TEST_F(StateFile, AnUnchangedCorruptFileIsReportedOnce) {
    log::ScopedCapture capture;
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& line : capture.lines()) n += line.find(kCorrupt) != std::string::npos;
        return n;
    };
    write("{");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(load_sidepanel_state(), SidepanelState{});
    EXPECT_EQ(warnings(), 1u) << "every decision reloads the file";
    write("[]");
    load_sidepanel_state();
    EXPECT_EQ(warnings(), 2u) << "another damage is reported";
    save_sidepanel_state(SidepanelState{});
    load_sidepanel_state();
    write("[]");
    load_sidepanel_state();
    EXPECT_EQ(warnings(), 3u) << "the same damage again after a good file";
}

TEST_F(StateFile, ReadsOptionalKeysExtraKeysAndIntegers) {
    write(with(""));
    SidepanelState expected{SidepanelMode::Floating, 1, 2, 500, 600, 400, false, false, false};
    EXPECT_EQ(load_sidepanel_state(), expected);

    write("  \n" + with(R"(, "pushEnabled": true, "alwaysOnBottom": true, "other": {"a": [1]})") +
          "\n ");
    expected.push_enabled = true;
    expected.always_on_bottom = true;
    const auto loaded = load_sidepanel_state();
    EXPECT_EQ(loaded, expected);
    EXPECT_TRUE(cached_push_enabled());

    save_sidepanel_state(loaded);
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
    const auto loaded = load_sidepanel_state();
    EXPECT_EQ(loaded, (SidepanelState{SidepanelMode::DockedLeft, 100, 5, 420, 3000, 420, true,
                                      false, false}));
    save_sidepanel_state(odd);
    EXPECT_EQ(load_sidepanel_state(), sanitize_sidepanel_state(odd));
}

TEST_F(StateFile, AnUnwritableFolderLogsAndLeavesTheCacheUpdated) {
    // A file where the data root should be: the folder cannot be created.
    ASSERT_TRUE(fs::write_file(dir.path() / "tovrel", "not a folder"));
    log::ScopedCapture capture;
    SidepanelState s;
    s.push_enabled = true;
    save_sidepanel_state(s);
    EXPECT_TRUE(capture.contains("Failed to create sidepanel state dir: "));
    EXPECT_TRUE(cached_push_enabled());
}

TEST_F(StateFile, AFailedSaveLeavesNoTemporaryFileBehind) {
    // A folder in the file's place: the rename over it fails, whoever runs the test.
    std::filesystem::create_directories(sidepanel_state_path() / "inside");
    log::ScopedCapture capture;
    save_sidepanel_state(SidepanelState{});
    EXPECT_TRUE(capture.contains("Failed to save sidepanel state: "));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "tovrel"),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_TRUE(std::filesystem::is_directory(sidepanel_state_path() / "inside"));
}

TEST_F(StateFile, ConcurrentUpdatesLoseNoChange) {
    // Two threads each count their own field up 200 times; an unserialised read-change-write
    // would lose some of the increments.
    auto count = [](double SidepanelState::*field) {
        for (int i = 0; i < 200; ++i) {
            update_sidepanel_state([field](SidepanelState& s) { s.*field += 1; });
        }
    };
    std::thread a(count, &SidepanelState::x);
    std::thread b(count, &SidepanelState::y);
    a.join();
    b.join();
    const auto state = load_sidepanel_state();
    EXPECT_EQ(state.x, 300);
    EXPECT_EQ(state.y, 300);
}

}  // namespace
}  // namespace tovrel::window
