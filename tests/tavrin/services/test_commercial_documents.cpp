#include "tavrin/services/commercial_documents.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/invoices.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/stock.hpp"

#include "support/test_env.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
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

std::int64_t add(Session& s, const db::TableDef& table, Record values) {
    return db::insert(s, table, std::move(values)).id();
}

std::int64_t count(Session& s, const std::string& sql, const db::Params& params = {}) {
    return s.query_one(sql, params)->get_int(std::size_t{0});
}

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

Cart cart_of(std::vector<CartLine> lines, const char* currency = "MZN", std::int64_t order_discount = 0) {
    Cart c;
    c.currency_code = currency;
    c.lines = std::move(lines);
    c.cart_discount_minor = order_discount;
    c.cart_discount_mode = "amount";
    return c;
}

std::vector<Tender> tenders(std::initializer_list<std::int64_t> amounts, const char* method = "cash") {
    std::vector<Tender> out;
    for (std::int64_t a : amounts) out.push_back(Tender{method, a, std::nullopt, std::nullopt});
    return out;
}

// The code of what fn threw: a document, sale or stock code, "permission:<code>", or "".
std::string error_of(const std::function<void()>& fn) {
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
    return "";
}

struct World {
    std::int64_t org = 0, other_org = 0;
    std::int64_t loc = 0, loc_x = 0;
    std::int64_t customer = 0, other_customer = 0, walk_in = 0, foreign_customer = 0;
    domain::SessionUser admin, manager, cashier, clerk, other_admin;
    std::int64_t agua = 0;     // tracks stock, 10 on hand
    std::int64_t service = 0;  // does not track stock
    std::int64_t foreign = 0;  // the other organisation's
};

class DocumentsTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dir_ = std::make_unique<tavrin::testing::TempDir>();
        env_ = std::make_unique<tavrin::testing::ScopedEnv>("TAVRIN_DATA_DIR", dir_->path().string());
        tavrin::config::refresh_data_paths();
        w_ = in_session([](Session& s) { return seed(s); });
    }
    void TearDown() override {
        env_.reset();
        tavrin::config::refresh_data_paths();
        dir_.reset();
        DbTest::TearDown();
    }

    static World seed(Session& s) {
        World w;
        w.org = add(s, models::organization(), {{"name", "Shop"}});
        w.other_org = add(s, models::organization(), {{"name", "Elsewhere"}});
        w.loc = add(s, models::location(), {{"organization_id", w.org}, {"name", "Main"}});
        w.loc_x = add(s, models::location(), {{"organization_id", w.other_org}, {"name", "X"}});
        auto user = [&](const char* name, std::string_view role_code, std::int64_t org, std::int64_t loc,
                        std::optional<domain::PermissionSet> perms = std::nullopt) {
            std::int64_t role = 0;
            if (auto r = db::select_one_by(s, models::role(), Record{{"code", std::string(role_code)}})) {
                role = r->id();
            } else {
                role = add(s, models::role(), {{"code", std::string(role_code)}, {"name_key", "role"}});
            }
            domain::SessionUser u;
            u.id = add(s, models::user(), {{"organization_id", org}, {"role_id", role}, {"username", name},
                                           {"display_name", name}, {"pin_hash", "0"}});
            u.username = name;
            u.role_code = std::string(role_code);
            u.organization_id = org;
            u.location_id = loc;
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

        w.customer = add(s, models::customer(), {{"organization_id", w.org}, {"name", "Ana Conceição"}});
        w.other_customer = add(s, models::customer(), {{"organization_id", w.org}, {"name", "Bruno"},
                                                       {"phone", "84 100 200"}});
        w.walk_in = add(s, models::customer(), {{"organization_id", w.org}, {"name", "POS CUSTOMER"},
                                                {"is_walk_in", true}});
        w.foreign_customer = add(s, models::customer(), {{"organization_id", w.other_org}, {"name", "Far"}});

        add(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
        add(s, models::currency(), {{"code", "USD"}, {"symbol", "$"}});
        add(s, models::currency(), {{"code", "XOF"}, {"symbol", "F"}, {"decimal_places", std::int64_t{0}}});
        tavrin::services::currency::set_exchange_rate(s, w.admin, "USD", Decimal::parse("64"));
        tavrin::services::currency::set_exchange_rate(s, w.admin, "XOF", Decimal::parse("0.0125"));

        auto product = [&](std::int64_t org, const char* name, bool tracks) {
            return add(s, models::product(), {{"organization_id", org}, {"name", name}, {"sku", name},
                                              {"track_stock", tracks}});
        };
        w.agua = product(w.org, "Água", true);
        w.service = product(w.org, "Service", false);
        w.foreign = product(w.other_org, "Foreign", true);
        stock::DeltaOptions o;
        o.allow_negative = true;
        stock::apply_delta(s, w.loc, w.agua, 10, stock::REASON_RECEIVE, o);
        return w;
    }

    template <class F>
    auto read(F&& fn) {
        return in_session(std::forward<F>(fn), db::Access::read);
    }
    std::string failure(const std::function<void(Session&)>& fn) {
        return error_of([&] { in_session([&](Session& s) { fn(s); }); });
    }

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
    Document post(std::int64_t id, PostOptions options = {}) {
        return in_session([&](Session& s) { return post_document(s, w_.admin, id, options); });
    }
    Document posted(std::string kind, Cart cart, std::optional<std::int64_t> parent = std::nullopt) {
        NewDraft d = draft_of(std::move(kind), std::move(cart));
        d.parent_document_id = parent;
        return post(draft(d).id);
    }
    Document doc(std::int64_t id) {
        return *read([&](Session& s) { return get_document(s, w_.org, id); });
    }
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
            for (const Record& r : db::select(s, models::stock_movement(), "reference_id = ?", {d.public_id})) {
                out.emplace_back(r.get_int("qty_delta"), r.get_text("reason_code"));
            }
            return out;
        });
    }
    std::int64_t rows_in(const char* table) {
        return read([&](Session& s) { return count(s, std::string("SELECT COUNT(*) FROM ") + table); });
    }
    void start_shift() {
        in_session([&](Session& s) {
            add(s, models::shift(), {{"organization_id", w_.org}, {"location_id", w_.loc}, {"user_id", w_.cashier.id}});
        });
    }

    World w_;
    std::unique_ptr<tavrin::testing::TempDir> dir_;
    std::unique_ptr<tavrin::testing::ScopedEnv> env_;
};

// ---------------------------------------------------------------------------------------------
// Drafts, totals and the tax summary.

TEST_P(DocumentsTest, DraftLinesAddUpToTheDocumentAndTheSummaryGroupsRates) {
    in_session([&](Session& s) {
        db::update(s, models::organization(), w_.org, Record{{"tax_inclusive", false}});
        add(s, models::tax(), {{"organization_id", w_.org}, {"code", "IVA"}, {"name", "IVA"}, {"rate", Decimal(16)},
                               {"is_default", true}});
    });
    // 16 and 16.0000 are one rate; the order discount is spread over all three lines.
    Cart cart = cart_of({line(w_.agua, 2, 1000, "16"), line(w_.service, 1, 500, "16.0000"), line(0, 1, 701, "0")},
                        "MZN", 221);
    const Document d = draft("invoice", cart);
    ASSERT_EQ(d.lines.size(), 3u);
    EXPECT_EQ(d.total_minor, 2320 + 580 + 701 - 221);
    std::int64_t sum_total = 0, sum_tax = 0;
    for (const DocumentLine& l : d.lines) {
        sum_total += l.line_total_minor;
        sum_tax += l.tax_minor;
    }
    EXPECT_EQ(sum_total, d.total_minor);
    EXPECT_EQ(sum_tax, d.tax_minor);
    EXPECT_FALSE(d.lines[2].product_id.has_value());  // a free-text line

    const auto rows = read([&](Session& s) { return tax_breakdown(s, d); });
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
        add(s, models::tax(), {{"organization_id", w_.org}, {"code", "ISE"}, {"name", "  Isenção "}, {"rate", Decimal(0)}});
    });
    const auto named = read([&](Session& s) {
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
    const std::int64_t series_before = rows_in("document_sequences");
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
    const std::vector<Case> cases = {
        {"no right to draft", [](NewDraft&) {}, &w_.cashier, "permission:manage_catalog"},
        {"unknown kind", [](NewDraft& d) { d.doc_type = "bill"; }, nullptr, "invalid_doc_type"},
        {"no lines", [](NewDraft& d) { d.cart.lines.clear(); }, nullptr, "empty"},
        {"no customer", [](NewDraft& d) { d.customer_id = 0; }, nullptr, "customer_required"},
        {"another shop's customer", [&](NewDraft& d) { d.customer_id = w_.foreign_customer; }, nullptr,
         "customer_required"},
        {"another shop's parent", [&](NewDraft& d) { d.parent_document_id = 999999; }, nullptr, "invalid_parent"},
        {"another shop's product", [&](NewDraft& d) { d.cart.lines[0].product_id = w_.foreign; }, nullptr,
         "product_not_found"},
        // The till's limits hold for the acting user: 10 % is over a cashier's 5 %.
        {"cashier discount", [](NewDraft& d) { d.cart.lines[0].discount_minor = 10; }, &w_.clerk,
         "discount_requires_supervisor"},
        {"manager discount", [](NewDraft& d) { d.cart.cart_discount_minor = 40; }, &w_.manager, "discount_limit"},
    };
    for (const Case& c : cases) EXPECT_EQ(with(c.change, c.user), c.want) << c.name;
    EXPECT_EQ(rows_in("commercial_documents"), docs_before);
    EXPECT_EQ(rows_in("document_sequences"), series_before);

    // An admin's discount has no limit; an approved cashier discount passes the cashier limit.
    EXPECT_EQ(with([](NewDraft& d) { d.cart.cart_discount_minor = 90; }), "");
    EXPECT_EQ(with([](NewDraft& d) {
                  d.cart.lines[0].discount_minor = 10;
                  d.cart.pricing_authorized = true;
              }, &w_.clerk),
              "");
}

TEST_P(DocumentsTest, KindsAreNormalisedAndNumbersTakenAtCreation) {
    const Document a = draft("", cart_of({line(0, 1, 100)}));
    EXPECT_EQ(a.doc_type, "invoice");
    EXPECT_EQ(a.number, "INV-0001");
    EXPECT_EQ(a.status, "draft");
    EXPECT_EQ(a.location_id, w_.loc);
    EXPECT_EQ(a.page_format, "a4");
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
    ch.customer_id = w_.other_customer;
    ch.cart = cart_of({line(0, 2, 300), line(0, 1, 50)});
    const Document updated = in_session([&](Session& s) { return update_draft(s, w_.admin, note.id, ch); });
    EXPECT_EQ(updated.page_format, "a5");
    EXPECT_FALSE(updated.due_date.has_value());
    EXPECT_EQ(updated.customer_id, w_.other_customer);
    EXPECT_EQ(updated.lines.size(), 2u);
    EXPECT_EQ(updated.total_minor, 650);
    EXPECT_EQ(updated.number, note.number);
    EXPECT_EQ(read([&](Session& s) { return count(s, "SELECT COUNT(*) FROM commercial_document_lines"); }), 3);

    post(updated.id);
    EXPECT_EQ(failure([&](Session& s) { update_draft(s, w_.admin, note.id, ch); }), "not_draft");
    EXPECT_EQ(failure([&](Session& s) { update_draft(s, w_.other_admin, note.id, ch); }), "not_found");
}

TEST_P(DocumentsTest, ForeignCurrencyTotalsInTheBaseUseEachCurrencysPlaces) {
    // 901 francs at 0.0125 = 11.2625 MZN -> 1126 minor; 9 dollars 1 cent at 64 = 576.64 MZN.
    EXPECT_EQ(draft("quote", cart_of({line(0, 1, 901)}, "xof")).total_base_minor, 1126);
    const Document usd = draft("quote", cart_of({line(0, 1, 901)}, "USD"));
    EXPECT_EQ(usd.total_base_minor, 57664);
    EXPECT_EQ(usd.currency_code, "USD");
    EXPECT_EQ(usd.exchange_rate_to_base, Decimal(64));
}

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
    auto child = [&](const char* kind, std::int64_t parent, std::optional<std::int64_t> customer = std::nullopt) {
        NewDraft d = draft_of(kind, cart_of({line(0, 1, 100)}), customer);
        d.parent_document_id = parent;
        return d;
    };
    auto refusal = [&](const NewDraft& d) { return failure([&](Session& s) { create_draft(s, w_.admin, d); }); };

    const Document first = draft(child("invoice", quote.id));
    EXPECT_EQ(first.parent_document_id, quote.id);
    EXPECT_EQ(refusal(child("invoice", quote.id)), "already_converted_doc");  // while the first is a draft
    draft(child("delivery_note", quote.id));
    draft(child("delivery_note", quote.id));  // delivery notes are not limited
    in_session([&](Session& s) { void_document(s, w_.admin, first.id); });
    const Document second = post(draft(child("invoice", quote.id)).id);

    const Document cash_sale = [&] {
        start_shift();
        const Document d = draft("cash_sale", cart_of({line(0, 1, 100)}));
        PostOptions o;
        o.tenders = tenders({100});
        return post(d.id, o);
    }();
    const Document unposted = draft("invoice", cart_of({line(0, 1, 100)}));
    EXPECT_EQ(refusal(child("credit_note", unposted.id)), "parent_not_posted");
    EXPECT_EQ(refusal(child("debit_note", cash_sale.id)), "invalid_parent");
    EXPECT_EQ(refusal(child("receipt", cash_sale.id)), "invalid_parent");
    EXPECT_EQ(refusal(child("quote", second.id)), "invalid_parent");
    EXPECT_EQ(refusal(child("invoice", second.id)), "invalid_parent");
    EXPECT_EQ(draft(child("credit_note", cash_sale.id)).parent_document_id, cash_sale.id);
    EXPECT_EQ(failure([&](Session& s) { create_draft(s, w_.other_admin, child("delivery_note", second.id, w_.foreign_customer)); }),
              "invalid_parent");

    // A receipt without a customer takes its invoice's; without a parent it may have none.
    EXPECT_EQ(draft(child("receipt", second.id, 0)).customer_id, w_.customer);
    EXPECT_FALSE(draft(draft_of("receipt", cart_of({line(0, 1, 5)}), 0)).customer_id.has_value());

    // Children: never-posted first, then by posting time; posted_only leaves drafts out.
    const auto all = read([&](Session& s) { return list_child_documents(s, quote.id, std::nullopt, false); });
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, first.id);  // the void one and the drafts were never posted
    EXPECT_EQ(all[3].id, second.id);
    const auto posted_invoices =
        read([&](Session& s) { return list_child_documents(s, quote.id, KindSet{"invoice"}, true); });
    ASSERT_EQ(posted_invoices.size(), 1u);
    EXPECT_EQ(posted_invoices[0].id, second.id);
    EXPECT_EQ(read([&](Session& s) { return find_child_of_type(s, quote.id, "invoice", false); })->id, second.id);
}

TEST_P(DocumentsTest, EditorCartKeepsTheOrderDiscountAsAnAmount) {
    const Document d = draft("quote", cart_of({line(w_.agua, 2, 1000, "16", 150), line(0, 1, 800, "0", 50)}, "MZN", 500));
    EXPECT_EQ(d.discount_minor, 700);
    Cart cart = cart_from_document(d);
    EXPECT_EQ(cart.cart_discount_minor, 500);
    EXPECT_EQ(cart.cart_discount_mode, "amount");
    EXPECT_EQ(cart.customer_id, w_.customer);
    ASSERT_EQ(cart.lines.size(), 2u);
    EXPECT_EQ(cart.lines[0].product_id, w_.agua);
    EXPECT_EQ(cart.lines[1].product_id, 0);
    EXPECT_EQ(cart.lines[0].discount_minor, 150);
    sales::recompute_cart_discount(cart, true);
    EXPECT_EQ(cart.cart_discount_minor, 500);
    // Saved again, the same cart gives the same document figures.
    DraftChanges ch;
    ch.customer_id = d.customer_id;
    ch.cart = cart;
    const Document again = in_session([&](Session& s) { return update_draft(s, w_.admin, d.id, ch); });
    EXPECT_EQ(again.total_minor, d.total_minor);
    EXPECT_EQ(again.discount_minor, d.discount_minor);
    EXPECT_EQ(cart_lines_from_document(d).size(), 2u);
}

}  // namespace

TAVRIN_DB_TEST_SUITE(DocumentsTest);
