#pragma once
// The side panel on the simulated backend with a manual clock, recorded window effects and the
// state file in a fresh folder.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "framework/support.hpp"
#include "platform/sim/sim_window_effects.hpp"
#include "relay_ready.hpp"
#include "support/temp_dir.hpp"
#include "window/internal.hpp"
#include "windows_navigation/windows_navigation.hpp"

namespace tovrel::window::testing {

using namespace framework::testing;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kRelayPort = 3847;

inline framework::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                                  double scale = 1.0) {
    return framework::Monitor{"M", {x, y}, {w, h}, {{x, y}, {w, h}}, scale};
}

class PanelTest : public ::testing::Test {
  protected:
    PanelTest() {
        effects = std::make_shared<platform::sim::SimWindowEffects>();
        env_.data_root = dir.path() / "tovrel";
        env_.clock = &clock;
        env_.effects = effects;
        env_.ui_languages = {"pt-BR"};
        env_.relay_session = session;
        env_.relay_port_held = [this](std::uint16_t port) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            asked_ports.push_back(port);
            if (squatter) return std::unexpected(*squatter);
            return {};
        };
        // Short tasks run in order on the caller's thread; a task that may wait gets a thread
        // of the fixture's own, joined by `join_lanes`.
        env_.spawn = [](std::function<void()> task) { task(); };
        env_.spawn_blocking = [this](std::function<void()> task) {
            ++running_lanes;
            std::lock_guard lock(lanes_mutex);
            lanes.emplace_back([this, task = std::move(task)] {
                task();
                --running_lanes;
            });
        };
        sim = app.sim;
        sim->set_monitors({monitor(0, 0, 1920, 1080)});
        running = std::make_unique<RunningApp>(build(std::move(app.builder)));
    }
    ~PanelTest() override {
        // A tracking thread and the blocking tasks sleep on the clock, which goes before the
        // application does.
        if (panel_) panel_->stop_tracking();
        join_lanes();
        running.reset();
    }

    /// Lets every task started on a blocking lane finish, moving the clock on by 250 ms
    /// whenever one of them waits on it (a debounce, the state file's quiet time), and joins
    /// them.
    void join_lanes() {
        while (running_lanes > 0) {
            if (clock.sleepers() > 0) {
                clock.advance(250ms);
            } else {
                std::this_thread::yield();
            }
        }
        std::vector<std::thread> started;
        {
            std::lock_guard lock(lanes_mutex);
            started.swap(lanes);
        }
        for (auto& t : started) t.join();
    }

    /// What the panel is built from; changed only before the test first uses the application.
    WindowEnv& panel_env() {
        if (panel_) throw std::logic_error("the side panel is already built");
        return env_;
    }
    /// The side panel under test, built from `panel_env()` and managed by the application the
    /// first time the test uses either.
    SidePanel& side() const {
        if (!panel_) {
            panel_ = std::make_shared<SidePanel>(env_);
            running->handle().manage(ManagedSidePanel{panel_});
        }
        return *panel_;
    }
    PanelFlags& flags() const { return side().flags(); }
    const SidepanelStateFile& state_file() const { return side().state_file(); }

    const framework::AppHandle& handle() const {
        side();
        return running->handle();
    }
    /// Runs `fn` on the main thread, then lets what it queued run too.
    template <class F>
    void on_main(F fn) {
        ASSERT_TRUE(handle().run_on_main_wait(std::move(fn), 10s));
        running->settle();
    }
    void create() {
        on_main([h = handle()] { show_or_create_sidepanel(h, kRelayPort); });
    }
    framework::sim::SimWindowState panel() const {
        auto state = sim->window(std::string(kSidepanelLabel));
        if (!state) throw std::runtime_error("no side panel");
        return *state;
    }
    void write_state(const SidepanelState& state) {
        state_file().flush();
        std::filesystem::create_directories(dir.path() / "tovrel");
        ASSERT_TRUE(fs::write_file(state_file().path(), serialize_sidepanel_state(state)));
    }
    std::string state_text() const {
        return fs::read_file(state_file().path()).value_or("<missing>");
    }
    void emit(framework::WindowEvent::Kind kind) {
        sim->emit(std::string(kSidepanelLabel), framework::WindowEvent(kind));
        running->settle();
    }
    /// Scripts evaluated in the panel since `from`.
    std::vector<std::string> evaluated_since(std::size_t from) const {
        const auto all = panel().evaluated;
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    tovrel::testing::TempDir dir;
    runtime::ManualClock clock;
    std::shared_ptr<platform::sim::SimWindowEffects> effects;
    /// The relay's session as the panel reads it: on `kRelayPort`, without a secret.
    std::shared_ptr<relay_session::RelaySessionRecord> session =
        std::make_shared<relay_session::RelaySessionRecord>(kRelayPort);
    /// The relay reports READY on `port` alone, with `secret` when one is given.
    void ready_on(std::uint16_t port, std::optional<std::string> secret = std::nullopt) {
        relay_ready(*session, port, std::move(secret));
    }
    std::mutex mutex;
    /// Set: the relay's port is held by another process, for this reason.
    std::optional<std::string> squatter;
    std::vector<std::uint16_t> asked_ports;
    SimApp app;
    framework::sim::SimBackend* sim = nullptr;
    std::unique_ptr<RunningApp> running;

  private:
    std::atomic<int> running_lanes{0};
    std::mutex lanes_mutex;
    std::vector<std::thread> lanes;
    WindowEnv env_;
    mutable std::shared_ptr<SidePanel> panel_;
};

}  // namespace tovrel::window::testing
