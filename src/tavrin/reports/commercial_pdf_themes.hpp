// The five looks of the commercial document PDF: which header layout a theme uses, its colours,
// its two fonts and the weights of its table lines and rules. The table is fixed at build time.
// (The screen palettes have a get_theme of their own; this one lives in its own namespace.)
#pragma once

#include "tavrin/reports/flow_layout.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::reports::commercial_pdf_themes {

inline constexpr std::string_view LAYOUT_SPLIT = "split";
inline constexpr std::string_view LAYOUT_CLASSIC = "classic";
inline constexpr std::string_view LAYOUT_STACKED = "stacked";
inline constexpr std::string_view LAYOUT_PARTIES = "parties";
inline constexpr std::string_view LAYOUT_BANNER = "banner";

inline constexpr std::string_view THEME_TAVRIN = "tavrin";
inline constexpr std::string_view THEME_LEDGER = "ledger";
inline constexpr std::string_view THEME_AIR = "air";
inline constexpr std::string_view THEME_OPEN = "open";
inline constexpr std::string_view THEME_BAND = "band";

inline constexpr std::array<std::string_view, 5> THEME_IDS = {THEME_TAVRIN, THEME_LEDGER, THEME_AIR, THEME_OPEN,
                                                              THEME_BAND};
inline constexpr std::string_view DEFAULT_THEME = THEME_TAVRIN;

struct CommercialPdfTheme {
    std::string id;
    std::string layout;
    Color ink;        // titles, names, labels, totals row; rules, table box, header rule
    Color ink_soft;   // the document number
    Color muted;      // seller and meta lines, small texts, totals labels, page numbers, footer
    Color rule;       // grid lines, meta-strip and transport boxes, party divider, note rule
    std::optional<Color> header_fill;  // header row of the item tables
    Color header_text;
    std::optional<Color> zebra;  // every second body row
    std::string body_font;
    std::string bold_font;
    bool show_box = false;
    double box_weight = 0;
    bool show_v_lines = false;
    bool show_h_lines = false;
    double grid_weight = 0;
    double header_rule_weight = 0;
    double page_rule_weight = 0;
    double total_rule_weight = 0;
    double footer_rule_weight = 0;
};

// The theme id for a stored value: trimmed and lower-cased when it is one of THEME_IDS, else
// (empty, missing, unknown) "tavrin".
std::string normalize_theme_id(std::optional<std::string_view> value);

// The theme of normalize_theme_id(value); never fails.
const CommercialPdfTheme& get_theme(std::optional<std::string_view> value);

// The cell rules of an item table whose row 0 is the header: `row_count` rows with the header,
// on an A5 page or not.
std::vector<CellStyleCmd> line_table_style_cmds(const CommercialPdfTheme& theme, int row_count, bool a5);

}  // namespace tavrin::reports::commercial_pdf_themes
