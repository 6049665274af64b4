/*
 * Turns the launcher's arguments into options or a single usage error. One pass over the words
 * fills the options, then checks on the whole line decide whether the combination makes sense.
 * Errors carry a kind and a text, and are put into words only when the message is asked for.
 */
#include "launch_options.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrel::sandbox {

namespace {

UsageError fixed(std::string text) {
    return {UsageError::Kind::Message, std::move(text)};
}

}  // namespace

std::string UsageError::message() const {
    switch (kind) {
        case Kind::CwdRequired:
            return "--cwd is required";
        case Kind::CwdNeedsDirectory:
            return "--cwd needs a directory";
        case Kind::ReadNeedsDirectory:
            return "--read needs a directory";
        case Kind::Message:
            return text;
        case Kind::UnknownArgument:
            return fmt::format("unknown argument: {}", text);
        case Kind::NotUnicode:
            return fmt::format("argument {} is not valid UTF-8", text);
    }
    // Reached only when kind holds a value outside the enumerators.
    return text;
}

std::expected<LaunchOptions, UsageError> parse_launch_options(std::span<const std::string> args) {
    LaunchOptions options;
    std::optional<std::string> cwd;
    bool interactive = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_next = i + 1 < args.size();
        if (arg == "--cwd") {
            if (!has_next)
                return std::unexpected(UsageError{UsageError::Kind::CwdNeedsDirectory, {}});
            // The next word is taken whatever it looks like, so `--cwd --read` names a folder
            // called --read. When --cwd is repeated, the last one wins.
            cwd = args[++i];
        } else if (arg == "--allow-network") {
            options.allow_network = true;
        } else if (arg == "--read") {
            if (!has_next)
                return std::unexpected(UsageError{UsageError::Kind::ReadNeedsDirectory, {}});
            options.reads.push_back(args[++i]);
        } else if (arg == "--interactive") {
            interactive = true;
        } else if (arg == "--") {
            if (!has_next) return std::unexpected(fixed("`--` must be followed by a command"));
            // With `-- ls -l`, i is 0 and size is 3, so 2 < 3 refuses it; quoted as `-- "ls -l"`,
            // size is 2 and it passes. An accepted command is therefore the last word and ends the
            // loop.
            if (i + 2 < args.size())
                return std::unexpected(fixed("the command must be a single argument"));
            options.command = args[++i];
        } else {
            return std::unexpected(UsageError{UsageError::Kind::UnknownArgument, arg});
        }
    }
    // These test whether a command was given, not its content, so an empty string after `--`
    // counts as one.
    if (interactive && options.command) {
        return std::unexpected(fixed("--interactive and a command are mutually exclusive"));
    }
    if (!interactive && !options.command) {
        return std::unexpected(fixed("pass either --interactive or `-- <command>`"));
    }
    // Checked after the mode, so an empty command line is told about --interactive and not about
    // --cwd.
    if (!cwd) return std::unexpected(UsageError{UsageError::Kind::CwdRequired, {}});
    options.cwd = std::move(*cwd);
    return options;
}

std::optional<UsageError> find_non_unicode_argument(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!text::is_valid_utf8(args[i])) {
            // Carries the position instead of the argument, whose bytes would make the message
            // itself invalid UTF-8; args[0] is reported as 1.
            return UsageError{UsageError::Kind::NotUnicode, std::to_string(i + 1)};
        }
    }
    return std::nullopt;
}

}  // namespace tovrel::sandbox
