#pragma once
// SIGINT and SIGTERM as ordinary events: the handler only writes the signal number into a pipe,
// and a thread of its own reads it and calls back.

#include <functional>

namespace tovrel::platform::linux_os {

/// Installs the handlers and starts the watching thread, which lives as long as the process.
/// Later signals of the two kinds each call `on_signal` again, on that thread. A copy of the
/// process made by fork ends by such a signal as if no handler were installed. Returns false
/// when the pipe or the handlers cannot be set up. Call it once.
bool watch_exit_signals(std::function<void(int signal_number)> on_signal);

}  // namespace tovrel::platform::linux_os
