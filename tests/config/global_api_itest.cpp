/*
 * Runs the compiled API scripts in Node.js and checks the object they build and the messages it
 * posts. The test sends the scripts to the child as a JSON array on standard input; the child
 * evaluates them in two fresh contexts, makes two calls, answers them itself and prints one JSON
 * result for the test to compare.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {
namespace {

// Runs the compiled global API scripts in a fresh Node.js context standing in for a page, with
// a command channel that records what the page posts; prints what the page saw as JSON.
constexpr std::string_view kPage = R"JS(
const vm = require("node:vm");
const scripts = JSON.parse(require("node:fs").readFileSync(0, "utf8"));
function page(list) {
  const posted = [];
  const window = { __TOVREL_IPC__: { postMessage: (m) => posted.push(JSON.parse(m)) } };
  const context = vm.createContext({ window, JSON, Promise, Map, Object });
  for (const s of list) vm.runInContext(s, context);
  return { window, posted };
}
(async () => {
  const out = {};
  const bare = page(scripts.slice(1));
  out.withoutCore = typeof bare.window.__TOVREL__;

  const p = page(scripts.concat([scripts[0]]));
  const api = p.window.__TOVREL__;
  out.properties = Object.keys(api);
  out.methods = Object.fromEntries(out.properties.map((k) => [k, Object.keys(api[k]).sort()]));
  const current = api.deepLink.getCurrent();
  const refused = api.shell.stdinWrite({ pid: 4, buffer: "x" });
  out.posted = p.posted;
  api.core.answer(1, true, ["tovrel://hub"]);
  api.core.answer(2, false, "Command plugin:shell|stdin_write not allowed by ACL");
  out.resolved = await current;
  out.rejected = await refused.then(() => "resolved", (e) => e);
  console.log(JSON.stringify(out));
})();
)JS";

// The first context gets the plugin scripts without the core. The second gets the core, the
// plugins and then the core once more, so the properties checked below must survive a second run
// of the core script.
TEST(GlobalApiScripts, PluginsExtendTheCoreObjectAndCallThroughItsChannel) {
    const auto scripts = generated_context({}).framework.global_api_scripts;
    process::SpawnRequest request;
    request.program = "/usr/bin/node";
    // The program travels as an argument, which leaves standard input free for the scripts.
    request.args = {"-e", std::string(kPage)};
    request.stdin_mode = process::Stdio::Pipe;
    request.stdout_mode = process::Stdio::Pipe;
    auto child = process::Child::spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    {
        // The inner block ends the life of the input pipe before any output is read: the child's
        // readFileSync(0) returns only at end of input.
        auto in = child->take_stdin();
        ASSERT_TRUE(in->write_all(
            nlohmann::json(std::vector<std::string>(scripts.begin(), scripts.end())).dump()));
    }
    // Output is drained before wait(), since a child blocked on a full pipe would never exit.
    auto text = child->take_stdout()->read_to_end();
    ASSERT_TRUE(text);
    ASSERT_TRUE(child->wait()->success()) << *text;
    const auto out = nlohmann::json::parse(*text);

    EXPECT_EQ(out["withoutCore"], "undefined");
    // Object.keys follows the order of definition, so this also checks that the core comes first
    // and the plugins follow in script order.
    EXPECT_EQ(out["properties"],
              nlohmann::json({"core", "autostart", "deepLink", "dialog", "globalShortcut",
                              "notification", "shell", "updater"}));
    // The page sorts the method names, so these lists are alphabetical whatever order the scripts
    // define them in.
    EXPECT_EQ(out["methods"]["autostart"], nlohmann::json({"disable", "enable", "isEnabled"}));
    EXPECT_EQ(out["methods"]["shell"],
              nlohmann::json({"execute", "kill", "open", "spawn", "stdinWrite"}));
    EXPECT_EQ(out["methods"]["notification"].size(), 16u);
    EXPECT_EQ(out["methods"]["updater"],
              nlohmann::json({"check", "download", "downloadAndInstall", "install"}));
    // Callback numbers count up from 1 in call order, and a call without arguments still posts an
    // empty payload. The array is printed after both answers, so it also shows that answering
    // posts nothing.
    EXPECT_EQ(out["posted"], nlohmann::json::parse(R"([
                  {"cmd":"plugin:deep-link|get_current","callback":1,"payload":{}},
                  {"cmd":"plugin:shell|stdin_write","callback":2,"payload":{"pid":4,"buffer":"x"}}
              ])"));
    EXPECT_EQ(out["resolved"], nlohmann::json({"tovrel://hub"}));
    // The promise rejects with the bare message; had it been fulfilled, the page would have
    // reported "resolved".
    EXPECT_EQ(out["rejected"], "Command plugin:shell|stdin_write not allowed by ACL");
}

}  // namespace
}  // namespace tovrel::lib
