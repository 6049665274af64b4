/*
 * Turns READY into a one-element command list and another event into an empty one, so a caller can
 * loop over the result without testing the event first.
 */
#include "lib/sidecar_host/browser_register.hpp"

#include <string>
#include <variant>

namespace tovrel::lib {

std::vector<ipc::IpcCommand> browser_register_command(const ipc::IpcEvent& event) {
    if (!std::holds_alternative<ipc::event::Ready>(event)) return {};
    ipc::BrowserCapabilities capabilities;
    capabilities.supports_scripting = true;
    std::vector<ipc::IpcCommand> commands;
    commands.emplace_back(
        ipc::command::BrowserRegister{std::string(kBuiltinBrowserId), capabilities});
    return commands;
}

}  // namespace tovrel::lib
