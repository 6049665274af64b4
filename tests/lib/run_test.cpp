/*
 * Builds the program without running it and compares the whole registration order, so that an
 * added, missing or moved registration fails the test.
 */
#include <gtest/gtest.h>

#include "lib/setup_fixture.hpp"

namespace tovrel::lib {
namespace {

using Startup = testing::ProgramFixture;

TEST_F(Startup, TheBuilderGetsStateThenTheEightPluginsThenHandlerThenSetup) {
    build();
    EXPECT_EQ(app->handle().registration_order(),
              (std::vector<std::string>{
                  "manage tovrel::lib::AppStateSlot", "manage tovrel::window::ManagedSidePanel",
                  "plugin shell", "plugin updater", "plugin dialog", "plugin notification",
                  "plugin global-shortcut", "plugin autostart", "plugin deep-link",
                  "plugin single-instance", "invoke_handler", "setup"}));
    // The slot is managed but still empty, because build() stops before setup runs.
    EXPECT_EQ(app_state(app->handle()), nullptr);
}

}  // namespace
}  // namespace tovrel::lib
