/*
 * Builds the record's controller, relay session and sidecar state in the initialiser list and
 * leaves the tabs null, since they can only be made from the finished record.
 */
#include "lib/shared_state/app_state.hpp"

namespace tovrel::lib {

AppState::AppState(const sidecar::SidecarConfig& config, runtime::TaskPool& pool,
                   runtime::Clock& clock, computer_use::DesktopPorts desktop,
                   std::shared_ptr<relay_session::RelaySessionRecord> session)
    : computer_use_controller(
          std::make_shared<computer_use::ComputerUseController>(clock, pool, std::move(desktop))),
      relay_session(session ? std::move(session)
                            : std::make_shared<relay_session::RelaySessionRecord>(config.port)),
      sidecar_state(config) {}

}  // namespace tovrel::lib
