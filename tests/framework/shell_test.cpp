#include <gtest/gtest.h>

#include "framework/support.hpp"

namespace tovrel::framework {
namespace {

using namespace testing;
using sim::SimAnswer;

TEST(ShellPlugin, RunsNothingAndOpensOnlyMailTelephoneAndWebLinks) {
    SimApp s;
    s.builder.plugin(plugins::shell());
    RunningApp running(build(std::move(s.builder), open_context()));
    ASSERT_TRUE(running.handle().create_webview_window(described("sidepanel", AppPage{"x.html"})));

    struct Case {
        std::string command;
        std::string payload;
        SimAnswer answer;
    };
    const std::vector<Case> cases = {
        {"spawn",
         R"({"program":"cmd","args":["/c","calc"]})",
         {1, false, R"("program cmd is not allowed by the shell scope")"}},
        {"execute",
         R"({"program":"sh"})",
         {2, false, R"("program sh is not allowed by the shell scope")"}},
        {"kill", R"({"pid":42})", {3, false, R"("no child process with id 42")"}},
        {"open", R"({"path":"https://example.com/a"})", {4, true, "null"}},
        {"open", R"({"path":"mailto:someone@example.com"})", {5, true, "null"}},
        {"open",
         R"({"path":"file:///etc/passwd"})",
         {6, false,
          R"("shell open refuses file:///etc/passwd: only mailto:, tel:, http and https links may be opened")"}},
        {"open",
         R"({"path":"https://"})",
         {7, false,
          R"("shell open refuses https://: only mailto:, tel:, http and https links may be opened")"}},
        {"open", R"({"path":"C:\\Windows\\System32\\calc.exe"})", {8, false, ""}},
    };
    for (const auto& c : cases) {
        s.sim->page_call("sidepanel", R"({"cmd":"plugin:shell|)" + c.command + R"(","callback":)" +
                                          std::to_string(c.answer.call_id) + R"(,"payload":)" +
                                          c.payload + "}");
        running.settle();
        const auto answers = s.sim->window("sidepanel")->answers;
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().call_id, c.answer.call_id);
        EXPECT_EQ(answers.back().ok, c.answer.ok) << c.payload;
        if (!c.answer.json.empty()) {
            EXPECT_EQ(answers.back().json, c.answer.json);
        }
    }
    EXPECT_EQ(s.sim->opened(),
              (std::vector<std::string>{"https://example.com/a", "mailto:someone@example.com"}));
}

}  // namespace
}  // namespace tovrel::framework
