/*
 * Turns the figures of a cash shift, or of a range of shifts, into fixed-width text and sends that
 * text to a PDF file, a receipt printer or both. The two text builders fill a Lines object row by
 * row in print order, and its finish() joins the rows into one string. The PDF path builds the
 * same text at a fixed paper width, splits it again at the line feeds and draws each row in
 * Courier under a title. Amounts stay in integer minor units until Lines formats them. In a
 * combined request the PDF is made first, because its path is handed to the printing call.
 */
#include "tavrin/reports/shift_report.hpp"

#include "tavrin/config.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/flow_layout.hpp"
#include "tavrin/reports/logo_pdf.hpp"
#include "tavrin/reports/pdf.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/utils/codepages.hpp"
#include "tavrin/utils/file_names.hpp"
#include "tavrin/utils/local_time.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

namespace tavrin::reports::shift_report {

namespace fs = std::filesystem;
namespace cp = utils::codepages;
namespace shifts = services::shifts;
using i18n::t;

namespace {

constexpr const char* EM_DASH = "\xE2\x80\x94";
constexpr int PDF_BODY_PAPER_MM = 80;  // the PDF body is always the 42-character layout

// Day/month/year hours:minutes in local time; "-" for none.
std::string when(const std::optional<db::DateTime>& time) {
    if (!time) return "-";
    const auto secs = std::chrono::floor<std::chrono::seconds>(*time);
    return utils::format_local_time(std::chrono::system_clock::to_time_t(secs), "%d/%m/%Y %H:%M");
}

// A missing organization, a null column and a blank value all come back as an empty string, so
// callers need to test for that alone.
std::string org_text(const db::Record* org, std::string_view column) {
    if (!org) return {};
    auto v = org->get_opt_text(column);
    return v ? utils::text::trimmed(*v) : std::string();
}

// The lines of one print-out at one width.
class Lines {
public:
    Lines(int width, std::string currency, std::string locale, const std::optional<std::string>& symbol, int places)
        : width_(static_cast<std::size_t>(width)), currency_(std::move(currency)), locale_(std::move(locale)) {
        money_.symbol = symbol;
        money_.decimal_places = places;
    }

    // A negative amount reads as a deduction does ("-" before the symbol), so a print-out has one
    // negative form.
    std::string money(std::int64_t minor) const {
        // The smallest 64-bit value has no positive counterpart and negating it would overflow, so
        // it goes to format_money with its sign.
        if (minor < 0 && minor != std::numeric_limits<std::int64_t>::min()) return minus(-minor);
        return utils::format_money(minor, currency_, locale_, money_);
    }
    // "-" before the formatted amount, so before the symbol.
    std::string minus(std::int64_t minor) const {
        // Meant for amounts stored as positive figures that count as deductions, such as refunds.
        // The sign is added whatever the amount, so a zero also prints with "-".
        std::string out = "-";
        return out.append(utils::format_money(minor, currency_, locale_, money_));
    }

    // Cuts the text at the paper width and does not wrap it, so the tail of a long address or note
    // is not printed.
    void line(std::string_view text) { lines_.push_back(cp::utf8_cut(text, width_)); }
    void empty() { lines_.emplace_back(); }
    void heavy() { lines_.push_back(std::string(width_, '=')); }
    void light() { lines_.push_back(std::string(width_, '-')); }
    void centred(std::string_view text) {
        const std::size_t len = cp::utf8_length(text);
        if (len >= width_) return line(text);
        // An odd remainder goes to the right: at width 42 a 9-character title gets 16 blanks
        // before it and 17 after, which fills the row exactly.
        const std::size_t left = (width_ - len) / 2;
        lines_.push_back(std::string(left, ' ') + std::string(text) + std::string(width_ - len - left, ' '));
    }
    void pair(std::string_view label, std::string_view value) {
        lines_.push_back(pdf::lr(label, value, static_cast<int>(width_)));
    }
    void section(std::string_view title_key) {
        light();
        centred(t(title_key));
        light();
    }
    // Adds its closing rows to the stored lines, so it is to be called once, last. Line feeds go
    // between rows only; with three empty rows at the end, the text finishes with exactly three of
    // them.
    std::string finish(bool closing_heavy) {
        if (closing_heavy) heavy();
        for (int i = 0; i < 3; ++i) empty();
        std::string out;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (i) out += '\n';
            out += lines_[i];
        }
        return out;
    }

private:
    std::size_t width_;
    std::string currency_;
    std::string locale_;
    utils::money::FormatMoneyOptions money_;
    std::vector<std::string> lines_;
};

std::string org_name(const db::Record* org) {
    const std::string name = org_text(org, "name");
    return name.empty() ? "TAVRIN" : name;
}

std::string date_ymd(const db::DateTime& time) {
    return db::format_date(db::Date{std::chrono::floor<std::chrono::days>(time)});
}

// One body line drawn exactly as given (runs of blanks kept), in Courier.
class MonoLine : public Flowable {
public:
    MonoLine(std::string utf8, double size, double step) : text_(std::move(utf8)), size_(size), step_(step) {}
    Size wrap(PdfDocument&, double avail_width) override { return {avail_width, step_}; }
    // The baseline lies 0.8 of the font size below the top of the row, 7.2 points for 9-point
    // text. An empty row draws nothing, but wrap() still reports its full step, so blank lines
    // keep their height.
    void draw(Canvas& canvas, double x, double top) override {
        if (!text_.empty()) canvas.text(x, top - size_ * 0.8, "Courier", size_, Color{}, text_);
    }

private:
    std::string text_;
    double size_;
    double step_;
};

struct PageSizes {
    bool a5;
    double width, height, margin, title_size, body_size, step;
    std::size_t max_chars;
    double title_gap;
};

// Gives the whole set of measures for one page format. Body rows arrive laid out at 42 characters,
// which is below both character limits here (72 and 95), so a change to the body width has to be
// checked against them.
PageSizes sizes_for(std::string_view page_format) {
    std::string f = utils::text::trimmed_lower(page_format);
    if (f == "a5") return {true, mm(148), mm(210), mm(12), 12, 8, mm(3.6), 72, mm(8)};
    return {false, mm(210), mm(297), mm(18), 14, 9, mm(4.2), 95, mm(10)};
}

void write_text_pdf(const fs::path& path, const db::Record* org, const std::string& title, const std::string& body,
                    const PageSizes& s) {
    PdfDocument doc;
    doc.set_title(title);
    std::vector<FlowablePtr> story;
    // The gap is added only along with a logo; without one the title starts at the top margin.
    if (auto logo = logo_pdf::org_logo_flowable(doc, org)) {
        story.push_back(logo);
        story.push_back(std::make_shared<Spacer>(mm(logo_pdf::DEFAULT_GAP_MM)));
    }
    ParagraphStyle title_style;
    title_style.name = "ShiftReportTitle";
    title_style.font = "Helvetica-Bold";
    title_style.size = s.title_size;
    title_style.leading = s.title_size * 1.2;
    story.push_back(std::make_shared<Paragraph>(cp::utf8_cut(title, 90), title_style));
    story.push_back(std::make_shared<Spacer>(s.title_gap));
    std::size_t pos = 0;
    // The test is <= so that the piece after the last line feed counts as a row, even an empty
    // one. For "a\n" (size 2) the passes start at 0 and 2, giving "a" and an empty row, and then
    // pos is 3 and the loop ends. An empty body gives one empty row.
    while (pos <= body.size()) {
        const std::size_t end = std::min(body.find('\n', pos), body.size());
        story.push_back(std::make_shared<MonoLine>(cp::utf8_cut(std::string_view(body).substr(pos, end - pos), s.max_chars),
                                                   s.body_size, s.step));
        pos = end + 1;
    }
    build_pages(doc, PageFrame{s.width, s.height, s.margin, s.margin, s.margin, s.margin}, story);
    doc.save(path);
}

}  // namespace

namespace {

// The sales figures as every print-out reads them: a sum that reaches the total.
void totals_rows(Lines& w, const db::Record* org, const services::sales::StoredTotals& figures) {
    // A missing organization or a null setting counts as tax not included; the null test comes
    // before the value is read.
    const bool inclusive = org && !org->is_null("tax_inclusive") && org->get_bool("tax_inclusive");
    for (const auto& row : services::sales::totals_lines(figures, inclusive)) {
        // The sign comes from the row's own flag and not from its amount, so a deduction is passed
        // as a positive figure and gets its "-" here.
        w.pair(t(row.key), row.minus ? w.minus(row.amount_minor) : w.money(row.amount_minor));
    }
}

}  // namespace

// A stored symbol made of blanks counts as none. A stored 0 for the decimal places is kept; 2 is
// used only when the field is null or the currency is not found.
std::pair<std::optional<std::string>, int> currency_display(db::Session& session, std::string_view code) {
    if (auto c = services::currency::get_currency(session, code)) {
        std::optional<std::string> symbol;
        if (auto s = c->get_opt_text("symbol"); s && !utils::text::is_blank(*s)) symbol = *s;
        return {symbol, static_cast<int>(c->get_opt_int("decimal_places").value_or(2))};
    }
    return {std::nullopt, 2};
}

std::string build_shift_report_text(const db::Record* org, const shifts::ShiftReport& r, std::string_view locale,
                                    const TextOptions& o) {
    Lines w(services::printing::chars_for_paper(o.paper_width_mm), r.currency_code, std::string(locale),
            o.currency_symbol, o.decimal_places);
    // The heading keeps its number of rows: a missing address or tax number leaves an empty line
    // and does not pull the rest up.
    w.line(org_name(org));
    w.line(org_text(org, "address"));
    const std::string tax_id = org_text(org, "tax_id");
    if (tax_id.empty()) w.empty();
    else w.line(std::string(pdf::TAX_ID_LABEL) + tax_id);
    w.heavy();
    w.centred(t("shifts.z_report"));
    w.line(r.number_label);
    w.light();
    w.pair(t("shifts.opened_at"), when(r.opened_at));
    w.pair(t("shifts.closed_at"), when(r.closed_at));
    // The name is cut to 20 characters before it is paired, which leaves room for the label on the
    // same row.
    w.pair(t("common.user"), cp::utf8_cut(r.cashier_name, 20));
    w.pair(t("common.status"), shift_status_text(r.status));

    w.section("shifts.section_drawer");
    w.pair(t("shifts.opening_float"), w.money(r.opening_float_minor));
    w.pair(t("shifts.cash_sales"), w.money(r.cash_sales_minor));
    // Cash in and refunds leave an empty row at zero, so the drawer rows down to the expected cash
    // stay at fixed positions. Cash out is printed even when it is zero.
    if (r.cash_in_minor != 0) w.pair(t("shifts.cash_in"), w.money(r.cash_in_minor));
    else w.empty();
    if (r.refunds_minor != 0) w.pair(t("shifts.refunds"), w.minus(r.refunds_minor));
    else w.empty();
    w.pair(t("shifts.cash_out"), w.minus(r.cash_out_minor));
    w.pair(t("shifts.expected_cash"), w.money(r.expected_cash_minor));
    // Without a counted amount both rows are left out. A stored difference wins; otherwise it is
    // counted minus expected, so 4950 counted against 5000 expected gives -50, a shortage, which
    // money() prints with the "-" in front.
    if (r.counted_cash_minor) {
        w.pair(t("shifts.counted_cash"), w.money(*r.counted_cash_minor));
        w.pair(t("shifts.difference"),
               w.money(r.difference_minor.value_or(*r.counted_cash_minor - r.expected_cash_minor)));
    }

    w.section("shifts.section_sales");
    w.pair(t("reports.orders_count"), std::to_string(r.sales_count));
    w.pair(t("shifts.voided_count"), std::to_string(r.voided_count));
    w.pair(t("shifts.refunded_count"), std::to_string(r.refunded_count));
    // The figures are matched by position: subtotal, discount, tax, total. All four are integers,
    // so a swapped pair would compile and print wrong sums.
    totals_rows(w, org, {r.subtotal_minor, r.discount_minor, r.tax_minor, r.total_sales_minor});

    w.section("shifts.section_payments");
    w.pair(t("shifts.cash_sales"), w.money(r.cash_sales_minor));
    w.pair(t("shifts.card_sales"), w.money(r.card_sales_minor));
    bool other_methods = false;
    for (const auto& [code, sum] : r.payments_by_method) {  // a std::map: ascending codes
        // Cash and card already have their rows above, so listing them again would show the same
        // money twice.
        if (code == "card" || code == "cash") continue;
        other_methods = true;
        w.pair(services::payments::resolve_method_label(code), w.money(sum));
    }
    // The lump sum for other payments stands in only when no other method was listed. With a third
    // method of 3000 in the map, its own row shows the 3000 and this one is skipped.
    if (!other_methods && r.other_payments_minor != 0) w.pair(t("shifts.other_payments"), w.money(r.other_payments_minor));

    w.section("shifts.section_deductions");
    // Here refunds and cash out are shown without "-", since the section heading already marks
    // them as deductions; the drawer section prints the same two figures with it.
    w.pair(t("shifts.refunds"), w.money(r.refunds_minor));
    w.pair(t("shifts.cash_out"), w.money(r.cash_out_minor));
    w.pair(t("shifts.net_sales"), w.money(r.net_sales_minor()));

    if (!r.cash_movements.empty()) {
        w.section("shifts.cash_movements");
        for (const auto& m : r.cash_movements) {
            // A movement of any type other than MOVEMENT_OUT is labelled as cash in. The label
            // tells the direction, as no sign is added to the amount.
            w.pair(t(m.movement_type == shifts::MOVEMENT_OUT ? "shifts.cash_out" : "shifts.cash_in"),
                   w.money(m.amount_minor));
            const std::string reason = utils::text::trimmed(m.reason);
            // The two blanks set the reason under its movement and count towards the width at
            // which line() cuts.
            if (!reason.empty()) w.line("  " + reason);
        }
    }
    const std::string note = utils::text::trimmed(r.note);
    // A note of blanks alone prints neither the rule nor the heading.
    if (!note.empty()) {
        w.light();
        w.line(t("common.notes"));
        w.line(r.note);
    }
    return w.finish(true);
}

// Prints the summed figures of the range first and then two or three rows for each shift in it. It
// shares the row helpers and totals_rows with the single-shift report, so a change there alters
// both print-outs.
std::string build_range_report_text(const db::Record* org, const shifts::RangeReport& r, std::string_view locale,
                                    const TextOptions& o) {
    Lines w(services::printing::chars_for_paper(o.paper_width_mm), r.currency_code, std::string(locale),
            o.currency_symbol, o.decimal_places);
    w.line(org_name(org));
    w.heavy();
    w.centred(t("shifts.range_report"));
    // Two times of 16 characters and the 3 between them make 35, which fits the 42-character
    // layout; at a width below 35 the end of the second time is cut.
    w.line(when(r.from_dt) + " - " + when(r.to_dt));
    w.light();
    w.pair(t("shifts.shift_count"), std::to_string(r.shift_count));
    w.pair(t("reports.orders_count"), std::to_string(r.sales_count));
    w.pair(t("shifts.refunded_count"), std::to_string(r.refunded_count));
    w.pair(t("shifts.opening_float"), w.money(r.opening_float_minor));
    totals_rows(w, org, {r.subtotal_minor, r.discount_minor, r.tax_minor, r.total_sales_minor});
    w.pair(t("shifts.refunds"), w.minus(r.refunds_minor));
    w.light();
    w.pair(t("shifts.cash_sales"), w.money(r.cash_sales_minor));
    w.pair(t("shifts.card_sales"), w.money(r.card_sales_minor));
    w.pair(t("shifts.other_payments"), w.money(r.other_payments_minor));
    w.pair(t("shifts.cash_out"), w.minus(r.cash_out_minor));
    w.pair(t("shifts.expected_cash"), w.money(r.expected_cash_minor));
    w.heavy();
    w.centred(t("shifts.shifts_in_range"));
    w.light();
    for (const auto& s : r.reports) {
        w.line(s.number_label + " " + when(s.opened_at));
        w.pair(t("common.total"), w.money(s.total_sales_minor));
        // Unlike in the single-shift report, a zero refund leaves no empty row here, so the list
        // stays short.
        if (s.refunds_minor != 0) w.pair(t("shifts.refunds"), w.minus(s.refunds_minor));
    }
    return w.finish(false);
}

std::string shift_status_text(std::string_view status) {
    const std::string key = "shifts.status_" + std::string(status);
    // Relies on t() giving back the key itself when there is no translation. For a status "paused"
    // without a text, t() returns "shifts.status_paused", the comparison matches and plain
    // "paused" is printed.
    const std::string text = t(key);
    return text == key ? std::string(status) : text;
}

fs::path reports_dir() {
    const fs::path dir = config::data_dir() / std::string(REPORTS_DIR_NAME);
    // An existing folder is no error; a folder that can't be created throws a filesystem error to
    // the caller.
    fs::create_directories(dir);
    return dir;
}

namespace {

// The text layout of the PDF body, in the options' money format.
TextOptions pdf_body_options(const PdfOptions& o) { return {o.currency_symbol, o.decimal_places, PDF_BODY_PAPER_MM}; }

// Writes a report's text as `stem`.pdf ("_a5" added on A5) in the reports folder, under a
// "TAVRIN — `title`" heading.
fs::path save_report_pdf(const db::Record* org, const std::string& stem, const std::string& title,
                         const std::string& body, const PdfOptions& o) {
    const PageSizes s = sizes_for(o.page_format);
    // The "_a5" suffix lets the two page sizes of one report lie side by side without replacing
    // each other. The stem can hold stored text such as the number label, so the name is joined to
    // the folder through safe_child_path and not by plain concatenation.
    const fs::path path = utils::safe_child_path(reports_dir(), stem + (s.a5 ? "_a5" : "") + ".pdf");
    write_text_pdf(path, org, std::string("TAVRIN ") + EM_DASH + " " + title, body, s);
    return path;
}

}  // namespace

fs::path save_shift_report_pdf(const db::Record* org, const shifts::ShiftReport& r, std::string_view locale,
                               const PdfOptions& o) {
    // The shift id in the stem keeps two shifts with the same number label in separate files.
    return save_report_pdf(org, r.number_label + "_" + std::to_string(r.shift_id),
                           t("shifts.z_report") + " " + EM_DASH + " " + r.number_label,
                           build_shift_report_text(org, r, locale, pdf_body_options(o)), o);
}

fs::path save_range_report_pdf(const db::Record* org, const shifts::RangeReport& r, std::string_view locale,
                               const PdfOptions& o) {
    // The stem holds days without hours, so a second report between the same two days replaces the
    // first.
    return save_report_pdf(org, "shifts_range_" + date_ymd(r.from_dt) + "_" + date_ymd(r.to_dt),
                           t("shifts.range_report"), build_range_report_text(org, r, locale, pdf_body_options(o)), o);
}

PrintResult print_or_export_shift_report(const PrintRequest& q) {
    const std::string mode = utils::text::trimmed_lower(q.mode);
    // Both checks come before any output, so a refused request leaves no file and prints nothing.
    // A missing report carries the same error code as a bad mode and differs only in the detail.
    if (mode != "pos" && mode != "pdf" && mode != "both") throw ShiftReportError(ERR_INVALID_MODE, "mode");
    if (!q.report) throw ShiftReportError(ERR_INVALID_MODE, "report");
    PrintResult result;
    if (mode == "pdf" || mode == "both") {
        // Runs before the printing branch because that branch passes on result.pdf_path. An
        // exception here ends the call, so in "both" mode nothing is printed when the PDF fails.
        result.pdf_path = save_shift_report_pdf(q.organization, *q.report, q.locale,
                                                {q.currency_symbol, q.decimal_places, q.page_format});
        result.ok = true;
    }
    if (mode == "pos" || mode == "both") {
        // The text is built anew at the printer's own paper width, since the PDF body uses a fixed
        // one.
        const std::string text = build_shift_report_text(q.organization, *q.report, q.locale,
                                                         {q.currency_symbol, q.decimal_places, q.paper_width_mm});
        services::printing::PrintOptions po;
        po.printer_name = q.printer_name;
        po.paper_width_mm = q.paper_width_mm;
        po.copies = q.copies;
        po.pdf_path = result.pdf_path;
        const bool printed = services::printing::print_receipt_text(text, po);
        // In "both" mode the PDF already exists, so a failed print still counts as ok. In "pos"
        // mode pdf_path is empty and the result rests on the printer alone.
        result.ok = printed || result.pdf_path.has_value();
    }
    return result;
}

}  // namespace tavrin::reports::shift_report
