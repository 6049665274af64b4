/*
 * Runs the tray's relay polling loop on a thread of its own against a scripted relay served over
 * HTTP, with a manual clock deciding when each period ends. A test puts canned answers on the
 * relay, lets a period pass with cycle(), then compares the relay's hit counts, the tray's status
 * and the number of menus attached. The poller's callback hands its cycle number to the test
 * thread, and the clock's sleepers show when it is waiting again. start() has to come before
 * cycle(), which relies on the poller already being asleep.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/http.hpp"
#include "base/json.hpp"
#include "support/node_server.hpp"
#include "tray/tray_fixture.hpp"

namespace tovrel::tray {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kRelayScript =
    std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/relay/relay.cjs";

class Poller : public testing::TrayFixture {
  protected:
    // Joins while the relay, the mutex and the base fixture's objects, which the poller's thread
    // uses, are still alive. The thread isn't joinable if start() never got as far as creating it.
    ~Poller() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

    /// Builds the tray and starts the poller; it is asleep for its first period on return.
    void start() {
        create();
        set_running(true, relay.port());
        // Taken before the thread starts; the manual clock stands still until a test advances it,
        // so the poller's first deadline is this very instant.
        const auto first = clock.now() + 3s;
        thread_ = std::jthread([this](std::stop_token stop) {
            subject->poll_relay_status(app(), stop, [this](std::uint64_t n) {
                std::lock_guard lock(mutex_);
                cycles_ = n;
                changed_.notify_all();
            });
        });
        // Without this wait a test could advance the clock before the poller sleeps, and the
        // poller would then count its 3 s from the later time.
        ASSERT_TRUE(clock.wait_for_sleeper_until(first));
    }
    // READY goes first in both cases, so the port is reported even when Stopped follows.
    void set_running(bool is_running, std::uint16_t port) {
        relay_ready(port);
        if (!is_running) report(ipc::event::Stopped{});
    }
    /// Lets one period pass and waits until that cycle has ended and the next wait begun;
    /// `during` runs while the cycle may be under way.
    void cycle(std::chrono::milliseconds step = 3000ms, const std::function<void()>& during = {}) {
        std::uint64_t target = 0;
        {
            std::lock_guard lock(mutex_);
            // Read before the clock moves, because the cycle may end before the wait below begins.
            // After two cycles the target is 3, and the predicate accepts a count that has already
            // reached it.
            target = cycles_ + 1;
        }
        clock.advance(step);
        if (during) during();
        std::unique_lock lock(mutex_);
        // The 20 s are real time and bound a hung cycle; the 3 s below are on the manual clock.
        ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return cycles_ >= target; }));
        lock.unlock();
        ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 3s));
    }
    void answer(std::string_view name, std::string body, std::string_view query = "") {
        auto sent = client.request(
            "PUT", relay.base_url() + "/dev/answers/" + std::string(name) + std::string(query), {},
            body);
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_EQ(sent->status, 204);
    }
    // Gives -1 when the request fails, and 0 when the path has no count yet or the body isn't
    // JSON.
    int hits(const ::tovrel::testing::NodeServer& server, std::string_view path) {
        auto got = client.get(server.base_url() + "/dev/hits");
        if (!got) return -1;
        auto value = json::parse(got->body);
        if (!value || !value->contains(path)) return 0;
        return value->at(std::string(path)).get<int>();
    }
    // A full cycle adds 3, one per endpoint. An unreachable server gives -3, which can't pass for
    // the 0 that means nothing was asked.
    int api_hits(const ::tovrel::testing::NodeServer& server) {
        return hits(server, "/api/browsers") + hits(server, "/api/storage-stats") +
               hits(server, "/api/local-session");
    }
    TrayStatus status() { return subject->status(); }
    std::size_t menus() { return tray().menus_attached(); }

    ::tovrel::testing::NodeServer relay{kRelayScript};
    http::Client client = http::Client::create().value();

  private:
    // Guards cycles_, which the poller's thread writes and cycle() reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t cycles_ = 0;
    std::jthread thread_;
};

constexpr std::string_view kTwoBrowsers =
    R"({"browsers":[{"id":"a","type":"chrome","name":"A","isActive":true,"tabCount":1},)"
    R"({"id":"b","type":"edge","name":"B","isActive":false,"tabCount":0}],"count":2})";
// The same two entries as above, swapped, so that only the order differs.
constexpr std::string_view kTwoBrowsersReordered =
    R"({"browsers":[{"id":"b","type":"edge","name":"B","isActive":false,"tabCount":0},)"
    R"({"id":"a","type":"chrome","name":"A","isActive":true,"tabCount":1}],"count":2})";

TEST_F(Poller, AsksNothingInTheFirstPeriodNorWhileStoppedButFollowsTheTheme) {
    start();
    const auto first = menus();
    clock.advance(2900ms);
    EXPECT_EQ(api_hits(relay), 0);
    // 2900 ms plus 100 ms reach the 3 s deadline that start() waited for.
    cycle(100ms);
    EXPECT_EQ(hits(relay, "/api/browsers"), 1);
    EXPECT_EQ(hits(relay, "/api/storage-stats"), 1);
    EXPECT_EQ(hits(relay, "/api/local-session"), 1);
    EXPECT_EQ(menus(), first);  // the default answers change nothing

    set_running(false, relay.port());
    // cycle() can still return here, since the poller goes on counting cycles while the relay is
    // stopped.
    cycle();
    EXPECT_EQ(api_hits(relay), 3);
    EXPECT_EQ(menus(), first);
    theme->set_dark(true);
    cycle();
    EXPECT_EQ(api_hits(relay), 3);
    EXPECT_EQ(menus(), first + 1);
    EXPECT_EQ(tray().icon(), decode_tray_icon(3).value());
}

TEST_F(Poller, APortHeldByAnotherProcessIsNotAskedAndTheWarningComesOnce) {
    squat("the socket listening on port 1 belongs to another process than the sidecar");
    start();
    cycle();
    cycle();
    EXPECT_EQ(api_hits(relay), 0);
    // Two refused cycles, one warning. Port 1 is merely part of the text given to squat(), not the
    // relay's port.
    EXPECT_EQ(count("WARN tovrel_lib::tray: Not asking the relay for its status: the socket "
                    "listening on port 1 belongs to another process than the sidecar"),
              1u);
    squat(std::nullopt);
    cycle();
    EXPECT_EQ(api_hits(relay), 3);
}

TEST_F(Poller, AThemeFlipRebuildsEvenWhenEveryRequestFails) {
    ::tovrel::testing::NodeServer gone{kRelayScript};
    const auto port = gone.port();
    gone.stop();
    start();
    // Replaces the port that start() reported before the first period ends, so the requests go to
    // the stopped server.
    set_running(true, port);
    const auto first = menus();
    cycle();
    EXPECT_EQ(menus(), first);
    theme->set_dark(true);
    cycle();
    EXPECT_EQ(menus(), first + 1);
    cycle();
    EXPECT_EQ(menus(), first + 1);
}

TEST_F(Poller, BrowsersRebuildOncePerChangeAndOrderCounts) {
    start();
    const auto first = menus();
    answer("browsers", std::string(kTwoBrowsers));
    cycle();
    EXPECT_EQ(menus(), first + 1);
    EXPECT_EQ(status().browsers.size(), 2u);
    EXPECT_EQ(menu()[8].text, "Browsers: 2 connected");
    EXPECT_EQ(menu()[4].text, "Mode: Server + Relay");
    cycle();
    EXPECT_EQ(menus(), first + 1);
    answer("browsers", std::string(kTwoBrowsersReordered));
    cycle();
    EXPECT_EQ(menus(), first + 2);
    EXPECT_EQ(status().browsers[0].id, "b");

    // Each of these is refused whole and changes nothing.
    const auto before = status().browsers;
    // In order: no count, an entry without tabCount, count given twice, a negative count, and text
    // after the object.
    for (const std::string body : {
             R"({"browsers":[]})",
             R"({"browsers":[{"id":"a","type":"chrome","name":"A","isActive":true}],"count":1})",
             R"({"browsers":[],"count":0,"count":0})",
             R"({"browsers":[],"count":-1})",
             R"({"browsers":[],"count":0} x)",
         }) {
        answer("browsers", body);
        cycle();
        EXPECT_EQ(status().browsers, before) << body;
    }
    EXPECT_EQ(menus(), first + 2);

    // The positional form, with null for the absent active browser.
    answer("browsers", R"([[["c","chrome","C",true,4]],null,1])");
    cycle();
    EXPECT_EQ(status().browsers, (std::vector<ConnectedBrowser>{{"c", "chrome", "C", true, 4}}));
}

TEST_F(Poller, StorageFiguresDefaultToZeroAndAFaultyAnswerChangesNothing) {
    // Built before start() so that create() finds the tray and keeps it, along with the non-zero
    // figures set below.
    build_tray();
    (void)subject->update_status([](TrayStatus& s) {
        s.storage_total_bytes = 10;
        s.storage_skills = 2;
        return true;
    });
    start();
    const auto first = menus();
    cycle();  // the fake's default answer is {}
    EXPECT_EQ(status().storage_total_bytes, 0u);
    EXPECT_EQ(status().storage_skills, 0u);
    EXPECT_EQ(menus(), first + 1);
    EXPECT_EQ(menu()[6].text, "Storage: --");

    answer("storage-stats", R"({"threads":{"activeCount":3}})");
    cycle();
    EXPECT_EQ(status().storage_threads, 3u);
    EXPECT_EQ(menu()[6].text, "Storage: 0 B (3 threads, 0 attachments, 0 skills)");

    // In order: activeCount missing, a number written as a fraction, a negative size, 2^32 (one
    // more than 32 unsigned bits hold), a repeated key, and no JSON at all. Falling back to
    // defaults would show as threads going from 3 to 0.
    for (const std::string body :
         {R"({"threads":{}})", R"({"threads":{"activeCount":3.0}})",
          R"({"total":{"sizeBytes":-1}})", R"({"skills":{"count":4294967296}})",
          R"({"skills":{"count":1,"count":1}})", "not json"}) {
        answer("storage-stats", body);
        cycle();
        EXPECT_EQ(status().storage_threads, 3u) << body;
    }
    // One rebuild for the seeded figures going to zero and one for the 3 threads; the six faulty
    // bodies add none.
    EXPECT_EQ(menus(), first + 2);

    // Null counts as absent, so threads drop from 3 to 0, and [5] is the positional form of a
    // count of 5.
    answer("storage-stats",
           R"({"threads":null,"attachments":{"count":2},"skills":[5],"total":{"sizeBytes":2048}})");
    cycle();
    const auto s = status();
    EXPECT_EQ((StorageFigures{s.storage_total_bytes, s.storage_threads, s.storage_attachments,
                              s.storage_skills}),
              (StorageFigures{2048, 0, 2, 5}));
}

TEST_F(Poller, ATierCountsOnlyForAnAuthenticatedSessionAndErrorStatusesAreRead) {
    start();
    const auto first = menus();
    answer("local-session", R"({"authenticated":false,"tier":"pro"})");
    cycle();
    answer("local-session", R"({"authenticated":true})");
    cycle();
    EXPECT_EQ(status().tier, std::nullopt);
    EXPECT_EQ(menus(), first);

    // The body decides, not the HTTP status: valid JSON sent with a 500 still sets the tier.
    answer("local-session", R"({"authenticated":true,"tier":"pro"})", "?status=500");
    cycle();
    EXPECT_EQ(status().tier, "pro");
    EXPECT_EQ(menus(), first + 1);
    cycle();
    EXPECT_EQ(menus(), first + 1);

    answer("local-session", "Internal Server Error", "?status=500");
    cycle();
    EXPECT_EQ(status().tier, "pro");
    // Unlike the unreadable body before it, which kept "pro", this is a valid answer and clears
    // the tier.
    answer("local-session", R"({"authenticated":false})");
    cycle();
    EXPECT_EQ(status().tier, std::nullopt);
    EXPECT_EQ(menus(), first + 2);
}

TEST_F(Poller, ASlowAnswerFailsOnlyItsOwnRequest) {
    start();
    answer("browsers", std::string(kTwoBrowsers), "?delayMs=20000");
    answer("storage-stats", R"({"skills":{"count":7}})");
    cycle(3000ms, [&] {
        // Once the relay holds the browsers request, 3.2 s pass on the program's clock.
        for (int i = 0; i < 2000 && hits(relay, "/api/browsers") < 1; ++i)
            std::this_thread::sleep_for(5ms);
        // The pending request's time limit has to be on the clock before the advance, or the 3.2 s
        // would not count against it.
        ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 3s));
        clock.advance(3200ms);
    });
    EXPECT_TRUE(status().browsers.empty());
    EXPECT_EQ(status().storage_skills, 7u);
    EXPECT_EQ(hits(relay, "/api/local-session"), 1);
}

TEST_F(Poller, AMovedRelayIsAskedFromTheNextCycle) {
    ::tovrel::testing::NodeServer moved{kRelayScript};
    start();
    cycle();
    EXPECT_EQ(api_hits(relay), 3);
    // The poller's thread isn't restarted, so it has to pick up the new port from the session by
    // itself.
    report(ipc::event::Ready{moved.port(), 4000, {}, {}});
    cycle();
    EXPECT_EQ(api_hits(relay), 3);
    EXPECT_EQ(api_hits(moved), 3);
}

}  // namespace
}  // namespace tovrel::tray
