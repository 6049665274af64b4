// Whatever bytes a message or field carries, a log event stays one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string line =
        tovrel::log::format_line(0, tovrel::log::Level::Info, "tovrel_lib", text,
                                 {tovrel::log::display("d", text), tovrel::log::debug("q", text)});
    if (line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
