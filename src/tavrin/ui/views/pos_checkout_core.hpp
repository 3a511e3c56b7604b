// What turns the till's cart into a stored, paid sale: the payment-entry rows of a payment page,
// the reading of typed amounts, the rule that turns entry rows into the sale engine's tenders,
// the completion of a till sale with its receipt, print-out and drawer kick, and the reprint of a
// stored sale's receipt. No screen of its own; no widget is touched except the message bar of a
// reprint.
//
// The sale commits before any paper moves: a receipt or an open drawer never exists for a sale
// that was not stored, and no write lock is held while a printer answers. The completion is
// therefore split in two: commit_sale (database; its store_sale part runs on a worker thread, so a
// server that stalls never freezes the window) and print_and_kick (receipt PDF, printer and
// drawer; no database, safe on a worker thread). finalize_sale runs both in turn.
#pragma once

#include "tavrin/reports/pdf.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/sales_cart.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ui {
struct AppState;
}
namespace tavrin::ui::components {
class Page;
}

namespace tavrin::ui::views {

inline constexpr std::string_view ACTION_DRAWER_KICK = "drawer.kick";

// One payment-entry row of a payment page; further entries of the same method add to it.
struct TenderRow {
    std::string method_code;
    std::string method_label;
    std::int64_t amount_minor = 0;
    bool opens_drawer = false;
};

// What a completed till sale hands back to the till.
struct CheckoutResult {
    std::int64_t sale_id = 0;
    std::string receipt_text;  // lines joined by line feeds
    bool kicked_drawer = false;  // a kick was requested, enabled and recorded
    // The receipt really went out: to the named printer, or, with no printer named, the PDF saved.
    bool printed = false;
};

// Typed text as minor units: empty counts as 0, "," reads as ".", rounded half up to
// `decimal_places`. Text that is no decimal number throws utils::DecimalError ("1.234,50" too).
// Sign and size are the caller's to check.
std::int64_t parse_minor(std::string_view text, int decimal_places = 2);

// The amount in major units as a page writes it into an amount field: "," as decimal mark, no
// grouping, no trailing zeros (1000 -> "10", 1050 -> "10,5", 12345 -> "123,45").
std::string format_entry_amount(std::int64_t amount_minor, int decimal_places = 2);

// The rows (in row order) as tenders for `total`. The amount is applied to the non-cash rows
// first and the rest to the cash rows, so a cash row is applied at what it tendered less its
// change and the change is recorded once, on the row that handed over too much. A row whose
// applied amount would be 0 yields no tender (a cash row fully given back). The applied amounts
// add up to `total` when the rows cover it; when they do not, they add up to what was paid and
// the sale engine refuses the sale. Rows of 0 or less are ignored. Result in row order.
std::vector<services::sales::Tender> build_tenders(std::span<const TenderRow> rows, std::int64_t total);

// The stored sale with everything the print step needs; no database is needed after this.
struct CommittedSale {
    std::int64_t sale_id = 0;
    std::string sale_number;
    std::string receipt_text;
    reports::pdf::Receipt receipt;
    std::string receipt_locale;
    reports::pdf::ReceiptOptions receipt_options;
    std::optional<services::printing::PrinterConfig> printer;  // none: the settings could not be read
    bool print = false;        // the print step is due
    bool kicked_drawer = false;  // the kick was recorded with the sale; the pulse is still to send
};

// Steps of a till sale up to its commit: the open shift ("no_open_shift"), complete_sale with the
// AppState's user and cart, the reload, the receipt text and, when the kick is requested and
// enabled, the "drawer.kick" audit entry in the same unit of work. Throws SaleError, the
// permission error or the stock error; nothing is stored then.
CommittedSale commit_sale(const AppState& state, std::span<const services::sales::Tender> tenders,
                          bool kick_drawer = false, bool auto_print = false);

// The database part of commit_sale for `user` and a copy of the cart, safe on a worker thread:
// the sale stored with everything but its receipt text (write_receipt_text adds it on the loop,
// as the receipt's language is switched for it).
CommittedSale store_sale(const domain::SessionUser& user, const services::sales::Cart& cart,
                         const std::string& language, std::span<const services::sales::Tender> tenders,
                         bool kick_drawer = false, bool auto_print = false, bool look_up_first = false);
void write_receipt_text(CommittedSale& sale);

// The receipt PDF in the receipts folder; none when it could not be written. Uses the current
// interface language for labels, so call it on the loop.
std::optional<std::filesystem::path> save_receipt_pdf(const CommittedSale& sale);

// Printer and drawer after the commit; never throws, never touches the database or widgets.
CheckoutResult print_and_kick(const CommittedSale& sale, const std::optional<std::filesystem::path>& pdf);

// commit_sale, save_receipt_pdf and print_and_kick in turn, synchronously. The page is not touched.
CheckoutResult finalize_sale(components::Page* page, AppState& state,
                             std::span<const services::sales::Tender> tenders, bool kick_drawer = false,
                             bool auto_print = false);

// Prints a stored sale's receipt again (any status but "held"), with the signed-in user as the
// cashier; with no printer named the PDF's path is shown in a message bar. Never throws; changes
// no record.
bool reprint_sale_receipt(components::Page* page, AppState& state, std::int64_t sale_id);

// The same with the printer driven on the worker pool; `done` gets the answer on the loop.
void reprint_sale_receipt_async(components::Page* page, AppState& state, std::int64_t sale_id,
                                std::function<void(bool)> done);

}  // namespace tavrin::ui::views
