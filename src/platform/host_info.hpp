#pragma once
// The versions this host runs on, as the host disclosure reports them.

#include <expected>
#include <string>

namespace tovrel::platform {

class HostInfoPort {
  public:
    virtual ~HostInfoPort() = default;
    /// The installed web view runtime's version text, or why it cannot be read.
    virtual std::expected<std::string, std::string> webview_version() const = 0;
    /// The operating system's version as dotted digits, or a sentence saying why it cannot be
    /// read ("Windows version unreadable from the registry").
    virtual std::expected<std::string, std::string> os_version() const = 0;
};

}  // namespace tovrel::platform
