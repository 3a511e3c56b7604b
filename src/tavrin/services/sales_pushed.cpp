#include "tavrin/services/sales_pushed.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/utils/money.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tavrin::services::sales {

namespace {

namespace models = db::models;
using db::Record;
using db::Session;

bool tax_inclusive(Session& session, std::int64_t organization_id) {
    const auto org = db::get(session, models::organization(), organization_id);
    return !org || org->get_bool("tax_inclusive");
}

// The stored line as the sale's arithmetic takes it; the product's own way of selling (by the
// piece or by weight) decides how its quantity counts.
CartLine cart_line(Session& session, std::int64_t organization_id, const Record& line) {
    const auto product = db::get(session, models::product(), line.get_int("product_id"));
    if (!product || product->get_int("organization_id") != organization_id) throw SaleError(ERR_PRODUCT_MISSING);
    CartLine l;
    l.product_id = line.get_int("product_id");
    l.qty = line.get_int("qty");
    l.unit_price_minor = line.get_int("unit_price_minor");
    l.discount_minor = line.get_int("discount_minor");
    l.discount_percent = line.get_decimal("discount_percent");
    l.tax_rate = line.get_decimal("tax_rate");
    l.sold_by = qty::normalize_sold_by(product->get_opt_text("sold_by"));
    return l;
}

std::vector<CartLine> held_lines(Session& session, std::int64_t organization_id, std::int64_t sale_id) {
    std::vector<CartLine> out;
    for (const Record& r : db::select(session, models::sale_line(), "sale_id = ?", {sale_id}, "id")) {
        out.push_back(cart_line(session, organization_id, r));
    }
    return out;
}

// The organisation's active methods as payments::list_methods gives them, read without writing:
// the built-in methods are made by each device for itself, so a built-in one the host holds no
// row of counts as the active method it would be made as.
std::set<std::string, std::less<>> active_methods(Session& session, std::int64_t organization_id) {
    std::set<std::string, std::less<>> out, held;
    for (const Record& m : models::live_rows_of(session, models::payment_method(), organization_id, false, "id")) {
        held.insert(m.get_text("code"));
        if (m.get_bool("is_active")) out.insert(m.get_text("code"));
    }
    for (const payments::DefaultMethod& d : payments::DEFAULT_METHODS) {
        if (!held.contains(d.code)) out.emplace(d.code);
    }
    return out;
}

// What a later push may not change of a row the host holds.
void require_same(const Record& row, const Record& before, std::initializer_list<std::string_view> columns) {
    for (std::string_view c : columns) {
        const db::Value* now = row.find(c);
        const db::Value* was = before.find(c);
        if (now == nullptr || was == nullptr || !(*now == *was)) throw SaleError(ERR_FIGURES_CHANGED);
    }
}

Record sale_of(Session& session, std::int64_t sale_id) {
    auto sale = db::get(session, models::sale(), sale_id);
    if (!sale) throw SaleError(ERR_DOES_NOT_ADD_UP);  // the parent check lets no such row through
    return *sale;
}

void check_sale(Session& session, std::int64_t organization_id, const Record& sale, const std::optional<Record>& before) {
    static constexpr std::array<std::string_view, 4> LEFT_A_TILL = {STATUS_COMPLETED, STATUS_VOIDED,
                                                                    STATUS_PARTIALLY_REFUNDED, STATUS_REFUNDED};
    const std::string status = sale.get_text("status");
    if (std::find(LEFT_A_TILL.begin(), LEFT_A_TILL.end(), status) == LEFT_A_TILL.end()) {
        throw SaleError(ERR_INVALID_STATUS);
    }
    if (before) {
        // Sold once: a later change says what became of the sale, not what was sold.
        require_same(sale, *before, {"cashier_id", "currency_code", "subtotal_minor", "discount_minor", "tax_minor",
                                     "total_minor"});
        return;
    }
    for (std::string_view c : {"subtotal_minor", "discount_minor", "tax_minor", "total_minor", "total_base_minor"}) {
        if (sale.get_int(c) < 0) throw SaleError(ERR_DOES_NOT_ADD_UP);
    }
    const auto seller = auth::stored_user(session, sale.get_int("cashier_id"), organization_id);
    if (!seller || !seller->can(domain::SELL)) throw SaleError(ERR_SELLER_NOT_ALLOWED);
}

void check_line(Session& session, std::int64_t organization_id, const Record& line, const std::optional<Record>& before) {
    const std::int64_t refunded = line.get_int("refunded_qty");
    if (refunded < 0 || refunded > line.get_int("qty")) throw SaleError(ERR_INVALID_QUANTITY);
    if (before) {
        require_same(line, *before, {"sale_id", "product_id", "qty", "unit_price_minor", "discount_minor", "tax_rate",
                                     "tax_minor", "line_total_minor"});
        return;
    }
    const std::int64_t sale_id = line.get_int("sale_id");
    const Record sale = sale_of(session, sale_id);
    Cart one;
    one.lines.push_back(cart_line(session, organization_id, line));
    check_line_values(one);
    const bool inclusive = tax_inclusive(session, organization_id);
    // Stored before the order discount, as complete_sale stores its lines.
    const LineTotals own = compute_line_totals(one.lines, inclusive, 0).front();
    if (own.tax_minor != line.get_int("tax_minor") || own.total_minor != line.get_int("line_total_minor")) {
        throw SaleError(ERR_DOES_NOT_ADD_UP);
    }
    // Payments travel after every line: a sale with a payment has all of its lines.
    if (!db::select(session, models::payment(), "sale_id = ?", {sale_id}, "id").empty()) {
        throw SaleError(ERR_DOES_NOT_ADD_UP);
    }
    // The lines held so far stay within the sale's subtotal and discounts; more may follow.
    const CartTotals so_far = compute_totals(held_lines(session, organization_id, sale_id), inclusive, 0);
    if (so_far.subtotal_minor > sale.get_int("subtotal_minor") || so_far.discount_minor > sale.get_int("discount_minor")) {
        throw SaleError(ERR_DOES_NOT_ADD_UP);
    }
}

// Whether the lines give the sale's figures to the cent. The till spreads the order discount in
// its cart's order, the last line taking the cents the shares leave, so which line was last moves
// a cent of tax. The host cannot know the cart's order (its lines are held in the order they
// arrived, which a retried line changes), so the figures are taken when they are the till's with
// some line last; every other share is the same whatever the order.
bool lines_give_sale(const std::vector<CartLine>& lines, bool inclusive, std::int64_t order_discount, const Record& sale) {
    const auto gives = [&](std::span<const CartLine> in_order) {
        const CartTotals t = compute_totals(in_order, inclusive, order_discount);
        return t.subtotal_minor == sale.get_int("subtotal_minor") && t.discount_minor == sale.get_int("discount_minor") &&
               t.tax_minor == sale.get_int("tax_minor") && t.total_minor == sale.get_int("total_minor");
    };
    if (gives(lines)) return true;
    if (order_discount == 0) return false;  // nothing is spread: the order moves nothing
    const auto same = [](const CartLine& a, const CartLine& b) {
        return a.qty == b.qty && a.unit_price_minor == b.unit_price_minor && a.discount_minor == b.discount_minor &&
               a.discount_percent == b.discount_percent && a.tax_rate == b.tax_rate && a.sold_by == b.sold_by;
    };
    std::vector<CartLine> in_order;
    in_order.reserve(lines.size());
    for (std::size_t last = 0; last + 1 < lines.size(); ++last) {
        // A line like one tried last already gives the same figures.
        const auto tried = [&](const CartLine& l) { return same(l, lines[last]); };
        if (tried(lines.back()) || std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(last), tried)) {
            continue;
        }
        in_order.clear();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i != last) in_order.push_back(lines[i]);
        }
        in_order.push_back(lines[last]);
        if (gives(in_order)) return true;
    }
    return false;
}

void check_payment(Session& session, std::int64_t organization_id, const Record& payment,
                   const std::optional<Record>& before) {
    if (payment.is_null("sale_id")) return;  // a document's payment
    if (before) {
        require_same(payment, *before, {"sale_id", "method_code", "amount_minor", "tendered_minor", "change_minor"});
        return;
    }
    const Tender tender{payment.get_text("method_code"), payment.get_int("amount_minor"),
                        payment.get_opt_int("tendered_minor"), payment.get_opt_int("change_minor")};
    check_tenders(active_methods(session, organization_id), std::span<const Tender>(&tender, 1));

    const std::int64_t sale_id = payment.get_int("sale_id");
    const Record sale = sale_of(session, sale_id);
    // Every line came before the first payment: now the lines give the sale's figures exactly.
    const std::vector<CartLine> lines = held_lines(session, organization_id, sale_id);
    if (lines.empty()) throw SaleError(ERR_EMPTY_CART);
    std::int64_t line_discounts = 0;
    for (const CartLine& l : lines) line_discounts = utils::money::add_minor(line_discounts, l.discount_minor);
    const std::int64_t order_discount = sale.get_int("discount_minor") - line_discounts;
    if (order_discount < 0) throw SaleError(ERR_DOES_NOT_ADD_UP);
    if (!lines_give_sale(lines, tax_inclusive(session, organization_id), order_discount, sale)) {
        throw SaleError(ERR_DOES_NOT_ADD_UP);
    }
    // As complete_sale: only cash may be handed over beyond the total. Payments short of it may
    // still be on their way.
    std::int64_t not_cash = 0;
    for (const Record& p : db::select(session, models::payment(), "sale_id = ?", {sale_id}, "id")) {
        if (p.get_text("method_code") != payments::CASH) {
            not_cash = utils::money::add_minor(not_cash, p.get_int("amount_minor"));
        }
    }
    if (not_cash > sale.get_int("total_minor")) throw SaleError(ERR_OVERPAID);
}

}  // namespace

void check_pushed_sale_row(Session& session, std::int64_t organization_id, std::string_view table, const Record& row,
                           const std::optional<Record>& before) {
    if (table == ENTITY_SALES) {
        check_sale(session, organization_id, row, before);
    } else if (table == ENTITY_SALE_LINES) {
        check_line(session, organization_id, row, before);
    } else if (table == ENTITY_PAYMENTS) {
        check_payment(session, organization_id, row, before);
    }
}

}  // namespace tavrin::services::sales
