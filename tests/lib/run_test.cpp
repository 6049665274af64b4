#include <gtest/gtest.h>

#include "base/log.hpp"
#include "framework/sim/sim_backend.hpp"
#include "framework/support.hpp"
#include "lib/lib.hpp"
#include "platform/sim/sim_single_instance.hpp"

namespace tovrel::lib {
namespace {

using framework::testing::RunningApp;

std::unique_ptr<framework::sim::SimBackend> sim_backend() {
    auto backend = std::make_unique<framework::sim::SimBackend>();
    backend->set_single_instance(std::make_shared<platform::sim::SimSingleInstance>(
        std::make_shared<platform::sim::SimInstanceRegistry>(),
        platform::LaunchRequest{{"tovrel-desktop"}, "/"}));
    return backend;
}

TEST(Startup, TheBuilderGetsStateThenTheEightPluginsThenHandlerThenSetup) {
    auto app = configure_builder(sim_backend()).build(generated_context({}).framework);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(
        app->handle().registration_order(),
        (std::vector<std::string>{"manage tovrel::lib::AppStateSlot", "plugin shell",
                                  "plugin updater", "plugin dialog", "plugin notification",
                                  "plugin global-shortcut", "plugin autostart", "plugin deep-link",
                                  "plugin single-instance", "invoke_handler", "setup"}));
    auto& slot = app->handle().state<AppStateSlot>();
    std::lock_guard lock(slot.mutex);
    EXPECT_FALSE(slot.state.has_value());
}

TEST(Startup, SetupRunsBeforeReadyAndEveryCommandIsUnknownForNow) {
    log::ScopedCapture capture;
    auto backend = sim_backend();
    auto* sim = backend.get();
    auto app = configure_builder(std::move(backend)).build(generated_context({}).framework);
    ASSERT_TRUE(app);
    RunningApp running(std::move(*app), on_run_event);
    ASSERT_TRUE(running.handle().create_webview_window(
        framework::testing::described("sidepanel", framework::AppPage{"index.html"})));
    sim->page_call("sidepanel", R"({"cmd":"get_app_version","callback":1})");
    running.settle();
    EXPECT_EQ(sim->window("sidepanel")->answers,
              (std::vector<framework::sim::SimAnswer>{
                  {1, false, R"("Command get_app_version not found")"}}));
    EXPECT_EQ(running.stop(0), 0);

    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        if (line.find("tovrel_lib:") != std::string::npos) {
            lines.push_back(line.substr(line.find(" INFO")));
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{" INFO tovrel_lib: Setup routine ran\n",
                                               " INFO tovrel_lib: Run event event=Ready\n",
                                               " INFO tovrel_lib: Run event event=ExitRequested\n",
                                               " INFO tovrel_lib: Run event event=Exit\n"}));
}

}  // namespace
}  // namespace tovrel::lib
