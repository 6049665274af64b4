/*
 * Checks how Home Hub settings are read, saved and changed on disk, and how a sleep hold is taken
 * and given back. The tests act through `power` and then look at what it leaves behind: the
 * settings file, the counters of the simulated hold, or the WARN lines in the log capture. Those
 * three belong to the fixture and not to `power`, so building a new HomeHubPower works like a
 * restart of the program: file, counters and log carry on while the old object goes. Faults are
 * set on `files` or `hold` before the call that is to meet them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/sim/faulty_files.hpp"
#include "platform/sim/sim_sleep_hold.hpp"
#include "power/power.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::power {
namespace {

using platform::sim::FileOp;

// Member order matters: `root` is computed from `dir`, `files` wraps `disk`, and `power` comes
// last so that it is destroyed first, while the file layer it points to and the hold still exist.
class HomeHub : public ::testing::Test {
  protected:
    void SetUp() override { install(); }

    // emplace() destroys the HomeHubPower already there before it builds the next, so a hold the
    // old one took is released first. The restore test calls this again for that effect.
    void install() { power.emplace(PowerEnvironment{&files, root, hold}); }
    // Goes straight to the disk, past both `power` and the faulty layer. Binary mode keeps the
    // bytes as given, which the byte-order mark and broken UTF-8 cases depend on.
    void write(std::string_view bytes) {
        std::filesystem::create_directories(root);
        std::ofstream(root / "home-hub-settings.json", std::ios::binary) << bytes;
    }
    std::string file_text() const { return testing::read_file(root / "home-hub-settings.json"); }
    // Gives the WARN lines since the fixture was built, not since the last call, so a test with
    // several steps has to compare counts or expect the whole list.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& line : capture.lines()) {
            // "<time>  WARN target: message\n" without its time and line end
            auto text = line.substr(line.find(' ') + 1);
            // The level may be padded with more than one space. For a text of spaces alone the
            // search gives npos and the erase empties it, hence the check before back().
            text.erase(0, text.find_first_not_of(' '));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.starts_with("WARN ")) out.push_back(text);
        }
        return out;
    }

    testing::TempDir dir;
    // Two levels below the temporary folder and not created here, so the first save has to make
    // both.
    std::filesystem::path root = dir / "data" / "tovrel";
    platform::StandardFiles disk;
    platform::sim::FaultyFiles files{disk};
    // Shared with `power`, so the counters can still be read after the object that took the hold
    // is gone.
    std::shared_ptr<platform::sim::SimSleepHold> hold =
        std::make_shared<platform::sim::SimSleepHold>();
    log::ScopedCapture capture;
    std::optional<HomeHubPower> power;
};

constexpr std::string_view kCorrupt =
    "WARN tovrel_lib::power: Home Hub settings file corrupted, using defaults: ";

TEST_F(HomeHub, ReadsWhatTheRulesAcceptAndWarnsOnEverythingElse) {
    struct Case {
        std::optional<std::string> file;  // none: no file
        HomeHubSettings expected;
        std::optional<std::string> warning;  // after the common beginning
    };
    // Columns count from 1. In `{"preventSleep":1}` the quoted key fills columns 2 to 15, the
    // colon is 16 and the value 17. `null` after `launchAtLogin` fills 18 to 21 and is reported at
    // its end; a repeated key is reported just after it. An array fills the members in declared
    // order and leaves the rest false. Unknown members are skipped, even when repeated.
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt},
        {"", {}, "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", {}, "byte-order mark is not allowed at line 1 column 1"},
        {R"({"preventSleep":1})",
         {},
         "invalid type: integer `1`, expected a boolean at line 1 column 17"},
        {R"({"preventSleep":true,"preventSleep":true})",
         {},
         "duplicate member `preventSleep` at line 1 column 36"},
        {R"({"launchAtLogin":null})",
         {},
         "invalid type: null, expected a boolean at line 1 column 21"},
        {"{} x", {}, "trailing characters at line 1 column 4"},
        {"5", {}, "invalid type: integer `5`, expected struct HomeHubSettings at line 1 column 1"},
        {"[true,false,true,false]",
         {},
         "invalid length 4, expected at most 3 elements in array at line 1 column 17"},
        {"{}", {}, std::nullopt},
        {R"({"preventSleep":true,"x":{"a":1,"a":[2]},"x":0})", {false, true, false}, std::nullopt},
        {"[true]", {true, false, false}, std::nullopt},
        {"[false,true,true]", {false, true, true}, std::nullopt},
        {"{\n  \"homeHubEnabled\": true\n}\n", {false, false, true}, std::nullopt},
        // Not UTF-8: unreadable, so silent.
        {"{\"x\":\"\xff\"}", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Without this the file of the case before would still be there for a case that wants
        // none.
        std::filesystem::remove_all(root);
        if (c.file) write(*c.file);
        const auto before = warnings().size();
        EXPECT_EQ(power->load_home_hub_settings(), c.expected) << c.file.value_or("<missing>");
        const auto after = warnings();
        if (c.warning) {
            // Stops the test here if no line was added, since back() on an empty list is
            // undefined.
            ASSERT_EQ(after.size(), before + 1) << c.file.value_or("<missing>");
            EXPECT_EQ(after.back(), std::string(kCorrupt) + *c.warning);
        } else {
            EXPECT_EQ(after.size(), before) << c.file.value_or("<missing>");
        }
    }
}

// Compares exact text: two-space indent, fixed member order, defaults written out and no newline
// at the end.
TEST_F(HomeHub, SavesTheFixedLayoutWholeAndCreatesTheDataRoot) {
    power->save_home_hub_settings({});
    EXPECT_EQ(file_text(),
              "{\n  \"launchAtLogin\": false,\n  \"preventSleep\": false,\n"
              "  \"homeHubEnabled\": false\n}");
    power->save_home_hub_settings({false, true, true});
    EXPECT_EQ(file_text(),
              "{\n  \"launchAtLogin\": false,\n  \"preventSleep\": true,\n"
              "  \"homeHubEnabled\": true\n}");
    EXPECT_EQ(power->load_home_hub_settings(), (HomeHubSettings{false, true, true}));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HomeHub, AFailedSaveWarnsAndKeepsTheOldFile) {
    power->save_home_hub_settings({true, false, false});
    const auto io = fs::error_text(std::make_error_code(std::errc::io_error));

    // A failure at the replace step comes after the new text was prepared, yet the old file must
    // stay whole.
    files.fail(FileOp::ReplaceFile);
    power->save_home_hub_settings({false, true, true});
    // This save adds just the directory warning: once the folder cannot be made, the save goes no
    // further.
    files.fail(FileOp::Mkdirs);
    power->save_home_hub_settings({false, true, true});
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "WARN tovrel_lib::power: Failed to save Home Hub settings: " + io,
                  "WARN tovrel_lib::power: Failed to create Home Hub settings dir: " + io}));
    // Loading uses the same file layer, so the faults are cleared first.
    files.heal();
    EXPECT_EQ(power->load_home_hub_settings(), (HomeHubSettings{true, false, false}));
}

TEST_F(HomeHub, OverlappingChangesLoseNoFlip) {
    // Each thread owns one member; whenever it loads, its member must still hold what it last
    // wrote. A change that reads before another's save and writes after it would undo it.
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (std::size_t member = 0; member < 3; ++member) {
        threads.emplace_back([&, member] {
            bool mine = false;
            for (int i = 0; i < 200; ++i) {
                // Load, callback and save have to happen as one step against the other threads.
                // The callback runs on the calling thread and may therefore use `mine` without a
                // lock.
                power->update_home_hub_settings([&](HomeHubSettings& s) {
                    bool* field = member == 0   ? &s.launch_at_login
                                  : member == 1 ? &s.prevent_sleep
                                                : &s.home_hub_enabled;
                    // `mine` starts false like the defaults of a missing file. The first round
                    // reads false and writes true, the second must read true, and so on.
                    if (*field != mine) lost.fetch_add(1);
                    *field = mine = !mine;
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lost.load(), 0);
    // 200 flips is an even number, so each member ends where it began, at false.
    EXPECT_EQ(power->load_home_hub_settings(), HomeHubSettings{});
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HomeHub, OneHoldAtMostWhateverTheOrderOfCalls) {
    EXPECT_FALSE(power->is_sleep_prevented());
    power->disable_sleep_prevention();  // nothing to release
    ASSERT_TRUE(power->enable_sleep_prevention());
    // The second call succeeds without another take: `taken` counts takes over time and stays at
    // 1, while `live` counts holds not yet released.
    ASSERT_TRUE(power->enable_sleep_prevention());
    EXPECT_EQ(hold->taken(), 1);
    EXPECT_EQ(hold->live(), 1);
    EXPECT_TRUE(power->is_sleep_prevented());

    power->disable_sleep_prevention();
    EXPECT_EQ(hold->live(), 0);
    EXPECT_FALSE(power->is_sleep_prevented());
    ASSERT_TRUE(power->enable_sleep_prevention());
    EXPECT_EQ(hold->taken(), 2);
    EXPECT_EQ(hold->live(), 1);

    // Dropping the object gives back the hold it took.
    power.emplace(PowerEnvironment{&files, root, nullptr});
    EXPECT_EQ(hold->live(), 0);
    // A null port is allowed: enabling then gives an error text.
    EXPECT_EQ(power->enable_sleep_prevention().error(), "sleep prevention is not available here");
    EXPECT_FALSE(power->is_sleep_prevented());
}

// A take that waits on the system bus: the hold can be asked about and released meanwhile, a
// second enable shares the first one's outcome, and a release that came during the take wins.
TEST_F(HomeHub, ATakeThatWaitsOnTheBusHoldsNobodyBack) {
    struct SlowBus final : platform::SleepHoldPort {
        std::expected<std::unique_ptr<platform::SleepHold>, std::string> take_hold() override {
            // Counted before the wait, so the test can tell that a take has started while it is
            // still blocked.
            ++entered;
            // Once the gate is open it stays open, so the later take at the end of the test passes
            // straight through.
            gate.wait();
            return inner->take_hold();
        }
        std::shared_ptr<platform::sim::SimSleepHold> inner;
        std::shared_future<void> gate;
        std::atomic<int> entered{0};
    };
    std::promise<void> open;
    auto bus = std::make_shared<SlowBus>();
    bus->inner = hold;
    bus->gate = open.get_future().share();
    power.emplace(PowerEnvironment{&files, root, bus});
    // A bound for the failing case alone; a call that does not block is ready long before it.
    constexpr auto kBound = std::chrono::seconds(10);

    // Nothing returns before the gate opens: a waiting future would never end.
    auto first =
        std::async(std::launch::async, [this] { return power->enable_sleep_prevention(); });
    // The query and the release below must meet a take in progress, so the first thread has to be
    // inside the port by now.
    EXPECT_TRUE(testing::eventually([&] { return bus->entered.load() == 1; }));
    // The second enable must reach the module before the gate opens, or it is simply a later
    // enable that takes a hold of its own: the flag narrows that to the call itself.
    std::atomic<bool> second_called{false};
    auto second = std::async(std::launch::async, [&] {
        second_called = true;
        return power->enable_sleep_prevention();
    });
    ASSERT_TRUE(testing::eventually([&] { return second_called.load(); }));
    EXPECT_NE(second.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    auto asked = std::async(std::launch::async, [this] { return power->is_sleep_prevented(); });
    EXPECT_EQ(asked.wait_for(kBound), std::future_status::ready) << "the query waited on the bus";
    auto released = std::async(std::launch::async, [this] { power->disable_sleep_prevention(); });
    EXPECT_EQ(released.wait_for(kBound), std::future_status::ready) << "release waited on the bus";
    open.set_value();
    // A take that has not finished does not count as prevention.
    EXPECT_FALSE(asked.get());
    // Both enables report success although the release has already cancelled the hold; the result
    // speaks of the take.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(bus->entered.load(), 1);
    EXPECT_EQ(hold->live(), 0) << "the release during the take lost";
    EXPECT_FALSE(power->is_sleep_prevented());

    // With no release in between the take keeps its hold.
    ASSERT_TRUE(power->enable_sleep_prevention());
    EXPECT_EQ(hold->live(), 1);
    EXPECT_TRUE(power->is_sleep_prevented());
}

TEST_F(HomeHub, AFailedTakeLeavesNoHoldAndSaysWhy) {
    hold->fail_next("no system bus");
    EXPECT_EQ(power->enable_sleep_prevention().error(), "no system bus");
    EXPECT_FALSE(power->is_sleep_prevented());
    // The failure applied to one take and is not remembered, so the next enable asks the port
    // again.
    EXPECT_TRUE(power->enable_sleep_prevention());
    EXPECT_EQ(hold->live(), 1);
}

TEST_F(HomeHub, TheRestoreTakesTheHoldOnlyWhenBothFlagsAreOn) {
    struct Case {
        HomeHubSettings saved;
        int live;
    };
    // The members are launch at login, prevent sleep and home hub enabled, in that order. The
    // first has no say: the third case restores the hold with it off.
    for (const auto& c : std::vector<Case>{
             {{true, true, false}, 0}, {{true, false, true}, 0}, {{false, true, true}, 1}}) {
        install();
        power->save_home_hub_settings(c.saved);
        power->restore_sleep_prevention();
        EXPECT_EQ(hold->live(), c.live) << log_debug(c.saved);
    }
    // Drops the hold from the last case but keeps its saved file, which has both flags on, so the
    // restore does try to take one.
    install();
    hold->fail_next("logind is not running");
    power->restore_sleep_prevention();
    EXPECT_FALSE(power->is_sleep_prevented());
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "WARN tovrel_lib::power: Failed to re-acquire sleep prevention on "
                              "startup: logind is not running"});
    // The user's choice stays saved.
    EXPECT_EQ(power->load_home_hub_settings(), (HomeHubSettings{false, true, true}));
}

}  // namespace
}  // namespace tovrel::power
