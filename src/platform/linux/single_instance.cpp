/*
 * Makes the first process of a user the listener on a Unix socket and lets later ones hand it
 * their command line and working folder. A claim first tries to connect: if somebody answers, the
 * launch is encoded, sent and acknowledged by one byte; if nobody does, the process binds the
 * socket itself and starts a few server threads. Those threads share the listening descriptor, the
 * stop pipe and the callback, and run until the destructor closes the pipe's write end. All
 * sockets are non-blocking, so each wait goes through poll with a deadline.
 */
#include "platform/linux/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

#include "base/fs.hpp"
#include "base/log.hpp"

namespace tovrel::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "tovrel_framework::single_instance";

using Clock = std::chrono::steady_clock;

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, ::strerror(errno));
}

using Fd = fs::UniqueFd;

// The kernel records these credentials when the connection is made, so the peer cannot choose
// them. No value means they could not be read, and both callers treat that like a wrong user.
std::optional<uid_t> peer_uid_of(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

enum class Ready { Yes, TimedOut, Stopped, Failed };

// Waits until `fd` is ready for `events`, the deadline passes or `stop_fd` (if any) becomes
// readable.
Ready wait_ready(int fd, short events, Clock::time_point deadline, int stop_fd = -1) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than one whole millisecond left already counts as
        // timed out.
        if (left.count() <= 0) return Ready::TimedOut;
        std::array<pollfd, 2> fds{{{fd, events, 0}, {stop_fd, POLLIN, 0}}};
        // The extra millisecond makes up for the dropped fraction: with 3.7 ms left the count is 3
        // and poll waits 4, so the next pass finds the time over instead of spinning.
        const int n = ::poll(fds.data(), stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Ready::Failed;
        }
        if (n == 0) continue;  // the loop head decides whether time is up
        // Stop is looked at first, so shutdown wins over waiting traffic. Any event counts,
        // because closing the pipe's write end reports POLLHUP and not POLLIN.
        if (stop_fd >= 0 && fds[1].revents != 0) return Ready::Stopped;
        // Errors and hang-ups also end the wait as Yes; the caller's next send, recv or accept
        // then reports what happened.
        if (fds[0].revents != 0) return Ready::Yes;
    }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would end the
        // process. A short send is normal, and the loop goes on with the rest.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ready(fd, POLLOUT, deadline) != Ready::Yes) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads exactly `size` bytes before `deadline`; a peer that trickles its bytes gets no more
// time than one that sends them at once.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline, int stop_fd = -1) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // The loop asks for at least one byte, so 0 can only mean that the peer closed its end. A
        // request for zero bytes never gets here and succeeds at once, as an empty argument needs.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait_ready(fd, POLLIN, deadline, stop_fd) != Ready::Yes) return false;
    }
    return true;
}

// Shifting writes the low byte first whatever the machine's byte order: 300 becomes 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// The arguments "a" and "bc" with the folder "/" take 4 + 5 + 6 + 5 = 20 bytes. The casts to 32
// bits lose nothing as long as launch_too_large has passed the launch first, which hand_over sees
// to.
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

std::optional<std::string> launch_too_large(const LaunchRequest& launch) {
    if (launch.args.size() > kMaxLaunchArgs) {
        return fmt::format(
            "the launch has {} arguments, more than the {} a running instance accepts",
            launch.args.size(), kMaxLaunchArgs);
    }
    // Only text is counted, not the length fields, exactly as decode_launch does with its budget.
    // The two must stay in step, or a sender could pass this check and still be refused.
    std::size_t bytes = launch.cwd.size();
    for (const auto& arg : launch.args) bytes += arg.size();
    if (bytes > kMaxLaunchBytes) {
        return fmt::format(
            "the launch's arguments and working folder take {} bytes, more than the {} a "
            "running instance accepts",
            bytes, kMaxLaunchBytes);
    }
    return std::nullopt;
}

std::expected<LaunchRequest, std::string> decode_launch(const ReadExact& read) {
    auto read_u32 = [&]() -> std::optional<std::uint32_t> {
        std::array<unsigned char, 4> b{};
        if (!read(reinterpret_cast<char*>(b.data()), b.size())) return std::nullopt;
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    };
    // One budget covers all arguments and the folder together, not each text on its own.
    std::size_t budget = kMaxLaunchBytes;
    auto read_text = [&]() -> std::optional<std::string> {
        auto len = read_u32();
        // The announced length is checked before memory is reserved for it, which also keeps the
        // subtraction below from wrapping. After 1,000,000 bytes of text 48,576 remain, so a text
        // announced with 50,000 is refused.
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

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminator must fit too: with the 108 bytes Linux gives sun_path, 107 characters pass
    // and 108 are refused. socket_path_for also uses this function purely as its length test.
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

enum class ConnectOutcome { Handed, NoListener };

// The flag set here tells the caller that an instance is running, so it must not be used for
// failures before a listener of our user has answered.
ClaimError not_taken(std::string why) {
    return ClaimError{"a running instance did not take this launch: " + std::move(why), true};
}

// Hands `own` to a listener at `addr`, if one is there. Once a listener of ours answered the
// connect, every failure says that an instance is running.
std::expected<ConnectOutcome, ClaimError> hand_over(const sockaddr_un& addr, uid_t peer_uid,
                                                    const LaunchRequest& own) {
    // One deadline spans the connect, the sending and the wait for the answer, so slow steps
    // cannot add up.
    const auto deadline = Clock::now() + kHandOverDeadline;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(ClaimError{errno_text("socket")});
    // A listener whose backlog is full refuses at once with EAGAIN rather than queueing us:
    // it is alive, so we try again until the deadline.
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        // Either there is no socket file, or there is one with no listener behind it. Both leave
        // the name free for claim to take.
        if (errno == ENOENT || errno == ECONNREFUSED) return ConnectOutcome::NoListener;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(ClaimError{errno_text("connect")});
        if (Clock::now() >= deadline) {
            return std::unexpected(not_taken(
                fmt::format("it accepted no connection within {} ms", kHandOverDeadline.count())));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto uid = peer_uid_of(fd.get());
    // The check comes before anything is sent, so another user's listener never sees the
    // arguments.
    if (!uid || *uid != peer_uid) {
        return std::unexpected(ClaimError{"the single-instance socket belongs to another user"});
    }
    // The size matters only once somebody listens: a launch too large to send can still become the
    // first instance.
    if (auto too_large = launch_too_large(own)) return std::unexpected(not_taken(*too_large));
    // The listener either ran out of our time or closed the connection (it refused us).
    const auto lost = [&](std::string_view waiting_for) {
        return std::unexpected(not_taken(
            Clock::now() >= deadline
                ? fmt::format("it {} within {} ms", waiting_for, kHandOverDeadline.count())
                : std::string("it closed the connection without an answer")));
    };
    if (!write_all(fd.get(), encode_launch(own), deadline)) return lost("did not read the launch");
    char ack = 0;
    // The value of the answer is not looked at; its arrival is the acknowledgement.
    if (!read_exact(fd.get(), &ack, 1, deadline)) return lost("gave no answer");
    return ConnectOutcome::Handed;
}

// FNV-1a in 64 bits. The result becomes part of a file name that separate processes must compute
// alike, so it has to depend on the bytes alone and stay the same from run to run.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // Without the cast a byte above 0x7f would be sign-extended where char is signed and
        // change the upper bits as well.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_runtime_dir() {
    // An unset, empty or relative value falls through to the temporary folder.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    return private_temp_dir();
}

std::expected<std::filesystem::path, std::string> private_temp_dir() {
    const uid_t uid = ::getuid();
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("tovrel-{}", uid);
    // An existing folder is no error yet; the checks below decide whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(errno_text(fmt::format("mkdir {}", dir.string())));
    }
    // Someone else may have made the folder first: it must be ours, private and no symlink.
    struct stat st {};
    // lstat looks at the link itself, so a symlink fails the folder test even when its target
    // would pass.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("lstat"));
    // No bit for group or others may be set: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
    // fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        return std::unexpected(
            fmt::format("{} is not a private folder of this user", dir.string()));
    }
    return dir;
}

std::expected<std::filesystem::path, std::string> socket_path_for(
    const std::filesystem::path& runtime_dir, const std::string& name) {
    std::filesystem::path path = runtime_dir / (name + ".sock");
    if (address_of(path)) return path;
    auto short_dir = private_temp_dir();
    if (!short_dir) return std::unexpected(short_dir.error());
    // The hash stands in for the long folder in 16 hex digits, so two runtime folders under one
    // user get separate sockets.
    path = *short_dir / fmt::format("{}-{:016x}.sock", name, fnv1a(runtime_dir.string()));
    if (address_of(path)) return path;
    return std::unexpected(fmt::format("socket path too long: {}", path.string()));
}

LaunchRequest own_launch() {
    LaunchRequest launch;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    while (start < raw.size()) {
        // Each argument ends in a zero byte: "a\0--b\0" yields "a" and "--b", and two zero bytes
        // in a row yield an empty argument, which is kept.
        const std::size_t end = raw.find('\0', start);
        launch.args.push_back(raw.substr(start, end - start));
        // A last argument without a terminator has been taken to the end by substr. Going on would
        // wrap npos + 1 to 0 and start over.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::error_code ec;
    launch.cwd = std::filesystem::current_path(ec).string();
    return launch;
}

// The user id is read from the member, not from the moved-from parameter, so options_ must stay
// declared before peer_uid_.
LinuxSingleInstance::LinuxSingleInstance(SingleInstanceOptions options)
    : options_(std::move(options)), peer_uid_(options_.peer_uid.value_or(::getuid())) {}

LinuxSingleInstance::~LinuxSingleInstance() {
    // listen_fd_ is set only by a successful claim, so below zero there are no threads, no open
    // pipe and no socket file of ours.
    if (listen_fd_ < 0) return;
    stopping_ = true;
    // Closing the write end makes the read end readable for every server at once.
    ::close(stop_pipe_[1]);
    // The descriptors stay open until every server has ended, as their numbers could otherwise be
    // reused under a waiting poll. This also waits for a running on_launch, so the object must not
    // be destroyed from inside that callback.
    for (auto& server : servers_) server.join();
    ::close(stop_pipe_[0]);
    ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
}

std::expected<InstanceRole, ClaimError> LinuxSingleInstance::claim(
    const std::string& name, std::function<void(LaunchRequest)> on_launch) {
    if (listen_fd_ >= 0) return std::unexpected(ClaimError{"already claimed"});
    std::filesystem::path dir;
    if (options_.runtime_dir) {
        dir = *options_.runtime_dir;
    } else {
        auto found = private_runtime_dir();
        if (!found) return std::unexpected(ClaimError{found.error()});
        dir = std::move(*found);
    }
    auto path = socket_path_for(dir, name);
    if (!path) return std::unexpected(ClaimError{path.error()});
    // The dereference holds because socket_path_for returns only paths that address_of has
    // accepted.
    const sockaddr_un addr = *address_of(*path);
    const LaunchRequest own = options_.own ? *options_.own : own_launch();

    // Two tries: a process that started at the same moment may bind between our connect and
    // our bind, and then it is the one to hand the launch to.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto handed = hand_over(addr, peer_uid_, own);
        if (!handed) return std::unexpected(handed.error());
        if (*handed == ConnectOutcome::Handed) return InstanceRole::Secondary;

        // Nobody listens: a socket file left by a process that died is removed first.
        struct stat st {};
        if (::lstat(path->c_str(), &st) == 0) {
            // Anything but a socket of our own user is left alone and fails the claim.
            if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
                return std::unexpected(ClaimError{
                    fmt::format("{} is in the way and is not our socket", path->string())});
            }
            ::unlink(path->c_str());
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return std::unexpected(ClaimError{errno_text("socket")});
        // bind creates the socket file with the mode the mask allows, so only the user may
        // connect. The mask belongs to the whole process and is put back at once, with bind's
        // errno saved first.
        const mode_t old_mask = ::umask(077);
        const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int bind_errno = errno;
        ::umask(old_mask);
        if (bound != 0) {
            // Somebody bound the path after the check above. The second try may hand over to it;
            // if that try ends here too, the loop runs out and the claim fails.
            if (bind_errno == EADDRINUSE) continue;
            errno = bind_errno;
            return std::unexpected(ClaimError{errno_text("bind")});
        }
        if (::listen(fd.get(), 16) != 0) return std::unexpected(ClaimError{errno_text("listen")});
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
            return std::unexpected(ClaimError{errno_text("pipe")});
        }
        // From here the destructor owns the clean-up. The members are set before the first thread
        // starts, because the servers read them without a lock.
        listen_fd_ = fd.release();
        socket_path_ = *path;
        // All servers call the same function object, each on its own thread, so on_launch must
        // bear concurrent calls and does not run on the claiming thread.
        auto shared = std::make_shared<std::function<void(LaunchRequest)>>(std::move(on_launch));
        for (std::size_t i = 0; i < kConcurrentPeers; ++i) {
            servers_.emplace_back([this, shared] { serve_loop(*shared); });
        }
        return InstanceRole::Primary;
    }
    return std::unexpected(ClaimError{"another instance is starting at the same moment"});
}

// Each server takes the next waiting peer; peers beyond the servers wait in the backlog.
void LinuxSingleInstance::serve_loop(const std::function<void(LaunchRequest)>& on_launch) {
    while (!stopping_) {
        // The long deadline only satisfies wait_ready; when it passes, the loop waits again.
        const auto ready =
            wait_ready(listen_fd_, POLLIN, Clock::now() + std::chrono::hours(24), stop_pipe_[0]);
        if (ready == Ready::Stopped) return;
        if (ready != Ready::Yes) continue;
        // One peer can wake several servers. The listener is non-blocking, so those that come too
        // late get EAGAIN instead of hanging in accept where the stop pipe cannot reach them.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Another server took it, or the peer gave up before it was taken.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNABORTED) {
                continue;
            }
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
    const auto deadline = Clock::now() + kPeerDeadline;
    bool stopped = false;
    auto launch = decode_launch([&](char* out, std::size_t size) {
        if (read_exact(fd, out, size, deadline, stop_pipe_[0])) return true;
        // Noted here so that a read cut off by shutdown is not logged as a malformed request.
        stopped = stopping_.load();
        return false;
    });
    if (stopped) return;
    if (!launch) {
        LOG_WARN(kTarget, "Refused a malformed launch request",
                 log::display("error", Clock::now() >= deadline
                                           ? fmt::format("not received whole within {} ms",
                                                         kPeerDeadline.count())
                                           : launch.error()));
        return;
    }
    // A sender that gave up waiting has told its user that nothing happened: acting on its
    // launch now would surprise them.
    char probe = 0;
    // Zero means the sender has closed. A sender still waiting gives -1 with EAGAIN, and MSG_PEEK
    // leaves a stray byte in place.
    if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        LOG_WARN(kTarget, "Dropped a launch request whose sender stopped waiting");
        return;
    }
    // The answer goes out only after the callback returns, so its running time counts against the
    // sender's hand-over deadline. The answer gets a fresh deadline, since the first may be used
    // up by then.
    on_launch(std::move(*launch));
    (void)write_all(fd, std::string_view("\x01", 1), Clock::now() + kPeerDeadline);
}

}  // namespace tovrel::platform::linux_os
