#pragma once
// One confined run of the shell, and the launcher around it: arguments in, exit code out, error
// lines on the error stream.

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "launch_options.hpp"
#include "sandbox_port.hpp"

namespace tovrel::sandbox {

/// Every run derives the same container identity from this name.
inline constexpr std::string_view kProfileName = "dev.tovrel.workspace-shell";
inline constexpr std::string_view kProfileDisplayName = "Tovrel workspace shell";
inline constexpr std::string_view kProfileDescription =
    "Confines file_workspace shell commands to one folder";
inline constexpr std::string_view kInternetClient = "internetClient";

/// PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, _HANDLE_LIST and _JOB_LIST.
inline constexpr std::uint32_t kAttributeCount = 3;
/// EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT.
inline constexpr std::uint32_t kCreationFlags = 0x80400;

inline constexpr std::string_view kInteractiveCommandLine =
    "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command -";
inline constexpr std::string_view kCommandLinePrefix =
    "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command ";

/// The container identity: created on the first run, derived from its name on every later one.
std::expected<std::string, std::string> resolve_profile_sid(SandboxPort& port);

/// The shell's command line: the fixed interactive form, or the prefix and the quoted command.
std::string shell_command_line(const LaunchOptions& options);

/// Runs the shell and gives its exit code, or the run-time error. Every grant made is undone
/// before this returns, on every path.
std::expected<std::uint32_t, std::string> run_sandboxed_shell(const LaunchOptions& options,
                                                              SandboxPort& port);

/// The whole launcher: 2 after a usage error, 1 after a run-time error, else the shell's code.
std::uint32_t launch(std::span<const std::string> args, SandboxPort& port, std::ostream& err);

}  // namespace tovrel::sandbox
