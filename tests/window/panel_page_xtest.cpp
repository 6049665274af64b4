// The side panel's page contract in the real engine: WebKitGTK on a private display, the panel
// created by the program's own code, and a loopback Node.js server standing in for the relay
// (tests/fixtures/window/page_server.cjs) that records what the page posts. The desktop's
// default URL handler is a small script that writes down each address it is given; alerts are
// read off the webview's script-dialog signal.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "disclosure/disclosure.hpp"
#include "panel_on_x.hpp"
#include "platform/linux/linux_socket_owners.hpp"
#include "support/brotli_compress.hpp"
#include "support/node_server.hpp"
#include "window/internal.hpp"

namespace tovrel::window {
namespace {

using framework::testing::GtkApp;
using framework::testing::GtkRunOptions;
using nlohmann::json;
using tovrel::testing::eventually;
using namespace std::chrono_literals;

// The address page_is expects while the panel waits or has been taken off the relay's page. The
// document behind it is the "/index.html" asset that run_panel and run_panel_with_bridge hand to
// the application.
constexpr std::string_view kBootPage = "app://localhost/index.html";
// Compared in full with the alerts collected, so a reason from the relay or the engine added to
// the text would fail the test.
constexpr std::string_view kAlert = "Failed to open link in the system browser. Please try again.";
// A secret that only survives as a JSON string literal.
const std::string kSecret = "se\"cr\\et";

// Alerts the page showed, taken from the webview before any dialog comes up.
struct Alerts {
    // Guards `texts`: the dialog signal arrives on GTK's main thread while the scenario polls
    // seen() from its own.
    std::mutex mutex;
    std::vector<std::string> texts;

    // Connected with a pointer to the Alerts as user data, so that object has to outlive the
    // webview's signals. The message belongs to the dialog and is copied into `texts` before the
    // handler returns. Other kinds of dialog are answered as handled too but leave no record.
    static gboolean on_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<Alerts*>(data);
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_ALERT) {
            std::lock_guard lock(self->mutex);
            self->texts.emplace_back(webkit_script_dialog_get_message(dialog));
        }
        return TRUE;  // handled: nothing is shown
    }
    // Returns a copy made under the lock, so a caller can compare or count it while further alerts
    // come in.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// SetUp starts the page server and fills `env`, but the panel itself is built later, when
// run_panel or run_panel_with_bridge reaches side(). Until then a test may still change `env`;
// afterwards a change to it would not be part of what the panel was constructed from. State that
// has to change during a run goes through `session` or flags() instead.
class PanelPage : public testing::PanelOnGtk {
  protected:
    // The base SetUp goes first because it prepares the clock, data root and task hooks in `env`.
    // The server follows, since the session record further down needs the port it was given.
    void SetUp() override {
        PanelOnGtk::SetUp();
        server.emplace(std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/window" /
                       "page_server.cjs");
        relay = server->port();
        const json ports = get("/ports");
        // A port missing from the answer becomes 0, which the assertions below turn into a fatal
        // failure before any link is built from it.
        other_port = ports.value("other", 0);
        external_port = ports.value("external", 0);
        ASSERT_NE(other_port, 0);
        ASSERT_NE(external_port, 0);
        install_default_browser();

        // The first entry is the one the tests expect to find in window.__tovrelHostLanguage.
        env.ui_languages = {"pt-BR", "en-US"};
        // The fixture keeps its own reference to the record that the panel reads, so give_secret
        // can change the session while the application is running.
        session = std::make_shared<relay_session::RelaySessionRecord>(relay);
        env.relay_session = session;
    }

    // The desktop's handler for web and mail links: appends each address to a file.
    void install_default_browser() {
        // The script appends one line per call, so the file keeps the order in which addresses
        // were handed over and opened() can compare it as a list.
        const auto script = home / "record-url";
        tovrel::testing::write_file(
            script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (home / "opened").string() + "\"\n");
        ::chmod(script.c_str(), 0755);
        // Two files work together here: the desktop entry declares which schemes the recorder can
        // take, with %u passing a single address as the script's first argument, and mimeapps.list
        // makes it the default for them. The file and data schemes are not registered.
        const auto apps = home / "XDG_DATA_HOME" / "applications";
        std::filesystem::create_directories(apps);
        tovrel::testing::write_file(
            apps / "recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" +
                script.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                "x-scheme-handler/mailto;\n");
        tovrel::testing::write_file(home / "XDG_CONFIG_HOME" / "mimeapps.list",
                                    "[Default Applications]\n"
                                    "x-scheme-handler/http=recorder.desktop\n"
                                    "x-scheme-handler/https=recorder.desktop\n"
                                    "x-scheme-handler/mailto=recorder.desktop\n");
    }

    /// The application with a boot page among its assets, and, when asked, the framework's
    /// own page-side global.
    int run_panel(bool framework_global, std::function<void(const framework::AppHandle&)> fn) {
        // Compressed on first use and kept for later runs in the same process; the asset table is
        // given the Brotli form of the page, not the plain HTML.
        static const std::string boot =
            tovrel::testing::brotli_compress("<!doctype html><title>Tovrel</title><p>boot");
        GtkRunOptions options;
        options.assets = {{"/index.html", boot}};
        // Without these scripts the page is left with the panel's own shim of window.__TOVREL__,
        // which the open-link test exercises. With them the framework's global is there first and
        // has to be kept.
        if (framework_global) {
            const auto scripts = config::global_api_scripts();
            options.global_api_scripts.assign(scripts.begin(), scripts.end());
        }
        return run_with_panel(std::move(options), std::move(fn));
    }

    /// As `run_panel` with the framework's own global, whose bridge answers get_app_version
    /// to any page the access table admits.
    int run_panel_with_bridge(std::function<void(const framework::AppHandle&)> fn) {
        // Admits any caller, so access rules cannot be what keeps a foreign page from an answer.
        // In the lost-port test that leaves the refused navigation as the thing being proved.
        struct AnyPage : framework::AccessCheck {
            bool allows(std::string_view, const framework::CommandCaller&) const override {
                return true;
            }
        };
        static const std::string boot =
            tovrel::testing::brotli_compress("<!doctype html><title>Tovrel</title><p>boot");
        GtkRunOptions options;
        options.assets = {{"/index.html", boot}};
        const auto scripts = config::global_api_scripts();
        options.global_api_scripts.assign(scripts.begin(), scripts.end());
        options.access = std::make_shared<AnyPage>();
        // Returning false tells the framework the command was not taken here; true follows once
        // the resolver has been given its value. The fixed "9.9.9" is what the page's promise must
        // yield.
        options.invoke = [](framework::Invoke& call) {
            if (call.command != "get_app_version") return false;
            call.resolver.resolve("9.9.9");
            return true;
        };
        return run_with_panel(std::move(options), std::move(fn));
    }

    // Yields null when the client cannot be made, the request fails or the status is not 200. A
    // body that is not JSON gives a discarded value instead of throwing, so a polling caller sees
    // a mismatch rather than an exception.
    json get(std::string_view path) {
        auto client = http::Client::create();
        if (!client) return json();
        auto answer = client->get(server->base_url() + std::string(path));
        if (!answer || answer->status != 200) return json();
        return json::parse(answer->body, nullptr, false);
    }
    // Asks the server afresh on each call, which is what lets it be polled inside eventually. A
    // failed fetch is null, and looping over null adds nothing, so the result is then an empty
    // array.
    json posted(std::string_view path) {
        json out = json::array();
        for (const auto& r : get("/records")) {
            if (r.value("path", "") == path) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> opened() {
        std::vector<std::string> lines;
        std::istringstream in(tovrel::testing::read_file(home / "opened"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The lookup is dereferenced unchecked, so the panel must have been created before this, js or
    // page_is is called.
    static framework::WebviewWindow panel(const framework::AppHandle& app) {
        return *app.get_webview_window(std::string(kSidepanelLabel));
    }
    /// The script's value; null (and a failure) when it threw or never answered.
    static json js(const framework::AppHandle& app, const std::string& script) {
        // The evaluation hands back the value as JSON text. A script that returns null and one
        // that fails both give json() here, but the failure is also recorded against the test, so
        // the two cannot be confused in the final result.
        const auto result = framework::testing::eval(panel(app), script);
        if (!result) {
            ADD_FAILURE() << script << ": " << result.error();
            return json();
        }
        return json::parse(*result, nullptr, false);
    }
    static bool page_is(const framework::AppHandle& app, std::string_view url) {
        return eventually(
            [&] {
                // Calls eval directly rather than js: an evaluation that fails while the document
                // is being replaced should be tried again, not recorded as a failure.
                const auto r = framework::testing::eval(
                    panel(app), "location.href + ' ' + document.readyState");
                return r && *r == json(std::string(url) + " complete").dump();
            },
            20s);
    }
    // Reads the flag under the slot's own mutex, since the program may be changing it on another
    // thread while a test polls.
    bool ready() {
        auto& slot = side().hub_install();
        std::lock_guard lock(slot.mutex);
        return slot.sidepanel_ready;
    }
    std::string relay_page() const { return relay_page_url(relay); }

    // Blocks until the function has run, so callers may capture locals by reference. The assertion
    // ends this helper only: the test is marked failed but the caller carries on to its next line.
    void on_main(const framework::AppHandle& app, std::function<void()> fn) {
        ASSERT_TRUE(app.run_on_main_wait(std::move(fn), 10s));
    }
    /// Creates the panel once the boot is over: it goes straight to the relay page.
    void open_on_relay_page(const framework::AppHandle& app) {
        // Has to be set before creation, because the flag decides where a new panel starts: with
        // it pending, the first test sees the boot page instead.
        flags().set_boot_pending(false);
        on_main(app, [&] { show_or_create_sidepanel(app, relay); });
        // Readiness is awaited before the address so that a panel that never gets there fails with
        // the address it is showing, which tells a stuck boot page from a wrong page.
        ASSERT_TRUE(eventually([this] { return ready(); }, 20s))
            << "the relay page never made the panel ready; it shows " << js(app, "location.href");
        ASSERT_TRUE(page_is(app, relay_page()));
    }

    // Optional because starting the server belongs to SetUp, after the base fixture is in place,
    // rather than to the fixture's construction.
    std::optional<tovrel::testing::NodeServer> server;
    std::uint16_t relay = 0;
    std::uint16_t other_port = 0;
    std::uint16_t external_port = 0;
    /// The relay's session as the panel reads it: on `relay`, without a secret at first.
    std::shared_ptr<relay_session::RelaySessionRecord> session;
    /// READY: the relay's session now holds `kSecret`.
    void give_secret() { testing::relay_ready(*session, relay, kSecret); }
};

// Follows a panel made before the secret was known. Its initialisation script was fixed at
// creation without the secret, so window.__secretAtStart stays null even on the relay page, and
// the value has to arrive by a separate delivery.
TEST_F(PanelPage, BeforeReadyTheBootPageWaitsThenTheRelayPageGetsSecretAndWindowState) {
    const int code = run_panel(false, [&](const framework::AppHandle& app) {
        // Holds the panel on its boot page although the relay's port is already known;
        // navigate_to_start_page further down is what moves it on.
        flags().set_boot_pending(true);
        on_main(app, [&] { show_or_create_sidepanel(app, relay); });
        ASSERT_TRUE(page_is(app, kBootPage));
        EXPECT_EQ(js(app, "typeof window.__TovrelSetRelaySessionSecret"), "function");
        EXPECT_EQ(js(app, "typeof window.__TovrelNativeCapabilities"), "undefined")
            << "no host disclosure was set";
        EXPECT_EQ(js(app, "window.__tovrelHostLanguage"), "pt-BR");

        // READY: the relay's session now holds the secret, and the panel moves to the relay page.
        give_secret();
        // The session must hold the secret before this call, since the delivery to the relay page
        // takes it from there.
        on_main(app, [&] { navigate_to_start_page(app, relay); });
        ASSERT_TRUE(eventually([this] { return ready(); }, 20s));
        ASSERT_TRUE(page_is(app, relay_page()));
        EXPECT_EQ(js(app, "window.__secretAtStart"), json()) << "created before READY";
        EXPECT_EQ(js(app, "window.__TovrelPendingRelaySecret"), kSecret)
            << "no auth module yet: the secret waits for it";
        EXPECT_EQ(
            js(app, "JSON.stringify(window.__tovrelWindowState)"),
            R"({"alwaysOnBottom":false,"alwaysOnTop":true,"mode":"docked-right","pushEnabled":false})");
        EXPECT_EQ(js(app, "window.__tovrelHostLanguage"), "pt-BR");

        // Once the page's auth module is there, a delivery goes to it.
        js(app,
           "window.__TovrelRelayAuthModule = { got: [], setRelaySessionSecret: function (s) "
           "{ this.got.push(s); } }; true");
        // A quote, a backslash and U+2028 in one value: the first two break a literal pasted
        // unescaped, and U+2028 counted as a line end inside string literals in older JavaScript.
        // Getting the same text back shows the delivery escapes what it embeds.
        const std::string next = "n\"ext\\\u2028";
        on_main(app, [&] { deliver_relay_secret(app, next); });
        EXPECT_TRUE(eventually(
            [&] { return js(app, "window.__TovrelRelayAuthModule.got") == json::array({next}); }));
        // Still the earlier secret: with the module present the delivery goes to its setter and
        // does not also overwrite the waiting value.
        EXPECT_EQ(js(app, "window.__TovrelPendingRelaySecret"), kSecret);

        // A stacking change reaches the page as the global and as the event's detail.
        js(app,
           "window.addEventListener('tovrel:tauri-window-state', function (e) { "
           "window.__detail = JSON.stringify(e.detail); }); true");
        // Only the two stacking fields swap their values; mode and pushEnabled must come through
        // unchanged, as the full comparison below checks.
        on_main(app,
                [&] { side_panel(app).set_stacking_order(app, StackingOrder::AlwaysOnBottom); });
        const std::string below =
            R"({"alwaysOnBottom":true,"alwaysOnTop":false,"mode":"docked-right","pushEnabled":false})";
        EXPECT_TRUE(eventually([&] { return js(app, "window.__detail") == below; }));
        EXPECT_EQ(js(app, "JSON.stringify(window.__tovrelWindowState)"), below);
    });
    EXPECT_EQ(code, 0);
}

// The mirror image of the previous test: the secret is in the session before the panel exists, so
// the initialisation script can carry it. That script also runs for later documents in the same
// webview, which is why the return to the boot page is checked.
TEST_F(PanelPage, AfterReadyTheSecretComesWithTheDocumentButNeverToAnotherOrigin) {
    const disclosure::HostDisclosure host{"linux", {"linux:event.READY"}, {{"os", "6.1"}}};
    // Set before run_panel, which builds the panel from `env`. The disclosure is captured by
    // value, so the callback does not depend on this local.
    env.host_disclosure = [host](const framework::AppHandle&) { return host; };
    give_secret();
    const int code = run_panel(false, [&](const framework::AppHandle& app) {
        open_on_relay_page(app);
        EXPECT_EQ(js(app, "window.__secretAtStart"), kSecret)
            << "the initialisation script hands the secret known at creation";
        EXPECT_EQ(js(app, "JSON.stringify(window.__TovrelNativeCapabilities)"),
                  R"({"native":["linux:event.READY"],"platform":"linux","runtime":{"os":"6.1"}})");
        // The assignment of 1 is silently ignored on a read-only property, so typeof still says
        // object; had it worked, the answer would begin with "number".
        EXPECT_EQ(js(app,
                     "window.__TovrelNativeCapabilities = 1; typeof "
                     "window.__TovrelNativeCapabilities + ' ' + "
                     "Object.isFrozen(window.__TovrelNativeCapabilities.native)"),
                  "object true")
            << "read-only and frozen";

        // The panel shows the boot page again: neither the initialisation script nor a later
        // delivery gives that document the secret.
        on_main(app, [&] { (void)panel(app).navigate(std::string(kBootPage)); });
        ASSERT_TRUE(page_is(app, kBootPage));
        EXPECT_FALSE(ready()) << "only the relay page makes the panel ready";
        // On the boot page the setter exists, yet the pending value must stay undefined. The relay
        // page of the first test kept an undelivered secret in that same global, so a delivery
        // that ignored the page's origin would show up there.
        on_main(app, [&] { deliver_relay_secret(app, kSecret); });
        // The delivery ran before this evaluation: both go to the page in order.
        EXPECT_EQ(js(app,
                     "typeof window.__TovrelSetRelaySessionSecret + ' ' + "
                     "typeof window.__TovrelPendingRelaySecret"),
                  "function undefined");
    });
    EXPECT_EQ(code, 0);
}

TEST_F(PanelPage, OpenGoesThroughTheRelayAndFailuresShowOnlyTheFixedAlert) {
    // Declared outside the run so that it outlives the webview whose signal carries its address.
    Alerts alerts;
    const int code = run_panel(false, [&](const framework::AppHandle& app) {
        open_on_relay_page(app);
        // GTK widgets may be touched only on the main thread, hence the hop. The panel's webview
        // is found as the direct child of a toplevel window.
        on_main(app, [&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w != nullptr; w = w->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
                if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
                    g_signal_connect(child, "script-dialog", G_CALLBACK(Alerts::on_dialog),
                                     &alerts);
                }
            }
            // Frees the list cells alone; the windows stay with GTK.
            g_list_free(windows);
        });
        // Records each console.error call as one string and then passes it on to the original
        // function. It has to be in place before the first case, because a refusal may be logged
        // at any time after its call.
        js(app,
           "window.__errors = []; var log = console.error; console.error = function () { "
           "window.__errors.push(Array.prototype.map.call(arguments, String).join(' ')); "
           "return log.apply(console, arguments); }; true");

        const std::string origin = server->base_url();
        struct Case {
            std::string call;
            std::optional<std::string> posted;  // the address the relay is asked to open
            bool alert;
        };
        // Worked totals: four cases expect an alert (the blocked address and the three that cannot
        // be opened) and three expect a post. The blocked one counts in both, since the relay is
        // asked and says no. The relative address is resolved against the page and keeps its query
        // and fragment. With no address or an empty one, neither happens.
        const Case cases[] = {
            {"window.open()", std::nullopt, false},
            {"window.open('')", std::nullopt, false},
            {"window.open('/x?a=1#f')", origin + "/x?a=1#f", false},
            {"window.open('mailto:someone@example.com')", "mailto:someone@example.com", false},
            {"window.open('https://example.com/blocked')", "https://example.com/blocked", true},
            {"window.open('javascript:alert(1)')", std::nullopt, true},
            {"window.open('file:///etc/hostname')", std::nullopt, true},
            {"window.open('http://[')", std::nullopt, true},
        };
        std::vector<std::string> expected_posts;
        std::size_t expected_alerts = 0;
        for (const auto& c : cases) {
            // The page gets null back even where the link is opened, so it never holds a handle to
            // a new window.
            EXPECT_EQ(js(app, c.call), json()) << c.call << " returns null";
            if (c.posted) expected_posts.push_back(*c.posted);
            if (c.alert) ++expected_alerts;
        }
        // The shim of the framework's page-side global: its shell open goes the same way.
        js(app,
           "window.__TOVREL__.core.invoke('plugin:shell|open', { path: "
           "'https://example.com/shim' }); window.__TOVREL__.core.invoke('plugin:fs|read', {})"
           ".catch(function (e) { window.__refused = e.message; }); true");
        // Adds a fourth post and no alert. The plugin:fs|read call beside it must reach the relay
        // not at all; its rejection is kept in window.__refused for the check further down.
        expected_posts.push_back("https://example.com/shim");

        // Waits for at least the expected number so that a surplus alert ends the wait too, and is
        // then caught by the exact comparison below.
        EXPECT_TRUE(eventually([&] { return alerts.seen().size() >= expected_alerts; }, 15s));
        EXPECT_TRUE(eventually(
            [&] { return posted("/api/open-url").size() >= expected_posts.size(); }, 15s));
        std::vector<std::string> urls;
        for (const auto& r : posted("/api/open-url")) {
            EXPECT_EQ(r["type"], "application/json");
            urls.push_back(r["body"].value("url", "<none>"));
        }
        // The posts are separate asynchronous requests and may arrive in another order than they
        // were made, so both lists are sorted before comparing.
        std::ranges::sort(urls);
        std::ranges::sort(expected_posts);
        EXPECT_EQ(urls, expected_posts);
        EXPECT_EQ(alerts.seen(), std::vector<std::string>(expected_alerts, std::string(kAlert)));
        // The relay's refusal reaches the console, never the alert.
        const auto errors = js(app, "window.__errors");
        EXPECT_TRUE(std::ranges::any_of(errors, [](const json& e) {
            return e.get<std::string>().find("Error: blocked") != std::string::npos;
        })) << errors.dump();
        const auto refused = js(app, "window.__refused");
        ASSERT_TRUE(refused.is_string());
        EXPECT_TRUE(refused.get<std::string>().ends_with("unsupported command: plugin:fs|read"))
            << refused;
        EXPECT_TRUE(opened().empty()) << "the relay opens links, not the host";
    });
    EXPECT_EQ(code, 0);
}

// The count is followed through one document: 1 report for the page's own image, 3 after a thrown
// error and a rejected promise, then 40 more broken images. Of those, 27 fit under the limit of 30
// and 13 go unreported.
TEST_F(PanelPage, PageErrorsAreReportedThirtyTimesPerDocument) {
    const int code = run_panel(false, [&](const framework::AppHandle& app) {
        open_on_relay_page(app);
        // The page's own broken image.
        ASSERT_TRUE(eventually([&] { return posted("/api/client-log").size() == 1; }, 15s));
        const json image = posted("/api/client-log")[0];
        EXPECT_EQ(image["type"], "application/json");
        // The body is compared as a whole, so an additional field would fail as surely as a
        // missing one.
        EXPECT_EQ(image["body"], (json{{"level", "error"},
                                       {"source", "tauri-webview-resource"},
                                       {"message", "Failed to load <img>"},
                                       {"url", server->base_url() + "/missing.png"}}));

        js(app,
           "var s = document.createElement('script'); s.textContent = 'throw new Error(\"boom\")';"
           " document.body.append(s); Promise.reject(new Error('nope')); true");
        // The throw sits in an inserted script element so that it surfaces as an uncaught error of
        // the page; thrown directly, it would fail the evaluation instead. The reports are told
        // apart by source below, as their order is not relied on.
        ASSERT_TRUE(eventually([&] { return posted("/api/client-log").size() == 3; }, 15s));
        json error, rejection;
        for (const auto& r : posted("/api/client-log")) {
            if (r["body"]["source"] == "tauri-webview") error = r["body"];
            if (r["body"]["source"] == "tauri-webview-rejection") rejection = r["body"];
        }
        EXPECT_NE(error.value("message", "").find("boom"), std::string::npos) << error;
        // The colon after the page's address shows that a position in the script follows it.
        EXPECT_TRUE(error.value("url", "").starts_with(relay_page() + ":")) << error;
        EXPECT_EQ(rejection.value("message", ""), "nope") << rejection;
        EXPECT_TRUE(rejection.contains("stack")) << rejection;
        EXPECT_FALSE(rejection.contains("url")) << rejection;

        // 40 more broken images: the document's reports stop at 30.
        js(app,
           "window.__broken = 0; window.addEventListener('error', function (e) { "
           "if (e.target && e.target.tagName === 'IMG') window.__broken += 1; }, true);"
           "for (var i = 0; i < 40; i++) { var img = document.createElement('img'); "
           "img.src = '/missing-' + i + '.png'; document.body.append(img); } true");
        // All 40 failures must have happened before the reports are counted, or a total of 30
        // might merely be an early reading. The page's listener is a capturing one because error
        // events of images do not bubble.
        ASSERT_TRUE(eventually([&] { return js(app, "window.__broken") == 40; }, 20s));
        ASSERT_TRUE(eventually([&] { return posted("/api/client-log").size() >= 30; }, 15s));
        // A request made after every error: reports beyond the 30th would be in before it.
        js(app, "window.open('/after-the-errors'); true");
        ASSERT_TRUE(eventually([&] { return posted("/api/open-url").size() == 1; }, 15s));
        EXPECT_EQ(posted("/api/client-log").size(), 30u);
    });
    EXPECT_EQ(code, 0);
}

// Here the framework's scripts are installed as well. The test separates two things the panel's
// script does: it leaves an existing global alone, but still takes over window.open and sends it
// through the relay.
TEST_F(PanelPage, AnExistingFrameworkGlobalIsKeptAndOpenIsStillReplaced) {
    const int code = run_panel(true, [&](const framework::AppHandle& app) {
        open_on_relay_page(app);
        EXPECT_EQ(js(app, "typeof window.__TOVREL__.core.answer"), "function")
            << "the framework's own global, not the shim";
        EXPECT_EQ(js(app, "window.open('/kept')"), json());
        ASSERT_TRUE(eventually([&] { return posted("/api/open-url").size() == 1; }, 15s));
        EXPECT_EQ(posted("/api/open-url")[0]["body"]["url"], server->base_url() + "/kept");
    });
    EXPECT_EQ(code, 0);
}

TEST_F(PanelPage, LinksLeaveThePanelOnlyForTheDefaultBrowser) {
    log::ScopedCapture capture;
    const int code = run_panel(false, [&](const framework::AppHandle& app) {
        open_on_relay_page(app);
        const std::string elsewhere = fmt::format("http://127.0.0.2:{}/page?q=1", external_port);
        const std::string other = fmt::format("http://127.0.0.1:{}/sidepanel.html", other_port);
        const std::string binary = fmt::format("http://127.0.0.2:{}/file.bin", external_port);
        // Port 4: nothing listens there, and the engine does not hold it back as it does port 1.
        const std::string unreachable = "http://127.0.0.2:4/never";
        // A case without `opened` is one the panel must refuse outright, and an empty `log` means
        // no line is looked for. `blank` sends the click down the new-window path instead of the
        // plain navigation path.
        struct Case {
            std::string href;
            bool blank;
            std::optional<std::string> opened;  // what the default browser is given
            std::string log;
        };
        // In the first case the query "q=1" is logged as "<3 chars>", and the newline in the
        // expected text shows nothing follows it. The mail address is likewise matched only up to
        // "mailto:", since contains looks for a part of the log.
        const Case cases[] = {
            {elsewhere, false, elsewhere,
             fmt::format("Intercepted external navigation, opening in system browser: "
                         "http://127.0.0.2:{}/page?<3 chars>\n",
                         external_port)},
            {other, false, other,
             "Intercepted external navigation, opening in system browser: " + other},
            {"https://example.com/new", true, "https://example.com/new",
             "Opening requested new window in system browser: https://example.com/new"},
            {"file:///etc/hostname", false, std::nullopt, ""},
            {"data:text/html,<title>Data</title>", false, std::nullopt, ""},
            // Decided before any request: these never answer, or answer with a file.
            {"mailto:someone@example.com", false, "mailto:someone@example.com",
             "Intercepted external navigation, opening in system browser: mailto:"},
            {binary, false, binary,
             "Intercepted external navigation, opening in system browser: " + binary},
            {unreachable, false, unreachable,
             "Intercepted external navigation, opening in system browser: " + unreachable},
        };
        // The count taken next is a baseline, so the panel's own window has to be listed first;
        // otherwise its late arrival would look like a window opened by a link.
        ASSERT_TRUE(display.wait_for_window({.title = "Tovrel", .class_name = ""}, 20s));
        const auto windows_before = display.client_windows().size();
        std::vector<std::string> expected_opened;
        for (const auto& c : cases) {
            // Dumping the address as JSON turns it into a quoted JavaScript literal, whatever
            // characters it holds.
            js(app, fmt::format("var a = document.createElement('a'); a.href = {}; {}"
                                "document.body.append(a); a.click(); true",
                                json(c.href).dump(), c.blank ? "a.target = '_blank'; " : ""));
            if (c.opened) {
                expected_opened.push_back(*c.opened);
                // Compares the whole history, in order, so a refused address that was opened after
                // all would spoil the comparison for the next case that expects one.
                EXPECT_TRUE(eventually([&] { return opened() == expected_opened; }, 15s)) << c.href;
            }
            if (!c.log.empty()) {
                EXPECT_TRUE(eventually([&] { return capture.contains(c.log); }, 15s)) << c.href;
            }
            EXPECT_TRUE(page_is(app, relay_page())) << c.href;
        }
        // A last external link proves the refused ones are done: they were clicked before it.
        const std::string last = fmt::format("http://127.0.0.2:{}/last", external_port);
        // Sets location.href rather than clicking, so a navigation started by script is covered as
        // well.
        js(app, fmt::format("location.href = {}; true", json(last).dump()));
        expected_opened.push_back(last);
        EXPECT_TRUE(eventually([&] { return opened() == expected_opened; }, 15s));
        EXPECT_TRUE(page_is(app, relay_page()));
        EXPECT_TRUE(ready()) << "refused navigations leave the panel ready";
        EXPECT_EQ(display.client_windows().size(), windows_before) << "no window was opened";
        EXPECT_EQ(posted("elsewhere"), json::array()) << "what goes elsewhere is not fetched here";
        EXPECT_EQ(app.webview_windows().size(), 1u);

        // Another page of the relay is shown, but only the relay's panel page makes the panel
        // ready again.
        const auto successes = [&] {
            std::size_t n = 0;
            for (const auto& line : capture.lines()) {
                n += line.find("WebView2 sidepanel navigation succeeded") != std::string::npos;
            }
            return n;
        };
        // Only a gain of one is allowed across both loads. Had /elsewhere.html been reported as a
        // success too, the count would end at before + 2.
        const std::size_t before = successes();
        js(app, "location.href = '/elsewhere.html'; true");
        ASSERT_TRUE(page_is(app, server->base_url() + "/elsewhere.html"));
        EXPECT_FALSE(ready());
        js(app, "location.href = '/sidepanel.html'; true");
        ASSERT_TRUE(eventually([&] { return successes() == before + 1; }, 15s));
        EXPECT_TRUE(page_is(app, relay_page()));
        EXPECT_TRUE(ready());
        EXPECT_EQ(successes(), before + 1) << "the other page's load reported nothing";
    });
    EXPECT_EQ(code, 0);
}

// The relay lets go of its port and another user's server takes it. Whatever starts the next
// load of the relay's origin, the load is refused before its request goes out and the panel
// shows its boot page; a later check of the port takes the panel off the relay's page too. The
// other server is never asked for anything, so its page never loads and its call to the command
// bridge is never answered.
TEST_F(PanelPage, ThePanelNeverShowsAPageFromAPortTheSidecarLost) {
    log::ScopedCapture capture;
    // The sidecar is this test's process group, where the relay's server runs.
    const platform::linux_os::LinuxSocketOwners owners;
    // Puts a real lookup of the listening socket's owner behind the panel's port check. It must be
    // set before the panel is built, and `owners` is captured by reference, so it is declared
    // outside the run.
    env.relay_port_held = [&owners](std::uint16_t port) {
        return platform::port_held_by_group(owners, port, ::getpgrp());
    };
    // Another user where the test may run as one, else another program of this user.
    tovrel::testing::NodeLaunch other_user{{}, true};
    // Changing to another user needs root, so the launch goes through setpriv only then.
    if (::getuid() == 0) {
        other_user.through = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                              "--clear-groups"};
    }
    // Wraps a page script as a case's action and ignores the port. The script is captured by value
    // because the returned function is kept in the table after this call ends.
    const auto in_page = [](std::string script) {
        return [script](const framework::AppHandle& app, std::uint16_t) { js(app, script); };
    };
    // `act` runs with the panel on the relay's page and the port already in the other server's
    // hands. `logged` is only the start of the expected line; the reason naming the port is
    // appended in the loop.
    struct Case {
        std::string name;
        std::function<void(const framework::AppHandle&, std::uint16_t)> act;
        std::string logged;
    };
    const std::string refused = "Not loading the relay's page into the side panel: ";
    const Case cases[] = {
        {"the page reloads", in_page("location.reload(); true"), refused},
        {"a link on the page",
         in_page("var a = document.createElement('a'); a.href = '/sidepanel.html?again'; "
                 "document.body.append(a); a.click(); true"),
         refused},
        {"the page sets its address", in_page("location.href = '/elsewhere.html'; true"), refused},
        {"the program loads the page again",
         [&](const framework::AppHandle& app, std::uint16_t port) {
             // Marks the last load as failed so that showing the existing panel loads the page
             // again instead of just bringing the window up.
             flags().set_navigation_failed(true);
             on_main(app, [&] { show_or_create_sidepanel(app, port); });
         },
         refused},
        // As the tray's status poll asks every few seconds.
        {"a later check of the port",
         [](const framework::AppHandle& app, std::uint16_t port) {
             // The false answer is only half of the case: asking also has the side effect of
             // sending the panel back to its boot page, which the loop then checks.
             EXPECT_FALSE(relay_port_held(app, port));
         },
         "The side panel leaves the relay's page for its boot page: "},
    };
    const std::filesystem::path fixtures =
        std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/window";
    const int code = run_panel_with_bridge([&](const framework::AppHandle& app) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case needs its own server, because the case makes it give up its port. The
            // fixture's own `server` and `relay` are not used here, so addresses are built from
            // `port`.
            tovrel::testing::NodeServer relay_server(fixtures / "page_server.cjs");
            const std::uint16_t port = relay_server.port();
            testing::relay_ready(*session, port);
            // After the first case the panel already exists and is left on the boot page, so the
            // flag is what makes the call below load the new relay's page.
            flags().set_navigation_failed(true);
            on_main(app, [&] { show_or_create_sidepanel(app, port); });
            ASSERT_TRUE(eventually([this] { return ready(); }, 20s));
            ASSERT_TRUE(page_is(app, relay_page_url(port)));
            // The relay's own page has the bridge.
            js(app,
               "window.__version = null; window.__TOVREL__.core.invoke('get_app_version')"
               ".then(function (v) { window.__version = v; }); true");
            ASSERT_TRUE(eventually([&] { return js(app, "window.__version") == "9.9.9"; }));

            auto client = http::Client::create();
            ASSERT_TRUE(client);
            // The relay must have let go of the port before the next server is told to listen on
            // it, so the answer is awaited and checked first.
            const auto left = client->request("POST", relay_server.base_url() + "/leave");
            ASSERT_TRUE(left && left->status == 204);
            tovrel::testing::NodeServer squatter(fixtures / "squatter.cjs", {std::to_string(port)},
                                                 other_user);
            ASSERT_EQ(squatter.port(), port);

            const std::string why = fmt::format(
                "the socket listening on port {} belongs to another process than the sidecar",
                port);
            c.act(app, port);
            EXPECT_TRUE(eventually([&] { return capture.contains(c.logged + why); }, 15s));
            EXPECT_TRUE(page_is(app, kBootPage));
            EXPECT_FALSE(ready());
            // Asked after the boot page has finished loading, so a request sent during the refused
            // navigation would already be in the list. A body that fails to parse does not equal
            // the empty array either.
            const auto seen = client->get(squatter.base_url() + "/seen");
            ASSERT_TRUE(seen && seen->status == 200);
            EXPECT_EQ(json::parse(seen->body, nullptr, false), json::array())
                << "the other user's server was asked for something";
        }
    });
    EXPECT_EQ(code, 0);
}

// The relay's page saves files of its own origin, once each, into the user's download folder
// and never over a file already there; a file from elsewhere is opened by the default browser
// and not saved here.
TEST_F(PanelPage, TheRelaysPageSavesItsFilesUnderAFreshNameAndNothingElseIsSaved) {
    log::ScopedCapture capture;
    const auto downloads = home / "Downloads";
    tovrel::testing::write_file(home / "XDG_CONFIG_HOME" / "user-dirs.dirs",
                                "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    // GLib caches the special folders for the process, so the file just written would go unnoticed
    // without this reload. It comes before the panel runs and looks the folder up.
    g_reload_user_special_dirs_cache();
    std::filesystem::create_directories(downloads);
    // Occupies the name the first export would take, which forces "export (1).txt" and shows
    // through its content that the earlier file is left as it was.
    tovrel::testing::write_file(downloads / "export.txt", "earlier");
    // Maps every file name in the folder to its content, so comparing the map also catches an
    // unexpected extra file or one that is not completely written yet.
    const auto saved = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
            files[entry.path().filename().string()] = tovrel::testing::read_file(entry.path());
        }
        return files;
    };
    const auto click = [](const framework::AppHandle& app, const std::string& href) {
        js(app, fmt::format("var a = document.createElement('a'); a.href = {}; "
                            "document.body.append(a); a.click(); true",
                            json(href).dump()));
    };
    const int code = run_panel(false, [&](const framework::AppHandle& app) {
        open_on_relay_page(app);
        click(app, "/export");
        const std::map<std::string, std::string> expected{{"export.txt", "earlier"},
                                                          {"export (1).txt", "exported"}};
        EXPECT_TRUE(eventually([&] { return saved() == expected; }, 15s));
        EXPECT_TRUE(eventually([&] {
            return capture.contains("Saved a download from the relay's page path=" +
                                    (downloads / "export (1).txt").string());
        }));

        // An export the page makes itself.
        js(app,
           "var a = document.createElement('a'); a.href = URL.createObjectURL(new Blob("
           "['made here'], { type: 'text/plain' })); a.download = 'made.txt'; "
           "document.body.append(a); a.click(); true");
        // The expected folder grows step by step from the previous one, so each later comparison
        // checks again that the earlier files are untouched.
        auto made = expected;
        made["made.txt"] = "made here";
        EXPECT_TRUE(eventually([&] { return saved() == made; }, 15s));

        const std::string elsewhere = fmt::format("http://127.0.0.1:{}/file.bin", other_port);
        click(app, elsewhere);
        EXPECT_TRUE(eventually([&] { return opened() == std::vector<std::string>{elsewhere}; }));
        // A second file of the relay's proves the first is done: it was asked for before.
        click(app, "/export");
        // The name with (1) is taken by now, so this export gets (2). A file.bin saved from the
        // other port would be an extra entry and keep the maps from matching.
        auto more = made;
        more["export (2).txt"] = "exported";
        EXPECT_TRUE(eventually([&] { return saved() == more; }, 15s));
        EXPECT_TRUE(page_is(app, relay_page())) << "a saved file leaves the page where it was";
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tovrel::window
