// The run events and the overlay's stop against a real Node.js sidecar that answers every
// command with an ERROR event naming the command it received.

#include <gtest/gtest.h>

#include "lib/setup_fixture.hpp"
#include "lib/sidecar_fixture.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

struct WithSidecar : testing::ProgramFixture {
    runtime::Receiver<ipc::IpcEvent> events;

    /// Starts the program, then a sidecar into its state, and takes the sidecar's READY.
    void start_with_sidecar(std::string mode = "echo") {
        start();
        facts->env["TEST_SIDECAR_MODE"] = std::move(mode);
        auto sidecar_state = state()->sidecar_state.lock();
        sidecar_state->config.node_path = "/usr/bin/node";
        sidecar_state->config.bundle_path =
            std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs";
        const sidecar::StartContext context{
            *facts, runtime::process_pool(), runtime::SystemClock::instance(),
            [](auto&&...) -> std::expected<sidecar_overlay::ActivatedBundle, std::string> {
                return std::unexpected("no sidecar bundle activated");
            }};
        auto started = sidecar::start_sidecar(*sidecar_state, context);
        ASSERT_TRUE(started) << started.error().display();
        events = std::move(*started);
        ASSERT_TRUE(std::holds_alternative<ipc::event::Ready>(next()));
    }

    ipc::IpcEvent next() {
        auto event = events.recv_for(20s);  // Node.js starts slowly under the sanitizers
        if (!event) throw std::runtime_error("no event from the sidecar");
        return std::move(*event);
    }

    std::string next_echo() { return std::get<ipc::event::Error>(next()).error; }

    ~WithSidecar() override {
        if (auto s = state()) sidecar::stop_sidecar(*s->sidecar_state.lock(), 0ns, 0ns);
    }
};

TEST_F(WithSidecar, ResumedSendsSystemWake) {
    start_with_sidecar();
    sim->resume();
    EXPECT_EQ(next_echo(), "SYSTEM_WAKE");
    EXPECT_FALSE(capture->contains("Failed to send SYSTEM_WAKE"));
}

TEST_F(WithSidecar, TheExitStopsTheRunningSidecar) {
    start_with_sidecar("");
    const int pid = state()->sidecar_state.lock()->child->id();
    EXPECT_EQ(running->stop(0), 0);
    // STOPPED is the sidecar's answer to STOP; it then exits on its own.
    EXPECT_TRUE(std::holds_alternative<ipc::event::Stopped>(next()));
    EXPECT_TRUE(capture->contains("INFO tovrel_lib::sidecar: Sidecar exited gracefully"));
    EXPECT_TRUE(tovrel::testing::process_gone(pid));
    EXPECT_FALSE(state()->sidecar_state.lock()->child);
}

TEST_F(WithSidecar, TheOverlayStopSendsAGlobalCancelRun) {
    start_with_sidecar();
    state()->computer_use_controller->overlay->begin_session("thread-7");
    state()->computer_use_controller->overlay->request_stop();
    EXPECT_EQ(next_echo(), "CANCEL_RUN");
}

}  // namespace
}  // namespace tovrel::lib
