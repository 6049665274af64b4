#pragma once
// A small HTTP client for the relay on the loopback interface and for update checks. One
// client keeps one connection cache for its whole life, so repeated requests to the same
// server reuse their connection. It never goes through a proxy (a proxy set in the environment
// would see loopback traffic, secrets included), follows no redirect, speaks http and https
// only and refuses bodies larger than its cap.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::http {

inline constexpr std::size_t kDefaultBodyCap = 4 * 1024 * 1024;

struct ClientOptions {
    /// For the whole request: connecting, sending, waiting and reading the body.
    std::chrono::milliseconds total_timeout{30'000};
    std::size_t body_cap = kDefaultBodyCap;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    std::string body;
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

    const ClientOptions& options() const;

  private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::http
