#include "linux_sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/fib_rules.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/rtnetlink.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>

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

constexpr std::uint32_t kWriteDataMask = 0x2;

/// The Landlock rights that stand for a Windows file access mask.
std::uint64_t rights_for_mask(std::uint32_t mask, std::uint64_t handled) {
    constexpr std::uint32_t kReadData = 0x1;
    constexpr std::uint32_t kExecute = 0x20;
    if (mask & kWriteDataMask) return handled;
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

/// What went wrong in the shell's namespaces before it could run; written to the launcher over
/// a pipe.
struct ChildReport {
    int step = 0;
    int index = 0;
    int err = 0;
};

enum ChildStep : int {
    kTieToLauncher = 1,
    kNetworkRules,
    kPrivateMounts,
    kMakeRoot,
    kMount,
    kEnterRoot,
    kRule,
    kWorkingFolder,
    kStartShell,
    kSession,
    kNoNewPrivs,
    kRestrict,
    kTerminalFilter,
    kCloseDescriptors,
    kDropCapabilities,
    kExec,
};

[[noreturn]] void child_fails(int pipe_fd, int step, int index = 0) {
    const ChildReport report{step, index, errno};
    [[maybe_unused]] const auto n = ::write(pipe_fd, &report, sizeof report);
    ::_exit(127);
}

bool write_proc_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// The shell's root is built on a scratch tmpfs: the old root moves beneath it, the new one is
// filled from there, and then becomes the root with the old one gone.
constexpr const char* kOldRoot = "/oldroot";
constexpr const char* kNewRoot = "/newroot";

/// One thing placed in the shell's root. `target` lies under the new root; `source` under the
/// old one, or is a link's text, or a tmpfs's options.
struct MountStep {
    enum class Kind : std::uint8_t { Bind, ReadOnlyBind, Device, Symlink, Tmpfs, Proc };
    Kind kind;
    std::string source;
    std::string target;
    unsigned long flags = 0;
    /// The path as the shell sees it.
    std::string shown;
};

/// Creates `path`'s missing folders. Runs between clone and exec, so it takes no memory.
bool make_dirs(const char* path) {
    char buffer[PATH_MAX];
    const std::size_t length = ::strlen(path);
    if (length >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    ::memcpy(buffer, path, length + 1);
    for (std::size_t i = 1; i <= length; ++i) {
        if (buffer[i] != '/' && buffer[i] != '\0') continue;
        const char kept = buffer[i];
        buffer[i] = '\0';
        if (::mkdir(buffer, 0755) != 0 && errno != EEXIST) return false;
        buffer[i] = kept;
    }
    return true;
}

bool set_mount_attributes(const char* target, unsigned int flags, std::uint64_t attributes) {
    mount_attr attr{};
    attr.attr_set = attributes;
    return ::syscall(SYS_mount_setattr, AT_FDCWD, target, flags, &attr, sizeof attr) == 0;
}

bool place(const MountStep& step) {
    const char* target = step.target.c_str();
    switch (step.kind) {
        case MountStep::Kind::Bind:
        case MountStep::Kind::ReadOnlyBind: {
            const std::uint64_t read_only =
                step.kind == MountStep::Kind::ReadOnlyBind ? MOUNT_ATTR_RDONLY : 0;
            return make_dirs(target) &&
                   ::mount(step.source.c_str(), target, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                   set_mount_attributes(target, AT_RECURSIVE,
                                        read_only | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
        }
        case MountStep::Kind::Device: {
            const int fd = ::open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            ::close(fd);
            return ::mount(step.source.c_str(), target, nullptr, MS_BIND, nullptr) == 0 &&
                   set_mount_attributes(target, 0, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
        }
        case MountStep::Kind::Symlink:
            // Under a granted root the machine's own link is already there.
            return ::symlink(step.source.c_str(), target) == 0 || errno == EEXIST;
        case MountStep::Kind::Tmpfs:
            return make_dirs(target) &&
                   ::mount("tmpfs", target, "tmpfs", step.flags, step.source.c_str()) == 0;
        case MountStep::Kind::Proc:
            return make_dirs(target) && ::mount("proc", target, "proc", step.flags, nullptr) == 0;
    }
    return false;
}

/// Adds `rights` beneath `path` in the shell's root; a path that is not there is left out.
/// Gives 0 or the errno.
int add_rule_in_root(int ruleset, const char* path, std::uint64_t rights) {
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    struct stat st {};
    int result = 0;
    if (::fstat(fd, &st) != 0) {
        result = errno;
    } else {
        if (!S_ISDIR(st.st_mode)) rights &= kFileOnlyRights;
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rights;
        beneath.parent_fd = fd;
        if (rights != 0 &&
            ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
            result = errno;
    }
    ::close(fd);
    return result;
}

// Typing into a terminal (TIOCSTI) and pasting its selection into it (TIOCLINUX) are refused
// even on a terminal the shell inherited: its own session keeps TIOCSTI out on current kernels,
// but older ones let a console paste its selection for anyone holding it. The request is
// compared as the kernel reads it, 32 bits, and on every system call table this machine runs.
#define TOVREL_REQUEST_CHECK()                                           \
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])), \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0),              \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 0, 1),            \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),            \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

constexpr std::uint32_t kX32Ioctl = 0x40000000U + 514U;
constexpr std::uint32_t kI386Ioctl = 54;

const sock_filter kTerminalFilterCode[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 9, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kX32Ioctl, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    TOVREL_REQUEST_CHECK(),
    // The 32-bit table.
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Ioctl, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    TOVREL_REQUEST_CHECK(),
};
#undef TOVREL_REQUEST_CHECK

const sock_fprog kTerminalFilterProgram{static_cast<unsigned short>(std::size(kTerminalFilterCode)),
                                        const_cast<sock_filter*>(kTerminalFilterCode)};

/// Where the launcher's interrupts go on: in the launcher the namespaces' first process, in
/// that process the shell's process group (or the shell, before it has made its session).
volatile sig_atomic_t forward_target = 0;
volatile sig_atomic_t forward_to_group = 0;

void forward_signal(int signal) {
    const int saved = errno;
    const pid_t target = static_cast<pid_t>(forward_target);
    if (target != 0 && (forward_to_group == 0 || ::kill(-target, signal) != 0)) {
        ::kill(target, signal);
    }
    errno = saved;
}

/// The shell's exit as an exit code, 128 + the signal when one ended it.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}
}  // namespace

/// From before the shell's namespaces exist to the end of the shell, the launcher relays the
/// terminal's interrupts. They are held back while the relay has nowhere to send them, so that
/// none is lost or ends the launcher early.
class InterruptRelay {
  public:
    InterruptRelay() {
        sigset_t interrupts;
        ::sigemptyset(&interrupts);
        ::sigaddset(&interrupts, SIGINT);
        ::sigaddset(&interrupts, SIGQUIT);
        ::sigprocmask(SIG_BLOCK, &interrupts, &mask_);
        struct sigaction action {};
        action.sa_handler = forward_signal;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &old_interrupt_);
        ::sigaction(SIGQUIT, &action, &old_quit_);
    }
    InterruptRelay(const InterruptRelay&) = delete;
    InterruptRelay& operator=(const InterruptRelay&) = delete;
    ~InterruptRelay() {
        forward_target = 0;
        forward_to_group = 0;
        ::sigaction(SIGINT, &old_interrupt_, nullptr);
        ::sigaction(SIGQUIT, &old_quit_, nullptr);
        ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    /// Sends what arrives to `target` (its process group when `group`), held-back ones first.
    void relay_to(pid_t target, bool group) {
        forward_target = target;
        forward_to_group = group ? 1 : 0;
        ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    /// The caller's signal mask, for the shell.
    void restore_mask() const { ::sigprocmask(SIG_SETMASK, &mask_, nullptr); }

  private:
    sigset_t mask_{};
    struct sigaction old_interrupt_ {};
    struct sigaction old_quit_ {};
};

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
    stop_network();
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

namespace {

// A start refused because the confinement could not be set up.
std::unexpected<StartFailure> confinement(std::string text) {
    return std::unexpected(StartFailure{0, std::move(text)});
}

struct Rule {
    std::string path;
    std::uint64_t rights;
};

// The shell's root as steps to place, and the Landlock rules over it.
struct RootPlan {
    std::vector<MountStep> steps;
    std::vector<Rule> rules;
};

// The root from the grants of `sid` in `table`: the program folders read-only, a private
// /dev, /proc and /tmp, the granted folders, and the session's socket folders left empty.
RootPlan plan_root(const std::vector<std::pair<std::string, AccessList>>& table,
                   const std::string& sid, const RulesetAttr& attr) {
    RootPlan plan;
    struct Grant {
        std::string path;
        std::uint64_t rights;
        bool writable;
    };
    std::vector<Grant> grants;
    for (const auto& [path, list] : table) {
        if (!list) continue;
        for (const AccessEntry& entry : *list) {
            if (entry.sid != sid) continue;
            const auto dir = canonical_dir(path);
            if (!dir) continue;
            grants.push_back({dir->string(), rights_for_mask(entry.mask, attr.handled_access_fs),
                              (entry.mask & kWriteDataMask) != 0});
        }
    }
    // Parents before children, read-only before writable: a writable folder inside a read-only
    // one stays writable, as Landlock's rights add up too.
    std::stable_sort(grants.begin(), grants.end(), [](const Grant& a, const Grant& b) {
        if (a.writable != b.writable) return !a.writable;
        return a.path.size() < b.path.size();
    });
    const auto granted = [&](const std::filesystem::path& dir) {
        return std::any_of(grants.begin(), grants.end(),
                           [&](const Grant& g) { return lies_within(dir, g.path); });
    };

    std::vector<MountStep>& steps = plan.steps;
    std::vector<Rule>& rules = plan.rules;
    const std::uint64_t read_execute = kReadRights | kExecuteRights;
    const auto inside = [](const std::string& path) { return kNewRoot + path; };
    const auto place_grant = [&](const Grant& grant) {
        steps.push_back({grant.writable ? MountStep::Kind::Bind : MountStep::Kind::ReadOnlyBind,
                         kOldRoot + grant.path, inside(grant.path), 0, grant.path});
        rules.push_back({grant.path, grant.rights});
    };
    // A granted root goes first, so that the program folders stay read-only and /dev, /proc
    // and /tmp stay the shell's own on top of it.
    for (const Grant& grant : grants) {
        if (grant.path == "/") place_grant(grant);
    }
    for (const char* system :
         {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"}) {
        struct stat st {};
        if (::lstat(system, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::error_code link_error;
            const auto text = std::filesystem::read_symlink(system, link_error);
            if (link_error) continue;
            steps.push_back({MountStep::Kind::Symlink, text.string(), inside(system), 0, system});
        } else if (S_ISDIR(st.st_mode)) {
            steps.push_back({MountStep::Kind::ReadOnlyBind, kOldRoot + std::string(system),
                             inside(system), 0, system});
        }
        rules.push_back({system, read_execute});
    }
    steps.push_back(
        {MountStep::Kind::Tmpfs, "mode=0755", inside("/dev"), MS_NOSUID | MS_NOEXEC, "/dev"});
    const std::uint64_t read_write =
        LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate;
    for (const auto& [device, rights] : std::array<std::pair<const char*, std::uint64_t>, 5>{{
             {"/dev/null", read_write},
             {"/dev/zero", read_write},
             {"/dev/full", read_write},
             {"/dev/random", LANDLOCK_ACCESS_FS_READ_FILE},
             {"/dev/urandom", LANDLOCK_ACCESS_FS_READ_FILE},
         }}) {
        if (::access(device, F_OK) != 0) continue;
        steps.push_back(
            {MountStep::Kind::Device, kOldRoot + std::string(device), inside(device), 0, device});
        rules.push_back({device, rights & attr.handled_access_fs});
    }
    for (const auto& [link, text] : std::array<std::pair<const char*, const char*>, 4>{{
             {"/dev/fd", "/proc/self/fd"},
             {"/dev/stdin", "/proc/self/fd/0"},
             {"/dev/stdout", "/proc/self/fd/1"},
             {"/dev/stderr", "/proc/self/fd/2"},
         }}) {
        steps.push_back({MountStep::Kind::Symlink, text, inside(link), 0, link});
    }
    steps.push_back(
        {MountStep::Kind::Proc, {}, inside("/proc"), MS_NOSUID | MS_NODEV | MS_NOEXEC, "/proc"});
    rules.push_back({"/proc", kReadRights & attr.handled_access_fs});
    steps.push_back(
        {MountStep::Kind::Tmpfs, "mode=1777", inside("/tmp"), MS_NOSUID | MS_NODEV, "/tmp"});
    // A granted /tmp shows the machine's own in place of the private one.
    const bool tmp_granted =
        std::any_of(grants.begin(), grants.end(), [](const Grant& g) { return g.path == "/tmp"; });
    if (!tmp_granted) rules.push_back({"/tmp", attr.handled_access_fs});
    for (const Grant& grant : grants) {
        if (grant.path != "/") place_grant(grant);
    }

    // Within a granted folder, the folders holding the session's sockets stay empty (the
    // runtime folder, named or not, our single-instance folder and the X server's), unless
    // the shell was given a folder inside one of them.
    std::vector<std::string> hide_candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        hide_candidates.emplace_back(runtime);
    }
    hide_candidates.push_back(fmt::format("/run/user/{}", ::getuid()));
    std::error_code temp_error;
    const auto temp = std::filesystem::temp_directory_path(temp_error);
    if (!temp_error) hide_candidates.push_back(temp / fmt::format("tovrel-{}", ::getuid()));
    hide_candidates.emplace_back("/tmp/.X11-unix");
    for (const std::string& candidate : hide_candidates) {
        const auto dir = canonical_dir(candidate);
        if (!dir || !granted(*dir)) continue;
        const bool needed = std::any_of(grants.begin(), grants.end(),
                                        [&](const Grant& g) { return lies_within(g.path, *dir); });
        if (needed) continue;
        steps.push_back({MountStep::Kind::Tmpfs, "mode=0755,size=64k", inside(dir->string()),
                         MS_NOSUID | MS_NODEV | MS_NOEXEC, dir->string()});
    }
    return plan;
}

// Requests that make destinations unreachable from a network namespace: netlink messages laid
// end to end, each asking for an acknowledgement.
struct NetworkRules {
    std::vector<char> requests;
    int count = 0;
};

struct Destination {
    std::uint8_t family;
    std::uint8_t length;
    std::array<std::uint8_t, 16> address;
    auto operator<=>(const Destination&) const = default;
};

// Each route that delivers to this machine itself (its addresses, their subnets' broadcast
// and anycast addresses, loopback) in whichever table it is kept.
int collect_own_destination(const nlmsghdr* message, void* data) {
    const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    if (route->rtm_type != RTN_LOCAL && route->rtm_type != RTN_BROADCAST &&
        route->rtm_type != RTN_ANYCAST) {
        return MNL_CB_OK;
    }
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return MNL_CB_OK;
    Destination destination{route->rtm_family, route->rtm_dst_len, {}};
    const std::size_t size = route->rtm_family == AF_INET ? 4 : 16;
    const auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    for (auto* attr =
             static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof *route));
         mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr)));
         attr = mnl_attr_next(attr)) {
        if (mnl_attr_get_type(attr) == RTA_DST && mnl_attr_get_payload_len(attr) == size) {
            ::memcpy(destination.address.data(), mnl_attr_get_payload(attr), size);
        }
    }
    static_cast<std::set<Destination>*>(data)->insert(destination);
    return MNL_CB_OK;
}

std::expected<std::set<Destination>, std::string> this_machines_destinations() {
    using Socket = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;
    Socket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC), &mnl_socket_close);
    if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
        return std::unexpected(errno_text(errno));
    }
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* ask = mnl_nlmsg_put_header(buffer.data());
    ask->nlmsg_type = RTM_GETROUTE;
    ask->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask->nlmsg_seq = 1;
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(ask, sizeof(rtmsg)));
    route->rtm_family = AF_UNSPEC;
    if (mnl_socket_sendto(socket.get(), ask, ask->nlmsg_len) < 0) {
        return std::unexpected(errno_text(errno));
    }
    const unsigned int port = mnl_socket_get_portid(socket.get());
    std::set<Destination> found;
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(errno_text(errno));
        const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), 1, port,
                                      collect_own_destination, &found);
        if (result < 0) return std::unexpected(errno_text(errno));
        if (result == MNL_CB_STOP) return found;
    }
}

// What the shell must not reach through pasta, which would make the connection again from
// this machine, where the destination is this machine: each of its own destinations, and
// every IPv6 link-local address, since a scope inside names no interface outside. The rules
// come after the namespace's local table, so that its own loopback and its copy of the
// uplink's address still answer inside.
std::expected<NetworkRules, std::string> rules_against_this_machine() {
    auto destinations = this_machines_destinations();
    if (!destinations) return std::unexpected(destinations.error());
    const Destination link_local{AF_INET6, 10, {0xfe, 0x80}};
    std::erase_if(*destinations, [](const Destination& d) {
        return d.family == AF_INET6 && d.address[0] == 0xfe && (d.address[1] & 0xc0) == 0x80;
    });
    destinations->insert(link_local);
    constexpr std::uint32_t kAfterLocalTable = 1;
    NetworkRules rules;
    rules.requests.resize(destinations->size() * MNL_ALIGN(256));
    std::size_t offset = 0;
    for (const Destination& d : *destinations) {
        nlmsghdr* request = mnl_nlmsg_put_header(rules.requests.data() + offset);
        request->nlmsg_type = RTM_NEWRULE;
        request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
        request->nlmsg_seq = static_cast<std::uint32_t>(++rules.count);
        auto* rule =
            static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(request, sizeof(fib_rule_hdr)));
        rule->family = d.family;
        rule->dst_len = d.length;
        rule->action = FR_ACT_UNREACHABLE;
        mnl_attr_put_u32(request, FRA_PRIORITY, kAfterLocalTable);
        if (d.length > 0) {
            mnl_attr_put(request, FRA_DST, d.family == AF_INET ? 4 : 16, d.address.data());
        }
        offset += request->nlmsg_len;
    }
    rules.requests.resize(offset);
    return rules;
}

// Asks the kernel for `rules` in this process's network namespace; 0 or the errno.
int apply_network_rules(const NetworkRules& rules) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    int result = 0;
    if (::send(fd, rules.requests.data(), rules.requests.size(), 0) < 0) result = errno;
    alignas(nlmsghdr) char answer[8192];
    for (int acknowledged = 0; result == 0 && acknowledged < rules.count;) {
        ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        if (got < 0) {
            if (errno != EINTR) result = errno;
            continue;
        }
        int left = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type != NLMSG_ERROR) continue;
            const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
            if (error != 0) result = -error;
            ++acknowledged;
        }
    }
    ::close(fd);
    return result;
}

// What the namespaces' first process is handed: all of it prepared before clone, so that
// between clone and exec it only makes system calls.
struct NamespaceInit {
    int report_read;
    int report_write;
    int go_read;
    int go_write;
    bool kill_on_close;
    const char* base;
    /// For a shell with a network: what it must not reach through it.
    const NetworkRules* network_rules;
    const RootPlan& plan;
    int ruleset;
    const char* working_folder;
    const char* program;
    char* const* argv;
    InterruptRelay& relay;
};

// The namespaces' first process: it builds the shell's root, starts the shell and ends with
// it, which ends everything the shell left behind.
[[noreturn]] void run_namespace_init(const NamespaceInit& in) {
    // Out of the terminal's foreground group: its interrupts reach the launcher, which
    // passes each on once; here they would arrive a second time.
    (void)::setpgid(0, 0);
    const int out = in.report_write;
    ::close(in.go_write);
    ::close(in.report_read);
    if (in.kill_on_close && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        child_fails(out, kTieToLauncher);
    }
    // Waits for the launcher to map the ids; an end of file means it has gone.
    char go = 0;
    if (::read(in.go_read, &go, 1) != 1) ::_exit(127);
    ::close(in.go_read);

    if (in.network_rules != nullptr) {
        if (const int err = apply_network_rules(*in.network_rules)) {
            errno = err;
            child_fails(out, kNetworkRules);
        }
    }

    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        child_fails(out, kPrivateMounts);
    }
    if (::mount("tmpfs", in.base, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::chdir(in.base) != 0 || ::mkdir(kNewRoot + 1, 0755) != 0 ||
        ::mount("tmpfs", kNewRoot + 1, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::mkdir(kOldRoot + 1, 0755) != 0 || ::syscall(SYS_pivot_root, ".", kOldRoot + 1) != 0 ||
        ::chdir("/") != 0) {
        child_fails(out, kMakeRoot);
    }
    for (std::size_t i = 0; i < in.plan.steps.size(); ++i) {
        if (!place(in.plan.steps[i])) child_fails(out, kMount, static_cast<int>(i));
    }
    // The scratch root goes with the old one beneath it in one detach.
    if (::chdir(kNewRoot) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
        ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0 ||
        !set_mount_attributes("/", 0, MOUNT_ATTR_RDONLY) ||
        !set_mount_attributes("/dev", 0, MOUNT_ATTR_RDONLY)) {
        child_fails(out, kEnterRoot);
    }
    for (std::size_t i = 0; i < in.plan.rules.size(); ++i) {
        if (const int err = add_rule_in_root(in.ruleset, in.plan.rules[i].path.c_str(),
                                             in.plan.rules[i].rights)) {
            errno = err;
            child_fails(out, kRule, static_cast<int>(i));
        }
    }
    if (::chdir(in.working_folder) != 0) child_fails(out, kWorkingFolder);

    // The shell's process shares this one's memory until it execs, which spares copying
    // it: it only makes system calls, and this process waits meanwhile.
    const pid_t shell = ::vfork();
    if (shell < 0) child_fails(out, kStartShell);
    if (shell == 0) {
        // A session of its own: the caller's terminal is not the shell's to type into.
        if (::setsid() < 0) child_fails(out, kSession);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        in.relay.restore_mask();
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fails(out, kNoNewPrivs);
        if (::syscall(SYS_landlock_restrict_self, in.ruleset, 0) != 0) {
            child_fails(out, kRestrict);
        }
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &kTerminalFilterProgram) != 0) {
            child_fails(out, kTerminalFilter);
        }
        // Only the standard streams reach the shell, whatever the launcher inherited.
        if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
            child_fails(out, kCloseDescriptors);
        }
        // Started by root, the shell would be root of its namespaces with every capability in
        // them, free to take the network's rules away.
        for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
                child_fails(out, kDropCapabilities);
            }
        }
        __user_cap_header_struct cap_header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct no_capabilities[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capset, &cap_header, no_capabilities) != 0) {
            child_fails(out, kDropCapabilities);
        }
        ::execve(in.program, in.argv, environ);
        child_fails(out, kExec);
    }
    in.relay.relay_to(shell, true);
    // Nothing of the launcher's stays open here, so the launcher's report pipe ends when
    // the shell starts.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == shell) ::_exit(exit_code_of(status));
        if (ended < 0 && errno != EINTR) ::_exit(127);
    }
}

// The failure the namespaces' first process reported, in words.
std::unexpected<StartFailure> start_failure(const ChildReport& report, const RootPlan& plan) {
    const std::string text = errno_text(report.err);
    switch (report.step) {
        case kTieToLauncher:
            return confinement("tying the shell to the launcher: " + text);
        case kNetworkRules:
            return confinement("keeping this machine's addresses out of the shell's network: " +
                               text);
        case kPrivateMounts:
            return confinement("making the mounts private: " + text);
        case kMakeRoot:
            return confinement("making the shell's root: " + text);
        case kMount:
            return confinement(fmt::format("placing {} in the shell's root: {}",
                                           plan.steps.at(report.index).shown, text));
        case kEnterRoot:
            return confinement("entering the shell's root: " + text);
        case kRule:
            return confinement(fmt::format("the Landlock rule for {}: {}",
                                           plan.rules.at(report.index).path, text));
        case kSession:
            return confinement("starting a session for the shell: " + text);
        case kNoNewPrivs:
            return confinement("setting no_new_privs: " + text);
        case kRestrict:
            return confinement("applying the Landlock rules: " + text);
        case kTerminalFilter:
            return confinement("filtering the terminal's input requests: " + text);
        case kCloseDescriptors:
            return confinement("closing inherited descriptors: " + text);
        case kDropCapabilities:
            return confinement("dropping the shell's capabilities: " + text);
        default:
            // The working folder and the shell itself: the start failed, not the confinement.
            return std::unexpected(StartFailure{static_cast<SystemCode>(report.err), {}});
    }
}

}  // namespace

std::expected<void, StartFailure> LinuxSandbox::start_process(const StartRequest& request) {
    const auto abi = options_.landlock_abi();
    if (!abi) return confinement("Landlock is not available: " + errno_text(abi.error()));
    if (*abi < 1) return confinement(fmt::format("Landlock ABI {} is not usable", *abi));
    // The shell's own namespaces keep signals and abstract sockets in; files rest on Landlock
    // as well as on the mounts, and before version 3 it lets any file be truncated.
    if (*abi < 3) {
        return confinement(fmt::format(
            "Landlock ABI {} cannot refuse truncating files outside the grants; 3 or later is "
            "needed",
            *abi));
    }

    std::error_code path_error;
    const auto cwd = std::filesystem::canonical(request.current_directory, path_error);
    if (path_error) {
        return std::unexpected(StartFailure{static_cast<SystemCode>(path_error.value()), {}});
    }
    if (!std::filesystem::is_directory(cwd, path_error)) {
        return std::unexpected(StartFailure{static_cast<SystemCode>(ENOTDIR), {}});
    }

    // Everything the namespaces' processes need is prepared here, so that between clone and
    // exec they only make system calls.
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

    const RootPlan plan = plan_root(table_, sid_, attr);

    const std::string base = "/tmp";
    const std::string uid_map = fmt::format("{0} {0} 1\n", ::getuid());
    const std::string gid_map = fmt::format("{0} {0} 1\n", ::getgid());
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
    const std::string working_folder = cwd.string();
    const bool kill_on_close = kill_on_close_;
    std::optional<NetworkRules> network_rules;
    if (allow_network_) {
        auto rules = rules_against_this_machine();
        if (!rules) return confinement("listing this machine's addresses: " + rules.error());
        network_rules = std::move(*rules);
    }

    int report_pipe[2];
    int go_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(StartFailure{static_cast<SystemCode>(errno), {}});
    }
    Fd report_read(report_pipe[0]);
    Fd report_write(report_pipe[1]);
    if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(StartFailure{static_cast<SystemCode>(errno), {}});
    }
    Fd go_read(go_pipe[0]);
    Fd go_write(go_pipe[1]);

    // The first process of new user, mount, PID, network, IPC, UTS and cgroup namespaces: it
    // builds the shell's root, starts the shell and ends with it, which ends everything the
    // shell left behind.
    constexpr unsigned long kNamespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID |
                                          CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                                          CLONE_NEWCGROUP;
    relay_ = std::make_unique<InterruptRelay>();
    const long cloned = ::syscall(SYS_clone, kNamespaces | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (cloned < 0) {
        relay_.reset();
        return confinement("creating the shell's namespaces: " + errno_text(errno));
    }
    if (cloned == 0) {
        run_namespace_init({report_read.get(), report_write.get(), go_read.get(), go_write.get(),
                            kill_on_close, base.c_str(), network_rules ? &*network_rules : nullptr,
                            plan, ruleset.get(), working_folder.c_str(), program.c_str(),
                            argv.data(), *relay_});
    }

    const pid_t pid = static_cast<pid_t>(cloned);
    forward_target = pid;
    report_write = Fd();
    go_read = Fd();
    const auto abandon = [&](std::string text) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        stop_network();
        relay_.reset();
        return confinement(std::move(text));
    };
    const std::string proc = fmt::format("/proc/{}/", pid);
    if (!write_proc_file(proc + "setgroups", "deny") ||
        !write_proc_file(proc + "uid_map", uid_map) ||
        !write_proc_file(proc + "gid_map", gid_map)) {
        return abandon("mapping the user's ids: " + errno_text(errno));
    }
    if (allow_network_) {
        if (auto connected = connect_network(pid); !connected) return abandon(connected.error());
    }
    if (::write(go_write.get(), "g", 1) != 1) {
        return abandon("starting the shell's namespaces: " + errno_text(errno));
    }
    go_write = Fd();

    ChildReport report;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof report)) {
        // The pipe closed on exec: the shell runs. The terminal's interrupts reach the launcher
        // alone now, which passes them on; it stays to pass the shell's exit code on.
        child_ = pid;
        relay_->relay_to(pid, false);
        return {};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    stop_network();
    relay_.reset();
    return start_failure(report, plan);
}

std::expected<void, std::string> LinuxSandbox::connect_network(pid_t namespace_process) {
    // User-mode networking: the namespace gets an interface like the machine's, whose
    // connections pasta makes again as its own. Nothing is forwarded into the namespace, nor
    // from its loopback to the machine's, and the gateway's address is not the machine.
    constexpr const char* kPasta = "/usr/bin/pasta";
    constexpr const char* kTun = "/dev/net/tun";
    if (::access(kPasta, X_OK) != 0) {
        return std::unexpected(fmt::format("the network needs {}: {}", kPasta, errno_text(errno)));
    }
    if (::access(kTun, R_OK | W_OK) != 0) {
        return std::unexpected(fmt::format("the network needs {}: {}", kTun, errno_text(errno)));
    }
    // pasta opens the namespaces through descriptors of its own, as it gives up the
    // capabilities that would let it open another process's. It joins the shell's user
    // namespace first: only there may a caller who is not root configure the network one.
    Fd ns(::open(fmt::format("/proc/{}/ns/net", namespace_process).c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0) {
        return std::unexpected("opening the shell's network namespace: " + errno_text(errno));
    }
    Fd user_ns(
        ::open(fmt::format("/proc/{}/ns/user", namespace_process).c_str(), O_RDONLY | O_CLOEXEC));
    if (user_ns.get() < 0) {
        return std::unexpected("opening the shell's user namespace: " + errno_text(errno));
    }
    // pasta sets up whichever namespace it is given; never the machine's own.
    struct stat theirs {};
    struct stat ours {};
    if (::fstat(ns.get(), &theirs) != 0 || ::stat("/proc/self/ns/net", &ours) != 0 ||
        (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino)) {
        return std::unexpected("the shell's network namespace is the launcher's own");
    }
    // pasta stays in the foreground, tied to the launcher, and says it is ready by writing its
    // process id to what it takes for a file: a pipe.
    int ready_pipe[2];
    if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
        return std::unexpected("starting pasta: " + errno_text(errno));
    }
    Fd ready_read(ready_pipe[0]);
    Fd ready_write(ready_pipe[1]);
    std::vector<std::string> args_text{"pasta",
                                       "--foreground",
                                       "--quiet",
                                       "--runas",
                                       fmt::format("{}:{}", ::getuid(), ::getgid()),
                                       "--pid",
                                       "/proc/self/fd/4",
                                       "--config-net",
                                       "--ns-ifname",
                                       "tap0",
                                       "--no-map-gw",
                                       "--tcp-ports",
                                       "none",
                                       "--udp-ports",
                                       "none",
                                       "--tcp-ns",
                                       "none",
                                       "--udp-ns",
                                       "none",
                                       "--userns",
                                       "/proc/self/fd/5",
                                       "--netns",
                                       "/proc/self/fd/3"};
    std::vector<char*> args;
    for (std::string& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t launcher = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("starting pasta: " + errno_text(errno));
    if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launcher) ::_exit(126);
        // Out of the way of 0 to 5 first, whichever numbers they had.
        const int ns_fd = ::fcntl(ns.get(), F_DUPFD_CLOEXEC, 10);
        const int ready_fd = ::fcntl(ready_write.get(), F_DUPFD_CLOEXEC, 10);
        const int user_ns_fd = ::fcntl(user_ns.get(), F_DUPFD_CLOEXEC, 10);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (ns_fd < 0 || ready_fd < 0 || user_ns_fd < 0 || null < 0) ::_exit(126);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (::dup2(ns_fd, 3) != 3 || ::dup2(ready_fd, 4) != 4 || ::dup2(user_ns_fd, 5) != 5) {
            ::_exit(126);
        }
        ::syscall(SYS_close_range, 6U, ~0U, 0U);
        relay_->restore_mask();
        // A session of its own: the terminal's Ctrl+C is the shell's, and would otherwise end
        // the shell's network with it.
        (void)::setsid();
        // pasta fails to start when it inherits an ignored SIGPIPE.
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(kPasta, args.data());
        ::_exit(127);
    }
    pasta_ = pid;
    ready_write = Fd();
    char ready = 0;
    ssize_t got;
    do {
        got = ::read(ready_read.get(), &ready, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pasta_ = -1;
        return std::unexpected(fmt::format(
            "pasta could not connect the shell's network (exit code {})", exit_code_of(status)));
    }
    return {};
}

void LinuxSandbox::stop_network() {
    if (pasta_ <= 0) return;
    ::kill(pasta_, SIGKILL);
    while (::waitpid(pasta_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pasta_ = -1;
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
    stop_network();
    relay_.reset();
}

std::expected<std::uint32_t, SystemCode> LinuxSandbox::exit_code() {
    if (child_ > 0) return std::unexpected(static_cast<SystemCode>(EBUSY));
    if (wait_error_ != 0) return std::unexpected(static_cast<SystemCode>(wait_error_));
    if (WIFEXITED(status_)) return static_cast<std::uint32_t>(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return static_cast<std::uint32_t>(128 + WTERMSIG(status_));
    return std::unexpected(static_cast<SystemCode>(ECHILD));
}

}  // namespace tovrel::sandbox
