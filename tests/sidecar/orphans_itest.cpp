// The real program killed with SIGKILL while its sidecar runs: nothing of the run may outlive
// it, neither a sidecar that ignores STOP and SIGTERM nor a child the sidecar started.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "support/program_tree.hpp"

namespace tovrel::sidecar {
namespace {

using namespace std::chrono_literals;

// The Node.js processes among `pids`.
std::size_t node_processes(const std::vector<pid_t>& pids) {
    return std::ranges::count_if(pids, [](pid_t pid) {
        return testing::read_file("/proc/" + std::to_string(pid) + "/comm") == "node\n";
    });
}

TEST(Orphans, NothingOfTheRunOutlivesAProgramKilledWithSigkill) {
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {"ignore-stop,ignore-term", 1},  // the sidecar alone
        {"group-child", 2},              // the sidecar and its child
    };
    for (const auto& [mode, nodes] : cases) {
        testing::ProgramTree tree(
            TOVREL_DESKTOP_EXE,
            std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs");
        const pid_t pid = tree.start({{"TEST_SIDECAR_MODE", mode}});
        const auto of_run = [&] {
            auto pids = testing::processes_with_env(tree.marker());
            std::erase(pids, pid);
            return pids;
        };
        ASSERT_TRUE(testing::eventually([&] { return node_processes(of_run()) == nodes; }))
            << mode << "\n"
            << tree.log();

        // The sidecar's group is guarded by the small guardian program, not by a copy of the
        // whole program (a process just spawned shows the program's name until its exec).
        const auto guarded_by_guardian = [&] {
            std::vector<std::string> names;
            for (pid_t p : of_run()) {
                names.push_back(testing::read_file("/proc/" + std::to_string(p) + "/comm"));
            }
            return std::ranges::count(names, "tovrel-guardian\n") == 1 &&
                   std::ranges::count(names, "tovrel-desktop\n") == 0;
        };
        EXPECT_TRUE(testing::eventually(guarded_by_guardian)) << mode;

        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(testing::eventually([&] { return of_run().empty(); }, 2s))
            << mode << ": " << of_run().size() << " processes of the run are left";
        for (pid_t left : of_run()) ::kill(left, SIGKILL);
    }
}

}  // namespace
}  // namespace tovrel::sidecar
