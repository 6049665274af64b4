#pragma once
// The updater plugin's service: where updates are offered and the key that every downloaded
// package must be signed with. A missing or malformed key disables updating altogether; it
// never lets a package through unchecked.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/minisign.hpp"

namespace tovrel::framework {

class Updater {
  public:
    /// From the plugin settings: `endpoints` (a list of URLs) and `pubkey` (the Base64 of a
    /// minisign public-key file). Never fails: unusable settings leave an updater that refuses.
    static Updater from_settings(const nlohmann::ordered_json& settings);

    const std::vector<std::string>& endpoints() const { return endpoints_; }
    /// Why the updater refuses to run, or nothing when it may check for updates.
    std::expected<void, std::string> ready() const;
    /// Checks a downloaded package against its signature (the Base64 of a minisign signature
    /// file, as update manifests carry it) and gives the signature's trusted comment. Fails
    /// whenever the updater is not ready.
    std::expected<std::string, std::string> verify(std::string_view package,
                                                   std::string_view signature_base64) const;
    /// The same for a package read piece by piece, which must be signed over its hash.
    std::expected<std::string, std::string> verify_stream(const minisign::Reader& read,
                                                          std::string_view signature_base64) const;
    /// Whether a signature could belong to a package of ours at all: it reads as a signature
    /// file and names the configured key. Lets an offer be refused before anything is fetched.
    std::expected<void, std::string> check_signature(std::string_view signature_base64) const;

  private:
    std::vector<std::string> endpoints_;
    std::expected<minisign::PublicKey, std::string> key_ = std::unexpected("no public key");
};

}  // namespace tovrel::framework
