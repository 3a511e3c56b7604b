// The host's side of a push under faults, on the real server backend: two tills pushing the same
// sale numbers at once, a transaction the server rolls back in the middle of a push, rows of
// another organisation named by a record, a sender's clock far ahead, and hostile keys.
#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/sync/apply.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/server/records.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace tavrin;
using tavrin::testing::DbBackend;
using tavrin::testing::query_int;
using tavrin::testing::TestDatabase;
namespace models = tavrin::db::models;
namespace host = tavrin::sync::server;
using db::Session;
using nlohmann::json;

// One organisation's rows as a terminal names them.
struct Shop {
    std::int64_t org = 0, loc = 0, user = 0, product = 0, shift = 0, customer = 0;
    std::string org_key, loc_key, user_key, product_key, shift_key, customer_key;
};

class PushFixture {
protected:
    void open(DbBackend backend) {
        db_ = std::make_unique<TestDatabase>(backend);
        host::ensure_change_log(*db_->engine());
        db::session_scope(*db_->engine(), [&](Session& s) {
            const auto role = db::insert(s, models::role(), {{"code", "cashier"}, {"name_key", "common.role_cashier"}}).id();
            for (Shop* shop : {&a_, &b_}) {
                const std::string n = shop == &a_ ? "a" : "b";
                auto key = [&](const db::TableDef& t, std::int64_t id) { return db::get(s, t, id)->get_text("public_id"); };
                shop->org = db::insert(s, models::organization(), {{"name", "Shop " + n}}).id();
                shop->loc = db::insert(s, models::location(), {{"organization_id", shop->org}, {"name", "Main"}}).id();
                shop->user = db::insert(s, models::user(), {{"organization_id", shop->org}, {"role_id", role},
                                                            {"username", "caixa-" + n}, {"display_name", n},
                                                            {"pin_hash", std::string("x")}})
                                 .id();
                shop->product = db::insert(s, models::product(), {{"organization_id", shop->org}, {"name", std::string("Agua")},
                                                                  {"sku", "A-" + n}, {"track_stock", true}})
                                    .id();
                db::insert(s, models::stock_balance(), {{"location_id", shop->loc}, {"product_id", shop->product}, {"qty", 100}});
                shop->shift = db::insert(s, models::shift(), {{"organization_id", shop->org}, {"location_id", shop->loc},
                                                              {"user_id", shop->user}})
                                  .id();
                shop->customer = db::insert(s, models::customer(), {{"organization_id", shop->org}, {"name", "Ana"}}).id();
                shop->org_key = key(models::organization(), shop->org);
                shop->loc_key = key(models::location(), shop->loc);
                shop->user_key = key(models::user(), shop->user);
                shop->product_key = key(models::product(), shop->product);
                shop->shift_key = key(models::shift(), shop->shift);
                shop->customer_key = key(models::customer(), shop->customer);
                // The series exists, as on a host that has numbered: two pushes making it at
                // once deadlock, which the API answers by running the push again.
                services::document_settings::lock_series(s, shop->org, "SALE", services::document_settings::default_prefix("SALE"), 1);
            }
        });
    }

    template <class F>
    auto in(F&& fn) {
        return db::session_scope(*db_->engine(), std::forward<F>(fn));
    }
    host::PushResult push(const json& records, const Shop& shop) {
        return in([&](Session& s) { return host::push_records(s, shop.org, records); });
    }

    // A sale of shop A as its till sends it.
    json sale(const std::string& key, const std::string& number) const {
        return {{"entity", "sales"},
                {"public_id", key},
                {"updated_at", "2026-01-02T10:00:00+00:00"},
                {"fields", {{"number", number}, {"status", "completed"}, {"total_minor", 5000}}},
                {"refs", {{"organization_public_id", a_.org_key}, {"location_public_id", a_.loc_key},
                          {"cashier_public_id", a_.user_key}, {"shift_public_id", a_.shift_key}}}};
    }
    json movement(const std::string& key) const {
        return {{"entity", "stock_movements"},
                {"public_id", key},
                {"updated_at", "2026-01-02T10:00:00+00:00"},
                {"fields", {{"reason_code", "sale"}, {"qty_delta", -1}, {"qty_after", 99}}},
                {"refs", {{"location_public_id", a_.loc_key}, {"product_public_id", a_.product_key}}}};
    }
    // A sale's figures and one of its lines as a till sends them.
    struct Figures {
        std::int64_t subtotal, discount, tax, total;
    };
    struct PushedLine {
        std::int64_t qty, price, discount, tax_rate, tax, total;
    };
    json sale_with(const std::string& key, const Figures& f, const std::string& cashier) const {
        json rec = sale(key, "SALE-" + key);
        rec["fields"]["subtotal_minor"] = f.subtotal;
        rec["fields"]["discount_minor"] = f.discount;
        rec["fields"]["tax_minor"] = f.tax;
        rec["fields"]["total_minor"] = f.total;
        rec["fields"]["total_base_minor"] = f.total;
        rec["refs"]["cashier_public_id"] = cashier;
        return rec;
    }
    json sale_line(const std::string& key, const std::string& sale_key, const PushedLine& l) const {
        return json{{"entity", "sale_lines"},
                    {"public_id", key},
                    {"updated_at", "2026-01-02T10:00:00+00:00"},
                    {"fields", {{"description", "Agua"}, {"qty", l.qty}, {"unit_price_minor", l.price},
                                {"discount_minor", l.discount}, {"tax_rate", l.tax_rate}, {"tax_minor", l.tax},
                                {"line_total_minor", l.total}}},
                    {"refs", {{"sale_public_id", sale_key}, {"product_public_id", a_.product_key}}}};
    }
    json sale_payment(const std::string& key, const std::string& sale_key, const std::string& method, std::int64_t amount,
                      json tendered = nullptr, json change = nullptr) const {
        return json{{"entity", "payments"},
                    {"public_id", key},
                    {"updated_at", "2026-01-02T10:00:00+00:00"},
                    {"fields", {{"method_code", method}, {"amount_minor", amount}, {"tendered_minor", std::move(tendered)},
                                {"change_minor", std::move(change)}}},
                    {"refs", {{"sale_public_id", sale_key}}}};
    }
    std::set<std::string> stored_sales() {
        return in([](Session& s) {
            std::set<std::string> out;
            for (const auto& r : s.query("SELECT public_id FROM sales")) out.insert(r.get_text(0));
            return out;
        });
    }

    std::int64_t balance() {
        return in([&](Session& s) {
            return query_int(s, "SELECT qty FROM stock_balances WHERE location_id = ? AND product_id = ?", {a_.loc, a_.product});
        });
    }

    // Runs `push` (of a sale and a movement of shop A's balance) into a deadlock whose victim is
    // the push: another transaction, which weighs more (many rows written), holds the balance;
    // once the push has written its movement (seen uncommitted) and waits for the balance, it
    // asks for the push's sale. The other transaction then rolls back.
    template <class F>
    void in_deadlock(const std::string& sale_key, const std::string& movement_key, F&& push) {
        auto other = db_->open_engine();
        auto watcher = db_->open_engine();
        db::session_scope(*other, [](Session& s) { s.execute("CREATE TABLE IF NOT EXISTS push_test_weight (id INT NOT NULL)"); });
        std::promise<void> balance_locked;
        auto rival = std::async(std::launch::async, [&] {
            try {
                db::session_scope(*other, [&](Session& s) {
                    std::string values = "(0)";
                    for (int i = 1; i < 300; ++i) values += ", (" + std::to_string(i) + ")";
                    s.execute("INSERT INTO push_test_weight (id) VALUES " + values);
                    s.query("SELECT qty FROM stock_balances WHERE location_id = ? AND product_id = ? FOR UPDATE",
                            {a_.loc, a_.product});
                    balance_locked.set_value();
                    auto lease = watcher->acquire();
                    db::Connection& w = lease->connection();
                    w.execute_script("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
                    for (int i = 0; i < 500; ++i) {
                        if (!w.query("SELECT 1 FROM stock_movements WHERE public_id = ?", {movement_key}).empty()) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    s.query("SELECT id FROM sales WHERE public_id = ? FOR UPDATE", {sale_key});
                    throw std::runtime_error("done");
                });
            } catch (const std::exception&) {
            }
        });
        balance_locked.get_future().wait();
        push();
        rival.get();
    }

    std::unique_ptr<TestDatabase> db_;
    Shop a_, b_;
};

// What holds on every backend.
class PushTest : public PushFixture, public ::testing::TestWithParam<DbBackend> {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(GetParam());
        open(GetParam());
    }
};
TAVRIN_DB_TEST_SUITE(PushTest);

// Two transactions at once, as only the server runs them.
class ServerPushTest : public PushFixture, public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
        open(DbBackend::mysql);
    }
};

TEST_F(ServerPushTest, TwoTillsPushingTheSameNumbersAtOnceNeverStoreANumberTwice) {
    constexpr int TRIALS = 15;
    constexpr int SALES = 6;
    for (int trial = 0; trial < TRIALS; ++trial) {
        // Both tills numbered from their own series while offline: the same numbers, other sales.
        std::array<json, 2> batches{json::array(), json::array()};
        for (int till = 0; till < 2; ++till) {
            for (int i = 0; i < SALES; ++i) {
                const std::string n = std::to_string(trial) + "-" + std::to_string(i);
                batches[till].push_back(sale("t" + std::to_string(till) + "-" + n, "SALE-" + n));
            }
        }
        std::atomic<int> ready{0};
        auto run = [&](int till) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            return push(batches[till], a_);
        };
        auto first = std::async(std::launch::async, run, 0);
        auto second = std::async(std::launch::async, run, 1);
        const std::array<host::PushResult, 2> results{first.get(), second.get()};
        for (const auto& r : results) {
            EXPECT_EQ(r.acked.size(), static_cast<std::size_t>(SALES)) << trial;
            EXPECT_TRUE(r.refused.empty()) << trial;
            // Each renumbered sale holds the number the till is told.
            for (const auto& [key, number] : r.assigned_numbers) {
                EXPECT_EQ(in([&](Session& s) { return s.query_one("SELECT number FROM sales WHERE public_id = ?", {key})->get_text(0); }),
                          number);
            }
        }
    }
    in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 2 * TRIALS * SALES);
        EXPECT_EQ(query_int(s, "SELECT COUNT(DISTINCT number) FROM sales"), 2 * TRIALS * SALES);
    });
    // The key stands behind the check: a second sale of the number is refused by the database.
    EXPECT_THROW(in([&](Session& s) {
                     db::insert(s, models::sale(), {{"organization_id", a_.org}, {"location_id", a_.loc},
                                                    {"number", std::string("SALE-0-0")}, {"cashier_id", a_.user}});
                 }),
                 db::DbError);
    // Pushed again (its acknowledgement was lost), the renumbered one keeps the host's number.
    const std::string renumbered = in([](Session& s) {
        return s.query_one("SELECT public_id FROM sales WHERE public_id IN ('t0-0-0', 't1-0-0') AND number <> 'SALE-0-0'")
            ->get_text(0);
    });
    const auto again = push(json::array({sale(renumbered, "SALE-0-0")}), a_);
    ASSERT_EQ(again.acked.size(), 1u);
    ASSERT_EQ(again.assigned_numbers.size(), 1u);
    EXPECT_NE(again.assigned_numbers.front().second, "SALE-0-0");
    in([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE public_id = ?", {renumbered}), 1); });
}

TEST_P(PushTest, SalesThatAlreadyShareANumberAreRenumberedBeforeTheKeyIsMade) {
    in([&](Session& s) {
        s.execute(std::string("DROP INDEX ux_sales_organization_id_number") +
                  (s.backend() == db::Backend::mysql ? " ON sales" : ""));
        for (const char* key : {"d-1", "d-2", "d-3"}) {
            db::insert(s, models::sale(), {{"organization_id", a_.org}, {"location_id", a_.loc}, {"public_id", std::string(key)},
                                           {"number", std::string("SALE-0091")}, {"cashier_id", a_.user}});
        }
        // Another organisation's sale of the same number is no clash.
        db::insert(s, models::sale(), {{"organization_id", b_.org}, {"location_id", b_.loc}, {"public_id", std::string("d-b")},
                                       {"number", std::string("SALE-0091")}, {"cashier_id", b_.user}});
    });
    host::restamp_change_log(*db_->engine());
    host::ensure_change_log(*db_->engine());
    in([&](Session& s) {
        EXPECT_EQ(s.query_one("SELECT number FROM sales WHERE public_id = 'd-1'")->get_text(0), "SALE-0091");
        EXPECT_EQ(s.query_one("SELECT number FROM sales WHERE public_id = 'd-b'")->get_text(0), "SALE-0091");
        EXPECT_EQ(query_int(s, "SELECT COUNT(DISTINCT number) FROM sales WHERE organization_id = ?", {a_.org}), 3);
        // The new numbers are logged again, so the tills pull them.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_change_log WHERE entity = 'sales' AND public_id IN ('d-2', 'd-3') "
                               "AND seq > (SELECT seq FROM sync_change_log WHERE entity = 'sales' AND public_id = 'd-b')"),
                  2);
    });
}

// A deadlock makes the server roll the whole push transaction back, savepoints and all; what
// the push stored before it must then not be acknowledged.
// A deadlock makes the server roll the whole push transaction back, savepoints and all; what
// the push stored before it must then not be acknowledged.
TEST_F(ServerPushTest, APushWhoseTransactionTheServerRollsBackAcknowledgesNothingItLost) {
    const json records = json::array({sale("lost-sale", "SALE-7"), movement("lost-move")});
    std::optional<host::PushResult> result;
    in_deadlock("lost-sale", "lost-move", [&] {
        try {
            result = push(records, a_);
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.kind(), db::ErrorKind::busy) << e.what();
        }
    });
    const auto stored = stored_sales();
    if (result) {
        for (const auto& key : result->acked) EXPECT_EQ(stored.count(key), key == "lost-sale" ? 1u : 0u) << key;
    }
    // Nothing of a failed push stays behind either.
    EXPECT_EQ(balance(), result ? 99 : 100);
    in([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements WHERE public_id = 'lost-move'"), result ? 1 : 0);
    });
    // Sent again, all of it is stored once.
    EXPECT_EQ(push(records, a_).acked.size(), 2u);
    in([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE public_id = 'lost-sale'"), 1); });
    EXPECT_EQ(balance(), 99);
}

// Over the API the deadlocked push runs again and its answer holds what is stored.
TEST_F(ServerPushTest, TheApiRunsADeadlockedPushAgain) {
    host::ServerOptions o;
    o.port = 0;
    o.bind_address = "127.0.0.1";
    o.engine = db_->engine();
    o.plain_http = true;
    ASSERT_TRUE(host::start_sync_server(o));
    struct Stop {
        ~Stop() { host::stop_sync_server(); }
    } stop;
    const std::string token = in([&](Session& s) { return host::register_device(s, "till-1", "Till 1", a_.org); });
    httplib::Client http("127.0.0.1", host::server_port());
    http.set_read_timeout(std::chrono::seconds(60));
    const json body{{"records", json::array({sale("api-sale", "SALE-8"), movement("api-move")})}};
    int status = 0;
    std::string answer;
    in_deadlock("api-sale", "api-move", [&] {
        if (auto res = http.Post("/sync/push", {{"Authorization", "Bearer " + token}}, body.dump(), "application/json")) {
            status = res->status;
            answer = res->body;
        }
    });
    ASSERT_EQ(status, 200) << answer;
    const json reply = json::parse(answer);
    std::set<std::string> acked(reply["acked_public_ids"].begin(), reply["acked_public_ids"].end());
    EXPECT_EQ(acked, (std::set<std::string>{"api-sale", "api-move"}));
    EXPECT_EQ(stored_sales().count("api-sale"), 1u);
    EXPECT_EQ(balance(), 99);
}

TEST_P(PushTest, ARecordNamingAnotherOrganisationsRowIsRefused) {
    struct Case {
        const char* name;
        std::string entity;
        std::string ref;
        std::string foreign_key;
    };
    const std::vector<Case> cases = {
        {"location", "sales", "location_public_id", b_.loc_key},
        {"shift", "sales", "shift_public_id", b_.shift_key},
        {"customer", "sales", "customer_public_id", b_.customer_key},
        {"cashier", "sales", "cashier_public_id", b_.user_key},
        {"product of a movement", "stock_movements", "product_public_id", b_.product_key},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string key = "foreign-" + std::to_string(++n);
        json rec = c.entity == "sales" ? sale(key, "SALE-F" + std::to_string(n)) : movement(key);
        rec["refs"][c.ref] = c.foreign_key;
        const auto r = push(json::array({rec}), a_);
        EXPECT_TRUE(r.acked.empty()) << c.name;
        ASSERT_EQ(r.refused.size(), 1u) << c.name;
        EXPECT_EQ(r.refused.front().reason, "wrong_organization") << c.name;
        in([&](Session& s) {
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM " + c.entity + " WHERE public_id = ?", {key}), 0) << c.name;
        });
    }
    // The same record naming the shop's own rows is stored.
    json own = sale("own-1", "SALE-OWN");
    own["refs"]["customer_public_id"] = a_.customer_key;
    EXPECT_EQ(push(json::array({own}), a_).acked, std::vector<std::string>{"own-1"});
}

// A movement is pushed again under its key with a later time and another quantity or place (the
// till corrected it): the host's balances move by the difference, so each stays its opening
// quantity plus the sum of the host's movements, which are the till's as it last sent them.
TEST_P(PushTest, AMovementRewrittenByALaterRecordMovesTheBalanceByTheDifference) {
    const auto [back_room, back_room_key] = in([&](Session& s) {
        const std::int64_t id = db::insert(s, models::location(), {{"organization_id", a_.org}, {"name", "Back"},
                                                                  {"is_default", false}}).id();
        db::insert(s, models::stock_balance(), {{"location_id", id}, {"product_id", a_.product}, {"qty", 100}});
        return std::make_pair(id, db::get(s, models::location(), id)->get_text("public_id"));
    });
    struct Push {
        std::int64_t qty;
        const char* at;
        bool back_room = false;
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        std::int64_t main_sum, back_sum;  // the till's movements as it last sent them
    };
    const std::vector<Case> cases = {
        {"another quantity later", {{-1, "10:00"}, {-3, "10:05"}}, -3, 0},
        {"another quantity earlier (kept as it was)", {{-1, "10:05"}, {-3, "10:00"}}, -1, 0},
        {"the same quantity later", {{-1, "10:00"}, {-1, "10:05"}}, -1, 0},
        {"moved to another location", {{-2, "10:00"}, {-2, "10:05", true}}, 0, -2},
        {"corrected twice in one push", {{-1, "10:00"}, {-4, "10:05"}, {-2, "10:10"}}, -2, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "rewritten-" + std::to_string(++n);
        const bool one_push = c.pushes.size() > 2;
        json batch = json::array();
        for (const Push& p : c.pushes) {
            json rec = movement(key);
            rec["updated_at"] = std::string("2026-01-02T") + p.at + ":00+00:00";
            rec["fields"]["qty_delta"] = p.qty;
            if (p.back_room) rec["refs"]["location_public_id"] = back_room_key;
            if (one_push) {
                batch.push_back(rec);
            } else {
                EXPECT_TRUE(push(json::array({rec}), a_).refused.empty());
            }
        }
        if (one_push) {
            EXPECT_TRUE(push(batch, a_).refused.empty());
        }
        in([&, back_room = back_room](Session& s) {
            for (const auto& [loc, till_sum] : {std::pair{a_.loc, c.main_sum}, std::pair{back_room, c.back_sum}}) {
                const std::int64_t moved = query_int(s, "SELECT COALESCE(SUM(qty_delta), 0) FROM stock_movements"
                                                        " WHERE location_id = ? AND product_id = ?", {loc, a_.product});
                const std::int64_t balance = query_int(s, "SELECT qty FROM stock_balances WHERE location_id = ? AND product_id = ?",
                                                       {loc, a_.product});
                EXPECT_EQ(moved, till_sum) << loc;
                EXPECT_EQ(balance, 100 + moved) << loc;
            }
            // Each case starts from the opening quantities again.
            s.execute("DELETE FROM stock_movements WHERE public_id = ?", {key});
            s.execute("UPDATE stock_balances SET qty = 100 WHERE product_id = ?", {a_.product});
        });
    }
}

TEST_P(PushTest, AChangeTimeFarAheadOfTheHostsClockIsTakenAsNow) {
    auto customer = [&](const std::string& stamp, const std::string& name) {
        return json{{"entity", "customers"},
                    {"public_id", "c-future"},
                    {"updated_at", stamp},
                    {"fields", {{"name", name}}},
                    {"refs", {{"organization_public_id", a_.org_key}}}};
    };
    const auto before = db::utcnow();
    ASSERT_EQ(push(json::array({customer("9999-12-31T23:59:59+00:00", "Far")}), a_).acked.size(), 1u);
    const auto stored = in([](Session& s) {
        return s.query_one("SELECT updated_at FROM customers WHERE public_id = 'c-future'")->get_datetime(0);
    });
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, db::utcnow() + std::chrono::duration_cast<std::chrono::microseconds>(host::MAX_CLOCK_SKEW));
    // A later change from a till with a right clock still wins.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(push(json::array({customer(sync::iso_utc(db::utcnow()), "Near")}), a_).acked.size(), 1u);
    in([](Session& s) {
        EXPECT_EQ(s.query_one("SELECT name FROM customers WHERE public_id = 'c-future'")->get_text(0), "Near");
    });
}

// The same holds for the stamps a record carries among its fields, with or without its own.
TEST_P(PushTest, StampsAmongTheFieldsAreHeldToTheHostsClock) {
    const std::string far = "9999-12-31T23:59:59+00:00";
    struct Case {
        const char* key;
        bool top_level;
    };
    for (const Case& c : {Case{"c-fields-only", false}, Case{"c-both", true}}) {
        json record{{"entity", "customers"},
                    {"public_id", c.key},
                    {"fields", {{"name", "Far"}, {"updated_at", far}, {"created_at", far}}},
                    {"refs", {{"organization_public_id", a_.org_key}}}};
        if (c.top_level) record["updated_at"] = sync::iso_utc(db::utcnow());
        const auto before = db::utcnow();
        ASSERT_EQ(push(json::array({record}), a_).acked.size(), 1u) << c.key;
        const auto latest = db::utcnow() + std::chrono::duration_cast<std::chrono::microseconds>(host::MAX_CLOCK_SKEW);
        in([&](Session& s) {
            auto row = s.query_one("SELECT updated_at, created_at FROM customers WHERE public_id = ?", {std::string(c.key)});
            ASSERT_TRUE(row) << c.key;
            for (int i : {0, 1}) {
                EXPECT_GE(row->get_datetime(i), before - std::chrono::seconds(1)) << c.key << " " << i;
                EXPECT_LE(row->get_datetime(i), latest) << c.key << " " << i;
            }
        });
        // A later change from a till with a right clock still wins.
        json near{{"entity", "customers"},
                  {"public_id", c.key},
                  {"updated_at", sync::iso_utc(db::utcnow() + std::chrono::seconds(1))},
                  {"fields", {{"name", "Near"}}},
                  {"refs", {{"organization_public_id", a_.org_key}}}};
        ASSERT_EQ(push(json::array({near}), a_).acked.size(), 1u) << c.key;
        in([&](Session& s) {
            EXPECT_EQ(s.query_one("SELECT name FROM customers WHERE public_id = ?", {std::string(c.key)})->get_text(0),
                      "Near")
                << c.key;
        });
    }
}

TEST_P(PushTest, ARefusalEchoesOnlyValuesThatPassedTheirCheck) {
    const std::string hostile_key = "'); DROP TABLE sales; -- <script>" + std::string(500, 'x');
    const std::string hostile_entity = "sales; <img src=x>";
    json bad_key = sale(hostile_key, "SALE-H1");
    json bad_entity = sale("k-entity", "SALE-H2");
    bad_entity["entity"] = hostile_entity;
    json not_allowed = {{"entity", "users"}, {"public_id", "k-user"}, {"fields", {{"username", "x"}}}};
    json no_key = sale("", "SALE-H3");
    const auto r = push(json::array({bad_key, bad_entity, not_allowed, no_key}), a_);
    EXPECT_TRUE(r.acked.empty());
    struct Want {
        std::string entity, public_id, reason, field;
    };
    const std::vector<Want> want = {
        {"users", "k-user", "not_allowed", ""},  // refused in entity order: users before sales
        {"sales", "", "invalid_key", "public_id"},
        {"sales", "", "invalid_key", "public_id"},
        {"", "k-entity", "unknown_entity", "entity"},
    };
    ASSERT_EQ(r.refused.size(), want.size());
    std::multiset<std::string> got, expected;
    for (const auto& f : r.refused) got.insert(f.entity + "|" + f.public_id + "|" + f.reason + "|" + f.field);
    for (const auto& w : want) expected.insert(w.entity + "|" + w.public_id + "|" + w.reason + "|" + w.field);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(stored_sales().size(), 0u);
}


// A sale a till pushes is checked on the host as the sale service checks a cart: the seller, the
// lines' quantities and figures, the payments, and that everything adds up to the cent. The rows
// travel one by one (sale, lines, payments, possibly in different pushes), so each is judged on
// arrival; a payment is judged with every line of its sale already there. A refused row is told
// back to the till with its reason and nothing of it is stored.
TEST_P(PushTest, APushedSaleIsCheckedAsTheTillsSaleServiceChecksACart) {
    std::string seller_key = a_.user_key, without_sell_key, inactive_key;
    in([&](Session& s) {
        services::payments::ensure_default_methods(s, a_.org);
        const std::int64_t role = tavrin::testing::role_id(s, "cashier");
        const auto without_sell = tavrin::testing::add_user(s, role, "cashier", "no-sell", a_.org);
        domain::PermissionSet rights = domain::role_permissions("cashier");
        rights.erase("sell");
        tavrin::testing::set_rights(s, without_sell.id, rights);
        const auto inactive = tavrin::testing::add_user(s, role, "cashier", "inactive", a_.org);
        db::update(s, models::user(), inactive.id, db::Record{{"is_active", false}});
        without_sell_key = db::get(s, models::user(), without_sell.id)->get_text("public_id");
        inactive_key = db::get(s, models::user(), inactive.id)->get_text("public_id");
    });
    // Two lines, tax included in the prices: 2 x 10,00 less 2,00 untaxed, 1 x 11,60 at 16 %.
    const Figures figures{2800, 200, 160, 2960};
    const PushedLine first{2, 1000, 200, 0, 0, 1800};
    const PushedLine second{1, 1160, 0, 16, 160, 1160};

    struct Case {
        const char* name;
        std::vector<std::vector<json>> pushes;  // one push after the other
        std::map<std::string, std::string> refused;  // key -> reason; every other record is taken
    };
    std::vector<Case> cases;
    const auto whole = [&](const std::string& k, std::vector<json> payments) {
        std::vector<json> out = {sale_with(k, figures, seller_key), sale_line(k + "-l1", k, first),
                                 sale_line(k + "-l2", k, second)};
        for (json& p : payments) out.push_back(std::move(p));
        return out;
    };
    cases.push_back({"a sound sale in one push", {whole("ok1", {sale_payment("ok1-p", "ok1", "cash", 2960, 3000, 40)})}, {}});
    cases.push_back({"its payments in later pushes, short of the total until the last",
                     {whole("ok2", {}), {sale_payment("ok2-p1", "ok2", "card", 1000)}, {sale_payment("ok2-p2", "ok2", "cash", 1960)}},
                     {}});
    cases.push_back({"cash beyond the total, as the till stores it handed over",
                     {whole("ok3", {sale_payment("ok3-p", "ok3", "cash", 5000)})}, {}});
    cases.push_back({"a seller without the right to sell",
                     {{sale_with("s1", figures, without_sell_key), sale_line("s1-l1", "s1", first)}},
                     {{"s1", "seller_not_allowed"}, {"s1-l1", "unknown_parent"}}});
    cases.push_back({"a deactivated seller", {{sale_with("s2", figures, inactive_key)}}, {{"s2", "seller_not_allowed"}}});
    cases.push_back({"a negative figure", {{sale_with("s3", {2800, 200, 160, -1}, seller_key)}}, {{"s3", "does_not_add_up"}}});
    for (const auto& [n, l] : std::vector<std::pair<std::string, PushedLine>>{
             {"q0", {0, 1000, 0, 0, 0, 0}}, {"qneg", {-1, 1000, 0, 0, 0, -1000}}}) {
        cases.push_back({"a line of no or a negative quantity",
                         {{sale_with(n, figures, seller_key), sale_line(n + "-l", n, l)}},
                         {{n + "-l", "invalid_quantity"}}});
    }
    cases.push_back({"a line discount beyond its gross",
                     {{sale_with("d1", figures, seller_key), sale_line("d1-l", "d1", {1, 1000, 1500, 0, 0, 0})}},
                     {{"d1-l", "invalid_discount"}}});
    cases.push_back({"a line total its price and quantity do not give",
                     {{sale_with("t1", figures, seller_key), sale_line("t1-l", "t1", {2, 1000, 200, 0, 0, 1500})}},
                     {{"t1-l", "does_not_add_up"}}});
    cases.push_back({"a line tax its rate does not give",
                     {{sale_with("t2", figures, seller_key), sale_line("t2-l", "t2", {1, 1160, 0, 16, 100, 1160})}},
                     {{"t2-l", "does_not_add_up"}}});
    cases.push_back({"a line beyond the sale's subtotal",
                     {{sale_with("t3", figures, seller_key), sale_line("t3-l1", "t3", first), sale_line("t3-l2", "t3", second),
                       sale_line("t3-l3", "t3", {1, 500, 0, 0, 0, 500})}},
                     {{"t3-l3", "does_not_add_up"}}});
    cases.push_back({"a payment whose sale's lines fall short of its total",
                     {{sale_with("t4", figures, seller_key), sale_line("t4-l1", "t4", first),
                       sale_payment("t4-p", "t4", "cash", 2960)}},
                     {{"t4-p", "does_not_add_up"}}});
    cases.push_back({"a sale whose figures its lines do not give",
                     {whole("t5", {}), {sale_payment("t5-p", "t5", "cash", 2960)}},
                     {}});
    cases.back().pushes.front().front()["fields"]["tax_minor"] = 150;
    cases.back().refused = {{"t5-p", "does_not_add_up"}};
    cases.push_back({"a card paying more than the total", {whole("p1", {sale_payment("p1-p", "p1", "card", 3000)})},
                     {{"p1-p", "overpaid"}}});
    cases.push_back({"cards adding up to more than the total, in two pushes",
                     {whole("p2", {sale_payment("p2-p1", "p2", "card", 2000)}), {sale_payment("p2-p2", "p2", "mpesa", 1000)}},
                     {{"p2-p2", "overpaid"}}});
    cases.push_back({"an unknown method", {whole("p3", {sale_payment("p3-p", "p3", "gold", 2960)})},
                     {{"p3-p", "unknown_payment_method"}}});
    cases.push_back({"change from a card", {whole("p4", {sale_payment("p4-p", "p4", "card", 2960, 3000, 40)})},
                     {{"p4-p", "invalid_tender"}}});
    cases.push_back({"cash tendered that is not the amount and its change",
                     {whole("p5", {sale_payment("p5-p", "p5", "cash", 2960, 3000, 10)})}, {{"p5-p", "invalid_tender"}}});
    cases.push_back({"a negative payment", {whole("p6", {sale_payment("p6-p", "p6", "cash", -1)})},
                     {{"p6-p", "invalid_tender"}}});
    {
        // Pushed again later: a void is taken, a new total or quantity is not.
        json voided = sale_with("u1", figures, seller_key);
        voided["updated_at"] = "2026-01-02T11:00:00+00:00";
        voided["fields"]["status"] = "voided";
        json retotalled = voided;
        retotalled["updated_at"] = "2026-01-02T12:00:00+00:00";
        retotalled["fields"]["total_minor"] = 1;
        json requantified = sale_line("u1-l1", "u1", {1, 1000, 200, 0, 0, 800});
        requantified["updated_at"] = "2026-01-02T12:00:00+00:00";
        json refunded = sale_line("u1-l2", "u1", second);
        refunded["updated_at"] = "2026-01-02T12:00:00+00:00";
        refunded["fields"]["refunded_qty"] = 1;
        cases.push_back({"a later push of a held sale",
                         {whole("u1", {sale_payment("u1-p", "u1", "cash", 2960)}), {voided}, {retotalled, requantified, refunded}},
                         {{"u1#3", "figures_changed"}, {"u1-l1#3", "figures_changed"}}});
    }
    cases.push_back({"a held cart", {{sale_with("h1", figures, seller_key)}}, {}});
    cases.back().pushes.front().front()["fields"]["status"] = "held";
    cases.back().refused = {{"h1", "invalid_status"}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            const auto r = push(json(c.pushes[i]), a_);
            std::map<std::string, std::string> refused;
            for (const auto& f : r.refused) refused[f.public_id] = f.reason;
            for (const json& rec : c.pushes[i]) {
                const std::string key = rec["public_id"].get<std::string>();
                // "#n": refused in the n-th push only
                std::string reason;
                if (auto it = c.refused.find(key + "#" + std::to_string(i + 1)); it != c.refused.end()) {
                    reason = it->second;
                } else if (auto it2 = c.refused.find(key); it2 != c.refused.end()) {
                    reason = it2->second;
                }
                const bool acked = std::find(r.acked.begin(), r.acked.end(), key) != r.acked.end();
                EXPECT_EQ(refused.count(key) ? refused[key] : std::string(), reason) << key << " in push " << i + 1;
                EXPECT_EQ(acked, reason.empty()) << key << " in push " << i + 1;
                if (reason.empty() || reason == "figures_changed") continue;
                in([&](Session& s) {
                    EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM " + rec["entity"].get<std::string>() + " WHERE public_id = ?",
                                        {key}),
                              0)
                        << key;
                });
            }
        }
    }
    // What a refused later push would have changed stands as first taken.
    in([&](Session& s) {
        const auto sale = db::select_one_by(s, models::sale(), db::Record{{"public_id", "u1"}});
        ASSERT_TRUE(sale.has_value());
        EXPECT_EQ(sale->get_text("status"), "voided");
        EXPECT_EQ(sale->get_int("total_minor"), 2960);
        EXPECT_EQ(query_int(s, "SELECT qty FROM sale_lines WHERE public_id = ?", {std::string("u1-l1")}), 2);
        EXPECT_EQ(query_int(s, "SELECT refunded_qty FROM sale_lines WHERE public_id = ?", {std::string("u1-l2")}), 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM payments WHERE public_id IN ('ok2-p1', 'ok2-p2')"), 2);
    });
}

// With tax added on top of the prices, an order discount's cents fall where the till's cart order
// puts them (the last line takes what the shares leave), so the order of the lines moves a cent
// of tax. The host receives the lines in whatever order they travel (a line retried later comes
// after the others): a sale the till made is taken whichever order its lines arrive in, and a
// sale a cent off is refused in every order.
TEST_P(PushTest, ASaleWithTaxOnTopIsTakenWhicheverOrderItsLinesArriveIn) {
    in([&](Session& s) {
        services::payments::ensure_default_methods(s, a_.org);
        db::update(s, models::organization(), a_.org, db::Record{{"tax_inclusive", false}});
    });
    namespace sales = services::sales;
    // The cart as the till rang it up; its figures as the till's cart gives them.
    const std::vector<std::array<std::int64_t, 3>> rung = {{1, 993, 16}, {3, 332, 8}, {1, 1250, 16}};  // qty, price, %
    const std::int64_t order_discount = 100;
    std::vector<sales::CartLine> cart;
    std::vector<PushedLine> pushed;
    for (const auto& [qty, price, rate] : rung) {
        sales::CartLine l;
        l.product_id = a_.product;
        l.qty = qty;
        l.unit_price_minor = price;
        l.tax_rate = utils::Decimal(rate);
        cart.push_back(l);
        const sales::LineTotals own = sales::compute_line_totals(std::span(&cart.back(), 1), false, 0).front();
        pushed.push_back({qty, price, 0, rate, own.tax_minor, own.total_minor});
    }
    const sales::CartTotals t = sales::compute_totals(cart, false, order_discount);
    const Figures made{t.subtotal_minor, t.discount_minor, t.tax_minor, t.total_minor};
    // The case is one where the order matters: another line last gives another cent of tax.
    std::vector<sales::CartLine> other_last = {cart[0], cart[2], cart[1]};
    ASSERT_NE(sales::compute_totals(other_last, false, order_discount).tax_minor, made.tax);

    struct Case {
        std::array<int, 3> order;  // the cart's lines in the order they reach the host
        std::int64_t tax_off;      // cents added to the sale's tax and total
        bool taken;
    };
    std::vector<Case> cases;
    std::array<int, 3> order = {0, 1, 2};
    do {
        cases.push_back({order, 0, true});
    } while (std::next_permutation(order.begin(), order.end()));
    for (std::int64_t off : {1, -1}) {
        cases.push_back({{0, 1, 2}, off, false});
        cases.push_back({{2, 1, 0}, off, false});
    }
    int n = 0;
    for (const Case& c : cases) {
        const std::string k = "top" + std::to_string(++n);
        SCOPED_TRACE(k + " order " + std::to_string(c.order[0]) + std::to_string(c.order[1]) + std::to_string(c.order[2]) +
                     " off " + std::to_string(c.tax_off));
        Figures f = made;
        f.tax += c.tax_off;
        f.total += c.tax_off;
        json records = json::array({sale_with(k, f, a_.user_key)});
        for (int i : c.order) records.push_back(sale_line(k + "-l" + std::to_string(i), k, pushed[static_cast<std::size_t>(i)]));
        const json pay = sale_payment(k + "-p", k, "cash", f.total);
        // The lines in one push, the payment in the next, as a till retrying a line sends them.
        const auto lines = push(records, a_);
        EXPECT_TRUE(lines.refused.empty());
        EXPECT_EQ(lines.acked.size(), 4u);
        const auto paid = push(json::array({pay}), a_);
        if (c.taken) {
            EXPECT_EQ(paid.acked, std::vector<std::string>{k + "-p"});
            EXPECT_TRUE(paid.refused.empty());
        } else {
            ASSERT_EQ(paid.refused.size(), 1u);
            EXPECT_EQ(paid.refused.front().reason, "does_not_add_up");
        }
    }
}

// A sale's stock movements travel after the sale. While the host refuses the sale (or a line or
// payment of it) its movements are refused with the same reason, so the host's stock does not
// move for a sale it does not hold; once the till sends them again and the sale is taken, they
// count.
TEST_P(PushTest, TheStockOfARefusedSaleMovesOnTheHostOnlyOnceTheSaleIsTaken) {
    std::int64_t seller = 0;
    std::string seller_key;
    domain::PermissionSet rights = domain::role_permissions("cashier");
    in([&](Session& s) {
        services::payments::ensure_default_methods(s, a_.org);
        const auto u = tavrin::testing::add_user(s, tavrin::testing::role_id(s, "cashier"), "cashier", "cut-off", a_.org);
        seller = u.id;
        seller_key = db::get(s, models::user(), u.id)->get_text("public_id");
    });
    const auto set_sell = [&](bool may) {
        domain::PermissionSet r = rights;
        if (!may) r.erase("sell");
        in([&](Session& s) {
            s.execute("DELETE FROM user_permissions WHERE user_id = ?", {seller});
            tavrin::testing::set_rights(s, seller, r);
        });
    };
    // One line of 1 x 10,00, untaxed, tax included in the prices.
    const Figures figures{1000, 0, 0, 1000};
    const auto sale_of = [&](const std::string& k, std::int64_t paid, const std::string& method = "cash") {
        json move = movement(k + "-m");
        move["fields"]["reference_type"] = "sale";
        move["fields"]["reference_id"] = k;
        return json::array({sale_with(k, figures, seller_key), sale_line(k + "-l", k, {1, 1000, 0, 0, 0, 1000}),
                            sale_payment(k + "-p", k, method, paid), move});
    };
    struct Case {
        const char* name;
        json first;            // refused in part
        std::string reason;    // the movement's, as its sale's
        bool cut_off;          // the seller lacks "sell" at the first push
        json again;            // the till's retry, taken whole
    };
    const std::vector<Case> cases = {
        {"a seller the host cut off", sale_of("cut", 1000), "seller_not_allowed", true, sale_of("cut", 1000)},
        {"a card paying beyond the total", sale_of("over", 1500, "card"), "overpaid", false, nullptr},
        {"its sale not on the host", json::array({sale_of("alone", 1000).back()}), "unknown_parent", false,
         sale_of("alone", 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_sell(!c.cut_off);
        const std::int64_t before = balance();
        const std::string move_key = c.first.back()["public_id"].get<std::string>();
        const auto r = push(c.first, a_);
        std::map<std::string, std::string> refused;
        for (const auto& f : r.refused) refused[f.public_id] = f.reason;
        EXPECT_EQ(refused[move_key], c.reason);
        EXPECT_EQ(balance(), before);
        in([&](Session& s) {
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements WHERE public_id = ?", {move_key}), 0);
        });
        if (c.again.is_null()) continue;
        set_sell(true);
        const auto taken = push(c.again, a_);
        EXPECT_TRUE(taken.refused.empty());
        EXPECT_EQ(std::count(taken.acked.begin(), taken.acked.end(), move_key), 1);
        EXPECT_EQ(balance(), before - 1);
    }
}

}  // namespace
