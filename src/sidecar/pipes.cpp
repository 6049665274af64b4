#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::sidecar {

namespace {

constexpr std::string_view kIpcLogTarget = "tovrel_lib::ipc";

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
    std::string carry;
    const bool ended = for_each_line(pipe, "stdout", [&](std::string& line) {
        // The decoder takes text; a line of other bytes is refused here like any line that
        // does not decode, and only its length is shown, as nothing of it can be trusted.
        if (!text::is_valid_utf8(line)) {
            LOG_WARN(kIpcLogTarget,
                     fmt::format("Failed to parse IPC event: line is not valid UTF-8 \u2014 line: "
                                 "<{} bytes>",
                                 line.size()));
            return true;
        }
        line.push_back('\n');
        for (auto& event : ipc::parse_ipc_lines(carry, line)) {
            // No receiver: the run's event loop is gone and nobody wants the rest.
            if (!events.send(std::move(event))) return false;
        }
        return true;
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

void write_sidecar_stdin(process::PipeWriter pipe, CommandReceiver commands) {
    for (;;) {
        auto command = commands.recv();
        if (!command) break;
        auto line = ipc::serialize_ipc_command(*command);
        if (!line) {
            LOG_ERROR(kLogTarget, fmt::format("Failed to serialize IPC command: {}", line.error()));
            continue;
        }
        line->push_back('\n');
        // A pipe has no buffer of ours to flush: a complete write is delivered.
        if (auto written = pipe.write_all(*line); !written) {
            LOG_ERROR(kLogTarget, fmt::format("Failed to write to sidecar stdin: {}",
                                              fs::error_text(written.error())));
            // Returning drops the receiver: every later send of this run fails.
            return;
        }
    }
    LOG_DEBUG(kLogTarget, "Sidecar stdin writer finished");
}

std::expected<void, SidecarError> send_command(SidecarState& state, ipc::IpcCommand command,
                                               std::chrono::nanoseconds room_wait) {
    if (!state.command_sender) return std::unexpected(SidecarError::not_running());
    const auto deadline = runtime::deadline_after(std::chrono::steady_clock::now(), room_wait);
    auto sent = state.command_sender->send_until(std::move(command), deadline);
    if (sent) return {};
    if (sent.error().reason == runtime::SendError::Timeout) {
        LOG_WARN(
            kLogTarget, "The sidecar is not reading its commands; the command is dropped",
            log::display("waited_ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(room_wait).count()));
    }
    return std::unexpected(SidecarError::not_running());
}

}  // namespace tovrel::sidecar
