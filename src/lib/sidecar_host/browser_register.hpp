#pragma once
// The built-in browser's announcement to the sidecar.

#include <vector>

#include "ipc/ipc.hpp"

namespace tovrel::lib {

/// The id under which the built-in browser registers.
inline constexpr std::string_view kBuiltinBrowserId = "builtin-desktop";

/// For READY, the one BROWSER_REGISTER command that announces the built-in browser (it can run
/// scripts, nothing else); for every other event, nothing.
std::vector<ipc::IpcCommand> browser_register_command(const ipc::IpcEvent& event);

}  // namespace tovrel::lib
