// UTF-8 text and the two single-byte code pages this program writes: Windows-1252 (the WinAnsi
// encoding of the standard PDF fonts) and code page 850 (receipt printers and pole displays).
// A character the code page lacks, and a byte that is not valid UTF-8, becomes "?".
#pragma once

#include <string>
#include <string_view>

namespace tavrin::utils::codepages {

// The code points of a UTF-8 text; each invalid or truncated sequence gives one U+FFFD.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
// The number of characters, counted as utf8_decode counts them.
std::size_t utf8_length(std::string_view text);
// The first `count` characters, never a part of one; the text unchanged when it is no longer.
std::string utf8_cut(std::string_view text, std::size_t count);

// ASCII stays as it is; other characters map by the code page's table or become "?".
std::string to_cp1252(std::string_view utf8);
std::string to_cp850(std::string_view utf8);

}  // namespace tavrin::utils::codepages
