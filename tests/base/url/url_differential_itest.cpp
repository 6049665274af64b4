// The parser against Node's URL: both read tests/fixtures/url/corpus.jsonl (url-probe --json and
// url_node.mjs --json) and must print the same components, or both refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace {

const std::string kSource = TOVREL_SOURCE_DIR;
const std::string kCorpus = kSource + "/tests/fixtures/url/corpus.jsonl";

// Where we knowingly part from Node 20, with what we answer instead: the href, or "failure".
const std::map<std::string, std::string> kKnownDifferences = {
    // UTS #46 with CheckBidi, as the URL Standard asks: in a domain with a right-to-left label
    // every label must pass RFC 5893. A label of Arabic-Indic digits (bidi class AN) or one
    // starting with "&" (ON) does not; Node 20 takes both, ICU refuses them.
    {"http://\u0661\u0662/", "failure"},
    {"http://&.\u05d0/", "failure"},
    // "xn--" labels that are not valid Punycode of a non-ASCII label: ICU refuses them, Node
    // 20 passes them through untouched.
    {"http://xn----/", "failure"},
    {"http://xn--ls8h;-/", "failure"},
    // ".." at the top of a path-only URL leaves one empty segment, as the standard's path state
    // says; Node 20 drops the path and writes "sc:", which reads back as a different URL (one
    // with an opaque path).
    {"sc:/..", "sc:/"},
    {"data:/..", "data:/"},
};

std::vector<std::string> run_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    std::string current;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(c));
        }
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return lines;
}

std::vector<std::string> corpus_inputs() {
    std::vector<std::string> inputs;
    std::string text = tovrel::testing::read_file(kCorpus);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#') {
            inputs.push_back(nlohmann::json::parse(line).get<std::string>());
        }
        start = end + 1;
    }
    return inputs;
}

TEST(UrlDifferential, CorpusAgreesWithNode) {
    const auto inputs = corpus_inputs();
    ASSERT_GE(inputs.size(), 150u);
    const auto ours = run_lines(std::string(URL_PROBE_EXE) + " --json < " + kCorpus);
    const auto node =
        run_lines("node " + kSource + "/tests/base/url/url_node.mjs --json < " + kCorpus);
    ASSERT_EQ(ours.size(), inputs.size());
    ASSERT_EQ(node.size(), inputs.size());

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto mine = nlohmann::json::parse(ours[i]);
        const auto theirs = nlohmann::json::parse(node[i]);
        if (const auto known = kKnownDifferences.find(inputs[i]);
            known != kKnownDifferences.end()) {
            const auto answer = mine.contains("failure") ? "failure" : mine.value("href", "");
            EXPECT_EQ(answer, known->second) << inputs[i];
            EXPECT_NE(mine, theirs) << "Node now agrees; drop the known difference: " << inputs[i];
            continue;
        }
        if (theirs.contains("failure") || mine.contains("failure")) {
            EXPECT_EQ(mine, theirs) << "input: " << nlohmann::json(inputs[i]).dump();
            continue;
        }
        for (const auto& [key, value] : theirs.items()) {
            EXPECT_EQ(mine.value(key, nlohmann::json()), value)
                << key << " of " << nlohmann::json(inputs[i]).dump();
        }
    }
}

TEST(UrlProbe, ReadsPlainLinesByDefault) {
    const auto lines = run_lines("printf '%s\\n' 'HTTP://0x7f.1:3847/a/../b?q#f' 'http://[::1' | " +
                                 std::string(URL_PROBE_EXE));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"href":"http://127.0.0.1:3847/b?q#f","protocol":"http:","username":"",)"
              R"("password":"","host":"127.0.0.1:3847","hostname":"127.0.0.1","port":"3847",)"
              R"("pathname":"/b","search":"?q","hash":"#f","origin":"http://127.0.0.1:3847"})");
    EXPECT_EQ(lines[1], R"({"failure":true})");
}

}  // namespace
