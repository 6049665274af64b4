#include "lib/shared_state/app_state.hpp"

namespace tovrel::lib {

AppState::AppState(const sidecar::SidecarConfig& config, runtime::TaskPool& pool,
                   runtime::Clock& clock, computer_use::DesktopPorts desktop)
    : computer_use_controller(
          std::make_shared<computer_use::ComputerUseController>(clock, pool, std::move(desktop))),
      relay_session(config.port),
      sidecar_state(config) {}

}  // namespace tovrel::lib
