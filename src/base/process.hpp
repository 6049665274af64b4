#pragma once
// Child processes: spawn with pipes, wait with a time-out, kill.
//
// Every descriptor this module opens is close-on-exec, so a pipe end of one child never leaks
// into the next. Waiting and killing go through a process file descriptor, so a child that was
// already reaped (and whose id the kernel may have handed to another process) is never
// signalled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tovrel::process {

/// Windows process-creation flags. They are carried in the request so that callers state what
/// they ask for; this platform has no console windows and no UTF-16 environments, so the
/// spawn ignores them.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
inline constexpr std::uint32_t CREATE_UNICODE_ENVIRONMENT = 0x00000400;

enum class Stdio : std::uint8_t {
    Inherit,  // the parent's own stream
    Pipe,     // a pipe whose other end the parent takes from the `Child`
    Null,     // the null device
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct SpawnRequest {
    /// Run as given: never looked up in `PATH`.
    std::filesystem::path program;
    /// The arguments after the program name (the child's argv[0] is the program path).
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    /// The child's whole environment, in order; nullopt gives it the parent's.
    std::optional<EnvPairs> env;
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    std::uint32_t creation_flags = 0;
    /// The child leads a process group of its own, which a small guard process joins (see
    /// `Child`), so that what the child starts ends with it.
    bool own_process_group = false;
    /// The program that guards that group: started into it with the argument "group" and the
    /// read end of the guard's pipe as file 3, it waits for that pipe to end and then kills the
    /// group. Empty: a copy of this program guards it.
    std::filesystem::path group_guard;
    /// The child leads a session of its own, with no controlling terminal: it is not ended
    /// with this program's terminal or group and may outlive the program.
    bool new_session = false;
};

/// How a child ended: an exit code or a signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// "exit code: 2", "exit code: 0xc0000005" (bit 31 set) or "signal: 9".
std::string describe(const ExitStatus& status);

/// Whether two environment variable names name one variable; `ignore_case` compares ASCII
/// letters without regard to case, as Windows does.
bool same_env_name(std::string_view a, std::string_view b, bool ignore_case);
/// Sets or replaces `name` in `env`. A replaced variable keeps its place (and takes the new
/// spelling of the name); a new one goes last.
void set_env_var(EnvPairs& env, std::string_view name, std::string value, bool ignore_case);
void remove_env_var(EnvPairs& env, std::string_view name, bool ignore_case);

/// The parent's own environment, in the order the process holds it.
EnvPairs current_environment();

/// A write to a pipe whose reader is gone must come back as EPIPE instead of ending the
/// program. The composition root calls this once at start-up; `spawn` makes sure of it too.
void ignore_sigpipe();

/// The id of this process.
std::uint32_t current_process_id();

/// The read end of a pipe from a child.
class PipeReader {
  public:
    explicit PipeReader(int fd) : fd_(fd) {}
    PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { close(); }

    /// Blocks until some bytes arrive; 0 means the writer closed its end.
    std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer);
    /// Reads until the writer closes its end.
    std::expected<std::string, std::error_code> read_to_end();
    void close();
    int native_handle() const { return fd_; }

  private:
    int fd_;
};

/// The write end of a pipe to a child.
class PipeWriter {
  public:
    explicit PipeWriter(int fd) : fd_(fd) {}
    PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PipeWriter& operator=(PipeWriter&& other) noexcept;
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter() { close(); }

    /// Writes every byte, waiting for room when the pipe is full; EPIPE once the child has
    /// closed its end.
    std::expected<void, std::error_code> write_all(std::string_view bytes);
    /// From here on a write takes only what the pipe has room for now: `write_some` never
    /// waits. Only this end changes; the child's end keeps blocking.
    std::expected<void, std::error_code> set_nonblocking();
    /// How many leading bytes of `bytes` the pipe took; 0 when it is full (non-blocking mode).
    std::expected<std::size_t, std::error_code> write_some(std::string_view bytes);
    void close();
    int native_handle() const { return fd_; }

  private:
    int fd_;
};

/// A running or ended child. Releasing the handle neither kills nor waits for the child.
/// `wait`, `wait_for`, `try_wait` and `kill` may be called from different threads.
///
/// A child spawned with `own_process_group` takes its group with it: `kill` signals the whole
/// group, and once the child has ended, what is left of its group is killed before the child
/// is reaped. The group's guard (`group_guard`, else a copy of this program) only waits on a
/// pipe whose other end this program holds: the kernel closes that end however the program ends
/// (SIGKILL included), and the guard then kills the group, itself with it. While the guard lives
/// the group's id stays taken, so signalling the group never reaches a stranger. Releasing the last
/// handle of such a child before it was reaped also ends its group.
class Child {
  public:
    /// Errors are the system's: a program that does not exist gives
    /// std::errc::no_such_file_or_directory (see `is_not_found`).
    static std::expected<Child, std::error_code> spawn(const SpawnRequest& request);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    /// The process id, for logs only: never signal or wait by it.
    int id() const;

    std::optional<PipeWriter> take_stdin();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    /// The exit status when the child has ended (and reaps it), else nullopt.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    /// Waits at most `limit`; nullopt when the child is still running after it.
    std::expected<std::optional<ExitStatus>, std::error_code> wait_for(
        std::chrono::milliseconds limit);
    std::expected<ExitStatus, std::error_code> wait();
    /// Sends SIGKILL. A child that has already ended counts as killed.
    std::expected<void, std::error_code> kill();
    /// A second handle to the same child, so that a holder of one handle can be waited on or
    /// bypassed: another thread may wait for or kill the child through it. The exit status is
    /// shared; the pipes go to whichever handle takes them.
    Child share() const { return Child(state_); }

  private:
    struct State;
    explicit Child(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

/// True for the errors that mean "the program or a folder on its path does not exist".
bool is_not_found(std::error_code ec);

}  // namespace tovrel::process
