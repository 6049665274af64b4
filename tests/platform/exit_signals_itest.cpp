// SIGINT and SIGTERM reach the program once each, also while a forked copy of it (one that has
// not run its own program yet) shares the handler and the pipe: such a copy ends by the signal,
// as it would without the handler, and reports nothing. The handlers are process-wide, so the
// watching program is a child of the test.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/linux/exit_signals.hpp"

namespace tovrel::platform::linux_os {
namespace {

// Reads one value of `T` from `fd`, or nothing when none comes within 10 s.
template <class T>
std::optional<T> read_within(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
    T value{};
    if (::read(fd, &value, sizeof value) != sizeof value) return std::nullopt;
    return value;
}

// The watching program: reports each signal its callback gets on `reports`, makes a copy of
// itself that only waits, hands the copy's id on `copies` and then how it ended on `ends`.
[[noreturn]] void watching_program(int reports, int copies, int ends) {
    if (!watch_exit_signals([reports](int signal_number) {
            const unsigned char byte = static_cast<unsigned char>(signal_number);
            (void)::write(reports, &byte, 1);
        })) {
        ::_exit(3);
    }
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
    }
    (void)::write(copies, &copy, sizeof copy);
    int status = 0;
    // Shorter than the test's own wait, so that a copy that lives on is reported as such.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(copy, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(copy, SIGKILL);
            ::waitpid(copy, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)::write(ends, &status, sizeof status);
    for (;;) ::pause();
}

TEST(ExitSignals, AForkedCopyEndsByTheSignalWithoutReportingItToTheProgram) {
    int reports[2], copies[2], ends[2];
    ASSERT_EQ(::pipe(reports), 0);
    ASSERT_EQ(::pipe(copies), 0);
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        watching_program(reports[1], copies[1], ends[1]);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{program};

    const auto copy = read_within<pid_t>(copies[0]);
    ASSERT_TRUE(copy);
    ASSERT_EQ(::kill(*copy, SIGINT), 0);
    const auto status = read_within<int>(ends[0]);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "status " << *status;

    // The program's own signal is the first and only report: none came through the copy.
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    EXPECT_EQ(read_within<unsigned char>(reports[0]), SIGTERM);
    ASSERT_EQ(::kill(program, SIGINT), 0);
    EXPECT_EQ(read_within<unsigned char>(reports[0]), SIGINT);
    for (int fd : {reports[0], reports[1], copies[0], copies[1], ends[0], ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace tovrel::platform::linux_os
