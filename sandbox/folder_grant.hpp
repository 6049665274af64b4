#pragma once
// Access for the container to one folder for the length of a run, and the stack of grants that
// takes them all back, the last made first.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox_port.hpp"

namespace tovrel::sandbox {

inline constexpr std::uint32_t kFullFileAccess = 0x1F01FF;
inline constexpr std::uint32_t kReadAndExecute = 0x1200A9;

/// One grant in force. Ending it writes back the list the folder had, without any explicit entry
/// for the container, so that a grant left behind by a run that was killed goes too.
class FolderGrant {
  public:
    FolderGrant(SandboxPort& port, std::string path, std::string sid, AccessList old_list)
        : port_(&port), path_(std::move(path)), sid_(std::move(sid)), old_(std::move(old_list)) {}
    FolderGrant(FolderGrant&& other) noexcept;
    FolderGrant& operator=(FolderGrant&&) = delete;
    FolderGrant(const FolderGrant&) = delete;
    FolderGrant& operator=(const FolderGrant&) = delete;
    ~FolderGrant();

    const std::string& path() const { return path_; }

  private:
    SandboxPort* port_;
    std::string path_;
    std::string sid_;
    AccessList old_;
};

/// The old list without the explicit entries for `sid`.
AccessList without_sid(const AccessList& list, std::string_view sid);

std::expected<FolderGrant, std::string> grant_folder_access(SandboxPort& port,
                                                            std::string_view path,
                                                            std::string_view sid,
                                                            std::uint32_t mask);

/// The grants of one run. The grant lock is taken before the first grant and given back after
/// the last undo; the grants are undone in reverse order, so a folder granted twice ends with
/// the list it had before the first grant. `undo_all` may be called from another thread (the
/// console's) while the run waits for the shell.
class GrantStack {
  public:
    explicit GrantStack(SandboxPort& port) : port_(port) {}
    GrantStack(const GrantStack&) = delete;
    GrantStack& operator=(const GrantStack&) = delete;
    ~GrantStack() { undo_all(); }

    /// Grants `mask` on `path`; the error text when the lock or the grant fails.
    std::expected<void, std::string> grant(std::string_view path, std::string_view sid,
                                           std::uint32_t mask);
    void undo_all();

  private:
    SandboxPort& port_;
    std::mutex mutex_;
    std::vector<FolderGrant> grants_;
    bool locked_ = false;
};

/// The system error text for a code of `port`.
std::string error_text(SandboxPort& port, SystemCode code);

}  // namespace tovrel::sandbox
