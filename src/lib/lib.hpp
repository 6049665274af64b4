#pragma once
// The composition root, by topic: start-up and the shared state, the sidecar host (supervision,
// the event loop, the stop at exit), later launches and links, and the side panel's own commands.

#include "lib/commands/commands.hpp"
#include "lib/launches/launches.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "lib/startup/startup.hpp"
