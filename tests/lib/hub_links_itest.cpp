/*
 * Runs the generated install script in a real Node.js process and compares what a page would
 * receive with exact JSON text. Each case is evaluated twice by kPage, once with the receiver
 * defined and once with an empty window, so both branches of the script are covered by one output
 * string. Without node on the machine the test is skipped, not failed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/lib.hpp"
#include "support/node_peer.hpp"
#include "window/internal.hpp"

namespace tovrel::lib {
namespace {

using window::hub_install_script;
using window::HubInstallRequest;

using tovrel::testing::TempDir;

// A page that has defined its receiver, then one that has not: what each got, as JSON.
constexpr const char* kPage = R"(
const script = require('fs').readFileSync(process.argv[2], 'utf8');
const got = [];
let window = { __tovrelHubInstallFromNative: (id, name) => got.push({ called: [id, name] }) };
eval(script);
window = {};
eval(script);
got.push({ parked: window.__tovrelPendingHubInstall });
process.stdout.write(JSON.stringify(got));
)";

TEST(HubInstallScript, APageReceivesEveryValueIntactWhateverItHolds) {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    TempDir dir;
    const std::string hostile = "a'b\"c\\d\ne\u2028f\u2029g</script>); alert(1); //";
    // An absent name must arrive as null and an empty one as "", so that the page can tell them
    // apart.
    const std::vector<std::pair<HubInstallRequest, std::string>> cases{
        {{hostile, hostile},
         R"([{"called":["a'b\"c\\d\ne\u2028f\u2029g</script>); alert(1); //",)"
         R"("a'b\"c\\d\ne\u2028f\u2029g</script>); alert(1); //"]},)"
         R"({"parked":{"packageId":"a'b\"c\\d\ne\u2028f\u2029g</script>); alert(1); //",)"
         R"("packageName":"a'b\"c\\d\ne\u2028f\u2029g</script>); alert(1); //"}}])"},
        {{"pkg", std::nullopt},
         R"([{"called":["pkg",null]},{"parked":{"packageId":"pkg","packageName":null}}])"},
        {{"p", ""}, R"([{"called":["p",""]},{"parked":{"packageId":"p","packageName":""}}])"},
    };
    for (const auto& [request, expected] : cases) {
        // Node writes U+2028 and U+2029 as their own bytes; the expectations name them escaped.
        std::string out = tovrel::testing::run_node(dir, kPage, hub_install_script(request));
        for (const auto& [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, {"\u2029", "\\u2029"}}) {
            // Each separator is three bytes in UTF-8, hence the 3. The six-character escape put in
            // its place holds none of those bytes, so the search from the start comes to an end.
            for (auto at = out.find(raw); at != std::string::npos; at = out.find(raw))
                out.replace(at, 3, escaped);
        }
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
}  // namespace tovrel::lib
