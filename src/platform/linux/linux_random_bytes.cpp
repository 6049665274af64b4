/*
 * Calls getrandom until the buffer is full, because a single call may return fewer bytes than
 * asked for or be interrupted by a signal; the caller gets all `count` bytes or an error.
 */
#include "platform/linux/linux_random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace tovrel::platform::linux_os {

std::expected<std::vector<std::uint8_t>, std::string> LinuxRandomBytes::fill(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::getrandom(bytes.data() + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::system_category().message(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace tovrel::platform::linux_os
