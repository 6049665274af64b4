#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "lib/lib.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::lib {
namespace {

using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Runs the delivery script in Node.js twice, once for a page that has defined its receiver and
// once for one that has not, and prints what the page got each time as JSON.
std::string run_in_node(const TempDir& dir, const std::string& script) {
    write_file(dir / "delivery.js", script);
    write_file(dir / "page.js", R"(
const script = require('fs').readFileSync(process.argv[2], 'utf8');
const got = [];
let window = { __tovrelHubInstallFromNative: (id, name) => got.push({ called: [id, name] }) };
eval(script);
window = {};
eval(script);
got.push({ parked: window.__tovrelPendingHubInstall });
process.stdout.write(JSON.stringify(got));
)");
    const std::string command =
        "node " + (dir / "page.js").string() + " " + (dir / "delivery.js").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    return out;
}

TEST(HubInstallScript, APageReceivesEveryValueIntactWhateverItHolds) {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    TempDir dir;
    const std::string hostile = "a'b\"c\\d\ne\u2028f\u2029g</script>); alert(1); //";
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
        std::string out = run_in_node(dir, hub_install_script(request));
        for (const auto& [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, {"\u2029", "\\u2029"}}) {
            for (auto at = out.find(raw); at != std::string::npos; at = out.find(raw))
                out.replace(at, 3, escaped);
        }
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
}  // namespace tovrel::lib
