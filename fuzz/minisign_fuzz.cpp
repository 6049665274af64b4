// Minisign keys and signatures from untrusted bytes: never a crash, and never a signature that
// verifies without the signing key (the fixed key below has no known secret half).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)tovrel::minisign::parse_public_key_base64(input);
    auto parsed = tovrel::minisign::parse_public_key_file(input);
    if (parsed && input.find("untrusted comment: ") != 0) std::abort();

    tovrel::minisign::PublicKey key;
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    key.ed25519.fill(0x5a);
    const auto split = input.find('\0');
    const std::string_view payload = input.substr(0, split);
    const std::string_view signature =
        split == std::string_view::npos ? input : input.substr(split + 1);
    if (tovrel::minisign::verify(key, payload, signature)) std::abort();
    return 0;
}
