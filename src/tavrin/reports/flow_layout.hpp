// A small flowing page layout on libharu, shared by the document, table and report PDFs:
// paragraphs in named styles that wrap, tables with per-cell style rules (fills, lines, grids,
// boxes, padding, alignment, spans) whose header rows repeat on every page they run onto, tables
// nested in cells, spacers and images. The story is laid out top to bottom onto pages; once every
// page exists a second pass may draw on each of them knowing the page count (page numbers, a
// footer on the last page only).
//
// Text is given as UTF-8 and set in the standard PDF fonts with WinAnsi (CP1252) encoding; a
// character CP1252 lacks prints as "?". Texts are plain: nothing in them is read as mark-up.
//
// Lengths are PDF points (1/72 inch); y grows upwards from the bottom edge of the page.
//
// libharu reports its errors through a C callback. The callback only records the error; the
// wrappers here check after each call returns and throw PdfError, so no exception ever crosses a
// C frame.
#pragma once

#include "tavrin/error.hpp"

#include <hpdf.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::reports {

inline constexpr double POINTS_PER_MM = 72.0 / 25.4;
constexpr double mm(double millimetres) { return millimetres * POINTS_PER_MM; }

// An sRGB colour, each channel 0..1.
struct Color {
    double r = 0;
    double g = 0;
    double b = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

// "#rrggbb" (the "#" optional); throws PdfError "invalid_color" otherwise.
Color hex_color(std::string_view text);

// UTF-8 to CP1252 bytes: ASCII as it is, the characters of CP1252 (accented Latin letters, "€",
// "—", "·", curly quotes, ...) as their byte, everything else (other scripts, emoji, a malformed
// sequence, NUL) as "?".
std::string to_win_ansi(std::string_view utf8);

// A failure of the PDF library (code "pdf_error", the library's error numbers in the detail) or
// of writing the file (code "pdf_write_failed").
class PdfError : public Error {
public:
    using Error::Error;
};

// One PDF file being built: the libharu document, its fonts (with cached glyph widths) and pages.
class PdfDocument {
public:
    PdfDocument();
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    HPDF_Doc handle() const;

    // A standard font ("Helvetica", "Times-Bold", ...) in WinAnsi encoding; PdfError for a name
    // the library does not know.
    HPDF_Font font(const std::string& name);
    // Width in points of CP1252 text in a standard font.
    double text_width(const std::string& font_name, double size, std::string_view win_ansi);
    // The font's ascender and descender (descender negative) per point of size.
    double ascent(const std::string& font_name);
    double descent(const std::string& font_name);

    HPDF_Page add_page(double width, double height);
    std::size_t page_count() const;
    HPDF_Page page(std::size_t index) const;

    // The document title in the file's metadata.
    void set_title(std::string_view utf8);

    // A PNG (its alpha channel becomes the transparency mask) or JPEG image, told apart by its
    // first bytes; PdfError when it cannot be read or decoded.
    HPDF_Image load_image(const std::filesystem::path& path);

    // The finished file's bytes.
    std::string to_bytes();
    // Writes the file through a temporary file in the same folder that then replaces `path` in
    // one move, so a failure (full disk, a viewer holding the file) leaves the previous file as
    // it was. PdfError("pdf_write_failed") on failure.
    void save(const std::filesystem::path& path);

    // Throws PdfError when the library recorded an error since the last check (and clears it,
    // so a caller that skips a broken image can go on). Every wrapper here calls it.
    void check();

private:
    struct State;
    std::unique_ptr<State> state_;
};

enum class Align { left, center, right };
enum class VAlign { top, middle, bottom };

// Drawing on one page.
class Canvas {
public:
    Canvas(PdfDocument& doc, HPDF_Page page);

    PdfDocument& doc() const { return *doc_; }
    HPDF_Page page() const { return page_; }
    double width() const;
    double height() const;

    void fill_rect(double x, double y, double width, double height, Color color);
    void line(double x1, double y1, double x2, double y2, double weight, Color color);
    // UTF-8 text with its baseline at y: starting at x (left), centred on x, or ending at x.
    void text(double x, double baseline, const std::string& font_name, double size, Color color,
              std::string_view utf8, Align align = Align::left);
    // The same for text already in CP1252.
    void text_win_ansi(double x, double baseline, const std::string& font_name, double size, Color color,
                       std::string_view win_ansi, Align align = Align::left);
    // The image stretched onto the rectangle whose lower-left corner is (x, y).
    void image(HPDF_Image image, double x, double y, double width, double height);

private:
    PdfDocument* doc_;
    HPDF_Page page_;
};

struct Size {
    double width = 0;
    double height = 0;
};

class Flowable;
using FlowablePtr = std::shared_ptr<Flowable>;

// A block of the page flow. wrap() lays it out for a width and gives the size it takes; draw()
// then draws that layout with its top-left corner at (x, top).
class Flowable {
public:
    virtual ~Flowable() = default;
    virtual Size wrap(PdfDocument& doc, double avail_width) = 0;
    // Pieces that together make this block, the first of them at most `avail_height` tall; empty
    // when the block cannot be split there.
    virtual std::vector<FlowablePtr> split(PdfDocument& doc, double avail_width, double avail_height);
    virtual void draw(Canvas& canvas, double x, double top) = 0;
    virtual double space_before() const { return 0; }
    virtual double space_after() const { return 0; }
    // Vertical space that is dropped rather than carried onto the next page at a page break.
    virtual bool is_space() const { return false; }

    // Where the block stands when it is narrower than its frame or cell.
    Align h_align = Align::left;
};

struct ParagraphStyle {
    std::string name;
    std::string font = "Helvetica";
    double size = 10;
    double leading = 12;
    Color color{};
    Align align = Align::left;
    double space_before = 0;
    double space_after = 0;
};

// Breaks text into lines no wider than `width`: words are split at blanks (a word wider than the
// line is cut where it must be); runs of blanks count as one. Line breaks in the text start a new
// line only with `keep_line_breaks`, else they count as blanks. Lines come back in CP1252.
std::vector<std::string> wrap_text(PdfDocument& doc, std::string_view utf8, const std::string& font_name,
                                   double size, double width, bool keep_line_breaks = false);

// Text in a style, wrapped to the width it is given (and taking that whole width).
class Paragraph : public Flowable {
public:
    Paragraph(std::string utf8, ParagraphStyle style, bool keep_line_breaks = false);

    Size wrap(PdfDocument& doc, double avail_width) override;
    std::vector<FlowablePtr> split(PdfDocument& doc, double avail_width, double avail_height) override;
    void draw(Canvas& canvas, double x, double top) override;
    double space_before() const override { return style_.space_before; }
    double space_after() const override { return style_.space_after; }

    const ParagraphStyle& style() const { return style_; }
    const std::string& text() const { return text_; }
    // The lines of the last wrap, in CP1252.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::string text_;
    ParagraphStyle style_;
    bool keep_line_breaks_;
    std::optional<std::vector<std::string>> fixed_lines_;  // a piece of a split paragraph
    std::vector<std::string> lines_;
    double width_ = 0;
};

class Spacer : public Flowable {
public:
    explicit Spacer(double height, double width = 0) : height_(height), width_(width) {}
    Size wrap(PdfDocument&, double) override { return {width_, height_}; }
    void draw(Canvas&, double, double) override {}
    bool is_space() const override { return true; }

private:
    double height_;
    double width_;
};

// An image drawn at a fixed size (its transparency honoured).
class ImageBlock : public Flowable {
public:
    ImageBlock(HPDF_Image image, double width, double height) : image_(image), width_(width), height_(height) {}
    Size wrap(PdfDocument&, double) override { return {width_, height_}; }
    void draw(Canvas& canvas, double x, double top) override;
    double width() const { return width_; }
    double height() const { return height_; }

private:
    HPDF_Image image_;
    double width_;
    double height_;
};

// The image at `path` as a block at most `max_width` wide, never enlarged (pixels taken as
// points, the height following the aspect ratio), centred by default; nullptr when the file is
// missing, empty or cannot be decoded.
std::shared_ptr<ImageBlock> image_block(PdfDocument& doc, const std::filesystem::path& path, double max_width);

// The contents of one table cell: a text set in the cell's font, size and colour and aligned by
// the cell's alignment, or blocks placed one under the other (each positioned by the cell's
// alignment when narrower than the cell).
struct Cell {
    Cell() = default;
    Cell(std::string text_utf8) : text(std::move(text_utf8)) {}  // NOLINT: cells convert implicitly
    Cell(const char* text_utf8) : text(std::string(text_utf8)) {}  // NOLINT
    Cell(FlowablePtr block) { if (block) blocks.push_back(std::move(block)); }  // NOLINT
    Cell(std::vector<FlowablePtr> cell_blocks);  // NOLINT; null entries are dropped

    std::optional<std::string> text;
    std::vector<FlowablePtr> blocks;
};

// A cell position; a negative index counts from the end (-1 the last column or row). Rows are
// counted in the whole table, also after it has been split over pages.
struct CellRef {
    int col = 0;
    int row = 0;
};

// One style rule over the cells from `from` to `to` (inclusive). Rules apply in order: a later
// rule for the same cell property wins (so a later fill over a cell wins); lines are drawn over
// fills and contents.
struct CellStyleCmd {
    enum class Kind {
        background,
        text_color,
        font,  // `font` and, when above 0, `size` and `leading`
        align,
        valign,
        left_padding,
        right_padding,
        top_padding,
        bottom_padding,
        line_above,
        line_below,
        line_before,
        line_after,
        box,         // outline of the range
        inner_grid,  // every line inside the range
        grid,        // box and inner grid
        span,        // the range becomes one cell, holding the contents of `from`
    };

    Kind kind = Kind::background;
    CellRef from;
    CellRef to;
    Color color{};
    double weight = 0;
    double value = 0;
    Align align = Align::left;
    VAlign valign = VAlign::bottom;
    std::string font;
    double size = 0;
    double leading = 0;

    static CellStyleCmd background(CellRef from, CellRef to, Color color);
    static CellStyleCmd text_color(CellRef from, CellRef to, Color color);
    static CellStyleCmd font_name(CellRef from, CellRef to, std::string font, double size = 0, double leading = 0);
    static CellStyleCmd alignment(CellRef from, CellRef to, Align align);
    static CellStyleCmd v_alignment(CellRef from, CellRef to, VAlign valign);
    static CellStyleCmd padding(Kind side, CellRef from, CellRef to, double points);
    static CellStyleCmd line(Kind kind, CellRef from, CellRef to, double weight, Color color);
    static CellStyleCmd span(CellRef from, CellRef to);
};

// Sets the four paddings of the range at once.
std::vector<CellStyleCmd> padding_all(CellRef from, CellRef to, double left, double right, double top, double bottom);

// A table. Column widths are fixed where given; columns without one share the rest of the width
// they are given equally. Rows are as tall as their tallest cell plus its padding unless a height
// is given. Cells default to Helvetica 10 pt on 12 pt, black, left and bottom aligned, 6 pt padding
// at the sides and 3 pt above and below. The first `repeat_rows` rows are repeated at the top of
// every page the table runs onto.
class Table : public Flowable {
public:
    Table(std::vector<std::vector<Cell>> rows, std::vector<std::optional<double>> col_widths = {},
          int repeat_rows = 0);

    void add_style(const CellStyleCmd& cmd);
    void add_style(const std::vector<CellStyleCmd>& cmds);
    // A fixed height for a row (index in the whole table).
    void set_row_height(int row, double height);

    Size wrap(PdfDocument& doc, double avail_width) override;
    std::vector<FlowablePtr> split(PdfDocument& doc, double avail_width, double avail_height) override;
    void draw(Canvas& canvas, double x, double top) override;

    // The rows of this piece as indices in the whole table (a piece of a split table starts
    // with the repeated header rows).
    const std::vector<int>& rows() const { return rows_; }
    std::size_t column_count() const;
    // Column widths and row heights of the last wrap.
    const std::vector<double>& column_widths() const { return widths_; }
    const std::vector<double>& row_heights() const { return heights_; }

private:
    struct Data;
    Table(std::shared_ptr<Data> data, std::vector<int> rows);

    std::shared_ptr<Data> data_;
    std::vector<int> rows_;
    std::vector<double> widths_;
    std::vector<double> heights_;
};

// The page size and margins the story is laid out in.
struct PageFrame {
    double width = 0;
    double height = 0;
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};

// Called for every page, in order, once the whole story is laid out.
using PagePass = std::function<void(Canvas& canvas, int page_number, int page_count)>;

// Lays `story` out on new pages of `frame` and returns how many pages it took (at least one).
// A block that does not fit on the rest of a page is split when it can (paragraphs between lines,
// tables between rows); otherwise it moves to the next page, and a block taller than an empty page
// is drawn there anyway, running over the bottom margin. Space before a block is dropped at the top
// of a page, a spacer at a page break. Then calls `second_pass` for each page with its number
// (from 1) and the page count.
int build_pages(PdfDocument& doc, const PageFrame& frame, const std::vector<FlowablePtr>& story,
                const PagePass& second_pass = {});

}  // namespace tavrin::reports
