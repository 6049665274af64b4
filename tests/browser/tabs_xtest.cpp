// Browser tabs in the real engine (WebKitGTK on a private Xvfb display) against a loopback
// Node.js server: the script bridge with the eval runtime, the content script on fixture pages,
// the URL policy for every frame and redirect, pop-ups, downloads and cookie separation, and
// the page-load events with their titles.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "browser/tabs.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "platform/linux/linux_random_bytes.hpp"
#include "platform/linux/linux_system_facts.hpp"
#include "relay_session/relay_session.hpp"
#include "support/brotli_compress.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::browser {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::eventually;
namespace ev = ipc::event;
namespace cmd = ipc::command;

// Two listeners: port A serves the pages, port B stands for the relay and only logs.
constexpr std::string_view kServer = R"JS(
const http = require('node:http');
const fs = require('node:fs');
const [portFile, logFile] = process.argv.slice(2);
const html = (body) => '<!doctype html><meta charset="utf-8">' + body;
const content = html(`<title>Content</title>
<nav><a href="/home">Home</a></nav>
<main><h1>Heading</h1><p>Para <a href="/x?utm_source=a&gclid=b&keep=1">link</a></p>
<div id="host"></div>
<form id="f"><label for="email">Email</label>
<input id="email" name="email" required placeholder="you@example.com">
<button type="submit">Send</button></form>
<input id="typing">
<button id="ghost" style="opacity:0">Ghost</button>
<div id="buttons"></div></main>
<script>
for (let i = 0; i < 150; i++) {
  const b = document.createElement('button');
  b.textContent = 'B' + i;
  document.getElementById('buttons').appendChild(b);
}
const root = document.getElementById('host').attachShadow({ mode: 'open' });
root.innerHTML = '<style>p { color: red }</style><p>Shadow <slot name="s">fallback</slot> end</p>';
const span = document.createElement('span');
span.slot = 's';
span.textContent = 'Slotted';
document.getElementById('host').appendChild(span);
</script>`);
function handle(req, res) {
  const url = new URL(req.url, 'http://x');
  fs.appendFileSync(logFile, req.socket.localPort + ' ' + url.pathname + '\n');
  const send = (status, type, body, headers = {}) => {
    res.writeHead(status, { 'content-type': type, ...headers });
    res.end(body);
  };
  const to = url.searchParams.get('to');
  switch (url.pathname) {
    case '/content.html': return send(200, 'text/html', content);
    case '/notitle.html': return send(200, 'text/html', html('<p>no title'));
    case '/link.html': return send(200, 'text/html', html(`<title>Link</title><a id="go" href="${to}">go</a>`));
    case '/redirect': return send(302, 'text/plain', '', { location: to });
    case '/frame.html': return send(200, 'text/html', html(`<title>Frame</title><iframe src="${to}"></iframe>`));
    case '/popup.html':
      return send(200, 'text/html', html(`<title>Popup</title>
        <a id="blank" target="_blank" href="${to}-blank">blank</a>`));
    case '/file.bin':
      return send(200, 'text/html', 'saved?', { 'content-disposition': 'attachment; filename="file.bin"' });
    case '/cookie.html':
      return send(200, 'text/html', html('<title>Cookie</title><script>document.cookie = "tab=1; max-age=3600"</script>'));
    case '/hostile.html': return send(200, 'text/html', html(hostile));
    default: return send(200, 'text/html', html('<title>Other</title>'));
  }
}
// Every kind of request a page can make, to each spelling of a host on both ports; the title
// turns "done" once each has loaded or failed.
const hostile = `<title>Hostile</title><script>
const q = new URLSearchParams(location.search);
const hosts = q.get('hosts').split(',');
const ports = q.get('ports').split(',');
let pending = 0;
const settle = () => { if (--pending === 0) document.title = 'done'; };
const wait = () => { pending++; };
pending++;
for (const port of ports) for (const host of hosts) {
  const base = 'http://' + host + ':' + port;
  const add = (tag, attr, kind, rel) => {
    wait();
    const e = document.createElement(tag);
    if (rel) e.rel = rel;
    e.onload = e.onerror = settle;
    e[attr] = base + '/k-' + kind;
    document.head.append(e);
  };
  add('img', 'src', 'img');
  add('script', 'src', 'script');
  add('link', 'href', 'style', 'stylesheet');
  wait(); fetch(base + '/k-fetch', { mode: 'no-cors' }).then(settle, settle);
  wait();
  const x = new XMLHttpRequest();
  x.open('POST', base + '/api/open-url');
  x.setRequestHeader('content-type', 'text/plain');
  x.onloadend = settle;
  x.send(JSON.stringify({ url: 'https://example.com/' }));
  navigator.sendBeacon(base + '/k-beacon', 'x');
  wait();
  const es = new EventSource(base + '/k-events');
  es.onerror = es.onopen = () => { es.close(); settle(); };
  wait();
  try {
    const ws = new WebSocket('ws://' + host + ':' + port + '/k-socket');
    ws.onerror = ws.onclose = () => { ws.onclose = ws.onerror = null; settle(); };
  } catch (e) { settle(); }
}
settle();
</script>`;
const a = http.createServer(handle), b = http.createServer(handle);
for (const server of [a, b]) {
  server.on('connection', (s) => fs.appendFileSync(logFile, s.localPort + ' connection\n'));
  server.on('upgrade', (req, s) => {
    fs.appendFileSync(logFile, s.localPort + ' ' + req.url + '\n');
    s.destroy();
  });
}
// A third port, closed again at once: one where nothing listens.
const c = http.createServer();
a.listen(0, '127.0.0.1', () => b.listen(0, '127.0.0.1', () => c.listen(0, '127.0.0.1', () => {
  const closed = c.address().port;
  c.close(() => {
    fs.writeFileSync(portFile + '.part', a.address().port + ' ' + b.address().port + ' ' + closed);
    fs.renameSync(portFile + '.part', portFile);
  });
})));
)JS";

// Each test gets a new fixture, so its own display, home folder, server process and tab set.
// SetUp() prepares what needs no toolkit loop. A test body then calls run(), which keeps the loop
// on the main thread and plays the scenario on a second one. What Tabs sends ends up in the
// commands channel, and navigation_events() moves the navigation part of it into events_. The
// server's request log and the captured log lines are the evidence the URL policy tests read.
class TabsEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.error();
        display.export_display();
        // The folders sit in this test's temporary home, so cookies and other stored state cannot
        // leak between tests or into the real user's profile. The variables are process-wide and
        // must be set before run() opens the toolkit.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            std::filesystem::create_directories(home / name);
            ::setenv(name, (home / name).c_str(), 1);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Node runs a script from a path, so the embedded source is written out first. The two
        // paths passed after it are what process.argv.slice(2) yields in the script: the port
        // file, then the request log.
        tovrel::testing::write_file(home / "server.js", std::string(kServer));
        server_ = tovrel::testing::spawn_child(
            "/usr/bin/node", {{(home / "server.js").string(), (home / "ports").string(),
                               (home / "requests").string()},
                              {},
                              std::nullopt});
        // The server writes the three ports to a ".part" file and renames it, so a reader finds
        // either no port file or a complete one. The extraction must succeed for all three
        // numbers. The order is pages, relay, closed, as the server joins them.
        ASSERT_TRUE(eventually([&] {
            std::istringstream in(tovrel::testing::read_file(home / "ports"));
            return static_cast<bool>(in >> port_a >> relay_port >> closed_port);
        }));
        // Both addresses are on the same host and differ only in the port, so a policy that looked
        // at the host alone could not tell them apart. The session record carries the second port,
        // which is how Tabs learns which one is the relay's.
        origin = fmt::format("http://127.0.0.1:{}", port_a);
        relay = fmt::format("http://127.0.0.1:{}", relay_port);
        session = std::make_shared<relay_session::RelaySessionRecord>(
            static_cast<std::uint16_t>(relay_port));
        TabsEnv env;
        env.facts = std::make_shared<platform::linux_os::LinuxSystemFacts>();
        env.clock = &clock;
        env.pool = &pool;
        env.relay_session = session;
        // The channel holds 256 commands and try_send does not wait for room, so a scenario that
        // lets more pile up without draining them fails here instead of hanging.
        env.send = [this](ipc::IpcCommand command) {
            EXPECT_TRUE(commands.sender.try_send(std::move(command)));
        };
        // The tests call run_tab_script() themselves through script(), so a command sent on behalf
        // of a run means that a scenario took a path it was not meant to take.
        env.send_for_run = [](std::uint64_t, ipc::IpcCommand) {
            ADD_FAILURE() << "scripts run through the bridge here";
        };
        browser_tabs = Tabs::create(std::move(env));
    }
    void TearDown() override {
        // The process id starts at -1, and kill() with -1 would signal every process this user may
        // signal, so nothing is sent unless a server was started. TearDown() also runs after a
        // fatal failure in SetUp(), which makes that case real. The wait afterwards reaps the
        // child.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            tovrel::testing::wait_child(server_);
        }
    }

    /// Runs `scenario` beside the toolkit's loop on this (the main) thread.
    void run(const std::function<void(const framework::AppHandle&)>& scenario) {
        // The ASSERT lines in this method return from run() only. The scenario then never starts,
        // and the test is marked failed.
        framework::gtk::GtkOptions options;
        options.identifier = "test.tovrel.tabs";
        options.product_name = "Tovrel Test";
        options.executable = "/usr/bin/true";
        auto backend = framework::gtk::open_gtk_backend(options);
        ASSERT_TRUE(backend) << backend.error();
        framework::Builder builder(std::move(*backend));
        framework::Context context;
        context.config.identifier = "test.tovrel.tabs";
        // An app asset a tab page might try to load.
        static const unsigned char gif[] = {
            'G', 'I', 'F',  '8',  '9',  'a', 1,    0, 1, 0, 0x80, 0,   0, 0,
            0,   0,   0xff, 0xff, 0xff, '!', 0xf9, 4, 1, 0, 0,    0,   0, ',',
            0,   0,   0,    0,    1,    0,   1,    0, 0, 2, 1,    'D', 0, ';'};
        // The length is passed explicitly because the image holds zero bytes: built from the
        // pointer alone, the string would end after 7 of its 42 bytes. Both the bytes and the
        // compressed text are static, so they outlive the app.
        static const std::string pixel = tovrel::testing::brotli_compress(
            std::string(reinterpret_cast<const char*>(gif), sizeof gif));
        context.assets = {{"/pixel.gif", pixel}};
        auto app = std::move(builder).build(std::move(context));
        ASSERT_TRUE(app) << app.error();
        const framework::AppHandle handle = app->handle();
        // The scenario blocks while it waits for pages and scripts, so it cannot share a thread
        // with the loop that has to serve them. A failed ASSERT inside a scenario returns from the
        // scenario alone, so exit() is still reached and the loop still ends.
        std::thread driver([&] {
            scenario(handle);
            handle.exit(0);
        });
        app->run_return({});
        // The thread refers to scenario and handle by reference, so it must have finished before
        // run() returns. Destroying a std::thread that is still joinable would end the process as
        // well.
        driver.join();
    }

    // A failed request is recorded as a test failure and yields an empty vector, so callers check
    // the size before they index into the replies.
    std::vector<ipc::IpcCommand> request(const framework::AppHandle& app,
                                         const ipc::IpcEvent& event) {
        auto replies = browser_tabs->handle(app, event);
        EXPECT_TRUE(replies);
        return replies ? *replies : std::vector<ipc::IpcCommand>{};
    }
    // Returns the new tab's id, or an empty string with a failure recorded when the first reply is
    // not a created tab. The page is not awaited here: callers follow up with finished_load()
    // before they touch its content.
    std::string open_tab(const framework::AppHandle& app, const std::string& url,
                         bool incognito = false) {
        auto replies = request(app, ev::BrowserCreateTab{"c", url, true, incognito, false});
        auto* created =
            replies.empty() ? nullptr : std::get_if<cmd::BrowserTabCreated>(&replies[0]);
        if (created == nullptr) {
            ADD_FAILURE() << "no tab for " << url;
            return "";
        }
        return created->tab_id;
    }

    /// Runs an agent script in a tab through the bridge, as its task does.
    cmd::BrowserEvalResult script(const framework::AppHandle& app, const std::string& tab,
                                  const std::string& text) {
        // The window is looked up by label at each evaluation and not held, so a tab that does not
        // exist shows up as a missing window at that moment. The lambdas refer to locals of this
        // method, which works because run_tab_script() hands back the finished result before they
        // go out of scope.
        TabScriptEnv env;
        env.clock = &clock;
        env.random = &random;
        const std::string label = tab_window_label(tab);
        env.eval = [&](const std::string& snippet, runtime::SteadyTime deadline) {
            return eval_in_tab(app.get_webview_window(label), snippet, *env.clock, deadline);
        };
        // Tells only whether the window was there and accepted the snippet. The value the snippet
        // produces is not reported.
        env.eval_detached = [&](const std::string& snippet) {
            auto window = app.get_webview_window(label);
            return window && window->eval(snippet).has_value();
        };
        return std::get<cmd::BrowserEvalResult>(run_tab_script("r", tab, text, env));
    }
    /// The value of a content-script command, parsed.
    nlohmann::json page_command(const framework::AppHandle& app, const std::string& tab,
                                const std::string& call) {
        // The content script answers with JSON text, and the bridge encodes that string as JSON
        // once more, hence two parses. For a fill, the first turns the quoted, escaped result into
        // the string {"success":true}, and the second turns that into an object. Without a result
        // the failure is recorded and a null value returned.
        const auto answer = script(app, tab, call);
        if (!answer.result) {
            ADD_FAILURE() << call << ": " << answer.error.value_or("no value");
            return nullptr;
        }
        return nlohmann::json::parse(nlohmann::json::parse(*answer.result).get<std::string>());
    }

    /// The navigation events sent so far, waited for until `done` holds on them.
    std::vector<cmd::BrowserNavigationEvent> navigation_events(
        const std::function<bool(const std::vector<cmd::BrowserNavigationEvent>&)>& done) {
        // Each round empties the channel, keeps the navigation events and drops commands of other
        // kinds. events_ grows over the whole test, so the predicate sees the full history and not
        // just what is new. When the wait runs out, the events gathered so far are returned all
        // the same, so a caller that depends on the condition must check it again.
        eventually([&] {
            while (auto c = commands.receiver.try_recv()) {
                if (auto* e = std::get_if<cmd::BrowserNavigationEvent>(&*c)) events_.push_back(*e);
            }
            return done(events_);
        });
        return events_;
    }
    // The URL must match exactly, query included. The second search turns a wait that ran out into
    // false. As the history is kept, an earlier finished load of the same URL satisfies this at
    // once, so it cannot be used to wait for a repeat.
    bool finished_load(const std::string& url) {
        auto events = navigation_events([&](const auto& all) {
            return std::ranges::any_of(
                all, [&](const auto& e) { return e.url == url && !e.is_loading; });
        });
        return std::ranges::any_of(events,
                                   [&](const auto& e) { return e.url == url && !e.is_loading; });
    }
    std::string title_of_load(const std::string& url) {
        for (const auto& e : events_) {
            if (e.url == url && !e.is_loading) return e.title;
        }
        return "<none>";
    }
    // Compares whole lines, so /opened would not match /opened-open. A line is the local port, a
    // space and then either a path or the word "connection". For ordinary requests the server logs
    // the path without its query, so callers leave the query out.
    bool requested(const std::string& line) const {
        std::istringstream in(tovrel::testing::read_file(home / "requests"));
        for (std::string l; std::getline(in, l);) {
            if (l == line) return true;
        }
        return false;
    }
    bool relay_requested(const std::string& path) const {
        return requested(std::to_string(relay_port) + " " + path);
    }

    // Declared first and therefore destroyed last, so log lines written while the other members
    // shut down are still captured.
    log::ScopedCapture capture;
    tovrel::testing::XvfbDisplay display;
    tovrel::testing::TempDir home;
    int port_a = 0, relay_port = 0, closed_port = 0;
    std::string origin, relay;
    runtime::BoundedChannel<ipc::IpcCommand> commands{256};
    std::shared_ptr<relay_session::RelaySessionRecord> session;
    platform::linux_os::LinuxRandomBytes random;
    runtime::SystemClock clock;
    // Ended before what its tasks send into.
    runtime::TaskPool pool;
    // Members are destroyed in reverse order, so this reference is dropped before the pool and the
    // clock, whose addresses were handed over in the TabsEnv.
    std::shared_ptr<Tabs> browser_tabs;

  private:
    pid_t server_ = -1;
    std::vector<cmd::BrowserNavigationEvent> events_;
};

// Covers what a script's value, failure or silence turns into. A result is the value as JSON text,
// so a string keeps its quotes, while an undefined value gives neither result nor error.
TEST_F(TabsEngine, ScriptsRunThroughTheEvalRuntime) {
    run([&](const framework::AppHandle& app) {
        const auto tab = open_tab(app, origin + "/content.html");
        ASSERT_TRUE(finished_load(origin + "/content.html"));

        struct Case {
            std::string script;
            std::optional<std::string> result;
            std::optional<std::string> error;
        };
        // The fixture page has 150 generated buttons plus Send and Ghost, which makes 152. The
        // comment at the end of that script checks that it does not swallow what the bridge places
        // after the script. A rejection with an empty reason still has to give an error text,
        // hence "Eval failed".
        const std::vector<Case> cases{
            {"1+1", "2", std::nullopt},
            {"document.title", "\"Content\"", std::nullopt},
            {"void 0", std::nullopt, std::nullopt},
            {"Promise.reject(new Error('x'))", std::nullopt, "x"},
            {"Promise.reject('')", std::nullopt, "Eval failed"},
            {"(async () => { throw 'bare' })()", std::nullopt, "bare"},
            {"document.querySelectorAll('button').length // a trailing comment", "152",
             std::nullopt},
        };
        for (const auto& c : cases) {
            const auto answer = script(app, tab, c.script);
            EXPECT_EQ(answer.result, c.result) << c.script;
            EXPECT_EQ(answer.error, c.error) << c.script;
        }

        // The timer resolves the promise with undefined, so neither field is set, just as for
        // "void 0". The elapsed time is what proves that the promise was awaited rather than given
        // up on.
        const auto start = std::chrono::steady_clock::now();
        const auto slow = script(app, tab, "new Promise(r => setTimeout(r, 3000))");
        EXPECT_FALSE(slow.result || slow.error) << slow.error.value_or("");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);

        // A script is evaluated as an expression, so a list of statements is an error. Only the
        // fixed beginning is compared, because the text after it varies.
        const auto statements = script(app, tab, "let a=1; a");
        EXPECT_TRUE(statements.error && statements.error->starts_with(
                                            "The script could not run (is it a valid JavaScript "
                                            "expression?): completion "))
            << statements.error.value_or("");
        // JSON has no form for an object that contains itself, so serialising it throws. The
        // wording belongs to the engine, so only the mention of JSON is checked.
        const auto cycle = script(app, tab, "(() => { const o = {}; o.o = o; return o; })()");
        EXPECT_TRUE(cycle.error && cycle.error->find("JSON") != std::string::npos)
            << cycle.error.value_or("");

        // The page can neither remove nor replace the two globals, nor change what the runtime
        // serialises with.
        EXPECT_EQ(script(app, tab,
                         "(() => { try { delete window.__tovrelEval } catch (e) {}"
                         " try { window.__tovrelEval = 1 } catch (e) {}"
                         " try { window.__qv_exec = 2 } catch (e) {}"
                         " return typeof window.__tovrelEval.begin + typeof window.__qv_exec })()")
                      .result,
                  "\"functionfunction\"");
        // The comma expression replaces the page's JSON.stringify and then yields 7. The
        // replacement stays in place for the next check, which therefore shows that a nested value
        // is also serialised without the page's version.
        EXPECT_EQ(script(app, tab, "(JSON.stringify = () => '\"hacked\"', 7)").result, "7");
        EXPECT_EQ(script(app, tab, "({a: [1, 'b']})").result, R"({"a":[1,"b"]})");

        // A reload while the script waits ends it with the navigated sentence.
        const auto reloaded =
            script(app, tab, "new Promise(() => setTimeout(() => location.reload(), 300))");
        // The promise never resolves by itself, so the reload after 300 ms is the only thing that
        // can end this script before its deadline.
        EXPECT_EQ(reloaded.error, "The page navigated or reloaded before the script finished");

        // Two at once, each with its own value.
        cmd::BrowserEvalResult first, second;
        // The first script is still pending for 400 ms while the second is asked for, so replies
        // have to be matched to their own request. Both results are read after the join, when the
        // other thread no longer writes.
        std::thread other(
            [&] { first = script(app, tab, "new Promise(r => setTimeout(() => r(1), 400))"); });
        second = script(app, tab, "2");
        other.join();
        EXPECT_EQ(first.result, "1");
        EXPECT_EQ(second.result, "2");

        // Tab 99 was never opened, so the lookup by label finds no window.
        EXPECT_EQ(script(app, "99", "1").error, "Tab not found");
    });
}

TEST_F(TabsEngine, TheContentScriptReadsAndOperatesFixturePages) {
    run([&](const framework::AppHandle& app) {
        const auto tab = open_tab(app, origin + "/content.html");
        ASSERT_TRUE(finished_load(origin + "/content.html"));

        const auto snapshot = page_command(app, tab, "__qv_exec('getDOMSnapshot')");
        const auto& elements = snapshot["interactiveElements"];
        // The snapshot stops at 100 elements in document order. Five come before the generated
        // buttons: Home, link, the email field, Send and the typing field. Index 5 is therefore B0
        // and index 99 is B94. Ghost stands between them in the page but is left out for its zero
        // opacity; had it been counted, the last entry would be B93.
        ASSERT_EQ(elements.size(), 100u);
        for (const auto& e : elements) EXPECT_NE(e["text"], "Ghost");
        EXPECT_EQ(elements[0]["text"], "Home");
        EXPECT_EQ(elements[99]["text"], "B94");
        // Only the email field belongs to the form. The typing field lies outside it and appears
        // among the interactive elements alone. The label text is found through the label's "for"
        // attribute.
        ASSERT_EQ(snapshot["forms"].size(), 1u);
        const auto& field = snapshot["forms"][0]["fields"][0];
        EXPECT_EQ(field["name"], "email");
        EXPECT_EQ(field["label"], "Email");
        EXPECT_EQ(field["required"], true);
        EXPECT_EQ(field["placeholder"], "you@example.com");
        EXPECT_EQ(field["selector"], "#email");
        EXPECT_TRUE(snapshot["structureSummary"]["hasNavigation"].get<bool>());

        // Naming an element directly follows a looser rule than the snapshot: the transparent
        // button is found and even counts as visible.
        const auto ghost =
            page_command(app, tab, "__qv_exec('queryElements', {selector: '#ghost'})");
        EXPECT_EQ(ghost["count"], 1);
        EXPECT_EQ(ghost["elements"][0]["visible"], true);

        const auto content = page_command(app, tab, "__qv_exec('getPageContent')");
        // The text follows what is rendered: the slotted span takes the place of the slot's
        // fallback, and the navigation block is left out. Links come out in Markdown with an
        // absolute address and without tracking parameters, so utm_source and gclid go while
        // keep=1 stays. The html field keeps the address as the page wrote it.
        const std::string text = content["text"];
        EXPECT_NE(text.find("Shadow\nSlotted\nend"), std::string::npos) << text;
        EXPECT_EQ(text.find("fallback"), std::string::npos) << text;
        EXPECT_EQ(text.find("Home"), std::string::npos) << text;
        EXPECT_NE(text.find("# Heading"), std::string::npos) << text;
        EXPECT_NE(text.find("[link](" + origin + "/x?keep=1)"), std::string::npos) << text;
        EXPECT_NE(content["html"].get<std::string>().find("utm_source=a"), std::string::npos);
        EXPECT_EQ(content["url"], origin + "/content.html");

        // Missing arguments and unknown commands come back as ordinary JSON answers, not as script
        // errors, so page_command() can parse them like the rest.
        EXPECT_EQ(page_command(app, tab, "__qv_exec('click')"),
                  nlohmann::json({{"success", false}, {"error", "Element not found: undefined"}}));
        EXPECT_EQ(page_command(app, tab, "__qv_exec('nope')"),
                  nlohmann::json({{"error", "Unknown command: nope"}}));
        // scrollBy is replaced by a recorder, so the check needs no real scrolling or animation.
        // An amount of 0 scrolls by 500. The last part of the comma expression is a JSON string,
        // which is the shape page_command() expects.
        EXPECT_EQ(
            page_command(app, tab,
                         "(window.scrollBy = (o) => { window.__scrolled = o }, "
                         "__qv_exec('scroll', {amount: 0}), JSON.stringify(window.__scrolled))"),
            nlohmann::json({{"behavior", "smooth"}, {"top", 500}}));
        // A character outside the Basic Multilingual Plane is two code units: two rounds.
        EXPECT_EQ(script(app, tab,
                         "(() => { const t = document.getElementById('typing'); let downs = 0;"
                         " t.addEventListener('keydown', () => downs++); t.focus();"
                         " const r = JSON.parse(__qv_exec('type', {text: '\\u{1F600}'}));"
                         " return [r.success, downs, t.value === '\\u{1F600}'] })()")
                      .result,
                  "[true,2,true]");
        // A missing text types nothing, the word "undefined" least of all.
        EXPECT_EQ(script(app, tab,
                         "(() => { const t = document.getElementById('typing'); t.focus();"
                         " const r = JSON.parse(__qv_exec('type', {}));"
                         " return [r.success, r.error, t.value === '\\u{1F600}'] })()")
                      .result,
                  "[false,\"No text to type\",true]");
        EXPECT_EQ(page_command(app, tab, "__qv_exec('fill', {selector: '#email', value: 'a@b.c'})"),
                  nlohmann::json({{"success", true}}));
        // The field is read back because the success answer alone would not show that the value
        // arrived.
        EXPECT_EQ(script(app, tab, "document.getElementById('email').value").result, "\"a@b.c\"");
    });
}

TEST_F(TabsEngine, NoFrameRedirectOrPopupReachesTheRelay) {
    run([&](const framework::AppHandle& app) {
        const auto tab = open_tab(app, origin + "/link.html?to=" + relay + "/by-link");
        ASSERT_TRUE(finished_load(origin + "/link.html?to=" + relay + "/by-link"));
        ASSERT_TRUE(script(app, tab, "document.getElementById('go').click(), 1").result);

        // Waits for either outcome, the block being logged or the relay being reached, so a
        // request that got through ends the wait early. The loop further down decides which of the
        // two happened.
        auto blocked = [&](const std::string& path) {
            return eventually(
                [&] {
                    return capture.contains("Blocked a built-in browser navigation: " + relay +
                                            path) ||
                           relay_requested(path);
                },
                10s);
        };
        ASSERT_TRUE(blocked("/by-link"));
        // The address given to the tab is on the page server and is allowed. Only the Location
        // header of the 302 answer names the relay, so the policy has to look at the redirect's
        // target as well as at the first address.
        const std::string redirect = origin + "/redirect?to=" + relay + "/by-redirect";
        ASSERT_EQ(request(app, ev::BrowserNavigate{"n", tab, redirect}).size(), 1u);
        ASSERT_TRUE(blocked("/by-redirect"));
        const std::string framed = origin + "/frame.html?to=" + relay + "/by-frame";
        ASSERT_EQ(request(app, ev::BrowserNavigate{"n", tab, framed}).size(), 1u);
        ASSERT_TRUE(blocked("/by-frame"));
        for (const char* path : {"/by-link", "/by-redirect", "/by-frame"}) {
            EXPECT_TRUE(capture.contains("Blocked a built-in browser navigation: " + relay + path))
                << path;
            EXPECT_FALSE(relay_requested(path)) << path;
        }

        // The page appends "-blank" to this address for its link, and the script below opens
        // "/opened-open", so the two ways of opening a window can be told apart in the logs.
        const std::string popups = origin + "/popup.html?to=" + origin + "/opened";
        ASSERT_EQ(request(app, ev::BrowserNavigate{"n", tab, popups}).size(), 1u);
        ASSERT_TRUE(finished_load(popups));
        // Counted before the attempts, so the comparison at the end shows that no window was
        // added.
        const auto windows = app.webview_windows().size();
        ASSERT_TRUE(script(app, tab,
                           "(window.open('" + origin +
                               "/opened-open'), "
                               "document.getElementById('blank').click(), 1)")
                        .result);
        for (const std::string path : {"/opened-open", "/opened-blank"}) {
            const std::string line = "Denied a popup from a built-in browser tab: " + origin + path;
            EXPECT_TRUE(eventually([&] { return capture.contains(line); }, 10s)) << path;
            // Waiting for the line proves at least one refusal, and the count proves exactly one,
            // so a pop-up is not reported twice. The target is on the page server, which tabs may
            // visit, so it is being a pop-up that gets it refused.
            int count = 0;
            for (const auto& l : capture.lines()) count += l.find(line) != std::string::npos;
            EXPECT_EQ(count, 1) << path;
            EXPECT_FALSE(requested(std::to_string(port_a) + " " + path)) << path;
        }
        EXPECT_EQ(app.webview_windows().size(), windows);

        // An attachment is refused: nothing lands in the downloads folder.
        ASSERT_EQ(request(app, ev::BrowserNavigate{"n", tab, origin + "/file.bin"}).size(), 1u);
        EXPECT_TRUE(eventually(
            [&] {
                return capture.contains("Refused a download in a built-in browser tab: " + origin +
                                        "/file.bin");
            },
            10s));
        // The overload with an error code does not throw if the path cannot be examined. HOME
        // points into the temporary folder, so this is where a Downloads folder would be.
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(home / "Downloads" / "file.bin", ec));
    });
}

// Every spelling of this machine's loopback, and names that resolve to it. Under a private
// /etc/hosts (the test below) a made-up name joins them.
std::vector<std::string> loopback_spellings() {
    std::vector<std::string> hosts{"127.0.0.1",       "localhost",  "2130706433", "0177.0.0.1",
                                   "[::ffff:7f00:1]", "localhost.", "127.1"};
    // The variable is set for the child process that the private hosts test starts. Elsewhere the
    // made-up name would not resolve.
    if (std::getenv("TOVREL_TEST_PRIVATE_HOSTS") != nullptr) hosts.push_back("relay.test");
    return hosts;
}

// The page makes the same requests to both ports. The page server's port is the control: its log
// shows that the requests really were made, which gives the silence on the relay port its meaning.
TEST_F(TabsEngine, AHostilePageReachesNothingOnTheRelayPortYetLoadsFromAnother) {
    run([&](const framework::AppHandle& app) {
        std::string hosts;
        for (const auto& h : loopback_spellings()) hosts += (hosts.empty() ? "" : ",") + h;
        const std::string page =
            fmt::format("{}/hostile.html?hosts={}&ports={},{}", origin, hosts, relay_port, port_a);
        const auto tab = open_tab(app, page);
        ASSERT_TRUE(finished_load(page));
        // The page counts seven awaited requests for each host and port, so 7 hosts on 2 ports
        // make 98, or 112 with the extra name. Its counter starts one higher, so it cannot reach
        // zero while requests are still being added.
        ASSERT_TRUE(eventually(
            [&] {
                return script(app, tab, "document.title").result ==
                       std::optional<std::string>("\"done\"");
            },
            60s));
        // The beacon is not part of the page's count and may arrive after the title has changed,
        // which is why these checks wait.
        for (const char* kind : {"img", "script", "style", "fetch", "beacon", "events"}) {
            EXPECT_TRUE(
                eventually([&] { return requested(fmt::format("{} /k-{}", port_a, kind)); }, 10s))
                << kind;
        }
        // The POST and the socket are both counted by the page, and the server logs them before it
        // answers or closes, so their lines are already there.
        EXPECT_TRUE(requested(fmt::format("{} /api/open-url", port_a)));
        EXPECT_TRUE(requested(fmt::format("{} /k-socket", port_a)));
        // The server logs a connection as soon as it is accepted, before a request is read. This
        // is stricter than looking for paths: not even an unused connection may have been opened.
        EXPECT_FALSE(requested(fmt::format("{} connection", relay_port)))
            << tovrel::testing::read_file(home / "requests");
        // The app's own pages are served only where they are shown, never to a tab.
        EXPECT_EQ(script(app, tab,
                         "new Promise((r) => { const i = new Image();"
                         " i.onload = () => r('loaded'); i.onerror = () => r('refused');"
                         " i.src = 'app://localhost/pixel.gif'; })")
                      .result,
                  "\"refused\"");

        // The agent may not open them on the relay port either. Spellings are refused by the
        // URL policy; a name that only resolves here gets its tab, whose load goes nowhere.
        for (const auto& h : loopback_spellings()) {
            const auto replies =
                request(app, ev::BrowserCreateTab{"c", fmt::format("http://{}:{}/", h, relay_port),
                                                  true, false, false});
            ASSERT_EQ(replies.size(), 1u);
            if (h != "relay.test") {
                EXPECT_EQ(std::get_if<cmd::BrowserTabCreated>(&replies[0]), nullptr) << h;
            }
        }
        EXPECT_FALSE(requested(fmt::format("{} connection", relay_port)));
    });
}

// The same page under a private /etc/hosts that maps a made-up name to 127.0.0.1: the test
// runs again in a mount namespace of its own.
TEST(TabsUnderPrivateHosts, ANameMappedToLoopbackReachesNothingOnTheRelayPort) {
    // The child's filter selects only the hostile page test, so this one does not start itself
    // again. The guard matters when the variable is already set for a whole run.
    if (std::getenv("TOVREL_TEST_PRIVATE_HOSTS") != nullptr) GTEST_SKIP() << "already inside";
    tovrel::testing::TempDir dir;
    // localhost has to stay in the file, since it replaces the machine's own and the spellings
    // under test include that name.
    tovrel::testing::write_file(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 relay.test\n");
    // The link names the running test binary whatever the working directory or the name it was
    // started by.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // After "sh -c" the first extra argument becomes $0 and the second $1, here the hosts file and
    // the test binary. The bind mount lives in the new mount namespace. exec replaces the shell,
    // so the status that comes back is the test's own, except for 77, which the shell returns when
    // the mount fails.
    const pid_t child = tovrel::testing::spawn_child(
        "/usr/bin/unshare",
        {{"-m", "sh", "-c",
          "mount --bind \"$0\" /etc/hosts || exit 77; exec \"$1\" "
          "--gtest_filter=TabsEngine.AHostilePageReachesNothingOnTheRelayPortYetLoadsFromAnother",
          (dir / "hosts").string(), self},
         {{"TOVREL_TEST_PRIVATE_HOSTS", "1"}},
         std::nullopt});
    const int status = tovrel::testing::wait_child(child, std::chrono::minutes(4));
    // A machine that does not allow the mount has shown nothing about the policy, so the test is
    // skipped and not failed.
    if (status == 77) GTEST_SKIP() << "no mount namespace for a private /etc/hosts here";
    EXPECT_EQ(status, 0);
}

// The pages all come from one origin, so the browser's own rules would let each of them see the
// cookie. Where it is missing, separate storage is the reason.
TEST_F(TabsEngine, TabsKeepTheirCookiesFromTheSidePanelAndPrivateTabs) {
    run([&](const framework::AppHandle& app) {
        const auto tab = open_tab(app, origin + "/cookie.html");
        ASSERT_TRUE(finished_load(origin + "/cookie.html"));
        EXPECT_EQ(script(app, tab, "document.cookie").result, "\"tab=1\"");

        // Another tab shares the tabs' folder; a private tab and the side panel do not.
        const auto second = open_tab(app, origin + "/other.html");
        ASSERT_TRUE(finished_load(origin + "/other.html"));
        EXPECT_EQ(script(app, second, "document.cookie").result, "\"tab=1\"");
        // The private tab's answer is an empty JSON string, which shows that the script did run
        // and found no cookie. A script that failed would give no result at all.
        const auto hidden = open_tab(app, origin + "/private.html", true);
        ASSERT_TRUE(finished_load(origin + "/private.html"));
        EXPECT_EQ(script(app, hidden, "document.cookie").result, "\"\"");

        // The panel is created directly through the app and not by Tabs, so its load is followed
        // with its own handler instead of the navigation events.
        framework::WebviewWindowDescription panel;
        panel.label = "sidepanel";
        panel.url = framework::ExternalUrl{origin + "/panel.html"};
        // Shared with the handler: the window outlives this body.
        auto loaded = std::make_shared<std::atomic<bool>>(false);
        panel.on_page_load = [loaded](const framework::WebviewWindow&,
                                      const framework::PageLoadEvent& e) {
            if (e.phase == framework::PageLoadPhase::Finished) *loaded = true;
        };
        auto window = app.create_webview_window(panel);
        ASSERT_TRUE(window) << window.error();
        ASSERT_TRUE(eventually([&] { return loaded->load(); }, 15s));
        // script() finds windows by their tab label, which the panel does not have, so its window
        // is passed to eval_in_tab() directly.
        EXPECT_EQ(eval_in_tab(std::optional<framework::WebviewWindow>(*window), "document.cookie",
                              clock, clock.now() + 5s)
                      .text,
                  "\"\"");
    });
}

TEST_F(TabsEngine, AFinishedLoadReportsThePageTitle) {
    run([&](const framework::AppHandle& app) {
        const auto tab = open_tab(app, origin + "/content.html");
        ASSERT_TRUE(finished_load(origin + "/content.html"));
        EXPECT_EQ(title_of_load(origin + "/content.html"), "Content");
        ASSERT_EQ(request(app, ev::BrowserNavigate{"n", tab, origin + "/notitle.html"}).size(), 1u);
        ASSERT_TRUE(finished_load(origin + "/notitle.html"));
        // A page without a title reports an empty one, not the "Content" of the page shown before
        // it.
        EXPECT_EQ(title_of_load(origin + "/notitle.html"), "");
        // Each load is reported started, then finished, in that order.
        auto events = navigation_events([](const auto&) { return true; });
        std::vector<std::pair<std::string, bool>> seen;
        for (const auto& e : events) seen.emplace_back(e.url, e.is_loading);
        // The whole list is compared, so an extra or repeated event fails the test just as a
        // missing one would.
        EXPECT_EQ(seen,
                  (std::vector<std::pair<std::string, bool>>{{origin + "/content.html", true},
                                                             {origin + "/content.html", false},
                                                             {origin + "/notitle.html", true},
                                                             {origin + "/notitle.html", false}}));
        // The tab list arrives in the same reply type as a script's value, with the list as JSON
        // text in its result.
        auto tabs = std::get<cmd::BrowserEvalResult>(request(app, ev::BrowserGetTabs{"g"}).at(0));
        EXPECT_NE(tabs.result->find("\"status\":\"complete\""), std::string::npos) << *tabs.result;
    });
}

TEST_F(TabsEngine, AFailedLoadReportsThePageShownAndWhy) {
    run([&](const framework::AppHandle& app) {
        const auto tab = open_tab(app, origin + "/content.html");
        ASSERT_TRUE(finished_load(origin + "/content.html"));
        // The server opened this port at start-up and closed it before writing the port file, so
        // the number is valid but nothing listens there.
        const std::string closed = fmt::format("127.0.0.1:{}", closed_port);
        struct Case {
            std::string url;
            std::string shown;  // what the finished event names, and so what the tab shows
            std::string title;
            std::string error;  // a part of the failure's account
        };
        // The order matters: the first case expects the content page to be still on show, so it
        // has to run before the two that replace it.
        const std::vector<Case> cases{
            // A tunnel that cannot be opened leaves the page before it in place.
            {"https://" + closed + "/gone", origin + "/content.html", "Content", "Connection"},
            // A plain request is answered by the proxy, and that answer is what shows.
            {"http://" + closed + "/gone", "http://" + closed + "/gone", "", "HTTP status 502"},
            // A port the engine will not load at all: it shows an empty page instead.
            {"http://127.0.0.1:9/gone", "about:blank", "", "refused by the web engine"},
        };
        // The content page has already finished once. The first case therefore waits for a second
        // finished event, and each further case for one more, without needing to know in advance
        // which URL the event will name.
        std::size_t finished = 1;
        for (const auto& c : cases) {
            ASSERT_EQ(request(app, ev::BrowserNavigate{"n", tab, c.url}).size(), 1u) << c.url;
            const auto events = navigation_events([&](const auto& all) {
                return static_cast<std::size_t>(std::ranges::count_if(
                           all, [](const auto& e) { return !e.is_loading; })) > finished;
            });
            ++finished;
            // The wait looks only at finished events, so the latest event must be one too. A
            // started event after it would mean that another load had begun by itself.
            const auto& last = events.back();
            EXPECT_FALSE(last.is_loading) << c.url;
            EXPECT_EQ(last.url, c.shown) << c.url;
            EXPECT_EQ(last.title, c.title) << c.url;
            EXPECT_NE(last.error.value_or("").find(c.error), std::string::npos)
                << c.url << ": " << last.error.value_or("<no error>");
        }
    });
}

}  // namespace
}  // namespace tovrel::browser
