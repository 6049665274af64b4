// The update server's side of a check: where it is, which addresses a download may come from
// and the release description it answers with. The description is ours to define, so it is
// read strictly: a server that sends anything else is not one of ours.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater {

namespace {

// Judges the host only as the parser classified it; no name is looked up, so a host that is not an
// IPv4 or IPv6 number gives false.
bool is_loopback(const url::Url& parsed) {
    const auto& host = parsed.parsed_host();
    if (!host) return false;
    if (host->kind == url::Host::Kind::Ipv4) return (host->ipv4 >> 24) == 127;
    if (host->kind == url::Host::Kind::Ipv6) {
        return host->ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    }
    return false;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that itself contains `from` is
    // not expanded again and the loop ends. `from` must not be empty, as an empty text is found at
    // every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

bool is_loopback_url(std::string_view url) {
    auto parsed = url::parse(url);
    // An address that does not parse gives false, which makes choose_endpoint fall back to the
    // compiled endpoint.
    return parsed && is_loopback(*parsed);
}

std::expected<void, std::string> check_update_url(std::string_view url) {
    auto parsed = url::parse(url);
    if (!parsed)
        return std::unexpected(fmt::format("the address does not parse ({})", parsed.error()));
    // Any non-empty host will do over https; the loopback test below matters only for plain http.
    if (parsed->scheme() == "https" && parsed->parsed_host() &&
        parsed->parsed_host()->kind != url::Host::Kind::Empty) {
        return {};
    }
    if (parsed->scheme() == "http" && is_loopback(*parsed)) return {};
    return std::unexpected(
        fmt::format("updates come only over https, not from {}", parsed->log_form()));
}

std::string endpoint_url(std::string_view endpoint_template) {
    std::string url(endpoint_template);
    replace_all(url, "{{target}}", kTarget);
    replace_all(url, "{{arch}}", kArch);
    return url;
}

EndpointChoice choose_endpoint(std::string_view compiled, const std::optional<std::string>& value) {
    if (!value) return {std::string(compiled), std::nullopt};
    // The override is returned as a template too, so it may carry the same placeholders that
    // endpoint_url fills in.
    if (is_loopback_url(*value)) return {*value, std::nullopt};
    return {std::string(compiled), fmt::format("{} ignored: its host is not a loopback address",
                                               kEndpointOverrideVariable)};
}

std::expected<Release, std::string> decode_release(std::string_view body) {
    // Measured before parsing, so an oversized body costs no parse. A body of exactly
    // kMaxDescriptionBytes still passes.
    if (body.size() > kMaxDescriptionBytes) {
        return std::unexpected(
            fmt::format("the release description exceeds {} bytes", kMaxDescriptionBytes));
    }
    // Duplicates are refused here because the member checks below could not tell which of two
    // "url" values was meant.
    auto value = json::parse(body, {.max_depth = 2, .duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::unexpected(
            fmt::format("the release description is not valid JSON: {}", value.error().display()));
    }
    if (!value->is_object()) {
        return std::unexpected("the release description is not a JSON object");
    }
    constexpr std::array<std::string_view, 5> kMembers = {"version", "notes", "pub_date", "url",
                                                          "signature"};
    for (const auto& [name, member] : value->items()) {
        // An unknown name is the server's own text and goes through shown_text; past this check
        // the name is one of the five and can be printed as it is.
        if (std::find(kMembers.begin(), kMembers.end(), name) == kMembers.end()) {
            return std::unexpected(fmt::format(
                "the release description has an unknown member \"{}\"", shown_text(name)));
        }
        if (!member.is_string()) {
            return std::unexpected(
                fmt::format("the release description's \"{}\" is not a string", name));
        }
    }
    // Must come before the lookups below, which rely on these members being present; the loop
    // above has already made sure they are strings.
    for (std::string_view required : {"version", "url", "signature"}) {
        if (!value->contains(required)) {
            return std::unexpected(fmt::format("the release description has no \"{}\"", required));
        }
    }

    Release release;
    release.version_text = (*value)["version"].get<std::string>();
    auto version = semver::parse(release.version_text);
    if (!version) {
        return std::unexpected(fmt::format("the release version is not a semantic version: {}",
                                           shown_text(version.error())));
    }
    release.version = std::move(*version);
    // The text is rewritten from the parsed version, so later users, such as the expected trusted
    // comment, see one spelling.
    release.version_text = semver::to_string(release.version);
    if (value->contains("notes")) release.notes = (*value)["notes"].get<std::string>();
    // Kept as text: a date that does not read as one does not refuse the release here.
    if (value->contains("pub_date")) release.pub_date = (*value)["pub_date"].get<std::string>();
    release.url = (*value)["url"].get<std::string>();
    // The download address obeys the same rule as any update address, so http passes only for a
    // loopback host.
    if (auto allowed = check_update_url(release.url); !allowed) {
        return std::unexpected("the release's download address is refused: " + allowed.error());
    }
    release.signature = (*value)["signature"].get<std::string>();
    // Decoded only to check and measure it; the release keeps the Base64 text. The limit counts
    // decoded bytes, where four Base64 characters stand for at most three.
    auto signature = crypto::base64_decode(release.signature);
    if (!signature) return std::unexpected("the release's signature is not Base64");
    if (signature->size() > kMaxSignatureBytes) {
        return std::unexpected(
            fmt::format("the release's signature exceeds {} bytes", kMaxSignatureBytes));
    }
    return release;
}

}  // namespace tovrel::updater
