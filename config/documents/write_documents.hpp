#pragma once
// Writes the two embedded permission documents from the permission tables. Runs at build time
// (see main.cpp), so the program carries the texts as constants.

#include <span>
#include <string>

#include "config/permissions.hpp"

namespace tovrel::config::documents {

/// The capability as a JSON object laid out for people: one member per line, two-space indent,
/// short arrays on their key's line, a line feed after every line.
std::string capability_document(const CapabilityTable& capability);

/// The manifests as compact JSON: keys in byte order; in each manifest `default_permission`,
/// `permissions` (by identifier in byte order), `permission_sets`, `global_scope_schema`.
std::string manifest_document(std::span<const ManifestTable> manifests);

}  // namespace tovrel::config::documents
