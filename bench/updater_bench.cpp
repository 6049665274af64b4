// Update packages are verified whole in memory and downloaded in one piece with progress:
// verifying 100 MiB (prehashed signature) should take at most 200 ms at the median, and a
// download of 100 MiB from the loopback interface should run at 300 MB/s or more.
//   build/release/bench/updater_bench --benchmark_repetitions=9
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "framework/updater.hpp"
#include "updater/live/live_updater.hpp"
#include "updater/updater.hpp"

namespace {

using namespace tovrel;

// 100 × 2^20 = 104,857,600 bytes. It is a multiple of 8, which the word-by-word fill in
// `package()` relies on to reach the last byte.
constexpr std::size_t kPackageBytes = std::size_t{100} << 20;

// Built on the first call and kept until the program ends, so the served file and the signature
// are made from the same bytes and the reference stays valid.
const std::string& package() {
    static const std::string data = [] {
        // The fixed seed gives the same bytes in every run, so runs are comparable and the content
        // is not one repeated byte.
        std::mt19937_64 rng(7);
        std::string out(kPackageBytes, '\0');
        for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
            const auto word = rng();
            std::memcpy(out.data() + i, &word, 8);
        }
        return out;
    }();
    return data;
}

// The length is passed explicitly because keys and signatures may contain zero bytes, at which a
// plain C-string conversion would stop.
std::string raw(const unsigned char* bytes, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

// A key pair and a prehashed signature of the package, in the forms the updater reads.
struct Signed {
    // The whole key file, comment line included, base64-encoded once more on top of the encoding
    // inside it.
    std::string pubkey_base64;
    // The whole four-line signature file, wrapped in base64 in the same way.
    std::string signature_base64;
};

// Makes the key pair once per process. `verifier()` takes the public half and the verify benchmark
// takes the signature, so both must come from this one object; a second key pair would not match.
const Signed& signed_package() {
    static const Signed made = [] {
        if (sodium_init() < 0) std::abort();
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        // The key id field of this format is exactly 8 bytes, and the same id goes into the key
        // and the signature, which is how the two are paired.
        const std::string id = "benchkey";
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // An unkeyed 64-byte BLAKE2b hash of the package. The signature below covers this hash and
        // not the package itself, so a verifier has to hash all 100 MiB first.
        crypto_generichash(hash, sizeof hash,
                           reinterpret_cast<const unsigned char*>(package().data()),
                           package().size(), nullptr, 0);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
        // The version here must equal the `version_text` the benchmarks put in their release,
        // because the comment text is derived from it.
        const std::string comment = updater::expected_trusted_comment("2.0.0");
        const std::string signed_comment = raw(sig, sizeof sig) + comment;
        unsigned char global[crypto_sign_BYTES];
        // The second signature covers the 64 raw signature bytes followed directly by the comment
        // text, without the "trusted comment: " label. It binds the comment to this signature.
        crypto_sign_detached(global, nullptr,
                             reinterpret_cast<const unsigned char*>(signed_comment.data()),
                             signed_comment.size(), sk);
        // The encoded key is 2 + 8 + 32 = 42 bytes: algorithm, id, public key. "Ed" marks the key,
        // while "ED" in the signature below marks a signature over the prehashed content; the case
        // matters.
        const std::string key_file = "untrusted comment: bench key\n" +
                                     crypto::base64_encode("Ed" + id + raw(pk, sizeof pk)) + "\n";
        const std::string sig_file = "untrusted comment: bench\n" +
                                     crypto::base64_encode("ED" + id + raw(sig, sizeof sig)) +
                                     "\ntrusted comment: " + comment + "\n" +
                                     crypto::base64_encode(raw(global, sizeof global)) + "\n";
        return Signed{crypto::base64_encode(key_file), crypto::base64_encode(sig_file)};
    }();
    return made;
}

// Puts the bench's own public key in the settings, so the first call also generates the package
// and signs it.
framework::Updater verifier(const std::string& endpoint) {
    nlohmann::ordered_json settings;
    settings["endpoints"] = {endpoint};
    settings["pubkey"] = signed_package().pubkey_base64;
    return framework::Updater::from_settings(settings);
}

// A subdirectory of the directory where `Server` keeps its key and package files, so the two do
// not share file names.
std::filesystem::path updates_dir() {
    return std::filesystem::temp_directory_path() / "tovrel-updater-bench" / "updates";
}

// The process's peak resident memory so far, in MiB, from /proc/self/status.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives this value in kB. `substr(6)` drops the label, and `stod` skips the
        // padding and stops at the unit: 204800 kB gives 200. Without such a line the result is 0.
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The fake update server of the tests, serving the package from memory.
class Server {
  public:
    // The key and the package file are written before the server starts, since it is given their
    // paths. This key belongs to the server alone; the verify benchmark checks against the pair
    // from `signed_package()`.
    Server() {
        const auto dir = std::filesystem::temp_directory_path() / "tovrel-updater-bench";
        std::filesystem::create_directories(dir);
        const auto key = dir / "key.json";
        std::filesystem::remove(key);
        run_node({std::string(TOVREL_SOURCE_DIR) + "/tools/updater-key/make-updater-key.cjs",
                  key.string()});
        (void)fs::write_file(dir / "package", package());

        process::SpawnRequest request;
        request.program = "/usr/bin/node";
        request.args = {
            std::string(TOVREL_SOURCE_DIR) + "/tests/fixtures/updater/fake-update-server.cjs",
            "--secret",
            key.string(),
            "--version",
            "2.0.0",
            "--package",
            (dir / "package").string()};
        request.stdin_mode = process::Stdio::Pipe;
        request.stdout_mode = process::Stdio::Pipe;
        auto child = process::Child::spawn(request);
        if (!child) std::abort();
        child_.emplace(std::move(*child));
        stdin_ = child_->take_stdin();
        stdout_ = child_->take_stdout();
        std::string line;
        char c = 0;
        // Blocks until the child has printed one full line, which carries its port, so no request
        // is made before the port is known. End of output before the newline aborts the run.
        while (line.find('\n') == std::string::npos) {
            auto n = stdout_->read_some({&c, 1});
            if (!n || *n == 0) std::abort();
            line.push_back(c);
        }
        // Skips the first five characters of the line and reads the digits after them; `stoi`
        // stops at the newline.
        port_ = std::stoi(line.substr(5));
    }
    ~Server() {
        // Closes the child's input first, then kills it and waits, so that no process is left
        // behind when the benchmark function returns.
        stdin_.reset();
        (void)child_->kill();
        (void)child_->wait();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package"; }

  private:
    static void run_node(std::vector<std::string> args) {
        process::SpawnRequest request;
        request.program = "/usr/bin/node";
        request.args = std::move(args);
        // Keeps the script's output out of the benchmark's report.
        request.stdout_mode = process::Stdio::Null;
        auto child = process::Child::spawn(request);
        if (!child || !child->wait()) std::abort();
    }

    std::optional<process::Child> child_;
    std::optional<process::PipeWriter> stdin_;
    std::optional<process::PipeReader> stdout_;
    int port_ = 0;
};

// Server start and `open()` come before the loop and are not timed. The release is filled in by
// hand, without a signature, because nothing is verified here.
void DownloadPackage100MiBWithProgress(benchmark::State& state) {
    Server server;
    runtime::SystemClock clock;
    updater::live::LiveUpdaterPort port(
        clock,
        {"http://127.0.0.1/{{target}}.json", verifier("http://127.0.0.1/"), updates_dir(), {}});
    if (auto opened = port.open(); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    updater::Release release;
    release.url = server.url();
    release.version_text = "2.0.0";
    // Summed over all iterations and divided by their number at the end, whereas `received` and
    // `last` start afresh with each download.
    std::size_t updates = 0;
    for (auto _ : state) {
        // What a check does with each piece: the counter, the text, a change only when it differs.
        std::uint64_t received = 0;
        std::string last;
        auto got = port.download(release, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
            received += n;
            auto text = updater::progress_text(received, total);
            if (text != last) {
                last = std::move(text);
                ++updates;
            }
        });
        // A download of the wrong length fails the benchmark too, because the byte rate below
        // assumes the full package size for each iteration.
        if (!got || (*got)->size() != kPackageBytes) {
            state.SkipWithError(got ? "short download" : got.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackageBytes));
    // The package goes to a file as it arrives: the peak stays far below its size.
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["text_changes_per_download"] =
        benchmark::Counter(static_cast<double>(updates) / static_cast<double>(state.iterations()));
}
// Wall time is used because much of a download is spent waiting for the server process, which this
// thread's CPU time would leave out.
BENCHMARK(DownloadPackage100MiBWithProgress)->Unit(benchmark::kMillisecond)->UseRealTime();

void VerifyPackage100MiB(benchmark::State& state) {
    Server server;
    runtime::SystemClock clock;
    updater::live::LiveUpdaterPort port(
        clock,
        {"http://127.0.0.1/{{target}}.json", verifier("http://127.0.0.1/"), updates_dir(), {}});
    if (auto opened = port.open(); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    updater::Release release;
    release.url = server.url();
    release.version_text = "2.0.0";
    release.signature = signed_package().signature_base64;
    // One untimed download with a progress callback that does nothing; each iteration then
    // verifies this same package, so only `verify` is measured.
    auto got = port.download(release, [](std::uint64_t, std::optional<std::uint64_t>) {});
    if (!got) {
        state.SkipWithError(got.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto comment = port.verify(release, **got);
        if (!comment) state.SkipWithError(comment.error().c_str());
        benchmark::DoNotOptimize(comment);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackageBytes));
}
BENCHMARK(VerifyPackage100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
