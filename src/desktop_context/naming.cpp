// Display names of applications and the browser decision: fixed tables compared after Unicode
// trimming and lower-casing.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "desktop_context/desktop_context.hpp"
#include "desktop_context/internal.hpp"

namespace tovrel::desktop_context {

namespace {

// Turns an executable name and a window title into a name to show, and tells whether the pair
// belongs to a browser. classify_app tries the executable first and falls back to the title when
// the executable is empty or is the frame host, whose title is cut by title_tail_segment.
// is_browser_app takes both the executable and the display name that classification gives, and
// either one is enough. The text helpers work on UTF-8 by whole code points and are shared with
// the task bar matching.
struct KnownApp {
    std::string_view display_name;
    std::vector<std::string_view> executables;
};

// Executables must be written in lower case, since classify_app looks up the lowered name as a
// whole. "gnome-terminal-" is "gnome-terminal-server" cut to 15 bytes, the limit of a Linux comm
// name.
const std::vector<KnownApp> kKnownApps = {
    {"Terminal",
     {"wt", "kitty", "ptyxis", "konsole", "alacritty", "wezterm-gui", "gnome-terminal",
      "gnome-terminal-", "gnome-terminal-server", "windowsterminal"}},
    {"Arc", {"arc"}},
    {"Zen Browser", {"zen", "zen-bin"}},
    {"Mail", {"olk", "outlook", "thunderbird"}},
    {"Visual Studio Code", {"code", "codium", "code-oss"}},
    {"File Explorer", {"nemo", "thunar", "dolphin", "explorer", "nautilus"}},
    {"Text Editor", {"kate", "gedit", "notepad"}},
    {"Brave Browser", {"brave", "brave-browser"}},
    {"Opera", {"opera"}},
    {"Microsoft Excel", {"excel"}},
    {"Slack", {"slack"}},
    {"Google Chrome", {"chrome", "chromium", "google-chrome", "google-chrome-stable"}},
    {"Microsoft Edge", {"msedge", "microsoft-edge"}},
    {"Safari", {"safari"}},
    {"Firefox", {"firefox", "firefox-esr"}},
    {"Vivaldi", {"vivaldi", "vivaldi-bin"}},
    {"Microsoft Word", {"winword"}},
    {"LibreOffice", {"soffice", "soffice.bin", "libreoffice"}},
    {"Microsoft PowerPoint", {"powerpnt"}},
};

// Repeats the browser executables of kKnownApps, so a browser added there belongs here too unless
// its display name contains one of the fragments below.
constexpr std::array<std::string_view, 17> kBrowserExecutables = {
    "arc",
    "zen",
    "brave",
    "opera",
    "chrome",
    "msedge",
    "safari",
    "firefox",
    "vivaldi",
    "zen-bin",
    "chromium",
    "firefox-esr",
    "vivaldi-bin",
    "google-chrome",
    "brave-browser",
    "microsoft-edge",
    "google-chrome-stable",
};

constexpr std::array<std::string_view, 7> kBrowserFragments = {
    "safari", "chrome", "firefox", "brave", "edge", "vivaldi", "opera",
};

// The order decides: "Notes — App - Work" is cut at the em dash and gives "App - Work", although
// the hyphen stands further right.
constexpr std::array<std::string_view, 3> kTitleSeparators = {
    " \u2014 ",
    " - ",
    " \u2013 ",
};

// The code point that ends just before byte `end` / starts at byte `at`; U+FFFD for bad bytes.
UChar32 code_point_before(std::string_view text, std::size_t end) {
    // The sentinel is negative, so is_word_char rejects it and the start of the text counts as a
    // word boundary.
    if (end == 0) return U_SENTINEL;
    std::int32_t i = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, i, c);
    return c < 0 ? 0xFFFD : c;
}

UChar32 code_point_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return U_SENTINEL;
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
            static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? 0xFFFD : c;
}

bool is_word_char(UChar32 c) {
    return c >= 0 && is_alphanumeric(static_cast<char32_t>(c));
}

// `word` occurs in `text` with no letter or digit right before or after it.
bool contains_word(std::string_view text, std::string_view word) {
    // A hit inside a longer word does not end the search: in "knowledge edge" the first "edge"
    // follows an "l" and is passed over, the second one matches.
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        if (!is_word_char(code_point_before(text, at)) &&
            !is_word_char(code_point_at(text, at + word.size()))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // Number categories are tested separately because the alphabetic property leaves out digits
    // and signs such as "½".
    return u_isUAlphabetic(cp) || u_charType(cp) == U_DECIMAL_DIGIT_NUMBER ||
           u_charType(cp) == U_LETTER_NUMBER || u_charType(cp) == U_OTHER_NUMBER;
}

std::string alphanumeric_only(std::string_view text) {
    std::string out;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
        // Ill-formed bytes give a negative code point and are dropped; kept characters are copied
        // as their original bytes.
        if (c >= 0 && is_alphanumeric(static_cast<char32_t>(c))) {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string lower_trimmed(std::string_view text) {
    return text::to_lowercase(text::trim(text));
}

const std::vector<MakerApp> kMakerApps = {
    {"quillmere", "Quillmere"}, {"blokwen", "Blokwen"},   {"reelvast", "Reelvast"},
    {"pallovin", "Pallovin"},   {"linnorel", "Linnorel"}, {"slidmor", "Slidmor"},
    {"tabvenna", "Tabvenna"},   {"mekbrin", "Mekbrin"},   {"lumivet", "Lumivet"},
    {"pagolin", "Pagolin"},     {"tunvail", "Tunvail"},
};

std::optional<std::string> title_tail_segment(std::string_view title) {
    const std::string_view t = text::trim(title);
    if (t.empty()) return std::nullopt;
    for (std::string_view separator : kTitleSeparators) {
        // Trimming beforehand keeps a trailing separator from matching: "Report - " becomes
        // "Report -", which has no " - " and is returned whole.
        const std::size_t at = t.rfind(separator);
        if (at == std::string_view::npos) continue;
        const std::string_view tail = text::trim(t.substr(at + separator.size()));
        if (!tail.empty()) return std::string(tail);
    }
    return std::string(t);
}

std::optional<std::string> classify_app(std::string_view process, std::string_view title) {
    const std::string_view p = text::trim(process);
    const std::string_view t = text::trim(title);
    const std::string lp = text::to_lowercase(p);
    // Without an executable the whole title serves as the name, not its tail.
    if (lp.empty()) {
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    // This process hosts the windows of other applications, so its own name says nothing and the
    // title's tail is used.
    if (lp == "applicationframehost") return title_tail_segment(t);
    for (const KnownApp& known : kKnownApps) {
        if (std::ranges::find(known.executables, lp) != known.executables.end()) {
            return std::string(known.display_name);
        }
    }
    for (const MakerApp& maker : kMakerApps) {
        // The hyphen is required after the id, so "blokwen-beta" is Blokwen while "blokwens" falls
        // through and keeps its own name.
        if (lp == maker.id || (lp.starts_with(maker.id) && lp.size() > maker.id.size() &&
                               lp[maker.id.size()] == '-')) {
            return std::string(maker.display_name);
        }
    }
    // Unknown executables keep their original case here; the lowered copy serves comparison only.
    return std::string(p);
}

bool is_browser_app(std::string_view process, std::string_view app) {
    const std::string lp = lower_trimmed(process);
    const std::string la = lower_trimmed(app);
    if (std::ranges::find(kBrowserExecutables, lp) != kBrowserExecutables.end()) return true;
    // Whole words only: "Knowledge Base" or "Hedge" must not become a browser through "edge".
    for (std::string_view fragment : kBrowserFragments) {
        if (contains_word(la, fragment)) return true;
    }
    // "arc" must be the entire name, because as a word it could occur in the names of unrelated
    // applications.
    return la == "arc" || la.find("zen browser") != std::string::npos;
}

}  // namespace tovrel::desktop_context
