#pragma once
// The launcher's command line: what the caller asks for, and the usage errors it can make.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::sandbox {

inline constexpr std::string_view kUsageLine =
    "usage: tovrel-sandbox --cwd <dir> [--allow-network] [--read <dir>]... "
    "(--interactive | -- <command>)";

struct LaunchOptions {
    /// The shell's current directory, granted full access. Kept as given, never made absolute.
    std::string cwd;
    /// Folders granted read-and-execute access, in command-line order, duplicates kept.
    std::vector<std::string> reads;
    /// The one command to run; absent means the shell reads its commands from standard input.
    std::optional<std::string> command;
    bool allow_network = false;

    friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

struct UsageError {
    enum class Kind {
        CwdRequired,
        CwdNeedsDirectory,
        ReadNeedsDirectory,
        Message,          // `text` is one of the fixed sentences
        UnknownArgument,  // `text` is the argument, unchanged
        NotUnicode,       // `text` is the argument's position, counted from 1
    };
    Kind kind;
    std::string text;

    std::string message() const;
};

/// Reads the arguments after the program name. The first unknown word is reported at once; the
/// checks that need the whole line run after the last argument.
std::expected<LaunchOptions, UsageError> parse_launch_options(std::span<const std::string> args);

/// The first argument that is not well-formed UTF-8, for a system whose arguments are text.
std::optional<UsageError> find_non_unicode_argument(std::span<const std::string> args);

}  // namespace tovrel::sandbox
