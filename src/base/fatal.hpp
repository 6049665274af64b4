#pragma once
#include <string_view>

namespace tovrel {

/// Ends the process after a start-up failure: the message goes to the standard error stream
/// (never to the log) and the exit code is 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tovrel
