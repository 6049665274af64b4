#include "platform/linux/x11_threads.hpp"

#include <X11/Xlib.h>

namespace tovrel::platform::linux_os {

void init_x11_threads() {
    // Fails only where Xlib was built without threads, which no distribution ships; a later
    // concurrent use would then fail loudly in Xlib itself.
    (void)XInitThreads();
}

}  // namespace tovrel::platform::linux_os
