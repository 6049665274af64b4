#pragma once
// Structured logging: events with a level, a target, a fixed message and named fields.
//
// Every event becomes exactly one line. Text that comes from outside (links, arguments,
// sidecar output) is escaped so that it can never start a line of its own.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tovrel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

/// The level as it appears in a line: right-aligned in five columns.
std::string_view level_column(Level level);

/// Appends `text` with control characters (and the Unicode line separators) escaped, so the
/// result never spans more than one line.
void append_escaped(std::string& out, std::string_view text);
std::string escape_controls(std::string_view text);

/// The debug form of a text: double-quoted, with quotes, backslashes and controls escaped.
std::string quote(std::string_view text);

/// How much of a text from outside one log line shows at most.
inline constexpr std::size_t kClipBytes = 4096;
/// `text` when it has at most `max_bytes` bytes; otherwise its first `max_bytes` at most, cut on
/// a character boundary, and "… [N bytes left out]".
std::string clip(std::string_view text, std::size_t max_bytes = kClipBytes);

/// A value whose printed form never shows what it holds.
template <class T>
class Redacted {
  public:
    explicit Redacted(T value) : value_(std::move(value)) {}
    const T& expose() const { return value_; }

  private:
    T value_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_redacted : std::false_type {};
template <class T>
struct is_redacted<Redacted<T>> : std::true_type {};

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

// Types opt in to custom printed forms with ADL functions `log_display(const T&)` and
// `log_debug(const T&)` returning std::string.
template <class T>
concept HasLogDisplay = requires(const T& v) {
    { log_display(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasLogDebug = requires(const T& v) {
    { log_debug(v) } -> std::convertible_to<std::string>;
};

}  // namespace detail

template <class T>
std::string debug_text(const T& value);

/// The display form of a value: text as it is, numbers in decimal.
template <class T>
std::string display_text(const T& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (detail::is_redacted<D>::value) {
        return "<redacted>";
    } else if constexpr (detail::HasLogDisplay<D>) {
        return log_display(value);
    } else if constexpr (detail::StringLike<D>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
        return value.string();
    } else if constexpr (std::is_same_v<D, bool>) {
        return value ? "true" : "false";
    } else if constexpr (detail::is_optional<D>::value) {
        return debug_text(value);
    } else {
        return fmt::format("{}", value);
    }
}

/// The debug form: texts quoted with escapes, optional values as Some(..) or None.
template <class T>
std::string debug_text(const T& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (detail::is_redacted<D>::value) {
        return "<redacted>";
    } else if constexpr (detail::HasLogDebug<D>) {
        return log_debug(value);
    } else if constexpr (detail::StringLike<D>) {
        return quote(std::string_view(value));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
        return quote(value.string());
    } else if constexpr (std::is_same_v<D, bool>) {
        return value ? "true" : "false";
    } else if constexpr (detail::is_optional<D>::value) {
        return value ? "Some(" + debug_text(*value) + ")" : std::string("None");
    } else {
        return fmt::format("{}", value);
    }
}

/// A named field, already in its printed form.
struct Field {
    std::string_view name;
    std::string value;
};

/// A field written in display form (controls escaped when the line is written).
template <class T>
Field display(std::string_view name, const T& value) {
    return Field{name, escape_controls(display_text(value))};
}

/// A field written in debug form.
template <class T>
Field debug(std::string_view name, const T& value) {
    return Field{name, escape_controls(debug_text(value))};
}

/// One line of the log, without reading the clock: used by the writer and by tests.
/// `unix_micros` is microseconds since 1970-01-01T00:00:00Z, or nullopt for an unknown time.
std::string format_line(std::optional<std::int64_t> unix_micros, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

/// The log filter: comma-separated directives `target=level`, a bare level (every target) or
/// a bare target (every level). A directive matches every target that begins with its text;
/// where several match, the longest wins; an event no directive matches is dropped.
class Filter {
  public:
    static constexpr std::string_view kDefault = "tovrel=debug,sidecar=debug";

    static std::optional<Filter> parse(std::string_view text);
    /// The filter for the raw value of the filter variable: the default when it is absent,
    /// not valid UTF-8 or does not parse.
    static Filter from_env_value(const std::optional<std::string>& raw);
    static Filter default_filter();
    /// Every event at `level` or above, whatever its target.
    static Filter everything(Level level = Level::Trace);

    bool enabled(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;
        std::optional<Level> level;  // nullopt: off
    };
    std::vector<Directive> directives_;  // longest target first
};

/// Where formatted lines go. `write` receives one whole line per call.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual std::expected<void, std::string> write(std::string_view line) = 0;
};

/// Installs the process-wide logger. Returns false when one is already installed.
bool install(std::shared_ptr<Sink> sink, Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

/// A sink that keeps lines in memory, for tests.
class CaptureSink : public Sink {
  public:
    std::expected<void, std::string> write(std::string_view line) override;
    std::vector<std::string> lines() const;
    /// True when some captured line contains `needle`.
    bool contains(std::string_view needle) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// Replaces the process-wide logger with a capture sink for the scope's lifetime. Tests only.
class ScopedCapture {
  public:
    explicit ScopedCapture(Filter filter = Filter::everything());
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    bool contains(std::string_view needle) const { return sink_->contains(needle); }

  private:
    std::shared_ptr<CaptureSink> sink_;
    void* previous_;
};

}  // namespace tovrel::log

#define TOVREL_LOG_EVENT(level, target, message, ...)                                \
    do {                                                                             \
        if (::tovrel::log::enabled(level, target))                                   \
            ::tovrel::log::emit(level, target, message __VA_OPT__(, {__VA_ARGS__})); \
    } while (0)

#define LOG_TRACE(target, message, ...) \
    TOVREL_LOG_EVENT(::tovrel::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) \
    TOVREL_LOG_EVENT(::tovrel::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
    TOVREL_LOG_EVENT(::tovrel::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
    TOVREL_LOG_EVENT(::tovrel::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(target, message, ...) \
    TOVREL_LOG_EVENT(::tovrel::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
