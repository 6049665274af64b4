#include "base/http.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <mutex>

namespace tovrel::http {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string body;
    std::size_t cap = 0;
    bool over_cap = false;
    std::stop_token stop;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (transfer->body.size() + n > transfer->cap) {
        transfer->over_cap = true;
        return 0;  // a short count aborts the transfer
    }
    transfer->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    return transfer->stop.stop_requested() ? 1 : 0;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

struct Client::Impl {
    ClientOptions options;
    std::mutex mutex;
    CURL* handle = nullptr;

    ~Impl() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
    std::lock_guard lock(impl_->mutex);
    CURL* h = impl_->handle;
    // The handle keeps its connection cache across resets; options do not carry over.
    curl_easy_reset(h);

    Transfer transfer;
    transfer.cap = impl_->options.body_cap;
    transfer.stop = std::move(stop);

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : headers) {
        const std::string line = fmt::format("{}: {}", name, value);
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
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(impl_->options.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(impl_->options.body_cap));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(h);
    // The list must outlive the transfer only; the handle no longer points at it after reset.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(
            fmt::format("response body exceeds {} bytes", impl_->options.body_cap));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("request stopped");
    if (code != CURLE_OK) {
        // The address stays out of the text: a caller's query may carry a key.
        return std::unexpected(fmt::format("request failed: {}", curl_easy_strerror(code)));
    }
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace tovrel::http
