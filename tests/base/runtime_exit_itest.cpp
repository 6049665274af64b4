#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "base/runtime.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

// The process ends while pool threads are still inside tasks: exit must neither hang nor crash
// (and, under the sanitizers, must report nothing).
TEST(TaskPoolAtExit, TheProcessEndsWhileTasksStillRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // As the program keeps its own: never destroyed.
            static auto* const clock = new SystemClock;
            static auto* const pool = new TaskPool;
            std::promise<void> started[3];
            auto sleep_forever = [](std::promise<void>& p) {
                return [&p] {
                    p.set_value();
                    clock->sleep_for(1h);
                };
            };
            pool->spawn_blocking(sleep_forever(started[0]));
            pool->spawn(sleep_forever(started[1]));
            {
                TaskPool own({.workers = 1});
                own.spawn_blocking(sleep_forever(started[2]));
            }  // destroyed with its task still running
            for (auto& p : started) p.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrel::runtime
