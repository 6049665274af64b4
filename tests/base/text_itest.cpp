// Node is the peer that reads what this program writes: its decoding of ill-formed UTF-8, its
// string lengths and its lower-casing must agree with ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "support/node_peer.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::text {
namespace {

using testing::run_node;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each input line is hex bytes; node answers "decoded-hex utf16-length scalar-count lower-hex".
const char* const kPeer = R"(
const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l);
for (const line of lines) {
  const s = Buffer.from(line, 'hex').toString('utf8');
  console.log([Buffer.from(s, 'utf8').toString('hex'), s.length, [...s].length,
               Buffer.from(s.toLowerCase(), 'utf8').toString('hex')].join(' '));
}
)";

TEST(NodePeer, AgreesOnDecodingCountingAndLowerCasing) {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";

    std::vector<std::string> inputs = {
        "Stra\xc3\x9f"
        "e \xce\x9f\xce\x94\xce\x9f\xce\xa3 \xc4\xb0stanbul \xd0\x81\xd0\x96",
        "\xce\xa3\xce\x91\xce\xa3. \xce\xa3 A\xce\xa3'\xce\xa3",  // final sigma around punctuation
        "\xf0\x90\x90\x80\xf0\x9e\xa4\x80 \xe1\xba\x9e \xe2\x84\xaa \xc7\x85",  // Deseret, Adlam,
                                                                                // ẞ, K, ǅ
        "\xd4\xb1\xd5\x8e \xe2\x93\x90\xe2\x92\xb6 \xef\xbc\xa1",
    };
    // Random byte strings drawn mostly from lead, continuation and boundary bytes, so that every
    // kind of ill-formed sequence turns up.
    const unsigned char interesting[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                         0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xee,
                                         0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xfe, 0xff};
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes(1 + rng() % 12, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(rng() % 4 == 0 ? rng() : interesting[rng() % sizeof interesting]);
        }
        inputs.push_back(bytes);
    }
    std::string request;
    for (const auto& in : inputs) request += crypto::hex_encode(in) + "\n";

    TempDir dir;
    const auto answers = lines_of(run_node(dir, kPeer, request));
    ASSERT_EQ(answers.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string valid = to_valid_utf8(inputs[i]);
        const std::string ours = crypto::hex_encode(valid) + " " +
                                 std::to_string(count_utf16_units(inputs[i])) + " " +
                                 std::to_string(count_scalars(inputs[i])) + " " +
                                 crypto::hex_encode(to_lowercase(inputs[i]));
        ASSERT_EQ(ours, answers[i]) << "input " << crypto::hex_encode(inputs[i]);
    }
}

}  // namespace
}  // namespace tovrel::text
