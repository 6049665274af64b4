// The HTTP client against a real Node.js server on the loopback interface.

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/json.hpp"
#include "support/node_server.hpp"

namespace tovrel {
namespace {

// The path starts at the source directory compiled into the test, so the script is found whatever
// the working directory is.
const std::filesystem::path kRelay =
    std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/relay/relay.cjs";

http::Client client(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    std::size_t cap = http::kDefaultBodyCap) {
    auto made = http::Client::create({.total_timeout = timeout, .body_cap = cap});
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

TEST(HttpClient, GetsStatusAndBodyAndSendsItsHeadersAndNoRedirectIsFollowed) {
    // The server is declared before the client, so it is destroyed after it and outlives the
    // client's connections.
    testing::NodeServer server(kRelay);
    auto c = client();

    auto answer = c.get(server.base_url() + "/api/storage-stats");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");

    // This PUT sets what the relay answers on /api/storage-stats from now on. The 500 that follows
    // still counts as an answer, with its status and body kept, because the error side is for
    // requests that got no usable response.
    ASSERT_TRUE(c.request("PUT", server.base_url() + "/dev/answers/storage-stats?status=500", {},
                          R"({"total":{"sizeBytes":5}})"));
    answer = c.get(server.base_url() + "/api/storage-stats");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, R"({"total":{"sizeBytes":5}})");

    answer = c.get(server.base_url() + "/echo-headers", {{"x-relay-auth", "abc"}});
    ASSERT_TRUE(answer.has_value());
    const auto headers = json::Value::parse(answer->body);
    // The fallback "" turns an absent header into a failed comparison.
    EXPECT_EQ(headers.value("x-relay-auth", ""), "abc");

    answer = c.get(server.base_url() + "/redirect");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->body, "moved");
    // Where it points, made absolute, for a caller that judges the target before following.
    EXPECT_EQ(answer->location, server.base_url() + "/api/browsers");
}

TEST(HttpClient, StreamsABodyPieceByPieceUnderTheCap) {
    testing::NodeServer server(kRelay);
    auto c = client(std::chrono::seconds(5), 100'000);
    std::optional<std::uint64_t> announced;
    long status = 0;
    std::size_t received = 0;
    // The first callback gets the status and the announced length, which is optional because a
    // response need not state one; the second gets the body in pieces. Each returns whether to go
    // on. Both write to the locals above by reference, so those must outlive the request.
    const http::BodyStream stream{[&](long s, std::optional<std::uint64_t> length) {
                                      status = s;
                                      announced = length;
                                      return true;
                                  },
                                  [&](std::string_view piece) {
                                      received += piece.size();
                                      return true;
                                  }};
    auto answer = c.get_stream(server.base_url() + "/big?bytes=70000", stream);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(received, 70'000u);
    // The pieces went to the receiver, so the answer holds no second copy of them.
    EXPECT_TRUE(answer->body.empty());
    // The cap applies to streamed bodies as well: 70000 bytes fit under 100000, and 100001 is one
    // too many.
    EXPECT_FALSE(c.get_stream(server.base_url() + "/big?bytes=100001", stream).has_value());

    // A declined body is not read, and the response still says where a redirect points.
    const http::BodyStream decline{[](long, std::optional<std::uint64_t>) { return false; },
                                   [](std::string_view) {
                                       ADD_FAILURE() << "a declined body reached the receiver";
                                       return true;
                                   }};
    answer = c.get_stream(server.base_url() + "/redirect", decline);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->location, server.base_url() + "/api/browsers");

    // The first callback may be null. A receiver that returns false makes the request an error,
    // unlike declining the body beforehand, which still yields an answer.
    const http::BodyStream stop_early{nullptr, [](std::string_view) { return false; }};
    EXPECT_FALSE(c.get_stream(server.base_url() + "/big?bytes=10", stop_early).has_value());
}

TEST(HttpClient, BodiesAreCappedAndOtherSchemesRefused) {
    testing::NodeServer server(kRelay);
    auto c = client(std::chrono::seconds(5), 1000);
    // The cap is inclusive: 1000 bytes pass and 1001 fail, with the limit named in the message.
    auto at_cap = c.get(server.base_url() + "/big?bytes=1000");
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
    EXPECT_EQ(at_cap->body.size(), 1000u);
    auto over = c.get(server.base_url() + "/big?bytes=1001");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "response body exceeds 1000 bytes");
    // The default cap is 4 MiB.
    auto d = client();
    EXPECT_TRUE(d.get(server.base_url() + "/big?bytes=4194304").has_value());
    EXPECT_FALSE(d.get(server.base_url() + "/big?bytes=4194305").has_value());

    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/"}) {
        EXPECT_FALSE(c.get(url).has_value()) << url;
    }
}

TEST(HttpClient, TimeOutRefusalAndStopAreErrorsAndTheClientGoesOn) {
    testing::NodeServer server(kRelay);
    auto c = client(std::chrono::milliseconds(300));
    // The relay will hold this answer for 3000 ms, ten times the client's limit. The PUT goes
    // through the same client, so it has to finish within 300 ms itself.
    ASSERT_TRUE(c.request("PUT", server.base_url() + "/dev/answers/slow?delayMs=3000", {}, "{}"));
    auto slow = c.get(server.base_url() + "/api/slow");
    ASSERT_FALSE(slow.has_value());
    // Leaving out the first letter lets the check match both "Timeout" and "timeout".
    EXPECT_NE(slow.error().find("imeout"), std::string::npos) << slow.error();
    // The same client serves the next request.
    EXPECT_TRUE(c.get(server.base_url() + "/api/browsers").has_value());

    // The stop is requested before the call begins, and the 30-second limit is far beyond the
    // relay's delay, so the error can only come from the stop token and not from the clock.
    auto patient = client(std::chrono::seconds(30));
    std::stop_source stop;
    stop.request_stop();
    auto stopped = patient.get(server.base_url() + "/api/slow", {}, stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "request stopped");

    // The address is built while the server still runs, so the last request fails at the
    // connection and asks nothing of the stopped server object.
    const std::string gone = server.base_url() + "/api/browsers";
    server.stop();
    EXPECT_FALSE(c.get(gone).has_value());
}

}  // namespace
}  // namespace tovrel
