// The GTK backend's costs on a private Xvfb display under openbox:
//   - start-up: process start to the boot page's first painted frame, as the program itself
//     reports it ("First page painted", elapsed_ms); target 1.5 s; and its ratio to a bare
//     GTK + WebKitGTK program on the same page (bench/bare_webview.cpp), the two started in
//     turn; goal 1.1;
//   - the boot page at rest (10 s after its first paint): the PSS of the program with its WebKit
//     processes against the bare program's (goal: ratio 1.1), and the CPU both spend over 10 s
//     (goal: under 2 % of one core);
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
#include <sstream>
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

std::string list(const std::vector<double>& values, int decimals = 1) {
    std::string out;
    for (double v : values) out += fmt::format("{}{:.{}f}", out.empty() ? "" : " ", v, decimals);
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

// User and system CPU ticks of a process, from its stat line.
long long cpu_ticks(pid_t pid) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

// The CPU the program and its WebKit processes spend over `span`, in percent of one core.
double cpu_percent_over(pid_t program, std::chrono::seconds span) {
    const auto total = [&] {
        long long ticks = cpu_ticks(program);
        std::vector<pid_t> queue = children_of(program);
        while (!queue.empty()) {
            const pid_t pid = queue.back();
            queue.pop_back();
            if (read_file(fmt::format("/proc/{}/comm", pid)).starts_with("WebKit")) {
                ticks += cpu_ticks(pid);
            }
            for (pid_t c : children_of(pid)) queue.push_back(c);
        }
        return ticks;
    };
    const long long before = total();
    std::this_thread::sleep_for(span);
    const double seconds = double(total() - before) / double(::sysconf(_SC_CLK_TCK));
    return 100.0 * seconds / double(span.count());
}

// What a start shows while the boot page is up: its first paint, then, once the page has had
// 10 s to settle, its memory and 10 s of its CPU.
struct BootPage {
    double first_paint_ms = -1;
    double pss_mib = -1;
    double cpu_percent = -1;
};

void measure_idle_boot_page(pid_t pid, BootPage& boot) {
    std::this_thread::sleep_for(10s);
    boot.pss_mib = pss_with_webkit_kib(pid) / 1024.0;
    boot.cpu_percent = cpu_percent_over(pid, 10s);
}

struct StartRun {
    BootPage boot;
    double rss_mib = -1;
    double pss_mib = -1;
};

// The bare GTK + WebKitGTK program on the same boot page.
BootPage start_bare(const testing::XvfbDisplay& display) {
    testing::TempDir tmp;
    const auto out = tmp / "out";
    const std::string command =
        fmt::format("exec '{}' '{}' > '{}'", BARE_WEBVIEW_EXE, BOOT_PAGE_HTML, out.string());
    const std::map<std::string, std::string> env{{"DISPLAY", display.name()},
                                                 {"XDG_CACHE_HOME", (tmp / "cache").string()},
                                                 {"XDG_DATA_HOME", (tmp / "data").string()},
                                                 {"NO_AT_BRIDGE", "1"}};
    const pid_t pid = testing::spawn_child("/bin/sh", {{"-c", command}, env, tmp.path()});
    BootPage boot;
    std::smatch m;
    const std::regex painted("First page painted elapsed_ms=(\\d+)");
    if (eventually(
            [&] {
                const std::string text = read_file(out);
                if (!std::regex_search(text, m, painted)) return false;
                boot.first_paint_ms = std::stod(m[1].str());
                return true;
            },
            60s)) {
        measure_idle_boot_page(pid, boot);
    } else {
        std::fprintf(stderr, "the bare program painted nothing\n");
    }
    ::kill(pid, SIGTERM);
    testing::wait_child(pid);
    return boot;
}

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
    // As installed: with its guardian beside it, the program does not start a second copy of
    // itself to guard the sidecar's group.
    std::filesystem::copy_file(built.parent_path() / "tovrel-guardian",
                               tmp / "app/tovrel-guardian");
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
                run.boot.first_paint_ms = std::stod(m[1].str());
                return true;
            },
            60s) &&
        (measure_idle_boot_page(pid, run.boot), testing::write_file(go, ""),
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

    // The program and the bare program take turns, so that both meet the same machine load.
    std::vector<double> paint, rss, pss, boot_pss, boot_cpu;
    std::vector<double> bare_paint, bare_pss, bare_cpu, paint_ratio, pss_ratio;
    for (int run = 0; run < kRuns; ++run) {
        const StartRun r = start_program(display);
        const BootPage bare = start_bare(display);
        paint.push_back(r.boot.first_paint_ms);
        boot_pss.push_back(r.boot.pss_mib);
        boot_cpu.push_back(r.boot.cpu_percent);
        rss.push_back(r.rss_mib);
        pss.push_back(r.pss_mib);
        bare_paint.push_back(bare.first_paint_ms);
        bare_pss.push_back(bare.pss_mib);
        bare_cpu.push_back(bare.cpu_percent);
        paint_ratio.push_back(r.boot.first_paint_ms / bare.first_paint_ms);
        pss_ratio.push_back(r.boot.pss_mib / bare.pss_mib);
    }
    const InProcess in = measure_in_process();

    std::printf("first_paint_ms      median %.1f  (target <= 1500)  runs: %s\n", median(paint),
                list(paint).c_str());
    std::printf("bare_first_paint_ms median %.1f  runs: %s\n", median(bare_paint),
                list(bare_paint).c_str());
    std::printf("first_paint_ratio   median %.2f  (goal <= 1.1)  runs: %s\n", median(paint_ratio),
                list(paint_ratio, 2).c_str());
    std::printf("boot_pss_mib        median %.1f  bare %.1f  runs: %s / %s\n", median(boot_pss),
                median(bare_pss), list(boot_pss).c_str(), list(bare_pss).c_str());
    std::printf("boot_pss_ratio      median %.2f  (goal <= 1.1)  runs: %s\n", median(pss_ratio),
                list(pss_ratio, 2).c_str());
    std::printf("boot_idle_cpu_pct   median %.1f  bare %.1f  (goal < 2)  runs: %s / %s\n",
                median(boot_cpu), median(bare_cpu), list(boot_cpu).c_str(), list(bare_cpu).c_str());
    std::printf("idle_rss_mib        median %.1f  runs: %s\n", median(rss), list(rss).c_str());
    std::printf("idle_pss_webkit_mib median %.1f  (ceiling 350)  runs: %s\n", median(pss),
                list(pss).c_str());
    std::printf("eval_round_trip_ms  median %.2f  (target <= 10)  runs: %s\n", median(in.eval_ms),
                list(in.eval_ms).c_str());
    std::printf("page_host_page_ms   median %.2f  (target <= 10)  runs: %s\n", median(in.call_ms),
                list(in.call_ms).c_str());
    return 0;
}
