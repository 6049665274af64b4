/*
 * Sets up X11 threading first, then runs the whole program.
 */
#include "lib/lib.hpp"
#include "platform/linux/x11_threads.hpp"

int main() {
    tovrel::platform::linux_os::init_x11_threads();
    tovrel::lib::run();
}
