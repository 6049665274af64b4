// Semantic versions: whatever parses prints back to a text that parses to the same version,
// and comparison is consistent with that.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto version = tovrel::semver::parse(text);
    if (!version) return 0;
    const std::string printed = tovrel::semver::to_string(*version);
    if (printed != text) std::abort();  // the canonical form is the only accepted spelling
    auto again = tovrel::semver::parse(printed);
    if (!again || !(*again == *version) || again->build != version->build) std::abort();
    return 0;
}
