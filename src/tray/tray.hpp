#pragma once
// The tray module. `AppState`, the record through which the long-lived parts of the program
// share the sidecar, the tray status, the browser tabs and the computer-use machinery, lives
// here beside the tray status it holds. Only the setup routine builds it; until that routine
// exists the type stays declared but undefined, so nothing can make one by accident.

namespace tovrel::tray {

struct AppState;

}  // namespace tovrel::tray
