// Activation of a downloaded sidecar bundle of 2,000 files, 64 MiB in all, on real files: the
// state is read and rewritten, the manifest checked and every file's size looked up. Target:
// a median of at most 15 ms, since every sidecar start runs it. The state is put back between
// samples, outside the timing, so that every sample counts a first boot. The second figure
// leaves out the flushes to disk of the one state write, to show what they cost; the third
// sets the activation beside the same one with its link checks off (target: at most 1.2x).
//   cmake --preset release && cmake --build --preset release -j4 --target ota_bench
//   taskset -c 4-7 build/release/bench/ota_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "base/json.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace {

namespace fs = std::filesystem;
namespace overlay = tovrel::sidecar_overlay;
using tovrel::json::Value;

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Bundle {
    fs::path dir;
    fs::path root;
    fs::path build_info;
    std::string state_text;
    tovrel::disclosure::HostDisclosure host{"linux", {"linux:event.READY"}, {}};

    Bundle() {
        std::string pattern = (fs::temp_directory_path() / "tovrel-ota-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        root = dir / "relay-data";
        build_info = dir / "resources" / "build-info.json";
        put(build_info, R"({"admission":1,"version":"1.0.0","protocol":1,"migrationIds":[],)"
                        R"("contractMigrationIds":[]})");
        put(dir / "resources" / "host-facts.json", R"({"externals":["node"],"node":"20.0.0"})");
        const fs::path relay = root / "sidecar-ota" / "b-1" / "relay";
        fs::create_directories(relay / "node_modules");
        Value files = Value::array();
        const std::string content(32 * 1024, 'x');  // 2,000 x 32 KiB = 62.5 MiB
        for (int i = 0; i < 2000; ++i) {
            const std::string name =
                i == 0 ? "server-bundle.cjs"
                       : "lib/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".js";
            put(relay / name, content);
            files.push_back({{"path", "/" + name}, {"size", content.size()}});
        }
        Value manifest = Value::parse(R"({"kind":"sidecar-bundle","version":"2.0.0",
            "publish":{"sequence":1},"compat":{"protocol":1,"requires":{"native":
            ["linux:event.READY"]},"provides":{"migrations":[]}}})");
        manifest["files"] = std::move(files);
        put(root / "sidecar-ota" / "b-1" / "manifest.json", manifest.dump());
        state_text = R"({"bad":[],"current":{"publishId":"b-1","channel":"stable"}})";
    }
    ~Bundle() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The machine's files, passed through; the adapters below change one thing each.
class ForwardedFiles : public tovrel::platform::Files {
  public:
    std::expected<std::string, std::error_code> read_all(const fs::path& path) const override {
        return real_.read_all(path);
    }
    std::expected<void, std::error_code> mkdirs(const fs::path& dir) const override {
        return real_.mkdirs(dir);
    }
    std::expected<void, std::error_code> replace_file(const fs::path& target, const fs::path& temp,
                                                      std::string_view bytes) const override {
        return real_.replace_file(target, temp, bytes);
    }
    std::expected<void, std::error_code> append_flush(const fs::path& path,
                                                      std::string_view bytes) const override {
        return real_.append_flush(path, bytes);
    }
    std::expected<tovrel::platform::FileInfo, std::error_code> stat(
        const fs::path& path) const override {
        return real_.stat(path);
    }
    std::expected<std::string, std::error_code> read_capped(const fs::path& path,
                                                            std::uint64_t max) const override {
        return real_.read_capped(path, max);
    }
    std::expected<tovrel::platform::FileInfo, std::error_code> stat_beneath(
        const fs::path& base, std::string_view relative) const override {
        return real_.stat_beneath(base, relative);
    }
    std::vector<std::expected<tovrel::platform::FileInfo, std::error_code>> stat_all_beneath(
        const fs::path& base, std::span<const std::string> relatives) const override {
        return real_.stat_all_beneath(base, relatives);
    }
    std::expected<std::string, std::error_code> read_beneath(const fs::path& base,
                                                             std::string_view relative,
                                                             std::uint64_t max) const override {
        return real_.read_beneath(base, relative, max);
    }
    std::expected<void, std::string> private_dir(const fs::path& dir) const override {
        return real_.private_dir(dir);
    }

  protected:
    tovrel::platform::StandardFiles real_;
};

// A state file replaced without flushing it or its folder to disk: the activation's own work,
// apart from the durability of its one write.
class UnflushedFiles final : public ForwardedFiles {
  public:
    std::expected<void, std::error_code> replace_file(const fs::path& target, const fs::path& temp,
                                                      std::string_view bytes) const override {
        std::ofstream(temp, std::ios::binary) << bytes;
        std::error_code ec;
        fs::rename(temp, target, ec);
        if (ec) return std::unexpected(ec);
        return {};
    }
};

// The same activation with the link checks off: each name below a folder is looked up by its
// whole path, links followed, as a plain stat or open would.
class LinksFollowedFiles final : public ForwardedFiles {
  public:
    std::expected<tovrel::platform::FileInfo, std::error_code> stat_beneath(
        const fs::path& base, std::string_view relative) const override {
        return real_.stat(base / relative);
    }
    std::vector<std::expected<tovrel::platform::FileInfo, std::error_code>> stat_all_beneath(
        const fs::path& base, std::span<const std::string> relatives) const override {
        std::vector<std::expected<tovrel::platform::FileInfo, std::error_code>> out;
        out.reserve(relatives.size());
        for (const auto& relative : relatives) out.push_back(real_.stat(base / relative));
        return out;
    }
    std::expected<std::string, std::error_code> read_beneath(const fs::path& base,
                                                             std::string_view relative,
                                                             std::uint64_t max) const override {
        return real_.read_capped(base / relative, max);
    }
};

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

// One activation from a first boot; its wall time in seconds.
double activate_once(benchmark::State& state, const Bundle& bundle,
                     const tovrel::platform::Files& files) {
    put(overlay::ota_state_path(bundle.root), bundle.state_text);
    const auto began = std::chrono::steady_clock::now();
    auto activated = overlay::activate_sidecar_bundle_in(
        files, bundle.root, bundle.build_info, bundle.host, std::chrono::system_clock::now());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!activated) {
        state.SkipWithError(activated.error().c_str());
        return -1;
    }
    benchmark::DoNotOptimize(activated);
    return took.count();
}

void activate_samples(benchmark::State& state, const tovrel::platform::Files& files) {
    Bundle bundle;
    std::vector<double> samples;
    for (auto _ : state) {
        const double took = activate_once(state, bundle, files);
        if (took < 0) return;
        state.SetIterationTime(took);
        samples.push_back(took);
    }
    state.counters["median_ms"] = median(samples) * 1e3;
}

void BM_Activate(benchmark::State& state) {
    activate_samples(state, tovrel::platform::StandardFiles());
}
BENCHMARK(BM_Activate)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ActivateWithoutFlush(benchmark::State& state) {
    activate_samples(state, UnflushedFiles());
}
BENCHMARK(BM_ActivateWithoutFlush)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The cost of refusing links, as a ratio within one run: each iteration activates the bundle
// once with the link checks and once without, in turn, so that both see the same machine.
// Target: "ratio" at most 1.2. The timing shown is that of the checked activation.
void BM_ActivateAgainstLinksFollowed(benchmark::State& state) {
    Bundle bundle;
    const tovrel::platform::StandardFiles checked;
    const LinksFollowedFiles followed;
    std::vector<double> checked_samples;
    std::vector<double> followed_samples;
    for (auto _ : state) {
        const double with_checks = activate_once(state, bundle, checked);
        const double without = activate_once(state, bundle, followed);
        if (with_checks < 0 || without < 0) return;
        state.SetIterationTime(with_checks);
        checked_samples.push_back(with_checks);
        followed_samples.push_back(without);
    }
    const double checked_median = median(checked_samples);
    const double followed_median = median(followed_samples);
    state.counters["median_ms"] = checked_median * 1e3;
    state.counters["links_followed_ms"] = followed_median * 1e3;
    state.counters["ratio"] = checked_median / followed_median;
}
BENCHMARK(BM_ActivateAgainstLinksFollowed)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
