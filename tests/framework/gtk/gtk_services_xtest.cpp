// The GTK backend's desktop services against real peers: global shortcuts pressed through
// XTest (xdotool) and held by another X client, notifications received by a notification
// server and the tray read by a panel's watcher on the test's private session bus, file
// choosers answered from inside the program, desktop entries, and the clipboard.

#include <X11/keysym.h>
#include <gio/gio.h>
#include <pango/pango.h>
#include <signal.h>

#include <fstream>

#include "framework/gtk/gtk_fixture.hpp"
#include "framework/gtk/gtk_shortcuts.hpp"
#include "framework/theme_port.hpp"

namespace tovrel::framework::testing {
namespace {

TEST(Accelerators, ParseIntoKeySymbolsAndModifiers) {
    struct Case {
        std::string text;
        // Empty for text that must be refused.
        std::optional<gtk::KeyChord> chord;
    };
    // A letter maps to its lower-case symbol even when Shift is part of the chord, so P gives XK_p
    // with ShiftMask. In "Ctrl++" the last plus is the key itself, while "Ctrl+" names no key and
    // is refused, as are an unknown modifier and an unknown key name.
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
            // A text that failed to parse holds no chord and so compares unequal, which fails here
            // without reading a missing value.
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
    // Guards seen, which the shortcut's handler fills and the test body reads.
    std::mutex mutex;
    std::vector<std::string> seen;
    run({}, [&](const AppHandle& app) {
        auto shortcuts = app.backend().global_shortcuts();
        ASSERT_TRUE(shortcuts->register_shortcut(
            "CmdOrCtrl+Shift+P", [&](const std::string& accelerator, ShortcutState state) {
                // Handlers are promised the main thread, where they may touch GTK.
                EXPECT_TRUE(app.on_main_thread());
                std::lock_guard lock(mutex);
                seen.push_back(accelerator +
                               (state == ShortcutState::Pressed ? " pressed" : " released"));
            }));
        EXPECT_TRUE(shortcuts->is_registered("CmdOrCtrl+Shift+P"));
        // X lets one client hold a given key with given modifiers. The grab above was made on the
        // test's own connection, which to the X server is a different client from the backend's,
        // so this registration has to fail.
        auto taken = shortcuts->register_shortcut("Ctrl+Alt+K", [](auto&&...) {});
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), "Ctrl+Alt+K is taken by another program");
        // A registration that failed must leave no entry behind.
        EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));

        ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
        // With Caps Lock on, the same shortcut still answers.
        ASSERT_EQ(display.run_tool({"xdotool", "key", "Caps_Lock", "ctrl+shift+p", "Caps_Lock"}),
                  0);
        // Two strokes with a press and a release each make four events. The wait accepts more than
        // four, so that a surplus event shows in the exact comparison below and not as a timeout.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= 4;
        }));
        ASSERT_TRUE(shortcuts->unregister_shortcut("CmdOrCtrl+Shift+P"));
        // Pressed once more after the shortcut was given up; the list compared below must not
        // grow.
        ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
        // An empty task waited for on the main thread gives the main loop a turn after the stroke,
        // so that a wrongly delivered press has a chance to be recorded before the comparison.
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
        // GDBus checks incoming calls against this description before it runs the handler, so the
        // argument types must agree with the format string that unpacks them below.
        static const char* xml = R"(<node><interface name="org.freedesktop.Notifications">
            <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
            <arg type="s" direction="in"/><arg type="s" direction="in"/>
            <arg type="s" direction="in"/><arg type="as" direction="in"/>
            <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
            <arg type="u" direction="out"/></method>
            <method name="GetCapabilities"><arg type="as" direction="out"/></method>
            </interface></node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // This is the process's shared connection to the session bus, with a reference of its own,
        // so giving it back in the destructor does not close it for other users.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // GDBus wants plain function pointers, so the lambda captures nothing and reaches the
        // object through the user data, which is the this pointer given at registration.
        static const GDBusInterfaceVTable vtable{
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeNotificationServer*>(data);
                if (std::string_view(method) == "GetCapabilities") {
                    GVariantBuilder names;
                    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
                    // The test may change the list from its own thread while a call is being
                    // answered.
                    std::lock_guard lock(self->mutex_);
                    for (const auto& name : self->capabilities_)
                        g_variant_builder_add(&names, "s", name.c_str());
                    // Building the reply consumes the builder, so it needs no clearing.
                    g_dbus_method_invocation_return_value(invocation,
                                                          g_variant_new("(as)", &names));
                    return;
                }
                // The texts are borrowed from the call's parameters, not owned, so they are copied
                // into a string below and not freed.
                const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                guint32 replaces = 0;
                // A null target skips a value. The actions, the hints and the timeout are passed
                // over this way, but still have to appear in the format.
                g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary,
                              &body, nullptr, nullptr, nullptr);
                {
                    std::lock_guard lock(self->mutex_);
                    // One line for each notification, its parts joined by bars, such as "Tovrel
                    // Test|Done|...", so a test can compare it as one string.
                    self->received_.push_back(std::string(app) + "|" + summary + "|" + body);
                }
                // The reply goes out after the record is stored, so a sender that has its answer
                // can count on finding the notification in received().
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
            },
            nullptr,
            nullptr,
            {}};
        // The object is registered before the name is requested, so that a client that sees the
        // name finds something behind it.
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // True when the bus answered the request for the name; an error or more than 5000
        // milliseconds without a reply leaves it false. Tests check it before they rely on the
        // server.
        owned_ = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
    }
    ~FakeNotificationServer() {
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
    }
    bool owned() const { return owned_; }
    // Takes effect with the next GetCapabilities call, so one server can play several kinds in
    // turn.
    void set_capabilities(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        capabilities_ = std::move(names);
    }
    // Returns a copy made under the lock, so the caller can look through it while more
    // notifications arrive.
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
    // Bodies are shown but not read as markup, so by default a body is expected just as it was
    // written.
    std::vector<std::string> capabilities_ = {"body"};
};

TEST_F(GtkApp, NotificationsReachTheServerOnTheSessionBusAndItsRefusalComesBack) {
    run({}, [&](const AppHandle& app) {
        auto notifications = app.backend().notifications();
        // No server yet: the bus's own error is the answer.
        auto missing = notifications->show({"Title", "Body"});
        ASSERT_FALSE(missing);
        // The error has to name the service that was missing, so that it can be understood from
        // the message alone.
        EXPECT_NE(missing.error().find("org.freedesktop.Notifications"), std::string::npos)
            << missing.error();

        // Started after the first attempt on purpose: the same notifications object must find a
        // server that appeared later.
        FakeNotificationServer server;
        ASSERT_TRUE(server.owned());
        ASSERT_TRUE(notifications->show({"Done", "The task finished \u2713"}));
        EXPECT_EQ(server.received(),
                  std::vector<std::string>{"Tovrel Test|Done|The task finished \u2713"});

        // The body is text: a server that reads markup in bodies is sent it escaped.
        const std::string body = "<b>5 > 3</b> & 'so' \"on\"";
        struct Case {
            std::vector<std::string> capabilities;
            std::string received;
        };
        // The first server reads markup, so "<b>" has to arrive as "&lt;b&gt;"; the second does
        // not, and would show such escapes to the user. The set changes between two calls on one
        // object, so the sender must not hold on to the capabilities it saw first.
        for (const auto& c : std::vector<Case>{
                 {{"body", "body-markup", "actions"},
                  "&lt;b&gt;5 &gt; 3&lt;/b&gt; &amp; &apos;so&apos; &quot;on&quot;"},
                 {{"body", "actions"}, body},
             }) {
            server.set_capabilities(c.capabilities);
            ASSERT_TRUE(notifications->show({"<i>Title</i>", body}));
            // The title is sent as written in both cases; escaping concerns the body alone.
            EXPECT_EQ(server.received().back(), "Tovrel Test|<i>Title</i>|" + c.received);
        }
    });
}

// The text a command prints, or nothing when it failed.
std::optional<std::string> command_output(const std::string& command) {
    gchar* out = nullptr;
    gint status = -1;
    // False when the command could not be started at all; a command that ran and failed is caught
    // by the status check below.
    if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr)) {
        return std::nullopt;
    }
    // Copied before the buffer is freed, as GLib allocated it and leaves it to the caller.
    std::string text = out != nullptr ? out : "";
    g_free(out);
    // The status is in the form wait gives, not a plain exit code. This call reads it and fails
    // for a non-zero exit as well as for a death by signal.
    if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
    return text;
}

// A real notification server that reads markup in bodies: what it would draw (its message,
// parsed as the markup it renders) holds the body as the sidecar wrote it.
TEST_F(GtkApp, ANotificationServerThatReadsMarkupShowsTheBodyAsWritten) {
    const pid_t server = tovrel::testing::spawn_child("/usr/bin/dunst", {});
    ASSERT_GT(server, 0);
    // The process exists well before it has taken its name on the bus, and a notification sent in
    // between would have no receiver. The answer reads true once the name has an owner.
    ASSERT_TRUE(eventually([] {
        const auto owner = command_output(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications");
        return owner && owner->find("true") != std::string::npos;
    }));
    const std::string body = "Use <b>x</b> & <i>y</i> if 2 < 3";
    run({}, [&](const AppHandle& app) {
        ASSERT_TRUE(app.backend().notifications()->show({"Done", body}));
    });
    // Closed notifications move to the history, which tells what each one showed.
    ASSERT_TRUE(command_output("dunstctl close-all"));
    std::string message;
    EXPECT_TRUE(eventually([&] {
        const auto history = command_output("dunstctl history");
        if (!history) return false;
        // With exceptions turned off, text that is not JSON gives a discarded value, and the poll
        // simply tries again.
        const auto parsed = nlohmann::json::parse(*history, nullptr, false);
        // The history is a list of lists, and both levels are checked before the first entry is
        // read, as it may still be empty right after the close.
        if (parsed.is_discarded() || parsed["data"].empty() || parsed["data"][0].empty()) {
            return false;
        }
        message = parsed["data"][0][0]["message"]["data"].get<std::string>();
        return true;
    }));
    gchar* shown = nullptr;
    // Parsing does what the server does when it draws: tags vanish and escapes become characters.
    // Had the body been sent unescaped, its <b> would vanish too, or its bare & and < would make
    // the parse fail.
    ASSERT_TRUE(pango_parse_markup(message.c_str(), -1, 0, nullptr, &shown, nullptr, nullptr))
        << message;
    // The server puts the title on a line of its own above the body, hence the line break.
    EXPECT_EQ(std::string(shown), "Done\n" + body) << message;
    g_free(shown);
    ::kill(server, SIGTERM);
    (void)tovrel::testing::wait_child(server, 10s);
}

// A panel's side of the tray protocol: the StatusNotifierWatcher that items register with.
// It records who registered, and reads items and their menus as a panel does.
class FakeStatusNotifierWatcher {
  public:
    FakeStatusNotifierWatcher() {
        static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            </interface></node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // As in the notification server, the callbacks capture nothing and get the object as user
        // data. The second one answers reads of the properties declared above.
        static const GDBusInterfaceVTable vtable{
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                gpointer data) {
                auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* item = nullptr;
                    g_variant_get(parameters, "(&s)", &item);
                    std::lock_guard lock(self->mutex_);
                    // The sender's bus name is kept with the path it registered, because both are
                    // needed to call the item later.
                    self->items_.emplace_back(sender, item);
                }
                // An empty reply suits both methods, as neither returns a value; registering a
                // host is accepted without being recorded.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                GError**, gpointer data) -> GVariant* {
                auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
                // Tells items that a panel is there to show them.
                if (std::string_view(name) == "IsStatusNotifierHostRegistered") {
                    return g_variant_new_boolean(TRUE);
                }
                if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
                // Two of the three declared properties are answered above, so what is left is the
                // list of registered items.
                GVariantBuilder items;
                g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
                std::lock_guard lock(self->mutex_);
                for (const auto& [sender, path] : self->items_) {
                    // Name and path are joined without a separator, since a path starts with a
                    // slash: ":1.5" and "/item" give ":1.5/item".
                    g_variant_builder_add(&items, "s", (sender + path).c_str());
                }
                return g_variant_builder_end(&items);
            },
            nullptr,
            {}};
        // Registered before the name is requested, so an item that notices the watcher can
        // register at once.
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        owned_ = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
    }
    ~FakeStatusNotifierWatcher() {
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
    }
    bool owned() const { return owned_; }
    /// (bus name, object path) of every registered item.
    std::vector<std::pair<std::string, std::string>> items() const {
        // Copied under the lock, as items register from a D-Bus callback while the test looks on.
        std::lock_guard lock(mutex_);
        return items_;
    }

    /// A text property of an item, as a panel reads it.
    std::string item_property(const std::pair<std::string, std::string>& item,
                              const char* name) const {
        // The standard property interface wraps the value in a variant, whatever its own type is,
        // so the reply type is "(v)" for each property.
        GVariant* reply = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        // Words in place of a value make the caller's comparison print what went wrong.
        if (reply == nullptr) return "<no answer>";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The menu is given as an object path and not as a plain string. Both types can be read
        // with the same call; for other types that call would be an error, hence the check.
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "<not text>";
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    // The starting values are those that the menu protocol gives to properties left out of a
    // reply. An entry without "enabled" is enabled, and one without "toggle-state" has no known
    // state, -1.
    struct Entry {
        int id = 0;
        std::string label;
        std::string type;
        bool enabled = true;
        int toggle_state = -1;
        std::vector<Entry> children;
    };

    /// The menu's whole layout, read through the menu interface panels use.
    std::optional<Entry> layout(const std::string& bus_name, const std::string& menu) const {
        // Asks for the entry with id 0, the root, to unlimited depth (-1), with an empty list of
        // names, which asks for all properties. The reply holds a revision number and then the
        // root node, hence child 1 below.
        GVariant* reply =
            call(bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        if (reply == nullptr) return std::nullopt;
        GVariant* root = g_variant_get_child_value(reply, 1);
        Entry entry = read_entry(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return entry;
    }

    /// Clicks an entry as a panel does.
    bool click(const std::string& bus_name, const std::string& menu, int id) const {
        // The id is the number the menu gave the entry in its layout, not the text id the program
        // chose. True means that the call was answered; the program's handler may run later, so
        // callers have to wait for its effect.
        GVariant* reply =
            call(bus_name, menu, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        return reply != nullptr;
    }

  private:
    // Takes over args when they are freshly built, as the GDBus call does, and hands the reply to
    // the caller, who must release it. A null reply_type accepts a reply of whatever type.
    GVariant* call(const std::string& bus_name, const std::string& path, const char* iface,
                   const char* method, GVariant* args, const char* reply_type) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, bus_name.c_str(), path.c_str(), iface, method, args,
            reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        // Marks the test as failed but does not leave the function, so the caller still gets a
        // null reply and has to handle it.
        if (error != nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_clear_error(&error);
        }
        return reply;
    }

    // Reads one node and then, by calling itself, the nodes below it. The depth is that of the
    // menu: for an entry More that holds Quit, the call for More makes one for Quit.
    static Entry read_entry(GVariant* node) {
        Entry e;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        // The @ forms give new references to the two containers, which are released at the end.
        g_variant_get(node, "(i@a{sv}@av)", &e.id, &properties, &children);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties);
        // Borrowed from the dictionary and copied into the entry at once, before the dictionary is
        // cleared.
        const gchar* text = nullptr;
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) e.label = text;
        if (g_variant_dict_lookup(&dict, "type", "&s", &text)) e.type = text;
        // A gboolean is an int, wider than a bool, so the lookup must not write straight into the
        // entry's field.
        gboolean enabled = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) e.enabled = enabled;
        gint32 toggle = -1;
        if (g_variant_dict_lookup(&dict, "toggle-state", "i", &toggle)) e.toggle_state = toggle;
        g_variant_dict_clear(&dict);
        const gsize n = g_variant_n_children(children);
        for (gsize i = 0; i < n; ++i) {
            // The children come as an array of variants, so each is unwrapped once more to reach
            // the node, and both layers are released.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            e.children.push_back(read_entry(child));
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(properties);
        g_variant_unref(children);
        return e;
    }

    GDBusNodeInfo* info_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> items_;
};

TEST_F(GtkApp, ThePanelReadsTheTrayMenuAndItsClicksReachTheHandler) {
    std::mutex mutex;
    std::vector<std::string> clicked;
    run({}, [&](const AppHandle& app) {
        // The watcher stands before the tray is created, so the indicator finds a panel to
        // register with.
        FakeStatusNotifierWatcher watcher;
        ASSERT_TRUE(watcher.owned());
        auto tray = app.backend().tray();
        tray->on_menu_event([&](const std::string& id) {
            EXPECT_TRUE(app.on_main_thread());
            std::lock_guard lock(mutex);
            clicked.push_back(id);
        });
        ASSERT_TRUE(tray->set_tooltip("Tovrel — connected"));
        ASSERT_TRUE(tray->set_menu(
            {MenuItem::item("show", "Show panel"),
             MenuItem::check("login", "Launch at login", true), MenuItem::separator(),
             MenuItem::submenu("More", {MenuItem::item("quit", "Quit", false)})}));
        // Four bytes for each of 16 by 16 pixels, 1024 bytes in all. The size of the buffer has to
        // agree with the width and height given.
        ASSERT_TRUE(tray->set_icon({std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16}));
        // Registration goes over the bus and happens some time after the calls above have
        // returned.
        ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 15s))
            << "the indicator never registered with the watcher";
        const auto item = watcher.items().front();

        EXPECT_EQ(watcher.item_property(item, "Title"), "Tovrel — connected");
        // Just the prefix is checked, as the rest of the icon's name is the backend's own affair.
        EXPECT_TRUE(watcher.item_property(item, "IconName").starts_with("tray-icon-"));
        const std::string menu = watcher.item_property(item, "Menu");
        std::optional<FakeStatusNotifierWatcher::Entry> root;
        // The menu can be on the bus before its entries are, so the layout is read again until the
        // four at the top level are there: two items, the separator and the submenu.
        ASSERT_TRUE(eventually([&] {
            root = watcher.layout(item.first, menu);
            return root && root->children.size() == 4;
        })) << "menu "
            << menu;
        const auto& entries = root->children;
        EXPECT_EQ(entries[0].label, "Show panel");
        EXPECT_EQ(entries[1].label, "Launch at login");
        // 1 is the state of a ticked entry; it was created with true.
        EXPECT_EQ(entries[1].toggle_state, 1);
        EXPECT_EQ(entries[2].type, "separator");
        EXPECT_EQ(entries[3].label, "More");
        // Stops the test here when the submenu has another size, since the next lines index into
        // it.
        ASSERT_EQ(entries[3].children.size(), 1u);
        EXPECT_EQ(entries[3].children[0].label, "Quit");
        EXPECT_FALSE(entries[3].children[0].enabled);

        ASSERT_TRUE(watcher.click(item.first, menu, entries[0].id));
        ASSERT_TRUE(watcher.click(item.first, menu, entries[1].id));
        // Clicks are answered over the bus before the handler is sure to have run.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return clicked.size() >= 2;
        }));
        std::lock_guard lock(mutex);
        // The handler gets the program's ids, though the panel clicked by number, and the
        // checkable entry reports in the same way as the plain one.
        EXPECT_EQ(clicked, (std::vector<std::string>{"show", "login"}));
    });
}

// Answers the open file chooser from inside the program, as the user would: selects `files`
// (once its folder has loaded) and presses Open, or presses Cancel. False when no chooser
// came up or the selection never took.
bool answer_chooser(const AppHandle& app, const std::vector<std::filesystem::path>& files,
                    bool accept) {
    // Each round runs one attempt on the main thread, as GTK calls must, and an attempt that
    // returns false is simply repeated. This covers a dialog that is not up yet and a folder that
    // is still loading. When accept is true, files must not be empty for a folder chooser.
    return eventually(
        [&] {
            return app
                .run_on_main_wait(
                    [&] {
                        GList* windows = gtk_window_list_toplevels();
                        GtkWidget* dialog = nullptr;
                        for (GList* w = windows; w != nullptr; w = w->next) {
                            // Invisible dialogs are passed over, so one that was answered earlier
                            // and is now hidden is not answered again.
                            if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) &&
                                gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                                dialog = GTK_WIDGET(w->data);
                            }
                        }
                        // The list belongs to the caller but the windows in it do not, so just the
                        // list is freed.
                        g_list_free(windows);
                        if (dialog == nullptr) return false;
                        // Cancelling needs no selection, so it does not wait for a folder to load.
                        if (!accept) {
                            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                            return true;
                        }
                        auto* chooser = GTK_FILE_CHOOSER(dialog);
                        if (gtk_file_chooser_get_action(chooser) ==
                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
                            // A folder chooser answers with the folder it stands in.
                            gtk_file_chooser_set_current_folder(chooser, files.at(0).c_str());
                            // The change of folder need not be done when the call above returns.
                            // The chooser is asked where it stands, and the answer may be null;
                            // until it matches, this round gives up and a later one tries again.
                            gchar* current = gtk_file_chooser_get_filename(chooser);
                            const bool there = current != nullptr && files.at(0) == current;
                            g_free(current);
                            if (!there) return false;
                            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                            return true;
                        }
                        for (const auto& f : files) {
                            gtk_file_chooser_select_filename(chooser, f.c_str());
                        }
                        // What the chooser reports is counted, not what was asked for: a selection
                        // made while the folder is loading may not hold. With one file asked for
                        // and none reported, the round returns false and the selection is made
                        // again.
                        GSList* chosen = gtk_file_chooser_get_filenames(chooser);
                        const guint count = g_slist_length(chosen);
                        g_slist_free_full(chosen, g_free);
                        if (count != files.size()) return false;
                        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                        return true;
                    },
                    5s)
                .value_or(false);
        },
        20s);
}

TEST_F(GtkApp, FileChoosersAnswerWithTheChosenPathsOrNothing) {
    const auto folder = home / "picks";
    std::filesystem::create_directories(folder / "inner");
    // The chooser can select just files that exist, so they are made before it opens.
    for (const char* name : {"a.txt", "b.txt"}) tovrel::testing::write_file(folder / name, "x");
    run({}, [&](const AppHandle& app) {
        auto dialogs = app.backend().dialogs();
        using Files = std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>;
        using Folder = std::expected<std::optional<std::filesystem::path>, std::string>;

        // Shared between the test and the callback, because a promise cannot be copied and the
        // answer arrives after pick_files has returned.
        auto files = std::make_shared<std::promise<Files>>();
        dialogs->pick_files(true, [files](Files r) { files->set_value(std::move(r)); });
        ASSERT_TRUE(answer_chooser(app, {folder / "b.txt"}, true));
        auto picked = files->get_future();
        // Waiting with a limit first turns an answer that does not come into a failure; get alone
        // would block for good.
        ASSERT_EQ(picked.wait_for(10s), std::future_status::ready);
        auto got = picked.get();
        // Two layers to check: the call did not fail, and the user did choose something.
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, (std::vector<std::filesystem::path>{folder / "b.txt"}));

        auto cancelled = std::make_shared<std::promise<Files>>();
        dialogs->pick_files(false, [cancelled](Files r) { cancelled->set_value(std::move(r)); });
        ASSERT_TRUE(answer_chooser(app, {}, false));
        auto none = cancelled->get_future();
        ASSERT_EQ(none.wait_for(10s), std::future_status::ready);
        // Cancelling is not an error: the result is a success that holds no paths.
        EXPECT_EQ(none.get(), Files(std::nullopt));

        auto chosen_folder = std::make_shared<std::promise<Folder>>();
        dialogs->pick_folder([chosen_folder](Folder r) { chosen_folder->set_value(std::move(r)); });
        ASSERT_TRUE(answer_chooser(app, {folder / "inner"}, true));
        auto dir = chosen_folder->get_future();
        ASSERT_EQ(dir.wait_for(10s), std::future_status::ready);
        const auto picked_folder = dir.get();
        ASSERT_TRUE(picked_folder && *picked_folder);
        EXPECT_EQ(**picked_folder, folder / "inner");
    });
}

TEST_F(GtkApp, LaunchAtLoginAndTheLinkSchemeAreDesktopEntriesInTheXdgFolders) {
    run({}, [&](const AppHandle& app) {
        auto login = app.backend().launch_at_login();
        login->set_arguments({"--minimized"});
        // Compared with false and not just negated, so that an error in place of an answer fails
        // too.
        EXPECT_EQ(login->is_enabled(), false);
        ASSERT_TRUE(login->enable());
        // The entry is named after the program's identifier and lies in the fixture's own
        // configuration folder, so the account's real autostart entries are not touched.
        const auto autostart = home / "XDG_CONFIG_HOME" / "autostart" / "test.tovrel.gtk.desktop";
        const std::string text = tovrel::testing::read_file(autostart);
        // The line break is part of the search, so that nothing may follow the argument.
        EXPECT_NE(text.find("Exec=/usr/bin/true --minimized\n"), std::string::npos) << text;
        EXPECT_EQ(login->is_enabled(), true);
        ASSERT_TRUE(login->disable());
        EXPECT_FALSE(std::filesystem::exists(autostart));
        EXPECT_EQ(login->is_enabled(), false);

        auto links = app.backend().deep_links();
        links->register_schemes({"tovrel"});
        // The registration runs beside the caller; xdg-mime makes the entry the scheme's
        // default handler.
        const auto default_handler = [] {
            FILE* query = ::popen("xdg-mime query default x-scheme-handler/tovrel", "r");
            char line[256] = {};
            // Nothing can be read while no default is set, which gives an empty string. fgets
            // keeps the line break, so the name expected below ends with one.
            const bool read = std::fgets(line, sizeof line, query) != nullptr;
            ::pclose(query);
            return read ? std::string(line) : std::string();
        };
        EXPECT_TRUE(eventually([&] { return default_handler() == "test.tovrel.gtk.desktop\n"; }))
            << default_handler();
        const auto entry = home / "XDG_DATA_HOME" / "applications" / "test.tovrel.gtk.desktop";
        // Lists in desktop entries end each value with a semicolon, so it belongs to the text
        // searched for.
        EXPECT_NE(tovrel::testing::read_file(entry).find("MimeType=x-scheme-handler/tovrel;"),
                  std::string::npos);
    });
}

// The desktop's settings daemon says dark while the user's settings file says light: the theme
// is the one the toolkit paints with, and it follows the daemon as it changes.
TEST_F(GtkApp, TheThemeIsTheToolkitsAndFollowsTheSettingsDaemon) {
    const auto settings_ini = home / "XDG_CONFIG_HOME" / "gtk-3.0" / "settings.ini";
    std::filesystem::create_directories(settings_ini.parent_path());
    // Written before run starts the toolkit, so that the light theme from the file is there for
    // the daemon's dark one to override.
    std::ofstream(settings_ini) << "[Settings]\ngtk-theme-name=Adwaita\n"
                                   "gtk-application-prefer-dark-theme=0\n";
    const auto config = home / "xsettingsd.conf";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the daemon is started or told to read it. Each call replaces the whole file.
    const auto say = [&](std::string_view theme) {
        std::ofstream(config) << "Net/ThemeName \"" << theme << "\"\n";
    };
    say("Adwaita-dark");
    const pid_t daemon =
        tovrel::testing::spawn_child("/usr/bin/xsettingsd", {{"-c", config.string()}, {}, {}});
    ASSERT_GT(daemon, 0);
    // A settings daemon makes itself known by owning this selection, whose last digit is the
    // number of the X screen.
    const ::Atom selection = display.atom("_XSETTINGS_S0");
    // Once the selection has an owner, the daemon is serving, and the toolkit started below can
    // find it.
    ASSERT_TRUE(
        display.wait_until([&] { return ::XGetSelectionOwner(display.x(), selection) != None; }));

    run({}, [&](const AppHandle& app) {
        const ToolkitThemePort theme(app.backend());
        EXPECT_TRUE(eventually([&] { return theme.prefers_dark(); }, 10s));
        say("Adwaita");
        // The daemon reads its configuration again on SIGHUP, so the theme changes while the
        // program is running.
        ASSERT_EQ(::kill(daemon, SIGHUP), 0);
        // The change travels through the X server to the toolkit, so it is waited for.
        EXPECT_TRUE(eventually([&] { return !theme.prefers_dark(); }, 10s));
    });
    ::kill(daemon, SIGTERM);
    (void)tovrel::testing::wait_child(daemon, 10s);
}

TEST_F(GtkApp, TheClipboardKeepsTextWrittenToIt) {
    run({}, [&](const AppHandle& app) {
        auto clipboard = app.backend().clipboard();
        // The accented letter takes two bytes in UTF-8, so a mix-up of encodings on the way would
        // show.
        ASSERT_TRUE(clipboard->write_text("copied \u00e9 text"));
        EXPECT_EQ(clipboard->read_text(), std::string("copied \u00e9 text"));
    });
}

}  // namespace
}  // namespace tovrel::framework::testing
