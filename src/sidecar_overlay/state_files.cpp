// The over-the-air state files: reading, the whole-file replacement, manifest paths and the
// time stamps stored in them.

#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "sidecar_overlay/internal.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar_overlay {

namespace {

// Returns the mutex for one file, made on first use and never removed, so the reference stays
// valid after the registry lock is released. Normalising makes "a/./b" and "a/b" share a mutex,
// but it works on the text alone: two names that meet through a symbolic link get two mutexes.
std::mutex& file_mutex(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[path.lexically_normal().native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

unsigned field(std::string_view text, std::size_t at, std::size_t width) {
    unsigned value = 0;
    for (char c : text.substr(at, width)) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

// Rounds toward minus infinity where `/` rounds toward zero: -1 by 146097 gives -1, not 0. The
// date functions need this for days before their starting point.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

// Blocks until the file's mutex is free. The mutex is not recursive, so a thread that holds this
// lock must save with `write_json_locked`; `write_json_atomic` would lock it a second time.
StateFileLock::StateFileLock(const std::filesystem::path& path) : lock_(file_mutex(path)) {}

std::filesystem::path ota_state_path(const std::filesystem::path& root) {
    return root / "sidecar-ota" / "state.json";
}

namespace {

std::string read_error_text(std::error_code ec) {
    if (ec == std::errc::file_too_large) {
        return fmt::format("the file is larger than {} bytes", kMaxJsonFileBytes);
    }
    return fs::error_text(ec);
}

std::expected<json::Value, std::string> parse_json_file(
    const std::expected<std::string, std::error_code>& text) {
    if (!text) return std::unexpected(read_error_text(text.error()));
    if (!text::is_valid_utf8(*text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    // Written by the sidecar as well; a name given twice keeps its last value there too.
    auto value = json::parse(*text, json::ReadOptions{127, json::Duplicates::LastWins});
    if (!value) return std::unexpected(value.error().display());
    return std::move(*value);
}

}  // namespace

std::expected<json::Value, std::string> read_json_file(const platform::Files& files,
                                                       const std::filesystem::path& path) {
    return parse_json_file(files.read_capped(path, kMaxJsonFileBytes));
}

std::expected<json::Value, std::string> read_json_beneath(const platform::Files& files,
                                                          const std::filesystem::path& base,
                                                          std::string_view relative) {
    return parse_json_file(files.read_beneath(base, relative, kMaxJsonFileBytes));
}

// Keeps the read result apart from the parse result so that a missing file stays silent, while one
// that exists but cannot be used is logged. Either way callers get an object they can search and
// add members to.
json::Value load_ota_state(const platform::Files& files, const std::filesystem::path& root) {
    const auto text = files.read_beneath(root, "sidecar-ota/state.json", kMaxJsonFileBytes);
    auto state = parse_json_file(text);
    if (state && state->is_object()) return std::move(*state);
    if (text || text.error() != std::errc::no_such_file_or_directory) {
        LOG_WARN(kLogTarget, fmt::format("sidecar-ota: state.json counts as empty: {}",
                                         state ? "it is not an object" : state.error()));
    }
    return json::Value{{"bad", json::Value::array()}};
}

// `state.json` and process 42 give `state.json.42.tmp`. Writes by one process to the same target
// share this name, so they must hold the file's lock.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t pid) {
    auto temp = target;
    temp.replace_extension("json." + std::to_string(pid) + ".tmp");
    return temp;
}

std::expected<void, std::string> write_json_locked(const platform::Files& files,
                                                   const std::filesystem::path& path,
                                                   const json::Value& value) {
    if (path.has_parent_path()) {
        if (auto made = files.private_dir(path.parent_path()); !made) {
            return std::unexpected(made.error());
        }
    }
    // The text is complete before the replacement starts, so a value that cannot be written as
    // JSON leaves the old file in place.
    auto text = json::write(value, json::WriteOptions{json::Layout::Pretty, false});
    if (!text) return std::unexpected(text.error().display());
    const auto temp = temp_path_for(path, process::current_process_id());
    if (auto replaced = files.replace_file(path, temp, *text); !replaced) {
        return std::unexpected(fs::error_text(replaced.error()));
    }
    return {};
}

std::expected<void, std::string> write_json_atomic(const platform::Files& files,
                                                   const std::filesystem::path& path,
                                                   const json::Value& value) {
    StateFileLock lock(path);
    return write_json_locked(files, path, value);
}

// An `attempts` of another type is discarded with its content. The reference points into `state`
// and holds only while that member stays.
json::Value& attempts_object_mut(json::Value& state) {
    auto& attempts = state["attempts"];
    if (!attempts.is_object()) attempts = json::Value::object();
    return attempts;
}

std::optional<std::filesystem::path> safe_relative_join(const std::filesystem::path& root,
                                                        std::string_view manifest_path) {
    if (!manifest_path.starts_with('/')) return std::nullopt;
    // The loop takes one segment per round: "/a/b" joins a, then b. "/", "/a/" and "/a//b" are
    // refused, as each produces an empty segment.
    std::string_view rest = manifest_path.substr(1);
    auto joined = root;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // The length of the set is given because it contains a NUL, at which a plain literal would
        // end. Backslash and colon have a meaning of their own in Windows paths.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
            return std::nullopt;
        }
        joined /= std::filesystem::path(std::string(segment));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return joined;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Counts from 1 March of year 0, 719468 days before 1970, so that the leap day falls at the end of
// a year, and splits the count into eras of 400 years (146097 days). Day 0 gives era 4, day of era
// 135080, year of era 369, day of year 306 and month index 10, which is 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days that came before in the era, so that dividing by 365 gives a year
    // from 0 to 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Five in a row from March have 153 days, which the formula
    // spreads as 31, 30, 31, 30, 31.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Inverse of `civil_from_days`. A day past the end of its month is not refused but runs on: 30
// February 2023 gives the number of 2 March 2023, which `parse_utc_millis` relies on to find dates
// that do not exist.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = month;
    const std::int64_t doy = (153 * (m <= 2 ? m + 9 : m - 3) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string format_utc_millis(std::uint64_t millis) {
    // For example, 90061001 ms is day 1 and 3661 seconds, written 1970-01-02T01:01:01.001Z.
    const auto date = civil_from_days(static_cast<std::int64_t>(millis / 86'400'000));
    const std::uint64_t s = (millis / 1000) % 86'400;
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<unsigned>(s / 3600), static_cast<unsigned>((s % 3600) / 60),
                  static_cast<unsigned>(s % 60), static_cast<unsigned>(millis % 1000));
    return out;
}

std::optional<std::uint64_t> parse_utc_millis(std::string_view text) {
    // The length is tested first, which makes the fixed positions after it valid to read.
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    // Digits only: no writer puts a sign into a stamp.
    for (auto [at, width] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 3}}) {
        // `field` subtracts '0' without a check of its own, so this must come before it is called.
        if (!all_digits(text.substr(at, width))) return std::nullopt;
    }
    const unsigned year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
    const unsigned hour = field(text, 11, 2), minute = field(text, 14, 2);
    const unsigned second = field(text, 17, 2), millis = field(text, 20, 3);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(year, month, day);
    // The range check lets 31 days pass in every month, so the date is converted back and must
    // come out unchanged.
    if (days < 0 || civil_from_days(days) != CivilDate{year, month, day}) return std::nullopt;
    return static_cast<std::uint64_t>(days) * 86'400'000 + hour * 3'600'000ull +
           minute * 60'000ull + second * 1000ull + millis;
}

bool json_equal(const json::Value& a, const json::Value& b) {
    const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
    if (a_int || b_int) {
        if (!a_int || !b_int) return false;
        // One may be held as signed and the other as unsigned.
        if (a.is_number_unsigned() && b.is_number_unsigned()) {
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const auto& u = a.is_number_unsigned() ? a : b;
            const auto& s = a.is_number_unsigned() ? b : a;
            // The sign is checked before the cast, which would turn -1 into the largest unsigned
            // value and match it.
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Pairs members by position, so it relies on both objects giving their members in the same
        // key order; the equal sizes keep `jt` in range.
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
            if (it.key() != jt.key() || !json_equal(it.value(), jt.value())) return false;
        }
        return true;
    }
    return a == b;
}

// The pointer leads into `object` and is valid only while that member is unchanged.
const std::string* string_at(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> plain_count(const json::Value* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // A count can be held either way: one set from an `int`, as in `reset_boot_attempts`, is
    // signed.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto n = value->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

std::string compact_json(const json::Value* value) {
    if (value == nullptr) return "null";
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return value->dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace tovrel::sidecar_overlay
