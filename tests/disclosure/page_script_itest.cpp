// The side panel's capability script, run in a fresh Node.js `vm` context standing in for the
// page.

#include <gtest/gtest.h>

#include "disclosure/disclosure.hpp"
#include "support/node_peer.hpp"

namespace tovrel::disclosure {
namespace {

TEST(NativeCapabilitiesScript, DefinesAFrozenHiddenGlobalOnceAndKeepsLineSeparators) {
    testing::TempDir dir;
    // The ids hold both Unicode line separators, a quote, a backslash and a newline, characters
    // that would break or alter a script literal if they were not escaped.
    const HostDisclosure host{"windows",
                              {"windows:a", "windows:b\u2028c", "windows:d\u2029e\"f\\g\n"},
                              {{"os", "10.0.19045"}}};
    // The peer reads the script from the file named by its first argument and shares one window
    // object with the context, so it can inspect what the script defined. It reports everything as
    // one JSON value on standard output.
    const std::string peer = R"(
const fs = require("fs"), vm = require("vm");
const script = fs.readFileSync(process.argv[2], "utf8");
const window = {};
const context = vm.createContext({ window });
vm.runInContext(script, context);
const first = window.__TovrelNativeCapabilities;
vm.runInContext(script, context);  // a second run must be quiet and change nothing
const d = Object.getOwnPropertyDescriptor(window, "__TovrelNativeCapabilities");
const out = {
  same: window.__TovrelNativeCapabilities === first,
  writable: d.writable, configurable: d.configurable, enumerable: d.enumerable,
  keys: Object.keys(window),
  frozen: [Object.isFrozen(first), Object.isFrozen(first.native), Object.isFrozen(first.runtime)],
  native: first.native, platform: first.platform, runtime: first.runtime,
};
process.stdout.write(JSON.stringify(out));
)";
    const auto out =
        nlohmann::json::parse(testing::run_node(dir, peer, native_capabilities_script(host)));
    EXPECT_EQ(out["same"], true);
    EXPECT_EQ(out["writable"], false);
    EXPECT_EQ(out["configurable"], false);
    EXPECT_EQ(out["enumerable"], false);
    // Empty although the property exists, because it is not enumerable.
    EXPECT_EQ(out["keys"], nlohmann::json::array());
    EXPECT_EQ(out["frozen"], nlohmann::json({true, true, true}));
    // Comparing with the original list shows that each escape decodes back to the same character.
    EXPECT_EQ(out["native"], nlohmann::json(host.capabilities));
    EXPECT_EQ(out["platform"], "windows");
    EXPECT_EQ(out["runtime"], nlohmann::json({{"os", "10.0.19045"}}));

    // Older JavaScript engines end a string literal at a raw U+2028, while newer ones accept it,
    // so the run above could pass either way. The script text itself is searched for the escaped
    // form.
    const auto script = native_capabilities_script(host);
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
}

TEST(NativeCapabilitiesScript, AnEmptyRuntimeIsAnEmptyFrozenObject) {
    testing::TempDir dir;
    const std::string peer = R"(
const fs = require("fs"), vm = require("vm");
const window = {};
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), vm.createContext({ window }));
const r = window.__TovrelNativeCapabilities.runtime;
process.stdout.write(JSON.stringify([Object.keys(r).length, Object.isFrozen(r)]));
)";
    // Compared as text, since JSON.stringify adds no blanks.
    EXPECT_EQ(testing::run_node(dir, peer, native_capabilities_script({"linux", {}, {}})),
              "[0,true]");
}

}  // namespace
}  // namespace tovrel::disclosure
