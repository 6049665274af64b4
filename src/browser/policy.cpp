// Which URLs a tab may open. The tabs show pages from anywhere on the agent's behalf; they must
// never become a way into the program's own relay or pages, however a page or the agent spells
// the address.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "browser/browser.hpp"

namespace tovrel::browser {

namespace {

// Judges addresses at three moments against one TabUrlPolicy: the URL text in tab_url_policy, the
// addresses a name resolves to in refuse_names_of_this_machine, and the address of an actual
// connection in allow_tab_connection. All three refuse the relay when a relay port meets an
// address that is_relay_address recognises, so other ports on this machine stay open to tabs. The
// text check also refuses the app's own origin and names under .localhost. Addresses are folded to
// one form both when the policy is built and when they are tested, since the comparison is exact.
// The webview handlers at the end turn these decisions into answers and log their refusals.
constexpr std::string_view kOwnRelay = "The built-in browser does not open the app's own relay";

bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes) {
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return false;
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

platform::IpAddress fold_mapped(platform::IpAddress address) {
    if (address.family == platform::IpAddress::Family::V6 && is_v4_mapped(address.bytes)) {
        platform::IpAddress v4;
        std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
        return v4;
    }
    return address;
}

// Call it for address hosts only: whatever is not Ipv4 is read as IPv6.
platform::IpAddress from_host(const url::Host& host) {
    platform::IpAddress address;
    if (host.kind == url::Host::Kind::Ipv4) {
        for (int i = 0; i < 4; ++i) {
            // Takes the highest byte first: 0x7f000001 gives 127, 0, 0, 1 with shifts of 24, 16, 8
            // and 0.
            address.bytes[i] = static_cast<std::uint8_t>(host.ipv4 >> (24 - 8 * i));
        }
        return address;
    }
    address.family = platform::IpAddress::Family::V6;
    for (int i = 0; i < 8; ++i) {
        // Each 16-bit group fills two bytes, high byte first, so 0x2001 becomes 0x20 and 0x01.
        address.bytes[2 * i] = static_cast<std::uint8_t>(host.ipv6[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>(host.ipv6[i] & 0xff);
    }
    return fold_mapped(address);
}

// Expects a folded address. The loopback and unspecified tests do not depend on the policy, so
// they hold even when the machine's addresses could not be listed.
bool is_relay_address(const platform::IpAddress& address, const TabUrlPolicy& policy) {
    const auto& b = address.bytes;
    if (address.family == platform::IpAddress::Family::V4) {
        if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) return true;
    } else {
        const bool zero_prefix =
            std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
        // Fifteen zero bytes followed by 0 or 1 are :: and ::1.
        if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;
    }
    return std::ranges::find(policy.machine_addresses, address) != policy.machine_addresses.end();
}

// A final dot marks a fully qualified name, so "localhost." means the same host as "localhost" and
// has to compare equal to it.
std::string trim_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// "Studio.Example.lan." gives studio, studio.local and studio.example.lan; "Studio" gives the
// first two. Lower case matters because tab_url_policy looks for an exact match.
std::vector<std::string> host_name_aliases(std::string_view host_name) {
    std::string name = trim_trailing_dots(text::trim(host_name));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string first = name.substr(0, name.find('.'));
    // An empty name, or one that starts with a dot, has no first label and would otherwise yield
    // the alias ".local".
    if (first.empty()) return {};
    std::vector<std::string> aliases{first, first + ".local"};
    // The full name is added when it has a dot and is not already there: "studio.local" equals the
    // second alias.
    if (name.find('.') != std::string::npos && name != aliases[1]) aliases.push_back(name);
    return aliases;
}

TabUrlPolicy new_tab_policy(
    std::vector<std::uint16_t> relay_ports,
    const std::expected<std::vector<platform::IpAddress>, std::string>& addresses,
    const std::optional<std::string>& host_name, std::optional<url::Url> app_url) {
    TabUrlPolicy policy;
    policy.relay_ports = std::move(relay_ports);
    policy.app_url = std::move(app_url);
    if (!addresses) {
        LOG_WARN(kLogTarget, fmt::format("Could not list this machine's addresses for the tab "
                                         "policy: {}",
                                         addresses.error()));
    } else {
        policy.machine_addresses.reserve(addresses->size());
        for (const auto& address : *addresses) {
            // Stored folded because is_relay_address compares whole addresses, and the tested ones
            // are folded as well.
            policy.machine_addresses.push_back(fold_mapped(address));
        }
    }
    if (host_name) policy.host_aliases = host_name_aliases(*host_name);
    return policy;
}

TabUrlPolicy build_tab_policy(const platform::SystemFacts& facts,
                              std::vector<std::uint16_t> relay_ports,
                              std::optional<url::Url> app_url) {
    auto host = facts.host_name();
    // An empty host name is treated like an unknown one.
    if (host && host->empty()) host.reset();
    return new_tab_policy(std::move(relay_ports), facts.interface_addresses(), host,
                          std::move(app_url));
}

// A location that does not parse gives none, and tab_url_policy then skips its test for the app's
// own pages.
std::optional<url::Url> app_own_url(std::string_view frontend_location) {
    auto parsed = url::parse(frontend_location);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// The order matters: the scheme is settled before port and host are looked at, and the host's kind
// decides whether addresses or names are compared. No name is looked up here;
// refuse_names_of_this_machine does that.
std::expected<url::Url, std::string> tab_url_policy(std::string_view text,
                                                    const TabUrlPolicy& policy) {
    auto parsed = url::parse(text);
    if (!parsed)
        return std::unexpected(fmt::format("Not a valid URL ({}): {}", parsed.error(), text));
    const url::Url& u = *parsed;
    // Compares the whole serialized URL, so about:blank with a fragment goes on to the scheme test
    // and is refused.
    if (u.href() == "about:blank") return u;
    if (u.scheme() != "http" && u.scheme() != "https") {
        return std::unexpected(
            fmt::format("The built-in browser opens only http(s) pages, not {}: URLs", u.scheme()));
    }
    const auto port = u.effective_port();
    const bool relay_port =
        port && std::ranges::find(policy.relay_ports, *port) != policy.relay_ports.end();
    const auto& host = u.parsed_host();
    if (!host || host->kind == url::Host::Kind::Empty) {
        return std::unexpected(fmt::format("URL has no host: {}", text));
    }
    if (host->kind == url::Host::Kind::Ipv4 || host->kind == url::Host::Kind::Ipv6) {
        if (relay_port && is_relay_address(from_host(*host), policy)) {
            return std::unexpected(std::string(kOwnRelay));
        }
    } else {
        const std::string name = trim_trailing_dots(host->serialize());
        // Refused on any port, unlike plain localhost, which is refused below when the port is a
        // relay port.
        if (name.ends_with(".localhost")) {
            return std::unexpected(
                fmt::format("The built-in browser does not open app-internal hosts ({})", name));
        }
        if (relay_port && (name == "localhost" || std::ranges::find(policy.host_aliases, name) !=
                                                      policy.host_aliases.end())) {
            return std::unexpected(std::string(kOwnRelay));
        }
    }
    // An origin is scheme, host and port together, so all paths of the app's address are refused,
    // even on a port that is not a relay port.
    if (policy.app_url && u.origin().same_origin(policy.app_url->origin())) {
        return std::unexpected(fmt::format(
            "The built-in browser does not open the app's own pages ({})", u.origin().serialize()));
    }
    return u;
}

std::expected<void, std::string> refuse_names_of_this_machine(const url::Url& u,
                                                              const TabUrlPolicy& policy,
                                                              const platform::SystemFacts& facts) {
    const auto port = u.effective_port();
    const auto& host = u.parsed_host();
    // Address hosts are left out because tab_url_policy judges them directly, so this check adds
    // to that one and does not replace it.
    if (!port || std::ranges::find(policy.relay_ports, *port) == policy.relay_ports.end() ||
        !host || host->kind != url::Host::Kind::Domain) {
        return {};
    }
    const auto addresses = facts.addresses_of(trim_trailing_dots(host->serialize()));
    if (!addresses) return {};
    for (const auto& address : *addresses) {
        if (is_relay_address(fold_mapped(address), policy)) {
            return std::unexpected(std::string(kOwnRelay));
        }
    }
    return {};
}

// Works on the address really being connected to, so a name that resolves differently after the
// earlier lookup is still caught.
bool allow_tab_connection(const TabUrlPolicy& policy, const platform::IpAddress& address,
                          std::uint16_t port) {
    const bool relay_port = std::ranges::find(policy.relay_ports, port) != policy.relay_ports.end();
    return !relay_port || !is_relay_address(fold_mapped(address), policy);
}

bool allow_tab_navigation(std::string_view text, const TabUrlPolicy& policy) {
    // Text that does not parse falls through to tab_url_policy, which refuses it.
    if (auto parsed = url::parse(text)) {
        // These have to be let through first, as the scheme test in tab_url_policy would refuse
        // all three.
        if (parsed->href() == "about:srcdoc" || parsed->scheme() == "data" ||
            parsed->scheme() == "blob") {
            return true;
        }
    }
    return tab_url_policy(text, policy).has_value();
}

bool on_tab_navigation(const TabUrlPolicy& policy, const std::string& url) {
    if (allow_tab_navigation(url, policy)) return true;
    LOG_WARN(kLogTarget,
             fmt::format("Blocked a built-in browser navigation: {}", url::log_text(url)));
    return false;
}

framework::NewWindowResponse deny_tab_popup(const std::string& url) {
    LOG_WARN(kLogTarget,
             fmt::format("Denied a popup from a built-in browser tab: {}", url::log_text(url)));
    return framework::NewWindowResponse::Deny;
}

bool refuse_tab_download(const framework::DownloadEvent& event) {
    // Any phase other than Finished is refused, so a phase added to the enum later would be
    // refused too.
    if (event.phase == framework::DownloadPhase::Finished) return true;
    LOG_WARN(kLogTarget, fmt::format("Refused a download in a built-in browser tab: {}",
                                     url::log_text(event.url)));
    return false;
}

}  // namespace tovrel::browser
