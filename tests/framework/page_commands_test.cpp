#include <gtest/gtest.h>

#include "framework/core_commands.hpp"
#include "framework/support.hpp"

namespace tovrel::framework {
namespace {

using namespace testing;
using sim::SimAnswer;
using Json = nlohmann::json;

// The framework's own commands as a page calls them: one side panel on the simulated desktop,
// every call admitted, so what is checked is the answer itself.
class PageCommands : public ::testing::Test {
  protected:
    SimApp s;
    std::unique_ptr<RunningApp> running;
    std::uint64_t next_id = 1;

    void SetUp() override {
        s.sim->set_monitors({{"left", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0},
                             {"right", {1920, 0}, {2560, 1440}, {{1920, 0}, {2560, 1440}}, 2.0}});
        s.builder.plugin(plugins::notification()).plugin(plugins::deep_link({"tovrel"}));
        Context context = open_context();
        context.config.version = "3.4.5";
        context.config.product_name = "Tovrel";
        context.config.identifier = "com.tovrel.desktop";
        running = std::make_unique<RunningApp>(build(std::move(s.builder), std::move(context)));
        auto panel = described("sidepanel", AppPage{"index.html"});
        panel.title = "Side panel";
        panel.inner_size = LogicalSize{400, 700};
        panel.position = LogicalPosition{100, 50};
        ASSERT_TRUE(running->handle().create_webview_window(panel));
        ASSERT_TRUE(running->handle().create_webview_window(
            described("other", ExternalUrl{"http://127.0.0.1:9/"})));
    }

    // Calls `command` from webview `label` and returns the answer, waiting for one that comes
    // from another thread.
    SimAnswer call(const std::string& command, const Json& payload = Json::object(),
                   const std::string& label = "sidepanel") {
        const std::uint64_t id = next_id++;
        s.sim->page_call(label,
                         Json{{"cmd", command}, {"callback", id}, {"payload", payload}}.dump());
        for (int i = 0; i < 500; ++i) {
            running->settle();
            const auto answers = s.sim->window(label)->answers;
            for (const auto& a : answers) {
                if (a.call_id == id) return a;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << command << " was not answered";
        return {};
    }
    Json ok(const std::string& command, const Json& payload = Json::object(),
            const std::string& label = "sidepanel") {
        const auto a = call(command, payload, label);
        EXPECT_TRUE(a.ok) << command << ": " << a.json;
        return Json::parse(a.json.empty() ? "null" : a.json);
    }
    std::vector<std::string> evaluated(const std::string& label) {
        return s.sim->window(label)->evaluated;
    }
};

TEST_F(PageCommands, AppAndWindowQueriesDescribeTheCallingWindow) {
    s.sim->set_theme(Theme::Dark);
    s.sim->set_cursor(PhysicalPosition{2000, 10});
    const Json monitor_right = {
        {"name", "right"},
        {"position", {{"x", 1920}, {"y", 0}}},
        {"size", {{"width", 2560}, {"height", 1440}}},
        {"workArea",
         {{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}},
        {"scaleFactor", 2.0}};
    struct Case {
        std::string command;
        Json payload;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"plugin:app|version", {}, "3.4.5"},
        {"plugin:app|name", {}, "Tovrel"},
        {"plugin:app|identifier", {}, "com.tovrel.desktop"},
        {"plugin:app|toolkit_version", {}, std::string(kFrameworkVersion)},
        {"plugin:app|supports_multiple_windows", {}, true},
        {"plugin:window|title", {}, "Side panel"},
        {"plugin:window|inner_size", {}, {{"width", 400}, {"height", 700}}},
        {"plugin:window|outer_position", {}, {{"x", 100}, {"y", 50}}},
        {"plugin:window|is_visible", {}, true},
        {"plugin:window|is_maximized", {}, false},
        {"plugin:window|is_maximizable", {}, true},
        {"plugin:window|scale_factor", {}, 1.0},
        {"plugin:window|current_monitor", {}, Json::parse(R"({"name":"left"})")},
        {"plugin:window|primary_monitor", {}, Json::parse(R"({"name":"left"})")},
        {"plugin:window|monitor_from_point", {{"x", 2000}, {"y", 5}}, monitor_right},
        {"plugin:window|monitor_from_point", {{"x", -5}, {"y", 5}}, nullptr},
        {"plugin:window|cursor_position", {}, {{"x", 2000}, {"y", 10}}},
        {"plugin:window|get_all_windows", {}, {"other", "sidepanel"}},
        {"plugin:window|theme", {}, "dark"},
    };
    for (const auto& c : cases) {
        const Json got = ok(c.command, c.payload.is_null() ? Json::object() : c.payload);
        if (c.expected.is_object() && c.expected.size() == 1 && c.expected.contains("name")) {
            EXPECT_EQ(got.value("name", ""), c.expected["name"]) << c.command;
        } else {
            EXPECT_EQ(got, c.expected) << c.command << " " << c.payload;
        }
    }
    EXPECT_EQ(ok("plugin:window|available_monitors").size(), 2u);
    EXPECT_EQ(ok("plugin:window|title", {}), "Side panel");
    // The other webview asks about itself, whatever label it names.
    const auto other = call("plugin:window|title", {{"label", "sidepanel"}}, "other");
    EXPECT_EQ(other.json, R"("")");

    s.sim->set_cursor(std::nullopt);
    EXPECT_EQ(call("plugin:window|cursor_position").json, R"("the pointer is on no screen")");
    EXPECT_FALSE(call("plugin:window|monitor_from_point", {{"x", 1}}).ok);
}

TEST_F(PageCommands, ToggleMaximizeFlipsAResizableWindowOnly) {
    ok("plugin:window|internal_toggle_maximize");
    EXPECT_TRUE(s.sim->window("sidepanel")->maximized);
    ok("plugin:window|internal_toggle_maximize");
    EXPECT_FALSE(s.sim->window("sidepanel")->maximized);

    ASSERT_TRUE(running->handle().get_webview_window("sidepanel")->set_resizable(false));
    running->settle();
    ok("plugin:window|internal_toggle_maximize");
    EXPECT_FALSE(s.sim->window("sidepanel")->maximized);
}

TEST_F(PageCommands, CommandsOutsideTheServedSetAreNotFound) {
    for (const char* command :
         {"plugin:window|activity_name", "plugin:window|set_size", "plugin:app|register_listener",
          "plugin:path|nope", "plugin:event|once", "plugin:notification|batch"}) {
        EXPECT_EQ(call(command).json, "\"Command " + std::string(command) + " not found\"");
    }
}

TEST(LexicalPaths, FollowPosixRules) {
    struct Case {
        std::string input;
        std::string normalized, base, dir, ext;
    };
    const std::vector<Case> cases = {
        {"/a/b/../c/./d.txt", "/a/c/d.txt", "d.txt", "/a/b/../c/.", ".txt"},
        {"a//b/", "a/b/", "b", "a", ""},
        {"../x/..", "..", "..", "../x", ""},
        {"/..", "/", "..", "/", ""},
        {"", ".", "", ".", ""},
        {"/", "/", "", "/", ""},
        {".bashrc", ".bashrc", ".bashrc", ".", ""},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", ".", ".gz"},
        {"dir/name.", "dir/name.", "name.", "dir", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::normalize(c.input), c.normalized) << c.input;
        EXPECT_EQ(paths::basename(c.input), c.base) << c.input;
        EXPECT_EQ(paths::dirname(c.input), c.dir) << c.input;
        EXPECT_EQ(paths::extname(c.input), c.ext) << c.input;
    }
    EXPECT_EQ(paths::basename("/x/report.pdf", ".pdf"), "report");
    EXPECT_EQ(paths::basename("/x/.pdf", ".pdf"), ".pdf");
    EXPECT_EQ(paths::join({"a", "", "../b", "c/"}), "b/c/");
    EXPECT_EQ(paths::join({}), ".");
    EXPECT_EQ(paths::resolve({"a", "/b", "c/"}, "/w"), "/b/c");
    EXPECT_EQ(paths::resolve({"x/.."}, "/w/d/"), "/w/d");
    EXPECT_EQ(paths::resolve({}, "/w"), "/w");
}

TEST_F(PageCommands, PathCommandsAndTheSessionsFolders) {
    s.sim->set_user_folder(UserFolder::Data, "/home/u/.local/share");
    s.sim->set_user_folder(UserFolder::Working, "/work/here");
    s.sim->set_resource_dir("/opt/tovrel");
    EXPECT_EQ(ok("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}), "/a/c");
    EXPECT_EQ(ok("plugin:path|resolve", {{"paths", {"x", "y"}}}), "/work/here/x/y");
    EXPECT_EQ(ok("plugin:path|is_absolute", {{"path", "rel/x"}}), false);
    EXPECT_EQ(ok("plugin:path|basename", {{"path", "/x/a.txt"}, {"ext", ".txt"}}), "a");
    EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "app_data"}, {"path", "logs"}}),
              "/home/u/.local/share/com.tovrel.desktop/logs");
    EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "resource"}}), "/opt/tovrel");
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "download"}}).json,
              R"("this session has no download directory")");
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Music"}}).json,
              R"("unknown directory: Music")");
    EXPECT_FALSE(call("plugin:path|join", {{"paths", "a"}}).ok);
}

TEST_F(PageCommands, EventsReachListeningPagesAndTheProgram) {
    std::vector<Json> heard;
    running->handle().listen("ping", [&](const Json& payload) { heard.push_back(payload); });

    const Json panel_id = ok("plugin:event|listen", {{"event", "ping"}, {"handler", 7}});
    ASSERT_TRUE(panel_id.is_number_unsigned());
    ASSERT_TRUE(call("plugin:event|listen", {{"event", "ping"}, {"handler", 3}}, "other").ok);

    // A page emits to everyone: the program and both pages hear it, the payload intact.
    ok("plugin:event|emit", {{"event", "ping"}, {"payload", {{"text", "a\u2028b"}}}});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["text"], "a\u2028b");
    ASSERT_EQ(evaluated("sidepanel").size(), 1u);
    const std::string script = evaluated("sidepanel")[0];
    EXPECT_NE(script.find("core.event(7,"), std::string::npos) << script;
    EXPECT_NE(script.find(R"("payload":{"text":"a\u2028b"})"), std::string::npos) << script;
    EXPECT_EQ(evaluated("other").size(), 1u);

    // Aimed at one webview: only its pages hear it, the program does not.
    ok("plugin:event|emit_to", {{"target", "other"}, {"event", "ping"}});
    EXPECT_EQ(evaluated("sidepanel").size(), 1u);
    EXPECT_EQ(evaluated("other").size(), 2u);
    EXPECT_EQ(heard.size(), 1u);

    // A page cannot remove another's listener; its own goes.
    ok("plugin:event|unlisten", {{"event", "ping"}, {"eventId", panel_id}}, "other");
    ok("plugin:event|emit", {{"event", "ping"}});
    EXPECT_EQ(evaluated("sidepanel").size(), 2u);
    ok("plugin:event|unlisten", {{"event", "ping"}, {"eventId", panel_id}});
    ok("plugin:event|emit", {{"event", "ping"}});
    EXPECT_EQ(evaluated("sidepanel").size(), 2u);
    EXPECT_EQ(evaluated("other").size(), 4u);

    // A new document in a webview has none of the old one's callbacks.
    ASSERT_TRUE(running->handle().get_webview_window("other")->navigate("http://127.0.0.1:9/b"));
    running->settle();
    ASSERT_TRUE(running->handle().emit("ping", 1));
    running->settle();
    EXPECT_EQ(evaluated("other").size(), 4u);
    EXPECT_EQ(heard.size(), 4u);

    EXPECT_EQ(
        call("plugin:event|emit", {{"event", "bad name"}}).json,
        R"x("invalid event name: bad name (letters, digits, \"-\", \"/\", \":\" and \"_\" only)")x");
    EXPECT_FALSE(call("plugin:event|listen", {{"event", "ping"}}).ok);
}

TEST_F(PageCommands, LinkEventsReachTheLinkHandlerAndTheStartingLinkIsCurrent) {
    EXPECT_EQ(ok("plugin:deep-link|get_current"), nullptr);
    std::vector<std::vector<std::string>> opened;
    running->handle().state<Service<DeepLinks>>()->on_open_url(
        [&](const std::vector<std::string>& urls) { opened.push_back(urls); });
    ok("plugin:event|emit",
       {{"event", std::string(plugins::kOpenUrlEvent)}, {"payload", {"tovrel://hub/install/x"}}});
    ok("plugin:event|emit", {{"event", std::string(plugins::kOpenUrlEvent)}, {"payload", "x"}});
    ok("plugin:event|emit", {{"event", std::string(plugins::kOpenUrlEvent)}, {"payload", {1}}});
    s.sim->sim_deep_links().open({"tovrel://b"});
    running->settle();
    EXPECT_EQ(opened,
              (std::vector<std::vector<std::string>>{{"tovrel://hub/install/x"}, {"tovrel://b"}}));

    s.sim->sim_deep_links().set_current({"tovrel://hub/install/y"});
    EXPECT_EQ(ok("plugin:deep-link|get_current"), Json({"tovrel://hub/install/y"}));
}

TEST_F(PageCommands, NotificationsAreShownAndPermissionIsGranted) {
    EXPECT_EQ(ok("plugin:notification|is_permission_granted"), true);
    EXPECT_EQ(ok("plugin:notification|request_permission"), "granted");
    EXPECT_EQ(ok("plugin:notification|permission_state"), "granted");
    EXPECT_EQ(ok("plugin:notification|check_permissions"), Json({{"display", "granted"}}));

    ok("plugin:notification|notify", {{"options", {{"title", "Done"}, {"body", "All set"}}}});
    ok("plugin:notification|show", {{"title", "Only a title"}});
    EXPECT_EQ(s.sim->sim_notifications().shown(),
              (std::vector<Notification>{{"Done", "All set"}, {"Only a title", ""}}));

    s.sim->sim_notifications().failures.fail_next("the notification server refused: gone");
    EXPECT_EQ(call("plugin:notification|notify", {{"title", "x"}}).json,
              R"("the notification server refused: gone")");
    EXPECT_FALSE(call("plugin:notification|notify", {{"body", "no title"}}).ok);
}

}  // namespace
}  // namespace tovrel::framework
