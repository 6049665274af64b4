// The cost of confinement: `tovrel-sandbox --cwd D -- true` against `/bin/sh -c true` and against
// bubblewrap giving `true` every namespace, started in turn so that all three see the same
// machine. Wall time and the CPU time of each run's whole process tree. Target: the launcher's
// medians at most 1.1 times bubblewrap's, for wall and for CPU. The launcher with its network
// is shown beside them (it needs pasta and a /dev/net/tun this user may open).

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Cost {
    double wall_us = 0;
    double cpu_us = 0;
};

/// One run of `argv` to its end; false when it failed. CPU time is the kernel's task clock of
/// the run and of every process and thread it started, waited for or not (as `perf stat`
/// counts it): a launcher whose children end without being reaped by it is not let off.
bool time_run(const std::vector<std::string>& argv, Cost& cost) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int go[2];
    if (::pipe(go) != 0) return false;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(126);
        ::close(go[0]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(go[0]);
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.disabled = 1;
    attr.enable_on_exec = 1;
    attr.inherit = 1;
    const int counter = static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, 0));
    const bool released = ::write(go[1], "g", 1) == 1;
    ::close(go[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    cost.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::uint64_t nanoseconds = 0;
    const bool counted =
        counter >= 0 && ::read(counter, &nanoseconds, sizeof nanoseconds) == sizeof nanoseconds;
    if (counter >= 0) ::close(counter);
    if (!counted) std::fprintf(stderr, "the task clock cannot be read (perf_event_paranoid?)\n");
    cost.cpu_us = static_cast<double>(nanoseconds) / 1e3;
    return released && counted && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Subject {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> wall;
    std::vector<double> cpu;
};

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "tovrel-sandbox-bench";
    std::filesystem::create_directories(dir);
    std::vector<Subject> subjects = {
        {"/bin/sh -c true", {"/bin/sh", "-c", "true"}, {}, {}},
        {"bwrap --unshare-all true",
         {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--unshare-all", "true"},
         {},
         {}},
        {"tovrel-sandbox -- true",
         {TOVREL_SANDBOX_EXE, "--cwd", dir.string(), "--", "true"},
         {},
         {}},
        // For comparison only: with the network the launcher also starts pasta and refuses
        // this machine's own destinations in the shell's namespace.
        {"tovrel-sandbox --allow-network",
         {TOVREL_SANDBOX_EXE, "--cwd", dir.string(), "--allow-network", "--", "true"},
         {},
         {}},
        // For comparison only: the launcher mounts a /proc of its own, whose teardown at the
        // end of a run costs wall time that the reference above does not pay.
        {"bwrap --proc --unshare-all",
         {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
          "--unshare-all", "true"},
         {},
         {}},
    };
    constexpr int kRuns = 200;
    for (int i = 0; i < kRuns; ++i) {
        for (Subject& s : subjects) {
            Cost cost;
            if (!time_run(s.argv, cost)) {
                std::fprintf(stderr, "a run of %s failed\n", s.name);
                return 1;
            }
            s.wall.push_back(cost.wall_us);
            s.cpu.push_back(cost.cpu_us);
        }
    }
    std::filesystem::remove_all(dir);
    for (const Subject& s : subjects) {
        std::printf("%-30s wall median %8.0f us   CPU median %8.0f us\n", s.name, median(s.wall),
                    median(s.cpu));
    }
    const Subject& bwrap = subjects[1];
    const Subject& ours = subjects[2];
    const double wall_ratio = median(ours.wall) / median(bwrap.wall);
    const double cpu_ratio = median(ours.cpu) / median(bwrap.cpu);
    std::printf("tovrel-sandbox / bwrap: wall %.2f, CPU %.2f (target <= 1.10 each) over %d runs\n",
                wall_ratio, cpu_ratio, kRuns);
    std::printf("overhead over sh: %.2f ms\n",
                (median(ours.wall) - median(subjects[0].wall)) / 1e3);
    return wall_ratio <= 1.1 && cpu_ratio <= 1.1 ? 0 : 1;
}
