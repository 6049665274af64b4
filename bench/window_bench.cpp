// The side panel's state file as a window resize uses it: every Resized event loads the file,
// changes the width and saves it atomically (temporary file, flush to disk, rename). A window
// manager sends dozens of these a second while the user drags an edge.
//   cmake --preset release && cmake --build --preset release -j3 --target window_bench
//   build/release/bench/window_bench
// Target: median <= 2 ms per event on the disk the program's folder is on (the folder under the
// current directory that the bench creates and removes). BM_ResizedEventCoalesced is what the
// window's event handler costs its thread now that the file is written once the panel is still
// (goal: <= 1 ms per event).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/runtime.hpp"
#include "window/internal.hpp"

namespace window = tovrel::window;

namespace {

class StateFolder {
  public:
    explicit StateFolder(bool writer_lane = false)
        : path_(std::filesystem::current_path() / ("window-bench-" + std::to_string(::getpid()))),
          file_(path_, clock_, lane(writer_lane)) {
        file_.save(window::SidepanelState{});
    }
    ~StateFolder() {
        // A writer still waiting for its quiet time sleeps on the clock kept here.
        (void)pool_.shutdown(clock_.now() + std::chrono::seconds(10));
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const window::SidepanelStateFile& file() const { return file_; }

  private:
    std::function<void(std::function<void()>)> lane(bool writer_lane) {
        if (!writer_lane) return {};
        return [this](std::function<void()> task) { pool_.spawn_blocking(std::move(task)); };
    }

    tovrel::runtime::SystemClock clock_;
    tovrel::runtime::TaskPool pool_;
    std::filesystem::path path_;
    window::SidepanelStateFile file_;
};

// One Resized event after another, each widening the docked panel by a pixel through `update`.
template <class Update>
void resized_events(benchmark::State& state, Update update) {
    double width = 320;
    for (auto _ : state) {
        width = width >= 3000 ? 320 : width + 1;
        auto saved = update([width](window::SidepanelState& s) { s.docked_width = width; });
        benchmark::DoNotOptimize(saved);
    }
}

void BM_ResizedEventSave(benchmark::State& state) {
    StateFolder folder;
    resized_events(state, [&](const auto& change) { return folder.file().update(change); });
}

void BM_ResizedEventCoalesced(benchmark::State& state) {
    StateFolder folder(true);
    resized_events(state, [&](const auto& change) { return folder.file().update_later(change); });
    folder.file().flush();
}

BENCHMARK(BM_ResizedEventSave)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ResizedEventCoalesced)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_LoadOnly(benchmark::State& state) {
    StateFolder folder;
    for (auto _ : state) {
        auto loaded = folder.file().load();
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
