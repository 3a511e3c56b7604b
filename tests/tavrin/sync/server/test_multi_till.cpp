// Tills of one shop against a real host: the server backend on the test MariaDB serving the API
// on a loopback port, and terminals on encrypted files of their own, each with its own data
// directory (its own sync settings), all in this process.
#include "support/test_env.hpp"
#include "support_db/conflicting_engine.hpp"
#include "support_db/pin_clock.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/sqlite_copy.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/seed.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/sync/apply.hpp"
#include "tavrin/sync/background.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/numbers.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/sync/pairing.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/server/records.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace tavrin;
using tavrin::testing::DbBackend;
using tavrin::testing::query_int;
using tavrin::testing::TestDatabase;
namespace models = tavrin::db::models;
namespace host = tavrin::sync::server;
namespace sales = tavrin::services::sales;
using db::Session;
using utils::Decimal;

// One till: its database, its data directory and its settings.
struct Till {
    std::string name;
    tavrin::testing::TempDir dir;
    std::shared_ptr<db::Engine> engine = tavrin::testing::fresh_database(DbBackend::sqlite_encrypted);
    std::unique_ptr<tavrin::testing::ScopedEnv> env;

    // Makes this till the installation the process acts as.
    void activate() {
        env.reset();
        env = std::make_unique<tavrin::testing::ScopedEnv>("TAVRIN_DATA_DIR", dir.path().string());
        config::refresh_data_paths();
    }
    template <class F>
    auto in(F&& fn) {
        activate();
        return db::session_scope(*engine, std::forward<F>(fn));
    }
    // Pairs with the host as this till's own administrator (a stored user here, of no shop yet),
    // who sends the name of the host's supervisor.
    void pair(const std::string& url) {
        in([&](Session& s) {
            const db::QueueNothing local(s);
            domain::SessionUser u;
            u.id = tavrin::testing::add_row(s, models::user(), {{"organization_id", std::int64_t{0}},
                                                                {"role_id", tavrin::testing::role_id(s, "admin")},
                                                                {"username", "installer-" + name},
                                                                {"display_name", name}, {"pin_hash", "0"}});
            u.username = u.display_name = "gerente";
            u.role_code = "admin";
            sync::pair_terminal(u, url, name, "1234", {}, std::chrono::seconds(10));
        });
    }
    sync::SyncResult cycle() {
        activate();
        sync::CycleOptions o;
        o.engine = engine;
        return sync::run_sync_once(o);
    }
    domain::SessionUser user(const std::string& username) {
        return in([&](Session& s) {
            auto u = db::select_one_by(s, models::user(), db::Record{{"username", username}});
            auto role = db::get(s, models::role(), u->get_int("role_id"));
            domain::SessionUser out;
            out.id = u->id();
            out.username = username;
            out.role_code = role->get_text("code");
            out.organization_id = u->get_int("organization_id");
            auto loc = s.query_one("SELECT id FROM locations WHERE organization_id = ? ORDER BY id", {out.organization_id});
            out.location_id = loc->get_int(0);
            return out;
        });
    }
};

class MultiTillTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
        db_ = std::make_unique<TestDatabase>(DbBackend::mysql);
        db::session_scope(*db_->engine(), [this](Session& s) {
            const std::string pin = services::auth::hash_pin("1234");
            auto org = db::insert(s, models::organization(), {{"name", "Shop"}});
            org_ = org.id();
            org_public_ = org.get_text("public_id");
            loc_ = db::insert(s, models::location(), {{"organization_id", org_}, {"name", "Main"}, {"is_default", true}}).id();
            auto other = db::insert(s, models::organization(), {{"name", "Elsewhere"}});
            other_loc_ = db::insert(s, models::location(), {{"organization_id", other.id()}, {"name", "X"}}).id();
            db::insert(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
            auto role = [&](const std::string& code) {
                return db::insert(s, models::role(), {{"code", code}, {"name_key", "common.role_" + code}}).id();
            };
            const auto manager = role("manager");
            const auto cashier = role("cashier");
            for (auto [name, r] : {std::pair{"gerente", manager}, std::pair{"caixa", cashier}}) {
                db::insert(s, models::user(), {{"organization_id", org_}, {"role_id", r}, {"username", std::string(name)},
                                               {"display_name", std::string(name)}, {"pin_hash", pin}, {"is_active", true}});
            }
            // The manager who pairs the tills was given the right to change settings.
            tavrin::testing::set_rights(s, db::select_one_by(s, models::user(), db::Record{{"username", "gerente"}})->id(),
                                        tavrin::testing::manager_with_settings());
            for (const char* name : {"Agua", "Pao"}) {
                auto p = db::insert(s, models::product(), {{"organization_id", org_}, {"name", std::string(name)},
                                                           {"sku", std::string(name)}, {"track_stock", true},
                                                           {"sell_price_minor", std::int64_t{5000}}});
                products_.push_back(p.id());
                services::stock::DeltaOptions o;
                services::stock::apply_delta(s, loc_, p.id(), 100, services::stock::REASON_RECEIVE, o);
            }
        });
        previous_provider_ = services::documents::set_reserved_number_provider(&sync::reserve_next_number);
        sync::clear_number_blocks();
    }
    void TearDown() override {
        host::stop_sync_server();
        services::documents::set_reserved_number_provider(previous_provider_);
        sync::clear_number_blocks();
        tills_.clear();
        config::refresh_data_paths();
        db_.reset();
    }

    void start(bool plain = true) {
        host::ServerOptions o;
        o.port = port_;
        o.bind_address = "127.0.0.1";
        o.engine = db_->engine();
        o.plain_http = plain;
        o.tls_dir = tls_.path();
        ASSERT_TRUE(host::start_sync_server(o));
        port_ = host::server_port();
        url_ = std::string(plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
    }
    Till& add_till(const std::string& name, const std::function<void(Till&)>& before_pairing = {}) {
        tills_.push_back(std::make_unique<Till>());
        Till& t = *tills_.back();
        t.name = name;
        t.activate();
        if (before_pairing) before_pairing(t);
        t.pair(url_);
        return t;
    }
    template <class F>
    auto on_host(F&& fn) {
        return db::session_scope(*db_->engine(), std::forward<F>(fn));
    }
    domain::SessionUser host_user(const std::string& username) {
        return on_host([&](Session& s) {
            auto u = db::select_one_by(s, models::user(), db::Record{{"username", username}});
            domain::SessionUser out;
            out.id = u->id();
            out.username = username;
            out.role_code = db::get(s, models::role(), u->get_int("role_id"))->get_text("code");
            out.organization_id = org_;
            out.location_id = loc_;
            return out;
        });
    }

    // Every balance equals the sum of its movements.
    static void expect_balanced(db::Engine& engine, const std::string& who) {
        db::session_scope(engine, [&](Session& s) {
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_balances b WHERE b.qty <> (SELECT COALESCE(SUM(m.qty_delta), 0) "
                                   "FROM stock_movements m WHERE m.location_id = b.location_id AND m.product_id = b.product_id)"),
                      0)
                << who;
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM (SELECT DISTINCT location_id, product_id FROM stock_movements) m "
                                   "WHERE NOT EXISTS (SELECT 1 FROM stock_balances b WHERE b.location_id = m.location_id "
                                   "AND b.product_id = m.product_id)"),
                      0)
                << who;
        });
    }

    sales::SaleWithChildren sell(Till& t, const domain::SessionUser& u, std::int64_t product, std::int64_t qty) {
        return t.in([&](Session& s) {
            sales::Cart cart;
            sales::CartLine l;
            l.product_id = product;
            l.description = "item";
            l.qty = qty;
            l.unit_price_minor = 5000;
            cart.lines.push_back(l);
            std::vector<sales::Tender> tenders{sales::Tender{"cash", 5000 * qty, std::nullopt, std::nullopt}};
            return sales::complete_sale(s, u, cart, tenders);
        });
    }
    std::int64_t local_product(Till& t, std::int64_t host_product) {
        const std::string key = on_host([&](Session& s) { return db::get(s, models::product(), host_product)->get_text("public_id"); });
        return t.in([&](Session& s) { return *sync::resolve_local_id(s, "products", key); });
    }

    tavrin::testing::TempDir tls_;
    std::unique_ptr<TestDatabase> db_;
    std::vector<std::unique_ptr<Till>> tills_;
    std::int64_t org_ = 0, loc_ = 0, other_loc_ = 0;
    std::string org_public_;
    std::vector<std::int64_t> products_;
    int port_ = 0;
    std::string url_;
    services::documents::ReservedNumberProvider previous_provider_;
};

TEST_F(MultiTillTest, TwoTillsSellOfflineForADayAndEverythingMeetsInEitherOrder) {
    start();
    Till& one = add_till("Till 1");
    Till& two = add_till("Till 2");
    for (Till* t : {&one, &two}) {
        const auto r = t->cycle();
        ASSERT_EQ(r.errors, 0) << r.message;
        EXPECT_GT(r.pulled, 0);
        // The till took the host's organisation, users and catalogue, and rebuilt its stock.
        t->in([&](Session& s) {
            EXPECT_EQ(s.query_one("SELECT public_id FROM organizations")->get_text(0), org_public_);
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM products"), 2);
            EXPECT_EQ(query_int(s, "SELECT SUM(qty) FROM stock_balances"), 200);
        });
    }

    // A day offline: each till opens its shift and sells on its own.
    host::stop_sync_server();
    for (Till* t : {&one, &two}) {
        const auto cashier = t->user("caixa");
        t->in([&](Session& s) { services::shifts::open_shift(s, cashier, 1000); });
        const auto open = t->in([&](Session& s) { return services::shifts::get_open_shift(s, cashier); });
        ASSERT_TRUE(open.has_value());
        for (int i = 0; i < 3; ++i) sell(*t, cashier, local_product(*t, products_[i % 2]), i + 1);
        const auto r = t->cycle();
        EXPECT_EQ(r.errors, 1);  // the host is away; nothing is lost
        EXPECT_GT(t->in([](Session& s) { return sync::pending_count(s); }), 0);
    }

    // Back online: the second till first, then the first, then the second again.
    start();
    for (Till* t : {&two, &one, &two}) {
        const auto r = t->cycle();
        ASSERT_EQ(r.errors, 0) << t->name << ": " << r.message;
        EXPECT_EQ(r.quarantined, 0) << t->name;
    }
    one.cycle();

    on_host([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 6);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 6);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM payments"), 6);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM shifts"), 2);
        EXPECT_EQ(query_int(s, "SELECT COUNT(DISTINCT number) FROM sales"), 6);
        // 2 receipts on the host, 6 sale movements from the tills.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements"), 8);
        EXPECT_EQ(query_int(s, "SELECT SUM(qty) FROM stock_balances"), 200 - 2 * (1 + 2 + 3));
        // Both tills' audit trails reach the host, each entry in the shop and naming the host's
        // own cashier.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM audit_logs a JOIN sales x ON x.public_id = a.entity_id "
                               "JOIN users u ON u.id = a.user_id WHERE u.username = 'caixa' AND a.organization_id = ?",
                            {org_}),
                  6);
    });
    expect_balanced(*db_->engine(), "host");
    for (Till* t : {&one, &two}) {
        t->in([&](Session& s) {
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 6) << t->name;
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 6) << t->name;
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM payments"), 6) << t->name;
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM shifts"), 2) << t->name;
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements"), 8) << t->name;
            EXPECT_EQ(query_int(s, "SELECT COUNT(DISTINCT number) FROM sales"), 6) << t->name;
            EXPECT_EQ(sync::pending_count(s), 0) << t->name;
            // A till keeps its own trail only: nobody pulls audit entries.
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM audit_logs a JOIN sales x ON x.public_id = a.entity_id"), 3)
                << t->name;
        });
        expect_balanced(*t->engine, t->name);
    }
    // The host numbered nothing twice and both tills agree with it.
    auto numbers = [](db::Engine& e) {
        return db::session_scope(e, [](Session& s) {
            std::set<std::string> out;
            for (const auto& r : s.query("SELECT public_id, number FROM sales")) out.insert(r.get_text(0) + "=" + r.get_text(1));
            return out;
        });
    };
    EXPECT_EQ(numbers(*one.engine), numbers(*db_->engine()));
    EXPECT_EQ(numbers(*two.engine), numbers(*db_->engine()));
}

// Armed, every unit of work on the server backend fails before it commits (a host killed in the
// middle of a push).
std::atomic<bool> g_host_fails{false};
const bool g_host_fail_step = (db::register_commit_step("test_host_fails_before_commit",
                                                        [](Session& s, const db::ChangeSet&) {
                                                            if (g_host_fails && s.backend() == db::Backend::mysql) {
                                                                throw std::runtime_error("host went down");
                                                            }
                                                        }),
                               true);

// A cycle whose units of work are each refused once at their COMMIT (a busy server's deadlock)
// and run again counts what it pulled, pushed and set aside as a cycle that ran each unit once,
// and leaves the same rows: a rerun starts from what the cycle knew before the unit's first run.
TEST_F(MultiTillTest, ACycleWhoseUnitsRunAgainAfterAConflictCountsAndStoresOnce) {
    start();
    Till& plain = add_till("Till 1");
    Till& refused = add_till("Till 2");
    auto conflicting = std::make_shared<tavrin::testing::ConflictingEngine>(refused.engine);
    const auto cycle_of = [&](Till& t) {
        if (&t == &plain) return t.cycle();
        t.activate();
        sync::CycleOptions o;
        o.engine = conflicting;
        return sync::run_sync_once(o);
    };
    const auto first_plain = cycle_of(plain);
    const auto first_refused = cycle_of(refused);
    ASSERT_EQ(first_plain.errors, 0) << first_plain.message;
    ASSERT_EQ(first_refused.errors, 0) << first_refused.message;
    EXPECT_GT(conflicting->refused(), 0);
    EXPECT_GT(first_plain.pulled, 0);
    EXPECT_EQ(first_refused.pulled, first_plain.pulled);
    EXPECT_EQ(first_refused.pushed, first_plain.pushed);
    EXPECT_EQ(first_refused.quarantined, 0);
    for (Till* t : {&plain, &refused}) {
        const auto cashier = t->user("caixa");
        t->in([&](Session& s) { services::shifts::open_shift(s, cashier, 1000); });
        for (int i = 0; i < 2; ++i) sell(*t, cashier, local_product(*t, products_[i % 2]), i + 1);
    }
    const int refused_before = conflicting->refused();
    const auto second_plain = cycle_of(plain);
    const auto second_refused = cycle_of(refused);
    ASSERT_EQ(second_plain.errors, 0) << second_plain.message;
    ASSERT_EQ(second_refused.errors, 0) << second_refused.message;
    EXPECT_GT(conflicting->refused(), refused_before);
    EXPECT_GT(second_plain.pushed, 0);
    EXPECT_EQ(second_refused.pushed, second_plain.pushed);
    EXPECT_EQ(second_refused.quarantined, 0);
    EXPECT_EQ(refused.in([](Session& s) { return sync::pending_count(s); }), 0);
    on_host([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 4);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 4);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM payments"), 4);
    });
    // What the first till sold reaches the second once, under its own rows.
    const auto third_refused = cycle_of(refused);
    ASSERT_EQ(third_refused.errors, 0) << third_refused.message;
    refused.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 4);
        EXPECT_EQ(query_int(s, "SELECT COUNT(DISTINCT public_id) FROM sale_lines"), 4);
    });
    expect_balanced(*refused.engine, refused.name);
}

TEST_F(MultiTillTest, AnAcknowledgementLostEitherWayLeavesEverySaleOnTheHostOnce) {
    ASSERT_TRUE(g_host_fail_step);
    start();
    Till& one = add_till("Till 1");
    ASSERT_EQ(one.cycle().errors, 0);
    const auto cashier = one.user("caixa");
    auto host_counts = [&] {
        return on_host([](Session& s) {
            return std::vector<std::int64_t>{query_int(s, "SELECT COUNT(*) FROM sales"),
                                             query_int(s, "SELECT COUNT(*) FROM sale_lines"),
                                             query_int(s, "SELECT COUNT(*) FROM payments"),
                                             query_int(s, "SELECT SUM(qty) FROM stock_balances")};
        });
    };
    auto pending = [&] { return one.in([](Session& s) { return sync::pending_count(s); }); };

    // The host stores a push and the till dies before it writes the acknowledgement: its next
    // cycle sends the same records again.
    sell(one, cashier, local_product(one, products_[0]), 1);
    sell(one, cashier, local_product(one, products_[1]), 2);
    const auto waiting = pending();
    const nlohmann::json records = one.in([](Session& s) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : s.query("SELECT entity, public_id FROM sync_outbox WHERE synced_at IS NULL ORDER BY id")) {
            if (auto rec = sync::serialize_for_sync(s, r.get_text(0), r.get_text(1))) out.push_back(nlohmann::json(*rec));
        }
        return out;
    });
    const sync::SyncConfig cfg = [&] {
        one.activate();
        return sync::load_sync_config();
    }();
    sync::SyncClient(cfg, std::chrono::seconds(10)).push(records);
    EXPECT_EQ(pending(), waiting);
    auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(r.quarantined, 0);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(host_counts(), (std::vector<std::int64_t>{2, 2, 2, 200 - 3}));

    // The host goes down in the middle of the push: the till marks nothing, and sends it all
    // again once the host is back.
    sell(one, cashier, local_product(one, products_[0]), 4);
    const auto before = pending();
    g_host_fails = true;
    r = one.cycle();
    g_host_fails = false;
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(pending(), before);
    EXPECT_EQ(host_counts(), (std::vector<std::int64_t>{2, 2, 2, 200 - 3}));
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(host_counts(), (std::vector<std::int64_t>{3, 3, 3, 200 - 7}));
    expect_balanced(*db_->engine(), "host");
}

TEST_F(MultiTillTest, TheHostsOwnChangesReachTerminalsOnTheNextPullAndARolledBackOneLogsNothing) {
    start();
    Till& one = add_till("Till 1");
    ASSERT_EQ(one.cycle().errors, 0);
    const auto manager = host_user("gerente");
    namespace products = services::products;
    const auto counter = [](Session& s) { return query_int(s, "SELECT value FROM sync_change_seq WHERE id = 1"); };
    const std::int64_t before = on_host(counter);

    // Logged inside the unit of work, so undone with it.
    EXPECT_THROW(on_host([&](Session& s) {
                     products::edit_product(s, manager, products_[0], [](products::Product& p) { p.name = "Never"; });
                     s.flush_changes();
                     EXPECT_GT(counter(s), before);
                     throw std::runtime_error("cancelled");
                 }),
                 std::runtime_error);
    EXPECT_EQ(on_host(counter), before);

    // A unit of work that writes no synchronised row leaves the counter alone.
    on_host([&](Session& s) { db::insert(s, models::sync_device(), {{"device_id", "spare"}, {"name", "Spare"},
                                                                    {"token_hash", "x"}, {"organization_id", org_}}); });
    EXPECT_EQ(on_host(counter), before);

    // The host's own screens change a product and take a new one: the next pull brings both.
    on_host([&](Session& s) { products::edit_product(s, manager, products_[0], [](products::Product& p) { p.name = "Agua 1L"; }); });
    on_host([&](Session& s) {
        products::Product p;
        p.name = "Sumo";
        p.sku = "SUMO";
        products::save_product(s, manager, p);
    });
    EXPECT_GT(on_host(counter), before);
    const auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM products WHERE name = 'Agua 1L'"), 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM products WHERE name = 'Sumo'"), 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM products"), 3);
    });
}

// A user's rights travel from the host like the user: a right the host takes away is refused
// on a paired till at its next cycle, one it gives back passes there again; a till never sends
// rights of its own.
// A till sells for a cashier whose right to sell the host has cut before the sale reaches it: the
// host refuses the sale, the till keeps it aside with the host's reason and sends it again; once
// the right is given back the host takes the sale with its lines and payment.
TEST_F(MultiTillTest, ASaleOfASellerTheHostCutOffIsRefusedAndKeptByTheTillUntilTaken) {
    start();
    Till& one = add_till("Till 1");
    ASSERT_EQ(one.cycle().errors, 0);
    const auto admin = on_host([&](Session& s) { return tavrin::testing::stored_user_of_org(s, org_, "admin", "dono"); });
    const std::int64_t caixa_on_host = host_user("caixa").id;
    const auto cashier = one.user("caixa");
    one.in([&](Session& s) { services::shifts::open_shift(s, cashier, 1000); });
    const auto sale = sell(one, cashier, local_product(one, products_[0]), 2);
    const std::string key = sale.sale.get_text("public_id");
    const auto on_host_count = [&](const std::string& sql) {
        return on_host([&](Session& s) { return query_int(s, sql, {key}); });
    };

    on_host([&](Session& s) { services::auth::set_user_permissions(s, admin, caixa_on_host, {"view_reports"}); });
    auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_GT(r.quarantined, 0);
    EXPECT_EQ(on_host_count("SELECT COUNT(*) FROM sales WHERE public_id = ?"), 0);
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_quarantine WHERE direction = 'out' AND entity = 'sales'"
                               " AND public_id = ? AND error = 'refused:seller_not_allowed'",
                            {key}),
                  1);
    });

    on_host([&](Session& s) { services::auth::set_user_permissions(s, admin, caixa_on_host, {"sell"}); });
    for (int i = 0; i < 4 && on_host_count("SELECT COUNT(*) FROM payments p JOIN sales x ON x.id = p.sale_id"
                                           " WHERE x.public_id = ?") == 0;
         ++i) {
        r = one.cycle();
        ASSERT_EQ(r.errors, 0) << r.message;
    }
    EXPECT_EQ(on_host_count("SELECT COUNT(*) FROM sales WHERE public_id = ?"), 1);
    EXPECT_EQ(on_host_count("SELECT COUNT(*) FROM sale_lines l JOIN sales x ON x.id = l.sale_id WHERE x.public_id = ?"), 1);
    EXPECT_EQ(on_host_count("SELECT COUNT(*) FROM payments p JOIN sales x ON x.id = p.sale_id WHERE x.public_id = ?"), 1);
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_quarantine WHERE direction = 'out' AND public_id = ?", {key}), 0);
    });
}

TEST_F(MultiTillTest, RightsSetOnTheHostHoldOnAPairedTillAfterOneCycle) {
    start();
    Till& one = add_till("Till 1");
    ASSERT_EQ(one.cycle().errors, 0);
    const domain::SessionUser boss = on_host([&](Session& s) {
        domain::SessionUser u;
        u.id = tavrin::testing::add_row(s, models::user(), {{"organization_id", org_}, {"role_id", tavrin::testing::role_id(s, "admin")},
                                                            {"username", "dono"}, {"display_name", "Dono"}, {"pin_hash", "0"}});
        u.username = "dono";
        u.role_code = "admin";
        u.organization_id = org_;
        return u;
    });
    const std::int64_t gerente_on_host = host_user("gerente").id;
    // The manager as the till signed it in: its copy still holds the role's rights.
    const domain::SessionUser gerente = one.user("gerente");
    auto voids = [&] {
        try {
            one.in([&](Session& s) { sales::void_sale(s, gerente, 424242, "test", std::nullopt); });
        } catch (const domain::PermissionError& e) {
            return std::string("refused:") + e.code();
        } catch (const sales::SaleError&) {
            return std::string("allowed");  // past the right: the sale is missing
        }
        return std::string("allowed");
    };
    ASSERT_EQ(voids(), "allowed");

    on_host([&](Session& s) { services::auth::set_user_permissions(s, boss, gerente_on_host, {"sell"}); });
    EXPECT_EQ(voids(), "allowed");  // not pulled yet
    auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(voids(), "refused:void_refund");
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM user_permissions WHERE user_id = ? AND is_granted = ?", {gerente.id, true}), 1);
    });

    // Given back on the host: the same rows change, and the change travels too.
    on_host([&](Session& s) { services::auth::set_user_permissions(s, boss, gerente_on_host, {"sell", "void_refund"}); });
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(voids(), "allowed");
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM user_permissions WHERE user_id = ?", {gerente.id}),
                  static_cast<std::int64_t>(domain::ALL_PERMISSIONS.size()));
    });

    // A till's rows of rights are the host's to write: one pushed is refused.
    const std::string row_key = on_host([&](Session& s) {
        return s.query_one("SELECT public_id FROM user_permissions WHERE user_id = ? AND permission = 'manage_users'",
                           {gerente_on_host})->get_text(0);
    });
    const std::string user_key = on_host([&](Session& s) { return db::get(s, models::user(), gerente_on_host)->get_text("public_id"); });
    const nlohmann::ordered_json pushed = nlohmann::ordered_json::array(
        {{{"entity", "user_permissions"},
          {"public_id", row_key},
          {"updated_at", "2099-01-01T00:00:00"},
          {"fields", {{"permission", "manage_users"}, {"is_granted", true}}},
          {"refs", {{"user_public_id", user_key}}}}});
    const auto result = on_host([&](Session& s) { return host::push_records(s, org_, pushed); });
    ASSERT_EQ(result.refused.size(), 1u);
    EXPECT_EQ(result.refused[0].reason, "not_allowed");
    EXPECT_EQ(on_host([&](Session& s) {
                  return query_int(s, "SELECT COUNT(*) FROM user_permissions WHERE user_id = ? AND is_granted = ?",
                                   {gerente_on_host, true});
              }),
              2);
}

// A guesser who moves to another till finds the wait there once the tills have synced, and the
// right PIN on one till ends it on the others.
TEST_F(MultiTillTest, PinFailuresOnOneTillMakeTheNameWaitOnTheOthersAndASuccessEndsItEverywhere) {
    namespace throttle = services::pin_throttle;
    const tavrin::testing::PinClock clock;  // no slow cycle may outwait a delay
    start();
    Till& one = add_till("Till 1");
    Till& two = add_till("Till 2");
    auto wait_on = [](Till& t, const char* name) {
        return t.in([&](Session& s) { return throttle::wait_for(s, name); });
    };
    // Tills that hold their shop (and its key of the wait), as any till signing someone in does.
    for (Till* t : {&one, &two}) ASSERT_EQ(t->cycle().errors, 0);
    for (int i = 0; i < 7; ++i) one.in([](Session& s) { throttle::record_failure(s, "Caixa"); });
    ASSERT_EQ(wait_on(one, "caixa"), std::chrono::seconds(4));
    EXPECT_EQ(wait_on(two, "caixa"), std::chrono::milliseconds(0));  // not synced yet

    for (Till* t : {&one, &two}) ASSERT_EQ(t->cycle().errors, 0);
    EXPECT_EQ(wait_on(two, "caixa"), std::chrono::seconds(4));
    EXPECT_EQ(on_host([](Session& s) { return query_int(s, "SELECT MAX(failures) FROM pin_failures"); }), 7);
    // The count goes on on the other till from where the first one left it.
    two.in([](Session& s) { throttle::record_failure(s, "caixa"); });
    EXPECT_EQ(wait_on(two, "caixa"), std::chrono::seconds(8));

    two.in([](Session& s) { throttle::record_success(s, "caixa"); });
    for (Till* t : {&two, &one}) ASSERT_EQ(t->cycle().errors, 0);
    EXPECT_EQ(wait_on(one, "caixa"), std::chrono::milliseconds(0));
    EXPECT_EQ(on_host([](Session& s) { return query_int(s, "SELECT MAX(failures) FROM pin_failures"); }), 0);
}

// Counts made on two tills before either syncs add up, and neither lowers the other's. A
// device of another organisation can neither change this shop's wait, even knowing a digest
// of it, nor read any of its rows.
TEST_F(MultiTillTest, PinFailuresAddUpAcrossTillsAndStayWithTheirShop) {
    namespace throttle = services::pin_throttle;
    const tavrin::testing::PinClock clock;
    start();
    Till& one = add_till("Till 1");
    Till& two = add_till("Till 2");
    for (Till* t : {&one, &two}) ASSERT_EQ(t->cycle().errors, 0);
    auto wait_on = [](Till& t, const char* name) {
        return t.in([&](Session& s) { return throttle::wait_for(s, name); });
    };
    for (int i = 0; i < 6; ++i) one.in([](Session& s) { throttle::record_failure(s, "gerente"); });
    for (int i = 0; i < 2; ++i) two.in([](Session& s) { throttle::record_failure(s, "gerente"); });
    for (Till* t : {&one, &two, &one}) ASSERT_EQ(t->cycle().errors, 0);
    EXPECT_EQ(wait_on(one, "gerente"), throttle::delay_after(8));
    EXPECT_EQ(wait_on(two, "gerente"), throttle::delay_after(8));
    const auto shop_failures = [&] {
        return on_host([&](Session& s) {
            return query_int(s, "SELECT COALESCE(SUM(failures), 0) FROM pin_failures WHERE organization_id = " +
                                    std::to_string(org_));
        });
    };
    EXPECT_EQ(shop_failures(), 8);

    // A manager of the other organisation pairs a device of its own.
    const std::string other_public = on_host([&](Session& s) {
        auto other = s.query_one("SELECT id, public_id FROM organizations WHERE name = 'Elsewhere'");
        // An administrator: pairing takes the right to change settings.
        auto found = s.query_one("SELECT id FROM roles WHERE code = 'admin'");
        const std::int64_t role = found ? found->get_int(0)
                                        : db::insert(s, models::role(), {{"code", std::string("admin")},
                                                                         {"name_key", std::string("common.role_admin")}}).id();
        db::insert(s, models::user(), {{"organization_id", other->get_int(0)}, {"role_id", role},
                                       {"username", std::string("boss_x")}, {"display_name", std::string("boss_x")},
                                       {"pin_hash", services::auth::hash_pin("1234")}, {"is_active", true}});
        return other->get_text(1);
    });
    sync::SyncConfig c;
    c.mode = "terminal";
    c.server_url = url_;
    c.device_id = "dev-elsewhere";
    c.api_token = sync::SyncClient(c, std::chrono::seconds(10))
                      .register_device(c.device_id, "X", "boss_x", "1234")["api_token"]
                      .get<std::string>();
    sync::SyncClient stranger(c, std::chrono::seconds(10));
    const std::string digest = on_host([](Session& s) {
        return s.query_one("SELECT name_digest FROM pin_failures WHERE failures > 0")->get_text(0);
    });
    auto flood = [&](const std::string& org_public) {
        const std::string at = sync::iso_utc(db::utcnow());
        return nlohmann::json{{"entity", "pin_failures"},
                              {"public_id", throttle::row_key(digest, c.device_id)},
                              {"updated_at", at},
                              {"fields", {{"name_digest", digest}, {"failures", 1000}, {"reset_round", 0}, {"last_failure_at", at}}},
                              {"refs", {{"organization_public_id", org_public}}}};
    };
    stranger.push(nlohmann::json::array({flood(org_public_)}));
    stranger.push(nlohmann::json::array({flood(other_public)}));
    for (Till* t : {&one, &two}) ASSERT_EQ(t->cycle().errors, 0);
    EXPECT_EQ(wait_on(one, "gerente"), throttle::delay_after(8));
    EXPECT_EQ(shop_failures(), 8);
    const auto pulled = stranger.pull_changes("pin_failures", 0, 500);
    for (const auto& rec : pulled.value("records", nlohmann::json::array())) {
        EXPECT_NE(rec["refs"].value("organization_public_id", ""), org_public_) << rec.dump();
    }
}

// A till whose database lost what it had pushed (put back from a copy taken before, or a new
// empty one on the same settings) gets it back by a full pull: asked for, or chosen by the cycle
// because the database is behind the settings. An incremental pull leaves the till's own out.
TEST_F(MultiTillTest, AFullPullBringsBackWhatATillPushedBeforeItsDatabaseWasRestoredOrReplaced) {
    start();
    auto disk = std::make_shared<TestDatabase>(DbBackend::sqlite_encrypted);
    Till& one = add_till("Till 1", [&](Till& t) { t.engine = std::shared_ptr<db::Engine>(disk, disk->engine().get()); });
    ASSERT_EQ(one.cycle().errors, 0);
    db::SqliteOptions source;
    source.path = disk->sqlite_path();
    source.passphrase = disk->passphrase();
    tavrin::testing::TempDir saved;
    for (const char* name : {"a.db", "b.db"}) db::copy_sqlite_database(source, saved.path() / name);
    const auto cashier = one.user("caixa");
    one.in([&](Session& s) { services::shifts::open_shift(s, cashier, 1000); });
    sell(one, cashier, local_product(one, products_[0]), 1);
    sell(one, cashier, local_product(one, products_[1]), 2);
    auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    ASSERT_GT(r.pushed, 0);
    const auto counts = [&] {
        return one.in([&](Session& s) {
            return std::vector<std::int64_t>{query_int(s, "SELECT COUNT(*) FROM sales"),
                                             query_int(s, "SELECT COUNT(*) FROM sale_lines"),
                                             query_int(s, "SELECT COUNT(*) FROM payments"),
                                             query_int(s, "SELECT COUNT(*) FROM shifts"),
                                             query_int(s, "SELECT COUNT(*) FROM stock_movements m JOIN sales x ON "
                                                          "x.public_id = m.reference_id")};
        });
    };
    const std::vector<std::int64_t> pushed = counts();
    ASSERT_EQ(pushed[0], 2);
    const auto reopen = [&](const char* name) {
        db::SqliteOptions o = source;
        o.path = saved.path() / name;
        one.engine = db::make_sqlite_engine(o);
    };
    const auto cycle_with = [&](bool full, bool settings_tell) {
        one.activate();
        sync::CycleOptions o;
        o.engine = one.engine;
        o.full_pull = full;
        o.config = sync::load_sync_config();
        if (!settings_tell) o.config->last_sync_at.clear();
        return sync::run_sync_once(o);
    };

    // Put back from the copy, with settings that tell of no later cycle: an incremental pull
    // leaves the till's own pushes out, a full pull asked for brings them back.
    reopen("a.db");
    r = cycle_with(false, false);
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(counts()[0], 0);
    r = cycle_with(true, false);
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(counts(), pushed);
    expect_balanced(*one.engine, "restored, full pull asked");

    // Put back from the copy under the settings of the cycles since: the cycle sees its database
    // is behind and pulls everything by itself; the next cycle is incremental again.
    reopen("b.db");
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(counts(), pushed);
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(r.pulled, 0);

    // A new empty database on the same settings (a new disk).
    one.engine = tavrin::testing::fresh_database(DbBackend::sqlite_encrypted);
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(counts(), pushed);
    expect_balanced(*one.engine, "replaced");
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(r.pulled, 0);

    // The wire: only a full pull serves the till its own entries.
    one.activate();
    sync::SyncClient client(sync::load_sync_config(), std::chrono::seconds(10));
    EXPECT_EQ(client.pull_changes("sales", 0, 500)["records"].size(), 0u);
    EXPECT_EQ(client.pull_changes("sales", 0, 500, true)["records"].size(), 2u);
}

TEST_F(MultiTillTest, ATillIsNotServedBackItsOwnPushesUnlessTheHostChangedThemSince) {
    start();
    Till& one = add_till("Till 1");
    Till& two = add_till("Till 2");
    ASSERT_EQ(one.cycle().errors, 0);
    ASSERT_EQ(two.cycle().errors, 0);
    const auto cashier = one.user("caixa");
    one.in([&](Session& s) { services::shifts::open_shift(s, cashier, 1000); });
    for (int i = 0; i < 3; ++i) sell(one, cashier, local_product(one, products_[i % 2]), 1);

    // The push costs its upload only; the cursors still pass the till's own entries.
    auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_GT(r.pushed, 0);
    EXPECT_EQ(r.pulled, 0);
    for (const char* entity : {"sales", "sale_lines", "payments", "stock_movements", "shifts"}) {
        const auto top = on_host([&](Session& s) {
            return query_int(s, "SELECT MAX(seq) FROM sync_change_log WHERE entity = ?", {std::string(entity)});
        });
        EXPECT_EQ(one.in([&](Session& s) {
                      return query_int(s, "SELECT last_seq FROM sync_seq_cursors WHERE entity = ?", {std::string(entity)});
                  }),
                  top)
            << entity;
    }
    // Another till of the shop is served all of it.
    r = two.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    two.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 3);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 3);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM shifts"), 1);
    });

    // A sale the host changed since comes back, alone.
    const auto sale = on_host([&](Session& s) { return s.query_one("SELECT id, public_id FROM sales ORDER BY id")->get_int(0); });
    on_host([&](Session& s) { db::update(s, models::sale(), sale, db::Record{{"note", std::string("checked")}}); });
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(r.pulled, 1);
    one.in([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE note = 'checked'"), 1); });

    // A pushed sale the host renumbers comes back with the host's number; its lines do not.
    sell(one, cashier, local_product(one, products_[0]), 1);
    const std::string taken = on_host([&](Session& s) { return db::get(s, models::sale(), sale)->get_text("number"); });
    const sync::SyncConfig cfg = [&] {
        one.activate();
        return sync::load_sync_config();
    }();
    std::string key;
    const nlohmann::json records = one.in([&](Session& s) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& row : s.query("SELECT entity, public_id FROM sync_outbox WHERE synced_at IS NULL ORDER BY id")) {
            auto rec = sync::serialize_for_sync(s, row.get_text(0), row.get_text(1));
            if (!rec) continue;
            nlohmann::json j(*rec);
            if (row.get_text(0) == "sales") {
                j["fields"]["number"] = taken;
                key = row.get_text(1);
            }
            out.push_back(std::move(j));
        }
        return out;
    });
    ASSERT_FALSE(key.empty());
    const std::int64_t before = on_host([](Session& s) { return query_int(s, "SELECT value FROM sync_change_seq WHERE id = 1"); });
    sync::SyncClient client(cfg, std::chrono::seconds(10));
    const auto reply = client.push(records);
    ASSERT_TRUE(reply["assigned_numbers"].contains(key));
    const auto sales_page = client.pull_changes("sales", before);
    ASSERT_EQ(sales_page["records"].size(), 1u);
    EXPECT_EQ(sales_page["records"][0]["public_id"], key);
    EXPECT_EQ(sales_page["records"][0]["fields"]["number"], reply["assigned_numbers"][key]);
    EXPECT_EQ(client.pull_changes("sale_lines", before)["records"].size(), 0u);
    EXPECT_EQ(client.pull_changes("payments", before)["records"].size(), 0u);
    // The other till is served the lines as well.
    two.activate();
    sync::SyncClient other(sync::load_sync_config(), std::chrono::seconds(10));
    EXPECT_EQ(other.pull_changes("sale_lines", before)["records"].size(), 1u);
    expect_balanced(*db_->engine(), "host");
}

TEST_F(MultiTillTest, ATillPairedFromItsDemoShopEndsWithTheHostsLocationsTaxesAndPaymentMethods) {
    on_host([&](Session& s) {
        // The host shares a location name and the tax code with the demo shop, not the rest.
        db::insert(s, models::location(), {{"organization_id", org_}, {"name", "Loja principal"}, {"is_default", false}});
        db::insert(s, models::tax(), {{"organization_id", org_}, {"code", "VAT"}, {"name", "IVA 16%"},
                                      {"rate", Decimal(16)}, {"is_default", true}});
        services::payments::ensure_default_methods(s, org_);
        db::insert(s, models::payment_method(), {{"organization_id", org_}, {"code", "voucher"}, {"custom_name", "Vale"}});
    });
    start();
    Till& one = add_till("Till 1", [](Till& t) {
        t.in([](Session& s) {
            ASSERT_TRUE(services::seed::seed_demo(s));
            // A method of the till's own that a payment names is kept.
            const auto org = s.query_one("SELECT id FROM organizations")->get_int(0);
            db::insert(s, models::payment_method(), {{"organization_id", org}, {"code", "gift"}, {"custom_name", "Gift"}});
            const auto loc = s.query_one("SELECT id FROM locations WHERE is_default = 1")->get_int(0);
            const auto user = s.query_one("SELECT id FROM users ORDER BY id")->get_int(0);
            auto sale = db::insert(s, models::sale(), {{"organization_id", org}, {"location_id", loc}, {"number", "T-1"},
                                                       {"cashier_id", user}, {"total_minor", std::int64_t{100}}});
            db::insert(s, models::payment(), {{"sale_id", sale.id()}, {"method_code", "gift"}, {"amount_minor", std::int64_t{100}}});
        });
    });
    const std::int64_t demo_moves = one.in([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM stock_movements"); });
    ASSERT_GT(demo_moves, 0);
    one.in([&](Session& s) { sync::adopt_host_organization(s, org_public_); });  // what pairing does on the till's own database
    const auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;

    auto keys = [](db::Engine& e, const std::string& table, std::optional<std::int64_t> org) {
        return db::session_scope(e, [&](Session& s) {
            std::set<std::string> out;
            std::string sql = "SELECT public_id FROM " + table + " WHERE deleted_at IS NULL";
            db::Params p;
            if (org) {
                sql += " AND organization_id = ?";
                p.emplace_back(*org);
            }
            for (const auto& row : s.query(sql, p)) out.insert(row.get_text(0));
            return out;
        });
    };
    for (const std::string table : {"locations", "taxes"}) {
        EXPECT_EQ(keys(*one.engine, table, std::nullopt), keys(*db_->engine(), table, org_)) << table;
    }
    // The host's methods, and the till's own one that its sale was paid with.
    auto methods = keys(*db_->engine(), "payment_methods", org_);
    methods.insert(one.in([](Session& s) { return s.query_one("SELECT public_id FROM payment_methods WHERE code = 'gift'")->get_text(0); }));
    EXPECT_EQ(keys(*one.engine, "payment_methods", std::nullopt), methods);
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM organizations"), 1);
        // The demo shop's stock stays where it was received, now under the host's location, and
        // its products keep their tax under the host's key.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements m JOIN locations l ON l.id = m.location_id "
                               "WHERE l.name = 'Loja principal'"),
                  demo_moves);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM products p JOIN taxes t ON t.id = p.tax_id WHERE t.name = 'IVA 16%'"),
                  static_cast<std::int64_t>(services::seed::DEMO_PRODUCTS.size()));
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE number = 'T-1'"), 1);
    });
    expect_balanced(*one.engine, "till");
}

TEST_F(MultiTillTest, ADemoTillPairedWithAHostWhoseLocationHasAnotherNameRecordsItsSalesWhereTheHostKnows) {
    start();
    Till& one = add_till("Till 1", [](Till& t) { t.in([](Session& s) { ASSERT_TRUE(services::seed::seed_demo(s)); }); });
    const std::int64_t demo_moves = one.in([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM stock_movements"); });
    ASSERT_GT(demo_moves, 0);  // so the demo's own location is in use and survives pairing
    one.in([&](Session& s) { sync::adopt_host_organization(s, org_public_); });  // what pairing does on the till's own database
    auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    const std::string host_loc = on_host([&](Session& s) { return db::get(s, models::location(), loc_)->get_text("public_id"); });
    one.in([&](Session& s) {
        // Everything the demo shop recorded is kept, at the host's location, beside the host's
        // own receipts.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM locations"), 1);
        EXPECT_EQ(s.query_one("SELECT public_id FROM locations")->get_text(0), host_loc);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements"),
                  demo_moves + static_cast<std::int64_t>(products_.size()));
    });

    const auto cashier = one.user("caixa");
    one.in([&](Session& s) { services::shifts::open_shift(s, cashier, 1000); });
    const std::string number = sell(one, cashier, local_product(one, products_[0]), 3).sale.get_text("number");
    r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(r.quarantined, 0);
    EXPECT_EQ(one.cycle().quarantined, 0);
    one.in([](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_quarantine"), 0);
        EXPECT_EQ(sync::pending_count(s), 0);
    });
    on_host([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE location_id = ? AND number = ?", {loc_, number}), 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM shifts WHERE location_id = ?", {loc_}), 1);
        EXPECT_EQ(query_int(s, "SELECT qty_delta FROM stock_movements WHERE location_id = ? AND product_id = ? AND qty_delta < 0",
                            {loc_, products_[0]}),
                  -3);
        EXPECT_EQ(query_int(s, "SELECT qty FROM stock_balances WHERE location_id = ? AND product_id = ?", {loc_, products_[0]}), 97);
    });
    expect_balanced(*one.engine, "till");
    expect_balanced(*db_->engine(), "host");
}

TEST_F(MultiTillTest, ADemoTillPairedWithAHostWhoseBarcodesShareTheDemoCodesQuarantinesNothingAndScansTheHostsProducts) {
    namespace products = services::products;
    const std::string demo_code(services::seed::DEMO_PRODUCTS[0].barcode);
    const std::string demo_extra(services::seed::DEMO_PRODUCTS[1].barcode);
    // The host's products carry two of the demo codes (one as an alternate code) and the code of
    // a product the till made and never used.
    const auto manager = host_user("gerente");
    std::vector<std::string> host_keys;
    on_host([&](Session& s) {
        for (auto [name, code, extra] : {std::tuple{"Arroz", demo_code, std::string()}, std::tuple{"Oleo", std::string("7000002"), demo_extra},
                                         std::tuple{"Sal", std::string("7000001"), std::string()}}) {
            products::Product p;
            p.name = name;
            p.sku = name;
            p.barcode = code;
            if (!extra.empty()) p.extra_barcodes = std::vector<std::string>{extra};
            const std::int64_t id = products::save_product(s, manager, p).id;
            host_keys.push_back(products::get_product(s, manager.organization_id, id)->product.get_text("public_id"));
        }
    });
    start();
    Till& one = add_till("Till 1", [](Till& t) {
        t.in([](Session& s) {
            ASSERT_TRUE(services::seed::seed_demo(s));
            const auto org = s.query_one("SELECT id FROM organizations")->get_int(0);
            auto cat = db::insert(s, models::category(), {{"organization_id", org}, {"name", "Spare"}});
            db::insert(s, models::product(), {{"organization_id", org}, {"category_id", cat.id()}, {"name", "Unused"},
                                              {"sku", "U"}, {"barcode", "7000001"}});
            const auto product = s.query_one("SELECT id FROM products WHERE sku = 'U'")->get_int(0);
            db::insert(s, models::product_barcode(), {{"organization_id", org}, {"product_id", product}, {"code", "7000001"}});
        });
    });
    one.in([&](Session& s) { sync::adopt_host_organization(s, org_public_); });  // what pairing does on the till's own database
    const auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(r.quarantined, 0);
    EXPECT_EQ(one.cycle().quarantined, 0);
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_quarantine"), 0);
        const auto org = s.query_one("SELECT id FROM organizations")->get_int(0);
        const std::vector<std::pair<std::string, std::string>> scans{
            {demo_code, host_keys[0]}, {demo_extra, host_keys[1]}, {"7000002", host_keys[1]}, {"7000001", host_keys[2]}};
        for (const auto& [code, key] : scans) {
            const auto found = products::find_by_barcode(s, org, code);
            ASSERT_TRUE(found.has_value()) << code;
            EXPECT_EQ(found->product.get_text("public_id"), key) << code;
        }
        // What nothing used is gone; the demo products, whose stock was received, stay.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM products WHERE sku = 'U'"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM categories WHERE name = 'Spare'"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM customers WHERE name = 'Cliente Exemplo'"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM products"),
                  static_cast<std::int64_t>(services::seed::DEMO_PRODUCTS.size() + products_.size() + host_keys.size()));
    });
    expect_balanced(*one.engine, "till");
}

TEST_F(MultiTillTest, APaymentPulledInTheCycleBeforeItsSaleIsLinkedWhenTheSaleArrivesInALaterCycle) {
    start();
    Till& one = add_till("Till 1");
    Till& two = add_till("Till 2");
    for (Till* t : {&one, &two}) ASSERT_EQ(t->cycle().errors, 0);
    const auto cashier = two.user("caixa");
    two.in([&](Session& s) { services::shifts::open_shift(s, cashier, 1000); });
    const std::string sale_key = sell(two, cashier, local_product(two, products_[0]), 2).sale.get_text("public_id");
    ASSERT_EQ(two.cycle().errors, 0);

    // The host takes the sale after the first till pulled sales and before it pulled payments:
    // here, its entry in the log comes only after that till's cycle.
    on_host([&](Session& s) { s.execute("DELETE FROM sync_change_log WHERE entity = 'sales' AND public_id = ?", {sale_key}); });
    ASSERT_EQ(one.cycle().errors, 0);
    auto payment_sale = [&] {
        return one.in([&](Session& s) {
            return s.query_one("SELECT x.public_id FROM payments p LEFT JOIN sales x ON x.id = p.sale_id")->get_opt_text(0);
        });
    };
    ASSERT_EQ(one.in([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM payments"); }), 1);
    EXPECT_EQ(payment_sale(), std::nullopt);

    // A later cycle, in a fresh process as far as memory goes, brings the sale.
    on_host([&](Session& s) { host::write_change_log(s, {{"sales", sale_key, org_}}); });
    const auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(payment_sale(), sale_key);
    one.in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines l JOIN sales x ON x.id = l.sale_id WHERE x.public_id = ?",
                            {sale_key}),
                  1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_pending_refs"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_quarantine"), 0);
    });
}

TEST_F(MultiTillTest, ARefusedOutboxRowIsTriedAgainWithBackOffUntilItGoesOrFailsForGood) {
    start();
    Till& one = add_till("Till 1");
    ASSERT_EQ(one.cycle().errors, 0);
    // The host cannot take either customer for now; "Ana" becomes fine after the first cycle.
    on_host([](Session& s) {
        s.execute("ALTER TABLE customers ADD CONSTRAINT not_ana CHECK (name <> 'Ana')");
        s.execute("ALTER TABLE customers ADD CONSTRAINT not_bad CHECK (name <> 'Bad')");
    });
    const auto org = one.user("gerente").organization_id;
    one.in([&](Session& s) {
        for (const char* name : {"Ana", "Bad"}) db::insert(s, models::customer(), {{"organization_id", org}, {"name", std::string(name)}});
    });
    // Rows set aside by each cycle: both at first, then "Bad" alone after waits of 1, 2, 4 and 8
    // cycles, and never again after its fifth send.
    const std::vector<int> want = {2, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<int> got;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto r = one.cycle();
        ASSERT_EQ(r.errors, 0) << r.message;
        got.push_back(r.quarantined);
        if (i == 0) on_host([](Session& s) { s.execute("ALTER TABLE customers DROP CONSTRAINT not_ana"); });
    }
    EXPECT_EQ(got, want);
    on_host([](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM customers WHERE name = 'Ana'"), 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM customers WHERE name = 'Bad'"), 0);
    });
    one.in([](Session& s) {
        // "Ana" left quarantine when the host took it; "Bad" stays counted there.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_quarantine"), 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_quarantine WHERE public_id = "
                               "(SELECT public_id FROM customers WHERE name = 'Bad')"), 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND op <> 'failed'"), 0);
    });
    // A new change of the record sends it again at once.
    one.in([](Session& s) {
        sync::mark_dirty(s, "customers", s.query_one("SELECT public_id FROM customers WHERE name = 'Bad'")->get_text(0));
    });
    EXPECT_EQ(one.cycle().quarantined, 1);
}

TEST_F(MultiTillTest, ABulkChangeWithOneTimeStampPullsCompletely) {
    start();
    const db::DateTime stamp = db::utcnow();
    on_host([&](Session& s) {
        for (int i = 0; i < 1200; ++i) {
            db::insert(s, models::customer(), {{"organization_id", org_}, {"name", "C" + std::to_string(i)},
                                               {"created_at", stamp}, {"updated_at", stamp}});
        }
    });
    // Rows written beside the API (the host's own screens) are logged as they commit.
    EXPECT_EQ(on_host([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM sync_change_log WHERE entity = 'customers'"); }),
              1200);
    Till& one = add_till("Till 1");
    const auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    one.in([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM customers"), 1200); });
    // Nothing comes twice once the cursor is past it.
    const auto again = one.cycle();
    EXPECT_EQ(again.pulled, 0);
}

TEST_F(MultiTillTest, ADocumentDraftedEditedAndPostedArrivesWithExactlyItsFinalLinesAndPayments) {
    start(false);  // over HTTPS with the host's own certificate
    Till& one = add_till("Till 1");
    ASSERT_EQ(one.cycle().errors, 0);
    const auto manager = one.user("gerente");
    const std::int64_t agua = local_product(one, products_[0]);
    const std::int64_t pao = local_product(one, products_[1]);
    const std::int64_t customer = one.in([&](Session& s) {
        return db::insert(s, models::customer(), {{"organization_id", manager.organization_id}, {"name", "Ana"}}).id();
    });
    one.in([&](Session& s) { sync::mark_dirty(s, "customers", db::get(s, models::customer(), customer)->get_text("public_id")); });
    auto cart_of = [](std::vector<std::pair<std::int64_t, std::int64_t>> lines) {
        sales::Cart c;
        for (auto [p, q] : lines) {
            sales::CartLine l;
            l.product_id = p;
            l.description = "x";
            l.qty = q;
            l.unit_price_minor = 1000;
            c.lines.push_back(l);
        }
        return c;
    };
    namespace docs = services::commercial_documents;
    const auto draft = one.in([&](Session& s) {
        docs::NewDraft d;
        d.doc_type = "invoice";
        d.customer_id = customer;
        d.cart = cart_of({{agua, 1}, {pao, 2}, {agua, 3}});
        return docs::create_draft(s, manager, d);
    });
    ASSERT_EQ(one.cycle().errors, 0);
    one.in([&](Session& s) {
        docs::DraftChanges ch;
        ch.customer_id = customer;
        ch.cart = cart_of({{pao, 5}});
        docs::update_draft(s, manager, draft.id, ch);
    });
    one.in([&](Session& s) {
        docs::PostOptions po;
        docs::post_document(s, manager, draft.id, po);
        std::vector<sales::Tender> t{{"cash", 2000, std::nullopt, std::nullopt}};
        docs::record_payment(s, manager, draft.id, t);
    });
    const auto r = one.cycle();
    ASSERT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(r.quarantined, 0);
    const std::string key = one.in([&](Session& s) { return db::get(s, models::commercial_document(), draft.id)->get_text("public_id"); });
    on_host([&](Session& s) {
        auto doc = db::select_one_by(s, models::commercial_document(), db::Record{{"public_id", key}});
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(doc->get_text("status"), "posted");
        auto lines = s.query("SELECT qty FROM commercial_document_lines WHERE commercial_document_id = ?", {doc->id()});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].get_int(0), 5);
        EXPECT_EQ(query_int(s, "SELECT COALESCE(SUM(amount_minor), 0) FROM payments WHERE commercial_document_id = ?", {doc->id()}),
                  2000);
    });
}

TEST_F(MultiTillTest, TheHostRefusesWhatATerminalMayNotWriteAndAPoisonRecordIsQuarantined) {
    start();
    Till& one = add_till("Till 1");
    ASSERT_EQ(one.cycle().errors, 0);
    const std::string other_loc_key =
        on_host([&](Session& s) { return db::get(s, models::location(), other_loc_)->get_text("public_id"); });
    const std::string product_key = on_host([&](Session& s) { return db::get(s, models::product(), products_[0])->get_text("public_id"); });
    const auto token = [&] {
        one.activate();
        return sync::load_sync_config();
    }();
    sync::SyncClient client(token, std::chrono::seconds(10));

    nlohmann::json user = {{"entity", "users"}, {"public_id", "u-evil"}, {"updated_at", "2030-01-01T00:00:00"},
                           {"fields", {{"username", "evil"}, {"pin_hash", "x"}}}, {"refs", {{"organization_public_id", org_public_}}}};
    nlohmann::json role = {{"entity", "roles"}, {"public_id", "r-evil"}, {"updated_at", "2030-01-01T00:00:00"},
                           {"fields", {{"code", "root"}}}, {"refs", nlohmann::json::object()}};
    nlohmann::json foreign_move = {{"entity", "stock_movements"}, {"public_id", "m-foreign"}, {"updated_at", "2030-01-01T00:00:00"},
                                   {"fields", {{"reason_code", "adjustment"}, {"qty_delta", 5}, {"qty_after", 5}}},
                                   {"refs", {{"location_public_id", other_loc_key}, {"product_public_id", product_key}}}};
    const auto reply = client.push(nlohmann::json::array({user, role, foreign_move}));
    EXPECT_TRUE(reply["acked_public_ids"].empty());
    std::map<std::string, std::string> reasons;
    for (const auto& f : reply["refused"]) reasons[f["public_id"]] = f["reason"];
    EXPECT_EQ(reasons["u-evil"], "not_allowed");
    EXPECT_EQ(reasons["r-evil"], "not_allowed");
    EXPECT_EQ(reasons["m-foreign"], "wrong_organization");
    on_host([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM users WHERE username = 'evil'"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements WHERE public_id = 'm-foreign'"), 0);
    });

    // A wrong token and a changed pin of the certificate are refused before anything moves.
    auto bad = token;
    bad.api_token = "not-the-token";
    EXPECT_NE(std::string([&] {
                  try {
                      sync::SyncClient(bad, std::chrono::seconds(5)).pull_changes("products", 0);
                  } catch (const sync::SyncClientError& e) {
                      return std::string(e.what());
                  }
                  return std::string("no error");
              }()).find("invalid_token"),
              std::string::npos);

    // A record the terminal's database refuses (its required sale is missing) is set aside, the
    // rest of the cycle completes, and the next cycle does not stop on it.
    const auto cashier = one.user("caixa");
    one.in([&](Session& s) {
        sync::mark_dirty(s, "sale_lines", "no-such-line");
        sync::enqueue(s, "no_such_entity", "k");
    });
    sell(one, cashier, local_product(one, products_[0]), 1);
    on_host([&](Session& s) {
        // A line on the host (logged as it commits) whose sale never reaches the terminal.
        auto sale = db::insert(s, models::sale(), {{"organization_id", org_}, {"location_id", loc_}, {"number", "H-1"},
                                                   {"cashier_id", s.query_one("SELECT id FROM users WHERE username='gerente'")->get_int(0)}});
        db::insert(s, models::sale_line(), {{"sale_id", sale.id()}, {"product_id", products_[0]}, {"description", "x"}});
    });
    on_host([&](Session& s) {
        // Gone for good, past the data layer: the line points nowhere.
        s.execute("SET FOREIGN_KEY_CHECKS = 0");
        s.execute("DELETE FROM sales WHERE number = 'H-1'");
        s.execute("SET FOREIGN_KEY_CHECKS = 1");
    });
    const auto r = one.cycle();
    EXPECT_EQ(r.errors, 0) << r.message;
    EXPECT_GE(r.quarantined, 1);
    EXPECT_EQ(one.in([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM sync_quarantine"); }), 2);
    on_host([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE number <> 'H-1'"), 1); });
    const auto next = one.cycle();
    EXPECT_EQ(next.errors, 0) << next.message;
}

}  // namespace

namespace {

TEST(BackgroundSync, TheWaitAfterACycleHasAFloorAndADefault) {
    struct Case {
        int setting;
        int want;
    };
    for (const Case c : {Case{10, 30}, Case{0, 120}, Case{-5, 120}, Case{600, 600}, Case{30, 30}}) {
        sync::SyncConfig cfg;
        cfg.auto_sync_interval_sec = c.setting;
        EXPECT_EQ(sync::sync_interval(cfg).count(), c.want) << c.setting;
    }
}

TEST_F(MultiTillTest, TheBackgroundLoopRunsCyclesOnePerProcessAndReallyStops) {
    // A stand-alone till starts nothing.
    tavrin::testing::TempDir standalone;
    {
        tavrin::testing::ScopedEnv env("TAVRIN_DATA_DIR", standalone.path().string());
        config::refresh_data_paths();
        EXPECT_FALSE(sync::start_background_sync());
        EXPECT_TRUE(sync::run_sync_once().skipped);
        EXPECT_EQ(sync::run_sync_once().reason, "not_terminal");
    }
    start();
    Till& one = add_till("Till 1");
    std::mutex m;
    std::condition_variable cv;
    std::vector<sync::SyncResult> seen;
    sync::BackgroundOptions o;
    o.engine = one.engine;
    o.on_cycle = [&](const sync::SyncResult& r) {
        std::lock_guard lock(m);
        seen.push_back(r);
        cv.notify_all();
    };
    ASSERT_TRUE(sync::start_background_sync(o));
    EXPECT_TRUE(sync::start_background_sync(o));  // a second start adds no loop
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.empty(); }));
        EXPECT_EQ(seen.front().errors, 0) << seen.front().message;
    }
    // A cycle on demand reports to its callback.
    std::promise<sync::SyncResult> done;
    sync::trigger_sync_async([&](const sync::SyncResult& r) { done.set_value(r); }, one.engine);
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get().errors, 0);

    // The loop sleeps its 120 s; stopping wakes and joins it at once.
    const auto t0 = std::chrono::steady_clock::now();
    sync::stop_background_sync();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(sync::is_background_sync_running());
    std::lock_guard lock(m);
    EXPECT_EQ(seen.size(), 1u);

    // The server stops for real: its port no longer answers.
    host::stop_sync_server();
    EXPECT_FALSE(host::is_server_running());
    sync::SyncClient client(sync::load_sync_config(), std::chrono::seconds(2));
    EXPECT_THROW(client.status(), sync::SyncClientError);
}

}  // namespace

namespace {

TEST_F(MultiTillTest, PullAndPushAnswerTheirErrorsWithoutEchoingWhatWasSent) {
    start();
    Till& one = add_till("Till 1");
    const sync::SyncConfig cfg = [&] {
        one.activate();
        return sync::load_sync_config();
    }();
    httplib::Client http("127.0.0.1", port_);
    const httplib::Headers auth{{"Authorization", "BEARER " + cfg.api_token}};
    struct Case {
        std::string path;
        int status;
        std::string detail_has;
    };
    for (const Case& c : {Case{"/sync/pull?entity=products&limit=abc", 422, "limit"},
                          Case{"/sync/pull?limit=5", 422, "entity"},
                          Case{"/sync/pull?entity=secret_table_xyz", 400, "unknown_entity"},
                          // Terminals push their audit entries; none reads another till's.
                          Case{"/sync/pull?entity=audit_logs", 400, "unknown_entity"}}) {
        auto res = http.Get(c.path.c_str(), auth);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_NE(res->body.find(c.detail_has), std::string::npos) << res->body;
        EXPECT_EQ(res->body.find("abc"), std::string::npos) << res->body;
        EXPECT_EQ(res->body.find("secret_table_xyz"), std::string::npos) << res->body;
    }
    // The time-based pull still serves; limits are capped at 500.
    auto since = http.Get("/sync/pull?entity=products&since=2000-01-01T00:00:00Z&limit=2000", auth);
    ASSERT_TRUE(since);
    EXPECT_EQ(nlohmann::json::parse(since->body)["count"], 2);
    // A push of more records than one request may carry is refused whole.
    nlohmann::json many = nlohmann::json::array();
    for (std::size_t i = 0; i <= host::MAX_PUSH_RECORDS; ++i) many.push_back({{"entity", "customers"}, {"public_id", "k"}});
    auto big = http.Post("/sync/push", auth, nlohmann::json{{"records", many}}.dump(), "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 422);
    // A refused record's entity and key go back only when they passed their check.
    const nlohmann::json hostile = nlohmann::json::array(
        {{{"entity", "<b>evil</b>"}, {"public_id", "k1"}}, {{"entity", "sales"}, {"public_id", "<script>" + std::string(40, 'x')}}});
    auto refused = http.Post("/sync/push", auth, nlohmann::json{{"records", hostile}}.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    for (const char* part : {"unknown_entity", "invalid_key", "k1"}) EXPECT_NE(refused->body.find(part), std::string::npos) << part;
    for (const char* part : {"evil", "script", "xxxx"}) EXPECT_EQ(refused->body.find(part), std::string::npos) << refused->body;
    auto no_token = http.Get("/sync/pull?entity=products");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 401);
}

}  // namespace
