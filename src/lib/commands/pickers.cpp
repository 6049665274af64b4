/*
 * Opens the native file and folder dialogs and turns the choice into JSON for the page. Each task
 * hands the dialog a callback that fills a promise, then blocks in wait_for until the answer is
 * there, so it occupies its thread for as long as the user takes. The chosen paths then go through
 * picked_files, which also reads the contents, or picked_folder, which only describes the path. A
 * failed file dialog rejects the call, while a failed folder dialog answers as a cancelled one
 * does.
 */
#include <future>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "lib/commands/commands.hpp"

namespace tovrel::lib {

namespace {

// A path as the page sees it: parts that are not Unicode become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
    return text::to_valid_utf8(path.native());
}

// A dialog whose answer can never come (the backend let go of it at exit) counts as failed.
template <class T>
std::expected<T, std::string> wait_for(std::future<std::expected<T, std::string>> answer) {
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::unexpected("the dialog ended without an answer");
    }
}

}  // namespace

std::string mime_type_for(const std::filesystem::path& path, const platform::SystemFacts& facts) {
    return facts.media_type_of(path);
}

std::expected<std::string, std::string> picked_files(
    const std::vector<std::filesystem::path>& paths, const platform::SystemFacts& facts,
    std::uint64_t limit_bytes) {
    json::Writer out;
    out.begin_array();
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        const auto component = platform::last_component(path);
        // A name that is not valid UTF-8 is sent as an empty string; the path member still shows
        // it, with replacement characters.
        const std::string name =
            component && text::is_valid_utf8(*component) ? *component : std::string();
        // The contents read so far count against the limit, so a large choice stops early.
        auto bytes = fs::read_file_at_most(path, limit_bytes - total);
        if (!bytes) {
            return std::unexpected("Failed to read " + path.string() + ": " +
                                   fs::error_text(bytes.error()));
        }
        // Two layers of result: the outer one failed above on a read error, while an empty inner
        // one means that the file exceeds what is left of the limit.
        if (!*bytes) return std::unexpected(std::string(kPickFilesTooLarge));
        // Counts raw bytes, not the encoded text. Base64 turns 3 bytes into 4 characters, so 256
        // MiB of contents becomes about 342 MiB in the answer.
        total += (*bytes)->size();
        out.begin_object()
            .key("name")
            .string(name)
            .key("mimeType")
            .string(mime_type_for(path, facts))
            .key("data")
            .string(crypto::base64_encode(**bytes))
            .key("path")
            .string(path_text(path))
            .end_object();
    }
    out.end_array();
    auto written = std::move(out).finish();
    if (!written) return std::unexpected(written.error().display());
    return std::move(*written);
}

// When the path has no last component, the name repeats the full path, so the page still has
// something to show.
std::string picked_folder(const std::filesystem::path& path) {
    const std::string full = path_text(path);
    const auto component = platform::last_component(path);
    json::Writer out;
    out.begin_object()
        .key("path")
        .string(full)
        .key("name")
        .string(component ? text::to_valid_utf8(*component) : full)
        .end_object();
    // Both texts were made valid UTF-8 above.
    return *std::move(out).finish();
}

void pick_files(framework::Invoke call) {
    // Checked before a dialog opens, so a call with an absent or unusable argument is rejected
    // without bothering the user.
    const auto multiple = call.arg<bool>("multiple");
    if (!multiple) {
        call.resolver.reject(multiple.error());
        return;
    }
    using Chosen = std::optional<std::vector<std::filesystem::path>>;
    // A promise cannot be copied; holding it through a shared pointer lets the callback that
    // captures it be copied.
    auto promise = std::make_shared<std::promise<std::expected<Chosen, std::string>>>();
    auto answer = promise->get_future();
    call.app.state<framework::Service<framework::Dialogs>>()->pick_files(
        *multiple, [promise](std::expected<Chosen, std::string> chosen) {
            promise->set_value(std::move(chosen));
        });
    const auto chosen = wait_for(std::move(answer));
    if (!chosen) {
        call.resolver.reject(chosen.error());
        return;
    }
    // The dialog worked but nothing was chosen: the page gets an empty array, not an error.
    if (!*chosen) {
        call.resolver.resolve_json_text("[]");
        return;
    }
    auto files = picked_files(**chosen, *call.app.state<SidecarHost>().facts);
    if (!files) {
        call.resolver.reject(files.error());
        return;
    }
    call.resolver.resolve_json_text(std::move(*files));
}

void pick_folder(framework::Invoke call) {
    using Chosen = std::optional<std::filesystem::path>;
    auto promise = std::make_shared<std::promise<std::expected<Chosen, std::string>>>();
    auto answer = promise->get_future();
    call.app.state<framework::Service<framework::Dialogs>>()->pick_folder(
        [promise](std::expected<Chosen, std::string> chosen) {
            promise->set_value(std::move(chosen));
        });
    const auto chosen = wait_for(std::move(answer));
    // The page knows two outcomes, a folder or none: a dialog that failed chose nothing.
    if (!chosen || !*chosen) {
        // This is the JSON value null, not a string, so the page can tell it from the object that
        // describes a folder.
        call.resolver.resolve_json_text("null");
        return;
    }
    call.resolver.resolve_json_text(picked_folder(**chosen));
}

}  // namespace tovrel::lib
