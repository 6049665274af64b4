// A later launch's message as the single-instance listener reads it: any bytes must either be
// refused or decode to a launch that encodes back to exactly the bytes that were read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/linux/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t consumed = 0;
    auto launch = tovrel::platform::linux_os::decode_launch([&](char* out, std::size_t n) {
        if (input.size() - consumed < n) return false;
        std::memcpy(out, input.data() + consumed, n);
        consumed += n;
        return true;
    });
    if (launch) {
        if (launch->args.size() > tovrel::platform::linux_os::kMaxLaunchArgs) std::abort();
        if (tovrel::platform::linux_os::encode_launch(*launch) != input.substr(0, consumed)) {
            std::abort();
        }
    }
    return 0;
}
