// One process of the sync soak: the host or a till, each in a data directory of its own, meant
// to be killed at any moment and started again on the same directory.
//
//   soak_worker host DIR DATABASE PORT
//       serves the API over HTTPS (its certificate kept in DIR/tls) on the test MariaDB server's
//       DATABASE; says "ready" and waits for its end.
//   soak_worker till DIR URL NAME ORGANIZATION SEED
//       on its first start a demo shop on an encrypted file, paired with the host at URL as
//       NAME; then one cycle, "ready", and until its end sells (voids, refunds, opens and
//       closes shifts) the host's products ("SOAK-" codes) as its "gerente" of ORGANIZATION (its
//       public key), at its default location, while a second thread runs cycles every 0.1-0.7 s.
//   soak_worker drain DIR
//       cycles until nothing is pending (at most 20); exits 0 when nothing is.
#include "support/test_env.hpp"
#include "support_db/server_db.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/seed.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/pairing.hpp"
#include "tavrin/sync/server/boot.hpp"
#include "tavrin/sync/server/host.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
namespace sales = tavrin::services::sales;
namespace shifts = tavrin::services::shifts;
using db::Session;

// The paths are worked out from the environment, so the variable is set first and the refresh
// follows. Both have to come before the configuration or the engine is used, or the process would
// work in another directory.
void use_data_dir(const std::string& dir) {
    ::setenv("TAVRIN_DATA_DIR", dir.c_str(), 1);
    config::refresh_data_paths();
}

// Standard output to a pipe is buffered in blocks. Without the flush a parent reading it would
// wait for a "ready" that is still in the buffer. Messages for people go to stderr and stay out of
// its way.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// pause() returns once a signal handler has run, so it is called again; the process ends by being
// killed.
[[noreturn]] void wait_for_end() {
    for (;;) ::pause();
}

// Exits with 2 when no test server is set up and with 3 when the API does not start.
int run_host(const std::string& dir, const std::string& database, int port) {
    use_data_dir(dir);
    const auto server = tavrin::testing::mysql_test_server();
    if (!server) return 2;
    db::DatabaseConfig cfg = tavrin::testing::server_config(*server, database);
    cfg.backend = "mysql";
    cfg.configured = true;
    // Saved before get_engine() below, which opens the database that the configuration names.
    db::save_db_config(cfg);
    sync::server::ServerOptions o;
    o.port = port;
    o.bind_address = "127.0.0.1";
    o.engine = db::get_engine();
    o.plain_http = false;
    o.tls_dir = std::filesystem::path(dir) / "tls";
    if (!sync::server::start_sync_server(o)) return 3;
    say("ready");
    wait_for_end();
}

// The configuration is written on the first start alone, so a restart after a kill opens the same
// file again. The schema is brought up before the number blocks are installed, and both are done
// on each start.
std::shared_ptr<db::Engine> open_till(const std::string& dir) {
    use_data_dir(dir);
    if (!db::is_configured()) db::save_db_config(db::default_sqlite_config());
    auto engine = db::get_engine();
    db::init_db(*engine);
    sync::server::install_number_blocks();
    return engine;
}

sync::SyncResult cycle(const std::shared_ptr<db::Engine>& engine) {
    sync::CycleOptions o;
    o.engine = engine;
    return sync::run_sync_once(o);
}

// Belongs to the selling thread. The syncing thread shares the engine but has its own random
// numbers, so nothing here needs a lock.
struct Seller {
    std::shared_ptr<db::Engine> engine;
    domain::SessionUser user;
    std::vector<std::pair<std::int64_t, std::int64_t>> products;  // id, price
    // Starts empty in each process, so voids and refunds after a restart do not reach back to
    // sales of an earlier run.
    std::vector<std::int64_t> sold;                                // this run's sales
    std::mt19937 rng;

    // Gives 0 to n - 1. n must not be 0, as the remainder would divide by it; callers pass a
    // constant or the size of a list known to hold something.
    std::int64_t pick(std::int64_t n) { return static_cast<std::int64_t>(rng() % static_cast<unsigned>(n)); }

    // Read once, after the first cycle. Prices that a later cycle brings are not taken up until
    // the process starts again.
    void load() {
        db::session_scope(*engine, [&](Session& s) {
            products.clear();
            for (const db::Row& r : s.query("SELECT id, sell_price_minor FROM products WHERE organization_id = ? AND "
                                            "sku LIKE 'SOAK-%' AND deleted_at IS NULL ORDER BY id",
                                            {user.organization_id})) {
                products.emplace_back(r.get_int(0), r.get_int(1));
            }
        });
    }

    // Runs in the caller's session, so a shift opened here is stored together with the sale that
    // needed it.
    std::optional<std::int64_t> open_shift(Session& s) {
        if (auto open = shifts::get_open_shift(s, user)) return open->id();
        return shifts::open_shift(s, user, 1000).id();
    }

    void sell() {
        db::session_scope(*engine, [&](Session& s) {
            const auto shift = open_shift(s);
            sales::Cart cart;
            std::int64_t total = 0;
            const auto lines = 1 + pick(3);
            for (std::int64_t i = 0; i < lines; ++i) {
                // The same product may be drawn for more than one line. With 2 units at 250 and 1
                // at 100 the total is 600, and the tender below pays exactly that.
                const auto& [id, price] = products[static_cast<std::size_t>(pick(static_cast<std::int64_t>(products.size())))];
                sales::CartLine l;
                l.product_id = id;
                l.description = "item";
                l.qty = 1 + pick(2);
                l.unit_price_minor = price;
                total += l.qty * price;
                cart.lines.push_back(l);
            }
            std::vector<sales::Tender> tenders{{"cash", total, total, std::int64_t{0}}};
            sold.push_back(sales::complete_sale(s, user, cart, tenders, shift).sale.id());
        });
    }

    // Of the rolls 0 to 99, 0-4 void, 5-9 refund, 10-12 close the shift and the rest sell. While
    // nothing has been sold, a roll below 10 fails both first tests and falls to the closing
    // branch.
    void step() {
        const auto roll = pick(100);
        if (roll < 5 && !sold.empty()) {
            // The id stays in the list, so a sale can be drawn again after it was voided or
            // refunded. If the service refuses that, the loop in run_till prints the error and
            // goes on.
            const auto id = sold[static_cast<std::size_t>(pick(static_cast<std::int64_t>(sold.size())))];
            db::session_scope(*engine, [&](Session& s) { sales::void_sale(s, user, id, "soak"); });
        } else if (roll < 10 && !sold.empty()) {
            const auto id = sold[static_cast<std::size_t>(pick(static_cast<std::int64_t>(sold.size())))];
            db::session_scope(*engine, [&](Session& s) {
                // The refund names a line by its id, so the sale is read first; one unit of its
                // first line is given back.
                auto sale = sales::get_sale(s, user.organization_id, id);
                if (!sale || sale->lines.empty()) return;
                sales::refund_sale(s, user, id, {{sale->lines.front().id(), 1}});
            });
        } else if (roll < 13) {
            db::session_scope(*engine, [&](Session& s) {
                // With no shift open this step does nothing. After a close, the next sale opens a
                // new shift.
                if (shifts::get_open_shift(s, user)) shifts::close_shift(s, user, 1000, "soak");
            });
        } else {
            sell();
        }
    }
};

int run_till(const std::string& dir, const std::string& url, const std::string& name, const std::string& organization,
             unsigned seed) {
    // Asked before open_till(), which writes this very file; afterwards every start would look
    // like a later one.
    const bool first = !std::filesystem::exists(std::filesystem::path(dir) / std::string(db::DB_CONFIG_FILE_NAME));
    auto engine = open_till(dir);
    if (first) {
        // The demo's administrator pairs the till, sending the host supervisor's name.
        tavrin::domain::SessionUser installer = db::session_scope(*engine, [](Session& s) {
            services::seed::seed_demo(s);
            tavrin::domain::SessionUser u;
            u.id = s.query_one("SELECT id FROM users WHERE username = 'admin'")->get_int(0);
            return u;
        });
        // The id remains that of the local administrator, while name and role are set by hand for
        // the pairing call.
        installer.username = installer.display_name = "gerente";
        installer.role_code = "admin";
        sync::pair_terminal(installer, url, name, "1234", {}, std::chrono::seconds(60));
    }
    // Brings the host's users and products, so it has to come before the lookup. Its result is
    // printed but not tested: after a restart the rows may be there from an earlier run, and the
    // lookup decides.
    const auto first_cycle = cycle(engine);
    std::fprintf(stderr, "%s first cycle: %s\n", name.c_str(), first_cycle.message.c_str());

    Seller seller{engine, {}, {}, {}, std::mt19937(seed)};
    // The user name alone could also match a user of the local demo shop. The organisation's
    // public key settles which is meant, and the local ids are then read from this till's own
    // database.
    const bool found = db::session_scope(*engine, [&](Session& s) {
        auto u = s.query_one(
            "SELECT u.id, u.organization_id, r.code FROM users u JOIN organizations o ON o.id = u.organization_id "
            "JOIN roles r ON r.id = u.role_id WHERE u.username = 'gerente' AND o.public_id = ?",
            {organization});
        if (!u) return false;
        seller.user.id = u->get_int(0);
        seller.user.username = "gerente";
        seller.user.organization_id = u->get_int(1);
        seller.user.role_code = u->get_text(2);
        // Where sign-in places the user: the organisation's default location.
        auto loc = s.query_one("SELECT id FROM locations WHERE organization_id = ? AND is_default = ? ORDER BY id",
                               {seller.user.organization_id, true});
        // A missing default location ends the process as a missing user does, with exit code 4.
        if (!loc) return false;
        seller.user.location_id = loc->get_int(0);
        return true;
    });
    if (!found) {
        std::fprintf(stderr, "%s: the host's user has not arrived\n", name.c_str());
        return 4;
    }
    seller.load();
    // An empty list would also make pick() divide by zero in sell().
    if (seller.products.empty()) {
        std::fprintf(stderr, "%s: no products\n", name.c_str());
        return 5;
    }
    say("ready");

    // Takes its own reference to the engine, as the thread is detached. The seed is changed so
    // that its pauses do not follow the seller's draws; the pause is 100 to 699 ms.
    std::thread syncer([engine, seed] {
        std::mt19937 rng(seed * 7 + 1);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 600));
            // The result is dropped, since the next round tries again whatever is still pending.
            cycle(engine);
        }
    });
    syncer.detach();
    for (;;) {
        try {
            seller.step();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + seller.pick(60)));
    }
}

int run_drain(const std::string& dir) {
    auto engine = open_till(dir);
    for (int i = 0; i < 20; ++i) {
        const auto r = cycle(engine);
        // Counted after the cycle. An empty outbox is not enough to finish: a cycle that reports
        // errors is followed by another.
        const auto pending = db::session_scope(*engine, [](Session& s) {
            return s.query_one("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL")->get_int(0);
        });
        std::fprintf(stderr, "drain: %s, pending %lld\n", r.message.c_str(), static_cast<long long>(pending));
        if (pending == 0 && r.errors == 0) return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    try {
        // The number of arguments has to match exactly, or the call falls through to the usage
        // line and exit code 2. A port that is not a number is read as 0.
        if (a.size() == 4 && a[0] == "host") return run_host(a[1], a[2], std::atoi(a[3].c_str()));
        if (a.size() == 6 && a[0] == "till") {
            return run_till(a[1], a[2], a[3], a[4], static_cast<unsigned>(std::strtoul(a[5].c_str(), nullptr, 10)));
        }
        if (a.size() == 2 && a[0] == "drain") return run_drain(a[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_worker: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: soak_worker host|till|drain ...\n");
    return 2;
}
