/*
 * Builds the fixed table of looks once, on first use, and turns a theme into the cell rules of an
 * item table. A stored value is first reduced to a known id and then looked up by it, so a lookup
 * ends at an entry of the table and hands out a reference that stays valid while the program runs.
 * The cell rules come out as an ordered list: on the same property of a cell a later rule replaces
 * an earlier one, and lines are drawn in list order.
 */
#include "tavrin/reports/commercial_pdf_themes.hpp"

#include "tavrin/utils/text.hpp"

#include <algorithm>

namespace tavrin::reports::commercial_pdf_themes {

namespace {

CommercialPdfTheme make(std::string_view id, std::string_view layout, const char* ink, const char* ink_soft,
                        const char* muted, const char* rule, const char* header_fill, const char* header_text,
                        const char* zebra, const char* body_font, const char* bold_font, bool show_box,
                        double box_weight, bool show_v_lines, bool show_h_lines, double grid_weight,
                        double header_rule_weight, double page_rule_weight, double total_rule_weight,
                        double footer_rule_weight) {
    CommercialPdfTheme t;
    t.id = std::string(id);
    t.layout = std::string(layout);
    t.ink = hex_color(ink);
    t.ink_soft = hex_color(ink_soft);
    t.muted = hex_color(muted);
    t.rule = hex_color(rule);
    // A null pointer leaves the fill unset, and then no rule for it is made at all. The same holds
    // for the zebra; the other colours go to hex_color untested and must be given.
    if (header_fill) t.header_fill = hex_color(header_fill);
    t.header_text = hex_color(header_text);
    if (zebra) t.zebra = hex_color(zebra);
    t.body_font = body_font;
    t.bold_font = bold_font;
    t.show_box = show_box;
    t.box_weight = box_weight;
    t.show_v_lines = show_v_lines;
    t.show_h_lines = show_h_lines;
    t.grid_weight = grid_weight;
    t.header_rule_weight = header_rule_weight;
    t.page_rule_weight = page_rule_weight;
    t.total_rule_weight = total_rule_weight;
    t.footer_rule_weight = footer_rule_weight;
    return t;
}

const std::array<CommercialPdfTheme, 5>& themes() {
    // Filled on the first call, which the language makes safe between threads. A malformed colour
    // would throw from here, so it would show at the first use of a theme and not when the program
    // starts.
    static const std::array<CommercialPdfTheme, 5> table = {
        make(THEME_TAVRIN, LAYOUT_SPLIT, "#0b3d5c", "#1a5270", "#5a6a75", "#d0d8de", "#0b3d5c", "#ffffff", "#f5f8fa",
             "Helvetica", "Helvetica-Bold", true, 0.6, true, true, 0.35, 0, 0.5, 0.8, 0.5),
        make(THEME_LEDGER, LAYOUT_CLASSIC, "#111111", "#333333", "#555555", "#bbbbbb", nullptr, "#111111", nullptr,
             "Times-Roman", "Times-Bold", true, 0.9, true, true, 0.35, 0.7, 0.7, 0.9, 0.7),
        make(THEME_AIR, LAYOUT_STACKED, "#1a1a1a", "#333333", "#666666", "#cccccc", nullptr, "#1a1a1a", "#f2f2f2",
             "Helvetica", "Helvetica-Bold", false, 0, false, false, 0, 0.4, 0.4, 0.7, 0.4),
        make(THEME_OPEN, LAYOUT_PARTIES, "#1c2833", "#2c3e50", "#5d6d7e", "#cfd4d8", "#eceff1", "#1c2833", "#fafbfc",
             "Helvetica", "Helvetica-Bold", false, 0, false, true, 0.4, 0.9, 0.5, 0.9, 0.5),
        make(THEME_BAND, LAYOUT_BANNER, "#0a0a0a", "#222222", "#555555", "#cccccc", nullptr, "#0a0a0a", nullptr,
             "Helvetica", "Helvetica-Bold", false, 0, false, true, 0.35, 0.7, 0.7, 0.9, 0.7),
    };
    return table;
}

}  // namespace

std::string normalize_theme_id(std::optional<std::string_view> value) {
    if (!value) return std::string(DEFAULT_THEME);
    const std::string id = utils::text::trimmed_lower(*value);
    if (std::find(THEME_IDS.begin(), THEME_IDS.end(), id) != THEME_IDS.end()) return id;
    return std::string(DEFAULT_THEME);
}

const CommercialPdfTheme& get_theme(std::optional<std::string_view> value) {
    const std::string id = normalize_theme_id(value);
    // Finds a row as long as each id in THEME_IDS has one in the table. The front row, which is
    // the default theme, answers for an id that was added there without a row here.
    for (const CommercialPdfTheme& t : themes()) {
        if (t.id == id) return t;
    }
    return themes().front();
}

std::vector<CellStyleCmd> line_table_style_cmds(const CommercialPdfTheme& theme, int row_count, bool a5) {
    using C = CellStyleCmd;
    using K = C::Kind;
    // A cell is named by column, then row, and negative numbers count from the end: {0, 0} to {-1,
    // 0} is the header row for any number of columns.
    std::vector<C> cmds;
    // 1-2: header font and colour; everything vertically centred.
    cmds.push_back(C::font_name({0, 0}, {-1, 0}, theme.bold_font));
    cmds.push_back(C::text_color({0, 0}, {-1, 0}, theme.header_text));
    cmds.push_back(C::v_alignment({0, 0}, {-1, -1}, VAlign::middle));
    // 3: padding.
    const double side = a5 ? 4 : 5;
    const double vertical = a5 ? 3 : 4;
    for (const C& c : padding_all({0, 0}, {-1, -1}, side, side, vertical, vertical)) cmds.push_back(c);
    // 4: numbers right-aligned.
    cmds.push_back(C::alignment({1, 0}, {-1, -1}, Align::right));
    // 5-7: header band, header rule, box.
    if (theme.header_fill) cmds.push_back(C::background({0, 0}, {-1, 0}, *theme.header_fill));
    if (theme.header_rule_weight > 0) {
        cmds.push_back(C::line(K::line_below, {0, 0}, {-1, 0}, theme.header_rule_weight, theme.ink));
    }
    if (theme.show_box && theme.box_weight > 0) {
        cmds.push_back(C::line(K::box, {0, 0}, {-1, -1}, theme.box_weight, theme.ink));
    }
    // 8: body lines.
    if (row_count > 1 && theme.grid_weight > 0) {
        // One grid rule draws the inner lines and the outline of the body. With a single direction
        // on, the outline is not closed: vertical lines start before column 1, so the left edge
        // stays open.
        if (theme.show_v_lines && theme.show_h_lines) {
            cmds.push_back(C::line(K::grid, {0, 1}, {-1, -1}, theme.grid_weight, theme.rule));
        } else {
            if (theme.show_h_lines) {
                cmds.push_back(C::line(K::line_below, {0, 1}, {-1, -1}, theme.grid_weight, theme.rule));
            }
            if (theme.show_v_lines) {
                cmds.push_back(C::line(K::line_before, {1, 1}, {-1, -1}, theme.grid_weight, theme.rule));
            }
        }
    }
    // 9: zebra on the second, fourth, ... body row.
    if (theme.zebra) {
        // Row 0 is the header, so a row_count of 6 shades rows 2 and 4. Rows are numbered over the
        // whole table, and the stripes therefore run on unbroken over a page change.
        for (int row = 2; row < row_count; row += 2) cmds.push_back(C::background({0, row}, {-1, row}, *theme.zebra));
    }
    return cmds;
}

}  // namespace tavrin::reports::commercial_pdf_themes
