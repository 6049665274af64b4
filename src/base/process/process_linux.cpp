#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/process/spawn_plan.hpp"

extern char** environ;

namespace tovrel::process {

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

using fs::close_fd;
using Fd = fs::UniqueFd;

// A pipe end numbered 0, 1 or 2 (when the parent runs with a standard stream closed) would be
// dup2'ed onto itself in the child, which keeps its close-on-exec flag and loses the stream.
std::expected<Fd, std::error_code> above_standard_streams(Fd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_error());
    return Fd(moved);
}

struct PipePair {
    Fd read;
    Fd write;
};

std::expected<PipePair, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    auto r = above_standard_streams(Fd(fds[0]));
    auto w = above_standard_streams(Fd(fds[1]));
    if (!r) return std::unexpected(r.error());
    if (!w) return std::unexpected(w.error());
    return PipePair{std::move(*r), std::move(*w)};
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttr {
  public:
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

struct Guard {
    pid_t pid;
    int fd;  // this program's end of the guard's pipe
};

// The guard program, started into `group` with every signal blocked and the read end of the
// pipe as file 3.
std::expected<pid_t, std::error_code> spawn_guard_program(const std::filesystem::path& program,
                                                          pid_t group, int read_end) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &all);
    posix_spawnattr_setpgroup(&attr, group);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_adddup2(&actions, read_end, 3);
    std::string path = program.string();
    std::string mode = "group";
    char* argv[] = {path.data(), mode.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    return pid;
}

// Starts the guard of the process group `group`: `program`, or when it is empty a copy of this
// program, that joins the group and waits for the end of its pipe, then kills the group. A
// copy of a threaded program may only make system calls, so that is all it does.
std::expected<Guard, std::error_code> start_group_guard(pid_t group,
                                                        const std::filesystem::path& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    if (!program.empty()) {
        auto spawned = spawn_guard_program(program, group, fds[0]);
        ::close(fds[0]);
        if (!spawned) {
            ::close(fds[1]);
            return std::unexpected(spawned.error());
        }
        return Guard{*spawned, fds[1]};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const auto ec = last_error();
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(ec);
    }
    if (pid == 0) {
        sigset_t all;
        sigfillset(&all);
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, _NSIG / 8);
        if (::syscall(SYS_setpgid, 0, group) != 0) ::_exit(0);
        // Only the read end stays open: holding another guard's write end would keep that
        // guard waiting after the program has gone.
        if (fds[0] != 3 && ::syscall(SYS_dup3, fds[0], 3, 0) < 0) ::syscall(SYS_kill, 0, SIGKILL);
        ::syscall(SYS_close_range, 0, 2, 0);
        ::syscall(SYS_close_range, 4, ~0U, 0);
        char byte = 0;
        while (::syscall(SYS_read, 3, &byte, 1) != 0 && errno == EINTR) {
        }
        ::syscall(SYS_kill, 0, SIGKILL);
        ::_exit(0);
    }
    ::close(fds[0]);
    return Guard{pid, fds[1]};
}

}  // namespace

EnvPairs current_environment() {
    EnvPairs pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view item(*entry);
        // An entry may begin with '=' on some systems; its name then ends at the next '='.
        const auto eq = item.find('=', item.empty() ? 0 : 1);
        if (eq == std::string_view::npos) continue;
        pairs.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    return pairs;
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool is_not_found(std::error_code ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// --- pipes -----------------------------------------------------------------------------------

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void PipeReader::close() {
    close_fd(fd_);
}

std::expected<std::size_t, std::error_code> PipeReader::read_some(std::span<char> buffer) {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<std::string, std::error_code> PipeReader::read_to_end() {
    std::string out;
    char buffer[8192];
    for (;;) {
        auto n = read_some(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(buffer, *n);
    }
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void PipeWriter::close() {
    close_fd(fd_);
}

std::expected<void, std::error_code> PipeWriter::set_nonblocking() {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<std::size_t, std::error_code> PipeWriter::write_some(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<void, std::error_code> PipeWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write_some(bytes);
        if (!n) return std::unexpected(n.error());
        bytes.remove_prefix(*n);
        if (*n != 0 || bytes.empty()) continue;
        // A full pipe in non-blocking mode: wait for room, or for the reader to go (the next
        // write then reports EPIPE).
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

// --- child -----------------------------------------------------------------------------------

struct Child::State {
    pid_t pid = 0;
    int pidfd = -1;
    // The guard of the child's own process group, and this program's end of its pipe.
    pid_t guard_pid = 0;
    int guard_fd = -1;
    std::optional<PipeWriter> stdin_pipe;
    std::optional<PipeReader> stdout_pipe;
    std::optional<PipeReader> stderr_pipe;
    std::mutex mutex;  // guards `status` and the reaping itself
    std::optional<ExitStatus> status;

    ~State() {
        close_fd(pidfd);
        close_fd(guard_fd);
    }

    // Kills what is left of the child's group, the guard with it, and reaps the guard. The
    // child is not reaped yet, so its id still names its group. Caller holds `mutex`.
    void end_group() {
        if (guard_pid == 0) return;
        ::kill(-pid, SIGKILL);
        close_fd(guard_fd);
        int ignored = 0;
        while (::waitpid(guard_pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        guard_pid = 0;
    }

    // Reaps the child if it has ended. Caller holds `mutex`.
    std::expected<std::optional<ExitStatus>, std::error_code> reap_if_ended() {
        if (status) return status;
        siginfo_t info{};
        // A group's child is looked at first and reaped only after its group has ended.
        const int look = guard_pid != 0 ? WNOWAIT : 0;
        for (;;) {
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                         WEXITED | WNOHANG | look) == 0) {
                break;
            }
            if (errno != EINTR) return std::unexpected(last_error());
        }
        if (info.si_pid == 0) return std::nullopt;
        if (look != 0) {
            end_group();
            siginfo_t reaped{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &reaped,
                            WEXITED) != 0) {
                if (errno != EINTR) return std::unexpected(last_error());
            }
        }
        if (info.si_code == CLD_EXITED) {
            status = ExitStatus{info.si_status, std::nullopt};
        } else {
            status = ExitStatus{std::nullopt, info.si_status};
        }
        return status;
    }
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::id() const {
    return state_ ? static_cast<int>(state_->pid) : 0;
}

std::optional<PipeWriter> Child::take_stdin() {
    return std::exchange(state_->stdin_pipe, {});
}
std::optional<PipeReader> Child::take_stdout() {
    return std::exchange(state_->stdout_pipe, {});
}
std::optional<PipeReader> Child::take_stderr() {
    return std::exchange(state_->stderr_pipe, {});
}

std::expected<Child, std::error_code> Child::spawn(const SpawnRequest& request) {
    ignore_sigpipe();
    auto plan = plan_spawn(request);
    if (!plan) return std::unexpected(plan.error());
    std::vector<char*> argv;
    for (auto& a : plan->argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (plan->env) {
        for (auto& e : *plan->env) envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return std::unexpected(last_error());

    // Ignoring SIGPIPE here must not leak into children: exec keeps ignored signals ignored.
    // A signal mask blocked by a runtime thread would leak the same way.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    const int attr_rc = [&] {
        if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults); rc != 0) return rc;
        if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &empty_mask); rc != 0) return rc;
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (plan->own_process_group) {
            if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) return rc;
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        if (plan->new_session) flags |= POSIX_SPAWN_SETSID;
        return ::posix_spawnattr_setflags(attr.get(), flags);
    }();
    if (attr_rc != 0) return std::unexpected(std::error_code(attr_rc, std::system_category()));

    // Parent ends of the pipes, and the child ends that are closed once the child has them.
    Fd parent_ends[3];
    Fd child_ends[3];
    for (int target = 0; target < 3; ++target) {
        int rc = 0;
        switch (plan->streams[static_cast<std::size_t>(target)]) {
            case ChildStream::PipeReadEnd:
            case ChildStream::PipeWriteEnd: {
                auto p = make_pipe();
                if (!p) return std::unexpected(p.error());
                const bool reads =
                    plan->streams[static_cast<std::size_t>(target)] == ChildStream::PipeReadEnd;
                child_ends[target] = std::move(reads ? p->read : p->write);
                parent_ends[target] = std::move(reads ? p->write : p->read);
                rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(),
                                                        target);
                break;
            }
            case ChildStream::NullForRead:
            case ChildStream::NullForWrite:
                rc = ::posix_spawn_file_actions_addopen(
                    actions.get(), target, "/dev/null",
                    plan->streams[static_cast<std::size_t>(target)] == ChildStream::NullForRead
                        ? O_RDONLY
                        : O_WRONLY,
                    0);
                break;
            case ChildStream::Inherit:
                break;
        }
        if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    }
    if (plan->working_dir) {
        if (int rc =
                ::posix_spawn_file_actions_addchdir_np(actions.get(), plan->working_dir->c_str());
            rc != 0) {
            return std::unexpected(std::error_code(rc, std::system_category()));
        }
    }

    pid_t pid = 0;
    // glibc reports a failed exec (a missing program, a bad working folder) as the result.
    const int rc = ::posix_spawn(&pid, plan->argv.front().c_str(), actions.get(), attr.get(),
                                 argv.data(), plan->env ? envp.data() : environ);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    for (auto& end : child_ends) end.reset();

    auto state = std::make_unique<State>();
    state->pid = pid;
    // Nobody else reaps our children, so the id still names this child here. The pidfd is
    // close-on-exec by the kernel's rule.
    state->pidfd = pidfd_open(pid);
    std::error_code failed;
    if (state->pidfd < 0) {
        failed = last_error();
    } else if (request.own_process_group) {
        if (auto guard = start_group_guard(pid, request.group_guard)) {
            state->guard_pid = guard->pid;
            state->guard_fd = guard->fd;
        } else {
            failed = guard.error();
        }
    }
    if (failed) {
        ::kill(request.own_process_group ? -pid : pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(failed);
    }
    if (parent_ends[0].get() >= 0) state->stdin_pipe.emplace(parent_ends[0].release());
    if (parent_ends[1].get() >= 0) state->stdout_pipe.emplace(parent_ends[1].release());
    if (parent_ends[2].get() >= 0) state->stderr_pipe.emplace(parent_ends[2].release());
    return Child(std::move(state));
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    std::lock_guard lock(state_->mutex);
    return state_->reap_if_ended();
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_for(
    std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            auto status = state_->reap_if_ended();
            if (!status || *status) return status;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        // The pidfd becomes readable when the child ends; a reap by another waiter in between
        // is seen by the next round.
        pollfd pfd{state_->pidfd, POLLIN, 0};
        const int timeout = left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
        if (::poll(&pfd, 1, timeout) < 0 && errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
}

std::expected<ExitStatus, std::error_code> Child::wait() {
    for (;;) {
        auto status = wait_for(std::chrono::hours(24));
        if (!status) return std::unexpected(status.error());
        if (*status) return **status;
    }
}

std::expected<void, std::error_code> Child::kill() {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return {};
    // Not reaped yet, so the id still names the child's group.
    if (state_->guard_pid != 0) ::kill(-state_->pid, SIGKILL);
    if (pidfd_send_signal(state_->pidfd, SIGKILL) == 0 || errno == ESRCH) return {};
    return std::unexpected(last_error());
}

}  // namespace tovrel::process
