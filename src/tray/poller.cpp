// The relay status poller and the decoders of the relay's answers. Nothing is requested while
// the tray's status lock is held: each step copies what it needs, unlocks, asks, then locks again
// to fold the answer in.

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "tray/internal.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

namespace {

using json::Error;
using json::Value;
template <class T>
using Decoded = std::expected<T, Error>;

// A record's members by name, from an object or from an array holding exactly them in order;
// null for a member the object leaves out.
template <std::size_t N>
Decoded<std::array<const Value*, N>> record_members(const Value& value,
                                                    const std::array<std::string_view, N>& names,
                                                    std::string_view what) {
    // The pointers refer into value, so they are usable only while value lives. Members start as
    // null, which is how an object's missing name reaches required and optional_of.
    std::array<const Value*, N> members{};
    if (value.is_object()) {
        // Looking up the wanted names, rather than walking the object, means extra members are
        // ignored and their order does not matter.
        for (std::size_t i = 0; i < N; ++i) {
            const auto it = value.find(names[i]);
            if (it != value.end()) members[i] = &*it;
        }
        return members;
    }
    if (value.is_array()) {
        // An array has no names to match, so its length must be exact: for three names, two or
        // four elements are an error, whereas an object may leave members out.
        if (value.size() != N)
            return std::unexpected(
                json::invalid_length(value.size(), fmt::format("{} with {} elements", what, N)));
        for (std::size_t i = 0; i < N; ++i) members[i] = &value[i];
        return members;
    }
    return std::unexpected(json::invalid_type(value, what));
}

// Absence gets its own error naming the member; a value that is present, even a JSON null, goes to
// json::to, which decides whether it fits T.
template <class T>
Decoded<T> required(const Value* value, std::string_view name) {
    if (value == nullptr) return std::unexpected(json::missing_member(name));
    return json::to<T>(*value);
}

// A missing member is a success with an empty optional; only a present value can fail here,
// through json::to_optional.
template <class T>
Decoded<std::optional<T>> optional_of(const Value* value) {
    if (value == nullptr) return std::optional<T>{};
    return json::to_optional<T>(*value);
}

// One count of a nested statistics record; 0 when the record is absent.
template <class T>
Decoded<T> nested_count(const Value* record, std::string_view what, std::string_view member) {
    // Leniency stops at the record: a missing or null record counts as 0, but a record that is
    // there without its member is an error. So {"threads":{}} fails the whole storage answer,
    // while {} decodes to zeros.
    if (record == nullptr || record->is_null()) return T{0};
    auto members = record_members(*record, std::array<std::string_view, 1>{member}, what);
    if (!members) return std::unexpected(members.error());
    return required<T>((*members)[0], member);
}

// The order of kNames serves twice: it is the layout of the array form and the source of the
// indexes used below, so a new member has to be added to both. The first member that fails ends
// the decoding with its error.
Decoded<ConnectedBrowser> decode_browser(const Value& value) {
    static constexpr std::array<std::string_view, 5> kNames = {"id", "type", "name", "isActive",
                                                               "tabCount"};
    auto m = record_members(value, kNames, "struct ConnectedBrowser");
    if (!m) return std::unexpected(m.error());
    ConnectedBrowser b;
    auto id = required<std::string>((*m)[0], kNames[0]);
    if (!id) return std::unexpected(id.error());
    auto type = required<std::string>((*m)[1], kNames[1]);
    if (!type) return std::unexpected(type.error());
    auto name = required<std::string>((*m)[2], kNames[2]);
    if (!name) return std::unexpected(name.error());
    auto active = required<bool>((*m)[3], kNames[3]);
    if (!active) return std::unexpected(active.error());
    auto tabs = required<std::uint32_t>((*m)[4], kNames[4]);
    if (!tabs) return std::unexpected(tabs.error());
    return ConnectedBrowser{std::move(*id), std::move(*type), std::move(*name), *active, *tabs};
}

// Turns both kinds of failure, bad JSON and a wrong shape, into display text. The parsed value
// lives only for this call, so decode must return data that does not point into it.
template <class T, class F>
std::expected<T, std::string> decode_body(std::string_view body, F decode) {
    auto value = json::parse(body);
    if (!value) return std::unexpected(value.error().display());
    Decoded<T> decoded = decode(*value);
    if (!decoded) return std::unexpected(decoded.error().display());
    return std::move(*decoded);
}

}  // namespace

// One browser that does not decode fails the whole list, so a caller keeps its previous list
// rather than a partial one. The active id may be missing; the list and the count may not.
std::expected<BrowserListResponse, std::string> decode_browser_list(std::string_view body) {
    return decode_body<BrowserListResponse>(
        body, [](const Value& v) -> Decoded<BrowserListResponse> {
            static constexpr std::array<std::string_view, 3> kNames = {"browsers",
                                                                       "activeBrowserId", "count"};
            auto m = record_members(v, kNames, "struct BrowserListResponse");
            if (!m) return std::unexpected(m.error());
            auto list = required<std::vector<Value>>((*m)[0], kNames[0]);
            if (!list) return std::unexpected(list.error());
            BrowserListResponse r;
            for (const auto& element : *list) {
                auto browser = decode_browser(element);
                if (!browser) return std::unexpected(browser.error());
                r.browsers.push_back(std::move(*browser));
            }
            auto active = optional_of<std::string>((*m)[1]);
            if (!active) return std::unexpected(active.error());
            r.active_browser_id = std::move(*active);
            auto count = required<std::uint32_t>((*m)[2], kNames[2]);
            if (!count) return std::unexpected(count.error());
            r.count = *count;
            return r;
        });
}

// The body {"threads":{"activeCount":3},"total":{"sizeBytes":2048}} gives 2048 total bytes, 3
// threads, and 0 attachments and skills, since those records are absent. The byte total is read as
// 64 bits, the counts as 32.
std::expected<StorageFigures, std::string> decode_storage_stats(std::string_view body) {
    return decode_body<StorageFigures>(body, [](const Value& v) -> Decoded<StorageFigures> {
        static constexpr std::array<std::string_view, 4> kNames = {"threads", "attachments",
                                                                   "skills", "total"};
        auto m = record_members(v, kNames, "struct StorageStatsResponse");
        if (!m) return std::unexpected(m.error());
        auto threads = nested_count<std::uint32_t>((*m)[0], "struct ThreadStats", "activeCount");
        if (!threads) return std::unexpected(threads.error());
        auto attachments = nested_count<std::uint32_t>((*m)[1], "struct AttachmentStats", "count");
        if (!attachments) return std::unexpected(attachments.error());
        auto skills = nested_count<std::uint32_t>((*m)[2], "struct SkillStats", "count");
        if (!skills) return std::unexpected(skills.error());
        auto total = nested_count<std::uint64_t>((*m)[3], "struct TotalStats", "sizeBytes");
        if (!total) return std::unexpected(total.error());
        return StorageFigures{*total, *threads, *attachments, *skills};
    });
}

// A missing authenticated flag is an error, while a missing tier is simply none. The tier is
// returned even for an unauthenticated session; the poller is what drops it.
std::expected<LocalSessionResponse, std::string> decode_local_session(std::string_view body) {
    return decode_body<LocalSessionResponse>(
        body, [](const Value& v) -> Decoded<LocalSessionResponse> {
            static constexpr std::array<std::string_view, 2> kNames = {"authenticated", "tier"};
            auto m = record_members(v, kNames, "struct LocalSessionResponse");
            if (!m) return std::unexpected(m.error());
            auto authenticated = required<bool>((*m)[0], kNames[0]);
            if (!authenticated) return std::unexpected(authenticated.error());
            auto tier = optional_of<std::string>((*m)[1]);
            if (!tier) return std::unexpected(tier.error());
            return LocalSessionResponse{*authenticated, std::move(*tier)};
        });
}

bool replace_browsers_if_changed(std::vector<ConnectedBrowser>& browsers,
                                 BrowserListResponse response) {
    // The comparison covers order as well as content, so the same browsers listed in another order
    // count as a change.
    if (browsers == response.browsers) return false;
    browsers = std::move(response.browsers);
    return true;
}

namespace {

// Runs the poll loop: run waits, and cycle asks the relay, folds the answers into the tray's
// status and rebuilds the menu at most once. It keeps references to the tray, its ports and the
// clock, so these must outlive it.
class RelayPoller {
  public:
    RelayPoller(const framework::AppHandle& app, Tray& tray,
                std::shared_ptr<const relay_session::RelaySessionRecord> relay,
                std::stop_token stop)
        : app_(app),
          tray_(tray),
          relay_(std::move(relay)),
          ports_(tray.ports()),
          clock_(*ports_.clock),
          stop_(std::move(stop)) {
        // If a client with the request time-out cannot be made, a default one is tried; the
        // deadline in fetch still applies to it. If both fail, client_ stays empty and each fetch
        // gives nothing, while theme changes are still followed.
        http::ClientOptions options;
        options.total_timeout = kRelayRequestTimeout;
        if (auto made = http::Client::create(options)) {
            client_.emplace(std::move(*made));
        } else if (auto plain = http::Client::create()) {
            client_.emplace(std::move(*plain));
        }
        // The starting theme is recorded so that the first cycle sees a change only if the theme
        // really moved since.
        dark_ = read_dark();
    }

    void run(const std::function<void(std::uint64_t)>& after_cycle) {
        std::uint64_t cycles = 0;
        for (;;) {
            // The wait comes first, so the first request goes out one period after the start. The
            // stop token is tested again because a stop may arrive just as the sleep ends
            // normally.
            if (clock_.sleep_for(kPollPeriod, stop_) == runtime::SleepResult::Stopped ||
                stop_.stop_requested()) {
                return;
            }
            cycle();
            // The count starts at 1 and includes cycles that ended early, such as those with a
            // stopped relay.
            if (after_cycle) after_cycle(++cycles);
        }
    }

  private:
    // Without a theme port the theme counts as light.
    bool read_dark() const { return ports_.theme && ports_.theme->prefers_dark(); }

    // The body of a GET, or nothing on any failure. The status is not looked at: an error
    // answer whose body decodes is as good as any.
    std::optional<std::string> fetch(const std::string& url) {
        if (!client_) return std::nullopt;
        // Bounded on the program's clock as well as by the client's own time-out.
        runtime::ClockDeadline deadline(clock_, clock_.now() + kRelayRequestTimeout, stop_);
        auto response = client_->get(url, {}, deadline.token());
        if (!response) return std::nullopt;
        return std::move(response->body);
    }

    // Each answer stands alone: a failed fetch or decode leaves that part of the status as it was,
    // and the next request is still made.
    void cycle() {
        const bool dark = read_dark();
        const bool theme_changed = dark != dark_;
        // Stored before the early returns below, so one theme change causes one rebuild even while
        // the relay is stopped.
        dark_ = dark;

        // Read once, so the running flag and the port used for every request of this cycle belong
        // together.
        const auto relay = relay_->listening();
        const std::uint16_t port = relay.port;
        if (!relay.running) {
            // Nothing is cleared when the relay stops; the last browsers and figures stay in the
            // status, and only the theme can call for a rebuild here.
            if (theme_changed) tray_.rebuild_menu(app_);
            return;
        }
        bool changed = theme_changed;
        // Status requests tell whoever answers that this program is asking; a port held by
        // another process gets none. Said once per change, since the poll repeats.
        if (ports_.relay_port_held) {
            // An error result means do not ask. The flag silences repeats while refusals continue,
            // and a permitted cycle clears it, so a later refusal is logged again.
            auto held = ports_.relay_port_held(port);
            if (!held) {
                if (!refused_) {
                    LOG_WARN(kLogTarget,
                             fmt::format("Not asking the relay for its status: {}", held.error()));
                }
                refused_ = true;
                if (changed) tray_.rebuild_menu(app_);
                return;
            }
            refused_ = false;
        }
        const std::string base = fmt::format("http://127.0.0.1:{}", port);

        if (auto body = fetch(base + "/api/browsers")) {
            if (auto list = decode_browser_list(*body)) {
                // The callback's result says whether the status changed, and that alone decides on
                // a rebuild. It moves the decoded list away, so list must not be read afterwards.
                if (tray_.update_status([&](TrayStatus& s) {
                        return replace_browsers_if_changed(s.browsers, std::move(*list));
                    }))
                    changed = true;
            }
        }
        if (auto body = fetch(base + "/api/storage-stats")) {
            if (auto figures = decode_storage_stats(*body)) {
                if (tray_.update_status([&](TrayStatus& s) {
                        const StorageFigures stored{s.storage_total_bytes, s.storage_threads,
                                                    s.storage_attachments, s.storage_skills};
                        // All four figures are compared as one value, so an unchanged answer costs
                        // no rebuild and a difference in one of them rewrites them all.
                        if (stored == *figures) return false;
                        s.storage_total_bytes = figures->total_bytes;
                        s.storage_threads = figures->threads;
                        s.storage_attachments = figures->attachments;
                        s.storage_skills = figures->skills;
                        return true;
                    }))
                    changed = true;
            }
        }
        if (auto body = fetch(base + "/api/local-session")) {
            if (auto session = decode_local_session(*body)) {
                // A tier counts only for an authenticated session.
                std::optional<std::string> tier =
                    session->authenticated ? std::move(session->tier) : std::nullopt;
                if (tray_.update_status([&](TrayStatus& s) {
                        // After a sign-out the new tier is empty while the stored one is not, so
                        // the old tier is removed and the menu rebuilt.
                        if (s.tier == tier) return false;
                        s.tier = std::move(tier);
                        return true;
                    }))
                    changed = true;
            }
        }
        // One rebuild covers all three answers, and it runs outside the update_status callbacks,
        // after the status is fully updated.
        if (changed) tray_.rebuild_menu(app_);
    }

    framework::AppHandle app_;
    Tray& tray_;
    std::shared_ptr<const relay_session::RelaySessionRecord> relay_;
    // Must stay declared before clock_: members are initialised in declaration order, and clock_
    // is taken from ports_.
    const TrayPorts& ports_;
    runtime::Clock& clock_;
    std::stop_token stop_;
    std::optional<http::Client> client_;
    bool dark_ = false;
    // True while the latest port check was a refusal.
    bool refused_ = false;
};

}  // namespace

// Blocks the calling thread until stop is requested. The poller lives on this stack frame and
// refers to this Tray, so the Tray must not be destroyed before the call returns. An empty
// after_cycle is allowed.
void Tray::poll_relay_status(const framework::AppHandle& app, std::stop_token stop,
                             std::function<void(std::uint64_t)> after_cycle) {
    RelayPoller poller(app, *this, relay_, std::move(stop));
    poller.run(after_cycle);
}

}  // namespace tovrel::tray
