// Readers of the import files: CSV in the spreadsheet dialect and a small XLSX reader.
#include "tavrin/services/imex.hpp"
#include "tavrin/services/imex_xml.hpp"
#include "tavrin/utils/text.hpp"

#include <pugixml.hpp>
#include <zip.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

namespace tavrin::services::imex {

namespace fs = std::filesystem;
namespace text = utils::text;

namespace {

// Walks the bytes one sequence at a time, rebuilding each code point so that its value can be
// checked too. E2 82 AC starts with 2, grows to 82 and then to 20AC (hex), and passes. C0 80 has a
// valid shape but yields 0, which is too small for two bytes, and is refused.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        // The high bits of the first byte give the length. A stray continuation byte (80 to BF) or
        // a byte from F8 up fits none of the patterns and ends the check.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // Must come before the loop below, which would otherwise read past the end when the data
        // stops in the middle of a sequence.
        if (i + static_cast<std::size_t>(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// Refuses a file over the cap before any of it is read.
void check_file_size(const fs::path& path) {
    // With an error code the call does not throw a filesystem exception, so a missing file
    // surfaces as an ImexError like the other failures.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw ImexError(ERR_FILE_NOT_READABLE);
    if (size > IMPORT_MAX_FILE_BYTES) throw ImexError(ERR_FILE_TOO_LARGE);
}

std::string read_file(const fs::path& path) {
    check_file_size(path);
    // Binary mode keeps the line ends as they are in the file; parse_csv handles the CR and LF
    // forms itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImexError(ERR_FILE_NOT_READABLE);
    std::ostringstream ss;
    ss << in.rdbuf();
    // Tests the input stream, not ss: copying an empty file sets the fail bit on ss, though
    // nothing went wrong. An empty file therefore gives an empty string.
    if (in.bad()) throw ImexError(ERR_FILE_NOT_READABLE);
    return std::move(ss).str();
}

// `over_long`: the (record, field) places of the cells past the cap, in file order.
std::vector<TableRow> rows_from_records(std::vector<std::vector<std::string>> records, const CellPlaces& over_long,
                                        const LineNumbers& numbers) {
    std::vector<TableRow> out;
    // No record at all, not even a header, is an empty table and not an error.
    if (records.empty()) return out;
    // A header past the cap names no column: the file has no usable header row.
    if (!over_long.empty() && over_long.front().first == 0)
        throw ImexError(ERR_CELL_TOO_LARGE, "L" + std::to_string(numbers.empty() ? 1 : numbers.front()));
    std::vector<std::string> headers;
    // Data rows are keyed by the normalized names, so callers must look columns up in that form.
    for (const auto& h : records.front()) headers.push_back(normalize_header(h));
    out.reserve(records.size() - 1);
    auto next_long = over_long.begin();
    for (std::size_t r = 1; r < records.size(); ++r) {
        TableRow row;
        auto& rec = records[r];
        // Fields beyond the header are dropped, and a short record simply lacks its later columns.
        // With 3 headers, a record of 5 fields keeps 3 and a record of 2 sets 2 keys.
        const std::size_t n = std::min(rec.size(), headers.size());
        for (std::size_t c = 0; c < n; ++c) {
            // When two headers are equal after normalizing, the cell further right replaces the
            // earlier one.
            row[headers[c]] = Cell{Cell::Kind::text, std::move(rec[c]), std::nullopt};
        }
        // The places come in file order, so one cursor moving forward is enough. It also steps
        // over places beyond the header, since staying on one would block the marks of later
        // records.
        for (; next_long != over_long.end() && next_long->first == r; ++next_long) {
            if (next_long->second < n) row[headers[next_long->second]].too_long = true;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// ---- XLSX ----

struct ZipCloser {
    // Closes the archive without writing anything back, which suits one opened only for reading.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Holds the archive open and guards it twice: the constructor checks the sizes the directory
// declares, and source() then counts the bytes that really come out. The sources it returns point
// back to the package, so it must stay in place and outlive them.
class XlsxPackage {
public:
    explicit XlsxPackage(const fs::path& path) {
        int err = 0;
        const std::string name = path.string();
        zip_.reset(zip_open(name.c_str(), ZIP_RDONLY, &err));
        // A file that is missing or cannot be opened is reported as unreadable; any other failure
        // means it is not a usable archive.
        if (!zip_) throw ImexError(err == ZIP_ER_OPEN || err == ZIP_ER_NOENT ? ERR_FILE_NOT_READABLE : ERR_XLSX_PARSE);
        const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
        if (count < 0) throw ImexError(ERR_XLSX_PARSE);
        if (static_cast<std::uint64_t>(count) > XLSX_MAX_ENTRIES) throw ImexError(ERR_XLSX_UNSAFE, "entries");
        std::uint64_t declared = 0;
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) throw ImexError(ERR_XLSX_PARSE);
            // An entry that declares no size passes here and is held back only by the byte budget
            // in source().
            if (st.valid & ZIP_STAT_SIZE) {
                // Compares with what is left instead of adding first, because a huge declared size
                // could wrap the sum around. With a cap of 100 and 70 already declared, 30 passes
                // and 31 is refused.
                if (st.size > XLSX_MAX_UNCOMPRESSED - std::min(declared, XLSX_MAX_UNCOMPRESSED))
                    throw ImexError(ERR_XLSX_UNSAFE, "size");
                declared += st.size;
                // Only entries over 1 MiB are held to the ratio, so a small, very repetitive part
                // is not refused. The max with 1 avoids dividing by a compressed size of 0.
                if ((st.valid & ZIP_STAT_COMP_SIZE) && st.size > 1024 * 1024 &&
                    st.size / std::max<zip_uint64_t>(st.comp_size, 1) > XLSX_MAX_ENTRY_RATIO)
                    throw ImexError(ERR_XLSX_UNSAFE, "ratio");
            }
        }
        // One budget for the whole package: all parts draw on it, and reading a part twice costs
        // twice.
        budget_ = XLSX_MAX_UNCOMPRESSED;
    }

    bool has(const std::string& name) const { return zip_name_locate(zip_.get(), name.c_str(), 0) >= 0; }

    // The part as it inflates, chunk by chunk; every byte counts against the budget whatever
    // the directory claims.
    detail::ChunkSource source(const std::string& name) {
        const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
        if (index < 0) throw ImexError(ERR_XLSX_PARSE, name);
        // Shared ownership lets copies of the returned callable use one open entry, which closes
        // when the last copy is gone.
        std::shared_ptr<zip_file_t> f(zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0), ZipFileCloser{});
        if (!f) throw ImexError(ERR_XLSX_PARSE, name);
        return [this, f, name](char* buf, std::size_t size) -> std::size_t {
            // Returns 0 at the end of the part, and that is what ends the loop in read().
            const zip_int64_t n = zip_fread(f.get(), buf, size);
            if (n < 0) throw ImexError(ERR_XLSX_PARSE, name);
            if (static_cast<std::uint64_t>(n) > budget_) throw ImexError(ERR_XLSX_UNSAFE, "size");
            budget_ -= static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        };
    }

    detail::XmlStream stream(const std::string& name) { return detail::XmlStream(source(name), name); }

    // The bytes of a small part, read whole (at most XLSX_MAX_WHOLE_PART).
    std::string read(const std::string& name) {
        auto src = source(name);
        std::string data;
        std::array<char, 65536> buf{};
        while (const std::size_t n = src(buf.data(), buf.size())) {
            // Checked before the append, so the buffer never grows beyond the cap.
            if (data.size() + n > XLSX_MAX_WHOLE_PART) throw ImexError(ERR_XLSX_UNSAFE, "size");
            data.append(buf.data(), n);
        }
        return data;
    }

    // Parsed XML of a small part (relationships, the workbook, the styles). A document type
    // declaration (the way to entity expansion) is refused outright; pugixml itself expands only
    // the predefined and numeric references.
    pugi::xml_document xml(const std::string& name) {
        std::string data = read(name);
        if (data.find("<!DOCTYPE") != std::string::npos || data.find("<!ENTITY") != std::string::npos)
            throw ImexError(ERR_XLSX_UNSAFE, "dtd");
        pugi::xml_document doc;
        // pugixml works on its own copy of the buffer here, so the document may outlive the local
        // string. The encoding is fixed to UTF-8 instead of being detected.
        const auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                         pugi::encoding_utf8);
        if (!res) throw ImexError(ERR_XLSX_PARSE, name);
        return doc;
    }

private:
    std::unique_ptr<zip_t, ZipCloser> zip_;
    std::uint64_t budget_ = 0;
};

// Local name of an element (prefixes such as "x:" are allowed on every part).
std::string_view local(const pugi::xml_node& n) {
    std::string_view name = n.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns a null node when nothing matches. Calls can be nested without a test in between, because
// a null node has no children and yields null again.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
    for (auto c : n.children())
        if (c.type() == pugi::node_element && local(c) == name) return c;
    return {};
}

// A search for id finds both id and r:id but not sheetId. Other prefixed attributes are passed
// over, and null means that none matched.
const char* attr(const pugi::xml_node& n, std::string_view name) {
    for (auto a : n.attributes()) {
        std::string_view an = a.name();
        const auto colon = an.find(':');
        if (colon != std::string_view::npos) {
            // r:id and friends: match the local part only for "id".
            if (an.substr(colon + 1) == name && name == "id") return a.value();
            continue;
        }
        if (an == name) return a.value();
    }
    return nullptr;
}

// Turns a relationship target into an entry name. From xl/ the target worksheets/a.xml gives
// xl/worksheets/a.xml, /xl/a.xml gives xl/a.xml, and ../a.xml gives a.xml. The base directory must
// end in a slash or be empty.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
    if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
    std::string path(base_dir);
    while (target.substr(0, 3) == "../") {
        target.remove_prefix(3);
        // Starts before the trailing slash, as the search would otherwise find that slash and drop
        // nothing: xl/worksheets/ becomes xl/. Steps above the root stay at the root.
        const auto slash = path.find_last_of('/', path.size() >= 2 ? path.size() - 2 : 0);
        path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }
    return path + std::string(target);
}

std::map<std::string, std::string> read_rels(XlsxPackage& pkg, const std::string& rels_name,
                                             std::string_view base_dir) {
    std::map<std::string, std::string> out;
    // A missing relationships part gives an empty map, and read_xlsx then falls back to the usual
    // part names where it has them.
    if (!pkg.has(rels_name)) return out;
    auto doc = pkg.xml(rels_name);
    for (auto r : child(doc, "Relationships").children()) {
        if (local(r) != "Relationship") continue;
        const char* id = r.attribute("Id").value();
        const char* target = r.attribute("Target").value();
        const std::string type = r.attribute("Type").value();
        out[id] = resolve_target(base_dir, target);
        const auto slash = type.find_last_of('/');
        // A second key under the last segment of the type lets a part be found without its id. The
        // last part of a type wins, so it suits types that occur once; worksheets are found by id.
        if (slash != std::string::npos) out["#type:" + type.substr(slash + 1)] = out[id];
    }
    return out;
}

// Also returns true for a format with only a time, with has_time set. So yyyy-mm-dd is a date,
// [h]:mm is a time, and 0.00 followed by a quoted word is neither.
bool format_code_is_date(std::string code, bool& has_time) {
    // Literal text ("..."), escaped characters and bracketed parts (colours, locales) do not
    // count; what is left is a date when it has day, month or year placeholders.
    std::string left;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const auto end = code.find('"', i + 1);
            // An unclosed quote swallows the rest of the code, which ends the loop.
            i = end == std::string::npos ? code.size() : end;
        } else if (c == '\\' || c == '_' || c == '*') {
            // Each of these three characters takes the next one as its argument, so that one must
            // not count as a placeholder.
            ++i;
        } else if (c == '[') {
            const auto end = code.find(']', i + 1);
            const std::string inside = code.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            const std::string lower = text::to_lower_ascii(inside);
            // Brackets around hours, minutes or seconds mean elapsed time and are kept. Others,
            // such as a colour name with a d in it, would wrongly turn a number into a date.
            if (lower == "h" || lower == "hh" || lower == "m" || lower == "mm" || lower == "s" || lower == "ss")
                left += lower;
            i = end == std::string::npos ? code.size() : end;
        } else {
            left += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    // The letter m is ambiguous: mm alone is a month, while in mm:ss it stands for minutes, hence
    // the test for h and s. A d or y settles it as a date.
    const bool date = left.find_first_of("dy") != std::string::npos ||
                      (left.find('m') != std::string::npos && left.find_first_of("hs") == std::string::npos);
    has_time = left.find_first_of("hs") != std::string::npos;
    return date || has_time;
}

std::string render_number(double v) {
    // Whole numbers are written out in full, since to_chars would pick 1e+05 for 100000. The bound
    // keeps the cast within range and the value exact.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
        return std::to_string(static_cast<long long>(v));
    }
    std::array<char, 64> buf{};
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 stays 0.1.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), res.ptr);
}

std::string two(unsigned v) {
    std::string out = v < 10 ? "0" : "";
    return out.append(std::to_string(v));
}

std::string date_text(const db::Date& d) {
    return std::to_string(static_cast<int>(d.year())) + "-" + two(static_cast<unsigned>(d.month())) + "-" +
           two(static_cast<unsigned>(d.day()));
}

// Serial day numbers: 1900 system (serial 1 is 1900-01-01, with the phantom 1900-02-29 at 60)
// or the 1904 system.
Cell serial_to_cell(double serial, bool date1904, bool has_time) {
    using namespace std::chrono;
    double whole = std::floor(serial);
    double frac = serial - whole;
    // The 1900 base makes serials from 61 on correct without adjustment: 61 days after 1899-12-30
    // is 1900-03-01. In the 1904 system serial 0 is 1904-01-01.
    sys_days base = date1904 ? sys_days(year{1904} / January / 1) : sys_days(year{1899} / December / 30);
    auto days = static_cast<long long>(whole);
    // Serial 1 becomes 2 days after the base, 1900-01-01, and 59 gives 1900-02-28. Serial 60, the
    // day that never was, lands on 1900-03-01 together with 61.
    if (!date1904 && days < 61) days += 1;  // before the phantom leap day
    const sys_days day = base + std::chrono::days(days);
    Cell cell;
    cell.date = year_month_day(day);
    // Rounds to whole seconds, as a fraction of a day is seldom exact in a double: 0.75 gives
    // 64800, which is 18:00:00.
    long long secs = std::llround(frac * 86400.0);
    // A fraction that rounds up to a full day stays at 23:59:59, because the date has already been
    // fixed above.
    if (secs >= 86400) secs = 86399;
    // A time in the value counts even when the format shows only the date, so it is not lost.
    if (has_time || secs != 0) {
        cell.kind = Cell::Kind::datetime;
        cell.text = date_text(*cell.date) + " " + two(static_cast<unsigned>(secs / 3600)) + ":" +
                    two(static_cast<unsigned>(secs / 60 % 60)) + ":" + two(static_cast<unsigned>(secs % 60));
    } else {
        cell.kind = Cell::Kind::date;
        cell.text = date_text(*cell.date);
    }
    return cell;
}

// Column index of a reference such as "AB12" (0-based), or -1.
long column_of(std::string_view ref) {
    long col = 0;
    std::size_t i = 0;
    for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
        col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        // The last column allowed is XFD, index 16383. Stopping here also keeps a long run of
        // letters from overflowing.
        if (col > 16384) return -1;
    }
    return i == 0 ? -1 : col - 1;
}

// The shared strings in one pool: each string's end offset, the top bit set for one past the
// cell cap (kept empty).
class SharedStrings {
public:
    static constexpr std::uint64_t LONG = std::uint64_t{1} << 63;
    void add(std::string_view text, bool too_long) {
        pool_ += text;
        ends_.push_back(pool_.size() | (too_long ? LONG : 0));
        // The offsets count towards the cap as well, so a file with a vast number of empty strings
        // hits it too.
        if (pool_.size() + ends_.size() * sizeof(std::uint64_t) > XLSX_MAX_SHARED_BYTES)
            throw ImexError(ERR_XLSX_UNSAFE, "shared_strings");
    }
    std::size_t size() const { return ends_.size(); }
    bool too_long(std::size_t i) const { return (ends_[i] & LONG) != 0; }
    std::string_view at(std::size_t i) const {
        // A string begins where the one before it ends, with the flag bit masked off. After ab and
        // cde the ends are 2 and 5, so string 1 is 3 bytes from offset 2. The view holds only
        // until the next add().
        const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1] & ~LONG;
        return std::string_view(pool_).substr(begin, (ends_[i] & ~LONG) - begin);
    }

private:
    std::string pool_;
    std::vector<std::uint64_t> ends_;
};

// A text gathered from pieces up to the cell cap; past it, only marked.
struct BoundedText {
    std::string text;
    bool too_long = false;
    void clear() {
        text.clear();
        too_long = false;
    }
    void add(std::string_view piece) {
        // Once the cap is passed the remaining pieces are ignored, so the text is either complete
        // or empty and never a cut-off part.
        if (too_long) return;
        if (text.size() + piece.size() > IMPORT_MAX_CELL_BYTES) {
            too_long = true;
            // Swapping with an empty string releases the memory, where clear() could keep the
            // capacity.
            std::string().swap(text);
            return;
        }
        text += piece;
    }
};

// The text of the <t> elements of a rich or inline string, leaving out phonetic runs: fed every
// event inside the string's element.
struct RunText {
    BoundedText value;
    int phonetic = 0;  // depth inside rPh / phoneticPr
    bool in_t = false;
    void reset() {
        value.clear();
        phonetic = 0;
        in_t = false;
    }
    void feed(detail::XmlStream::Event ev, detail::XmlStream& x) {
        using E = detail::XmlStream::Event;
        if (ev == E::start) {
            // Inside a phonetic part each nested element raises the depth, whatever its name, and
            // each end lowers it. Only the matching end brings it back to 0, and a t element
            // inside never switches the text on.
            if (phonetic > 0 || x.name() == "rPh" || x.name() == "phoneticPr") ++phonetic;
            else if (x.name() == "t") in_t = true;
        } else if (ev == E::end) {
            if (phonetic > 0) --phonetic;
            else if (x.name() == "t") in_t = false;
        } else if (ev == E::text && in_t && phonetic == 0) {
            value.add(x.text());
        }
    }
};

// Adds one entry for each si element directly under the root, empty text included. Cells refer to
// strings by position, so skipping one would shift all later ones.
void read_shared_strings(detail::XmlStream& x, SharedStrings& out) {
    using E = detail::XmlStream::Event;
    RunText run;
    std::size_t si_depth = 0;  // the open <si>'s depth, 0 outside one
    for (E ev = x.next(); ev != E::done; ev = x.next()) {
        if (si_depth == 0) {
            if (ev == E::start && x.name() == "si" && x.depth() == 2) {
                si_depth = x.depth();
                run.reset();
            }
            continue;
        }
        // An end event carries the depth after closing, so a value below si_depth means that the
        // si element itself has ended and not one inside it.
        if (ev == E::end && x.depth() < si_depth) {
            out.add(run.value.text, run.value.too_long);
            si_depth = 0;
            continue;
        }
        run.feed(ev, x);
    }
}

// The active sheet's rows as they stream: the first row written is the header.
struct SheetReader {
    // Both references must be filled before read() starts and outlive the reader. The first four
    // members are set by position in read_xlsx, so their order matters.
    const SharedStrings& shared;
    const std::vector<int>& xf_kind;  // 0 number, 1 date, 2 date and time
    bool date1904 = false;
    // Optional. When set, it gets one number for each row in out, at the same index.
    LineNumbers* lines = nullptr;

    std::vector<TableRow> out{};
    std::vector<std::string> headers{};
    bool have_header = false;
    // The sheet leaves empty rows out; each row written says its own number (from 1), else it
    // follows the one before.
    std::int64_t row_number = 0;
    std::vector<std::pair<long, Cell>> cells{};
    // The column a cell takes when it carries no reference of its own: one after the cell before
    // it.
    long next_col = 0;

    // The cell being read.
    long col = 0;
    std::string type{};
    unsigned style = 0;
    BoundedText value{};    // <v>
    RunText inline_text{};  // <is>
    bool has_inline = false;

    // Follows the sheet by depth: sheetData, then row, then c, then v or is. A remembered depth of
    // 0 means outside that element. Each level must be a direct child of the one above, so
    // elements of the same name elsewhere are not picked up.
    void read(detail::XmlStream& x) {
        using E = detail::XmlStream::Event;
        if (lines) lines->clear();
        std::size_t data_depth = 0, row_depth = 0, cell_depth = 0;
        bool in_v = false, in_is = false;
        for (E ev = x.next(); ev != E::done; ev = x.next()) {
            const std::size_t d = x.depth();
            if (ev == E::start) {
                if (data_depth == 0) {
                    if (d == 2 && x.name() == "sheetData") data_depth = d;
                } else if (row_depth == 0) {
                    if (d == data_depth + 1 && x.name() == "row") {
                        row_depth = d;
                        start_row(x);
                    }
                } else if (cell_depth == 0) {
                    if (d == row_depth + 1 && x.name() == "c") {
                        cell_depth = d;
                        start_cell(x);
                    }
                } else if (in_is) {
                    inline_text.feed(ev, x);
                } else if (d == cell_depth + 1) {
                    // Each direct child of the cell sets both flags afresh. A formula element
                    // clears both, so its text does not get into the value.
                    in_v = x.name() == "v";
                    in_is = x.name() == "is";
                    has_inline = has_inline || in_is;
                }
            } else if (ev == E::end) {
                // Tested from the inside out, with the depth after closing. With c at depth 4,
                // closing v gives 4 and leaves the cell open, while closing c gives 3 and finishes
                // it.
                if (cell_depth != 0 && d < cell_depth) {
                    end_cell();
                    cell_depth = 0;
                } else if (row_depth != 0 && d < row_depth) {
                    end_row();
                    row_depth = 0;
                } else if (data_depth != 0 && d < data_depth) {
                    data_depth = 0;
                } else if (in_is && d == cell_depth) {
                    in_is = false;
                } else if (in_is) {
                    inline_text.feed(ev, x);
                } else if (in_v && d == cell_depth) {
                    in_v = false;
                }
            } else if (ev == E::text) {
                if (in_is) inline_text.feed(ev, x);
                else if (in_v) value.add(x.text());
            }
        }
    }

    void start_row(detail::XmlStream& x) {
        long long written = 0;
        if (auto r = x.attribute("r")) std::from_chars(r->data(), r->data() + r->size(), written);
        // Row numbers always rise. After row 5, a written 9 is taken as 9, while a missing,
        // unreadable or lower number gives 6.
        row_number = written > row_number ? written : row_number + 1;
        cells.clear();
        next_col = 0;
    }

    void start_cell(detail::XmlStream& x) {
        col = next_col;
        if (auto r = x.attribute("r"); r && !r->empty()) {
            col = column_of(*r);
            // A reference that cannot be read stops the import, since guessing a column could put
            // the value under the wrong header.
            if (col < 0) throw ImexError(ERR_XLSX_PARSE, "cell_reference");
        }
        next_col = col + 1;
        type = std::string(x.attribute("t").value_or(""));
        style = 0;
        // A missing or unreadable style leaves 0, the first cell format.
        if (auto sv = x.attribute("s")) std::from_chars(sv->data(), sv->data() + sv->size(), style);
        value.clear();
        inline_text.reset();
        has_inline = false;
    }

    // Turns the gathered pieces into one cell according to its type. Returning early adds no cell,
    // so the row then has no entry for that column.
    void end_cell() {
        const std::string& v = value.text;
        Cell cell;
        if (type == "s") {
            unsigned long idx = 0;
            auto res = std::from_chars(v.data(), v.data() + v.size(), idx);
            // An empty value, or an index beyond the shared strings, is an error; the latter
            // includes each such cell in a workbook without that part.
            if (res.ec != std::errc() || idx >= shared.size()) throw ImexError(ERR_XLSX_PARSE, "shared_string");
            cell.too_long = shared.too_long(idx);
            cell.text = shared.at(idx);
        } else if (type == "inlineStr") {
            cell.too_long = inline_text.value.too_long;
            cell.text = std::move(inline_text.value.text);
        } else if (type == "str" || type == "e") {
            cell.too_long = value.too_long;
            cell.text = v;
        } else if (value.too_long) {
            cell.too_long = true;  // no number nor date is that long
        } else if (type == "b") {
            cell.kind = Cell::Kind::boolean;
            cell.text = (v == "1" || v == "true") ? "1" : "0";
            if (v.empty()) return;
        } else if (type == "d") {
            // An ISO 8601 date cell.
            cell.text = v;
            unsigned y = 0, m = 0, d = 0;
            // Needs at least the ten characters of a full date, and anything beyond them makes it
            // a date with time. A date that does not exist, such as 2023-02-30, keeps its text
            // with no date set.
            if (v.size() >= 10 && std::sscanf(v.c_str(), "%4u-%2u-%2u", &y, &m, &d) == 3) {
                db::Date date{std::chrono::year(static_cast<int>(y)), std::chrono::month(m), std::chrono::day(d)};
                if (date.ok()) {
                    cell.date = date;
                    cell.kind = v.size() > 10 ? Cell::Kind::datetime : Cell::Kind::date;
                }
            }
        } else {
            if (v.empty()) return;  // a styled empty cell
            double num = 0;
            auto res = std::from_chars(v.data(), v.data() + v.size(), num);
            // The whole value has to be a number; with anything left over, as in 12abc, it is kept
            // as text.
            if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
                cell.text = v;
            } else {
                // A style index beyond the list is treated as a plain number.
                const int kind = style < xf_kind.size() ? xf_kind[style] : 0;
                // Serial 2958465 is 9999-12-31 in the 1900 system. A negative or larger value
                // stays a number even under a date format.
                if (kind != 0 && num >= 0 && num < 2958466) {
                    cell = serial_to_cell(num, date1904, kind == 2);
                } else {
                    cell.kind = Cell::Kind::number;
                    cell.text = render_number(num);
                }
            }
        }
        cells.emplace_back(col, std::move(cell));
    }

    void end_row() {
        // The first row to end becomes the header and goes neither into out nor into lines.
        if (!have_header) {
            have_header = true;
            for (auto& [c, cell] : cells) {
                // A header past the cap names no column: the file has no usable header row.
                if (cell.too_long) throw ImexError(ERR_CELL_TOO_LARGE, "L" + std::to_string(row_number));
                // Headers sit at their column index, so gaps between them become empty names: with
                // headers in A and C only, index 1 is empty.
                if (static_cast<std::size_t>(c) >= headers.size()) headers.resize(static_cast<std::size_t>(c) + 1);
                headers[static_cast<std::size_t>(c)] = normalize_header(cell.text);
            }
            return;
        }
        // A row is blank when it has no cells or only blank text. A number, a boolean, a date or
        // an over-long cell makes it count.
        bool blank = true;
        for (const auto& [c, cell] : cells)
            if (cell.kind != Cell::Kind::text || cell.too_long || !text::is_blank(cell.text)) blank = false;
        if (blank) return;
        TableRow out_row;
        for (auto& [c, cell] : cells) {
            // Cells to the right of the header, or under a column without a name, are dropped. Of
            // two columns with the same name the later cell wins.
            if (static_cast<std::size_t>(c) >= headers.size() || headers[static_cast<std::size_t>(c)].empty()) continue;
            out_row[headers[static_cast<std::size_t>(c)]] = std::move(cell);
        }
        out.push_back(std::move(out_row));
        // Pushed together with the row, and blank rows have returned above, so both lists stay the
        // same length.
        if (lines) lines->push_back(row_number);
    }
};

}  // namespace

// Trims, lowers and turns each run of blanks into one underscore, so "  Unit   Price " becomes
// unit_price. Both readers use it, which gives CSV and XLSX the same column keys.
std::string normalize_header(std::string_view header) {
    std::string s = text::trimmed_lower(header);
    std::string out;
    bool in_blank = false;
    for (char c : s) {
        if (text::is_space(c)) {
            if (!in_blank) out += '_';
            in_blank = true;
        } else {
            out += c;
            in_blank = false;
        }
    }
    return out;
}

// Reads byte by byte, with end_field and end_record closing what add has gathered. The numbers run
// parallel to the returned records. Passing over_long means cells past the cap are marked and
// emptied; without it the first such cell throws.
std::vector<std::vector<std::string>> parse_csv(std::string_view data, LineNumbers* numbers, CellPlaces* over_long) {
    // A byte order mark left in place would become part of the first header's name.
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    if (!valid_utf8(data)) throw ImexError(ERR_CSV_PARSE, "invalid_utf8");
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> rec;
    std::string field;
    bool quoted = false;      // inside quotes
    bool field_used = false;  // anything seen for the current record
    // As spreadsheet programs read it, a quote opens a quoted part only as the first character of
    // a field; anywhere else it is the character itself (an inch mark, a formula's argument).
    bool field_started = false;
    std::int64_t row = 0;  // as a spreadsheet numbers the file's rows, empty lines included
    // A cell past the cap grows no further: it stops the read, or is only marked.
    bool field_long = false;
    if (over_long) over_long->clear();
    auto add = [&](char ch) {
        if (field_long) return;
        if (field.size() >= IMPORT_MAX_CELL_BYTES) {
            // row counts the finished rows, so the one being read is one more.
            if (!over_long) throw ImexError(ERR_CELL_TOO_LARGE, "L" + std::to_string(row + 1));
            field_long = true;
            std::string().swap(field);
            return;
        }
        field += ch;
    };
    auto end_field = [&] {
        // Must run before the field is pushed: at this point the two sizes are the indexes of the
        // current record and field. The flag is set only when over_long was given, so the pointer
        // is not null here.
        if (field_long) over_long->emplace_back(records.size(), rec.size());
        field_long = false;
        rec.push_back(std::move(field));
        field.clear();
        field_started = false;
    };
    if (numbers) numbers->clear();
    auto end_record = [&] {
        end_field();
        // Counted before the test for an empty line, so a skipped line still moves the numbers of
        // later rows.
        ++row;
        // A completely empty line is no record.
        if (!(rec.size() == 1 && rec[0].empty() && !field_used)) {
            // A line holding only a pair of quotes is kept as a record with one empty field,
            // because the quote has set field_used.
            records.push_back(std::move(rec));
            if (numbers) numbers->push_back(row);
        }
        rec.clear();
        field_used = false;
    };
    const std::size_t n = data.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = data[i];
        if (quoted) {
            if (c == '"') {
                // Two quotes inside a quoted part stand for one, and the second is skipped so that
                // it does not close the part.
                if (i + 1 < n && data[i + 1] == '"') {
                    add('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                // Commas and line breaks inside quotes arrive here as plain characters, so they
                // split no field and do not advance the row number.
                add(c);
            }
            continue;
        }
        if (c == '"' && field_started) {
            add(c);
            continue;
        }
        // Stays set after a closing quote, so text or quotes that follow in the same field are
        // added as they are: "ab"c reads abc.
        if (c != ',' && c != '\r' && c != '\n') field_started = true;
        switch (c) {
        case '"':
            quoted = true;
            field_used = true;
            break;
        case ',':
            end_field();
            // Makes a line with nothing but a comma a record of two empty fields instead of an
            // empty line.
            field_used = true;
            break;
        case '\r':
            // CR LF counts as one line end; a CR alone ends the record too.
            if (i + 1 < n && data[i + 1] == '\n') ++i;
            end_record();
            break;
        case '\n':
            end_record();
            break;
        default:
            add(c);
            field_used = true;
        }
    }
    if (quoted) throw ImexError(ERR_CSV_PARSE, "unterminated_quote");
    // Finishes a last line that has no line end. After a final line end nothing is pending, so no
    // extra record appears.
    if (field_used || !field.empty() || !rec.empty()) end_record();
    return records;
}

std::vector<TableRow> read_csv(const fs::path& path, LineNumbers* lines) {
    LineNumbers numbers;
    CellPlaces over_long;
    auto records = parse_csv(read_file(path), &numbers, &over_long);
    auto rows = rows_from_records(std::move(records), over_long, numbers);
    // The data rows' numbers, as the user sees them past any empty line (the header's is first).
    if (lines) lines->assign(numbers.begin() + (numbers.empty() ? 0 : 1), numbers.end());
    return rows;
}

// Follows the package from its root relationships to the workbook and from there to the active
// sheet. Shared strings and styles are loaded before the sheet is streamed, because each cell is
// resolved as soon as it ends.
std::vector<TableRow> read_xlsx(const fs::path& path, LineNumbers* lines) {
    check_file_size(path);
    XlsxPackage pkg(path);

    // The workbook and the active sheet.
    const auto root_rels = read_rels(pkg, "_rels/.rels", "");
    std::string workbook_name = "xl/workbook.xml";
    if (auto it = root_rels.find("#type:officeDocument"); it != root_rels.end()) workbook_name = it->second;
    // For xl/workbook.xml the directory is xl/ and the relationships part is
    // xl/_rels/workbook.xml.rels. Without a slash in the name the directory is empty.
    const std::string wb_dir = workbook_name.substr(0, workbook_name.find_last_of('/') + 1);
    const std::string wb_rels_name = wb_dir + "_rels/" + workbook_name.substr(wb_dir.size()) + ".rels";
    const auto rels = read_rels(pkg, wb_rels_name, wb_dir);

    auto wb = pkg.xml(workbook_name);
    const auto workbook = child(wb, "workbook");
    bool date1904 = false;
    if (auto pr = child(workbook, "workbookPr")) {
        const std::string v = pr.attribute("date1904").value();
        date1904 = v == "1" || v == "true";
    }
    std::size_t active = 0;
    if (auto view = child(child(workbook, "bookViews"), "workbookView")) {
        active = view.attribute("activeTab").as_uint(0);
    }
    std::vector<std::string> sheet_ids;
    for (auto s : child(workbook, "sheets").children()) {
        if (local(s) != "sheet") continue;
        const char* id = attr(s, "id");
        // A sheet without an id still takes a place in the list, because activeTab counts
        // positions.
        sheet_ids.emplace_back(id ? id : "");
    }
    if (sheet_ids.empty()) throw ImexError(ERR_XLSX_PARSE, "no_sheet");
    // A tab number beyond the list falls back to the first sheet.
    if (active >= sheet_ids.size()) active = 0;
    const auto sheet_it = rels.find(sheet_ids[active]);
    if (sheet_it == rels.end()) throw ImexError(ERR_XLSX_PARSE, "no_sheet");
    const std::string sheet_name = sheet_it->second;

    // Shared strings, streamed: each kept up to the cell cap (a longer one is only marked).
    SharedStrings shared;
    // The usual name is only the fallback; a relationship of the right type overrides it. A
    // workbook without the part is accepted and leaves the pool empty.
    std::string ss_name = wb_dir + "sharedStrings.xml";
    if (auto it = rels.find("#type:sharedStrings"); it != rels.end()) ss_name = it->second;
    if (pkg.has(ss_name)) {
        auto x = pkg.stream(ss_name);
        read_shared_strings(x, shared);
    }

    // Styles: which cell formats show dates (and times).
    std::vector<int> xf_kind;  // 0 number, 1 date, 2 date and time
    std::string styles_name = wb_dir + "styles.xml";
    if (auto it = rels.find("#type:styles"); it != rels.end()) styles_name = it->second;
    if (pkg.has(styles_name)) {
        auto doc = pkg.xml(styles_name);
        const auto ss = child(doc, "styleSheet");
        std::map<unsigned, int> custom;
        for (auto f : child(ss, "numFmts").children()) {
            if (local(f) != "numFmt") continue;
            bool has_time = false;
            const bool is_date = format_code_is_date(f.attribute("formatCode").value(), has_time);
            // Stored even when the format is no date, so that a redefined id is not judged by the
            // built-in ranges below.
            custom[f.attribute("numFmtId").as_uint()] = is_date ? (has_time ? 2 : 1) : 0;
        }
        // A cell's s attribute is an index into this list, so each xf must add exactly one entry,
        // in order.
        for (auto xf : child(ss, "cellXfs").children()) {
            if (local(xf) != "xf") continue;
            const unsigned id = xf.attribute("numFmtId").as_uint(0);
            int kind = 0;
            // Formats defined in the file come first; only ids without a definition fall to the
            // built-in ranges for dates and times.
            if (auto it = custom.find(id); it != custom.end()) kind = it->second;
            else if ((id >= 14 && id <= 17) ) kind = 1;
            else if ((id >= 18 && id <= 22) || (id >= 45 && id <= 47)) kind = 2;
            xf_kind.push_back(kind);
        }
    }

    auto sheet = pkg.stream(sheet_name);
    SheetReader reader{shared, xf_kind, date1904, lines};
    reader.read(sheet);
    // A member is not moved on return by itself, so without the move the whole table would be
    // copied.
    return std::move(reader.out);
}

std::vector<TableRow> read_table(const fs::path& path, LineNumbers* lines) {
    // Lowered so that .CSV and .Xlsx are accepted. The extension alone picks the reader; the
    // content is not examined here.
    const std::string ext = text::to_lower_ascii(path.extension().string());

    if (ext == ".csv") return read_csv(path, lines);
    if (ext == ".xlsx" || ext == ".xlsm") return read_xlsx(path, lines);
    throw ImexError(ERR_UNSUPPORTED_FORMAT);
}

}  // namespace tavrin::services::imex
