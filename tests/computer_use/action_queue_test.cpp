// An action from the relay's line to its one answer: the controller's entry and the run's
// queue, with the answers recorded as the run's outbox would get them.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_screen.hpp"
#include "support/child_process.hpp"

namespace tovrel::computer_use {
namespace {

using Answer = ipc::command::ComputerUseResult;

// The two ways out of a run, each answer noted with the way it took.
class RecordedAnswers {
  public:
    // Send is the way taken by run actions and by decode errors, Post by the refusals of a full
    // queue; the tests below tell the two apart by this mark.
    enum class Way { Send, Post };
    struct Taken {
        Way way;
        Answer answer;
    };

    // The order of the pair matters: the first callback is recorded as Send, the second as Post.
    // Both hold a bare pointer to this recorder, so it must stay in place and outlive any action
    // still waiting in a queue.
    ActionAnswers answers() {
        return {[this](Answer a) { add(Way::Send, std::move(a)); },
                [this](Answer a) { add(Way::Post, std::move(a)); }};
    }
    // Returns a copy made under the lock, so a test can walk it while a pool thread is still
    // adding answers.
    std::vector<Taken> taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return taken_.size();
    }
    /// The request ids answered so far through `way`, in order.
    std::vector<std::string> ids(Way way) const {
        // Reads through taken() and takes no lock of its own, since a std::mutex locked twice by
        // one thread would hang or worse.
        std::vector<std::string> out;
        for (const auto& t : taken()) {
            if (t.way == way) out.push_back(t.answer.request_id);
        }
        return out;
    }

  private:
    void add(Way way, Answer answer) {
        std::lock_guard lock(mutex_);
        taken_.push_back({way, std::move(answer)});
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Taken> taken_;
};

using Way = RecordedAnswers::Way;

const std::string kQueuedStopAnswer =
    "interrupted: Stopped by user. Tovrel ended desktop control immediately.";

nlohmann::json screenshot() {
    return {{"action", "screenshot"}};
}

// Member order carries the lifetimes: the clock and pool exist before the controller and queue
// that use them, and are destroyed after them. The recorder too is declared before the queue,
// whose actions write into it.
struct RelayRun {
    explicit RelayRun(DesktopPorts desktop = {}, std::size_t capacity = kMaxQueuedActions)
        : controller(clock, pool, std::move(desktop)),
          queue(
              pool, [this] { return ending.load(); }, capacity) {}
    // Runs before any member is destroyed, so remaining tasks finish while the queue, controller
    // and recorder are still there to be used. The deadline is on the real steady clock, not on
    // the manual one.
    ~RelayRun() {
        EXPECT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    }

    void take(std::string id, const nlohmann::json& action) {
        controller.take_action(std::move(id), action, queue, recorded.answers());
    }
    // Waits for at least this many answers, so a surplus answer passes here; a test that cares
    // about the exact set compares the ids or the count itself.
    bool answered(std::size_t count) const {
        return tovrel::testing::eventually([&] { return recorded.count() >= count; });
    }

    runtime::ManualClock clock;
    runtime::TaskPool pool;
    std::atomic<bool> ending{false};
    RecordedAnswers recorded;
    ComputerUseController controller;
    ActionQueue queue;
};

TEST(TakeAction, AnUndecodableActionIsAnsweredAtOnceWithItsRequestIdAndNeverQueued) {
    const struct {
        std::string id;
        nlohmann::json action;
        std::string error_start;
    } table[] = {
        {"req-9",
         {{"action", "fly"}},
         "failed to decode computer-use action: unknown variant `fly`"},
        {"req-10", nlohmann::json(nullptr),
         "failed to decode computer-use action: invalid type: null, expected internally tagged "
         "enum ComputerAction"},
        {"req-11",
         {{"action", "left_click"}},
         "failed to decode computer-use action: missing member `coordinate`"},
    };
    auto input = std::make_shared<platform::sim::SimInput>();
    RelayRun run({input, std::make_shared<platform::sim::SimScreen>()});
    for (const auto& c : table) {
        run.take(c.id, c.action);
        // Read with no wait after take(): the answer to an undecodable action has to be there when
        // the call returns.
        const auto taken = run.recorded.taken();
        // Must stop the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(taken.empty());
        const auto& last = taken.back();
        EXPECT_EQ(last.way, Way::Send) << c.id;
        EXPECT_EQ(last.answer.request_id, c.id);
        ASSERT_TRUE(last.answer.error) << c.id;
        // rfind from position 0 can match only at the start, which makes this a prefix test. The
        // first row needs that, as its table entry stops before the end of the decoder's sentence.
        EXPECT_EQ(last.answer.error->rfind(c.error_start, 0), 0u) << *last.answer.error;
        EXPECT_FALSE(last.answer.output || last.answer.base64_image || last.answer.width ||
                     last.answer.height)
            << c.id;
    }
    EXPECT_EQ(run.recorded.count(), 3u);
    // The prefix test would let extra text through, so the second and third sentences are compared
    // whole here.
    EXPECT_EQ(run.recorded.taken()[1].answer.error,
              "failed to decode computer-use action: invalid type: null, expected internally "
              "tagged enum ComputerAction");
    EXPECT_EQ(run.recorded.taken()[2].answer.error,
              "failed to decode computer-use action: missing member `coordinate`");
    EXPECT_TRUE(input->calls().empty());
}

TEST(TakeAction, EachRunActionIsAnsweredOnceWithItsOutcomeInTheResultsShape) {
    auto input = std::make_shared<platform::sim::SimInput>();
    RelayRun with_screen(
        {input, std::make_shared<platform::sim::SimScreen>(platform::ScreenSize{64, 48})});
    with_screen.take("shot", screenshot());
    ASSERT_TRUE(with_screen.answered(1));
    const auto shot = with_screen.recorded.taken()[0];
    EXPECT_EQ(shot.way, Way::Send);
    EXPECT_EQ(shot.answer.request_id, "shot");
    EXPECT_EQ(shot.answer.output, "Screenshot captured (64x48px).");
    EXPECT_FALSE(shot.answer.error);
    // The reported size equals the simulated 64 by 48 screen, so a screen this small is not
    // scaled.
    EXPECT_EQ(shot.answer.width, 64u);
    EXPECT_EQ(shot.answer.height, 48u);
    ASSERT_TRUE(shot.answer.base64_image);
    EXPECT_TRUE(shot.answer.base64_image->starts_with("iVBORw0KGgo"));

    // Without a desktop the answer says so honestly, and carries no image.
    RelayRun without;
    without.take("a1", screenshot());
    ASSERT_TRUE(without.answered(1));
    const auto none = without.recorded.taken()[0].answer;
    EXPECT_EQ(none.request_id, "a1");
    EXPECT_EQ(none.error, "display unavailable: no desktop display is connected to this program");
    EXPECT_FALSE(none.output || none.base64_image || none.width || none.height);
}

TEST(TakeAction, AStopWhileQueuedOrAnExitBegunAnswersTheStopSentenceAndNothingRuns) {
    auto input = std::make_shared<platform::sim::SimInput>();
    RelayRun run({input, std::make_shared<platform::sim::SimScreen>()});
    const nlohmann::json move = {{"action", "mouse_move"}, {"coordinate", {1, 1}}};

    // A session ended after the action was taken, while it waited for the permit.
    auto held = run.controller.computer_use_permit->try_acquire();
    ASSERT_TRUE(held);
    run.take("a2", move);
    // Has to come before held.reset(): with the permit freed first, a2 could run and move the
    // mouse before the stop was raised.
    raise_stop_generation(run.controller);
    held.reset();
    ASSERT_TRUE(run.answered(1));

    // The program's exit began before the action's turn came.
    run.ending = true;
    run.take("a3", move);
    ASSERT_TRUE(run.answered(2));

    const auto taken = run.recorded.taken();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(taken[i].way, Way::Send);
        EXPECT_EQ(taken[i].answer.error, kQueuedStopAnswer) << taken[i].answer.request_id;
        EXPECT_FALSE(taken[i].answer.output);
    }
    EXPECT_EQ(run.recorded.ids(Way::Send), (std::vector<std::string>{"a2", "a3"}));
    EXPECT_TRUE(input->calls().empty());
}

TEST(ActionQueue, ActionsWaitBehindThePermitOnOneThreadAndAFullQueueRefusesEachAtOnce) {
    // Opened before the actions are taken, so that the refusal's warning falls inside the capture.
    log::ScopedCapture capture;
    // Room for four, and no desktop: the screenshots that run end in an error, yet still count as
    // answers sent.
    RelayRun run({}, 4);
    const auto& permit = run.controller.computer_use_permit;
    auto held = permit->try_acquire();
    ASSERT_TRUE(held);
    run.take("a0", screenshot());
    // a0 must have left the queue and reached the permit first. If it still held a place, a1 to a3
    // would fill the queue and a4 would be refused instead of a5.
    ASSERT_TRUE(tovrel::testing::eventually([&] { return permit->waiting() == 1; }));
    // Four more fill the queue; a sixth and a seventh are refused before the call returns.
    for (int i = 1; i <= 4; ++i) run.take("a" + std::to_string(i), screenshot());
    run.take("a5", screenshot());
    EXPECT_EQ(run.recorded.ids(Way::Post), std::vector<std::string>{"a5"});
    run.take("a6", screenshot());
    EXPECT_EQ(run.recorded.ids(Way::Post), (std::vector<std::string>{"a5", "a6"}));
    // Still one waiter with four actions queued: they wait in the queue behind a0 and do not each
    // stand in line for the permit.
    EXPECT_EQ(permit->waiting(), 1u);
    // The first answer recorded is a5's, since a0 to a4 cannot be answered while the permit is
    // held.
    const auto refused = run.recorded.taken()[0].answer;
    EXPECT_EQ(refused.error, "too many computer-use actions are waiting");
    EXPECT_FALSE(refused.output || refused.base64_image || refused.width || refused.height);
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib: Too many computer-use actions are waiting; the action is refused "
        "request_id=a5"));

    held.reset();
    // Seven answers are the two refusals plus the five actions that got a place.
    ASSERT_TRUE(run.answered(7));
    // The order of taking is kept, and neither refused id turns up a second time on this way.
    EXPECT_EQ(run.recorded.ids(Way::Send),
              (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
}

}  // namespace
}  // namespace tovrel::computer_use
