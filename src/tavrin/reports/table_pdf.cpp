/*
 * Lays out rows of export data as a table in a PDF and chooses the column widths and the page
 * orientation from the measured text. Every cell is turned into text first, then measured, and
 * only after the widths and font sizes are settled are the paragraphs and the table built from it.
 * The order matters, because an over-wide table shrinks the cell styles before any paragraph is
 * made with them. The writer reaches the export service through a callback that
 * register_with_exports() installs.
 */
#include "tavrin/reports/table_pdf.hpp"

#include "tavrin/reports/flow_layout.hpp"
#include "tavrin/reports/logo_pdf.hpp"

#include <algorithm>

namespace tavrin::reports::table_pdf {

namespace fs = std::filesystem;
using K = CellStyleCmd::Kind;

namespace {

const Color TITLE_COLOR = hex_color("#0b3d5c");
const Color HEADER_FILL = hex_color("#e8f0f6");
const Color GRID = hex_color("#c5d0d8");
const Color ODD_FILL = hex_color("#fafcfd");

ParagraphStyle style(std::string name, std::string font, double size, double leading, Color color, double after = 0) {
    ParagraphStyle s;
    s.name = std::move(name);
    s.font = std::move(font);
    s.size = size;
    s.leading = leading;
    s.color = color;
    s.space_after = after;
    return s;
}

}  // namespace

fs::path write_table_pdf(const fs::path& path, const std::vector<std::string>& headers,
                         const std::vector<services::imex::ExportRow>& rows, const TablePdfOptions& options) {
    // A bare file name has no parent folder, so there is nothing to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    PdfDocument doc;
    doc.set_title(options.title);
    const ParagraphStyle title_style = style("ReportTitle", "Helvetica-Bold", 14, 22, TITLE_COLOR, 6);
    ParagraphStyle cell_style = style("ReportCell", "Helvetica", 8, 10, Color{});
    ParagraphStyle head_style = style("ReportHeader", "Helvetica-Bold", 8, 10, TITLE_COLOR);

    // At least one column is kept even without headers, so the width sums below never divide by
    // zero.
    const std::size_t cols = std::max<std::size_t>(headers.size(), 1);
    std::vector<std::vector<std::string>> texts;
    for (const auto& r : rows) {
        std::vector<std::string> t(cols);
        // Each row is fitted to the column count: a short row is filled up with empty cells and
        // values beyond the last column are dropped.
        for (std::size_t c = 0; c < cols && c < r.size(); ++c) t[c] = services::imex::export_text(r[c]);
        texts.push_back(std::move(t));
    }
    // With no data the table gets one row of dashes, so it never consists of a heading alone.
    if (texts.empty()) texts.emplace_back(cols, "\xE2\x80\x94");

    // Per column at the cell size: the widest part that may not wrap (a word; a short text with a
    // figure in it, such as an amount with its symbol or a date and time, whole) and the widest
    // whole text (what it would take unwrapped).
    constexpr double PAD = 8;
    std::vector<double> least(cols, 0), want(cols, 0);
    auto kept_whole = [](const std::string& s) {
        // "12/05/2024 10:30" has figures and one blank, so it counts as one piece; "Rua 5 de Maio"
        // has three blanks and may wrap.
        return std::any_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
               std::count(s.begin(), s.end(), ' ') <= 2;
    };
    auto measure = [&](std::size_t c, const std::string& s, const ParagraphStyle& st) {
        // The text is measured in the WinAnsi form, where one character is one byte, so an
        // accented letter is not counted as two.
        const std::string w = to_win_ansi(s);
        const double whole = doc.text_width(st.font, st.size, w) + PAD;
        want[c] = std::max(want[c], whole);
        if (kept_whole(s)) {
            least[c] = std::max(least[c], whole);
            return;
        }
        std::size_t from = 0;
        while (from <= w.size()) {
            const std::size_t to = std::min(w.find(' ', from), w.size());
            least[c] = std::max(least[c], doc.text_width(st.font, st.size, w.substr(from, to - from)) + PAD);
            from = to + 1;
        }
    };
    for (std::size_t c = 0; c < headers.size(); ++c) measure(c, headers[c], head_style);
    for (const auto& t : texts)
        for (std::size_t c = 0; c < cols; ++c) measure(c, t[c], cell_style);
    double least_total = 0;
    for (std::size_t c = 0; c < cols; ++c) {
        // The 12 mm floor keeps narrow columns readable. Raising want to at least least means the
        // extra width computed below can't be negative.
        least[c] = std::max(least[c], mm(12));
        want[c] = std::max(want[c], least[c]);
        least_total += least[c];
    }

    const PageFrame portrait{mm(210), mm(297), mm(14), mm(14), mm(14), mm(14)};
    const double portrait_usable = portrait.width - portrait.left - portrait.right;
    // Upright pages offer 210 - 28 = 182 mm between the margins and turned ones 297 - 28 = 269 mm.
    // The page turns on request, for too many columns, or when the least widths don't fit upright.
    const bool landscape =
        options.landscape_mode || headers.size() > PORTRAIT_MAX_COLUMNS || least_total > portrait_usable;
    const double page_w = landscape ? mm(297) : mm(210);
    const double page_h = landscape ? mm(210) : mm(297);
    const PageFrame frame{page_w, page_h, mm(14), mm(14), mm(14), mm(14)};
    const double usable = frame.width - frame.left - frame.right;

    // Words wider together than the page: the text gets smaller until every word fits whole.
    if (least_total > usable) {
        // Font sizes and widths shrink by one factor: with 300 mm needed and 269 mm usable it is
        // about 0.897, and 8-point text becomes about 7.2. Setting least_total to usable leaves no
        // spare width to share out.
        const double scale = usable / least_total;
        for (ParagraphStyle* st : {&cell_style, &head_style}) {
            st->size *= scale;
            st->leading *= scale;
        }
        for (std::size_t c = 0; c < cols; ++c) {
            least[c] *= scale;
            want[c] *= scale;
        }
        least_total = usable;
    }
    // Every column gets its widest word; the rest of the width goes to the columns whose text would
    // wrap, by how much more they want (a long text gets at most a third of the page).
    double more_total = 0;
    for (std::size_t c = 0; c < cols; ++c) more_total += std::min(want[c], std::max(usable / 3, least[c])) - least[c];
    // Two cases follow. With 600 usable, four columns of least 140 and extra wishes of 60, 20, 0
    // and 0, the spare 40 is below the 80 wanted and is split 30 and 10. With two columns of least
    // 100 and wishes of 100 and 20, the spare 400 covers both, and the remaining 280 is split by
    // least width, giving 340 and 260. The second case can take a column beyond a third of the
    // page.
    const double spare = usable - least_total;
    std::vector<std::optional<double>> widths;
    for (std::size_t c = 0; c < cols; ++c) {
        const double more = std::min(want[c], std::max(usable / 3, least[c])) - least[c];
        const double share = more_total > 0 ? spare * std::min(1.0, more / more_total) : 0;
        widths.emplace_back(least[c] + (more_total > spare ? share : more) +
                            (more_total > spare ? 0 : (spare - more_total) * least[c] / least_total));
    }

    std::vector<FlowablePtr> story;
    if (options.logo_path) {
        if (auto logo = logo_pdf::org_logo_flowable_from_path(doc, *options.logo_path)) {
            story.push_back(logo);
            story.push_back(std::make_shared<Spacer>(mm(4)));
        }
    }
    story.push_back(std::make_shared<Paragraph>(options.title, title_style));
    story.push_back(std::make_shared<Spacer>(mm(4)));

    std::vector<std::vector<Cell>> cells;
    std::vector<Cell> head;
    for (std::size_t c = 0; c < cols; ++c)
        head.emplace_back(FlowablePtr(std::make_shared<Paragraph>(c < headers.size() ? headers[c] : "", head_style)));
    cells.push_back(std::move(head));
    for (const auto& t : texts) {
        std::vector<Cell> row;
        for (const auto& s : t) row.emplace_back(FlowablePtr(std::make_shared<Paragraph>(s, cell_style)));
        cells.push_back(std::move(row));
    }
    auto table = std::make_shared<Table>(std::move(cells), widths, 1);
    table->add_style(CellStyleCmd::background({0, 0}, {-1, 0}, HEADER_FILL));
    // Row 0 is the heading, so data rows count from 1 and the second, fourth and so on are shaded.
    for (std::size_t r = 1; r <= texts.size(); ++r)
        if (r % 2 == 0) table->add_style(CellStyleCmd::background({0, static_cast<int>(r)}, {-1, static_cast<int>(r)}, ODD_FILL));
    table->add_style(CellStyleCmd::line(K::grid, {0, 0}, {-1, -1}, 0.4, GRID));
    table->add_style(CellStyleCmd::v_alignment({0, 0}, {-1, -1}, VAlign::top));
    table->add_style(padding_all({0, 0}, {-1, -1}, 4, 4, 3, 3));
    story.push_back(table);

    build_pages(doc, frame, story);
    doc.save(path);
    return path;
}

// Has to run before a PDF export that relies on this writer. The options are copied by position,
// so the order title, orientation, logo must match TablePdfOptions.
void register_with_exports() {
    services::imex::set_table_pdf_writer([](const fs::path& path, const std::vector<std::string>& headers,
                                            const std::vector<services::imex::ExportRow>& rows,
                                            const services::imex::PdfExportOptions& o) {
        return write_table_pdf(path, headers, rows, {o.title, o.landscape_mode, o.logo_path});
    });
}

}  // namespace tavrin::reports::table_pdf
