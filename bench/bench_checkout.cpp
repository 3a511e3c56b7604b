// A till sale from a 10-line cart to the sale-done state, as the checkout page drives it: the
// sale committed on the encrypted local file, the receipt text, its PDF copy, the receipt sent to
// a network printer on 127.0.0.1 and the drawer pulse after it.
#include "tavrin/config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/app.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_checkout_core.hpp"
#include "tavrin/utils/ids.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

// A printer that reads every job to its end and throws it away.
class SinkPrinter {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one at bind and
    // getsockname reads it back for address().
    SinkPrinter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // One thread serves the connections in turn; a further job waits in the listen backlog
        // until the one before it is drained.
        thread_ = std::thread([this] {
            char buf[8192];
            while (true) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                // read gives 0 once the sender closes its side, so a connection counts as one job
                // however many 8192-byte pieces it came in.
                while (::read(c, buf, sizeof buf) > 0) {
                }
                ::close(c);
                ++jobs;
            }
        });
    }
    ~SinkPrinter() {
        // The flag goes up before the shutdown that wakes the blocked accept, so the thread finds
        // it set and returns; the join keeps the members it uses alive until then.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> jobs{0};

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The printer is a member, so it is already listening when the constructor body stores its
// address, and it stops only after the destructor body has run.
struct Fixture {
    fs::path dir;
    ui::AppState state;
    SinkPrinter printer;

    Fixture() {
        dir = fs::temp_directory_path() / ("tavrin-bench-checkout-" + utils::new_uuid());
        fs::create_directories(dir);
        ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
        // The paths are read again after the variable is set and before the database is
        // bootstrapped, so the run works in its own scratch folder.
        config::refresh_data_paths();
        services::runtime::ensure_backend_for_platform();
        ui::app::bootstrap_db(true);
        db::session_scope([&](db::Session& s) {
            const auto u = s.query_one(
                "SELECT u.id, u.organization_id, u.display_name, l.id FROM users u JOIN locations l ON "
                "l.organization_id = u.organization_id WHERE u.username = 'caixa' ORDER BY l.id LIMIT 1");
            // The cashier is put together from the row instead of logging in; the shift below is
            // opened for this same user.
            domain::SessionUser user;
            user.id = u->get_int(std::size_t{0});
            user.organization_id = u->get_int(std::size_t{1});
            user.username = "caixa";
            user.display_name = u->get_text(std::size_t{2});
            user.role_code = "cashier";
            user.location_id = u->get_int(std::size_t{3});
            state.user = user;
            // Stock for every iteration the run may take.
            s.execute("UPDATE stock_balances SET qty = 1000000000");
            services::settings::set_setting(s, services::printing::K_PRINTER, printer.address());
            services::shifts::open_shift(s, user, 10000);
            const auto found = s.query(
                "SELECT id, name, sell_price_minor FROM products WHERE track_stock = 1 AND sold_by = 'unit' "
                "AND is_active = 1 ORDER BY id LIMIT 10");
            // A small demo catalogue is used round again, so the cart always has ten lines.
            for (std::size_t i = 0; !found.empty() && i < 10; ++i) {
                const db::Row& r = found[i % found.size()];
                services::sales::CartLine line;
                line.product_id = r.get_int(std::size_t{0});
                line.description = r.get_text(std::size_t{1});
                line.qty = 2;
                line.unit_price_minor = r.get_int(std::size_t{2});
                state.cart.lines.push_back(line);
            }
        });
        // One product is enough to fill ten lines, so this throws only when the query found none.
        if (state.cart.lines.size() != 10) throw std::runtime_error("demo shop has fewer than 10 products");
    }
    ~Fixture() {
        // The engine is let go before its folder is deleted; the error code keeps a failed delete
        // from throwing out of a destructor.
        db::reset_engine();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_CheckoutToSaleDone(benchmark::State& st) {
    // Static, because the library calls this function several times while it settles the iteration
    // count: the shop is set up once and its sales pile up over those calls.
    static Fixture f;
    const auto totals = services::sales::compute_totals(f.state.cart.lines, true);
    // Half goes on the card and cash is offered for the whole total: for 1000, card 500 and cash
    // 1000, which is 500 more than is due.
    const std::vector<ui::views::TenderRow> rows{{"card", "Card", totals.total_minor / 2, false},
                                                 {"cash", "Cash", totals.total_minor, true}};
    const auto tenders = ui::views::build_tenders(rows, totals.total_minor);
    for (auto _ : st) {
        auto result = ui::views::finalize_sale(nullptr, f.state, tenders, true, true);
        // After an error the library ends the loop at the next step, though the rest of this pass
        // still runs.
        if (!result.printed) st.SkipWithError("receipt not printed");
        benchmark::DoNotOptimize(result);
    }
    // Counted since the fixture was built, so jobs of the earlier calls are included.
    st.counters["printer_jobs"] = f.printer.jobs.load();
}
BENCHMARK(BM_CheckoutToSaleDone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
