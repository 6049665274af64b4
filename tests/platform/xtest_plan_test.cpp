/*
 * Checks the steps that turn a batch of key, text and mouse events into X11 requests. plan_batch
 * describes the events by keysym, measure_stretch finds how far the free pool keycodes reach,
 * choose_bindings places missing keysyms on them, and decide_stretch gives the events their
 * keycodes. The stretch tests share the state from keys() and the small keymap from mapping(),
 * which Fixture joins in the order the steps depend on each other. The last test covers the flat
 * record of borrowed, held and switched input.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cmath>
#include <map>
#include <vector>

#include "platform/linux/input_record.hpp"
#include "platform/linux/xtest_plan.hpp"

namespace tovrel::platform::linux_os {
namespace {

using E = InputEvent;
constexpr std::uint8_t kPress = XCB_KEY_PRESS, kRelease = XCB_KEY_RELEASE;

// The spread of pixels over 0..65535 that the actions use: first pixel 0, last 65535.
std::int32_t to_absolute(std::int32_t x, std::int32_t size) {
    // One pixel would make the divisor size - 1 zero, and a size of zero would give clamp an upper
    // bound below its lower one.
    if (size < 2) return 0;
    return static_cast<std::int32_t>(
        std::min(std::round(double(std::clamp(x, 0, size - 1)) * 65535.0 / (size - 1)), 65535.0));
}

TEST(AbsoluteToPixel, IsTheExactInverseForEveryColumn) {
    // For width 1920, pixel 1 becomes round(65535 / 1919) = 34, and 34 must come back as 1. Width
    // 2 is the smallest with two distinct ends.
    for (std::int32_t width : {1366, 1920, 3840, 1024, 2}) {
        for (std::int32_t x = 0; x < width; ++x) {
            ASSERT_EQ(absolute_to_pixel(to_absolute(x, width), width), x) << width;
        }
    }
    EXPECT_EQ(absolute_to_pixel(65535, 1), 0);
    // Values outside 0..65535 land on the nearest edge pixel.
    EXPECT_EQ(absolute_to_pixel(-5, 1920), 0);
    EXPECT_EQ(absolute_to_pixel(70000, 1920), 1919);
}

TEST(PlanBatch, EachEventBecomesItsRequests) {
    // The odd sizes make the last pixel offsets 1920 and 1080, so the middle value 32768 falls on
    // offset 960. The nonzero origin shows that the monitor's position is added.
    const ScreenRect monitor{100, 50, 1921, 1081};
    struct Case {
        const char* name;
        std::vector<E> batch;
        std::vector<Plan> want;
        std::map<std::uint16_t, std::uint32_t> down_before = {};
    };
    const Plan none;
    const auto key = [](std::uint8_t type, std::uint32_t sym) {
        // The keycode stays 0 because a plan names only the keysym; decide_stretch finds the
        // keycode later.
        return Plan{.fakes = {{type, 0, 0, 0, sym}}};
    };
    const auto unit = [](std::uint32_t sym, bool press) {
        return Plan{.unit_keysym = sym, .unit_press = press, .unit_release = !press};
    };
    // A notch is a press and a release of the wheel's button, so n notches give 2n requests.
    const auto clicks = [](std::uint8_t button, int n) {
        Plan p;
        for (int i = 0; i < n; ++i) {
            p.fakes.push_back({XCB_BUTTON_PRESS, button});
            p.fakes.push_back({XCB_BUTTON_RELEASE, button});
        }
        return p;
    };
    // Latin-1 characters are their own keysyms; others are 0x1000000 plus the code point, so
    // U+2713 gives 0x1002713. The pair D83D DE00 is U+1F600, and its low half yields an empty plan
    // both down and up. The held 'q' has the keysym 0x1000071 instead of 0x71, which shows that a
    // release uses the stored keysym and does not work it out again. Wheel amounts divide by 120
    // towards zero: -359 gives two clicks, 119 none.
    const Case cases[] = {
        {"a virtual key by its US keysym",
         {E::key_down(0x41), E::key_up(0x41), E::key_down(0x07)},
         {key(kPress, 'a'), key(kRelease, 'a'), key(kPress, 0)}},
        {"a unit by its code point's keysym",
         {E::unit_down(u'é'), E::unit_up(u'é'), E::unit_down(u'✓')},
         {unit(0xE9, true), unit(0xE9, false), unit(0x1002713, true)}},
        {"a surrogate pair is one character on its high half",
         {E::unit_down(0xD83D), E::unit_down(0xDE00), E::unit_up(0xDE00), E::unit_up(0xD83D)},
         {unit(0x101F600, true), none, none, unit(0x101F600, false)}},
        {"a lone half is the replacement character",
         {E::unit_down(0xDE00), E::unit_down(0xD83D), E::unit_down('x')},
         {unit(0x100FFFD, true), unit(0x100FFFD, true), unit('x', true)}},
        {"a unit let go that never went down asks nothing", {E::unit_up('q')}, {none}},
        {"a unit down before the batch goes up with its keysym",
         {E::unit_up('q')},
         {unit(0x1000071, false)},
         {{'q', 0x1000071}}},
        {"moves land on the monitor's pixels",
         {E::move_to(0, 0), E::move_to(65535, 65535), E::move_to(32768, 0)},
         {Plan{.fakes = {{XCB_MOTION_NOTIFY, 0, 100, 50}}},
          Plan{.fakes = {{XCB_MOTION_NOTIFY, 0, 100 + 1920, 50 + 1080}}},
          Plan{.fakes = {{XCB_MOTION_NOTIFY, 0, 100 + 960, 50}}}}},
        {"buttons by number",
         {E::button_down(MouseButton::Left), E::button_up(MouseButton::Middle),
          E::button_down(MouseButton::Right)},
         {Plan{.fakes = {{XCB_BUTTON_PRESS, 1}}}, Plan{.fakes = {{XCB_BUTTON_RELEASE, 2}}},
          Plan{.fakes = {{XCB_BUTTON_PRESS, 3}}}}},
        {"wheels click once per notch, part notches dropped",
         {E::wheel(240), E::wheel(-120), E::hwheel(-359), E::hwheel(120), E::wheel(119)},
         {clicks(4, 2), clicks(5, 1), clicks(6, 2), clicks(7, 1), none}},
    };
    for (const auto& c : cases) {
        auto held = c.down_before;
        EXPECT_EQ(plan_batch(c.batch, monitor, held), c.want) << c.name;
    }
}

// Keycodes 8..15, two columns: a/A, b/B, Shift_L, period and greater-than, then the adapter's
// four pool keycodes, the last bound to 'x' already.
x11::KeyboardMapping mapping() {
    // Keycode k has its keysyms at index (k - 8) * 2, unshifted first: keycode 11 starts at index
    // 6 with '.' and '>'.
    return {.min_keycode = 8,
            .max_keycode = 15,
            .per_keycode = 2,
            .keysyms = {'a', 'A', 'b', 'B', x11::keysym::kShiftL, 0, '.', '>', 0, 0, 0, 0, 0, 0,
                        'x', 'x'}};
}

TEST(Keymap, SpareKeycodesAndTheKeysTypingFinds) {
    const x11::KeyboardMapping m = mapping();
    // A keycode is spare when all its columns are 0, so 15 with its 'x' is not.
    EXPECT_EQ(spare_keycodes(m), (std::vector<std::uint8_t>{12, 13, 14}));
    x11::KeyboardMapping no_columns = m;
    // With no columns no keycode has a keysym, so all eight from 8 to 15 count as spare.
    no_columns.per_keycode = 0;
    no_columns.keysyms.clear();
    EXPECT_EQ(spare_keycodes(no_columns).size(), 8u);

    const TypingKeymap k = typing_keymap(m, {{12, 0}, {13, 0}, {14, 0}, {15, 'x'}});
    EXPECT_EQ(k.shift, 10);
    EXPECT_EQ(k.plain, (std::map<std::uint32_t, std::uint8_t>{
                           {'a', 8}, {'b', 9}, {x11::keysym::kShiftL, 10}, {'.', 11}}));
    // Each character maps to its keycode and whether Shift is needed. The second column supplies
    // the shifted ones, and zero entries are left out.
    const std::map<std::uint32_t, std::pair<std::uint8_t, bool>> typing{
        {'a', {8, false}},
        {'A', {8, true}},
        {'b', {9, false}},
        {'B', {9, true}},
        {x11::keysym::kShiftL, {10, false}},
        {'.', {11, false}},
        {'>', {11, true}}};
    EXPECT_EQ(k.typing, typing);  // the pool's 'x' is not the keymap's
}

// The adapter's state with four spare keycodes, 15 bound to 'x' and least recently used last.
KeyState keys() {
    KeyState s;
    s.pool = {12, 13, 14, 15};
    s.bound = {{12, 0}, {13, 0}, {14, 0}, {15, 'x'}};
    // Lower numbers are older uses, so keycodes are taken in the order 13, 14, 12, 15.
    s.last_use = {{12, 3}, {13, 1}, {14, 2}, {15, 9}};
    return s;
}

// Prepares what the stretch functions take, from a batch and a key state. Tests may change exact
// afterwards, since view() reads it at the call.
struct Fixture {
    std::vector<E> batch;
    std::vector<Plan> plans;
    TypingKeymap keymap;
    KeyState state = keys();
    bool exact = true;

    explicit Fixture(std::vector<E> events, KeyState s = keys()) : batch(std::move(events)) {
        state = std::move(s);
        std::map<std::uint16_t, std::uint32_t> units;
        // A unit held from before is known here by its keycode, while plan_batch wants its keysym,
        // so the binding translates it.
        for (const auto& [unit, press] : state.unit_down_on)
            units[unit] = state.bound[press.keycode];
        plans = plan_batch(batch, {0, 0, 100, 100}, units);
        keymap = typing_keymap(mapping(), state.bound);
    }
    BatchView view() const { return {batch, plans, keymap, exact, state}; }
};

// Each unit goes up before the next goes down, so nothing typed is held after any even number of
// events.
std::vector<E> typed(std::u16string_view text) {
    std::vector<E> out;
    for (char16_t u : text) {
        out.push_back(E::unit_down(u));
        out.push_back(E::unit_up(u));
    }
    return out;
}

TEST(MeasureStretch, AsManyEventsAsTheFreeKeycodesServeEndingAtAStopPoint) {
    struct Case {
        const char* name;
        std::vector<E> batch;
        bool exact;
        std::size_t start, max_events;
        std::size_t want_end;
        std::set<std::uint32_t> want_wanted;
    };
    // Digits are Latin-1: their own keysyms.
    const std::uint32_t one = '1', two = '2', three = '3', four = '4', five = '5';
    // A stop point is where nothing pressed by the batch is still down. In "12345" four characters
    // use the four free keycodes, so the stretch ends at event 8. With at most 3 events, the third
    // presses '2', so the end falls back to 2, yet '2' stays in wanted because it was already
    // measured. The overlapping case works the same way: '5' finds no keycode, the end returns to
    // 4, and '3' and '4' remain wanted. The end of the batch also ends a stretch, even with keys
    // down, as the last case shows.
    const Case cases[] = {
        {"the keymap's characters need no keycode", typed(u"aB.>"), true, 0, 128, 8, {}},
        {"without an exact keymap every character is bound",
         typed(u"aB"),
         false,
         0,
         128,
         4,
         {'a', 'B'}},
        {"a character bound already is wanted, not bound twice",
         typed(u"xx"),
         true,
         0,
         128,
         4,
         {'x'}},
        {"four free keycodes: the fifth character starts the next stretch",
         typed(u"12345"),
         true,
         0,
         128,
         8,
         {one, two, three, four}},
        {"the next stretch", typed(u"12345"), true, 8, 128, 10, {five}},
        {"a stretch cut to max events ends at its last stop point",
         typed(u"12345"),
         true,
         0,
         3,
         2,
         {one, two}},
        {"a stretch cut short ends at the last stop point",
         {E::unit_down('1'), E::unit_down('2'), E::unit_up('2'), E::unit_up('1'), E::unit_down('3'),
          E::unit_down('4'), E::unit_down('5'), E::unit_up('5')},
         true,
         0,
         128,
         4,
         {one, two, three, four}},
        {"keys of the keymap and others",
         {E::key_down(0x41), E::key_down(0x70)},
         true,
         0,
         128,
         2,
         {0xFFBE}},
    };
    for (const auto& c : cases) {
        Fixture f(c.batch);
        f.exact = c.exact;
        HeldInput own;
        // Replays the events before the start, so that stop points are judged with what the batch
        // already holds.
        for (std::size_t i = 0; i < c.start; ++i) own.apply(f.batch[i]);
        const Stretch s = measure_stretch(f.view(), c.start, own, c.max_events);
        EXPECT_EQ(s.start, c.start) << c.name;
        EXPECT_EQ(s.end, c.want_end) << c.name;
        EXPECT_EQ(s.wanted, c.want_wanted) << c.name;
    }
}

TEST(MeasureStretch, AUnitHeldDownPinsItsKeycode) {
    KeyState s = keys();
    // Rebinding keycode 15 while 'x' is down on it would change the keysym under a held key, so
    // only 12, 13 and 14 remain: three characters, six events.
    s.unit_down_on['x'] = {15, 0};
    Fixture f(typed(u"1234"), s);
    const Stretch stretch = measure_stretch(f.view(), 0, {}, 128);
    EXPECT_EQ(stretch.pinned, (std::set<std::uint8_t>{15}));
    EXPECT_EQ(stretch.end, 6u);  // three free keycodes
}

TEST(ChooseBindings, MissingKeysymsGoOnTheLeastRecentlyUsedFreeKeycodes) {
    struct Case {
        const char* name;
        std::set<std::uint32_t> wanted;
        std::set<std::uint8_t> pinned;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> want;
    };
    // The set hands out keysyms in ascending order, so 'p' goes on 13 before 'q' on 14. In the
    // fourth case 'x' is not wanted, which frees 15, but as the latest used it is taken last.
    const Case cases[] = {
        {"nothing wanted", {}, {}, {}},
        {"bound already", {'x'}, {}, {}},
        {"least recently used first, keysyms in order", {'q', 'p'}, {}, {{13, 'p'}, {14, 'q'}}},
        {"a keycode whose keysym is no longer wanted is free",
         {'1', '2', '3', '4'},
         {},
         {{13, '1'}, {14, '2'}, {12, '3'}, {15, '4'}}},
        {"a pinned keycode is never rebound",
         {'1', '2', '3'},
         {13},
         {{14, '1'}, {12, '2'}, {15, '3'}}},
    };
    for (const auto& c : cases) {
        Stretch stretch{.start = 0, .end = 0, .pinned = c.pinned, .wanted = c.wanted};
        EXPECT_EQ(choose_bindings(keys(), stretch), c.want) << c.name;
    }
}

TEST(DecideStretch, EachKeyAndCharacterGoesDownOnItsKeycode) {
    KeyState s = keys();
    s.bound[12] = '1';                 // bound by an earlier stretch
    s.key_down_on[{0x42, false}] = 9;  // B held from an earlier batch
    s.unit_down_on['z'] = {13, 0};     // a unit held on a pool keycode
    s.bound[13] = 'z';
    Fixture f({E::unit_down('A'), E::unit_up('A'), E::unit_down('1'), E::key_down(0x41),
               E::key_up(0x42), E::unit_up('z'), E::unit_up('1'), E::move_to(0, 0)},
              s);
    const Stretch stretch{.start = 0, .end = f.batch.size()};
    const Decided d = decide_stretch(f.view(), stretch);
    const std::vector<Decision> want{
        {.keycode = 8, .shift = 10},        // A from the keymap with Shift
        {.keycode = 8, .shift = 10},        // ... and up the same way
        {.keycode = 12},                    // 1 on its pool keycode
        {.keycode = 8, .held_past = true},  // a key pressed and not let go
        {.keycode = 9},                     // B goes up where it went down
        {.keycode = 13},                    // so does the held unit
        {.keycode = 12},                    // 1 goes up where this batch pressed it
        {},                                 // a move has no keycode
    };
    EXPECT_EQ(d.decisions, want);
    EXPECT_EQ(d.end, f.batch.size());
    // Shift's keycode 10 counts as pressed too, while 9 and 13 are absent because they only go up.
    EXPECT_EQ(d.pressing, (std::set<std::uint8_t>{8, 10, 12}));

    // Without an exact keymap the same character needs a pool keycode, and there is none: the
    // stretch stops before it.
    f.exact = false;
    const Decided stopped = decide_stretch(f.view(), stretch);
    // 'A' is the very first event, so nothing is decided and no keycode is pressed.
    EXPECT_EQ(stopped.end, 0u);
    EXPECT_TRUE(stopped.pressing.empty());
}

TEST(DecideStretch, AKeyReleasedInTheBatchIsNotHeldPastIt) {
    Fixture f({E::key_down(0x41), E::key_down(0x42), E::key_up(0x41)});
    Decided d = decide_stretch(f.view(), {.start = 0, .end = 3});
    EXPECT_FALSE(d.decisions[0].held_past);
    EXPECT_TRUE(d.decisions[1].held_past);
    std::array<std::uint8_t, 32> repeats{};
    // The bitmap has one bit per keycode: keycode 9 is byte 9 / 8 = 1, bit 9 % 8 = 1, hence 0x02.
    repeats[1] = 0x02;  // keycode 9 repeats; 8 does not
    switch_repeat_off(d, repeats);
    EXPECT_FALSE(d.decisions[0].repeat_off);
    EXPECT_TRUE(d.decisions[1].repeat_off);
    // A second call must also clear the flag when the key no longer repeats.
    repeats[1] = 0;
    switch_repeat_off(d, repeats);
    EXPECT_FALSE(d.decisions[1].repeat_off);
}

TEST(InputRecord, OneTriplePerFactKeysBeforeTheLocks) {
    InputRecord r;
    // Keycode 200 has keysym 0 and so gets no triple; only 201 appears in the record.
    r.borrowed = {{200, 0}, {201, 0x1002713}};
    r.keys_down = {50, 9};
    r.buttons_down = {1, 3};
    r.locks_saved = std::pair<unsigned, unsigned>(2, 1);
    r.repeat_off = {9};
    // Each triple starts with its kind: 1 borrowed keycode and keysym, 2 key down, 3 button down,
    // 4 saved locks, 5 repeat off. Unused third places are 0, and key 9 comes before 50 although
    // it was listed second.
    EXPECT_EQ(encode_input_record(r),
              (std::vector<std::uint32_t>{1, 201, 0x1002713, 2, 9, 0, 2, 50, 0, 3, 1,
                                          0, 3,   3,         0, 4, 2, 1, 5,  9, 0}));
    EXPECT_TRUE(encode_input_record({}).empty());
    EXPECT_EQ(input_record_name(4242), "_TOVREL_INPUT_OF_4242");
}

}  // namespace
}  // namespace tovrel::platform::linux_os
