/*
 * Carries out HTTP requests over one libcurl handle, which a client makes at creation and keeps
 * for its whole life. The public calls all lead to `perform`, which locks the client, resets and
 * configures the handle, and runs the transfer on the calling thread. Meanwhile curl calls back
 * into `on_body` and `on_progress`, which share a `Transfer` on the stack of `perform`. The
 * callbacks can only abort, so they leave the reason in its flags, and `perform` turns flags and
 * curl code into a response or an error text.
 */
#include "base/http.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <mutex>

namespace tovrel::http {
namespace {

void global_init() {
    // Clients may be created on several threads at once, and curl's global set-up must be complete
    // before the first handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, new for each `perform`, so no flag or count carries over to the next. A
// null `stream` means the body is gathered in `body`.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    std::size_t cap = 0;
    std::uint64_t received = 0;
    bool over_cap = false;
    const BodyStream* stream = nullptr;
    bool started = false;
    bool declined = false;  // on_start answered false
    bool ended = false;     // on_piece answered false
    std::string location;   // read when the body began
    std::stop_token stop;
};

// Where curl itself says a redirect would lead; empty when the response is none. The text belongs
// to the handle, so it is copied out.
std::string redirect_url(CURL* handle) {
    const char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
        return location;
    }
    return {};
}

// Tells the stream's receiver what is coming; false when it declines the body.
// The Location header made absolute against the address asked for: what a redirect would
// follow. Read from the headers, since a transfer ended early never works it out itself.
std::string location_header(CURL* handle) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr) {
        return {};
    }
    const char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    char* absolute = nullptr;
    // Setting a URL on a handle that already holds one resolves the second against the first: with
    // an effective address ending in /a/b, a Location of "c" gives /a/c, while an absolute one
    // replaces it whole. Any failure gives an empty location, not a failed request.
    if (!url || effective == nullptr ||
        curl_url_set(url.get(), CURLUPART_URL, effective, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, header->value, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &absolute, 0) != CURLUE_OK) {
        return {};
    }
    std::string out(absolute);
    curl_free(absolute);
    return out;
}

bool start_stream(Transfer& transfer) {
    // Set before the receiver is asked, so that `on_start` runs once at most: `perform` calls this
    // function only if `on_body` never did.
    transfer.started = true;
    transfer.location = location_header(transfer.handle);
    if (!transfer.stream->on_start) return true;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // Curl reports -1 when the server announced no length; the receiver then gets none, which is
    // distinct from an announced 0.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    return transfer.stream->on_start(status, announced);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The total is judged before the piece is used: with a cap of 100 and 90 received, a piece of
    // 10 passes and one of 11 is dropped whole. A stream's receiver may already hold the earlier
    // pieces by then.
    if (transfer->received + n > transfer->cap) {
        transfer->over_cap = true;
        return 0;  // a short count aborts the transfer
    }
    transfer->received += n;
    if (transfer->stream == nullptr) {
        transfer->body.append(data, n);
        return n;
    }
    if (!transfer->started && !start_stream(*transfer)) {
        transfer->declined = true;
        return 0;
    }
    if (transfer->stream->on_piece && !transfer->stream->on_piece(std::string_view(data, n))) {
        transfer->ended = true;
        return 0;
    }
    return n;
}

// Curl calls this also while no data moves, so a stop request ends a stalled transfer too. A
// non-zero answer makes `curl_easy_perform` return CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    return transfer->stop.stop_requested() ? 1 : 0;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Held through a pointer, so a client can move although its mutex cannot. A moved-from client has
// no Impl and may only be destroyed or assigned to.
struct Client::Impl {
    ClientOptions options;
    std::mutex mutex;
    CURL* handle = nullptr;

    ~Impl() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because destroying the pointer needs the complete Impl.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const {
    return impl_->options;
}

std::expected<Client, std::string> Client::create(ClientOptions options) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->handle = curl_easy_init();
    if (impl->handle == nullptr) return std::unexpected("could not create an HTTP handle");
    return Client(std::move(impl));
}

std::expected<Response, std::string> Client::get(const std::string& url, const Headers& headers,
                                                 std::stop_token stop) {
    return request("GET", url, headers, {}, std::move(stop));
}

std::expected<Response, std::string> Client::request(std::string_view method,
                                                     const std::string& url, const Headers& headers,
                                                     std::string_view body, std::stop_token stop) {
    return perform(method, url, headers, body, nullptr, std::move(stop));
}

std::expected<Response, std::string> Client::get_stream(const std::string& url,
                                                        const BodyStream& stream,
                                                        const Headers& headers,
                                                        std::stop_token stop) {
    // Only the address of `stream` is passed on; that suffices because the transfer is over when
    // `perform` returns.
    return perform("GET", url, headers, {}, &stream, std::move(stop));
}

std::expected<Response, std::string> Client::perform(std::string_view method,
                                                     const std::string& url, const Headers& headers,
                                                     std::string_view body,
                                                     const BodyStream* stream,
                                                     std::stop_token stop) {
    // Held for the whole transfer, callbacks included, so a receiver must not call the same client
    // from `on_start` or `on_piece`: the mutex is not recursive.
    std::lock_guard lock(impl_->mutex);
    CURL* h = impl_->handle;
    // The handle keeps its connection cache across resets; options do not carry over.
    curl_easy_reset(h);

    Transfer transfer;
    transfer.handle = h;
    transfer.stream = stream;
    transfer.cap = impl_->options.body_cap;
    transfer.stop = std::move(stop);

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : headers) {
        const std::string line = fmt::format("{}: {}", name, value);
        // On failure the old list is untouched and `header_list` still frees it. On success the
        // result is the head of the extended list, usually the same pointer, so ownership is
        // released before the reset; a plain reset would free the list just extended.
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next == nullptr) return std::unexpected("out of memory building request headers");
        (void)header_list.release();
        header_list.reset(next);
    }

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    const std::string method_text(method);
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
        if (!body.empty()) {
            // Curl keeps this pointer without copying, so `body` must stay alive until the
            // transfer ends. The size is given apart because a view has no terminator and may
            // contain zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(impl_->options.total_timeout.count()));
    // Refuses a body whose announced length is over the cap before any of it is read; `on_body`
    // counts the bytes for responses that announce none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(impl_->options.body_cap));
    if (impl_->options.low_speed_bytes > 0 && impl_->options.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(impl_->options.low_speed_bytes));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(impl_->options.low_speed_time.count()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Despite its name this switches progress calls on; without it `on_progress` would never run
    // and stop requests would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    // Streams are large downloads: bigger pieces mean fewer calls into the receiver.
    if (stream != nullptr) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);

    const CURLcode code = curl_easy_perform(h);
    // The list must outlive the transfer only; the handle no longer points at it after reset.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // The flags are needed because every short count from `on_body` reaches here as the same write
    // error. A declined body also ends with that error, yet counts as success and goes on to give
    // a response with its status and location.
    if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(
            fmt::format("response body exceeds {} bytes", impl_->options.body_cap));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("request stopped");
    if (transfer.ended) return std::unexpected("the receiver ended the transfer");
    if (code != CURLE_OK && !transfer.declined) {
        // The address stays out of the text: a caller's query may carry a key.
        return std::unexpected(fmt::format("request failed: {}", curl_easy_strerror(code)));
    }
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    // An empty body gives the receiver no piece, so it hears of the response here.
    if (stream != nullptr && !transfer.started && !start_stream(transfer)) transfer.declined = true;
    // A stream has always started by now, so it uses the address worked out from the headers; a
    // gathered response asks curl.
    response.location = transfer.started ? transfer.location : redirect_url(h);
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace tovrel::http
