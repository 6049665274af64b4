// Whether an offered release counts as an update. Versions decide first; at equal precedence
// the build metadata and the publication date decide, so that a rebuild of the same version
// (a new build label, a later publication) still reaches users, while this very build is not
// offered to itself again.

#include <charconv>
#include <limits>
#include <vector>

#include "base/text.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater {

namespace {

// A release published within this many seconds of the build is taken for the build itself.
constexpr std::int64_t kSameBuildSlack = 5;

// Gives at least one part: an empty text yields a single empty part, and "a..b" yields "a", "" and
// "b", which lets callers refuse doubled or trailing separators. The parts are views into the
// caller's characters, which have to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

// Decimal digits after an optional "+", within the type; nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // from_chars takes a minus sign for signed types, so the digits are checked first: "-5" gives
    // nothing even when T is signed.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for T, such as 4294967296 for 32 unsigned bits, ends here with an error
    // code and gives nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool all_parts(std::string_view label, bool (*accept)(char)) {
    if (label.empty()) return false;
    for (auto part : split(label, '.')) {
        if (part.empty()) return false;
        for (char c : part) {
            if (!accept(c)) return false;
        }
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.push_back('.');
        out += part;
    }
    return out;
}

// Wide enough that no year of 64 bits overflows the day count or its seconds.
__extension__ using Wide = __int128;

// Days from 1970-01-01 to the civil date, for any year of the proleptic Gregorian calendar.
Wide days_from_civil(Wide year, unsigned month, unsigned day) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero, so a negative year is shifted first to round down: year -1
    // gives era -1 and year_of_era 399.
    const Wide era = (year >= 0 ? year : year - 399) / 400;
    const Wide year_of_era = year - era * 400;
    const unsigned shifted_month = month > 2 ? month - 3 : month + 9;
    // The first term is the days before the shifted month: April is month 1 and gives (153 + 2) /
    // 5 = 31, the length of March.
    const Wide day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const Wide day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01 the steps give era 4, year_of_era 369, day_of_year 306 and day_of_era 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

bool is_alphabetic_label(std::string_view label) {
    return all_parts(label,
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool is_numeric_label(std::string_view label) {
    return all_parts(label, [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_prerelease(std::string_view first, std::string_view second) {
    const auto a = split(first, '.');
    const auto b = split(second, '.');
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (i >= b.size()) return std::strong_ordering::greater;
        const auto x = parse_decimal<std::uint64_t>(a[i]);
        const auto y = parse_decimal<std::uint64_t>(b[i]);
        // Two numbers compare by value, so "10" follows "9"; otherwise the text decides. A digit
        // string beyond 64 bits does not parse and is compared as text too.
        const auto order = x && y ? *x <=> *y : a[i] <=> b[i];
        if (order != 0) return order;
    }
    // With the shared parts equal, the longer label is the greater: "1.2" comes before "1.2.1".
    return i < b.size() ? std::strong_ordering::less : std::strong_ordering::equal;
}

// Gives seconds since 1970 for a time in UTC; one with an offset such as "+02:00" gives nothing,
// because the text has to end in Z.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    text = text::trim(text);
    if (text.empty() || (text.back() != 'Z' && text.back() != 'z')) return std::nullopt;
    text.remove_suffix(1);
    auto separator = text.find('T');
    if (separator == std::string_view::npos) separator = text.find('t');
    if (separator == std::string_view::npos) return std::nullopt;

    const auto date = split(text.substr(0, separator), '-');
    if (date.size() != 3) return std::nullopt;
    const auto year = parse_decimal<std::int64_t>(date[0]);
    const auto month = parse_decimal<std::uint32_t>(date[1]);
    const auto day = parse_decimal<std::uint32_t>(date[2]);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return std::nullopt;
    }

    std::string_view clock = text.substr(separator + 1);
    // Fractions of a second are dropped: "12:00:05.75" becomes "12:00:05". Without a dot, find
    // gives npos and the clock stays whole.
    clock = clock.substr(0, clock.find('.'));
    const auto time = split(clock, ':');
    if (time.size() != 3) return std::nullopt;
    const auto hour = parse_decimal<std::uint32_t>(time[0]);
    const auto minute = parse_decimal<std::uint32_t>(time[1]);
    const auto second = parse_decimal<std::uint32_t>(time[2]);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }

    const Wide value =
        days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
    // A year of up to 19 digits can parse while its seconds do not fit 64 bits, so the range is
    // checked before the cast.
    if (value < std::numeric_limits<std::int64_t>::min() ||
        value > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

bool should_update(std::strong_ordering ordering, std::string_view current_build,
                   std::string_view remote_build, std::optional<std::int64_t> remote_date,
                   std::optional<std::int64_t> build_time,
                   const std::optional<std::string>& build_label) {
    if (ordering != 0) return ordering > 0;
    const bool dates_known = remote_date && build_time;
    // publication > build + slack, where the sum cannot overflow: no date lies beyond the
    // largest one.
    const bool newer = dates_known &&
                       *build_time <= std::numeric_limits<std::int64_t>::max() - kSameBuildSlack &&
                       *remote_date > *build_time + kSameBuildSlack;
    // With a build time of 1000, a publication at 1005 stops here and one at 1006 goes on. A
    // differing build label cannot override this.
    if (dates_known && !newer) return false;
    // Without a remote label the date alone decides, and an unknown date on either side means no
    // update.
    if (remote_build.empty()) return newer;

    std::string_view local = current_build;
    // The version's own build metadata wins; the label taken from the build record is the
    // fallback.
    if (local.empty() && build_label) local = *build_label;
    if (local.empty()) return true;
    if (remote_build == local) return false;
    // Labels of one kind can be ordered, so "12" replaces "9" but not the reverse. Mixed ones such
    // as "a1b2" have no order, and there a mere difference counts as an update.
    if ((is_numeric_label(remote_build) && is_numeric_label(local)) ||
        (is_alphabetic_label(remote_build) && is_alphabetic_label(local))) {
        return compare_prerelease(remote_build, local) > 0;
    }
    return true;
}

bool compare_update_versions(semver::Version current, RemoteRelease remote,
                             std::optional<std::int64_t> build_time,
                             std::optional<std::string> build_label) {
    const auto ordering = remote.version <=> current;
    if (ordering != 0) return ordering > 0;
    return should_update(ordering, join(current.build), join(remote.version.build), remote.pub_date,
                         build_time, build_label);
}

BuildFacts build_facts(const semver::Version& current, const std::optional<BuildRecord>& record) {
    BuildFacts facts;
    if (!record) return facts;
    if (record->build_name) {
        const std::string prefix = semver::to_string(current) + "-";
        const std::string& name = *record->build_name;
        // The name must be longer than the prefix, so a label found here is not empty: version
        // 1.2.0 with the name "1.2.0-nightly" gives "nightly".
        if (name.size() > prefix.size() && name.starts_with(prefix)) {
            facts.build_label = name.substr(prefix.size());
        }
    }
    // A date that does not parse leaves build_time empty, and should_update then decides by the
    // labels.
    if (record->build_date) facts.build_time = parse_rfc3339(*record->build_date);
    return facts;
}

}  // namespace tovrel::updater
