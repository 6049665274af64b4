/*
 * Checks that a READY event yields exactly one BROWSER_REGISTER command, compared as serialized
 * text so that key names, their order and each capability flag are fixed, and that other events
 * yield none.
 */
#include <gtest/gtest.h>

#include "ipc/ipc.hpp"
#include "lib/sidecar_host/browser_register.hpp"

namespace tovrel::lib {
namespace {

TEST(BrowserRegister, AnnouncesTheBuiltinBrowserOnReadyOnly) {
    const auto commands = browser_register_command(
        ipc::IpcEvent{ipc::event::Ready{3847, 3848, std::nullopt, std::nullopt}});
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(ipc::serialize_ipc_command(commands.front()).value(),
              R"({"type":"BROWSER_REGISTER","browserId":"builtin-desktop","capabilities":)"
              R"({"supportsTabGroups":false,"supportsCDP":false,"supportsStandaloneMode":false,)"
              R"("supportsSidebar":false,"hasSidePanel":false,"supportsScreenshots":false,)"
              R"("supportsScripting":true}})");

    // Status also reports on a running server, yet it must not announce the browser a second time.
    for (const ipc::IpcEvent& other :
         {ipc::IpcEvent{ipc::event::Stopped{}}, ipc::IpcEvent{ipc::event::Unknown{}},
          ipc::IpcEvent{ipc::event::Status{true, true, 1, false, 3848, std::nullopt}}}) {
        EXPECT_TRUE(browser_register_command(other).empty()) << other.index();
    }
}

}  // namespace
}  // namespace tovrel::lib
