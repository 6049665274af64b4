// The screenshot pipeline on one frame of a 1920x1080 screen: scale to 1568x882, encode as PNG,
// Base64, as the agent receives it. Target: median <= 25 ms on one core, and at least 6 times
// faster than the reference pipeline of Python's imaging library (bilinear resize, PNG level 6,
// Base64), which this program runs on the same frame. Both are also timed by the CPU time of
// their own thread, which on a loaded machine tells the work apart from the wait for a core;
// the ratio of those is printed beside the ratio of the wall times. Run it pinned to one core:
//   taskset -c 2 build/release/bench/screenshot_bench
// Without /usr/bin/python3 and its imaging library (Debian python3-pil) it says so and the
// comparison fails.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "computer_use/screenshot.hpp"

namespace {

namespace cu = tovrel::computer_use;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kRuns = 15;

// Four kinds of content in bands of 60 rows: flat, gradients, fine text-like strokes, and a
// repeating texture.
std::vector<std::uint8_t> make_frame() {
    std::vector<std::uint8_t> f(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t b = 0, g = 0, r = 0;
            switch ((y / 60) % 4) {
                case 0:
                    b = g = r = 240;
                    break;
                case 1:
                    b = static_cast<std::uint8_t>(x * 255 / 1920);
                    g = static_cast<std::uint8_t>(y * 255 / 1080);
                    r = 128;
                    break;
                case 2:
                    b = g = r = ((x / 3 + y) % 7 == 0) ? 255 : 30;
                    break;
                default:
                    b = 30;
                    g = static_cast<std::uint8_t>(60 + x % 50);
                    r = 90;
            }
            std::uint8_t* p = &f[(std::size_t{y} * kWidth + x) * 4];
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
    return f;
}

double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The wall-clock median; `cpu`, when given, receives the median of this thread's own CPU time,
// which on a shared, loaded machine tells the work apart from the waiting for a core.
template <class F>
double median_ms(F body, double* cpu = nullptr, int runs = kRuns) {
    std::vector<double> times, cpu_times;
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = thread_cpu_ms();
        const auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu_times.push_back(thread_cpu_ms() - cpu_start);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    if (cpu != nullptr) *cpu = cpu_times[cpu_times.size() / 2];
    return times[times.size() / 2];
}

constexpr const char* kReference = R"PY(
import base64, io, statistics, sys, time
from PIL import Image
raw = open(sys.argv[1], 'rb').read()
def run(level):
    times, cpu = [], []
    for _ in range(7):
        t = time.perf_counter()
        c = time.thread_time()
        img = Image.frombuffer('RGBA', (1920, 1080), raw, 'raw', 'BGRA', 0, 1).convert('RGB')
        img = img.resize((1568, 882), Image.BILINEAR)
        out = io.BytesIO()
        img.save(out, format='PNG', compress_level=level)
        base64.b64encode(out.getvalue())
        times.append((time.perf_counter() - t) * 1000)
        cpu.append((time.thread_time() - c) * 1000)
    return statistics.median(times), statistics.median(cpu), len(out.getvalue())
m6, c6, s6 = run(6)
m1, c1, s1 = run(1)
print(f"{m6:.3f} {c6:.3f} {s6} {m1:.3f} {c1:.3f} {s1}")
)PY";

struct Reference {
    double level6_ms = 0;
    double level6_cpu_ms = 0;
    std::size_t level6_bytes = 0;
    double level1_ms = 0;
    double level1_cpu_ms = 0;
    std::size_t level1_bytes = 0;
};

std::optional<Reference> run_reference(const std::vector<std::uint8_t>& frame, std::string& why) {
    if (::access("/usr/bin/python3", X_OK) != 0) {
        why = "/usr/bin/python3 is missing";
        return std::nullopt;
    }
    char dir[] = "/tmp/screenshot-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        why = "no temporary folder";
        return std::nullopt;
    }
    const std::string raw = std::string(dir) + "/frame.raw";
    const std::string script = std::string(dir) + "/reference.py";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    std::ofstream(script) << kReference;
    const std::string command = "/usr/bin/python3 " + script + " " + raw + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        const int status = ::pclose(pipe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            why = "the reference failed (is python3-pil installed?): " + output;
        }
    }
    std::remove(raw.c_str());
    std::remove(script.c_str());
    ::rmdir(dir);
    Reference ref;
    if (!why.empty() || std::sscanf(output.c_str(), "%lf %lf %zu %lf %lf %zu", &ref.level6_ms,
                                    &ref.level6_cpu_ms, &ref.level6_bytes, &ref.level1_ms,
                                    &ref.level1_cpu_ms, &ref.level1_bytes) != 6) {
        if (why.empty()) why = "the reference printed: " + output;
        return std::nullopt;
    }
    return ref;
}

}  // namespace

int main() {
    const auto frame = make_frame();
    const cu::Size shot = cu::screenshot_dimensions(kWidth, kHeight);
    std::vector<std::uint8_t> rgb(std::size_t{shot.width} * shot.height * 3);

    // As the desktop driver takes them: one scratch kept from screenshot to screenshot.
    cu::ScreenshotScratch scratch;
    double whole_cpu = 0;
    const double whole = median_ms(
        [&] {
            auto image =
                cu::prepare_screenshot(frame.data(), frame.size(), kWidth, kHeight, scratch);
            if (!image) std::abort();
        },
        &whole_cpu);
    const double fresh = median_ms([&] {
        auto image = cu::prepare_screenshot(frame.data(), frame.size(), kWidth, kHeight);
        if (!image) std::abort();
    });
    const double resample = median_ms([&] {
        cu::resample_bilinear(frame.data(), kWidth, kHeight, rgb.data(), shot.width, shot.height);
    });
    std::string base64;
    const double encode = median_ms([&] {
        auto image =
            cu::encode_png_base64(rgb.data(), rgb.size(), shot.width, shot.height, scratch);
        if (!image) std::abort();
        base64 = std::move(image->base64_image);
    });
    const auto png = tovrel::crypto::base64_decode(base64);
    const double base64_only = median_ms([&] { (void)tovrel::crypto::base64_encode(*png); });

    std::printf("frame 1920x1080 -> %ux%u, median of %d runs\n", shot.width, shot.height, kRuns);
    std::printf("  whole pipeline     %8.2f ms  (target <= 25 ms: %s)\n", whole,
                whole <= 25 ? "PASS" : "FAIL");
    std::printf("  its CPU time       %8.2f ms\n", whole_cpu);
    std::printf("  less Base64        %8.2f ms  (the whole less the Base64 alone below)\n",
                whole - base64_only);
    std::printf("  fresh buffers      %8.2f ms  (a scratch allocated for each screenshot)\n",
                fresh);
    std::printf("  resample alone     %8.2f ms\n", resample);
    std::printf("  PNG + Base64 alone %8.2f ms\n", encode);
    std::printf("  Base64 alone       %8.2f ms\n", base64_only);
    std::printf("  PNG size           %8zu bytes\n", png ? png->size() : 0);

    std::string why;
    const auto ref = run_reference(frame, why);
    bool ok = whole <= 25;
    if (!ref) {
        std::printf("reference: not run: %s\n  ratio: FAIL (no reference to compare with)\n",
                    why.c_str());
        return 1;
    }
    const double ratio = ref->level6_ms / whole;
    std::printf("reference (Pillow, bilinear, PNG level 6) %8.2f ms (CPU %.2f ms), %zu bytes\n",
                ref->level6_ms, ref->level6_cpu_ms, ref->level6_bytes);
    std::printf("reference (Pillow, bilinear, PNG level 1) %8.2f ms (CPU %.2f ms), %zu bytes\n",
                ref->level1_ms, ref->level1_cpu_ms, ref->level1_bytes);
    std::printf("  ratio reference / ours: %.2f (target >= 6: %s)\n", ratio,
                ratio >= 6 ? "PASS" : "FAIL");
    std::printf("  ratio of CPU times:     %.2f\n", ref->level6_cpu_ms / whole_cpu);
    ok = ok && ratio >= 6;
    return ok ? 0 : 1;
}
