#include <gtest/gtest.h>

#include "lib/setup_fixture.hpp"

namespace tovrel::lib {
namespace {

using Startup = testing::ProgramFixture;

TEST_F(Startup, TheBuilderGetsStateThenTheEightPluginsThenHandlerThenSetup) {
    build();
    EXPECT_EQ(
        app->handle().registration_order(),
        (std::vector<std::string>{"manage tovrel::lib::AppStateSlot", "plugin shell",
                                  "plugin updater", "plugin dialog", "plugin notification",
                                  "plugin global-shortcut", "plugin autostart", "plugin deep-link",
                                  "plugin single-instance", "invoke_handler", "setup"}));
    EXPECT_EQ(app_state(app->handle()), nullptr);
}

TEST_F(Startup, EveryCommandIsUnknownForNow) {
    start();
    sim->page_call("sidepanel", R"({"cmd":"get_app_version","callback":1})");
    running->settle();
    EXPECT_EQ(sim->window("sidepanel")->answers,
              (std::vector<framework::sim::SimAnswer>{
                  {1, false, R"("Command get_app_version not found")"}}));
}

}  // namespace
}  // namespace tovrel::lib
