// The cost of confinement: `tovrel-sandbox --cwd D -- true` against `/bin/sh -c true`, started
// alternately so that both see the same machine. Target: a median overhead of at most 10 ms.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/// Wall time of one run of `argv` to its end, in microseconds; -1 when it failed.
double time_run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "tovrel-sandbox-bench";
    std::filesystem::create_directories(dir);
    const std::vector<std::string> plain{"/bin/sh", "-c", "true"};
    const std::vector<std::string> confined{TOVREL_SANDBOX_EXE, "--cwd", dir.string(), "--",
                                            "true"};
    constexpr int kRuns = 200;
    std::vector<double> plain_us, confined_us;
    for (int i = 0; i < kRuns; ++i) {
        const double p = time_run(plain);
        const double c = time_run(confined);
        if (p < 0 || c < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        plain_us.push_back(p);
        confined_us.push_back(c);
    }
    std::filesystem::remove_all(dir);
    const double overhead_ms = (median(confined_us) - median(plain_us)) / 1000.0;
    std::printf("/bin/sh -c true          median %8.0f us\n", median(plain_us));
    std::printf("tovrel-sandbox -- true   median %8.0f us\n", median(confined_us));
    std::printf("median overhead          %8.2f ms (target <= 10 ms) over %d runs\n", overhead_ms,
                kRuns);
    return overhead_ms <= 10.0 ? 0 : 1;
}
