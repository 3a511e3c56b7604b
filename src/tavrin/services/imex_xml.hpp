// A reader of one XML part as it inflates, event by event, for the parts of an XLSX file that can
// be large (the shared strings and the sheet): it holds one chunk of input, the open elements'
// names and one tag at a time, never the part, so memory stays bounded whatever the part's size.
//
// It reads what spreadsheet programs write: elements, attributes, character data, CDATA,
// comments and processing instructions, the predefined and numeric references (any other
// reference stays as written). A document type declaration is refused ("xlsx_unsafe:dtd"), as
// are a tag or a nesting beyond the caps; a part that ends inside an element or closes one it did
// not open is "xlsx_parse_error".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::services::imex::detail {

// Fills up to `size` bytes of the part into `buf`; 0 at its end.
using ChunkSource = std::function<std::size_t(char* buf, std::size_t size)>;

inline constexpr std::size_t XML_CHUNK_BYTES = 64 * 1024;
inline constexpr std::size_t XML_MAX_TAG_BYTES = 1024 * 1024;
inline constexpr std::size_t XML_MAX_DEPTH = 256;

class XmlStream {
public:
    enum class Event { start, end, text, done };

    XmlStream(ChunkSource source, std::string part);

    Event next();
    // The element started or ended, without its prefix ("x:si" is "si").
    std::string_view name() const { return name_; }
    // An attribute of the element started, by its full name, references decoded.
    std::optional<std::string_view> attribute(std::string_view name) const;
    // A piece of character data (a text may come in several pieces): references decoded, line
    // ends as "\n".
    std::string_view text() const { return text_; }
    // Elements open now (the one just started included, the one just ended not).
    std::size_t depth() const { return open_.size(); }

private:
    bool fill(std::size_t n);  // at least n bytes from pos_, unless the part ends first
    [[noreturn]] void broken(std::string_view why) const;
    void skip_past(std::string_view end);
    Event start_tag();
    Event end_tag();
    Event cdata();
    Event character_data();
    // Decodes the reference at pos_ ("&...;") onto out and passes it.
    void reference(std::string& out);

    ChunkSource source_;
    std::string part_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool in_cdata_ = false;
    bool pending_end_ = false;
    bool after_cr_ = false;
    std::vector<std::string> open_;
    std::string name_;
    std::string text_;
    std::vector<std::pair<std::string, std::string>> attributes_;
};

}  // namespace tavrin::services::imex::detail
