#include <gtest/gtest.h>

#include "framework/support.hpp"

namespace tovrel::framework::testing {

struct NeverManaged {};

namespace {

TEST(ManagedStateDeathTest, LookingUpStateBeforeItIsManagedEndsTheProgram) {
    SimApp s;
    App app = build(std::move(s.builder));
    EXPECT_EXIT((void)app.handle().state<NeverManaged>(), ::testing::ExitedWithCode(101),
                "state\\(\\) called before manage\\(\\) for "
                "tovrel::framework::testing::NeverManaged");
}

}  // namespace
}  // namespace tovrel::framework::testing
