/*
 * Tests what the Linux side reports about the system: media types, programs on the PATH, time
 * zone, host addresses, versions and languages. Where the code takes its input from outside, the
 * tests supply it, as a lookup function, a folder in place of /etc or a PATH set for one scope.
 * The rest asks the real resolver, kernel, web engine and MIME database, so those must be present
 * on the machine. PATH and the current folder belong to the whole process, so the tests here must
 * not run side by side in threads.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <webkit2/webkit2.h>

#include "platform/linux/linux_system_facts.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using testing::TempDir;

TEST(MediaTypes, OneRuleReadsTheExtensionWhateverTheTable) {
    // Knows only the lower-case "html", so "/INDEX.Html" passes only if the rule lowers the
    // extension before it asks.
    const MediaTypeTable table = [](std::string_view extension) -> std::optional<std::string> {
        if (extension == "html") return "text/html";
        return std::nullopt;
    };
    // A slash at the end is ignored, a name that only starts with a dot has no extension, and a
    // dot in a folder's name, as in "/a.html/b", does not count.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/index.html", "text/html"},
        {"/INDEX.Html", "text/html"},
        {"/a/page.html/", "text/html"},
        {"/.html", "application/octet-stream"},
        {"/", "application/octet-stream"},
        {"/style.css", "application/octet-stream"},
        {"/a.html/b", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(media_type_of(path, table), type) << path;
}

// Replaces PATH for one scope. It changes the environment of the whole process, so it must be
// destroyed before other code relies on the real PATH.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& value) {
        // The value is copied before setenv, which may make the pointer from getenv invalid.
        if (const char* old = ::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_) {
            ::setenv("PATH", old_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

  private:
    // Empty when PATH was not set at all, which the destructor must tell from a PATH set to an
    // empty string.
    std::optional<std::string> old_;
};

TEST(LinuxSystemFacts, WhereSearchesOnlyAbsolutePathFoldersForExecutables) {
    TempDir dir;
    for (const char* folder : {"a", "b", "c"}) std::filesystem::create_directories(dir / folder);
    // Comes first among the absolute folders but has no execute bit, so it must not show up in the
    // result.
    testing::write_file(dir / "a/node", "not executable");
    testing::write_file(dir / "b/node", "#!/bin/sh\n");
    testing::write_file(dir / "c/node", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "b/node", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(dir / "c/node", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    const linux_os::LinuxSystemFacts facts;
    {
        // "" and "." both name the current folder; a relative entry is skipped too.
        std::filesystem::current_path(dir / "c");
        // Splits into "", "", ".", "c" and the three absolute folders. The current folder holds an
        // executable node, so following "" or "." would add matches ahead of the one in b.
        ScopedPath path("::.:c:" + (dir / "a").string() + ":" + (dir / "b").string() + ":" +
                        (dir / "c").string());
        // All matches are listed in PATH order, each with a newline after it.
        EXPECT_EQ(facts.where("node"),
                  (dir / "b/node").string() + "\n" + (dir / "c/node").string() + "\n");
        EXPECT_EQ(facts.where("missing"), std::nullopt);
        // Joined to any of the three folders this would reach the executable c/node, so the result
        // shows that a name with a slash is not searched for.
        EXPECT_EQ(facts.where("../c/node"), std::nullopt);
    }
    {
        // Only entries that name the current folder are left, and node is still there, yet nothing
        // may be found.
        ScopedPath path("::.");
        EXPECT_EQ(facts.where("node"), std::nullopt);
    }
    // Leaves the temporary folder before TempDir goes out of scope.
    std::filesystem::current_path("/");
}

TEST(LinuxSystemFacts, TimeZoneFromTheLocaltimeLinkElseTheTimezoneFile) {
    TempDir etc;
    // The folder takes the place of /etc, so the machine's own time zone plays no part.
    const linux_os::LinuxSystemFacts facts(etc.path());
    EXPECT_EQ(facts.time_zone(), std::nullopt);

    testing::write_file(etc / "timezone", "  America/Argentina/Buenos_Aires \n");
    // The white space around the name is cut off.
    EXPECT_EQ(facts.time_zone(), "America/Argentina/Buenos_Aires");

    std::filesystem::create_symlink("/usr/share/zoneinfo/posix/Europe/Paris", etc / "localtime");
    // The link wins over the timezone file, which is still there. The name is what follows the
    // zoneinfo folder, without the leading "posix/".
    EXPECT_EQ(facts.time_zone(), "Europe/Paris");

    std::filesystem::remove(etc / "localtime");
    // This target is not under a zoneinfo folder, so it gives no name and the timezone file is
    // asked next; its text is a path that climbs upwards, not a zone, and is refused too.
    std::filesystem::create_symlink("/somewhere/else", etc / "localtime");
    testing::write_file(etc / "timezone", "../../etc/passwd\n");
    EXPECT_EQ(facts.time_zone(), std::nullopt);
}

// The hosts file answers for localhost without a network; ".invalid" never resolves.
TEST(LinuxSystemFacts, HostNamesResolveThroughTheSystemsResolver) {
    const linux_os::LinuxSystemFacts facts;
    const auto local = facts.addresses_of("localhost");
    ASSERT_TRUE(local) << local.error();
    // Whether localhost gives IPv4, IPv6 or both depends on the machine, so one address is enough:
    // 127.x.x.x, or ::1 with fifteen zero bytes and a final 1.
    const bool loopback = std::ranges::any_of(*local, [](const IpAddress& a) {
        return (a.family == IpAddress::Family::V4 && a.bytes[0] == 127) ||
               (a.family == IpAddress::Family::V6 && a.bytes[15] == 1 &&
                std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](auto b) { return b == 0; }));
    });
    EXPECT_TRUE(loopback);
    EXPECT_FALSE(facts.addresses_of("no-such-host.invalid"));
}

TEST(LinuxSystemFacts, ProgramPathsAreAbsolute) {
    const linux_os::LinuxSystemFacts facts;
    const auto exe = facts.executable_path();
    ASSERT_TRUE(exe);
    // The running program is this test binary, so renaming its build target means changing this
    // name.
    EXPECT_EQ(exe->filename(), "platform_tests");
    ASSERT_TRUE(facts.tar_program());
    EXPECT_TRUE(facts.tar_program()->is_absolute());
    for (const auto& candidate : facts.node_install_paths()) EXPECT_TRUE(candidate.is_absolute());
    EXPECT_EQ(facts.os_word(), "linux");
    EXPECT_EQ(facts.node_executable_name(), "node");
}

TEST(LinuxSystemFacts, TheOsVersionIsTheLeadingDottedDigitsOfTheKernelRelease) {
    // The version ends at the first part that is not digits, and a dot before it is dropped:
    // "5.15.0.rc1" gives "5.15.0" and "4." gives "4". A release that does not start with a digit,
    // such as "-1", has none.
    const std::vector<std::pair<std::string, std::string>> rows = {{"6.1.0-18-amd64", "6.1.0"},
                                                                   {"6.18.44", "6.18.44"},
                                                                   {"5.15.0.rc1", "5.15.0"},
                                                                   {"4.", "4"},
                                                                   {"abc", ""},
                                                                   {"", ""},
                                                                   {"-1", ""}};
    for (const auto& [release, version] : rows) {
        const auto got = linux_os::os_version_from_release(release);
        // An empty version in the table stands for an error, and value_or lets one comparison
        // cover both kinds of row.
        EXPECT_EQ(got.value_or(""), version) << release;
        if (version.empty()) {
            EXPECT_EQ(got.error(), "kernel release \"" + release + "\" has no version number");
        }
    }
    // The real kernel's release differs between machines, so only the presence of a version is
    // checked.
    EXPECT_TRUE(linux_os::LinuxSystemFacts().os_version().has_value());
}

TEST(LinuxSystemFacts, TheWebviewVersionIsTheLoadedWebEngines) {
    // Calling the engine here links it into this test, as the program links it.
    const std::string loaded = std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version());
    EXPECT_EQ(linux_os::LinuxSystemFacts().webview_version(),
              (std::expected<std::string, std::string>(loaded)));
}

TEST(LinuxSystemFacts, MediaTypesComeFromTheSharedMimeDatabase) {
    const linux_os::LinuxSystemFacts facts;
    // The database knows far more than any list we could keep, including these newer formats.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"png", "image/png"},       {"pdf", "application/pdf"},
        {"gz", "application/gzip"}, {"epub", "application/epub+zip"},
        {"xz", "application/x-xz"}, {"heif", "image/heif"},
        {"diff", "text/x-patch"},   {"unknownext", std::nullopt},
        {"", std::nullopt},         {std::string("p\0ng", 4), std::nullopt},
    };
    // The extension with a zero byte inside must be refused as a whole; handled as a C string it
    // would be cut to "p".
    for (const auto& [extension, type] : cases) {
        EXPECT_EQ(facts.media_type_for_extension(extension), type) << extension;
    }
    // Only the audio family is checked, which leaves the exact name to the installed database.
    EXPECT_TRUE(facts.media_type_for_extension("opus").value_or("").starts_with("audio/"));
}

TEST(LinuxSystemFacts, UiLanguagesComeFromTheLocaleVariables) {
    using Env = std::map<std::string, std::string, std::less<>>;
    struct Case {
        Env env;
        std::vector<std::string> expected;
    };
    // LC_ALL comes before LC_MESSAGES and that before LANG, and an empty value counts as not set.
    // LANGUAGE takes over only when these name a real language: "pt_BR:pt::en_US:x y" then gives
    // pt-BR, pt and en-US, with the empty entry and "x y" dropped.
    const Case table[] = {
        {{{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
        {{{"LANG", "de_DE@euro"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, {"fr-FR"}},
        {{{"LANG", "de_DE"}, {"LC_ALL", "sv_SE"}, {"LC_MESSAGES", "fr_FR"}}, {"sv-SE"}},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "pt_BR:pt::en_US:x y"}}, {"pt-BR", "pt", "en-US"}},
        // C and POSIX name no language, and gettext then ignores LANGUAGE too
        {{{"LANG", "C"}, {"LANGUAGE", "de"}}, {}},
        {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {}},
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANGUAGE", "de"}}, {}},
        {{}, {}},
        {{{"LANG", ""}, {"LC_MESSAGES", "it_IT"}}, {"it-IT"}},
    };
    for (const auto& c : table) {
        const auto got = linux_os::ui_languages_from_env([&](std::string_view name) {
            auto it = c.env.find(name);
            // A variable that is set but empty is passed on as an empty string, not as missing, so
            // the code under test has to treat it as unset itself.
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(got, c.expected) << (c.env.empty() ? "" : c.env.begin()->second);
    }
}

}  // namespace
}  // namespace tovrel::platform
