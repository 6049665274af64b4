// The side panel's saved record. Every change goes through one lock around load, change and
// record, so that a window event and a WINDOW_CONTROL arriving together do not overwrite each
// other's change. The only copy kept in memory is a change not yet on disk: the user's drags
// send an event per pointer motion, and each save costs two flushes to disk, so their records
// are written once the panel has been still for a moment (or at exit), off the main thread;
// every other change is written at once. A load sees the record not yet written.

#include <array>
#include <atomic>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "window/internal.hpp"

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

}  // namespace

struct SidepanelStateFile::Shared {
    Shared(std::filesystem::path root, runtime::Clock& c,
           std::function<void(std::function<void()>)> spawn)
        : data_root(std::move(root)), clock(c), spawn_blocking(std::move(spawn)) {}

    const std::filesystem::path data_root;
    runtime::Clock& clock;
    const std::function<void(std::function<void()>)> spawn_blocking;

    // The lock of `update`; saves from outside it take it too, so that no save lands between
    // another caller's load and save.
    std::mutex file_mutex;

    // The damaged text last warned about. Every decision reloads the file, so one damaged file
    // would otherwise repeat its warning on every event until a save replaces it.
    std::mutex notice_mutex;
    std::optional<std::string> reported;

    // The change not yet on disk, if any, and the count of changes recorded; a write clears the
    // record only when no newer one came while it was under way.
    std::mutex mutex;
    std::optional<SidepanelState> record;
    std::uint64_t changes = 0;
    bool writer_waiting = false;

    std::atomic<bool> push_enabled{false};

    std::filesystem::path path() const { return data_root / kStateFileName; }

    void forget_corruption() {
        std::lock_guard lock(notice_mutex);
        reported.reset();
    }

    void report_corruption(const std::string& text, const std::string& reason) {
        {
            std::lock_guard lock(notice_mutex);
            if (reported == text) return;
            reported = text;
        }
        LOG_WARN(kLogTarget, "Sidepanel state file corrupted, using defaults: " + reason);
    }

    SidepanelState load_unlocked() {
        auto text = fs::read_file(path());
        if (!text || !text::is_valid_utf8(*text)) {
            forget_corruption();
            push_enabled.store(false);
            return {};
        }
        auto parsed = parse_sidepanel_state(*text);
        if (!parsed) {
            report_corruption(*text, parsed.error());
            push_enabled.store(false);
            return {};
        }
        forget_corruption();
        const SidepanelState state = sanitize_sidepanel_state(*parsed);
        push_enabled.store(state.push_enabled);
        return state;
    }

    void save_unlocked(const SidepanelState& given) {
        const SidepanelState state = sanitize_sidepanel_state(given);
        push_enabled.store(state.push_enabled);
        const auto target = path();
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) {
            LOG_WARN(kLogTarget, "Failed to create sidepanel state dir: " + fs::error_text(ec));
            return;
        }
        // Written beside the target and renamed over it: a crash or a full disk mid-write leaves
        // the previous file whole instead of a truncated one.
        auto temp = target;
        temp += "." + std::to_string(process::current_process_id()) + ".tmp";
        if (auto written = fs::replace_file(target, temp, serialize_sidepanel_state(state));
            !written) {
            LOG_WARN(kLogTarget,
                     "Failed to save sidepanel state: " + fs::error_text(written.error()));
        }
    }

    // Records a change on top of the newest record; returns it, sanitised.
    SidepanelState record_change(const std::function<void(SidepanelState&)>& change) {
        std::lock_guard lock(mutex);
        SidepanelState state = record ? *record : load_unlocked();
        change(state);
        state = sanitize_sidepanel_state(state);
        push_enabled.store(state.push_enabled);
        record = state;
        ++changes;
        return state;
    }

    // Writes the newest record when there is one; the file lock orders writes.
    void write_pending() {
        std::lock_guard file(file_mutex);
        SidepanelState newest;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(mutex);
            if (!record) return;
            newest = *record;
            number = changes;
        }
        save_unlocked(newest);
        std::lock_guard lock(mutex);
        if (changes == number) record.reset();
    }
};

namespace {

// One writer at a time waits for the panel to be still: each new change restarts the wait.
void schedule_quiet_write(const std::shared_ptr<SidepanelStateFile::Shared>& shared) {
    if (!shared->spawn_blocking) {
        // Without a lane for blocking work there is nowhere to wait: written at once.
        shared->write_pending();
        return;
    }
    {
        std::lock_guard lock(shared->mutex);
        if (shared->writer_waiting) return;
        shared->writer_waiting = true;
    }
    shared->spawn_blocking([shared] {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(shared->mutex);
            seen = shared->changes;
        }
        for (;;) {
            shared->clock.sleep_for(kQuietBeforeSave);
            std::lock_guard lock(shared->mutex);
            if (shared->changes == seen) {
                shared->writer_waiting = false;
                break;
            }
            seen = shared->changes;
        }
        shared->write_pending();
    });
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

SidepanelStateFile::SidepanelStateFile(std::filesystem::path data_root, runtime::Clock& clock,
                                       std::function<void(std::function<void()>)> spawn_blocking)
    : shared_(std::make_shared<Shared>(std::move(data_root), clock, std::move(spawn_blocking))) {}

std::filesystem::path SidepanelStateFile::path() const {
    return shared_->path();
}

bool SidepanelStateFile::push_enabled() const {
    return shared_->push_enabled.load();
}

SidepanelState SidepanelStateFile::load() const {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->record) {
            shared_->push_enabled.store(shared_->record->push_enabled);
            return *shared_->record;
        }
    }
    // A save renames a whole file into place, so a load never sees half a file.
    return shared_->load_unlocked();
}

void SidepanelStateFile::save(const SidepanelState& state) const {
    (void)shared_->record_change([&](SidepanelState& s) { s = state; });
    shared_->write_pending();
}

SidepanelState SidepanelStateFile::update(
    const std::function<void(SidepanelState&)>& change) const {
    const SidepanelState state = shared_->record_change(change);
    shared_->write_pending();
    return state;
}

SidepanelState SidepanelStateFile::update_later(
    const std::function<void(SidepanelState&)>& change) const {
    const SidepanelState state = shared_->record_change(change);
    schedule_quiet_write(shared_);
    return state;
}

void SidepanelStateFile::flush() const {
    shared_->write_pending();
}

}  // namespace tovrel::window
