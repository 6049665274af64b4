/*
 * Parses, orders and prints semantic versions. parse cuts the text from its end towards its start,
 * build metadata first, then the pre-release, then the three numbers, and hands the pieces to
 * identifiers and number, whose error texts it wraps with the whole input. The comparison leans on
 * what parse has checked: numeric pre-release identifiers without leading zeros can be ordered by
 * length.
 */
#include "base/semver.hpp"

#include <charconv>

namespace tovrel::semver {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Once the part is known to be all digits, the conversion can fail only by overflow:
// 18446744073709551615 passes and 18446744073709551616 is too large. A lone "0" is accepted, "01"
// is not.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
    if (!is_digits(part)) return std::unexpected(std::string(what) + " is not a number");
    if (part.size() > 1 && part[0] == '0') {
        return std::unexpected(std::string(what) + " has a leading zero");
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::unexpected(std::string(what) + " is too large");
    }
    return value;
}

// numeric_rule is set for pre-release identifiers only, so "1.0.0-01" is refused while "1.0.0+01"
// passes.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text,
                                                                 bool numeric_rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // After the last dot the length runs past the end and substr shortens it to what is left.
        // Empty text yields one empty identifier, so a bare trailing "-" or "+" is an error.
        const std::string_view id = text.substr(start, dot - start);
        if (id.empty()) return std::unexpected("empty identifier");
        if (id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string_view::npos) {
            return std::unexpected("invalid character in identifier");
        }
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') {
            return std::unexpected("numeric pre-release identifier has a leading zero");
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers are compared as text, so their size has no limit: "9" sorts before "10"
// because it is shorter, and equal lengths compare digit by digit. Leading zeros would break this.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = is_digits(a);
    const bool bn = is_digits(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier sorts before one with letters or hyphens, so "1" comes before "alpha".
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // false orders before true, so the side with a pre-release is the lesser; two releases come
    // out equal.
    if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
    for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
        if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
    }
    // With all shared identifiers equal, the longer list wins: "alpha" sorts before "alpha.1".
    return pre.size() <=> other.pre.size();
}

std::expected<Version, std::string> parse(std::string_view text) {
    auto fail = [&](const std::string& why) {
        return std::unexpected("invalid semantic version \"" + std::string(text) + "\": " + why);
    };
    std::string_view core = text;
    Version v;
    // The build part must go first because it may hold hyphens: in "1.0.0+a-b" the search for "-"
    // would otherwise cut inside it.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(core.substr(plus + 1), false);
        if (!build) return fail(build.error());
        v.build = std::move(*build);
        core = core.substr(0, plus);
    }
    // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-a-b" has
    // the single identifier "a-b".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(core.substr(dash + 1), true);
        if (!pre) return fail(pre.error());
        v.pre = std::move(*pre);
        core = core.substr(0, dash);
    }
    const auto dot1 = core.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return fail("expected MAJOR.MINOR.PATCH");
    auto major = number(core.substr(0, dot1), "major");
    auto minor = number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
    auto patch = number(core.substr(dot2 + 1), "patch");
    for (const auto* part : {&major, &minor, &patch}) {
        if (!*part) return fail(part->error());
    }
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string to_string(const Version& version) {
    std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.patch);
    auto join = [&](char lead, const std::vector<std::string>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            out += i == 0 ? lead : '.';
            out += ids[i];
        }
    };
    join('-', version.pre);
    join('+', version.build);
    return out;
}

}  // namespace tovrel::semver
