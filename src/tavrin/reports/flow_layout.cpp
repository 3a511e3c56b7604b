/*
 * Lays out blocks from top to bottom on PDF pages through libharu, in points with y growing
 * upwards. Text is converted to Windows-1252, measured and wrapped by byte widths, then drawn from
 * the wrapped lines. Wrapping a block fixes the lines or row heights that its drawing uses, so
 * wrap has to come before draw. The page builder wraps each block, places it if it fits, and
 * otherwise splits it or opens a new page. A callback records libharu's errors in the document's
 * state, and check() turns them into exceptions.
 */
#include "tavrin/reports/flow_layout.hpp"

#include "tavrin/services/organization_logo.hpp"
#include "tavrin/utils/codepages.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace tavrin::reports {

namespace {

// Slack in points for the fit tests: a sum of widths or heights that equals the limit except for
// rounding still counts as fitting.
constexpr double EPSILON = 1e-6;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The non-breaking space, 0xA0 in Windows-1252, is not among these, so it holds two words together
// when lines are wrapped.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The "#" may be left out; exactly six digits must follow, in either case. "#0b3d5c" gives 11, 61
// and 92, which divided by 255 are about 0.043, 0.239 and 0.361, in the range 0 to 1 that libharu
// takes.
Color hex_color(std::string_view text) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6) throw PdfError("invalid_color");
    std::array<int, 3> channels{};
    for (std::size_t i = 0; i < 3; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw PdfError("invalid_color");
        channels[i] = hi * 16 + lo;
    }
    return {channels[0] / 255.0, channels[1] / 255.0, channels[2] / 255.0};
}

// The result has one byte per character. Measuring by summing bytes and cutting a word at any byte
// both depend on that.
std::string to_win_ansi(std::string_view utf8) {
    std::string out = utils::codepages::to_cp1252(utf8);
    // libharu takes C strings: a NUL would cut the text short.
    std::replace(out.begin(), out.end(), '\0', '?');
    return out;
}

// --- PdfDocument ---------------------------------------------------------------------------------

namespace {

// Holds the first failure until check() reports it; those that follow are often mere consequences
// and are dropped.
struct ErrorRecord {
    bool set = false;
    HPDF_STATUS error_no = 0;
    HPDF_STATUS detail_no = 0;
};

// Runs inside libharu: it must not throw, only remember the first error for check().
void HPDF_STDCALL on_hpdf_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) noexcept {
    auto* record = static_cast<ErrorRecord*>(user_data);
    if (record && !record->set) {
        record->set = true;
        record->error_no = error_no;
        record->detail_no = detail_no;
    }
}

// Measured once per font, since every width costs a library call. Ascent and descent are fractions
// of the font size, the descent below zero; the values given here are replaced when the font is
// loaded.
struct FontInfo {
    HPDF_Font font = nullptr;
    std::array<double, 256> widths{};  // per byte, in 1/1000 of the size
    double ascent = 0.75;
    double descent = -0.25;
};

}  // namespace

// libharu keeps the address of `error`, so the state lives on the heap, apart from the PdfDocument
// object. The font and page handles belong to `doc` and end with it.
struct PdfDocument::State {
    ErrorRecord error;
    HPDF_Doc doc = nullptr;
    std::unordered_map<std::string, FontInfo> fonts;
    std::vector<HPDF_Page> pages;
};

PdfDocument::PdfDocument() : state_(std::make_unique<State>()) {
    state_->doc = HPDF_New(on_hpdf_error, &state_->error);
    // Tested by hand, because check() resets the error on the document and so needs one.
    if (!state_->doc) throw PdfError("pdf_error", "cannot create document");
    HPDF_SetCompressionMode(state_->doc, HPDF_COMP_ALL);
    check();
}

// Frees the pages, fonts and images made from the document too, so no handle obtained from it may
// be used afterwards.
PdfDocument::~PdfDocument() {
    if (state_ && state_->doc) HPDF_Free(state_->doc);
}

HPDF_Doc PdfDocument::handle() const { return state_->doc; }

// Clears the record and libharu's own error code, which would otherwise stick, before it throws.
// The document can therefore be used on after a caught failure: image_block relies on this to
// leave out a bad picture while the rest is still drawn.
void PdfDocument::check() {
    ErrorRecord& e = state_->error;
    if (!e.set) return;
    const HPDF_STATUS error_no = e.error_no;
    const HPDF_STATUS detail_no = e.detail_no;
    e = {};
    HPDF_ResetError(state_->doc);
    char detail[64];
    // The error in hexadecimal, then the detail in decimal: 0x1005 with detail 0 reads "0x1005/0".
    std::snprintf(detail, sizeof detail, "0x%04X/%u", static_cast<unsigned>(error_no), static_cast<unsigned>(detail_no));
    throw PdfError("pdf_error", detail);
}

namespace {

// Returns the cached entry or measures the font on its first use. The reference stays good while
// further fonts are added, as an unordered_map does not move its elements when it grows.
FontInfo& font_info(PdfDocument& doc, std::unordered_map<std::string, FontInfo>& fonts, const std::string& name) {
    if (const auto it = fonts.find(name); it != fonts.end()) return it->second;
    FontInfo info;
    // With this encoding the bytes made by to_win_ansi are the character codes themselves, so the
    // widths measured here are those of the text drawn later.
    info.font = HPDF_GetFont(doc.handle(), name.c_str(), "WinAnsiEncoding");
    doc.check();
    if (!info.font) throw PdfError("pdf_error", "font " + name);
    // Byte 0 keeps the width 0; to_win_ansi leaves none in a text.
    for (int b = 1; b < 256; ++b) {
        const auto byte = static_cast<HPDF_BYTE>(b);
        const HPDF_TextWidth tw = HPDF_Font_TextWidth(info.font, &byte, 1);
        info.widths[static_cast<std::size_t>(b)] = static_cast<double>(tw.width);
    }
    info.ascent = HPDF_Font_GetAscent(info.font) / 1000.0;
    info.descent = HPDF_Font_GetDescent(info.font) / 1000.0;
    // Throws before the entry is stored, so a font whose measuring failed is not left in the cache
    // with wrong widths.
    doc.check();
    return fonts.emplace(name, info).first->second;
}

}  // namespace

HPDF_Font PdfDocument::font(const std::string& name) { return font_info(*this, state_->fonts, name).font; }

// A plain sum without kerning, so the width of a line equals the sum of its parts, which the
// wrapping code relies on when it adds words up. Two bytes of 500 and 250 units at size 10 give
// 750 * 10 / 1000 = 7.5 points.
double PdfDocument::text_width(const std::string& font_name, double size, std::string_view win_ansi) {
    const FontInfo& info = font_info(*this, state_->fonts, font_name);
    double units = 0;
    // Without the cast, bytes from 0x80 up would become negative indices where char is signed.
    for (const char c : win_ansi) units += info.widths[static_cast<unsigned char>(c)];
    return units * size / 1000.0;
}

double PdfDocument::ascent(const std::string& font_name) { return font_info(*this, state_->fonts, font_name).ascent; }
double PdfDocument::descent(const std::string& font_name) {
    return font_info(*this, state_->fonts, font_name).descent;
}

HPDF_Page PdfDocument::add_page(double width, double height) {
    HPDF_Page page = HPDF_AddPage(state_->doc);
    check();
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height));
    check();
    // Kept in order of creation, because build_pages goes back to finished pages by index for its
    // second pass.
    state_->pages.push_back(page);
    return page;
}

std::size_t PdfDocument::page_count() const { return state_->pages.size(); }
// An index past the last page throws std::out_of_range.
HPDF_Page PdfDocument::page(std::size_t index) const { return state_->pages.at(index); }

void PdfDocument::set_title(std::string_view utf8) {
    const std::string title = to_win_ansi(utf8);
    HPDF_SetInfoAttr(state_->doc, HPDF_INFO_TITLE, title.c_str());
    check();
}

namespace {

// Decodes a PNG with libpng's simplified reader, which reports a damaged file as a failure
// instead of ending the process.
bool decode_png(const std::string& file, std::vector<unsigned char>& rgba, unsigned& width, unsigned& height) {
    png_image image{};
    // libpng refuses the structure unless the version is set and the rest starts as zero.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
    // Asks for four 8-bit channels whatever the file holds, so palette, grey and 16-bit pictures
    // all arrive in the layout that load_image takes apart.
    image.format = PNG_FORMAT_RGBA;
    // The bound every stored image is held to, before a byte of pixels is allocated.
    if (!services::organization_logo::image_size_allowed(image.width, image.height)) {
        // Reading the header has already allocated libpng's working data; leaving without this
        // call would leak it.
        png_image_free(&image);
        return false;
    }
    rgba.resize(PNG_IMAGE_SIZE(image));
    // The stride 0 stands for rows packed without gaps, which matches the size of the buffer. No
    // background colour is needed, since the alpha channel is kept.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    width = image.width;
    height = image.height;
    return true;
}

}  // namespace

// Picks the decoder by the first bytes and not by the file name. A PNG is decoded here and split
// into colour and alpha, a JPEG is left to libharu; other formats throw, and so does a file of
// fewer than eight bytes, because the read of the head fails.
HPDF_Image PdfDocument::load_image(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 8> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    if (!in || in.gcount() < 4) throw PdfError("pdf_error", "unreadable image");
    in.close();
    static constexpr std::array<unsigned char, 8> PNG = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const std::string file = path.string();
    if (head == PNG) {
        std::vector<unsigned char> rgba;
        unsigned w = 0;
        unsigned h = 0;
        if (!decode_png(file, rgba, w, h)) throw PdfError("pdf_error", "damaged png");
        // Widened before multiplying, so the product is not computed in 32 bits. From here a pixel
        // i sits at 4 * i in the source, 3 * i in the colours and i in the alpha.
        const std::size_t pixels = static_cast<std::size_t>(w) * h;
        std::vector<unsigned char> rgb(pixels * 3);
        std::vector<unsigned char> alpha(pixels);
        // Stays true only if each pixel has full alpha; such a picture goes into the file without
        // a mask.
        bool opaque = true;
        for (std::size_t i = 0; i < pixels; ++i) {
            rgb[3 * i] = rgba[4 * i];
            rgb[3 * i + 1] = rgba[4 * i + 1];
            rgb[3 * i + 2] = rgba[4 * i + 2];
            alpha[i] = rgba[4 * i + 3];
            opaque = opaque && alpha[i] == 0xFF;
        }
        HPDF_Image image = HPDF_LoadRawImageFromMem(state_->doc, rgb.data(), w, h, HPDF_CS_DEVICE_RGB, 8);
        check();
        if (!opaque) {
            // The alpha channel becomes the image's soft mask.
            HPDF_Image mask = HPDF_LoadRawImageFromMem(state_->doc, alpha.data(), w, h, HPDF_CS_DEVICE_GRAY, 8);
            check();
            HPDF_Image_AddSMask(image, mask);
            check();
        }
        return image;
    }
    if (head[0] == 0xFF && head[1] == 0xD8) {
        // The dimensions are tested before libharu gets the file. A JPEG whose dimensions cannot
        // be read is refused here too, with the same error.
        const auto size = services::organization_logo::image_dimensions(path);
        if (!size || !services::organization_logo::image_size_allowed(size->first, size->second)) {
            throw PdfError("pdf_error", "image too large");
        }
        HPDF_Image image = HPDF_LoadJpegImageFromFile(state_->doc, file.c_str());
        check();
        if (!image) throw PdfError("pdf_error", "image not decoded");
        return image;
    }
    throw PdfError("pdf_error", "unsupported image format");
}

// libharu writes the file into a stream of its own, which is then rewound and copied out. `chunk`
// goes in as the room left and comes back as the number of bytes read, so the loop copes with
// short reads.
std::string PdfDocument::to_bytes() {
    HPDF_SaveToStream(state_->doc);
    check();
    std::string bytes;
    const HPDF_UINT32 total = HPDF_GetStreamSize(state_->doc);
    bytes.resize(total);
    std::size_t done = 0;
    HPDF_ResetStream(state_->doc);
    while (done < total) {
        HPDF_UINT32 chunk = static_cast<HPDF_UINT32>(total - done);
        const HPDF_STATUS rc =
            HPDF_ReadFromStream(state_->doc, reinterpret_cast<HPDF_BYTE*>(bytes.data() + done), &chunk);
        done += chunk;
        // An empty read has to end the loop too, or it would go round for ever without progress.
        if (rc != HPDF_OK || chunk == 0) break;
    }
    // Reading to the end reports HPDF_STREAM_EOF through the callback; that is no error.
    state_->error = {};
    HPDF_ResetError(state_->doc);
    // The error record has just been cleared, so the byte count is what tells a broken read from a
    // normal end.
    if (done != total) throw PdfError("pdf_error", "stream read");
    return bytes;
}

// Writes a temporary file beside the target and renames it over the target, so a half-written PDF
// never stands under the final name. Being in the same folder keeps the rename within one file
// system. A failed write or rename removes the temporary file and throws with the file name,
// without its folder.
void PdfDocument::save(const std::filesystem::path& path) {
    // Done before a file is opened: an error while the PDF is put together leaves the disk
    // untouched.
    const std::string bytes = to_bytes();
    std::random_device rd;
    char suffix[32];
    // For "a.pdf" this gives a name like "a.pdf.0012ab34.tmp". The random part makes it unlikely
    // that two renders of the same document write into one temporary file.
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    std::filesystem::path temp = path;
    temp += suffix;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Forces the data out before the test. Otherwise a full disk might show only when the
        // stream closes, where nobody would notice.
        out.flush();
        if (!out) {
            // Closed first, since some platforms do not delete an open file.
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            throw PdfError("pdf_write_failed", path.filename().string());
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw PdfError("pdf_write_failed", path.filename().string());
    }
}

// --- Canvas ----------------------------------------------------------------------------------------

Canvas::Canvas(PdfDocument& doc, HPDF_Page page) : doc_(&doc), page_(page) {}

double Canvas::width() const { return HPDF_Page_GetWidth(page_); }
double Canvas::height() const { return HPDF_Page_GetHeight(page_); }

namespace {
// Layout is computed in double and narrowed to libharu's single precision only in the call itself.
HPDF_REAL r(double v) { return static_cast<HPDF_REAL>(v); }
}  // namespace

// `x` and `y` name the lower left corner, so a caller that works downwards from a top edge has to
// pass the bottom edge.
void Canvas::fill_rect(double x, double y, double w, double h, Color color) {
    HPDF_Page_SetRGBFill(page_, r(color.r), r(color.g), r(color.b));
    HPDF_Page_Rectangle(page_, r(x), r(y), r(w), r(h));
    HPDF_Page_Fill(page_);
    doc_->check();
}

void Canvas::line(double x1, double y1, double x2, double y2, double weight, Color color) {
    // In PDF a width of zero means the thinnest line the device can draw, so a rule switched off
    // by its weight must not reach the page.
    if (weight <= 0) return;
    HPDF_Page_SetRGBStroke(page_, r(color.r), r(color.g), r(color.b));
    HPDF_Page_SetLineWidth(page_, r(weight));
    HPDF_Page_MoveTo(page_, r(x1), r(y1));
    HPDF_Page_LineTo(page_, r(x2), r(y2));
    HPDF_Page_Stroke(page_);
    doc_->check();
}

void Canvas::text(double x, double baseline, const std::string& font_name, double size, Color color,
                  std::string_view utf8, Align align) {
    text_win_ansi(x, baseline, font_name, size, color, to_win_ansi(utf8), align);
}

void Canvas::text_win_ansi(double x, double baseline, const std::string& font_name, double size, Color color,
                           std::string_view win_ansi, Align align) {
    if (win_ansi.empty()) return;
    HPDF_Font font = doc_->font(font_name);
    double left = x;
    // `x` is the left edge, the middle or the right edge of the text, depending on the alignment.
    // A text 40 points wide at x = 100 starts at 100, 80 or 60.
    if (align != Align::left) {
        const double w = doc_->text_width(font_name, size, win_ansi);
        left = align == Align::right ? x - w : x - w / 2;
    }
    // A string_view need not end in a NUL, and HPDF_Page_TextOut reads a C string.
    const std::string text(win_ansi);
    HPDF_Page_SetRGBFill(page_, r(color.r), r(color.g), r(color.b));
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font, r(size));
    HPDF_Page_TextOut(page_, r(left), r(baseline), text.c_str());
    // Leaves text mode, in which libharu refuses the path calls that the rectangles and lines
    // need.
    HPDF_Page_EndText(page_);
    doc_->check();
}

void Canvas::image(HPDF_Image img, double x, double y, double w, double h) {
    HPDF_Page_DrawImage(page_, img, r(x), r(y), r(w), r(h));
    doc_->check();
}

// --- Paragraph and the simple blocks --------------------------------------------------------------

std::vector<FlowablePtr> Flowable::split(PdfDocument&, double, double) { return {}; }

namespace {

// Cuts one word wider than `width` into pieces that fit (at least one character each).
void cut_word(PdfDocument& doc, const std::string& word, const std::string& font, double size, double width,
              std::vector<std::string>& out) {
    std::string piece;
    double w = 0;
    for (const char c : word) {
        const double cw = doc.text_width(font, size, std::string_view(&c, 1));
        // The test for an empty piece lets a character wider than the whole line stand alone;
        // without it such a column would yield empty pieces. With characters of 5 points and a
        // width of 12, "abcde" becomes "ab", "cd" and "e".
        if (!piece.empty() && w + cw > width + EPSILON) {
            out.push_back(std::move(piece));
            // A string that was moved from has no certain value, so it is emptied before it is
            // filled again.
            piece.clear();
            w = 0;
        }
        piece.push_back(c);
        w += cw;
    }
    if (!piece.empty()) out.push_back(std::move(piece));
}

// Fills each line with as many words as fit, one space between them however many blanks the text
// has; blanks alone give no line. With a width of 50, a space of 3 and words of 20, 25 and 10, the
// first two share a line (48) and the third opens the next, as 61 is too wide.
void wrap_one(PdfDocument& doc, std::string_view text, const std::string& font, double size, double width,
              std::vector<std::string>& lines) {
    const double space = doc.text_width(font, size, " ");
    std::string line;
    double line_w = 0;
    // A word opening a line: whole when it fits, else cut, every piece but the last a line of its own.
    auto open_line = [&](std::string word, double word_w) {
        if (word_w <= width + EPSILON) {
            line = std::move(word);
            line_w = word_w;
            return;
        }
        std::vector<std::string> pieces;
        cut_word(doc, word, font, size, width, pieces);
        for (std::size_t k = 0; k + 1 < pieces.size(); ++k) lines.push_back(std::move(pieces[k]));
        // The last piece stays open, so the words after it can join its line. There is at least
        // one piece, because a word that gets here is not empty.
        line = std::move(pieces.back());
        line_w = doc.text_width(font, size, line);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i >= text.size()) break;
        std::size_t j = i;
        while (j < text.size() && !is_blank(text[j])) ++j;
        std::string word(text.substr(i, j - i));
        i = j;
        const double word_w = doc.text_width(font, size, word);
        if (line.empty()) {
            open_line(std::move(word), word_w);
        } else if (line_w + space + word_w <= width + EPSILON) {
            line += ' ';
            line += word;
            line_w += space + word_w;
        } else {
            lines.push_back(std::move(line));
            open_line(std::move(word), word_w);
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
}

}  // namespace

// The lines come back in Windows-1252 and belong in Canvas::text_win_ansi; Canvas::text would
// convert them a second time. Without keep_line_breaks a line break is a blank like the others.
std::vector<std::string> wrap_text(PdfDocument& doc, std::string_view utf8, const std::string& font_name,
                                   double size, double width, bool keep_line_breaks) {
    const std::string text = to_win_ansi(utf8);
    std::vector<std::string> lines;
    if (!keep_line_breaks) {
        wrap_one(doc, text, font_name, size, width, lines);
        return lines;
    }
    std::size_t start = 0;
    // Each part between breaks is wrapped by itself, so "a\n\nb" gives "a", an empty line and "b".
    // Empty lines at the end are removed afterwards, which leaves a text made of breaks alone
    // without lines and without height.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
        const std::size_t before = lines.size();
        wrap_one(doc, part, font_name, size, width, lines);
        if (lines.size() == before) lines.emplace_back();  // an empty line keeps its place
        start = end + 1;
    }
    // A trailing line break adds no empty line at the end.
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

Paragraph::Paragraph(std::string utf8, ParagraphStyle style, bool keep_line_breaks)
    : text_(std::move(utf8)), style_(std::move(style)), keep_line_breaks_(keep_line_breaks) {}

// Stores the lines and the width that draw() reads. A piece made by split() keeps the lines it was
// given, whatever width is passed, so it should be placed at the width it was split for. The size
// reported is the full width offered, because the alignment within it is done in draw().
Size Paragraph::wrap(PdfDocument& doc, double avail_width) {
    width_ = avail_width;
    lines_ = fixed_lines_ ? *fixed_lines_
                          : wrap_text(doc, text_, style_.font, style_.size, avail_width, keep_line_breaks_);
    return {avail_width, static_cast<double>(lines_.size()) * style_.leading};
}

// Cuts between two lines: with a leading of 12 and 40 points of height, floor(40 / 12) = 3 lines
// stay and the others go into a second paragraph. The result is empty if not even one line fits or
// none would be left over. The leading is the divisor and must not be zero.
std::vector<FlowablePtr> Paragraph::split(PdfDocument& doc, double avail_width, double avail_height) {
    wrap(doc, avail_width);
    const auto fit = static_cast<std::size_t>(std::floor((avail_height + EPSILON) / style_.leading));
    if (fit == 0 || fit >= lines_.size()) return {};
    auto first = std::make_shared<Paragraph>(text_, style_, keep_line_breaks_);
    first->fixed_lines_ = std::vector<std::string>(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(fit));
    // The two pieces are still one paragraph, so the gap after it belongs to the second and the
    // gap before it to the first.
    first->style_.space_after = 0;
    auto rest = std::make_shared<Paragraph>(text_, style_, keep_line_breaks_);
    rest->fixed_lines_ = std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(fit), lines_.end());
    rest->style_.space_before = 0;
    first->h_align = rest->h_align = h_align;
    return {first, rest};
}

void Paragraph::draw(Canvas& canvas, double x, double top) {
    PdfDocument& doc = canvas.doc();
    // At size 10 with an ascent of 0.75, a descent of -0.25 and a leading of 12, the glyph box is
    // 10 points high. That leaves 1 point above it, and the first baseline lies 1 + 7.5 = 8.5
    // points under the top.
    const double ascent = doc.ascent(style_.font) * style_.size;
    const double descent = doc.descent(style_.font) * style_.size;
    // Each line's glyph box is centred in its leading.
    const double offset = (style_.leading - (ascent - descent)) / 2 + ascent;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const double baseline = top - static_cast<double>(i) * style_.leading - offset;
        double at = x;
        // text_win_ansi expects the middle or the right edge for these alignments, taken here from
        // the width of the last wrap.
        if (style_.align == Align::center) at = x + width_ / 2;
        if (style_.align == Align::right) at = x + width_;
        canvas.text_win_ansi(at, baseline, style_.font, style_.size, style_.color, lines_[i], style_.align);
    }
}

// Blocks are placed by their top edge but pictures by their lower left corner, hence the
// subtraction.
void ImageBlock::draw(Canvas& canvas, double x, double top) { canvas.image(image_, x, top - height_, width_, height_); }

// A picture that is absent or cannot be loaded gives null instead of a failure; Cell and
// build_pages both leave out null blocks, so the caller can pass the result on untested.
std::shared_ptr<ImageBlock> image_block(PdfDocument& doc, const std::filesystem::path& path, double max_width) {
    // With an error code a path that cannot be examined counts as no file; the other form would
    // throw.
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return nullptr;
    try {
        HPDF_Image image = doc.load_image(path);
        const double px_w = HPDF_Image_GetWidth(image);
        const double px_h = HPDF_Image_GetHeight(image);
        doc.check();
        if (px_w <= 0 || px_h <= 0) return nullptr;
        // One pixel counts as one point, and a picture is reduced but not enlarged. At a max_width
        // of 200, 400 by 100 pixels become 200 by 50, while 100 by 40 keep their size.
        const double scale = std::min(1.0, max_width / px_w);
        auto block = std::make_shared<ImageBlock>(image, px_w * scale, px_h * scale);
        block->h_align = Align::center;
        return block;
    } catch (const PdfError&) {
        return nullptr;
    }
}

// --- Table -----------------------------------------------------------------------------------------

Cell::Cell(std::vector<FlowablePtr> cell_blocks) {
    // Null blocks are dropped here, so the measuring and drawing of cells can use each block
    // without a test.
    for (auto& b : cell_blocks) {
        if (b) blocks.push_back(std::move(b));
    }
}

namespace {

// Every command names its kind and the range it applies to; the rest is per kind.
CellStyleCmd ranged(CellStyleCmd::Kind kind, CellRef from, CellRef to) {
    CellStyleCmd c;
    c.kind = kind;
    c.from = from;
    c.to = to;
    return c;
}

}  // namespace

CellStyleCmd CellStyleCmd::background(CellRef from, CellRef to, Color color) {
    CellStyleCmd c = ranged(Kind::background, from, to);
    c.color = color;
    return c;
}

CellStyleCmd CellStyleCmd::text_color(CellRef from, CellRef to, Color color) {
    CellStyleCmd c = background(from, to, color);
    c.kind = Kind::text_color;
    return c;
}

CellStyleCmd CellStyleCmd::font_name(CellRef from, CellRef to, std::string font, double size, double leading) {
    CellStyleCmd c = ranged(Kind::font, from, to);
    c.font = std::move(font);
    c.size = size;
    c.leading = leading;
    return c;
}

CellStyleCmd CellStyleCmd::alignment(CellRef from, CellRef to, Align align) {
    CellStyleCmd c = ranged(Kind::align, from, to);
    c.align = align;
    return c;
}

CellStyleCmd CellStyleCmd::v_alignment(CellRef from, CellRef to, VAlign valign) {
    CellStyleCmd c = ranged(Kind::valign, from, to);
    c.valign = valign;
    return c;
}

// The kind selects the property that resolve() sets. With another kind the points would sit in
// `value` unread, so the mistake is reported at once.
CellStyleCmd CellStyleCmd::padding(Kind side, CellRef from, CellRef to, double points) {
    if (side != Kind::left_padding && side != Kind::right_padding && side != Kind::top_padding &&
        side != Kind::bottom_padding) {
        throw PdfError("not_a_padding");
    }
    CellStyleCmd c = ranged(side, from, to);
    c.value = points;
    return c;
}

// Only these kinds are kept as lines by resolve(). A weight of zero is accepted and draws nothing,
// because Canvas::line leaves early.
CellStyleCmd CellStyleCmd::line(Kind kind, CellRef from, CellRef to, double weight, Color color) {
    if (kind != Kind::line_above && kind != Kind::line_below && kind != Kind::line_before &&
        kind != Kind::line_after && kind != Kind::box && kind != Kind::inner_grid && kind != Kind::grid) {
        throw PdfError("not_a_line");
    }
    CellStyleCmd c = ranged(kind, from, to);
    c.weight = weight;
    c.color = color;
    return c;
}

// The upper left cell of the range supplies the content and look of the whole; what the other
// cells hold is not shown.
CellStyleCmd CellStyleCmd::span(CellRef from, CellRef to) { return ranged(Kind::span, from, to); }

std::vector<CellStyleCmd> padding_all(CellRef from, CellRef to, double left, double right, double top,
                                      double bottom) {
    using K = CellStyleCmd::Kind;
    return {CellStyleCmd::padding(K::left_padding, from, to, left),
            CellStyleCmd::padding(K::right_padding, from, to, right),
            CellStyleCmd::padding(K::top_padding, from, to, top),
            CellStyleCmd::padding(K::bottom_padding, from, to, bottom)};
}

namespace {

// The look of a cell that no rule has touched. Each rule replaces single properties, so the rest
// of these values still hold for a cell with a few rules.
struct CellProps {
    std::optional<Color> background;
    Color text_color{};
    std::string font = "Helvetica";
    double size = 10;
    double leading = 12;
    Align align = Align::left;
    VAlign valign = VAlign::bottom;
    double pad_left = 6;
    double pad_right = 6;
    double pad_top = 3;
    double pad_bottom = 3;
};

// Both ends are included: a single cell has equal ends, and a first number above the last means an
// empty range.
struct Range {
    int c0 = 0;
    int r0 = 0;
    int c1 = 0;
    int r1 = 0;
    bool contains(int c, int row) const { return c >= c0 && c <= c1 && row >= r0 && row <= r1; }
};

}  // namespace

// Shared by all pieces of a split table, which differ only in their lists of rows. Row numbers in
// here therefore mean rows of the whole table, and a rule added through one piece reaches the
// others.
struct Table::Data {
    std::vector<std::vector<Cell>> cells;
    // A column without a value gets an equal share of the width that the fixed columns leave.
    std::vector<std::optional<double>> col_widths;
    // That many rows from the top are put again at the head of the piece that continues the table.
    int repeat_rows = 0;
    int n_rows = 0;
    int n_cols = 0;
    std::vector<CellStyleCmd> cmds;
    std::map<int, double> fixed_heights;

    // Resolved from the rules on first use.
    bool resolved = false;
    std::vector<std::vector<CellProps>> props;
    std::vector<std::vector<int>> span_of;  // index into spans, -1 when none
    std::vector<Range> spans;
    std::vector<std::pair<CellStyleCmd, Range>> lines;
    std::vector<std::vector<std::vector<FlowablePtr>>> content;  // per cell, texts made paragraphs

    // Negative numbers count from the end, then the range is cut to the table. With 4 rows, 1 to
    // -1 becomes 1 to 3; with a header row alone it becomes 1 to 0, which resolve() skips as
    // empty.
    Range range_of(const CellStyleCmd& cmd) const {
        auto norm = [](int v, int n) { return v < 0 ? v + n : v; };
        Range rg{norm(cmd.from.col, n_cols), norm(cmd.from.row, n_rows), norm(cmd.to.col, n_cols),
                 norm(cmd.to.row, n_rows)};
        rg.c0 = std::max(rg.c0, 0);
        rg.r0 = std::max(rg.r0, 0);
        rg.c1 = std::min(rg.c1, n_cols - 1);
        rg.r1 = std::min(rg.r1, n_rows - 1);
        return rg;
    }

    // Applies the rules in the order they were added, so the later one wins on a property. Cell
    // properties and spans are worked out here; line rules are only stored with their ranges, as
    // they concern edges, which depend on the rows of the piece being drawn.
    void resolve() {
        if (resolved) return;
        props.assign(static_cast<std::size_t>(n_rows), std::vector<CellProps>(static_cast<std::size_t>(n_cols)));
        span_of.assign(static_cast<std::size_t>(n_rows), std::vector<int>(static_cast<std::size_t>(n_cols), -1));
        spans.clear();
        lines.clear();
        using K = CellStyleCmd::Kind;
        for (const CellStyleCmd& cmd : cmds) {
            const Range rg = range_of(cmd);
            if (rg.c0 > rg.c1 || rg.r0 > rg.r1) continue;
            switch (cmd.kind) {
                case K::line_above:
                case K::line_below:
                case K::line_before:
                case K::line_after:
                case K::box:
                case K::inner_grid:
                case K::grid:
                    lines.emplace_back(cmd, rg);
                    // Goes on with the next rule. A break would leave just the switch and run the
                    // per-cell code below for a rule that has nothing to set there.
                    continue;
                case K::span: {
                    const int index = static_cast<int>(spans.size());
                    spans.push_back(rg);
                    for (int row = rg.r0; row <= rg.r1; ++row) {
                        // Cells carry the index of their span and not a mere flag, so that two
                        // spans side by side can be told apart.
                        for (int c = rg.c0; c <= rg.c1; ++c) span_of[row][c] = index;
                    }
                    continue;
                }
                default:
                    break;
            }
            for (int row = rg.r0; row <= rg.r1; ++row) {
                for (int c = rg.c0; c <= rg.c1; ++c) {
                    CellProps& p = props[row][c];
                    switch (cmd.kind) {
                        case K::background: p.background = cmd.color; break;
                        case K::text_color: p.text_color = cmd.color; break;
                        case K::font:
                            p.font = cmd.font;
                            // A rule without a size changes the font alone and keeps the size and
                            // leading set so far. A size without a leading brings one of 1.2 times
                            // itself: 10 gives 12.
                            if (cmd.size > 0) {
                                p.size = cmd.size;
                                p.leading = cmd.leading > 0 ? cmd.leading : cmd.size * 1.2;
                            }
                            break;
                        case K::align: p.align = cmd.align; break;
                        case K::valign: p.valign = cmd.valign; break;
                        case K::left_padding: p.pad_left = cmd.value; break;
                        case K::right_padding: p.pad_right = cmd.value; break;
                        case K::top_padding: p.pad_top = cmd.value; break;
                        case K::bottom_padding: p.pad_bottom = cmd.value; break;
                        default: break;
                    }
                }
            }
        }
        // Built after the rules, because a paragraph takes over font, colour and alignment at this
        // moment. A rule added later shows only because add_style() has all this done again.
        content.assign(static_cast<std::size_t>(n_rows), {});
        for (int row = 0; row < n_rows; ++row) {
            content[row].resize(static_cast<std::size_t>(n_cols));
            for (int c = 0; c < n_cols; ++c) {
                // A row may have fewer cells than the table has columns; the places left over have
                // no content but still get fills and lines.
                if (c >= static_cast<int>(cells[row].size())) continue;
                const Cell& cell = cells[row][c];
                const CellProps& p = props[row][c];
                auto& out = content[row][c];
                // A cell that has both shows its text above its blocks.
                if (cell.text) {
                    ParagraphStyle style;
                    style.font = p.font;
                    style.size = p.size;
                    style.leading = p.leading;
                    style.color = p.text_color;
                    style.align = p.align;
                    out.push_back(std::make_shared<Paragraph>(*cell.text, style));
                }
                for (const auto& b : cell.blocks) out.push_back(b);
            }
        }
        resolved = true;
    }

    // The span that (row, c) lies in, as a range; a single cell otherwise.
    Range cell_range(int row, int c) const {
        const int s = span_of[row][c];
        return s >= 0 ? spans[static_cast<std::size_t>(s)] : Range{c, row, c, row};
    }
    bool same_span(int row_a, int col_a, int row_b, int col_b) const {
        // Two cells outside any span both carry -1, which must not count as being joined.
        const int s = span_of[row_a][col_a];
        return s >= 0 && s == span_of[row_b][col_b];
    }
};

Table::Table(std::vector<std::vector<Cell>> rows, std::vector<std::optional<double>> col_widths, int repeat_rows)
    : data_(std::make_shared<Data>()) {
    data_->n_rows = static_cast<int>(rows.size());
    // The longest row or the list of widths, whichever is longer, sets the number of columns.
    // Widths that were not given are filled up below as automatic ones.
    for (const auto& row : rows) data_->n_cols = std::max(data_->n_cols, static_cast<int>(row.size()));
    data_->n_cols = std::max(data_->n_cols, static_cast<int>(col_widths.size()));
    data_->cells = std::move(rows);
    data_->col_widths = std::move(col_widths);
    data_->col_widths.resize(static_cast<std::size_t>(data_->n_cols));
    // Keeps the header within the table, since split() lists these row numbers without testing
    // them.
    data_->repeat_rows = std::clamp(repeat_rows, 0, data_->n_rows);
    // A new table holds each row once, in order. Pieces get lists of their own, in which header
    // rows come back.
    for (int i = 0; i < data_->n_rows; ++i) rows_.push_back(i);
}

Table::Table(std::shared_ptr<Data> data, std::vector<int> rows) : data_(std::move(data)), rows_(std::move(rows)) {}

// Clearing the flag makes the next wrap() apply the rules afresh; a rule added after a wrap would
// otherwise have no effect.
void Table::add_style(const CellStyleCmd& cmd) {
    data_->cmds.push_back(cmd);
    data_->resolved = false;
}

void Table::add_style(const std::vector<CellStyleCmd>& cmds) {
    for (const auto& c : cmds) add_style(c);
}

void Table::set_row_height(int row, double height) { data_->fixed_heights[row] = height; }

std::size_t Table::column_count() const { return static_cast<std::size_t>(data_->n_cols); }

namespace {

// Leaves out the space before the first block and after the last, where the cell's padding keeps
// the distance. Blocks of 20 and 30, with 4 after the first and 2 before the second, take 56.
// Table::draw() adds up the same way, or its vertical alignment would be off.
double blocks_height(PdfDocument& doc, std::vector<FlowablePtr>& blocks, double width) {
    double h = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) h += blocks[i]->space_before();
        h += blocks[i]->wrap(doc, width).height;
        if (i + 1 < blocks.size()) h += blocks[i]->space_after();
    }
    return h;
}

}  // namespace

// Sets widths_ and heights_, which split() and draw() read, so it has to run first on each piece.
// The width returned is the sum of the columns and can exceed avail_width when the fixed ones are
// wider.
Size Table::wrap(PdfDocument& doc, double avail_width) {
    Data& d = *data_;
    d.resolve();
    // Column widths.
    widths_.assign(static_cast<std::size_t>(d.n_cols), 0);
    double fixed = 0;
    int automatic = 0;
    for (int c = 0; c < d.n_cols; ++c) {
        if (d.col_widths[c]) {
            widths_[c] = *d.col_widths[c];
            fixed += widths_[c];
        } else {
            ++automatic;
        }
    }
    if (automatic > 0) {
        // With 500 points, fixed columns of 60 and 80 and two automatic ones, each of these gets
        // 180. The lower bound keeps them at zero when the fixed columns already use up the width.
        const double each = std::max(0.0, (avail_width - fixed) / automatic);
        for (int c = 0; c < d.n_cols; ++c) {
            if (!d.col_widths[c]) widths_[c] = each;
        }
    }
    // One entry more than there are columns, so the right edge of the last one can be read like
    // the others and the width of a span is a single subtraction.
    std::vector<double> col_x(static_cast<std::size_t>(d.n_cols) + 1, 0);
    for (int c = 0; c < d.n_cols; ++c) col_x[c + 1] = col_x[c] + widths_[c];

    // Row heights of this piece; a cell spanning rows is fitted after the single rows.
    const std::size_t n = rows_.size();
    heights_.assign(n, 0);
    struct TallSpan {
        std::size_t first, last;
        double needed;
    };
    std::vector<TallSpan> tall_spans;
    for (std::size_t p = 0; p < n; ++p) {
        const int row = rows_[p];
        for (int c = 0; c < d.n_cols; ++c) {
            const Range rg = d.cell_range(row, c);
            if (rg.c0 != c || rg.r0 != row) continue;  // covered by a span
            const CellProps& props = d.props[row][c];
            const double inner_w = std::max(0.0, col_x[rg.c1 + 1] - col_x[rg.c0] - props.pad_left - props.pad_right);
            const double h = blocks_height(doc, d.content[row][c], inner_w) + props.pad_top + props.pad_bottom;
            if (rg.r1 == rg.r0) {
                heights_[p] = std::max(heights_[p], h);
            } else {
                // A piece never cuts through a span, so its rows follow each other here.
                tall_spans.push_back({p, std::min(n - 1, p + static_cast<std::size_t>(rg.r1 - rg.r0)), h});
            }
        }
        // Set after the cells were measured, so a fixed height wins even over taller content. A
        // cell spanning several rows can still raise it below.
        if (const auto it = d.fixed_heights.find(row); it != d.fixed_heights.end()) heights_[p] = it->second;
    }
    // What such a cell lacks is added to the last of its rows: one that needs 50 over rows of 12
    // and 14 raises the second to 38.
    for (const TallSpan& span : tall_spans) {
        double have = 0;
        for (std::size_t p = span.first; p <= span.last; ++p) have += heights_[p];
        if (span.needed > have) heights_[span.last] += span.needed - have;
    }
    double total_w = 0;
    for (double w : widths_) total_w += w;
    double total_h = 0;
    for (double h : heights_) total_h += h;
    return {total_w, total_h};
}

// Finds the largest number of rows that fits and may be cut after, and makes two tables over the
// same data. An empty result means that the table fits whole or that there is no place to cut it.
std::vector<FlowablePtr> Table::split(PdfDocument& doc, double avail_width, double avail_height) {
    const Size whole = wrap(doc, avail_width);
    if (whole.height <= avail_height + EPSILON) return {};
    const Data& d = *data_;
    // Repeated header rows at the start of this piece.
    std::size_t header = 0;
    // Counts the header rows that really stand at the top of this piece, so a piece that already
    // begins with a repeated header is treated like the first.
    while (header < rows_.size() && rows_[header] < d.repeat_rows && rows_[header] == static_cast<int>(header)) {
        ++header;
    }
    double used = 0;
    std::size_t best = 0;  // rows in the first piece
    for (std::size_t p = 0; p < rows_.size(); ++p) {
        used += heights_[p];
        if (used > avail_height + EPSILON) break;
        const std::size_t count = p + 1;
        // A cut right after the header would leave it alone on the page and give a rest as long as
        // the piece itself, so splitting would never end. A cut after the last row would leave no
        // rest.
        if (count <= header || count >= rows_.size()) continue;
        // Never cut through a cell spanning rows.
        bool inside_span = false;
        for (int c = 0; c < d.n_cols; ++c) {
            if (d.same_span(rows_[p], c, rows_[p + 1], c)) inside_span = true;
        }
        // Remembers the last allowed cut and goes on, since a span that forbids a cut here may end
        // a few rows further down.
        if (!inside_span) best = count;
    }
    if (best == 0) return {};
    std::vector<int> first(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(best));
    // With one header row and a cut after four of six rows, the pieces hold rows 0 1 2 3 and 0 4
    // 5.
    std::vector<int> rest;
    for (int i = 0; i < d.repeat_rows; ++i) rest.push_back(i);
    rest.insert(rest.end(), rows_.begin() + static_cast<std::ptrdiff_t>(best), rows_.end());
    auto a = std::shared_ptr<Table>(new Table(data_, std::move(first)));
    auto b = std::shared_ptr<Table>(new Table(data_, std::move(rest)));
    a->h_align = b->h_align = h_align;
    return {a, b};
}

// Uses the widths and heights of the last wrap(). It paints in layers, all fills before all
// contents and the lines at the end, so the fill of one cell cannot cover the text of its
// neighbour or half of a line between them.
void Table::draw(Canvas& canvas, double x, double top) {
    Data& d = *data_;
    PdfDocument& doc = canvas.doc();
    const std::size_t n = rows_.size();
    std::vector<double> col_x(static_cast<std::size_t>(d.n_cols) + 1, x);
    for (int c = 0; c < d.n_cols; ++c) col_x[c + 1] = col_x[c] + widths_[c];
    std::vector<double> row_y(n + 1, top);  // row_y[p] is the top of position p
    for (std::size_t p = 0; p < n; ++p) row_y[p + 1] = row_y[p] - heights_[p];

    // The rectangle of the cell or span at (p, c) within this piece.
    auto cell_box = [&](std::size_t p, const Range& rg) {
        std::size_t last = p;
        while (last + 1 < n && rows_[last + 1] <= rg.r1 && rows_[last + 1] > rows_[last]) ++last;
        struct Box {
            double left, right, top, bottom;
        };
        return Box{col_x[rg.c0], col_x[rg.c1 + 1], row_y[p], row_y[last + 1]};
    };

    // Fills, then contents.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t p = 0; p < n; ++p) {
            const int row = rows_[p];
            for (int c = 0; c < d.n_cols; ++c) {
                const Range rg = d.cell_range(row, c);
                if (rg.c0 != c) continue;
                // A span is drawn once, from the first of its rows in this piece.
                if (rg.r0 != row && p > 0 && rows_[p - 1] >= rg.r0 && rows_[p - 1] < row) continue;
                const auto box = cell_box(p, rg);
                // For a span these are the properties of its upper left cell, as is the content
                // below.
                const CellProps& props = d.props[rg.r0][c];
                if (pass == 0) {
                    if (props.background) {
                        canvas.fill_rect(box.left, box.bottom, box.right - box.left, box.top - box.bottom,
                                         *props.background);
                    }
                    continue;
                }
                auto& blocks = d.content[rg.r0][c];
                if (blocks.empty()) continue;
                const double inner_w = std::max(0.0, box.right - box.left - props.pad_left - props.pad_right);
                std::vector<Size> sizes;
                double total = 0;
                for (std::size_t i = 0; i < blocks.size(); ++i) {
                    // Wrapped again just before drawing: a block in a repeated header serves
                    // several pieces, and it holds only the result of its last wrap.
                    sizes.push_back(blocks[i]->wrap(doc, inner_w));
                    if (i > 0) total += blocks[i]->space_before();
                    total += sizes.back().height;
                    if (i + 1 < blocks.size()) total += blocks[i]->space_after();
                }
                const double inner_top = box.top - props.pad_top;
                const double inner_bottom = box.bottom + props.pad_bottom;
                double y = inner_top;
                // With 40 points of room and content of 12, the middle alignment starts 14 points
                // down. Content taller than a fixed row sticks out evenly above and below here,
                // and only at the top with bottom alignment.
                if (props.valign == VAlign::middle) y = inner_top - ((inner_top - inner_bottom) - total) / 2;
                if (props.valign == VAlign::bottom) y = inner_bottom + total;
                const double inner_left = box.left + props.pad_left;
                for (std::size_t i = 0; i < blocks.size(); ++i) {
                    if (i > 0) y -= blocks[i]->space_before();
                    double bx = inner_left;
                    // A paragraph reports the whole width, so its spare is zero and it aligns its
                    // own lines; this moves narrower blocks such as pictures.
                    const double spare = inner_w - sizes[i].width;
                    if (props.align == Align::center) bx += spare / 2;
                    if (props.align == Align::right) bx += spare;
                    blocks[i]->draw(canvas, bx, y);
                    y -= sizes[i].height;
                    y -= blocks[i]->space_after();
                }
            }
        }
    }

    // Lines, in the order of their rules.
    using K = CellStyleCmd::Kind;
    for (const auto& rule : d.lines) {
        // Named references, not structured bindings: the lambdas below capture them, which clang 14
        // refuses for a binding.
        const auto& cmd = rule.first;
        const auto& rg = rule.second;
        std::vector<std::size_t> ps;
        // Translates the rows of the rule, numbered over the whole table, into positions in this
        // piece. A box is therefore closed around the rows that are present, and a table running
        // over two pages has a full outline on both.
        for (std::size_t p = 0; p < n; ++p) {
            if (rows_[p] >= rg.r0 && rows_[p] <= rg.r1) ps.push_back(p);
        }
        if (ps.empty()) continue;
        const std::size_t p_first = ps.front();
        const std::size_t p_last = ps.back();
        auto horizontal = [&](double y, int c0, int c1) { canvas.line(col_x[c0], y, col_x[c1 + 1], y, cmd.weight, cmd.color); };
        auto vertical = [&](double xx, std::size_t pa, std::size_t pb) {
            canvas.line(xx, row_y[pa], xx, row_y[pb + 1], cmd.weight, cmd.color);
        };
        // Horizontal edge under position p, column by column, left out inside spans.
        auto edge_below = [&](std::size_t p) {
            for (int c = rg.c0; c <= rg.c1; ++c) {
                // The last position has no row below it, so its edge is drawn without the test.
                if (p + 1 < n && d.same_span(rows_[p], c, rows_[p + 1], c)) continue;
                canvas.line(col_x[c], row_y[p + 1], col_x[c + 1], row_y[p + 1], cmd.weight, cmd.color);
            }
        };
        auto edge_before = [&](int c, std::size_t p) {
            if (c > 0 && d.same_span(rows_[p], c - 1, rows_[p], c)) return;
            canvas.line(col_x[c], row_y[p], col_x[c], row_y[p + 1], cmd.weight, cmd.color);
        };
        switch (cmd.kind) {
            case K::line_below:
                for (std::size_t p : ps) edge_below(p);
                break;
            case K::line_above:
                for (std::size_t p : ps) {
                    // Only the top position needs a line of its own. Elsewhere the line above a
                    // row is the one below its predecessor, which also brings the test for spans.
                    if (p == 0) {
                        horizontal(row_y[0], rg.c0, rg.c1);
                    } else {
                        edge_below(p - 1);
                    }
                }
                break;
            case K::line_before:
                for (int c = rg.c0; c <= rg.c1; ++c) {
                    for (std::size_t p : ps) edge_before(c, p);
                }
                break;
            case K::line_after:
                for (int c = rg.c0; c <= rg.c1; ++c) {
                    for (std::size_t p : ps) {
                        if (c + 1 < d.n_cols && d.same_span(rows_[p], c, rows_[p], c + 1)) continue;
                        canvas.line(col_x[c + 1], row_y[p], col_x[c + 1], row_y[p + 1], cmd.weight, cmd.color);
                    }
                }
                break;
            case K::box:
            case K::grid:
            case K::inner_grid:
                // A grid is the inner lines plus the box, so it runs both halves, while the other
                // two kinds run one each. The inner half leaves out the last row's lower edge and
                // the first column's left edge, which belong to the box.
                if (cmd.kind != K::box) {
                    for (std::size_t i = 0; i + 1 < ps.size(); ++i) edge_below(ps[i]);
                    for (int c = rg.c0 + 1; c <= rg.c1; ++c) {
                        for (std::size_t p : ps) edge_before(c, p);
                    }
                }
                if (cmd.kind != K::inner_grid) {
                    horizontal(row_y[p_first], rg.c0, rg.c1);
                    horizontal(row_y[p_last + 1], rg.c0, rg.c1);
                    vertical(col_x[rg.c0], p_first, p_last);
                    vertical(col_x[rg.c1 + 1], p_first, p_last);
                }
                break;
            default:
                break;
        }
    }
}

// --- Page layout -------------------------------------------------------------------------------------

int build_pages(PdfDocument& doc, const PageFrame& frame, const std::vector<FlowablePtr>& story,
                const PagePass& second_pass) {
    // The area between the margins. y starts at its top and falls, and a page is full when y
    // reaches frame.bottom.
    const double frame_w = frame.width - frame.left - frame.right;
    const double frame_top = frame.height - frame.top;
    // The document may already have pages; the second pass and the returned count cover only those
    // added from here on.
    const std::size_t first_page = doc.page_count();
    // Opened at once, so a story without blocks still gives one page.
    HPDF_Page page = doc.add_page(frame.width, frame.height);
    Canvas canvas(doc, page);
    double y = frame_top;
    bool at_top = true;

    auto new_page = [&] {
        page = doc.add_page(frame.width, frame.height);
        canvas = Canvas(doc, page);
        y = frame_top;
        at_top = true;
    };
    // Leaves y under the block and the space after it. That space may take y below the frame, in
    // which case the next block finds no room and moves on.
    auto place = [&](Flowable& f, const Size& size, double before) {
        y -= before;
        double x = frame.left;
        const double spare = frame_w - size.width;
        if (f.h_align == Align::center) x += spare / 2;
        if (f.h_align == Align::right) x += spare;
        f.draw(canvas, x, y);
        y -= size.height + f.space_after();
        at_top = false;
    };

    // A queue, so that the rest of a split block can go back to the front and be handled like a
    // block of the story.
    std::deque<FlowablePtr> queue;
    for (const auto& f : story) {
        if (f) queue.push_back(f);
    }
    while (!queue.empty()) {
        FlowablePtr f = queue.front();
        queue.pop_front();
        // A block that opens a page drops the gap before it, so pages begin at the same height.
        const double before = at_top ? 0 : f->space_before();
        const Size size = f->wrap(doc, frame_w);
        // With y at 120, a bottom margin of 50 and a gap of 10, 60 points are left. The result can
        // be negative.
        const double avail = y - frame.bottom - before;
        if (size.height <= avail + EPSILON) {
            place(*f, size, before);
            continue;
        }
        // A space that does not fit is used up by the page change and is not carried over to the
        // new page.
        if (f->is_space()) {
            if (!at_top) new_page();
            continue;
        }
        // Without room there is nothing to split for, and a negative height would give
        // Paragraph::split() a senseless number of lines.
        if (avail > 0) {
            std::vector<FlowablePtr> pieces = f->split(doc, frame_w, avail);
            if (!pieces.empty()) {
                // The piece is a new object, and draw() needs the lines or heights that only its
                // own wrap sets.
                const Size first = pieces.front()->wrap(doc, frame_w);
                place(*pieces.front(), first, before);
                new_page();
                // Pushed from the last to the second, so they end up in the queue in their own
                // order. Each is measured again on the new page and may be split once more.
                for (auto it = pieces.rbegin(); it + 1 != pieces.rend(); ++it) queue.push_front(*it);
                continue;
            }
        }
        if (at_top) {
            // Taller than an empty page and not splittable: drawn anyway, the next block on a new page.
            place(*f, size, 0);
            // Only when something follows, so that an oversized last block leaves no blank page
            // behind it.
            if (!queue.empty()) new_page();
            continue;
        }
        // Tries the same block again on an empty page. There at_top is true, so it is placed,
        // split or drawn regardless, and the loop cannot keep adding pages for one block.
        new_page();
        queue.push_front(f);
    }

    const std::size_t total = doc.page_count() - first_page;
    // Waits until the flow is finished, because the total is not known before. The pages are
    // numbered from 1, and what the pass draws lies over their content.
    if (second_pass) {
        for (std::size_t i = 0; i < total; ++i) {
            Canvas c(doc, doc.page(first_page + i));
            second_pass(c, static_cast<int>(i + 1), static_cast<int>(total));
        }
    }
    return static_cast<int>(total);
}

}  // namespace tavrin::reports
