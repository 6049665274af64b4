/*
 * Turns log events into single escaped lines and hands them to a sink through one process-wide
 * dispatcher pointer. emit loads the pointer once, asks that dispatcher's filter, formats the line
 * without a lock and then writes it under the dispatcher's mutex. While the pointer is null,
 * events are dropped. A published dispatcher is never freed, neither the installed one nor that of
 * a finished capture, so a thread can go on using a pointer it has loaded while another thread
 * swaps it.
 */
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/text.hpp"

namespace tovrel::log {

std::string_view level_column(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    // Reached only by a value outside the enumeration; five characters wide, so the columns still
    // line up.
    return "?????";
}

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    out += fmt::format("\\u{{{:x}}}", code);
}

// Escapes for the characters that could end or forge a line. `quote_mode` also escapes the
// double quote and the backslash, as the debug form of a text needs.
// Bytes that are not UTF-8 (launch arguments and sidecar output may hold any) become U+FFFD,
// so the log stays a UTF-8 file whatever reaches it.
void append_escaped_impl(std::string& out, std::string_view text, bool quote_mode) {
    // Declared outside the branch because text may become a view into it for the whole loop.
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
        repaired = text::to_valid_utf8(text);
        text = repaired;
    }
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Inside the switch, continue goes on to the next byte of the text, while break falls
        // through to the checks below and, in the end, to the plain copy.
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            case '"':
                if (quote_mode) {
                    out += "\\\"";
                    continue;
                }
                break;
            case '\\':
                if (quote_mode) {
                    out += "\\\\";
                    continue;
                }
                break;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
            continue;
        }
        // NEL (C2 85), LINE SEPARATOR (E2 80 A8), PARAGRAPH SEPARATOR (E2 80 A9)
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            append_unicode_escape(out, 0x85);
            ++i;
            continue;
        }
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if (third == 0xA8 || third == 0xA9) {
                append_unicode_escape(out, third == 0xA8 ? 0x2028 : 0x2029);
                // The loop adds one more, so all three bytes of the separator are passed.
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    append_escaped_impl(out, text, false);
}

// Running this over text that is already escaped changes nothing: no control is left in it, and
// backslashes are copied as they are. A field made from a quoted text therefore keeps its quoted
// form.
std::string escape_controls(std::string_view text) {
    std::string out;
    append_escaped_impl(out, text, false);
    return out;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped_impl(out, text, true);
    out.push_back('"');
    return out;
}

std::string clip(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    const std::string_view kept = text::truncate_bytes(text, max_bytes);
    // The count starts from what was really kept, which can be less than max_bytes: five two-byte
    // letters clipped to 5 bytes keep 4 and report 6 left out. The note comes on top of the limit,
    // so the result can be longer than max_bytes.
    return fmt::format("{}\u2026 [{} bytes left out]", kept, text.size() - kept.size());
}

// With 1'500'000 microseconds, level Info, target app, message started and a field n of 1, the
// line is "1970-01-01T00:00:01.500000Z  INFO app: started n=1" and a line feed. Target and message
// are escaped here, but field names and values are appended as they come, so a Field built by hand
// must already hold one-line text.
std::string format_line(std::optional<std::int64_t> unix_micros, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(64 + target.size() + message.size());
    bool have_time = false;
    if (unix_micros) {
        std::int64_t secs = *unix_micros / 1'000'000;
        std::int64_t micros = *unix_micros % 1'000'000;
        // Division truncates towards zero, so times before 1970 need a borrow: -1 gives 0 seconds
        // and -1 microseconds, which become -1 and 999999, printed as 23:59:59.999999 on the last
        // day of 1969.
        if (micros < 0) {
            micros += 1'000'000;
            secs -= 1;
        }
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        // The year must fit the four digits of the format; a time outside that, or one gmtime_r
        // cannot convert, is written as unknown.
        if (gmtime_r(&t, &tm) != nullptr && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999) {
            line +=
                fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
            have_time = true;
        }
    }
    if (!have_time) line += "<unknown time>";
    line.push_back(' ');
    line += level_column(level);
    line.push_back(' ');
    append_escaped(line, target);
    line += ": ";
    append_escaped(line, message);
    for (const Field& f : fields) {
        line.push_back(' ');
        line += f.name;
        line.push_back('=');
        line += f.value;  // escaped when the field was made
    }
    line.push_back('\n');
    return line;
}

// ---------------------------------------------------------------------------------------------
// Filter

namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A level word of the filter. "off" is a threshold above every level.
enum class Threshold : std::uint8_t { Trace, Debug, Info, Warn, Error, Off, Invalid };

Threshold parse_level(std::string_view word) {
    std::string lower;
    // Folds ASCII capitals by hand, independent of the locale: 'A' is 65 and 'a' is 97.
    for (char c : word) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower == "trace") return Threshold::Trace;
    if (lower == "debug") return Threshold::Debug;
    if (lower == "info") return Threshold::Info;
    if (lower == "warn") return Threshold::Warn;
    if (lower == "error") return Threshold::Error;
    if (lower == "off") return Threshold::Off;
    return Threshold::Invalid;
}

// The cast relies on Trace to Error having the same numbers in both enumerations, so a new level
// must go into both at the same place. Callers rule out Invalid first, as it has no matching
// Level.
std::optional<Level> as_level(Threshold t) {
    if (t == Threshold::Off) return std::nullopt;
    return static_cast<Level>(t);
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Blank parts between commas are skipped, but one malformed part rejects the whole text, and so
// does a text with no directive at all. For "error,tovrel=debug" the sorted result is tovrel at
// Debug, then the empty target at Error.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view part = trim_ascii(text.substr(0, comma));
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (const Threshold level = parse_level(part); level != Threshold::Invalid) {
                    // Every target begins with the empty text, and its length of zero sorts it
                    // last, so a bare level applies where no named target matches.
                    filter.directives_.push_back({"", as_level(level)});
                } else if (valid_target(part)) {
                    // A bare word that is no level lands here: "warning" is not among the level
                    // words, so it becomes a target open at every level.
                    filter.directives_.push_back({std::string(part), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim_ascii(part.substr(0, eq));
                const Threshold level = parse_level(trim_ascii(part.substr(eq + 1)));
                if (level == Threshold::Invalid || !valid_target(target)) return std::nullopt;
                filter.directives_.push_back({std::string(target), as_level(level)});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest first, so the first match is the most specific; later duplicates lose.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::default_filter() {
    // Dereferenced without a check, so kDefault must stay a text that parse accepts.
    return *parse(kDefault);
}

Filter Filter::from_env_value(const std::optional<std::string>& raw) {
    if (!raw || !text::is_valid_utf8(*raw)) return default_filter();
    // An empty value holds no directive and so gives the default as well; silence has to be asked
    // for with "off".
    if (auto parsed = parse(*raw)) return *parsed;
    return default_filter();
}

Filter Filter::everything(Level level) {
    Filter filter;
    filter.directives_.push_back({"", level});
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        // The first match decides, even when it says no: with "tovrel=off,trace" an event of
        // tovrel is dropped and the bare level is not consulted. The match is on plain text, so a
        // directive for net also covers network.
        if (target.starts_with(d.target)) {
            return d.level.has_value() && level >= *d.level;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Process-wide dispatcher

namespace {

// The sink pointer and the filter do not change once the dispatcher is published, so threads read
// them without a lock; the mutex guards just the write.
struct Dispatcher {
    std::shared_ptr<Sink> sink;
    Filter filter;
    std::mutex write_mutex;  // one whole line per write, never interleaved
};

std::atomic<Dispatcher*> g_dispatcher{nullptr};
// Kept apart from the pointer, so a capture does not count as an installation.
std::atomic<bool> g_installed{false};

// Dispatchers of finished captures stay alive (and reachable) for the rest of the process:
// another thread of the test may still be inside an event that read the old pointer.
std::mutex g_retired_mutex;
// Held by a pointer that is never deleted, so no static destructor frees the dispatchers while
// threads still run at exit.
std::vector<std::unique_ptr<Dispatcher>>* g_retired = new std::vector<std::unique_ptr<Dispatcher>>;

std::optional<std::int64_t> now_micros() {
    const auto now = std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

}  // namespace

bool install(std::shared_ptr<Sink> sink, Filter filter) {
    bool expected = false;
    // Of several threads calling at once, exactly one turns the flag and goes on.
    if (!g_installed.compare_exchange_strong(expected, true)) return false;
    // Lives for the rest of the process: any thread may still be logging at exit.
    auto* d = new Dispatcher{std::move(sink), std::move(filter), {}};
    // The release store pairs with the acquire loads in enabled and emit: a thread that sees the
    // pointer also sees the finished dispatcher.
    g_dispatcher.store(d, std::memory_order_release);
    return true;
}

bool enabled(Level level, std::string_view target) {
    const Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
    return d != nullptr && d->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
    // Asked again although the logging macros call enabled first: emit can be called directly, and
    // the pointer may have changed between the two calls.
    if (d == nullptr || !d->filter.enabled(level, target)) return;
    const std::string line = format_line(now_micros(), level, target, message, fields);
    std::expected<void, std::string> written;
    {
        std::lock_guard lock(d->write_mutex);
        // Runs with the mutex held, so a sink must not log through this same dispatcher from
        // inside write: it would lock the mutex a second time.
        written = d->sink->write(line);
    }
    if (!written) {
        // Goes to stderr after the lock is released, and not back into the log, so a failing sink
        // cannot set off further events.
        std::fprintf(stderr, "failed to write a log event: %s\n", written.error().c_str());
    }
}

std::expected<void, std::string> CaptureSink::write(std::string_view line) {
    // A lock of its own, because lines and contains read from outside the dispatcher's mutex.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return {};
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CaptureSink::contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
        // Searches the line as written, with time, level and escapes, so a line feed inside a
        // message has to be looked for as a backslash and an n.
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
    auto* d = new Dispatcher{sink_, std::move(filter), {}};
    // Remembers whatever was active, which may be null or an outer capture. Nested captures must
    // therefore end in reverse order, each putting back the pointer it found.
    previous_ = g_dispatcher.exchange(d, std::memory_order_acq_rel);
}

ScopedCapture::~ScopedCapture() {
    Dispatcher* mine =
        g_dispatcher.exchange(static_cast<Dispatcher*>(previous_), std::memory_order_acq_rel);
    std::lock_guard lock(g_retired_mutex);
    // The retired dispatcher shares ownership of the sink, so a late event still has a place to
    // write after the capture object is gone.
    g_retired->emplace_back(mine);
}

}  // namespace tovrel::log
