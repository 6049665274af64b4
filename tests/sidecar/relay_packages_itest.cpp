/*
 * Runs ensure_relay_node_modules with real archives and a real tar and checks the unpacked tree,
 * the digest marker inside node_modules and the error text of a failing step. The fixture packs a
 * one-file archive before a test body starts; the tests then change the archive, the marker or the
 * tar program and call the function on the destination. A result of true means that the tree was
 * unpacked, false that the marker was current. The expected digest comes from sha256sum, so the
 * marker is held against a value computed by another program.
 */
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "sidecar/sidecar.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The ASSERT macros leave a function with a plain return, so this helper has to return void.
void run(const std::filesystem::path& cwd, std::vector<std::string> args) {
    process::SpawnRequest request;
    request.program = "/bin/sh";
    request.args = std::move(args);
    request.working_dir = cwd;
    auto child = process::Child::spawn(request);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait().value().success());
}

std::string sha256_of(const std::filesystem::path& file) {
    process::SpawnRequest request;
    request.program = "/usr/bin/sha256sum";
    request.args = {file.string()};
    request.stdout_mode = process::Stdio::Pipe;
    auto child = process::Child::spawn(request);
    // The output is read to its end before the wait, so the child cannot block on a full pipe.
    auto out = child.value().take_stdout()->read_to_end().value();
    (void)child->wait();
    // sha256sum prints 64 hex digits, then a separator and the file name. The cut leaves the bare
    // digest without a newline, which is the form the marker must have.
    return out.substr(0, 64);
}

struct RelayPackages : ::testing::Test {
    TempDir dir;
    std::filesystem::path archive;
    std::filesystem::path relay;
    TarRun tar{"/bin/tar", kTarTimeLimit};

    // dir is declared before the two paths because their initialisers build on it. The relay
    // folder must exist before pack(), since tar does not create the folder of the archive it
    // writes.
    RelayPackages() : archive(dir / "relay/relay-node-modules.tar.gz"), relay(dir / "relay") {
        std::filesystem::create_directories(dir / "pack/node_modules/left-pad");
        std::filesystem::create_directories(relay);
        write_file(dir / "pack/node_modules/left-pad/index.js", "module.exports = 'v1';\n");
        pack();
    }
    // With sh -c the first argument after the script becomes $0, so the archive path arrives
    // quoted and is not parsed as shell text. Running in pack makes the archive's entries start
    // with node_modules.
    void pack() { run(dir / "pack", {"-c", "/bin/tar czf \"$0\" node_modules", archive.string()}); }
    std::filesystem::path marker(const std::filesystem::path& dest) const {
        return dest / "node_modules/.tovrel-tarball-sha256";
    }
};

TEST_F(RelayPackages, UnpacksOnceThenTrustsTheMarker) {
    const auto dest = dir / "data/root";  // created with its parents
    ASSERT_EQ(ensure_relay_node_modules(archive, dest, tar), true);
    EXPECT_EQ(read_file(dest / "node_modules/left-pad/index.js"), "module.exports = 'v1';\n");
    EXPECT_EQ(read_file(marker(dest)), sha256_of(archive));

    // With a current marker the tree is not looked at, even when it was changed.
    std::filesystem::remove(dest / "node_modules/left-pad/index.js");
    EXPECT_EQ(ensure_relay_node_modules(archive, dest, tar), false);
    EXPECT_FALSE(fs::exists(dest / "node_modules/left-pad/index.js"));

    // A new archive replaces the whole tree.
    write_file(dir / "pack/node_modules/left-pad/index.js", "module.exports = 'v2';\n");
    pack();
    // This file is in neither archive, so its absence afterwards shows that the old tree was
    // removed and not just unpacked over.
    write_file(dest / "node_modules/stale.js", "");
    ASSERT_EQ(ensure_relay_node_modules(archive, dest, tar), true);
    EXPECT_EQ(read_file(dest / "node_modules/left-pad/index.js"), "module.exports = 'v2';\n");
    EXPECT_FALSE(fs::exists(dest / "node_modules/stale.js"));
}

TEST_F(RelayPackages, AMarkerThatIsNotExactlyTheDigestReExtracts) {
    const std::string digest = sha256_of(archive);
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A trailing newline, upper case digits and a leading byte order mark: the comparison neither
    // trims nor folds case.
    for (const std::string& stored : {digest + "\n", upper, std::string("\xEF\xBB\xBF") + digest}) {
        std::filesystem::create_directories(relay / "node_modules");
        write_file(marker(relay), stored);
        write_file(relay / "node_modules/stale.js", "");
        EXPECT_EQ(ensure_relay_node_modules(archive, relay, tar), true);
        EXPECT_EQ(read_file(marker(relay)), digest);
        EXPECT_FALSE(fs::exists(relay / "node_modules/stale.js"));
    }
}

TEST_F(RelayPackages, ADamagedArchiveLeavesNoMarker) {
    const auto good = read_file(archive);
    // Half a gzip stream makes tar exit with 2, possibly after it wrote some files. Without a
    // marker the next call cannot take such a tree for a finished one.
    write_file(archive, good.substr(0, good.size() / 2));
    auto result = ensure_relay_node_modules(archive, relay, tar);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "tar exited with status exit code: 2");
    EXPECT_FALSE(fs::exists(marker(relay)));

    // The next preparation of a good archive starts over.
    write_file(archive, good);
    EXPECT_EQ(ensure_relay_node_modules(archive, relay, tar), true);
    EXPECT_TRUE(fs::exists(marker(relay)));
}

TEST_F(RelayPackages, FailuresNameTheirStep) {
    auto missing = ensure_relay_node_modules(dir / "none.tar.gz", relay, tar);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "read " + (dir / "none.tar.gz").string() +
                                   ": No such file or directory (os error 2)");

    // Without a tar program the old tree is already gone.
    std::filesystem::create_directories(relay / "node_modules/old");
    auto no_tar = ensure_relay_node_modules(archive, relay, TarRun{dir / "no-tar", 5s});
    ASSERT_FALSE(no_tar);
    EXPECT_EQ(no_tar.error(), "spawn tar: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(relay / "node_modules"));

    // A regular file in the place of a parent folder makes the creation of the destination fail.
    write_file(dir / "file", "");
    auto not_a_folder = ensure_relay_node_modules(archive, dir / "file/sub", tar);
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error(),
              "create_dir_all " + (dir / "file/sub").string() + ": Not a directory (os error 20)");
}

TEST_F(RelayPackages, ATarThatOutlivesItsLimitIsStoppedAndItsTreeRemoved) {
    // Unpacks a little, then hangs, as a tar on a stalled disk would.
    const auto slow = dir / "slow-tar";
    // exec puts sleep in the place of the shell, so the process that is stopped is the one that
    // hangs.
    write_file(slow, "#!/bin/sh\nmkdir -p node_modules/partial\nexec sleep 30\n");
    std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    auto result = ensure_relay_node_modules(archive, relay, TarRun{slow, 200ms});
    // The bound lies between the 200 ms limit and the 30 s sleep, so it holds only if the tar was
    // stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "tar did not finish within 200 ms; it was stopped");
    EXPECT_FALSE(fs::exists(relay / "node_modules"));
}

}  // namespace
}  // namespace tovrel::sidecar
