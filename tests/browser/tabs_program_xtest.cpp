// The whole program on Xvfb with its real windows, against a relay that asks for browser tabs:
// tabs open as "Tovrel Browser" windows, scripts answer from the page, the relay's own port and
// the eleventh tab are refused, listings and closes answer, and a page's link to the relay is
// blocked and logged.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/program_tree.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::browser {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::eventually;

// Starts the built program with a scripted test sidecar and a small Node page server, then judges
// it from outside. The requests are written ahead as JSON lines, the sidecar plays them in order
// and records what the program answers, and the test polls that record, the program's log and the
// X server's window tree. Files synchronise the processes: the server writes its port once it
// listens, and the sidecar holds back the close request until the test creates a file.
constexpr std::string_view kServer = R"JS(
const http = require('node:http');
const fs = require('node:fs');
const [portFile] = process.argv.slice(2);
http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>Tab Page</title><a id="relay" href="http://127.0.0.1:3847/x">relay</a>');
}).listen(0, '127.0.0.1', function () { fs.writeFileSync(portFile, String(this.address().port)); });
)JS";

// The answers recorded by the relay, by type.
std::vector<nlohmann::json> recorded(const std::filesystem::path& record, std::string_view type) {
    std::vector<nlohmann::json> out;
    std::istringstream in(tovrel::testing::read_file(record));
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions turns a bad line into a discarded value, which is no object
        // and is skipped. The record is read while the sidecar may still be writing, so a
        // half-written last line is simply picked up by a later poll.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object() && value.value("type", "") == type) out.push_back(value);
    }
    return out;
}

// Empty until the answer is there, so it can be polled. The first match wins, which is why the
// script gives its requests distinct ids. A created tab is recorded under another type and is not
// found here.
std::optional<nlohmann::json> answer_to(const std::filesystem::path& record,
                                        const std::string& request_id) {
    for (const auto& v : recorded(record, "BROWSER_EVAL_RESULT")) {
        if (v.value("requestId", "") == request_id) return v;
    }
    return std::nullopt;
}

// Tab windows the X server knows, mapped or not.
int tab_windows(tovrel::testing::XvfbDisplay& display) {
    // Counts titles in the text that xwininfo prints. Minus one means the command could not be
    // started; a tool that fails after that prints no titles and counts as 0.
    std::string tree;
    FILE* out = ::popen(("DISPLAY=" + display.name() + " xwininfo -root -tree").c_str(), "r");
    if (out == nullptr) return -1;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        tree.append(buffer, n);
    ::pclose(out);
    int count = 0;
    // The quotes are part of the search, so a longer title that merely contains the words does not
    // count. Moving on by one character past a match is enough to find the next one.
    for (std::size_t at = 0; (at = tree.find("\"Tovrel Browser\"", at)) != std::string::npos;
         ++at) {
        ++count;
    }
    return count;
}

TEST(TabsProgram, TheRelayOpensScriptsListsAndClosesTabs) {
    tovrel::testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    tovrel::testing::ProgramTree tree(
        TOVREL_DESKTOP_EXE,
        std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs");
    tovrel::testing::write_file(tree.tmp / "server.js", std::string(kServer));
    const pid_t server = tovrel::testing::spawn_child(
        "/usr/bin/node",
        {{(tree.tmp / "server.js").string(), (tree.tmp / "port").string()}, {}, std::nullopt});
    std::string port;
    // The server asks for port 0 and the system picks one, so the page URL can't be built before
    // this file has content.
    ASSERT_TRUE(eventually([&] {
        port = tovrel::testing::read_file(tree.tmp / "port");
        return !port.empty();
    }));
    const std::string page = fmt::format("http://127.0.0.1:{}/page.html", port);
    const auto close_now = tree.tmp / "close-now";

    std::ostringstream script;
    auto create = [&](const std::string& id, const std::string& url, bool active) {
        script << nlohmann::json{{"type", "BROWSER_CREATE_TAB"},
                                 {"requestId", id},
                                 {"url", url},
                                 {"active", active},
                                 {"incognito", false}}
                      .dump()
               << "\n";
    };
    // The first tab is the active one and stays so, because the later tabs are created with active
    // false.
    create("c1", page, true);
    // The two events are the start and the end of the first load. Without this wait the next
    // script could read document.title before the page has one.
    script << R"({"waitFor":"BROWSER_NAVIGATION_EVENT","count":2})"
           << "\n";
    script
        << R"({"type":"BROWSER_EVAL_SCRIPT","requestId":"e1","tabId":"1","script":"document.title"})"
        << "\n";
    // Refused, so it takes no place among the ten: c1 to c10 get tabs, and c11 is the one over the
    // limit.
    create("relay", "http://127.0.0.1:3847/sidepanel.html", true);
    for (int i = 2; i <= 11; ++i) create("c" + std::to_string(i), page, false);
    script << R"({"type":"BROWSER_GET_TABS","requestId":"g1"})"
           << "\n";
    // The click sends tab 1 to the relay's port, and the comma expression makes the script's own
    // value 1, so it has an answer apart from the navigation.
    script << nlohmann::json{{"type", "BROWSER_EVAL_SCRIPT"},
                             {"requestId", "e2"},
                             {"tabId", "1"},
                             {"script", "(document.getElementById('relay').click(), 1)"}}
                  .dump()
           << "\n";
    // Holds the sidecar here so that ten windows can be counted before one is closed.
    script << nlohmann::json{{"waitForFile", close_now.string()}}.dump() << "\n";
    script << R"({"type":"BROWSER_CLOSE_TAB","requestId":"x1","tabId":"1"})"
           << "\n";
    tovrel::testing::write_file(tree.tmp / "script.jsonl", script.str());

    const auto record = tree.tmp / "record";
    const pid_t pid = tree.start_on_display(
        display.name(), {{"TEST_SIDECAR_MODE", "script"},
                         {"TEST_SIDECAR_SCRIPT", (tree.tmp / "script.jsonl").string()},
                         {"TEST_SIDECAR_RECORD", record.string()}});

    // e2 is the last request before the pause, so its answer stands for the requests ahead of it
    // too.
    ASSERT_TRUE(eventually([&] { return answer_to(record, "e2").has_value(); }, 60s)) << tree.log();
    const auto created = recorded(record, "BROWSER_TAB_CREATED");
    ASSERT_EQ(created.size(), 10u) << tree.log();
    EXPECT_EQ(created[0]["tabId"], "1");
    EXPECT_EQ(created[0]["url"], page);
    EXPECT_TRUE(display.wait_for_window({.title = "Tovrel Browser", .class_name = ""}))
        << tree.log();
    EXPECT_EQ(display.run_tool({"xwininfo", "-name", "Tovrel Browser"}), 0);

    // A script's result is JSON text, so a string keeps its quotes.
    EXPECT_EQ(answer_to(record, "e1")->at("result"), "\"Tab Page\"");
    EXPECT_EQ(answer_to(record, "relay")->at("error"),
              "The built-in browser does not open the app's own relay");
    EXPECT_EQ(answer_to(record, "c11")->at("error"), "Maximum tab limit (10) reached");
    // The listing is a JSON document inside a string field and has to be parsed a second time.
    const auto tabs =
        nlohmann::json::parse(answer_to(record, "g1")->at("result").get<std::string>());
    ASSERT_EQ(tabs.size(), 10u);
    EXPECT_EQ(tabs[0]["id"], "1");
    EXPECT_EQ(tabs[0]["active"], true);
    EXPECT_EQ(tabs[9]["id"], "10");
    // Polled because the page's navigation is separate from the script's answer, and the log line
    // may come after it.
    EXPECT_TRUE(eventually([&] {
        return tree.log().find("Blocked a built-in browser navigation: http://127.0.0.1:3847/x") !=
               std::string::npos;
    })) << tree.log();
    EXPECT_EQ(tab_windows(display), 10);

    tovrel::testing::write_file(close_now, "");
    ASSERT_TRUE(eventually([&] { return !recorded(record, "BROWSER_TAB_CLOSED").empty(); }))
        << tree.log();
    // Polled as well, since the window may leave the X server a little after the close has been
    // answered.
    EXPECT_TRUE(eventually([&] { return tab_windows(display) == 9; }));

    // A termination signal must lead to an orderly exit with status 0 within the wait, not to
    // death by the signal.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(tovrel::testing::wait_child(pid, 20s), 0);
    ::kill(server, SIGKILL);
    // Collects the killed server so that it does not stay behind as a zombie of the test process.
    tovrel::testing::wait_child(server);
}

}  // namespace
}  // namespace tovrel::browser
