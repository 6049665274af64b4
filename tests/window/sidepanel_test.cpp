#include <gtest/gtest.h>

#include "disclosure/disclosure.hpp"
#include "framework/support.hpp"
#include "window/window.hpp"

namespace tovrel::window {
namespace {

using namespace framework::testing;

std::string first_script_of_a_new_side_panel() {
    SimApp s;
    RunningApp running(build(std::move(s.builder)));
    const auto& app = running.handle();
    EXPECT_TRUE(app.run_on_main_wait([&] { show_or_create_sidepanel(app, 3847); },
                                     std::chrono::seconds(10)));
    const auto state = s.sim->window(std::string(kSidepanelLabel));
    if (!state || state->initialization_scripts.empty()) return "<none>";
    return state->initialization_scripts.front().script;
}

TEST(SidePanel, TheHostsCapabilitiesAreItsFirstPageScript) {
    disclosure::reset_globals_for_tests();
    EXPECT_EQ(first_script_of_a_new_side_panel(), "");
    const disclosure::HostDisclosure host{"linux", {"linux:event.READY"}, {{"os", "6.1"}}};
    disclosure::set_host_disclosure(host);
    EXPECT_EQ(first_script_of_a_new_side_panel(), disclosure::native_capabilities_script(host));
    disclosure::reset_globals_for_tests();
}

}  // namespace
}  // namespace tovrel::window
