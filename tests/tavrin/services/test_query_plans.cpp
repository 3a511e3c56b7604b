// How SQLite runs every statement the till sends per sale, per search or look-up, per report and
// at start, on a catalogue of a few thousand products: none may walk a large table, nor all of a
// shop's products through an index on the organisation alone (the planner picks such an index
// when it has no statistics, and at a million products that is seconds per call). The
// statements are recorded as the services send them and explained with their own values.
#include "support_db/test_db.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/reports.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/taxes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace tt = tavrin::testing;
namespace models = tavrin::db::models;
namespace sales = tavrin::services::sales;
using namespace tavrin;
using db::Params;
using db::Session;

constexpr int PRODUCTS = 3000;

struct Sent {
    std::string sql;
    Params params;
};

class RecordingStatement final : public db::Statement {
public:
    RecordingStatement(db::Statement& inner, std::string sql, std::vector<Sent>& log)
        : inner_(inner), sql_(std::move(sql)), log_(log) {}
    std::vector<db::Row> query(const Params& params) override {
        log_.push_back({sql_, params});
        return inner_.query(params);
    }
    std::int64_t execute(const Params& params) override {
        log_.push_back({sql_, params});
        return inner_.execute(params);
    }

private:
    db::Statement& inner_;
    std::string sql_;
    std::vector<Sent>& log_;
};

// Passes everything on and keeps each statement with its values.
class RecordingConnection final : public db::Connection {
public:
    RecordingConnection(std::unique_ptr<db::Connection> inner, std::vector<Sent>& log)
        : inner_(std::move(inner)), log_(log) {}
    db::Backend backend() const override { return inner_->backend(); }
    db::Statement& prepare(std::string_view sql) override {
        db::Statement& s = inner_->prepare(sql);
        auto& slot = wrapped_[&s];
        if (!slot) slot = std::make_unique<RecordingStatement>(s, std::string(sql), log_);
        return *slot;
    }
    void execute_script(std::string_view sql) override { inner_->execute_script(sql); }
    std::int64_t last_insert_id() override { return inner_->last_insert_id(); }
    void begin(bool write) override { inner_->begin(write); }
    void commit() override { inner_->commit(); }
    void rollback() override { inner_->rollback(); }
    bool in_transaction() const override { return inner_->in_transaction(); }
    bool ping() override { return inner_->ping(); }

private:
    std::unique_ptr<db::Connection> inner_;
    std::vector<Sent>& log_;
    std::unordered_map<db::Statement*, std::unique_ptr<RecordingStatement>> wrapped_;
};

bool starts_with_word(const std::string& sql, std::string_view word) {
    const auto at = sql.find_first_not_of(" \t\n(");
    return at != std::string::npos && sql.compare(at, word.size(), word) == 0;
}

class QueryPlansTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(tt::DbBackend::sqlite_plain);
        database_ = std::make_unique<tt::TestDatabase>(tt::DbBackend::sqlite_plain);
        db::SqliteOptions o;
        o.path = database_->sqlite_path();
        engine_ = std::make_shared<db::PooledEngine>(
            db::Backend::sqlite, [o, this] { return std::make_unique<RecordingConnection>(db::open_sqlite(o), log_); },
            db::PoolOptions{});
        db::session_scope(*engine_, [&](Session& s) { fill(s); });
        db::session_scope(*engine_, [](Session& s) { services::search_index::ensure_search_index(s); });
        db::session_scope(*engine_, [](Session& s) { services::runtime::ensure_first_connection_defaults(s); });
    }
    void TearDown() override {
        if (engine_) engine_->dispose();
    }

    void fill(Session& s) {
        org_ = db::insert(s, models::organization(), {{"name", "Shop"}, {"default_tax_rate", utils::Decimal(16)}}).id();
        location_ = db::insert(s, models::location(), {{"organization_id", org_}, {"name", "Main"}}).id();
        const auto role = db::insert(s, models::role(), {{"code", "cashier"}, {"name_key", "role"}}).id();
        cashier_.id = db::insert(s, models::user(), {{"organization_id", org_}, {"role_id", role}, {"username", "c"},
                                                     {"display_name", "C"}, {"pin_hash", "0"}})
                          .id();
        cashier_.role_code = "cashier";
        cashier_.organization_id = org_;
        cashier_.location_id = location_;
        db::insert(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
        const auto tax = db::insert(s, models::tax(), {{"organization_id", org_}, {"code", "IVA"}, {"name", "IVA"},
                                                       {"rate", utils::Decimal(16)}, {"is_default", true}})
                             .id();
        const auto category = db::insert(s, models::category(), {{"organization_id", org_}, {"name", "Mercearia"}}).id();
        const char* words[] = {"Arroz", "Feijão", "Leite", "Queijo", "Açúcar", "Molho"};
        for (int i = 1; i <= PRODUCTS; ++i) {
            const auto id = db::insert(s, models::product(),
                                       {{"organization_id", org_},
                                        {"category_id", category},
                                        {"tax_id", tax},
                                        {"name", std::string(words[i % 6]) + " marca " + std::to_string(i)},
                                        {"sku", "SKU" + std::to_string(i)},
                                        {"barcode", "560" + std::to_string(1'000'000 + i)},
                                        {"plu", i % 10 == 0 ? db::Value{std::to_string(10'000 + i)} : db::Value{}},
                                        {"sell_price_minor", std::int64_t{500}},
                                        {"tax_rate", utils::Decimal(16)}})
                                .id();
            db::insert(s, models::product_barcode(),
                       {{"organization_id", org_}, {"product_id", id}, {"code", "789" + std::to_string(1'000'000 + i)}});
            db::insert(s, models::stock_balance(), {{"location_id", location_}, {"product_id", id}, {"qty", std::int64_t{1000}}});
        }
        for (int d = 0; d < 20; ++d) {
            const db::DateTime opened = db::utcnow() - std::chrono::days{d} - std::chrono::hours{1};
            const auto shift = db::insert(s, models::shift(), {{"organization_id", org_}, {"location_id", location_},
                                                               {"user_id", cashier_.id}, {"opened_at", opened},
                                                               {"status", "closed"}})
                                   .id();
            shifts_.push_back(shift);
            for (int k = 0; k < 20; ++k) {
                const auto sale = db::insert(s, models::sale(), {{"organization_id", org_}, {"location_id", location_},
                                                                 {"number", "S" + std::to_string(d * 100 + k)},
                                                                 {"cashier_id", cashier_.id}, {"shift_id", shift},
                                                                 {"total_minor", std::int64_t{1000}},
                                                                 {"total_base_minor", std::int64_t{1000}}})
                                      .id();
                db::insert(s, models::sale_line(), {{"sale_id", sale}, {"product_id", std::int64_t{1 + k}},
                                                    {"description", "x"}, {"line_total_minor", std::int64_t{1000}}});
                db::insert(s, models::payment(), {{"sale_id", sale}, {"method_code", "cash"},
                                                  {"amount_minor", std::int64_t{1000}}});
            }
        }
    }

    // Runs the work with the log cleared, then explains every statement it sent that reads
    // (inserts have nothing to plan) and returns the faults found, one line each.
    // `sorted_is_fault`: a step that sorts the rows for the ORDER BY counts as a fault too.
    template <class F>
    std::vector<std::string> faults_of(F&& work, bool sorted_is_fault = false) {
        log_.clear();
        work();
        const std::vector<Sent> sent = log_;
        std::vector<std::string> faults;
        db::session_scope(*engine_, [&](Session& s) {
            for (const Sent& st : sent) {
                if (!starts_with_word(st.sql, "SELECT") && !starts_with_word(st.sql, "UPDATE") &&
                    !starts_with_word(st.sql, "DELETE")) {
                    continue;
                }
                for (const db::Row& r : s.connection().query("EXPLAIN QUERY PLAN " + st.sql, st.params)) {
                    const std::string step = r.get_opt_text(std::size_t{3}).value_or("");
                    if (const auto why = fault_of(st.sql, step)) faults.push_back(*why + ": " + step + "\n  in " + st.sql);
                    if (sorted_is_fault && step.find("TEMP B-TREE FOR ORDER BY") != std::string::npos)
                        faults.push_back("sorts what it lists: " + step + "\n  in " + st.sql);
                }
            }
        }, db::Access::read);
        return faults;
    }

    // A step that reads a large table whole, or every product of the shop.
    static std::optional<std::string> fault_of(const std::string& sql, const std::string& step) {
        static const std::vector<std::string> large = {"products",       "product_barcodes", "stock_balances",
                                                       "sales",          "sale_lines",       "payments",
                                                       "product_search", "stock_movements",  "audit_logs",
                                                       "shifts",         "sync_outbox",      "customers"};
        for (const std::string& t : large) {
            const bool scans = step.rfind("SCAN TABLE " + t + " ", 0) == 0 || step == "SCAN TABLE " + t;
            if (scans) return "reads all of " + t;
        }
        // The shop's products by the organisation alone: a walk of the whole catalogue, except
        // for the list pages, which walk in list order and stop at the page's end.
        const bool by_org_only = step.find("(organization_id=?)") != std::string::npos;
        const bool walks_products = step.rfind("SEARCH TABLE products", 0) == 0 ||
                                    step.rfind("SEARCH TABLE product_search", 0) == 0;
        const bool list_page = sql.find("ORDER BY p.name") != std::string::npos ||
                               sql.find("ORDER BY s.name") != std::string::npos;
        if (by_org_only && walks_products && !list_page) return "walks every product of the shop";
        return std::nullopt;
    }

    std::unique_ptr<tt::TestDatabase> database_;
    std::shared_ptr<db::PooledEngine> engine_;
    std::vector<Sent> log_;
    std::int64_t org_ = 0;
    std::int64_t location_ = 0;
    domain::SessionUser cashier_;
    std::vector<std::int64_t> shifts_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(QueryPlansTest, TheSaleReadsOnlyItsOwnRows) {
    const auto faults = faults_of([&] {
        sales::Cart cart;
        for (std::int64_t id : {17, 250, 999, 1234, 2048, 2999, 5, 64, 77, 1500}) {
            sales::CartLine l;
            l.product_id = id;
            l.qty = 2;
            l.unit_price_minor = 500;  // the catalogue's price: the sale checks it
            l.tax_rate = utils::Decimal(16);
            cart.lines.push_back(l);
        }
        const std::vector<sales::Tender> tenders = {{"cash", 100'000, 100'000, 0}};
        db::session_scope(*engine_, [&](Session& s) { sales::complete_sale(s, cashier_, cart, tenders); });
    });
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST_F(QueryPlansTest, SearchesAndLookUpsReadOnlyWhatTheyShow) {
    const auto faults = faults_of([&] {
        db::session_scope(*engine_, [&](Session& s) {
            for (const char* text : {"arr", "a", "zq", "w", "queijo marca 12", "SKU29", "qxz"}) {
                services::products::ProductQuery q;
                q.query = text;
                q.limit = 51;
                services::products::list_products(s, org_, q);
                services::search_index::Search words;
                words.organization_id = org_;
                words.text = text;
                words.limit = 51;
                words.probe_rows = 0;  // the word look-up, as on a large catalogue
                services::search_index::search(s, words);
            }
            services::products::ProductQuery page;
            page.limit = 51;
            services::products::list_products(s, org_, page);
            for (const char* code : {"5601000042", "7891000043", "10020", "999", "0042"}) {
                services::products::find_by_barcode(s, org_, code);
                services::products::find_by_plu_or_item_ref(s, org_, code);
            }
        }, db::Access::read);
    });
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST_F(QueryPlansTest, TheStartAndTheShiftReportsFollowWhatTheyCover) {
    const auto faults = faults_of([&] {
        db::session_scope(*engine_, [](Session& s) { services::search_index::ensure_search_index(s); });
        db::session_scope(*engine_, [](Session& s) { services::runtime::ensure_first_connection_defaults(s); });
        db::session_scope(*engine_, [&](Session& s) {
            const auto [from, to] = services::shifts::default_range_dates();
            services::shifts::build_range_report(s, org_, from, to);
            services::shifts::build_shift_report(s, cashier_, shifts_.front());
        }, db::Access::read);
    });
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// With the whole history still waiting to be counted (a large sync batch, a counter that
// stopped), a report of a few days reads only the waiting sales of its own days, by the waiting
// list's index on the shop and the time: never the whole list, whatever the range.
TEST_F(QueryPlansTest, AReportReadsOnlyTheWaitingSalesOfItsOwnRange) {
    services::sales_summary::rebuild(*engine_);
    db::session_scope(*engine_, [](Session& s) {
        s.execute("DELETE FROM sales_summary_waiting");
        s.execute("INSERT INTO sales_summary_waiting (sale_id, organization_id, created_at)"
                  " SELECT id, organization_id, created_at FROM sales");
    });
    namespace reports = services::reports;
    log_.clear();
    db::session_scope(*engine_, [&](Session& s) {
        const reports::Bounds week = reports::range_bounds(7);
        reports::range_totals(s, org_, week);
        reports::sales_by_product(s, org_, 20, week);
        reports::payments_by_method(s, org_, week);
        reports::margin_by_product(s, org_, week);
        reports::dashboard_kpis(s, org_, location_, db::utcnow());
    }, db::Access::read);
    const std::vector<Sent> sent = log_;
    std::vector<std::string> waiting_steps;
    db::session_scope(*engine_, [&](Session& s) {
        for (const Sent& st : sent) {
            if (st.sql.find("sales_summary_waiting w") == std::string::npos) continue;
            for (const db::Row& r : s.connection().query("EXPLAIN QUERY PLAN " + st.sql, st.params)) {
                const std::string step = r.get_opt_text(std::size_t{3}).value_or("");
                EXPECT_EQ(step.rfind("SCAN TABLE sales", 0), std::string::npos) << step << "\n  in " << st.sql;
                if (step.find("sales_summary_waiting") != std::string::npos) waiting_steps.push_back(step);
            }
        }
    }, db::Access::read);
    ASSERT_FALSE(waiting_steps.empty()) << "no report read the waiting sales";
    for (const std::string& step : waiting_steps) {
        EXPECT_NE(step.find("ix_sales_summary_waiting_time (organization_id=? AND created_at>?"), std::string::npos)
            << step;
    }
}

// The back-office lists that stop at a cap read in their order along an index: the customers
// by name, the audit trail newest first (for one user, and between dates, too). A sort of the
// whole table would read every row before the first one shows.
TEST_F(QueryPlansTest, BackOfficeListsReadInTheirOrder) {
    const auto faults = faults_of([&] {
        db::session_scope(*engine_, [&](Session& s) {
            services::customers::list_customers(s, org_, "", false, 200);
            services::audit::EntryQuery q;
            q.organization_id = org_;
            services::audit::list_entries(s, q);
            q.user_id = cashier_.id;
            q.from = db::utcnow() - std::chrono::days{7};
            q.before = db::utcnow();
            services::audit::list_entries(s, q);
        }, db::Access::read);
    }, true);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The capped inventory exception lists (as the reports screen shows them) each read an index of
// what they list in that index's order and stop at the cap: the expired and soon-expiring
// products by the expiry index, empty and negative stock by the balances' index on quantity.
// None walks the catalogue by the organisation or sorts what it found. (Whether every product
// has its balance row is told by two counts, which are left out here.)
TEST_F(QueryPlansTest, TheCappedInventoryListsReadTheirIndexInItsOrder) {
    log_.clear();
    db::session_scope(*engine_, [&](Session& s) {
        services::reports::inventory_exception_reports(s, org_, location_, db::Date{std::chrono::floor<std::chrono::days>(db::utcnow())}, 200);
    }, db::Access::read);
    const std::vector<Sent> sent = log_;
    std::vector<std::string> faults;
    std::vector<std::string> indexes_read;
    db::session_scope(*engine_, [&](Session& s) {
        for (const Sent& st : sent) {
            if (!starts_with_word(st.sql, "SELECT") || st.sql.find("COUNT(*)") != std::string::npos) continue;
            if (st.sql.find("products") == std::string::npos) continue;
            EXPECT_NE(st.sql.find("LIMIT"), std::string::npos) << "uncapped: " << st.sql;
            for (const db::Row& r : s.connection().query("EXPLAIN QUERY PLAN " + st.sql, st.params)) {
                const std::string step = r.get_opt_text(std::size_t{3}).value_or("");
                if (const auto why = fault_of(st.sql, step)) faults.push_back(*why + ": " + step + "\n  in " + st.sql);
                if (step.find("TEMP B-TREE") != std::string::npos) faults.push_back("sorts: " + step + "\n  in " + st.sql);
                if (step.find("organization_id=?)") != std::string::npos && step.find("products") != std::string::npos)
                    faults.push_back("walks the catalogue: " + step + "\n  in " + st.sql);
                for (const char* ix : {"ix_products_organization_id_expiry_date_warn",
                                       "ix_stock_balances_location_id_qty_product_id"}) {
                    if (step.find(ix) != std::string::npos) indexes_read.push_back(ix);
                }
            }
        }
    }, db::Access::read);
    EXPECT_TRUE(faults.empty()) << joined(faults);
    // Expired and soon-expiring; empty and negative stock.
    EXPECT_EQ(std::count(indexes_read.begin(), indexes_read.end(), "ix_products_organization_id_expiry_date_warn"), 2)
        << joined(indexes_read);
    EXPECT_EQ(std::count(indexes_read.begin(), indexes_read.end(), "ix_stock_balances_location_id_qty_product_id"), 2)
        << joined(indexes_read);
}

// The year's margin, with the summary current, reads the year's rows of the summary by their
// key and the products by theirs: no table is read whole, the summary's own tables neither, and
// the sales only by the report range's index (today's, not yet a whole day).
TEST_F(QueryPlansTest, TheYearsMarginReadsTheSummaryByItsKeys) {
    db::session_scope(*engine_, [&](Session& s) {
        // A history over the months before today, so the year is read from the summary's year rows.
        for (int d = 1; d <= 120; d += 3) {
            const db::DateTime when = db::utcnow() - std::chrono::days{d};
            const auto sale = db::insert(s, models::sale(), {{"organization_id", org_}, {"location_id", location_},
                                                             {"number", "H" + std::to_string(d)},
                                                             {"cashier_id", cashier_.id},
                                                             {"total_minor", std::int64_t{700}},
                                                             {"total_base_minor", std::int64_t{700}},
                                                             {"created_at", when}})
                                  .id();
            db::insert(s, models::sale_line(), {{"sale_id", sale}, {"product_id", std::int64_t{1 + d}},
                                                {"description", "x"}, {"line_total_minor", std::int64_t{700}}});
        }
    });
    services::sales_summary::rebuild(*engine_);
    const auto faults = faults_of([&] {
        db::session_scope(*engine_, [&](Session& s) {
            services::reports::margin_by_product(s, org_, services::reports::range_bounds(365), 50);
        }, db::Access::read);
    });
    EXPECT_TRUE(faults.empty()) << joined(faults);
    log_.clear();
    db::session_scope(*engine_, [&](Session& s) {
        services::reports::margin_by_product(s, org_, services::reports::range_bounds(365), 50);
    }, db::Access::read);
    const std::vector<Sent> sent = log_;
    std::vector<std::string> steps;
    db::session_scope(*engine_, [&](Session& s) {
        for (const Sent& st : sent) {
            if (!starts_with_word(st.sql, "SELECT")) continue;
            for (const db::Row& r : s.connection().query("EXPLAIN QUERY PLAN " + st.sql, st.params)) {
                const std::string step = r.get_opt_text(std::size_t{3}).value_or("");
                steps.push_back(step);
                EXPECT_EQ(step.rfind("SCAN TABLE sales_", 0), std::string::npos) << step << "\n  in " << st.sql;
                if (step.find("TABLE sales AS s") != std::string::npos && step.find("rowid=?") == std::string::npos) {
                    EXPECT_NE(step.find("ix_sales_report_range (organization_id=? AND status=? AND created_at>?"),
                              std::string::npos) << step;
                }
            }
        }
    }, db::Access::read);
    const bool year_rows = std::any_of(steps.begin(), steps.end(), [](const std::string& step) {
        return step.find("SEARCH TABLE sales_year_products") != std::string::npos &&
               step.find("organization_id=? AND sale_year=?") != std::string::npos;
    });
    EXPECT_TRUE(year_rows) << joined(steps);
}

// A page of the product list read after a row starts the name index's range at that row's
// name: the list stays as quick at its end as at its start.
TEST_F(QueryPlansTest, TheProductListPageStartsAtTheRowBeforeIt) {
    log_.clear();
    db::session_scope(*engine_, [&](Session& s) {
        services::products::ProductQuery q;
        q.limit = 60;
        q.after = std::make_pair(std::string("Leite marca 2000"), std::int64_t{2000});
        services::products::list_products(s, org_, q);
    }, db::Access::read);
    const std::vector<Sent> sent = log_;
    std::vector<std::string> steps;
    db::session_scope(*engine_, [&](Session& s) {
        for (const Sent& st : sent) {
            if (st.sql.find("ORDER BY p.name") == std::string::npos) continue;
            for (const db::Row& r : s.connection().query("EXPLAIN QUERY PLAN " + st.sql, st.params))
                steps.push_back(r.get_opt_text(std::size_t{3}).value_or(""));
        }
    }, db::Access::read);
    ASSERT_FALSE(steps.empty());
    EXPECT_NE(steps.front().find("name>?"), std::string::npos) << joined(steps);
}

}  // namespace
