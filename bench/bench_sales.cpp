// Completing a till sale on the encrypted local file: complete_sale of a 10-line cart with two
// tenders, against the same rows written by bare prepared statements in one transaction (the
// sale, 10 lines, 2 payments, 10 movements, 10 balance updates, the audit entry and the
// outbox rows), so the ratio shows what the service adds over the writes themselves. Both
// commit, as the till does. Argument 1: a sync terminal (23 outbox rows per sale); 0: a
// stand-alone till (no outbox rows on either side).
#include "tavrin/config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/utils/ids.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace models = tavrin::db::models;
namespace sales = tavrin::services::sales;
using namespace tavrin;
using db::Record;
using db::Session;

constexpr int LINES = 10;

// A data directory and an encrypted database of their own for the whole run, with one shop,
// its cashier and ten products with ample stock.
struct Fixture {
    fs::path dir;
    std::shared_ptr<db::PooledEngine> engine;
    domain::SessionUser cashier;
    std::vector<std::int64_t> products;

    Fixture() {
        dir = fs::temp_directory_path() / ("tavrin-bench-sales-" + utils::new_uuid());
        fs::create_directories(dir);
        ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
        config::refresh_data_paths();
        db::SqliteOptions o;
        o.path = dir / "tavrin.db";
        o.passphrase = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        engine = db::make_sqlite_engine(o);
        db::init_db(*engine);
        db::session_scope(*engine, [&](Session& s) {
            auto add = [&](const db::TableDef& t, Record r) { return db::insert(s, t, std::move(r)).id(); };
            const auto org = add(models::organization(), {{"name", "Shop"}});
            const auto loc = add(models::location(), {{"organization_id", org}, {"name", "Main"}});
            const auto role = add(models::role(), {{"code", "cashier"}, {"name_key", "role"}});
            cashier.id = add(models::user(), {{"organization_id", org}, {"role_id", role}, {"username", "c"},
                                              {"display_name", "c"}, {"pin_hash", "0"}});
            cashier.role_code = "cashier";
            cashier.organization_id = org;
            cashier.location_id = loc;
            add(models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
            for (int i = 0; i < LINES; ++i) {
                const auto id = add(models::product(), {{"organization_id", org},
                                                        {"name", "Product " + std::to_string(i)},
                                                        {"sku", std::to_string(i)},
                                                        {"tax_rate", utils::Decimal(16)}});
                services::stock::DeltaOptions d;
                d.allow_negative = true;
                services::stock::apply_delta(s, loc, id, 1'000'000'000, services::stock::REASON_RECEIVE, d);
                products.push_back(id);
            }
        });
    }
    ~Fixture() {
        engine->dispose();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void set_terminal(bool terminal) const {
        sync::SyncConfig cfg = sync::default_sync_config();
        cfg.mode = terminal ? "terminal" : "standalone";
        cfg.api_token = terminal ? "bench-token" : "";
        cfg.server_url = "http://127.0.0.1:8765";
        sync::save_sync_config(cfg);
    }

    sales::Cart cart() const {
        sales::Cart c;
        for (int i = 0; i < LINES; ++i) {
            sales::CartLine l;
            l.product_id = products[static_cast<std::size_t>(i)];
            l.qty = 1 + i % 3;
            l.unit_price_minor = 1000 + 100 * i;
            l.tax_rate = utils::Decimal(16);
            c.lines.push_back(std::move(l));
        }
        return c;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

const std::vector<sales::Tender>& tenders() {
    static const std::vector<sales::Tender> t = {{"card", 10'000, std::nullopt, std::nullopt},
                                                 {"cash", 100'000, 100'000, 0}};
    return t;
}

void service_sale(Fixture& f, const sales::Cart& cart) {
    auto sale = db::session_scope(*f.engine, [&](Session& s) {
        return sales::complete_sale(s, f.cashier, cart, tenders());
    });
    benchmark::DoNotOptimize(sale);
}

// The same rows, written directly: what any implementation of a sale has to store.
class BareSale {
public:
    explicit BareSale(Fixture& f) : f_(f) {
        db::session_scope(*f.engine, [&](Session& s) {
            const Record series{{"organization_id", f.cashier.organization_id}, {"doc_type", "BARE"}};
            if (!db::select_one_by(s, models::document_sequence(), series)) {
                db::insert(s, models::document_sequence(), series);
            }
        });
    }

    void run(bool terminal) {
        const std::int64_t org = f_.cashier.organization_id;
        const std::int64_t loc = f_.cashier.location_id;
        const std::int64_t user = f_.cashier.id;
        db::session_scope(*f_.engine, [&](Session& s) {
            db::Connection& c = s.connection();
            const db::DateTime now = db::utcnow();
            std::vector<std::pair<const char*, std::string>> dirty;
            c.prepare(SERIES).execute({org});
            const std::string sale_pid = utils::new_uuid();
            c.prepare(SALE).execute({org, loc, "BARE-" + std::to_string(++number_), user, std::int64_t{0},
                                     std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, sale_pid, now, now});
            const std::int64_t sale_id = c.last_insert_id();
            dirty.emplace_back("sales", sale_pid);
            for (int i = 0; i < LINES; ++i) {
                const std::int64_t product = f_.products[static_cast<std::size_t>(i)];
                const std::int64_t qty = 1 + i % 3;
                const std::string line_pid = utils::new_uuid();
                c.prepare(LINE).execute({sale_id, product, "Product " + std::to_string(i), qty,
                                         std::int64_t{1000 + 100 * i}, std::int64_t{0}, std::int64_t{0}, line_pid, now,
                                         now});
                dirty.emplace_back("sale_lines", line_pid);
                c.prepare(BALANCE).execute({qty, now, loc, product});
                const std::string move_pid = utils::new_uuid();
                c.prepare(MOVEMENT).execute({loc, product, -qty, std::int64_t{0}, user, sale_pid, move_pid, now, now});
                dirty.emplace_back("stock_movements", move_pid);
            }
            for (int i = 0; i < 2; ++i) {
                const std::string pay_pid = utils::new_uuid();
                c.prepare(PAYMENT).execute({sale_id, std::string(i == 0 ? "card" : "cash"), std::int64_t{10'000},
                                            std::int64_t{100'000}, std::int64_t{0}, pay_pid, now, now});
                dirty.emplace_back("payments", pay_pid);
            }
            c.prepare(AUDIT).execute({org, user, sale_pid, "BARE", utils::new_uuid(), now, now});
            if (terminal) {
                for (const auto& [entity, pid] : dirty) c.prepare(OUTBOX).execute({std::string(entity), pid, now});
            }
        });
    }

private:
    static constexpr std::string_view SERIES =
        "UPDATE document_sequences SET next_number = next_number + 1 WHERE organization_id = ? AND doc_type = 'BARE'";
    static constexpr std::string_view SALE =
        "INSERT INTO sales (organization_id, location_id, number, status, cashier_id, customer_id, shift_id,"
        " currency_code, exchange_rate_to_base, subtotal_minor, discount_minor, tax_minor, total_minor,"
        " total_base_minor, void_reason, note, public_id, created_at, updated_at, deleted_at)"
        " VALUES (?, ?, ?, 'completed', ?, NULL, NULL, 'MZN', '1.00000000', ?, 0, ?, ?, ?, '', '', ?, ?, ?, NULL)";
    static constexpr std::string_view LINE =
        "INSERT INTO sale_lines (sale_id, product_id, description, qty, unit_price_minor, discount_minor, tax_rate,"
        " tax_minor, line_total_minor, price_list_id, promotion_id, refunded_qty, public_id, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, 0, '16.0000', ?, ?, NULL, NULL, 0, ?, ?, ?)";
    static constexpr std::string_view PAYMENT =
        "INSERT INTO payments (sale_id, commercial_document_id, invoice_id, method_code, amount_minor, currency_code,"
        " tendered_minor, change_minor, public_id, created_at, updated_at)"
        " VALUES (?, NULL, NULL, ?, ?, 'MZN', ?, ?, ?, ?, ?)";
    static constexpr std::string_view BALANCE =
        "UPDATE stock_balances SET qty = qty - ?, updated_at = ? WHERE location_id = ? AND product_id = ?";
    static constexpr std::string_view MOVEMENT =
        "INSERT INTO stock_movements (location_id, product_id, reason_code, qty_delta, qty_after, user_id,"
        " reference_type, reference_id, note, cost_minor, currency_code, public_id, created_at, updated_at)"
        " VALUES (?, ?, 'sale', ?, ?, ?, 'sale', ?, '', NULL, NULL, ?, ?, ?)";
    static constexpr std::string_view AUDIT =
        "INSERT INTO audit_logs (organization_id, user_id, action, entity_type, entity_id, detail, public_id,"
        " created_at, updated_at) VALUES (?, ?, 'sale.complete', 'sale', ?, ?, ?, ?, ?)";
    static constexpr std::string_view OUTBOX =
        "INSERT INTO sync_outbox (entity, public_id, op, created_at, synced_at) VALUES (?, ?, 'upsert', ?, NULL)";

    Fixture& f_;
    std::int64_t number_ = 0;
};

BareSale& bare() {
    static BareSale b(fixture());
    return b;
}

void BM_CompleteSale(benchmark::State& state) {
    Fixture& f = fixture();
    f.set_terminal(state.range(0) != 0);
    const sales::Cart cart = f.cart();
    for (auto _ : state) service_sale(f, cart);
}
BENCHMARK(BM_CompleteSale)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_BareSaleInserts(benchmark::State& state) {
    BareSale& b = bare();
    const bool terminal = state.range(0) != 0;
    for (auto _ : state) b.run(terminal);
}
BENCHMARK(BM_BareSaleInserts)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Both in turn within each iteration, so the file's growth and the disk's moods reach both alike;
// the counters give each one's mean time and their ratio (the goal is at most 1.3).
void BM_ServiceOverBare(benchmark::State& state) {
    Fixture& f = fixture();
    BareSale& b = bare();
    const bool terminal = state.range(0) != 0;
    f.set_terminal(terminal);
    const sales::Cart cart = f.cart();
    using clock = std::chrono::steady_clock;
    clock::duration service{}, direct{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        service_sale(f, cart);
        const auto t1 = clock::now();
        b.run(terminal);
        const auto t2 = clock::now();
        service += t1 - t0;
        direct += t2 - t1;
    }
    const double s_us = std::chrono::duration<double, std::micro>(service).count();
    const double d_us = std::chrono::duration<double, std::micro>(direct).count();
    state.counters["service_us"] = benchmark::Counter(s_us, benchmark::Counter::kAvgIterations);
    state.counters["bare_us"] = benchmark::Counter(d_us, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = d_us > 0 ? s_us / d_us : 0;
}
BENCHMARK(BM_ServiceOverBare)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(5);

}  // namespace
