// Which Node.js and V8 options a bundle may not pass. A bundle's entry script already runs with
// everything this user may do, so only what an option adds beyond the checked files is refused:
// a listener another process could drive, code or files read from outside the bundle, and
// files written where the bundle does not choose. The names are those of the Node.js 20 the
// program runs (`node --help`, its hidden options and aliases) and of its V8
// (`node --v8-options`); the integration test holds them against that Node.js.

#include <array>
#include <cstdint>
#include <optional>

#include "admission/admission.hpp"
#include "admission/internal.hpp"

namespace tovrel::admission {

namespace {

using C = SpawnOptionClass;

struct RefusedName {
    std::string_view name;
    C option_class;
    /// The name also refuses every name that begins with it and "-" ("report" refuses
    /// "report-dir").
    bool family = false;
};

constexpr auto kRefused = std::to_array<RefusedName>({
    {"inspect", C::Inspector, true},  // --inspect-brk, -brk-node, -port, -wait, -publish-uid
    {"debug", C::Inspector},
    {"debug-brk", C::Inspector},
    {"debug-port", C::Inspector},
    {"experimental-network-inspection", C::Inspector},
    {"gdbjit", C::Inspector, true},

    {"require", C::Preload},
    {"import", C::Import},
    {"experimental-network-imports", C::Import},
    {"loader", C::Loader},
    {"experimental-loader", C::Loader},
    {"test-reporter", C::Loader},  // a reporter is a module, named by any specifier
    {"experimental-policy", C::Policy},
    {"policy-integrity", C::Policy},
    {"snapshot-blob", C::Snapshot},
    {"build-snapshot", C::Snapshot, true},
    {"startup-blob", C::Snapshot},
    {"startup-src", C::Snapshot},
    {"embedded-src", C::Snapshot},
    {"static-roots-src", C::Snapshot},
    {"env-file", C::EnvFile, true},
    {"openssl-config", C::ConfigFile},
    {"icu-data-dir", C::ConfigFile},
    {"experimental-sea-config", C::ConfigFile},
    {"experimental-wasm-pgo-from-file", C::ConfigFile},

    {"report", C::ReportFile, true},
    {"test-reporter-destination", C::ReportFile},
    {"prof", C::ProfileFile, true},  // --prof-process, V8's --prof-cpp
    {"cpu-prof", C::ProfileFile, true},
    {"heap-prof", C::ProfileFile, true},
    {"ll-prof", C::ProfileFile},
    {"perf", C::ProfileFile, true},  // V8's --perf-basic-prof, --perf-prof and theirs
    {"vtune-prof-annotate-wasm", C::ProfileFile},
    {"log", C::ProfileFile, true},  // V8's log: every --log-* turns it on
    {"logfile", C::ProfileFile, true},
    {"gc-fake-mmap", C::ProfileFile},
    {"map-counters", C::ProfileFile},
    {"turbo-profiling-output", C::ProfileFile},
    {"turbo-profiling-input", C::ProfileFile},
    {"diagnostic-dir", C::DiagnosticFile},
    {"heapsnapshot", C::DiagnosticFile, true},
    {"trace-event-categories", C::DiagnosticFile},
    {"trace-event-file-pattern", C::DiagnosticFile},
    {"trace-events-enabled", C::DiagnosticFile},
    {"trace-turbo", C::DiagnosticFile},
    {"trace-turbo-path", C::DiagnosticFile},
    {"trace-turbo-file-prefix", C::DiagnosticFile},
    {"trace-turbo-cfg-file", C::DiagnosticFile},
    {"trace-ignition-dispatches-output-file", C::DiagnosticFile},
    {"redirect-code-traces", C::DiagnosticFile, true},
    {"dump-wasm-module", C::DiagnosticFile, true},
    {"experimental-wasm-pgo-to-file", C::DiagnosticFile},
    {"redirect-warnings", C::WarningRedirect},
    {"tls-keylog", C::KeyLog},

    {"eval", C::InlineCode},
    {"print", C::InlineCode},
    {"interactive", C::InlineCode},  // the REPL, on the host's command pipe
    {"run", C::InlineCode},          // a package script's command line (later Node.js)
});

// Node.js's own options that take a value and are not refused above. Without "=" Node.js takes
// the next argument as the value; the last one would take the entry, and Node.js would then
// run its standard input, the host's command pipe, as the script.
constexpr auto kValueOptions = std::to_array<std::string_view>({
    "allow-fs-read",
    "allow-fs-write",
    "conditions",
    "disable-proto",
    "disable-warning",
    "dns-result-order",
    "experimental-default-type",
    "input-type",
    "max-http-header-size",
    "network-family-autoselection-attempt-timeout",
    "secure-heap",
    "secure-heap-min",
    "security-revert",
    "security-reverts",
    "test-concurrency",
    "test-name-pattern",
    "test-shard",
    "test-timeout",
    "title",
    "tls-cipher-list",
    "trace-require-module",
    "unhandled-rejections",
    "use-largepages",
    "v8-pool-size",
    "watch-path",
});

std::optional<C> refused_name(std::string_view name) {
    for (const auto& refused : kRefused) {
        if (name == refused.name) return refused.option_class;
        if (refused.family && name.size() > refused.name.size() && name.starts_with(refused.name) &&
            name[refused.name.size()] == '-') {
            return refused.option_class;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view spawn_option_class_text(SpawnOptionClass option_class) {
    switch (option_class) {
        case C::Inspector:
            return "inspector";
        case C::Preload:
            return "preload";
        case C::Import:
            return "import";
        case C::Loader:
            return "loader";
        case C::Policy:
            return "policy";
        case C::Snapshot:
            return "snapshot";
        case C::EnvFile:
            return "env-file";
        case C::ConfigFile:
            return "config-file";
        case C::ReportFile:
            return "report-file";
        case C::ProfileFile:
            return "profile-file";
        case C::DiagnosticFile:
            return "diagnostic-file";
        case C::WarningRedirect:
            return "warning-redirect";
        case C::KeyLog:
            return "key-log";
        case C::InlineCode:
            return "inline-code";
        case C::BareValue:
            break;
    }
    return "bare-value";
}

std::optional<SpawnOptionClass> refused_spawn_option(std::string_view text) {
    if (!fits_spawn_grammar(text)) return std::nullopt;
    text.remove_prefix(2);
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    if (auto found = refused_name(name)) return found;
    // A negation is not always harmless: "--no-print" still evaluates the next argument.
    if (name.starts_with("no-")) {
        if (auto found = refused_name(name.substr(3))) return found;
    } else if (name.starts_with("no")) {
        if (auto found = refused_name(name.substr(2))) return found;
    }
    if (equals == std::string_view::npos) {
        for (const auto value_option : kValueOptions) {
            if (name == value_option) return C::BareValue;
        }
    }
    return std::nullopt;
}

}  // namespace tovrel::admission
