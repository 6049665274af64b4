#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tovrel::text {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case table[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
        {"\xc0\xaf", false},                             // overlong '/'
        {"\xe0\x80\xaf", false},                         // overlong
        {"\xed\xa0\x80", false},                         // surrogate
        {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xc3", false},                                 // truncated
        {"\x80", false},                                 // lone continuation
        {"\xff", false},
    };
    for (const auto& c : table) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace tovrel::text
