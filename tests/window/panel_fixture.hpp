#pragma once
// The side panel on the simulated backend with a manual clock, recorded window effects and the
// state file in a fresh folder.

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "framework/support.hpp"
#include "platform/sim/sim_window_effects.hpp"
#include "support/temp_dir.hpp"
#include "window/window.hpp"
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
        reset_globals_for_tests();
        reset_hub_install_slot_for_tests();
        effects = std::make_shared<platform::sim::SimWindowEffects>();
        WindowEnv e;
        e.data_root = dir.path() / "tovrel";
        e.clock = &clock;
        e.effects = effects;
        e.ui_languages = {"pt-BR"};
        e.relay_session_secret = [this](const framework::AppHandle&) {
            std::lock_guard lock(mutex);
            return secret;
        };
        e.relay_ports = [this](const framework::AppHandle&) {
            std::lock_guard lock(mutex);
            return relay_ports;
        };
        e.relay_port_held = [this](const framework::AppHandle&,
                                   std::uint16_t port) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            asked_ports.push_back(port);
            if (squatter) return std::unexpected(*squatter);
            return {};
        };
        e.spawn = [](std::function<void()> task) { task(); };
        configure(std::move(e));
        sim = app.sim;
        sim->set_monitors({monitor(0, 0, 1920, 1080)});
        running = std::make_unique<RunningApp>(build(std::move(app.builder)));
    }
    ~PanelTest() override {
        reset_globals_for_tests();  // stops a tracking thread before the clock goes
        running.reset();
        configure({});
    }

    const framework::AppHandle& handle() const { return running->handle(); }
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
        forget_unsaved_sidepanel_state_for_tests();
        std::filesystem::create_directories(dir.path() / "tovrel");
        ASSERT_TRUE(fs::write_file(sidepanel_state_path(), serialize_sidepanel_state(state)));
    }
    std::string state_text() const {
        return fs::read_file(sidepanel_state_path()).value_or("<missing>");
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
    std::mutex mutex;
    std::optional<std::string> secret;
    /// Set: the relay's port is held by another process, for this reason.
    std::optional<std::string> squatter;
    std::vector<std::uint16_t> asked_ports;
    std::vector<std::uint16_t> relay_ports{kRelayPort};
    SimApp app;
    framework::sim::SimBackend* sim = nullptr;
    std::unique_ptr<RunningApp> running;
};

}  // namespace tovrel::window::testing
