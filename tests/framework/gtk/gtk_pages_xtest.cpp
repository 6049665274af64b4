// Pages in the GTK backend's webviews against a real loopback HTTP server (Node.js): the
// command bridge and who may use it, init scripts, the navigation guard, new windows,
// downloads, and how loads end.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "config/config.hpp"
#include "framework/gtk/gtk_fixture.hpp"
#include "support/brotli_compress.hpp"

namespace tovrel::framework::testing {
namespace {

// Two listeners, so that pages of two origins exist; every request path is logged.
constexpr std::string_view kServer = R"JS(
const http = require('node:http');
const fs = require('node:fs');
const [portFile, logFile] = process.argv.slice(2);
const html = (body) => '<!doctype html><meta charset="utf-8">' + body;
function handle(req, res) {
  const url = new URL(req.url, 'http://x');
  fs.appendFileSync(logFile, url.pathname + url.search + '\n');
  const send = (status, type, body, headers = {}) => {
    res.writeHead(status, { 'content-type': type, ...headers });
    res.end(body);
  };
  switch (url.pathname) {
    case '/page.html': return send(200, 'text/html', html('<title>Page</title><p>page'));
    case '/missing.html': return send(404, 'text/html', html('<title>Missing</title>'));
    case '/slow.html': return;  // never answered
    case '/file.bin':
      return send(200, 'application/octet-stream', '0123456789',
                  { 'content-disposition': 'attachment; filename="file.bin"' });
    case '/frame.html':
      return send(200, 'text/html', html('<title>Framed</title><iframe src="' +
                  url.searchParams.get('src') + '"></iframe>'));
    case '/inner.html':
      return send(200, 'text/html', html('<title>Inner</title>'));
    case '/poster.html':
      // Inside a cross-origin frame: every way a frame might reach the program's channel.
      return send(200, 'text/html', html(`<script>
        const tried = [];
        const msg = (n) => JSON.stringify({ cmd: 'probe', callback: n });
        try { window.__TOVREL_IPC__.postMessage(msg(1)); tried.push('own'); } catch (e) {}
        try { window.webkit.messageHandlers.tovrel.postMessage(msg(2)); tried.push('handler'); } catch (e) {}
        try { parent.__TOVREL_IPC__.postMessage(msg(3)); tried.push('parent'); } catch (e) {}
        try { parent.document.dispatchEvent(new CustomEvent('x')); tried.push('document'); } catch (e) {}
        fetch('/done?tried=' + tried.join(','));
      </script>`));
    default: return send(404, 'text/plain', 'no');
  }
}
const a = http.createServer(handle), b = http.createServer(handle);
a.listen(0, '127.0.0.1', () => b.listen(0, '127.0.0.1', () =>
  fs.writeFileSync(portFile, a.address().port + ' ' + b.address().port)));
)JS";

// Each test gets its own Node.js server, and two files in the fixture's home carry what the
// processes tell each other: the server writes its two port numbers to one and a line per request
// to the other. SetUp fills options with the page and scripts of the program itself; a test adds
// its own hooks and then moves options into run, so they serve for one run.
class Pages : public GtkApp {
  protected:
    void SetUp() override {
        GtkApp::SetUp();
        tovrel::testing::write_file(home / "server.js", std::string(kServer));
        // Node puts its own path and the script's path first in process.argv, so the server's
        // slice(2) yields the ports file and then the requests file. The order of the arguments
        // here must match that.
        server_ = tovrel::testing::spawn_child(
            "/usr/bin/node", {{(home / "server.js").string(), (home / "ports").string(),
                               (home / "requests").string()},
                              {},
                              std::nullopt});
        // The server writes the ports file in the callback of its second listen, so once two
        // numbers can be read, both listeners accept connections. Both ask for port 0, which lets
        // the kernel pick free ports and keeps tests from colliding.
        ASSERT_TRUE(eventually([&] {
            std::istringstream in(tovrel::testing::read_file(home / "ports"));
            return static_cast<bool>(in >> port_a >> port_b);
        }));
        // The host is the same and just the port differs, which is enough for a browser engine to
        // treat them as two origins.
        origin_a = fmt::format("http://127.0.0.1:{}", port_a);
        origin_b = fmt::format("http://127.0.0.1:{}", port_b);
        pages_["/index.html"] =
            tovrel::testing::brotli_compress("<!doctype html><title>Own page</title><p>own</p>");
        // The compressed bytes also stay in pages_, a member, so they live until the fixture is
        // destroyed, after a test has moved options away.
        for (const auto& [path, bytes] : pages_) options.assets[path] = bytes;
        const auto scripts = config::global_api_scripts();
        options.global_api_scripts.assign(scripts.begin(), scripts.end());
    }
    void TearDown() override {
        // server_ is still -1 when SetUp stopped before the spawn, and googletest runs TearDown
        // even then. kill with -1 would signal every process this user may signal, so the check
        // must stay.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            // Reaps the child so that no zombie is left. The kill comes first because the server
            // listens without end.
            tovrel::testing::wait_child(server_);
        }
    }

    // Compares whole lines, each a path with its query. "/done?tried=" is therefore found when the
    // frame's list was empty, while a line such as "/done?tried=own" does not match it. The log is
    // read afresh on each call, so this can be polled.
    bool requested(const std::string& line) const {
        std::istringstream in(tovrel::testing::read_file(home / "requests"));
        std::string l;
        while (std::getline(in, l)) {
            if (l == line) return true;
        }
        return false;
    }

    GtkRunOptions options;
    int port_a = 0, port_b = 0;
    std::string origin_a, origin_b;

  private:
    // Stays -1 until a child has been started.
    pid_t server_ = -1;
    std::map<std::string, std::string> pages_;
};

// A loopback port that nothing listens on: bound once, then let go.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which makes bind choose a free one; getsockname
    // then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the size of the buffer and writes back the size it used, so it
    // must be set before the call.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is held in network byte order. Port 8080 is 0x1F90; read without the conversion on
    // a little-endian machine it would come out as 0x901F, 36895.
    return ntohs(address.sin_port);
}

// Own pages and origin A may call; origin B may not.
struct OriginAOnly : AccessCheck {
    // An origin without a slash at the end. Left empty, the prefix becomes "/", which no http URL
    // starts with, so just local pages are admitted.
    std::string admitted;
    bool allows(std::string_view, const CommandCaller& caller) const override {
        return caller.origin.local || caller.origin.url.starts_with(admitted + "/");
    }
};

// Calls `cmd` in the page and returns "ok:<json>" or "err:<text>" once the answer is in.
std::string call_from_page(const WebviewWindow& w, const std::string& cmd,
                           const std::string& payload = "{}") {
    // The call settles after the script has ended, so the script returns a plain true and the
    // outcome is left in window.__answer, to be polled for. Clearing it first keeps the answer of
    // an earlier call from being taken for this one. The command is quoted through JSON, while the
    // payload is pasted in as it stands and must be a valid JavaScript expression.
    const auto start = eval(w, fmt::format("window.__answer = undefined;"
                                           "window.__TOVREL__.core.invoke({}, {}).then("
                                           "v => window.__answer = 'ok:' + JSON.stringify(v),"
                                           "e => window.__answer = 'err:' + e); true",
                                           nlohmann::json(cmd).dump(), payload));
    // This text begins with neither "ok:" nor "err:", so it cannot pass for an answer and shows up
    // in the caller's failed comparison.
    if (!start) return "eval failed: " + start.error();
    std::string answer;
    eventually(
        [&] {
            // An unset answer is turned into null, which eval hands back as the text null. A set
            // one arrives as a JSON string, quotes included, and is parsed to drop them. It starts
            // with "ok:" or "err:", so a non-empty string means that the call has settled.
            auto v = eval(w, "window.__answer ?? null");
            if (v && *v != "null") answer = nlohmann::json::parse(*v).get<std::string>();
            return !answer.empty();
        },
        15s);
    // Empty when no answer came within 15 seconds, which fails the callers' comparisons.
    return answer;
}

TEST_F(Pages, TheBridgeAnswersAdmittedCallsRefusesOtherOriginsAndReachesNoFrame) {
    auto access = std::make_shared<OriginAOnly>();
    access->admitted = origin_a;
    options.access = access;
    // Atomic, so that the command handler and the test body may run on different threads.
    std::atomic<int> probes{0};
    // U+2028 and U+2029 may stand unescaped in JSON, but older JavaScript took them for line ends
    // inside string literals, so an answer carried as script text could break on them. The two
    // million characters before them test the size of an answer.
    const std::string big = std::string(2 * 1024 * 1024, 'x') + "\u2028\u2029end";
    options.invoke = [&](Invoke& call) {
        if (call.command == "echo") {
            call.resolver.resolve(call.args);
        } else if (call.command == "big") {
            call.resolver.resolve(big);
        } else if (call.command == "probe") {
            // The cross-origin frame sends its messages under this command, so the count tells
            // whether one of them got as far as the handler.
            ++probes;
            call.resolver.resolve(true);
        } else {
            // Tells the framework that the command is not known here; the page then gets the "not
            // found" error checked below.
            return false;
        }
        return true;
    };
    run(std::move(options), [&](const AppHandle& app) {
        LoadLog loads;
        WebviewWindowDescription d;
        d.label = "sidepanel";
        d.title = "Bridge";
        d.url = AppPage{"index.html"};
        d.on_page_load = loads.handler();
        auto w = app.create_webview_window(d);
        ASSERT_TRUE(w) << w.error();
        // Scripts are evaluated after the load has finished, so that they run in this page and not
        // in whatever document came before it.
        ASSERT_TRUE(loads.finished("app://localhost/index.html"));
        EXPECT_EQ(eval(*w, "document.title"), EvalResult(R"("Own page")"));

        // The page's JavaScript turns the escape into the character itself, and JSON.stringify
        // does not escape it again, so the expected text holds the raw character.
        EXPECT_EQ(call_from_page(*w, "echo", R"({"a":[1,"\u2028"]})"), "ok:{\"a\":[1,\"\u2028\"]}");
        EXPECT_EQ(call_from_page(*w, "nothing"), "err:Command nothing not found");
        // Compared whole but not printed: two megabytes make no readable failure.
        EXPECT_TRUE(call_from_page(*w, "big") == "ok:" + nlohmann::json(big).dump());

        const std::string page_b = origin_b + "/page.html";
        // The window and its bridge stay the same and just the page's origin changes, so the
        // refusal comes from the access check. The handler would have answered echo.
        ASSERT_TRUE(w->navigate(page_b));
        ASSERT_TRUE(loads.finished(page_b));
        EXPECT_EQ(call_from_page(*w, "echo"), "err:Command echo not allowed by ACL");

        // A cross-origin frame inside an admitted page reaches nothing.
        const std::string framed =
            fmt::format("{}/frame.html?src={}/poster.html", origin_a, origin_b);
        ASSERT_TRUE(w->navigate(framed));
        ASSERT_TRUE(loads.finished(framed));
        // The frame sends this request after its four attempts, so its arrival proves that the
        // script ran to the end, and the empty list that each attempt threw.
        ASSERT_TRUE(eventually([&] { return requested("/done?tried="); }, 15s))
            << "the frame's script did not run, or reached something";
        // The framing page itself can still call. The frame's failures are thus not explained by a
        // bridge that stopped working.
        EXPECT_EQ(call_from_page(*w, "echo"), "ok:{}");
        EXPECT_EQ(probes.load(), 0);

        // Without the bridge there is no channel and no global API.
        WebviewWindowDescription tab;
        tab.label = "tab";
        tab.title = "No bridge";
        tab.url = ExternalUrl{origin_a + "/page.html"};
        tab.command_bridge = false;
        tab.on_page_load = loads.handler();
        auto t = app.create_webview_window(tab);
        ASSERT_TRUE(t);
        ASSERT_TRUE(
            eventually([&] { return eval(*t, "document.title") == EvalResult(R"("Page")"); }));
        // typeof gives "undefined" for a missing global instead of throwing; two missing globals
        // give the word twice.
        EXPECT_EQ(eval(*t, "typeof window.__TOVREL__ + typeof window.__TOVREL_IPC__"),
                  EvalResult(R"("undefinedundefined")"));
    });
}

TEST_F(Pages, TheFrameworksOwnCommandsAnswerFromTheRealWindowAndEventsComeBack) {
    // No origin is named, so the check admits local pages alone, and the program's own page is
    // one.
    options.access = std::make_shared<OriginAOnly>();
    run(std::move(options), [&](const AppHandle& app) {
        LoadLog loads;
        WebviewWindowDescription d;
        d.label = "sidepanel";
        d.title = "Own commands";
        d.url = AppPage{"index.html"};
        d.inner_size = LogicalSize{420, 640};
        d.on_page_load = loads.handler();
        auto w = app.create_webview_window(d);
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(loads.finished("app://localhost/index.html"));

        EXPECT_EQ(call_from_page(*w, "plugin:window|title"), R"(ok:"Own commands")");
        // The comparison is on text, so the order of the keys counts: height comes before width,
        // sorted as nlohmann::json sorts its objects by default.
        EXPECT_EQ(call_from_page(*w, "plugin:window|inner_size"),
                  R"(ok:{"height":640,"width":420})");
        EXPECT_EQ(call_from_page(*w, "plugin:window|is_visible"), "ok:true");
        // The home folder reported must be the fixture's, not that of the account running the
        // tests.
        EXPECT_EQ(call_from_page(*w, "plugin:path|resolve_directory", R"({"directory":"home"})"),
                  "ok:" + nlohmann::json(home.path().string()).dump());
        // Where the pointer stands is not set by the test, so just the shape of the answer is
        // checked.
        const auto pointer = call_from_page(*w, "plugin:window|cursor_position");
        EXPECT_TRUE(pointer.starts_with(R"(ok:{"x":)")) << pointer;

        // A listener made of a page callback hears what the page itself emits.
        ASSERT_TRUE(
            eval(*w,
                 "window.__heard = [];"
                 "window.__TOVREL__.core.invoke('plugin:event|listen', {event: 'hi',"
                 " handler: window.__TOVREL__.core.callback("
                 "m => window.__heard.push(m.payload))}).then(() => window.__listening = true);"
                 "true"));
        // The listener must be in place before the event is emitted, or the event could go out
        // with nobody to hear it.
        ASSERT_TRUE(eventually(
            [&] { return eval(*w, "window.__listening === true") == EvalResult("true"); }));
        EXPECT_EQ(call_from_page(*w, "plugin:event|emit", R"({"event":"hi","payload":"\u2028x"})"),
                  "ok:null");
        // The answer to emit and the delivery of the event are separate, so the delivery is polled
        // for.
        EXPECT_TRUE(eventually(
            [&] { return eval(*w, "window.__heard") == EvalResult("[\"\u2028x\"]"); }, 15s))
            << eval(*w, "JSON.stringify(window.__heard)").value_or("?");
    });
}

// The engine tells a page whether it composites in 3D; a window painted in software must not.
TEST_F(Pages, AWindowAskedToPaintInSoftwareHasNoCompositing) {
    run(std::move(options), [&](const AppHandle& app) {
        // The accelerated round proves that the media query can be true on this display. Without
        // it, a false in the software round might say nothing about the setting.
        for (const bool accelerated : {true, false}) {
            // A log for each round: both windows load the same address, and in a shared log the
            // first window's load would end the second wait at once.
            LoadLog loads;
            WebviewWindowDescription d;
            d.label = accelerated ? "accelerated" : "software";
            d.url = AppPage{"index.html"};
            d.accelerated_compositing = accelerated;
            d.on_page_load = loads.handler();
            auto w = app.create_webview_window(d);
            ASSERT_TRUE(w) << w.error();
            ASSERT_TRUE(loads.finished("app://localhost/index.html"));
            EXPECT_EQ(eval(*w, "matchMedia('(-webkit-transform-3d)').matches"),
                      EvalResult(accelerated ? "true" : "false"))
                << d.label;
        }
    });
}

TEST_F(Pages, InitScriptsRunInOrderInTheFramesAskedFor) {
    run(std::move(options), [&](const AppHandle& app) {
        LoadLog loads;
        WebviewWindowDescription d;
        d.label = "w";
        d.title = "Scripts";
        // Both pages come from origin A, since the check below reads a variable inside the frame
        // and the engine forbids that across origins.
        d.url = ExternalUrl{fmt::format("{}/frame.html?src={}/inner.html", origin_a, origin_a)};
        d.command_bridge = false;
        // The flag keeps a script to the main frame when true. The main frame thus collects first,
        // all, third, and the inner one just all. Each script creates the list if it is not there
        // yet, so none depends on another having run.
        d.initialization_scripts = {
            {"window.__order = (window.__order || []).concat('first')", true},
            {"window.__order = (window.__order || []).concat('all')", false},
            {"window.__order = (window.__order || []).concat('third')", true}};
        d.on_page_load = loads.handler();
        auto w = app.create_webview_window(d);
        ASSERT_TRUE(w);
        ASSERT_TRUE(loads.finished(url_text(d.url)));
        EXPECT_EQ(eval(*w, "window.__order"), EvalResult(R"(["first","all","third"])"));
        // While the frame does not exist, frames.length is 0 and the expression yields 0 instead
        // of failing; the poll goes on until the frame's document is complete.
        ASSERT_TRUE(eventually([&] {
            return eval(*w, "frames.length && frames[0].document.readyState") ==
                   EvalResult(R"("complete")");
        }));
        EXPECT_EQ(eval(*w, "frames[0].__order"), EvalResult(R"(["all"])"));
        EXPECT_EQ(eval(*w, "throw new Error('boom')").error().find("boom") != std::string::npos,
                  true);
    });
}

TEST_F(Pages, OnlyTheMainFrameAsksTheGuardAndPagesOpenNoWindows) {
    // Guards both lists, which the window's handlers fill and the test body reads.
    std::mutex mutex;
    std::vector<std::string> asked, new_windows;
    run(std::move(options), [&](const AppHandle& app) {
        LoadLog loads;
        WebviewWindowDescription d;
        d.label = "w";
        d.title = "Guarded";
        // The frame's page is on the other origin, so a guard that was asked about frames would
        // record a second address.
        d.url = ExternalUrl{fmt::format("{}/frame.html?src={}/inner.html", origin_a, origin_b)};
        d.command_bridge = false;
        d.on_page_load = loads.handler();
        d.on_navigation = [&](const std::string& url) {
            std::lock_guard lock(mutex);
            asked.push_back(url);
            // Turns down addresses that contain "missing" and lets the others through.
            return url.find("missing") == std::string::npos;
        };
        d.on_new_window = [&](const std::string& url) {
            std::lock_guard lock(mutex);
            new_windows.push_back(url);
            return NewWindowResponse::Allow;  // not supported: still refused
        };
        auto w = app.create_webview_window(d);
        ASSERT_TRUE(w);
        ASSERT_TRUE(loads.finished(url_text(d.url)));
        // The frame's request has to reach the server before the list is checked; checked earlier,
        // a question about the frame might still be on its way.
        ASSERT_TRUE(eventually([&] { return requested("/inner.html"); }));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(asked, std::vector<std::string>{url_text(d.url)});
        }

        // Refused by the guard: the page stays.
        ASSERT_TRUE(w->navigate(origin_a + "/missing.html"));
        // The second entry shows that the guard has been asked about the refused page, so the
        // title is read after the decision.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return asked.size() == 2;
        }));
        EXPECT_EQ(eval(*w, "document.title"), EvalResult(R"("Framed")"));

        const auto before = display.client_windows().size();
        ASSERT_TRUE(eval(*w, fmt::format("window.open('{}/page.html'); true", origin_a)));
        // The second way to ask for a window: a click on a link with a _blank target, after
        // window.open from a script.
        ASSERT_TRUE(eval(*w, fmt::format("const a = document.createElement('a');"
                                         "a.href = '{}/inner.html'; a.target = '_blank';"
                                         "document.body.append(a); a.click(); true",
                                         origin_b)));
        // Both requests must have reached the handler before windows are counted, or the count
        // could be taken too early to notice a new one.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return new_windows.size() == 2;
        }));
        // Counted twice, once as the display lists windows and once as the program does, so a
        // window known to just one of them is noticed.
        EXPECT_EQ(display.client_windows().size(), before);
        EXPECT_EQ(app.webview_windows().size(), 1u);
    });
}

TEST_F(Pages, LoadsEndSucceededFailedOrCancelledWithTheirNavigationIds) {
    run(std::move(options), [&](const AppHandle& app) {
        LoadLog loads;
        WebviewWindowDescription d;
        d.label = "w";
        d.title = "Loads";
        d.url = ExternalUrl{origin_a + "/page.html"};
        d.command_bridge = false;
        d.on_page_load = loads.handler();
        auto w = app.create_webview_window(d);
        ASSERT_TRUE(w);
        auto ok = loads.finished(origin_a + "/page.html");
        ASSERT_TRUE(ok);
        // A default-built outcome is the one that stands for success.
        EXPECT_EQ(ok->outcome, PageLoadOutcome{});

        ASSERT_TRUE(w->navigate(origin_a + "/missing.html"));
        auto missing = loads.finished(origin_a + "/missing.html");
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->outcome->kind, PageLoadOutcome::Kind::Failed);
        // A 404 counts as a failed load although the server sent a page with it, and the code
        // carries the HTTP status.
        EXPECT_EQ(missing->outcome->code, 404);
        EXPECT_GT(missing->navigation_id, ok->navigation_id);

        // The slash at the end is the form in which an engine reports an address without a path,
        // and the log is searched for this text.
        const std::string closed = fmt::format("http://127.0.0.1:{}/", closed_port());
        ASSERT_TRUE(w->navigate(closed));
        auto refused = loads.finished(closed);
        ASSERT_TRUE(refused) << loads.text();
        EXPECT_EQ(refused->outcome->kind, PageLoadOutcome::Kind::Failed);
        // A refused connection has no HTTP status, so the check is that there is a message.
        EXPECT_FALSE(refused->outcome->text.empty());

        // A load that a later one replaces ends cancelled.
        ASSERT_TRUE(w->navigate(origin_a + "/slow.html"));
        // The server leaves this request unanswered, so once it is logged the load is under way
        // and stays so until the next navigation replaces it.
        ASSERT_TRUE(eventually([&] { return requested("/slow.html"); }));
        ASSERT_TRUE(w->navigate(origin_a + "/page.html"));
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& e : loads.events()) {
                    if (e.phase == PageLoadPhase::Finished && e.outcome &&
                        e.outcome->kind == PageLoadOutcome::Kind::Cancelled) {
                        return true;
                    }
                }
                return false;
            },
            15s));
        // Each load's start and end carry one id.
        for (const auto& e : loads.events()) {
            // Goes from ends back to starts: a load may have begun without having ended yet, but
            // an end without a start of the same id is an error.
            if (e.phase != PageLoadPhase::Finished) continue;
            const auto events = loads.events();
            EXPECT_TRUE(std::ranges::any_of(events, [&](const PageLoadEvent& s) {
                return s.phase == PageLoadPhase::Started && s.navigation_id == e.navigation_id;
            })) << e.url;
        }
    });
}

TEST_F(Pages, DownloadsAskTheHandlerAndGoToTheDownloadFolderWhenAllowed) {
    const auto downloads = home / "Downloads";
    std::filesystem::create_directories(downloads);
    // Where the desktop's download folder is, as GLib reads it.
    tovrel::testing::write_file(home / "XDG_CONFIG_HOME" / "user-dirs.dirs",
                                "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    std::mutex mutex;
    std::vector<DownloadEvent> seen;
    // Starts false, so the first download is refused.
    std::atomic<bool> allow{false};
    run(std::move(options), [&](const AppHandle& app) {
        WebviewWindowDescription d;
        d.label = "w";
        d.title = "Downloads";
        d.url = ExternalUrl{origin_a + "/page.html"};
        d.command_bridge = false;
        d.on_download = [&](const WebviewWindow&, const DownloadEvent& e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
            return allow.load();
        };
        auto w = app.create_webview_window(d);
        ASSERT_TRUE(w);
        ASSERT_TRUE(
            eventually([&] { return eval(*w, "document.title") == EvalResult(R"("Page")"); }));

        ASSERT_TRUE(w->navigate(origin_a + "/file.bin"));
        // The first question must have been asked before allow changes, or the refused download
        // could see true.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return seen.size() == 1;
        }));
        allow = true;
        ASSERT_TRUE(w->navigate(origin_a + "/file.bin"));
        // Three events in all: the refused download gives one, Requested, and the allowed one
        // gives two, Requested and Finished.
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard lock(mutex);
                return seen.size() == 3;
            },
            15s));
        // Held to the end of the body, since the checks below read the shared list in place.
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen[0].phase, DownloadPhase::Requested);
        EXPECT_EQ(seen[0].url, origin_a + "/file.bin");
        EXPECT_EQ(seen[2].phase, DownloadPhase::Finished);
        EXPECT_TRUE(seen[2].success);
        ASSERT_TRUE(seen[2].path);
        // Just the folder is compared; the file's name is left to the backend.
        EXPECT_EQ(seen[2].path->parent_path(), downloads);
        EXPECT_EQ(tovrel::testing::read_file(*seen[2].path), "0123456789");
        // The refused one left nothing behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads),
                                std::filesystem::directory_iterator()),
                  1);
    });
}

}  // namespace
}  // namespace tovrel::framework::testing
