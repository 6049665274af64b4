#pragma once
// The operating system's source of unpredictable bytes, for keys that a web page must not be
// able to guess.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tovrel::platform {

class RandomBytes {
  public:
    virtual ~RandomBytes() = default;
    /// `count` bytes, or why the source could not give them.
    virtual std::expected<std::vector<std::uint8_t>, std::string> fill(std::size_t count) = 0;
};

}  // namespace tovrel::platform
