#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::sidecar {

namespace {

enum class LineEnd { Line, TooLong, End };

// Cuts a pipe's bytes into lines ending at LF (one CR before the LF goes too); text after the
// last LF is a last line. A line that grows past `kMaxLineBytes` is dropped as it arrives and
// reported once its LF comes, so memory stays bounded whatever the child writes. A read error
// ends the stream like a closed pipe.
class LineReader {
  public:
    explicit LineReader(process::PipeReader& pipe) : pipe_(pipe) {}

    LineEnd next(std::string& line) {
        line.clear();
        bool too_long = false;
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                auto got = pipe_.read_some(buffer_);
                if (!got || *got == 0) {
                    pos_ = len_ = 0;
                    if (!any) return LineEnd::End;
                    return too_long ? LineEnd::TooLong : finish(line);
                }
                pos_ = 0;
                len_ = *got;
            }
            any = true;
            const char* start = buffer_.data() + pos_;
            const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            const std::size_t take = lf ? static_cast<std::size_t>(lf - start) : len_ - pos_;
            if (!too_long) {
                if (line.size() + take > kMaxLineBytes) {
                    too_long = true;
                    std::string().swap(line);
                } else {
                    line.append(start, take);
                }
            }
            pos_ += take;
            if (lf) {
                ++pos_;
                return too_long ? LineEnd::TooLong : finish(line);
            }
        }
    }

  private:
    static LineEnd finish(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineEnd::Line;
    }

    process::PipeReader& pipe_;
    std::array<char, 8192> buffer_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// Hands every line within the limit to `take` until the stream ends or `take` says stop (by
// returning false); an over-long line is reported and skipped. True when the stream ended.
template <class Take>
bool for_each_line(process::PipeReader& pipe, std::string_view stream, Take take) {
    LineReader reader(pipe);
    std::string line;
    for (;;) {
        switch (reader.next(line)) {
            case LineEnd::End:
                return true;
            case LineEnd::TooLong:
                LOG_WARN(kLogTarget, "Sidecar line too long; skipped up to its end",
                         log::display("stream", stream),
                         log::display("limit_bytes", kMaxLineBytes));
                break;
            case LineEnd::Line:
                if (!take(line)) return false;
                break;
        }
    }
}

}  // namespace

void read_sidecar_stdout(process::PipeReader pipe, EventSender events) {
    // The lines are cut here, once; what a line means, and why one is refused, is the ipc
    // module's.
    const bool ended = for_each_line(pipe, "stdout", [&](const std::string& line) {
        auto event = ipc::read_ipc_line(line);
        // No receiver: the run's event loop is gone and nobody wants the rest.
        return !event || events.send(std::move(*event));
    });
    if (ended) LOG_DEBUG(kLogTarget, "Sidecar stdout reader finished");
}

void read_sidecar_stderr(process::PipeReader pipe) {
    for_each_line(pipe, "stderr", [](const std::string& line) {
        if (text::is_valid_utf8(line)) {
            LOG_DEBUG(kStderrTarget, line);
        } else {
            LOG_DEBUG(kStderrTarget, text::to_valid_utf8(line));
        }
        return true;
    });
    LOG_DEBUG(kLogTarget, "Sidecar stderr reader finished");
}

struct detail::CommandPipe {
    explicit CommandPipe(process::PipeWriter writer) : pipe(std::move(writer)) {}

    std::mutex mutex;
    std::condition_variable work;  // the writer waits for lines or the sender's end
    std::condition_variable room;  // senders wait for a free slot
    std::deque<std::string> lines;
    bool writer_busy = false;  // the writer holds a line outside the lock
    bool sender_gone = false;
    bool broken = false;  // the writer has ended: every send fails
    process::PipeWriter pipe;

    // Ends the path after a failed write. Caller holds `mutex` and nobody else writes.
    void fail_locked(std::error_code error) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Failed to write to sidecar stdin: {}", fs::error_text(error)));
        end_locked();
    }
    void end_locked() {
        broken = true;
        lines.clear();
        pipe.close();
        room.notify_all();
    }
};

namespace {

void write_waiting_lines(const std::shared_ptr<detail::CommandPipe>& shared) {
    auto& p = *shared;
    std::unique_lock lock(p.mutex);
    for (;;) {
        p.work.wait(lock, [&] { return p.broken || p.sender_gone || !p.lines.empty(); });
        if (p.broken) return;
        if (p.lines.empty()) break;
        std::string line = std::move(p.lines.front());
        p.lines.pop_front();
        p.writer_busy = true;
        p.room.notify_all();
        lock.unlock();
        auto written = p.pipe.write_all(line);
        lock.lock();
        p.writer_busy = false;
        if (!written) {
            p.fail_locked(written.error());
            return;
        }
    }
    // Logged before the pipe closes, so that the line comes before anything the sidecar does
    // on the end of its input.
    LOG_DEBUG(kLogTarget, "Sidecar stdin writer finished");
    p.end_locked();
}

}  // namespace

StdinPath connect_sidecar_stdin(process::PipeWriter pipe) {
    // Non-blocking, so that a sender writing on its own thread never waits on a sidecar that
    // has stopped reading; the writer waits for room instead.
    if (auto made = pipe.set_nonblocking(); !made) {
        LOG_WARN(kLogTarget, fmt::format("Could not make sidecar stdin non-blocking: {}",
                                         fs::error_text(made.error())));
    }
    auto shared = std::make_shared<detail::CommandPipe>(std::move(pipe));
    return StdinPath{CommandSender(shared), [shared] { write_waiting_lines(shared); }};
}

CommandSender::CommandSender(runtime::BoundedSender<ipc::IpcCommand> channel)
    : target_(std::move(channel)) {}
CommandSender::CommandSender(std::shared_ptr<detail::CommandPipe> pipe)
    : target_(std::move(pipe)) {}
CommandSender::CommandSender(CommandSender&& other) noexcept
    : target_(std::exchange(other.target_, {})) {}
CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        close();
        target_ = std::exchange(other.target_, {});
    }
    return *this;
}
CommandSender::~CommandSender() {
    close();
}

void CommandSender::close() {
    auto* pipe = std::get_if<std::shared_ptr<detail::CommandPipe>>(&target_);
    if (pipe == nullptr || !*pipe) return;
    {
        std::lock_guard lock((*pipe)->mutex);
        (*pipe)->sender_gone = true;
        (*pipe)->work.notify_one();
    }
    pipe->reset();
}

std::expected<void, runtime::SendError> CommandSender::send_until(ipc::IpcCommand command,
                                                                  runtime::SteadyTime deadline) {
    if (auto* channel = std::get_if<runtime::BoundedSender<ipc::IpcCommand>>(&target_)) {
        auto sent = channel->send_until(std::move(command), deadline);
        if (!sent) return std::unexpected(sent.error().reason);
        return {};
    }
    const auto& shared = std::get<std::shared_ptr<detail::CommandPipe>>(target_);
    if (!shared) return std::unexpected(runtime::SendError::Closed);
    auto line = ipc::serialize_ipc_command(command);
    if (!line) {
        // Nothing the sidecar could read; the run goes on.
        LOG_ERROR(kLogTarget, fmt::format("Failed to serialize IPC command: {}", line.error()));
        return {};
    }
    line->push_back('\n');

    auto& p = *shared;
    std::unique_lock lock(p.mutex);
    const auto end = runtime::detail::wait(lock, p.room, deadline, {}, [&] {
        return p.broken || p.lines.size() < kCommandChannelSlots;
    });
    if (end == runtime::detail::WaitEnd::Timeout) {
        return std::unexpected(runtime::SendError::Timeout);
    }
    if (p.broken) return std::unexpected(runtime::SendError::Closed);
    if (!p.writer_busy && p.lines.empty()) {
        // Nothing is ahead of this line: the sender's thread writes it, and a thread hop is
        // saved on every command of a quiet run.
        auto taken = p.pipe.write_some(*line);
        if (!taken) {
            p.fail_locked(taken.error());
            return std::unexpected(runtime::SendError::Closed);
        }
        if (*taken == line->size()) return {};
        line->erase(0, *taken);
    }
    p.lines.push_back(std::move(*line));
    p.work.notify_one();
    return {};
}

std::expected<void, SidecarError> send_command(SidecarState& state, ipc::IpcCommand command,
                                               std::chrono::nanoseconds room_wait) {
    if (!state.command_sender) return std::unexpected(SidecarError::not_running());
    const auto deadline = runtime::deadline_after(std::chrono::steady_clock::now(), room_wait);
    auto sent = state.command_sender->send_until(std::move(command), deadline);
    if (sent) return {};
    if (sent.error() == runtime::SendError::Timeout) {
        LOG_WARN(
            kLogTarget, "The sidecar is not reading its commands; the command is dropped",
            log::display("waited_ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(room_wait).count()));
    }
    return std::unexpected(SidecarError::not_running());
}

}  // namespace tovrel::sidecar
