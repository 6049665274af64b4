#include "platform/linux/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tovrel::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "tovrel_framework::single_instance";
// A peer that stalls mid-message must not hold the listener for long.
constexpr int kPeerTimeoutMs = 2000;

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, ::strerror(errno));
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::optional<uid_t> peer_uid_of(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

void set_timeouts(int fd) {
    struct timeval tv {
        kPeerTimeoutMs / 1000, (kPeerTimeoutMs % 1000) * 1000
    };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string encode_launch(const LaunchRequest& launch) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& arg : launch.args) {
        put_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
    out += launch.cwd;
    return out;
}

std::expected<LaunchRequest, std::string> decode_launch(const ReadExact& read) {
    auto read_u32 = [&]() -> std::optional<std::uint32_t> {
        std::array<unsigned char, 4> b{};
        if (!read(reinterpret_cast<char*>(b.data()), b.size())) return std::nullopt;
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    };
    std::size_t budget = kMaxLaunchBytes;
    auto read_text = [&]() -> std::optional<std::string> {
        auto len = read_u32();
        if (!len || *len > budget) return std::nullopt;
        budget -= *len;
        std::string text(*len, '\0');
        if (!read(text.data(), text.size())) return std::nullopt;
        return text;
    };
    auto count = read_u32();
    if (!count) return std::unexpected("the message ended early");
    if (*count > kMaxLaunchArgs) return std::unexpected("too many arguments");
    LaunchRequest launch;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = read_text();
        if (!arg) return std::unexpected("an argument is cut short or too long");
        launch.args.push_back(std::move(*arg));
    }
    auto cwd = read_text();
    if (!cwd) return std::unexpected("the working folder is cut short or too long");
    launch.cwd = std::move(*cwd);
    return launch;
}

namespace {

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) {
        return std::unexpected(fmt::format("socket path too long: {}", text));
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

enum class ConnectOutcome { Handed, NoListener };

// Hands `own` to a listener at `path`, if one is there.
std::expected<ConnectOutcome, std::string> hand_over(const sockaddr_un& addr, uid_t peer_uid,
                                                     const LaunchRequest& own) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return ConnectOutcome::NoListener;
        return std::unexpected(errno_text("connect"));
    }
    auto uid = peer_uid_of(fd.get());
    if (!uid || *uid != peer_uid) {
        return std::unexpected("the single-instance socket belongs to another user");
    }
    set_timeouts(fd.get());
    if (!write_all(fd.get(), encode_launch(own))) return std::unexpected(errno_text("send"));
    char ack = 0;
    if (!read_exact(fd.get(), &ack, 1)) {
        return std::unexpected("the running instance did not take the launch");
    }
    return ConnectOutcome::Handed;
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_runtime_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const uid_t uid = ::getuid();
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("tovrel-{}", uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(errno_text(fmt::format("mkdir {}", dir.string())));
    }
    // Someone else may have made the folder first: it must be ours, private and no symlink.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("lstat"));
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        return std::unexpected(
            fmt::format("{} is not a private folder of this user", dir.string()));
    }
    return dir;
}

LaunchRequest own_launch() {
    LaunchRequest launch;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\0', start);
        launch.args.push_back(raw.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::error_code ec;
    launch.cwd = std::filesystem::current_path(ec).string();
    return launch;
}

LinuxSingleInstance::LinuxSingleInstance(SingleInstanceOptions options)
    : options_(std::move(options)), peer_uid_(options_.peer_uid.value_or(::getuid())) {}

LinuxSingleInstance::~LinuxSingleInstance() {
    if (listen_fd_ < 0) return;
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
}

std::expected<InstanceRole, std::string> LinuxSingleInstance::claim(
    const std::string& name, std::function<void(LaunchRequest)> on_launch) {
    if (listen_fd_ >= 0) return std::unexpected("already claimed");
    std::filesystem::path dir;
    if (options_.runtime_dir) {
        dir = *options_.runtime_dir;
    } else {
        auto found = private_runtime_dir();
        if (!found) return std::unexpected(found.error());
        dir = std::move(*found);
    }
    const std::filesystem::path path = dir / (name + ".sock");
    auto addr = address_of(path);
    if (!addr) return std::unexpected(addr.error());
    const LaunchRequest own = options_.own ? *options_.own : own_launch();

    // Two tries: a process that started at the same moment may bind between our connect and
    // our bind, and then it is the one to hand the launch to.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto handed = hand_over(*addr, peer_uid_, own);
        if (!handed) return std::unexpected(handed.error());
        if (*handed == ConnectOutcome::Handed) return InstanceRole::Secondary;

        // Nobody listens: a socket file left by a process that died is removed first.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
                return std::unexpected(
                    fmt::format("{} is in the way and is not our socket", path.string()));
            }
            ::unlink(path.c_str());
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return std::unexpected(errno_text("socket"));
        const mode_t old_mask = ::umask(077);
        const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
        const int bind_errno = errno;
        ::umask(old_mask);
        if (bound != 0) {
            if (bind_errno == EADDRINUSE) continue;
            errno = bind_errno;
            return std::unexpected(errno_text("bind"));
        }
        if (::listen(fd.get(), 16) != 0) return std::unexpected(errno_text("listen"));
        listen_fd_ = fd.release();
        socket_path_ = path;
        listener_ = std::thread(
            [this, cb = std::move(on_launch)]() mutable { listen_loop(std::move(cb)); });
        return InstanceRole::Primary;
    }
    return std::unexpected("another instance is starting at the same moment");
}

void LinuxSingleInstance::listen_loop(std::function<void(LaunchRequest)> on_launch) {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (!stopping_) {
                LOG_ERROR(kTarget, "Single-instance listener stopped",
                          log::display("error", std::string(::strerror(errno))));
            }
            return;
        }
        Fd peer(fd);
        serve(peer.get(), on_launch);
    }
}

void LinuxSingleInstance::serve(int fd, const std::function<void(LaunchRequest)>& on_launch) {
    auto uid = peer_uid_of(fd);
    if (!uid || *uid != peer_uid_) {
        LOG_WARN(kTarget, "Refused a launch request from another user",
                 log::debug("peer_uid", uid));
        return;
    }
    set_timeouts(fd);
    auto launch =
        decode_launch([fd](char* out, std::size_t size) { return read_exact(fd, out, size); });
    if (!launch) {
        LOG_WARN(kTarget, "Refused a malformed launch request",
                 log::display("error", launch.error()));
        return;
    }
    on_launch(std::move(*launch));
    (void)write_all(fd, std::string_view("\x01", 1));
}

}  // namespace tovrel::platform::linux_os
