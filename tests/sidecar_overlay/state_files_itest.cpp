// The state files under concurrent and interrupted writers: real threads, a real child process
// killed at random moments.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <latch>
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

// Watches closely for the writer's first replacement, so that the random delay after it is
// the only wait that matters.
bool replaced_within(const std::filesystem::path& target, std::optional<ino_t> before,
                     std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (inode_of(target) == before) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A pid that has been killed, reaped. A killed child ends at once, so the wait blocks instead
// of polling; false when it ended some other way.
bool reaped_after_kill(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StateFilesKill, AWriterKilledAtAnyMomentLeavesOneWholeDocument) {
    const Value a = testing::write_loop_document('a');
    const Value b = testing::write_loop_document('b');
    TempDir dir;
    // Whole means byte for byte what a finished write leaves, taken from the writer itself:
    // comparing bytes is stricter than comparing parsed values, and far cheaper.
    const auto whole_text = [&](const Value& value, const char* name) {
        EXPECT_TRUE(write_json_atomic(files(), dir / name, value));
        return read_file(dir / name);
    };
    const std::string text_a = whole_text(a, "whole-a.json");
    const std::string text_b = whole_text(b, "whole-b.json");
    // Four writers on four files at once, 50 kills each, to keep the run short.
    constexpr int kWorkers = 4;
    constexpr int kRounds = 50;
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
                auto before = inode_of(target);
                const pid_t child =
                    testing::spawn_child(OTA_WRITE_LOOP_EXE, {{target.string()}, {}, {}});
                // Once the first replacement is in place the writer is in its loop; the kill
                // then lands at a random moment of a later write. Every other round waits for
                // the second replacement as well, so that both documents are seen however long
                // one write takes on a loaded machine.
                bool wrote = true;
                for (int replacement = 0; wrote && replacement < 1 + round % 2; ++replacement) {
                    wrote = replaced_within(target, before, std::chrono::seconds(30));
                    before = inode_of(target);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
                ::kill(child, SIGKILL);
                if (!reaped_after_kill(child) || !wrote) {
                    faults[w] = "writer " + std::to_string(round) + " did not write or stopped";
                    return;
                }
                const std::string found = read_file(target);
                if (found != text_a && found != text_b) {
                    faults[w] = "torn document in round " + std::to_string(round);
                    return;
                }
                saw[w][found == text_a ? 0 : 1] = true;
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
    // Both start together, so that their writes overlap from the first one. Without the lock
    // five hundred each collide many times over even on tmpfs, where a hundred were seen to
    // miss.
    std::latch start(2);
    auto writer = [&](const Value& value) {
        start.arrive_and_wait();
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
