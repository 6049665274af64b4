// Runs the agent's expressions in a tab's page. A webview evaluation hands back one value and
// is given a few seconds, while an expression may await for much longer: the expression is
// started under a random key in one evaluation, its outcome read by later ones, and the key
// forgotten at the end.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "browser/browser.hpp"

namespace tovrel::browser {

namespace {

// Turns one agent expression into a series of short evaluations and one answer. run_tab_script
// draws the key and hands over to run_rounds, which evaluates the begin snippet once and then
// alternates reads and sleeps. Each read reply is parsed into a ScriptReadState, and
// judge_script_state weighs that state, the document comparison and the elapsed time to finish,
// fail or go round again. The state between rounds lives in the page's window.__tovrelEval object
// under the key. The doc text the page reports ties later reads to the document the script began
// in, so a reload is not mistaken for a slow script.
constexpr std::string_view kNavigated = "The page navigated or reloaded before the script finished";

// A missing member and one that is not a string both give none, so page-supplied JSON of the wrong
// shape cannot make the typed get throw.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Takes whole seconds: at 89 the script may go on, at 90 it fails.
ScriptVerdict keep_waiting_or_time_out(std::int64_t seconds) {
    if (seconds < kScriptLimit.count()) return {ScriptVerdict::Kind::KeepWaiting, {}, {}};
    return {ScriptVerdict::Kind::Failed,
            {},
            fmt::format("The script did not finish within {} s", kScriptLimit.count())};
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    // The characters with a short escape, each followed by its letter.
    constexpr std::string_view kShort = "\"\"\\\\\nn\rr\tt";
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte would be negative and pass the test for control
        // characters below; the cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        // Steps over the pairs two at a time, so just the raw characters at even positions are
        // compared. A plain letter n sits at an odd position and is not escaped, while a line
        // break matches at 4 and takes the n at 5.
        std::size_t k = 0;
        while (k < kShort.size() && kShort[k] != c) k += 2;
        if (k < kShort.size()) {
            out += {'\\', kShort[k + 1]};
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The script is placed inside parentheses after return, so it has to be an expression; a statement
// makes the whole snippet a syntax error, and no started reply comes back. The runtime check comes
// before the async function is called, so without a runtime the script does not run at all.
// Doubled braces are fmt's escape for single ones; braces inside the script are untouched because
// it is passed as an argument.
std::string begin_script(std::string_view key, std::string_view script) {
    // The line break ends a trailing line comment in the script.
    return fmt::format(
        "(function(){{var R=window.__tovrelEval;if(!R)return 'no-runtime';return R.begin({},"
        "(async function(){{return ({}\n);}})());}})()",
        json::script_literal(key), script);
}

std::string read_script(std::string_view key) {
    return fmt::format(
        "(function(){{var R=window.__tovrelEval;return R?R.read({}):'no-runtime';}})()",
        json::script_literal(key));
}

std::string forget_script(std::string_view key) {
    return fmt::format("(function(){{var R=window.__tovrelEval;if(R)R.forget({});}})()",
                       json::script_literal(key));
}

std::expected<std::optional<std::string>, std::string> parse_begin_result(
    const std::optional<std::string>& reply) {
    // No reply does not prove that the script failed to start, so this is a success without a doc,
    // and the reads that follow settle it.
    if (!reply) return std::optional<std::string>{};
    // With exceptions turned off, malformed text gives a discarded value, which is neither object
    // nor string and so reaches the general failure at the end.
    const auto value = nlohmann::json::parse(*reply, nullptr, false);
    if (value.is_object()) {
        const auto state = string_member(value, "state");
        if (state == "started") {
            // A started reply without a doc string also falls through to that failure, since later
            // reads would have nothing to be compared with.
            if (auto doc = string_member(value, "doc")) return std::optional<std::string>(*doc);
        } else if (state == "taken") {
            return std::unexpected(
                "The script could not start: its key was already in use on the page");
        }
    } else if (value.is_string() && value.get<std::string>() == "no-runtime") {
        return std::unexpected("The script could not start: the tab's page has no eval runtime");
    }
    return std::unexpected(fmt::format(
        "The script could not run (is it a valid JavaScript expression?): completion {}",
        debug_quoted(*reply)));
}

ScriptReadState parse_read_result(std::string_view reply) {
    using Kind = ScriptReadState::Kind;
    // Keeps the raw reply, which judge_script_state quotes in its failure sentence.
    const ScriptReadState unreadable{Kind::Unreadable, {}, {}, std::string(reply)};
    const auto value = nlohmann::json::parse(reply, nullptr, false);
    if (value.is_discarded()) return unreadable;
    if (value.is_string() && value.get<std::string>() == "no-runtime") {
        return {Kind::Missing, {}, {}, {}};
    }
    if (!value.is_object()) return unreadable;
    const auto doc = string_member(value, "doc");
    const auto state = string_member(value, "state");
    // A done state without a string value still counts as done; the empty value travels on as a
    // success that has no JSON form.
    if (state == "done") return {Kind::Done, doc, string_member(value, "value"), {}};
    if (state == "error") {
        auto error = string_member(value, "error");
        if (!error) return unreadable;
        return {Kind::Error, doc, {}, *error};
    }
    if (state == "pending") return {Kind::Pending, doc, {}, {}};
    if (state == "missing") return {Kind::Missing, doc, {}, {}};
    return unreadable;
}

ScriptVerdict judge_script_state(const ScriptReadState& state, bool doc_matches,
                                 std::int64_t elapsed_seconds) {
    using Kind = ScriptReadState::Kind;
    // Has to come before the document test: a state without a reply carries no doc, so run_rounds
    // passes doc_matches as false and a slow page would be reported as navigated.
    if (state.kind == Kind::NoReply) return keep_waiting_or_time_out(elapsed_seconds);
    if (!doc_matches) return {ScriptVerdict::Kind::Failed, {}, std::string(kNavigated)};
    switch (state.kind) {
        // Time is not looked at here, so a result read at second 91 is still delivered; the limit
        // applies to pending and unanswered reads.
        case Kind::Done:
            return {ScriptVerdict::Kind::Finished, state.value, {}};
        case Kind::Error:
            return {ScriptVerdict::Kind::Failed, {}, state.text};
        // The document answers but no longer knows the key, or has no runtime, which is treated
        // like a reload.
        case Kind::Missing:
            return {ScriptVerdict::Kind::Failed, {}, std::string(kNavigated)};
        case Kind::Unreadable:
            return {ScriptVerdict::Kind::Failed,
                    {},
                    fmt::format("Unreadable script result from the page: {}",
                                debug_quoted(state.text))};
        case Kind::Pending:
        case Kind::NoReply:
            break;
    }
    return keep_waiting_or_time_out(elapsed_seconds);
}

namespace {

// Needs env.clock and env.eval to be set, as neither is tested. window_seen is an out parameter,
// so the caller learns that a window existed even when this returns a failure.
EvalOutcome run_rounds(const std::string& key, const std::string& script, const TabScriptEnv& env,
                       bool& window_seen) {
    runtime::Clock& clock = *env.clock;
    const auto begin = env.eval(begin_script(key, script), clock.now() + kEvalReplyLimit);
    if (begin.kind == TabEvalReply::Kind::TabMissing) return std::unexpected("Tab not found");
    // Set even when the begin got no reply, because the script may be running under the key and
    // then has to be forgotten.
    window_seen = true;
    // The limit runs from here, after the begin round trip.
    const runtime::SteadyTime started = clock.now();
    const runtime::SteadyTime limit = started + kScriptLimit;
    auto expected_doc = parse_begin_result(begin.kind == TabEvalReply::Kind::Reply
                                               ? std::optional<std::string>(begin.text)
                                               : std::nullopt);
    if (!expected_doc) return std::unexpected(expected_doc.error());
    std::optional<std::string> doc = *expected_doc;

    const std::string read = read_script(key);
    for (;;) {
        // A read never waits past the limit, so the answer comes by the limit and one poll.
        const auto left = limit - clock.now();
        // With 90 s left the read may wait 5 s, with 3 s left it may wait 3 s, and with 20 ms left
        // or the limit already passed it still gets 100 ms.
        const auto bound = std::clamp<runtime::SteadyTime::duration>(
            left, std::chrono::duration_cast<runtime::SteadyTime::duration>(kPollInterval),
            std::chrono::duration_cast<runtime::SteadyTime::duration>(kEvalReplyLimit));
        const auto reply = env.eval(read, clock.now() + bound);
        if (reply.kind == TabEvalReply::Kind::TabMissing) {
            return std::unexpected("The tab closed before the script finished");
        }
        // Starts as NoReply and stays so when the evaluation timed out.
        ScriptReadState state;
        if (reply.kind == TabEvalReply::Kind::Reply) state = parse_read_result(reply.text);
        bool matches = false;
        if (state.doc) {
            // If the begin went unanswered, the first doc seen becomes the expected one. Should
            // that already be a new page, its missing state still ends the script.
            if (!doc) doc = state.doc;
            matches = *doc == *state.doc;
        } else {
            // These two kinds can come without a doc and have their own verdicts, so they count as
            // matching. A done, error or pending state without a doc does not match and fails as a
            // navigation.
            matches = state.kind == ScriptReadState::Kind::Missing ||
                      state.kind == ScriptReadState::Kind::Unreadable;
        }
        // The cast drops fractions, so 89.9 s counts as 89 and allows another round.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
        auto verdict = judge_script_state(state, matches, seconds);
        if (verdict.kind == ScriptVerdict::Kind::Finished) return std::move(verdict.value);
        if (verdict.kind == ScriptVerdict::Kind::Failed) return std::unexpected(verdict.error);
        clock.sleep_for(kPollInterval);
    }
}

}  // namespace

ipc::IpcCommand run_tab_script(std::string request_id, std::string tab_id,
                               const std::string& script, const TabScriptEnv& env) {
    // A default EvalOutcome is a success without a value, so both branches below have to assign
    // it.
    EvalOutcome outcome;
    // A null random source is turned into the same failure as a failed fill, and the tab is then
    // not touched.
    auto bytes = env.random != nullptr ? env.random->fill(16)
                                       : std::unexpected(std::string("no random source was given"));
    if (!bytes) {
        // One request fails; the program goes on.
        LOG_ERROR(kRequestsLogTarget,
                  fmt::format("No random key for a built-in browser script: {}", bytes.error()));
        outcome = std::unexpected("The script could not start: no random key was available");
    } else {
        // The 16 bytes become 32 hex digits, which keeps scripts running at the same time on one
        // page apart.
        const std::string key = crypto::hex_encode(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        bool window_seen = false;
        outcome = run_rounds(key, script, env, window_seen);
        // The page keeps no record of a finished script, whatever its outcome.
        if (window_seen) (void)env.eval_detached(forget_script(key));
    }
    if (!outcome) {
        LOG_WARN(kRequestsLogTarget,
                 fmt::format("Built-in browser script failed: {}", outcome.error()),
                 log::display("tab_id", tab_id), log::display("request_id", request_id));
    }
    // The ids are moved from here, so the log lines that use them have to come first.
    return eval_result_command(std::move(request_id), std::move(tab_id), std::move(outcome));
}

}  // namespace tovrel::browser
