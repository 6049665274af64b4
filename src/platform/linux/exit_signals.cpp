#include "platform/linux/exit_signals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace tovrel::platform::linux_os {

namespace {

int g_write_end = -1;
pid_t g_owner = 0;

extern "C" void on_exit_signal(int signal_number) {
    const int saved = errno;
    if (::getpid() != g_owner) {
        // A copy made by fork that has not run its program yet (the toolkit's helpers, the
        // process-group guard) shares this handler and the pipe: a Ctrl+C to the terminal's
        // process group would reach the owner a second time through it. The copy ends as it
        // would have without the handler.
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
        errno = saved;
        return;
    }
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe means a request is already pending; dropping this one loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(g_write_end, &byte, 1);
    errno = saved;
}

}  // namespace

bool watch_exit_signals(std::function<void(int)> on_signal) {
    int fds[2];
    if (g_write_end >= 0 || ::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_write_end = fds[1];
    g_owner = ::getpid();

    std::thread([read_end = fds[0], on_signal = std::move(on_signal)] {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(read_end, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            on_signal(byte);
        }
    }).detach();

    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace tovrel::platform::linux_os
