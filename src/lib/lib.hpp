#pragma once
// The application shell: start-up, the log directory and (later) setup and run events.

#include <filesystem>

#include "platform/system_facts.hpp"

namespace tovrel::lib {

inline constexpr std::string_view kLogTarget = "tovrel_lib";
inline constexpr std::string_view kLogFileName = "desktop.log";
inline constexpr std::string_view kMarkerFileName = "debug-started.txt";
inline constexpr std::uint64_t kLogCapBytes = 50'000'000;
inline constexpr std::size_t kLogArchives = 4;
/// The environment variable that holds the log filter.
inline constexpr std::string_view kLogFilterVariable = "TOVREL_LOG";

/// The folder for the log, its archives and the marker file: the roaming application-data
/// folder plus "tovrel", else the current directory plus "tovrel", else the temporary folder
/// plus "tovrel". Creates nothing and never fails.
std::filesystem::path app_log_dir(const platform::SystemFacts& facts);

/// Start-up's logging half: creates the log directory, writes the marker file, opens the
/// rotating log and installs the process-wide logger with the filter from `TOVREL_LOG`.
/// Ends the program (exit code 101) when the log cannot be opened or a logger is already
/// installed. Returns the log directory.
std::filesystem::path start_logging(const platform::SystemFacts& facts);

/// The process entry's only call. Never returns.
[[noreturn]] void run();

}  // namespace tovrel::lib
