#include "base/crypto.hpp"
#include "lib/commands/commands.hpp"
#include "lib/startup/startup.hpp"

namespace tovrel::lib {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    return crypto::hex_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tovrel::lib
