/*
 * Gives a sid access to a folder and later takes it away again. A grant reads the folder's current
 * list, has the port build a new one with the added entry, writes that, and keeps the old list in
 * an object whose destructor writes it back without the sid. The stack owns those objects, and one
 * mutex covers both granting and undoing, so an undo from another thread waits for a grant in
 * progress.
 */
#include "folder_grant.hpp"

#include <algorithm>
#include <utility>

#include "windows_text.hpp"

namespace tovrel::sandbox {

std::string error_text(SandboxPort& port, SystemCode code) {
    return system_error_text(code, port.system_message(code));
}

// Clearing the source's port marks it as empty, so its destructor writes nothing; otherwise each
// move into the vector would undo the grant.
FolderGrant::FolderGrant(FolderGrant&& other) noexcept
    : port_(std::exchange(other.port_, nullptr)),
      path_(std::move(other.path_)),
      sid_(std::move(other.sid_)),
      old_(std::move(other.old_)) {}

FolderGrant::~FolderGrant() {
    // Nothing can be done about a failed undo at this point, and the launcher reports none.
    if (port_ != nullptr) (void)port_->write_folder_access(path_, without_sid(old_, sid_));
}

AccessList without_sid(const AccessList& list, std::string_view sid) {
    // An absent list stays absent and is not turned into an empty one; a list whose entries all go
    // comes back present but empty.
    if (!list) return std::nullopt;
    std::vector<AccessEntry> kept;
    std::copy_if(list->begin(), list->end(), std::back_inserter(kept),
                 [&](const AccessEntry& e) { return e.sid != sid; });
    return kept;
}

std::expected<FolderGrant, std::string> grant_folder_access(SandboxPort& port,
                                                            std::string_view path,
                                                            std::string_view sid,
                                                            std::uint32_t mask) {
    auto old_list = port.read_folder_access(path);
    if (!old_list) {
        return std::unexpected("could not read the folder's permissions: " +
                               error_text(port, old_list.error()));
    }
    const AccessEntry entry{std::string(sid), mask, kSubContainersAndObjectsInherit};
    auto new_list = port.build_folder_access(*old_list, entry);
    if (!new_list) {
        return std::unexpected("could not build the folder grant: " +
                               error_text(port, new_list.error()));
    }
    // Until this write succeeds the folder is unchanged, so the earlier failures have nothing to
    // undo.
    if (auto written = port.write_folder_access(path, *new_list); !written) {
        return std::unexpected("could not grant access to the folder: " +
                               error_text(port, written.error()));
    }
    return FolderGrant(port, std::string(path), std::string(sid), std::move(*old_list));
}

std::expected<void, std::string> GrantStack::grant(std::string_view path, std::string_view sid,
                                                   std::uint32_t mask) {
    const std::lock_guard hold(mutex_);
    if (!locked_) {
        if (auto locked = port_.lock_grants(); !locked) {
            return std::unexpected("could not take the folder-grant lock: " +
                                   error_text(port_, locked.error()));
        }
        // Stays set even if the grant below fails; undo_all then gives the lock back.
        locked_ = true;
    }
    auto granted = grant_folder_access(port_, path, sid, mask);
    if (!granted) return std::unexpected(std::move(granted.error()));
    grants_.push_back(std::move(*granted));
    return {};
}

void GrantStack::undo_all() {
    // Popping from the back matters with two sids on one folder: the second grant's old list holds
    // the first sid's entry, so undoing it last would bring that entry back. A repeated call finds
    // no grants and no lock, and does nothing.
    const std::lock_guard hold(mutex_);
    while (!grants_.empty()) grants_.pop_back();
    if (locked_) {
        port_.unlock_grants();
        locked_ = false;
    }
}

}  // namespace tovrel::sandbox
