#pragma once
// The side panel in a GTK application under Xvfb: the panel is built from `env` on the real
// clock and a pool of the test's own, and handed to each application the test runs as its
// managed state.

// Ahead of the X11 headers that the display fixture brings: their `Status` macro would break
// the relay's event types, which the panel's session record takes.
#include "relay_ready.hpp"

#include "framework/gtk/gtk_fixture.hpp"
#include "window/internal.hpp"

namespace tovrel::window::testing {

class PanelOnGtk : public framework::testing::GtkApp {
  protected:
    void SetUp() override {
        GtkApp::SetUp();
        env.data_root = home.path() / "tovrel";
        env.clock = &clock;
        env.spawn = [this](std::function<void()> task) { pool.spawn(std::move(task)); };
        env.spawn_blocking = [this](std::function<void()> task) {
            pool.spawn_blocking(std::move(task));
        };
    }
    void TearDown() override {
        if (panel_) panel_->stop_tracking();
        // What the pool still runs (a link for the browser, a save after the quiet time) ends
        // before the test's folders go.
        EXPECT_TRUE(pool.shutdown(clock.now() + std::chrono::seconds(20)));
    }

    /// The panel, built from `env` the first time it is asked for.
    SidePanel& side() {
        if (!panel_) panel_ = std::make_shared<SidePanel>(env);
        return *panel_;
    }
    PanelFlags& flags() { return side().flags(); }
    const SidepanelStateFile& state_file() { return side().state_file(); }

    /// As `run`, with the panel managed by the application.
    int run_with_panel(framework::testing::GtkRunOptions options,
                       std::function<void(const framework::AppHandle&)> scenario) {
        side();
        return run(std::move(options), [panel = panel_, scenario = std::move(scenario)](
                                           const framework::AppHandle& app) {
            app.manage(ManagedSidePanel{panel});
            scenario(app);
        });
    }

    runtime::SystemClock clock;
    runtime::TaskPool pool;
    WindowEnv env;

  private:
    std::shared_ptr<SidePanel> panel_;
};

}  // namespace tovrel::window::testing
