// One day at the till of the demo shop, from a fresh installation to the closed shift, on each
// backend: sign-in, a shift with a float, sales in the base and in a foreign currency, with tax
// included and excluded, line and order discounts, split tenders with change, a weighed line, a
// held cart recalled and completed, a void, a partial refund, a cash out and the close. Every
// figure of the Z report and every stock balance is checked against numbers worked out by hand
// from the cart totals, to the minor unit.
#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/seed.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/utils/decimal.hpp"

#include "support/test_env.hpp"
#include "support_db/server_db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace db = tavrin::db;
namespace config = tavrin::config;
namespace domain = tavrin::domain;
namespace runtime = tavrin::services::runtime;
namespace auth = tavrin::services::auth;
namespace currency = tavrin::services::currency;
namespace products = tavrin::services::products;
namespace qty = tavrin::services::qty;
namespace sales = tavrin::services::sales;
namespace seed = tavrin::services::seed;
namespace settings = tavrin::services::settings;
namespace shifts = tavrin::services::shifts;
namespace stock = tavrin::services::stock;
namespace fs = std::filesystem;
using db::Record;
using db::Session;
using domain::SessionUser;
using sales::Cart;
using sales::CartLine;
using sales::SaleWithChildren;
using sales::Tender;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;
using tavrin::utils::Decimal;

namespace {

constexpr const char* ADMIN_PIN = "1357";
constexpr const char* MANAGER_PIN = "2468";
constexpr const char* CASHIER_PIN = "9753";

// Demo barcodes (all sold by the piece, 16 % tax, prices in MZN).
constexpr const char* RICE = "6001001";       // Arroz 5kg, 350.00, 20 on hand
constexpr const char* OIL = "6001002";        // Óleo 1L, 120.00, 30
constexpr const char* WATER = "6002001";      // Água 1.5L, 40.00, 50
constexpr const char* SODA = "6002002";       // Refrigerante 2L, 95.00, 40
constexpr const char* SOAP = "6003001";       // Sabão em pó 1kg, 180.00, 15
constexpr const char* DETERGENT = "6003002";  // Detergente 500ml, 85.00, 25

// Each till action is one unit of work on the process-wide engine.
template <class F>
auto step(F&& fn) {
    return db::session_scope(std::forward<F>(fn));
}

// Screens that only show figures read in a unit of work that takes no write lock.
template <class F>
auto look(F&& fn) {
    return db::session_scope(std::forward<F>(fn), db::Access::read);
}

// Runs the action and expects it to be refused with the code; its unit of work rolls back.
template <class Error, class F>
void expect_refused(F&& fn, const std::string& code) {
    try {
        step(std::forward<F>(fn));
        ADD_FAILURE() << "expected " << code;
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code);
    }
}

Record product(Session& s, std::int64_t org, const char* barcode) {
    auto found = products::find_by_barcode(s, org, barcode);
    if (!found) throw std::runtime_error(std::string("no product with barcode ") + barcode);
    return found->product;
}

// The cart line the till makes when a product is added.
CartLine line_of(const Record& p, std::int64_t quantity) {
    CartLine l;
    l.product_id = p.id();
    l.description = p.get_text("name");
    l.qty = quantity;
    l.unit_price_minor = p.get_int("sell_price_minor");
    l.tax_id = p.get_opt_int("tax_id");
    l.tax_rate = p.get_decimal("tax_rate");
    l.track_stock = p.get_bool("track_stock");
    l.sold_by = qty::normalize_sold_by(p.get_opt_text("sold_by"));
    return l;
}

// A supervisor's PIN approves the discounts of this cart (the demo cashier's limit is 0 %).
void approve(Session& s, const SessionUser& cashier, Cart& cart) {
    const auto supervisor =
        auth::verify_supervisor(s, cashier.organization_id, "gerente", MANAGER_PIN, "discount_beyond_limit");
    if (!supervisor) throw std::runtime_error("supervisor approval refused");
    cart.pricing_authorized = true;
    cart.pricing_approver_id = supervisor->id;
}

Tender pay(std::string method, std::int64_t amount) {
    Tender t;
    t.method_code = std::move(method);
    t.amount_minor = amount;
    return t;
}

// Cash handed over and the change given back.
Tender cash(std::int64_t amount, std::int64_t tendered) {
    Tender t = pay("cash", amount);
    t.tendered_minor = tendered;
    t.change_minor = tendered - amount;
    return t;
}

struct Figures {
    std::int64_t subtotal, discount, tax, total, total_base;
};

void expect_sale(const SaleWithChildren& sale, const std::string& number, const std::string& status,
                 const Figures& f) {
    SCOPED_TRACE(number);
    EXPECT_EQ(sale.sale.get_text("number"), number);
    EXPECT_EQ(sale.sale.get_text("status"), status);
    EXPECT_EQ(sale.sale.get_int("subtotal_minor"), f.subtotal);
    EXPECT_EQ(sale.sale.get_int("discount_minor"), f.discount);
    EXPECT_EQ(sale.sale.get_int("tax_minor"), f.tax);
    EXPECT_EQ(sale.sale.get_int("total_minor"), f.total);
    EXPECT_EQ(sale.sale.get_int("total_base_minor"), f.total_base);
}

// (tax, total) of each stored line: before the order discount.
void expect_lines(const SaleWithChildren& sale, const std::vector<std::pair<std::int64_t, std::int64_t>>& lines) {
    ASSERT_EQ(sale.lines.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(sale.lines[i].get_int("tax_minor"), lines[i].first);
        EXPECT_EQ(sale.lines[i].get_int("line_total_minor"), lines[i].second);
    }
}

void set_tax_inclusive(const SessionUser& admin, bool inclusive) {
    step([&](Session& s) {
        Record org = *settings::get_organization(s);
        settings::OrganizationChanges changes;
        changes.tax_inclusive = inclusive;
        settings::update_organization(s, admin, org, changes);
        EXPECT_EQ(org.get_bool("tax_inclusive"), inclusive);
    });
}

// What the day left behind, for the checks of each backend.
struct TillDay {
    std::vector<SaleWithChildren> completed;  // in the order sold; the void and refund reloaded
    std::string parked_public_id;             // the held cart still parked at the close
    Record shift;
    Record cash_out;
};

// The day itself. The database is connected and seeded; checks are made as it goes.
void run_till_day(TillDay& day) {
    // ---- Morning: sign-in. -------------------------------------------------------------------
    std::optional<SessionUser> admin_opt, manager_opt, cashier_opt;
    step([&](Session& s) {
        EXPECT_FALSE(auth::authenticate(s, "caixa", "0000"));
        admin_opt = auth::authenticate(s, "admin", ADMIN_PIN);
        manager_opt = auth::authenticate(s, "gerente", MANAGER_PIN);
        cashier_opt = auth::authenticate(s, "caixa", CASHIER_PIN);
    });
    ASSERT_TRUE(admin_opt && manager_opt && cashier_opt);
    const SessionUser admin = *admin_opt;
    const SessionUser manager = *manager_opt;
    const SessionUser cashier = *cashier_opt;
    EXPECT_EQ(cashier.role_code, "cashier");
    EXPECT_EQ(manager.role_code, "manager");
    EXPECT_EQ(cashier.location_id, manager.location_id);
    const std::int64_t org = cashier.organization_id;
    const std::int64_t shop = cashier.location_id;

    // The demo sells everything by the piece: the manager adds a cheese sold by weight (PLU 42,
    // 499.90 per kg, the default 16 % tax) and receives 10 kg of it.
    const std::int64_t cheese_id = step([&](Session& s) {
        products::Product p;
        p.name = "Queijo fresco";
        p.sku = "QJ-42";
        p.plu = "42";
        p.sold_by = "weight";
        p.sell_price_minor = 49990;
        const products::Product row = products::save_product(s, manager, p);
        EXPECT_EQ(row.sell_price_minor, 49990);
        EXPECT_EQ(row.tax_rate, Decimal(16));
        EXPECT_EQ(row.uom, "kg");
        stock::receive_stock(s, manager, row.id, 10000);  // grams
        return row.id;
    });

    // The cashier opens the drawer with 5,000.00 MT.
    day.shift = step([&](Session& s) { return shifts::open_shift(s, cashier, 500000); });
    const std::int64_t shift_id = day.shift.id();
    EXPECT_EQ(day.shift.get_text("currency_code"), "MZN");

    // ---- Sale 1: base currency, tax included, line and order discount, a weighed line, card
    // plus cash with change.
    auto s1_cart = [&](Session& s) {
        Cart cart;
        CartLine rice = line_of(product(s, org, RICE), 2);
        sales::apply_line_discount_percent(rice, "10");
        EXPECT_EQ(rice.discount_minor, 7000);  // 10 % of 2 x 35000
        // The scale's label: item 00042, 1,235 g.
        const auto scan = qty::parse_gs1_weight_barcode("2000420012354");
        if (!scan) throw std::runtime_error("weighed label not read");
        EXPECT_EQ(scan->item_ref, "42");
        EXPECT_EQ(scan->grams, 1235);
        const auto cheese = products::find_by_plu_or_item_ref(s, org, scan->item_ref);
        if (!cheese) throw std::runtime_error("no product for item 42");
        EXPECT_EQ(cheese->product.id(), cheese_id);
        CartLine weighed = line_of(cheese->product, scan->grams);
        EXPECT_EQ(sales::line_gross(weighed), 61738);  // 49990 x 1.235 = 61737.65, half up
        cart.lines = {rice, line_of(product(s, org, WATER), 3), weighed};
        sales::apply_cart_discount_percent(cart, "5", true);
        EXPECT_EQ(cart.cart_discount_minor, 6837);  // 5 % of P = 63000 + 12000 + 61738 = 136738: 6836.9
        return cart;
    };
    const std::vector<Tender> s1_tenders = {pay("card", 100000), cash(29901, 30000)};
    // Without a supervisor the cashier (limit 0 %) may give no discount; nothing is kept.
    expect_refused<sales::SaleError>(
        [&](Session& s) { sales::complete_sale(s, cashier, s1_cart(s), s1_tenders, shift_id); },
        std::string(sales::ERR_DISCOUNT_REQUIRES_SUPERVISOR));
    day.completed.push_back(step([&](Session& s) {
        Cart cart = s1_cart(s);
        approve(s, cashier, cart);
        return sales::complete_sale(s, cashier, cart, s1_tenders, shift_id);
    }));
    // Shares of 6837 (half even): rice 6837x63000/136738 = 3150.05 -> 3150, water 600.01 -> 600,
    // cheese the rest 3087. Line totals 59850, 11400, 58651; bases x100/116 truncated 51594,
    // 9827, 50561; taxes 8256 + 1573 + 8090 = 17919. Total 129901 (= 136738 - 6837).
    // Subtotal: nets without tax, truncated: 54310 + 10344 + 53222 = 117876. Discount 7000 + 6837.
    expect_sale(day.completed[0], "SALE-0001", "completed", {117876, 13837, 17919, 129901, 129901});
    // Stored lines before the order discount: tax = net - net x 100/116 truncated.
    expect_lines(day.completed[0], {{8690, 63000}, {1656, 12000}, {8516, 61738}});

    // ---- A foreign currency: adding one is the administrator's right, not the manager's.
    const currency::AddCurrency eur{"EUR", "\xE2\x82\xAC", 2, Decimal::parse("70.25")};
    expect_refused<domain::PermissionError>([&](Session& s) { currency::add_currency(s, manager, eur); },
                                            std::string(domain::MANAGE_CURRENCIES));
    step([&](Session& s) {
        currency::add_currency(s, admin, eur);
        EXPECT_EQ(currency::get_rate_to_base(s, "eur"), Decimal::parse("70.25"));
    });

    // ---- Sale 2: in euros, tax included: 2 x oil at the till's euro price of 1.71, paid
    // 2.00 by M-Pesa and 1.42 in cash (1.50 handed over, 0.08 back).
    day.completed.push_back(step([&](Session& s) {
        Cart cart;
        cart.currency_code = "EUR";
        CartLine oil = line_of(product(s, org, OIL), 2);
        oil.unit_price_minor = 171;
        cart.lines = {oil};
        const std::vector<Tender> tenders = {pay("mpesa", 200), cash(142, 150)};
        return sales::complete_sale(s, cashier, cart, tenders, shift_id);
    }));
    // Net 342; base 34200/116 = 294.8 -> 294, tax 48. In MZN: 342 x 70.25 = 24025.5 -> 24026.
    expect_sale(day.completed[1], "SALE-0002", "completed", {294, 0, 48, 342, 24026});
    EXPECT_EQ(day.completed[1].sale.get_decimal("exchange_rate_to_base"), Decimal::parse("70.25"));

    // ---- Sale 3: prices without tax from now on; a line discount amount and an order
    // discount amount, paid by card.
    set_tax_inclusive(admin, false);
    day.completed.push_back(step([&](Session& s) {
        Cart cart;
        CartLine detergent = line_of(product(s, org, DETERGENT), 2);
        sales::apply_line_discount_amount(detergent, 1000);
        EXPECT_EQ(detergent.discount_percent, Decimal::parse("5.88"));  // 1000 x 100 / 17000 = 5.882
        cart.lines = {line_of(product(s, org, SOAP), 1), detergent};
        sales::apply_cart_discount_amount(cart, 2000, false);
        approve(s, cashier, cart);
        const std::vector<Tender> tenders = {pay("card", 37440)};
        return sales::complete_sale(s, cashier, cart, tenders, shift_id);
    }));
    // Payables: soap 18000 + 2880 tax = 20880, detergent 16000 + 2560 = 18560; P = 39440.
    // Shares of 2000: soap 2000x20880/39440 = 1058.8 -> 1059, detergent 941. Soap base
    // 18000 - 105900/116 (912.9 -> 913) = 17087, tax 2733.92 -> 2734, total 19821; detergent base
    // 16000 - 94100/116 (811.2 -> 811) = 15189, tax 2430.24 -> 2430, total 17619.
    // Subtotal = nets 18000 + 16000; discount 1000 + 2000; tax 5164; total 37440.
    expect_sale(day.completed[2], "SALE-0003", "completed", {34000, 3000, 5164, 37440, 37440});
    expect_lines(day.completed[2], {{2880, 20880}, {2560, 18560}});

    // ---- A cart with 10 % off is parked; another customer's rice is parked and never comes
    // back today.
    const SaleWithChildren held = step([&](Session& s) {
        Cart cart;
        cart.lines = {line_of(product(s, org, SODA), 1)};
        sales::apply_cart_discount_percent(cart, "10", false);
        EXPECT_EQ(cart.cart_discount_minor, 1102);  // 10 % of 9500 + 1520 tax = 11020
        return sales::hold_sale(s, cashier, cart, shift_id);
    });
    EXPECT_EQ(held.sale.get_text("number"), "HOLD-0001");
    EXPECT_EQ(held.sale.get_int("discount_minor"), 1102);
    day.parked_public_id = step([&](Session& s) {
        Cart cart;
        cart.lines = {line_of(product(s, org, RICE), 1)};
        return sales::hold_sale(s, cashier, cart, shift_id).sale.get_text("public_id");
    });

    // ---- Sale 4: the parked cart comes back with its discount as an amount; a water is added,
    // which does not raise the discount; approved again and paid in cash with change.
    day.completed.push_back(step([&](Session& s) {
        Cart cart = sales::recall_held_sale(s, cashier, held.sale.id());
        EXPECT_EQ(cart.cart_discount_minor, 1102);
        EXPECT_EQ(cart.cart_discount_mode, sales::DISCOUNT_MODE_AMOUNT);
        EXPECT_FALSE(cart.pricing_authorized);
        cart.lines.push_back(line_of(product(s, org, WATER), 1));
        sales::recompute_cart_discount(cart, false);
        EXPECT_EQ(cart.cart_discount_minor, 1102);
        approve(s, cashier, cart);
        const std::vector<Tender> tenders = {cash(14558, 15000)};
        return sales::complete_sale(s, cashier, cart, tenders, shift_id);
    }));
    // Payables: soda 11020, water 4000 + 640 = 4640; P = 15660. Shares of 1102: soda
    // 1102x11020/15660 = 775.48 -> 775, water 327. Soda base 9500 - 77500/116 (668.1 -> 668) =
    // 8832, tax 1413.12 -> 1413, total 10245; water base 4000 - 32700/116 (281.9 -> 282) = 3718,
    // tax 594.88 -> 595, total 4313. Subtotal 13500, tax 2008, total 14558.
    expect_sale(day.completed[3], "SALE-0004", "completed", {13500, 1102, 2008, 14558, 14558});
    step([&](Session& s) {
        const auto still_held = sales::list_held_sales(s, cashier);
        ASSERT_EQ(still_held.size(), 1u);
        EXPECT_EQ(still_held[0].sale.get_text("number"), "HOLD-0002");
        EXPECT_FALSE(db::get(s, db::models::sale(), held.sale.id()));
    });

    // ---- Back to prices with tax included.
    set_tax_inclusive(admin, true);

    // ---- Sale 5, cash, to be voided.
    day.completed.push_back(step([&](Session& s) {
        Cart cart;
        cart.lines = {line_of(product(s, org, RICE), 1), line_of(product(s, org, OIL), 2)};
        const std::vector<Tender> tenders = {cash(59000, 60000)};
        return sales::complete_sale(s, cashier, cart, tenders, shift_id);
    }));
    // Bases 3500000/116 = 30172.4 -> 30172 and 2400000/116 = 20689.7 -> 20689; taxes 4828 + 3311.
    expect_sale(day.completed[4], "SALE-0005", "completed", {50861, 0, 8139, 59000, 59000});

    // ---- Sale 6: an order discount amount, paid by card, to be partly refunded.
    day.completed.push_back(step([&](Session& s) {
        Cart cart;
        cart.lines = {line_of(product(s, org, SODA), 4), line_of(product(s, org, DETERGENT), 1)};
        sales::apply_cart_discount_amount(cart, 1500, true);
        approve(s, cashier, cart);
        const std::vector<Tender> tenders = {pay("card", 45000)};
        return sales::complete_sale(s, cashier, cart, tenders, shift_id);
    }));
    // P = 38000 + 8500 = 46500. Shares of 1500: soda 1500x38000/46500 = 1225.8 -> 1226, detergent
    // 274. Totals 36774 and 8226; bases 31701 and 7091; taxes 5073 + 1135 = 6208. Subtotal
    // 3800000/116 (32758.6 -> 32758) + 850000/116 (7327.6 -> 7327) = 40085. Total 45000.
    expect_sale(day.completed[5], "SALE-0006", "completed", {40085, 1500, 6208, 45000, 45000});
    expect_lines(day.completed[5], {{5242, 38000}, {1173, 8500}});

    // ---- The manager voids sale 5 (the cashier may not) and takes back one soda of sale 6.
    const std::int64_t s5 = day.completed[4].sale.id();
    const std::int64_t s6 = day.completed[5].sale.id();
    expect_refused<domain::PermissionError>([&](Session& s) { sales::void_sale(s, cashier, s5, "changed mind"); },
                                            std::string(domain::VOID_REFUND));
    day.completed[4] = step([&](Session& s) { return sales::void_sale(s, manager, s5, "changed mind"); });
    EXPECT_EQ(day.completed[4].sale.get_text("status"), "voided");
    // The returns page finds the receipt by its number, within the open shift.
    day.completed[5] = step([&](Session& s) {
        const auto receipt = sales::find_sale_by_number(s, org, " SALE-0006 ", shift_id);
        if (!receipt) throw std::runtime_error("SALE-0006 not found");
        EXPECT_EQ(receipt->sale.id(), s6);
        return sales::refund_sale(s, manager, s6, {{receipt->lines[0].id(), 1}});
    });
    EXPECT_EQ(day.completed[5].sale.get_text("status"), "partially_refunded");
    EXPECT_EQ(day.completed[5].lines[0].get_int("refunded_qty"), 1);
    EXPECT_EQ(day.completed[5].lines[1].get_int("refunded_qty"), 0);

    // ---- 500.00 MT go to the bank.
    day.cash_out = step([&](Session& s) { return shifts::record_cash_out(s, cashier, 50000, " Bank deposit "); });

    // Hand-worked figures of the day, in MZN minor units. Sales counted: 1, 2, 3, 4 and 6
    // (5 is voided, the parked cart is held); sale 2 converted at its own rate 70.25.
    const std::int64_t subtotal = 117876 + 20654 + 34000 + 13500 + 40085;  // sale 2: 294 x 70.25 = 20653.5 -> 20654
    const std::int64_t discount = 13837 + 0 + 3000 + 1102 + 1500;
    const std::int64_t tax = 17919 + 3372 + 5164 + 2008 + 6208;              // sale 2: 48 x 70.25 = 3372
    const std::int64_t total = 129901 + 24026 + 37440 + 14558 + 45000;
    const std::int64_t cash_sales = 29901 + 9976 + 14558;  // sale 2: 142 x 70.25 = 9975.5 -> 9976; not sale 5
    const std::int64_t card = 100000 + 37440 + 45000;
    const std::int64_t mpesa = 14050;  // 200 x 70.25
    // One soda of four at what it was paid: its line 38000 less its 1226 share of the order
    // discount, 36774 / 4 = 9193.5 -> 9194.
    const std::int64_t refunds = 9194;
    const std::int64_t cash_out = 50000;
    const std::int64_t expected_cash = 500000 + cash_sales - refunds - cash_out;  // float + cash - refunds - out
    EXPECT_EQ(total, cash_sales + card + mpesa);  // every counted sale was paid exactly
    EXPECT_EQ(expected_cash, 495241);

    look([&](Session& s) {
        const shifts::ShiftReport open = shifts::build_shift_report(s, cashier, shift_id);
        EXPECT_EQ(open.status, "open");
        EXPECT_EQ(open.expected_cash_minor, 495241);
        EXPECT_FALSE(open.counted_cash_minor);
        EXPECT_FALSE(open.difference_minor);
    });

    // ---- Evening: the drawer holds 4,950.91 MT, 1.50 short.
    const Record closed = step([&](Session& s) { return shifts::close_shift(s, cashier, 495091, "end of day"); });
    EXPECT_EQ(closed.get_text("status"), "closed");
    EXPECT_EQ(closed.get_int("counted_cash_minor"), 495091);
    EXPECT_EQ(closed.get_int("expected_cash_minor"), 495241);
    EXPECT_EQ(closed.get_int("difference_minor"), -150);
    day.shift = closed;

    const shifts::ShiftReport r = look([&](Session& s) { return shifts::build_shift_report(s, manager, shift_id); });
    EXPECT_EQ(r.shift_id, shift_id);
    EXPECT_EQ(r.status, "closed");
    EXPECT_EQ(r.currency_code, "MZN");
    EXPECT_EQ(r.cashier_name, "Caixa");
    EXPECT_EQ(r.note, "end of day");
    EXPECT_TRUE(r.closed_at.has_value());
    EXPECT_EQ(r.opening_float_minor, 500000);
    EXPECT_EQ(r.sales_count, 5);
    EXPECT_EQ(r.voided_count, 1);
    EXPECT_EQ(r.refunded_count, 1);
    EXPECT_EQ(r.refunds_minor, refunds);
    EXPECT_EQ(r.subtotal_minor, subtotal);
    EXPECT_EQ(r.subtotal_minor, 226115);
    EXPECT_EQ(r.discount_minor, discount);
    EXPECT_EQ(r.discount_minor, 19439);
    EXPECT_EQ(r.tax_minor, tax);
    EXPECT_EQ(r.tax_minor, 34671);
    EXPECT_EQ(r.total_sales_minor, total);
    EXPECT_EQ(r.total_sales_minor, 250925);
    const std::map<std::string, std::int64_t> by_method = {{"card", card}, {"cash", cash_sales}, {"mpesa", mpesa}};
    EXPECT_EQ(r.payments_by_method, by_method);
    EXPECT_EQ(r.cash_sales_minor, 54435);
    EXPECT_EQ(r.card_sales_minor, 182440);
    EXPECT_EQ(r.other_payments_minor, 14050);
    EXPECT_EQ(r.cash_out_minor, cash_out);
    EXPECT_EQ(r.cash_in_minor, 0);
    ASSERT_EQ(r.cash_movements.size(), 1u);
    EXPECT_EQ(r.cash_movements[0].movement_type, "out");
    EXPECT_EQ(r.cash_movements[0].amount_minor, 50000);
    EXPECT_EQ(r.cash_movements[0].reason, "Bank deposit");
    EXPECT_EQ(r.expected_cash_minor, expected_cash);
    EXPECT_EQ(r.counted_cash_minor, 495091);
    EXPECT_EQ(r.difference_minor, -150);  // 495091 - 495241
    EXPECT_EQ(r.net_sales_minor(), 191731);  // 250925 - 9194 - 50000

    const nlohmann::ordered_json summary = shifts::to_summary_dict(r);
    const nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"({
        "cash_sales_minor": 54435, "card_sales_minor": 182440, "cash_out_minor": 50000,
        "cash_in_minor": 0, "total_sales_minor": 250925, "net_sales_minor": 191731, "sales_count": 5,
        "expected_cash_minor": 495241, "currency_code": "MZN", "subtotal_minor": 226115,
        "discount_minor": 19439, "tax_minor": 34671, "opening_float_minor": 500000, "voided_count": 1,
        "refunded_count": 1, "refunds_minor": 9194,
        "payments_by_method": {"card": 182440, "cash": 54435, "mpesa": 14050},
        "other_payments_minor": 14050, "counted_cash_minor": 495091, "difference_minor": -150})");
    EXPECT_EQ(summary.dump(), want.dump());

    // The week's range report is this one shift, summed the same way.
    const shifts::RangeReport week = look([&](Session& s) {
        const auto [from, to] = shifts::default_range_dates();
        return shifts::build_range_report(s, org, from, to);
    });
    EXPECT_EQ(week.shift_count, 1);
    ASSERT_EQ(week.reports.size(), 1u);
    EXPECT_EQ(shifts::to_summary_dict(week.reports[0]).dump(), want.dump());
    EXPECT_EQ(week.sales_count, 5);
    EXPECT_EQ(week.refunds_minor, 9194);
    EXPECT_EQ(week.subtotal_minor, 226115);
    EXPECT_EQ(week.discount_minor, 19439);
    EXPECT_EQ(week.tax_minor, 34671);
    EXPECT_EQ(week.total_sales_minor, 250925);
    EXPECT_EQ(week.cash_sales_minor, 54435);
    EXPECT_EQ(week.card_sales_minor, 182440);
    EXPECT_EQ(week.other_payments_minor, 14050);
    EXPECT_EQ(week.cash_out_minor, 50000);
    EXPECT_EQ(week.expected_cash_minor, 495241);
    EXPECT_EQ(week.counted_cash_minor, 495091);

    // ---- Stock at the shop.
    look([&](Session& s) {
        const std::vector<std::pair<std::string, std::int64_t>> on_hand = {
            {RICE, 18},       // 20 - 2 (sale 1) - 1 (sale 5) + 1 (void); the parked rice moves nothing
            {OIL, 28},        // 30 - 2 (sale 2) - 2 (sale 5) + 2 (void)
            {WATER, 46},      // 50 - 3 (sale 1) - 1 (sale 4)
            {SODA, 36},       // 40 - 1 (sale 4) - 4 (sale 6) + 1 (refund); the held soda moved nothing
            {SOAP, 14},       // 15 - 1 (sale 3)
            {DETERGENT, 22},  // 25 - 2 (sale 3) - 1 (sale 6)
        };
        for (const auto& [barcode, want_qty] : on_hand) {
            EXPECT_EQ(stock::get_qty(s, shop, product(s, org, barcode.c_str()).id()), want_qty) << barcode;
        }
        EXPECT_EQ(stock::get_qty(s, shop, cheese_id), 8765);  // 10000 g - 1235 g (sale 1)

        // Every balance is the sum of its movements.
        const auto drift = s.query_one(
            "SELECT COUNT(*) FROM stock_balances b WHERE b.qty <> (SELECT COALESCE(SUM(m.qty_delta), 0) "
            "FROM stock_movements m WHERE m.location_id = b.location_id AND m.product_id = b.product_id)");
        EXPECT_EQ(drift->get_int(std::size_t{0}), 0);

        // The movements of the day's sales, by sale, reason and product.
        std::map<std::string, std::int64_t> sale_of;  // public id -> sale id
        for (const SaleWithChildren& sale : day.completed) {
            sale_of[sale.sale.get_text("public_id")] = sale.sale.id();
        }
        std::map<std::tuple<std::int64_t, std::string, std::int64_t>, std::int64_t> moved;
        stock::MovementQuery q;
        q.location_id = shop;
        q.limit = 1000;
        for (const stock::StockMovement& m : stock::list_movements(s, q)) {
            if (m.reference_type != "sale") continue;
            ASSERT_TRUE(m.reference_id && sale_of.contains(*m.reference_id));
            moved[{sale_of[*m.reference_id], m.reason_code, m.product_id}] += m.qty_delta;
        }
        const std::int64_t rice = product(s, org, RICE).id();
        const std::int64_t oil = product(s, org, OIL).id();
        const std::int64_t soda = product(s, org, SODA).id();
        const auto id_of = [&](std::size_t i) { return day.completed[i].sale.id(); };
        const std::map<std::tuple<std::int64_t, std::string, std::int64_t>, std::int64_t> want_moved = {
            {{id_of(0), "sale", rice}, -2},
            {{id_of(0), "sale", product(s, org, WATER).id()}, -3},
            {{id_of(0), "sale", cheese_id}, -1235},
            {{id_of(1), "sale", oil}, -2},
            {{id_of(2), "sale", product(s, org, SOAP).id()}, -1},
            {{id_of(2), "sale", product(s, org, DETERGENT).id()}, -2},
            {{id_of(3), "sale", soda}, -1},
            {{id_of(3), "sale", product(s, org, WATER).id()}, -1},
            {{id_of(4), "sale", rice}, -1},
            {{id_of(4), "sale", oil}, -2},
            {{id_of(4), "void", rice}, 1},
            {{id_of(4), "void", oil}, 2},
            {{id_of(5), "sale", soda}, -4},
            {{id_of(5), "sale", product(s, org, DETERGENT).id()}, -1},
            {{id_of(5), "return", soda}, 1},
        };
        EXPECT_EQ(moved, want_moved);

        // The trail of the day's sales, in order; the refused first attempt left none.
        std::vector<std::string> actions;
        for (const db::Row& row :
             s.query("SELECT action FROM audit_logs WHERE entity_type = ? ORDER BY id", {std::string("sale")})) {
            actions.push_back(row.get_text(std::size_t{0}));
        }
        const std::vector<std::string> want_actions = {
            "sale.complete", "sale.complete", "sale.complete", "sale.hold",     "sale.hold",  "sale.recall",
            "sale.complete", "sale.complete", "sale.complete", "sale.void",     "sale.refund",
        };
        EXPECT_EQ(actions, want_actions);
    });
}

// The program starts again the next morning on the saved setting. The cashier opens a new
// shift; a customer brings back a second soda from yesterday's SALE-0006, which counts against
// yesterday's shift: its expected cash drops while the difference stored at the close stays.
void next_morning(const TillDay& day, db::Backend backend) {
    db::reset_engine();
    ASSERT_TRUE(runtime::ensure_backend_for_platform());
    ASSERT_EQ(db::get_engine()->backend(), backend);

    std::optional<SessionUser> manager_opt, cashier_opt;
    step([&](Session& s) {
        manager_opt = auth::authenticate(s, "gerente", MANAGER_PIN);
        cashier_opt = auth::authenticate(s, "caixa", CASHIER_PIN);
    });
    ASSERT_TRUE(manager_opt && cashier_opt);
    const SessionUser manager = *manager_opt;
    const SessionUser cashier = *cashier_opt;

    const Record today = step([&](Session& s) { return shifts::open_shift(s, cashier, 300000); });
    const SaleWithChildren& sale6 = day.completed[5];
    const SaleWithChildren back = step([&](Session& s) {
        return sales::refund_sale(s, manager, sale6.sale.id(), {{sale6.lines[0].id(), 1}});
    });
    EXPECT_EQ(back.sale.get_text("status"), "partially_refunded");
    EXPECT_EQ(back.lines[0].get_int("refunded_qty"), 2);

    look([&](Session& s) {
        const shifts::ShiftReport yesterday = shifts::build_shift_report(s, manager, day.shift.id());
        EXPECT_EQ(yesterday.refunds_minor, 18387);         // 36774 x 2 / 4
        EXPECT_EQ(yesterday.expected_cash_minor, 486048);  // 500000 + 54435 - 18387 - 50000
        EXPECT_EQ(yesterday.counted_cash_minor, 495091);
        EXPECT_EQ(yesterday.difference_minor, -150);       // as stored at the close
        EXPECT_EQ(yesterday.total_sales_minor, 250925);

        const shifts::ShiftReport now = shifts::build_shift_report(s, cashier, today.id());
        EXPECT_EQ(now.status, "open");
        EXPECT_EQ(now.sales_count, 0);
        EXPECT_EQ(now.refunds_minor, 0);
        EXPECT_EQ(now.expected_cash_minor, 300000);

        EXPECT_EQ(stock::get_qty(s, cashier.location_id, product(s, cashier.organization_id, SODA).id()), 37);
    });
}

// A fresh data directory with the installation PINs, no backend forced, and no engine or
// language left behind.
class TillDayTest : public ::testing::Test {
protected:
    void SetUp() override { config::refresh_data_paths(); }
    void TearDown() override {
        db::reset_engine();
        config::refresh_data_paths();
    }

    TempDir data_;
    ScopedEnv data_env_{"TAVRIN_DATA_DIR", data_.path().string()};
    ScopedEnv forced_{"TAVRIN_DB", std::nullopt};
    ScopedEnv plain_{"TAVRIN_DB_PLAIN", std::nullopt};
    ScopedEnv admin_pin_{"TAVRIN_ADMIN_PIN", ADMIN_PIN};
    ScopedEnv manager_pin_{"TAVRIN_MANAGER_PIN", MANAGER_PIN};
    ScopedEnv cashier_pin_{"TAVRIN_CASHIER_PIN", CASHIER_PIN};
};

// A sync terminal on the local file: the start-up bootstraps an encrypted, seeded file; the
// day's changes wait in the outbox for the next cycle, held carts excepted.
TEST_F(TillDayTest, TerminalOnTheEncryptedLocalFile) {
    ASSERT_TRUE(db::sqlcipher_available());
    ASSERT_TRUE(runtime::ensure_backend_for_platform());
    const fs::path file = config::data_dir() / "tavrin.db";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(db::is_plain_sqlite_file(file));
    EXPECT_TRUE(fs::exists(config::data_dir() / "db_key.bin"));
    EXPECT_TRUE(db::load_db_config().is_sqlite());
    ASSERT_EQ(db::get_engine()->backend(), db::Backend::sqlite);
    step([](Session& s) {
        EXPECT_TRUE(seed::is_seeded(s));
        EXPECT_EQ(tavrin::sync::pending_count(s), 0);
    });

    // Paired with a host (the token is what makes the change hooks queue).
    tavrin::sync::SyncConfig terminal = tavrin::sync::default_sync_config();
    terminal.mode = tavrin::sync::SyncMode::TERMINAL;
    terminal.api_token = "terminal-token";
    tavrin::sync::save_sync_config(terminal);

    TillDay day;
    run_till_day(day);
    if (HasFatalFailure()) return;

    look([&](Session& s) {
        std::set<std::pair<std::string, std::string>> queued;
        std::map<std::string, int> per_entity;
        for (const tavrin::sync::OutboxEntry& e : tavrin::sync::fetch_pending(s, 1000)) {
            queued.emplace(e.entity, e.public_id);
            ++per_entity[e.entity];
        }
        for (const SaleWithChildren& sale : day.completed) {
            SCOPED_TRACE(sale.sale.get_text("number"));
            EXPECT_TRUE(queued.contains({"sales", sale.sale.get_text("public_id")}));
            for (const Record& l : sale.lines) EXPECT_TRUE(queued.contains({"sale_lines", l.get_text("public_id")}));
            for (const Record& p : sale.payments) EXPECT_TRUE(queued.contains({"payments", p.get_text("public_id")}));
        }
        EXPECT_EQ(per_entity["sales"], 6);       // the six completed sales; no held cart
        EXPECT_EQ(per_entity["sale_lines"], 12);  // 3 + 1 + 2 + 2 + 2 + 2
        EXPECT_EQ(per_entity["payments"], 8);     // 2 + 2 + 1 + 1 + 1 + 1
        EXPECT_EQ(per_entity["stock_movements"], 16);  // cheese received, 12 sale lines, 2 void, 1 return
        EXPECT_FALSE(queued.contains({"sales", day.parked_public_id}));
        EXPECT_TRUE(queued.contains({"shifts", day.shift.get_text("public_id")}));
        EXPECT_TRUE(queued.contains({"cash_movements", day.cash_out.get_text("public_id")}));
        EXPECT_TRUE(queued.contains({"currencies", "EUR"}));
    });

    next_morning(day, db::Backend::sqlite);
}

// A standalone till on a server database: the same day to the same minor unit, nothing queued.
TEST_F(TillDayTest, StandaloneTillOnTheServer) {
    TAVRIN_REQUIRE_MYSQL(server);
    const tavrin::testing::ScopedServerDatabase database(server, "tavrin_day");
    db::DatabaseConfig cfg = database.config();

    EXPECT_EQ(runtime::configure_and_connect(cfg), "pt");
    ASSERT_EQ(db::get_engine()->backend(), db::Backend::mysql);
    step([](Session& s) { EXPECT_TRUE(seed::is_seeded(s)); });

    TillDay day;
    run_till_day(day);
    if (HasFatalFailure()) return;
    look([](Session& s) { EXPECT_EQ(tavrin::sync::pending_count(s), 0); });

    next_morning(day, db::Backend::mysql);
}

}  // namespace
