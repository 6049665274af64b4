#pragma once
// Xlib's thread support. The desktop ports each hold an X connection on a thread of their own
// beside the toolkit's, and Xlib needs its locks in place before any connection is opened.

namespace tovrel::platform::linux_os {

/// Turns on Xlib's locking. Called first in `main`, before any thread or X connection exists.
void init_x11_threads();

}  // namespace tovrel::platform::linux_os
