/*
 * Checks the Windows text helpers: quoting a command for PowerShell, turning UTF-8 into UTF-16
 * with a closing NUL, and writing error codes as text. Quoting is checked in two ways. Fixed pairs
 * pin the exact spelling, and random commands are put through shell_command_line and split again
 * by a splitter written here, which must give the same arguments back.
 */
#include "windows_text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "run.hpp"

namespace tovrel::sandbox {
namespace {

TEST(QuoteMsvcArgument, EscapesOnlyWhatTheSplitterWouldRead) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Get-ChildItem", R"("Get-ChildItem")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"("C:\dir\\")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(C:\a\b c\d)", R"("C:\a\b c\d")"},
        {"\\\\", R"("\\\\")"},
        {"naïve 😀", "\"naïve 😀\""},
    };
    for (const auto& [command, quoted] : cases) {
        EXPECT_EQ(quote_msvc_argument(command), quoted) << command;
    }
}

/// Splits a command line as CommandLineToArgvW does: the program name up to a blank or between
/// quotes, then arguments where 2n backslashes before a quote give n and toggle quoting, 2n+1
/// give n and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::string> command_line_to_argv(std::string_view line) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    std::string program;
    // The program name knows no escapes: a backslash in it is kept as it stands, and the next
    // quote ends it.
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
    }
    argv.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    // Three backslashes before a quote give one backslash and a literal quote.
                    // Four give two, and the quote stays at i for the next pass, which reads it as
                    // a toggle.
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (line[i] == '"') {
                // quoted stays set here, so blanks after the doubled quote still belong to the
                // argument.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        // An argument of two quotes alone is pushed as an empty string; the round trip needs this
        // for commands of length 0.
        argv.push_back(arg);
    }
    return argv;
}

TEST(QuoteMsvcArgument, TheShellsCommandLineSplitsBackIntoTheCommand) {
    std::mt19937 rng(20261217);
    // Six characters: backslash, quote, space, tab, a and b. With so few, runs of backslashes
    // before a quote or at the end come up often.
    const std::string alphabet = "\\\" \tab";
    std::uniform_int_distribution<std::size_t> length(0, 16);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 5000; ++round) {
        std::string command;
        for (std::size_t n = length(rng); n > 0; --n) command.push_back(alphabet[pick(rng)]);
        LaunchOptions options{"C:\\w", {}, command, false};
        const auto argv = command_line_to_argv(shell_command_line(options));
        const std::vector<std::string> expected = {
            "powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
            "-Command",       command};
        ASSERT_EQ(argv, expected) << "command: [" << command << "]";
    }
}

TEST(ToWideNul, GivesUtf16UnitsAndOneNul) {
    EXPECT_EQ(to_wide_nul(""), std::vector<char16_t>{0});
    EXPECT_EQ(to_wide_nul("C:\\é"), (std::vector<char16_t>{u'C', u':', u'\\', 0xE9, 0}));
    // U+1F600 less 0x10000 is 0xF600, whose halves 0x3D and 0x200 are added to 0xD800 and 0xDC00.
    EXPECT_EQ(to_wide_nul("😀"), (std::vector<char16_t>{0xD83D, 0xDE00, 0}));
}

TEST(SystemErrorText, TrimsTheMessageAndAppendsTheCode) {
    EXPECT_EQ(system_error_text(0x80070002, "The system cannot find the file specified.\r\n"),
              "The system cannot find the file specified. (0x80070002)");
    EXPECT_EQ(system_error_text(0x80070002, std::nullopt), "0x80070002");
    EXPECT_EQ(system_error_text(0xC0000005, std::nullopt), "0xC0000005");
    EXPECT_EQ(system_error_text(2, "No such file or directory"),
              "No such file or directory (0x00000002)");
}

TEST(HresultFromWin32, PutsWindowsErrorsUnderTheWin32Facility) {
    EXPECT_EQ(hresult_from_win32(2), 0x80070002u);
    // Only the low 16 bits are kept under 0x80070000, so 0x12345 gives 0x80072345. Zero and a
    // value that already is an HRESULT come back unchanged.
    EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
    EXPECT_EQ(hresult_from_win32(0), 0u);
    EXPECT_EQ(hresult_from_win32(0x80070005), 0x80070005u);
}

}  // namespace
}  // namespace tovrel::sandbox
