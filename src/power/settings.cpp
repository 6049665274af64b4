/*
 * Keeps three booleans in a small JSON file and turns them into text and back. Loading reads the
 * bytes, checks that they are UTF-8 and parses them, falling back to the defaults at any failure.
 * Saving formats the text and replaces the file. Writers hold `settings_mutex_` around these
 * helpers, which take no lock themselves, while a plain load goes without it and relies on the
 * file being replaced whole.
 */
#include <array>
#include <bitset>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "power/power.hpp"

namespace tovrel::power {

namespace {

// The position of a name here is the position of its field in `fields_of`, and also its place in
// the array form. The three orders must change together, as must the names spelled out in
// `home_hub_settings_text`.
constexpr std::array<std::string_view, 3> kMembers = {"launchAtLogin", "preventSleep",
                                                      "homeHubEnabled"};

std::array<bool*, 3> fields_of(HomeHubSettings& s) {
    return {&s.launch_at_login, &s.prevent_sleep, &s.home_hub_enabled};
}

std::filesystem::path settings_path(const PowerEnvironment& env) {
    return env.data_root / kSettingsFileName;
}

HomeHubSettings load_with(const PowerEnvironment& env) {
    auto bytes = env.files->read_all(settings_path(env));
    // A file that cannot be read and one that is not UTF-8 both give the defaults without a log
    // line; only a parse error is reported below.
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    auto parsed = parse_home_hub_settings(*bytes);
    if (!parsed) {
        LOG_WARN(kLogTarget, fmt::format("Home Hub settings file corrupted, using defaults: {}",
                                         parsed.error()));
        return {};
    }
    return *parsed;
}

// The caller holds the settings lock.
void save_with(const PowerEnvironment& env, const HomeHubSettings& settings) {
    if (auto made = env.files->mkdirs(env.data_root); !made) {
        LOG_WARN(kLogTarget, fmt::format("Failed to create Home Hub settings dir: {}",
                                         fs::error_text(made.error())));
        return;
    }
    // The temporary file sits in the same folder as the target, because a rename cannot cross file
    // systems. Process 4242 writes `home-hub-settings.json.4242.tmp`, so two running programs do
    // not share a temporary file.
    const auto target = settings_path(env);
    // Written whole and renamed over the old file: a crash in the middle never leaves a file
    // that reads as corrupt and silently turns Home Hub mode off.
    const auto temp =
        env.data_root / fmt::format("{}.{}.tmp", kSettingsFileName, process::current_process_id());
    if (auto written = env.files->replace_file(target, temp, home_hub_settings_text(settings));
        !written) {
        LOG_WARN(kLogTarget, fmt::format("Failed to save Home Hub settings: {}",
                                         fs::error_text(written.error())));
    }
}

}  // namespace

std::string log_debug(const HomeHubSettings& s) {
    return fmt::format(
        "HomeHubSettings {{ launch_at_login: {}, prevent_sleep: {}, home_hub_enabled: {} }}",
        s.launch_at_login, s.prevent_sleep, s.home_hub_enabled);
}

std::string home_hub_settings_text(const HomeHubSettings& settings) {
    // Booleans only: nothing here can fail to serialise.
    return fmt::format(
        "{{\n  \"launchAtLogin\": {},\n  \"preventSleep\": {},\n"
        "  \"homeHubEnabled\": {}\n}}",
        settings.launch_at_login, settings.prevent_sleep, settings.home_hub_enabled);
}

// Pulls values one at a time from the reader into `settings`, which is returned only when the
// whole text was accepted. A failure halfway discards the fields already filled.
std::expected<HomeHubSettings, std::string> parse_home_hub_settings(std::string_view text) {
    // Values of unknown members are skipped whatever they hold, duplicates inside them too.
    json::Reader reader(text, json::ReadOptions{.duplicates = json::Duplicates::LastWins});
    const auto fail = [&](const json::Error& error) {
        return std::unexpected(reader.here(error).display());
    };
    HomeHubSettings settings;
    const auto fields = fields_of(settings);

    auto kind = reader.peek();
    if (!kind) return fail(kind.error());
    if (*kind == json::Kind::Object) {
        if (auto begun = reader.begin_object(); !begun) return fail(begun.error());
        // The reader lets duplicates pass, so a repeated known member is caught with these bits
        // instead.
        std::bitset<3> seen;
        for (;;) {
            auto name = reader.next_member();
            if (!name) return fail(name.error());
            if (!*name) break;
            // Ends at the member's index, or at 3 for an unknown name: `preventSleep` gives 1,
            // `theme` gives 3.
            std::size_t field = 0;
            while (field < kMembers.size() && kMembers[field] != **name) ++field;
            if (field < kMembers.size() && seen.test(field))
                return fail(json::duplicate_member(**name));
            // An unknown member's value is read too, since the reader has to get past it to reach
            // the next name.
            auto value = reader.read_value();
            if (!value) return fail(value.error());
            if (field == kMembers.size()) continue;
            seen.set(field);
            auto flag = json::to<bool>(*value);
            if (!flag) return fail(flag.error());
            *fields[field] = *flag;
        }
    } else if (*kind == json::Kind::Array) {
        // Elements fill the fields from the front, so `[true]` sets only `launch_at_login` and
        // `[]` leaves the defaults.
        if (auto begun = reader.begin_array(); !begun) return fail(begun.error());
        std::size_t count = 0;
        for (;;) {
            auto more = reader.next_element();
            if (!more) return fail(more.error());
            if (!*more) break;
            // Checked before the element is read: with four elements, `count` is 3 at the last one
            // and the error reports a length of 4.
            if (count == kMembers.size())
                return fail(json::invalid_length(count + 1, "at most 3 elements in array"));
            auto value = reader.read_value();
            if (!value) return fail(value.error());
            auto flag = json::to<bool>(*value);
            if (!flag) return fail(flag.error());
            *fields[count++] = *flag;
        }
    } else {
        // Reading the value first lets malformed text report its own error rather than a wrong
        // type.
        auto value = reader.read_value();
        if (!value) return fail(value.error());
        return fail(json::invalid_type(*value, "struct HomeHubSettings"));
    }
    if (auto done = reader.finish(); !done) return fail(done.error());
    return settings;
}

HomeHubSettings HomeHubPower::load_home_hub_settings() const {
    return load_with(environment_);
}

void HomeHubPower::save_home_hub_settings(const HomeHubSettings& settings) {
    std::lock_guard lock(settings_mutex_);
    save_with(environment_, settings);
}

// `change` runs with the lock held, and the mutex is not recursive, so it must not save or update
// through the same object. A failed save is only logged; the caller gets the edited settings
// either way.
HomeHubSettings HomeHubPower::update_home_hub_settings(
    const std::function<void(HomeHubSettings&)>& change) {
    std::lock_guard lock(settings_mutex_);
    HomeHubSettings settings = load_with(environment_);
    change(settings);
    save_with(environment_, settings);
    return settings;
}

}  // namespace tovrel::power
