#pragma once
// A small HTTP client for the relay on the loopback interface and for update checks. One
// client keeps one connection cache for its whole life, so repeated requests to the same
// server reuse their connection. It never goes through a proxy (a proxy set in the environment
// would see loopback traffic, secrets included), follows no redirect by itself (a caller that
// follows them judges each target first), speaks http and https only and refuses bodies larger
// than its cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::http {

inline constexpr std::size_t kDefaultBodyCap = 4 * 1024 * 1024;

struct ClientOptions {
    /// For the whole request: connecting, sending, waiting and reading the body. Zero: none.
    std::chrono::milliseconds total_timeout{30'000};
    std::size_t body_cap = kDefaultBodyCap;
    /// A transfer slower than `low_speed_bytes` per second for `low_speed_time` is ended with
    /// an error. Off while either is zero.
    std::size_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    std::string body;
    /// For a redirect: the absolute address it points to, never followed here.
    std::string location;
};

/// A body taken piece by piece instead of gathered. `on_start` runs once, before the first
/// piece, with the status and the announced length; when it answers false the body is not
/// read and the response (without a body) is the result. `on_piece` answering false ends the
/// transfer with an error. Both run on the calling thread.
struct BodyStream {
    std::function<bool(long status, std::optional<std::uint64_t> length)> on_start;
    std::function<bool(std::string_view piece)> on_piece;
};

/// Calls are serialised: a client may be shared between threads, one request at a time.
class Client {
  public:
    /// Fails when the HTTP library cannot make a handle.
    static std::expected<Client, std::string> create(ClientOptions options = {});

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    /// Any status is a response; an error is a failure to get one: no connection, the time-out,
    /// a body over the cap, a redirect target never followed is simply the 3xx response. A
    /// stop request ends the transfer early with an error.
    std::expected<Response, std::string> get(const std::string& url, const Headers& headers = {},
                                             std::stop_token stop = {});
    /// Any method with an optional body, under the same rules as `get`.
    std::expected<Response, std::string> request(std::string_view method, const std::string& url,
                                                 const Headers& headers = {},
                                                 std::string_view body = {},
                                                 std::stop_token stop = {});

    /// A GET whose body goes to `stream`, under the same rules (the cap included); the
    /// response carries no body.
    std::expected<Response, std::string> get_stream(const std::string& url,
                                                    const BodyStream& stream,
                                                    const Headers& headers = {},
                                                    std::stop_token stop = {});

    const ClientOptions& options() const;

  private:
    std::expected<Response, std::string> perform(std::string_view method, const std::string& url,
                                                 const Headers& headers, std::string_view body,
                                                 const BodyStream* stream, std::stop_token stop);

    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::http
