// The updater's real ports against a Node.js update server on 127.0.0.1, through update-probe:
// keys are made at test time, the package is signed by the server, and every refusal must
// leave nothing on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "framework/updater.hpp"
#include "support/child_process.hpp"
#include "support/node_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/live/live_updater.hpp"
#include "updater/updater.hpp"

namespace tovrel {
namespace {

namespace fsys = std::filesystem;

const fsys::path kSource = TOVREL_SOURCE_DIR;
const fsys::path kServer = kSource / "tests/fixtures/updater/fake-update-server.cjs";
const fsys::path kMakeKey = kSource / "tools/updater-key/make-updater-key.cjs";

struct Output {
    int code = -1;
    std::vector<nlohmann::json> lines;
    std::string log;

    std::vector<nlohmann::json> of(std::string_view key) const {
        std::vector<nlohmann::json> found;
        for (const auto& line : lines) {
            if (line.contains(key)) found.push_back(line);
        }
        return found;
    }
    std::vector<std::string> progress() const {
        std::vector<std::string> texts;
        for (const auto& line : of("progress")) texts.push_back(line["progress"]);
        return texts;
    }
};

// Runs `program` with `args`, gathering its standard output and error.
std::pair<int, std::pair<std::string, std::string>> run(
    const fsys::path& program, std::vector<std::string> args,
    std::optional<fsys::path> working_dir = std::nullopt) {
    process::SpawnRequest request;
    request.program = program;
    request.args = std::move(args);
    request.working_dir = std::move(working_dir);
    request.stdin_mode = process::Stdio::Null;
    request.stdout_mode = process::Stdio::Pipe;
    request.stderr_mode = process::Stdio::Pipe;
    auto child = process::Child::spawn(request);
    if (!child) {
        ADD_FAILURE() << program << ": " << child.error().message();
        return {-1, {}};
    }
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    std::string err_text;
    std::thread drain([&] { err_text = err->read_to_end().value_or(""); });
    std::string out_text = out->read_to_end().value_or("");
    drain.join();
    auto status = child->wait_for(std::chrono::seconds(60));
    if (!status || !*status) {
        (void)child->kill();
        ADD_FAILURE() << program << " did not end";
        return {-1, {out_text, err_text}};
    }
    return {(*status)->code.value_or(-1), {out_text, err_text}};
}

struct Key {
    fsys::path secret;
    std::string pubkey;
};

Key make_key(const fsys::path& secret) {
    auto [code, out] = run("/usr/bin/node", {kMakeKey.string(), secret.string()});
    EXPECT_EQ(code, 0) << out.second;
    std::string pubkey = out.first;
    while (!pubkey.empty() && pubkey.back() == '\n') pubkey.pop_back();
    return {secret, pubkey};
}

class UpdateLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        key = make_key(dir / "key.json");
        marker = dir / "installed-marker";
        // The "installer": a shell script that leaves a marker with its arguments.
        testing::write_file(dir / "package",
                            "#!/bin/sh\necho \"installed $*\" > '" + marker.string() + "'\n");
    }

    std::unique_ptr<testing::NodeServer> serve(std::vector<std::string> extra,
                                               const Key* signer = nullptr) {
        std::vector<std::string> args = {"--secret",  (signer ? *signer : key).secret.string(),
                                         "--version", "1.5.0",
                                         "--package", (dir / "package").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<testing::NodeServer>(kServer, args);
    }

    static std::string endpoint(const testing::NodeServer& server) {
        return server.base_url() + "/updates/tovrel-desktop/{{target}}-{{arch}}.json";
    }

    // Runs in `dir`, so that a relative data root lies within it.
    Output probe(const testing::NodeServer& server, std::string_view answer, bool install,
                 const fsys::path& data_root = {}) {
        std::vector<std::string> args = {
            "--endpoint",      endpoint(server),
            "--pubkey",        key.pubkey,
            "--answer",        std::string(answer),
            "--data-root",     (data_root.empty() ? dir / "data" : data_root).string(),
            "--current",       "1.0.0",
            "--installer-arg", "--from-update"};
        if (install) args.push_back("--install");
        auto [code, out] = run(UPDATE_PROBE_EXE, args, dir.path());
        Output result;
        result.code = code;
        result.log = out.second;
        std::istringstream lines(out.first);
        for (std::string line; std::getline(lines, line);) {
            result.lines.push_back(nlohmann::json::parse(line));
        }
        return result;
    }

    // Whatever a refused package may have left in the data root.
    std::vector<fsys::path> left_files() const {
        std::vector<fsys::path> found;
        if (!fsys::exists(dir / "data")) return found;
        for (const auto& entry : fsys::recursive_directory_iterator(dir / "data")) {
            if (!entry.is_directory()) found.push_back(entry.path());
        }
        return found;
    }

    testing::TempDir dir;
    Key key;
    fsys::path marker;
};

TEST_F(UpdateLoopback, NoReleaseIsUpToDate) {
    auto server = serve({"--none"});
    const auto out = probe(*server, "accept", true);
    EXPECT_EQ(out.code, 0);
    const auto messages = out.of("dialog");
    ASSERT_EQ(messages.size(), 1u) << out.log;
    EXPECT_EQ(messages[0]["title"], "You're up to date");
    EXPECT_EQ(messages[0]["text"], "Tovrel 1.0.0 is the latest version.");
    EXPECT_NE(out.log.find("No updates available (current 1.0.0) trigger=Manual"),
              std::string::npos)
        << out.log;
}

TEST_F(UpdateLoopback, AnAcceptedReleaseIsWrittenPrivatelyAndItsInstallerStartedBeforeTheExit) {
    auto server = serve({"--notes", "Faster start."});
    const auto out = probe(*server, "accept", true);
    EXPECT_EQ(out.code, 0);
    const auto dialogs = out.of("dialog");
    ASSERT_EQ(dialogs.size(), 1u) << out.log;
    EXPECT_EQ(dialogs[0]["dialog"], "prompt");
    EXPECT_EQ(dialogs[0]["text"],
              "Tovrel 1.5.0 is available (you have 1.0.0).\n\nFaster start.\n\nDownload and "
              "install it now? Tovrel will close and reopen to finish installing.");
    EXPECT_EQ(dialogs[0]["accept"], "Download & Install");
    EXPECT_EQ(dialogs[0]["decline"], "Not Now");

    const auto progress = out.progress();
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), "Tovrel — downloading update… 0.0 MB");
    EXPECT_EQ(progress[progress.size() - 2], "Tovrel — downloading update… 100%");
    EXPECT_EQ(progress.back(), "Tovrel");

    const auto handoff = out.of("handoff");
    ASSERT_EQ(handoff.size(), 2u);
    EXPECT_EQ(handoff[0]["handoff"], "prepare");
    EXPECT_EQ(handoff[1]["handoff"], "exit");

    // The installer runs detached; it may finish after the probe has ended.
    ASSERT_TRUE(testing::eventually([&] { return fsys::exists(marker); })) << out.log;
    EXPECT_EQ(testing::read_file(marker), "installed --from-update\n");

    const auto folder = dir / "data/updates/1.5.0-1";
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "installer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(testing::read_file(folder / "installer"), testing::read_file(dir / "package"));
}

TEST_F(UpdateLoopback, TheInstallerStartsFromARelativeDataFolder) {
    // This installer also notes the folder it runs in.
    testing::write_file(dir / "package", "#!/bin/sh\necho \"installed $* in $(pwd -P)\" > '" +
                                             marker.string() + "'\n");
    auto server = serve({});
    const auto out = probe(*server, "accept", true, "data");
    EXPECT_EQ(out.code, 0);
    const auto dialogs = out.of("dialog");
    ASSERT_EQ(dialogs.size(), 1u) << nlohmann::json(dialogs) << out.log;
    EXPECT_EQ(dialogs[0]["dialog"], "prompt");
    const auto handoff = out.of("handoff");
    ASSERT_EQ(handoff.size(), 2u) << out.log;
    EXPECT_EQ(handoff[1]["handoff"], "exit");
    ASSERT_TRUE(testing::eventually([&] { return fsys::exists(marker); })) << out.log;
    EXPECT_EQ(testing::read_file(marker),
              "installed --from-update in " +
                  fsys::canonical(dir / "data/updates/1.5.0-1").string() + "\n");
}

TEST_F(UpdateLoopback, RefusedReleasesLeaveNothingBehind) {
    const Key stranger = make_key(dir / "stranger.json");
    const std::string check_failed =
        "Tovrel couldn't check for updates. Check your internet connection and try again.\n\n";
    const std::string install_failed = "Tovrel couldn't install the update.\n\n";
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        const Key* signer;
        std::string title;
        std::string text_prefix;
        bool prompted;
    };
    const std::vector<Case> cases = {
        {"tampered bytes",
         {"--tamper", "bytes"},
         nullptr,
         "Update failed",
         install_failed + "the signature does not match the data",
         true},
        {"tampered signature",
         {"--tamper", "signature"},
         nullptr,
         "Update failed",
         install_failed + "the signature does not match the data",
         true},
        {"tampered comment",
         {"--tamper", "comment"},
         nullptr,
         "Update failed",
         install_failed + "the trusted comment's signature does not match",
         true},
        {"older version signed",
         {"--signed-version", "1.4.0"},
         nullptr,
         "Update failed",
         install_failed +
             "the package is signed for another release (tovrel-desktop 1.4.0 linux-x86_64)",
         true},
        {"truncated body",
         {"--truncate"},
         nullptr,
         "Update failed",
         install_failed + "the download failed: ",
         true},
        {"another key",
         {},
         &stranger,
         "Update check failed",
         check_failed + "the release's signature is unusable: the signature was made with "
                        "another key",
         false},
        {"server error",
         {"--status", "500"},
         nullptr,
         "Update check failed",
         check_failed + "the update server answered with status 500",
         false},
        {"bad JSON",
         {"--bad-json"},
         nullptr,
         "Update check failed",
         check_failed + "the release description is not valid JSON",
         false},
        {"redirect to plain http elsewhere",
         {"--redirect", "http://updates.example.com/x.json"},
         nullptr,
         "Update check failed",
         check_failed + "a redirect was refused: updates come only over https",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve(c.flags, c.signer);
        const auto out = probe(*server, "accept", true);
        EXPECT_EQ(out.code, 0);
        const auto dialogs = out.of("dialog");
        ASSERT_EQ(dialogs.size(), c.prompted ? 2u : 1u) << out.log;
        EXPECT_EQ(dialogs[0]["dialog"], c.prompted ? "prompt" : "message");
        const auto& shown = dialogs.back();
        EXPECT_EQ(shown["title"], c.title);
        EXPECT_EQ(shown["kind"], "error");
        EXPECT_EQ(shown["text"].get<std::string>().rfind(c.text_prefix, 0), 0u) << shown["text"];
        EXPECT_NE(out.log.find("Update check failed: "), std::string::npos);
        EXPECT_TRUE(out.of("handoff").empty());
        if (c.prompted) {
            EXPECT_EQ(out.progress().back(), "Tovrel");
        }
        EXPECT_EQ(left_files(), std::vector<fsys::path>{});
        EXPECT_FALSE(fsys::exists(marker));
    }
}

TEST_F(UpdateLoopback, AChunkedPackageShowsMegabytesAndWithoutInstallNothingIsWritten) {
    // Big enough for several tenths of a megabyte to show.
    std::string package = "#!/bin/sh\ntrue\n";
    package.resize(3 * 1024 * 1024 / 2, '#');
    testing::write_file(dir / "package", package);
    auto server = serve({"--chunked"});
    const auto out = probe(*server, "accept", false);
    EXPECT_EQ(out.code, 0);
    const auto progress = out.progress();
    ASSERT_GE(progress.size(), 4u) << out.log;
    EXPECT_EQ(progress.front(), "Tovrel — downloading update… 0.0 MB");
    EXPECT_EQ(progress[progress.size() - 2], "Tovrel — downloading update… 1.5 MB");
    for (const auto& text : progress) EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_EQ(progress.back(), "Tovrel");
    // The prompt, then the refused hand-over with its reason.
    const auto dialogs = out.of("dialog");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1]["text"],
              "Tovrel couldn't install the update.\n\nnot installing (no --install)");
    EXPECT_EQ(left_files(), std::vector<fsys::path>{});
}

TEST_F(UpdateLoopback, ADeclinedReleaseIsNotDownloaded) {
    auto server = serve({});
    const auto out = probe(*server, "decline", true);
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.progress().empty());
    EXPECT_NE(out.log.find("User declined update 1.5.0"), std::string::npos) << out.log;
    EXPECT_EQ(left_files(), std::vector<fsys::path>{});
}

}  // namespace
}  // namespace tovrel

namespace tovrel {
namespace {

// The live port in this process, so that its memory can be measured and its clock driven.
class LiveDownload : public UpdateLoopback {
  protected:
    std::unique_ptr<updater::live::LiveUpdaterPort> port_for(const testing::NodeServer& server,
                                                             std::uint64_t max_bytes) {
        nlohmann::ordered_json settings;
        settings["endpoints"] = {endpoint(server)};
        settings["pubkey"] = key.pubkey;
        updater::live::LiveUpdaterOptions options{endpoint(server),
                                                  framework::Updater::from_settings(settings),
                                                  dir / "data/updates",
                                                  {}};
        options.max_package_bytes = max_bytes;
        auto port = std::make_unique<updater::live::LiveUpdaterPort>(clock, std::move(options));
        EXPECT_TRUE(port->open().has_value());
        return port;
    }
    updater::Release offered(updater::live::LiveUpdaterPort& port) {
        auto release = port.fetch_release();
        EXPECT_TRUE(release && *release) << (release ? "no release" : release.error());
        return release && *release ? **release : updater::Release{};
    }

    runtime::ManualClock clock;
};

// This process's peak resident memory in KiB since `reset_peak`.
std::uint64_t peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
std::uint64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST_F(LiveDownload, APackageIsWrittenAsItArrivesAndNothingRunnableExistsBeforeItsCheck) {
    std::string package(40 * kMiB, '\0');
    for (std::size_t i = 0; i < package.size(); i += 4096) package[i] = static_cast<char>(i >> 12);
    testing::write_file(dir / "package", package);
    package = {};
    auto server = serve({"--chunked"});
    auto port = port_for(*server, 64 * kMiB);
    const auto release = offered(*port);

    std::size_t runnable = 0;
    std::size_t pieces = 0;
    const auto before = resident_kib();
    reset_peak();
    auto downloaded = port->download(release, [&](std::uint64_t, std::optional<std::uint64_t>) {
        // Now and then, whatever stands in the updates folder: never a file anyone may run.
        if (++pieces % 256 != 0) return;
        for (const auto& entry : fsys::recursive_directory_iterator(dir / "data/updates")) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & 0177) != 0) {
                ++runnable;
            }
        }
    });
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    EXPECT_EQ((*downloaded)->size(), 40 * kMiB);
    auto comment = port->verify(release, **downloaded);
    ASSERT_TRUE(comment.has_value()) << comment.error();
    EXPECT_EQ(*comment, "tovrel-desktop 1.5.0 linux-x86_64");
    EXPECT_LT(peak_kib() - std::min(before, peak_kib()), 16 * 1024u);
    EXPECT_GT(pieces, 256u);
    EXPECT_EQ(runnable, 0u);

    // A package dropped before its installation leaves nothing behind.
    downloaded->reset();
    EXPECT_EQ(left_files(), std::vector<fsys::path>{});
}

TEST_F(LiveDownload, AnEndlessPackageIsRefusedAtItsBoundWithMemoryFlat) {
    auto server = serve({"--endless"});
    auto port = port_for(*server, 48 * kMiB);
    const auto release = offered(*port);
    std::uint64_t received = 0;
    const auto before = resident_kib();
    reset_peak();
    auto downloaded = port->download(
        release, [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; });
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(), "the package is larger than 50331648 bytes");
    EXPECT_LE(received, 48 * kMiB);
    EXPECT_GT(received, 40 * kMiB);
    EXPECT_LT(peak_kib() - std::min(before, peak_kib()), 16 * 1024u);
    EXPECT_EQ(left_files(), std::vector<fsys::path>{});
}

TEST_F(LiveDownload, ATricklingPackageEndsAtTheWholeDownloadsBound) {
    auto server = serve({"--trickle"});
    auto port = port_for(*server, 64 * kMiB);
    const auto release = offered(*port);
    std::atomic<std::uint64_t> received = 0;
    auto downloading = std::async(std::launch::async, [&] {
        return port->download(release, [&](std::uint64_t length, std::optional<std::uint64_t>) {
            received += length;
        });
    });
    // Bytes keep coming, faster than the low-speed rule would end; only the bound ends it.
    ASSERT_TRUE(testing::eventually([&] { return received.load() > 0; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(updater::kMaxDownloadTime - std::chrono::seconds(1));
    EXPECT_EQ(downloading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(downloading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto downloaded = downloading.get();
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(), "the download took longer than 30 minutes");
    EXPECT_EQ(left_files(), std::vector<fsys::path>{});
}

TEST_F(LiveDownload, ALinkedUpdatesFolderIsNotWrittenThrough) {
    testing::TempDir elsewhere;
    fsys::create_directories(dir / "data");
    fsys::create_directory_symlink(elsewhere.path(), dir / "data/updates");
    auto server = serve({});
    auto port = port_for(*server, 64 * kMiB);
    const auto release = offered(*port);
    auto downloaded = port->download(release, [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(),
              (dir / "data/updates").string() + " is a symbolic link; refusing to use it");
    EXPECT_TRUE(fsys::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace tovrel
