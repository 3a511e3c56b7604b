// Small text helpers shared by every layer: ASCII trimming and case folding, and LIKE patterns.
//
// Everything here works on bytes and touches only ASCII: the blanks are the six ASCII white-space
// characters and only A-Z / a-z change case, whatever the process locale (std::isspace and
// std::toupper would follow it once a GUI toolkit sets one). Bytes of UTF-8 characters pass
// through unchanged. Folding that knows accents lives with its users (the product search index,
// payment method codes).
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

// Equal but for the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);
// `text` ends with `suffix`, ignoring the case of ASCII letters.
bool iends_with_ascii(std::string_view text, std::string_view suffix);

// `text` with "\", "%" and "_" each preceded by "\", so that a LIKE pattern with ESCAPE '\'
// matches them literally.
std::string like_escape(std::string_view text);
// A LIKE pattern (ESCAPE '\') that matches any text containing `text` literally: "%<escaped>%".
std::string like_contains(std::string_view text);

}  // namespace tavrin::utils::text
