/*
 * Follows a user notification from its raw title, body and thread id to the simulated desktop or
 * to the log. The first test checks validation alone through a table. The fixture then runs an app
 * on the simulated backend, so the later tests can compare the notifications it recorded with the
 * captured log lines. Refusals and backend errors are visible only in that log.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "framework/sim/sim_backend.hpp"
#include "framework/support.hpp"
#include "notifications/notifications.hpp"

namespace tovrel::notifications {
namespace {

constexpr std::string_view kBlankTitle =
    "NOTIFY_USER event had an empty title \u2014 refusing to post a blank notification";
constexpr std::string_view kBlankBody =
    "NOTIFY_USER event had an empty body \u2014 refusing to post a blank notification";

// Blank means empty after trimming, and Unicode spaces count. A blank title or body is an error,
// while a blank thread id simply becomes no thread id.
TEST(NotifyUserChecks, TrimsRefusesBlanksAndDropsBlankThreadIds) {
    struct Case {
        std::string title, body;
        std::optional<std::string> thread;
        std::expected<UserNotification, std::string> expected;
    };
    using Bad = std::unexpected<std::string>;
    // In the fourth row the no-break space between the words stays and the ideographic space at
    // the end goes, so only the edges are trimmed.
    const std::vector<Case> cases = {
        {"   ", "body", std::nullopt, Bad(std::string(kBlankTitle))},
        {"   ", "\t\n", std::nullopt, Bad(std::string(kBlankTitle))},  // the title first
        {"Done", "\t\r\n ", std::nullopt, Bad(std::string(kBlankBody))},
        {" Done ", "All\u00a0set\u3000", std::nullopt,
         UserNotification{"Done", "All\u00a0set", {}}},
        {"Done", "ok", "  ", UserNotification{"Done", "ok", std::nullopt}},
        {"Done", "ok", " t-1 ", UserNotification{"Done", "ok", "t-1"}},
        {"\u2003", "ok", "t", Bad(std::string(kBlankTitle))},  // an em space is white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_notify_user(c.title, c.body, c.thread), c.expected) << c.title;
    }
}

// Members are destroyed in reverse order: the running app first, then the simulation, and the log
// capture last.
class PostNotification : public ::testing::Test {
  protected:
    PostNotification() {
        // The plugin has to be registered before the next line moves the builder away.
        sim.builder.plugin(framework::plugins::notification());
        running.emplace(framework::testing::build(std::move(sim.builder)));
    }
    // Reads the backend through `sim`, which stays reachable after its builder has been moved
    // from.
    framework::sim::SimNotifications& shown() { return sim.sim->sim_notifications(); }

    log::ScopedCapture capture;
    framework::testing::SimApp sim;
    // Optional because the app can be built only in the constructor's body, after the plugin is
    // added.
    std::optional<framework::testing::RunningApp> running;
};

TEST_F(PostNotification, ShowsTheCheckedTextsWithTheThreadIdAsAnExtraEntry) {
    post_user_notification(running->handle(), "  Hi ", " there ", std::string("  "));
    post_user_notification(running->handle(), "Hi", "there", std::string(" t-7 "));
    // The blank thread id leaves the extras empty, and " t-7 " arrives trimmed. The order is that
    // of the two posts.
    const std::vector<framework::Notification> expected = {{"Hi", "there", {}},
                                                           {"Hi", "there", {{"threadId", "t-7"}}}};
    EXPECT_EQ(shown().shown(), expected);
    // The log gives the title's length after trimming, 2 for "  Hi ", and not its text.
    EXPECT_TRUE(capture.contains(
        "INFO tovrel_lib::notifications: Presented native notification title=<2 chars> "
        "thread_id=None\n"));
    EXPECT_TRUE(capture.contains(
        "INFO tovrel_lib::notifications: Presented native notification title=<2 chars> "
        "thread_id=Some(\"t-7\")\n"));
}

TEST_F(PostNotification, RefusedAndFailedNotificationsOnlyReachTheLog) {
    post_user_notification(running->handle(), "   ", "body", std::nullopt);
    EXPECT_TRUE(capture.contains("ERROR tovrel_lib::notifications: NOTIFY_USER rejected: " +
                                 std::string(kBlankTitle) + "\n"));
    // Set after the refused post and before the valid one, so the first error comes from
    // validation and the second from the backend.
    shown().failures.fail_next("no notification server");
    post_user_notification(running->handle(), "Hi", "there", std::nullopt);
    EXPECT_TRUE(
        capture.contains("ERROR tovrel_lib::notifications: Failed to present native notification "
                         "title=<2 chars> error=no notification server\n"));
    // Neither attempt may leave an entry behind.
    EXPECT_TRUE(shown().shown().empty());
}

}  // namespace
}  // namespace tovrel::notifications
