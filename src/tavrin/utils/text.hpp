// Small text helpers shared by every layer: ASCII trimming and case folding, and LIKE patterns.
//
// Everything here works on bytes and touches only ASCII: the blanks are the six ASCII white-space
// characters and only A-Z / a-z change case, whatever the process locale (std::isspace and
// std::toupper would follow it once a GUI toolkit sets one). Bytes of UTF-8 characters pass
// through unchanged, except in fold(), the search folding that also strips accents.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::utils::text {

// ' ', '\t', '\n', '\v', '\f' or '\r'.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Without leading and trailing blanks.
std::string_view trim(std::string_view text);
std::string trimmed(std::string_view text);

// True when the text is empty or only blanks.
bool is_blank(std::string_view text);

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// Trimmed, then lower- or upper-cased (ASCII).
std::string trimmed_lower(std::string_view text);
std::string trimmed_upper(std::string_view text);

// The first `max_chars` characters of UTF-8 text, never a part of one (a continuation byte
// never starts a character; other bytes pass through as they are).
std::string cut_chars(std::string_view text, std::size_t max_chars);

// A code as stored: trimmed, ASCII upper case, each blank as "_", at most `max_chars`
// characters. Empty when nothing is left.
std::string code_text(std::string_view text, std::size_t max_chars);

// Equal but for the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);
// `text` ends with `suffix`, ignoring the case of ASCII letters.
bool iends_with_ascii(std::string_view text, std::string_view suffix);

// Search folding: lower case with accents stripped for Latin-1 and Latin Extended-A ("Ç" -> "c",
// "Æ" -> "ae", "ß" -> "ss", "Ł" -> "l"); ASCII letters lower-cased; control characters become
// a blank; every other character (and any byte that is not valid UTF-8) kept as it is. Every
// search "without regard to case" compares texts folded so, on both backends.
std::string fold(std::string_view text);
// fold(text) appended to `out`.
void append_folded(std::string& out, std::string_view text);

// `text` with "\", "%" and "_" each preceded by "\", so that a LIKE pattern with ESCAPE '\'
// matches them literally.
std::string like_escape(std::string_view text);
// A LIKE pattern (ESCAPE '\') that matches any text containing `text` literally: "%<escaped>%".
std::string like_contains(std::string_view text);

}  // namespace tavrin::utils::text
