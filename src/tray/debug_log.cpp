// Copy Debug Log: the relay's unified log when the relay answers a signed request, else the tail
// of the program's own log files, redacted and put on the clipboard.

#include <chrono>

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

// Gives only the time within the UTC day, so the date is lost: 3'723'004 ms becomes
// "01:02:03.004", and so does the same moment a day later.
std::string time_of_day(std::uint64_t ms) {
    const std::uint64_t in_day = ms % kMsPerDay;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", in_day / 3'600'000, in_day / 60'000 % 60,
                       in_day / 1'000 % 60, in_day % 1'000);
}

// Works on bytes and leaves everything outside a to z as it is, so UTF-8 text passes through
// unharmed and the locale plays no part.
std::string ascii_uppercase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Drops the reason a conversion failed: one caller leaves its line out, the other falls back to 0.
std::optional<std::uint64_t> whole_number(const json::Value& value) {
    auto n = json::to<std::uint64_t>(value);
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

// The pointer leads into `object` and lasts only as long as that value is alive and unchanged. A
// value that is no object and an object without the member both give null, so callers need a
// single check.
const json::Value* member_of(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A member of the wrong type counts as absent: a numeric "level" yields the fallback, not its
// digits.
std::string string_member(const json::Value& object, std::string_view name,
                          std::string_view fallback) {
    const json::Value* v = member_of(object, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

}  // namespace

std::string utc_stamp(std::uint64_t ms) {
    using namespace std::chrono;
    // The cap comes before the conversion to a signed count, so a huge `ms` can neither turn
    // negative nor give a year of five digits; it shows as the last second of 9999.
    const sys_time<milliseconds> at{milliseconds(std::min(ms, kLastStampMs))};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    // Flooring to seconds drops the milliseconds, which the stamp has no place for: 86'400'999
    // gives 1970-01-02T00:00:00Z.
    const hh_mm_ss time{floor<seconds>(at - day)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

// The token is the prefix, both parts in base64 joined by a colon, an underscore and a shortened
// MAC. The MAC covers the raw "label:second" and not the base64 forms, and only its first 32 hex
// digits, 16 of its 32 bytes, are kept. The side that checks the token has to build it in the same
// way.
std::string relay_request_token(std::string_view prefix, std::string_view secret,
                                std::string_view label, std::string_view second) {
    const auto mac = crypto::hmac_sha256(secret, fmt::format("{}:{}", label, second));
    return fmt::format("{}{}:{}_{}", prefix, crypto::base64_encode(label),
                       crypto::base64_encode(second), crypto::hex_encode(mac).substr(0, 32));
}

// Takes the answer piece by piece: a part that is absent or of the wrong type is left out or
// replaced by a default, and nothing here reports an error. A value that is no object gives just
// the title, the timestamp and a blank line.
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
            // An entry without a usable timestamp is still printed, as 00:00:00.000, so no log
            // line is lost for it.
            std::uint64_t at = 0;
            if (const json::Value* t = member_of(entry, "timestamp"))
                at = whole_number(*t).value_or(0);
            // For example, timestamp 3'723'004, level "warn", source "app" and args "hi" give
            // "01:02:03.004 [WARN] [app] hi".
            out +=
                fmt::format("{} [{}] [{}] {}\n", time_of_day(at),
                            ascii_uppercase(string_member(entry, "level", "info")),
                            string_member(entry, "source", ""), string_member(entry, "args", ""));
        }
    }
    return out;
}

// Reads blocks from the end towards the front until `kTailLines` lines are found, so a large log
// is not loaded whole. The length is asked once, and lines appended after that are not seen. With
// a limit of 2, "a\nb\nc\n" gives "b\nc\n": the final newline is passed over, the next is the
// first counted, and the one after "a" is the second, where the cut falls.
std::expected<std::string, std::error_code> tail_lines(platform::RandomReadFile& file) {
    const auto length = file.length();
    if (!length) return std::unexpected(length.error());
    std::vector<std::string> kept;  // from the end backwards
    std::uint64_t end = *length;
    std::size_t newlines = 0;
    while (end > 0) {
        // The block nearest the front may be shorter; the test keeps the unsigned subtraction from
        // wrapping below zero.
        const std::uint64_t start = end > kTailBlock ? end - kTailBlock : 0;
        std::string block(static_cast<std::size_t>(end - start), '\0');
        if (auto read = file.read_exact(start, block); !read) return std::unexpected(read.error());
        bool done = false;
        for (std::size_t i = block.size(); i-- > 0;) {
            // The file's last byte never counts: a final newline ends a line, it makes none.
            if (start + i == *length - 1 || block[i] != '\n') continue;
            if (++newlines == kTailLines) {
                // The newline found here ends the line before the wanted ones, so it goes too and
                // the tail begins at the start of a line.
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
    // Checked on the joined text, because a block border may fall inside a multi-byte character
    // and a single block could look invalid. The cut after a newline cannot split one.
    if (!text::is_valid_utf8(tail))
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return tail;
}

// Returns the sections with desktop.log first and the archive after it. A file that cannot be
// opened or read is left out, and the other is still returned.
std::vector<FallbackSection> read_fallback_logs(const std::filesystem::path& log_dir,
                                                const platform::ReadFiles& files) {
    std::vector<FallbackSection> sections;
    for (const char* name : {"desktop.log.1", "desktop.log"}) {
        const auto path = log_dir / name;
        auto opened = files.open(path);
        // Failures to open and failures to read end up in one result, so the handling below serves
        // both.
        std::expected<std::string, std::error_code> tail =
            opened ? tail_lines(**opened) : std::unexpected(opened.error());
        if (tail) {
            sections.push_back({name, std::move(*tail)});
            continue;
        }
        // An absent archive is ordinary and is not logged; any other failure is, an absent
        // desktop.log included.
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
        // These views point into `section.tail`, which has to stay unchanged until the lines are
        // joined below.
        std::vector<std::string_view> lines;
        std::string_view rest = section.tail;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // A carriage return is removed only as part of a line ending: "a\r\nb\r" gives "a" and
            // "b\r".
            if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        // What `tail_lines` returns already keeps to this limit; the cut holds it for sections
        // filled in any other way.
        if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
        out += fmt::format("=== {} ===\n{}\n\n", section.file_name, fmt::join(lines, "\n"));
    }
    return out;
}

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Hand-written scanners rather than regular expressions: a backtracking engine recurses once per
// character of a match, and one long token in a copied log line overflowed the stack. Each pass
// below looks at every character a bounded number of times.

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

bool space(char c) {
    return blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `word` must be lower case, since only the text's letters are folded. `at` may equal the text's
// size but not pass it, or the subtraction would wrap.
bool starts_with_icase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// The length of the first of `names` (lower case) that `text` holds at `at`, else 0.
std::size_t name_at(std::string_view text, std::size_t at,
                    std::initializer_list<std::string_view> names) {
    // A match says only that the text begins with the name. Callers must look at the next
    // character, which is how "tokens" is told from "token".
    for (const auto name : names) {
        if (starts_with_icase(text, at, name)) return name.size();
    }
    return 0;
}

// Returns the text's size when it runs off the end, so callers test the bound before they read the
// character there.
std::size_t skip(std::string_view text, std::size_t at, bool (*what)(char)) {
    while (at < text.size() && what(text[at])) ++at;
    return at;
}

// Copies a text with spans of it replaced by "<redacted>", in one pass from the front.
class Hider {
  public:
    // The text is viewed and not copied, so it has to outlive the Hider.
    explicit Hider(std::string_view text) : text_(text) { out_.reserve(text.size()); }
    /// Hides [from, to), after what came before it; spans come in order, without overlap.
    void hide(std::size_t from, std::size_t to) {
        // Everything before `copied_` is already in `out_`, as it was or as a marker. A span
        // starting before `copied_` would make this length wrap.
        out_.append(text_.substr(copied_, from - copied_));
        out_.append(kRedacted);
        copied_ = to;
    }
    // Callable only on an rvalue, as it moves the output away and leaves the Hider spent.
    std::string finish() && {
        out_.append(text_.substr(copied_));
        return std::move(out_);
    }

  private:
    std::string_view text_;
    std::string out_;
    std::size_t copied_ = 0;
};

// "name": "value" for the secret-bearing names, header names written as JSON keys included. A
// string value left open by the end of its line (a clipped log field) is hidden to that end.
std::string redact_json_members(std::string_view text) {
    Hider hider(text);
    for (std::size_t at = text.find('"'); at != std::string_view::npos;
         at = text.find('"', at + 1)) {
        const std::size_t name = name_at(text, at + 1,
                                         {"relaysessionsecret", "secret", "token", "password",
                                          "apikey", "x-relay-auth", "authorization", "cookie"});
        std::size_t p = at + 1 + name;
        if (name == 0 || p >= text.size() || text[p] != '"') continue;
        // Line breaks count as space here, so a member whose colon or value stands on the next
        // line is found too.
        p = skip(text, p + 1, space);
        if (p >= text.size() || text[p] != ':') continue;
        p = skip(text, p + 1, space);
        if (p >= text.size() || text[p] != '"') continue;
        std::size_t end = p + 1;
        while (end < text.size() && text[end] != '"' && text[end] != '\n') {
            // An escaped character is stepped over as a pair: in "a\"b" the inner quote does not
            // end the value, which would leave b readable. A backslash right before a newline
            // counts alone, so that the newline still stops the scan.
            end += text[end] == '\\' && end + 1 < text.size() && text[end + 1] != '\n' ? 2 : 1;
        }
        hider.hide(p + 1, end);  // the closing quote, when there is one, stays
        // The search goes on after the closing quote, which would otherwise be tried as the start
        // of a name.
        at = end;
    }
    return std::move(hider).finish();
}

// A header written as a line, "name: value" or "name=value": the rest of the line goes, unless
// it is a quoted JSON value or already hidden.
std::string redact_header_lines(std::string_view text) {
    Hider hider(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
        // The name must not continue a longer word: "mycookie=" is passed over, while
        // "Set-Cookie:" matches at "Cookie" because a hyphen is no word character.
        if (at > 0 && word_char(text[at - 1])) continue;
        const std::size_t name = name_at(text, at, {"x-relay-auth", "authorization", "cookie"});
        if (name == 0) continue;
        std::size_t p = skip(text, at + name, blank);
        if (p >= text.size() || (text[p] != ':' && text[p] != '=')) continue;
        p = skip(text, p + 1, blank);
        if (p < text.size() && text[p] == '"') continue;
        if (text.substr(p).starts_with(kRedacted)) continue;
        std::size_t end = p;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        hider.hide(p, end);
        // The loop's increment then lands on the line ending. A separator stands before `end`, so
        // this cannot go below zero.
        at = end - 1;
    }
    return std::move(hider).finish();
}

// ?token=, &key=, ?secret=, &password= in a URL: the value up to the next separator goes.
std::string redact_query_values(std::string_view text) {
    Hider hider(text);
    for (std::size_t at = text.find_first_of("?&"); at != std::string_view::npos;
         at = text.find_first_of("?&", at + 1)) {
        const std::size_t name = name_at(text, at + 1, {"token", "key", "secret", "password"});
        const std::size_t p = at + 1 + name;
        if (name == 0 || p >= text.size() || text[p] != '=') continue;
        std::size_t end = p + 1;
        while (end < text.size() && !space(text[end]) && text[end] != '&' && text[end] != '#' &&
               text[end] != '"' && text[end] != '\'') {
            ++end;
        }
        hider.hide(p + 1, end);
        // Steps back by one so that the next search can find a separator at `end`: in
        // "?token=a&key=b" the "&" that ends the first value also starts the second parameter.
        at = end - 1;
    }
    return std::move(hider).finish();
}

}  // namespace

// Known secrets are replaced first, wherever they stand; the pattern passes then hide values
// recognised by their names alone. The JSON pass precedes the header pass, which leaves quoted
// values to it.
std::string redact_debug_log(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        // An empty string is found at every position, so the loop below would insert markers
        // without end.
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kRedacted.size())) {
            text.replace(at, secret.size(), kRedacted);
        }
    }
    return redact_query_values(redact_header_lines(redact_json_members(text)));
}

namespace {

void show_copy_error(const framework::AppHandle& app, const std::string& error) {
    LOG_ERROR(kLogTarget, fmt::format("Failed to copy debug log to clipboard: {}", error));
    detail::show_error(app, fmt::format("Couldn't copy the debug log to the clipboard: {}", error));
}

}  // namespace

// Waits on HTTP and files, so `on_menu_event` starts it as a task. A relay that gives no usable
// answer leads to the log files; only a clipboard failure is shown to the user.
void Tray::copy_debug_log(const framework::AppHandle& app) {
    const TrayPorts& ports = ports_;
    runtime::Clock& clock = *ports.clock;
    // Port and secret are taken from one call, so both come from the same view of the session.
    const auto session = relay_->session();
    const std::uint16_t port = session.listening.port;
    std::optional<std::string> secret;
    if (session.secret) secret = session.secret->expose_secret();
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
            .count();
    // A wall clock set before 1970 gives a negative count, which would turn into a huge number if
    // cast.
    const std::uint64_t now_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;

    std::vector<std::string> secrets;
    std::optional<std::string> text;
    // The request is signed with the secret: it goes only to a port the sidecar holds.
    std::optional<std::string> refused;
    if (secret && ports.relay_port_held) {
        if (auto held = ports.relay_port_held(port); !held) refused = held.error();
    }
    if (refused) {
        // Nothing was sent, but the log files may still hold the secret, so it is redacted from
        // them as well.
        secrets = {*secret};
        LOG_WARN(kLogTarget, fmt::format("Copy Debug Log: not asking the relay: {}", *refused));
    } else if (secret) {
        const std::string token =
            relay_request_token(ports.relay_token_prefix, *secret, "native-shell", "");
        // Set before the request goes out, so the token is hidden from the copied text whether or
        // not the relay answers.
        secrets = {*secret, token};
        http::ClientOptions options;
        options.total_timeout = kDebugLogTimeout;
        if (auto client = http::Client::create(options)) {
            // The deadline runs on the injected clock, beside the client's own timeout of the same
            // length.
            runtime::ClockDeadline deadline(clock, clock.now() + kDebugLogTimeout);
            auto answer =
                client->get(fmt::format("http://127.0.0.1:{}/api/debug-logs?limit=500", port),
                            {{"x-relay-auth", token}}, deadline.token());
            if (answer && answer->status >= 200 && answer->status < 300) {
                auto value = json::parse(
                    answer->body, json::ReadOptions{.duplicates = json::Duplicates::LastWins});
                // A failure at any step up to here leaves `text` empty, and that alone selects the
                // fallback below.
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
        // Without a file reader the text is just the title and the timestamp, and it is still
        // copied.
        text = fallback_debug_log_text(ports.read_files != nullptr
                                           ? read_fallback_logs(ports.log_dir, *ports.read_files)
                                           : std::vector<FallbackSection>{},
                                       now_ms);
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
