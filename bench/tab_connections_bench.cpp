// What a tab's page load pays for having every connection judged by the backend's proxy: a page
// of 50 images from a loopback server (not a relay port), loaded in a tab webview with the
// connection guard and in the same kind of webview without it. Each round asks for fresh
// addresses, so nothing comes from the cache. Runs on a private Xvfb display.
//   cmake --preset release && cmake --build --preset release -j3 --target tab_connections_bench
//   build/release/bench/tab_connections_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <signal.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "browser/browser.hpp"
#include "gtk_bench_app.hpp"
#include "support/child_process.hpp"

namespace {

using namespace tovrel;

constexpr std::string_view kServer = R"JS(
const http = require('node:http');
const fs = require('node:fs');
const gif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/page.html') {
    const round = url.searchParams.get('r');
    let body = '<!doctype html><title>p</title>';
    for (let i = 0; i < 50; i++) body += `<img src="/i.gif?r=${round}&i=${i}">`;
    res.writeHead(200, { 'content-type': 'text/html' });
    return res.end(body);
  }
  res.writeHead(200, { 'content-type': 'image/gif', 'cache-control': 'no-store' });
  res.end(gif);
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(process.argv[2], String(server.address().port)));
)JS";

std::optional<framework::AppHandle> g_app;
int g_port = 0;
std::mutex g_mutex;
std::condition_variable g_changed;
std::uint64_t g_finished = 0;
std::uint64_t g_round = 0;

void load_rounds(benchmark::State& state, const std::string& label) {
    auto window = g_app->get_webview_window(label);
    for (auto _ : state) {
        std::uint64_t target = 0;
        {
            std::lock_guard lock(g_mutex);
            target = g_finished + 1;
        }
        (void)window->navigate(
            fmt::format("http://127.0.0.1:{}/page.html?r={}", g_port, ++g_round));
        std::unique_lock lock(g_mutex);
        if (!g_changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return g_finished >= target; })) {
            state.SkipWithError("the page did not load");
            break;
        }
    }
}

void BM_PageOf50Images_Guarded(benchmark::State& state) {
    load_rounds(state, "guarded");
}
void BM_PageOf50Images_Unguarded(benchmark::State& state) {
    load_rounds(state, "plain");
}
BENCHMARK(BM_PageOf50Images_Unguarded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageOf50Images_Guarded)->Unit(benchmark::kMillisecond)->UseRealTime();

framework::WebviewWindowDescription description(const std::string& label) {
    framework::WebviewWindowDescription d;
    d.label = label;
    d.title = label;
    d.visible = false;
    d.url = framework::ExternalUrl{"about:blank"};
    d.on_page_load = [](const framework::WebviewWindow&, const framework::PageLoadEvent& e) {
        if (e.phase != framework::PageLoadPhase::Finished || e.url == "about:blank") return;
        std::lock_guard lock(g_mutex);
        ++g_finished;
        g_changed.notify_all();
    };
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovrel::testing::XvfbDisplay display;
    tovrel::testing::TempDir home;
    auto app = tovrel::bench::open_gtk_bench_app(display, home, "bench.tovrel.connections");
    if (!app) return 1;
    tovrel::testing::write_file(home / "server.js", std::string(kServer));
    const pid_t server = tovrel::testing::spawn_child(
        "/usr/bin/node", {{(home / "server.js").string(), (home / "port").string()}, {}, {}});
    for (int i = 0; i < 200 && g_port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::istringstream(tovrel::testing::read_file(home / "port")) >> g_port;
    }
    if (g_port == 0) return 1;
    g_app = app->handle();
    int code = 0;
    std::thread driver([&] {
        // The same tab settings both ways, but for the guard; the relay port is one nothing
        // here listens on.
        auto guarded = browser::configure_tab_webview(
            *g_app, description("guarded"), home / "tabs",
            [] {
                browser::TabUrlPolicy policy;
                policy.relay_ports = {1};
                return std::optional<browser::TabUrlPolicy>(policy);
            },
            false);
        auto plain_description = description("plain");
        plain_description.data_directory = home / "plain";
        plain_description.command_bridge = false;
        plain_description.app_pages = false;
        plain_description.web_process_sandbox = true;
        auto plain = g_app->create_webview_window(std::move(plain_description));
        if (!guarded || !plain) {
            std::fprintf(stderr, "no webview\n");
            code = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        g_app->exit(0);
    });
    app->run_return({});
    driver.join();
    ::kill(server, SIGKILL);
    tovrel::testing::wait_child(server);
    benchmark::Shutdown();
    return code;
}
