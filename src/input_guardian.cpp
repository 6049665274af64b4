// tovrel-input-guardian PID [DISPLAY]: started by the program with the read end of a pipe as
// file 3, whose write end only the program holds. When the pipe ends, the program has ended,
// cleanly or by a crash, an abort or SIGKILL; the guardian then gives back what the program's
// synthetic input still records on the display: keys and buttons left down, autorepeat
// switched off, locks switched off, keycodes borrowed. After a clean end the record is gone
// and it has nothing to do.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/xtest_input.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::int64_t pid = 0;
    const std::string_view text(argv[1]);
    if (std::from_chars(text.data(), text.data() + text.size(), pid).ec != std::errc{}) return 2;
    // A Ctrl+C or a hang-up reaches the whole process group; the guardian must outlive it.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        ::signal(signal_number, SIG_IGN);
    }
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(3, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    (void)tovrel::platform::linux_os::give_back_input_of(argc > 2 ? argv[2] : "", pid);
    return 0;
}
