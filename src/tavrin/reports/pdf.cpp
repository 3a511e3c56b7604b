/*
 * Turns a stored sale into rows of monospaced text and, for the A4 copy, draws that same text on
 * PDF pages. The loaders gather all rows and the currency up front, so the text builders need no
 * session. Each builder sends its rows through a Writer, which fits them to the paper, and its
 * amounts through a Money bound to the sale. save_sale_pdf calls the receipt builder first and
 * then splits its result at the line feeds, so a change to the receipt text also changes the PDF.
 */
#include "tavrin/reports/pdf.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/format.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/flow_layout.hpp"
#include "tavrin/reports/logo_pdf.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/utils/codepages.hpp"
#include "tavrin/utils/file_names.hpp"
#include "tavrin/utils/local_time.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tavrin::reports::pdf {

namespace fs = std::filesystem;
namespace cp = utils::codepages;
using i18n::t;

namespace {

// 210 x 297 mm in points, 72 to the inch: 210 / 25.4 * 72 = 595.2756.
constexpr double A4_WIDTH = 595.2756;
constexpr double A4_HEIGHT = 841.8898;

std::string rstrip(std::string_view s) {
    while (!s.empty() && utils::text::is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Collects the rows of one print-out and joins them in finish(). Most methods fit their text to
// width_ characters, but raw() stores a row as it comes, so its caller must have fitted it
// already.
class Writer {
public:
    explicit Writer(int paper_width_mm) : paper_mm_(paper_width_mm), width_(printing_width(paper_width_mm)) {}

    static std::size_t printing_width(int mm) {
        return static_cast<std::size_t>(services::printing::chars_for_paper(mm));
    }
    std::size_t width() const { return width_; }

    void line(std::string_view text) { lines_.push_back(cp::utf8_cut(text, width_)); }
    void raw(std::string text) { lines_.push_back(std::move(text)); }
    // A free text (the shop's footer) goes on over as many lines as it needs, as the printer's
    // own wrap would, instead of losing its end.
    void wrapped(std::string_view text) {
        const std::string all = services::printing::wrap_receipt(text, paper_mm_);
        std::size_t pos = 0;
        // The body runs at least once, so an empty text still gives one empty row. A line feed at
        // the very end adds no further row: for "a\n" pos becomes 2, the size of the text, and the
        // loop stops.
        do {
            const auto end = std::min(all.find('\n', pos), all.size());
            lines_.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        } while (pos < all.size());
    }
    void blank() { lines_.emplace_back(); }
    void separator() { lines_.emplace_back(width_, '-'); }
    // An empty value leaves a blank row instead of dropping it, so the heading keeps the same
    // number of rows whatever is filled in.
    void optional_line(std::string_view prefix, std::string_view value) {
        if (value.empty()) {
            blank();
        } else {
            line(std::string(prefix) + std::string(value));
        }
    }
    void pair(std::string_view label, std::string_view amount) { raw(lr(label, amount, static_cast<int>(width_))); }
    // `qty` as the line counts it (a weighed line in kilograms, "0,755 kg x ...").
    void item(std::string_view qty, std::string_view description, std::string_view amount) {
        const std::string left = std::string(qty) + " x " + std::string(description);
        // The 1 is the blank that pair() needs between the two parts. On a width of 32, a left
        // part of 26 characters and an amount of 5 just fit. With 27 the amount moves to a row of
        // its own, where otherwise lr would cut the description to make room.
        if (cp::utf8_length(left) + 1 + cp::utf8_length(amount) <= width_) {
            pair(left, amount);
        } else {
            line(left);
            pair("", amount);
        }
    }
    std::string finish() {
        std::string out;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (i > 0) out.push_back('\n');
            out += lines_[i];
        }
        return out + "\n\n\n";  // three empty lines, so the text ends in three line feeds
    }

private:
    int paper_mm_;
    std::size_t width_;
    std::vector<std::string> lines_;
};

// Formats minor units in the currency of one sale. It keeps a reference to the sale, so it must
// not outlive it. An override wins even when it is an empty string; with neither an override nor a
// stored symbol, options.symbol stays unset.
struct Money {
    const ReceiptSale& sale;
    std::string locale;
    std::optional<std::string> symbol_override;

    std::string operator()(std::int64_t minor) const {
        utils::FormatMoneyOptions options;
        options.decimal_places = sale.currency_decimals;
        if (symbol_override) {
            options.symbol = *symbol_override;
        } else if (!sale.currency_symbol.empty()) {
            options.symbol = sale.currency_symbol;
        }
        return utils::format_money(minor, sale.sale.get_text("currency_code"), locale, options);
    }
};

// A null column reads as an empty string, so callers need only one test for "nothing to print".
std::string text_of(const db::Record& r, std::string_view column) {
    const auto v = r.get_opt_text(column);
    return v ? *v : std::string();
}

// A line's quantity as printed: pieces as digits, a weighed line (grams stored) in kilograms with
// the receipt language's decimal separator.
std::string quantity_text(const db::Record& line, std::int64_t qty, std::string_view locale) {
    // Keeps the part before the first "_" or "-": "pt_MZ" gives "pt". Without either,
    // find_first_of returns npos and min falls back to the whole locale.
    const std::string_view language = locale.substr(0, std::min(locale.find_first_of("_-"), locale.size()));
    // The field is added by load_receipt_sale and is not read from the sale line's table, so a
    // record that came another way may lack it.
    const std::string sold_by = line.has("sold_by") ? text_of(line, "sold_by") : std::string();
    return services::qty::format_qty(sold_by, qty, i18n::decimal_separator(language));
}

// line_total * printed / qty, to the nearest minor unit with an exact half to the even one.
std::int64_t share_half_even(std::int64_t line_total, std::int64_t printed, std::int64_t qty) {
    // Also keeps the division below from dividing by zero.
    if (qty <= 0) return 0;
    using boost::multiprecision::int128_t;
    // The product of two 64-bit values can overflow 64 bits, hence the wider type.
    const int128_t n = int128_t(line_total) * printed;
    const bool negative = n < 0;
    const int128_t a = negative ? int128_t(-n) : n;
    int128_t q = a / qty;
    const int128_t r2 = (a % qty) * 2;
    // The doubled remainder is compared with qty to find the half without fractions. For 5 * 1 / 2
    // the quotient 2 is even and stays 2; for 15 * 1 / 2 the quotient 7 is odd and becomes 8. The
    // sign was set aside before, so -15 gives -8.
    if (r2 > qty || (r2 == qty && (q % 2) != 0)) ++q;
    return static_cast<std::int64_t>(negative ? int128_t(-q) : q);
}

}  // namespace

std::optional<ReceiptSale> load_receipt_sale(db::Session& session, std::int64_t sale_id) {
    auto sale = db::get(session, db::models::sale(), sale_id);
    if (!sale) return std::nullopt;
    ReceiptSale out;
    out.sale = *sale;
    // The id settles the order of rows with the same created_at, so a reprint lists them in the
    // same order.
    out.lines = db::select(session, db::models::sale_line(), "sale_id = ?", {sale_id}, "created_at, id");
    out.payments = db::select(session, db::models::payment(), "sale_id = ?", {sale_id}, "created_at, id");
    // The lines keep grams for weighed goods: each line carries its product's way of selling, so
    // the print-outs show kilograms there.
    for (db::Record& line : out.lines) {
        // Stays in force for a line without a product and for one whose product is no longer
        // found.
        std::string sold_by(services::qty::SOLD_BY_UNIT);
        if (!line.is_null("product_id")) {
            if (auto product = db::get(session, db::models::product(), line.get_int("product_id"))) {
                sold_by = services::qty::normalize_sold_by(product->get_opt_text("sold_by"));
            }
        }
        line.set("sold_by", sold_by);
    }
    const std::string code = sale->get_text("currency_code");
    // The stored currency row comes first; the built-in table only serves codes that have no row.
    if (auto currency = services::currency::get_currency(session, code)) {
        out.currency_symbol = currency->get_text("symbol");
        out.currency_decimals = static_cast<int>(currency->get_int("decimal_places"));
    } else {
        const auto info = utils::get_currency_info(code);
        out.currency_symbol = info.symbol;
        out.currency_decimals = info.decimal_places;
    }
    return out;
}

std::optional<Receipt> load_receipt(db::Session& session, std::int64_t sale_id) {
    auto sale = load_receipt_sale(session, sale_id);
    if (!sale) return std::nullopt;
    auto organization = services::settings::get_organization(session);
    if (!organization) return std::nullopt;
    return Receipt{std::move(*organization), std::move(*sale)};
}

std::string lr(std::string_view label_in, std::string_view amount_in, int width_in) {
    // A negative width becomes 0 here; cast directly to size_t it would turn into a huge number.
    const std::size_t width = width_in > 0 ? static_cast<std::size_t>(width_in) : 0;
    const std::string label = rstrip(label_in);
    const std::string amount(utils::text::trim(amount_in));
    if (amount.empty()) return cp::utf8_cut(label, width);
    const std::size_t amount_len = cp::utf8_length(amount);
    // Past this line amount_len is below width, so the unsigned subtraction for the label cannot
    // wrap round.
    if (amount_len >= width) return cp::utf8_cut(amount, width);
    const std::string kept = cp::utf8_cut(label, width - amount_len - 1);
    // At least 1, since the label was cut to leave that blank. For "Total" and "1250,00" on a
    // width of 20 the label may take 12 characters, uses 5, and the gap is 20 - 5 - 7 = 8.
    const std::size_t gap = width - cp::utf8_length(kept) - amount_len;
    return kept + std::string(gap, ' ') + amount;
}

std::string format_receipt_time(const db::DateTime& utc) {
    // Print-outs read to the second: the stored fraction is for ordering, not for the customer.
    const auto secs = std::chrono::floor<std::chrono::seconds>(utc);
    return utils::format_local_time(std::chrono::system_clock::to_time_t(secs), "%Y-%m-%d %H:%M:%S");
}

std::string build_sale_receipt_text(const db::Record& org, const ReceiptSale& sale, std::string_view locale,
                                    const ReceiptOptions& options) {
    Writer w(options.paper_width_mm);
    const Money money{sale, std::string(locale), options.currency_symbol};
    const db::Record& s = sale.sale;

    w.line(text_of(org, "name"));
    w.optional_line("", text_of(org, "address"));
    w.optional_line("", text_of(org, "phone"));
    w.optional_line(TAX_ID_LABEL, text_of(org, "tax_id"));
    w.separator();
    w.line(t("pos.receipt") + " " + s.get_text("number"));
    w.line(t("common.date") + ": " + format_receipt_time(s.get_datetime("created_at")));
    w.optional_line(t("common.user") + ": ", options.cashier_name);
    w.separator();
    for (const db::Record& l : sale.lines) {
        w.item(quantity_text(l, l.get_int("qty"), locale), l.get_text("description"),
               money(l.get_int("line_total_minor")));
    }
    w.separator();
    // A sum that reaches the total, as the cart and the Z report read it.
    const bool inclusive = !org.is_null("tax_inclusive") && org.get_bool("tax_inclusive");
    // The figures come from the sale row and are not added up again from the lines. A null
    // tax_inclusive counts as tax not included.
    const services::sales::StoredTotals figures{s.get_int("subtotal_minor"), s.get_int("discount_minor"),
                                                s.get_int("tax_minor"), s.get_int("total_minor")};
    // totals_lines decides which rows appear and in what order; each row brings a translation key,
    // an amount and a flag that puts "-" in front.
    for (const auto& row : services::sales::totals_lines(figures, inclusive)) {
        // Appended: GCC 12 warns falsely (-Wrestrict) on "-" + string at -O3.
        std::string amount = row.minus ? "-" : "";
        amount += money(row.amount_minor);
        w.pair(t(row.key), amount);
    }
    // One row for each payment record, so a sale paid in parts shows every part.
    for (const db::Record& p : sale.payments) {
        w.pair(services::payments::resolve_method_label(p.get_text("method_code")), money(p.get_int("amount_minor")));
    }
    const std::string footer = text_of(org, "receipt_footer");
    if (!footer.empty()) {
        w.separator();
        w.wrapped(footer);
    }
    return w.finish();
}

std::string build_return_note_text(const db::Record& org, const ReceiptSale& sale, std::string_view locale,
                                   const NoteOptions& options) {
    Writer w(options.paper_width_mm);
    const Money money{sale, std::string(locale), options.currency_symbol};
    const db::Record& s = sale.sale;
    // An exact, case-sensitive match. The flag decides the title, the reason, which lines appear
    // and whether a refund total follows.
    const bool is_void = options.kind == "void";

    w.line(text_of(org, "name"));
    w.optional_line("", text_of(org, "address"));
    w.line(t(is_void ? "pos.void_note_title" : "pos.return_note_title"));
    w.separator();
    w.line(t("pos.sale_number") + s.get_text("number"));
    // The refund or void last changed the row: its time is the note's, not the sale's.
    const db::DateTime when = s.get_datetime(s.is_null("updated_at") ? "created_at" : "updated_at");
    w.line(t("common.date") + ": " + format_receipt_time(when));
    w.optional_line(t("common.user") + ": ", options.cashier_name);
    // The translation key is built from the stored status, so a new status needs its own
    // "pos.status_" text.
    w.line(t("common.status") + ": " + t("pos.status_" + s.get_text("status")));
    w.separator();
    const std::string reason = text_of(s, "void_reason");
    if (is_void && !reason.empty()) {
        w.line(t("pos.void_reason") + ": " + reason);
        w.separator();
    }
    std::size_t rows = 0;
    std::int64_t refunded = 0;
    for (const db::Record& l : sale.lines) {
        const std::int64_t qty = l.get_int("qty");
        // A void note shows the full sold quantity, even of a line that already had a refund; a
        // return note shows only what was refunded.
        const std::int64_t printed = is_void ? qty : l.get_int("refunded_qty");
        if (!is_void && printed <= 0) continue;
        // The refunded part of the line's total: for a line of 1000 minor units with 1 of 3 pieces
        // returned, 333. On a void note both quantities are equal, so a positive quantity gives
        // the whole line total.
        const std::int64_t amount = share_half_even(l.get_int("line_total_minor"), printed, qty);
        w.item(quantity_text(l, printed, locale), l.get_text("description"), money(amount));
        // Adds the rounded amounts, so the refund total always equals the sum of the rows printed
        // above it.
        refunded += amount;
        ++rows;
    }
    if (!is_void && rows == 0) w.line(t("pos.return_nothing_left"));
    if (!is_void && rows > 0) {
        // What the customer got back, and how: every refund is paid out of the drawer.
        w.separator();
        w.pair(t("pos.refunded_total"), money(refunded));
        w.pair(t("pos.refunded_in"), services::payments::resolve_method_label(services::payments::CASH));
    }
    // Unlike on the sale receipt, this rule is printed even when no footer follows.
    w.separator();
    const std::string footer = text_of(org, "receipt_footer");
    if (!footer.empty()) w.wrapped(footer);
    return w.finish();
}

fs::path receipts_dir() {
    const fs::path dir = config::data_dir() / std::string(RECEIPTS_DIR_NAME);
    fs::create_directories(dir);
    return dir;
}

fs::path save_sale_pdf(const db::Record& org, const ReceiptSale& sale, std::string_view locale,
                       const ReceiptOptions& options) {
    const std::string text = build_sale_receipt_text(org, sale, locale, options);
    // Resolved before any drawing, so a folder that cannot be created raises its error before the
    // PDF is begun.
    const fs::path path = utils::safe_child_path(receipts_dir(), sale.sale.get_text("number") + ".pdf");

    PdfDocument doc;
    doc.set_title(t("pos.receipt") + " " + sale.sale.get_text("number"));
    const double top = A4_HEIGHT - mm(20);
    const double left = mm(20);
    Canvas canvas(doc, doc.add_page(A4_WIDTH, A4_HEIGHT));
    // Without a logo this returns top unchanged, and the heading simply moves up into its place.
    double y = logo_pdf::draw_org_logo(canvas, &org, A4_WIDTH, top, 40.0, 4.0);
    canvas.text(left, y, "Helvetica-Bold", 14, Color{}, "TAVRIN");
    y -= mm(8);

    std::size_t pos = 0;
    // Empty rows draw nothing but still move y down, which keeps the receipt's spacing.
    while (pos < text.size()) {
        const auto end = std::min(text.find('\n', pos), text.size());
        const std::string line = cp::utf8_cut(std::string_view(text).substr(pos, end - pos), 90);
        pos = end + 1;
        // Tested before each row, with 20 mm kept free at the foot. A further page has 257 mm from
        // top to this limit, and at 5 mm a row that holds 52 rows. Such pages start at top again,
        // without logo or heading.
        if (y < mm(20)) {
            canvas = Canvas(doc, doc.add_page(A4_WIDTH, A4_HEIGHT));
            y = top;
        }
        if (!line.empty()) canvas.text(left, y, "Courier", 10, Color{}, line);
        y -= mm(5);
    }
    // The only write to path, after the last page is drawn: an exception before this point leaves
    // an earlier PDF of the same sale as it was.
    doc.save(path);
    return path;
}

}  // namespace tavrin::reports::pdf
