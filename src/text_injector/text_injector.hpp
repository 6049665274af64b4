#pragma once
// Typing text into other applications. Text goes out as UTF-16 units in batches of bounded
// size; a batch never ends between the two halves of a surrogate pair, so no application sees
// half a character. Dictated text goes out in short stretches with a look at the focus before
// each, so that a window the user switches to mid-text gets one stretch at most; the part not
// typed then goes to the clipboard, and the whole text does when the system will not take the
// keystrokes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/input.hpp"

namespace tovrel::text_injector {

/// The batch size of the computer-use typing path.
inline constexpr std::size_t kChunkUnits = 512;
/// The longest stretch of dictated text, in UTF-16 units, typed between two looks at the
/// focus: the most a window the user switches to mid-text can receive.
inline constexpr std::size_t kDictationStretchUnits = 8;
/// The longest dictated text that is typed, in UTF-16 units: a longer one would hold the
/// keyboard for long, so it goes to the clipboard whole.
inline constexpr std::size_t kMaxTypedUnits = 4096;

/// Cuts `units` into consecutive chunks of at most `max_units`, moving a high surrogate that
/// would end a chunk inside the text into the next one. The chunks joined give the input back.
/// A `max_units` below 2 cannot hold a pair: that is a programming error and ends the program.
std::vector<std::u16string> chunk_utf16(std::u16string_view units, std::size_t max_units);

inline constexpr std::string_view kLogTarget = "tovrel_lib::text_injector::win_impl";

enum class InjectOutcome : std::uint8_t {
    /// Every batch was taken whole.
    Typed = 0,
    /// A batch was refused and the whole text is on the clipboard.
    Clipboard = 1,
    /// A batch was refused and the clipboard would not take the text either.
    Failed = 2,
};

std::string_view outcome_name(InjectOutcome outcome);

/// Types `text` (UTF-8, as it arrived) as Unicode keystrokes, one call of `input` per stretch
/// of at most `kDictationStretchUnits` units. The first stretch the system takes only in part
/// ends the typing (later stretches are never sent) and puts the whole text on `clipboard`, the
/// part already typed included. An empty text is `Typed` without a call; a text over
/// `kMaxTypedUnits` goes to the clipboard untyped. `focus_moved` is asked before every stretch:
/// once it says true nothing more is typed and the part not typed yet goes to the clipboard.
InjectOutcome inject_dictated_text(platform::InputPort& input, platform::ClipboardPort& clipboard,
                                   std::string_view text,
                                   const platform::StopAsked& focus_moved = {});

/// Puts `text` on the clipboard in place of typing it: `Clipboard`, or `Failed` after the error
/// line when the clipboard refuses it.
InjectOutcome put_on_clipboard(platform::ClipboardPort& clipboard, std::string_view text);

}  // namespace tovrel::text_injector
