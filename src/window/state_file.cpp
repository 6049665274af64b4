// The side panel's saved record. Every change goes through one lock around load, change and
// record, so that a window event and a WINDOW_CONTROL arriving together do not overwrite each
// other's change. The only copy kept in memory is a change not yet on disk: the user's drags
// send an event per pointer motion, and each save costs two flushes to disk, so their records
// are written once the panel has been still for a moment (or at exit), off the main thread;
// every other change is written at once. A load sees the record not yet written.

#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "window/window.hpp"

namespace tovrel::window {

namespace {

constexpr double kMinWidth = 320;
constexpr double kMinHeight = 400;
constexpr double kMaxLength = 3000;
constexpr double kMinPosition = -15000;

constexpr std::array<std::string_view, 3> kModeWords{"floating", "dockedLeft", "dockedRight"};

double sane_length(double value, double minimum, double fallback) {
    if (!std::isfinite(value) || value < minimum) return fallback;
    return std::min(value, kMaxLength);
}

double sane_position(double value) {
    return !std::isfinite(value) || value <= kMinPosition ? 100 : value;
}

// The lock of `update_sidepanel_state`; saves from outside it take it too, so that no save
// lands between another caller's load and save.
std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The damaged text last warned about. Every decision reloads the file, so one damaged file
// would otherwise repeat its warning on every event until a save replaces it.
struct CorruptionNotice {
    std::mutex mutex;
    std::optional<std::string> reported;
};
CorruptionNotice& corruption_notice() {
    static CorruptionNotice notice;
    return notice;
}

void forget_corruption() {
    auto& notice = corruption_notice();
    std::lock_guard lock(notice.mutex);
    notice.reported.reset();
}

void report_corruption(const std::string& text, const std::string& reason) {
    auto& notice = corruption_notice();
    {
        std::lock_guard lock(notice.mutex);
        if (notice.reported == text) return;
        notice.reported = text;
    }
    LOG_WARN(kLogTarget, "Sidepanel state file corrupted, using defaults: " + reason);
}

SidepanelState load_unlocked() {
    const auto path = sidepanel_state_path();
    auto text = fs::read_file(path);
    if (!text || !text::is_valid_utf8(*text)) {
        forget_corruption();
        cached_push_enabled().store(false);
        return {};
    }
    auto parsed = parse_sidepanel_state(*text);
    if (!parsed) {
        report_corruption(*text, parsed.error());
        cached_push_enabled().store(false);
        return {};
    }
    forget_corruption();
    const SidepanelState state = sanitize_sidepanel_state(*parsed);
    cached_push_enabled().store(state.push_enabled);
    return state;
}

void save_unlocked(const SidepanelState& record) {
    const SidepanelState state = sanitize_sidepanel_state(record);
    cached_push_enabled().store(state.push_enabled);
    const auto path = sidepanel_state_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        LOG_WARN(kLogTarget, "Failed to create sidepanel state dir: " + fs::error_text(ec));
        return;
    }
    // Written beside the target and renamed over it: a crash or a full disk mid-write leaves
    // the previous file whole instead of a truncated one.
    auto temp = path;
    temp += "." + std::to_string(process::current_process_id()) + ".tmp";
    if (auto written = fs::replace_file(path, temp, serialize_sidepanel_state(state)); !written) {
        LOG_WARN(kLogTarget, "Failed to save sidepanel state: " + fs::error_text(written.error()));
    }
}

// The change not yet on disk, if any, and the count of changes recorded; a write clears the
// record only when no newer one came while it was under way.
struct Pending {
    std::mutex mutex;
    std::optional<SidepanelState> record;
    std::uint64_t changes = 0;
    bool writer_waiting = false;
};
Pending& pending() {
    static Pending instance;
    return instance;
}

// Records a change on top of the newest record; returns it, sanitised, and its number.
std::pair<SidepanelState, std::uint64_t> record_change(
    const std::function<void(SidepanelState&)>& change) {
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    SidepanelState state = p.record ? *p.record : load_unlocked();
    change(state);
    state = sanitize_sidepanel_state(state);
    cached_push_enabled().store(state.push_enabled);
    p.record = state;
    return {state, ++p.changes};
}

// Writes the newest record when there is one; the file lock orders writes.
void write_pending() {
    auto& p = pending();
    std::lock_guard file(file_mutex());
    SidepanelState record;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(p.mutex);
        if (!p.record) return;
        record = *p.record;
        number = p.changes;
    }
    save_unlocked(record);
    std::lock_guard lock(p.mutex);
    if (p.changes == number) p.record.reset();
}

// One writer at a time waits for the panel to be still: each new change restarts the wait.
void schedule_quiet_write() {
    auto& p = pending();
    const auto configured = env();
    if (!configured->spawn_blocking) {
        // Without a lane for blocking work there is nowhere to wait: written at once.
        write_pending();
        return;
    }
    {
        std::lock_guard lock(p.mutex);
        if (p.writer_waiting) return;
        p.writer_waiting = true;
    }
    auto writer = [clock_port = configured->clock] {
        auto& q = pending();
        runtime::Clock& clock =
            clock_port != nullptr ? *clock_port : runtime::SystemClock::instance();
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(q.mutex);
            seen = q.changes;
        }
        for (;;) {
            clock.sleep_for(kQuietBeforeSave);
            std::lock_guard lock(q.mutex);
            if (q.changes == seen) {
                q.writer_waiting = false;
                break;
            }
            seen = q.changes;
        }
        write_pending();
    };
    configured->spawn_blocking(std::move(writer));
}

}  // namespace

bool is_docked(SidepanelMode mode) {
    return mode == SidepanelMode::DockedLeft || mode == SidepanelMode::DockedRight;
}

std::string_view mode_file_word(SidepanelMode mode) {
    return kModeWords.at(static_cast<std::size_t>(mode));
}

SidepanelState sanitize_sidepanel_state(SidepanelState state) {
    state.docked_width = sane_length(state.docked_width, kMinWidth, 420);
    state.width = sane_length(state.width, kMinWidth, 420);
    state.height = sane_length(state.height, kMinHeight, 700);
    state.x = sane_position(state.x);
    state.y = sane_position(state.y);
    return state;
}

std::string serialize_sidepanel_state(const SidepanelState& state) {
    json::Writer writer(json::WriteOptions{json::Layout::Pretty, false});
    writer.begin_object()
        .key("mode")
        .string(mode_file_word(state.mode))
        .key("x")
        .number(state.x)
        .key("y")
        .number(state.y)
        .key("width")
        .number(state.width)
        .key("height")
        .number(state.height)
        .key("dockedWidth")
        .number(state.docked_width)
        .key("alwaysOnTop")
        .boolean(state.always_on_top)
        .key("alwaysOnBottom")
        .boolean(state.always_on_bottom)
        .key("pushEnabled")
        .boolean(state.push_enabled)
        .end_object();
    // Only ASCII keys and finite numbers go in, so the writer has nothing to refuse.
    return std::move(writer).finish().value_or(std::string());
}

std::expected<SidepanelState, std::string> parse_sidepanel_state(std::string_view text) {
    json::Reader reader(text);
    auto fail = [&](const json::Error& error) -> std::unexpected<std::string> {
        return std::unexpected(reader.here(error).display());
    };
    if (auto opened = reader.begin_object(); !opened) return fail(opened.error());

    SidepanelState state;
    std::set<std::string, std::less<>> seen;
    while (true) {
        auto name = reader.next_member();
        if (!name) return fail(name.error());
        if (!*name) break;
        auto value = reader.read_value();
        if (!value) return fail(value.error());
        if (!seen.insert(**name).second) return fail(json::duplicate_member(**name));
        const std::string& key = **name;
        auto number = [&](double& field) -> std::expected<void, json::Error> {
            if (!value->is_number()) return std::unexpected(json::invalid_type(*value, "a number"));
            field = value->get<double>();
            return {};
        };
        auto flag = [&](bool& field) -> std::expected<void, json::Error> {
            if (!value->is_boolean()) {
                return std::unexpected(json::invalid_type(*value, "a boolean"));
            }
            field = value->get<bool>();
            return {};
        };
        std::expected<void, json::Error> read;
        if (key == "mode") {
            if (!value->is_string()) {
                read = std::unexpected(json::invalid_type(*value, "a mode"));
            } else {
                const auto word = value->get<std::string>();
                std::size_t i = 0;
                while (i < kModeWords.size() && kModeWords[i] != word) ++i;
                if (i == kModeWords.size()) {
                    read = std::unexpected(json::unknown_variant(word, kModeWords));
                } else {
                    state.mode = static_cast<SidepanelMode>(i);
                }
            }
        } else if (key == "x") {
            read = number(state.x);
        } else if (key == "y") {
            read = number(state.y);
        } else if (key == "width") {
            read = number(state.width);
        } else if (key == "height") {
            read = number(state.height);
        } else if (key == "dockedWidth") {
            read = number(state.docked_width);
        } else if (key == "alwaysOnTop") {
            read = flag(state.always_on_top);
        } else if (key == "alwaysOnBottom") {
            read = flag(state.always_on_bottom);
        } else if (key == "pushEnabled") {
            read = flag(state.push_enabled);
        }
        if (!read) return fail(read.error());
    }
    if (auto done = reader.finish(); !done) return fail(done.error());
    for (std::string_view required :
         {"mode", "x", "y", "width", "height", "dockedWidth", "alwaysOnTop"}) {
        if (!seen.contains(required))
            return std::unexpected(json::missing_member(required).display());
    }
    return state;
}

std::filesystem::path sidepanel_state_path() {
    return env()->data_root / kStateFileName;
}

std::atomic<bool>& cached_push_enabled() {
    static std::atomic<bool> cached{false};
    return cached;
}

SidepanelState load_sidepanel_state() {
    {
        auto& p = pending();
        std::lock_guard lock(p.mutex);
        if (p.record) {
            cached_push_enabled().store(p.record->push_enabled);
            return *p.record;
        }
    }
    // A save renames a whole file into place, so a load never sees half a file.
    return load_unlocked();
}

void save_sidepanel_state(const SidepanelState& state) {
    (void)record_change([&](SidepanelState& s) { s = state; });
    write_pending();
}

SidepanelState update_sidepanel_state(const std::function<void(SidepanelState&)>& change) {
    const SidepanelState state = record_change(change).first;
    write_pending();
    return state;
}

SidepanelState update_sidepanel_state_later(const std::function<void(SidepanelState&)>& change) {
    const SidepanelState state = record_change(change).first;
    schedule_quiet_write();
    return state;
}

void flush_sidepanel_state() {
    write_pending();
}

void forget_unsaved_sidepanel_state_for_tests() {
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    p.record.reset();
    ++p.changes;
}

}  // namespace tovrel::window
