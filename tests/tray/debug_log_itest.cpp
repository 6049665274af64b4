/*
 * Runs the tray's debug log copy and checks where its result shows: the simulated clipboard, the
 * captured log and the simulated dialogs. Data goes from a signed relay request, through a check
 * of the answer, to the clipboard; when the relay gives nothing usable, the end of the tray's own
 * log files is copied instead. The tail reader is tested first by itself, on files that count the
 * bytes read. The next tests use a scripted fake relay, whose answer must be set before a copy
 * that is to reach it. The last ones start the development relay as a child process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/process.hpp"
#include "support/node_server.hpp"
#include "tray/tray_fixture.hpp"

namespace tovrel::tray {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFakeRelay =
    std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/relay/relay.cjs";

// The machine's files, counting the bytes read.
class CountingFiles : public platform::ReadFiles {
  public:
    // An open error is passed on unchanged. The returned file keeps a reference to the counter
    // below, so this object has to outlive the files it opened.
    std::expected<std::unique_ptr<platform::RandomReadFile>, std::error_code> open(
        const std::filesystem::path& path) const override {
        auto inner = platform::standard_read_files().open(path);
        if (!inner) return std::unexpected(inner.error());
        return std::make_unique<Counted>(std::move(*inner), read);
    }
    // Mutable because open() is const yet hands the counter out for writing. Atomic because a copy
    // may run on another thread than the test, as with the slow relay.
    mutable std::atomic<std::uint64_t> read{0};

  private:
    struct Counted : platform::RandomReadFile {
        Counted(std::unique_ptr<platform::RandomReadFile> in, std::atomic<std::uint64_t>& n)
            : inner(std::move(in)), count(n) {}
        std::expected<std::uint64_t, std::error_code> length() override { return inner->length(); }
        std::expected<void, std::error_code> read_exact(std::uint64_t offset,
                                                        std::span<char> into) override {
            // Counts the bytes asked for, before the read and whatever its result. length() adds
            // nothing, so the counter measures content alone.
            count += into.size();
            return inner->read_exact(offset, into);
        }
        std::unique_ptr<platform::RandomReadFile> inner;
        std::atomic<std::uint64_t>& count;
    };
};

// Binary mode keeps "\r\n" and invalid UTF-8 bytes as given. The stream is a temporary, closed at
// the end of its statement, so the file is complete when this returns.
void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string lines(int from, int to, const char* end = "\n") {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + end;
    return out;
}

class TailLines : public ::testing::Test {
  protected:
    std::expected<std::string, std::error_code> tail(std::string_view bytes) {
        write(dir / "f.log", bytes);
        auto file = files.open(dir / "f.log");
        if (!file) return std::unexpected(file.error());
        // Reset after opening, so that the count covers the reads of this one tail_lines call and
        // nothing from earlier calls in the same test.
        files.read = 0;
        return tail_lines(**file);
    }
    ::tovrel::testing::TempDir dir;
    CountingFiles files;
};

TEST_F(TailLines, KeepsTheLast200LinesWhateverTheEnding) {
    EXPECT_EQ(tail(lines(1, 1000)), lines(801, 1000));
    const std::string unterminated = lines(1, 999) + "line 1000";
    EXPECT_EQ(tail(unterminated), lines(801, 999) + "line 1000");
    EXPECT_EQ(tail(lines(1, 150)), lines(1, 150));
    EXPECT_EQ(tail(""), "");
    EXPECT_EQ(tail(lines(1, 300, "\r\n")), lines(101, 300, "\r\n"));
    // 0xC3 starts a two-byte UTF-8 sequence that the end of the file cuts off. Broken text inside
    // the tail is an error, not something to replace or drop.
    EXPECT_EQ(tail(lines(1, 300) + "caf\xC3").error(),
              std::make_error_code(std::errc::illegal_byte_sequence));
    // Invalid text before the last 200 lines is never read, so it does not matter.
    EXPECT_EQ(tail("\xFF\n" + lines(1, 300)), lines(101, 300));
}

// The sizes are exact: 199 * 41 + 32 = 8,191 bytes, and the newline that ends the head is the byte
// just before them. Reading 8,192 bytes from the end therefore brings in precisely the newline
// that shows where the 200 lines start.
TEST_F(TailLines, TheTwoHundredthNewlineOnABlockBoundaryEndsTheReadWithThatBlock) {
    std::string last;  // 8,191 bytes: 200 lines, the last newline the file's last byte
    for (int i = 0; i < 199; ++i) last += std::string(40, 'x') + "\n";
    last += std::string(31, 'y') + "\n";
    ASSERT_EQ(last.size(), 8191u);
    std::string head;
    for (int i = 0; i < 50; ++i) head += "head\n";
    EXPECT_EQ(tail(head + last), last);
    // The head has 250 bytes, of which one was read. Going on for another block would add the
    // other 249 to the count.
    EXPECT_EQ(files.read.load(), 8192u);
}

TEST_F(TailLines, AFiftyMegabyteLogIsReadOnlyAtItsEnd) {
    std::string big(50'000'000, 'a');
    for (std::size_t at = 99; at < big.size(); at += 100) big[at] = '\n';  // 100-byte lines
    auto got = tail(big);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 200u * 100u);
    // The wanted 20,000 bytes plus at most one block of overshoot, since reading goes by blocks
    // and not by lines.
    EXPECT_LE(files.read.load(), 200u * 100u + kTailBlock);
}

class CopyDebugLog : public testing::TrayFixture {
  protected:
    // The members are already built when this body runs, so the fake relay has its port by then.
    // The file source is set before the tray is built, and relay_ready comes last, handing over
    // the port and the secret used for signing.
    CopyDebugLog() {
        read_files = &files;
        build_tray();
        write(dir / "logs" / "desktop.log", "own line 1\nown line 2\n");
        relay_ready(relay.port(), "test-secret");
    }
    // Scripts the fake relay's next debug log answer. The query can change how it is given:
    // "?status=404" sets the status, "?delayMs=20000" holds it back.
    void answer(std::string body, std::string_view query = "") {
        auto sent = client.request(
            "PUT", relay.base_url() + "/dev/answers/debug-logs" + std::string(query), {}, body);
        ASSERT_TRUE(sent && sent->status == 204);
    }
    // A failed request gives an empty string, which then shows up as a mismatch in the caller's
    // comparison.
    std::string fetch(const std::string& path) {
        auto got = client.get(relay.base_url() + path);
        return got ? got->body : "";
    }
    std::string clipboard() { return sim.sim->sim_clipboard().read_text().value_or("<none>"); }
    // Cuts off all that precedes "Copy Debug Log", such as the level and target, so whole messages
    // can be compared. A tray warning must contain that phrase: without it find() gives npos and
    // substr() throws.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : capture.lines())
            if (line.find(" WARN tovrel_lib::tray: ") != std::string::npos)
                out.push_back(line.substr(line.find("Copy Debug Log")));
        return out;
    }
    // The stamp is a literal, so the tray's wall time has to stand still at that second, even in
    // the test that moves its clock on by 5 s.
    std::string fallback() const {
        return "=== Tovrel Debug Log ===\nTimestamp: 2025-01-01T00:00:00Z\n\n"
               "=== desktop.log ===\nown line 1\nown line 2\n\n";
    }

    CountingFiles files;
    ::tovrel::testing::NodeServer relay{kFakeRelay};
    http::Client client = http::Client::create().value();
};

constexpr const char* kFallbackWarning =
    "Copy Debug Log: relay unreachable or response malformed, falling back to raw log tail\n";

TEST_F(CopyDebugLog, TheRelaysLogIsCopiedWithTheSignedTokenAndWithoutTheSecret) {
    // The secret is put inside a log entry on purpose, to show that the relay's own text is
    // redacted before it reaches the clipboard.
    answer(
        R"({"totalCount":1,"sources":["relay"],"logs":[)"
        R"({"timestamp":1000,"level":"warn","source":"relay","args":"secret is test-secret"}]})");
    subject->copy_debug_log(app());
    EXPECT_EQ(clipboard(),
              "=== Tovrel Unified Debug Log ===\nTimestamp: 2025-01-01T00:00:00Z\n"
              "Total entries: 1\nSources: relay\n\n00:00:01.000 [WARN] [relay] secret is "
              "<redacted>\n");
    const std::string expected = "tovrel2_bmF0aXZlLXNoZWxs:_e8d4c5f7aad0addf91aec5e07e579985";
    // The relay is asked for its token for the same secret and prefix, then for the header it
    // received from the tray. Both must equal the literal, so the two sides cannot drift apart
    // unnoticed.
    EXPECT_EQ(fetch("/dev/token?secret=test-secret&prefix=tovrel2_"), expected);
    auto headers = json::parse(fetch("/dev/headers?path=/api/debug-logs"));
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->value("x-relay-auth", ""), expected);
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(capture.contains("INFO tovrel_lib::tray: Copied debug log to clipboard\n"));
    // Neither the secret nor the start of the signature may appear in the log, at whatever level
    // the line was written.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("test-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("e8d4c5f7"), std::string::npos) << line;
    }
}

TEST_F(CopyDebugLog, APortHeldByAnotherProcessGetsNoSignedRequest) {
    // The answer is a usable one, so getting the fallback shows that the owner check, not the
    // answer, stopped the request.
    answer(R"({"totalCount":0,"sources":[],"logs":[]})");
    squat("the socket listening on port 1 belongs to another process than the sidecar");
    subject->copy_debug_log(app());
    EXPECT_EQ(clipboard(), fallback());
    // "null" is the fake relay's reply when it has seen no request for that path.
    EXPECT_EQ(fetch("/dev/headers?path=/api/debug-logs"), "null");
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Copy Debug Log: not asking the relay: the socket listening on port "
                              "1 belongs to another process than the sidecar\n",
                              kFallbackWarning}));
}

TEST_F(CopyDebugLog, AnUnusableAnswerGivesTheOwnLogTail) {
    // The 404 and 302 bodies are valid JSON, so the status alone rules them out; a redirect is not
    // taken as an answer. "not json" comes with the normal status and fails in parsing.
    for (const auto& [body, query] :
         std::vector<std::pair<std::string, std::string>>{{R"({"logs":[]})", "?status=404"},
                                                          {"not json", ""},
                                                          {R"({"logs":[]})", "?status=302"}}) {
        answer(body, query);
        // All rounds expect the same text. Without this reset, a round that copied nothing would
        // pass on what the round before had left.
        sim.sim->sim_clipboard().write_text("before").value();
        subject->copy_debug_log(app());
        EXPECT_EQ(clipboard(), fallback()) << body << query;
    }
    EXPECT_EQ(warnings(), std::vector<std::string>(3, kFallbackWarning));
}

TEST_F(CopyDebugLog, ASlowRelayCountsAsUnreachable) {
    answer(R"({"logs":[]})", "?delayMs=20000");
    // The copy blocks until its time limit, so it needs its own thread while the test drives the
    // clock. Advancing before the copy sleeps on that clock could miss the wait, hence the wait
    // for a sleeper first. The 20 s delay outlasts the 5 s limit.
    std::thread copy([&] { subject->copy_debug_log(app()); });
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 5s));
    clock.advance(5s);
    copy.join();
    EXPECT_EQ(clipboard(), fallback());
}

TEST_F(CopyDebugLog, WithoutASecretBothWarningsComeAndTheArchiveIsOptional) {
    // A session whose READY brought no secret.
    session = std::make_shared<relay_session::RelaySessionRecord>(3847);
    // Built again because the fixture's constructor had already made a tray with the earlier
    // session, which was given a secret.
    build_tray();
    relay_ready(relay.port());
    subject->copy_debug_log(app());
    EXPECT_EQ(clipboard(), fallback());
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Copy Debug Log: no relay session secret yet (sidecar not READY), "
                              "using raw log tail\n",
                              kFallbackWarning}));
    // The archive does not exist yet, and that is no error; a missing current file, below, is.
    EXPECT_FALSE(capture.contains("Failed to read fallback log file"));

    // The current file missing is an error; the archive alone is copied.
    std::filesystem::rename(dir / "logs" / "desktop.log", dir / "logs" / "desktop.log.1");
    subject->copy_debug_log(app());
    EXPECT_EQ(clipboard(),
              "=== Tovrel Debug Log ===\nTimestamp: 2025-01-01T00:00:00Z\n\n"
              "=== desktop.log.1 ===\nown line 1\nown line 2\n\n");
    // The match stops at the colon, leaving the system's own error text open.
    EXPECT_TRUE(capture.contains("ERROR tovrel_lib::tray: Failed to read fallback log file " +
                                 (dir / "logs" / "desktop.log").string() + ": "));
}

TEST_F(CopyDebugLog, AClipboardThatRefusesIsReportedInTheLogAndADialog) {
    answer(R"({"logs":[]})");
    sim.sim->sim_clipboard().failures.fail_next("clipboard busy");
    subject->copy_debug_log(app());
    EXPECT_TRUE(capture.contains(
        "ERROR tovrel_lib::tray: Failed to copy debug log to clipboard: clipboard busy\n"));
    const auto shown = sim.sim->sim_dialogs().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message.title, "Tovrel");
    EXPECT_EQ(shown[0].message.message,
              "Couldn't copy the debug log to the clipboard: clipboard busy");
}

// The development relay itself, started as the program starts it: its READY carries the port
// and the secret that signs the request.
class DevRelayDebugLogs : public testing::TrayFixture {
  protected:
    DevRelayDebugLogs() {
        build_tray();
        process::SpawnRequest request;
        request.program = "/usr/bin/node";
        request.args = {
            (std::filesystem::path(TOVREL_SOURCE_DIR) / "tools/dev-relay/server.cjs").string()};
        auto env = process::current_environment();
        // Port 0 lets the system pick a free port, so the tests need no fixed one; the READY line
        // tells which it became.
        process::set_env_var(env, "PORT", "0", false);
        request.env = std::move(env);
        request.stdin_mode = process::Stdio::Pipe;
        request.stdout_mode = process::Stdio::Pipe;
        request.stderr_mode = process::Stdio::Null;
        auto child = process::Child::spawn(request);
        // ASSERT macros return from the function and cannot be used in a constructor, so a failed
        // start throws instead.
        if (!child) throw std::runtime_error(child.error().message());
        child_.emplace(std::move(*child));
        stdin_ = child_->take_stdin();
        auto out = child_->take_stdout();
        // Waits for the relay's first line, so the tests begin once it has reported READY. A line
        // that does not parse leaves an empty value, which the check of "type" in each test
        // catches.
        const std::string line = ::tovrel::testing::read_first_line(*out);
        ready = json::parse(line).value_or(json::Value());
    }
    ~DevRelayDebugLogs() override {
        // Closes the pipe to the relay first, then ends the process and waits for it, so no child
        // stays behind after a test.
        stdin_.reset();
        (void)child_->kill();
        (void)child_->wait();
    }

    json::Value ready;

  private:
    std::optional<process::Child> child_;
    std::optional<process::PipeWriter> stdin_;
};

TEST_F(DevRelayDebugLogs, TheSignedRequestIsAnsweredAndAnUnsignedOneRefused) {
    ASSERT_EQ(ready.value("type", ""), "READY");
    const auto port = ready.at("port").get<std::uint16_t>();
    const auto secret = ready.at("relaySessionSecret").get<std::string>();
    auto client = http::Client::create().value();
    const auto url = fmt::format("http://127.0.0.1:{}/api/debug-logs?limit=500", port);
    // Two ways to be refused: no token at all, and a token of the right shape with a wrong
    // signature.
    EXPECT_EQ(client.get(url)->status, 401);
    EXPECT_EQ(client.get(url, {{"x-relay-auth", "tovrel2_bmF0aXZlLXNoZWxs:_0000"}})->status, 401);

    relay_ready(port, secret);
    subject->copy_debug_log(app());
    const auto copied = sim.sim->sim_clipboard().read_text().value_or("");
    EXPECT_TRUE(copied.starts_with("=== Tovrel Unified Debug Log ===\n")) << copied;
    // The relay's own start line has to be in the copy, which shows that real entries came through
    // and not just a heading.
    EXPECT_NE(copied.find("Sources: relay\n"), std::string::npos) << copied;
    EXPECT_NE(copied.find("[INFO] [relay] listening on 127.0.0.1:"), std::string::npos) << copied;
    EXPECT_EQ(copied.find(secret), std::string::npos);
}

TEST_F(DevRelayDebugLogs, OnlyItsOwnPageAndLocalToolsAreHeard) {
    ASSERT_EQ(ready.value("type", ""), "READY");
    const auto port = ready.at("port").get<std::uint16_t>();
    const std::string own = fmt::format("127.0.0.1:{}", port);
    struct Case {
        std::string method, path;
        http::Headers headers;
        int status;
    };
    const std::string json_type = "application/json";
    // A foreign or "null" origin gives 403 even with a wrong content type, so the origin is judged
    // before the type. A POST that is not JSON gives 415. The Host must be the relay's own address
    // or localhost with its port, otherwise 421. Requests without an Origin or an explicit Host,
    // as local tools send them, pass.
    const Case cases[] = {
        {"POST", "/dev/notify", {{"content-type", "text/plain"}}, 415},
        {"POST",
         "/api/client-log",
         {{"content-type", "text/plain"}, {"origin", "http://evil.example"}},
         403},
        {"POST",
         "/api/client-log",
         {{"content-type", json_type}, {"origin", "http://evil.example"}},
         403},
        {"POST", "/api/client-log", {{"content-type", json_type}, {"origin", "null"}}, 403},
        {"POST",
         "/api/client-log",
         {{"content-type", json_type}, {"origin", "http://" + own}},
         204},
        {"GET", "/health", {{"host", fmt::format("rebound.example:{}", port)}}, 421},
        {"GET", "/health", {{"host", "127.0.0.1:1"}}, 421},
        {"GET", "/health", {{"host", fmt::format("localhost:{}", port)}}, 200},
        {"GET", "/health", {}, 200},
    };
    auto client = http::Client::create().value();
    for (const auto& c : cases) {
        auto answer = client.request(c.method, "http://" + own + c.path, c.headers,
                                     c.method == "GET" ? "" : R"({"level":"error"})");
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path;
    }
}

}  // namespace
}  // namespace tovrel::tray
