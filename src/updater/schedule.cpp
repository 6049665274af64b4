#include "base/log.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater {

void scheduled_update_loop(framework::AppHandle app) {
    (void)app;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "updater::scheduled_update_loop"));
}

}  // namespace tovrel::updater
