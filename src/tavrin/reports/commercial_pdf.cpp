/*
 * Lays out a commercial document as an A4 or A5 PDF. Colours, fonts and header layout come from a
 * theme, labels from a translator. The public functions end in build_document(), which fills a
 * Render with styles, measures and currency, lets its methods append blocks to one shared story in
 * printing order, and then hands the story to build_pages() with a callback that draws the page
 * number and footer. The currency must be set before the first block is added, because amounts and
 * the currency label read it. The footer's height is worked out before paging, so that the body
 * stops above it.
 */
#include "tavrin/reports/commercial_pdf.hpp"

#include "tavrin/config.hpp"
#include "tavrin/reports/logo_pdf.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/utils/amount_words.hpp"
#include "tavrin/utils/file_names.hpp"
#include "tavrin/utils/local_time.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

namespace tavrin::reports::commercial_pdf {

namespace fs = std::filesystem;
using commercial_pdf_themes::CommercialPdfTheme;
using db::Record;
using K = CellStyleCmd::Kind;

namespace {

// --- Small helpers -----------------------------------------------------------------------------------

std::string text_of(const Record& r, std::string_view column) {
    // A column missing from the record and a null column both read as an empty string, so callers
    // have a single test for "nothing to print".
    if (!r.has(column) || r.is_null(column)) return {};
    return r.get_text(column);
}

// For fields where a value of blanks should count as none; otherwise a label would be printed with
// nothing after it.
std::string trimmed_text(const Record& r, std::string_view column) { return utils::text::trimmed(text_of(r, column)); }

// Stored times are UTC; printed in the local time of this machine.
std::string fmt_datetime(const std::optional<db::DateTime>& t) {
    // An unset time gives an empty string, which callers replace with a dash or use to skip the
    // row. Fractions of a second are floored away before the conversion to time_t, and the
    // print-out stops at the minute.
    if (!t) return {};
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*t));
    return utils::format_local_time(secs, "%Y-%m-%d %H:%M");
}

// A stored date is a plain calendar day, so it is printed without any time zone conversion;
// shifting it could move it to the neighbouring day.
std::string fmt_date(const std::optional<db::Date>& d) {
    // ok() also turns away dates that are not on the calendar, such as 30 February. They print as
    // if no date were set.
    if (!d || !d->ok()) return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                  static_cast<unsigned>(d->day()));
    return buf;
}

// get_opt_datetime() covers a null value; the has() test before it covers records loaded without
// the column. The next two helpers follow the same pattern.
std::optional<db::DateTime> opt_datetime(const Record& r, std::string_view column) {
    if (!r.has(column)) return std::nullopt;
    return r.get_opt_datetime(column);
}

std::optional<db::Date> opt_date(const Record& r, std::string_view column) {
    if (!r.has(column)) return std::nullopt;
    return r.get_opt_date(column);
}

// Missing and null both become 0, so a caller that must tell "no value" from a real zero has to
// ask the record itself, as receipt_payments() does for the parent document.
std::int64_t int_of(const Record& r, std::string_view column) {
    if (!r.has(column)) return 0;
    return r.get_opt_int(column).value_or(0);
}

bool in_set(const services::document_settings::KindSet& set, const std::string& kind) {
    return set.find(kind) != set.end();
}

// --- Styles --------------------------------------------------------------------------------------------

struct Styles {
    // The transparent comparator lets find() take a string_view without building a std::string for
    // each lookup.
    std::map<std::string, ParagraphStyle, std::less<>> by_name;

    // The name must be one that make_styles() has added: the result of find() is dereferenced
    // without a test for a missing entry. A new style name used in a block therefore needs its
    // add() line first.
    const ParagraphStyle& operator[](std::string_view name) const { return by_name.find(name)->second; }
};

// Builds the named styles for one theme and one page size. Each add() line carries both sizes and
// both leadings, A4 before A5, and the flag picks one of each pair. "Cell", for example, is 8 on a
// leading of 10 on A4 and 7 on 9 on A5.
Styles make_styles(const CommercialPdfTheme& th, bool a5) {
    Styles s;
    const Color dark = hex_color("#222222");
    // The argument order is size A4, size A5, leading A4, leading A5. The last argument is the
    // space under the paragraph, 0 when left out. Adding the same name twice keeps the later
    // style.
    auto add = [&](const char* name, const std::string& font, double size4, double size5, double lead4, double lead5,
                   Color color, Align align, double after = 0) {
        ParagraphStyle st;
        st.name = name;
        st.font = font;
        st.size = a5 ? size5 : size4;
        st.leading = a5 ? lead5 : lead4;
        st.color = color;
        st.align = align;
        st.space_after = after;
        s.by_name[name] = st;
    };
    const std::string& body = th.body_font;
    const std::string& bold = th.bold_font;
    add("BrandName", bold, 13, 11, 16, 14, th.ink, Align::left, 1);
    add("BrandRight", bold, 13, 11, 16, 14, th.ink, Align::right, 1);
    add("SellerInfo", body, 8, 7, 10, 9, th.muted, Align::left);
    add("SellerRight", body, 8, 7, 10, 9, th.muted, Align::right);
    add("DocTypeTitle", bold, 18, 14, 22, 17, th.ink, Align::right, 1);
    add("DocTypeTitleLeft", bold, 18, 14, 22, 17, th.ink, Align::left, 1);
    add("DocTypeTitleCenter", bold, 20, 16, 22, 17, th.ink, Align::center, 1);
    add("DocNumber", bold, 10, 9, 12, 12, th.ink_soft, Align::right);
    add("DocNumberLeft", bold, 10, 9, 12, 12, th.ink_soft, Align::left);
    add("DocNumberCenter", bold, 10, 9, 12, 12, th.ink_soft, Align::center);
    add("MetaRow", body, 8, 7, 10, 9, th.muted, Align::right);
    add("MetaLeft", body, 8, 7, 10, 9, th.muted, Align::left);
    add("MetaCenter", body, 8, 7, 10, 9, th.muted, Align::center);
    add("MetaDue", bold, 9, 8, 11, 11, th.ink, Align::right);
    add("MetaDueLeft", bold, 9, 8, 11, 11, th.ink, Align::left);
    add("BannerTitle", bold, 16, 13, 20, 16, th.ink, Align::left);
    add("SectionLabel", bold, 8, 7, 9, 9, th.ink, Align::left, 2);
    add("TaxEmphasis", bold, 9, 8, 11, 10, th.ink, Align::left);
    add("DocBody", body, 9, 8, 11, 10, dark, Align::left);
    add("DocSmall", body, 8, 7, 10, 9, th.muted, Align::left);
    add("Cell", body, 8, 7, 10, 9, dark, Align::left);
    add("CellRight", body, 8, 7, 10, 9, dark, Align::right);
    add("HeaderCell", bold, 8, 7, 10, 9, th.header_text, Align::left);
    add("HeaderCellRight", bold, 8, 7, 10, 9, th.header_text, Align::right);
    add("TotalsLabel", body, 9, 8, 11, 11, th.muted, Align::right);
    add("TotalsValue", body, 9, 8, 11, 11, dark, Align::right);
    add("TotalsTotalLabel", bold, 11, 10, 11, 11, th.ink, Align::right);
    add("TotalsTotalValue", bold, 11, 10, 11, 11, th.ink, Align::right);
    add("AmountWords", body, 8, 7, 10, 10, hex_color("#333333"), Align::left);
    add("SigLabel", bold, 8, 7, 10, 9, th.ink, Align::left);
    // The last-page footer text, drawn by the second pass.
    add("CanvasFooterText", "Helvetica", 8, 7, 10, 9, th.muted, Align::center);
    return s;
}

// --- The render's context and building blocks ---------------------------------------------------------

struct Geometry {
    double page_w = 0;
    double page_h = 0;
    double margin = 0;
    double content_w = 0;
    double left_col = 0;
    double right_col = 0;
};

// Measures of the page, converted with mm(). A4 leaves 210 - 2 x 14 = 182 mm of content, split
// into columns of 100.1 and 81.9 mm; A5 leaves 148 - 2 x 10 = 128 mm, split into 70.4 and 57.6 mm.
Geometry make_geometry(bool a5) {
    Geometry g;
    g.page_w = a5 ? mm(148) : mm(210);
    g.page_h = a5 ? mm(210) : mm(297);
    g.margin = a5 ? mm(10) : mm(14);
    g.content_w = g.page_w - 2 * g.margin;
    g.left_col = g.content_w * 0.55;
    // Taken as the remainder rather than as 45 %, so the two columns add up to the content width
    // without a rounding gap.
    g.right_col = g.content_w - g.left_col;
    return g;
}

// State shared by the blocks of one document. Most inputs are held by reference, so a Render must
// not outlive the arguments of build_document(). That function fills the struct by position, so
// moving, adding or removing a field here means changing its initialiser too.
struct Render {
    db::Session& session;
    PdfDocument& doc;
    const Record& org;
    const db::models::DocumentWithChildren& document;
    const std::optional<Record>& customer;
    bool a5;
    const CommercialPdfTheme& theme;
    const i18n::Translator& tr;
    Styles styles;
    Geometry geo;
    // Empty at construction and set by build_document() before any block is built; money() and
    // currency_label() depend on it.
    utils::CurrencyInfo currency;
    std::vector<FlowablePtr> story;

    const Record& doc_row() const { return document.document; }
    // Picks the measure for the current page size; both arguments are millimetres and the result
    // is already converted. The logo helpers take plain millimetres instead, so their sizes are
    // chosen without this function.
    double a(double a4_mm, double a5_mm) const { return mm(a5 ? a5_mm : a4_mm); }

    // Formats an amount held in minor units. The symbol is left out because the header names the
    // currency once, and the columns stay narrow.
    std::string money(std::int64_t minor) const {
        utils::FormatMoneyOptions o;
        o.symbol = currency.symbol;
        o.decimal_places = currency.decimal_places;
        o.show_symbol = false;
        return utils::format_money(minor, currency.code, tr.language(), o);
    }

    // The style name goes straight to Styles, so it has to be one of the names listed in
    // make_styles().
    FlowablePtr p(const std::string& text, std::string_view style = "DocBody") const {
        return std::make_shared<Paragraph>(text, styles[style]);
    }

    static FlowablePtr spacer(double h) { return std::make_shared<Spacer>(h); }

    // Pieces one under the other in a one-column table, top-aligned, 1 pt under each.
    static FlowablePtr stack(double width, std::vector<FlowablePtr> pieces) {
        // Null pieces are skipped, so a caller may pass an optional block without testing it
        // first.
        std::vector<std::vector<Cell>> rows;
        for (auto& piece : pieces) {
            if (piece) rows.push_back({Cell(piece)});
        }
        // The table gets at least one row, even when there was nothing to stack.
        if (rows.empty()) rows.push_back({Cell(std::make_shared<Paragraph>("", ParagraphStyle{}))});
        auto t = std::make_shared<Table>(std::move(rows), std::vector<std::optional<double>>{width});
        t->add_style(padding_all({0, 0}, {-1, -1}, 0, 0, 0, 1));
        t->add_style(CellStyleCmd::v_alignment({0, 0}, {-1, -1}, VAlign::top));
        return t;
    }

    // A table without padding, its cells top-aligned.
    static std::shared_ptr<Table> plain_table(std::vector<std::vector<Cell>> rows, std::vector<std::optional<double>> widths,
                                              VAlign valign = VAlign::top) {
        auto t = std::make_shared<Table>(std::move(rows), std::move(widths));
        t->add_style(padding_all({0, 0}, {-1, -1}, 0, 0, 0, 0));
        t->add_style(CellStyleCmd::v_alignment({0, 0}, {-1, -1}, valign));
        return t;
    }

    // Appends a horizontal line across the content width, with space before and after it. Without
    // a colour the theme's ink is used.
    void append_rule(double weight, std::optional<Color> color = std::nullopt, double before = mm(1),
                     double after = mm(2)) {
        // A theme can switch a rule off with a weight of 0. The space around it is still added, so
        // the blocks do not close up.
        if (weight <= 0) {
            story.push_back(spacer(before + after));
            return;
        }
        story.push_back(spacer(before));
        // The line is the lower border of an empty one-cell table. Its row height is fixed at 1,
        // so the empty cell takes no more room than that.
        auto row = plain_table({{Cell()}}, {geo.content_w});
        row->set_row_height(0, 1);
        row->add_style(CellStyleCmd::line(K::line_below, {0, 0}, {-1, -1}, weight, color.value_or(theme.ink)));
        story.push_back(row);
        story.push_back(spacer(after));
    }

    void append_page_rule() { append_rule(theme.page_rule_weight, theme.ink, mm(1), a(2.5, 2)); }

    // The seller's contact lines without the name, which the layouts print in a style of their
    // own. Empty fields are dropped together with their label, so the list may be empty.
    std::vector<std::string> seller_lines() const {
        std::vector<std::string> out;
        const std::string address = text_of(org, "address");
        const std::string phone = text_of(org, "phone");
        const std::string tax_id = text_of(org, "tax_id");
        if (!address.empty()) out.push_back(address);
        if (!phone.empty()) out.push_back(tr.t("documents.contacts") + ": " + phone);
        if (!tax_id.empty()) out.push_back(tr.t("customers.tax_id") + ": " + tax_id);
        return out;
    }

    // The logo as a block at most `max_mm` wide, or nothing.
    FlowablePtr logo(double max_mm, Align align) const {
        // The result is null when there is no logo block to show. Callers test it so that they
        // also leave out the space under the logo.
        auto block = logo_pdf::org_logo_flowable_from_path(doc, text_of(org, "logo_path"), max_mm);
        if (block) block->h_align = align;
        return block;
    }

    // The seller as a letterhead: logo, name, contact lines. Used by the split and banner layouts;
    // the others place the logo themselves and align it their own way.
    std::vector<FlowablePtr> brand_bits() const {
        std::vector<FlowablePtr> out;
        if (FlowablePtr l = logo(a5 ? 32 : 36, Align::left)) {
            out.push_back(l);
            out.push_back(spacer(mm(1.5)));
        }
        out.push_back(p(text_of(org, "name"), "BrandName"));
        for (const auto& line : seller_lines()) out.push_back(p(line, "SellerInfo"));
        return out;
    }

    // The seller as a party to the document, under a "from" label and in body text. It has no
    // logo, since the layouts that use it have already put one above.
    std::vector<FlowablePtr> from_block() const {
        std::vector<FlowablePtr> out = {p(tr.t("documents.from_label"), "SectionLabel"), p(text_of(org, "name"), "DocBody")};
        for (const auto& line : seller_lines()) out.push_back(p(line, "DocSmall"));
        return out;
    }

    std::vector<FlowablePtr> bill_block() const {
        // Over the customer, the kind's own word: a receipt is received from them, a credit note
        // credits them; an invoice bills them.
        const std::string party_key = "documents.party_" + kind();
        // A result equal to the key is taken to mean that the translation is missing, and the
        // general "bill to" label is used instead. A new document kind therefore prints a sensible
        // heading before it has its own text.
        std::string party = tr.t(party_key);
        if (party == party_key) party = tr.t("documents.bill_to");
        std::vector<FlowablePtr> out = {p(party, "SectionLabel")};
        // Without a customer the heading stays and a dash stands under it, so the block keeps its
        // place in the layout.
        if (!customer) {
            out.push_back(p("\xE2\x80\x94", "DocSmall"));
            return out;
        }
        const Record& c = *customer;
        out.push_back(p(text_of(c, "name"), "DocBody"));
        // The tax number is printed in a bolder style than the contact lines, directly under the
        // name.
        if (const std::string tax_id = trimmed_text(c, "tax_id"); !tax_id.empty()) {
            out.push_back(p(tr.t("customers.tax_id") + ": " + tax_id, "TaxEmphasis"));
        }
        if (const std::string address = text_of(c, "address"); !address.empty()) out.push_back(p(address, "DocSmall"));
        if (const std::string phone = trimmed_text(c, "phone"); !phone.empty()) {
            out.push_back(p(tr.t("documents.contacts") + ": " + phone, "DocSmall"));
        }
        if (const std::string email = trimmed_text(c, "email"); !email.empty()) out.push_back(p(email, "DocSmall"));
        return out;
    }

    std::string kind() const { return text_of(doc_row(), "doc_type"); }

    // The time of posting, or the time of creation while the document has not been posted. With
    // neither set the result is empty.
    std::string issue_date() const {
        auto posted = opt_datetime(doc_row(), "posted_at");
        return fmt_datetime(posted ? posted : opt_datetime(doc_row(), "created_at"));
    }

    bool due_kind() const { return in_set(services::document_settings::DUE_DATE_DOC_TYPES, kind()); }

    // Avoids saying the same thing twice: code "MZN" with symbol "mzn" gives "MZN", while code
    // "EUR" with symbol "€" gives "EUR (€)".
    std::string currency_label() const {
        if (utils::text::to_lower_ascii(currency.symbol) == utils::text::to_lower_ascii(currency.code)) {
            return currency.code;
        }
        return currency.code + " (" + currency.symbol + ")";
    }

    // Date, due date and currency as lines one under the other, for the header layouts that put
    // them beside the title. The flag chooses between left-aligned and right-aligned styles.
    std::vector<FlowablePtr> meta_lines(bool left) const {
        std::vector<FlowablePtr> out;
        const std::string row_style = left ? "MetaLeft" : "MetaRow";
        if (const std::string date = issue_date(); !date.empty()) {
            out.push_back(p(tr.t("documents.date") + ": " + date, row_style));
        }
        const std::string due = fmt_date(opt_date(doc_row(), "due_date"));
        // Kinds that carry a due date show the row even when it is not filled in, with a dash.
        // Other kinds show it only when a date is stored.
        if (due_kind()) {
            out.push_back(p(tr.t("documents.due_date") + ": " + (due.empty() ? "\xE2\x80\x94" : due),
                            left ? "MetaDueLeft" : "MetaDue"));
        } else if (!due.empty()) {
            out.push_back(p(tr.t("documents.due_date") + ": " + due, row_style));
        }
        out.push_back(p(tr.t("documents.currency") + ": " + currency_label(), row_style));
        return out;
    }

    // The same facts as meta_lines(), but in one boxed row across the page. An unknown issue date
    // prints a dash here instead of dropping the cell.
    FlowablePtr meta_strip() const {
        std::vector<Cell> cells;
        const std::string date = issue_date();
        cells.emplace_back(p(tr.t("documents.date") + ": " + (date.empty() ? "\xE2\x80\x94" : date), "MetaCenter"));
        const std::string due = fmt_date(opt_date(doc_row(), "due_date"));
        if (due_kind() || !due.empty()) {
            cells.emplace_back(p(tr.t("documents.due_date") + ": " + (due.empty() ? "\xE2\x80\x94" : due), "MetaCenter"));
        }
        cells.emplace_back(p(tr.t("documents.currency") + ": " + currency_label(), "MetaCenter"));
        // The width is shared equally among the cells present. On A4 that is 91 mm each for two
        // cells and about 60.7 mm each for three.
        const double each = geo.content_w / static_cast<double>(cells.size());
        std::vector<std::optional<double>> widths(cells.size(), each);
        auto t = std::make_shared<Table>(std::vector<std::vector<Cell>>{cells}, widths);
        t->add_style(CellStyleCmd::v_alignment({0, 0}, {-1, -1}, VAlign::middle));
        t->add_style(padding_all({0, 0}, {-1, -1}, 0, 0, 3, 3));
        t->add_style(CellStyleCmd::line(K::box, {0, 0}, {-1, -1}, 0.4, theme.rule));
        return t;
    }

    // Two halves: `left` in the first; the bill-to block in the second, indented 6 mm from a
    // divider line along the half's left edge.
    void append_two_halves(std::vector<FlowablePtr> left, double space_after) {
        // On A4 each half is 91 mm. The bill-to stack is made 85 mm wide because the 6 mm left
        // padding set below takes the rest; if one number changes, the other must change with it,
        // or the text runs past the cell.
        const double half = geo.content_w / 2;
        auto t = plain_table({{Cell(stack(half, std::move(left))), Cell(stack(half - mm(6), bill_block()))}},
                             {half, half});
        t->add_style(CellStyleCmd::padding(K::left_padding, {1, 0}, {1, 0}, mm(6)));
        t->add_style(CellStyleCmd::line(K::line_before, {1, 0}, {1, 0}, 0.5, theme.rule));
        story.push_back(t);
        if (space_after > 0) story.push_back(spacer(space_after));
    }

    void append_parties_two_col() { append_two_halves(from_block(), a(5, 3.5)); }

    // The bill-to block alone, indented by the same 6 mm as in append_two_halves() but without the
    // divider line.
    void append_bill_only() {
        auto t = plain_table({{Cell(stack(geo.content_w - mm(6), bill_block()))}}, {geo.content_w});
        t->add_style(CellStyleCmd::padding(K::left_padding, {0, 0}, {0, 0}, mm(6)));
        story.push_back(t);
        story.push_back(spacer(a(5, 3.5)));
    }

    // --- Header layouts ---

    void header(const std::string& title, const std::string& number) {
        // Each branch appends the title, number, seller, customer and dates in its own
        // arrangement. A layout name that matches none of the constants falls through to the split
        // layout, so a theme with an unknown layout still prints in full.
        const std::string layout = theme.layout;
        if (layout == commercial_pdf_themes::LAYOUT_CLASSIC) {
            // Classic: everything centred, then the page rule, the two parties side by side and
            // the boxed row of dates.
            if (FlowablePtr l = logo(a5 ? 28 : 32, Align::center)) {
                story.push_back(l);
                story.push_back(spacer(mm(2)));
            }
            story.push_back(p(title, "DocTypeTitleCenter"));
            story.push_back(p(number, "DocNumberCenter"));
            story.push_back(spacer(mm(2)));
            append_page_rule();
            append_parties_two_col();
            story.push_back(meta_strip());
            story.push_back(spacer(a(3, 2.5)));
        } else if (layout == commercial_pdf_themes::LAYOUT_STACKED) {
            // Stacked: title and dates on the left, seller right-aligned on the right, and the
            // customer below the rule in the left column.
            std::vector<FlowablePtr> left = {p(title, "DocTypeTitleLeft"), p(number, "DocNumberLeft"), spacer(mm(2))};
            for (auto& m : meta_lines(true)) left.push_back(m);
            std::vector<FlowablePtr> company;
            if (FlowablePtr l = logo(a5 ? 28 : 32, Align::right)) {
                company.push_back(l);
                company.push_back(spacer(mm(1.5)));
            }
            company.push_back(p(text_of(org, "name"), "BrandRight"));
            for (const auto& line : seller_lines()) company.push_back(p(line, "SellerRight"));
            auto right = stack(geo.right_col, std::move(company));
            // The cast holds because stack() returns a Table in every case. If it ever returned
            // another kind of flowable, this line would be undefined behaviour.
            static_cast<Table&>(*right).add_style(CellStyleCmd::alignment({0, 0}, {-1, -1}, Align::right));
            story.push_back(plain_table({{Cell(stack(geo.left_col, std::move(left))), Cell(right)}},
                                        {geo.left_col, geo.right_col}));
            append_rule(0.4, theme.ink, mm(3), a(3, 2.5));
            story.push_back(plain_table({{Cell(stack(geo.left_col, bill_block())), Cell()}}, {geo.left_col, geo.right_col}));
            story.push_back(spacer(a(5, 3.5)));
        } else if (layout == commercial_pdf_themes::LAYOUT_PARTIES) {
            // Parties: title and number share one line, 65 to 35, aligned at the bottom so that
            // the large title and the small number stand on a common edge.
            const double w1 = geo.content_w * 0.65;
            story.push_back(plain_table({{Cell(p(title, "DocTypeTitleLeft")), Cell(p(number, "DocNumber"))}},
                                        {w1, geo.content_w - w1}, VAlign::bottom));
            append_rule(0.5, theme.ink, mm(2), mm(2.5));
            std::vector<FlowablePtr> company;
            if (FlowablePtr l = logo(a5 ? 24 : 28, Align::left)) {
                company.push_back(l);
                company.push_back(spacer(mm(1)));
            }
            company.push_back(p(text_of(org, "name"), "BrandName"));
            story.push_back(stack(geo.content_w, std::move(company)));
            story.push_back(spacer(mm(2)));
            append_parties_two_col();
            story.push_back(meta_strip());
            story.push_back(spacer(a(3, 2.5)));
        } else if (layout == commercial_pdf_themes::LAYOUT_BANNER) {
            // Banner: a band with the title on the left and the dates on the right, then
            // letterhead and customer in two halves between rules.
            auto band = plain_table({{Cell(stack(geo.left_col, {p(title, "BannerTitle"), p(number, "DocNumberLeft")})),
                                      Cell(stack(geo.right_col, meta_lines(false)))}},
                                    {geo.left_col, geo.right_col});
            band->add_style(CellStyleCmd::padding(K::top_padding, {0, 0}, {-1, -1}, 2));
            band->add_style(CellStyleCmd::padding(K::bottom_padding, {0, 0}, {-1, -1}, 2));
            story.push_back(band);
            append_rule(0.8, theme.ink, mm(2), mm(3));
            // No space is asked for after the halves, as the rule that follows brings its own.
            append_two_halves(brand_bits(), 0);
            append_rule(0.6, theme.ink, mm(3), a(3, 2.5));
        } else {  // split
            // Split: letterhead on the left, title and dates on the right, with the customer alone
            // under the page rule.
            std::vector<FlowablePtr> right = {p(title, "DocTypeTitle"), p(number, "DocNumber"), spacer(mm(2))};
            for (auto& m : meta_lines(false)) right.push_back(m);
            story.push_back(plain_table({{Cell(stack(geo.left_col, brand_bits())), Cell(stack(geo.right_col, std::move(right)))}},
                                        {geo.left_col, geo.right_col}));
            append_page_rule();
            append_bill_only();
        }
    }

    // --- Body ---

    void transport_block() {
        const Record& d = doc_row();
        // Other kinds print no transport box, even when their record has these columns filled.
        if (!in_set(services::document_settings::TRANSPORT_DOC_TYPES, kind())) return;
        std::vector<std::string> pairs;
        // Pairs a label with its value and drops the pair when the value is empty. With no pairs
        // left the whole box is skipped, title included.
        auto add = [&](const char* key, const std::string& value) {
            if (!value.empty()) pairs.push_back(tr.t(key) + ": " + value);
        };
        add("documents.transport_load_date", fmt_datetime(opt_datetime(d, "transport_load_at")));
        add("documents.transport_load_location", text_of(d, "transport_load_location"));
        add("documents.transport_carrier", text_of(d, "transport_carrier"));
        add("documents.transport_unload_date", fmt_datetime(opt_datetime(d, "transport_unload_at")));
        add("documents.transport_unload_location", text_of(d, "transport_unload_location"));
        if (pairs.empty()) return;
        std::string joined;
        // Puts the middle dot between pairs but not before the first, since the string is still
        // empty at that point.
        for (const auto& pair : pairs) joined += (joined.empty() ? "" : " \xC2\xB7 ") + pair;
        auto t = std::make_shared<Table>(
            std::vector<std::vector<Cell>>{{Cell(p(tr.t("documents.transport_title"), "DocSmall"))},
                                           {Cell(p(joined, "DocBody"))}},
            std::vector<std::optional<double>>{geo.content_w});
        t->add_style(CellStyleCmd::v_alignment({0, 0}, {-1, -1}, VAlign::top));
        t->add_style(padding_all({0, 0}, {-1, -1}, 4, 4, 3, 3));
        t->add_style(CellStyleCmd::line(K::box, {0, 0}, {-1, -1}, 0.4, theme.rule));
        story.push_back(t);
        story.push_back(spacer(a(3, 2.5)));
    }

    // The table of goods and services. The price, discount, tax and total columns print figures
    // stored on the line; nothing is recalculated here.
    void line_table() {
        std::vector<std::vector<Cell>> rows = {{Cell(p(tr.t("documents.col_description"), "HeaderCell")),
                                                Cell(p(tr.t("documents.col_qty"), "HeaderCellRight")),
                                                Cell(p(tr.t("documents.col_unit"), "HeaderCellRight")),
                                                Cell(p(tr.t("documents.col_line_disc"), "HeaderCellRight")),
                                                Cell(p(tr.t("documents.col_tax"), "HeaderCellRight")),
                                                Cell(p(tr.t("documents.col_total"), "HeaderCellRight"))}};
        for (const Record& line : document.lines) {
            // The line discount beside the price, so that quantity x price less it is the line on
            // paper; a percentage discount says its rate too.
            const std::int64_t disc = int_of(line, "discount_minor");
            std::string disc_text;
            // A line without a discount leaves the cell blank instead of showing a zero.
            if (disc != 0) {
                disc_text = money(disc);
                if (text_of(line, "discount_mode") == "percent") {
                    const auto pct = line.get_opt_decimal("discount_percent");
                    // A missing or zero rate leaves just the amount, even in percent mode.
                    if (pct && *pct > utils::Decimal(0)) {
                        std::string rate = pct->normalized().to_string();
                        // to_string() writes a point, which is replaced with the currency's
                        // decimal separator to match the quantities. With a comma, a rate of 7.5
                        // gives "7,5%", then a middle dot and the amount.
                        std::replace(rate.begin(), rate.end(), '.', currency.decimal_sep.empty() ? '.' : currency.decimal_sep[0]);
                        disc_text = rate + "% \xC2\xB7 " + disc_text;
                    }
                }
            }
            rows.push_back({Cell(p(text_of(line, "description"), "Cell")),
                            Cell(p(services::qty::format_qty(text_of(line, "sold_by"), int_of(line, "qty"),
                                                             currency.decimal_sep),
                                   "CellRight")),
                            Cell(p(money(int_of(line, "unit_price_minor")), "CellRight")),
                            Cell(p(disc_text, "CellRight")),
                            Cell(p(money(int_of(line, "tax_minor")), "CellRight")),
                            Cell(p(money(int_of(line, "line_total_minor")), "CellRight"))});
        }
        // A document without lines still shows the table, with one row of dashes. Their number
        // must match the number of header cells.
        if (document.lines.empty()) {
            std::vector<Cell> dashes;
            for (int i = 0; i < 6; ++i) dashes.emplace_back(p("\xE2\x80\x94", "Cell"));
            rows.push_back(std::move(dashes));
        }
        // Wide enough for a weight ("12,345 kg") and a rate with its amount on one line.
        const std::vector<double> rest =
            a5 ? std::vector<double>{42, 44, 54, 36, 46} : std::vector<double>{50, 58, 74, 48, 62};
        // The description column gets what the five fixed columns leave. On A4 they take 292
        // points of about 516, leaving some 224; on A5 they take 222 of about 363, leaving some
        // 141. Widening a fixed column narrows the description.
        double taken = 0;
        for (double w : rest) taken += w;
        std::vector<std::optional<double>> widths = {geo.content_w - taken};
        for (double w : rest) widths.emplace_back(w);
        // Counted before the rows are moved into the table; afterwards the vector can no longer be
        // relied on for its size.
        const int count = static_cast<int>(rows.size());
        auto t = std::make_shared<Table>(std::move(rows), widths, 1);
        t->add_style(commercial_pdf_themes::line_table_style_cmds(theme, count, a5));
        story.push_back(t);
        story.push_back(spacer(a(4, 3)));
    }

    // A receipt names how it was paid and what its invoice still owes after it.
    void receipt_payments() {
        if (kind() != services::document_settings::DOC_TYPE_RECEIPT) return;
        namespace cd = services::commercial_documents;
        const std::int64_t org_id = int_of(doc_row(), "organization_id");
        std::vector<std::vector<Cell>> rows = {{Cell(p(tr.t("documents.col_payment_method"), "HeaderCell")),
                                                Cell(p(tr.t("documents.col_amount"), "HeaderCellRight"))}};
        for (const Record& pay : document.payments) {
            std::string label = services::payments::label_for_code(session, org_id, text_of(pay, "method_code"));
            rows.push_back({Cell(p(label, "Cell")), Cell(p(money(int_of(pay, "amount_minor")), "CellRight"))});
        }
        // One row means that just the header is there, so a receipt without payments prints no
        // table.
        if (rows.size() > 1) {
            const double w = a5 ? 200 : 260;
            const int count = static_cast<int>(rows.size());
            auto t = std::make_shared<Table>(std::move(rows), std::vector<std::optional<double>>{w * 0.62, w * 0.38}, 1);
            t->add_style(commercial_pdf_themes::line_table_style_cmds(theme, count, a5));
            t->h_align = Align::left;
            story.push_back(t);
            story.push_back(spacer(a(3, 2.5)));
        }
        // The balance is printed for a posted receipt whose parent is an invoice that can be
        // loaded. In any other case the block ends after the payments.
        const auto parent_id = doc_row().get_opt_int("parent_document_id");
        if (!parent_id || text_of(doc_row(), "status") != "posted") return;
        const auto invoice = cd::get_document(session, org_id, *parent_id);
        if (!invoice || invoice->doc_type != "invoice") return;
        // What was owed right after this receipt: today's due plus what later receipts paid.
        std::int64_t due = cd::amount_due(session, *invoice);
        // Receipts are ordered by posting time, and by id when the times are equal. Example: an
        // invoice of 100 has receipts of 40 and then 25, so 35 is due today. Printing the first
        // adds the later 25 back and shows 60; printing the second adds nothing and shows 35. A
        // reprint thus keeps the balance of its own moment.
        const auto mine = std::pair(opt_datetime(doc_row(), "posted_at"), doc_row().id());
        for (const cd::Document& r : cd::list_child_documents(session, invoice->id, cd::KindSet{"receipt"}, true))
            if (std::pair(r.posted_at, r.id) > mine) due += cd::amount_paid(session, r);
        // An invoice without a number is named by its id, as in "#17".
        const std::string label = invoice->number.empty() ? "#" + std::to_string(invoice->id) : invoice->number;
        // A negative balance is shown as 0.
        story.push_back(p(tr.t("documents.receipt_balance_after", {{"number", label}, {"amount", money(std::max<std::int64_t>(0, due))}}),
                          "DocBody"));
        story.push_back(spacer(a(3, 2.5)));
    }

    // The sums under the line table, set against the right margin. Which rows appear, and in what
    // order, is decided by totals_lines(); this method adds labels and styles.
    void totals() {
        const Record& d = doc_row();
        std::vector<std::vector<Cell>> rows;
        // The rows every print-out shows: a sum that reaches the total.
        using services::sales::TotalsRow;
        // A null setting counts as "tax not included in prices". The null test comes first so that
        // get_bool() is not asked for a null value.
        const bool inclusive = !org.is_null("tax_inclusive") && org.get_bool("tax_inclusive");
        const services::sales::StoredTotals figures{int_of(d, "subtotal_minor"), int_of(d, "discount_minor"),
                                                    int_of(d, "tax_minor"), int_of(d, "total_minor")};
        int total_row = 0;
        for (const auto& r : services::sales::totals_lines(figures, inclusive)) {
            const bool total = r.row == TotalsRow::total;
            // The size before the push is the index the total's row is about to get. It is needed
            // below because the number of rows above the total can vary.
            if (total) total_row = static_cast<int>(rows.size());
            const char* key = r.row == TotalsRow::subtotal   ? "documents.subtotal"
                              : r.row == TotalsRow::discount ? "documents.discount"
                              : r.row == TotalsRow::tax      ? "documents.tax"
                              : total                        ? "documents.total"
                                                             : "common.tax_included";
            // The minus sign comes from the row's flag and is put in front of the formatted
            // amount.
            rows.push_back({Cell(p(tr.t(key), total ? "TotalsTotalLabel" : "TotalsLabel")),
                            Cell(p((r.minus ? "-" : "") + money(r.amount_minor), total ? "TotalsTotalValue" : "TotalsValue"))});
        }
        // Split 40 to 60 between label and amount: 60 and 90 points on A4, 44 and 66 on A5.
        const double w = a5 ? 110 : 150;
        auto t = std::make_shared<Table>(std::move(rows), std::vector<std::optional<double>>{w * 0.4, w * 0.6});
        t->add_style(CellStyleCmd::v_alignment({0, 0}, {-1, -1}, VAlign::middle));
        t->add_style(padding_all({0, 0}, {-1, -1}, 4, 4, 3, 3));
        t->add_style(CellStyleCmd::line(K::line_above, {0, total_row}, {-1, total_row}, theme.total_rule_weight, theme.ink));
        // Given after the padding for the whole table, so that the total's row has 5 points above
        // its text instead of 3 and stands clear of the rule.
        t->add_style(CellStyleCmd::padding(K::top_padding, {0, total_row}, {-1, total_row}, 5));
        t->h_align = Align::right;
        story.push_back(t);
    }

    void amount_in_words() {
        const std::string words = utils::amount_in_words(int_of(doc_row(), "total_minor"), currency.code, tr.language(),
                                                         currency.decimal_places);
        // When no wording comes back, the space is left out along with the line.
        if (words.empty()) return;
        story.push_back(spacer(mm(2)));
        story.push_back(p(tr.t("documents.amount_in_words") + ": " + words, "AmountWords"));
    }

    // Tax grouped by rate, for the kinds that must show it. The grouping is done by
    // tax_breakdown(); an empty result leaves out the heading too.
    void tax_summary() {
        if (!in_set(services::document_settings::TAX_SUMMARY_DOC_TYPES, kind())) return;
        // Read through the caller's unit of work (the organisation's tax names).
        namespace cd = services::commercial_documents;
        // tax_breakdown() wants a service-level Document, so one is rebuilt from the rows already
        // in hand. The record holds the document's own columns, and the lines have to be added
        // separately or there would be nothing to break down.
        cd::Document stored = cd::Document::from_record(doc_row());
        for (const Record& line : document.lines) stored.lines.push_back(cd::DocumentLine::from_record(line));
        const std::vector<cd::TaxBreakdownRow> rows_in = cd::tax_breakdown(session, stored, tr);
        if (rows_in.empty()) return;
        story.push_back(spacer(a(4, 3)));
        story.push_back(p(tr.t("documents.tax_summary"), "DocSmall"));
        story.push_back(spacer(mm(1.5)));
        std::vector<std::vector<Cell>> rows = {{Cell(p(tr.t("documents.tax_rate"), "HeaderCell")),
                                                Cell(p(tr.t("documents.tax_base"), "HeaderCellRight")),
                                                Cell(p(tr.t("documents.tax_amount"), "HeaderCellRight")),
                                                Cell(p(tr.t("documents.total"), "HeaderCellRight"))}};
        for (const auto& r : rows_in) {
            rows.push_back({Cell(p(r.label, "Cell")), Cell(p(money(r.base_minor), "CellRight")),
                            Cell(p(money(r.tax_minor), "CellRight")), Cell(p(money(r.total_minor), "CellRight"))});
        }
        const std::vector<double> rest = a5 ? std::vector<double>{48, 42, 48} : std::vector<double>{70, 60, 70};
        // The label column takes the rest of the width: about 316 points on A4, after 200 for the
        // amounts, and about 225 on A5, after 138.
        std::vector<std::optional<double>> widths = {geo.content_w - (rest[0] + rest[1] + rest[2])};
        for (double w : rest) widths.emplace_back(w);
        const int count = static_cast<int>(rows.size());
        auto t = std::make_shared<Table>(std::move(rows), widths, 0);
        t->add_style(commercial_pdf_themes::line_table_style_cmds(theme, count, a5));
        story.push_back(t);
    }

    // A label, the signature image or an empty space, and a line to sign on. The block stands at
    // the right margin while its contents are left-aligned inside it.
    void signature() {
        const double w = a(70, 55);
        std::vector<FlowablePtr> parts = {p(tr.t("documents.signature"), "SigLabel"), spacer(mm(2))};
        // There are three outcomes: the stored image is printed, an image that gives no block
        // leaves 12 mm, and no stored image leaves 14 mm on A4 or 12 mm on A5. The line thus keeps
        // room above it for a signature.
        if (const auto path = services::organization_logo::resolve_signature_path(&org)) {
            if (auto image = logo_pdf::logo_flowable(doc, *path, a5 ? 40 : 50)) {
                image->h_align = Align::left;
                parts.push_back(image);
                parts.push_back(spacer(mm(1.5)));
            } else {
                parts.push_back(spacer(mm(12)));
            }
        } else {
            parts.push_back(spacer(a(14, 12)));
        }
        auto line = plain_table({{Cell()}}, {w});
        line->set_row_height(0, 1);
        line->add_style(CellStyleCmd::line(K::line_below, {0, 0}, {-1, -1}, 0.6, theme.ink));
        parts.push_back(line);
        story.push_back(spacer(a(6, 4)));
        auto block = stack(w, std::move(parts));
        block->h_align = Align::right;
        story.push_back(block);
    }

    // The free-text note closes the story, separated by a rule. A note of blanks prints neither
    // rule nor label.
    void note() {
        const std::string text = trimmed_text(doc_row(), "note");
        if (text.empty()) return;
        append_rule(theme.page_rule_weight, theme.rule, a(5, 4), mm(2.5));
        story.push_back(p(tr.t("documents.note") + ": " + text, "DocSmall"));
    }
};

// The footer banner's file when one is stored and present.
std::optional<fs::path> footer_banner(const Record& org) {
    return services::organization_logo::resolve_footer_banner_path(&org);
}

// Drawn on the page directly, outside the story. The page number goes on each page; footer text,
// banner and the line above them go on the last one.
void draw_page_furniture(Canvas& canvas, int page, int pages, const Geometry& geo, const Styles& styles,
                         const std::optional<fs::path>& banner, const std::string& footer_text,
                         const CommercialPdfTheme& theme) {
    canvas.text(geo.page_w - geo.margin, mm(5), "Helvetica", 7, theme.muted, std::to_string(page), Align::right);
    if (page != pages) return;
    // The footer is built from the bottom up: y starts above the page number at 5 mm and rises
    // past each piece drawn. The text therefore ends up lowest, with the banner over it and the
    // line on top.
    double y = mm(9);
    bool drawn = false;
    if (!footer_text.empty()) {
        Paragraph text(footer_text, styles["CanvasFooterText"], true);
        const Size size = text.wrap(canvas.doc(), geo.content_w);
        // draw() is given the top edge of the paragraph, hence the height added to y.
        text.draw(canvas, geo.margin, y + size.height);
        y += size.height + mm(2);
        drawn = true;
    }
    if (banner) {
        try {
            HPDF_Image image = canvas.doc().load_image(*banner);
            const double px_w = HPDF_Image_GetWidth(image);
            const double px_h = HPDF_Image_GetHeight(image);
            if (px_w > 0 && px_h > 0) {
                // The smallest of the three limits wins, and the 1.0 keeps a small image from
                // being enlarged. An image 1200 pixels wide on A4, with about 516 points
                // available, is scaled to 0.43 or less.
                const double scale = std::min({1.0, geo.content_w / px_w, mm(FOOTER_BANNER_MAX_H_MM) / px_h});
                const double w = px_w * scale;
                const double h = px_h * scale;
                canvas.image(image, geo.margin + (geo.content_w - w) / 2, y, w, h);
                y += h + mm(1.5);
                drawn = true;
            }
        } catch (const PdfError&) {
            // A banner that cannot be read is left out.
        }
    }
    if (drawn) {
        // Closes the footer off from the body, and is drawn just when something was put under it.
        // A theme weight below 0.4 is raised to 0.4, so the line shows even where the theme sets
        // none.
        canvas.line(geo.margin, y, geo.page_w - geo.margin, y, std::max(theme.footer_rule_weight, 0.4), theme.ink);
    }
}

// Fills the given PDF with one document and leaves saving to the caller. The session is used for
// reading payment labels, the parent invoice and tax names.
void build_document(PdfDocument& pdf, db::Session& session, const Record& org,
                    const db::models::DocumentWithChildren& document, const std::optional<Record>& customer, bool a5,
                    const CommercialPdfTheme& theme, const i18n::Translator& tr) {
    // Positional initialisation in the order of Render's fields; the last two, currency and story,
    // start empty.
    Render r{session, pdf, org, document, customer, a5, theme, tr, make_styles(theme, a5), make_geometry(a5), {}, {}};
    const Record& d = document.document;

    // Title, number, currency.
    const std::string kind = text_of(d, "doc_type");
    const std::string title_key = "documents.pdf_title_" + kind;
    std::string title = tr.t(title_key);
    // A kind without a translated title is printed by its stored name: "credit_note" becomes
    // "CREDIT NOTE".
    if (title == title_key) {
        title = kind;
        std::replace(title.begin(), title.end(), '_', ' ');
        title = utils::text::trimmed_upper(title);
    }
    std::string number = text_of(d, "number");
    // A document without a number is shown as a draft, in the header and in the PDF's title alike.
    if (number.empty()) number = tr.t("documents.draft_label");
    pdf.set_title(number);
    std::string code = utils::text::trimmed_upper(text_of(d, "currency_code"));
    if (code.empty()) code = "MZN";
    // Must come before header(): the blocks below format their amounts as they are built, so a
    // later change would not reach them.
    r.currency = utils::get_currency_info(code, std::nullopt, std::nullopt, tr.language());

    // The order of these calls is the order on paper. Blocks that do not apply to the kind return
    // without adding anything.
    r.header(title, number);
    r.transport_block();
    r.line_table();
    r.receipt_payments();
    r.totals();
    r.amount_in_words();
    r.tax_summary();
    r.signature();
    r.note();

    // The footer's room is measured: its text wrapped as it will be drawn, so a long footer
    // never runs into the body.
    const std::string footer_text = utils::text::trimmed(text_of(org, "receipt_footer"));
    const std::optional<fs::path> banner = footer_banner(org);
    // Room for the page number, then for the banner at its greatest height, even if the image
    // turns out smaller, then for the wrapped text.
    double reserve = mm(PAGE_NUM_BAND_MM);
    if (banner) reserve += mm(FOOTER_BANNER_MAX_H_MM + 2);
    if (!footer_text.empty()) {
        // Text, style, width and the last flag must match those in draw_page_furniture(), or the
        // measured height would differ from the drawn one.
        Paragraph measured(footer_text, r.styles["CanvasFooterText"], true);
        reserve += measured.wrap(pdf, r.geo.content_w).height + mm(2);
    }
    PageFrame frame;
    frame.width = r.geo.page_w;
    frame.height = r.geo.page_h;
    frame.left = frame.right = frame.top = r.geo.margin;
    // One frame serves all pages, so the footer's room is kept free on each of them, though the
    // footer is drawn on the last alone. The bottom margin is not allowed to fall below the normal
    // one.
    frame.bottom = std::max(r.geo.margin, reserve + mm(2));
    const Geometry geo = r.geo;
    const Styles& styles = r.styles;
    // The callback refers to locals of this function, so it may be called only while build_pages()
    // runs.
    build_pages(pdf, frame, r.story, [&](Canvas& canvas, int page, int pages) {
        draw_page_furniture(canvas, page, pages, geo, styles, banner, footer_text, theme);
    });
}

}  // namespace

// The file's place under "documents" in the data folder. A number "INV/2026/7" gives
// "INV-2026-7.pdf", and an unnumbered document with id 12 gives "draft-12.pdf".
fs::path document_pdf_path(const Record& document) {
    std::string name = text_of(document, "number");
    if (name.empty()) name = "draft-" + std::to_string(int_of(document, "id"));
    // Both kinds of slash are replaced so that the number stays one file name instead of turning
    // into folders.
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), '\\', '-');
    // Creates the data folder but not "documents" inside it; save_commercial_document_pdf() does
    // that before writing.
    fs::create_directories(config::data_dir());
    return utils::safe_child_path(config::data_dir() / "documents", name + ".pdf");
}

// The organisation's own choice comes first; an empty value or "ui" follows the language of the
// program. The result is "pt" or "en" and nothing else.
std::string resolve_pdf_language(const Record& organization) {
    std::string lang = utils::text::trimmed_lower(text_of(organization, "pdf_language"));
    if (lang.empty() || lang == "ui") lang = utils::text::trimmed_lower(i18n::get_language());
    std::replace(lang.begin(), lang.end(), '-', '_');
    // Cuts off the region: "pt-BR" has become "pt_br" and now gives "pt". Without an underscore
    // find() returns npos and the whole string is kept. Any other language, such as "fr", ends as
    // English.
    lang = lang.substr(0, lang.find('_'));
    return lang == "pt" ? "pt" : "en";
}

// The same document as the file version below, returned in memory without a path.
std::string render_commercial_document_pdf_bytes(db::Session& session, const Record& organization,
                                                 const db::models::DocumentWithChildren& document,
                                                 const std::optional<Record>& customer, bool a5,
                                                 const CommercialPdfTheme& theme, const i18n::Translator& tr) {
    PdfDocument pdf;
    build_document(pdf, session, organization, document, customer, a5, theme, tr);
    return pdf.to_bytes();
}

// Writes to the path given and returns it unchanged. The folder is not created here, so it has to
// exist before the call.
fs::path render_commercial_document_pdf(db::Session& session, const Record& organization,
                                        const db::models::DocumentWithChildren& document,
                                        const std::optional<Record>& customer, bool a5, const fs::path& path,
                                        const CommercialPdfTheme& theme, const i18n::Translator& tr) {
    PdfDocument pdf;
    build_document(pdf, session, organization, document, customer, a5, theme, tr);
    pdf.save(path);
    return path;
}

// The entry point that settles page size, path, theme and language from the records before
// rendering.
fs::path save_commercial_document_pdf(db::Session& session, const Record& organization,
                                      const db::models::DocumentWithChildren& document,
                                      const std::optional<Record>& customer, std::optional<std::string_view> page_format) {
    // A page format passed in replaces the stored one, even when it is blank; a blank one then
    // means A4, not the document's own setting.
    std::string format = page_format ? std::string(*page_format) : text_of(document.document, "page_format");
    format = utils::text::trimmed_lower(format);
    if (format.empty()) format = "a4";
    // Anything but "a5" is printed on A4, unknown names included.
    const bool a5 = format == "a5";
    const fs::path path = document_pdf_path(document.document);
    fs::create_directories(path.parent_path());
    const CommercialPdfTheme& theme = commercial_pdf_themes::get_theme(text_of(organization, "pdf_theme"));
    const i18n::Translator tr(resolve_pdf_language(organization));
    return render_commercial_document_pdf(session, organization, document, customer, a5, path, theme, tr);
}

// Forwards to the general function. The kind still comes from the document's "doc_type", so a
// record of another kind prints as that kind and not as an invoice.
fs::path save_invoice_pdf(db::Session& session, const Record& organization,
                          const db::models::DocumentWithChildren& document, const std::optional<Record>& customer,
                          std::optional<std::string_view> page_format) {
    return save_commercial_document_pdf(session, organization, document, customer, page_format);
}

}  // namespace tavrin::reports::commercial_pdf
