// The side panel's page scripts in the real engine (WebKitGTK under Xvfb) against a loopback
// Node server standing in for the relay's page server: what the page receives, what it posts,
// and where the secret does not go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/log.hpp"
#include "framework/gtk/gtk_fixture.hpp"
#include "support/node_server.hpp"
#include "window/window.hpp"

namespace tovrel::window {
namespace {

using framework::testing::eval;
using framework::testing::GtkApp;
using tovrel::testing::eventually;
using namespace std::chrono_literals;

const std::filesystem::path kServer =
    std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/window/page_server.cjs";
const std::string kSecret = "a\"b\\c";

class PageBridges : public GtkApp {
  protected:
    void SetUp() override {
        GtkApp::SetUp();
        reset_globals_for_tests();
        reset_hub_install_slot_for_tests();
        WindowEnv e;
        e.data_root = home.path() / "tovrel";
        e.ui_languages = {"pt-BR"};
        const std::uint16_t port = server.port();
        e.relay_ports = [port](const framework::AppHandle&) {
            return std::vector<std::uint16_t>{port};
        };
        e.relay_session_secret = [](const framework::AppHandle&) {
            return std::optional<std::string>(kSecret);
        };
        configure(std::move(e));
    }
    void TearDown() override { configure({}); }

    nlohmann::json records() {
        auto client = http::Client::create(http::ClientOptions{5s});
        if (!client) return nlohmann::json::array();
        auto got = client->get(server.base_url() + "/records");
        if (!got || got->status != 200) return nlohmann::json::array();
        return nlohmann::json::parse(got->body, nullptr, false);
    }
    std::vector<nlohmann::json> posted(std::string_view path) {
        std::vector<nlohmann::json> out;
        for (const auto& r : records()) {
            if (r.value("path", "") == path) out.push_back(r["body"]);
        }
        return out;
    }

    tovrel::testing::NodeServer server{kServer};
};

TEST_F(PageBridges, TheRelayPageReceivesItsValuesAndPostsThroughTheRelay) {
    log::ScopedCapture capture;
    const int code = run({}, [&](const framework::AppHandle& app) {
        ASSERT_TRUE(
            app.run_on_main_wait([&] { show_or_create_sidepanel(app, server.port()); }, 10s));
        ASSERT_TRUE(eventually(
            [&] { return capture.contains("WebView2 sidepanel navigation succeeded"); }, 20s));
        const auto panel = app.get_webview_window("sidepanel");
        ASSERT_TRUE(panel);
        EXPECT_EQ(eval(*panel, "window.__tovrelHostLanguage"), "\"pt-BR\"");
        EXPECT_EQ(eval(*panel, "JSON.stringify(window.__tovrelWindowState)"),
                  nlohmann::json(window_state_json(SidepanelState{})).dump());
        // No auth module in this page: the secret waits for it, unchanged.
        EXPECT_EQ(eval(*panel, "window.__TovrelPendingRelaySecret"),
                  nlohmann::json(kSecret).dump());
        // With the page's auth module loaded, a later delivery goes to it.
        ASSERT_TRUE(eval(*panel,
                         "window.__TovrelRelayAuthModule = {setRelaySessionSecret: function (s) "
                         "{ window.gotSecret = s; }}; true"));
        deliver_relay_secret(app, "second\"\\");
        EXPECT_TRUE(eventually(
            [&] { return eval(*panel, "window.gotSecret") == nlohmann::json("second\"\\").dump(); },
            10s));

        // window.open hands absolute web links to the relay and never opens a window.
        EXPECT_EQ(eval(*panel, "window.open()"), "null");
        EXPECT_EQ(eval(*panel, "window.open('')"), "null");
        EXPECT_EQ(eval(*panel, "window.open('javascript:void 0')"), "null");
        EXPECT_EQ(eval(*panel, "window.open('/x')"), "null");
        const std::string absolute = server.base_url() + "/x";
        ASSERT_TRUE(eventually([&] { return !posted("/api/open-url").empty(); }, 10s));
        const auto opens = posted("/api/open-url");
        ASSERT_EQ(opens.size(), 1u) << "only the web link was posted";
        EXPECT_EQ(opens[0], nlohmann::json({{"url", absolute}}));

        // The relay's refusal reaches the page as the error, never the alert's text.
        ASSERT_TRUE(eval(*panel,
                         "window.failures = []; console.error = function (m, e) { "
                         "window.failures.push(e && e.message); }; window.alert = function (t) { "
                         "window.alerted = t; }; window.open('/blocked'); true"));
        EXPECT_TRUE(eventually(
            [&] {
                return eval(*panel, "window.alerted") ==
                       nlohmann::json(
                           "Failed to open link in the system browser. Please try again.")
                           .dump();
            },
            10s));
        EXPECT_EQ(eval(*panel, "JSON.stringify(window.failures)"),
                  nlohmann::json(R"(["blocked"])").dump());

        // The broken image is reported; a document sends at most 30 reports.
        ASSERT_TRUE(eventually([&] { return !posted("/api/client-log").empty(); }, 10s));
        const auto first = posted("/api/client-log").front();
        EXPECT_EQ(first["level"], "error");
        EXPECT_EQ(first["source"], "tauri-webview-resource");
        EXPECT_EQ(first["message"], "Failed to load <img>");
        EXPECT_EQ(first["url"], server.base_url() + "/missing.png");
        EXPECT_FALSE(first.contains("stack"));
        ASSERT_TRUE(
            eval(*panel,
                 "for (var i = 0; i < 40; i++) window.dispatchEvent(new ErrorEvent('error', "
                 "{message: 'm' + i})); window.open('/after'); true"));
        ASSERT_TRUE(eventually([&] { return posted("/api/open-url").size() >= 3; }, 10s));
        EXPECT_TRUE(eventually([&] { return posted("/api/client-log").size() == 30; }, 10s));
        EXPECT_EQ(posted("/api/client-log").size(), 30u);

        // A delivery that lands after the panel went to another origin does not reach it.
        ASSERT_TRUE(app.run_on_main_wait(
            [&] { (void)panel->navigate("app://localhost/index.html"); }, 10s));
        ASSERT_TRUE(eventually(
            [&] { return eval(*panel, "location.protocol") == nlohmann::json("app:").dump(); },
            10s));
        deliver_relay_secret(app, kSecret);
        EXPECT_EQ(eval(*panel, "typeof window.__TovrelPendingRelaySecret"), "\"undefined\"");
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tovrel::window
