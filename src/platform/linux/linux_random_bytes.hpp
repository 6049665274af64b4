#pragma once
#include "platform/random_bytes.hpp"

namespace tovrel::platform::linux_os {

/// `getrandom(2)` from the kernel's pool.
class LinuxRandomBytes : public RandomBytes {
  public:
    std::expected<std::vector<std::uint8_t>, std::string> fill(std::size_t count) override;
};

}  // namespace tovrel::platform::linux_os
