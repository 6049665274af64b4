// The GTK backend's desktop services against real peers: global shortcuts pressed through
// XTest (xdotool) and held by another X client, notifications received by a notification
// server on the test's private session bus, desktop entries, and the clipboard.

#include <X11/keysym.h>
#include <gio/gio.h>

#include "framework/gtk/gtk_fixture.hpp"
#include "framework/gtk/gtk_shortcuts.hpp"

namespace tovrel::framework::testing {
namespace {

TEST(Accelerators, ParseIntoKeySymbolsAndModifiers) {
    struct Case {
        std::string text;
        std::optional<gtk::KeyChord> chord;
    };
    const std::vector<Case> cases{
        {"CmdOrCtrl+Shift+P", gtk::KeyChord{XK_p, ControlMask | ShiftMask}},
        {"ctrl+shift+.", gtk::KeyChord{XK_period, ControlMask | ShiftMask}},
        {"Alt+F4", gtk::KeyChord{XK_F4, Mod1Mask}},
        {"Super+Space", gtk::KeyChord{XK_space, Mod4Mask}},
        {"Ctrl++", gtk::KeyChord{XK_plus, ControlMask}},
        {"Shift+7", gtk::KeyChord{XK_7, ShiftMask}},
        {"Hyper+P", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Ctrl+NoSuchKey", std::nullopt},
    };
    for (const auto& [text, chord] : cases) {
        auto parsed = gtk::parse_accelerator(text);
        if (chord) {
            EXPECT_EQ(parsed, *chord) << text;
        } else {
            EXPECT_FALSE(parsed) << text;
        }
    }
}

TEST_F(GtkApp, AShortcutGivesOnePressAndOneReleaseAndFailsWhenAnotherClientHoldsIt) {
    // Another program holds Ctrl+Alt+K (and its Caps Lock form).
    const KeyCode k = ::XKeysymToKeycode(display.x(), XK_k);
    ::XGrabKey(display.x(), k, ControlMask | Mod1Mask, display.root(), False, GrabModeAsync,
               GrabModeAsync);
    ::XSync(display.x(), False);
    std::mutex mutex;
    std::vector<std::string> seen;
    run({}, [&](const AppHandle& app) {
        auto shortcuts = app.backend().global_shortcuts();
        ASSERT_TRUE(shortcuts->register_shortcut(
            "CmdOrCtrl+Shift+P", [&](const std::string& accelerator, ShortcutState state) {
                EXPECT_TRUE(app.on_main_thread());
                std::lock_guard lock(mutex);
                seen.push_back(accelerator +
                               (state == ShortcutState::Pressed ? " pressed" : " released"));
            }));
        EXPECT_TRUE(shortcuts->is_registered("CmdOrCtrl+Shift+P"));
        auto taken = shortcuts->register_shortcut("Ctrl+Alt+K", [](auto&&...) {});
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), "Ctrl+Alt+K is taken by another program");
        EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));

        ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
        // With Caps Lock on, the same shortcut still answers.
        ASSERT_EQ(display.run_tool({"xdotool", "key", "Caps_Lock", "ctrl+shift+p", "Caps_Lock"}),
                  0);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= 4;
        }));
        ASSERT_TRUE(shortcuts->unregister_shortcut("CmdOrCtrl+Shift+P"));
        ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
        ASSERT_TRUE(app.run_on_main_wait([] {}, 5s));
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "CmdOrCtrl+Shift+P pressed", "CmdOrCtrl+Shift+P released",
                            "CmdOrCtrl+Shift+P pressed", "CmdOrCtrl+Shift+P released"}));
    });
}

// A notification server on the session bus that records what it is sent.
class FakeNotificationServer {
  public:
    FakeNotificationServer() {
        static const char* xml = R"(<node><interface name="org.freedesktop.Notifications">
            <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
            <arg type="s" direction="in"/><arg type="s" direction="in"/>
            <arg type="s" direction="in"/><arg type="as" direction="in"/>
            <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
            <arg type="u" direction="out"/></method></interface></node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        static const GDBusInterfaceVTable vtable{
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeNotificationServer*>(data);
                const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                guint32 replaces = 0;
                g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary,
                              &body, nullptr, nullptr, nullptr);
                {
                    std::lock_guard lock(self->mutex_);
                    self->received_.push_back(std::string(app) + "|" + summary + "|" + body);
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        owned_ = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
    }
    ~FakeNotificationServer() {
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
    }
    bool owned() const { return owned_; }
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    GDBusNodeInfo* info_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST_F(GtkApp, NotificationsReachTheServerOnTheSessionBusAndItsRefusalComesBack) {
    run({}, [&](const AppHandle& app) {
        auto notifications = app.backend().notifications();
        // No server yet: the bus's own error is the answer.
        auto missing = notifications->show({"Title", "Body"});
        ASSERT_FALSE(missing);
        EXPECT_NE(missing.error().find("org.freedesktop.Notifications"), std::string::npos)
            << missing.error();

        FakeNotificationServer server;
        ASSERT_TRUE(server.owned());
        ASSERT_TRUE(notifications->show({"Done", "The task finished \u2713"}));
        EXPECT_EQ(server.received(),
                  std::vector<std::string>{"Tovrel Test|Done|The task finished \u2713"});
    });
}

TEST_F(GtkApp, LaunchAtLoginAndTheLinkSchemeAreDesktopEntriesInTheXdgFolders) {
    run({}, [&](const AppHandle& app) {
        auto login = app.backend().launch_at_login();
        login->set_arguments({"--minimized"});
        EXPECT_EQ(login->is_enabled(), false);
        ASSERT_TRUE(login->enable());
        const auto autostart = home / "XDG_CONFIG_HOME" / "autostart" / "test.tovrel.gtk.desktop";
        const std::string text = tovrel::testing::read_file(autostart);
        EXPECT_NE(text.find("Exec=/usr/bin/true --minimized\n"), std::string::npos) << text;
        EXPECT_EQ(login->is_enabled(), true);
        ASSERT_TRUE(login->disable());
        EXPECT_FALSE(std::filesystem::exists(autostart));
        EXPECT_EQ(login->is_enabled(), false);

        auto links = app.backend().deep_links();
        links->register_schemes({"tovrel"});
        const auto entry = home / "XDG_DATA_HOME" / "applications" / "test.tovrel.gtk.desktop";
        ASSERT_TRUE(std::filesystem::exists(entry));
        EXPECT_NE(tovrel::testing::read_file(entry).find("MimeType=x-scheme-handler/tovrel;"),
                  std::string::npos);
        // xdg-mime made it the scheme's default handler.
        FILE* query = ::popen("xdg-mime query default x-scheme-handler/tovrel", "r");
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, query), nullptr);
        ::pclose(query);
        EXPECT_EQ(std::string(line), "test.tovrel.gtk.desktop\n");
    });
}

TEST_F(GtkApp, TheClipboardKeepsTextWrittenToIt) {
    run({}, [&](const AppHandle& app) {
        auto clipboard = app.backend().clipboard();
        ASSERT_TRUE(clipboard->write_text("copied \u00e9 text"));
        EXPECT_EQ(clipboard->read_text(), std::string("copied \u00e9 text"));
    });
}

}  // namespace
}  // namespace tovrel::framework::testing
