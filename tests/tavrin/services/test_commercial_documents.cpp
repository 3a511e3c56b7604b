/*
 * Runs the commercial document service against a real database: documents are drafted, posted,
 * voided, converted, paid, listed and opened for the screens. The fixture seeds two organisations
 * and keeps their ids in one World, and its helpers lead from a cart through a draft to a posted
 * document, with a session for each step, so later reads see stored state. Refusals are compared
 * as error codes, usually followed by a count of rows that must not have changed. Amounts are
 * minor units of the document's currency, and customer balances are minor units of the base
 * currency. A cash sale needs an open shift before it can be posted.
 */
#include "tavrin/services/commercial_documents.hpp"

#include "tavrin/services/commercial_documents_screens.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/invoices.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"

#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <mutex>
#include <functional>
#include <set>
#include <tuple>
#include <thread>

using namespace tavrin::services::commercial_documents;
namespace db = tavrin::db;
namespace domain = tavrin::domain;
namespace ds = tavrin::services::document_settings;
namespace sales = tavrin::services::sales;
namespace stock = tavrin::services::stock;
namespace models = db::models;
using db::Record;
using db::Session;
using tavrin::utils::Decimal;

namespace {

using tavrin::testing::add_row;
using tavrin::testing::query_int;

// Product 0 stands for a free-text line and switches stock tracking off; any other product
// switches it on, whatever the product row says. A test that sells an untracked product and looks
// at its stock has to clear track_stock itself. The discount is an amount for the whole line, not
// per unit.
CartLine line(std::int64_t product, std::int64_t qty, std::int64_t price, const char* rate = "0",
              std::int64_t discount = 0) {
    CartLine l;
    l.product_id = product;
    l.description = "item";
    l.qty = qty;
    l.unit_price_minor = price;
    l.tax_rate = Decimal::parse(rate);
    l.discount_minor = discount;
    l.track_stock = product != 0;
    return l;
}

// The discount mode is set to "amount" so that order_discount is read as minor units: 221 means
// 2.21 in a currency with two places, not a percentage.
Cart cart_of(std::vector<CartLine> lines, const char* currency = "MZN", std::int64_t order_discount = 0) {
    Cart c;
    c.currency_code = currency;
    c.lines = std::move(lines);
    c.cart_discount_minor = order_discount;
    c.cart_discount_mode = "amount";
    return c;
}

// Midnight at the start of the day, without any time zone shift. A range that includes day d runs
// from day_start_of(d) up to, but not including, the start of the next day.
db::DateTime day_start_of(const db::Date& d) { return db::DateTime(std::chrono::sys_days(d)); }

// Makes one tender per amount, all with the same method. Zero and negative amounts pass through
// unchanged, because several tests need the service itself to refuse them.
std::vector<Tender> tenders(std::initializer_list<std::int64_t> amounts, const char* method = "cash") {
    std::vector<Tender> out;
    for (std::int64_t a : amounts) out.push_back(Tender{method, a, std::nullopt, std::nullopt});
    return out;
}

// The code of what fn threw: a document, sale or stock code, "permission:<code>", or "".
std::string error_of(const std::function<void()>& fn) {
    // Four error types are turned into text, and permission errors get a prefix so that they
    // cannot be mistaken for a business refusal with the same code. Any other exception passes
    // through and fails the test.
    try {
        fn();
    } catch (const DocumentError& e) {
        return e.code();
    } catch (const sales::SaleError& e) {
        return e.code();
    } catch (const stock::StockError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    }
    // Reached when fn did not throw, so an expected "" is a check for success.
    return "";
}

// The ids and users that seed() stored. It holds plain values and no records, so it stays usable
// after the seeding session has ended; current figures have to be read from the database again.
struct World {
    std::int64_t org = 0, other_org = 0;
    // loc belongs to org and loc_x to other_org. Stock, shifts and balances in these tests are
    // those of loc.
    std::int64_t loc = 0, loc_x = 0;
    // foreign_customer belongs to other_org and must be refused wherever org's documents name a
    // customer. The walk-in customer is flagged as such in its row, so it is not known by its name
    // alone.
    std::int64_t customer = 0, other_customer = 0, walk_in = 0, foreign_customer = 0;
    domain::SessionUser admin, manager, cashier, clerk, other_admin;
    std::int64_t agua = 0;     // tracks stock, 10 on hand
    std::int64_t service = 0;  // does not track stock
    std::int64_t foreign = 0;  // the other organisation's
};

// Fixture shared by all document tests. Each helper opens its own session, so a sequence such as
// draft, post and doc goes through the database between the steps and does not rely on objects
// left in memory.
class DocumentsTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone. Without
        // this test the seeding would go on without a usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        w_ = in_session([](Session& s) { return seed(s); });
    }

    // Static because w_ is not filled until it returns: everything here has to use the local w.
    // Rows are stored in the order of their references, organisations first, then locations,
    // users, customers and products.
    static World seed(Session& s) {
        World w;
        w.org = add_row(s, models::organization(), {{"name", "Shop"}});
        w.other_org = add_row(s, models::organization(), {{"name", "Elsewhere"}});
        w.loc = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Main"}});
        w.loc_x = add_row(s, models::location(), {{"organization_id", w.other_org}, {"name", "X"}});
        auto user = [&](const char* name, std::string_view role_code, std::int64_t org, std::int64_t loc,
                        std::optional<domain::PermissionSet> perms = std::nullopt) {
            domain::SessionUser u =
                tavrin::testing::add_user(s, tavrin::testing::role_id(s, role_code), role_code, name, org, loc);
            // Stored as well: the services read the user's own rows at each action.
            if (perms) {
                // Writes a row for every known permission, granted or not. The clerk thus gets
                // is_granted true for manage_catalog and sell and an explicit false for the rest,
                // so nothing is left to what the cashier role grants by itself.
                for (const std::string& code : domain::ALL_PERMISSIONS) {
                    add_row(s, models::user_permission(),
                            {{"user_id", u.id}, {"permission", code}, {"is_granted", perms->contains(code)}});
                }
            }
            // The user in memory carries the same set as the rows just written. This has to follow
            // the loop, since perms is moved from here.
            u.permissions = std::move(perms);
            return u;
        };
        w.admin = user("admin", domain::ROLE_ADMIN, w.org, w.loc);
        w.manager = user("manager", domain::ROLE_MANAGER, w.org, w.loc);
        w.cashier = user("cashier", domain::ROLE_CASHIER, w.org, w.loc);
        // A cashier allowed to draft documents, but not to void them.
        w.clerk = user("clerk", domain::ROLE_CASHIER, w.org, w.loc,
                       domain::PermissionSet{std::string(domain::MANAGE_CATALOG), std::string(domain::SELL)});
        w.other_admin = user("other", domain::ROLE_ADMIN, w.other_org, w.loc_x);

        w.customer = add_row(s, models::customer(), {{"organization_id", w.org}, {"name", "Ana Conceição"}});
        // Bruno's phone number is what the debtor search and the customer search of the screens
        // find later.
        w.other_customer = add_row(s, models::customer(), {{"organization_id", w.org}, {"name", "Bruno"},
                                                           {"phone", "84 100 200"}});
        w.walk_in = add_row(s, models::customer(), {{"organization_id", w.org}, {"name", "POS CUSTOMER"},
                                                    {"is_walk_in", true}});
        w.foreign_customer = add_row(s, models::customer(), {{"organization_id", w.other_org}, {"name", "Far"}});

        // The rates fix the base figures of later tests: one dollar is 64 meticais and one franc
        // 0.0125. 500 cents are then 5 × 64 = 320 meticais, or 32000 minor units.
        tavrin::testing::add_currencies(s);
        tavrin::services::currency::set_exchange_rate(s, w.admin, "USD", Decimal::parse("64"));
        tavrin::services::currency::set_exchange_rate(s, w.admin, "XOF", Decimal::parse("0.0125"));

        auto product = [&](std::int64_t org, const char* name, bool tracks) {
            return add_row(s, models::product(), {{"organization_id", org}, {"name", name}, {"sku", name},
                                                  {"track_stock", tracks}});
        };
        w.agua = product(w.org, "Água", true);
        w.service = product(w.org, "Service", false);
        w.foreign = product(w.other_org, "Foreign", true);
        // Opening stock of 10 at the main location. The stock tests count from it: a cash sale of
        // 2 must leave 8, and a delivery note over 11 must be refused.
        stock::DeltaOptions o;
        o.allow_negative = true;
        stock::apply_delta(s, w.loc, w.agua, 10, stock::REASON_RECEIVE, o);
        return w;
    }

    // Like in_session, but with read access, and it returns whatever fn returns. Calls that store
    // something, as customer_open_balances does, go through in_session instead.
    template <class F>
    auto read(F&& fn) {
        return in_session(std::forward<F>(fn), db::Access::read);
    }
    // The exception leaves in_session before error_of catches it, so the session ends by the error
    // and not by a normal return. If fn does not throw, "" comes back and its writes are kept,
    // which matters to tests that count rows.
    std::string failure(const std::function<void(Session&)>& fn) {
        return error_of([&] { in_session([&](Session& s) { fn(s); }); });
    }

    // Leaving the customer out means Ana. Passing 0 is different: the optional then has a value,
    // so 0 goes into the draft and stands for no customer chosen.
    NewDraft draft_of(std::string kind, Cart cart, std::optional<std::int64_t> customer = std::nullopt) {
        NewDraft d;
        d.doc_type = std::move(kind);
        d.customer_id = customer ? customer : std::optional<std::int64_t>(w_.customer);
        d.cart = std::move(cart);
        return d;
    }
    Document draft(const NewDraft& d, const domain::SessionUser* user = nullptr) {
        return in_session([&](Session& s) { return create_draft(s, user ? *user : w_.admin, d); });
    }
    Document draft(std::string kind, Cart cart) { return draft(draft_of(std::move(kind), std::move(cart))); }
    // Posts as the admin. Tests that need the refusal of another user call post_document
    // themselves through failure().
    Document post(std::int64_t id, PostOptions options = {}) {
        return in_session([&](Session& s) { return post_document(s, w_.admin, id, options); });
    }
    // Draft and post in one step, without tenders. It therefore does not suit cash sales, which
    // are refused without a payment.
    Document posted(std::string kind, Cart cart, std::optional<std::int64_t> parent = std::nullopt) {
        NewDraft d = draft_of(std::move(kind), std::move(cart));
        d.parent_document_id = parent;
        return post(draft(d).id);
    }
    // Reads the document again from the database. The id must belong to org, since the optional is
    // dereferenced without a check.
    Document doc(std::int64_t id) {
        return *read([&](Session& s) { return get_document(s, w_.org, id); });
    }
    // Quantity at the main location. A product that never moved there may have no balance row,
    // which counts as 0.
    std::int64_t balance(std::int64_t product) {
        return read([&](Session& s) {
            auto b = db::select(s, models::stock_balance(), "location_id = ? AND product_id = ?", {w_.loc, product});
            return b.empty() ? std::int64_t{0} : b.front().get_int("qty");
        });
    }
    // (qty_delta, reason) of the document's movements in order.
    std::vector<std::pair<std::int64_t, std::string>> movements(const Document& d) {
        return read([&](Session& s) {
            std::vector<std::pair<std::int64_t, std::string>> out;
            // Movements point to their document by its public id, not by its row id. Those written
            // when the document is voided carry the same reference, so they appear here too.
            for (const Record& r : db::select(s, models::stock_movement(), "reference_id = ?", {d.public_id})) {
                out.emplace_back(r.get_int("qty_delta"), r.get_text("reason_code"));
            }
            return out;
        });
    }
    // Counts every row, voided and deleted ones included, so equal counts before and after show
    // that nothing was inserted. The table name goes into the SQL as it stands and has to be a
    // literal of the test.
    std::int64_t rows_in(const char* table) {
        return read([&](Session& s) { return query_int(s, std::string("SELECT COUNT(*) FROM ") + table); });
    }
    // The shift belongs to the cashier, yet the admin's cash sales can be posted with it: the open
    // shift need not be the poster's own.
    void start_shift() {
        in_session([&](Session& s) {
            add_row(s, models::shift(), {{"organization_id", w_.org}, {"location_id", w_.loc}, {"user_id", w_.cashier.id}});
        });
    }

    World w_;
    tavrin::testing::ScopedDataDir data_;
};

// ---------------------------------------------------------------------------------------------
// Drafts, totals and the tax summary.

TEST_P(DocumentsTest, DraftLinesAddUpToTheDocumentAndTheSummaryGroupsRates) {
    // Prices exclude tax here, so the tax is added on top: 2 × 1000 at 16 % becomes 2320, and 500
    // becomes 580.
    in_session([&](Session& s) {
        db::update(s, models::organization(), w_.org, Record{{"tax_inclusive", false}});
        add_row(s, models::tax(), {{"organization_id", w_.org}, {"code", "IVA"}, {"name", "IVA"}, {"rate", Decimal(16)},
                                   {"is_default", true}});
    });
    // 16 and 16.0000 are one rate; the order discount is spread over all three lines.
    Cart cart = cart_of({line(w_.agua, 2, 1000, "16"), line(w_.service, 1, 500, "16.0000"), line(0, 1, 701, "0")},
                        "MZN", 221);
    const Document d = draft("invoice", cart);
    ASSERT_EQ(d.lines.size(), 3u);
    // 2320 + 580 + 701 = 3601, less the order discount of 221 gives 3380.
    EXPECT_EQ(d.total_minor, 2320 + 580 + 701 - 221);
    // Spreading 221 over three lines needs rounding. The lines must still add up to the document
    // exactly, in the total and in the tax, with no minor unit lost or gained.
    std::int64_t sum_total = 0, sum_tax = 0;
    for (const DocumentLine& l : d.lines) {
        sum_total += l.line_total_minor;
        sum_tax += l.tax_minor;
    }
    EXPECT_EQ(sum_total, d.total_minor);
    EXPECT_EQ(sum_tax, d.tax_minor);
    EXPECT_FALSE(d.lines[2].product_id.has_value());  // a free-text line

    const auto rows = read([&](Session& s) { return tax_breakdown(s, d); });
    // Three lines but two rates, and the higher rate comes first.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rate, Decimal(16));
    EXPECT_EQ(rows[0].label, "IVA 16%");
    EXPECT_EQ(rows[1].label, tavrin::i18n::t("documents.tax_exempt"));  // no tax is named at 0 %
    EXPECT_EQ(rows[0].total_minor + rows[1].total_minor, d.total_minor);
    EXPECT_EQ(rows[0].tax_minor, d.tax_minor);
    EXPECT_EQ(rows[1].tax_minor, 0);
    // The editor's live summary of the same cart says the same.
    EXPECT_EQ(read([&](Session& s) { return tax_breakdown_for_cart(s, w_.org, cart.lines, false, 221); }), rows);

    // A named 0 % tax names the row; a rate with a fraction keeps it.
    in_session([&](Session& s) {
        // The name is stored with spaces around it, and the label below must come out without
        // them.
        add_row(s, models::tax(), {{"organization_id", w_.org}, {"code", "ISE"}, {"name", "  Isenção "}, {"rate", Decimal(0)}});
    });
    const auto named = read([&](Session& s) {
        // The 0 % line is given first, yet the summary puts 17.5 % first, so the order comes from
        // the rate and not from the cart. The stored taxes are at 16 and 0, so 17.5 % has no name
        // and is shown as the bare rate.
        return tax_breakdown_for_cart(s, w_.org, std::vector<CartLine>{line(0, 1, 100, "0"), line(0, 1, 100, "17.5")},
                                      true);
    });
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].label, "17.5%");
    EXPECT_EQ(named[1].label, "Isenção (0%)");

    // A receipt has no summary.
    NewDraft r = draft_of("receipt", cart_of({line(0, 1, 100)}));
    const Document receipt = draft(r);
    EXPECT_TRUE(read([&](Session& s) { return tax_breakdown(s, receipt); }).empty());
}

TEST_P(DocumentsTest, DraftsRefuseBeforeWritingAnything) {
    const std::int64_t docs_before = rows_in("commercial_documents");
    // The number series are counted as well, because a draft takes its number when it is created:
    // a refused one must not start a series.
    const std::int64_t series_before = rows_in("document_sequences");
    // Starts from an invoice that would be accepted and changes one thing, so the code returned
    // can be put down to that change. A change that is not refused stores a draft.
    auto with = [&](std::function<void(NewDraft&)> change, const domain::SessionUser* user = nullptr) {
        NewDraft d = draft_of("invoice", cart_of({line(w_.agua, 1, 100)}));
        change(d);
        return failure([&](Session& s) { create_draft(s, user ? *user : w_.admin, d); });
    };
    struct Case {
        const char* name;
        std::function<void(NewDraft&)> change;
        const domain::SessionUser* user;
        std::string want;
    };
    // The base line is 1 × 100, so a discount of 10 is 10 % and one of 40 is 40 %. The first is
    // over the cashier's limit and could be approved by a supervisor; the second is over the
    // manager's own limit and gets another code. A null user means the admin.
    const std::vector<Case> cases = {
        {"no right to draft", [](NewDraft&) {}, &w_.cashier, "permission:manage_catalog"},
        {"unknown kind", [](NewDraft& d) { d.doc_type = "bill"; }, nullptr, "invalid_doc_type"},
        {"no lines", [](NewDraft& d) { d.cart.lines.clear(); }, nullptr, "empty"},
        {"no customer", [](NewDraft& d) { d.customer_id = 0; }, nullptr, "customer_required"},
        {"another shop's customer", [&](NewDraft& d) { d.customer_id = w_.foreign_customer; }, nullptr,
         "customer_required"},
        {"another shop's parent", [&](NewDraft& d) { d.parent_document_id = 999999; }, nullptr, "invalid_parent"},
        {"unknown till sale", [](NewDraft& d) { d.source_sale_id = 999999; }, nullptr, "sale_not_found"},
        {"another shop's product", [&](NewDraft& d) { d.cart.lines[0].product_id = w_.foreign; }, nullptr,
         "product_not_found"},
        // The till's limits hold for the acting user: 10 % is over a cashier's 5 %.
        {"cashier discount", [](NewDraft& d) { d.cart.lines[0].discount_minor = 10; }, &w_.clerk,
         "discount_requires_supervisor"},
        {"manager discount", [](NewDraft& d) { d.cart.cart_discount_minor = 40; }, &w_.manager, "discount_limit"},
    };
    for (const Case& c : cases) EXPECT_EQ(with(c.change, c.user), c.want) << c.name;
    // Compared before the accepted cases below, which do store drafts.
    EXPECT_EQ(rows_in("commercial_documents"), docs_before);
    EXPECT_EQ(rows_in("document_sequences"), series_before);

    // An admin's discount has no limit; an approved cashier discount passes the cashier limit.
    EXPECT_EQ(with([](NewDraft& d) { d.cart.cart_discount_minor = 90; }), "");
    // The approval is the stored manager's; one by a user without the right approves nothing.
    EXPECT_EQ(with([&](NewDraft& d) {
                  // The same 10 % that was refused to the clerk above passes once the cart names
                  // the manager as approver.
                  d.cart.lines[0].discount_minor = 10;
                  d.cart.pricing_authorized = true;
                  d.cart.pricing_approver_id = w_.manager.id;
              }, &w_.clerk),
              "");
    EXPECT_EQ(with([&](NewDraft& d) {
                  d.cart.lines[0].discount_minor = 10;
                  d.cart.pricing_authorized = true;
                  // The clerk names himself as approver. The flag pricing_authorized alone is not
                  // enough: the approver named has to hold the right.
                  d.cart.pricing_approver_id = w_.clerk.id;
              }, &w_.clerk),
              "discount_requires_supervisor");
}

TEST_P(DocumentsTest, KindsAreNormalisedAndNumbersTakenAtCreation) {
    // An empty kind is taken as an invoice, and the document stores the resulting kind, not the
    // empty text.
    const Document a = draft("", cart_of({line(0, 1, 100)}));
    EXPECT_EQ(a.doc_type, "invoice");
    EXPECT_EQ(a.number, "INV-0001");
    EXPECT_EQ(a.status, "draft");
    EXPECT_EQ(a.location_id, w_.loc);
    EXPECT_EQ(a.page_format, "a4");
    // The kind is trimmed and lower-cased. Quotes count in a series of their own, so the first one
    // is QT-0001 although an invoice already has a number.
    const Document q = draft("  Quote ", cart_of({line(0, 1, 100)}));
    EXPECT_EQ(q.doc_type, "quote");
    EXPECT_EQ(q.number, "QT-0001");
    // A voided draft keeps its number: the series shows a gap.
    in_session([&](Session& s) { void_document(s, w_.admin, a.id, "typo"); });
    EXPECT_EQ(draft("invoice", cart_of({line(0, 1, 100)})).number, "INV-0002");
    EXPECT_EQ(doc(a.id).status, "void");
    EXPECT_EQ(doc(a.id).void_reason, "typo");
    // Another organisation does not see it.
    EXPECT_FALSE(read([&](Session& s) { return get_document(s, w_.other_org, a.id); }).has_value());
}

TEST_P(DocumentsTest, TransportPageFormatAndDueDateOnSaveAndUpdate) {
    // The same details go to a delivery note and to a quote. The delivery note keeps the transport
    // fields, trimmed, while the quote drops them.
    DocumentDetails details;
    details.page_format = "A5";
    details.due_date = db::Date{std::chrono::year{2026}, std::chrono::month{12}, std::chrono::day{31}};
    details.transport_load_at = db::utcnow();
    details.transport_load_location = "  Maputo  ";
    details.transport_carrier = " Truck ";
    NewDraft dn = draft_of("delivery_note", cart_of({line(w_.agua, 1, 0)}));
    dn.details = details;
    const Document note = draft(dn);
    EXPECT_EQ(note.page_format, "a5");
    EXPECT_EQ(note.transport_load_location, "Maputo");
    EXPECT_EQ(note.transport_carrier, "Truck");
    EXPECT_TRUE(note.transport_load_at.has_value());
    EXPECT_EQ(note.due_date, details.due_date);

    NewDraft qt = draft_of("quote", cart_of({line(0, 1, 100)}));
    qt.details = details;
    const Document quote = draft(qt);
    EXPECT_FALSE(quote.transport_load_at.has_value());
    EXPECT_EQ(quote.transport_carrier, "");

    // No page format keeps the old one; no due date clears it; every line is replaced.
    DraftChanges ch;
    // The changes carry no details at all, which shows what an update does with each missing one:
    // the page format stays, the due date is cleared.
    ch.customer_id = w_.other_customer;
    ch.cart = cart_of({line(0, 2, 300), line(0, 1, 50)});
    const Document updated = in_session([&](Session& s) { return update_draft(s, w_.admin, note.id, ch); });
    EXPECT_EQ(updated.page_format, "a5");
    EXPECT_FALSE(updated.due_date.has_value());
    EXPECT_EQ(updated.customer_id, w_.other_customer);
    EXPECT_EQ(updated.lines.size(), 2u);
    EXPECT_EQ(updated.total_minor, 650);
    EXPECT_EQ(updated.number, note.number);
    // Two lines of the updated note and one of the quote. The note's first line is gone from the
    // table, so saving again leaves no old lines behind.
    EXPECT_EQ(read([&](Session& s) { return query_int(s, "SELECT COUNT(*) FROM commercial_document_lines"); }), 3);

    post(updated.id);
    // The changes are the ones accepted a moment ago; it is the posting in between that closes the
    // document to edits.
    EXPECT_EQ(failure([&](Session& s) { update_draft(s, w_.admin, note.id, ch); }), "not_draft");
    // The note is posted, but another organisation's admin hears not_found and so learns nothing
    // of its state.
    EXPECT_EQ(failure([&](Session& s) { update_draft(s, w_.other_admin, note.id, ch); }), "not_found");
}

// Both documents have 901 minor units, but these are whole francs in XOF and cents in USD. Taking
// two places for both would turn the francs into 9.01 × 0.0125 = 0.11 meticais, or 11 minor units
// in place of 1126. The currency code is accepted in lower case as well.
TEST_P(DocumentsTest, ForeignCurrencyTotalsInTheBaseUseEachCurrencysPlaces) {
    // 901 francs at 0.0125 = 11.2625 MZN -> 1126 minor; 9 dollars 1 cent at 64 = 576.64 MZN.
    EXPECT_EQ(draft("quote", cart_of({line(0, 1, 901)}, "xof")).total_base_minor, 1126);
    const Document usd = draft("quote", cart_of({line(0, 1, 901)}, "USD"));
    EXPECT_EQ(usd.total_base_minor, 57664);
    EXPECT_EQ(usd.currency_code, "USD");
    EXPECT_EQ(usd.exchange_rate_to_base, Decimal(64));
}

// Works on plain strings and needs no database, so it is a TEST outside the fixture. Kinds are
// trimmed and lower-cased before the lookup, and a kind without targets gives an empty list, not
// an error.
TEST(DocumentConversions, TargetsFollowTheMapInOfferingOrder) {
    EXPECT_EQ(conversion_targets("  QUOTE "), (std::vector<std::string>{"invoice", "proforma", "delivery_note"}));
    EXPECT_EQ(conversion_targets("proforma"), (std::vector<std::string>{"invoice", "delivery_note"}));
    EXPECT_EQ(conversion_targets("invoice"), (std::vector<std::string>{"delivery_note"}));
    EXPECT_TRUE(conversion_targets("receipt").empty());
    EXPECT_TRUE(conversion_targets("").empty());
    EXPECT_TRUE(is_conversion_pair(" Quote", "INVOICE "));
    EXPECT_FALSE(is_conversion_pair("invoice", "quote"));
}

TEST_P(DocumentsTest, ParentsAndConversions) {
    const Document quote = posted("quote", cart_of({line(w_.agua, 2, 100)}));
    // A draft of one free-text line under the given parent. As in draft_of, no customer means Ana
    // and 0 means none.
    auto child = [&](const char* kind, std::int64_t parent, std::optional<std::int64_t> customer = std::nullopt) {
        NewDraft d = draft_of(kind, cart_of({line(0, 1, 100)}), customer);
        d.parent_document_id = parent;
        return d;
    };
    auto refusal = [&](const NewDraft& d) { return failure([&](Session& s) { create_draft(s, w_.admin, d); }); };

    const Document first = draft(child("invoice", quote.id));
    EXPECT_EQ(first.parent_document_id, quote.id);
    // A draft invoice already blocks a second one from the same quote, so the block does not wait
    // for the posting.
    EXPECT_EQ(refusal(child("invoice", quote.id)), "already_converted_doc");  // while the first is a draft
    draft(child("delivery_note", quote.id));
    draft(child("delivery_note", quote.id));  // delivery notes are not limited
    // Voiding the first invoice frees the quote again, and the next line converts it a second
    // time.
    in_session([&](Session& s) { void_document(s, w_.admin, first.id); });
    const Document second = post(draft(child("invoice", quote.id)).id);

    // Built in a lambda called at once so that the result can be const. The shift has to be open
    // before the post, and the tender covers the total of 100.
    const Document cash_sale = [&] {
        start_shift();
        const Document d = draft("cash_sale", cart_of({line(0, 1, 100)}));
        PostOptions o;
        o.tenders = tenders({100});
        return post(d.id, o);
    }();
    const Document unposted = draft("invoice", cart_of({line(0, 1, 100)}));
    // The invoice would be a valid parent of a credit note by its kind; what is missing is its
    // posting.
    EXPECT_EQ(refusal(child("credit_note", unposted.id)), "parent_not_posted");
    // A cash sale takes a credit note, as shown further down, but neither a debit note nor a
    // receipt.
    EXPECT_EQ(refusal(child("debit_note", cash_sale.id)), "invalid_parent");
    EXPECT_EQ(refusal(child("receipt", cash_sale.id)), "invalid_parent");
    EXPECT_EQ(refusal(child("quote", second.id)), "invalid_parent");
    EXPECT_EQ(refusal(child("invoice", second.id)), "invalid_parent");
    EXPECT_EQ(draft(child("credit_note", cash_sale.id)).parent_document_id, cash_sale.id);
    // The other admin uses a customer of his own organisation, so the customer check passes and
    // the refusal comes from the parent.
    EXPECT_EQ(failure([&](Session& s) { create_draft(s, w_.other_admin, child("delivery_note", second.id, w_.foreign_customer)); }),
              "invalid_parent");

    // A receipt without a customer takes its invoice's; without a parent it may have none.
    EXPECT_EQ(draft(child("receipt", second.id, 0)).customer_id, w_.customer);
    EXPECT_FALSE(draft(draft_of("receipt", cart_of({line(0, 1, 5)}), 0)).customer_id.has_value());

    // Children: never-posted first, then by posting time; posted_only leaves drafts out.
    const auto all = read([&](Session& s) { return list_child_documents(s, quote.id, std::nullopt, false); });
    // The voided invoice, two draft delivery notes and the posted second invoice. The refused
    // drafts above left no children.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, first.id);  // the void one and the drafts were never posted
    EXPECT_EQ(all[3].id, second.id);
    const auto posted_invoices =
        read([&](Session& s) { return list_child_documents(s, quote.id, KindSet{"invoice"}, true); });
    ASSERT_EQ(posted_invoices.size(), 1u);
    EXPECT_EQ(posted_invoices[0].id, second.id);
    // Drafts are allowed here, and both invoices match the kind, but the voided first one is
    // passed over for the live second.
    EXPECT_EQ(read([&](Session& s) { return find_child_of_type(s, quote.id, "invoice", false); })->id, second.id);
}

TEST_P(DocumentsTest, EditorCartKeepsTheOrderDiscountAsAnAmount) {
    const Document d = draft("quote", cart_of({line(w_.agua, 2, 1000, "16", 150), line(0, 1, 800, "0", 50)}, "MZN", 500));
    // 150 and 50 on the lines plus 500 on the order make 700. The document stores the sum.
    EXPECT_EQ(d.discount_minor, 700);
    Cart cart = cart_from_document(d);
    // The order's share has to be separated from the lines' 200 again. Carrying the whole 700 into
    // the cart beside the line discounts would count 200 twice at the next save.
    EXPECT_EQ(cart.cart_discount_minor, 500);
    EXPECT_EQ(cart.cart_discount_mode, "amount");
    EXPECT_EQ(cart.customer_id, w_.customer);
    ASSERT_EQ(cart.lines.size(), 2u);
    EXPECT_EQ(cart.lines[0].product_id, w_.agua);
    // A free-text line has no product in the document, and the cart writes that as 0.
    EXPECT_EQ(cart.lines[1].product_id, 0);
    EXPECT_EQ(cart.lines[0].discount_minor, 150);
    // In "amount" mode recomputing leaves the 500 as it is; it is not turned into a share of the
    // new subtotal.
    sales::recompute_cart_discount(cart, true);
    EXPECT_EQ(cart.cart_discount_minor, 500);
    // Saved again, the same cart gives the same document figures.
    DraftChanges ch;
    ch.customer_id = d.customer_id;
    ch.cart = cart;
    // Document to cart and back must not change the figures, or every opening and saving of a
    // draft would move its total.
    const Document again = in_session([&](Session& s) { return update_draft(s, w_.admin, d.id, ch); });
    EXPECT_EQ(again.total_minor, d.total_minor);
    EXPECT_EQ(again.discount_minor, d.discount_minor);
    EXPECT_EQ(cart_lines_from_document(d).size(), 2u);
}

// A line keeps the kind its discount was given in: through a conversion and a note its
// percentage follows the quantity while an amount stays, however often the quantity changes.
TEST_P(DocumentsTest, LineDiscountKindsSurviveConversionNotesAndQuantityChanges) {
    struct Case {
        const char* given;  // "10%" or an amount in minor units
        std::int64_t price;
        // The first pair is the quantity the quote is made with. The credit note then goes through
        // the whole list, first pair included, and is saved after each.
        std::vector<std::pair<std::int64_t, std::int64_t>> qty_to_discount;  // after each change
    };
    // Percentages follow the gross with rounding: 12.5 % of 2 × 999 = 1998 is 249.75, so 250; of
    // 999 it is 124.875, so 125; of 4995 it is 624.375, so 624. The last case shows that a reduced
    // amount is not restored: 500 becomes 300 at quantity 1 and is still 300 back at quantity 3.
    const std::vector<Case> cases = {
        {"10%", 12000, {{3, 3600}, {1, 1200}, {3, 3600}}},
        {"3600", 12000, {{3, 3600}, {1, 3600}, {3, 3600}}},
        {"12.5%", 999, {{2, 250}, {1, 125}, {5, 624}}},
        {"500", 300, {{3, 500}, {1, 300}, {3, 300}}},  // an amount never exceeds the gross it is on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        CartLine l = line(0, c.qty_to_discount.front().first, c.price);
        const std::string given = c.given;
        if (given.ends_with('%'))
            sales::apply_line_discount_percent(l, given.substr(0, given.size() - 1));
        else
            sales::apply_line_discount_amount(l, std::stoll(given));
        const std::string kind = given.ends_with('%') ? "percent" : "amount";
        const Document quote = posted("quote", cart_of({l}));
        ASSERT_EQ(quote.lines.size(), 1u);
        EXPECT_EQ(quote.lines[0].discount_mode, kind);
        EXPECT_EQ(quote.lines[0].discount_minor, c.qty_to_discount.front().second);

        // Converted: the invoice's lines come from the quote's, with their kind.
        NewDraft inv = draft_of("invoice", Cart{});
        // The quote is read from the database again, so the kind of the discount has to be stored
        // with the line to reach the invoice.
        inv.cart.lines = cart_lines_from_document(doc(quote.id));
        inv.parent_document_id = quote.id;
        const Document invoice = post(draft(inv).id);
        EXPECT_EQ(invoice.lines[0].discount_mode, kind);

        // A credit note of the invoice, its quantity changed and saved after every change.
        std::vector<CartLine> lines = cart_lines_from_document(doc(invoice.id));
        const Document note =
            in_session([&](Session& s) { return create_note_from_parent(s, w_.admin, invoice.id, "credit_note", lines); });
        // The cart is rebuilt from the stored note in every round, so each change starts from what
        // the last save left, not from the first discount.
        for (const auto& [qty, discount] : c.qty_to_discount) {
            Cart cart = cart_from_document(doc(note.id));
            ASSERT_EQ(cart.lines.size(), 1u);
            cart.lines[0].qty = qty;
            // Setting qty alone leaves the discount of the old quantity on the line. This call
            // computes a percentage anew and caps an amount at the new gross.
            sales::reapply_line_discount(cart.lines[0]);
            DraftChanges ch;
            ch.customer_id = note.customer_id;
            ch.cart = cart;
            const Document saved = in_session([&](Session& s) { return update_draft(s, w_.admin, note.id, ch); });
            EXPECT_EQ(saved.lines[0].discount_minor, discount) << "qty " << qty;
            EXPECT_EQ(saved.lines[0].discount_mode, kind);
            // The lines have a tax rate of 0, so the total is the gross less the discount: 5 × 999
            // − 624 = 4371 in the third case.
            EXPECT_EQ(saved.total_minor, qty * c.price - discount);
        }
    }
}


// ---------------------------------------------------------------------------------------------
// Posting and voiding.

TEST_P(DocumentsTest, CashSalePostingChecksInOrderAndStoresEveryTender) {
    const Document d = draft("cash_sale", cart_of({line(w_.agua, 2, 500)}));
    // Tries to post the same draft with the given tenders and returns the code. As the calls below
    // are refused, the draft stays usable for the successful post.
    auto posting = [&](std::optional<std::vector<Tender>> t) {
        PostOptions o;
        o.tenders = std::move(t);
        return failure([&](Session& s) { post_document(s, w_.admin, d.id, o); });
    };
    // No shift is checked before the missing payment.
    EXPECT_EQ(posting(std::nullopt), "no_open_shift");
    start_shift();
    EXPECT_EQ(posting(std::nullopt), "payment_required");
    // An empty list of tenders is treated like a missing one.
    EXPECT_EQ(posting(std::vector<Tender>{}), "payment_required");
    EXPECT_EQ(posting(tenders({600})), "insufficient_tender");
    // The tenders add up to 1000, exactly the total, but each one is checked by itself and −200 is
    // refused.
    EXPECT_EQ(posting(tenders({1200, -200})), "invalid_amount");
    EXPECT_EQ(failure([&](Session& s) { post_document(s, w_.cashier, d.id, {}); }), "permission:manage_catalog");
    EXPECT_EQ(failure([&](Session& s) { post_document(s, w_.other_admin, d.id, {}); }), "not_found");
    // Checked after all the refusals, so none of them left a payment or moved stock before it
    // failed.
    EXPECT_EQ(rows_in("payments"), 0);
    EXPECT_EQ(balance(w_.agua), 10);

    PostOptions o;
    // 600 + 500 = 1100 is more than the total of 1000 and is accepted. Both tenders are stored
    // with their full amounts, without taking off the 100.
    o.tenders = tenders({600, 500});
    const Document p = post(d.id, o);
    EXPECT_EQ(p.status, "posted");
    EXPECT_EQ(p.posted_by_id, w_.admin.id);
    ASSERT_TRUE(p.posted_at.has_value());
    // The posting time is set on the way, so it is checked against a window of one minute and not
    // against a fixed value.
    EXPECT_LE(*p.posted_at, db::utcnow());
    EXPECT_GT(*p.posted_at, db::utcnow() - std::chrono::minutes(1));
    const auto pays = read([&](Session& s) { return list_document_payments(s, w_.org, p.id); });
    ASSERT_EQ(pays.size(), 2u);
    EXPECT_EQ(pays[0].amount_minor, 600);
    EXPECT_EQ(pays[1].amount_minor, 500);
    EXPECT_EQ(pays[0].currency_code, "MZN");
    // The payments are asked for with the document's right id but the wrong organisation, which
    // gives an empty list and no error.
    EXPECT_TRUE(read([&](Session& s) { return list_document_payments(s, w_.other_org, p.id); }).empty());
    EXPECT_EQ(balance(w_.agua), 8);
    EXPECT_EQ(movements(p), (std::vector<std::pair<std::int64_t, std::string>>{{-2, "cash_sale"}}));
    EXPECT_EQ(read([&](Session& s) { return settlement_status(s, p); }), "paid");  // above the total
    const auto audit = read([&](Session& s) {
        return db::select(s, models::audit_log(), "entity_id = ? AND action = ?", {p.public_id, "document.post"});
    });
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].get_text("detail"), "cash_sale:" + p.number);
    EXPECT_EQ(failure([&](Session& s) { post_document(s, w_.admin, d.id, o); }), "not_draft");
    // A posted cash sale cannot be voided; the code points to the credit note, which a cash sale
    // does accept as a child.
    EXPECT_EQ(failure([&](Session& s) { void_document(s, w_.admin, d.id); }), "use_credit_note");
}

TEST_P(DocumentsTest, StockMovesByKindAndComesBackOnVoid) {
    using Moves = std::vector<std::pair<std::int64_t, std::string>>;
    // Untracked product, free text and quantity 0 move nothing; a negative quantity moves its size.
    CartLine untracked = line(w_.service, 5, 100);
    untracked.track_stock = false;  // the line's own flag, as the editor copied it from the product
    // Five lines, of which two move stock: −3 and, for the quantity −2, also −2, since the size
    // counts and not the sign. The balance goes from 10 to 5.
    const Document dn = posted("delivery_note", cart_of({line(w_.agua, 3, 100), untracked, line(0, 1, 100),
                                                         line(w_.agua, 0, 100), line(w_.agua, -2, 100)}));
    EXPECT_EQ(movements(dn), (Moves{{-3, "delivery_note"}, {-2, "delivery_note"}}));
    EXPECT_EQ(balance(w_.agua), 5);
    in_session([&](Session& s) { void_document(s, w_.admin, dn.id, "  wrong truck "); });
    EXPECT_EQ(doc(dn.id).void_reason, "wrong truck");
    EXPECT_EQ(balance(w_.agua), 10);
    // Voiding does not delete the two movements but adds two opposite ones, so the history still
    // shows the goods leaving and coming back.
    EXPECT_EQ(movements(dn).size(), 4u);
    EXPECT_EQ(failure([&](Session& s) { void_document(s, w_.admin, dn.id); }), "already_void");

    // Beyond the balance with negative stock off: refused, nothing written.
    const Document big = draft("delivery_note", cart_of({line(w_.agua, 11, 100)}));
    // 11 is one more than the balance of 10. The failure comes during the stock movement, so the
    // status must go back to draft along with it.
    EXPECT_EQ(failure([&](Session& s) { post_document(s, w_.admin, big.id, {}); }), "negative_stock_blocked");
    EXPECT_EQ(doc(big.id).status, "draft");
    EXPECT_EQ(balance(w_.agua), 10);

    // A return note adds whatever the balance; voiding it after the goods left again is refused.
    const Document rn = posted("return_note", cart_of({line(w_.agua, 4, 100)}));
    // The return brings the balance to 14, and the delivery note below takes 12 of it, leaving 2.
    EXPECT_EQ(movements(rn), (Moves{{4, "return_note"}}));
    posted("delivery_note", cart_of({line(w_.agua, 12, 100)}));
    EXPECT_EQ(balance(w_.agua), 2);
    // Voiding the return would take its 4 back out of a balance of 2. The refusal leaves the note
    // posted and the stock as it was.
    EXPECT_EQ(failure([&](Session& s) { void_document(s, w_.admin, rn.id); }), "negative_stock_blocked");
    EXPECT_EQ(doc(rn.id).status, "posted");

    // The policy read at voiding counts: quotes switched to move stock get movements when voided.
    const Document quote = posted("quote", cart_of({line(w_.agua, 1, 100)}));
    EXPECT_TRUE(movements(quote).empty());
    in_session([&](Session& s) {
        // The policy is read whole, changed in one entry and written back whole, so the other
        // kinds keep their settings.
        auto policy = ds::get_type_policy(s);
        policy["quote"].deduct_stock = true;
        ds::set_type_policy(s, w_.admin, policy);
    });
    in_session([&](Session& s) { void_document(s, w_.admin, quote.id); });
    // The quote moved nothing when it was posted. Voiding works from the policy as it is now and
    // not from earlier movements, hence a single +1 with no −1 before it.
    EXPECT_EQ(movements(quote), (Moves{{1, "quote"}}));
}

TEST_P(DocumentsTest, VoidNeedsTheRightOrAnApprover) {
    const Document d = posted("invoice", cart_of({line(0, 1, 100)}));
    // The clerk may draft but not void; the test comes before the document is read.
    EXPECT_EQ(failure([&](Session& s) { void_document(s, w_.clerk, 999999); }), "permission:void_refund");
    // An admin has the right to void, but only in his own organisation; approval by another shop's
    // admin counts for nothing.
    EXPECT_EQ(failure([&](Session& s) { void_document(s, w_.clerk, d.id, "", w_.other_admin); }),
              "permission:void_refund");
    // An approver without the right does not help either: the right is looked up for the approver,
    // and naming somebody is not enough.
    domain::SessionUser cashier_approver = w_.cashier;
    EXPECT_EQ(failure([&](Session& s) { void_document(s, w_.clerk, d.id, "", cashier_approver); }),
              "permission:void_refund");
    EXPECT_EQ(doc(d.id).status, "posted");

    in_session([&](Session& s) { void_document(s, w_.clerk, d.id, "dup", w_.manager); });
    const auto audit = read([&](Session& s) {
        return db::select(s, models::audit_log(), "entity_id = ? AND action = ?", {d.public_id, "document.void"});
    });
    ASSERT_EQ(audit.size(), 1u);
    // The audit row is written for the approver, because his right carried the action. The clerk
    // who asked is kept in the detail text.
    EXPECT_EQ(audit[0].get_int("user_id"), w_.manager.id);
    EXPECT_EQ(audit[0].get_text("detail"), d.number + ";approved_by=manager;requested_by=clerk");

    // A user with the right acts alone; no approver is named.
    const Document e = posted("invoice", cart_of({line(0, 1, 100)}));
    // The manager holds the right himself, so the admin passed as approver is ignored, and the
    // detail below is the bare number.
    in_session([&](Session& s) { void_document(s, w_.manager, e.id, "", w_.admin); });
    const auto own = read([&](Session& s) {
        return db::select(s, models::audit_log(), "entity_id = ? AND action = ?", {e.public_id, "document.void"});
    });
    EXPECT_EQ(own.at(0).get_int("user_id"), w_.manager.id);
    EXPECT_EQ(own.at(0).get_text("detail"), e.number);
}

// ---------------------------------------------------------------------------------------------
// Settlement.

TEST_P(DocumentsTest, InvoiceLifeCycleSettlesToTheMinorUnitInEveryCurrency) {
    // The figures expected after one step: the first four in the document's currency, the balance
    // in the base currency.
    struct Step {
        std::int64_t paid, credited, debited, due;
        const char* state;
        std::int64_t balance;  // the customer's, in base minor units
    };
    struct Case {
        const char* currency;
        std::vector<Step> want;  // posted, paid 400, credited 100, debited 50, paid the rest
    };
    // The document figures are the same for every currency: 900 due, less 400 paid is 500, less
    // 100 credited is 400, plus 50 debited is 450, and nothing once that is paid. What differs is
    // the balance: 450 is 4.50 × 64 = 288 meticais in USD, but 450 × 0.0125 = 5.625 in XOF.
    const std::vector<Case> cases = {
        {"MZN", {{0, 0, 0, 900, "unpaid", 900}, {400, 0, 0, 500, "partial", 500}, {400, 100, 0, 400, "partial", 400},
                 {400, 100, 50, 450, "partial", 450}, {850, 100, 50, 0, "paid", 0}}},
        // Cents at 64 meticais.
        {"USD", {{0, 0, 0, 900, "unpaid", 57600}, {400, 0, 0, 500, "partial", 32000},
                 {400, 100, 0, 400, "partial", 25600}, {400, 100, 50, 450, "partial", 28800},
                 {850, 100, 50, 0, "paid", 0}}},
        // Whole francs at 0.0125: 11.25, 6.25, 5, 5.625 -> 5.63 meticais.
        {"XOF", {{0, 0, 0, 900, "unpaid", 1125}, {400, 0, 0, 500, "partial", 625}, {400, 100, 0, 400, "partial", 500},
                 {400, 100, 50, 450, "partial", 563}, {850, 100, 50, 0, "paid", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.currency);
        // All currencies use the same customer, so the stored balance is put back to 0 before each
        // case.
        in_session([&](Session& s) { db::update(s, models::customer(), w_.customer, Record{{"open_balance_minor", 0}}); });
        const Document inv = posted("invoice", cart_of({line(w_.service, 1, 900)}, c.currency));
        std::size_t step = 0;
        auto check = [&] {
            // Each call takes the next expected step. at() throws if there are more checks than
            // steps, and the trace shows the number counted from 1, since step has already moved
            // on.
            const Step& want = c.want.at(step++);
            SCOPED_TRACE(step);
            read([&](Session& s) {
                const Document now = *get_document(s, w_.org, inv.id);
                EXPECT_EQ(amount_paid(s, now), want.paid);
                EXPECT_EQ(amount_credited(s, now), want.credited);
                EXPECT_EQ(amount_debited(s, now), want.debited);
                EXPECT_EQ(amount_due(s, now), want.due);
                EXPECT_EQ(settlement_status(s, now), want.state);
                // Taken from the customer's row, not computed on the spot, so it shows that
                // posting, paying and noting also stored the balance.
                EXPECT_EQ(db::get(s, models::customer(), w_.customer)->get_int("open_balance_minor"), want.balance);
            });
        };
        check();
        in_session([&](Session& s) { record_invoice_payment(s, w_.admin, inv.id, 400, "card"); });
        check();
        // The note is still a draft here. It counts as credited only after it is posted, so
        // check() has to come after the post.
        const Document cn = in_session([&](Session& s) {
            return create_note_from_parent(s, w_.admin, inv.id, "credit_note", {line(0, 1, 100)}, "damaged");
        });
        EXPECT_EQ(cn.currency_code, c.currency);
        EXPECT_EQ(cn.customer_id, w_.customer);
        post(cn.id);
        check();
        const Document dn = in_session([&](Session& s) {
            return create_note_from_parent(s, w_.admin, inv.id, "debit_note", {line(0, 1, 50)});
        });
        post(dn.id);
        check();
        // One unit above the 450 due is refused, and the next line settles the same invoice to
        // exactly 0.
        EXPECT_EQ(failure([&](Session& s) { record_invoice_payment(s, w_.admin, inv.id, 451); }), "overpayment");
        const Document receipt = in_session([&](Session& s) { return record_invoice_payment(s, w_.admin, inv.id, 450); });
        EXPECT_EQ(receipt.doc_type, "receipt");
        EXPECT_EQ(receipt.status, "posted");
        EXPECT_EQ(receipt.total_minor, 450);
        check();
        // Voiding the invoice drops it from the balance and leaves its receipts posted.
        in_session([&](Session& s) { void_document(s, w_.admin, inv.id); });
        // The receipt is a document of its own. Voiding its invoice does not void it with the
        // invoice.
        EXPECT_EQ(doc(receipt.id).status, "posted");
    }
}

// A page of customers gets the balances each would get alone, and stores those that changed.
TEST_P(DocumentsTest, BalancesOfManyCustomersAtOnceEqualEachAlone) {
    // 900 cents, less the 400 paid below, leave 500 cents due in a foreign currency, so that the
    // balance has to add converted and plain meticais.
    const Document usd = posted("invoice", cart_of({line(w_.service, 1, 900)}, "USD"));
    in_session([&](Session& s) { record_invoice_payment(s, w_.admin, usd.id, 400, "card"); });
    posted("invoice", cart_of({line(w_.service, 1, 250)}));
    const Document voided = posted("invoice", cart_of({line(w_.service, 1, 700)}));
    in_session([&](Session& s) { void_document(s, w_.admin, voided.id); });
    post(draft(draft_of("invoice", cart_of({line(w_.service, 1, 300)}), w_.other_customer)).id);
    const std::vector<std::int64_t> ids{w_.customer, w_.other_customer, w_.walk_in};
    // Stale stored figures, as a balance moved by another till would leave them.
    in_session([&](Session& s) {
        // 7 matches none of the true balances, so a figure that was not written again would show
        // up below.
        for (std::int64_t id : ids) db::update(s, models::customer(), id, Record{{"open_balance_minor", 7}});
    });
    const auto together = in_session([&](Session& s) {
        std::vector<Record> rows;
        // The rows are read first and handed over together, as a page of a customer list would do
        // it.
        for (std::int64_t id : ids) rows.push_back(*db::get(s, models::customer(), id));
        return customer_open_balances(s, rows);
    });
    // 500 cents at 64 meticais, plus 250; 300; nothing.
    EXPECT_EQ(together, (std::map<std::int64_t, std::int64_t>{{w_.customer, 32000 + 250}, {w_.other_customer, 300},
                                                               {w_.walk_in, 0}}));
    // Three sources have to agree for each customer: the result of the joint call, the figure now
    // stored in the row and the balance computed for that customer alone.
    for (std::int64_t id : ids) {
        EXPECT_EQ(read([&](Session& s) { return db::get(s, models::customer(), id)->get_int("open_balance_minor"); }),
                  together.at(id));
        EXPECT_EQ(read([&](Session& s) { return customer_open_balance(s, id); }), together.at(id));
    }
}

TEST_P(DocumentsTest, OnlyPostedChildrenCountAndStatesOfOtherKinds) {
    const Document inv = posted("invoice", cart_of({line(0, 1, 900)}));
    // A draft receipt and a void credit note count for nothing.
    NewDraft r = draft_of("receipt", cart_of({line(0, 1, 300)}));
    r.parent_document_id = inv.id;
    const Document draft_receipt = draft(r);
    in_session([&](Session& s) {
        // The payment goes straight into the table, beside the service, since a draft receipt
        // would not get one otherwise. The money exists as a row, but its receipt is not posted,
        // so it must not count as paid.
        db::insert(s, models::payment(),
                   Record{{"commercial_document_id", draft_receipt.id}, {"method_code", "cash"}, {"amount_minor", 300}});
    });
    const Document cn = in_session([&](Session& s) {
        return create_note_from_parent(s, w_.admin, inv.id, "credit_note", {line(0, 1, 200)});
    });
    post(cn.id);
    in_session([&](Session& s) { void_document(s, w_.admin, cn.id); });
    // An invoice over 0 has nothing due and is "paid" as soon as it is posted, without any
    // payment.
    const Document zero = posted("invoice", cart_of({line(0, 1, 0)}));
    const Document quote = posted("quote", cart_of({line(0, 1, 100)}));
    const Document draft_inv = draft("invoice", cart_of({line(0, 1, 100)}));
    read([&](Session& s) {
        const Document now = *get_document(s, w_.org, inv.id);
        EXPECT_EQ(amount_paid(s, now), 0);
        EXPECT_EQ(amount_credited(s, now), 0);
        EXPECT_EQ(settlement_status(s, now), "unpaid");
        EXPECT_EQ(settlement_status(s, zero), "paid");
        // "n_a" stands for documents that cannot be owed: kinds such as quotes, and invoices that
        // are not posted yet. Their amount due is 0.
        EXPECT_EQ(settlement_status(s, quote), "n_a");
        EXPECT_EQ(amount_due(s, quote), 0);
        EXPECT_EQ(settlement_status(s, draft_inv), "n_a");
        EXPECT_EQ(amount_due(s, draft_inv), 0);
    });
    // A credit note above what is due leaves nothing due, never less.
    const Document big = in_session([&](Session& s) {
        // 5000 credited against 900 due would give −4100. The amount due stops at 0, and the
        // customer's balance does not turn into a credit either.
        return create_note_from_parent(s, w_.admin, inv.id, "credit_note", {line(0, 1, 5000)});
    });
    post(big.id);
    EXPECT_EQ(read([&](Session& s) { return amount_due(s, doc(inv.id)); }), 0);
    EXPECT_EQ(read([&](Session& s) { return customer_open_balance(s, w_.customer); }), 0);
}

TEST_P(DocumentsTest, PaymentRefusalsComeInOrderAndWriteNothing) {
    const Document inv = posted("invoice", cart_of({line(0, 1, 1000)}));
    const Document quote_draft = draft("quote", cart_of({line(0, 1, 100)}));
    const Document voided = posted("invoice", cart_of({line(0, 1, 100)}));
    in_session([&](Session& s) { void_document(s, w_.admin, voided.id); });
    const std::int64_t payments_before = rows_in("payments");
    const std::int64_t docs_before = rows_in("commercial_documents");
    auto pay = [&](const domain::SessionUser& u, std::int64_t id, std::vector<Tender> t) {
        return failure([&](Session& s) { record_payment(s, u, id, t); });
    };
    // A copy of the cashier with an empty permission set, so that w_.cashier keeps his rights for
    // the checks further down.
    domain::SessionUser nobody = w_.cashier;
    nobody.permissions = domain::PermissionSet{};
    EXPECT_EQ(pay(nobody, inv.id, tenders({1})), "permission:sell");
    // An unknown id, another shop's invoice and a voided one give the same code, so the answer
    // does not tell them apart.
    EXPECT_EQ(pay(w_.admin, 999999, tenders({1})), "invalid_document");
    EXPECT_EQ(pay(w_.other_admin, inv.id, tenders({1})), "invalid_document");
    EXPECT_EQ(pay(w_.admin, voided.id, tenders({1})), "invalid_document");
    // A draft gets its own code. The document is a quote, so its state is looked at before its
    // kind.
    EXPECT_EQ(pay(w_.admin, quote_draft.id, tenders({1})), "not_posted");
    EXPECT_EQ(pay(w_.admin, inv.id, tenders({500, 0})), "invalid_amount");  // every tender, not only the sum
    EXPECT_EQ(pay(w_.admin, inv.id, tenders({600, -100})), "invalid_amount");
    EXPECT_EQ(pay(w_.admin, inv.id, {}), "invalid_amount");
    // 600 + 401 = 1001 against 1000 due. The tenders are judged together here, while the sign is
    // judged for each one.
    EXPECT_EQ(pay(w_.admin, inv.id, tenders({600, 401})), "overpayment");

    // The second way to pay: receive_invoice_payment makes a receipt document for the money,
    // whereas record_payment puts it on the document itself. It has its own permission and its own
    // codes.
    auto receive = [&](const domain::SessionUser& u, std::int64_t id, std::vector<Tender> t) {
        return failure([&](Session& s) { receive_invoice_payment(s, u, id, t); });
    };
    const Document cash_sale = [&] {
        start_shift();
        PostOptions o;
        o.tenders = tenders({100});
        return post(draft("cash_sale", cart_of({line(0, 1, 100)})).id, o);
    }();
    // The cash sale just made adds one document and one payment, so the expected counts are moved
    // on by one each.
    const std::int64_t docs_with_sale = docs_before + 1;
    const std::int64_t payments_with_sale = payments_before + 1;
    EXPECT_EQ(receive(w_.cashier, inv.id, tenders({1})), "permission:manage_catalog");
    EXPECT_EQ(receive(w_.other_admin, inv.id, tenders({1})), "not_found");
    // A cash sale is no target for a receipt, though record_payment accepts it further down.
    EXPECT_EQ(receive(w_.admin, cash_sale.id, tenders({1})), "invalid_document");
    // The argument itself stores a new draft invoice before the refusal, which is the extra
    // document in the count below.
    EXPECT_EQ(receive(w_.admin, draft("invoice", cart_of({line(0, 1, 1)})).id, tenders({1})), "not_posted");
    EXPECT_EQ(receive(w_.admin, inv.id, tenders({0})), "invalid_amount");
    EXPECT_EQ(receive(w_.admin, inv.id, tenders({1001})), "overpayment");
    EXPECT_EQ(rows_in("payments"), payments_with_sale);
    EXPECT_EQ(rows_in("commercial_documents"), docs_with_sale + 1);  // the unposted invoice above

    // A cash sale takes any positive amount, also beyond its total.
    in_session([&](Session& s) { record_payment(s, w_.admin, cash_sale.id, tenders({5000})); });
    // 100 from the posting and 5000 recorded now. The invoice limit on overpayment does not hold
    // for cash sales.
    EXPECT_EQ(read([&](Session& s) { return amount_paid(s, cash_sale); }), 5100);
    const Document paid = in_session([&](Session& s) { return record_payment(s, w_.admin, inv.id, tenders({600, 400})); });
    EXPECT_EQ(read([&](Session& s) { return settlement_status(s, paid); }), "paid");
    const auto audit = read([&](Session& s) {
        return db::select(s, models::audit_log(), "entity_id = ? AND action = ?", {inv.public_id, "document.payment"});
    });
    // One audit row for a payment of two tenders, and none from the many refused attempts above.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].get_text("detail"), inv.number);
}

TEST_P(DocumentsTest, TwoPaymentsAtOnceNeverOverpay) {
    const Document inv = posted("invoice", cart_of({line(0, 1, 1000)}));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "receipts" : "direct payments");
        // The first round leaves 600 paid on inv, so the direct payments get a fresh invoice of
        // 1000.
        const Document target = round == 0 ? inv : posted("invoice", cart_of({line(0, 1, 1000)}));
        std::atomic<int> overpaid{0}, done{0};
        std::atomic<bool> go{false};
        // Codes that are neither success nor overpayment, such as a lock error reported as a
        // service error. Both threads may add to the list, hence the mutex.
        std::vector<std::string> other;
        std::mutex m;
        // Each thread opens an engine of its own, so the payments meet in the database as those of
        // two tills would, and not inside one shared engine. The wait on go lets both start at
        // nearly the same moment.
        auto pay = [&] {
            auto engine = database().open_engine();
            while (!go.load()) std::this_thread::yield();
            // error_of wraps the whole session scope, so an error raised when the scope ends is
            // caught as well, not only one from the payment call.
            const std::string code = error_of([&] {
                db::session_scope(*engine, [&](Session& s) {
                    if (round == 0) {
                        record_invoice_payment(s, w_.admin, target.id, 600);
                    } else {
                        record_payment(s, w_.admin, target.id, tenders({600}));
                    }
                });
            });
            if (code == "overpayment") {
                ++overpaid;
            } else if (code.empty()) {
                ++done;
            } else {
                std::lock_guard lock(m);
                other.push_back(code);
            }
        };
        std::thread a(pay), b(pay);
        // Set after both threads exist. Without it the first could be finished before the second
        // had started.
        go = true;
        a.join();
        b.join();
        // Read after the joins, so no lock is needed. Two payments of 600 would make 1200 on an
        // invoice of 1000, so one has to succeed and the other must see its effect and be refused.
        EXPECT_TRUE(other.empty());
        EXPECT_EQ(done.load(), 1);
        EXPECT_EQ(overpaid.load(), 1);
        read([&](Session& s) {
            EXPECT_EQ(amount_paid(s, *get_document(s, w_.org, target.id)), 600);
            EXPECT_EQ(amount_due(s, *get_document(s, w_.org, target.id)), 400);
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Receipts, notes and documents from till sales.

TEST_P(DocumentsTest, ReceiptOfAnInvoiceCarriesItsLabelAndNote) {
    const Document inv = posted("invoice", cart_of({line(0, 1, 1000)}, "USD"));
    // Without a number the invoice is named by "#" and its row id, and this label has to appear in
    // the receipt's note and line.
    in_session([&](Session& s) { db::update(s, models::commercial_document(), inv.id, Record{{"number", ""}}); });
    const std::string label = "#" + std::to_string(inv.id);
    const Document receipt = in_session([&](Session& s) {
        return receive_invoice_payment(s, w_.admin, inv.id, tenders({300, 200}), std::string("a5"));
    });
    EXPECT_EQ(receipt.parent_document_id, inv.id);
    EXPECT_EQ(receipt.customer_id, w_.customer);
    EXPECT_EQ(receipt.currency_code, "USD");
    EXPECT_EQ(receipt.page_format, "a5");
    EXPECT_EQ(receipt.note, t_payment_note(label));
    EXPECT_NE(receipt.note.find(label), std::string::npos);
    ASSERT_EQ(receipt.lines.size(), 1u);
    EXPECT_EQ(receipt.lines[0].description, t_payment_line(label));
    // The tenders of 300 and 200 give one line of 500, while they are still stored as two
    // payments.
    EXPECT_EQ(receipt.lines[0].unit_price_minor, 500);
    EXPECT_FALSE(receipt.lines[0].track_stock);
    EXPECT_EQ(read([&](Session& s) { return list_document_payments(s, w_.org, receipt.id); }).size(), 2u);
    const Document second = in_session([&](Session& s) {
        // A note that is given replaces the generated text, and a missing page format is taken
        // from the invoice.
        return receive_invoice_payment(s, w_.admin, inv.id, tenders({100}), std::nullopt, "by transfer");
    });
    EXPECT_EQ(second.note, "by transfer");
    EXPECT_EQ(second.page_format, inv.page_format);

    EXPECT_EQ(failure([&](Session& s) { create_note_from_parent(s, w_.admin, inv.id, "receipt", {line(0, 1, 1)}); }),
              "invalid_doc_type");
    // The kind is compared as given: a leading space is refused here, although create_draft trims
    // the kind it gets.
    EXPECT_EQ(failure([&](Session& s) { create_note_from_parent(s, w_.admin, inv.id, " credit_note", {line(0, 1, 1)}); }),
              "invalid_doc_type");
    EXPECT_EQ(failure([&](Session& s) { create_note_from_parent(s, w_.other_admin, inv.id, "credit_note", {line(0, 1, 1)}); }),
              "invalid_parent");
}

// Adds what is needed to sell at the till and turn the sale into a document. The shift is not
// opened here, so every test calls start_shift before it sells.
class DocumentsFromSalesTest : public DocumentsTest {
protected:
    // The tenders go to the till as they are. Without a customer the sale is an anonymous one,
    // which matters later, since the document made from it needs a customer.
    sales::SaleWithChildren sell(std::vector<CartLine> lines, std::vector<Tender> pay,
                                 std::optional<std::int64_t> customer = std::nullopt) {
        Cart c = cart_of(std::move(lines));
        c.customer_id = customer;
        // The clerk may set catalogue prices: these sales are priced by the test.
        return in_session([&](Session& s) { return sales::complete_sale(s, w_.clerk, c, pay); });
    }
    Document from_sale(std::int64_t sale_id, FromSaleOptions o = {}) {
        return in_session([&](Session& s) { return create_from_sale(s, w_.admin, sale_id, o); });
    }
    // A line of quantity 0, as a sale stored before the sale service refused such lines may
    // still hold (it is sold at a price of 0, so the sale's figures stay its own).
    void set_quantity_zero(const Record& line) {
        // Guards the rule that the sale's totals stay right: at a price of 0 the change of
        // quantity alters no amount. A failed ASSERT leaves this helper alone, so the line then
        // keeps its quantity.
        ASSERT_EQ(line.get_int("unit_price_minor"), 0);
        in_session([&](Session& s) { db::update(s, models::sale_line(), line.id(), Record{{"qty", std::int64_t{0}}}); });
    }
};

TEST_P(DocumentsFromSalesTest, PartlyRefundedCardSaleBecomesAPaidCashSaleWithoutMovingStock) {
    start_shift();
    // 3 × 200 plus a free line make 600, paid by card, so the tender matches the total before one
    // line is set to quantity 0.
    const auto sale = sell({line(w_.agua, 3, 200), line(w_.service, 1, 0)}, tenders({600}, "card"), w_.customer);
    set_quantity_zero(sale.lines[1]);
    // Selling 3 of the 10 leaves 7, and refunding 1 brings the balance to 8.
    in_session([&](Session& s) { sales::refund_sale(s, w_.cashier, sale.sale.id(), {{sale.lines[0].id(), 1}}); });
    EXPECT_EQ(balance(w_.agua), 8);
    // Taken after the sale and the refund, so any movement the new document made would show as a
    // difference. The goods already left with the sale.
    const std::int64_t movements_before = rows_in("stock_movements");

    const Document d = from_sale(sale.sale.id());
    EXPECT_EQ(d.doc_type, "cash_sale");
    EXPECT_EQ(d.status, "posted");
    EXPECT_EQ(d.source_sale_id, sale.sale.id());
    ASSERT_EQ(d.lines.size(), 1u);  // the line of quantity 0 is left out
    EXPECT_EQ(d.lines[0].qty, 3);   // as sold, not less the refund
    EXPECT_EQ(d.total_minor, 600);
    const auto pays = read([&](Session& s) { return list_document_payments(s, w_.org, d.id); });
    ASSERT_EQ(pays.size(), 1u);
    // The method comes from the sale's own payment. A kind named cash_sale does not mean the money
    // was cash.
    EXPECT_EQ(pays[0].method_code, "card");
    EXPECT_EQ(rows_in("stock_movements"), movements_before);
    EXPECT_EQ(balance(w_.agua), 8);

    EXPECT_EQ(failure([&](Session& s) { create_from_sale(s, w_.admin, sale.sale.id(), {}); }), "already_converted");
    // The sale is already converted, but another organisation is told that it does not exist:
    // whose sale it is gets checked first.
    EXPECT_EQ(failure([&](Session& s) { create_from_sale(s, w_.other_admin, sale.sale.id(), {}); }), "sale_not_found");
    EXPECT_EQ(failure([&](Session& s) { create_from_sale(s, w_.cashier, sale.sale.id(), {}); }),
              "permission:manage_catalog");
}

TEST_P(DocumentsFromSalesTest, RefusalsCustomerChangeAndTheCashTenderOfAnUnpaidSale) {
    start_shift();
    // A walk-in sale has no customer: the document needs one.
    const auto walk_in = sell({line(w_.agua, 1, 200)}, tenders({200}));
    const std::int64_t docs_before = rows_in("commercial_documents");
    EXPECT_EQ(failure([&](Session& s) { create_from_sale(s, w_.admin, walk_in.sale.id(), {}); }), "customer_required");
    FromSaleOptions foreign;
    // A customer of another organisation is treated like none at all.
    foreign.customer_id = w_.foreign_customer;
    EXPECT_EQ(failure([&](Session& s) { create_from_sale(s, w_.admin, walk_in.sale.id(), foreign); }),
              "customer_required");
    EXPECT_EQ(rows_in("commercial_documents"), docs_before);
    // The refused attempt must not have written the foreign customer into the sale on its way.
    EXPECT_FALSE(read([&](Session& s) { return db::get(s, models::sale(), walk_in.sale.id()); })
                     ->get_opt_int("customer_id")
                     .has_value());

    // Choosing a customer gives it to the sale as well; a draft made so can be voided and made again.
    FromSaleOptions chosen;
    chosen.customer_id = w_.other_customer;
    // Leaves the document as a draft, which unlike a posted cash sale can be voided.
    chosen.post = false;
    const Document d = from_sale(walk_in.sale.id(), chosen);
    EXPECT_EQ(d.status, "draft");
    EXPECT_EQ(read([&](Session& s) { return db::get(s, models::sale(), walk_in.sale.id()); })->get_int("customer_id"),
              w_.other_customer);
    in_session([&](Session& s) { void_document(s, w_.admin, d.id); });
    // No customer is passed this time. It works because the voided draft left its customer on the
    // sale, and because voiding freed the sale for a new document.
    EXPECT_EQ(from_sale(walk_in.sale.id()).status, "posted");

    // A voided sale cannot be made into a document; nor a sale of only zero quantities.
    const auto voided = sell({line(w_.agua, 1, 200)}, tenders({200}), w_.customer);
    in_session([&](Session& s) { sales::void_sale(s, w_.admin, voided.sale.id(), "x"); });
    EXPECT_EQ(failure([&](Session& s) { create_from_sale(s, w_.admin, voided.sale.id(), {}); }), "invalid_sale_status");
    // A sale whose single line is set to 0 has no lines left to copy, so the document would be
    // empty.
    const auto zero = sell({line(w_.service, 1, 0)}, tenders({0}), w_.customer);
    set_quantity_zero(zero.lines[0]);
    EXPECT_EQ(failure([&](Session& s) { create_from_sale(s, w_.admin, zero.sale.id(), {}); }), "empty");

    // A sale stored without payments is paid with one cash tender of the document's total.
    const auto unpaid = sell({line(w_.service, 2, 150)}, tenders({300}), w_.customer);
    // Removes the payment rows behind the service's back to get a sale without payments. The cash
    // tender is then 2 × 150 = 300, the document's total.
    in_session([&](Session& s) { db::delete_where(s, models::payment(), "sale_id = ?", {unpaid.sale.id()}); });
    const Document cs = from_sale(unpaid.sale.id());
    const auto pays = read([&](Session& s) { return list_document_payments(s, w_.org, cs.id); });
    ASSERT_EQ(pays.size(), 1u);
    EXPECT_EQ(pays[0].method_code, "cash");
    EXPECT_EQ(pays[0].amount_minor, 300);
}

// ---------------------------------------------------------------------------------------------
// Lists and balances.

TEST_P(DocumentsTest, ListsFilterSearchAndSettle) {
    const Document a = posted("invoice", cart_of({line(0, 1, 1000)}));
    const Document b = posted("invoice", cart_of({line(0, 1, 500)}));
    in_session([&](Session& s) {
        // Written straight into the posted invoice, which update_draft would refuse. The note
        // holds both SQL wildcards on purpose.
        db::update(s, models::commercial_document(), b.id, Record{{"customer_id", w_.other_customer}, {"note", "50%_off"}});
        record_payment(s, w_.admin, a.id, tenders({200}));
    });
    const Document q = draft("quote", cart_of({line(0, 1, 100)}));
    auto ids = [](const std::vector<Document>& docs) {
        std::vector<std::int64_t> out;
        for (const Document& d : docs) out.push_back(d.id);
        return out;
    };
    // Returns ids in the order of the list, so the comparisons below check the order too.
    auto list = [&](DocumentQuery query) {
        return ids(read([&](Session& s) { return list_documents(s, w_.org, query); }));
    };
    using Ids = std::vector<std::int64_t>;
    // Without filters the list holds every kind and status, the newest first.
    EXPECT_EQ(list({}), (Ids{q.id, b.id, a.id}));
    EXPECT_EQ(list({.doc_type = "invoice"}), (Ids{b.id, a.id}));
    // Compared as given; the server's collation ignores case by itself.
    if (!on_server()) {
        EXPECT_EQ(list({.doc_type = "Invoice"}), Ids{});
    }
    EXPECT_EQ(list({.status = "draft"}), Ids{q.id});
    EXPECT_EQ(list({.customer_id = w_.other_customer}), Ids{b.id});
    // Case and accents folded the same on every backend; wildcards typed are literal.
    EXPECT_EQ(list({.query = "  CONCEICAO "}), (Ids{q.id, a.id}));
    EXPECT_EQ(list({.query = "%_o"}), Ids{b.id});
    EXPECT_EQ(list({.query = "%"}), Ids{b.id});
    EXPECT_EQ(list({.query = a.number}), Ids{a.id});
    EXPECT_EQ(list({.settlement = "partial"}), Ids{a.id});
    EXPECT_EQ(list({.settlement = " unpaid "}), Ids{b.id});
    // "n_a" does not filter at all: the two invoices come back along with the quote.
    EXPECT_EQ(list({.settlement = "n_a"}), (Ids{q.id, b.id, a.id}));
    // A limit below 1 is raised to 1, so 0 means neither "no rows" nor "no limit".
    EXPECT_EQ(list({.limit = 0}).size(), 1u);
    // The system clock counts from the epoch in UTC, so today is the UTC day, matching times
    // stored with utcnow.
    const db::Date today(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    const db::Date tomorrow(std::chrono::sys_days(today) + std::chrono::days(1));
    // Both ends are the same day and all three documents are found, so date_to includes its whole
    // day.
    EXPECT_EQ(list({.date_from = today, .date_to = today}).size(), 3u);
    EXPECT_EQ(list({.date_from = tomorrow}), Ids{});
    EXPECT_EQ(ids(read([&](Session& s) { return list_invoices(s, w_.org); })), (Ids{b.id, a.id}));
    EXPECT_EQ(ids(read([&](Session& s) { return list_documents(s, w_.other_org, {}); })), Ids{});

    // Outstanding: oldest posted first; expired: a due date before the day of reference.
    EXPECT_EQ(ids(read([&](Session& s) { return list_outstanding_invoices(s, w_.org, {}); })), (Ids{a.id, b.id}));
    EXPECT_EQ(ids(read([&](Session& s) { return list_outstanding_invoices(s, w_.org, {.settlement = "unpaid"}); })),
              Ids{b.id});
    const db::Date yesterday(std::chrono::sys_days(today) - std::chrono::days(1));
    in_session([&](Session& s) {
        // a was due yesterday and b is due today. An invoice is not expired on its due date, so b
        // joins a only with tomorrow as the day of reference.
        db::update(s, models::commercial_document(), a.id, Record{{"due_date", yesterday}});
        db::update(s, models::commercial_document(), b.id, Record{{"due_date", today}});
    });
    EXPECT_EQ(ids(read([&](Session& s) { return list_expired_invoices(s, w_.org, {}); })), Ids{a.id});
    EXPECT_EQ(ids(read([&](Session& s) { return list_expired_invoices(s, w_.org, {.as_of = tomorrow}); })),
              (Ids{a.id, b.id}));

    // Debtors: largest balance first; never the walk-in customer or a settled one.
    in_session([&](Session& s) {
        db::update(s, models::commercial_document(), q.id, Record{{"customer_id", w_.walk_in}});
        const Document walk = post_document(s, w_.admin, q.id, {});
        (void)walk;
    });
    const auto debtors = read([&](Session& s) { return list_customers_in_debt(s, w_.org); });
    ASSERT_EQ(debtors.size(), 2u);
    EXPECT_EQ(debtors[0].customer.id(), w_.customer);
    // 1000 less the 200 paid. Bruno's 500 follows, so the larger debt comes first.
    EXPECT_EQ(debtors[0].balance_minor, 800);
    EXPECT_EQ(debtors[1].balance_minor, 500);
    // The search covers the phone number as well: "84 100" is the start of Bruno's.
    EXPECT_EQ(read([&](Session& s) { return list_customers_in_debt(s, w_.org, std::nullopt, "84 100"); }).size(), 1u);
    // With b paid in full, Bruno drops off the list and Ana alone remains.
    in_session([&](Session& s) { record_payment(s, w_.admin, b.id, tenders({500})); });
    EXPECT_EQ(read([&](Session& s) { return list_customers_in_debt(s, w_.org); }).size(), 1u);
    EXPECT_EQ(read([&](Session& s) { return customer_open_balance(s, 999999); }), 0);
}

// The stored balances: kept current by the commit step whoever writes the documents, their
// payments or the customers, and recomputed whole for a database whose figures are older.
class StoredBalancesTest : public DocumentsTest {
protected:
    // On top of the seeding, the stored balances are computed once for the whole database and
    // marked as current, the state these tests start from.
    void SetUp() override {
        DocumentsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The flag through which a caller could break the recompute off. It stays false, so the
        // call has to run to its end and return true.
        const std::atomic<bool> stop{false};
        ASSERT_TRUE(recompute_stored_open_balances(engine(), stop));
    }

    // Every customer's stored balance beside the one computed from the documents.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> stored_and_computed() {
        return in_session([](Session& s) {
            // No condition, so customers of both organisations and deleted ones are compared too.
            std::vector<Record> rows = db::select(s, models::customer(), "", {});
            std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> out;
            // The stored figures are copied first, because customer_open_balances writes those
            // that differ. Read afterwards, they would agree in any case.
            for (const Record& c : rows) out[c.id()].first = c.get_int("open_balance_minor");
            for (const auto& [id, balance] : customer_open_balances(s, rows)) out[id].second = balance;
            return out;
        });
    }
    void expect_current(std::int64_t customer, std::int64_t want) {
        // The loop has to come first: its call sees the figures as the write under test left them,
        // and may correct wrong ones. The second call alone would then find them right.
        for (const auto& [id, figures] : stored_and_computed()) EXPECT_EQ(figures.first, figures.second) << id;
        EXPECT_EQ(stored_and_computed().at(customer).first, want);
    }

    // The debtors as they were computed before the balances were stored: every matching customer
    // in name order, its balance computed, those above 0 sorted by balance (stable), the first kept.
    std::vector<std::pair<std::int64_t, std::int64_t>> reference(std::optional<std::int64_t> customer,
                                                                 std::string_view query, int limit) {
        namespace text = tavrin::utils::text;
        return in_session([&](Session& s) {
            // Needle and columns go through the same folding, so case and accents count on neither
            // side: " ALVARO " becomes "alvaro" and finds both spellings of the name.
            const std::string needle = text::fold(text::trimmed(query));
            auto hit = [&](const Record& c, const char* column) {
                return text::fold(text::trimmed(c.get_opt_text(column).value_or(""))).find(needle) != std::string::npos;
            };
            // Live customers of the shop without the walk-in ones. The placeholders are filled
            // from params in the same order, so the id is appended to both together.
            std::string where = "organization_id = ? AND deleted_at IS NULL AND is_walk_in = ?";
            db::Params params{w_.org, false};
            if (customer) {
                where += " AND id = ?";
                params.emplace_back(*customer);
            }
            std::vector<Record> rows;
            // Ordered by name and id, because the stable sort below keeps this order for equal
            // balances.
            for (Record& c : db::select(s, models::customer(), where, params, "name, id")) {
                // An empty needle is found at position 0 of every text, so a search without text
                // lets all customers through.
                if (hit(c, "name") || hit(c, "phone") || hit(c, "email")) rows.push_back(std::move(c));
            }
            const auto balances = customer_open_balances(s, rows);
            std::vector<std::pair<std::int64_t, std::int64_t>> out;
            for (const Record& c : rows) {
                if (balances.at(c.id()) > 0) out.emplace_back(c.id(), balances.at(c.id()));
            }
            std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
            // Cut after sorting, so the largest balances are kept and not the first names.
            if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
            return out;
        });
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> debtors(std::optional<std::int64_t> customer,
                                                               std::string_view query, int limit) {
        return read([&](Session& s) {
            std::vector<std::pair<std::int64_t, std::int64_t>> out;
            for (const CustomerDebt& d : list_customers_in_debt(s, w_.org, customer, query, limit)) {
                // The record handed out must show the same balance as the entry, also while the
                // stored figures are stale and the list computes them.
                EXPECT_EQ(d.customer.get_int("open_balance_minor"), d.balance_minor);
                out.emplace_back(d.customer.id(), d.balance_minor);
            }
            return out;
        });
    }
    bool current() {
        return read([](Session& s) { return stored_open_balances_current(s); });
    }
    // Makes and posts an invoice with one free-text line, so the balance changes and no stock
    // does.
    Document invoice_for(std::int64_t customer, std::int64_t amount, const char* currency = "MZN") {
        return post(draft(draft_of("invoice", cart_of({line(0, 1, amount)}, currency), customer)).id);
    }
};

TEST_P(StoredBalancesTest, TheStoredBalanceFollowsEveryWriteOfDocumentsAndPayments) {
    EXPECT_TRUE(current());
    // Cents at 64 meticais.
    const Document inv = posted("invoice", cart_of({line(w_.service, 1, 900)}, "USD"));
    // 9.00 dollars × 64 = 576 meticais. After that 500 cents due give 32000, 400 give 25600 and
    // 450 give 28800.
    expect_current(w_.customer, 57600);
    in_session([&](Session& s) { record_invoice_payment(s, w_.admin, inv.id, 400, "card"); });
    expect_current(w_.customer, 32000);
    const Document cn = in_session([&](Session& s) {
        return create_note_from_parent(s, w_.admin, inv.id, "credit_note", {line(0, 1, 100)}, "damaged");
    });
    post(cn.id);
    expect_current(w_.customer, 25600);
    const Document dn = in_session([&](Session& s) {
        return create_note_from_parent(s, w_.admin, inv.id, "debit_note", {line(0, 1, 50)});
    });
    post(dn.id);
    expect_current(w_.customer, 28800);
    in_session([&](Session& s) { void_document(s, w_.admin, cn.id); });
    // The voided credit note gives its 100 back: 450 + 100 = 550 cents, or 5.50 × 64 = 352
    // meticais.
    expect_current(w_.customer, 35200);
    // The currency's places convert its invoices: 550 thousandths at 64 meticais, then cents again.
    const auto places = [&](int decimals) {
        in_session([&](Session& s) {
            // Adding a currency that exists changes it. Its places are part of the conversion, so
            // the balances of customers with dollar invoices have to follow although no document
            // was written.
            tavrin::services::currency::add_currency(s, w_.admin, {"USD", "$", decimals, Decimal::parse("64")});
        });
    };
    places(3);
    // With three places the same 550 is 0.550 dollars, which at 64 is 35.20 meticais, a tenth of
    // the figure before.
    expect_current(w_.customer, 3520);
    places(2);
    expect_current(w_.customer, 35200);

    // Rows written through the table layer as sync writes them, queued for nothing: an invoice
    // of another customer, a payment of it, a note against the first invoice.
    const db::DateTime before = read([&](Session& s) {
        return db::get(s, models::customer(), w_.other_customer)->get_datetime("updated_at");
    });
    const std::int64_t raw = in_session([&](Session& s) {
        // A named object, so it holds until the end of the lambda. The balance must follow the row
        // even though nothing is queued for sync.
        const db::QueueNothing arrived(s);
        // The bare row with neither lines nor number, so no service function had a part in it. The
        // balance can come only from the commit step.
        return add_row(s, models::commercial_document(),
                       {{"organization_id", w_.org}, {"doc_type", "invoice"}, {"status", "posted"},
                        {"customer_id", w_.other_customer}, {"created_by_id", w_.admin.id}, {"currency_code", "MZN"},
                        {"total_minor", 300}});
    });
    expect_current(w_.other_customer, 300);
    // The figure is derived: the customer's row is not touched otherwise.
    EXPECT_EQ(read([&](Session& s) { return db::get(s, models::customer(), w_.other_customer)->get_datetime("updated_at"); }),
              before);
    in_session([&](Session& s) {
        const db::QueueNothing arrived(s);
        // The payment hangs directly on the invoice, without a receipt: 300 − 120 = 180.
        add_row(s, models::payment(), {{"commercial_document_id", raw}, {"method_code", "cash"}, {"amount_minor", 120}});
        // The note names Bruno as its customer but Ana's invoice as its parent. It counts for the
        // invoice: Ana goes from 550 to 500 cents, or 32000, and Bruno stays at 180. The commit
        // step has to look at the parent's customer as well.
        add_row(s, models::commercial_document(),
                {{"organization_id", w_.org}, {"doc_type", "credit_note"}, {"status", "posted"},
                 {"customer_id", w_.other_customer}, {"parent_document_id", inv.id}, {"created_by_id", w_.admin.id},
                 {"currency_code", "USD"}, {"total_minor", 50}});
    });
    expect_current(w_.other_customer, 180);
    expect_current(w_.customer, 32000);
    // A customer row arriving with another database's figure gets this one's.
    in_session([&](Session& s) { db::update(s, models::customer(), w_.customer, Record{{"open_balance_minor", 7}}); });
    // The 7 written above does not survive the commit: the balance is derived from this database's
    // documents, whatever the row brought along.
    expect_current(w_.customer, 32000);
    in_session([&](Session& s) { void_document(s, w_.admin, inv.id); });
    expect_current(w_.customer, 0);

    // A payment removed outright: the invoice it paid is known from the row as it was, so its
    // customer's balance is recomputed at once and the figures stay current.
    const std::int64_t payment = read([&](Session& s) {
        return db::select(s, models::payment(), "commercial_document_id = ?", {raw}).at(0).id();
    });
    // The row is removed for good and not marked as deleted. Afterwards nothing points from the
    // payment to invoice raw any more, so the step needs the old row to find it. The balance goes
    // from 180 back to 300.
    in_session([&](Session& s) { db::delete_row(s, models::payment(), payment); });
    EXPECT_TRUE(current());
    expect_current(w_.other_customer, 300);
    const std::atomic<bool> stop{false};
    // A full recompute must find nothing to change, which shows that the step-by-step figures were
    // complete.
    EXPECT_TRUE(recompute_stored_open_balances(engine(), stop));
    EXPECT_TRUE(current());
    expect_current(w_.other_customer, 300);
}

TEST_P(StoredBalancesTest, DebtorsListWhatTheComputedBalancesListedAlsoAfterAnUpgrade) {
    // The customers differ in name, phone, email and walk-in flag, the columns the debtors list
    // searches or filters by.
    const auto customer = [&](const char* name, const char* phone, const char* email, bool walk_in = false) {
        return in_session([&](Session& s) {
            return add_row(s, models::customer(), {{"organization_id", w_.org}, {"name", name}, {"phone", phone},
                                                   {"email", email}, {"is_walk_in", walk_in}});
        });
    };
    const std::int64_t alvaro = customer("\xC3\x81lvaro S\xC3\xA1", "84 555 0001", "");  // Álvaro Sá
    const std::int64_t lower = customer("alvaro", "", "AL@x.co");
    const std::int64_t carla = customer("Carla", "", "carla@x.co");
    const std::int64_t dario = customer("D\xC3\xA1rio", "84 555 0002", "");  // Dário
    const std::int64_t settled = customer("Elsa", "", "");
    const std::int64_t gone = customer("Gone", "", "");
    const std::int64_t counter = customer("Counter", "", "", true);
    // Ties: 500 twice in meticais, 320 in meticais and 5 cents at 64; a partly paid USD invoice.
    invoice_for(alvaro, 500);
    invoice_for(lower, 500);
    const Document usd = invoice_for(carla, 900, "USD");
    in_session([&](Session& s) { record_invoice_payment(s, w_.admin, usd.id, 400, "card"); });
    // 0.05 dollars × 64 = 3.20 meticais, or 320, the same as Bruno's invoice below. Two currencies
    // end in a tie, which the name order has to settle.
    invoice_for(dario, 5, "USD");
    invoice_for(w_.other_customer, 320);
    const Document paid = invoice_for(settled, 700);
    in_session([&](Session& s) { record_invoice_payment(s, w_.admin, paid.id, 700, "card"); });
    invoice_for(gone, 900);
    invoice_for(counter, 900);
    invoice_for(w_.customer, 250);
    // Deleted after the invoice was posted, so a balance of 900 exists and must still not be
    // listed.
    in_session([&](Session& s) { db::soft_delete(s, models::customer(), gone); });

    struct Case {
        std::optional<std::int64_t> customer;
        const char* query;
        int limit;
    };
    // Covers the limit cutting through ties, each searched column, a text without a match, a
    // customer that does not match the text, and customers picked by id who must stay off the
    // list: settled, walk-in and deleted.
    const std::vector<Case> cases = {
        {std::nullopt, "", 200}, {std::nullopt, "", 3},       {std::nullopt, " ALVARO ", 200},
        {std::nullopt, "84 555", 200}, {std::nullopt, "al@X", 200}, {std::nullopt, "zzz", 200},
        {std::nullopt, "a", 2},  {carla, "", 200},           {carla, "alvaro", 200},
        {settled, "", 200},      {counter, "", 200},         {gone, "", 200},
    };
    // Called in three states: with current figures, with stale ones and after the recompute. The
    // list has to be the same in all of them.
    auto check_all = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.query) + "/" + std::to_string(c.customer.value_or(0)) + "/" +
                         std::to_string(c.limit));
            EXPECT_EQ(debtors(c.customer, c.query, c.limit), reference(c.customer, c.query, c.limit));
        }
    };
    EXPECT_TRUE(current());
    check_all();
    // Ties by name: "alvaro" before "Álvaro" in the bytes and under the server's collation.
    EXPECT_EQ(debtors(std::nullopt, "", 3),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{carla, 32000}, {lower, 500}, {alvaro, 500}}));

    // A database from before the stored balances: stale figures, no mark. The list computes
    // meanwhile; the recompute stores every balance and the list reads them again.
    in_session([](Session& s) {
        // Plain SQL goes past the table layer and its commit step, so the wrong figures stay in
        // place. Written with db::update they would be corrected at once.
        s.execute("UPDATE customers SET open_balance_minor = 7");
        // Without this mark the stored balances do not count as current. The column is named key,
        // a reserved word in some databases, so it is quoted for the backend in use.
        s.execute("DELETE FROM app_settings WHERE " + db::quote_identifier(s.backend(), "key") + " = ?",
                  {std::string("customers.open_balances_format")});
    });
    EXPECT_FALSE(current());
    // The stored figures are all 7 now, so the right answers can only be computed ones.
    check_all();
    const std::atomic<bool> stop{false};
    EXPECT_TRUE(recompute_stored_open_balances(engine(), stop));
    EXPECT_TRUE(current());
    for (const auto& [id, figures] : stored_and_computed()) EXPECT_EQ(figures.first, figures.second) << id;
    check_all();
}

// The lists' filters run in the database; they must list exactly what matching every live
// document one by one lists: the text folded as utils::text::fold folds it (also where the
// server's collation folds otherwise), kinds and statuses as given, days, the customer and the
// settlement state. The reference below is that one-by-one matching.
TEST_P(DocumentsTest, ListFiltersInTheDatabaseMatchTheFoldedMatchingExactly) {
    namespace text = tavrin::utils::text;
    using Ids = std::vector<std::int64_t>;
    const db::Date today(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    const auto day = [&](int offset) { return db::Date(std::chrono::sys_days(today) + std::chrono::days(offset)); };
    const auto customer = [&](const char* name) {
        return in_session([&](Session& s) {
            return add_row(s, models::customer(), {{"organization_id", w_.org}, {"name", name}});
        });
    };
    const std::int64_t lukasz = customer("\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87");  // Łukasz Żółć
    const std::int64_t yuri = customer("\xD0\xAE\xD0\xA0\xD0\x98\xD0\x99");                  // ЮРИЙ
    // Settlement: unpaid, partial (paid in part), paid; a cash sale paid; a posted quote; a draft.
    const Document unpaid = posted("invoice", cart_of({line(0, 1, 1000)}));
    const Document partial = posted("invoice", cart_of({line(0, 1, 800)}));
    const Document paid = posted("invoice", cart_of({line(0, 1, 300)}));
    in_session([&](Session& s) {
        // Leaves 700 of the 800 due, which makes this the one invoice in the "partial" state.
        record_payment(s, w_.admin, partial.id, tenders({100}));
        record_payment(s, w_.admin, paid.id, tenders({300}));
        // The literal is split after \x9F because a hex escape takes in every hex digit that
        // follows, and the "e" of the word would be read as one.
        db::update(s, models::commercial_document(), unpaid.id,
                   Record{{"customer_id", lukasz}, {"note", "Stra\xC3\x9F" "e \xC3\x98rsted"}, {"due_date", day(-3)}});
        // The note holds both wildcards, a backslash and a tab, each of which needs care when the
        // filter becomes SQL.
        db::update(s, models::commercial_document(), partial.id,
                   Record{{"customer_id", yuri}, {"note", "50%_off \\ tab\there"}, {"due_date", day(2)}});
        // The posting is moved back ten days while the creation stays today, so a day filter shows
        // which of the two times it uses.
        db::update(s, models::commercial_document(), paid.id, Record{{"posted_at", day_start_of(day(-10))}});
    });
    start_shift();
    NewDraft cash = draft_of("cash_sale", cart_of({line(0, 1, 250)}));
    const Document sale = draft(cash);
    PostOptions o;
    o.tenders = tenders({250});
    post(sale.id, o);
    const Document quote = posted("quote", cart_of({line(0, 1, 100)}));
    const Document open_quote = draft("quote", cart_of({line(0, 1, 90)}));
    in_session([&](Session& s) {
        db::update(s, models::commercial_document(), open_quote.id,
                   Record{{"note", "\xC3\x86sir \xC4\xB3s \xC5\x92uvre"}, {"created_at", day_start_of(day(-20))}});
        db::update(s, models::commercial_document(), quote.id, Record{{"customer_id", w_.other_customer}});
    });
    // One quote per character the folding maps (Latin-1, Latin Extended-A, controls), between "q"s.
    std::vector<std::string> folds;
    in_session([&](Session& s) {
        // Writes the character in UTF-8, with one byte below 0x80 and two above, which is enough
        // up to U+07FF. For 0xC0 the lead byte is 0xC0 | 3 = 0xC3 and the second 0x80 | 0 = 0x80.
        auto add = [&](char32_t c) {
            std::string ch;
            if (c < 0x80) {
                ch += static_cast<char>(c);
            } else {
                ch += static_cast<char>(0xC0 | (c >> 6));
                ch += static_cast<char>(0x80 | (c & 0x3F));
            }
            add_row(s, models::commercial_document(),
                    {{"organization_id", w_.org}, {"doc_type", "quote"}, {"customer_id", w_.other_customer},
                     {"created_by_id", w_.admin.id}, {"note", "q" + ch + "q"}});
            // The character is folded alone and put between two "q"s, so that one folding to a
            // space or to several letters is matched in the middle of a text and not trimmed off
            // the search.
            folds.push_back("q" + text::fold(ch) + "q");
        };
        for (char32_t c = 0x01; c < 0x20; ++c) add(c);
        add(0x7F);
        // 192 characters, which with the 31 controls and 0x7F make 224 quotes, each with its own
        // note.
        for (char32_t c = 0xC0; c < 0x180; ++c) add(c);
    });
    // Many characters fold to the same text, such as the two cases of a letter. Sorting first puts
    // equal ones side by side, as std::unique needs, so each search runs once.
    std::sort(folds.begin(), folds.end());
    folds.erase(std::unique(folds.begin(), folds.end()), folds.end());

    // The reference: every live document of the shop, matched one by one, newest created first.
    struct Entry {
        // What the matching needs of one document, read beforehand, so that the filters below work
        // in memory and touch no SQL.
        Document doc;
        std::string name;
        Settlement figures;
    };
    const std::vector<Entry> all = read([&](Session& s) {
        std::vector<Entry> out;
        for (const Record& r : db::select(s, models::commercial_document(), "organization_id = ? AND deleted_at IS NULL",
                                          {w_.org})) {
            Entry e{Document::from_record(r), {}, {}};
            // A document without a customer keeps an empty name, which no search text other than
            // an empty one will match.
            if (e.doc.customer_id) e.name = db::get(s, models::customer(), *e.doc.customer_id)->get_text("name");
            e.figures.status = settlement_status(s, e.doc);
            e.figures.due = amount_due(s, e.doc);
            out.push_back(std::move(e));
        }
        // Arguments are compared the other way round for newest first. The id settles equal
        // creation times, which are likely among rows inserted in one go.
        std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.doc.created_at, a.doc.id) > std::tie(b.doc.created_at, b.doc.id);
        });
        return out;
    });
    auto text_hit = [](const Entry& e, const std::string& query) {
        const std::string needle = text::fold(text::trim(query));
        if (needle.empty()) return true;
        for (const std::string* t : {&e.doc.number, &e.doc.note, &e.name})
            if (text::fold(*t).find(needle) != std::string::npos) return true;
        return false;
    };
    // The end is the start of the day after, excluded, so the last day counts in full. Without
    // bounds every time passes.
    auto in_days = [](const Entry& e, const std::optional<db::Date>& from, const std::optional<db::Date>& to) {
        const db::DateTime t = e.doc.document_time();
        return (!from || t >= day_start_of(*from)) && (!to || t < day_start_of(*to) + std::chrono::days(1));
    };
    auto expected_documents = [&](const DocumentQuery& q) {
        const std::string code = q.settlement ? text::trimmed(*q.settlement) : std::string();
        // An empty settlement and "n_a" both mean no filter. The code is trimmed first, so "
        // partial " works.
        const bool settles = !code.empty() && code != "n_a";
        Ids out;
        for (const Entry& e : all) {
            if (q.doc_type && e.doc.doc_type != *q.doc_type) continue;
            if (q.status && e.doc.status != *q.status) continue;
            // A settlement filter narrows the list to invoices and cash sales, and to posted
            // documents, unless the caller names a kind or status himself. With status "draft" and
            // settlement "unpaid" the drafts are looked at, but their state is "n_a", so nothing
            // is listed.
            if (settles && !q.doc_type && e.doc.doc_type != "invoice" && e.doc.doc_type != "cash_sale") continue;
            if (settles && !q.status && e.doc.status != "posted") continue;
            if (settles && e.figures.status != code) continue;
            if (q.customer_id && e.doc.customer_id != q.customer_id) continue;
            if (in_days(e, q.date_from, q.date_to) && text_hit(e, q.query)) out.push_back(e.doc.id);
        }
        return out;
    };
    auto ids = [](const std::vector<Document>& docs) {
        Ids out;
        for (const Document& d : docs) out.push_back(d.id);
        return out;
    };

    // The plain filters, their odd spellings, searches in several scripts, the wildcard
    // characters, and combinations in which a settlement meets a kind, a status or a customer.
    std::vector<DocumentQuery> queries = {
        {}, {.doc_type = "invoice"}, {.doc_type = "Invoice"}, {.doc_type = "invoice "}, {.status = "draft"},
        {.status = "POSTED"}, {.customer_id = lukasz}, {.date_from = day(-15)}, {.date_to = day(-5)},
        {.date_from = day(-10), .date_to = day(-10)}, {.query = "  CONCEIÇÃO "}, {.query = "lukasz zolc"},
        {.query = "strasse orsted"}, {.query = "\xD1\x8E\xD1\x80\xD0\xB8\xD0\xB9"} /* юрий */,
        {.query = "\xD0\xAE\xD0\xA0\xD0\x98\xD0\x99"}, {.query = "aesir ijs oeuvre"}, {.query = "tab here"},
        {.query = "%_o"}, {.query = "%"}, {.query = "_"}, {.query = "\\"}, {.query = unpaid.number},
        {.settlement = "unpaid"}, {.settlement = " partial "}, {.settlement = "paid"}, {.settlement = "n_a"},
        {.doc_type = "cash_sale", .settlement = "paid"}, {.status = "draft", .settlement = "unpaid"},
        {.customer_id = yuri, .query = "off", .settlement = "partial"},
    };
    for (const std::string& f : folds) queries.push_back({.query = f});
    for (DocumentQuery q : queries) {
        // The 224 quotes would run into a smaller limit, and a cut list could not be compared with
        // the full reference.
        q.limit = MAX_LIST_LIMIT;
        SCOPED_TRACE("query \"" + q.query + "\" kind " + q.doc_type.value_or("-") + " status " + q.status.value_or("-") +
                     " settlement " + q.settlement.value_or("-"));
        EXPECT_EQ(ids(read([&](Session& s) { return list_documents(s, w_.org, q); })), expected_documents(q));
    }

    // Outstanding (oldest posted first) and expired invoices under the same filters.
    struct InvoiceCase {
        // The invoice lists are checked against ids written out by hand and not against the
        // reference above, because they have an order and a reference day of their own.
        InvoiceQuery query;
        Ids outstanding;
        Ids expired;
    };
    // unpaid was due three days ago and partial is due in two, so one is expired today and both
    // are with day(3) as reference. The paid invoice appears nowhere. With yesterday as the last
    // day nothing is left, as both were posted today.
    const InvoiceCase cases[] = {
        {{}, {unpaid.id, partial.id}, {unpaid.id}},
        {{.query = "ORSTED"}, {unpaid.id}, {unpaid.id}},
        {{.query = "\xD1\x8E\xD1\x80\xD0\xB8\xD0\xB9"}, {}, {}},
        {{.customer_id = yuri}, {partial.id}, {}},
        {{.settlement = "partial"}, {partial.id}, {}},
        {{.date_from = day(-1)}, {unpaid.id, partial.id}, {unpaid.id}},
        {{.date_to = day(-1)}, {}, {}},
        {{.as_of = day(3)}, {unpaid.id, partial.id}, {unpaid.id, partial.id}},
    };
    for (const InvoiceCase& c : cases) {
        SCOPED_TRACE("invoices \"" + c.query.query + "\"");
        EXPECT_EQ(ids(read([&](Session& s) { return list_outstanding_invoices(s, w_.org, c.query); })), c.outstanding);
        EXPECT_EQ(ids(read([&](Session& s) { return list_expired_invoices(s, w_.org, c.query); })), c.expired);
    }

    // The set-based figures are the one-by-one figures.
    const auto figures = read([&](Session& s) {
        // All documents go into one call, drafts and quotes too, which must yield an entry for
        // each one of them.
        std::vector<Document> docs;
        for (const Entry& e : all) docs.push_back(e.doc);
        return settlements(s, docs);
    });
    ASSERT_EQ(figures.size(), all.size());
    for (const Entry& e : all) {
        EXPECT_EQ(figures.at(e.doc.id).status, e.figures.status) << e.doc.id;
        EXPECT_EQ(figures.at(e.doc.id).due, e.figures.due) << e.doc.id;
    }
    // Fixed numbers besides the comparison: 800 less the 100 recorded at the start.
    EXPECT_EQ(figures.at(partial.id).paid, 100);
    EXPECT_EQ(figures.at(partial.id).due, 700);
}

TEST_P(DocumentsTest, TerminalQueuesTheDocumentWithItsLinesAndPayments) {
    // Has to come before the writes, since it is the later ones that this test expects in the
    // queue.
    tavrin::testing::make_paired_terminal();
    start_shift();
    const Document d = draft("cash_sale", cart_of({line(w_.agua, 1, 100), line(0, 1, 50)}));
    PostOptions o;
    o.tenders = tenders({150});
    const Document p = post(d.id, o);
    // Collected as pairs of table and public id. A set, because the order in the queue and
    // repeated entries do not matter to this test.
    const auto queued = read([&](Session& s) {
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& e : tavrin::sync::fetch_pending(s, 1000)) out.emplace(e.entity, e.public_id);
        return out;
    });
    EXPECT_TRUE(queued.contains({"commercial_documents", p.public_id}));
    // Every line and payment must be queued by itself: the other side receives rows, and a
    // document alone would arrive without its content.
    for (const DocumentLine& l : p.lines) EXPECT_TRUE(queued.contains({"commercial_document_lines", l.public_id}));
    for (const auto& pay : read([&](Session& s) { return list_document_payments(s, w_.org, p.id); })) {
        EXPECT_TRUE(queued.contains({"payments", pay.public_id}));
    }
    // get_invoice also finds a cash sale by its id, so the name of the function does not limit it
    // to invoices.
    EXPECT_EQ(read([&](Session& s) { return tavrin::services::invoices::get_invoice(s, w_.org, p.id); })->id, p.id);
}

}  // namespace

// What the documents screens call: the editor's start in one read, posting in one unit of
// work (a refused post stores no draft either), and the typed customers and product lines.
TEST_P(DocumentsTest, ScreenCallsStartTheEditorAndPostInOneUnitOfWork) {
    const Document quote = posted("quote", cart_of({line(w_.agua, 2, 100)}));
    // Starting from a quote as parent. The optional fields say what the editor opens on: a draft
    // to edit, a kind to make, a document to convert.
    const ComposerStart from_quote = in_session(
        [&](Session& s) { return start_composer(s, w_.org, {std::nullopt, "invoice", quote.id}); });
    ASSERT_TRUE(from_quote.parent);
    EXPECT_EQ(from_quote.parent->id, quote.id);
    EXPECT_FALSE(from_quote.draft);
    ASSERT_EQ(from_quote.cart.lines.size(), 1u);
    EXPECT_EQ(from_quote.cart.lines[0].product_id, w_.agua);
    EXPECT_EQ(from_quote.cart.customer_id, w_.customer);
    EXPECT_EQ(from_quote.customer_name, "Ana Conceição");
    // The note is filled in with a reference to the quote. The test looks for the number alone, so
    // the wording may change with the language.
    EXPECT_NE(from_quote.cart.note.find(quote.number), std::string::npos);
    // The currency has two places, which the editor needs to read and write the amounts typed.
    EXPECT_EQ(from_quote.places, 2);
    EXPECT_FALSE(from_quote.taxes.empty());  // the default tax is made when there is none

    const ComposerStart fresh =
        in_session([&](Session& s) { return start_composer(s, w_.org, {std::nullopt, "quote", std::nullopt}); });
    EXPECT_TRUE(fresh.cart.lines.empty());
    EXPECT_EQ(fresh.cart.currency_code, "MZN");
    EXPECT_FALSE(fresh.customer_name);
    // A posted document is no draft to edit.
    EXPECT_FALSE(in_session([&](Session& s) { return start_composer(s, w_.org, {quote.id, "quote", std::nullopt}); })
                     .draft);

    // Refused at the post (no open shift for a cash sale): the draft is not stored either.
    const std::int64_t before = rows_in("commercial_documents");
    EXPECT_EQ(failure([&](Session& s) {
                  save_and_post(s, w_.admin, std::nullopt, draft_of("cash_sale", cart_of({line(0, 1, 100)})));
              }),
              "no_open_shift");
    // The draft is stored first and the post fails after it, so equal counts show that both belong
    // to one unit of work and were undone together.
    EXPECT_EQ(rows_in("commercial_documents"), before);
    const Document draft_doc = draft("invoice", cart_of({line(0, 1, 100)}));
    // With the id of a draft the call updates it in place: the document keeps its id, and the new
    // cart of 2 × 100 replaces the old total of 100.
    const Document done = in_session([&](Session& s) {
        return save_and_post(s, w_.admin, draft_doc.id, draft_of("invoice", cart_of({line(0, 2, 100)})));
    });
    EXPECT_EQ(done.id, draft_doc.id);
    EXPECT_EQ(done.status, "posted");
    EXPECT_EQ(done.total_minor, 200);

    read([&](Session& s) {
        const auto found = find_customers(s, w_.org, "bru", false, 10);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].id, w_.other_customer);
        EXPECT_EQ(found[0].name, "Bruno");
        EXPECT_EQ(found[0].phone, "84 100 200");
        // Two documents of one customer give one entry, since the map is keyed by customer id.
        EXPECT_EQ(customer_names(s, {quote, done}, w_.org),
                  (std::map<std::int64_t, std::string>{{w_.customer, "Ana Conceição"}}));
        // A customer of another organisation gives no name, in the same way as one that does not
        // exist.
        EXPECT_FALSE(customer_name(s, w_.org, w_.foreign_customer));
        const auto agua = line_for_product(s, w_.org, w_.agua, w_.customer);
        ASSERT_TRUE(agua);
        EXPECT_EQ(agua->description, "Água");
        EXPECT_EQ(agua->qty, 1);
        EXPECT_TRUE(agua->track_stock);
        EXPECT_FALSE(line_for_product(s, w_.org, w_.foreign, std::nullopt));
        const auto products = find_products(s, w_.org, "serv", 5);
        ASSERT_EQ(products.size(), 1u);
        EXPECT_EQ(products[0].id, w_.service);
        EXPECT_EQ(currency_places(s, "XOF"), 0);
        // An unknown code falls back to two places and is not an error.
        EXPECT_EQ(currency_places(s, "ZZZ"), 2);

        // The detail page's figures and names in one read.
        const auto overview = document_overview(s, w_.org, done.id);
        ASSERT_TRUE(overview);
        EXPECT_EQ(overview->document.id, done.id);
        EXPECT_EQ(overview->paid, 0);
        EXPECT_EQ(overview->due, 200);
        // The overview must agree with the service's own figure, so that the detail page and the
        // lists show the same state.
        EXPECT_EQ(overview->settlement, settlement_status(s, done));
        EXPECT_EQ(overview->customer_name, "Ana Conceição");
        EXPECT_EQ(overview->parent_label, "");
        EXPECT_TRUE(overview->children.empty());
        EXPECT_FALSE(document_overview(s, w_.other_org, done.id));

        // The payment pages open from one read, or name why they do not.
        EXPECT_EQ(start_cash_sale_payment(s, w_.org, quote.id).refusal, "not_draft");
        // A posted quote can be paid in neither way, and each page says so with its own code, so
        // the screen can tell why it does not open.
        EXPECT_EQ(start_invoice_payment(s, w_.org, quote.id).refusal, "invalid_document");
        // Another shop's invoice is reported as not posted here, whereas receive_invoice_payment
        // answers not_found for it.
        EXPECT_EQ(start_invoice_payment(s, w_.other_org, done.id).refusal, "not_posted");
        const PaymentStart invoice = start_invoice_payment(s, w_.org, done.id);
        EXPECT_EQ(invoice.refusal, "");
        EXPECT_EQ(invoice.to_settle, 200);
        EXPECT_EQ(invoice.currency_code, "MZN");
        EXPECT_EQ(invoice.label, done.number);
        // A document without a page format opens the payment page with "a4".
        EXPECT_EQ(invoice.page_format, done.page_format.empty() ? "a4" : done.page_format);
    });
    const Document sale = draft("cash_sale", cart_of({line(0, 3, 100)}));
    const PaymentStart cash = read([&](Session& s) { return start_cash_sale_payment(s, w_.org, sale.id); });
    EXPECT_EQ(cash.refusal, "");
    EXPECT_EQ(cash.to_settle, 300);
    EXPECT_EQ(cash.places, 2);
    // Compared with the service's own list, so the test does not depend on how many methods an
    // organisation starts with.
    EXPECT_EQ(cash.methods.size(), read([&](Session& s) {
                  return tavrin::services::payments::list_methods(s, w_.org).size();
              }));
}

// The screens write every figure from the currency's look handed over with what they read: the
// look writes amounts exactly as format_amount does, and every read hands the looks of the
// currencies it holds, with the tax names and tax mode the editor sums its lines with.
TEST_P(DocumentsTest, ScreenReadsHandTheLookOfTheirCurrencies) {
    namespace cur = tavrin::services::currency;
    read([&](Session& s) {
        // Two known currencies with different places and one unknown, which has no symbol and is
        // written with two places.
        const struct {
            const char* code;
            bool known;
            int places;
        } codes[] = {{"MZN", true, 2}, {"XOF", true, 0}, {"ZZZ", false, 2}};
        for (const auto& c : codes) {
            SCOPED_TRACE(c.code);
            const CurrencyLook look = currency_look(s, c.code);
            EXPECT_EQ(look.code, c.code);
            EXPECT_EQ(look.symbol.has_value(), c.known);
            EXPECT_EQ(look.places, c.places);
            EXPECT_EQ(look.label, cur::currency_label(s, c.code));
            // Both languages, with and without the symbol, since separators and the place of the
            // symbol may depend on either.
            for (const bool symbol : {true, false})
                for (const char* lang : {"pt", "en"}) {
                    tavrin::utils::FormatMoneyOptions o;
                    o.symbol = look.symbol;
                    o.decimal_places = look.places;
                    o.show_symbol = symbol;
                    cur::FormatAmountOptions f;
                    f.show_symbol = symbol;
                    // The left side formats from the look alone, the right side reads the currency
                    // through the session. The amount is negative and above a thousand, so the
                    // sign and the grouping are compared too.
                    EXPECT_EQ(tavrin::utils::format_money(-123456, look.code, lang, o),
                              cur::format_amount(s, -123456, c.code, lang, f));
                }
        }
    });

    // The editor: the cart's currency, the tax mode and the names its tax summary is written with.
    const Document quote = posted("quote", cart_of({line(w_.agua, 2, 100, "16"), line(w_.service, 1, 50)}, "XOF"));
    // The quote is in francs while the base is meticais, so a start that handed over the base
    // currency's look would be noticed.
    const ComposerStart start = in_session(
        [&](Session& s) { return start_composer(s, w_.org, {std::nullopt, "invoice", quote.id}); });
    EXPECT_EQ(start.currency.code, "XOF");
    EXPECT_EQ(start.currency.places, 0);
    read([&](Session& s) {
        EXPECT_EQ(start.prices_include_tax, prices_include_tax(s));
        // The editor sums its lines with the names it was given and without a database. Both ways
        // must agree, also when an order discount of 30 has to be spread over two rates.
        for (const std::int64_t discount : {0, 30})
            EXPECT_EQ(tax_breakdown_for_cart(start.tax_names, start.cart.lines, start.prices_include_tax, discount),
                      tax_breakdown_for_cart(s, w_.org, start.cart.lines, start.prices_include_tax, discount))
                << discount;
    });

    // The detail page and the payment page: the document's currency and its children's.
    const Document invoice = posted("invoice", cart_of({line(w_.service, 3, 100)}), quote.id);
    // Pays 100 of the 300, which leaves 200 for the debtors check at the end.
    in_session([&](Session& s) { record_invoice_payment(s, w_.admin, invoice.id, 100); });
    read([&](Session& s) {
        const auto parent = document_overview(s, w_.org, quote.id);
        ASSERT_TRUE(parent);
        // The page shows the quote's own total and its child invoice's, so it needs the looks of
        // both currencies.
        EXPECT_EQ(parent->currencies.size(), 2u);  // the quote's XOF, the invoice's MZN
        EXPECT_EQ(parent->currencies.at("XOF").places, 0);
        EXPECT_TRUE(parent->currencies.contains("MZN"));
        const PaymentStart pay = start_invoice_payment(s, w_.org, invoice.id);
        EXPECT_EQ(pay.symbol, currency_format(s, "MZN")->symbol);
    });

    // Each tab of the list: the same documents as the list reads, with their figures, names and looks.
    read([&](Session& s) {
        // The expected lists are read in the same session as the tabs, so nothing can change
        // between the two.
        const struct {
            ListTab tab;
            std::vector<Document> expected;
        } tabs[] = {
            {ListTab::documents, list_documents(s, w_.org, {})},
            {ListTab::outstanding, list_outstanding_invoices(s, w_.org, {})},
            {ListTab::expired, list_expired_invoices(s, w_.org, {})},
        };
        for (const auto& c : tabs) {
            SCOPED_TRACE(static_cast<int>(c.tab));
            ListRequest request;
            request.tab = c.tab;
            const ListRead got = read_list(s, w_.org, request);
            ASSERT_EQ(got.documents.size(), c.expected.size());
            // Order matters, so the documents are compared by position. Each must find its
            // currency's look and its figures in the maps, as the screen reads nothing more.
            for (std::size_t i = 0; i < got.documents.size(); ++i) {
                const Document& d = got.documents[i];
                EXPECT_EQ(d.id, c.expected[i].id);
                EXPECT_TRUE(got.currencies.contains(d.currency_code)) << d.currency_code;
                EXPECT_TRUE(got.figures.contains(d.id));
            }
            // The invoice tabs look names up within the organisation, the documents tab without
            // that limit, and the expected value follows the same choice.
            EXPECT_EQ(got.names, customer_names(s, got.documents, c.tab == ListTab::documents
                                                                     ? std::nullopt
                                                                     : std::optional<std::int64_t>(w_.org)));
        }
    });
    ListRequest debtors;
    debtors.tab = ListTab::debtors;
    const ListRead owed = in_session([&](Session& s) { return read_list(s, w_.org, debtors); });
    // Ana alone owes anything: the posted quote raises no debt, so her balance is the invoice's
    // 300 less 100.
    ASSERT_EQ(owed.debtors.size(), 1u);
    EXPECT_EQ(owed.debtors[0].customer.id, w_.customer);
    EXPECT_EQ(owed.debtors[0].balance_minor, 200);
    EXPECT_EQ(owed.base_currency, "MZN");
    EXPECT_TRUE(owed.currencies.contains("MZN"));
}

TAVRIN_DB_TEST_SUITE(DocumentsTest);
// Each fixture needs a line of its own, because a TEST_P belongs to the suite it names. The cases
// of DocumentsTest are not run again for the fixtures derived from it.
TAVRIN_DB_TEST_SUITE(DocumentsFromSalesTest);
TAVRIN_DB_TEST_SUITE(StoredBalancesTest);
