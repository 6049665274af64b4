#pragma once
// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build metadata), parsed
// strictly and ordered by precedence, so that offered update versions compare correctly with
// the program's own.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    /// Dot-separated identifiers after "-"; empty for a release.
    std::vector<std::string> pre;
    /// Dot-separated identifiers after "+"; ignored by comparisons.
    std::vector<std::string> build;

    /// Precedence: build metadata plays no part, a pre-release sorts before its release.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

/// Refuses leading zeros in numbers, empty identifiers, characters outside [0-9A-Za-z-], and
/// numbers that do not fit 64 bits.
std::expected<Version, std::string> parse(std::string_view text);

/// The canonical text, which `parse` reads back to an equal version.
std::string to_string(const Version& version);

}  // namespace tovrel::semver
