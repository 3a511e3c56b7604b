/*
 * Runs the stock service against a test database and checks balances, the movement history behind
 * them, past quantities and the filtered listing, then checks the parsing of typed day bounds,
 * which needs no database. A shared fixture seeds two organisations before each database test; the
 * test adds its own products and calls the service inside units of work opened by in_session. A
 * refusal is caught outside its unit of work, turned into a code string, and followed by a new
 * unit of work that looks at what was left behind. The invariant checked most closely is that a
 * balance equals the sum of its movements' qty_delta, and that qty_after is the balance a movement
 * left.
 */
#include "tavrin/services/stock.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/search_index.hpp"

#include "support_db/rows.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

using namespace tavrin::services::stock;
namespace db = tavrin::db;
namespace domain = tavrin::domain;
namespace services = tavrin::services;
using db::DateTime;
using db::Record;
using db::Session;
namespace models = db::models;

namespace {

using tavrin::testing::add_row;
using tavrin::testing::count_rows;

// The parse result is dereferenced without a check, so pass nothing but well-formed date-time
// literals.
DateTime at(std::string_view text) { return *db::parse_datetime(text); }

// Two organisations; the first has locations A and B, the second one location X.
struct World : tavrin::testing::TwoShops {
    domain::SessionUser admin;    // may adjust stock, placed at A
    domain::SessionUser cashier;  // may not
};

// Returns the ids and users by value, so the tests can go on using them after the seeding unit of
// work has ended.
World seed(Session& s) {
    World w;
    // add_two_shops fills the base part alone, so its result is assigned through a base reference;
    // the two users are added below.
    static_cast<tavrin::testing::TwoShops&>(w) = tavrin::testing::add_two_shops(s);
    // Both users hang on this one role row and differ in name and in the role code passed to
    // add_user, so the permission cases turn on that code.
    const auto role = add_row(s, models::role(), {{"code", "admin"}, {"name_key", "common.role_admin"}});
    auto user = [&](const char* name, std::string_view role_code) {
        return tavrin::testing::add_user(s, role, role_code, name, w.org, w.loc_a);
    };
    w.admin = user("admin", domain::ROLE_ADMIN);
    w.cashier = user("cashier", domain::ROLE_CASHIER);
    return w;
}

// The barcode is left out of the insert unless one is given. Several products of an organisation
// may share the default SKU, so tests that search by SKU pass their own.
std::int64_t product(Session& s, std::int64_t org, const std::string& name, const std::string& sku = "SKU",
                     std::optional<std::string> barcode = std::nullopt) {
    Record r{{"organization_id", org}, {"name", name}, {"sku", sku}};
    if (barcode) r.set("barcode", *barcode);
    return add_row(s, models::product(), std::move(r));
}

// Sums the table directly, which gives a check on the balance that does not go through the
// service. COALESCE turns the NULL that SUM yields over no rows into 0. The typed zero selects the
// column by index, where a bare 0 could also convert to a null name pointer.
std::int64_t movement_sum(Session& s, std::int64_t loc, std::int64_t prod) {
    return s.query_one("SELECT COALESCE(SUM(qty_delta), 0) FROM stock_movements"
                       " WHERE location_id = ? AND product_id = ?",
                       {loc, prod})
        ->get_int(std::size_t{0});
}

// A movement query built step by step (designated initialisers would name every member).
struct Q {
    MovementQuery q;
    // Each setter returns the same object, so calls chain on a temporary. Fields that are not set
    // keep the defaults of MovementQuery.
    Q& loc(std::int64_t id) { q.location_id = id; return *this; }
    Q& org(std::int64_t id) { q.organization_id = id; return *this; }
    Q& product(std::int64_t id) { q.product_id = id; return *this; }
    Q& text(std::string t) { q.query = std::move(t); return *this; }
    Q& from(DateTime t) { q.from_dt = t; return *this; }
    Q& to(DateTime t) { q.to_dt = t; return *this; }
    Q& limit(int n) { q.limit = n; return *this; }
    // Copies the query out before the temporary chain dies, so a chain can initialise a table
    // entry or be passed straight to list_movements.
    operator MovementQuery() const { return q; }
};

// With nullopt the service falls back on the location of the user it is given; the same holds for
// adjust_at.
ReceiveOptions receive_at(std::optional<std::int64_t> location) {
    ReceiveOptions o;
    o.location_id = location;
    return o;
}

AdjustOptions adjust_at(std::optional<std::int64_t> location) {
    AdjustOptions o;
    o.location_id = location;
    return o;
}

// Runs fn and reduces its outcome to a string that test tables can hold, empty when nothing was
// thrown. The specific handlers stand before the general tavrin::Error one, because the first
// matching handler wins and a general one placed earlier would take any exception derived from it.
// Exceptions of other types pass through and fail the test.
std::string error_code(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const StockError& e) {
        return e.code();
    } catch (const services::locations::LocationError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        // The prefix keeps a missing permission distinguishable from a stock or location code in
        // the expected values.
        return "permission:" + e.code();
    } catch (const tavrin::Error& e) {
        return e.what();
    }
    return "";
}

class StockTest : public tavrin::testing::DbTest {
protected:
    // Leaves the seeded rows in the database in a unit of work of their own, so later units of
    // work, including those on other threads, can see them.
    void SetUp() override {
        DbTest::SetUp();
        // A skip or a fatal failure inside the base set-up returns from that function alone, so it
        // has to be tested here; otherwise seeding would run on a database that may not be ready.
        if (IsSkipped() || HasFatalFailure()) return;
        w = in_session(seed);
    }
    World w;
};

TEST_P(StockTest, ReceivingCreatesTheBalanceAndWritesOneMovement) {
    in_session([&](Session& s) {
        const auto p = product(s, w.org, "Soap");
        // The first look at a balance opens its row with quantity 0. The second look below must
        // return the same id, and the count of stock_balances at the end of this step shows that
        // no second row was made.
        const StockBalance fresh = get_balance(s, w.loc_a, p);
        EXPECT_EQ(fresh.qty, 0);
        EXPECT_EQ(count_rows(s, "stock_movements"), 0);  // a read creates no movement
        EXPECT_EQ(get_balance(s, w.loc_a, p).id, fresh.id);

        ReceiveOptions o;
        o.cost_minor = 1250;
        o.currency_code = "MZN";
        o.note = "delivery 7";
        // No location is named in the options, so the receipt goes to the user's own location, A.
        const StockMovement m = receive_stock(s, w.admin, p, 5, o);
        EXPECT_EQ(m.reason_code, "receive");
        EXPECT_EQ(m.qty_delta, 5);
        EXPECT_EQ(m.qty_after, 5);
        EXPECT_EQ(m.location_id, w.loc_a);
        EXPECT_EQ(m.user_id, w.admin.id);
        EXPECT_EQ(m.cost_minor, 1250);
        EXPECT_EQ(m.currency_code, "MZN");
        EXPECT_EQ(m.note, "delivery 7");
        // A receipt has no sale behind it, so the reference stays unset.
        EXPECT_FALSE(m.reference_type);
        EXPECT_EQ(m.public_id.size(), 36u);
        EXPECT_EQ(get_qty(s, w.loc_a, p), 5);
        EXPECT_EQ(count_rows(s, "stock_movements"), 1);
        EXPECT_EQ(count_rows(s, "stock_balances"), 1);

        o.location_id = w.loc_b;  // a named location of the user's organisation
        // Balances are kept per location and product: the same product received at B opens a
        // balance of 2 there and leaves A at 5.
        EXPECT_EQ(receive_stock(s, w.admin, p, 2, o).location_id, w.loc_b);
        EXPECT_EQ(get_qty(s, w.loc_a, p), 5);
        EXPECT_EQ(get_qty(s, w.loc_b, p), 2);
    });
}

// Each case starts a fresh product at `start` and runs one operation in its own unit of work.
TEST_P(StockTest, NegativeStockRuleAndMovementPerChange) {
    enum class Op { adjust, receive, sale, restock };
    struct Case {
        const char* name;
        std::int64_t start;
        Op op;
        std::int64_t qty;               // the signed change for adjust, a quantity otherwise
        bool allowed;                   // the organisation's setting, or the sale's policy
        std::string reason;             // adjust: passed; restock: passed; otherwise unused
        std::string error;              // expected code, empty for success
        std::int64_t qty_after;         // balance afterwards
        std::string written_reason;     // reason of the new movement
    };
    // A negative result is not refused as such. With negative stock off, a receipt may take -10 to
    // -6 and a return may take -5 to -3, because both raise the balance, while 2 - 3 = -1 is
    // refused. Landing exactly on zero, 3 - 3, is allowed. Even a change of 0 leaves a movement in
    // the history.
    const std::vector<Case> cases = {
        {"adjust below zero refused", 2, Op::adjust, -3, false, "adjustment", "negative_stock_blocked", 2, ""},
        {"adjust below zero allowed", 2, Op::adjust, -3, true, "adjustment", "", -1, "adjustment"},
        {"adjust to exactly zero", 3, Op::adjust, -3, false, "adjustment", "", 0, "adjustment"},
        {"adjust by zero writes a movement", 2, Op::adjust, 0, false, "adjustment", "", 2, "adjustment"},
        {"foreign reason becomes adjustment", 2, Op::adjust, 1, false, "import", "", 3, "adjustment"},
        {"damage keeps its reason", 5, Op::adjust, -2, false, "damage", "", 3, "damage"},
        {"receipt into a negative balance", -10, Op::receive, 4, false, "", "", -6, "receive"},
        {"sale beyond stock refused", 2, Op::sale, 3, false, "", "negative_stock_blocked", 2, ""},
        {"sale beyond stock allowed", 2, Op::sale, 3, true, "", "", -1, "sale"},
        {"return restocks", -5, Op::restock, 2, false, "return", "", -3, "return"},
        {"void restocks", 0, Op::restock, 4, false, "void", "", 4, "void"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = in_session([&](Session& s) {
            const auto id = product(s, w.org, c.name);
            DeltaOptions o;
            // Negative stock is allowed for this first movement whatever the case's setting, since
            // some cases have to start at -10 or -5. It also writes a movement when the start is
            // 0, which the movement count at the end relies on.
            o.allow_negative = true;
            apply_delta(s, w.loc_a, id, c.start, "adjustment", o);
            // Written for each case, because the value set by the previous case would otherwise
            // still apply to the same organisation.
            db::update(s, models::organization(), w.org, Record{{"allow_negative_stock", c.allowed}});
            return id;
        });
        // error_code wraps the whole unit of work, so a refusal leaves through in_session and
        // undoes it before the balance is read again. When the operation throws, the expectations
        // inside are not reached.
        const std::string error = error_code([&] {
            in_session([&](Session& s) {
                StockMovement m;
                switch (c.op) {
                    case Op::adjust: {
                        AdjustOptions o;
                        // adjust_stock keeps a reason such as "damage" but stores "adjustment" for
                        // one that belongs to another operation, such as "import".
                        o.reason_code = c.reason;
                        m = adjust_stock(s, w.admin, p, c.qty, o);
                        EXPECT_EQ(m.qty_delta, c.qty);
                        EXPECT_FALSE(m.cost_minor);
                        break;
                    }
                    case Op::receive:
                        m = receive_stock(s, w.admin, p, c.qty);
                        break;
                    case Op::sale:
                        // The caller passes a positive quantity and the movement stores it
                        // negated: selling 3 from a stock of 2 gives qty_delta -3 and, where
                        // allowed, qty_after -1. The policy comes in as the last argument, while
                        // an adjustment goes by the organisation's setting.
                        m = apply_sale_deduction(s, w.loc_a, p, c.qty, w.cashier.id, "sale-1", c.allowed);
                        EXPECT_EQ(m.qty_delta, -c.qty);
                        EXPECT_EQ(m.reference_type, "sale");
                        EXPECT_EQ(m.reference_id, "sale-1");
                        break;
                    case Op::restock:
                        // The quantity keeps its sign here, and the reference names the sale being
                        // taken back, so both directions of a sale can be found under one id.
                        m = apply_return_restock(s, w.loc_a, p, c.qty, w.cashier.id, "sale-1", c.reason);
                        EXPECT_EQ(m.qty_delta, c.qty);
                        EXPECT_EQ(m.reference_id, "sale-1");
                        break;
                }
                EXPECT_EQ(m.reason_code, c.written_reason);
                EXPECT_EQ(m.qty_after, c.qty_after);
            });
        });
        EXPECT_EQ(error, c.error);
        // Read in a new unit of work, so the values are the stored ones and not state left over
        // from the operation.
        in_session([&](Session& s) {
            EXPECT_EQ(get_qty(s, w.loc_a, p), c.qty_after);
            EXPECT_EQ(movement_sum(s, w.loc_a, p), c.qty_after);
            const auto movements = list_movements(s, Q().loc(w.loc_a).product(p));
            // The starting quantity accounts for one movement and a successful operation for a
            // second; after a refusal the first must stand alone.
            EXPECT_EQ(movements.size(), c.error.empty() ? 2u : 1u);
        });
    }
}

TEST_P(StockTest, RefusalsComeBeforeAnythingIsWritten) {
    const auto p = in_session([&](Session& s) { return product(s, w.org, "Tea"); });
    // The row stays in the table with deleted_at set, so the service has to look at that column
    // and not just at whether the id exists.
    auto deleted = in_session([&](Session& s) {
        const auto id = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Gone"}});
        db::update(s, models::location(), id, Record{{"deleted_at", db::utcnow()}});
        return id;
    });
    domain::SessionUser nowhere = w.admin;
    // Zero stands for no location. Just this copy in memory is changed, while the stored user
    // still has A, so the case shows that the service goes by the user object it is handed.
    nowhere.location_id = 0;
    struct Case {
        const char* name;
        const domain::SessionUser* user;
        std::int64_t qty;
        std::optional<std::int64_t> location;
        std::string receive_error;
        std::optional<std::string> adjust_error;  // none: not tried (the change would be written)
    };
    // Several rows break more than one rule at once, and the expected code tells which check comes
    // first. The cashier's row has a quantity of 0 and a foreign location too, yet the permission
    // is what gets reported. A quantity of -1 stops a receipt, but it is a valid change for an
    // adjustment, which therefore goes on to fail at the location.
    const std::vector<Case> cases = {
        {"permission first", &w.cashier, 0, w.loc_x, "permission:stock_adjust", "permission:stock_adjust"},
        {"zero", &w.admin, 0, std::nullopt, "qty_must_be_positive", std::nullopt},
        {"quantity before location", &w.admin, -1, w.loc_x, "qty_must_be_positive", "location_not_found"},
        {"another organisation's location", &w.admin, 1, w.loc_x, "location_not_found", "location_not_found"},
        {"deleted location", &w.admin, 1, deleted, "location_not_found", "location_not_found"},
        {"user without a location", &nowhere, 1, std::nullopt, "location_not_found", "location_not_found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_code([&] {
                      in_session([&](Session& s) { receive_stock(s, *c.user, p, c.qty, receive_at(c.location)); });
                  }),
                  c.receive_error);
        // An adjustment by 0 at the user's own location succeeds and writes a movement, which
        // would spoil the zero counts below.
        if (c.adjust_error) {
            EXPECT_EQ(error_code([&] {
                          in_session([&](Session& s) { adjust_stock(s, *c.user, p, c.qty, adjust_at(c.location)); });
                      }),
                      *c.adjust_error);
        }
    }
    // Neither table has gained a row, not even the balance of 0 that a first access would open.
    in_session([&](Session& s) {
        EXPECT_EQ(count_rows(s, "stock_movements"), 0);
        EXPECT_EQ(count_rows(s, "stock_balances"), 0);
    });
}

// A balance pushed past what a stored quantity holds is a coded refusal the screens can name,
// not a bare library exception, and nothing of it is written.
TEST_P(StockTest, ABalanceBeyondTheStoredRangeIsACodedRefusal) {
    const auto p = in_session([&](Session& s) { return product(s, w.org, "Tea"); });
    // Some stock has to be there first, since it is the sum that must go out of range.
    in_session([&](Session& s) { receive_stock(s, w.admin, p, 5, receive_at(w.loc_a)); });
    EXPECT_EQ(error_code([&] {
                  in_session([&](Session& s) {
                      // The quantity by itself fits std::int64_t; added to the 5 in stock it does
                      // not. In C++ such a signed overflow is undefined behaviour and raises no
                      // exception, so it cannot be left to show itself.
                      receive_stock(s, w.admin, p, std::numeric_limits<std::int64_t>::max(), receive_at(w.loc_a));
                  });
              }),
              std::string(ERR_QTY_OUT_OF_RANGE));
    in_session([&](Session& s) {
        EXPECT_EQ(count_rows(s, "stock_movements"), 1);
        const auto balance = db::select(s, models::stock_balance(), "product_id = ?", {p});
        // Fatal on purpose, since the next line indexes the first element. One row is expected
        // because A is the one location used.
        ASSERT_EQ(balance.size(), 1u);
        EXPECT_EQ(balance[0].get_int("qty"), 5);
    });
}

TEST_P(StockTest, MultiLineSaleLocksInProductOrderAndFailsAsAWhole) {
    std::int64_t p1 = 0;
    std::int64_t p2 = 0;
    in_session([&](Session& s) {
        // Inserted first, so p1 has the lower id. The sales below name p2 first, which makes the
        // order of the lines differ from the product order.
        p1 = product(s, w.org, "First");
        p2 = product(s, w.org, "Second");
        receive_stock(s, w.admin, p1, 10);
        receive_stock(s, w.admin, p2, 3);
    });
    // Each line of p2 is within its balance of 3, together they are not.
    EXPECT_EQ(error_code([&] {
                  in_session([&](Session& s) {
                      // The two lines of p2 add up: 3 - 2 = 1 passes, then 1 - 2 = -1 is refused.
                      // The deduction of 4 from p1 is legal by itself but shares the unit of work,
                      // so it must vanish as well and p1 stays at 10.
                      apply_sale_deduction(s, w.loc_a, {{p2, 2}, {p1, 4}, {p2, 2}}, w.cashier.id, "s-1", false);
                  });
              }),
              "negative_stock_blocked");
    in_session([&](Session& s) {
        EXPECT_EQ(get_qty(s, w.loc_a, p1), 10);
        EXPECT_EQ(get_qty(s, w.loc_a, p2), 3);
        // These two are the receipts from the set-up; the failed sale has left none.
        EXPECT_EQ(count_rows(s, "stock_movements"), 2);

        // Working through the products in one fixed order means that two sales with opposite line
        // orders lock rows in the same sequence, so neither can hold a row the other needs while
        // waiting for it. The results are put back in line order, so a caller can match them to
        // its lines by index.
        const auto out = apply_sale_deduction(s, w.loc_a, {{p2, 1}, {p1, 4}}, w.cashier.id, "s-2", false);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].product_id, p2);  // in the order of the lines...
        EXPECT_EQ(out[0].qty_after, 2);
        EXPECT_EQ(out[1].product_id, p1);
        EXPECT_EQ(out[1].qty_after, 6);
        EXPECT_LT(out[1].id, out[0].id);  // ...written in product order

        // The void mirrors the sale line by line: p2 goes from 2 back to 3 and p1 from 6 back to
        // 10.
        const auto back = apply_return_restock(s, w.loc_a, {{p2, 1}, {p1, 4}}, w.cashier.id, "s-2", "void");
        EXPECT_EQ(back[0].qty_after, 3);
        EXPECT_EQ(back[1].qty_after, 10);
        EXPECT_EQ(back[1].reason_code, "void");
    });
}

TEST_P(StockTest, WritersNeedAWritingUnitOfWork) {
    const auto p = in_session([&](Session& s) { return product(s, w.org, "Salt"); });
    // The writer refuses with a std::logic_error and not with a coded StockError: calling it
    // inside a read-only unit of work is a mistake in the program, not something to tell a user.
    // The product above is created beforehand because inserting it needs write access.
    EXPECT_THROW(in_session([&](Session& s) { apply_delta(s, w.loc_a, p, 1, "adjustment"); }, db::Access::read),
                 std::logic_error);
}

TEST_P(StockTest, QtyAsOfSumsOnlyEarlierMovements) {
    in_session([&](Session& s) {
        const auto p = product(s, w.org, "Rice");
        auto put = [&](std::int64_t loc, std::int64_t delta, std::string_view when) {
            // Rows are inserted directly because the test has to choose created_at. qty_after is 0
            // in all of them, so the right answers can come from adding up qty_delta and not from
            // reading the last balance.
            add_row(s, models::stock_movement(), {{"location_id", loc}, {"product_id", p}, {"reason_code", "adjustment"},
                                                  {"qty_delta", delta}, {"qty_after", 0}, {"created_at", at(when)}});
        };
        put(w.loc_a, 5, "2024-03-01 10:00:00");
        put(w.loc_a, -2, "2024-03-02 10:00:00.000001");
        put(w.loc_a, 7, "2024-03-03 10:00:00");
        // Earlier than all the times asked for below, so a sum that ignored the location would be
        // off by 100 in every case.
        put(w.loc_b, 100, "2024-03-01 09:00:00");
        struct Case {
            const char* when;
            std::int64_t qty;
        };
        // The bound is exclusive down to the microsecond: the second movement, at .000001, is
        // still missing at .000001 and counted at .000002. The totals run 5, then 5 - 2 = 3, then
        // 3 + 7 = 10.
        for (const Case& c : std::vector<Case>{{"2024-03-01 10:00:00", 0},  // at a movement's time: before it
                                               {"2024-03-01 10:00:00.000001", 5},
                                               {"2024-03-02 10:00:00.000001", 5},
                                               {"2024-03-02 10:00:00.000002", 3},
                                               {"2030-01-01 00:00:00", 10}}) {
            EXPECT_EQ(qty_as_of(s, w.loc_a, p, at(c.when)), c.qty) << c.when;
        }
        EXPECT_EQ(qty_as_of(s, w.loc_x, p, at("2030-01-01 00:00:00")), 0);
        EXPECT_EQ(count_rows(s, "stock_balances"), 0);  // never reads (or creates) the balance
    });
}

TEST_P(StockTest, ListMovementsFilters) {
    // The catalogue's search index, as the program's start builds it.
    in_session([](Session& s) { services::search_index::ensure_search_index(s); });
    std::int64_t p1 = 0;
    std::int64_t p2 = 0;
    std::int64_t gone = 0;
    std::int64_t empty_org = 0;
    in_session([&](Session& s) {
        p1 = product(s, w.org, "Blue Widget", "BW-1", "7001");
        // The underscore here and the percent sign in the next name are wildcards in an SQL LIKE
        // pattern. Unescaped, "bw_1" would match BW-1 and "%" would match every product, so the
        // cases below tell literal matching from pattern matching.
        p2 = product(s, w.org, "Red Gadget", "RG_2");
        const auto p3 = product(s, w.org, "100% Juice", "J-3", "7003");
        gone = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Gone"}, {"is_default", false}});
        // Its single location is deleted further down, which leaves an organisation with no live
        // location to list.
        empty_org = add_row(s, models::organization(), {{"name", "Closed"}});
        const auto closed_loc = add_row(s, models::location(), {{"organization_id", empty_org}, {"name", "Shut"}});
        // The label goes into the note, so the cases can state both the expected rows and their
        // order as short names.
        auto put = [&](const char* label, std::int64_t loc, std::int64_t prod, std::string_view when) {
            add_row(s, models::stock_movement(), {{"location_id", loc}, {"product_id", prod}, {"reason_code", "receive"},
                                                  {"qty_delta", 1}, {"qty_after", 1}, {"note", label},
                                                  {"created_at", at(when)}});
        };
        put("m1", w.loc_a, p1, "2024-03-04 12:00:00");
        // The edges of a day: m2 lies on its first instant, m3 half a second before its end, and
        // m4 on the first instant of the day after.
        put("m2", w.loc_a, p2, "2024-03-05 00:00:00");
        put("m3", w.loc_b, p1, "2024-03-05 23:59:59.500000");
        put("m4", w.loc_a, p3, "2024-03-06 00:00:00");
        put("m5", gone, p1, "2024-03-05 10:00:00");
        // Products of the first organisation moved at the second one's location: a listing goes by
        // where a movement happened, not by who owns the product.
        put("m6", w.loc_x, p1, "2024-03-05 11:00:00");
        put("m7", closed_loc, p1, "2024-03-05 11:00:00");
        put("m8", w.loc_x, product(s, w.org, "Óleo de soja", "OL-1"), "2024-03-05 12:00:00");
        // The movements of a deleted location stay in the table. A listing by organisation leaves
        // them out, while asking for the location by its id still finds them.
        db::update(s, models::location(), gone, Record{{"deleted_at", db::utcnow()}});
        db::update(s, models::location(), closed_loc, Record{{"deleted_at", db::utcnow()}});
    });
    struct Case {
        const char* name;
        MovementQuery query;
        std::vector<std::string> notes;
    };
    // Filters combine, so location X together with the first organisation gives nothing. A product
    // id of 0 means no filter, but a limit of 0 means an empty page. For the typed day, the bounds
    // run from 00:00:00 to 23:59:59.999999, which takes in m2 and m3 and leaves out m4; m5 falls
    // within the day too but belongs to a deleted location.
    const std::vector<Case> cases = {
        {"one location, newest first", Q().loc(w.loc_a), {"m4", "m2", "m1"}},
        {"organisation: live locations only", Q().org(w.org), {"m4", "m3", "m2", "m1"}},
        {"a deleted location by id", Q().loc(gone), {"m5"}},
        {"location of another organisation", Q().loc(w.loc_x).org(w.org), {}},
        {"organisation without live locations", Q().org(empty_org), {}},
        {"product", Q().org(w.org).product(p1), {"m3", "m1"}},
        {"product 0 is none", Q().org(w.org).product(0), {"m4", "m3", "m2", "m1"}},
        {"name, any case, trimmed", Q().org(w.org).text("  wIDGET "), {"m3", "m1"}},
        {"sku", Q().org(w.org).text("rg_2"), {"m2"}},
        {"underscore is no wildcard", Q().org(w.org).text("bw_1"), {}},
        {"percent is no wildcard", Q().org(w.org).text("%"), {"m4"}},
        {"primary barcode", Q().org(w.org).text("7001"), {"m3", "m1"}},
        {"blank query", Q().org(w.org).text("   "), {"m4", "m3", "m2", "m1"}},
        {"accents and case folded", Q().loc(w.loc_x).text("óleo"), {"m8"}},
        {"accents and case folded, typed plain", Q().loc(w.loc_x).text("OLEO DE"), {"m8"}},
        {"a typed day, both bounds inclusive",
         Q().org(w.org).from(parse_day_start("2024-03-05")).to(parse_day_end("2024-03-05")),
         {"m3", "m2"}},
        {"from a time", Q().org(w.org).from(parse_day_start("2024-03-05 23:59:59.5")), {"m4", "m3"}},
        {"limit", Q().org(w.org).limit(2), {"m4", "m3"}},
        {"limit 0", Q().org(w.org).limit(0), {}},
    };
    in_session([&](Session& s) {
        // A text's products read by id, and walked as a common text's.
        for (const std::int64_t listed_max : {MOVEMENT_TEXT_PRODUCTS_MAX, std::int64_t{0}}) {
            for (const Case& c : cases) {
                // The copy lets the same cases run under both maximums. With 0, a text that
                // matches even one product is over the limit and takes the walk, and the page must
                // come out the same either way.
                MovementQuery q = c.query;
                q.listed_products_max = listed_max;
                std::vector<std::string> notes;
                for (const StockMovement& m : list_movements(s, q)) notes.push_back(m.note);
                EXPECT_EQ(notes, c.notes) << c.name << ", listing at most " << listed_max;
            }
        }
        // A product alone does not say whose movements may be read, so the call is refused instead
        // of listing across organisations.
        EXPECT_EQ(error_code([&] { list_movements(s, Q().product(p2)); }), "location_or_org_required");
    });
}

TEST_P(StockTest, ListMovementsByATextOfManyProductsOrOfAFew) {
    // The catalogue's search index, as the program's start builds it.
    in_session([](Session& s) { services::search_index::ensure_search_index(s); });
    // More products carry the common text than a statement lists by id.
    std::vector<std::int64_t> widgets;
    in_session([&](Session& s) {
        for (int i = 0; i < 600; ++i) {
            widgets.push_back(product(s, w.org, "Widget " + std::to_string(i), "W-" + std::to_string(i)));
        }
        const auto gadget = product(s, w.org, "Gadget", "G-1");
        auto put = [&](const char* label, std::int64_t loc, std::int64_t prod, std::string_view when) {
            add_row(s, models::stock_movement(), {{"location_id", loc}, {"product_id", prod}, {"reason_code", "receive"},
                                                  {"qty_delta", 1}, {"qty_after", 1}, {"note", label},
                                                  {"created_at", at(when)}});
        };
        put("w0", w.loc_a, widgets[0], "2024-03-01 10:00:00");
        put("w599", w.loc_b, widgets[599], "2024-03-02 10:00:00");
        put("g", w.loc_a, gadget, "2024-03-03 10:00:00");
        put("w300", w.loc_a, widgets[300], "2024-03-04 10:00:00");
        put("w42", w.loc_b, widgets[42], "2024-03-05 10:00:00");
        // Belongs to the other organisation's location and must stay out of all the pages below,
        // although its product carries the text.
        put("x", w.loc_x, widgets[1], "2024-03-05 11:00:00");
        // A bulk count at one moment, newer than all of them, longer than a read of the walk.
        // The widget's movement of that moment comes after all of them, newest first.
        put("w7", w.loc_a, widgets[7], "2024-03-06 09:00:00");
        // These rows share w7's time but were inserted later, so newest first puts all 1200 ahead
        // of it. A walk that resumed by time alone would either skip the rest of that moment, and
        // w7 with it, or read the same rows again; the position has to include something that
        // separates equal times.
        for (int i = 0; i < 1200; ++i) put("count", w.loc_a, gadget, "2024-03-06 09:00:00");
    });
    struct Case {
        const char* name;
        MovementQuery query;
        std::vector<std::string> notes;
    };
    // Taken as a substring, "widget 4" fits Widget 4, 40 to 49 and 400 to 499, which is 111
    // products, but of these just number 42 has a movement. A limit counts matching movements and
    // not rows walked: with limit 3 the page is still full although 1200 others come first.
    const std::vector<Case> cases = {
        {"common text, all locations", Q().org(w.org).text("WIDGET"), {"w7", "w42", "w300", "w599", "w0"}},
        {"common text, one location", Q().loc(w.loc_a).text("widget"), {"w7", "w300", "w0"}},
        {"common text, limited", Q().org(w.org).text("widget").limit(3), {"w7", "w42", "w300"}},
        {"common text, a period", Q().org(w.org).text("widget").from(at("2024-03-02 00:00:00")).to(at("2024-03-04 23:00:00")),
         {"w300", "w599"}},
        {"a few products", Q().org(w.org).text("widget 4"), {"w42"}},
        {"the other product", Q().loc(w.loc_a).text("gadget").limit(2), {"count", "count"}},
        {"one SKU", Q().org(w.org).text("w-599"), {"w599"}},
        {"no product", Q().org(w.org).text("nothing like it"), {}},
    };
    in_session([&](Session& s) {
        // The widgets read by id, in statements of a few hundred ids, and walked as a common text.
        for (const std::int64_t listed_max : {MOVEMENT_TEXT_PRODUCTS_MAX, std::int64_t{100}}) {
            for (const Case& c : cases) {
                MovementQuery q = c.query;
                // With a maximum of 100 the 600 widgets are walked, while a text that fits a
                // single product, such as the gadget's, is still read by id. The expected page is
                // the same for both.
                q.listed_products_max = listed_max;
                std::vector<std::string> notes;
                for (const StockMovement& m : list_movements(s, q)) notes.push_back(m.note);
                EXPECT_EQ(notes, c.notes) << c.name << ", listing at most " << listed_max;
            }
        }
    });
}

TEST_P(StockTest, ACommonTextOverSeveralLocationsListsThePageAPlainReadWould) {
    in_session([](Session& s) { services::search_index::ensure_search_index(s); });
    // Movements of three live locations, a deleted one and another organisation's, interleaved
    // in time with many at the same moments, of products that carry the text and of others.
    std::set<std::int64_t> milk;
    std::int64_t bread = 0;
    in_session([&](Session& s) {
        const auto loc_c = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "C"}, {"is_default", false}});
        const auto gone = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Gone"}, {"is_default", false}});
        std::vector<std::int64_t> products;
        // The two kinds alternate, giving 60 products with the text on the even indexes and
        // without it on the odd ones.
        for (int i = 0; i < 30; ++i) {
            products.push_back(product(s, w.org, "Milk " + std::to_string(i), "M-" + std::to_string(i)));
            milk.insert(products.back());
            products.push_back(product(s, w.org, "Bread " + std::to_string(i), "B-" + std::to_string(i)));
        }
        // Index 1 is the first product without the text, used at the end to combine the two
        // filters.
        bread = products[1];
        const std::vector<std::int64_t> locations{w.loc_a, w.loc_b, loc_c, gone, w.loc_x};
        // A fixed start value makes the data repeatable from run to run, so a failure can be
        // reproduced.
        std::uint32_t r = 12345;
        auto next = [&r](std::uint32_t n) {
            // Unsigned arithmetic wraps around by definition, so the overflow here is intended.
            // The result is taken from the upper half because the low bits of this kind of
            // generator repeat after short periods.
            r = r * 1103515245u + 12345u;
            return (r >> 16) % n;
        };
        for (int i = 0; i < 400; ++i) {
            // Five days and three hours give 15 possible moments for 400 movements, about 27 to a
            // moment, so pages often end among rows of equal time.
            const std::string when = "2024-03-0" + std::to_string(1 + next(5)) + " 1" + std::to_string(next(3)) + ":00:00";
            add_row(s, models::stock_movement(),
                    {{"location_id", locations[next(5)]}, {"product_id", products[next(60)]}, {"reason_code", "receive"},
                     {"qty_delta", 1}, {"qty_after", 1}, {"note", std::to_string(i)}, {"created_at", at(when)}});
        }
        db::update(s, models::location(), gone, Record{{"deleted_at", db::utcnow()}});
    });
    // What the listing must give: the plain newest-first read, the other products left out.
    auto plain = [&](Session& s, MovementQuery q) {
        // Taken before the limit is overwritten below. The expected page is cut to this size after
        // filtering, so the rows dropped for lacking the text do not use up places.
        const std::size_t keep = static_cast<std::size_t>(q.limit);
        q.query.clear();
        // More than the 400 movements there are, so the plain read is not cut short before the
        // filter. The location and period of the query stay in force.
        q.limit = 1000;
        std::vector<std::string> notes;
        for (const StockMovement& m : list_movements(s, q)) {
            if (milk.count(m.product_id) != 0 && notes.size() < keep) notes.push_back(m.note);
        }
        return notes;
    };
    struct Case {
        const char* name;
        MovementQuery query;
    };
    const std::vector<Case> cases = {
        {"the newest one", Q().org(w.org).text("milk").limit(1)},
        {"a page within one moment", Q().org(w.org).text("milk").limit(7)},
        {"a page over several moments", Q().org(w.org).text("MILK").limit(60)},
        {"all of them", Q().org(w.org).text("milk").limit(1000)},
        {"a period", Q().org(w.org).text("milk").from(at("2024-03-02 11:00:00")).to(at("2024-03-04 10:00:00")).limit(25)},
        {"one location", Q().loc(w.loc_b).text("milk").limit(15)},
    };
    in_session([&](Session& s) {
        for (const std::int64_t listed_max : {MOVEMENT_TEXT_PRODUCTS_MAX, std::int64_t{0}}) {
            for (const Case& c : cases) {
                MovementQuery q = c.query;
                q.listed_products_max = listed_max;
                const auto expected = plain(s, q);
                // Two empty lists would compare equal and prove nothing, so each case must expect
                // at least one movement.
                ASSERT_FALSE(expected.empty()) << c.name;
                std::vector<std::string> notes;
                for (const StockMovement& m : list_movements(s, q)) notes.push_back(m.note);
                EXPECT_EQ(notes, expected) << c.name << ", listing at most " << listed_max;
            }
            // A product that does not carry the text has none of its movements listed.
            MovementQuery q = Q().org(w.org).text("milk").product(bread);
            q.listed_products_max = listed_max;
            EXPECT_TRUE(list_movements(s, q).empty()) << "listing at most " << listed_max;
        }
    });
}

TEST_P(StockTest, ConcurrentWritersKeepEveryBalanceEqualToItsMovements) {
    // Eight threads of 25 rounds make 200 attempts on a stock of 100, so exactly half of them have
    // to be refused.
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 25;
    std::int64_t counted = 0;
    std::int64_t fresh_a = 0;
    std::int64_t fresh_b = 0;
    in_session([&](Session& s) {
        counted = product(s, w.org, "Counted");
        fresh_a = product(s, w.org, "Fresh A");  // no balance rows yet: the writers race to create them
        fresh_b = product(s, w.org, "Fresh B");
        receive_stock(s, w.admin, counted, 100);
    });

    std::atomic<int> sold{0};
    std::atomic<int> refused{0};
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    // Holds the threads until all have arrived, so that they start together and really compete for
    // the missing balance rows.
    std::latch start(THREADS);
    auto worker = [&](int t) {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            try {
                // This sale is a unit of work of its own and stays in place when the counted piece
                // is refused afterwards. That is why the fresh products end at -200 and not at
                // -100.
                in_session([&](Session& s) {
                    // A two-line sale of the fresh products, the lines in either order, and one
                    // piece of the counted product that may run out.
                    std::vector<StockLine> lines{{fresh_a, 1}, {fresh_b, 1}};
                    // About half of the rounds name the lines in reverse. If rows were locked in
                    // line order, two such sales could block each other.
                    if ((t + i) % 2 == 1) std::swap(lines[0], lines[1]);
                    apply_sale_deduction(s, w.loc_a, lines, w.cashier.id, "race", true);
                    // A second location in the same unit of work. Each worker goes to A before B,
                    // so the order between locations is the same for all of them.
                    apply_sale_deduction(s, w.loc_b, fresh_a, 1, w.cashier.id, "race", true);
                });
                in_session([&](Session& s) {
                    apply_sale_deduction(s, w.loc_a, counted, 1, w.cashier.id, "race", false);
                });
                // Reached after both units of work have finished without an exception, so it
                // counts pieces of the counted product really sold.
                ++sold;
            } catch (const StockError& e) {
                // Running out is an expected outcome and is tallied; any other code is a failure
                // and is kept for the main thread.
                if (e.code() == ERR_NEGATIVE_STOCK_BLOCKED) {
                    ++refused;
                    continue;
                }
                std::lock_guard lock(errors_mutex);
                errors.push_back(e.what());
            } catch (const std::exception& e) {
                // No exception may leave a thread's function, as that would end the program
                // through std::terminate. The vector is shared by the workers, hence the lock.
                std::lock_guard lock(errors_mutex);
                errors.push_back(e.what());
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(worker, t);
    // All threads are joined before the errors are read, so no lock is needed from here on.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(errors.empty()) << errors.front();

    EXPECT_EQ(sold.load(), 100);
    EXPECT_EQ(refused.load(), THREADS * ROUNDS - 100);
    in_session([&](Session& s) {
        struct Pair {
            std::int64_t loc;
            std::int64_t prod;
            std::int64_t qty;
        };
        // Each of the 200 rounds sells one piece of each fresh product at A and one more of the
        // first at B, so these three pairs end at -200.
        for (const Pair& p : {Pair{w.loc_a, counted, 0}, Pair{w.loc_a, fresh_a, -THREADS * ROUNDS},
                              Pair{w.loc_a, fresh_b, -THREADS * ROUNDS}, Pair{w.loc_b, fresh_a, -THREADS * ROUNDS}}) {
            EXPECT_EQ(get_qty(s, p.loc, p.prod), p.qty);
            EXPECT_EQ(movement_sum(s, p.loc, p.prod), p.qty);
            // Every writer saw the balance its predecessor left: the qty_after values are distinct.
            std::set<std::int64_t> after;
            // The limit is above the 201 movements a pair could have at most, so none is left out
            // of the set.
            for (const auto& m : list_movements(s, Q().loc(p.loc).product(p.prod).limit(1000))) {
                after.insert(m.qty_after);
            }
            // For the counted product the receipt leaves 100 and the sales leave 99 down to 0,
            // which makes 101 values; the fresh ones run from -1 to -200. A lost update would show
            // up as a repeated value and a smaller set.
            const std::int64_t changes = p.prod == counted ? 101 : THREADS * ROUNDS;
            EXPECT_EQ(static_cast<std::int64_t>(after.size()), changes);
            // The set is ordered, so its first element is the lowest balance reached. After these
            // falling sequences that is also the final one.
            EXPECT_EQ(*after.begin(), p.qty);
        }
        // One row for each of the four pairs above: writers racing to create the same balance have
        // ended up sharing it.
        EXPECT_EQ(count_rows(s, "stock_balances"), 4);
    });
}

TAVRIN_DB_TEST_SUITE(StockTest);

TEST(DayBounds, ParsesTypedDays) {
    struct Case {
        const char* text;
        const char* start;  // nullptr: the error below
        const char* end;
        const char* error;
    };
    // A bare day spreads to its first and last microsecond, while a text with a time gives that
    // same instant for both bounds. Offsets are converted to UTC: 01:00+02:00 is 23:00 on the day
    // before, and 10:00-01:30 is 11:30. Blank input has its own code. A day missing from the
    // calendar, single-digit parts, hour 24, trailing text and an offset without a colon are all
    // invalid.
    const std::vector<Case> cases = {
        {"2024-03-05", "2024-03-05 00:00:00", "2024-03-05 23:59:59.999999", nullptr},
        {"  2024-02-29\t", "2024-02-29 00:00:00", "2024-02-29 23:59:59.999999", nullptr},
        {"2024-03-05 10:00", "2024-03-05 10:00:00", "2024-03-05 10:00:00", nullptr},
        {"2024-03-05T10", "2024-03-05 10:00:00", "2024-03-05 10:00:00", nullptr},
        {"2024-03-05T10:00:30.25Z", "2024-03-05 10:00:30.25", "2024-03-05 10:00:30.25", nullptr},
        {"2024-03-05T01:00+02:00", "2024-03-04 23:00:00", "2024-03-04 23:00:00", nullptr},
        {"2024-03-05 10:00-01:30", "2024-03-05 11:30:00", "2024-03-05 11:30:00", nullptr},
        {"", nullptr, nullptr, "empty_date"},
        {"   ", nullptr, nullptr, "empty_date"},
        {"2023-02-29", nullptr, nullptr, "invalid_date"},
        {"05/03/2024", nullptr, nullptr, "invalid_date"},
        {"2024-3-5", nullptr, nullptr, "invalid_date"},
        {"2024-03-05T24:00", nullptr, nullptr, "invalid_date"},
        {"2024-03-05 10:00 x", nullptr, nullptr, "invalid_date"},
        {"2024-03-05T10:00+0200", nullptr, nullptr, "invalid_date"},
        {"2024-03-05T", nullptr, nullptr, "invalid_date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A null start marks a case that must fail, and both functions have to refuse it with the
        // same code. The null must not reach the comparisons below, which would parse it as text.
        if (c.start == nullptr) {
            EXPECT_EQ(error_code([&] { parse_day_start(c.text); }), c.error);
            EXPECT_EQ(error_code([&] { parse_day_end(c.text); }), c.error);
            continue;
        }
        EXPECT_EQ(parse_day_start(c.text), at(c.start));
        EXPECT_EQ(parse_day_end(c.text), at(c.end));
    }
}

}  // namespace
