// The tab registry and the replies built from it.

#include <gtest/gtest.h>

#include "browser/browser.hpp"

namespace tovrel::browser {
namespace {

// Checks the list of open tabs and the replies made from it, without any real window. TabRegistry
// hands out ids from a counter, keeps the tabs in creation order and holds at most one active id.
// Inserting, removing, activating, draining and rolling back all touch that shared state, so the
// tests look at the active id and the order after each. The replies at the end are built by
// reading the registry through its summaries, and std::get checks that the right kind of command
// comes out.
std::vector<std::string> ids_of(const std::vector<TabSummary>& summaries) {
    std::vector<std::string> ids;
    for (const auto& s : summaries) ids.push_back(s.id);
    return ids;
}

// The limit counts open tabs while the id counts those ever created. The refused eleventh insert
// uses up no id, so after tab 4 is removed the next one is "11". A late message for tab 4
// therefore cannot hit a newer tab.
TEST(TabRegistry, HandsOutTenIdsThenRefusesAndNeverReusesAnId) {
    TabRegistry registry;
    for (int i = 1; i <= 10; ++i) {
        auto record = registry.insert("https://example.com/", false, false);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->id, std::to_string(i));
        EXPECT_TRUE(record->loading);
        EXPECT_EQ(record->title, "");
    }
    auto eleventh = registry.insert("https://example.com/", true, false);
    ASSERT_FALSE(eleventh);
    EXPECT_EQ(eleventh.error().display(), "Maximum tab limit (10) reached");

    ASSERT_TRUE(registry.remove("4"));
    auto next = registry.insert("https://example.com/", false, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, "11");
}

// The second argument asks for the tab to become active. An empty registry ignores a false there,
// so that open tabs do not start without an active one.
TEST(TabRegistry, TheFirstTabIsActiveEvenWhenItsRequestSaysOtherwise) {
    TabRegistry registry;
    ASSERT_TRUE(registry.insert("a", false, false));
    ASSERT_TRUE(registry.insert("b", false, false));
    EXPECT_EQ(registry.active_id(), "1");
    ASSERT_TRUE(registry.insert("c", true, false));
    EXPECT_EQ(registry.active_id(), "3");
}

// remove returns the id that became active through the removal, or nothing if the active tab
// stayed. Removing active tab 1 of three gives "3", the last created and not the next in line "2".
// Removing 2 or 3 leaves 1 active and returns nothing.
TEST(TabRegistry, RemovingTheActiveTabActivatesTheLastCreatedOne) {
    struct Case {
        std::string removed;
        std::optional<std::string> returned;
        std::optional<std::string> active_after;
    };
    for (const auto& c :
         std::vector<Case>{{"1", "3", "3"}, {"2", std::nullopt, "1"}, {"3", std::nullopt, "1"}}) {
        TabRegistry registry;
        for (const char* url : {"a", "b", "c"}) ASSERT_TRUE(registry.insert(url, false, false));
        ASSERT_TRUE(registry.activate("1"));
        auto removed = registry.remove(c.removed);
        ASSERT_TRUE(removed) << c.removed;
        EXPECT_EQ(removed.value(), c.returned) << c.removed;
        EXPECT_EQ(registry.active_id(), c.active_after) << c.removed;
    }

    TabRegistry single;
    ASSERT_TRUE(single.insert("a", true, false));
    // Success with nothing inside: the removal worked, but no tab is left to activate.
    EXPECT_EQ(single.remove("1").value(), std::nullopt);
    EXPECT_FALSE(single.active_id());
    EXPECT_EQ(tab_summaries_json(single.summarize_tabs()), "[]");
}

// An unknown id is an error in each of these calls, and it is found before anything is changed:
// tab 1 keeps its URL and stays active.
TEST(TabRegistry, UnknownIdsAreNotFoundAndChangeNothing) {
    TabRegistry registry;
    ASSERT_TRUE(registry.insert("a", true, false));
    const TabError not_found{TabError::Kind::NotFound, "9"};
    EXPECT_EQ(registry.remove("9").error(), not_found);
    EXPECT_EQ(registry.activate("9").error(), not_found);
    EXPECT_EQ(registry.update_page("9", "u", "t", false).error(), not_found);
    EXPECT_EQ(not_found.display(), "Tab not found: 9");
    EXPECT_EQ(registry.active_id(), "1");
    EXPECT_EQ(registry.record("1")->url, "a");
}

TEST(TabRegistry, OnlyTheActiveTabThatIsNotHeadlessIsShown) {
    TabRegistry registry;
    EXPECT_FALSE(registry.should_show("1"));  // nothing active
    ASSERT_TRUE(registry.insert("a", true, false));
    ASSERT_TRUE(registry.insert("b", false, false));
    EXPECT_TRUE(registry.should_show("1"));
    EXPECT_FALSE(registry.should_show("2"));
    // The third argument makes the tab headless. It still becomes active, so no tab is shown at
    // all: tab 3 is headless and tab 1 is no longer active.
    ASSERT_TRUE(registry.insert("c", true, true));
    EXPECT_EQ(registry.active_id(), "3");
    EXPECT_FALSE(registry.should_show("3"));
    EXPECT_FALSE(registry.should_show("1"));
}

// Returns the ids in creation order, so the caller can close their windows. Three tabs were
// created before, so the next id is "4", and as the first tab in an empty registry it becomes
// active although it asked not to be.
TEST(TabRegistry, DrainEmptiesTheRegistryAndKeepsTheCounter) {
    TabRegistry registry;
    for (const char* url : {"a", "b", "c"}) ASSERT_TRUE(registry.insert(url, false, false));
    ASSERT_TRUE(registry.remove("2"));
    EXPECT_EQ(registry.drain(), (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(registry.summarize_tabs().empty());
    EXPECT_FALSE(registry.active_id());
    EXPECT_EQ(registry.insert("d", false, false)->id, "4");
    EXPECT_EQ(registry.active_id(), "4");
}

// Undoes an insert and restores the active id the caller saved beforehand. A plain remove of "3"
// would activate "2" instead. The id stays used up, hence "4" next.
TEST(TabRegistry, RollBackGivesTheActiveTabBackAndKeepsTheIdUsed) {
    TabRegistry registry;
    ASSERT_TRUE(registry.insert("a", true, false));
    ASSERT_TRUE(registry.insert("b", false, false));
    // Must be read before the insert, which makes the new tab active.
    const auto previous = registry.active_id();
    ASSERT_TRUE(registry.insert("c", true, false));
    registry.roll_back("3", previous);
    // Not "2", the last in order: tab 1's window is the one still shown.
    EXPECT_EQ(registry.active_id(), "1");
    EXPECT_EQ(ids_of(registry.summarize_tabs()), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(registry.insert("d", false, false)->id, "4");

    TabRegistry first;
    ASSERT_TRUE(first.insert("a", false, false));
    // With no active tab before the insert, none is active afterwards.
    first.roll_back("1", std::nullopt);
    EXPECT_FALSE(first.active_id());
}

// The index is the place among the open tabs, not the id: once tab 1 is gone, tab 2 has index 0.
// Removing active tab 1 made tab 3 active, and its update with loading false turns the status into
// "complete". The quotes in the title must be escaped in the JSON.
TEST(TabRegistry, SummariesFollowCreationOrderAndThePageLoads) {
    TabRegistry registry;
    for (const char* url : {"a", "b", "c"}) ASSERT_TRUE(registry.insert(url, false, false));
    ASSERT_TRUE(registry.remove("1"));
    ASSERT_TRUE(registry.update_page("3", "https://c.example/", "C \"quoted\"", false));
    EXPECT_EQ(tab_summaries_json(registry.summarize_tabs()),
              R"([{"id":"2","url":"b","title":"","active":false,"status":"loading","index":0},)"
              R"({"id":"3","url":"https://c.example/","title":"C \"quoted\"","active":true,)"
              R"("status":"complete","index":1}])");
    auto reply = std::get<ipc::command::BrowserEvalResult>(tab_summaries_reply(registry, "r1"));
    EXPECT_EQ(reply.request_id, "r1");
    EXPECT_EQ(reply.tab_id, "");
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.result, tab_summaries_json(registry.summarize_tabs()));
}

TEST(TabReplies, TabCreatedEchoesTheRequestedTextWithAnEmptyTitle) {
    TabRegistry registry;
    ASSERT_TRUE(registry.insert("http://a.example", true, false));
    ASSERT_TRUE(registry.insert("HTTP://B.example", false, false));
    ASSERT_TRUE(registry.update_page("2", "http://b.example/", "B", false));
    auto created = std::get<ipc::command::BrowserTabCreated>(
        tab_created_command(registry, "r", "2", "HTTP://B.example"));
    EXPECT_EQ(created.url, "HTTP://B.example");
    EXPECT_EQ(created.title, "");
    EXPECT_FALSE(created.active);
    EXPECT_EQ(created.index, 1u);
    auto missing =
        std::get<ipc::command::BrowserTabCreated>(tab_created_command(registry, "r", "7", "x"));
    EXPECT_FALSE(missing.active);
    EXPECT_EQ(missing.index, 0u);
}

// Three inputs have to stay apart: a value, success without a value, and an error. The middle one
// sets neither field, so a receiver must not take a missing result for a failure.
TEST(TabReplies, EvalResultsCarryEitherAResultOrAnError) {
    auto ok = std::get<ipc::command::BrowserEvalResult>(eval_result_command("r", "1", "2"));
    EXPECT_EQ(ok.result, "2");
    EXPECT_FALSE(ok.error);
    auto none = std::get<ipc::command::BrowserEvalResult>(
        eval_result_command("r", "1", std::optional<std::string>{}));
    EXPECT_FALSE(none.result || none.error);
    auto failed = std::get<ipc::command::BrowserEvalResult>(
        eval_result_command("r", "1", std::unexpected("boom")));
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(failed.error, "boom");
    auto shot =
        std::get<ipc::command::BrowserScreenshotResult>(screenshot_unsupported_reply("r", "99"));
    EXPECT_EQ(shot.error, "Screenshot capture not yet implemented");
    EXPECT_FALSE(shot.data_url || shot.width || shot.height);
}

}  // namespace
}  // namespace tovrel::browser
