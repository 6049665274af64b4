// The state files under concurrent and interrupted writers: real threads, a real child process
// killed at random moments.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <random>
#include <thread>

#include "base/process.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "write_loop_documents.hpp"

namespace tovrel::sidecar_overlay {
namespace {

using json::Value;
using testing::read_file;
using testing::TempDir;

const platform::Files& files() {
    return platform::standard_files();
}

std::optional<ino_t> inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

TEST(StateFilesKill, AWriterKilledAtAnyMomentLeavesOneWholeDocument) {
    const Value a = testing::write_loop_document('a');
    const Value b = testing::write_loop_document('b');
    // Four writers on four files at once, 50 kills each, to keep the run short.
    constexpr int kWorkers = 4;
    constexpr int kRounds = 50;
    TempDir dir;
    std::vector<std::string> faults(kWorkers);
    std::vector<std::array<bool, 2>> saw(kWorkers, {false, false});
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            const auto target = dir / std::to_string(w) / "state.json";
            if (!write_json_atomic(files(), target, a)) {
                faults[w] = "first write failed";
                return;
            }
            std::mt19937 random(20250301 + w);
            std::uniform_int_distribution<int> delay_us(0, 100'000);
            for (int round = 0; round < kRounds; ++round) {
                const auto before = inode_of(target);
                const pid_t child =
                    testing::spawn_child(OTA_WRITE_LOOP_EXE, {{target.string()}, {}, {}});
                // Once the first replacement is in place the writer is in its loop; the kill
                // then lands at a random moment of a later write.
                const bool wrote = testing::eventually([&] { return inode_of(target) != before; });
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
                ::kill(child, SIGKILL);
                const int status = testing::wait_child(child);
                if (!wrote || status != -1) {
                    faults[w] = "writer " + std::to_string(round) + " did not write or stopped";
                    return;
                }
                const Value found = Value::parse(read_file(target));
                if (found != a && found != b) {
                    faults[w] = "torn document in round " + std::to_string(round);
                    return;
                }
                saw[w][found == a ? 0 : 1] = true;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(faults[w], "") << w;
        EXPECT_TRUE(saw[w][0] && saw[w][1]) << w;
    }
}

TEST(StateFilesConcurrency, TwoThreadsWritingOneFileLeaveNoTornFile) {
    TempDir dir;
    const auto target = dir / "sidecar-ota" / "state.json";
    const Value small = Value::parse(R"({"writer":"small"})");
    Value large = Value::object();
    for (int i = 0; i < 500; ++i) large["k" + std::to_string(i)] = std::string(40, 'x');
    std::atomic<int> failures{0};
    auto writer = [&](const Value& value) {
        for (int i = 0; i < 500; ++i) {
            if (!write_json_atomic(files(), target, value)) ++failures;
        }
    };
    std::thread a(writer, std::cref(small));
    std::thread b(writer, std::cref(large));
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const Value read = Value::parse(read_file(target));
    EXPECT_TRUE(read == small || read == large);
    EXPECT_FALSE(std::filesystem::exists(temp_path_for(target, process::current_process_id())));
}

}  // namespace
}  // namespace tovrel::sidecar_overlay
