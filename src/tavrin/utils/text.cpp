/*
 * Trims, changes case, cuts, escapes and folds byte strings, using fixed ASCII ranges and two
 * constant tables in place of locale functions. The small steps are composed into the larger
 * helpers, so a change to trimming or casing also reaches the stored codes. Search folding runs
 * through one loop that decodes just the two-byte UTF-8 sequences the tables cover and copies
 * other non-ASCII bytes. No state is kept between calls.
 */
#include "tavrin/utils/text.hpp"

#include <array>

namespace tavrin::utils::text {

namespace {

constexpr char lower_of(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper_of(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// U+00C0..U+00FF; nullptr keeps the character (the multiplication and division signs).
constexpr std::array<const char*, 64> LATIN1 = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",      // C0-CF
    "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "ss", // D0-DF
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",      // E0-EF
    "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "y",  // F0-FF
};

// U+0100..U+017F, one base letter each; '1' stands for "ij" and '2' for "oe".
constexpr std::string_view LATIN_EXT_A =
    "aaaaaa"        // 0100-0105 A macron, breve, ogonek
    "cccccccc"      // 0106-010D
    "dddd"          // 010E-0111
    "eeeeeeeeee"    // 0112-011B
    "gggggggg"      // 011C-0123
    "hhhh"          // 0124-0127
    "iiiiiiiiii"    // 0128-0131 (dotted capital I and dotless i included)
    "11"            // 0132-0133 IJ ligature
    "jj"            // 0134-0135
    "kkk"           // 0136-0138 (kra)
    "llllllllll"    // 0139-0142
    "nnnnnnnnn"     // 0143-014B (apostrophe n, eng)
    "oooooo"        // 014C-0151
    "22"            // 0152-0153 OE ligature
    "rrrrrr"        // 0154-0159
    "ssssssss"      // 015A-0161
    "tttttt"        // 0162-0167
    "uuuuuuuuuuuu"  // 0168-0173
    "ww"            // 0174-0175
    "yyy"           // 0176-0178
    "zzzzzz"        // 0179-017E
    "s";            // 017F long s
// The table is indexed by code point minus 0x100, so a letter too few or too many in one row would
// shift every later row.
static_assert(LATIN_EXT_A.size() == 128);

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The result points into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_of(c);
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper_of(c);
    return out;
}

std::string trimmed_lower(std::string_view text) { return to_lower_ascii(trim(text)); }

std::string trimmed_upper(std::string_view text) { return to_upper_ascii(trim(text)); }

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the first byte of a character counts, so the cut falls just before character
        // max_chars + 1 and the last one kept stays whole: "aéb" (61 C3 A9 62) cut to 2 stops at i
        // = 3 and gives "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

// Trimming comes first, or outer blanks would turn into underscores: " ab c " with a limit of 3
// becomes "AB C", "AB_C", then "AB_".
std::string code_text(std::string_view text, std::size_t max_chars) {
    std::string c = trimmed_upper(text);
    for (char& ch : c) {
        if (is_space(ch)) ch = '_';
    }
    return cut_chars(c, max_chars);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_of(a[i]) != lower_of(b[i])) return false;
    }
    return true;
}

bool iends_with_ascii(std::string_view text, std::string_view suffix) {
    // The size test must come first: the subtraction is unsigned and would wrap for a suffix
    // longer than the text.
    return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        // The backslash is escaped too, otherwise one in the text would act as the escape for the
        // character after it.
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::string like_contains(std::string_view text) {
    std::string out = "%";
    out += like_escape(text);
    out += '%';
    return out;
}

void append_folded(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) out += ' ';
            else if (b >= 'A' && b <= 'Z') out += static_cast<char>(b - 'A' + 'a');
            else out += static_cast<char>(b);
            continue;
        }
        // Two-byte sequences C3 xx (U+00C0..U+00FF) and C4/C5 xx (U+0100..U+017F).
        if ((b == 0xC3 || b == 0xC4 || b == 0xC5) && i + 1 < text.size() &&
            is_continuation(static_cast<unsigned char>(text[i + 1]))) {
            // Five bits of the lead byte and six of the next make the code point: C3 87 gives
            // 0xC7, entry 7, "c"; C5 81 gives 0x141, entry 0x41, "l".
            const unsigned cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            if (cp >= 0xC0 && cp <= 0xFF) {
                if (const char* base = LATIN1[cp - 0xC0]) {
                    out += base;
                    // Steps over the continuation byte. A nullptr entry skips nothing, so both
                    // bytes are copied unchanged in two rounds.
                    ++i;
                    continue;
                }
            } else if (cp >= 0x100 && cp <= 0x17F) {
                const char c = LATIN_EXT_A[cp - 0x100];
                if (c == '1') out += "ij";
                else if (c == '2') out += "oe";
                else out += c;
                ++i;
                continue;
            }
        }
        out += static_cast<char>(b);  // other characters pass unchanged, byte by byte
    }
}

std::string fold(std::string_view text) {
    std::string out;
    // Enough for the whole result, since a two-byte character folds to at most two letters.
    out.reserve(text.size());
    append_folded(out, text);
    return out;
}

}  // namespace tavrin::utils::text
