#pragma once
// The framework's own page commands ("plugin:app|...", "plugin:window|...", "plugin:path|..."),
// answered from the application handle and the calling webview. Not part of the interface.

#include <string>

#include "framework/framework.hpp"

namespace tovrel::framework {

/// Answers `command` of the framework module `module` when it is one the framework serves;
/// false (and the call untouched) otherwise.
bool run_core_command(Invoke& call, const std::string& module, const std::string& command);

/// Lexical path operations with POSIX rules, as pages ask for them.
namespace paths {
std::string normalize(const std::string& path);
std::string basename(const std::string& path, const std::string& ext = {});
std::string dirname(const std::string& path);
std::string extname(const std::string& path);
std::string join(const std::vector<std::string>& parts);
/// Joined from the right until absolute, then on top of `working`; never ends with "/"
/// (unless it is the root).
std::string resolve(const std::vector<std::string>& parts, const std::string& working);
}  // namespace paths

}  // namespace tovrel::framework
