// The evaluation bridge's snippets, run in a Node.js `vm` context standing in for the tab's page:
// whatever the key holds reaches the page's runtime unchanged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "support/node_peer.hpp"

namespace tovrel::browser {
namespace {

TEST(ScriptSnippetsInAPage, TheKeyReachesTheRuntimeUnchanged) {
    testing::TempDir dir;
    struct Case {
        std::string key;
        std::string seen;
    };
    const Case cases[] = {
        {"plain-0123abcd", "plain-0123abcd"},
        {"say \"hi\" and 'bye'", "say \"hi\" and 'bye'"},
        {"back\\slash \\n and a real\nnewline\ttab", "back\\slash \\n and a real\nnewline\ttab"},
        {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
        {"line\u2028separator\u2029paragraph", "line\u2028separator\u2029paragraph"},
        {"astral \U0001F600 and \u00e9", "astral \U0001F600 and \u00e9"},
        // Bytes that are not UTF-8 cannot reach a page as they are; they arrive replaced.
        {"bad \xff byte", "bad \uFFFD byte"},
    };
    std::string script;
    for (const auto& c : cases) {
        script += begin_script(c.key, "1") + ";\n";
        script += read_script(c.key) + ";\n";
        script += forget_script(c.key) + ";\n";
    }

    const std::string peer = R"(
const fs = require("fs"), vm = require("vm");
const calls = [];
const window = { __tovrelEval: {
  begin: (key, promise) => { calls.push(["begin", key]); promise.catch(() => {}); },
  read: (key) => { calls.push(["read", key]); },
  forget: (key) => { calls.push(["forget", key]); },
} };
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), vm.createContext({ window }));
process.stdout.write(JSON.stringify(calls));
)";
    const auto calls = nlohmann::json::parse(testing::run_node(dir, peer, script));
    ASSERT_EQ(calls.size(), 3 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const char* verbs[] = {"begin", "read", "forget"};
        for (std::size_t v = 0; v < 3; ++v) {
            EXPECT_EQ(calls[3 * i + v], nlohmann::json::array({verbs[v], cases[i].seen}))
                << i << " " << verbs[v];
        }
    }
    // Line separators end a script line in older engines: they travel escaped.
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::browser
