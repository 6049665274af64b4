// The strict reader on sidecar-like lines, and the compact writer on a large string member.
//   cmake --preset release && cmake --build --preset release -j3 --target json_bench
//   build/release/bench/json_bench
// Targets on one core: 500,000 small lines a second; a 2 MiB string member read in < 10 ms.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace json = tovrel::json;

namespace {

// Three objects and one array, so that BM_PullSmallLines goes through both of its branches on
// every pass.
constexpr std::array<std::string_view, 4> kSmallLines = {
    R"({"type":"STATUS","status":"running","detail":"relay up","port":3847})",
    R"({"type":"BROWSER_NAVIGATE","requestId":"r-1042","tabId":"t-7","url":"https://a.b/c"})",
    R"({"type":"READY","port":3847,"httpsPort":3848,"dataDir":null,"relaySessionSecret":"k"})",
    R"(["VOICE_TRANSCRIPTION","open the settings page please",0.93])",
};

constexpr json::ReadOptions kSidecar{.max_depth = 127, .duplicates = json::Duplicates::LastWins};

std::string large_line() {
    std::string image(2 * 1024 * 1024, 'Q');
    // Since 61 leaves 1 when divided by 6, successive picks walk through all six characters: index
    // 0 gives '+', 61 gives '/', 122 gives '=' and 183 gives 'A'. None of them is a quote,
    // backslash or control character, so the string holds no escapes.
    for (std::size_t i = 0; i < image.size(); i += 61) image[i] = "+/=A9z"[i % 6];
    return R"({"type":"COMPUTER_USE_RESULT","requestId":"r1","base64Image":")" + image +
           R"(","width":1920,"height":1080})";
}

void BM_ParseSmallLines(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (std::string_view line : kSmallLines) {
            auto value = json::parse(line, kSidecar);
            benchmark::DoNotOptimize(value);
            // Summed line by line because the lengths differ; the item count needs no such sum, as
            // each iteration parses the whole array.
            bytes += line.size();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallLines.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseSmallLines);

// What a decoder does: the outermost object member by member, in written order.
void BM_PullSmallLines(benchmark::State& state) {
    // Declared outside the loop so that clear() keeps the capacity, and later lines reuse the
    // storage instead of growing the vector again.
    std::vector<json::Member> members;
    for (auto _ : state) {
        for (std::string_view line : kSmallLines) {
            members.clear();
            json::Reader reader(line, kSidecar);
            if (reader.peek() == json::Kind::Object) {
                (void)reader.begin_object();
                // The result has two layers: the while ends when the outer one holds nothing, the
                // break when the inner one does, and **name is the name itself.
                while (auto name = reader.next_member()) {
                    if (!*name) break;
                    auto value = reader.read_value();
                    if (!value) break;
                    members.push_back({std::move(**name), std::move(*value)});
                }
            } else {
                (void)reader.begin_array();
                // value_or(false) folds a failed read into the end of the array, so either one
                // stops the loop.
                while (reader.next_element().value_or(false)) {
                    members.push_back({std::string(), reader.read_value().value()});
                }
            }
            benchmark::DoNotOptimize(reader.finish());
            benchmark::DoNotOptimize(members.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallLines.size()));
}
BENCHMARK(BM_PullSmallLines);

void BM_ParseLargeString(benchmark::State& state) {
    const std::string line = large_line();
    for (auto _ : state) {
        auto value = json::parse(line, kSidecar);
        if (!value) state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseLargeString)->Unit(benchmark::kMillisecond);

void BM_WriteLargeString(benchmark::State& state) {
    const json::Value value = json::parse(large_line()).value();
    // A reference into value, which must therefore outlive the loop; the image is not copied here.
    const std::string& image = value.at("base64Image").get_ref<const std::string&>();
    for (auto _ : state) {
        // The text around the image comes to 91 bytes, so 128 extra covers the whole output while
        // no image character is escaped.
        json::Writer writer({}, image.size() + 128);
        writer.begin_object()
            .key("type")
            .string("COMPUTER_USE_RESULT")
            .key("requestId")
            .string("r1")
            .key("base64Image")
            .string(image)
            .key("width")
            .number(1920u)
            .key("height")
            .number(1080u)
            .end_object();
        // finish() is called on an rvalue and uses the writer up, which is why each iteration
        // builds a new one inside the timing.
        auto text = std::move(writer).finish();
        benchmark::DoNotOptimize(text);
    }
    // Counts the image alone, whereas BM_ParseLargeString counts its whole line.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_WriteLargeString)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
