/*
 * With no resources folder and no relay script to be found from the executable's path, resolving
 * ends the process with code 101 and a build hint; the death test confines that exit to a child.
 */
#include <gtest/gtest.h>

#include "lib/lib.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::lib {
namespace {

TEST(ResolveSidecarPathsDeathTest, NoRelayEndsTheProgram) {
    tovrel::testing::TempDir dir;
    platform::sim::SimSystemFacts facts;
    facts.executable = dir / "bin/tovrel-desktop";
    EXPECT_EXIT((void)resolve_sidecar_paths(facts, std::nullopt), ::testing::ExitedWithCode(101),
                "Cannot find dist/relay/server-bundle.cjs \u2014 run `npm run "
                "build:relay-bundles` first");
}

}  // namespace
}  // namespace tovrel::lib
