// The script evaluation bridge: its snippets, how it reads the page's replies, and whole runs
// against a simulated page runtime on the manual clock.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "browser/browser.hpp"
#include "platform/sim/sim_random_bytes.hpp"

namespace tovrel::browser {
namespace {

using namespace std::chrono_literals;
using Kind = ScriptReadState::Kind;
using Verdict = ScriptVerdict::Kind;

// Checks the script bridge in layers: the exact snippet text, the parsing and judging of single
// replies, then whole runs of run_tab_script. In a run the begin and read snippets reach FakePage
// through env.eval and the forget snippet through env.eval_detached, and the page's JSON replies
// come back to be parsed and judged. Page and run share one ManualClock, so 90 s pass without real
// waiting, but something must move it: the driver thread in ScriptRun::run, a silent page or a
// test's own lambda. FakePage finds keys and scripts by searching the snippet text, so a change to
// the snippets' wording must be matched there.
constexpr std::string_view kCompletion =
    "The script could not run (is it a valid JavaScript expression?): completion ";
// Shared by two kinds of evidence: a reply carrying another doc than expected, and a page that no
// longer knows the key.
constexpr std::string_view kNavigated = "The page navigated or reloaded before the script finished";

// The newline after the expression matters: without it the trailing "// done" would comment out
// the closing parenthesis and the whole snippet would fail to parse.
TEST(ScriptSnippets, WrapTheExpressionAndQuoteTheKey) {
    EXPECT_EQ(begin_script("ab", "1+1 // done"),
              "(function(){var R=window.__tovrelEval;if(!R)return 'no-runtime';return "
              "R.begin(\"ab\",(async function(){return (1+1 // done\n);})());})()");
    EXPECT_EQ(read_script("ab"),
              "(function(){var R=window.__tovrelEval;return R?R.read(\"ab\"):'no-runtime';})()");
    EXPECT_EQ(forget_script("ab"),
              "(function(){var R=window.__tovrelEval;if(R)R.forget(\"ab\");})()");
}

// A missing reply is not a failure here: it parses to success without a doc, and the run goes on
// to learn the doc from its first read. A reply that is not understood is quoted in the error as a
// JSON string, so quotes, backslashes and newlines arrive escaped. "started" without a doc counts
// as not understood.
TEST(ScriptReplies, TheBeginReplyGivesTheDocOrTheFailure) {
    struct Case {
        std::optional<std::string> reply;
        // Three outcomes: a doc, success with no doc known, or the error text for the caller.
        std::expected<std::optional<std::string>, std::string> parsed;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::optional<std::string>{}},
        {R"({"state":"started","doc":"d1"})", std::optional<std::string>{"d1"}},
        {R"({"state":"taken","doc":"d1"})",
         std::unexpected("The script could not start: its key was already in use on the page")},
        {R"("no-runtime")",
         std::unexpected("The script could not start: the tab's page has no eval runtime")},
        {"null", std::unexpected(std::string(kCompletion) + R"("null")")},
        {R"({"state":"started"})",
         std::unexpected(std::string(kCompletion) + R"("{\"state\":\"started\"}")")},
        {"a\\b\n", std::unexpected(std::string(kCompletion) + R"("a\\b\n")")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_begin_result(c.reply), c.parsed) << c.reply.value_or("<none>");
    }
}

// A reply must fit its state completely to be accepted. An "error" state whose error is the number
// 7 becomes Unreadable, drops the doc it carried and keeps the whole raw reply in text. A null
// value under "done" is still Done, just without a value, and the bare "no-runtime" string counts
// as Missing with no doc to compare.
TEST(ScriptReplies, ReadRepliesBecomeStates) {
    struct Case {
        std::string reply;
        Kind kind;
        std::optional<std::string> doc;
        std::optional<std::string> value;
        std::string text;
    };
    const std::vector<Case> cases{
        {R"({"state":"done","doc":"d","value":"2"})", Kind::Done, "d", "2", ""},
        {R"({"state":"done","doc":"d","value":null})", Kind::Done, "d", std::nullopt, ""},
        {R"({"state":"error","doc":"d","error":"x"})", Kind::Error, "d", std::nullopt, "x"},
        {R"({"state":"error","doc":"d","error":7})", Kind::Unreadable, std::nullopt, std::nullopt,
         R"({"state":"error","doc":"d","error":7})"},
        {R"({"state":"pending","doc":"d"})", Kind::Pending, "d", std::nullopt, ""},
        {R"({"state":"missing","doc":"d"})", Kind::Missing, "d", std::nullopt, ""},
        {R"("no-runtime")", Kind::Missing, std::nullopt, std::nullopt, ""},
        {R"({"state":"odd","doc":"d"})", Kind::Unreadable, std::nullopt, std::nullopt,
         R"({"state":"odd","doc":"d"})"},
        {"not json", Kind::Unreadable, std::nullopt, std::nullopt, "not json"},
    };
    for (const auto& c : cases) {
        const auto state = parse_read_result(c.reply);
        EXPECT_EQ(state.kind, c.kind) << c.reply;
        EXPECT_EQ(state.doc, c.doc) << c.reply;
        EXPECT_EQ(state.value, c.value) << c.reply;
        EXPECT_EQ(state.text, c.text) << c.reply;
    }
}

// Pins the order of the rules. A changed doc fails the run at 3 s even when the state is Done, so
// a value from another document is not taken. A Done state on the right doc finishes even at 120
// s, because the 90 s limit applies just to states that would otherwise wait. The limit is
// inclusive: 89 waits, 90 fails.
TEST(ScriptReplies, TheJudgeFinishesFailsOrWaits) {
    struct Case {
        ScriptReadState state;
        // Whether the reply's doc is the one the run expects. A Missing state fails as a
        // navigation even when this is true.
        bool matches;
        std::int64_t seconds;
        Verdict verdict;
        std::string error;
    };
    const std::string timeout = "The script did not finish within 90 s";
    const std::vector<Case> cases{
        {{Kind::NoReply, {}, {}, {}}, false, 89, Verdict::KeepWaiting, ""},
        {{Kind::NoReply, {}, {}, {}}, false, 90, Verdict::Failed, timeout},
        {{Kind::Pending, "d", {}, {}}, true, 89, Verdict::KeepWaiting, ""},
        {{Kind::Pending, "d", {}, {}}, true, 90, Verdict::Failed, timeout},
        {{Kind::Pending, "e", {}, {}}, false, 3, Verdict::Failed, std::string(kNavigated)},
        {{Kind::Done, "e", "2", {}}, false, 3, Verdict::Failed, std::string(kNavigated)},
        {{Kind::Done, "d", "2", {}}, true, 120, Verdict::Finished, ""},
        {{Kind::Error, "d", {}, "x"}, true, 1, Verdict::Failed, "x"},
        {{Kind::Missing, {}, {}, {}}, true, 1, Verdict::Failed, std::string(kNavigated)},
        {{Kind::Unreadable, {}, {}, "<\"raw\">"},
         true,
         1,
         Verdict::Failed,
         R"(Unreadable script result from the page: "<\"raw\">")"},
    };
    for (const auto& c : cases) {
        const auto verdict = judge_script_state(c.state, c.matches, c.seconds);
        EXPECT_EQ(verdict.kind, c.verdict) << int(c.state.kind) << " " << c.seconds;
        EXPECT_EQ(verdict.error, c.error) << int(c.state.kind) << " " << c.seconds;
    }
    // The value travels through the verdict unchanged, as JSON text and not as a parsed number.
    EXPECT_EQ(judge_script_state({Kind::Done, "d", "2", {}}, true, 0).value, "2");
}

/// What an expression does in the simulated page.
struct Settle {
    // Measured from the moment the begin snippet is evaluated, on the manual clock. FakePage tests
    // never first, then this delay, then error, then value, so an error hides a value set beside
    // it.
    std::chrono::milliseconds after{0};
    // JSON text of the result. Left empty, the page answers "done" with a null value.
    std::optional<std::string> value = {};
    std::optional<std::string> error = {};
    bool never = false;
};

/// A page with the eval runtime's contract: begin, read and forget under keys, one doc per
/// document. Waiting for a reply that never comes moves the manual clock to the deadline.
class FakePage {
  public:
    explicit FakePage(runtime::ManualClock& clock) : clock_(clock) {}

    // Called once per accepted begin, with the script cut out of the snippet, while the page's
    // mutex is held. It must not call eval or forget on the page, which would lock the same mutex
    // again.
    std::function<Settle(const std::string& script)> behaviour = [](const std::string&) {
        return Settle{};
    };
    /// Called before each read is answered, with the number of reads so far.
    std::function<void(FakePage&, int)> before_read;
    // These switches change how eval answers, tested in the order closed, silent, has_runtime. A
    // closed page therefore reports a missing tab at once and does not move the clock even if it
    // is silent too.
    bool has_runtime = true;
    bool closed = false;
    bool silent = false;
    std::string doc = "doc-1";
    int reads = 0;
    std::vector<std::string> forgotten;
    // Set by the first forget alone. It tells a test when the run gave up, which the clock at the
    // end of the run cannot, as the driver thread may have moved it further.
    std::optional<runtime::SteadyTime> first_forget_at;

    // A new document knows none of the old keys, so later reads answer "missing" together with the
    // new doc. It takes no lock because before_read calls it while eval already holds the mutex.
    void navigate() {
        doc = "doc-2";
        store_.clear();
    }

    TabEvalReply eval(const std::string& snippet, runtime::SteadyTime deadline) {
        std::lock_guard lock(mutex_);
        if (closed) return {TabEvalReply::Kind::TabMissing, {}};
        if (silent) {
            // Stands in for waiting out the whole reply time: afterwards the clock reads exactly
            // the deadline the caller gave.
            clock_.advance(deadline - clock_.now());
            return {TabEvalReply::Kind::NoReply, {}};
        }
        if (!has_runtime) return {TabEvalReply::Kind::Reply, R"("no-runtime")"};
        const std::string key = key_in(snippet);
        if (snippet.find("R.begin(") != std::string::npos) {
            // Skips the 8 characters of "return (", which leaves start on the expression's first
            // character. The search passes over the earlier "return 'no-runtime'" and "return
            // R.begin" because neither has a parenthesis right after the space. The end marker
            // includes the newline, so "1+1" comes out without it.
            const auto start = snippet.find("return (") + 8;
            const auto script = snippet.substr(start, snippet.find("\n);})());") - start);
            // A key in use is left as it is, so the script already running under it keeps its
            // start time and outcome.
            if (store_.contains(key)) return reply({{"state", "taken"}, {"doc", doc}});
            store_[key] = {clock_.now(), behaviour(script)};
            return reply({{"state", "started"}, {"doc", doc}});
        }
        // Whatever is not a begin counts as a read, so the count leaves out begins and calls
        // answered by the closed, silent or no-runtime branches.
        ++reads;
        // Must run before the lookup: the hook may call navigate(), which clears store_ and would
        // leave an iterator found earlier dangling. Setting closed here comes too late for this
        // call, which still answers normally.
        if (before_read) before_read(*this, reads);
        auto it = store_.find(key);
        if (it == store_.end()) return reply({{"state", "missing"}, {"doc", doc}});
        const auto& [began, settle] = it->second;
        // The boundary counts as settled: a script begun at 0 with a delay of 200 ms is pending at
        // 199 ms and done at 200 ms.
        if (settle.never || clock_.now() < began + settle.after) {
            return reply({{"state", "pending"}, {"doc", doc}});
        }
        if (settle.error)
            return reply({{"state", "error"}, {"doc", doc}, {"error", *settle.error}});
        nlohmann::json value = settle.value ? nlohmann::json(*settle.value) : nlohmann::json();
        return reply({{"state", "done"}, {"doc", doc}, {"value", value}});
    }

    // Returns whether the page could be reached. Erasing an unknown key does nothing, but the key
    // is still recorded, so tests count the attempts and not the scripts removed.
    bool forget(const std::string& snippet) {
        std::lock_guard lock(mutex_);
        if (closed) return false;
        if (!first_forget_at) first_forget_at = clock_.now();
        forgotten.push_back(key_in(snippet));
        store_.erase(forgotten.back());
        return true;
    }

  private:
    static std::string key_in(const std::string& snippet) {
        // The first parenthesis followed by a double quote opens the key in the begin, read and
        // forget snippets alike. The key ends at the next quote, which works for keys without
        // quotes or escapes, such as the hex keys of these runs.
        const auto open = snippet.find("(\"") + 2;
        return snippet.substr(open, snippet.find('"', open) - open);
    }
    // A braced list of pairs whose first items are strings becomes a JSON object, which is why
    // callers can pass {{"state", "taken"}, {"doc", doc}}.
    static TabEvalReply reply(const nlohmann::json& value) {
        return {TabEvalReply::Kind::Reply, value.dump()};
    }

    runtime::ManualClock& clock_;
    std::mutex mutex_;
    std::map<std::string, std::pair<runtime::SteadyTime, Settle>> store_;
};

struct ScriptRun : ::testing::Test {
    runtime::ManualClock clock;
    // Holds a reference to clock, so clock has to be declared before it and outlive it.
    FakePage page{clock};
    platform::sim::SimRandomBytes random;
    log::ScopedCapture capture;

    TabScriptEnv env() {
        TabScriptEnv e;
        e.clock = &clock;
        e.random = &random;
        e.eval = [this](const std::string& s, runtime::SteadyTime d) { return page.eval(s, d); };
        e.eval_detached = [this](const std::string& s) { return page.forget(s); };
        return e;
    }

    /// Runs the script to its answer, moving the clock on by a poll whenever the task sleeps.
    ipc::command::BrowserEvalResult run(const std::string& script) { return run(script, env()); }
    // The script runs on the test's own thread while the driver moves the clock. Without the
    // driver, a run that sleeps between reads would never wake. The 5 ms wait is real time and
    // lets the driver notice done when nobody is sleeping.
    ipc::command::BrowserEvalResult run(const std::string& script, const TabScriptEnv& e) {
        std::atomic<bool> done{false};
        std::thread driver([&] {
            while (!done) {
                if (clock.wait_for_sleepers(1, 5ms)) {
                    clock.advance(kPollInterval);
                    // Lets the woken run leave its sleep before sleepers are counted again, so
                    // that one sleep is not paid for with several polls. The bounds of 2 *
                    // kPollInterval in the tests depend on this.
                    clock.wait_for_woken(1s);
                }
            }
        });
        auto answer = run_tab_script("req-1", "3", script, e);
        done = true;
        driver.join();
        return std::get<ipc::command::BrowserEvalResult>(answer);
    }
};

TEST_F(ScriptRun, AValueComesBackAsItsJsonTextAndTheKeyIsForgotten) {
    page.behaviour = [](const std::string& script) {
        EXPECT_EQ(script, "1+1");
        return Settle{0ms, "2"};
    };
    const auto answer = run("1+1");
    EXPECT_EQ(answer.request_id, "req-1");
    EXPECT_EQ(answer.tab_id, "3");
    EXPECT_EQ(answer.result, "2");
    EXPECT_FALSE(answer.error);
    ASSERT_EQ(page.forgotten.size(), 1u);
    // The 32 hex digits are 16 bytes counting up from the simulated random source, so the key is
    // made from env.random and the same key is used to forget.
    EXPECT_EQ(page.forgotten[0], "0102030405060708090a0b0c0d0e0f10");
}

// A promise that resolves without a value gives neither result nor error. Between 30 and 32 reads
// over 3 s means one about every 100 ms, with slack for the first read and the last poll.
TEST_F(ScriptRun, ALongPromiseIsReadEveryPollUntilItSettles) {
    page.behaviour = [](const std::string&) { return Settle{3s, std::nullopt}; };
    const auto start = clock.now();
    const auto answer = run("new Promise(r => setTimeout(r, 3000))");
    EXPECT_FALSE(answer.result);
    EXPECT_FALSE(answer.error);
    EXPECT_GE(clock.now() - start, 3s);
    EXPECT_LE(clock.now() - start, 3s + 2 * kPollInterval);
    EXPECT_GE(page.reads, 30);
    EXPECT_LE(page.reads, 32);
}

// A script that fails is forgotten like one that succeeds, so the page does not keep its entry.
TEST_F(ScriptRun, ThePagesErrorIsTheAnswerAndIsLogged) {
    page.behaviour = [](const std::string&) { return Settle{200ms, {}, "x"}; };
    const auto answer = run("Promise.reject(new Error('x'))");
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(answer.error, "x");
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib: Built-in browser script failed: x tab_id=3 request_id=req-1"));
    EXPECT_EQ(page.forgotten.size(), 1u);
}

TEST_F(ScriptRun, ANavigationDuringTheRunEndsIt) {
    page.behaviour = [](const std::string&) { return Settle{.never = true}; };
    page.before_read = [](FakePage& p, int reads) {
        // The third read itself is answered after the navigation, with "missing" and doc-2.
        if (reads == 3) p.navigate();
    };
    EXPECT_EQ(run("new Promise(() => {})").error, kNavigated);
}

// The page does get the begin snippet and starts the script; just its reply is thrown away, after
// the full reply time. The run must therefore keep reading under its key and take the doc of the
// first read as the expected one. The 300 ms script has settled by then.
TEST_F(ScriptRun, WithoutABeginReplyTheFirstDocSeenIsExpected) {
    bool first = true;
    auto base = env();
    TabScriptEnv e = base;
    e.eval = [&](const std::string& s, runtime::SteadyTime d) {
        auto reply = page.eval(s, d);
        if (first) {
            first = false;
            clock.advance(kEvalReplyLimit);
            return TabEvalReply{TabEvalReply::Kind::NoReply, {}};
        }
        return reply;
    };
    page.behaviour = [](const std::string&) { return Settle{300ms, "\"ok\""}; };
    const auto answer = run("x", e);
    EXPECT_EQ(answer.result, "\"ok\"");
}

// The forget time is checked rather than the end of the run, to show that the entry is kept until
// the limit and dropped right after it.
TEST_F(ScriptRun, AScriptThatNeverSettlesGivesUpAtTheLimitAndIsForgotten) {
    page.behaviour = [](const std::string&) { return Settle{.never = true}; };
    const auto start = clock.now();
    EXPECT_EQ(run("new Promise(() => {})").error, "The script did not finish within 90 s");
    ASSERT_TRUE(page.first_forget_at);
    EXPECT_GE(*page.first_forget_at - start, 90s);
    EXPECT_LE(*page.first_forget_at - start, 90s + 2 * kPollInterval);
}

// Each silent read moves the clock to its own deadline. The upper bound holds only if the run cuts
// those deadlines to what is left of the 90 s; a last read with the full reply time could
// overshoot it.
TEST_F(ScriptRun, ASilentPageIsGivenUpByTheLimitNotAReadLater) {
    auto base = env();
    TabScriptEnv e = base;
    bool begun = false;
    e.eval = [&](const std::string& s, runtime::SteadyTime d) {
        if (!begun) {
            begun = true;
            return page.eval(s, d);
        }
        page.silent = true;
        return page.eval(s, d);
    };
    const auto start = clock.now();
    const auto answer = run("x", e);
    EXPECT_EQ(answer.error, "The script did not finish within 90 s");
    EXPECT_LE(clock.now() - start, 90s + 2 * kPollInterval);
}

TEST_F(ScriptRun, ATabThatClosesOrNeverExistedIsNamedAsSuch) {
    page.behaviour = [](const std::string&) { return Settle{.never = true}; };
    // The close is seen on the read after the one it happened in.
    page.before_read = [](FakePage& p, int reads) {
        if (reads == 2) p.closed = true;
    };
    const auto closed = run("new Promise(() => {})");
    EXPECT_EQ(closed.error, "The tab closed before the script finished");

    // A page that is closed before the begin gets another message than one that closes midway, and
    // no forget is sent because nothing was started. No driver runs here, so the answer must come
    // without a sleep.
    FakePage none{clock};
    none.closed = true;
    auto e = env();
    e.eval = [&](const std::string& s, runtime::SteadyTime d) { return none.eval(s, d); };
    bool forget_tried = false;
    e.eval_detached = [&](const std::string&) { return forget_tried = true; };
    auto missing = std::get<ipc::command::BrowserEvalResult>(run_tab_script("r", "8", "1", e));
    EXPECT_EQ(missing.error, "Tab not found");
    EXPECT_FALSE(forget_tried);
}

TEST_F(ScriptRun, APageWithoutTheRuntimeCannotStartTheScript) {
    page.has_runtime = false;
    EXPECT_EQ(run("1").error, "The script could not start: the tab's page has no eval runtime");
}

// Without a key nothing is read from the page, and the run answers with an error instead of
// throwing. The second run shows that the failure leaves nothing behind.
TEST_F(ScriptRun, AFailingRandomSourceFailsOnlyThatRequest) {
    random.failure = "entropy pool unavailable";
    const auto answer = run("1+1");
    EXPECT_EQ(answer.error, "The script could not start: no random key was available");
    EXPECT_EQ(page.reads, 0);
    random.failure.reset();
    EXPECT_EQ(run("1+1").error, std::nullopt);
}

// Both runs share the page, the clock and the random source, so they need different keys: a shared
// one could be refused as taken or return the other's value. With a delay of 0 ms and no driver
// thread, each run has to read once before it first sleeps.
TEST_F(ScriptRun, TwoScriptsAtOnceEachGetTheirOwnValue) {
    page.behaviour = [](const std::string& script) { return Settle{0ms, script}; };
    ipc::command::BrowserEvalResult first, second;
    std::thread a([&] {
        first = std::get<ipc::command::BrowserEvalResult>(run_tab_script("a", "3", "11", env()));
    });
    std::thread b([&] {
        second = std::get<ipc::command::BrowserEvalResult>(run_tab_script("b", "3", "22", env()));
    });
    a.join();
    b.join();
    EXPECT_EQ(first.result, "11");
    EXPECT_EQ(second.result, "22");
    EXPECT_EQ(page.forgotten.size(), 2u);
}

}  // namespace
}  // namespace tovrel::browser
