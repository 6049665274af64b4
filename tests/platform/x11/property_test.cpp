/*
 * Property replies are built in memory and read back, to check that a value is never taken to be
 * longer than the reply that carries it. `reply_of` sets the claimed item count separately from
 * the bytes held, so the two can disagree. The first test checks the raw size from
 * `property_value`; the second wraps replies in `Property` and reads them as lists or text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/x11/property.hpp"

namespace tovrel::platform::x11 {
namespace {

// A reply as the library hands it over: the fixed 32 bytes, then `length` 4-byte units of which
// the value claims `value_len` items of `format` bits.
Reply<xcb_get_property_reply_t> reply_of(std::uint8_t format, std::uint32_t value_len,
                                         const std::vector<std::uint8_t>& held,
                                         xcb_atom_t type = XCB_ATOM_CARDINAL,
                                         std::uint32_t bytes_after = 0) {
    // Rounded up to whole 4-byte units, as on the wire: 5 bytes take 2 units.
    const std::size_t units = (held.size() + 3) / 4;
    // The memory comes from `calloc` because xcb replies are released with `free`; it also zeroes
    // the padding after a value that does not fill its last unit.
    auto* r = static_cast<xcb_get_property_reply_t*>(
        std::calloc(1, sizeof(xcb_get_property_reply_t) + units * 4));
    r->response_type = XCB_GET_PROPERTY;
    r->format = format;
    r->length = static_cast<std::uint32_t>(units);
    r->type = type;
    r->bytes_after = bytes_after;
    r->value_len = value_len;
    // The value starts right after the fixed header, at `r + 1`. An empty vector may have a null
    // `data()`, which must not be passed to `memcpy`.
    if (!held.empty()) std::memcpy(r + 1, held.data(), held.size());
    return Reply<xcb_get_property_reply_t>(r);
}

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    // The numbers are copied in host byte order, which is how xcb delivers 32-bit items.
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

TEST(PropertyValue, HoldsOnlyWhatTheReplyCarries) {
    struct Case {
        const char* name;
        std::uint8_t format;
        std::uint32_t value_len;
        std::vector<std::uint8_t> held;
        std::size_t want_bytes;
    };
    // A claim larger than the reply yields nothing, not a shortened value: four cardinals need 16
    // bytes, and with 12 held the size is 0. A smaller claim is honoured, so one cardinal out of
    // three gives 4 bytes.
    const Case cases[] = {
        {"three cardinals", 32, 3, words({1, 2, 3}), 12},
        {"fewer items than the reply holds", 32, 1, words({1, 2, 3}), 4},
        {"more cardinals than the reply holds", 32, 4, words({1, 2, 3}), 0},
        {"a length past any reply", 32, 0xFFFFFFFF, words({1}), 0},
        {"text filling its units", 8, 4, {'D', 'P', '-', '1'}, 4},
        {"text one byte past its units", 8, 5, {'D', 'P', '-', '1'}, 0},
        {"sixteen-bit items", 16, 2, words({7}), 4},
        {"an unknown format", 7, 1, words({1}), 0},
        {"no value", 32, 0, {}, 0},
    };
    for (const Case& c : cases) {
        auto r = reply_of(c.format, c.value_len, c.held);
        EXPECT_EQ(property_value(r.get()).size(), c.want_bytes) << c.name;
    }
    EXPECT_TRUE(property_value(nullptr).empty());
}

TEST(PropertyValue, ReadsListsAndTextByTheirFormatOnly) {
    // The last argument says that 8 bytes were left on the server, so the total is 12 + 8 = 20
    // although only 12 can be read.
    const Property list(reply_of(32, 3, words({10, 20, 30}), XCB_ATOM_ATOM, 8));
    EXPECT_TRUE(list.present());
    EXPECT_EQ(list.type(), XCB_ATOM_ATOM);
    EXPECT_EQ(std::vector<std::uint32_t>(list.cardinals().begin(), list.cardinals().end()),
              (std::vector<std::uint32_t>{10, 20, 30}));
    EXPECT_EQ(list.first(), 10u);
    EXPECT_TRUE(list.has(20));
    EXPECT_FALSE(list.has(40));
    EXPECT_TRUE(list.bytes().empty());
    EXPECT_EQ(list.total_bytes(), 12u + 8u);

    const Property text(reply_of(8, 4, {'D', 'P', '-', '1'}, XCB_ATOM_STRING));
    EXPECT_EQ(text.bytes(), "DP-1");
    // Reading with the wrong accessor gives an empty result: these 4 bytes would make one
    // cardinal, but the format is 8 bits.
    EXPECT_TRUE(text.cardinals().empty());
    EXPECT_EQ(text.first(), std::nullopt);

    // A list that claims more than it carries reads as empty, not past its end.
    const Property lying(reply_of(32, 1000, words({1, 2}), XCB_ATOM_CARDINAL));
    // Presence and content are separate: the property exists even though its value is rejected, so
    // callers cannot infer one from the other.
    EXPECT_TRUE(lying.present());
    EXPECT_TRUE(lying.cardinals().empty());
    EXPECT_EQ(lying.first(), std::nullopt);

    // A type of `XCB_NONE` is how the X server reports a property that is not set.
    const Property absent(reply_of(0, 0, {}, XCB_NONE));
    EXPECT_FALSE(absent.present());
    EXPECT_EQ(absent.total_bytes(), 0u);
    EXPECT_FALSE(Property().present());
}

}  // namespace
}  // namespace tovrel::platform::x11
