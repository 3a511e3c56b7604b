// The typed face of the till's sales: sale, line and payment rows turned into the values the till
// reads, and the few till actions that take one call each.
#include "tavrin/services/sales.hpp"

#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace tavrin::services::sales {

namespace {

// Keeps the order of the rows, so the lists below reach the till in the order the query functions
// gave them.
template <class Rows>
std::vector<Sale> values_of(const Rows& rows) {
    std::vector<Sale> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(Sale::from_record(row));
    return out;
}

}  // namespace

// A null text becomes empty and a null number 0, but product_id stays optional so a line without a
// product can be told from one with. The weighed flag is not read here, since it depends on the
// product row; read_held_sales sets it afterwards.
SaleLine SaleLine::from_record(const db::Record& l) {
    SaleLine v;
    v.id = l.id();
    v.product_id = l.get_opt_int("product_id");
    v.description = l.get_opt_text("description").value_or("");
    v.qty = l.get_opt_int("qty").value_or(0);
    v.refunded_qty = l.get_opt_int("refunded_qty").value_or(0);
    v.unit_price_minor = l.get_opt_int("unit_price_minor").value_or(0);
    v.line_total_minor = l.get_opt_int("line_total_minor").value_or(0);
    return v;
}

// tendered_minor and change_minor keep their null, so a payment with nothing recorded there
// differs from one with a recorded 0.
SalePayment SalePayment::from_record(const db::Record& p) {
    SalePayment v;
    v.id = p.id();
    v.method_code = p.get_opt_text("method_code").value_or("");
    v.amount_minor = p.get_opt_int("amount_minor").value_or(0);
    v.tendered_minor = p.get_opt_int("tendered_minor");
    v.change_minor = p.get_opt_int("change_minor");
    return v;
}

Sale Sale::from_record(const SaleWithChildren& row) {
    const db::Record& s = row.sale;
    Sale v;
    v.id = s.id();
    v.public_id = s.get_opt_text("public_id").value_or("");
    v.number = s.get_opt_text("number").value_or("");
    v.status = s.get_opt_text("status").value_or("");
    v.customer_id = s.get_opt_int("customer_id");
    v.shift_id = s.get_opt_int("shift_id");
    v.currency_code = s.get_opt_text("currency_code").value_or("");
    v.total_minor = s.get_opt_int("total_minor").value_or(0);
    // Asks for the column first, so a record that doesn't carry created_at still converts and
    // leaves the value unset.
    if (s.has("created_at")) v.created_at = s.get_opt_datetime("created_at");
    for (const db::Record& l : row.lines) v.lines.push_back(SaleLine::from_record(l));
    for (const db::Record& p : row.payments) v.payments.push_back(SalePayment::from_record(p));
    return v;
}

std::optional<Sale> read_sale(db::Session& session, std::int64_t organization_id, std::int64_t sale_id) {
    const auto found = get_sale(session, organization_id, sale_id);
    if (!found) return std::nullopt;
    return Sale::from_record(*found);
}

// Only the id is looked up here; read_sale then loads the sale with its lines and payments, so
// both ways of reading give the same value. An unknown public id, or one of another organisation,
// gives nullopt.
std::optional<Sale> read_sale_by_public_id(db::Session& session, std::int64_t organization_id,
                                           std::string_view public_id) {
    const auto row = session.query_one("SELECT id FROM sales WHERE organization_id = ? AND public_id = ?",
                                       {organization_id, std::string(public_id)});
    if (!row) return std::nullopt;
    return read_sale(session, organization_id, row->get_int(0));
}

// Works in three passes: collect the product ids of all held lines, fetch those products in one
// query, then flag the lines. This avoids a query per line.
std::vector<Sale> read_held_sales(db::Session& session, const domain::SessionUser& user, int limit) {
    std::vector<Sale> held = values_of(list_held_sales(session, user, limit));
    std::string marks;
    // The organisation goes in first because its placeholder comes first in the condition; the ids
    // follow in the order of their marks. Lines with products 7 and 9 give "?, ?" and the values
    // {organisation, 7, 9}. A product on two lines is simply listed twice, which IN accepts.
    db::Params params{user.organization_id};
    for (const Sale& sale : held) {
        for (const SaleLine& l : sale.lines) {
            if (!l.product_id) continue;
            marks += marks.empty() ? "?" : ", ?";
            params.emplace_back(*l.product_id);
        }
    }
    // Without any product there would be an empty IN list, which not every SQL backend accepts,
    // and no line to flag.
    if (marks.empty()) return held;
    std::set<std::int64_t> weighed;
    for (const db::Record& p : db::select(session, db::models::product(),
                                          "organization_id = ? AND id IN (" + marks + ")", params)) {
        if (qty::normalize_sold_by(p.get_opt_text("sold_by")) == qty::SOLD_BY_WEIGHT) weighed.insert(p.id());
    }
    for (Sale& sale : held) {
        // A line without a product, or whose product the query didn't return, counts as not
        // weighed.
        for (SaleLine& l : sale.lines) l.weighed = l.product_id && weighed.count(*l.product_id) > 0;
    }
    return held;
}

// A weighed line is one piece whatever its quantity, because that quantity is a weight. A line of
// 3 units and a weighed line with qty 1250 make 3 + 1 = 4. It relies on the weighed flag, so the
// sale should come from a reader that sets it, such as read_held_sales.
std::int64_t pieces_of(const Sale& sale) {
    std::int64_t n = 0;
    for (const SaleLine& l : sale.lines) n += l.weighed ? 1 : l.qty;
    return n;
}

std::vector<Sale> read_recent_sales(db::Session& session, std::int64_t organization_id, int limit,
                                    const RecentSalesFilter& filter) {
    return values_of(list_recent_sales(session, organization_id, limit, filter));
}

// Not tied to a shift, unlike the returnable sales below, so sales of earlier shifts are listed
// too.
std::vector<Sale> read_reprintable_sales(db::Session& session, std::int64_t organization_id, int limit) {
    RecentSalesFilter filter;
    filter.statuses = {std::string(STATUS_COMPLETED), std::string(STATUS_PARTIALLY_REFUNDED)};
    return read_recent_sales(session, organization_id, limit, filter);
}

// The same two statuses are written out as a filter in read_returnable_sales; change both
// together, or the list and the single lookups will disagree.
bool is_returnable(std::string_view status) {
    return status == STATUS_COMPLETED || status == STATUS_PARTIALLY_REFUNDED;
}

// nullopt means the user has no open shift, while an empty vector means there is one but nothing
// matches. A blank number lists the shift's recent returnable sales up to the limit; otherwise the
// result holds one sale at most.
std::optional<std::vector<Sale>> read_returnable_sales(db::Session& session, const domain::SessionUser& user,
                                                       std::string_view number, int limit) {
    const auto shift = shifts::get_open_shift(session, user);
    if (!shift) return std::nullopt;
    const std::string wanted = utils::text::trimmed(number);
    if (wanted.empty()) {
        RecentSalesFilter filter;
        filter.statuses = {std::string(STATUS_COMPLETED), std::string(STATUS_PARTIALLY_REFUNDED)};
        filter.shift_id = shift->id();
        return read_recent_sales(session, user.organization_id, limit, filter);
    }
    std::vector<Sale> out;
    if (auto one = find_sale_by_number(session, user.organization_id, wanted, shift->id())) {
        Sale sale = Sale::from_record(*one);
        // The lookup by number isn't given a status, so a sale in another status is dropped here.
        if (is_returnable(sale.status)) out.push_back(std::move(sale));
    }
    return out;
}

std::optional<Sale> read_returnable_sale(db::Session& session, const domain::SessionUser& user,
                                         std::int64_t sale_id) {
    auto sale = read_sale(session, user.organization_id, sale_id);
    const auto shift = shifts::get_open_shift(session, user);
    // shift_id is optional, and an empty one never equals the open shift's id, so a sale without a
    // shift is refused as well.
    if (!sale || !shift || !is_returnable(sale->status) || sale->shift_id != shift->id()) return std::nullopt;
    return sale;
}

// The shift is checked before complete_sale is called, so without one the error is thrown and no
// sale is started.
Sale complete_at_open_shift(db::Session& session, const domain::SessionUser& user, const Cart& cart,
                            std::span<const Tender> tenders) {
    const auto shift = shifts::get_open_shift(session, user);
    if (!shift) throw SaleError(ERR_NO_OPEN_SHIFT);
    return Sale::from_record(complete_sale(session, user, cart, tenders, shift->id()));
}

// nullopt means the cart was held; a text is the description of the first line whose product can't
// be found, and then nothing is held. All lines are checked before hold_sale, so a cart is never
// held in part. An open shift is not required: without one the sale is held with no shift.
std::optional<std::string> hold_till_cart(db::Session& session, const domain::SessionUser& user, const Cart& cart) {
    for (const auto& line : cart.lines) {
        if (!products::get_product(session, user.organization_id, line.product_id)) return line.description;
    }
    const auto shift = shifts::get_open_shift(session, user);
    hold_sale(session, user, cart, shift ? std::optional<std::int64_t>(shift->id()) : std::nullopt);
    return std::nullopt;
}

std::optional<CheckoutStart> read_checkout_start(db::Session& session, const domain::SessionUser& user,
                                                 const Cart& cart, bool quick_cash) {
    if (!shifts::get_open_shift(session, user)) return std::nullopt;
    CheckoutStart o;
    const auto org = settings::get_organization(session);
    // With no organisation row, prices are taken as not including tax.
    const bool tax_inclusive = org ? org->get_bool("tax_inclusive") : false;
    o.total = compute_totals(cart.lines, tax_inclusive, cart.cart_discount_minor).total_minor;
    o.currency_code = cart.currency_code;
    // When the currency has no format, the symbol and decimals keep the defaults of CheckoutStart.
    if (const auto format = currency::get_currency_format(session, o.currency_code)) {
        o.currency_symbol = format->symbol;
        o.decimals = format->decimal_places;
    }
    o.kick_switch = printing::KICK_DRAWER.read(session);
    o.auto_print = printing::AUTO_PRINT.read(session);
    // Quick cash needs only the cash method's drawer setting, so methods stays empty; a missing
    // cash method reads as not opening the drawer.
    if (quick_cash) {
        const auto cash = payments::get_by_code(session, user.organization_id, "cash");
        o.cash_opens_drawer = cash && cash->get_bool("opens_drawer");
    } else {
        for (const db::Record& m : payments::list_methods(session, user.organization_id, true))
            o.methods.push_back({m.get_text("code"), payments::method_label(m), m.get_bool("opens_drawer")});
    }
    return o;
}

std::optional<SaleForDocument> read_sale_for_document(db::Session& session, std::int64_t organization_id,
                                                      std::int64_t sale_id,
                                                      std::optional<std::int64_t> preferred_customer_id) {
    auto sale = read_sale(session, organization_id, sale_id);
    if (!sale) return std::nullopt;
    SaleForDocument out;
    const db::Record walk_in = customers::ensure_walk_in(session, organization_id);
    out.walk_in_name = walk_in.get_opt_text("name").value_or("");
    // The sale's own customer wins, then the preferred one, then the walk-in. A sale with no
    // customer and a preferred id of 12 gives 12; with neither, the walk-in's id.
    out.customer_id = sale->customer_id.value_or(preferred_customer_id.value_or(walk_in.id()));
    // The billed customer as stored, deleted or not: the document names whom the sale was for.
    const auto customer = db::get(session, db::models::customer(), out.customer_id);
    // customer_name stays empty for the walk-in, a missing row or a customer of another
    // organisation, while customer_id keeps the id chosen above.
    if (customer && customer->get_int("organization_id") == organization_id && !customer->get_bool("is_walk_in"))
        out.customer_name = customer->get_opt_text("name").value_or("");
    // Moved last, because the customer choice above still reads the sale.
    out.sale = std::move(*sale);
    return out;
}

}  // namespace tavrin::services::sales
