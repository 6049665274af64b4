// The GNOME power page is started by its absolute path and not waited for; a stand-in program
// in its place shows what it was started with.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/linux/gnome_power_settings.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::platform::linux_os {
namespace {

TEST(GnomePowerSettings, StartsThePowerPageOrSaysTheProgramIsMissing) {
    tovrel::testing::TempDir dir;
    const auto program = dir / "gnome-control-center";
    const auto out = dir / "args.txt";
    tovrel::testing::write_file(program, "#!/bin/sh\necho \"$@\" > '" + out.string() + "'\n");
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

    ASSERT_TRUE(GnomePowerSettings(program).open());
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        return std::filesystem::exists(out) && tovrel::testing::read_file(out) == "power\n";
    }));

    const auto missing = GnomePowerSettings(dir / "absent").open();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (dir / "absent").string() + " is not installed");
}

}  // namespace
}  // namespace tovrel::platform::linux_os
