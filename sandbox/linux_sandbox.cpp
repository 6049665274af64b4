#include "linux_sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "windows_text.hpp"

extern char** environ;

namespace tovrel::sandbox {

namespace {

// Rights and scopes newer than the kernel headers this builds against.
constexpr std::uint64_t kFsTruncate = 1ULL << 14;
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr std::uint32_t kCloseRangeCloexec = 1U << 2;

constexpr std::uint64_t kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kExecuteRights = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kFileOnlyRights = LANDLOCK_ACCESS_FS_EXECUTE |
                                          LANDLOCK_ACCESS_FS_WRITE_FILE |
                                          LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev;

/// The ruleset attribute as the kernel reads it from ABI 6 on; older kernels read a prefix.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

std::uint64_t handled_fs_rights(int abi) {
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= kFsTruncate;
    if (abi >= 5) rights |= kFsIoctlDev;
    return rights;
}

/// The Landlock rights that stand for a Windows file access mask.
std::uint64_t rights_for_mask(std::uint32_t mask, std::uint64_t handled) {
    constexpr std::uint32_t kReadData = 0x1;
    constexpr std::uint32_t kWriteData = 0x2;
    constexpr std::uint32_t kExecute = 0x20;
    if (mask & kWriteData) return handled;
    std::uint64_t rights = 0;
    if (mask & kReadData) rights |= kReadRights;
    if (mask & kExecute) rights |= kExecuteRights;
    return rights & handled;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string errno_text(int err) {
    const char* message = ::strerrordesc_np(err);
    return system_error_text(static_cast<std::uint32_t>(err),
                             message ? std::optional<std::string>(message) : std::nullopt);
}

/// Adds `rights` beneath `path`; a path that does not exist is left out.
std::expected<void, std::string> add_rule(int ruleset, const std::string& path,
                                          std::uint64_t rights) {
    Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fmt::format("opening {}: {}", path, errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(fmt::format("examining {}: {}", path, errno_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) rights &= kFileOnlyRights;
    if (rights == 0) return {};
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = fd.get();
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
        return std::unexpected(
            fmt::format("the Landlock rule for {}: {}", path, errno_text(errno)));
    }
    return {};
}

/// True when `inner` is `outer` or lies beneath it; both canonical.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto [outer_end, inner_it] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

std::optional<std::filesystem::path> canonical_dir(const std::string& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
    return canonical;
}

/// What went wrong in the child before the shell could run; written to the parent over a pipe.
struct ChildReport {
    int step = 0;
    int index = 0;
    int err = 0;
};

enum ChildStep : int {
    kTieToLauncher = 1,
    kNamespaces,
    kSetgroups,
    kUidMap,
    kGidMap,
    kPrivateMounts,
    kHide,
    kNoNewPrivs,
    kRestrict,
    kCloseDescriptors,
    kWorkingFolder,
    kExec,
};

[[noreturn]] void child_fails(int pipe_fd, int step, int index = 0) {
    const ChildReport report{step, index, errno};
    [[maybe_unused]] const auto n = ::write(pipe_fd, &report, sizeof report);
    ::_exit(127);
}

bool write_proc_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

std::expected<int, int> probe_landlock_abi() {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) return std::unexpected(errno);
    return static_cast<int>(abi);
}

LinuxSandbox::LinuxSandbox(LinuxSandboxOptions options) : options_(std::move(options)) {
    if (!options_.landlock_abi) options_.landlock_abi = probe_landlock_abi;
}

LinuxSandbox::~LinuxSandbox() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, &status_, 0);
    }
}

std::optional<std::string> LinuxSandbox::system_message(SystemCode code) {
    const char* message = ::strerrordesc_np(static_cast<int>(code));
    if (message == nullptr) return std::nullopt;
    return std::string(message);
}

std::expected<std::string, SystemCode> LinuxSandbox::create_container_profile(std::string_view name,
                                                                              std::string_view,
                                                                              std::string_view) {
    return derive_container_sid(name);
}

std::expected<std::string, SystemCode> LinuxSandbox::derive_container_sid(std::string_view name) {
    sid_ = name;
    return sid_;
}

bool LinuxSandbox::is_directory(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<AccessList, SystemCode> LinuxSandbox::read_folder_access(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) {
        return std::unexpected(static_cast<SystemCode>(errno));
    }
    const auto it = std::find_if(table_.begin(), table_.end(),
                                 [&](const auto& row) { return row.first == path; });
    if (it == table_.end()) return std::vector<AccessEntry>{};
    return it->second;
}

std::expected<AccessList, SystemCode> LinuxSandbox::build_folder_access(const AccessList& old,
                                                                        const AccessEntry& entry) {
    // Landlock rights add up: a second grant on a folder widens what it allows, never narrows.
    std::vector<AccessEntry> built = old.value_or(std::vector<AccessEntry>{});
    const auto mine = std::find_if(built.begin(), built.end(),
                                   [&](const AccessEntry& e) { return e.sid == entry.sid; });
    if (mine == built.end()) {
        built.push_back(entry);
    } else {
        mine->mask |= entry.mask;
    }
    return built;
}

std::expected<void, SystemCode> LinuxSandbox::write_folder_access(std::string_view path,
                                                                  const AccessList& list) {
    const auto it = std::find_if(table_.begin(), table_.end(),
                                 [&](const auto& row) { return row.first == path; });
    if (it == table_.end()) {
        table_.emplace_back(std::string(path), list);
    } else {
        it->second = list;
    }
    return {};
}

std::expected<CapabilitySids, SystemCode> LinuxSandbox::derive_capability(std::string_view name) {
    return CapabilitySids{{}, {std::string(name)}};
}

std::expected<void, SystemCode> LinuxSandbox::create_kill_on_close_job() {
    kill_on_close_ = true;
    return {};
}

std::expected<void, SystemCode> LinuxSandbox::attach_container(const SecurityCapabilities& caps) {
    allow_network_ = !caps.capabilities.empty();
    return {};
}

std::expected<void, StartFailure> LinuxSandbox::start_process(const StartRequest& request) {
    const auto confinement = [](std::string text) {
        return std::unexpected(StartFailure{0, std::move(text)});
    };

    const auto abi = options_.landlock_abi();
    if (!abi) return confinement("Landlock is not available: " + errno_text(abi.error()));
    if (*abi < 1) return confinement(fmt::format("Landlock ABI {} is not usable", *abi));

    // Everything the child needs is prepared here, so that between fork and exec it only makes
    // system calls.
    RulesetAttr attr;
    attr.handled_access_fs = handled_fs_rights(*abi);
    std::size_t attr_size = sizeof attr.handled_access_fs;
    if (*abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        attr_size = sizeof attr;
    }
    Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0)));
    if (ruleset.get() < 0)
        return confinement("creating the Landlock ruleset: " + errno_text(errno));

    struct FixedRule {
        const char* path;
        std::uint64_t rights;
    };
    const std::uint64_t read_execute = kReadRights | kExecuteRights;
    const std::array<FixedRule, 10> system_rules{{
        {"/usr", read_execute},
        {"/bin", read_execute},
        {"/sbin", read_execute},
        {"/lib", read_execute},
        {"/lib32", read_execute},
        {"/lib64", read_execute},
        {"/libx32", read_execute},
        {"/etc", read_execute},
        {"/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate},
        {"/dev/urandom", LANDLOCK_ACCESS_FS_READ_FILE},
    }};
    for (const FixedRule& rule : system_rules) {
        auto added = add_rule(ruleset.get(), rule.path, rule.rights & attr.handled_access_fs);
        if (!added) return confinement(added.error());
    }
    std::vector<std::filesystem::path> granted;
    for (const auto& [path, list] : table_) {
        if (!list) continue;
        for (const AccessEntry& entry : *list) {
            if (entry.sid != sid_) continue;
            auto added =
                add_rule(ruleset.get(), path, rights_for_mask(entry.mask, attr.handled_access_fs));
            if (!added) return confinement(added.error());
            if (auto dir = canonical_dir(path)) granted.push_back(*dir);
        }
    }

    // Named sockets are not covered by Landlock: the session bus, our single-instance socket
    // (in the runtime folder, or in its own folder under the temporary folder when there is no
    // runtime folder) and the X server are hidden under empty folders, unless the shell was
    // given a folder inside one of them.
    std::vector<std::string> hidden;
    std::vector<std::string> hide_candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        hide_candidates.emplace_back(runtime);
    }
    std::error_code temp_error;
    const auto temp = std::filesystem::temp_directory_path(temp_error);
    if (!temp_error) hide_candidates.push_back(temp / fmt::format("tovrel-{}", ::getuid()));
    hide_candidates.emplace_back("/tmp/.X11-unix");
    for (const std::string& candidate : hide_candidates) {
        const auto dir = canonical_dir(candidate);
        if (!dir) continue;
        const bool needed = std::any_of(granted.begin(), granted.end(),
                                        [&](const auto& g) { return lies_within(g, *dir); });
        if (!needed) hidden.push_back(dir->string());
    }

    const std::string uid_map = fmt::format("{0} {0} 1\n", ::getuid());
    const std::string gid_map = fmt::format("{0} {0} 1\n", ::getgid());
    const int namespaces = CLONE_NEWUSER | CLONE_NEWNS | (allow_network_ ? 0 : CLONE_NEWNET);
    std::vector<std::string> argv_text{"sh"};
    if (request.command) {
        argv_text.push_back("-c");
        argv_text.push_back(*request.command);
    } else {
        argv_text.push_back("-s");
    }
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string program = request.application_name;
    const std::string cwd = request.current_directory;
    const bool kill_on_close = kill_on_close_;
    const pid_t launcher = ::getpid();

    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(StartFailure{static_cast<SystemCode>(errno), {}});
    }
    Fd report_read(report_pipe[0]);
    Fd report_write(report_pipe[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(StartFailure{static_cast<SystemCode>(errno), {}});
    if (pid == 0) {
        const int out = report_write.get();
        if (kill_on_close) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(out, kTieToLauncher);
            if (::getppid() != launcher) ::_exit(127);
        }
        if (::unshare(namespaces) != 0) child_fails(out, kNamespaces);
        if (!write_proc_file("/proc/self/setgroups", "deny")) child_fails(out, kSetgroups);
        if (!write_proc_file("/proc/self/uid_map", uid_map)) child_fails(out, kUidMap);
        if (!write_proc_file("/proc/self/gid_map", gid_map)) child_fails(out, kGidMap);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            child_fails(out, kPrivateMounts);
        }
        for (std::size_t i = 0; i < hidden.size(); ++i) {
            if (::mount("tmpfs", hidden[i].c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        "mode=0755,size=64k") != 0) {
                child_fails(out, kHide, static_cast<int>(i));
            }
        }
        if (::chdir(cwd.c_str()) != 0) child_fails(out, kWorkingFolder);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fails(out, kNoNewPrivs);
        if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
            child_fails(out, kRestrict);
        }
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // Only the standard streams reach the shell, whatever the launcher inherited.
        if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
            child_fails(out, kCloseDescriptors);
        }
        ::execve(program.c_str(), argv.data(), environ);
        child_fails(out, kExec);
    }

    report_write = Fd();
    ChildReport report;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof report)) {
        // The pipe closed on exec: the shell runs. Interrupts from the terminal reach it too;
        // the launcher stays to pass its exit code on.
        child_ = pid;
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        return {};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string text = errno_text(report.err);
    switch (report.step) {
        case kTieToLauncher:
            return confinement("tying the shell to the launcher: " + text);
        case kNamespaces:
            return confinement(fmt::format("creating the user and mount{} namespaces: {}",
                                           allow_network_ ? "" : " and network", text));
        case kSetgroups:
        case kUidMap:
        case kGidMap:
            return confinement("mapping the user's ids: " + text);
        case kPrivateMounts:
            return confinement("making the mounts private: " + text);
        case kHide:
            return confinement(fmt::format("hiding {}: {}", hidden.at(report.index), text));
        case kNoNewPrivs:
            return confinement("setting no_new_privs: " + text);
        case kRestrict:
            return confinement("applying the Landlock rules: " + text);
        case kCloseDescriptors:
            return confinement("closing inherited descriptors: " + text);
        default:
            // The working folder and the shell itself: the start failed, not the confinement.
            return std::unexpected(StartFailure{static_cast<SystemCode>(report.err), {}});
    }
}

void LinuxSandbox::wait_for_exit() {
    if (child_ <= 0) return;
    while (::waitpid(child_, &status_, 0) < 0) {
        if (errno != EINTR) {
            wait_error_ = errno;
            break;
        }
    }
    child_ = -1;
}

std::expected<std::uint32_t, SystemCode> LinuxSandbox::exit_code() {
    if (child_ > 0) return std::unexpected(static_cast<SystemCode>(EBUSY));
    if (wait_error_ != 0) return std::unexpected(static_cast<SystemCode>(wait_error_));
    if (WIFEXITED(status_)) return static_cast<std::uint32_t>(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return static_cast<std::uint32_t>(128 + WTERMSIG(status_));
    return std::unexpected(static_cast<SystemCode>(ECHILD));
}

}  // namespace tovrel::sandbox
