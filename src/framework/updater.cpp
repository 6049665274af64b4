/*
 * Turns the updater's settings into an object that holds either a parsed public key or the reason
 * why there is none, beside the list of endpoints. from_settings reports no failure itself: the
 * reason rests in key_ and comes out through ready(). Each check of a package or signature asks
 * ready() first, then decodes the Base64 and leaves the signature work to minisign.
 */
#include "framework/updater.hpp"

#include "base/crypto.hpp"

namespace tovrel::framework {

Updater Updater::from_settings(const nlohmann::ordered_json& settings) {
    Updater updater;
    if (!settings.is_object()) {
        updater.key_ = std::unexpected("the updater has no settings");
        return updater;
    }
    if (auto endpoints = settings.find("endpoints");
        endpoints != settings.end() && endpoints->is_array()) {
        for (const auto& url : *endpoints) {
            // Entries that are not strings are skipped; if none is left, ready() reports it and
            // not this method.
            if (url.is_string()) updater.endpoints_.push_back(url.get<std::string>());
        }
    }
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) {
        updater.key_ = std::unexpected("the updater settings have no public key");
    } else {
        updater.key_ = minisign::parse_public_key_base64(pubkey->get<std::string>());
    }
    return updater;
}

std::expected<void, std::string> Updater::ready() const {
    if (!key_) return std::unexpected("updater disabled: " + key_.error());
    if (endpoints_.empty()) return std::unexpected("updater disabled: no update endpoint");
    return {};
}

std::expected<std::string, std::string> Updater::verify(std::string_view package,
                                                        std::string_view signature_base64) const {
    // ready() must pass before *key_ is read, since key_ may hold an error instead of a key.
    if (auto ok = ready(); !ok) return std::unexpected(ok.error());
    auto signature = crypto::base64_decode(signature_base64);
    if (!signature) return std::unexpected("the update signature is not Base64");
    return minisign::verify(*key_, package, *signature);
}

std::expected<std::string, std::string> Updater::verify_stream(
    const minisign::Reader& read, std::string_view signature_base64) const {
    if (auto ok = ready(); !ok) return std::unexpected(ok.error());
    auto signature = crypto::base64_decode(signature_base64);
    if (!signature) return std::unexpected("the update signature is not Base64");
    return minisign::verify_stream(*key_, read, *signature);
}

std::expected<void, std::string> Updater::check_signature(std::string_view signature_base64) const {
    if (auto ok = ready(); !ok) return ok;
    auto signature = crypto::base64_decode(signature_base64);
    if (!signature) return std::unexpected("the update signature is not Base64");
    auto id = minisign::signature_key_id(*signature);
    if (!id) return std::unexpected(id.error());
    // Only the key id is compared here; the signature itself is tested by verify() or
    // verify_stream(), which need the package.
    if (*id != key_->key_id) return std::unexpected("the signature was made with another key");
    return {};
}

}  // namespace tovrel::framework
