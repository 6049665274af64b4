#include <cstdio>
#include <cstdlib>

#include "text_injector/text_injector.hpp"

namespace tovrel::text_injector {

std::vector<std::u16string> chunk_utf16(std::u16string_view units, std::size_t max_units) {
    if (max_units < 2) {
        std::fputs("chunk size must fit a surrogate pair\n", stderr);
        std::abort();
    }
    std::vector<std::u16string> chunks;
    std::size_t start = 0;
    while (start < units.size()) {
        const bool cut_inside = units.size() - start > max_units;
        std::size_t end = cut_inside ? start + max_units : units.size();
        // Only the unit before the cut matters; with max_units >= 2 the chunk keeps at least one.
        if (cut_inside && (units[end - 1] & 0xFC00) == 0xD800) --end;
        chunks.emplace_back(units.substr(start, end - start));
        start = end;
    }
    return chunks;
}

}  // namespace tovrel::text_injector
