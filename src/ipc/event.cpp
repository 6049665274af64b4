/*
 * Reads one line of JSON into an IpcEvent and renders an event as text for the log. Both
 * directions rest on fields_of, a compile-time table per event type that gives each member's wire
 * name, debug name, field pointer and rules. parse_ipc_event accepts an object or an array; the
 * type text becomes a variant index, which selects a decoder from a table of function pointers. An
 * object whose type comes first is decoded while it is read; other objects and the array form are
 * held whole first. Type strings, names and decoders share the variant's order, so they must
 * change together.
 */
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "ipc/ipc.hpp"

namespace tovrel::ipc {

// Gives a fixed text and leaves the argument unnamed, so that no part of the secret, not even its
// length, can reach the log from here.
std::string log_debug(const SessionSecret&) {
    return "SessionSecret(<redacted>)";
}
std::string log_display(const SessionSecret&) {
    return "SessionSecret(<redacted>)";
}

namespace {

using json::Error;
using json::Value;

// How an absent member is settled once all members were read.
enum class Presence : std::uint8_t {
    Required,  // refuses the line
    Optional,  // none (a null on the wire gives none too)
    Default,   // the field's initial value; a null on the wire is still refused
};

// How a member shows in the debug text, which goes to the log: what a person wrote or the agent
// types (dictation, notifications, scripts, desktop actions) shows only its length, and a URL
// loses its user name, query and fragment.
enum class Shown : std::uint8_t { AsIs, Length, Url };

// One row of a member table: it ties a wire name to a field of event E through a pointer to
// member, so that decoding and debug output can walk the same table without naming fields. T is
// the field's type and selects the conversion.
template <class E, class T>
struct Field {
    std::string_view wire;  // the member name on the wire
    std::string_view name;  // the field name in the debug text
    T E::*ptr;
    Presence presence = Presence::Required;
    Shown shown = Shown::AsIs;
};

template <class E, class T>
constexpr Field<E, T> required(std::string_view wire, std::string_view name, T E::*ptr) {
    return {wire, name, ptr, Presence::Required};
}
// Accepts only std::optional fields, so a field that cannot be empty fails to compile here instead
// of silently staying at its blank value when the member is absent.
template <class E, class T>
constexpr Field<E, std::optional<T>> optional(std::string_view wire, std::string_view name,
                                              std::optional<T> E::*ptr) {
    return {wire, name, ptr, Presence::Optional};
}
template <class E, class T>
constexpr Field<E, T> defaulted(std::string_view wire, std::string_view name, T E::*ptr) {
    return {wire, name, ptr, Presence::Default};
}
template <class F>
constexpr F length_only(F field) {
    field.shown = Shown::Length;
    return field;
}
template <class F>
constexpr F url_parts(F field) {
    field.shown = Shown::Url;
    return field;
}

// ---- The member tables, in wire order ----

template <class E>
constexpr auto fields_of() {
    using namespace event;
    // The order of the rows carries meaning: it is the position of each member in the array form,
    // the order in which missing members are looked for, and the order of the debug text. For
    // BrowserNavigate the array form is therefore type, requestId, tabId, url. A row added in the
    // middle shifts the positions of all later ones.
    if constexpr (std::is_same_v<E, Ready>) {
        return std::tuple{
            required("port", "port", &Ready::port),
            required("httpsPort", "https_port", &Ready::https_port),
            optional("dataDir", "data_dir", &Ready::data_dir),
            optional("relaySessionSecret", "relay_session_secret", &Ready::relay_session_secret)};
    } else if constexpr (std::is_same_v<E, Status>) {
        return std::tuple{
            required("isRunning", "is_running", &Status::is_running),
            required("extensionConnected", "extension_connected", &Status::extension_connected),
            required("clientCount", "client_count", &Status::client_count),
            required("httpsEnabled", "https_enabled", &Status::https_enabled),
            optional("httpsPort", "https_port", &Status::https_port),
            optional("certFingerprint", "cert_fingerprint", &Status::cert_fingerprint)};
    } else if constexpr (std::is_same_v<E, SyncStatus>) {
        return std::tuple{
            optional("extensionBuild", "extension_build", &SyncStatus::extension_build),
            required("lastSyncTimestamp", "last_sync_timestamp", &SyncStatus::last_sync_timestamp),
            required("threadsCount", "threads_count", &SyncStatus::threads_count),
            required("skillsCount", "skills_count", &SyncStatus::skills_count),
            required("attachmentsCount", "attachments_count", &SyncStatus::attachments_count),
            required("hasSettings", "has_settings", &SyncStatus::has_settings),
            required("hasUIAssets", "has_ui_assets", &SyncStatus::has_ui_assets),
            required("hasAgentBundle", "has_agent_bundle", &SyncStatus::has_agent_bundle),
            optional("uiAssetsVersion", "ui_assets_version", &SyncStatus::ui_assets_version),
            optional("agentBundleVersion", "agent_bundle_version",
                     &SyncStatus::agent_bundle_version)};
    } else if constexpr (std::is_same_v<E, event::Error>) {
        return std::tuple{required("error", "error", &event::Error::error)};
    } else if constexpr (std::is_same_v<E, VoiceTranscription>) {
        // An event without confidence keeps the value the field starts with. This works in the
        // array form too, because the row stands last and can be left off the end.
        return std::tuple{length_only(required("text", "text", &VoiceTranscription::text)),
                          defaulted("confidence", "confidence", &VoiceTranscription::confidence)};
    } else if constexpr (std::is_same_v<E, WindowControl>) {
        return std::tuple{required("action", "action", &WindowControl::action)};
    } else if constexpr (std::is_same_v<E, McpServers>) {
        return std::tuple{required("servers", "servers", &McpServers::servers)};
    } else if constexpr (std::is_same_v<E, BrowserCreateTab>) {
        return std::tuple{required("requestId", "request_id", &BrowserCreateTab::request_id),
                          url_parts(required("url", "url", &BrowserCreateTab::url)),
                          required("active", "active", &BrowserCreateTab::active),
                          required("incognito", "incognito", &BrowserCreateTab::incognito),
                          defaulted("headless", "headless", &BrowserCreateTab::headless)};
    } else if constexpr (std::is_same_v<E, BrowserNavigate>) {
        return std::tuple{required("requestId", "request_id", &BrowserNavigate::request_id),
                          required("tabId", "tab_id", &BrowserNavigate::tab_id),
                          url_parts(required("url", "url", &BrowserNavigate::url))};
    } else if constexpr (std::is_same_v<E, BrowserEvalScript>) {
        return std::tuple{required("requestId", "request_id", &BrowserEvalScript::request_id),
                          required("tabId", "tab_id", &BrowserEvalScript::tab_id),
                          length_only(required("script", "script", &BrowserEvalScript::script))};
    } else if constexpr (std::is_same_v<E, BrowserCloseTab> || std::is_same_v<E, BrowserGoBack> ||
                         std::is_same_v<E, BrowserGoForward> || std::is_same_v<E, BrowserReload> ||
                         std::is_same_v<E, BrowserCaptureScreenshot> ||
                         std::is_same_v<E, BrowserActivateTab>) {
        return std::tuple{required("requestId", "request_id", &E::request_id),
                          required("tabId", "tab_id", &E::tab_id)};
    } else if constexpr (std::is_same_v<E, BrowserGetTabs>) {
        return std::tuple{required("requestId", "request_id", &BrowserGetTabs::request_id)};
    } else if constexpr (std::is_same_v<E, NotifyUser>) {
        return std::tuple{length_only(required("title", "title", &NotifyUser::title)),
                          length_only(required("body", "body", &NotifyUser::body)),
                          optional("threadId", "thread_id", &NotifyUser::thread_id)};
    } else if constexpr (std::is_same_v<E, ComputerUseAction>) {
        return std::tuple{required("requestId", "request_id", &ComputerUseAction::request_id),
                          length_only(required("action", "action", &ComputerUseAction::action))};
    } else if constexpr (std::is_same_v<E, ComputerUseSession>) {
        return std::tuple{
            required("active", "active", &ComputerUseSession::active),
            optional("threadId", "thread_id", &ComputerUseSession::thread_id),
            optional("primaryColor", "primary_color", &ComputerUseSession::primary_color)};
    } else {
        // Only the events without members may end here. A new event type that has no branch above
        // stops the build at this assertion instead of decoding as an empty event.
        static_assert(std::is_same_v<E, Stopped> || std::is_same_v<E, McpAllServersStopped> ||
                      std::is_same_v<E, Unknown>);
        return std::tuple{};
    }
}

// Indexed by the variant's index, for the debug text and for error messages, so the order must be
// that of the variant. Unknown stands last, at index 22.
constexpr std::array<std::string_view, 23> kVariantNames = {"Ready",
                                                            "Status",
                                                            "SyncStatus",
                                                            "Stopped",
                                                            "Error",
                                                            "VoiceTranscription",
                                                            "WindowControl",
                                                            "McpServers",
                                                            "McpAllServersStopped",
                                                            "BrowserCreateTab",
                                                            "BrowserCloseTab",
                                                            "BrowserNavigate",
                                                            "BrowserGoBack",
                                                            "BrowserGoForward",
                                                            "BrowserReload",
                                                            "BrowserEvalScript",
                                                            "BrowserCaptureScreenshot",
                                                            "BrowserActivateTab",
                                                            "BrowserGetTabs",
                                                            "NotifyUser",
                                                            "ComputerUseAction",
                                                            "ComputerUseSession",
                                                            "Unknown"};

// Places match kVariantNames one for one, but Unknown has no wire text: the table is one entry
// shorter, and its size, 22, is the index of Unknown. ipc_event_tag relies on that, so new types
// go in before Unknown in both tables and in the variant.
constexpr std::array<std::string_view, 22> kTypeStrings = {"READY",
                                                           "STATUS",
                                                           "SYNC_STATUS",
                                                           "STOPPED",
                                                           "ERROR",
                                                           "VOICE_TRANSCRIPTION",
                                                           "WINDOW_CONTROL",
                                                           "MCP_SERVERS",
                                                           "MCP_ALL_SERVERS_STOPPED",
                                                           "BROWSER_CREATE_TAB",
                                                           "BROWSER_CLOSE_TAB",
                                                           "BROWSER_NAVIGATE",
                                                           "BROWSER_GO_BACK",
                                                           "BROWSER_GO_FORWARD",
                                                           "BROWSER_RELOAD",
                                                           "BROWSER_EVAL_SCRIPT",
                                                           "BROWSER_CAPTURE_SCREENSHOT",
                                                           "BROWSER_ACTIVATE_TAB",
                                                           "BROWSER_GET_TABS",
                                                           "NOTIFY_USER",
                                                           "COMPUTER_USE_ACTION",
                                                           "COMPUTER_USE_SESSION"};

// Checks the number of names, not their order nor the length of kTypeStrings; those have to be
// kept in step by hand.
static_assert(std::variant_size_v<IpcEvent> == kVariantNames.size());

// ---- Conversion of one member value ----

// Numbers, booleans, texts, arrays and values convert exactly as the JSON reader's typed
// conversion does.
template <class T>
std::expected<void, Error> convert(const Value& value, T& out) {
    auto converted = json::to<T>(value);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out = std::move(*converted);
    return {};
}
std::expected<void, Error> convert(const Value& value, SessionSecret& out) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    out = SessionSecret(value.get_ref<const std::string&>());
    return {};
}
template <class T>
std::expected<void, Error> convert(const Value& value, std::optional<T>& out) {
    // Null is a valid value for an optional field and empties it. read_tagged still marks the
    // member as seen, so a second occurrence counts as a duplicate even after a null.
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if constexpr (std::is_same_v<T, SessionSecret>) {
        out.emplace(std::string());
    } else {
        out.emplace();
    }
    // Goes to the overload for the inner type, which must be declared above this one to be found
    // when T is a standard or built-in type. After a failure the optional is left holding its
    // starting value, not empty.
    return convert(value, *out);
}

// A default-constructible shell for the event while its fields are filled.
template <class E>
E blank() {
    // Ready is built from explicit placeholders. The zero ports never get out as such, since both
    // ports are required and an event with a missing member is refused.
    if constexpr (std::is_same_v<E, event::Ready>) {
        return event::Ready{0, 0, std::nullopt, std::nullopt};
    } else {
        return E{};
    }
}

// Calls `f(field)` on the field at run-time index `index` of the tuple; gives what it gives.
template <class R = std::expected<void, Error>, class Tuple, class F>
R with_field(const Tuple& fields, std::size_t index, F&& f) {
    // Stays a success if no field has that index, so callers must pass an index below the tuple's
    // size. R needs a default state that means success, as both result types used here have.
    R result;
    std::size_t k = 0;
    // The fields have different types, so a run-time index cannot select one directly. The fold
    // steps over all of them, counting with k, and calls f only where k equals index: for index 1
    // of three fields, the second step calls f and the others do nothing.
    std::apply(
        [&](const auto&... field) { ((k++ == index ? (void)(result = f(field)) : (void)0), ...); },
        fields);
    return result;
}

// ---- Decoding a variant from the held members or elements ----

// The first required member, in table order, that did not occur.
template <class Tuple, std::size_t N>
std::optional<Error> first_missing(const Tuple& fields, const std::bitset<N>& seen) {
    if constexpr (N == 0) {
        return std::nullopt;
    } else {
        // The counter advances for each field, also after a miss was found, while `!missing` keeps
        // the first one. For a BrowserNavigate with requestId and url read, bits 0 and 2 are set,
        // so the result names tabId; optional and defaulted fields are passed over.
        std::optional<Error> missing;
        std::size_t k = 0;
        std::apply(
            [&](const auto&... f) {
                ((!missing && !seen.test(k) && f.presence == Presence::Required
                      ? (void)(missing = json::missing_member(f.wire))
                      : (void)0,
                  ++k),
                 ...);
            },
            fields);
        return missing;
    }
}

template <class E>
std::expected<IpcEvent, Error> from_members(std::span<const json::Member> members) {
    static constexpr auto fields = fields_of<E>();
    static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
    E event = blank<E>();
    // An event without fields accepts an object with other members and ignores them; this lets a
    // line of an unknown type through as Unknown, whatever it carries.
    if constexpr (N == 0) {
        return IpcEvent{std::move(event)};
    } else {
        static constexpr auto names = std::apply(
            [](const auto&... f) { return std::array<std::string_view, N>{f.wire...}; }, fields);
        // The index handed to the callback is a place in `names`, which was built from the table
        // in its order, so it serves as the table index too.
        auto seen = json::match_fields(members, names, [&](std::size_t i, const Value& v) {
            return with_field(fields, i, [&](const auto& f) { return convert(v, event.*f.ptr); });
        });
        if (!seen) return std::unexpected(std::move(seen.error()));
        if (auto missing = first_missing(fields, *seen))
            return std::unexpected(std::move(*missing));
        return IpcEvent{std::move(event)};
    }
}

// Reads the next value into `out`. A fault of the text is the outer error, which ends the line
// at once; a value of the wrong kind is the inner one, given after the value was read whole, as
// the line is still read to its end before a member's fault counts. A string goes straight into
// a text field; every other value is converted as `from_members` converts it.
using ReadInto = std::expected<std::optional<Error>, Error>;

template <class T>
ReadInto read_into(json::Reader& reader, T& out) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
        // Peeking first lets a string skip the step through a generic Value. Anything but a string
        // falls through to read_value and convert, where a null empties an optional text and a
        // wrong kind becomes the inner error. SessionSecret fields take that longer way too, since
        // they are not std::string.
        auto kind = reader.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == json::Kind::String) {
            std::string* text = nullptr;
            if constexpr (std::is_same_v<T, std::string>) {
                text = &out;
            } else {
                text = &out.emplace();
            }
            if (auto done = reader.read_string(*text); !done) {
                return std::unexpected(std::move(done.error()));
            }
            return std::optional<Error>{};
        }
    }
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    auto done = convert(*value, out);
    if (!done) return std::optional<Error>{std::move(done.error())};
    return std::optional<Error>{};
}

// The members of an object whose first member was its `type`: the variant is known, so each
// member goes into its field as it is read, with the faults judged as `read_object` and
// `from_members` judge them: the text's own faults at once, the members' faults in their order
// once the object is closed, then the missing members.
template <class E>
std::expected<IpcEvent, Error> read_tagged(json::Reader& reader, std::string& name) {
    static constexpr auto fields = fields_of<E>();
    static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
    E event = blank<E>();
    // Bit i is set once field i of the table was met. `fault` keeps the first refused member;
    // while it is set, no further field is filled.
    std::bitset<N> seen;
    std::optional<Error> fault;
    for (;;) {
        auto more = reader.next_member_into(name);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // A second type ends the line at once, unlike a repeated field, whose fault waits for the
        // end of the object. No table has a member called type, so this test takes no field away.
        if (name == "type") return std::unexpected(reader.here(json::duplicate_member("type")));
        if constexpr (N > 0) {
            static constexpr auto names = std::apply(
                [](const auto&... f) { return std::array<std::string_view, N>{f.wire...}; },
                fields);
            std::size_t field = 0;
            while (field < N && names[field] != name) ++field;
            // A repeated member sets the fault, which makes the next condition false, so its value
            // is read by read_value below and not stored. For an ERROR event whose first `error`
            // was accepted, a second one finds bit 0 set and the line is refused once the object
            // is closed.
            if (!fault && field < N && seen.test(field)) fault = json::duplicate_member(name);
            if (!fault && field < N) {
                seen.set(field);
                ReadInto read = with_field<ReadInto>(
                    fields, field, [&](const auto& f) { return read_into(reader, event.*f.ptr); });
                // The outer error means that the text itself is broken and reading stops; the
                // inner one is remembered, and the loop goes on.
                if (!read) return std::unexpected(std::move(read.error()));
                if (*read) fault = std::move(**read);
                continue;
            }
        }
        // Another member, or any member once one was refused: read only for the text's faults.
        auto skipped = reader.read_value();
        if (!skipped) return std::unexpected(std::move(skipped.error()));
    }
    if (fault) return std::unexpected(reader.here(std::move(*fault)));
    if (auto missing = first_missing(fields, seen)) {
        return std::unexpected(reader.here(std::move(*missing)));
    }
    return IpcEvent{std::move(event)};
}

// For variant 11 and count 3 this gives `struct variant IpcEvent::BrowserNavigate with 3
// elements`; a count of 1 drops the plural s.
std::string too_few_expected(std::size_t variant, std::size_t count) {
    return fmt::format("struct variant IpcEvent::{} with {} element{}", kVariantNames[variant],
                       count, count == 1 ? "" : "s");
}

// Takes the variant's index and not its type, because too_few_expected needs the index to find the
// name. Elements are matched to fields by position alone, so there are no duplicates or unknown
// names to judge.
template <std::size_t Variant>
std::expected<IpcEvent, Error> from_elements(std::span<const Value> elements) {
    using E = std::variant_alternative_t<Variant, IpcEvent>;
    static constexpr auto fields = fields_of<E>();
    static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
    E event = blank<E>();
    std::optional<Error> fault;
    std::size_t k = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const std::size_t i = k++;
                    // A fold over the fields cannot be left early, so after the first fault the
                    // remaining steps do nothing.
                    if (fault) return;
                    if (i < elements.size()) {
                        auto done = convert(elements[i], event.*f.ptr);
                        if (!done) fault = std::move(done.error());
                    } else if (f.presence != Presence::Default) {
                        // An optional field may be null in an array but not left off; only a
                        // defaulted one may be absent. One element after the type is enough for
                        // VOICE_TRANSCRIPTION, whose confidence then keeps its default, while
                        // COMPUTER_USE_SESSION with one element is refused for lack of its two
                        // optional ones.
                        fault = json::invalid_length(elements.size(), too_few_expected(Variant, N));
                    }
                }(),
                ...);
        },
        fields);
    if (fault) return std::unexpected(std::move(*fault));
    // Extra elements are refused, unlike extra members of an object, which are skipped. For events
    // without fields N is 0, so ["STOPPED"] is accepted but ["STOPPED", 1] is not; the same holds
    // for an unknown type.
    if (elements.size() > N) {
        return std::unexpected(json::invalid_length(
            elements.size(), fmt::format("{} element{} in sequence", N, N == 1 ? "" : "s")));
    }
    return IpcEvent{std::move(event)};
}

using MemberDecoder = std::expected<IpcEvent, Error> (*)(std::span<const json::Member>);
using ElementDecoder = std::expected<IpcEvent, Error> (*)(std::span<const Value>);

// Instantiates one decoder per alternative in the variant's order, so the tag from ipc_event_tag
// can serve as the array index. All share one signature despite their different event types.
template <std::size_t... I>
constexpr auto member_decoders(std::index_sequence<I...>) {
    return std::array<MemberDecoder, sizeof...(I)>{
        &from_members<std::variant_alternative_t<I, IpcEvent>>...};
}
template <std::size_t... I>
constexpr auto element_decoders(std::index_sequence<I...>) {
    return std::array<ElementDecoder, sizeof...(I)>{&from_elements<I>...};
}

constexpr auto kMemberDecoders =
    member_decoders(std::make_index_sequence<std::variant_size_v<IpcEvent>>{});
constexpr auto kElementDecoders =
    element_decoders(std::make_index_sequence<std::variant_size_v<IpcEvent>>{});

// Nested objects are generic values: a name given twice there keeps its last value. Only the
// event's own members are judged for duplicates, by the decoders above.
constexpr json::ReadOptions kLineOptions{.max_depth = 127,
                                         .duplicates = json::Duplicates::LastWins};

using TaggedReader = std::expected<IpcEvent, Error> (*)(json::Reader&, std::string&);

template <std::size_t... I>
constexpr auto tagged_readers(std::index_sequence<I...>) {
    return std::array<TaggedReader, sizeof...(I)>{
        &read_tagged<std::variant_alternative_t<I, IpcEvent>>...};
}

// Covers Unknown as well, at the last index: there read_tagged reads and drops the members, so a
// line of an unknown type must still be well-formed JSON.
constexpr auto kTaggedReaders =
    tagged_readers(std::make_index_sequence<std::variant_size_v<IpcEvent>>{});

// The variant that the next value names; `scratch` holds its text.
std::expected<std::size_t, Error> read_tag(json::Reader& reader, std::string& scratch) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == json::Kind::String) {
        if (auto done = reader.read_string(scratch); !done) {
            return std::unexpected(std::move(done.error()));
        }
        // An unfamiliar name is no error: it comes back as the index of Unknown. A success of
        // read_tag is therefore always a valid index into the decoder tables.
        return ipc_event_tag(scratch);
    }
    // The wrong value is read to its end first, so that a fault within it is reported as such and
    // not as a wrong kind.
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(reader.here(json::invalid_type(*value, "variant identifier")));
}

std::expected<IpcEvent, Error> read_object(json::Reader& reader) {
    if (auto opened = reader.begin_object(); !opened) return std::unexpected(opened.error());
    std::string name;
    auto first = reader.next_member_into(name);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(reader.here(json::missing_member("type")));
    std::string type;
    if (name == "type") {
        // The usual order: the type first, so that each member can go straight to its field.
        auto tag = read_tag(reader, type);
        if (!tag) return std::unexpected(std::move(tag.error()));
        // `name` is passed on only as a buffer to reuse; the next member overwrites it. The reader
        // stands right after the type's value.
        return kTaggedReaders[*tag](reader, name);
    }
    // The type comes later: every member is held until it is known.
    std::optional<std::size_t> tag;
    std::vector<json::Member> members;
    // The first member's name was read above, so each turn handles the name at hand and then
    // fetches the next. `name` may be moved into the held member because next_member_into fills it
    // again before it is looked at.
    for (bool more = true; more;) {
        if (name == "type") {
            if (tag) return std::unexpected(reader.here(json::duplicate_member("type")));
            auto found = read_tag(reader, type);
            if (!found) return std::unexpected(std::move(found.error()));
            tag = *found;
        } else {
            auto value = reader.read_value();
            if (!value) return std::unexpected(std::move(value.error()));
            members.push_back(json::Member{std::move(name), std::move(*value)});
        }
        auto next = reader.next_member_into(name);
        if (!next) return std::unexpected(std::move(next.error()));
        more = *next;
    }
    if (!tag) return std::unexpected(reader.here(json::missing_member("type")));
    // The place of the type no longer matters here: with {"error":"x","type":"ERROR"} the one held
    // member goes to from_members, which matches it by name.
    auto event = kMemberDecoders[*tag](members);
    if (!event) return std::unexpected(reader.here(std::move(event.error())));
    return event;
}

std::expected<IpcEvent, Error> read_array(json::Reader& reader) {
    if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(reader.here(json::missing_member("type")));
    std::string type;
    auto tag = read_tag(reader, type);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The type is not held: index 0 is the element after it and belongs to the first row of the
    // event's table.
    std::vector<Value> elements;
    for (;;) {
        more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto value = reader.read_value();
        if (!value) return std::unexpected(std::move(value.error()));
        elements.push_back(std::move(*value));
    }
    auto event = kElementDecoders[*tag](elements);
    if (!event) return std::unexpected(reader.here(std::move(event.error())));
    return event;
}

// ---- The debug text ----

// Characters a debug text shows as \u{..}: controls, format characters, separators other than
// the space, private-use and unassigned code points.
bool shown_escaped(char32_t c) {
    if (c == U' ') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

void append_debug_text(std::string& out, std::string_view text) {
    // Decoded JSON strings are always well-formed; anything else is shown as its repair.
    std::string repaired;
    // `text` may be turned to the repaired copy, which is declared outside this block because the
    // loop below still reads from it.
    if (!text::is_valid_utf8(text)) {
        repaired = text::to_valid_utf8(text);
        text = repaired;
    }
    out.push_back('"');
    // Steps by code point: `i` grows by the length of the decoded sequence at the end of the body,
    // so that a two-byte character is examined once and copied whole.
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length, valid] = text::decode_utf8_at(text, i);
        (void)valid;  // the text was repaired above
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (shown_escaped(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out.push_back('"');
}

void append_debug(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void append_debug(std::string& out, std::uint16_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void append_debug(std::string& out, std::uint32_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void append_debug(std::string& out, std::uint64_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void append_debug(std::string& out, float v) {
    out += text::format_f32(v, {.whole_with_fraction = true, .exponent_when_far = true});
}
void append_debug(std::string& out, const std::string& v) {
    append_debug_text(out, v);
}
// Goes through log_debug, so a relay session secret that is present shows as
// Some(SessionSecret(<redacted>)) and one that is absent as None.
void append_debug(std::string& out, const SessionSecret& v) {
    out += log_debug(v);
}
void append_debug(std::string& out, const Value& v) {
    // The reader's values always have a written form; a float that is not finite cannot occur.
    out += json::write(v).value_or("<unwritable JSON value>");
}
// Server entries often carry keys and tokens, and the debug text is logged: only the count.
void append_debug(std::string& out, const std::vector<Value>& v) {
    fmt::format_to(std::back_inserter(out), "<{} entries>", v.size());
}
// The overloads for standard and built-in types must stand above this template, or the inner call
// would not find them.
template <class T>
void append_debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    append_debug(out, *v);
    out.push_back(')');
}

// The mark has an effect on plain strings and, for Length, on generic values. A field of another
// type, an optional text included, goes to append_debug whatever its mark, so a private text in
// such a field needs its own case here.
template <class T>
void append_shown(std::string& out, const T& v, Shown shown) {
    if constexpr (std::is_same_v<T, std::string>) {
        // A URL that does not parse falls through to the next test and shows only its length,
        // since there are no parts to remove from it.
        if (shown == Shown::Url) {
            if (auto parsed = url::parse(v)) {
                out += parsed->log_form();
                return;
            }
        }
        if (shown != Shown::AsIs) {
            out += length_text(v);
            return;
        }
    } else if constexpr (std::is_same_v<T, Value>) {
        if (shown == Shown::Length) {
            out += length_text(json::write(v).value_or(""));
            return;
        }
    }
    append_debug(out, v);
}

template <class E>
void describe(std::string& out, const E& event) {
    static constexpr auto fields = fields_of<E>();
    // Events without fields show their bare name. Others get the form `BrowserGetTabs {
    // request_id: ... }`, with the names of the fields and not those on the wire.
    if constexpr (std::tuple_size_v<decltype(fields)> == 0) {
        return;
    } else {
        out += " { ";
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!first) out += ", ";
                        first = false;
                        out += f.name;
                        out += ": ";
                        append_shown(out, event.*f.ptr, f.shown);
                    }(),
                    ...);
            },
            fields);
        out += " }";
    }
}

}  // namespace

// Compares exactly, case included: READY gives 0, while ready gives 22. That is the index of
// Unknown in the variant, so callers need no failure case.
std::size_t ipc_event_tag(std::string_view type) {
    for (std::size_t i = 0; i < kTypeStrings.size(); ++i) {
        if (kTypeStrings[i] == type) return i;
    }
    return kTypeStrings.size();
}

std::expected<IpcEvent, std::string> parse_ipc_event(std::string_view line) {
    json::Reader reader(line, kLineOptions);
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error().display());
    if (*kind != json::Kind::Object && *kind != json::Kind::Array) {
        // Another kind of value is read whole before it is refused, so that broken text is
        // reported as broken text.
        auto value = reader.read_value();
        if (!value) return std::unexpected(value.error().display());
        return std::unexpected(
            reader.here(json::invalid_type(*value, "internally tagged enum IpcEvent")).display());
    }
    auto event = *kind == json::Kind::Object ? read_object(reader) : read_array(reader);
    if (!event) return std::unexpected(event.error().display());
    // A decoded event does not count yet: it is dropped when finish() objects to what follows it
    // on the line.
    if (auto done = reader.finish(); !done) return std::unexpected(done.error().display());
    return std::move(*event);
}

// Counts code points, not bytes: a two-byte é counts as one and gives <1 chars>, with the plural
// kept.
std::string length_text(std::string_view text) {
    return fmt::format("<{} chars>", text::count_scalars(text));
}

std::string describe_ipc_event(const IpcEvent& event) {
    // The name comes from the index and the fields from the visited alternative; an Unknown event
    // thus shows just `Unknown`, without the type text it came with.
    std::string out(kVariantNames[event.index()]);
    std::visit([&](const auto& e) { describe(out, e); }, event);
    return out;
}

}  // namespace tovrel::ipc
