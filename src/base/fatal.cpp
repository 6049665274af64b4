/*
 * Writes the message and flushes by hand, because `_Exit` runs no exit handlers or destructors.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovrel {

void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace tovrel
