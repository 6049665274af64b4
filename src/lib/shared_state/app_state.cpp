#include "lib/shared_state/app_state.hpp"

namespace tovrel::lib {

AppState::AppState(const sidecar::SidecarConfig& config, runtime::TaskPool& pool,
                   runtime::Clock& clock)
    : computer_use_controller(std::make_shared<computer_use::ComputerUseController>(
          computer_use::new_computer_use_controller(clock, pool))),
      relay_session(config.port),
      sidecar_state(config) {}

}  // namespace tovrel::lib
