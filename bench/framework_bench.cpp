// The GTK backend's costs on a private Xvfb display under openbox:
//   - start-up: process start to the boot page's first painted frame, as the program itself
//     reports it ("First page painted", elapsed_ms); target 1.5 s;
//   - idle memory 10 s after the relay's page has loaded and made its calls: the program's RSS,
//     and the PSS of the program with its WebKit processes; ceiling 350 MiB;
//   - `eval` round trip (from another thread to the callback) and a page -> host -> page
//     command call timed inside the page; target 10 ms each.
// Every figure is the median of 5 runs. Run from the release preset:
//   cmake --preset release
//   cmake --build --preset release --target tovrel-desktop framework_bench
//   dbus-run-session build/release/bench/framework_bench

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "support/brotli_compress.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;

constexpr int kRuns = 5;

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string list(const std::vector<double>& values) {
    std::string out;
    for (double v : values) out += fmt::format("{}{:.1f}", out.empty() ? "" : " ", v);
    return out;
}

// ---- the whole program ---------------------------------------------------------------------

long kib_field(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

// The program and every WebKit process below it (the sidecar and its relay are not counted).
long pss_with_webkit_kib(pid_t program) {
    long total = kib_field(fmt::format("/proc/{}/smaps_rollup", program), "Pss:");
    std::vector<pid_t> queue = children_of(program);
    while (!queue.empty()) {
        const pid_t pid = queue.back();
        queue.pop_back();
        const std::string comm = read_file(fmt::format("/proc/{}/comm", pid));
        if (comm.starts_with("WebKit")) {
            total += kib_field(fmt::format("/proc/{}/smaps_rollup", pid), "Pss:");
        }
        for (pid_t c : children_of(pid)) queue.push_back(c);
    }
    return total;
}

struct StartRun {
    double first_paint_ms = -1;
    double rss_mib = -1;
    double pss_mib = -1;
};

// The relay the program starts holds its READY back until the bench says go, so that the first
// painted page is the boot page and not the relay's page that replaces it; then it is the
// development relay.
constexpr std::string_view kHeldRelay = R"JS('use strict';
const fs = require('node:fs');
const path = require('node:path');
const timer = setInterval(() => {
  if (!fs.existsSync(process.env.BENCH_RELAY_GO)) return;
  clearInterval(timer);
  require(path.join(__dirname, 'dev-relay.cjs'));
}, 10);
)JS";

StartRun start_program(const testing::XvfbDisplay& display) {
    testing::TempDir tmp;
    for (const char* dir : {"run", "cfg", "data", "cache", "home", "app/relay"}) {
        std::filesystem::create_directories(tmp / dir);
    }
    std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
    // The program looks for its relay beside itself first.
    const std::filesystem::path built(TOVREL_DESKTOP_EXE);
    const auto exe = tmp / "app" / "tovrel-desktop";
    std::filesystem::copy_file(built, exe);
    std::filesystem::copy_file(built.parent_path() / "dist/relay/server-bundle.cjs",
                               tmp / "app/relay/dev-relay.cjs");
    std::filesystem::copy_file(built.parent_path() / "dist/sidepanel.html",
                               tmp / "app/sidepanel.html");
    testing::write_file(tmp / "app/relay/server-bundle.cjs", std::string(kHeldRelay));
    const auto go = tmp / "relay-go";
    const std::map<std::string, std::string> env{{"DISPLAY", display.name()},
                                                 {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                                                 {"XDG_CONFIG_HOME", (tmp / "cfg").string()},
                                                 {"XDG_DATA_HOME", (tmp / "data").string()},
                                                 {"XDG_CACHE_HOME", (tmp / "cache").string()},
                                                 {"HOME", (tmp / "home").string()},
                                                 {"NO_AT_BRIDGE", "1"},
                                                 {"TOVREL_DEV_RELAY_PORT", "0"},
                                                 {"BENCH_RELAY_GO", go.string()}};
    const pid_t pid = testing::spawn_child(exe.string(), {{}, env, tmp.path()});
    const auto log = [&] { return read_file(tmp / "cfg" / "tovrel" / "desktop.log"); };
    StartRun run;
    std::smatch m;
    const std::regex painted("First page painted elapsed_ms=(\\d+)");
    if (eventually(
            [&] {
                const std::string text = log();
                if (!std::regex_search(text, m, painted)) return false;
                run.first_paint_ms = std::stod(m[1].str());
                return true;
            },
            60s) &&
        (testing::write_file(go, ""),
         eventually([&] { return log().find("client log: ") != std::string::npos; }, 60s))) {
        std::this_thread::sleep_for(10s);  // the idle state on the relay's page is measured
        run.rss_mib = kib_field(fmt::format("/proc/{}/status", pid), "VmRSS:") / 1024.0;
        run.pss_mib = pss_with_webkit_kib(pid) / 1024.0;
    } else {
        std::fprintf(stderr, "no first paint; the log says:\n%s\n", log().c_str());
    }
    ::kill(pid, SIGINT);
    testing::wait_child(pid);
    return run;
}

// ---- one application in this process -------------------------------------------------------

struct InProcess {
    std::vector<double> eval_ms;
    std::vector<double> call_ms;
};

framework::EvalResult eval_wait(const framework::WebviewWindow& w, const std::string& script) {
    auto promise = std::make_shared<std::promise<framework::EvalResult>>();
    auto future = promise->get_future();
    if (auto queued = w.eval_with_callback(
            script, [promise](framework::EvalResult r) { promise->set_value(std::move(r)); });
        !queued) {
        return std::unexpected(queued.error());
    }
    if (future.wait_for(10s) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
}

InProcess measure_in_process() {
    InProcess out;
    framework::gtk::GtkOptions options;
    options.identifier = "bench.tovrel.framework";
    options.product_name = "Tovrel Bench";
    options.executable = "/usr/bin/true";
    auto backend = framework::gtk::open_gtk_backend(options);
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return out;
    }
    struct AllowAll : framework::AccessCheck {
        bool allows(std::string_view, const framework::CommandCaller&) const override {
            return true;
        }
    };
    framework::Builder builder(std::move(*backend));
    builder.invoke_handler([](framework::Invoke& call) {
        if (call.command != "ping") return false;
        call.resolver.resolve(call.args);
        return true;
    });
    framework::Context context;
    context.access_check = std::make_shared<AllowAll>();
    const std::string page = testing::brotli_compress("<!doctype html><title>Bench</title>");
    context.assets["/index.html"] = page;
    context.config.global_api = true;
    const auto scripts = config::global_api_scripts();
    context.global_api_scripts.assign(scripts.begin(), scripts.end());
    auto app = std::move(builder).build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return out;
    }
    const framework::AppHandle handle = app->handle();
    std::thread driver([&] {
        framework::WebviewWindowDescription d;
        d.label = "sidepanel";
        d.title = "Bench";
        d.url = framework::AppPage{"index.html"};
        auto w = handle.create_webview_window(d);
        if (w && eventually([&] {
                return eval_wait(*w, "document.readyState") ==
                       framework::EvalResult("\"complete\"");
            })) {
            for (int run = 0; run < kRuns; ++run) {
                std::vector<double> round_trips;
                for (int i = 0; i < 100; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    (void)eval_wait(*w, "1 + 1");
                    round_trips.push_back(std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
                }
                out.eval_ms.push_back(median(round_trips));
                // 100 calls in a row, each timed by the page itself; the median comes back.
                (void)eval_wait(*w,
                                "window.__median = null; (async () => {"
                                " const t = [];"
                                " for (let i = 0; i < 100; i++) {"
                                "  const s = performance.now();"
                                "  await window.__TOVREL__.core.invoke('ping', { i });"
                                "  t.push(performance.now() - s); }"
                                " t.sort((a, b) => a - b); window.__median = t[50]; })(); true");
                double call = -1;
                eventually(
                    [&] {
                        auto v = eval_wait(*w, "window.__median");
                        if (!v || *v == "null") return false;
                        call = std::stod(*v);
                        return true;
                    },
                    30s);
                out.call_ms.push_back(call);
            }
        } else {
            std::fprintf(stderr, "the bench page did not load\n");
        }
        handle.exit(0);
    });
    app->run_return({});
    driver.join();
    return out;
}

}  // namespace

int main() {
    testing::XvfbDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no display: %s\n", display.error().c_str());
        return 1;
    }
    display.export_display();
    ::setenv("NO_AT_BRIDGE", "1", 1);

    std::vector<double> paint, rss, pss;
    for (int run = 0; run < kRuns; ++run) {
        const StartRun r = start_program(display);
        paint.push_back(r.first_paint_ms);
        rss.push_back(r.rss_mib);
        pss.push_back(r.pss_mib);
    }
    const InProcess in = measure_in_process();

    std::printf("first_paint_ms      median %.1f  (target <= 1500)  runs: %s\n", median(paint),
                list(paint).c_str());
    std::printf("idle_rss_mib        median %.1f  runs: %s\n", median(rss), list(rss).c_str());
    std::printf("idle_pss_webkit_mib median %.1f  (ceiling 350)  runs: %s\n", median(pss),
                list(pss).c_str());
    std::printf("eval_round_trip_ms  median %.2f  (target <= 10)  runs: %s\n", median(in.eval_ms),
                list(in.eval_ms).c_str());
    std::printf("page_host_page_ms   median %.2f  (target <= 10)  runs: %s\n", median(in.call_ms),
                list(in.call_ms).c_str());
    return 0;
}
