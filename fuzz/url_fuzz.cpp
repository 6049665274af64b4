// A parsed URL written out and read back gives the same URL: the serialisation that the policies
// compare and hand on must mean what was parsed. Pattern parsing and matching must not crash on
// any text either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = tovrel::url::parse(text);
    if (const auto pattern = tovrel::url::UrlPattern::parse(text); pattern && url) {
        (void)pattern->matches(*url);
    }
    if (!url) return 0;
    const std::string first = url->href();
    const auto again = tovrel::url::parse(first);
    if (!again || again->href() != first ||
        again->origin().serialize() != url->origin().serialize()) {
        __builtin_trap();
    }
    return 0;
}
