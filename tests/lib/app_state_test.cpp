/*
 * Checks that one relay session is shared by the program's state, side panel, agent tabs and tray,
 * and that user-facing notices come out as intended. The first test builds the program and then
 * starts it as separate steps, so that it can look at the panel before the state exists. A READY
 * applied to the state's session must then show up in each reader without being passed on. The
 * remaining tests cover the order of ports, the wording of a notice and an error box opened from a
 * pool task.
 */
#include <gtest/gtest.h>

#include "lib/setup_fixture.hpp"

namespace tovrel::lib {
namespace {

using SharedState = testing::ProgramFixture;

// The side panel is made before setup, the state and the tray in it, the tabs with the state:
// one READY, taken once by the state's record, reaches all of them.
TEST_F(SharedState, ThePanelTheTabsAndTheTraySeeTheOneSessionTheStateWrites) {
    build();
    EXPECT_EQ(app_state(handle()), nullptr);
    // Looks the session up anew on each call, so the checks after setup would notice if the panel
    // had been given a different one.
    const auto panel_session = [this] { return window::side_panel(handle()).env().relay_session; };
    ASSERT_NE(panel_session(), nullptr);
    EXPECT_EQ(panel_session()->secret_text(), std::nullopt);

    // Running the program is what creates the state. The app is moved from here, so it must not be
    // used afterwards.
    running.emplace(std::move(*app), on_run_event);
    const auto state = this->state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(panel_session()->secret_text(), std::nullopt);
    (void)state->relay_session->apply(
        ipc::event::Ready{4000, 4001, std::nullopt, ipc::SessionSecret("s3cr3t-value")});
    EXPECT_EQ(panel_session()->secret_text(), "s3cr3t-value");
    EXPECT_EQ(panel_session()->ports(), (std::vector<std::uint16_t>{4000, 4001}));

    const auto policy = state->tabs->policy(handle());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->relay_ports, (std::vector<std::uint16_t>{4000, 4001}));

    const auto tray = tray::find_tray(handle());
    ASSERT_NE(tray, nullptr);
    // The URL is built from the session's HTTP port when the item is chosen, so it shows 4000 from
    // the READY above.
    tray->on_menu_event(handle(), "open_browser_http");
    EXPECT_EQ(sim->opened(), std::vector<std::string>{"http://localhost:4000"});

    // The session can be written whole without giving the secret away.
    const auto printed = log::debug_text(state->relay_session->session());
    EXPECT_EQ(printed.find("s3cr3t"), std::string::npos) << printed;
    EXPECT_NE(printed.find("secret: Some(SessionSecret(<redacted>))"), std::string::npos)
        << printed;
}

TEST_F(SharedState, RelayPortsAreHttpThenHttpsWhenKnown) {
    start();
    const auto state = this->state();
    ASSERT_NE(state, nullptr);
    // Before a READY only the HTTP port is known, so the list has one entry; afterwards HTTPS
    // follows it. The order matters even when the numbers run the other way, as with 4000 and
    // 3848.
    EXPECT_EQ(state->relay_session->ports(), std::vector<std::uint16_t>{3847});
    (void)state->relay_session->apply(ipc::event::Ready{4000, 3848, std::nullopt, std::nullopt});
    EXPECT_EQ(state->relay_session->ports(), (std::vector<std::uint16_t>{4000, 3848}));
}

TEST(InstalledVersionNotice, NamesWhatWasSetAside) {
    using Choice = sidecar_overlay::InstalledVersionChoice;
    const std::string tail = " again; a newer update still installs as usual.";
    // Covers both parts set aside, each one alone, and neither. The last case has its own
    // sentence, without the shared tail.
    const struct {
        Choice choice;
        std::string text;
    } cases[] = {
        {Choice{"P1", "R1"},
         "Tovrel is now using the installed version. It will not use update P1 or interface "
         "update R1" +
             tail},
        {Choice{"P1", std::nullopt},
         "Tovrel is now using the installed version. It will not use update P1" + tail},
        {Choice{std::nullopt, "R1"},
         "Tovrel is now using the installed version. It will not use interface update R1" + tail},
        {Choice{}, "Tovrel is already using the installed version."},
    };
    for (const auto& c : cases) EXPECT_EQ(installed_version_notice_text(c.choice), c.text);
}

using Dialogs = testing::ProgramFixture;

TEST_F(Dialogs, AnErrorBoxFromATaskDoesNotWaitForTheUser) {
    start();
    // The handle is captured by value because the task runs on a pool thread.
    auto done = pool.spawn_joinable([app = handle()] {
        show_error_dialog(app, "Tovrel Server Error", "Couldn't restart the server: x");
        return true;
    });
    // The task finishes while the box is still open.
    ASSERT_TRUE(done.join_for(std::chrono::seconds(10)));
    testing::expect_one_open_box(sim->sim_dialogs(), "Tovrel Server Error",
                                 "Couldn't restart the server: x", framework::MessageKind::Error);
    // A true result shows that the box was still waiting for its answer after the task had ended.
    EXPECT_TRUE(sim->sim_dialogs().answer_message(true));
}

}  // namespace
}  // namespace tovrel::lib
