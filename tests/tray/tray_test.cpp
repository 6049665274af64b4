/*
 * Exercises rebuilds of the tray menu: which texts, check marks and icon they produce, and which
 * menus reach the panel when rebuilds overlap. A test changes the relay status, the host's network
 * or the theme, calls rebuild_menu, then reads the attached menu back by position. Attaches are
 * counted both at the simulated tray and in the captured log. The two threaded tests park one
 * rebuild midway with latches while a newer one runs, so their result does not depend on thread
 * timing.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "tray/tray_fixture.hpp"

namespace tovrel::tray {
namespace {

using testing::TrayFixture;

TEST_F(TrayFixture, CreatingTheTrayShowsTheIdleIconTheTooltipAndTheFirstMenu) {
    // Set before create(), because the first menu already picks the icon by theme: 3 for a stopped
    // relay on dark.
    theme->set_dark(true);
    create();
    EXPECT_EQ(tray().tooltip(), "Tovrel");
    EXPECT_EQ(tray().icon(), decode_tray_icon(3).value());
    EXPECT_EQ(tray().menus_attached(), 1u);
    EXPECT_EQ(menu()[0].text, "Status: Stopped");
    EXPECT_EQ(count("DEBUG tovrel_lib::tray: Tray menu attached status=Status: Stopped "
                    "browsers=Browsers: None mode=Mode: Standalone Server storage=Storage: -- "
                    "icon=3\n"),
              1u)
        << ::testing::PrintToString(capture.lines());
}

TEST_F(TrayFixture, TheSavedSleepHoldIsRestoredBeforeTheFirstMenu) {
    // Saved before create(), which has to read the settings and take the hold while building the
    // first menu.
    home_hub->save_home_hub_settings({false, true, true});
    create();
    EXPECT_EQ(sleep_hold->live(), 1);
    const auto hub_item = menu()[13];
    EXPECT_EQ(hub_item.text, "Home Hub (Awake)");
    EXPECT_TRUE(hub_item.children[3].checked);
    EXPECT_TRUE(hub_item.children[3].enabled);
}

TEST_F(TrayFixture, ARebuildFollowsTheStatusTheHostAndTheTheme) {
    create();
    // Index 2 links the default route to eth0, whose address then appears in both the network
    // entry and the Wake-on-LAN entry.
    net->set({2}, {{2, "eth0", {{192, 168, 0, 9}}, platform::HardwareAddress{1, 2, 3, 4, 5, 6}}});
    ASSERT_TRUE(sim.sim->sim_launch_at_login().enable());
    relay_ready(3847);
    EXPECT_TRUE(subject->update_status([](TrayStatus& s) {
        s.browsers = {{"b", "chrome", "Chrome", true, 2}};
        return true;
    }));
    subject->rebuild_menu(app());
    const auto m = menu();
    EXPECT_EQ(m[0].text, "Status: Running on port 3847");
    EXPECT_EQ(m[8].text, "Browsers: 1 connected");
    EXPECT_EQ(m[10].text, "Network: 192.168.0.9:3847");
    EXPECT_EQ(m[13].children[2],
              framework::MenuItem::check("home_hub_launch_at_login", "Launch at Login", true));
    EXPECT_EQ(m[13].children[5].text, "Wake-on-LAN: 192.168.0.9 (01:02:03:04:05:06)");
    EXPECT_EQ(tray().icon(), decode_tray_icon(0).value());
    // The status stays the same here, so the move from icon 0 to icon 1 comes from the theme
    // alone.
    theme->set_dark(true);
    subject->rebuild_menu(app());
    EXPECT_EQ(tray().icon(), decode_tray_icon(1).value());
}

TEST_F(TrayFixture, WithoutTheTrayIconARebuildAttachesNothing) {
    // Unlike create(), this leaves the tray without an icon, so the rebuild has nothing to attach
    // to and logs no attach either.
    build_tray();
    subject->rebuild_menu(app());
    EXPECT_EQ(tray().menus_attached(), 0u);
    EXPECT_EQ(count("Tray menu attached"), 0u);
}

// Once armed, holds the next call to the adapter list until released; others pass at once.
class LatchedNet : public platform::NetInfoPort {
  public:
    // An empty list counts as success. With no adapters either, the menu falls back to 127.0.0.1.
    std::expected<std::vector<std::uint32_t>, std::string> default_route_interfaces()
        const override {
        return std::vector<std::uint32_t>{};
    }
    std::expected<std::vector<platform::NetAdapter>, std::string> adapters() const override {
        // The exchange lets exactly one caller in, even when two rebuilds arrive together.
        if (first_.exchange(false)) {
            entered.count_down();
            release.wait();
        }
        return std::vector<platform::NetAdapter>{};
    }
    void arm() { first_ = true; }
    // Mutable because the const adapters() counts it down. A latch cannot be reset, so one
    // instance can hold a single call.
    mutable std::latch entered{1};
    mutable std::latch release{1};

  private:
    mutable std::atomic<bool> first_{false};
};

class StaleMenu : public TrayFixture {
  protected:
    // The initializer of latched has run before this body, and no test has called create() yet, so
    // the port is in place for the first menu.
    StaleMenu() { net_port = latched; }
    std::shared_ptr<LatchedNet> latched = std::make_shared<LatchedNet>();
};

TEST_F(StaleMenu, ARebuildHoldingAnOlderStatusNeverReplacesANewerMenu) {
    create();
    // Armed only after create(), so that the first menu is not the one held.
    latched->arm();
    relay_ready(1111);
    std::thread older([&] { subject->rebuild_menu(app()); });
    latched->entered.wait();  // the older rebuild has its copy and is reading the host
    relay_ready(2222);
    subject->rebuild_menu(app());
    EXPECT_EQ(menu()[10].text, "Network: 127.0.0.1:2222");
    const auto attached = tray().menus_attached();
    // The older rebuild resumes with port 1111 and must drop its menu: neither the count nor the
    // shown port may change.
    latched->release.count_down();
    older.join();
    EXPECT_EQ(tray().menus_attached(), attached);
    EXPECT_EQ(menu()[10].text, "Network: 127.0.0.1:2222");
    EXPECT_EQ(count("Tray menu attached"), 2u);  // the first menu and the newer one
}

// A menu stuck on its way to the panel (a session bus that does not answer) holds no other
// rebuild back, the main thread's included; the newest menu is the one shown in the end.
TEST_F(TrayFixture, AMenuStuckOnItsWayToThePanelHoldsNoRebuildBack) {
    create();
    std::latch entered{1};
    std::latch release{1};
    std::atomic<bool> first{true};
    tray().before_attach([&] {
        if (first.exchange(false)) {
            entered.count_down();
            release.wait();
        }
    });
    const auto set_port = [&](std::uint16_t port) { relay_ready(port); };
    set_port(1111);
    std::thread stuck([&] { subject->rebuild_menu(app()); });
    entered.wait();
    set_port(2222);
    auto other = std::async(std::launch::async, [&] { subject->rebuild_menu(app()); });
    // Kept in a variable instead of asserted: a fatal failure here would leave the stuck thread
    // unjoined, and its destructor would end the program.
    const bool returned = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.count_down();
    stuck.join();
    other.wait();
    EXPECT_TRUE(returned) << "a rebuild waited for another one's attach";
    EXPECT_EQ(menu()[10].text, "Network: 127.0.0.1:2222");
    // The hook refers to latches on this stack frame, so it is removed before they go.
    tray().before_attach(nullptr);
}

}  // namespace
}  // namespace tovrel::tray
