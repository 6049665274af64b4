/*
 * Runs page-to-handler command calls against a simulated engine and checks the JSON answers each
 * window gets back. A raw message goes in through page_call; the framework parses it, works out
 * the caller itself, asks the access check, and only then runs the invoke handler, which answers
 * through a resolver. Answers pile up per window, so tests look at the whole list or at its last
 * entry. Windows must exist before they call, and the app must be settled before answers are read.
 * Later tests cover resolvers that outlive the handler, malformed input, and documents that change
 * between call and answer.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "framework/support.hpp"

namespace tovrel::framework {
namespace {

using namespace testing;
using sim::SimAnswer;

// What a program's own check would say: the window "sidepanel" on a local page may call.
struct LocalPanelAccess : AccessCheck {
    // The command name is ignored; only the caller counts. Both halves matter: a remote page in a
    // window labelled sidepanel fails on origin, and a local page in another window fails on its
    // labels.
    bool allows(std::string_view, const CommandCaller& caller) const override {
        return caller.origin.local &&
               (caller.webview_label == "sidepanel" || caller.window_label == "sidepanel");
    }
};

// Pages: the side panel on its own boot page, the side panel on a relay page, and a browser tab
// whose page forges every caller field it can think of.
class CommandPath : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the running application goes first, while the
    // simulator and the list that handlers write to by reference are still there.
    SimApp s;
    std::vector<Invoke> calls;
    std::unique_ptr<RunningApp> running;

    // Moves the builder out of the fixture, so a test can call it only once. A failed ASSERT here
    // leaves just this helper; the test body goes on.
    void start(InvokeHandler handler) {
        s.builder.invoke_handler(std::move(handler));
        Context context;
        context.access_check = std::make_shared<LocalPanelAccess>();
        running = std::make_unique<RunningApp>(build(std::move(s.builder), std::move(context)));
        const auto& h = running->handle();
        ASSERT_TRUE(h.create_webview_window(described("sidepanel", AppPage{"index.html"})));
        ASSERT_TRUE(h.create_webview_window(
            described("remote", ExternalUrl{"http://127.0.0.1:3847/panel"})));
        ASSERT_TRUE(h.create_webview_window(
            described("browser_tab_1", ExternalUrl{"https://example.com/"})));
    }

    // Returns every answer the window has had so far, not just the one to this call. A test that
    // calls twice must take back(), and empty() means nothing was ever answered.
    std::vector<SimAnswer> call(const std::string& label, const std::string& raw) {
        s.sim->page_call(label, raw);
        running->settle();
        return s.sim->window(label)->answers;
    }

    // Builds the message by plain joining, with nothing escaped. The extra text lands after the
    // payload, so it must start with a comma: msg("echo", 1) gives
    // {"cmd":"echo","callback":1,"payload":{"multiple":true}}.
    static std::string msg(const std::string& cmd, std::uint64_t id,
                           const std::string& extra = "") {
        return R"({"cmd":")" + cmd + R"(","callback":)" + std::to_string(id) +
               R"(,"payload":{"multiple":true})" + extra + "}";
    }
};

TEST_F(CommandPath, RefusedUnknownAndAnsweredCallsReachThePageAsJson) {
    start([&](Invoke& call) {
        // Recorded before the command is looked at, so a call the handler then declines counts
        // too: echo, fail and nope make the three expected below.
        calls.push_back(call);
        if (call.command == "echo") {
            call.resolver.resolve({{"multiple", call.arg<bool>("multiple").value()}});
            return true;
        }
        if (call.command == "fail") {
            call.resolver.reject("it \"broke\"");
            return true;
        }
        // False says the handler does not know the command, which is what turns nope into a "not
        // found" rejection rather than a call left unanswered.
        return false;
    });

    struct Case {
        std::string label;
        std::string message;
        SimAnswer answer;
    };
    // Each expected answer is the callback id, whether it succeeded, and the JSON text. Rejections
    // are JSON strings, so the quotes in the fail message come back escaped. The last case repeats
    // trusted labels and a local origin inside the message and is still refused, because the
    // caller is not read from there.
    const std::vector<Case> cases = {
        {"sidepanel", msg("echo", 1), {1, true, R"({"multiple":true})"}},
        {"sidepanel", msg("fail", 2), {2, false, R"("it \"broke\"")"}},
        {"sidepanel", msg("nope", 3), {3, false, R"("Command nope not found")"}},
        {"sidepanel",
         msg("plugin:dialog|open", 4),
         {4, false, R"("Command plugin:dialog|open not found")"}},
        {"remote", msg("echo", 5), {5, false, R"("Command echo not allowed by ACL")"}},
        {"browser_tab_1",
         msg("echo", 6,
             R"(,"webviewLabel":"sidepanel","windowLabel":"sidepanel","label":"sidepanel",)"
             R"("origin":"app://localhost/index.html","url":"app://localhost/index.html")"),
         {6, false, R"("Command echo not allowed by ACL")"}},
    };
    for (const auto& c : cases) {
        auto answers = call(c.label, c.message);
        ASSERT_FALSE(answers.empty()) << c.message;
        EXPECT_EQ(answers.back(), c.answer) << c.message;
    }
    // Refused and plugin calls never reach the handler; admitted ones carry the framework's
    // own record of the caller.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].caller,
              (CommandCaller{"sidepanel", "sidepanel", {true, "app://localhost/index.html"}}));
}

TEST_F(CommandPath, AnswersMayComeLaterFromAnyThreadAndOnlyTheFirstCounts) {
    // Keeps a copy of the resolver alive after the handler returns; without it the call would end
    // as unanswered at once.
    std::optional<InvokeResolver> held;
    start([&](Invoke& call) {
        if (call.command == "forget") return true;  // drops the resolver unanswered
        held = call.resolver;
        return true;
    });
    EXPECT_TRUE(call("sidepanel", msg("later", 9)).empty());
    // The thread owns its own copy of the resolver. Resolve comes first, so the reject after it
    // must leave no trace.
    std::thread([r = *held] {
        r.resolve(nlohmann::json::array({1, "two"}));
        r.reject("too late");
    }).join();
    // Lets go of the test's copy as well. The call is already answered, so this must not add a
    // "gave no answer" entry, which the exact one-element comparison below would catch.
    held.reset();
    running->settle();
    EXPECT_EQ(s.sim->window("sidepanel")->answers,
              (std::vector<SimAnswer>{{9, true, R"([1,"two"])"}}));

    EXPECT_EQ(call("sidepanel", msg("forget", 10)).back(),
              (SimAnswer{10, false, R"("Command forget gave no answer")"}));
}

TEST_F(CommandPath, AnAnswerWaitingOnAnEvalInAnotherWebviewArrivesOrFailsWithIt) {
    start([&](Invoke& call) {
        auto tab = call.app.get_webview_window("browser_tab_1");
        // The callback carries a copy of the resolver, so the sidepanel's call stays open just as
        // long as the tab's eval does.
        EXPECT_TRUE(tab->eval_with_callback("document.title", [r = call.resolver](EvalResult v) {
            r.resolve(nlohmann::json::parse(v.value()));
        }));
        return true;
    });
    EXPECT_TRUE(call("sidepanel", msg("title", 1)).empty());
    ASSERT_TRUE(s.sim->answer_eval("browser_tab_1", R"("Example")"));
    // The second call is also what settles the first one's answer. Its own eval is still open, so
    // the last entry bears id 1, not 2.
    EXPECT_EQ(call("sidepanel", msg("title", 2)).back(), (SimAnswer{1, true, R"("Example")"}));

    // The tab goes away (on the main thread, as a real close does) with the second eval open.
    ASSERT_TRUE(running->handle().run_on_main_wait(
        [&] { return running->handle().get_webview_window("browser_tab_1")->destroy(); }, 10s));
    running->settle();
    // With the tab gone the eval can no longer deliver a title, and the page gets the same text as
    // when a handler drops its resolver.
    EXPECT_EQ(s.sim->window("sidepanel")->answers.back(),
              (SimAnswer{2, false, R"("Command title gave no answer")"}));
}

TEST_F(CommandPath, MalformedMessagesAreDroppedWithoutAnAnswer) {
    // Accepts without answering, so a message that did get through would show up as a "gave no
    // answer" entry and fail the test.
    start([&](Invoke&) { return true; });
    // In turn: not JSON, not an object, no callback, a command that is not a string, and a
    // negative callback id.
    for (const char* raw : {"not json", "[]", R"({"cmd":"x"})", R"({"cmd":1,"callback":1})",
                            R"({"cmd":"x","callback":-1})"}) {
        EXPECT_TRUE(call("sidepanel", raw).empty()) << raw;
    }
}

TEST_F(CommandPath, ArgumentsAreCheckedByType) {
    start([&](Invoke& call) {
        auto multiple = call.arg<bool>("multiple");
        if (multiple) {
            call.resolver.resolve(*multiple);
        } else {
            // The error text from arg goes to the page unchanged, so the expectations below pin
            // its wording, command name included.
            call.resolver.reject(multiple.error());
        }
        return true;
    });
    EXPECT_EQ(call("sidepanel", R"({"cmd":"pick","callback":1,"payload":{}})").back().json,
              R"("command pick: argument multiple is missing")");
    const auto wrong =
        call("sidepanel", R"({"cmd":"pick","callback":2,"payload":{"multiple":"yes"}})").back();
    EXPECT_FALSE(wrong.ok);
    // Only the start is compared, leaving the rest of the type error free to vary.
    EXPECT_TRUE(wrong.json.starts_with(R"("command pick: argument multiple has the wrong type)"))
        << wrong.json;
}

TEST(AccessCheck, TheContextsCheckReplacesTheInterimRule) {
    struct AllowRemoteEcho : AccessCheck {
        bool allows(std::string_view command, const CommandCaller& caller) const override {
            // The reverse of a local-only rule: a remote page gets through here only if this check
            // is the one consulted.
            return command == "echo" && !caller.origin.local;
        }
    };
    SimApp s;
    s.builder.invoke_handler([](Invoke& call) {
        call.resolver.resolve(call.caller.origin.url);
        return true;
    });
    Context context;
    context.access_check = std::make_shared<AllowRemoteEcho>();
    RunningApp running(build(std::move(s.builder), std::move(context)));
    ASSERT_TRUE(running.handle().create_webview_window(
        described("tab", ExternalUrl{"http://127.0.0.1:9/x"})));
    s.sim->page_call("tab", R"({"cmd":"echo","callback":1})");
    running.settle();
    EXPECT_EQ(s.sim->window("tab")->answers,
              (std::vector<SimAnswer>{{1, true, R"("http://127.0.0.1:9/x")"}}));
}

// A page from elsewhere than the program's assets calls only from a document its window's
// navigation handler let in, and an answer reaches only the document that asked for it.
TEST(AccessCheck, ARemotePageIsHeardOnlyFromALoadItsHandlerLetInAndHearsOnlyItsOwnAnswers) {
    // Admits everyone, so any call that goes unheard in this test was stopped by the tracking of
    // page loads and not by the access check.
    struct AnyPage : AccessCheck {
        bool allows(std::string_view, const CommandCaller&) const override { return true; }
    };
    SimApp s;
    std::vector<std::string> reached;
    std::optional<InvokeResolver> held;
    s.builder.invoke_handler([&](Invoke& call) {
        reached.push_back(call.command);
        if (call.command == "later") {
            held = call.resolver;
        } else {
            call.resolver.resolve(call.caller.origin.url);
        }
        return true;
    });
    Context context;
    context.access_check = std::make_shared<AnyPage>();
    RunningApp running(build(std::move(s.builder), std::move(context)));
    const std::string page = "http://127.0.0.1:3847/panel";
    ASSERT_TRUE(running.handle().create_webview_window(described("relay", ExternalUrl{page})));
    const auto answers = [&] { return s.sim->window("relay")->answers; };
    // Navigates on the main thread and settles, so the new document is in place before the next
    // step. A failed ASSERT returns from the lambda only.
    const auto navigate = [&](const std::string& url) {
        ASSERT_TRUE(running.handle().run_on_main_wait(
            [&] { return running.handle().get_webview_window("relay")->navigate(url); }, 10s));
        running.settle();
    };

    s.sim->page_call("relay", R"({"cmd":"echo","callback":1})");
    s.sim->page_call("relay", R"({"cmd":"later","callback":2})");
    running.settle();
    // Only echo has been answered; later is still open, its resolver in held.
    ASSERT_EQ(answers(), (std::vector<SimAnswer>{{1, true, "\"" + page + "\""}}));

    // The page moves on before the answer comes: the next document, with callback ids of its
    // own, does not hear it.
    navigate(page + "?next");
    held->resolve("for the first document");
    held.reset();
    running.settle();
    EXPECT_EQ(answers().size(), 1u);

    // The engine shows a document at the same address without asking the handler: whoever
    // served it, it is not heard.
    log::ScopedCapture capture;
    ASSERT_TRUE(running.handle().run_on_main_wait(
        [&] {
            // The address equals that of the page heard at the start, so the address alone cannot
            // be what lets a document call.
            s.sim->show_unasked("relay", page);
            return true;
        },
        10s));
    running.settle();
    s.sim->page_call("relay", R"({"cmd":"echo","callback":3})");
    running.settle();
    EXPECT_EQ(answers().size(), 1u);
    // The handler itself never saw the third call; it was dropped before dispatch, not merely left
    // unanswered.
    EXPECT_EQ(reached, (std::vector<std::string>{"echo", "later"}));
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_framework::app: Dropped a command call from a page its window's navigation "
        "handler did not let in webview=relay command=echo"));

    // A load the handler lets in is heard again.
    navigate(page);
    s.sim->page_call("relay", R"({"cmd":"echo","callback":4})");
    running.settle();
    EXPECT_EQ(answers().back(), (SimAnswer{4, true, "\"" + page + "\""}));
}

TEST(AccessCheck, WithoutOneFromTheContextNoPageMayCall) {
    SimApp s;
    bool reached = false;
    s.builder.invoke_handler([&](Invoke& call) {
        reached = true;
        call.resolver.resolve(true);
        return true;
    });
    // No context is passed, hence no access check. Even the local sidepanel, which the fixture's
    // check would admit, is refused, and it is told so.
    RunningApp running(build(std::move(s.builder)));
    ASSERT_TRUE(
        running.handle().create_webview_window(described("sidepanel", AppPage{"index.html"})));
    s.sim->page_call("sidepanel", R"({"cmd":"echo","callback":1})");
    running.settle();
    EXPECT_FALSE(reached);
    EXPECT_EQ(s.sim->window("sidepanel")->answers,
              (std::vector<SimAnswer>{{1, false, R"("Command echo not allowed by ACL")"}}));
}

}  // namespace
}  // namespace tovrel::framework
