// Copy Debug Log: the relay's unified log when the relay answers a signed request, else the tail
// of the program's own log files, redacted and put on the clipboard.

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "tray/internal.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

namespace {

constexpr std::uint64_t kMsPerDay = 86'400'000;
// 9999-12-31T23:59:59.999Z: the last moment the stamp has four year digits for.
constexpr std::uint64_t kLastStampMs = 253'402'300'799'999;

std::string time_of_day(std::uint64_t ms) {
    const std::uint64_t in_day = ms % kMsPerDay;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", in_day / 3'600'000, in_day / 60'000 % 60,
                       in_day / 1'000 % 60, in_day % 1'000);
}

std::string ascii_uppercase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::optional<std::uint64_t> whole_number(const json::Value& value) {
    auto n = json::to<std::uint64_t>(value);
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

const json::Value* member_of(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string string_member(const json::Value& object, std::string_view name,
                          std::string_view fallback) {
    const json::Value* v = member_of(object, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

}  // namespace

std::string utc_stamp(std::uint64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(std::min(ms, kLastStampMs))};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(at - day)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string relay_request_token(std::string_view prefix, std::string_view secret,
                                std::string_view label, std::string_view second) {
    const auto mac = crypto::hmac_sha256(secret, fmt::format("{}:{}", label, second));
    return fmt::format("{}{}:{}_{}", prefix, crypto::base64_encode(label),
                       crypto::base64_encode(second), crypto::hex_encode(mac).substr(0, 32));
}

std::string unified_debug_log_text(const json::Value& value, std::uint64_t now_ms) {
    std::string out = "=== Tovrel Unified Debug Log ===\n";
    out += fmt::format("Timestamp: {}\n", utc_stamp(now_ms));
    if (const json::Value* total = member_of(value, "totalCount")) {
        if (auto n = whole_number(*total)) out += fmt::format("Total entries: {}\n", *n);
    }
    if (const json::Value* sources = member_of(value, "sources"); sources && sources->is_array()) {
        std::vector<std::string> names;
        for (const auto& s : *sources)
            if (s.is_string()) names.push_back(s.get<std::string>());
        if (!names.empty()) out += fmt::format("Sources: {}\n", fmt::join(names, ", "));
    }
    out += "\n";
    if (const json::Value* logs = member_of(value, "logs"); logs && logs->is_array()) {
        for (const auto& entry : *logs) {
            std::uint64_t at = 0;
            if (const json::Value* t = member_of(entry, "timestamp"))
                at = whole_number(*t).value_or(0);
            out +=
                fmt::format("{} [{}] [{}] {}\n", time_of_day(at),
                            ascii_uppercase(string_member(entry, "level", "info")),
                            string_member(entry, "source", ""), string_member(entry, "args", ""));
        }
    }
    return out;
}

std::expected<std::string, std::error_code> tail_lines(platform::RandomReadFile& file) {
    const auto length = file.length();
    if (!length) return std::unexpected(length.error());
    std::vector<std::string> kept;  // from the end backwards
    std::uint64_t end = *length;
    std::size_t newlines = 0;
    while (end > 0) {
        const std::uint64_t start = end > kTailBlock ? end - kTailBlock : 0;
        std::string block(static_cast<std::size_t>(end - start), '\0');
        if (auto read = file.read_exact(start, block); !read) return std::unexpected(read.error());
        bool done = false;
        for (std::size_t i = block.size(); i-- > 0;) {
            // The file's last byte never counts: a final newline ends a line, it makes none.
            if (start + i == *length - 1 || block[i] != '\n') continue;
            if (++newlines == kTailLines) {
                block.erase(0, i + 1);
                done = true;
                break;
            }
        }
        kept.push_back(std::move(block));
        if (done) break;
        end = start;
    }
    std::string tail;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) tail += *it;
    if (!text::is_valid_utf8(tail))
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return tail;
}

std::vector<FallbackSection> read_fallback_logs(const std::filesystem::path& log_dir,
                                                const platform::ReadFiles& files) {
    std::vector<FallbackSection> sections;
    for (const char* name : {"desktop.log.1", "desktop.log"}) {
        const auto path = log_dir / name;
        auto opened = files.open(path);
        std::expected<std::string, std::error_code> tail =
            opened ? tail_lines(**opened) : std::unexpected(opened.error());
        if (tail) {
            sections.push_back({name, std::move(*tail)});
            continue;
        }
        const bool missing_archive = std::string_view(name) == "desktop.log.1" &&
                                     tail.error() == std::errc::no_such_file_or_directory;
        if (!missing_archive) {
            LOG_ERROR(kLogTarget, fmt::format("Failed to read fallback log file {}: {}",
                                              path.string(), tail.error().message()));
        }
    }
    std::reverse(sections.begin(), sections.end());
    return sections;
}

std::string fallback_debug_log_text(const std::vector<FallbackSection>& sections,
                                    std::uint64_t now_ms) {
    std::string out = "=== Tovrel Debug Log ===\n";
    out += fmt::format("Timestamp: {}\n\n", utc_stamp(now_ms));
    for (const auto& section : sections) {
        std::vector<std::string_view> lines;
        std::string_view rest = section.tail;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
        out += fmt::format("=== {} ===\n{}\n\n", section.file_name, fmt::join(lines, "\n"));
    }
    return out;
}

std::string redact_debug_log(std::string text, const std::vector<std::string>& secrets) {
    static constexpr std::string_view kRedacted = "<redacted>";
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kRedacted.size())) {
            text.replace(at, secret.size(), kRedacted);
        }
    }
    // JSON members (header names written as JSON keys included), header lines, query values.
    static const std::regex json_member(
        R"RE(("(?:relaySessionSecret|secret|token|password|apiKey|x-relay-auth|authorization|cookie)"\s*:\s*")(?:[^"\\]|\\.)*")RE",
        std::regex::icase);
    static const std::regex header_line(
        R"RE(\b(x-relay-auth|authorization|cookie)([ \t]*[:=][ \t]*)(?![ \t]|"|<redacted>)[^\r\n]*)RE",
        std::regex::icase);
    static const std::regex query_value(R"RE(([?&](?:token|key|secret|password)=)[^&#\s"']*)RE",
                                        std::regex::icase);
    text = std::regex_replace(text, json_member, "$1<redacted>\"");
    text = std::regex_replace(text, header_line, "$1$2<redacted>");
    text = std::regex_replace(text, query_value, "$1<redacted>");
    return text;
}

namespace {

void show_copy_error(const framework::AppHandle& app, const std::string& error) {
    LOG_ERROR(kLogTarget, fmt::format("Failed to copy debug log to clipboard: {}", error));
    detail::show_error(app, fmt::format("Couldn't copy the debug log to the clipboard: {}", error));
}

}  // namespace

void copy_debug_log(const framework::AppHandle& app, std::shared_ptr<app_state::AppState> state) {
    const TrayPorts ports = detail::ports_of(app);
    runtime::Clock& clock = detail::clock_of(ports);
    std::uint16_t port = 0;
    std::optional<std::string> secret;
    {
        std::lock_guard lock(state->tray_status_mutex);
        port = state->tray_status.port;
        if (state->tray_status.relay_session_secret)
            secret = state->tray_status.relay_session_secret->expose_secret();
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
            .count();
    const std::uint64_t now_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;

    std::vector<std::string> secrets;
    std::optional<std::string> text;
    // The request is signed with the secret: it goes only to a port the sidecar holds.
    std::optional<std::string> refused;
    if (secret && ports.relay_port_held) {
        if (auto held = ports.relay_port_held(port); !held) refused = held.error();
    }
    if (refused) {
        secrets = {*secret};
        LOG_WARN(kLogTarget, fmt::format("Copy Debug Log: not asking the relay: {}", *refused));
    } else if (secret) {
        const std::string token =
            relay_request_token(ports.relay_token_prefix, *secret, "native-shell", "");
        secrets = {*secret, token};
        http::ClientOptions options;
        options.total_timeout = kDebugLogTimeout;
        if (auto client = http::Client::create(options)) {
            runtime::ClockDeadline deadline(clock, clock.now() + kDebugLogTimeout);
            auto answer =
                client->get(fmt::format("http://127.0.0.1:{}/api/debug-logs?limit=500", port),
                            {{"x-relay-auth", token}}, deadline.token());
            if (answer && answer->status >= 200 && answer->status < 300) {
                auto value = json::parse(
                    answer->body, json::ReadOptions{.duplicates = json::Duplicates::LastWins});
                if (value) text = unified_debug_log_text(*value, now_ms);
            }
        }
    } else {
        LOG_WARN(kLogTarget,
                 "Copy Debug Log: no relay session secret yet (sidecar not READY), using raw log "
                 "tail");
    }
    if (!text) {
        LOG_WARN(kLogTarget,
                 "Copy Debug Log: relay unreachable or response malformed, falling back to raw log "
                 "tail");
        const platform::ReadFiles& files =
            ports.read_files != nullptr ? *ports.read_files : platform::standard_read_files();
        text = fallback_debug_log_text(read_fallback_logs(ports.log_dir, files), now_ms);
    }
    // What is copied goes into support channels: nothing that opens the relay may go with it.
    std::string copied = redact_debug_log(std::move(*text), secrets);

    auto clipboard = app.backend().clipboard();
    if (!clipboard) {
        show_copy_error(app, "no clipboard");
        return;
    }
    if (auto written = clipboard->write_text(std::move(copied)); !written) {
        show_copy_error(app, written.error());
        return;
    }
    LOG_INFO(kLogTarget, "Copied debug log to clipboard");
}

}  // namespace tovrel::tray
