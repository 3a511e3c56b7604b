/*
 * Pull parser that turns XML bytes, read in chunks from a callback, into start, text, end and done
 * events. Each next() call consumes bytes from pos_ in the shared buffer and leaves its result in
 * name_, text_ and attributes_. Only fill() reads more input, and it may shift the buffer, so
 * indexes and views into buf_ must not be kept across a call to it. open_ holds the names of
 * unclosed elements, against which end tags are matched. Malformed input and input beyond the set
 * limits both raise ImexError, with different codes.
 */
#include "tavrin/services/imex_xml.hpp"

#include "tavrin/services/imex.hpp"

#include <charconv>
#include <cstdint>

namespace tavrin::services::imex::detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts at the first colon, so "x:row" gives "row".
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Expects a code point already checked by decode_reference. The lead byte carries the high bits
// and each later byte six more: 0xE9 becomes 0xC3 (0xC0 | 3), then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a reference's body ("amp", "#38", "#x26"); none for one to keep as written.
std::optional<std::string> decode_reference(std::string_view body) {
    if (body == "lt") return "<";
    if (body == "gt") return ">";
    if (body == "amp") return "&";
    if (body == "quot") return "\"";
    if (body == "apos") return "'";
    if (body.size() < 2 || body[0] != '#') return std::nullopt;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end check is what rejects "#38z"; ec covers overflow.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    std::string out;
    append_utf8(out, cp);
    return out;
}

// Longest reference body looked for ("#x10FFFF" and the named ones fit).
constexpr std::size_t MAX_REFERENCE = 10;

// The reference `s` starts with ("&amp;..."): appends its text and returns its length; for one
// to keep as written, appends the "&" and returns 1.
std::size_t append_reference(std::string_view s, std::string& out) {
    // One character more than the longest body, so that the ";" after it is still found.
    const std::string_view body = s.substr(1, MAX_REFERENCE + 1);
    if (const auto semi = body.find(';'); semi != std::string_view::npos) {
        if (auto decoded = decode_reference(body.substr(0, semi))) {
            out += *decoded;
            // semi is the body's length, and "&" and ";" add two: for "&amp;" semi is 3 and the
            // result 5.
            return semi + 2;
        }
    }
    out += '&';
    return 1;
}

}  // namespace

XmlStream::XmlStream(ChunkSource source, std::string part) : source_(std::move(source)), part_(std::move(part)) {}

void XmlStream::broken(std::string_view why) const { throw ImexError(ERR_XLSX_PARSE, part_ + ":" + std::string(why)); }

bool XmlStream::fill(std::size_t n) {
    while (buf_.size() - pos_ < n && !eof_) {
        // Dropping the consumed front only once it is at least half the buffer keeps the cost of
        // moving the rest in proportion to what was read.
        if (pos_ > 0 && pos_ >= buf_.size() / 2) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        const std::size_t had = buf_.size();
        buf_.resize(had + XML_CHUNK_BYTES);
        const std::size_t got = source_(buf_.data() + had, XML_CHUNK_BYTES);
        // A short read is fine, as the loop asks again; only a read of zero bytes means the end of
        // input.
        buf_.resize(had + got);
        if (got == 0) eof_ = true;
    }
    return buf_.size() - pos_ >= n;
}

void XmlStream::skip_past(std::string_view end) {
    for (;;) {
        const auto at = buf_.find(end, pos_);
        if (at != std::string::npos) {
            pos_ = at + end.size();
            return;
        }
        // Keep what could be the start of `end`.
        pos_ = std::max(pos_, buf_.size() - std::min(buf_.size(), end.size() - 1));
        if (!fill(buf_.size() - pos_ + 1)) broken("unclosed");
    }
}

// Names are compared with their prefix. Of duplicates the first wins, and the view holds until the
// next start tag is parsed.
std::optional<std::string_view> XmlStream::attribute(std::string_view name) const {
    for (const auto& [n, v] : attributes_)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

void XmlStream::reference(std::string& out) {
    fill(MAX_REFERENCE + 2);
    pos_ += append_reference(std::string_view(buf_).substr(pos_), out);
}

XmlStream::Event XmlStream::next() {
    text_.clear();
    // An empty element such as <a/> was reported as a start; its end follows here, with name_
    // still set from that start.
    if (pending_end_) {
        pending_end_ = false;
        open_.pop_back();
        return Event::end;
    }
    // Comes before the markup tests, because a "<" inside CDATA is plain text.
    if (in_cdata_) return cdata();
    for (;;) {
        if (!fill(1)) {
            if (!open_.empty()) broken("truncated");
            return Event::done;
        }
        if (buf_[pos_] != '<') return character_data();
        after_cr_ = false;
        // Nine bytes are the length of "<![CDATA[", the longest opening told apart below. Near the
        // end of input there may be fewer.
        fill(9);
        const std::string_view ahead(buf_.data() + pos_, std::min<std::size_t>(buf_.size() - pos_, 9));
        if (ahead.substr(0, 2) == "<?") {
            skip_past("?>");
        } else if (ahead.substr(0, 4) == "<!--") {
            // Steps over the opening first, so that in "<!-->" its own dashes are not taken for
            // the end.
            pos_ += 4;
            skip_past("-->");
        } else if (ahead == "<![CDATA[") {
            if (open_.empty()) broken("cdata");
            pos_ += 9;
            in_cdata_ = true;
            return cdata();
        } else if (ahead.substr(0, 2) == "<!") {
            throw ImexError(ERR_XLSX_UNSAFE, "dtd");
        } else if (ahead.substr(0, 2) == "</") {
            return end_tag();
        } else {
            return start_tag();
        }
    }
}

// A long section comes out as several text events. With "ab]]" held, "ab" is returned and "]]"
// waits, since the next byte may be ">".
XmlStream::Event XmlStream::cdata() {
    fill(3);
    const auto at = buf_.find("]]>", pos_);
    if (at != std::string::npos) {
        text_.assign(buf_, pos_, at - pos_);
        pos_ = at + 3;
        in_cdata_ = false;
        return Event::text;
    }
    if (eof_) broken("unclosed");
    // All but what could start the end.
    const std::size_t take = buf_.size() - pos_ - 2;  // fill(3) left at least 3
    text_.assign(buf_, pos_, take);
    pos_ += take;
    return Event::text;
}

// One run of text may span several events, and a piece can be empty, so callers must join them.
XmlStream::Event XmlStream::character_data() {
    // Up to the next markup or the end of what is held, whichever comes first.
    const std::size_t held = buf_.size();
    while (pos_ < held) {
        const char c = buf_[pos_];
        if (c == '<') break;
        if (c == '&') {
            reference(text_);
            after_cr_ = false;
            if (buf_.size() != held) break;  // the buffer moved: the piece ends here
            continue;
        }
        if (c == '\r') {
            text_ += '\n';
            // Kept between calls, so a CR LF pair split across two chunks still gives one newline.
            after_cr_ = true;
        } else if (c == '\n' && after_cr_) {
            after_cr_ = false;
        } else {
            text_ += c;
            after_cr_ = false;
        }
        ++pos_;
    }
    return Event::text;
}

XmlStream::Event XmlStream::end_tag() {
    std::size_t close = std::string::npos;
    while ((close = buf_.find('>', pos_)) == std::string::npos) {
        // Bounds how far the buffer grows while looking for the ">".
        if (buf_.size() - pos_ > XML_MAX_TAG_BYTES) throw ImexError(ERR_XLSX_UNSAFE, "tag");
        if (!fill(buf_.size() - pos_ + 1)) broken("truncated");
    }
    std::string_view name(buf_.data() + pos_ + 2, close - pos_ - 2);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    // Compares full names, prefix included; only the reported name_ is shortened.
    if (open_.empty() || open_.back() != name) broken("mismatched_tag");
    name_ = std::string(local_name(name));
    open_.pop_back();
    pos_ = close + 1;
    return Event::end;
}

XmlStream::Event XmlStream::start_tag() {
    // The tag's end: the first ">" outside quoted attribute values.
    std::size_t i = pos_ + 1;
    char quote = 0;
    for (;;) {
        if (i >= buf_.size()) {
            if (i - pos_ > XML_MAX_TAG_BYTES) throw ImexError(ERR_XLSX_UNSAFE, "tag");
            // fill() may move the tag to the front of the buffer, so the place is kept relative to
            // pos_.
            const std::size_t offset = i - pos_;
            if (!fill(offset + 1)) broken("truncated");
            i = pos_ + offset;
            continue;
        }
        const char c = buf_[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
        ++i;
    }
    std::string_view tag(buf_.data() + pos_ + 1, i - pos_ - 1);
    // The tag view stays valid although pos_ has passed it, because nothing below calls fill().
    pos_ = i + 1;
    const bool empty = !tag.empty() && tag.back() == '/';
    if (empty) tag.remove_suffix(1);
    std::size_t k = 0;
    while (k < tag.size() && !is_blank(tag[k])) ++k;
    const std::string_view full_name = tag.substr(0, k);
    if (full_name.empty()) broken("tag");
    attributes_.clear();
    while (k < tag.size()) {
        while (k < tag.size() && is_blank(tag[k])) ++k;
        if (k >= tag.size()) break;
        const std::size_t name_start = k;
        while (k < tag.size() && tag[k] != '=' && !is_blank(tag[k])) ++k;
        const std::string_view attr_name = tag.substr(name_start, k - name_start);
        while (k < tag.size() && is_blank(tag[k])) ++k;
        if (k >= tag.size() || tag[k] != '=') broken("attribute");
        ++k;
        while (k < tag.size() && is_blank(tag[k])) ++k;
        if (k >= tag.size() || (tag[k] != '"' && tag[k] != '\'')) broken("attribute");
        const char q = tag[k++];
        const std::size_t value_end = tag.find(q, k);
        if (value_end == std::string_view::npos) broken("attribute");
        std::string value;
        for (std::size_t v = k; v < value_end;) {
            const char c = tag[v];
            if (c == '&') {
                // The slice stops at the closing quote, so a ";" beyond the value cannot complete
                // a reference.
                v += append_reference(tag.substr(v, value_end - v), value);
            } else {
                // Only literal blanks become spaces; a line feed written as "&#10;" goes through
                // the branch above and is kept.
                value += is_blank(c) ? ' ' : c;
                ++v;
            }
        }
        attributes_.emplace_back(std::string(attr_name), std::move(value));
        k = value_end + 1;
    }
    if (open_.size() >= XML_MAX_DEPTH) throw ImexError(ERR_XLSX_UNSAFE, "depth");
    open_.emplace_back(full_name);
    name_ = std::string(local_name(full_name));
    // The element is on open_ even when empty; the next next() call removes it.
    pending_end_ = empty;
    return Event::start;
}

}  // namespace tavrin::services::imex::detail
