/*
 * Turns the payments entered at the till into a stored sale, then into a receipt and a drawer
 * pulse. Amounts are handled in minor units: build_tenders splits the total over the entered rows,
 * and store_sale stores the sale with them. The CommittedSale it returns carries the receipt and
 * printer settings, so text, PDF, printing and pulse need no database session. The text must be
 * written before print_and_kick, which copies it into its result and sends it to the printer.
 * Reprints fill the same struct from a sale already stored.
 */
#include "tavrin/ui/views/pos_checkout_core.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/utils/ids.hpp"
#include "tavrin/utils/money.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace tavrin::ui::views {

namespace {

namespace printing = services::printing;
namespace pdf = reports::pdf;
using services::sales::Tender;

std::shared_ptr<spdlog::logger> log() {
    auto logger = spdlog::get("tavrin.ui");
    // spdlog::get returns null when no logger of that name is registered, so the default logger
    // stands in.
    return logger ? logger : spdlog::default_logger();
}

// Labels of the receipt follow its language; amounts follow the locale argument as well.
class ReceiptLanguage {
public:
    // The switch lasts as long as this object, so it must be a named local that outlives the
    // building of the text or PDF.
    explicit ReceiptLanguage(const std::string& locale) {
        if (locale != i18n::get_language()) scoped_.emplace(locale);
    }

private:
    std::optional<i18n::ScopedLanguage> scoped_;
};

std::string cashier_name(const domain::SessionUser& user) {
    return user.display_name.empty() ? user.username : user.display_name;
}

}  // namespace

// Reads a typed amount with either decimal sign: "12,50" and "12.50" reach to_minor as the same
// text.
std::int64_t parse_minor(std::string_view text, int decimal_places) {
    std::string normal(text);
    std::replace(normal.begin(), normal.end(), ',', '.');
    const auto first = normal.find_first_not_of(" \t");
    // An entry that is empty or only spaces and tabs counts as zero, not as an error.
    if (first == std::string::npos) return 0;
    // Exponents are no way to type an amount at a till.
    if (normal.find_first_of("eE") != std::string::npos) throw utils::DecimalError("invalid_amount");
    return utils::to_minor(std::string_view(normal), decimal_places);
}

// Writes an amount as a cashier would type it, with a decimal comma and no trailing zeros. With
// two places 1250 gives "12,5", 1200 gives "12" and -5 gives "-0,05".
std::string format_entry_amount(std::int64_t amount_minor, int decimal_places) {
    const bool negative = amount_minor < 0;
    // The smallest int64 has no positive counterpart, so one is added before negating and again as
    // unsigned: -5 becomes 4, then 5.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(amount_minor + 1)) + 1 : static_cast<std::uint64_t>(amount_minor);
    std::string digits = std::to_string(magnitude);
    std::string out;
    if (decimal_places <= 0) {
        out = digits;
    } else {
        const auto places = static_cast<std::size_t>(decimal_places);
        // Pads so that at least one digit is left before the comma: 5 with two places becomes
        // "005", split into "0" and "05".
        if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
        std::string whole = digits.substr(0, digits.size() - places);
        std::string fraction = digits.substr(digits.size() - places);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        out = fraction.empty() ? whole : whole + "," + fraction;
    }
    return negative ? "-" + out : out;
}

// Spreads the total over the rows in two passes, then emits tenders in the order of the rows. For
// a total of 1000 with cash 800 and card 500, the card is applied at 500 and cash at the remaining
// 500, tendered 800 with 300 change. Rows that fall short of the total are not refused here.
std::vector<Tender> build_tenders(std::span<const TenderRow> rows, std::int64_t total) {
    // Non-cash methods take the amount first, so what a cash row is applied at is what stays in
    // the drawer: its tender less its change.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].amount_minor > 0 && rows[i].method_code != "cash") order.push_back(i);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].amount_minor > 0 && rows[i].method_code == "cash") order.push_back(i);

    // Indexed like rows; rows with a zero or negative amount are not in the order list and keep 0.
    std::vector<std::int64_t> applied(rows.size(), 0);
    // A negative total counts as zero, which leaves no tenders at all.
    std::int64_t still_open = std::max<std::int64_t>(total, 0);
    for (std::size_t i : order) {
        applied[i] = std::min(rows[i].amount_minor, still_open);
        still_open -= applied[i];
    }

    std::vector<Tender> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Also drops a row whose turn came when the total was already covered, so no tender of
        // zero is stored.
        if (applied[i] <= 0) continue;
        Tender t{rows[i].method_code, applied[i], std::nullopt, std::nullopt};
        // Tendered and change stay unset when the row is used up in full.
        if (rows[i].amount_minor > applied[i]) {
            t.tendered_minor = rows[i].amount_minor;
            t.change_minor = rows[i].amount_minor - applied[i];
        }
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// What the print step needs of a stored sale: its receipt and the printer settings.
CommittedSale committed(db::Session& session, const domain::SessionUser& user, const services::sales::Sale& stored,
                        const std::string& language, bool auto_print) {
    CommittedSale out;
    out.sale_id = stored.id;
    out.sale_number = stored.number;

    // Read through the session that stored the sale, so the receipt is found before the commit.
    auto receipt = pdf::load_receipt(session, out.sale_id);
    // Thrown inside the caller's session scope, so during a sale it keeps the commit from
    // happening.
    if (!receipt) throw std::runtime_error("sale or organisation missing after completion");
    out.receipt = std::move(*receipt);

    int paper = printing::PAPER_WIDTH.fallback;
    out.receipt_locale = language;
    try {
        // The savepoint confines a failed settings read; without it, a database that aborts the
        // transaction on an error would lose the sale over its printer settings.
        db::with_savepoint(session, [&] { out.printer = printing::get_printer_config(session); });
        out.receipt_locale = printing::resolve_receipt_locale(*out.printer, language);
        paper = out.printer->paper_width_mm;
    } catch (const std::exception& e) {
        log()->warn("Printer settings unreadable, receipt on defaults: {}", e.what());
        // The settings may have been read before the locale lookup threw; clearing them keeps
        // later steps from using them beside the default paper width and language.
        out.printer.reset();
    }
    out.receipt_options.cashier_name = cashier_name(user);
    out.receipt_options.paper_width_mm = paper;
    // Either the caller or the printer settings can ask for the print; with unreadable settings
    // the caller alone decides.
    out.print = auto_print || (out.printer && out.printer->auto_print);
    return out;
}

}  // namespace

// Stores the cart at most once under its public id and returns what printing needs. Both lambdas
// end in committed(), so a sale found again yields the same kind of result as one just stored.
CommittedSale store_sale(const domain::SessionUser& user, const services::sales::Cart& cart,
                         const std::string& language, std::span<const Tender> tenders, bool kick_drawer,
                         bool auto_print, bool look_up_first) {
    // The sale's public id is fixed before the first try: a try whose answer was lost is looked
    // up by it on the node now in use, so the sale is never stored twice.
    services::sales::Cart fixed = cart;
    // An id the cart already carries is kept, since a repeated try is recognised by it.
    if (fixed.sale_public_id.empty()) fixed.sale_public_id = utils::new_uuid();
    const auto sell = [&](db::Session& session) {
        const auto stored = services::sales::complete_at_open_shift(session, user, fixed, tenders);
        CommittedSale out = committed(session, user, stored, language, auto_print);
        // The kick is recorded with the sale, so an audited kick never exists for a sale that
        // was rolled back; the pulse itself goes out after the commit.
        if (kick_drawer && (!out.printer || out.printer->kick_drawer)) {
            services::audit::log_action(session, {.organization_id = user.organization_id,
                                                  .user_id = user.id,
                                                  .action = std::string(ACTION_DRAWER_KICK),
                                                  .entity_type = "sale",
                                                  .entity_id = stored.public_id,
                                                  .detail = out.sale_number});
            out.kicked_drawer = true;
        }
        return out;
    };
    const auto already_stored = [&](db::Session& session) -> std::optional<CommittedSale> {
        const auto stored = services::sales::read_sale_by_public_id(session, user.organization_id, fixed.sale_public_id);
        if (!stored) return std::nullopt;
        log()->warn("Sale {} was stored though its answer was lost; not stored again", stored->number);
        CommittedSale out = committed(session, user, *stored, language, auto_print);
        // Taken from the audit log and not from the settings, which tells whether the first try
        // recorded a kick for this sale.
        out.kicked_drawer = session.query_one("SELECT 1 FROM audit_logs WHERE action = ? AND entity_id = ?",
                                              {std::string(ACTION_DRAWER_KICK), fixed.sale_public_id})
                                .has_value();
        return out;
    };
    // A cart paid before without an answer: that try may have been stored.
    if (look_up_first && !cart.sale_public_id.empty()) {
        // Only an id that came with the cart can belong to an earlier try; one drawn above is new
        // and would find nothing.
        db::read_causally_next();
        // A sale found here is returned without running sell, so neither the sale nor its audit
        // entry is written twice.
        if (auto found = db::session_scope(already_stored, db::Access::read)) return std::move(*found);
    }
    // already_stored goes along so that a commit whose answer was lost can be checked by the
    // public id.
    return db::session_scope_stored_once(sell, already_stored);
}

// Fills receipt_text in place from data already loaded; the language switch ends with the
// function.
void write_receipt_text(CommittedSale& sale) {
    ReceiptLanguage language(sale.receipt_locale);
    sale.receipt_text = pdf::build_sale_receipt_text(sale.receipt.organization, sale.receipt.sale, sale.receipt_locale,
                                                     sale.receipt_options);
}

// The state is only read: an id drawn in store_sale stays in its own copy of the cart and is not
// written back.
CommittedSale commit_sale(const AppState& state, std::span<const Tender> tenders, bool kick_drawer, bool auto_print) {
    if (!state.user) throw domain::PermissionError("sell");
    CommittedSale sale = store_sale(*state.user, state.cart, state.language, tenders, kick_drawer, auto_print);
    // Runs after the commit, so an exception from here does not undo the sale.
    write_receipt_text(sale);
    return sale;
}

// Gives none both when no print is wanted and when saving fails. A failure is only logged, since
// the sale is stored and a named printer can still get the text.
std::optional<std::filesystem::path> save_receipt_pdf(const CommittedSale& sale) {
    if (!sale.print) return std::nullopt;
    try {
        ReceiptLanguage language(sale.receipt_locale);
        return pdf::save_sale_pdf(sale.receipt.organization, sale.receipt.sale, sale.receipt_locale,
                                  sale.receipt_options);
    } catch (const std::exception& e) {
        log()->warn("Receipt PDF of {} not saved: {}", sale.sale_number, e.what());
        return std::nullopt;
    }
}

// Errors derived from std::exception are logged and not passed on, as the sale is already stored.
// The kicked_drawer of the result repeats what was recorded with the sale and stays true if the
// pulse fails.
CheckoutResult print_and_kick(const CommittedSale& sale, const std::optional<std::filesystem::path>& pdf_file) {
    CheckoutResult result{sale.sale_id, sale.receipt_text, sale.kicked_drawer, false};
    const std::string printer_name = sale.printer ? sale.printer->printer_name : std::string();
    if (sale.print) {
        try {
            if (printer_name.empty()) {
                // Without a named printer the PDF is the printout, so a saved file counts as
                // printed.
                result.printed = pdf_file.has_value();
            } else {
                printing::PrintOptions options;
                options.printer_name = printer_name;
                options.paper_width_mm = sale.receipt_options.paper_width_mm;
                // A non-empty name can only come from a set printer, so the optional is safe to
                // dereference here.
                options.copies = sale.printer->copies;
                options.pdf_path = pdf_file;
                result.printed = printing::print_receipt_text(sale.receipt_text, options);
            }
        } catch (const std::exception& e) {
            log()->warn("Receipt of {} not printed: {}", sale.sale_number, e.what());
            result.printed = false;
        }
    }
    // Kept apart from printing, so the drawer opens even when the print failed or was not wanted.
    // The pulse goes through the printer and needs its name.
    if (sale.kicked_drawer && !printer_name.empty()) {
        try {
            printing::open_cash_drawer(printer_name);
        } catch (const std::exception& e) {
            log()->warn("Drawer pulse for {} failed: {}", sale.sale_number, e.what());
        }
    }
    return result;
}

// Runs the whole chain on the calling thread and returns only after the print and the pulse.
CheckoutResult finalize_sale(components::Page*, AppState& state, std::span<const Tender> tenders, bool kick_drawer,
                             bool auto_print) {
    const CommittedSale sale = commit_sale(state, tenders, kick_drawer, auto_print);
    return print_and_kick(sale, save_receipt_pdf(sale));
}

namespace {

// A stored sale's receipt built and its PDF written again; none when it cannot be reprinted.
std::optional<std::pair<CommittedSale, std::filesystem::path>> prepare_reprint(const AppState& state,
                                                                               std::int64_t sale_id) {
    if (!state.user) return std::nullopt;
    const domain::SessionUser user = *state.user;
    auto prepared = db::session_scope(
        [&](db::Session& session) -> std::optional<CommittedSale> {
            // load_receipt below gets only the sale id, so this lookup is what ties the sale to
            // the user's organisation.
            const auto sale = services::sales::read_sale(session, user.organization_id, sale_id);
            if (!sale || sale->status == services::sales::STATUS_HELD) return std::nullopt;
            auto receipt = pdf::load_receipt(session, sale_id);
            if (!receipt) return std::nullopt;
            CommittedSale out;
            out.sale_id = sale_id;
            out.sale_number = sale->number;
            out.receipt = std::move(*receipt);
            // Unlike during a sale, unreadable settings make the reprint fail. A prepared reprint
            // therefore has its printer set, which the callers rely on when they dereference it
            // unchecked.
            out.printer = printing::get_printer_config(session);
            out.receipt_locale = printing::resolve_receipt_locale(*out.printer, state.language);
            out.receipt_options.cashier_name = cashier_name(user);
            out.receipt_options.paper_width_mm = out.printer->paper_width_mm;
            return out;
        },
        db::Access::read);
    if (!prepared) return std::nullopt;
    prepared->print = true;
    ReceiptLanguage language(prepared->receipt_locale);
    prepared->receipt_text = pdf::build_sale_receipt_text(prepared->receipt.organization, prepared->receipt.sale,
                                                          prepared->receipt_locale, prepared->receipt_options);
    // A failed save is thrown to the caller here, since the path is part of the result.
    auto file = pdf::save_sale_pdf(prepared->receipt.organization, prepared->receipt.sale, prepared->receipt_locale,
                                   prepared->receipt_options);
    return std::pair(std::move(*prepared), std::move(file));
}

// Needs sale.printer to be set. It uses no session and does not touch the drawer, so it can run on
// a worker.
bool send_reprint(const CommittedSale& sale, const std::filesystem::path& file) {
    printing::PrintOptions options;
    options.printer_name = sale.printer->printer_name;
    options.paper_width_mm = sale.receipt_options.paper_width_mm;
    options.copies = sale.printer->copies;
    options.pdf_path = file;
    return printing::print_receipt_text(sale.receipt_text, options);
}

}  // namespace

// Prepares and prints on the calling thread; false covers a sale that cannot be reprinted as well
// as any exception.
bool reprint_sale_receipt(components::Page* page, AppState& state, std::int64_t sale_id) {
    try {
        const auto prepared = prepare_reprint(state, sale_id);
        if (!prepared) return false;
        // With no named printer the saved PDF is the reprint: its path is shown and the call
        // succeeds.
        if (prepared->first.printer->printer_name.empty()) {
            if (page) components::snack(page, components::qs(prepared->second.string()));
            return true;
        }
        return send_reprint(prepared->first, prepared->second);
    } catch (const std::exception& e) {
        log()->warn("Reprint of sale {} failed: {}", sale_id, e.what());
        return false;
    } catch (...) {
        return false;
    }
}

// Only the printing goes to the worker; the database read and the PDF are done on the calling
// thread. When nothing has to be printed, done runs before this function returns.
void reprint_sale_receipt_async(components::Page* page, AppState& state, std::int64_t sale_id,
                                std::function<void(bool)> done) {
    std::optional<std::pair<CommittedSale, std::filesystem::path>> prepared;
    try {
        prepared = prepare_reprint(state, sale_id);
    } catch (const std::exception& e) {
        log()->warn("Reprint of sale {} failed: {}", sale_id, e.what());
    }
    // Empty both for a sale that cannot be reprinted and after the exception logged above.
    if (!prepared) {
        if (done) done(false);
        return;
    }
    if (prepared->first.printer->printer_name.empty()) {
        if (page) components::snack(page, components::qs(prepared->second.string()));
        if (done) done(true);
        return;
    }
    // Shared ownership keeps the receipt alive for the worker after this function has returned.
    auto job = std::make_shared<const std::pair<CommittedSale, std::filesystem::path>>(std::move(*prepared));
    components::run_on_worker<bool>(
        page, [job] { return send_reprint(job->first, job->second); }, [done](bool ok) {
            if (done) done(ok);
        },
        [done](std::exception_ptr) {
            // An exception on the worker is reported as a plain false.
            if (done) done(false);
        });
}

}  // namespace tavrin::ui::views
