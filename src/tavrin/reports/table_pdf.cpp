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
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const bool landscape = options.landscape_mode || headers.size() > PORTRAIT_MAX_COLUMNS;
    const double page_w = landscape ? mm(297) : mm(210);
    const double page_h = landscape ? mm(210) : mm(297);
    const PageFrame frame{page_w, page_h, mm(14), mm(14), mm(14), mm(14)};

    PdfDocument doc;
    doc.set_title(options.title);
    const ParagraphStyle title_style = style("ReportTitle", "Helvetica-Bold", 14, 22, TITLE_COLOR, 6);
    const ParagraphStyle cell_style = style("ReportCell", "Helvetica", 8, 10, Color{});
    const ParagraphStyle head_style = style("ReportHeader", "Helvetica-Bold", 8, 10, TITLE_COLOR);

    std::vector<FlowablePtr> story;
    if (options.logo_path) {
        if (auto logo = logo_pdf::org_logo_flowable_from_path(doc, *options.logo_path)) {
            story.push_back(logo);
            story.push_back(std::make_shared<Spacer>(mm(4)));
        }
    }
    story.push_back(std::make_shared<Paragraph>(options.title, title_style));
    story.push_back(std::make_shared<Spacer>(mm(4)));

    const std::size_t cols = std::max<std::size_t>(headers.size(), 1);
    std::vector<std::vector<std::string>> texts;
    for (const auto& r : rows) {
        std::vector<std::string> t(cols);
        for (std::size_t c = 0; c < cols && c < r.size(); ++c) t[c] = services::imex::export_text(r[c]);
        texts.push_back(std::move(t));
    }
    if (texts.empty()) texts.emplace_back(cols, "\xE2\x80\x94");

    // Columns share the usable width by their widest text (a long word gets at most a third of
    // the page more than its share, a narrow column at least 12 mm).
    const double usable = frame.width - frame.left - frame.right;
    std::vector<double> want(cols, 0);
    auto measure = [&](std::size_t c, const std::string& s, const ParagraphStyle& st) {
        want[c] = std::max(want[c], std::min(doc.text_width(st.font, st.size, to_win_ansi(s)), usable / 3) + 8);
    };
    for (std::size_t c = 0; c < headers.size(); ++c) measure(c, headers[c], head_style);
    for (const auto& t : texts)
        for (std::size_t c = 0; c < cols; ++c) measure(c, t[c], cell_style);
    for (double& w : want) w = std::max(w, mm(12));
    double total = 0;
    for (double w : want) total += w;
    std::vector<std::optional<double>> widths;
    for (double w : want) widths.emplace_back(w * usable / total);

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

void register_with_exports() {
    services::imex::set_table_pdf_writer([](const fs::path& path, const std::vector<std::string>& headers,
                                            const std::vector<services::imex::ExportRow>& rows,
                                            const services::imex::PdfExportOptions& o) {
        return write_table_pdf(path, headers, rows, {o.title, o.landscape_mode, o.logo_path});
    });
}

}  // namespace tavrin::reports::table_pdf
