#include "tavrin/services/sales.hpp"

#include "tavrin/config.hpp"
#include "tavrin/services/auth.hpp"

#include "tavrin/db/text_match.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/pricing.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/decimal.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

namespace tavrin::services::sales {

namespace {

namespace models = db::models;
using db::Record;
using db::Session;

using utils::money::add_minor;

// The user's organisation while it is not deleted.
std::optional<Record> live_organization(Session& session, std::int64_t organization_id) {
    auto rows = db::select(session, models::organization(), "id = ? AND deleted_at IS NULL", {organization_id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

Record require_organization(Session& session, const domain::SessionUser& user) {
    auto org = live_organization(session, user.organization_id);
    if (!org) throw SaleError(ERR_NO_ORG);
    return std::move(*org);
}

// A given shift must be open at the user's own organisation and location. The row is read with
// a shared lock, which the close's exclusive one waits for (and the other way round), so a sale
// either lands before the close (and is counted in the report stored with it) or finds the shift
// closed. Shared, because every till of the location sells in the one shift: an exclusive lock
// would make their sales wait on each other, and on a server cluster a sale applied from another
// node would end the local one holding it.
void require_open_shift(Session& session, const domain::SessionUser& user, std::optional<std::int64_t> shift_id) {
    if (!shift_id) return;
    const auto row = session.query_one(
        "SELECT id FROM shifts WHERE id = ? AND organization_id = ? AND location_id = ? AND status = ?" +
            std::string(session.for_share()),
        {*shift_id, user.organization_id, user.location_id, std::string(shifts::STATUS_OPEN)});
    if (!row) throw SaleError(ERR_NO_OPEN_SHIFT);
}

// Runs fn(placeholders, ids) over the ids in slices, so that no statement binds more values
// than SQLite 3.15 allows (999).
template <class F>
void in_slices(const std::set<std::int64_t>& ids, F&& fn) {
    constexpr std::size_t SLICE = 500;
    std::vector<std::int64_t> all(ids.begin(), ids.end());
    for (std::size_t start = 0; start < all.size(); start += SLICE) {
        const std::size_t n = std::min(SLICE, all.size() - start);
        std::string marks;
        for (std::size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
        fn(marks, std::span<const std::int64_t>(all.data() + start, n));
    }
}

// The organisation's product rows (deleted ones included) for these ids, by id. Another
// organisation's product is not among them: it counts as missing.
std::map<std::int64_t, Record> products_by_id(Session& session, std::int64_t organization_id,
                                              const std::set<std::int64_t>& ids) {
    std::map<std::int64_t, Record> out;
    in_slices(ids, [&](const std::string& marks, std::span<const std::int64_t> slice) {
        // By id alone: with the organisation in the statement SQLite may walk every product of it
        // by the name index instead of reading these few rows.
        db::Params params(slice.begin(), slice.end());
        for (Record& r : db::select(session, models::product(), "id IN (" + marks + ")", params, "")) {
            if (r.get_int("organization_id") != organization_id) continue;
            const std::int64_t id = r.id();
            out.emplace(id, std::move(r));
        }
    });
    return out;
}

// The balances of these products at the location, in one plain read; a product without a
// balance row has none on hand. Reading (rather than get_qty, which creates missing rows) takes
// no row lock before the sale's number: the only locks a sale takes are a shared one on its
// shift, its number's row (the till's block, or the series row), then its balances in product-id
// order, so two sales can never wait on each other crosswise.
// "stock_balances", on the server with its (location, product) key named: given several
// products (and an order by product) the server's planner reads the balances by the location
// alone, walking every balance of the location with a product condition per entry, instead of
// reading the few keys.
std::string balances_by_key(Session& session) {
    std::string from = "stock_balances";
    if (session.backend() != db::Backend::mysql) return from;
    for (const db::Index& ix : models::stock_balance().indexes) {
        if (ix.unique && ix.columns == std::vector<std::string>{"location_id", "product_id"}) {
            from += " USE INDEX (" + db::quote_identifier(session.backend(), ix.name) + ")";
        }
    }
    return from;
}

std::map<std::int64_t, std::int64_t> quantities_on_hand(Session& session, std::int64_t location_id,
                                                        const std::set<std::int64_t>& product_ids) {
    std::map<std::int64_t, std::int64_t> out;
    const std::string from = balances_by_key(session);
    in_slices(product_ids, [&](const std::string& marks, std::span<const std::int64_t> slice) {
        db::Params params{location_id};
        params.insert(params.end(), slice.begin(), slice.end());
        for (const db::Row& row : session.query(
                 "SELECT product_id, qty FROM " + from + " WHERE location_id = ? AND product_id IN (" + marks + ")",
                 params)) {
            out[row.get_int(0)] = row.get_int(1);
        }
    });
    return out;
}

std::map<std::int64_t, Record> products_of_lines(Session& session, std::int64_t organization_id,
                                                 const std::vector<Record>& lines) {
    std::set<std::int64_t> ids;
    for (const Record& l : lines) ids.insert(l.get_int("product_id"));
    return products_by_id(session, organization_id, ids);
}

// The sale's stock lines applied as stock::apply_sale_deduction applies them (per line in
// product-id order, the balance after each in its movement), with the balances read and locked
// in one statement in product-id order and written back in one; each movement is its own row.
// nullopt, having changed nothing, when a product has no balance row yet: the stock service
// creates those one by one.
std::optional<std::vector<stock::StockMovement>> deduct_for_sale(Session& session, std::int64_t location_id,
                                                                 const std::vector<stock::StockLine>& lines,
                                                                 std::int64_t user_id, const std::string& sale_public_id,
                                                                 bool allow_negative) {
    if (lines.empty()) return std::vector<stock::StockMovement>{};
    std::set<std::int64_t> ids;
    for (const stock::StockLine& l : lines) ids.insert(l.product_id);
    struct Balance {
        std::int64_t id = 0;
        std::int64_t qty = 0;
    };
    std::map<std::int64_t, Balance> balances;
    // Every column, as db::select reads them, from the balances read by their key.
    std::string head = db::select_sql(models::stock_balance(), session.backend());
    head = head.substr(0, head.rfind(" FROM ")) + " FROM " + balances_by_key(session);
    in_slices(ids, [&](const std::string& marks, std::span<const std::int64_t> slice) {
        db::Params params{location_id};
        params.insert(params.end(), slice.begin(), slice.end());
        const std::string sql = head + " WHERE location_id = ? AND product_id IN (" + marks + ") ORDER BY product_id" +
                                std::string(session.for_update());
        for (const db::Row& row : session.query(sql, params)) {
            const Record r = db::from_row(models::stock_balance(), row);
            balances[r.get_int("product_id")] = Balance{r.id(), r.get_int("qty")};
        }
    });
    if (balances.size() != ids.size()) return std::nullopt;

    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lines[a].product_id < lines[b].product_id; });
    std::vector<std::int64_t> after(lines.size());
    for (std::size_t i : order) {
        Balance& b = balances.at(lines[i].product_id);
        std::int64_t next = 0;
        if (__builtin_sub_overflow(b.qty, lines[i].qty, &next)) throw stock::StockError(stock::ERR_QTY_OUT_OF_RANGE);
        if (next < 0 && !allow_negative) throw stock::StockError(stock::ERR_NEGATIVE_STOCK_BLOCKED);
        b.qty = next;
        after[i] = next;
    }

    // Balances travel to no other till, so one statement sets them all.
    std::string cases;
    std::string marks;
    db::Params params;
    for (const auto& [product_id, b] : balances) {
        cases += " WHEN ? THEN ?";
        params.emplace_back(b.id);
        params.emplace_back(b.qty);
    }
    params.emplace_back(db::utcnow());
    for (const auto& [product_id, b] : balances) {
        marks += marks.empty() ? "?" : ", ?";
        params.emplace_back(b.id);
    }
    session.execute("UPDATE stock_balances SET qty = CASE id" + cases + " END, updated_at = ? WHERE id IN (" + marks + ")",
                    params);

    std::vector<Record> movements;
    movements.reserve(lines.size());
    for (std::size_t i : order) {
        Record movement;
        movement.set("location_id", location_id)
            .set("product_id", lines[i].product_id)
            .set("reason_code", std::string(stock::REASON_SALE))
            .set("qty_delta", -lines[i].qty)
            .set("qty_after", after[i])
            .set("user_id", user_id == 0 ? db::Value{} : db::Value{user_id})
            .set("reference_type", std::string(stock::REFERENCE_SALE))
            .set("reference_id", sale_public_id)
            .set("note", std::string())
            .set("cost_minor", db::Value{})
            .set("currency_code", db::Value{});
        movements.push_back(std::move(movement));
    }
    std::vector<Record> stored = db::insert_many(session, models::stock_movement(), movements);
    std::vector<stock::StockMovement> out(lines.size());
    for (std::size_t k = 0; k < order.size(); ++k) out[order[k]] = stock::StockMovement::from_record(stored[k]);
    return out;
}

const Record* find_product(const std::map<std::int64_t, Record>& products, std::int64_t id) {
    auto it = products.find(id);
    return it == products.end() ? nullptr : &it->second;
}

bool is_sellable(const Record& product) {
    return product.is_null("deleted_at") && product.get_bool("is_active");
}

int decimals_of(const Record& currency_row) { return static_cast<int>(currency_row.get_int("decimal_places")); }

// What a cart costs in its own currency and in the base currency.
struct Pricing {
    std::string currency_code;  // upper-cased
    utils::Decimal rate = 1;
    CartTotals totals;
    std::int64_t total_base_minor = 0;
};

Pricing price_cart(Session& session, const Record& org, const Cart& cart, std::span<const CartLine> lines) {
    Pricing p;
    p.currency_code = utils::text::to_upper_ascii(cart.currency_code);
    const Record base = currency::get_base_currency(session);
    const int base_decimals = decimals_of(base);
    int decimals = base_decimals;
    if (p.currency_code != base.get_text("code")) {
        p.rate = currency::get_rate_to_base(session, p.currency_code);
        auto own = currency::get_currency(session, p.currency_code);
        decimals = own ? decimals_of(*own) : 2;
    }
    p.totals = compute_totals(lines, org.get_bool("tax_inclusive"), cart.cart_discount_minor);
    p.total_base_minor = utils::convert_to_base(p.totals.total_minor, p.rate, decimals, base_decimals);
    return p;
}

Record insert_sale(Session& session, const domain::SessionUser& user, const Cart& cart, const Pricing& p,
                   std::string_view series, std::string_view status, std::optional<std::int64_t> shift_id) {
    Record sale;
    sale.set("organization_id", user.organization_id)
        .set("location_id", user.location_id)
        .set("number", documents::next_number(session, user.organization_id, series))
        .set("status", std::string(status))
        .set("cashier_id", user.id)
        .set("customer_id", db::nullable(cart.customer_id))
        .set("shift_id", db::nullable(shift_id))
        .set("currency_code", p.currency_code)
        .set("exchange_rate_to_base", p.rate)
        .set("subtotal_minor", p.totals.subtotal_minor)
        .set("discount_minor", p.totals.discount_minor)
        .set("tax_minor", p.totals.tax_minor)
        .set("total_minor", p.totals.total_minor)
        .set("total_base_minor", p.total_base_minor)
        .set("note", cart.note);
    if (!cart.sale_public_id.empty()) sale.set("public_id", cart.sale_public_id);
    return db::insert(session, models::sale(), std::move(sale));
}

// The stored line: tax and total before the order discount (the order discount reaches only
// the sale's own figures).
Record line_row(std::int64_t sale_id, const CartLine& line, const LineTotals& before_order, const Record& product) {
    Record row;
    row.set("sale_id", sale_id)
        .set("product_id", line.product_id)
        .set("description", line.description.empty() ? product.get_text("name") : line.description)
        .set("qty", line.qty)
        .set("unit_price_minor", line.unit_price_minor)
        .set("discount_minor", line.discount_minor)
        .set("discount_mode", std::string(manual_discount_mode(line)))
        .set("discount_percent", manual_discount_mode(line) == DISCOUNT_MODE_PERCENT
                                     ? line.discount_percent.quantize(4, utils::Rounding::half_even)
                                     : utils::Decimal(0))
        .set("tax_rate", line.tax_rate)
        .set("tax_minor", before_order.tax_minor)
        .set("line_total_minor", before_order.total_minor)
        .set("price_list_id", db::nullable(line.price_list_id))
        .set("promotion_id", db::nullable(line.promotion_id))
        .set("refunded_qty", std::int64_t{0});
    return row;
}

void write_audit(Session& session, const domain::SessionUser& user, std::string_view action, const Record& sale,
                 std::string detail, const std::optional<domain::SessionUser>& approver = std::nullopt) {
    if (approver) detail += (detail.empty() ? "" : " ") + std::string("approved_by:") + approver->username;
    audit::AuditEntry entry;
    entry.organization_id = user.organization_id;
    entry.user_id = user.id;
    entry.action = std::string(action);
    entry.entity_type = std::string(AUDIT_ENTITY_SALE);
    entry.entity_id = sale.get_text("public_id");
    entry.detail = std::move(detail);
    audit::log_action(session, entry);
}

// The live sale of the organisation with its lines (and payments when asked). `lock` holds the
// sale row until the unit of work ends: an operation that checks the sale's status and then
// changes it reads it so, or two tills could both pass the check.
std::optional<SaleWithChildren> load_org_sale(Session& session, std::int64_t organization_id, std::int64_t sale_id,
                                              bool with_payments, bool lock = false) {
    auto rows = db::select(session, models::sale(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {sale_id, organization_id}, "id", lock);
    if (rows.empty()) return std::nullopt;
    return std::move(models::with_children(session, std::move(rows), with_payments).front());
}

// Duplicate ids merged: the later quantity at the place of the first mention.
RefundQuantities merged(const RefundQuantities& line_qtys) {
    RefundQuantities out;
    std::map<std::int64_t, std::size_t> at;
    for (const auto& [id, q] : line_qtys) {
        auto [it, fresh] = at.emplace(id, out.size());
        if (fresh) {
            out.emplace_back(id, q);
        } else {
            out[it->second].second = q;
        }
    }
    return out;
}

}  // namespace

std::string refund_detail(const RefundQuantities& line_qtys) {
    std::string out = "{";
    bool first = true;
    for (const auto& [id, q] : merged(line_qtys)) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(id);
        out += ": ";
        out += std::to_string(q);
    }
    out += '}';
    return out;
}

// The lines as a sale takes them: goods going out, at no negative price or discount.
void check_line_values(const Cart& cart) {
    for (const CartLine& l : cart.lines) {
        // Goods come back through refund_sale, never as a line of a sale; a line of nothing
        // sells nothing and only muddles the counts.
        if (l.qty <= 0) throw SaleError(ERR_INVALID_QUANTITY);
        if (l.unit_price_minor < 0 || l.discount_minor < 0 || l.discount_minor > line_gross(l) ||
            l.discount_percent < utils::Decimal(0) || l.discount_percent > utils::Decimal(100)) {
            throw SaleError(ERR_INVALID_DISCOUNT);
        }
    }
    if (cart.cart_discount_minor < 0) throw SaleError(ERR_INVALID_DISCOUNT);
}

// Tenders of the organisation's active methods (cash always), none of a negative amount; change
// only from cash, and cash tendered is the amount plus its change.
void check_tenders(Session& session, std::int64_t organization_id, std::span<const Tender> tenders) {
    if (tenders.empty()) return;
    std::set<std::string, std::less<>> active;
    for (const Record& m : payments::list_methods(session, organization_id, true)) active.insert(m.get_text("code"));
    check_tenders(active, tenders);
}

void check_tenders(const std::set<std::string, std::less<>>& active, std::span<const Tender> tenders) {
    for (const Tender& t : tenders) {
        // Cash is always taken, even switched off in the settings: the drawer is there.
        if (t.method_code != payments::CASH && !active.contains(t.method_code)) {
            throw SaleError(ERR_UNKNOWN_PAYMENT_METHOD);
        }
        if (t.amount_minor < 0) throw SaleError(ERR_INVALID_TENDER);
        const std::int64_t change = t.change_minor.value_or(0);
        if (change < 0 || (change > 0 && t.method_code != payments::CASH)) throw SaleError(ERR_INVALID_TENDER);
        if (t.tendered_minor && *t.tendered_minor != add_minor(t.amount_minor, change)) {
            throw SaleError(ERR_INVALID_TENDER);
        }
    }
}

namespace {

// Each line at the price the pricing service gives now, as the till asked it when it added or
// repriced the line, unless the user may set the catalogue's prices itself.
// A cart in another currency than the base carries the nearest price in its own currency: its
// price, taken back to the base, is within half of one of its own minor units of the base price.
// `products` holds the organisation's rows of the cart's products (products_by_id).
void check_line_prices(Session& session, const domain::SessionUser& user, const Cart& cart,
                       const std::map<std::int64_t, Record>& products) {
    const auto stored = auth::stored_user(session, user.id, user.organization_id);
    if (stored && stored->can(domain::MANAGE_CATALOG)) return;
    const Record base = currency::get_base_currency(session);
    const std::string code = utils::text::to_upper_ascii(cart.currency_code);
    const bool foreign = code != base.get_text("code");
    utils::Decimal rate = 1;
    int decimals = decimals_of(base);
    if (foreign) {
        rate = currency::get_rate_to_base(session, code);
        auto own = currency::get_currency(session, code);
        decimals = own ? decimals_of(*own) : 2;
    }
    const auto in_base = [&](std::int64_t minor) {
        return utils::convert_to_base(minor, rate, decimals, decimals_of(base));
    };
    const std::int64_t slack = foreign ? in_base(1) / 2 + 1 : 0;
    // Every line priced at once: the customer and the promotions are read once for the cart.
    std::vector<pricing::LineToPrice> asked;
    asked.reserve(cart.lines.size());
    for (const CartLine& l : cart.lines) {
        const Record* product = find_product(products, l.product_id);
        if (product == nullptr || !product->is_null("deleted_at")) throw SaleError(ERR_PRODUCT_MISSING);
        asked.push_back({product, l.qty});
    }
    const auto prices = pricing::resolve_line_prices(session, user.organization_id, asked, cart.customer_id);
    for (std::size_t i = 0; i < cart.lines.size(); ++i) {
        const CartLine& l = cart.lines[i];
        const std::int64_t given = foreign ? in_base(l.unit_price_minor) : l.unit_price_minor;
        const std::int64_t expected = prices[i].unit_price_minor;
        const std::int64_t gap = given > expected ? given - expected : expected - given;
        if (gap > slack) throw SaleError(ERR_PRICE_CHANGED);
    }
}

}  // namespace

void check_cart_discount(Session& session, const domain::SessionUser& user, const Cart& cart,
                         const std::optional<DiscountLimits>& limits) {
    // The rights stored now decide, the user's and the approver's alike, not the signed-in copies:
    // a copy with no row behind it holds no right at all.
    auto acting = auth::stored_user(session, user.id, user.organization_id);
    if (!acting) {
        acting = user;
        acting->permissions = domain::PermissionSet{};
    }
    std::optional<domain::SessionUser> approver;
    if (cart.pricing_authorized) approver = auth::stored_user(session, cart.pricing_approver_id, user.organization_id);
    check_discount_limit(*acting, cart.lines, cart.cart_discount_minor, limits, approver ? &*approver : nullptr);
}

SaleWithChildren complete_sale(Session& session, const domain::SessionUser& user, const Cart& cart,
                               std::span<const Tender> tenders, std::optional<std::int64_t> shift_id) {
    domain::require(user, domain::SELL);
    if (cart.lines.empty()) throw SaleError(ERR_EMPTY_CART);
    const Record org = require_organization(session, user);
    require_open_shift(session, user, shift_id);
    check_line_values(cart);

    check_cart_discount(session, user, cart,
                        DiscountLimits{org.get_opt_decimal("cashier_discount_limit"),
                                       org.get_opt_decimal("manager_discount_limit")});

    const Pricing pricing = price_cart(session, org, cart, cart.lines);

    check_tenders(session, user.organization_id, tenders);
    std::int64_t paid = 0;
    for (const Tender& t : tenders) paid = add_minor(paid, t.amount_minor);
    if (paid < pricing.totals.total_minor) throw SaleError(ERR_INSUFFICIENT_PAYMENT);
    // Only cash may be handed over beyond the total (its change); a card takes no more than is due.
    std::int64_t not_cash = 0;
    for (const Tender& t : tenders) {
        if (t.method_code != payments::CASH) not_cash = add_minor(not_cash, t.amount_minor);
    }
    if (not_cash > pricing.totals.total_minor) throw SaleError(ERR_OVERPAID);

    // Stock check, line by line in cart order; each line against the balance on its own.
    const bool allow_negative = org.get_bool("allow_negative_stock");
    std::set<std::int64_t> product_ids;
    for (const CartLine& l : cart.lines) product_ids.insert(l.product_id);
    const auto products = products_by_id(session, user.organization_id, product_ids);
    std::map<std::int64_t, std::int64_t> on_hand;
    if (!allow_negative) {
        std::set<std::int64_t> tracked;
        for (const auto& [id, product] : products) {
            if (is_sellable(product) && product.get_bool("track_stock")) tracked.insert(id);
        }
        on_hand = quantities_on_hand(session, user.location_id, tracked);
    }
    check_line_prices(session, user, cart, products);
    for (const CartLine& l : cart.lines) {
        const Record* product = find_product(products, l.product_id);
        if (product == nullptr || !is_sellable(*product)) throw SaleError(ERR_PRODUCT_MISSING);
        if (!allow_negative && product->get_bool("track_stock")) {
            auto it = on_hand.find(l.product_id);
            if ((it == on_hand.end() ? 0 : it->second) < l.qty) {
                throw SaleError::insufficient_stock(product->get_text("name"));
            }
        }
    }

    SaleWithChildren out;
    out.sale = insert_sale(session, user, cart, pricing, SERIES_SALE, STATUS_COMPLETED, shift_id);
    const std::int64_t sale_id = out.sale.id();
    const std::string sale_public_id = out.sale.get_text("public_id");

    const auto before_order = compute_line_totals(cart.lines, org.get_bool("tax_inclusive"), 0);
    std::vector<stock::StockLine> deductions;
    std::vector<Record> line_rows;
    line_rows.reserve(cart.lines.size());
    for (std::size_t i = 0; i < cart.lines.size(); ++i) {
        const CartLine& l = cart.lines[i];
        const Record& product = *find_product(products, l.product_id);
        line_rows.push_back(line_row(sale_id, l, before_order[i], product));
        // The product's own flag decides, not the line's copy of it.
        if (product.get_bool("track_stock")) deductions.push_back({l.product_id, l.qty});
    }
    out.lines = db::insert_many(session, models::sale_line(), line_rows);
    // The whole sale at once, so the balances are locked in product-id order.
    auto deducted = deduct_for_sale(session, user.location_id, deductions, user.id, sale_public_id, allow_negative);
    const auto movements = deducted ? std::move(*deducted)
                                    : stock::apply_sale_deduction(session, user.location_id, deductions, user.id,
                                                                  sale_public_id, allow_negative);

    std::vector<Record> payment_rows;
    payment_rows.reserve(tenders.size());
    for (const Tender& t : tenders) {
        Record row;
        row.set("sale_id", sale_id)
            .set("method_code", t.method_code)
            .set("amount_minor", t.amount_minor)
            .set("currency_code", pricing.currency_code)
            .set("tendered_minor", db::nullable(t.tendered_minor))
            .set("change_minor", db::nullable(t.change_minor));
        payment_rows.push_back(std::move(row));
    }
    out.payments = db::insert_many(session, models::payment(), payment_rows);

    write_audit(session, user, ACTION_COMPLETE, out.sale, out.sale.get_text("number"));
    return out;
}

SaleWithChildren hold_sale(Session& session, const domain::SessionUser& user, const Cart& cart,
                           std::optional<std::int64_t> shift_id) {
    domain::require(user, domain::SELL);
    if (cart.lines.empty()) throw SaleError(ERR_EMPTY_CART);
    const Record org = require_organization(session, user);
    require_open_shift(session, user, shift_id);
    check_line_values(cart);

    std::set<std::int64_t> product_ids;
    for (const CartLine& l : cart.lines) product_ids.insert(l.product_id);
    const auto products = products_by_id(session, user.organization_id, product_ids);
    // Lines of products that no longer exist cannot be stored; the totals are those of the lines
    // that are, so that a recall derives the order discount from what was kept.
    std::vector<CartLine> kept;
    for (const CartLine& l : cart.lines) {
        if (find_product(products, l.product_id) != nullptr) kept.push_back(l);
    }
    const Pricing pricing = price_cart(session, org, cart, kept);

    SaleWithChildren out;
    out.sale = insert_sale(session, user, cart, pricing, SERIES_HOLD, STATUS_HELD, shift_id);
    const auto before_order = compute_line_totals(kept, org.get_bool("tax_inclusive"), 0);
    std::vector<Record> line_rows;
    line_rows.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        line_rows.push_back(line_row(out.sale.id(), kept[i], before_order[i], *find_product(products, kept[i].product_id)));
    }
    out.lines = db::insert_many(session, models::sale_line(), line_rows);
    // Not queued for sync: a held cart never leaves the till that parked it.
    write_audit(session, user, ACTION_HOLD, out.sale, out.sale.get_text("number"));
    return out;
}

std::vector<SaleWithChildren> list_held_sales(Session& session, const domain::SessionUser& user, int limit) {
    domain::require(user, domain::SELL);
    if (limit <= 0) return {};
    auto rows = db::select(session, models::sale(),
                           "organization_id = ? AND location_id = ? AND status = ? AND deleted_at IS NULL",
                           {user.organization_id, user.location_id, std::string(STATUS_HELD)},
                           "created_at DESC, id DESC", db::Page{limit});
    return models::with_children(session, std::move(rows), false);
}

Cart recall_held_sale(Session& session, const domain::SessionUser& user, std::int64_t sale_id) {
    domain::require(user, domain::SELL);
    auto held = load_org_sale(session, user.organization_id, sale_id, false, true);
    if (!held || held->sale.get_text("status") != STATUS_HELD) throw SaleError(ERR_HELD_NOT_FOUND);
    const Record& sale = held->sale;

    Cart cart;
    cart.currency_code = sale.get_text("currency_code");
    cart.customer_id = sale.get_opt_int("customer_id");
    cart.note = sale.get_opt_text("note").value_or("");

    const auto products = products_of_lines(session, user.organization_id, held->lines);
    std::int64_t line_discounts = 0;
    for (const Record& r : held->lines) {
        CartLine l;
        l.product_id = r.get_int("product_id");
        l.description = r.get_text("description");
        l.qty = r.get_int("qty");
        l.unit_price_minor = r.get_int("unit_price_minor");
        l.discount_minor = r.get_int("discount_minor");
        l.tax_rate = r.get_decimal("tax_rate");
        // The line keeps the kind of discount it was given, so a quantity changed after the
        // recall recomputes a percentage and keeps an amount, as before the hold.
        const std::string mode = r.get_opt_text("discount_mode").value_or("");
        if (mode == DISCOUNT_MODE_PERCENT) {
            l.discount_mode = std::string(DISCOUNT_MODE_PERCENT);
            l.discount_percent = r.get_opt_decimal("discount_percent").value_or(utils::Decimal(0));
        } else if (mode == DISCOUNT_MODE_AMOUNT && l.discount_minor > 0) {
            apply_line_discount_amount(l, l.discount_minor);
        }
        if (const Record* p = find_product(products, l.product_id)) {
            l.track_stock = p->get_bool("track_stock");
            l.sold_by = qty::normalize_sold_by(p->get_opt_text("sold_by"));
        } else {
            l.track_stock = true;
            l.sold_by = config::DEFAULT_SOLD_BY;
        }
        l.price_list_id = r.get_opt_int("price_list_id");
        l.promotion_id = r.get_opt_int("promotion_id");
        line_discounts = add_minor(line_discounts, l.discount_minor);
        cart.lines.push_back(std::move(l));
    }
    // As an amount, so recomputing after a change keeps it instead of re-deriving a percentage.
    cart.cart_discount_minor = std::max<std::int64_t>(0, sale.get_int("discount_minor") - line_discounts);
    cart.cart_discount_mode = std::string(DISCOUNT_MODE_AMOUNT);
    cart.cart_discount_percent = utils::Decimal(0);
    cart.pricing_authorized = false;
    cart.pricing_approver_id = 0;

    write_audit(session, user, ACTION_RECALL, sale, sale.get_text("number"));
    models::delete_sale(session, sale.id());
    return cart;
}

SaleWithChildren void_sale(Session& session, const domain::SessionUser& user, std::int64_t sale_id,
                           std::string_view reason, const std::optional<domain::SessionUser>& approver) {
    domain::require(user, domain::VOID_REFUND);
    auto found = load_org_sale(session, user.organization_id, sale_id, false, true);
    if (!found || found->sale.get_text("status") != STATUS_COMPLETED) throw SaleError(ERR_CANNOT_VOID);
    const Record& sale = found->sale;

    const auto products = products_of_lines(session, user.organization_id, found->lines);
    std::vector<stock::StockLine> restock;
    for (const Record& r : found->lines) {
        const Record* p = find_product(products, r.get_int("product_id"));
        const std::int64_t remaining = r.get_int("qty") - r.get_int("refunded_qty");
        if (p != nullptr && p->get_bool("track_stock") && remaining > 0) {
            restock.push_back({r.get_int("product_id"), remaining});
        }
    }
    stock::apply_return_restock(session, sale.get_int("location_id"), restock, user.id, sale.get_text("public_id"),
                                stock::REASON_VOID);

    db::update(session, models::sale(), sale.id(),
               Record{{"status", std::string(STATUS_VOIDED)}, {"void_reason", std::string(reason)}});
    write_audit(session, user, ACTION_VOID, sale, std::string(reason), approver);
    return *models::load_sale(session, sale.id());
}

SaleWithChildren refund_sale(Session& session, const domain::SessionUser& user, std::int64_t sale_id,
                             const RefundQuantities& line_qtys, bool restock,
                             const std::optional<domain::SessionUser>& approver) {
    domain::require(user, domain::BASIC_RETURN);
    auto found = load_org_sale(session, user.organization_id, sale_id, false, true);
    if (!found) throw SaleError(ERR_CANNOT_REFUND);
    const std::string status = found->sale.get_text("status");
    if (status != STATUS_COMPLETED && status != STATUS_PARTIALLY_REFUNDED) throw SaleError(ERR_CANNOT_REFUND);
    const Record& sale = found->sale;

    const RefundQuantities wanted = merged(line_qtys);
    std::map<std::int64_t, std::int64_t> by_line(wanted.begin(), wanted.end());
    const auto products = restock ? products_of_lines(session, user.organization_id, found->lines)
                                  : std::map<std::int64_t, Record>{};

    struct Change {
        std::int64_t line_id;
        std::int64_t refunded_qty;
        std::string public_id;
    };
    std::vector<Change> changes;
    std::vector<stock::StockLine> back;
    bool all_returned = true;
    for (const Record& r : found->lines) {
        const std::int64_t qty = r.get_int("qty");
        std::int64_t refunded = r.get_int("refunded_qty");
        auto it = by_line.find(r.id());
        const std::int64_t asked = it == by_line.end() ? 0 : it->second;
        if (asked > 0) {
            if (asked > qty - refunded) throw SaleError(ERR_REFUND_QTY_EXCEEDS);
            refunded += asked;
            changes.push_back({r.id(), refunded, r.get_text("public_id")});
            const Record* p = restock ? find_product(products, r.get_int("product_id")) : nullptr;
            if (p != nullptr && p->get_bool("track_stock")) back.push_back({r.get_int("product_id"), asked});
        }
        if (refunded < qty) all_returned = false;
    }
    if (changes.empty()) throw SaleError(ERR_NOTHING_TO_REFUND);

    for (const Change& c : changes) {
        db::update(session, models::sale_line(), c.line_id, Record{{"refunded_qty", c.refunded_qty}});
    }
    stock::apply_return_restock(session, sale.get_int("location_id"), back, user.id, sale.get_text("public_id"),
                                stock::REASON_RETURN);
    const std::string_view new_status = all_returned ? STATUS_REFUNDED : STATUS_PARTIALLY_REFUNDED;
    db::update(session, models::sale(), sale.id(), Record{{"status", std::string(new_status)}});
    write_audit(session, user, ACTION_REFUND, sale, refund_detail(wanted), approver);
    return *models::load_sale(session, sale.id());
}

std::optional<SaleWithChildren> get_sale(Session& session, std::int64_t organization_id, std::int64_t sale_id) {
    return load_org_sale(session, organization_id, sale_id, true);
}

std::vector<SaleWithChildren> list_recent_sales(Session& session, std::int64_t organization_id, int limit,
                                                const RecentSalesFilter& filter) {
    if (limit <= 0) return {};
    std::string where = "organization_id = ? AND deleted_at IS NULL";
    db::Params params{organization_id};
    if (!filter.statuses.empty()) {
        // Statuses and numbers compare exactly on both backends.
        where += " AND " + db::exact_in_sql(session.backend(), "status", filter.statuses.size());
        for (const std::string& status : filter.statuses) params.emplace_back(status);
    } else if (filter.status) {
        where += " AND " + db::exact_equals_sql(session.backend(), "status");
        params.emplace_back(*filter.status);
    }
    if (filter.shift_id) {
        where += " AND shift_id = ?";
        params.emplace_back(*filter.shift_id);
    }
    auto rows = db::select(session, models::sale(), where, params, "created_at DESC, id DESC", db::Page{limit});
    return models::with_children(session, std::move(rows), true);
}

std::optional<SaleWithChildren> find_sale_by_number(Session& session, std::int64_t organization_id,
                                                    std::string_view number, std::optional<std::int64_t> shift_id) {
    const std::string text = utils::text::trimmed(number);
    if (text.empty()) return std::nullopt;
    std::string where = "organization_id = ? AND " + db::exact_equals_sql(session.backend(), "number") +
                        " AND deleted_at IS NULL";
    db::Params params{organization_id, text};
    if (shift_id) {
        where += " AND shift_id = ?";
        params.emplace_back(*shift_id);
    }
    auto rows = db::select(session, models::sale(), where, params, "id", db::Page{1});
    if (rows.empty()) return std::nullopt;
    return std::move(models::with_children(session, std::move(rows), true).front());
}

}  // namespace tavrin::services::sales
