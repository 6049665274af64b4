// Whether a sidecar start may run from the downloaded bundle that the state names as current.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "sidecar_overlay/internal.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar_overlay {

namespace {

constexpr std::string_view kDefaultEntry = "server-bundle.cjs";
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kHourMs = 3'600'000;
// Both limits must be reached before next_liveness condemns a bundle: this many recorded boots and
// a full day (24 * 60 * 60 * 1000 = 86,400,000 ms) since the record began.
constexpr std::uint64_t kLivenessBoots = 5;

// Looks up a member and takes null for the object, so calls can be nested: at(at(&state,
// "highWater"), channel) is null when either level is missing or the outer one is no object. A
// member holding JSON null still gives a pointer, to a null value. The pointer leads into the
// caller's document and is good only while that document lives unchanged.
const json::Value* at(const json::Value* object, std::string_view name) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

bool is_hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // Upper and lower case both pass. The cast matters because isxdigit is undefined for a
        // negative char.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A JSON integer within the signed 64-bit range, written without a fraction.
std::optional<std::int64_t> json_i64(const json::Value* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // Non-negative integers may be stored as unsigned, so they are range-checked before the cast:
    // 9223372036854775808 is one past the limit and gives no value instead of turning negative.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

// The path as the refusal shows it: in double quotes, with quotes, backslashes and control
// characters escaped by a backslash.
std::string quoted_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        // As unsigned, the bytes of a multi-byte UTF-8 character are 0x80 or more and pass through
        // unchanged; with a signed char they would count as below 0x20 and be escaped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What is_older_than_package needs to know of the package. Without a build_date, a bundle of equal
// version is taken as older and refused.
struct PackageSide {
    std::string version;
    std::optional<std::string> build_date;
};

}  // namespace

// Works out the liveness record to store for this boot, without writing anything. The old record
// is carried on while the publish and the last poll attempt are the same as when it was begun;
// otherwise, or when its boots or since cannot be read, a fresh one starts. The error text is the
// reason for which record_boot_attempt marks the bundle bad.
std::expected<json::Value, std::string> next_liveness(const json::Value& liveness,
                                                      std::string_view publish_id,
                                                      const json::Value& last_poll_attempt,
                                                      std::uint64_t now_ms) {
    const std::string* id = string_at(liveness, "publishId");
    const json::Value* attempt = at(&liveness, "attempt");
    const json::Value null_value;
    const json::Value* boots_value = at(&liveness, "boots");
    const auto boots = boots_value ? admission::json_u32(*boots_value) : std::nullopt;
    const std::string* since_text = string_at(liveness, "since");
    const auto since = since_text ? parse_utc_millis(*since_text) : std::nullopt;

    // A poll attempt that differs from the recorded one shows that polling has happened since,
    // which is why the count then starts over. A record without an attempt member compares as
    // null, the same value the caller passes when the state has no poll attempt.
    if (id != nullptr && *id == publish_id &&
        json_equal(attempt ? *attempt : null_value, last_poll_attempt) && boots && since) {
        // A clock set back before the record started never condemns.
        if (now_ms < *since || *boots < kLivenessBoots || now_ms - *since < kDayMs) {
            // With 4 boots recorded the count goes to 5 however old the record is; with 5 boots
            // and 23 hours it goes to 6; with 5 boots and 24 hours this branch is not taken and
            // the bundle is condemned. The copy keeps since, so the day is measured from the first
            // boot of the record. Testing now_ms < *since first also keeps the unsigned
            // subtraction from wrapping.
            json::Value next = liveness;
            // Widened before the addition, so the largest 32-bit count cannot wrap to 0.
            next["boots"] = static_cast<std::uint64_t>(*boots) + 1;
            return next;
        }
        // Whole hours, rounded down: 25 and a half hours are shown as 25.
        return std::unexpected(fmt::format("never recorded a poll attempt in {} boots over {} h",
                                           *boots, (now_ms - *since) / kHourMs));
    }
    json::Value fresh = json::Value::object();
    fresh["publishId"] = std::string(publish_id);
    fresh["attempt"] = last_poll_attempt;
    // The boot now under way is counted already, so a fresh record starts at 1 and not at 0.
    fresh["boots"] = 1;
    fresh["since"] = format_utc_millis(now_ms);
    return fresh;
}

// True means the bundle must not replace the package, and doubt counts as true: versions that
// cannot be compared, or equal versions where either date is missing. Dates matter only when the
// versions are equal.
bool is_older_than_package(std::string_view bundle_version, std::string_view created_at,
                           std::string_view package_version,
                           const std::optional<std::string>& build_date) {
    const auto order = admission::compare_dotted_versions(bundle_version, package_version);
    if (!order) return true;
    if (*order > 0) return false;
    if (*order < 0) return true;
    if (created_at.empty() || !build_date) return true;
    // This is a comparison of text, which follows time only while both dates are written in the
    // same fixed-width form with the largest unit first. Equal dates do not count as older.
    return created_at < std::string_view(*build_date);
}

// Gives no value both for a channel without a mark and for a mark that is not a 32-bit count;
// check_against_package treats either as 0, which holds nothing back.
std::optional<std::uint32_t> channel_high_water(const json::Value& state,
                                                std::string_view channel) {
    const json::Value* mark = at(at(&state, "highWater"), channel);
    return mark ? admission::json_u32(*mark) : std::nullopt;
}

// All five members or nothing: one that is missing or malformed makes the whole record unusable,
// and check_against_package then refuses the bundle.
std::optional<OtaStamps> read_ota_stamps(const platform::Files& files,
                                         const std::filesystem::path& build_info) {
    auto record = read_json_file(files, build_info);
    if (!record) return std::nullopt;
    const std::string* version = string_at(*record, "version");
    const std::string* build_date = string_at(*record, "buildDate");
    const auto protocol = json_i64(at(&*record, "protocol"));
    const std::string* identity = string_at(*record, "migrationIdentity");
    const std::string* lock_hash = string_at(*record, "runtimeLockHash");
    // The order of the tests matters, since each hash pointer is checked for null before it is
    // dereferenced.
    if (!version || !build_date || !protocol || !identity || !is_hex64(*identity) || !lock_hash ||
        !is_hex64(*lock_hash)) {
        return std::nullopt;
    }
    return OtaStamps{*version, *build_date, *protocol, *identity, *lock_hash};
}

std::optional<admission::AdmissionFacts> read_admission_facts(
    const platform::Files& files, const std::filesystem::path& build_info,
    const disclosure::HostDisclosure& host) {
    auto record = read_json_file(files, build_info);
    if (!record) return std::nullopt;
    // This file, beside build-info.json, is optional: when it cannot be read, the facts are built
    // with a null in its place.
    auto host_facts = read_json_file(files, build_info.parent_path() / "host-facts.json");
    return admission::build_admission_facts(host.platform, *record,
                                            host_facts ? &*host_facts : nullptr, host.capabilities,
                                            host.versions);
}

// The comparison is exact, leading slash included, so the caller has to put the slash before an
// entry name. List items without a path are passed over.
bool files_contain_path(const json::Value& files, std::string_view path) {
    if (!files.is_array()) return false;
    for (const auto& file : files) {
        const std::string* listed = string_at(file, "path");
        if (listed && *listed == path) return true;
    }
    return false;
}

namespace {

// The publish named current, when it may be tried: a plain name, not marked bad, and not out of
// boot attempts (those two are marked bad here). Gives the name and its attempts so far.
std::expected<std::pair<std::string, std::uint64_t>, std::string> current_publish(
    const platform::Files& files, const std::filesystem::path& root, json::Value& state) {
    using std::unexpected;
    const json::Value* current_member = at(&state, "current");
    const std::string* current = current_member ? string_at(*current_member, "publishId") : nullptr;
    if (current == nullptr || current->empty()) return unexpected(std::string(kNoBundleActivated));
    // A copy, because current points into state, and state is handed to quarantine_publish while
    // the id is still in use.
    const std::string id = *current;
    // The id names the bundle's folder: anything but one plain name there (an absolute path,
    // "..", a nested path) would run a script from wherever it points.
    if (id.find('/') != std::string::npos || !admission::is_valid_entry_path(id)) {
        // The refused id may hold any characters, so the message shows it quoted and escaped. Past
        // this check the id is a plain name and the later messages print it as it is.
        const auto shown = quoted_path(id);
        quarantine_publish(files, root, state, id, "publish id is not a plain name");
        return unexpected(
            fmt::format("sidecar bundle {}: publish id is not a plain name; marked bad", shown));
    }

    // A publish already on the list is refused without being marked again. Items that are not
    // strings are skipped.
    if (const json::Value* bad = at(&state, "bad"); bad && bad->is_array()) {
        for (const auto& entry : *bad) {
            if (entry.is_string() && entry.get_ref<const std::string&>() == id) {
                return unexpected(fmt::format("sidecar bundle {} is marked bad", id));
            }
        }
    }

    // A missing or unreadable count is taken as 0. The number covers starts already recorded, not
    // this one, so a count of kMaxBootAttempts - 1 still allows one more try and a count of
    // kMaxBootAttempts does not.
    const std::uint64_t attempts = plain_count(at(at(&state, "attempts"), id)).value_or(0);
    if (attempts >= static_cast<std::uint64_t>(kMaxBootAttempts)) {
        const auto reason = fmt::format("failed to boot {} times", attempts);
        quarantine_publish(files, root, state, id, reason);
        return unexpected(fmt::format("sidecar bundle {} {}; marked bad", id, reason));
    }
    return std::pair{id, attempts};
}

// The bundle's manifest, read from beneath the OTA folder; it must call itself a sidecar bundle.
std::expected<json::Value, std::string> read_manifest(const platform::Files& files,
                                                      const std::filesystem::path& ota_dir,
                                                      const std::string& id) {
    using std::unexpected;
    // An unreadable manifest and one that is not an object get the same refusal. Unlike the
    // refusals in current_publish that mark the publish bad, those from here up to
    // record_boot_attempt leave the state alone, so the same bundle is judged afresh at the next
    // start.
    auto manifest_read = read_json_beneath(files, ota_dir, id + "/manifest.json");
    if (!manifest_read || !manifest_read->is_object()) {
        return unexpected(fmt::format("sidecar bundle {} has no manifest", id));
    }
    const json::Value* kind = at(&*manifest_read, "kind");
    if (kind == nullptr || !kind->is_string() ||
        kind->get_ref<const std::string&>() != "sidecar-bundle") {
        return unexpected(fmt::format("sidecar bundle {}: kind {} is not a {}", id,
                                      compact_json(kind), "sidecar-bundle"));
    }
    // Moved, not copied: a manifest lists every file of the bundle.
    return std::move(*manifest_read);
}

// What the package says of itself, once the bundle has been checked against it: its admission
// facts and protocol, and the channel's high-water mark; or, for a package without facts, the
// stamps the bundle must match.
std::expected<PackageSide, std::string> check_against_package(
    const platform::Files& files, const std::filesystem::path& build_info,
    const disclosure::HostDisclosure& host, const json::Value& state,
    const json::Value* current_member, const json::Value& manifest, const std::string& id) {
    using std::unexpected;
    const json::Value* compat = at(&manifest, "compat");
    PackageSide package;
    // Two ways to compare. With admission facts the bundle's protocol may be newer than the
    // package's, and admission and the channel mark decide the rest; with stamps alone, the
    // protocol and both hashes must be equal. Both ways end in the same age check.
    if (auto facts = read_admission_facts(files, build_info, host)) {
        // The facts do not hand back the raw record, so the file is read again for protocol and
        // buildDate. If this second read fails, the protocol is missing and the bundle is refused
        // below.
        const auto record = read_json_file(files, build_info);
        const json::Value package_record = record ? *record : json::Value();
        const json::Value* package_protocol_value = at(&package_record, "protocol");
        const json::Value* bundle_protocol_value = at(compat, "protocol");
        const auto package_protocol =
            package_protocol_value ? admission::json_u32(*package_protocol_value) : std::nullopt;
        const auto bundle_protocol =
            bundle_protocol_value ? admission::json_u32(*bundle_protocol_value) : std::nullopt;
        // With a package at protocol 7, bundles at 7 and 8 pass and one at 6 is refused. A value
        // that is missing or not an integer on either side refuses too.
        if (!package_protocol || !bundle_protocol || *bundle_protocol < *package_protocol) {
            return unexpected(fmt::format(
                "sidecar bundle {}: protocol {} is not an integer at or above the package's {}", id,
                bundle_protocol ? std::to_string(*bundle_protocol)
                                : compact_json(bundle_protocol_value),
                package_protocol ? std::to_string(*package_protocol) : "(unreadable)"));
        }
        // A value here is the reason for refusal; an empty result means the manifest was admitted.
        if (auto refusal = admission::admit_manifest(manifest, *facts)) {
            return unexpected(fmt::format("sidecar bundle {}: refused by admission: {}", id,
                                          admission::admission_result_text(refusal)));
        }
        const json::Value* sequence_value = at(at(&manifest, "publish"), "sequence");
        const auto sequence = sequence_value ? admission::json_u32(*sequence_value) : std::nullopt;
        if (!sequence)
            return unexpected(fmt::format("sidecar bundle {}: no integer publish.sequence", id));
        // current_member cannot be null here, because current_publish has already found the
        // publish id in it. When it names no channel, the high-water check is skipped.
        if (const std::string* channel = string_at(*current_member, "channel")) {
            const auto mark = channel_high_water(state, *channel).value_or(0);
            // The mark itself is allowed: with a mark of 12, publish 12 passes and 11 is refused.
            if (*sequence < mark) {
                return unexpected(
                    fmt::format("sidecar bundle {}: publish {} is below the {} channel's "
                                "high-water {}",
                                id, *sequence, *channel, mark));
            }
        }
        // The package's version comes from the fact keyed by the platform name plus ":app";
        // without that fact it stays empty.
        const auto app = facts->facts.find(facts->platform + ":app");
        package.version = app == facts->facts.end() ? std::string() : app->second;
        if (const std::string* date = string_at(package_record, "buildDate")) {
            package.build_date = *date;
        }
    } else {
        const auto stamps = read_ota_stamps(files, build_info);
        if (!stamps) {
            return unexpected(
                std::string("this package carries neither admission facts nor sidecar OTA stamps"));
        }
        const json::Value* protocol_value = at(compat, "protocol");
        const auto protocol = json_i64(protocol_value);
        // Equality is required here, not just a minimum as in the branch above.
        if (!protocol || *protocol != stamps->protocol) {
            return unexpected(fmt::format("sidecar bundle {}: protocol {} != host {}", id,
                                          compact_json(protocol_value), stamps->protocol));
        }
        // The pointers lead into stamps, which outlives the loop.
        const std::pair<std::string_view, const std::string*> pins[] = {
            {"migrationIdentity", &stamps->migration_identity},
            {"runtimeLockHash", &stamps->runtime_lock_hash}};
        for (const auto& [name, expected] : pins) {
            const std::string* given = compat ? string_at(*compat, name) : nullptr;
            if (given == nullptr || *given != *expected) {
                return unexpected(
                    fmt::format("sidecar bundle {}: {} does not equal the package's", id, name));
            }
        }
        package.version = stamps->version;
        package.build_date = stamps->build_date;
    }

    const std::string* bundle_version = string_at(manifest, "version");
    const std::string* created_at = string_at(manifest, "createdAt");
    const std::string version_text = bundle_version ? *bundle_version : std::string();
    const std::string created_text = created_at ? *created_at : std::string();
    // A version or creation date missing from the manifest arrives here as empty text. With equal
    // versions, an empty date alone is enough for a refusal.
    if (is_older_than_package(version_text, created_text, package.version, package.build_date)) {
        return unexpected(fmt::format(
            "sidecar bundle {} ({}, created {}) is older than the packaged {} (built {})", id,
            version_text, created_text, package.version, package.build_date.value_or("?")));
    }
    return package;
}

struct Spawn {
    std::string entry{kDefaultEntry};
    std::vector<std::string> args;
};

// How the bundle asks to be started; the default entry without arguments when it does not say.
std::expected<Spawn, std::string> spawn_of(const json::Value* compat, const std::string& id) {
    using std::unexpected;
    Spawn out;
    std::string& entry = out.entry;
    std::vector<std::string>& args = out.args;
    // An explicit null counts as no spawn at all and keeps the defaults. Once a spawn is given,
    // its entry is required, and the default does not stand in for a missing one.
    if (const json::Value* spawn = at(compat, "spawn"); spawn && !spawn->is_null()) {
        const std::string* given = string_at(*spawn, "entry");
        const json::Value* given_args = at(spawn, "args");
        // Starts as an empty list rather than as no value, so that absent args mean no arguments
        // while malformed ones leave it without a value and are refused.
        std::optional<std::vector<std::string>> collected = std::vector<std::string>();
        if (given_args) collected = admission::collect_spawn_args(*given_args);
        if (!given || !admission::is_valid_entry_path(*given) || !collected) {
            return unexpected(fmt::format("sidecar bundle {}: malformed spawn", id));
        }
        entry = *given;
        args = std::move(*collected);
    }
    return out;
}

// Every file the manifest lists is there beneath the bundle's folder as a plain file of its
// size, the entry among them, and the dependencies' folder is there.
std::expected<void, std::string> check_files(const platform::Files& files,
                                             const std::filesystem::path& ota_dir,
                                             const std::filesystem::path& relay,
                                             const json::Value& manifest, const std::string& entry,
                                             const std::string& id) {
    using std::unexpected;
    const json::Value* listed = at(&manifest, "files");
    if (listed == nullptr || !listed->is_array()) {
        return unexpected(fmt::format("sidecar bundle {}: manifest lists no files", id));
    }
    // Listed paths begin with a slash and the entry does not: server-bundle.cjs is looked for as
    // /server-bundle.cjs.
    if (!files_contain_path(*listed, "/" + entry)) {
        return unexpected(
            fmt::format("sidecar bundle {}: spawn entry {} is not one of its files", id, entry));
    }
    // What can be judged from the manifest alone, file by file up to the first fault; the files
    // before that fault are then looked up on disk in one walk, and the first fault in listed
    // order, on disk or in the listing, is the refusal.
    std::vector<std::string_view> paths;
    // The three lists grow together, so one index means the same file in each. paths holds views
    // into the manifest, which has to outlive them.
    std::vector<std::string> beneath;
    std::vector<std::uint64_t> sizes;
    // Held back instead of returned at once: if the third file has no size but the second is
    // missing on disk, the refusal must name the second.
    std::optional<std::string> listing_fault;
    for (const auto& file : *listed) {
        const std::string* path_value = string_at(file, "path");
        const std::string_view path = path_value ? std::string_view(*path_value) : "";
        if (!safe_relative_join(relay, path)) {
            listing_fault =
                fmt::format("sidecar bundle {}: manifest path {} is not a plain relative path", id,
                            quoted_path(path));
            break;
        }
        const auto size = plain_count(at(&file, "size"));
        if (!size) {
            listing_fault = fmt::format("sidecar bundle {}: {} has no size", id, path);
            break;
        }
        paths.push_back(path);
        // For the listed path /lib/a.js this gives the id followed by /relay/lib/a.js, relative to
        // the OTA folder.
        beneath.push_back(id + "/relay" + std::string(path));
        sizes.push_back(*size);
    }
    const auto found = files.stat_all_beneath(ota_dir, beneath);
    // Results are matched to paths and sizes by position, so they must come back in the order of
    // beneath.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& info = found[i];
        const std::string_view path = paths[i];
        // A link met on the way to the file shows up as this error, while a link in the file's own
        // place is reported as kind Link further down. They are told apart so that the refusal
        // says which it was.
        if (!info && info.error() == std::errc::too_many_symbolic_link_levels) {
            return unexpected(
                fmt::format("sidecar bundle {}: {} is reached through a symbolic link", id, path));
        }
        if (!info) return unexpected(fmt::format("sidecar bundle {}: {} missing", id, path));
        if (info->kind == platform::FileKind::Link) {
            return unexpected(
                fmt::format("sidecar bundle {}: {} is a symbolic link, not a file", id, path));
        }
        if (info->kind != platform::FileKind::Regular || info->size != sizes[i]) {
            return unexpected(fmt::format("sidecar bundle {}: {} is {} bytes, manifest says {}", id,
                                          path, info->size, sizes[i]));
        }
    }
    if (listing_fault) return unexpected(std::move(*listing_fault));

    // node_modules is not among the collected paths, so it is checked separately by its full path
    // and has to come out as a folder.
    const auto modules = files.stat(relay / "node_modules");
    if (!modules || modules->kind != platform::FileKind::Directory) {
        return unexpected(
            fmt::format("sidecar bundle {}: node_modules link missing or dangling", id));
    }
    return {};
}

// Counts this start as a boot attempt and moves the liveness record on, on disk before the
// bundle runs; a bundle that has not proved live in time is marked bad instead.
std::expected<void, std::string> record_boot_attempt(const platform::Files& files,
                                                     const std::filesystem::path& root,
                                                     const std::filesystem::path& state_path,
                                                     json::Value& state, const std::string& id,
                                                     std::uint64_t attempts,
                                                     std::chrono::system_clock::time_point now) {
    using std::unexpected;
    const json::Value null_value;
    const json::Value* last_poll = at(&state, "lastPollAttemptAt");
    const json::Value* liveness = at(&state, "liveness");
    // A state without a liveness record or a poll attempt passes null for it. A null record has no
    // publish id to match, so a fresh one is begun.
    auto next = next_liveness(liveness ? *liveness : null_value, id,
                              last_poll ? *last_poll : null_value, unix_millis(now));
    if (!next) {
        quarantine_publish(files, root, state, id, next.error());
        return unexpected(fmt::format("sidecar bundle {} {}; marked bad", id, next.error()));
    }

    // The count and the liveness record are both changed in memory and then go to disk in one
    // write, so the file does not get one without the other.
    attempts_object_mut(state)[id] = attempts + 1;
    state["liveness"] = std::move(*next);
    // A failed write refuses the bundle. If it ran uncounted, a bundle that crashes at each boot
    // would never reach the limit on attempts.
    if (auto written = write_json_locked(files, state_path, state); !written) {
        return unexpected(fmt::format("sidecar bundle {}: could not record the boot attempt: {}",
                                      id, written.error()));
    }
    return {};
}

}  // namespace

// Decides whether the current publish may run, and gives its paths and arguments if so. The steps
// go from the state to the manifest, the package, the spawn request and the files on disk, and the
// boot attempt is recorded after all of them. A bundle refused by an earlier step therefore uses
// up none of its attempts. The error text is the reason, which start_sidecar logs before it falls
// back to the packaged sidecar.
std::expected<ActivatedBundle, std::string> activate_sidecar_bundle_in(
    const platform::Files& files, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& build_info, const disclosure::HostDisclosure& host,
    std::chrono::system_clock::time_point now) {
    using std::unexpected;
    const auto state_path = ota_state_path(root);
    // Held until the boot attempt is on disk: READY's reset of an earlier run must not slip in
    // between this read and the write.
    StateFileLock lock(state_path);
    json::Value state = load_ota_state(files, root);

    auto publish = current_publish(files, root, state);
    if (!publish) return unexpected(std::move(publish.error()));
    // These names refer into publish, so it must stay alive and unmoved until the return.
    const auto& [id, attempts] = *publish;

    // Tested after current_publish, so a publish that deserves it is marked bad even when the
    // package has no build info.
    if (!build_info) return unexpected(std::string("this package has no build-info.json"));

    // Every file of the bundle is reached from this folder without following a symbolic
    // link: what was checked is what runs, and nothing outside the bundle is read for it.
    const auto ota_dir = root / "sidecar-ota";
    const auto bundle_dir = ota_dir / id;
    auto manifest = read_manifest(files, ota_dir, id);
    if (!manifest) return unexpected(std::move(manifest.error()));
    const json::Value* compat = at(&*manifest, "compat");

    // Only success or failure matters here; the returned PackageSide is dropped. The pointer to
    // current is valid because state has not changed since it was loaded or judged.
    if (auto package = check_against_package(files, *build_info, host, state, at(&state, "current"),
                                             *manifest, id);
        !package) {
        return unexpected(std::move(package.error()));
    }

    auto spawn = spawn_of(compat, id);
    if (!spawn) return unexpected(std::move(spawn.error()));
    const std::string& entry = spawn->entry;

    const auto relay = bundle_dir / "relay";
    if (auto checked = check_files(files, ota_dir, relay, *manifest, entry, id); !checked) {
        return unexpected(std::move(checked.error()));
    }
    if (auto recorded = record_boot_attempt(files, root, state_path, state, id, attempts, now);
        !recorded) {
        return unexpected(std::move(recorded.error()));
    }

    // check_files has already joined this same path, since the entry must be among the listed
    // files, so a refusal at this point is not expected. It would come after the attempt was
    // counted.
    auto entry_path = safe_relative_join(relay, "/" + entry);
    if (!entry_path) {
        return unexpected(fmt::format(
            "sidecar bundle {}: spawn entry {} is not a plain relative path", id, entry));
    }
    return ActivatedBundle{id, relay, std::move(*entry_path), std::move(spawn->args)};
}

}  // namespace tovrel::sidecar_overlay
