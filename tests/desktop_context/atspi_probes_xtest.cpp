// The probes against real widgets on the accessibility bus: a GTK notebook standing in for a
// browser's tab strip (its program named as a browser is), and a dock of GTK buttons standing in
// for a panel's task list, under openbox, with the session's own accessibility bus. A real
// browser is left out: it would cost the display tests more than all of them together.

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "desktop_context/desktop_context.hpp"
#include "platform/linux/atspi_ui_automation.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/window_fixture.hpp"
#include "support/child_process.hpp"
#include "support/still_panel.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::desktop_context {
namespace {

using tovrel::testing::eventually;

// The bus launcher puts a session's accessibility bus at a fixed path in the user's runtime
// folder; tests running side by side would take over each other's bus there. Each test's
// session bus starts its launcher with a runtime folder of the test's own.
bool use_own_runtime_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) return false;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&env, "{ss}", "XDG_RUNTIME_DIR", folder.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(session);
    g_clear_error(&error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

class AtspiProbes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.error();
        display.export_display();
        // GTK publishes its widgets unless told not to; the tests' own environment may say so.
        ::setenv("NO_AT_BRIDGE", "0", 1);
        ::unsetenv("GTK_A11Y");
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ASSERT_TRUE(use_own_runtime_folder(dir / "runtime"));
        // The desktop knows programs by their executable's name: this one is a browser's.
        std::filesystem::copy_file(GTK_TAB_FIXTURE_EXE, dir / "chromium");
        fixture.emplace((dir / "chromium").string(), display.name(), "{}");
        ASSERT_TRUE(fixture->ok());
        ASSERT_EQ(fixture->windows().size(), 2u);
        tabs_window = fixture->windows()[0];
        ASSERT_TRUE(display.wait_for_window({.title = "Tab Fixture", .class_name = ""}));
        ASSERT_TRUE(display.wait_for_window({.title = "Panel Fixture", .class_name = ""}));

        desktop = std::make_shared<platform::linux_os::X11Desktop>(display.name());
        platform::linux_os::AtspiUiAutomation port(desktop);
        automation = init_ui_automation(port);
        ASSERT_NE(automation, nullptr);
        // The program announces itself on the bus on its own time.
        ASSERT_TRUE(eventually([&] { return automation->element_from_window(tabs_window); }));
    }

    void TearDown() override {
        if (stopped_pid != 0) ::kill(static_cast<pid_t>(stopped_pid), SIGCONT);
    }

    platform::ScreenPoint centre_of(const std::string& name) {
        std::istringstream in(fixture->ask("rect " + name).value_or(""));
        int x = 0, y = 0, w = 0, h = 0;
        in >> x >> y >> w >> h;
        EXPECT_GT(w, 0) << name;
        return {x + w / 2, y + h / 2};
    }

    std::optional<PebbleContextResult> snapshot(platform::ScreenPoint point,
                                                PebbleProbeAction action) {
        return desktop_context_snapshot({*desktop, panel, automation.get()}, state,
                                        static_cast<std::uint32_t>(::getpid()), point, action);
    }

    std::string context_field(const PebbleContextResult& r, const char* key) {
        const auto json = nlohmann::json::parse(r.context_json);
        return json[key].is_string() ? json[key].get<std::string>() : json[key].dump();
    }

    testing::XvfbDisplay display;
    testing::TempDir dir;
    std::optional<testing::WindowFixture> fixture;
    WindowHandle tabs_window = 0;
    std::shared_ptr<platform::linux_os::X11Desktop> desktop;
    std::unique_ptr<UiAutomationClient> automation;
    testing::StillPanel panel;
    PebbleContextState state;
    std::uint32_t stopped_pid = 0;
};

TEST_F(AtspiProbes, APointOnATabNamesItAndTheDropSelectsIt) {
    const auto bounds = desktop->window_rect(tabs_window);
    ASSERT_TRUE(bounds);
    auto tab_at = [&](platform::ScreenPoint p) {
        auto tab = find_browser_tab(*automation, tabs_window, *bounds, p, p, 1.0);
        return tab ? tab->name : std::string("none");
    };
    EXPECT_EQ(tab_at(centre_of("Drafts")), "Drafts");
    EXPECT_EQ(tab_at(centre_of("Inbox")), "Inbox");
    EXPECT_EQ(tab_at(centre_of("New Tab")), "none");
    EXPECT_EQ(tab_at(centre_of("+")), "none");
    EXPECT_EQ(fixture->ask("selected"), "Inbox");

    // Dragged over '+', the pebble names the window; dropped on "Drafts", it selects the tab.
    const auto over_plus = snapshot(centre_of("+"), PebbleProbeAction::Raise);
    ASSERT_TRUE(over_plus);
    EXPECT_EQ(over_plus->hit_source, "window-hit");
    EXPECT_EQ(context_field(*over_plus, "windowTitle"), "Tab Fixture");
    EXPECT_EQ(fixture->ask("selected"), "Inbox");

    const auto drop = snapshot(centre_of("Drafts"), PebbleProbeAction::Activate);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->hit_source, "browser-tab");
    EXPECT_EQ(drop->app_name, "Google Chrome");
    EXPECT_EQ(context_field(*drop, "windowTitle"), "Drafts");
    EXPECT_TRUE(eventually([&] { return fixture->ask("selected") == "Drafts"; }));
}

TEST_F(AtspiProbes, APanelButtonUnderThePointIsMatchedToItsWindow) {
    const std::string editor = nlohmann::json::array({{{"title", "Notes - Editor"},
                                                       {"x", 720},
                                                       {"y", 100},
                                                       {"width", 300},
                                                       {"height", 200}}})
                                   .dump();
    testing::WindowFixture other(WINDOW_FIXTURE_EXE, display.name(), editor);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(display.wait_for_window({.title = "Notes - Editor", .class_name = ""}));

    struct Case {
        const char* button;
        PebbleProbeAction action;
        const char* hit_source;  // nullptr: nothing is sent
        const char* title;
    };
    const Case cases[] = {
        {"Editor - 1 running window", PebbleProbeAction::Raise, "taskbar-window", "Notes - Editor"},
        {"Google Chrome - 2 running windows", PebbleProbeAction::Raise, "taskbar-window",
         "Tab Fixture"},
        {"Show Desktop", PebbleProbeAction::Raise, nullptr, ""},
        {"Mailer", PebbleProbeAction::Activate, "taskbar-pinned", "null"},
    };
    for (const Case& c : cases) {
        const auto r = snapshot(centre_of(c.button), c.action);
        if (c.hit_source == nullptr) {
            EXPECT_FALSE(r) << c.button;
            continue;
        }
        ASSERT_TRUE(r) << c.button;
        EXPECT_EQ(r->hit_source, c.hit_source) << c.button;
        EXPECT_EQ(context_field(*r, "windowTitle"), c.title) << c.button;
    }
    // A pinned button is pressed at the drop; the others only raise their windows.
    EXPECT_TRUE(eventually([&] { return fixture->ask("clicked") == "Mailer"; }));
}

TEST_F(AtspiProbes, AStoppedProgramOrAMissingBusMakesTheProbesFindNothing) {
    const auto bounds = desktop->window_rect(tabs_window);
    ASSERT_TRUE(bounds);
    const auto drafts = centre_of("Drafts");
    // Every call to the stopped program runs out at its bound; this returns, with nothing.
    stopped_pid = fixture->pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(stopped_pid), SIGSTOP), 0);
    EXPECT_FALSE(find_browser_tab(*automation, tabs_window, *bounds, drafts, drafts, 1.0));
    ASSERT_EQ(::kill(static_cast<pid_t>(stopped_pid), SIGCONT), 0);
    stopped_pid = 0;

    platform::linux_os::AtspiUiAutomation absent(
        desktop, {.bus_address = "unix:path=" + (dir / "no-bus").string()});
    EXPECT_EQ(init_ui_automation(absent), nullptr);
}

}  // namespace
}  // namespace tovrel::desktop_context
