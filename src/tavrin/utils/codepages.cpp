/*
 * Converts between UTF-8 and code points, and from UTF-8 to the two code pages. The functions that
 * take UTF-8 go through utf8_decode, so counting, cutting and code-page output agree on what one
 * character is. The code-page functions pass a code point through where it equals its byte and
 * search a table by value for the others. No state is kept between calls, and bad input is
 * replaced rather than reported.
 */
#include "tavrin/utils/codepages.hpp"

#include <array>
#include <cstdint>

namespace tavrin::utils::codepages {

namespace {

// Code points of the bytes 0x80..0xFF; 0 where the code page has no character.
constexpr std::array<char32_t, 128> CP850_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Windows-1252 differs from Latin-1 only in 0x80..0x9F.
constexpr std::array<char32_t, 32> CP1252_80_9F = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
};

// Reverse lookup by linear search: the index of `cp` plus `first` is the byte. U+20AC stands at
// index 0 of the Windows-1252 table and gives 0x80. The 0 entries never match, because both
// callers handle code points under 0x80 themselves.
char high_byte(char32_t cp, const char32_t* table, std::size_t size, unsigned first) {
    for (std::size_t i = 0; i < size; ++i) {
        if (table[i] == cp) return static_cast<char>(first + i);
    }
    return '?';
}

}  // namespace

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        // The smallest code point a sequence of this length may carry; a lower result is an
        // overlong form, such as C0 80 for U+0000, and is refused below.
        char32_t min = 0;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            // A stray continuation byte, or a lead byte from 0xF8 up: one replacement for this
            // byte alone.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
        }
        // Surrogates and values past U+10FFFF are refused even when the bit pattern is well
        // formed. `j` is already past the lead byte, so the loop advances on failure too: in E2 41
        // the 41 is read again as "A".
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            i = j;  // resume at the byte that broke the sequence
            continue;
        }
        out.push_back(cp);
        i = j;
    }
    return out;
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        // These values have no UTF-8 form; replacing them keeps the output valid.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string to_cp1252(std::string_view utf8) {
    std::string out;
    for (char32_t cp : utf8_decode(utf8)) {
        // Here the code point equals the byte. U+0080..U+009F must not pass: they go to the table,
        // match nothing and become "?".
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out.push_back(static_cast<char>(cp));
        } else {
            out.push_back(high_byte(cp, CP1252_80_9F.data(), CP1252_80_9F.size(), 0x80));
        }
    }
    return out;
}

std::string to_cp850(std::string_view utf8) {
    std::string out;
    for (char32_t cp : utf8_decode(utf8)) {
        out.push_back(cp < 0x80 ? static_cast<char>(cp) : high_byte(cp, CP850_HIGH.data(), CP850_HIGH.size(), 0x80));
    }
    return out;
}

std::size_t utf8_length(std::string_view text) { return utf8_decode(text).size(); }

std::string utf8_cut(std::string_view text, std::size_t count) {
    std::u32string points = utf8_decode(text);
    // Short text comes back byte for byte, invalid bytes included; only a text that is cut is
    // re-encoded, with U+FFFD in place of its invalid sequences.
    if (points.size() <= count) return std::string(text);
    points.resize(count);
    return utf8_encode(points);
}

}  // namespace tavrin::utils::codepages
