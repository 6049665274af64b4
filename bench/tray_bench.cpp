// One tray menu rebuild, from the status copy to the menu attached on the simulated tray, with
// 50 browsers connected and the host's facts read from the simulated ports; and the tail of a
// full 50,000,000-byte log that Copy Debug Log falls back to.
//   cmake --preset release && cmake --build --preset release -j3 --target tray_bench
//   build/release/bench/tray_bench --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true
// Target: median at most 1 ms for each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "framework/framework.hpp"
#include "framework/sim/sim_backend.hpp"
#include "platform/sim/sim_net_info.hpp"
#include "platform/sim/sim_sleep_hold.hpp"
#include "platform/sim/sim_theme.hpp"
#include "power/power.hpp"
#include "relay_session/relay_session.hpp"
#include "tray/tray.hpp"

namespace {

using namespace tovrel;

void BM_RebuildWith50Browsers(benchmark::State& bench) {
    const auto data_root =
        std::filesystem::temp_directory_path() / ("tray-bench-" + std::to_string(::getpid()));
    const platform::StandardFiles files;
    auto home_hub = std::make_shared<power::HomeHubPower>(power::PowerEnvironment{
        &files, data_root, std::make_shared<platform::sim::SimSleepHold>()});
    home_hub->save_home_hub_settings({true, true, true});

    auto backend = std::make_unique<framework::sim::SimBackend>();
    auto* sim = backend.get();
    framework::Builder builder(std::move(backend));
    builder.plugin(framework::plugins::launch_at_login({}));
    auto app = std::move(builder).build({});
    if (!app) {
        bench.SkipWithError(app.error().c_str());
        return;
    }
    const auto handle = app->handle();
    auto net = std::make_shared<platform::sim::SimNetInfo>();
    net->set({2}, {{1, "lo", {{127, 0, 0, 1}}, platform::HardwareAddress{}},
                   {2, "eth0", {{192, 168, 1, 20}}, platform::HardwareAddress{1, 2, 3, 4, 5, 6}}});
    runtime::SystemClock clock;
    runtime::TaskPool pool;
    tray::TrayPorts ports{std::make_shared<platform::sim::SimTheme>(), net, &clock};
    ports.home_hub = home_hub;
    ports.pool = &pool;
    auto session = std::make_shared<relay_session::RelaySessionRecord>(3847);
    (void)session->apply(ipc::event::Ready{3847, 3848, std::nullopt, std::nullopt});
    tray::Tray tray(std::move(ports), session, {});
    (void)tray.update_status([](tray::TrayStatus& s) {
        s.sync.extension_build = "1.2.3";
        s.sync.last_sync_timestamp = 1;
        s.sync.threads_count = 12;
        s.storage_total_bytes = 123'456'789;
        for (int i = 0; i < 50; ++i) {
            s.browsers.push_back({"browser-" + std::to_string(i), "chrome",
                                  "Browser number " + std::to_string(i), i == 0,
                                  static_cast<std::uint32_t>(i % 7)});
        }
        return true;
    });
    tray.create(handle);
    for (auto _ : bench) {
        tray.rebuild_menu(handle);
    }
    benchmark::DoNotOptimize(sim->sim_tray().menus_attached());
    // The tray's handler holds the application, whose backend holds the handler: the loop that
    // would release it never ran here.
    sim->release_handlers();
    std::filesystem::remove_all(data_root);
}
BENCHMARK(BM_RebuildWith50Browsers)->Unit(benchmark::kMicrosecond);

// The last 200 lines of a log at its size limit, lines of 120 bytes, opened once as the
// fallback opens it; each round reads the tail afresh from the file.
void BM_TailLinesOf50MBLog(benchmark::State& bench) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tray-bench-" + std::to_string(::getpid()) + ".log");
    {
        std::string line(119, 'x');
        line += '\n';
        std::string chunk;
        for (int i = 0; i < 10'000; ++i) chunk += line;
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t written = 0; written < 50'000'000; written += chunk.size()) {
            out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(
                                        chunk.size(), 50'000'000 - written)));
        }
    }
    const platform::StandardReadFiles files;
    auto file = files.open(path);
    if (!file || *(*file)->length() != 50'000'000) {
        bench.SkipWithError("the log could not be written");
        std::filesystem::remove(path);
        return;
    }
    for (auto _ : bench) {
        auto tail = tray::tail_lines(**file);
        if (!tail) bench.SkipWithError(tail.error().message().c_str());
        benchmark::DoNotOptimize(tail);
    }
    file->reset();
    std::filesystem::remove(path);
}
BENCHMARK(BM_TailLinesOf50MBLog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
