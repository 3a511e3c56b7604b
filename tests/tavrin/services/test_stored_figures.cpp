// Every figure kept beside the rows it sums follows a row written through the table layer as sync
// writes one: moved to another parent, corrected, removed, a line set replaced. For each kind of
// stored figure (closed shifts' Z figures, customers' open balances, the sales summary) a small
// shop's stored figure equals the one summed from its rows (in a unit of work that is rolled
// back) before and after each change, and each change moves the summed figure, so no case holds
// by doing nothing. Also the pairing merge that moves a till's own location into the host's.
#include "support_db/conflicting_engine.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/reports.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/sync/cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tavrin;
namespace models = db::models;
namespace sales = services::sales;
namespace shifts = services::shifts;
namespace summary = services::sales_summary;
namespace documents = services::commercial_documents;
namespace reports = services::reports;
using db::Record;
using db::Session;
using tavrin::testing::add_row;
using tavrin::testing::query_int;

// Thrown on purpose by rolled_back to leave a unit of work through an exception. It is a type of
// its own so that only this throw is caught; a real failure inside the unit still reaches the
// test.
struct Undo {};

// fn's answer in a unit of work that is rolled back, so what it writes to get there is undone.
template <class F>
auto rolled_back(db::Engine& engine, F&& fn) {
    // Declared outside the unit of work so that the answer outlives the rollback. The result type
    // of fn therefore has to be default constructible and assignable.
    std::invoke_result_t<F, Session&> out{};
    try {
        db::session_scope(engine, [&](Session& s) {
            // The answer is stored before the throw; the other way round the caller would get an
            // empty one. It must hold plain values, since the session it came from ends with the
            // throw.
            out = fn(s);
            throw Undo{};
        });
    } catch (const Undo&) {
    }
    // Reached through the catch whenever fn itself succeeds, because the lambda ends in a throw
    // each time.
    return out;
}

// A write as an applied sync record makes it: through the table layer, queued for nothing.
template <class F>
void as_synced(db::Engine& engine, F&& fn) {
    db::session_scope(engine, [&](Session& s) {
        // Made before fn runs and kept until the lambda returns, so it covers every write fn makes
        // through this session.
        const db::QueueNothing arrived(s);
        fn(s);
    });
}

// Builds a cart from pairs of quantity and unit price in minor units, each line for the same
// product. {{1, 100}, {1, 60}} gives two lines that come to 160, the sum the tests then tender.
sales::Cart cart_of(const std::vector<std::pair<std::int64_t, std::int64_t>>& lines, std::int64_t product) {
    sales::Cart c;
    for (const auto& [qty, price] : lines) {
        sales::CartLine l;
        l.product_id = product;
        l.qty = qty;
        l.unit_price_minor = price;
        l.tax_rate = utils::Decimal(16);
        // No stock is followed, matching the product the fixture adds, so the sales need no stock
        // rows to be set up first.
        l.track_stock = false;
        c.lines.push_back(l);
    }
    // Set because each line brings a price of its own, while the product row made here carries
    // none.
    c.pricing_authorized = true;
    return c;
}

// One tender for the whole amount. The caller passes the sum of the cart's lines itself; nothing
// here works it out, so a changed cart needs its tender changed too.
std::vector<sales::Tender> paid(const char* method, std::int64_t amount) {
    return {sales::Tender{method, amount, std::nullopt, std::nullopt}};
}

// ---- Closed shifts' figures ----------------------------------------------------------------------

class StoredShiftFiguresTest : public tavrin::testing::DbTest {
protected:
    // Adds only what the shifts need to run: two shops, currencies, a manager at the first shop
    // and one product. The shifts themselves are made by each case, not here.
    void SetUp() override {
        DbTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so without
        // this check the rows below would be written to a database that may not have been set up.
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            const auto shops = tavrin::testing::add_two_shops(s);
            tavrin::testing::add_currencies(s);
            manager_ = tavrin::testing::add_user(s, tavrin::testing::role_id(s, domain::ROLE_MANAGER),
                                                 domain::ROLE_MANAGER, "manager", shops.org, shops.loc_a);
            product_ = add_row(s, models::product(),
                               {{"organization_id", shops.org}, {"name", "Service"}, {"sku", "SVC"}, {"track_stock", false}});
        });
    }

    // Two closed shifts: the first with two card sales of 100, a cash-out of 50 and a sale of two
    // lines one of which was refunded; the second with one cash sale of 70.
    struct Day {
        // The ids of both shifts, with the sales and the cash-out as they were when recorded. The
        // refund and the closing come later and are not reflected in these copies.
        std::int64_t first = 0, second = 0;
        sales::SaleWithChildren card_a, card_b, refunded, other;
        std::int64_t cash_out = 0;
    };
    // Writes a fresh pair of closed shifts. The cash-out and the closing are given the manager but
    // no shift id, so the order matters: the first shift must be closed before the second is
    // opened, and each sale is made while its own shift is open.
    Day close_two_shifts() {
        Day d;
        d.first = in_session([&](Session& s) { return shifts::open_shift(s, manager_, 0).id(); });
        in_session([&](Session& s) {
            d.card_a = sales::complete_sale(s, manager_, cart_of({{1, 100}}, product_), paid("card", 100), d.first);
            d.card_b = sales::complete_sale(s, manager_, cart_of({{1, 100}}, product_), paid("card", 100), d.first);
            d.refunded = sales::complete_sale(s, manager_, cart_of({{1, 100}, {1, 60}}, product_), paid("cash", 160), d.first);
            // Refunds the one unit of the 100 line and leaves the 60 line sold, so the sale of 160
            // is only partly refunded. It is done before the closing, so the figures stored at
            // closing have to include it.
            sales::refund_sale(s, manager_, d.refunded.sale.id(), {{d.refunded.lines[0].id(), 1}});
            // The id is kept so that a case can move or remove this very movement afterwards.
            d.cash_out = shifts::record_cash_out(s, manager_, 50, "bank").id();
            shifts::close_shift(s, manager_, 0);
        });
        d.second = in_session([&](Session& s) { return shifts::open_shift(s, manager_, 0).id(); });
        in_session([&](Session& s) {
            d.other = sales::complete_sale(s, manager_, cart_of({{1, 70}}, product_), paid("cash", 70), d.second);
            shifts::close_shift(s, manager_, 0);
        });
        return d;
    }

    // The shift's report from its stored figures, and summed from its rows.
    std::pair<std::string, std::string> stored_and_summed(std::int64_t shift) {
        // The whole report is compared as text, so a difference in one field is enough to fail a
        // case.
        const std::string stored = in_session([&](Session& s) { return shifts::shift_summary(s, manager_, shift).dump(); });
        const std::string summed = rolled_back(engine(), [&](Session& s) {
            // With its stored row gone, the shift has nothing kept to report from and the same
            // function has to sum the rows. The rollback puts the row back, so asking does not
            // refresh or lose the stored figures under test.
            s.execute("DELETE FROM shift_figures WHERE shift_id = ?", {shift});
            return shifts::shift_summary(s, manager_, shift).dump();
        });
        // Stored comes first and summed second; the tests rely on that order when they compare
        // .first with .second.
        return {stored, summed};
    }

    domain::SessionUser manager_;
    std::int64_t product_ = 0;
};

// Runs every case the same way: build two shifts, check that stored and summed agree, write the
// change as sync would, then check both shifts again. Both are checked because a move takes from
// one and adds to the other.
TEST_P(StoredShiftFiguresTest, TheStoredFiguresFollowARowMovedOrRemoved) {
    struct Case {
        const char* name;
        // Gets the day's rows and makes one change. It runs inside as_synced, so it should write
        // through the table layer and leave the unit of work to the caller.
        std::function<void(Session&, const Day&)> change;
    };
    // Each change here takes something from the first shift or alters it, since that is the shift
    // whose summed figures are required to move. A new case has to do the same.
    const std::vector<Case> cases = {
        {"a sale moved to another shift",
         [](Session& s, const Day& d) { db::update(s, models::sale(), d.card_a.sale.id(), Record{{"shift_id", d.second}}); }},
        {"a cash movement moved to another shift",
         [](Session& s, const Day& d) { db::update(s, models::cash_movement(), d.cash_out, Record{{"shift_id", d.second}}); }},
        {"a payment moved to a sale of another shift",
         [](Session& s, const Day& d) {
             // Only the payment's sale_id is written, so the two shifts are reached through the
             // old and the new sale. The first shift loses 100 paid by card and the second gains
             // it, though neither sale nor shift row is touched.
             db::update(s, models::payment(), d.card_b.payments.at(0).id(), Record{{"sale_id", d.other.sale.id()}});
         }},
        {"a payment removed",
         [](Session& s, const Day& d) { db::delete_row(s, models::payment(), d.card_b.payments.at(0).id()); }},
        {"a cash movement removed", [](Session& s, const Day& d) { db::delete_row(s, models::cash_movement(), d.cash_out); }},
        {"a partly refunded sale's refunded line removed",
         [](Session& s, const Day& d) { db::delete_row(s, models::sale_line(), d.refunded.lines.at(0).id()); }},
        {"a line set replaced",
         [](Session& s, const Day& d) {
             // Both lines go, then one comes back. The copy below was taken when the sale was
             // made, so it can still be used after the rows are deleted.
             db::delete_where(s, models::sale_line(), "sale_id = ?", {d.refunded.sale.id()});
             Record line = d.refunded.lines.at(1);
             // The identity and the times of the deleted row are dropped, so the insert makes a
             // new row and does not bring back the old one.
             for (const char* c : {"id", "public_id", "created_at", "updated_at"}) line.erase(c);
             // The line of 60 returns with two units, one of them refunded, so both the quantity
             // sold and the quantity refunded differ from what the closing saw.
             line.set("qty", std::int64_t{2});
             line.set("refunded_qty", std::int64_t{1});
             db::insert(s, models::sale_line(), line);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, since the changes are committed and stay: a shared day would
        // carry one case's change into the next.
        const Day d = close_two_shifts();
        const auto first_before = stored_and_summed(d.first);
        const auto second_before = stored_and_summed(d.second);
        // Checked before the change, because a difference that was already there would say nothing
        // about the change. A failure here ends the test, the remaining cases included.
        ASSERT_EQ(first_before.first, first_before.second);
        ASSERT_EQ(second_before.first, second_before.second);
        as_synced(engine(), [&](Session& s) { c.change(s, d); });
        const auto first_after = stored_and_summed(d.first);
        const auto second_after = stored_and_summed(d.second);
        // Compares summed with summed. If the change left the rows' sum as it was, a stored figure
        // that had not followed would still match and the case would pass for nothing. Only the
        // first shift is held to this: a removal leaves the second as it was.
        EXPECT_NE(first_after.second, first_before.second) << "the change moves the summed figures";
        EXPECT_EQ(first_after.first, first_after.second);
        EXPECT_EQ(second_after.first, second_after.second);
    }
}

TAVRIN_DB_TEST_SUITE(StoredShiftFiguresTest);

// ---- Customers' open balances --------------------------------------------------------------------

class StoredOpenBalancesTest : public tavrin::testing::DbTest {
protected:
    // Adds a shop and an admin but no customers, then has the balances recomputed, so the tests
    // start from stored balances that are marked current and that later writes have to keep right.
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            org_ = add_row(s, models::organization(), {{"name", "Shop"}});
            tavrin::testing::add_currencies(s);
            user_ = tavrin::testing::add_user(s, tavrin::testing::role_id(s, domain::ROLE_ADMIN), domain::ROLE_ADMIN,
                                              "admin", org_);
        });
        // Never set in this fixture, so the recomputation is not told to stop and is expected to
        // report that it finished.
        const std::atomic<bool> stop{false};
        ASSERT_TRUE(documents::recompute_stored_open_balances(engine(), stop));
    }

    // Adds a posted document straight through the table layer, without the service that would
    // issue one. Invoices are given no parent and store null there; receipts and credit notes name
    // the invoice they settle.
    std::int64_t document(Session& s, const char* type, std::int64_t customer, std::int64_t total,
                          std::optional<std::int64_t> parent = std::nullopt) {
        return add_row(s, models::commercial_document(),
                       {{"organization_id", org_}, {"doc_type", std::string(type)}, {"status", "posted"},
                        {"customer_id", customer}, {"created_by_id", user_.id}, {"currency_code", "MZN"},
                        {"total_minor", total}, {"parent_document_id", parent ? db::Value{*parent} : db::Value{}}});
    }

    // Each customer's stored balance, the debtors list's, and the one computed from the documents.
    struct Balances {
        // All three are keyed by customer id. A customer who owes nothing still has an entry in
        // stored, but is expected to be missing from listed.
        std::map<std::int64_t, std::int64_t> stored, listed, computed;
    };
    // Reads the same customers three ways. The stored and listed balances are read first, in a
    // unit of their own, and the computed ones in a unit that is rolled back, so the computation
    // cannot correct the stored balances it is compared with.
    Balances balances() {
        Balances b;
        in_session([&](Session& s) {
            for (const Record& c : db::select(s, models::customer(), "organization_id = ?", {org_}))
                b.stored[c.id()] = c.get_int("open_balance_minor");
            for (const auto& d : documents::list_customers_in_debt(s, org_)) b.listed[d.customer.id()] = d.balance_minor;
        });
        b.computed = rolled_back(engine(), [&](Session& s) {
            return documents::customer_open_balances(s, db::select(s, models::customer(), "organization_id = ?", {org_}));
        });
        return b;
    }
    // The maps must agree on keys as well as amounts, so a customer missing on one side fails too.
    static void expect_kept(const Balances& b) {
        EXPECT_EQ(b.stored, b.computed);
        // The debtors list is narrower than the stored balances: it should hold exactly the
        // customers whose balance is above 0. With 250 and 500 due both are listed; a customer at
        // 0 is dropped before comparing.
        std::map<std::int64_t, std::int64_t> owing;
        for (const auto& [id, balance] : b.computed) {
            if (balance > 0) owing[id] = balance;
        }
        EXPECT_EQ(b.listed, owing);
    }

    std::int64_t org_ = 0;
    domain::SessionUser user_;
};

// Each case adds two customers of its own to the same database and then changes one document or
// payment. balances() reads all the shop's customers, so a change that disturbed the customers of
// an earlier case would show as well.
TEST_P(StoredOpenBalancesTest, TheStoredBalancesFollowADocumentOrPaymentMovedOrRemoved) {
    // Two customers, each with an invoice; the first (1000) paid in part (300), settled by a
    // receipt (200) and a credit note (250), so 250 is due.
    struct Shop {
        std::int64_t ana = 0, bruno = 0, invoice = 0, other_invoice = 0, payment = 0, receipt = 0, note = 0;
    };
    struct Case {
        const char* name;
        std::function<void(Session&, const Shop&)> change;
    };
    const std::vector<Case> cases = {
        {"an invoice given to another customer",
         [](Session& s, const Shop& h) {
             // Only the invoice changes customer; its receipt and credit note still name the first
             // one. The stored balances of both customers have to follow.
             db::update(s, models::commercial_document(), h.invoice, Record{{"customer_id", h.bruno}});
         }},
        {"a payment moved to another invoice",
         [](Session& s, const Shop& h) {
             // The 300 leaves the first invoice, whose balance goes from 250 to 550, and settles
             // part of the other, which goes from 500 to 200. Two customers change through one
             // column of one payment.
             db::update(s, models::payment(), h.payment, Record{{"commercial_document_id", h.other_invoice}});
         }},
        {"a receipt moved under another invoice",
         [](Session& s, const Shop& h) {
             // The receipt's 200 moves with its parent: 450 is then due on the first invoice and
             // 300 on the other.
             db::update(s, models::commercial_document(), h.receipt, Record{{"parent_document_id", h.other_invoice}});
         }},
        {"a credit note moved under another invoice",
         [](Session& s, const Shop& h) {
             // The 250 credit moves with its parent, which leaves 500 due on the first invoice and
             // 250 on the other.
             db::update(s, models::commercial_document(), h.note, Record{{"parent_document_id", h.other_invoice}});
         }},
        {"a payment removed", [](Session& s, const Shop& h) { db::delete_row(s, models::payment(), h.payment); }},
        {"a credit note removed",
         [](Session& s, const Shop& h) { db::delete_row(s, models::commercial_document(), h.note); }},
        {"an invoice's line set replaced and its total corrected",
         [](Session& s, const Shop& h) {
             // The lines and the invoice's own total are separate rows, so both are written, in
             // one unit of work. The new total of 600 is below the 750 already settled by payment,
             // receipt and note, so nothing is left due on this invoice.
             db::delete_where(s, models::commercial_document_line(), "commercial_document_id = ?", {h.invoice});
             add_row(s, models::commercial_document_line(),
                     {{"commercial_document_id", h.invoice}, {"description", "corrected"}, {"qty", std::int64_t{1}},
                      {"unit_price_minor", 600}, {"line_total_minor", 600}});
             db::update(s, models::commercial_document(), h.invoice, Record{{"total_minor", 600}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shop h;
        // The starting rows are written as synced too, so the first expect_kept already checks
        // that the stored balances follow inserted documents and payments.
        as_synced(engine(), [&](Session& s) {
            // The case's name goes into the customers' names, which keeps the pairs of different
            // cases apart in the one database.
            h.ana = add_row(s, models::customer(), {{"organization_id", org_}, {"name", std::string("Ana ") + c.name}});
            h.bruno = add_row(s, models::customer(), {{"organization_id", org_}, {"name", std::string("Bruno ") + c.name}});
            h.invoice = document(s, "invoice", h.ana, 1000);
            // Gives the case that replaces the line set something to delete.
            add_row(s, models::commercial_document_line(),
                    {{"commercial_document_id", h.invoice}, {"description", "x"}, {"qty", std::int64_t{1}},
                     {"unit_price_minor", 1000}, {"line_total_minor", 1000}});
            h.other_invoice = document(s, "invoice", h.bruno, 500);
            h.payment = add_row(s, models::payment(),
                                {{"commercial_document_id", h.invoice}, {"method_code", "cash"}, {"amount_minor", 300}});
            h.receipt = document(s, "receipt", h.ana, 200, h.invoice);
            // The receipt has a payment of its own for its full 200. That sum must settle the
            // invoice once: 1000 - 300 - 200 - 250 = 250, not 50.
            add_row(s, models::payment(), {{"commercial_document_id", h.receipt}, {"method_code", "cash"}, {"amount_minor", 200}});
            h.note = document(s, "credit_note", h.ana, 250, h.invoice);
        });
        const Balances before = balances();
        expect_kept(before);
        as_synced(engine(), [&](Session& s) { c.change(s, h); });
        const Balances after = balances();
        // Compares computed with computed, so it shows that the change itself matters, whatever
        // the stored balances did.
        EXPECT_NE(after.computed, before.computed) << "the change moves the computed balances";
        expect_kept(after);
        // The balances must still be marked current. Were the mark lost, the debtors list could
        // agree without having used the stored balances.
        EXPECT_TRUE(in_session([](Session& s) { return documents::stored_open_balances_current(s); }));
    }
}

// A database with no documents is taken as new only when no customer carries a balance either:
// one stored by an older version, with its documents gone, is stale and recomputed.
TEST_P(StoredOpenBalancesTest, AnOlderDatabaseWithAStaleBalanceAndNoDocumentsIsNotMarkedCurrent) {
    const std::int64_t ana = in_session([&](Session& s) {
        // Takes away the mark that SetUp's recomputation left. The column is named key, a reserved
        // word in some SQL dialects, so it is quoted the way the backend in use wants it.
        s.execute("DELETE FROM app_settings WHERE " + db::quote_identifier(s.backend(), "key") + " = ?",
                  {std::string("customers.open_balances_format")});
        return add_row(s, models::customer(), {{"organization_id", org_}, {"name", "Ana"}});
    });
    // What an older version left: a balance whose documents are gone.
    in_session([&](Session& s) { s.execute("UPDATE customers SET open_balance_minor = 900 WHERE id = ?", {ana}); });
    // Makes sure that the mark is really gone; otherwise the check after the next call would not
    // test that call.
    ASSERT_FALSE(in_session([](Session& s) { return documents::stored_open_balances_current(s); }));
    in_session([](Session& s) { documents::mark_new_database_open_balances_current(s); });
    EXPECT_FALSE(in_session([](Session& s) { return documents::stored_open_balances_current(s); }));
    // The column says 900, yet nobody is listed: while the balances are not marked current, the
    // list must not take the stored amount as a debt.
    EXPECT_TRUE(in_session([&](Session& s) { return documents::list_customers_in_debt(s, org_).empty(); }));
    const std::atomic<bool> stop{false};
    // With no documents behind it the balance comes out as 0, and the stored 900 has to be
    // replaced by that.
    ASSERT_TRUE(documents::recompute_stored_open_balances(engine(), stop));
    EXPECT_EQ(in_session([&](Session& s) { return query_int(s, "SELECT open_balance_minor FROM customers WHERE id = ?", {ana}); }),
              0);
    // The same through a database that refuses each slice's unit once at its COMMIT: the slice
    // run again is still recomputed, not passed over.
    in_session([&](Session& s) { s.execute("UPDATE customers SET open_balance_minor = 900 WHERE id = ?", {ana}); });
    // Wraps the same engine, so what it commits lands in the same database and can be read back
    // through the ordinary session below.
    tavrin::testing::ConflictingEngine conflicting(engine_ptr());
    ASSERT_TRUE(documents::recompute_stored_open_balances(conflicting, stop));
    // Shows that a commit was really refused along the way. Without it the 0 below could come from
    // a run that met no conflict, which the first half has already covered.
    EXPECT_GT(conflicting.refused(), 0);
    EXPECT_EQ(in_session([&](Session& s) { return query_int(s, "SELECT open_balance_minor FROM customers WHERE id = ?", {ana}); }),
              0);

    // A new database (no documents, no balance) is marked current at once.
    in_session([&](Session& s) {
        // The mark is removed again so that the next call has something to set. Ana is still in
        // the table with a balance of 0, so it is a balance, not the mere presence of a customer,
        // that keeps a database from counting as new.
        s.execute("DELETE FROM app_settings WHERE " + db::quote_identifier(s.backend(), "key") + " = ?",
                  {std::string("customers.open_balances_format")});
        documents::mark_new_database_open_balances_current(s);
    });
    EXPECT_TRUE(in_session([](Session& s) { return documents::stored_open_balances_current(s); }));
}

TAVRIN_DB_TEST_SUITE(StoredOpenBalancesTest);

// ---- The sales summary ---------------------------------------------------------------------------

db::DateTime at(std::string_view text) { return *db::parse_datetime(text); }

// Writes sales as bare rows and compares the summary in two ways: through the reports that read
// it, and table by table against a rebuild. The first leaves the summary as it is; the second
// counts what waits and keeps the rebuilt rows.
class StoredSalesSummaryTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            // The summary's tables are made before any other row, so they exist by the time the
            // first sale is written.
            summary::ensure_tables(s);
            org_ = add_row(s, models::organization(), {{"name", "Shop"}});
            main_ = add_row(s, models::location(), {{"organization_id", org_}, {"name", "Main"}});
            const auto role = add_row(s, models::role(), {{"code", "cashier"}, {"name_key", "r"}});
            ana_ = add_row(s, models::user(), {{"organization_id", org_}, {"role_id", role}, {"username", "ana"},
                                               {"display_name", "Ana"}, {"pin_hash", "0"}});
            const auto drinks = add_row(s, models::category(), {{"organization_id", org_}, {"name", "Drinks"}});
            tea_ = add_row(s, models::product(), {{"organization_id", org_}, {"name", "Tea"}, {"sku", "T"}, {"category_id", drinks}});
            // Cola is given no category while Tea is in Drinks, so a line changed from Tea to Cola
            // moves the figures by category as well as those by product.
            cola_ = add_row(s, models::product(), {{"organization_id", org_}, {"name", "Cola"}, {"sku", "C"}});
            promotion_ = add_row(s, models::promotion(), {{"organization_id", org_}, {"code", "P10"}, {"name", "P10"}});
        });
        // The empty shop must start with a current summary, or the reports would not be reading it
        // and the comparisons would prove nothing.
        ASSERT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    }

    // A completed sale at the location with its lines (product, qty, total) and one cash payment.
    std::int64_t sale(Session& s, std::int64_t loc, db::DateTime when,
                      const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>& lines,
                      std::optional<std::int64_t> promotion = std::nullopt) {
        // Static, so the numbers F1, F2 and so on keep rising across cases and tests in one run
        // and no two sales made here share one.
        static int number = 0;
        std::int64_t total = 0;
        // The sale's total is the sum of its line totals, and the tax is a seventh of that in
        // whole units: lines of 750 and 300 give 1050 and a tax of 150, and a line of 99 gives 14.
        for (const auto& line : lines) total += std::get<2>(line);
        const std::int64_t id = add_row(s, models::sale(), {{"number", "F" + std::to_string(++number)}, {"organization_id", org_},
                                                            {"location_id", loc}, {"cashier_id", ana_}, {"status", "completed"},
                                                            {"created_at", when}, {"total_minor", total},
                                                            {"total_base_minor", total}, {"tax_minor", total / 7}});
        // The lines are written after the sale because they need its id. The promotion, when there
        // is one, is put on every line; otherwise the column is null.
        for (const auto& [product, qty, line_total] : lines) {
            add_row(s, models::sale_line(), {{"sale_id", id}, {"product_id", product}, {"description", "x"}, {"qty", qty},
                                             {"line_total_minor", line_total},
                                             {"promotion_id", promotion ? db::Value{*promotion} : db::Value{}}});
        }
        // One payment covers the whole total, so payments by method and sales totals start out
        // equal.
        add_row(s, models::payment(), {{"sale_id", id}, {"method_code", "cash"}, {"amount_minor", total}});
        return id;
    }

    // The report figures the summary feeds, over all time, one year and a range across two.
    std::vector<std::string> figures(Session& s) {
        std::vector<std::string> out;
        // Turns each report into text. An empty report has no first row to take the headings from,
        // so it gets none, but it still adds an entry, which keeps both lists in step when they
        // are compared.
        auto add = [&](const reports::ReportRows& rows) {
            out.push_back(reports::rows_to_csv_string(rows.empty() ? std::vector<std::string>{} : rows.front().keys(), rows));
        };
        // The first range has no bounds. The second is the year 2025 and leaves out the sales of
        // 31 December 2024; the third takes them in and crosses the year's end. The upper bound
        // goes to the last microsecond so that the final second counts whole.
        const std::vector<reports::Bounds> ranges = {
            {},
            {at("2025-01-01 00:00:00"), at("2025-12-31 23:59:59.999999")},
            {at("2024-12-01 00:00:00"), at("2025-12-31 23:59:59.999999")},
        };
        for (const reports::Bounds& b : ranges) {
            // The totals are a single row, wrapped in a list so that they go through the same path
            // as the other reports.
            add({reports::range_totals(s, org_, b)});
            add(reports::sales_by_product(s, org_, 20, b));
            add(reports::sales_by_category(s, org_, b));
            add(reports::sales_by_terminal(s, org_, b));
            add(reports::promotion_usage(s, org_, b));
            add(reports::payments_by_method(s, org_, b));
        }
        return out;
    }
    std::pair<std::vector<std::string>, std::vector<std::string>> stored_and_raw() {
        // Opened for reading, so the reports have to answer from the summary as it stands, with
        // any waiting sales left waiting.
        auto stored = in_session([&](Session& s) { return figures(s); }, db::Access::read);
        auto raw = rolled_back(engine(), [&](Session& s) {
            // Marking the summary stale makes the reports work from the sales rows. The rollback
            // takes the mark away again, so the summary is still current for the checks that
            // follow.
            summary::mark_stale(s);
            return figures(s);
        });
        return {std::move(stored), std::move(raw)};
    }

    // The summary's own rows, those that count anything, as text: what the incremental steps
    // stored, or after `summary::rebuild` what the rows give.
    std::vector<std::string> summary_rows() {
        // Each table comes with the test for a row that counts something. A row brought back to
        // zero by a removal means the same as no row, so it is left out. The tests use <> 0, not >
        // 0, so a count that fell below zero still shows.
        const std::pair<const char*, const char*> tables[] = {
            {"sales_day_totals", "orders <> 0 OR total_base_minor <> 0 OR tax_minor <> 0"},
            {"sales_day_products", "qty <> 0 OR total_minor <> 0 OR line_count <> 0"},
            {"sales_day_categories", "qty <> 0 OR total_minor <> 0 OR line_count <> 0"},
            {"sales_day_promotions", "total_minor <> 0 OR line_count <> 0"},
            {"sales_day_payments", "total_minor <> 0 OR pay_count <> 0"},
            {"sales_year_products", "qty <> 0 OR total_minor <> 0 OR line_count <> 0"},
            {"sales_year_names", "qty <> 0 OR total_minor <> 0 OR line_count <> 0"},
        };
        return in_session(
            [&](Session& s) {
                std::vector<std::string> out;
                for (const auto& [table, counts] : tables) {
                    // No order is asked for, and taking every column means that the keys are
                    // compared along with the counts.
                    for (const db::Row& r : s.query(std::string("SELECT * FROM ") + table + " WHERE " + counts)) {
                        std::string text = table;
                        for (std::size_t i = 0; i < r.size(); ++i) {
                            // A null is written as "-", so that it cannot be mistaken for an empty
                            // text.
                            const auto n = r.get_opt_text(i);
                            text += '|';  // apart: GCC 12 warns falsely (-Wrestrict) on "|" + string at -O3
                            text += n.value_or("-");
                        }
                        out.push_back(std::move(text));
                    }
                }
                // Sorted because the rows may come back in a different order after a rebuild,
                // which would not be a difference in what they say.
                std::sort(out.begin(), out.end());
                return out;
            },
            db::Access::read);
    }
    // The summary's rows as stored once the waiting sales are counted, then as a rebuild from
    // the sales gives them (kept).
    std::pair<std::vector<std::string>, std::vector<std::string>> stored_and_rebuilt() {
        // Sales still waiting are not in the summary's rows yet. Counted here first, they are on
        // both sides; otherwise the rebuilt rows alone would have them.
        summary::count_waiting(engine());
        auto stored = summary_rows();
        // Has to come after the stored rows are read, as it replaces them. It is not rolled back,
        // so each call leaves a rebuilt summary with nothing waiting.
        summary::rebuild(engine());
        return {std::move(stored), summary_rows()};
    }

    std::int64_t org_ = 0, main_ = 0, ana_ = 0, tea_ = 0, cola_ = 0, promotion_ = 0;
};

// Runs each change twice, on a sale already in the summary and on one still waiting, and
// afterwards compares reports and summary rows with what the sales give.
TEST_P(StoredSalesSummaryTest, TheSummaryFollowsALineCorrectedRemovedOrMoved) {
    struct Shop {
        std::int64_t sale = 0, old_sale = 0, tea_line = 0, cola_line = 0;
    };
    struct Case {
        const char* name;
        std::function<void(Session&, const Shop&)> change;
    };
    // Takes the line as existing: the result is dereferenced without a check, so it must be called
    // before the line is deleted.
    const auto line_of = [](Session& s, std::int64_t id) { return *db::get(s, models::sale_line(), id); };
    const std::vector<Case> cases = {
        {"a line's quantity and total corrected",
         [](Session& s, const Shop& h) {
             // Goes from 5 units for 750 to 4 for 600. The sale's own total stays at 1050, so only
             // the figures built from lines move.
             db::update(s, models::sale_line(), h.tea_line, Record{{"qty", std::int64_t{4}}, {"line_total_minor", 600}});
         }},
        {"a line removed", [](Session& s, const Shop& h) { db::delete_row(s, models::sale_line(), h.tea_line); }},
        {"a line moved to a sale of another year",
         [](Session& s, const Shop& h) { db::update(s, models::sale_line(), h.tea_line, Record{{"sale_id", h.old_sale}}); }},
        {"a line given another product",
         [&](Session& s, const Shop& h) { db::update(s, models::sale_line(), h.tea_line, Record{{"product_id", cola_}}); }},
        {"a line's promotion taken off",
         [](Session& s, const Shop& h) {
             // The empty value writes null. The Tea line keeps the promotion, so its usage shrinks
             // and does not vanish.
             db::update(s, models::sale_line(), h.cola_line, Record{{"promotion_id", std::monostate{}}});
         }},
        {"a sale's line set replaced",
         [&](Session& s, const Shop& h) {
             // Read before the delete, since the copy is taken from the database. The new line has
             // 7 units for 1050, as much as the two old lines together, so the money stays the
             // same while the products and quantities change.
             Record line = line_of(s, h.cola_line);
             db::delete_where(s, models::sale_line(), "sale_id = ?", {h.sale});
             for (const char* c : {"id", "public_id", "created_at", "updated_at"}) line.erase(c);
             line.set("qty", std::int64_t{7});
             line.set("line_total_minor", 1050);
             db::insert(s, models::sale_line(), line);
         }},
        {"a payment moved to a sale of another year",
         [](Session& s, const Shop& h) {
             const auto p = db::select(s, models::payment(), "sale_id = ?", {h.sale}).at(0).id();
             // Changes the sale and the method in one write, so the amount must leave cash on the
             // 2025 day and arrive under card on the 2024 one.
             db::update(s, models::payment(), p, Record{{"sale_id", h.old_sale}, {"method_code", "card"}});
         }},
        {"a sale removed with its lines and payments",
         [](Session& s, const Shop& h) { models::delete_sale(s, h.sale); }},
    };
    // The changed sale counted before the change, or still waiting to be counted when it comes, beside a sale on the other sale's day (the day counted again when
    // a line moves there); the other sale is counted either way.
    for (const bool counted_first : {true, false})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (counted_first ? ", counted first" : ", while waiting"));
        Shop h;
        // Written and counted ahead of the rest, so that a line or payment can move to a sale
        // whose day is already in the summary.
        in_session([&](Session& s) { h.old_sale = sale(s, main_, at("2024-12-31 18:00:00"), {{cola_, 1, 150}}); });
        summary::count_waiting(engine());
        in_session([&](Session& s) {
            h.sale = sale(s, main_, at("2025-06-10 10:00:00"), {{tea_, 5, 750}, {cola_, 2, 300}}, promotion_);
            const auto lines = db::select(s, models::sale_line(), "sale_id = ?", {h.sale});
            // Taken in the order in which the sale's lines were written, Tea and then Cola. The
            // cases depend on it: swapping the lines above would swap what they change.
            h.tea_line = lines.at(0).id();
            h.cola_line = lines.at(1).id();
            sale(s, main_, at("2024-12-31 20:00:00"), {{tea_, 1, 99}});
        });
        const auto before = stored_and_raw();
        // Holds in both rounds, so the reports must include the sales that are still waiting, not
        // just those already counted.
        ASSERT_EQ(before.first, before.second);
        std::optional<std::vector<std::string>> rebuilt_before;  // a rebuild counts what waits
        if (counted_first) {
            const auto rows_before = stored_and_rebuilt();
            ASSERT_EQ(rows_before.first, rows_before.second);
            rebuilt_before = rows_before.second;
        } else {
            // The two are the 2025 sale and the later one of 31 December; the earlier one was
            // counted above. Nothing is left from previous cases, as each ends in a rebuild.
            ASSERT_EQ(in_session([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM sales_summary_waiting"); }), 2);
        }
        as_synced(engine(), [&](Session& s) { c.change(s, h); });
        const auto after = stored_and_raw();
        // Raw against raw: proves that the change shows in at least one report, without which
        // equal figures afterwards would mean little.
        EXPECT_NE(after.second, before.second) << "the change moves the figures from the rows";
        EXPECT_EQ(after.first, after.second);
        // The summary must not have been marked stale by the change, since stale reports work from
        // the rows and would agree with them trivially.
        EXPECT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
        const auto rows_after = stored_and_rebuilt();
        // Only the counted round has rows to compare with. Taking them in the other round would
        // have counted the waiting sales and spoilt what it is there to test.
        if (rebuilt_before) {
            EXPECT_NE(rows_after.second, *rebuilt_before) << "the change moves the summary rebuilt from the rows";
        }
        EXPECT_EQ(rows_after.first, rows_after.second);
    }
    // The figures compared are the summary's: a changed summary row shows.
    in_session([](Session& s) { s.execute("UPDATE sales_day_totals SET orders = orders + 1"); });
    // The extra order per day was written to the summary alone, so only the stored half may show
    // it. If the reports ignored the summary, both halves would still agree here and the
    // comparisons above would have been empty.
    const auto tampered = stored_and_raw();
    EXPECT_NE(tampered.first, tampered.second);
}

// Pairing a till that sold at a location of its own moves its sales to the host's location: the
// summary counts them there (the breakdown by terminal joins the locations, so a sale left under
// the removed one would drop out).
TEST_P(StoredSalesSummaryTest, ThePairingMergeMovesTheCountedSalesToTheHostsLocation) {
    // The host's location is entered in the sync map under its public id, which makes it a known
    // one. The till's own location, main_, has no such entry, and that is what marks it out for
    // the merge.
    const std::int64_t host_location = in_session([&](Session& s) {
        const std::int64_t id = add_row(s, models::location(), {{"organization_id", org_}, {"name", "Host"}, {"is_default", false}});
        const std::string key = db::get(s, models::location(), id)->get_text("public_id");
        s.execute("INSERT INTO sync_id_map (entity, public_id, local_id) VALUES ('locations', ?, ?)", {key, id});
        // Two sales at the till's own location come to 900 and one at the host's to 300. They fall
        // on two days, one of which has sales at both locations and so has to be added together.
        sale(s, main_, at("2025-06-10 10:00:00"), {{tea_, 5, 750}});
        sale(s, main_, at("2025-06-11 10:00:00"), {{cola_, 1, 150}});
        sale(s, id, at("2025-06-11 11:00:00"), {{cola_, 2, 300}});
        return id;
    });
    const auto before = stored_and_raw();
    ASSERT_EQ(before.first, before.second);
    EXPECT_TRUE(in_session([&](Session& s) { return sync::merge_unknown_locations(s, org_); }));
    // All three sales must now be at the host's location: the two that moved and the one that was
    // there before.
    EXPECT_EQ(in_session([&](Session& s) { return query_int(s, "SELECT COUNT(*) FROM sales WHERE location_id = ?", {host_location}); }),
              3);
    const auto after = stored_and_raw();
    // The overall total stays at 1200; what moves is the split by location, from 900 and 300 to
    // 1200 at the host's.
    EXPECT_NE(after.second, before.second) << "the merge moves the figures from the rows";
    EXPECT_EQ(after.first, after.second);
    // Checks the summary's own rows as well, since the reports add them up and could hide a sum
    // kept under the wrong key.
    const auto rows = stored_and_rebuilt();
    EXPECT_EQ(rows.first, rows.second);
    EXPECT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
}

TAVRIN_DB_TEST_SUITE(StoredSalesSummaryTest);

}  // namespace
