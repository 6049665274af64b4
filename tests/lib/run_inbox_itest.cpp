// A run whose child has exited while a grandchild keeps its output open still ends: the queued
// events are drained for at most 2 s (on a manual clock here), then the run is over.

#include <gtest/gtest.h>

#include <future>

#include "lib/sidecar_host/sidecar_host.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

TEST(RunInbox, AnExitedChildEndsTheRunThoughAGrandchildHoldsItsOutput) {
    runtime::TaskPool pool;
    platform::StandardFiles files;
    tovrel::testing::TempDir dir;
    platform::sim::SimSystemFacts facts;
    facts.roaming = dir / "roaming";
    facts.tar.reset();
    // The child exits right after READY; its grandchild keeps the output open far longer
    // than this test runs.
    facts.env["TEST_SIDECAR_MODE"] = "grandchild,exit75-after-ready";
    facts.env["TEST_SIDECAR_HOLD_MS"] = "15000";
    sidecar::SidecarState state;
    state.config.node_path = "/usr/bin/node";
    state.config.bundle_path =
        std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs";
    state.config.data_dir = dir / "relay-data";
    runtime::ManualClock clock;
    const sidecar::StartContext context{
        facts, pool, clock, files,
        [](auto&&...) -> std::expected<sidecar_overlay::ActivatedBundle, std::string> {
            return std::unexpected("no sidecar bundle activated");
        }};
    auto events = sidecar::start_sidecar(state, context);
    ASSERT_TRUE(events) << events.error().display();

    RunInbox inbox(std::move(*events), clock, state.child->share(), pool);
    auto first = inbox.next(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ipc::IpcEvent>(first));
    EXPECT_TRUE(std::holds_alternative<ipc::event::Ready>(std::get<ipc::IpcEvent>(first)));

    auto rest = std::async(std::launch::async, [&] { return inbox.next(std::nullopt); });
    // Asleep on the drain limit once the exit has been seen.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    EXPECT_EQ(rest.wait_for(50ms), std::future_status::timeout);
    clock.advance(2s);
    ASSERT_EQ(rest.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<RunInbox::Ended>(rest.get()));

    auto status = state.child->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 75);
    inbox.close();
    sidecar::stop_sidecar(state, 0ns, 0ns);
}

}  // namespace
}  // namespace tovrel::lib
