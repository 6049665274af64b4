// Screenshots travel as Base64 of a PNG of about 2 MiB, and archives are hashed at every start.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "base/crypto.hpp"

namespace {

// The fixed seed gives the same bytes in every run, so timings from different runs compare like
// with like.
std::string random_bytes(std::size_t n) {
    std::mt19937 rng(1);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

const std::string& screenshot() {
    // Filled on the first call and then shared by reference: 2 << 20 is 2,097,152 bytes.
    static const std::string data = random_bytes(std::size_t{2} << 20);
    return data;
}

void Base64Encode2MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tovrel::crypto::base64_encode(screenshot()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(screenshot().size()));
}
BENCHMARK(Base64Encode2MiB)->Unit(benchmark::kMillisecond);

// OpenSSL's encoder on the same buffer, as the yardstick for the loop above.
void Base64EncodeOpenSsl2MiB(benchmark::State& state) {
    const std::string& data = screenshot();
    for (auto _ : state) {
        // Four characters for each started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock appends: 2,097,152 bytes make 699,051 groups, so 2,796,205 characters.
        // Being inside the loop, the allocation and zero fill are timed too.
        std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(Base64EncodeOpenSsl2MiB)->Unit(benchmark::kMillisecond);

void Base64Decode2MiB(benchmark::State& state) {
    // Encoded before the loop, so that only decoding is timed.
    const std::string text = tovrel::crypto::base64_encode(screenshot());
    for (auto _ : state) benchmark::DoNotOptimize(tovrel::crypto::base64_decode(text));
    // Counts the Base64 text read, about a third more than the bytes it decodes to, whereas the
    // encoders count raw input.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(Base64Decode2MiB)->Unit(benchmark::kMillisecond);

void Sha256Throughput(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tovrel::crypto::sha256(screenshot()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(screenshot().size()));
}
BENCHMARK(Sha256Throughput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
