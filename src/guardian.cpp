// tovrel-guardian: outlives the program to clean up after it, however the program ends
// (cleanly, by a crash, an abort or SIGKILL). The program starts it with the read end of a
// pipe as file 3, whose write end only the program holds; the end of that pipe is the end of
// the program.
//   tovrel-guardian group             started inside a child's process group: kills the group,
//                                     so that nothing the child started outlives the program
//   tovrel-guardian input PID [DISPLAY]
//                                     gives back what the synthetic input of process PID still
//                                     records on the display: keys and buttons left down,
//                                     autorepeat and locks switched off, keycodes borrowed
//                                     (after a clean end the record is gone: nothing to do)
// It makes no other use of its arguments and reads nothing but the pipe.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "platform/linux/input_record.hpp"

namespace {

void wait_for_the_end_of_the_pipe() {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(3, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A Ctrl+C, a hang-up or a stop sent to the whole group must not end the guardian first.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "group") {
        wait_for_the_end_of_the_pipe();
        ::kill(0, SIGKILL);  // the group, this guardian with it
        return 0;
    }
    if (mode == "input" && argc > 2) {
        std::int64_t pid = 0;
        const std::string_view text(argv[2]);
        if (std::from_chars(text.data(), text.data() + text.size(), pid).ec != std::errc{}) {
            return 2;
        }
        wait_for_the_end_of_the_pipe();
        (void)tovrel::platform::linux_os::give_back_input_of(argc > 3 ? argv[3] : "", pid);
        return 0;
    }
    return 2;
}
