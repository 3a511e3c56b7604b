// The back-office screens offscreen on a shop of 1,000,000 products and 100,000 customers: the
// products screen opened to its first page painted, a search repainted (and the document
// editor's search of 40 products on the same catalogue), the list read page by page as it
// scrolls (with the window's memory before and after), the pricing line editor opened on its
// 500 products, the customers screen opened, and the users screen's activity tab on a long
// audit trail. Per-call times as median and 99th percentile (counters p50_us, p99_us); the CPU
// column is the whole process's, the workers that read for the screens included. Each screen
// replaces the one before for good, and searches type a different text each time.
#include "bench_support.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/customers_view.hpp"
#include "tavrin/ui/views/documents_view.hpp"
#include "tavrin/ui/views/pricing_view.hpp"
#include "tavrin/ui/views/products_list.hpp"
#include "tavrin/ui/views/products_view.hpp"
#include "tavrin/ui/views/users_view.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QThreadPool>
#include <QTabWidget>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

using namespace tavrin;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Latencies;
using ui::views::products_list::ProductListModel;

namespace {

// TAVRIN_BENCH_PRODUCTS and TAVRIN_BENCH_CUSTOMERS give a smaller shop for a quick run.
int wanted(const char* name, int otherwise) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : otherwise;
}
const int PRODUCTS = wanted("TAVRIN_BENCH_PRODUCTS", 1'000'000);
const int CUSTOMERS = wanted("TAVRIN_BENCH_CUSTOMERS", 100'000);

double rss_mb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Processes events until `done` holds; after 60 s the run stops, naming what it waited for.
template <class F>
void wait_for(F done, const char* what = "the screen") {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (done()) return;
    std::fprintf(stderr, "gave up waiting for %s\n", what);
    std::abort();
}

struct Shop {
    fs::path dir;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<ui::components::Page> page;
    ui::AppState state;

    bool kept = false;

    Shop() {
        // TAVRIN_BENCH_SHOP names a folder that keeps the shop between runs: filled by the first,
        // used as it is by the next (filling a million products takes minutes).
        if (const char* folder = std::getenv("TAVRIN_BENCH_SHOP")) {
            dir = folder;
            fs::create_directories(dir);
            kept = true;
        } else {
            std::string tmpl = (fs::temp_directory_path() / "tavrin-bench-backoffice-XXXXXX").string();
            dir = ::mkdtemp(tmpl.data());
        }
        const bool filled = kept && fs::exists(dir / "tavrin.db");
        ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
        ::setenv("TAVRIN_ADMIN_PIN", "4821", 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        config::refresh_data_paths();
        if (!services::runtime::ensure_backend_for_platform()) std::abort();
        const auto t0 = Clock::now();
        if (!filled) {
            db::session_scope([&](db::Session& s) { fill(s); });
            db::session_scope([](db::Session& s) { services::search_index::refresh_search_index(s); });
        }
        std::printf("set-up: %d products, %d customers in %.0f ms\n", PRODUCTS, CUSTOMERS, bench::ms_of(Clock::now() - t0));
        static int argc = 1;
        static char name[] = "bench_backoffice";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        page = std::make_unique<ui::components::Page>();
        ui::components::apply_theme(page.get(), "coastal", "light");
        page->resize(1280, 800);
        page->show();
        state.user = db::session_scope([](db::Session& s) { return services::auth::authenticate(s, "admin", "4821"); });
        if (!state.user) std::abort();
        db::session_scope([&](db::Session& s) {
            for (const auto& l : services::price_lists::list_price_lists(s, state.user->organization_id))
                if (l.code == "VIP") return;
            services::price_lists::create_price_list(s, *state.user, "VIP", "VIP");
        });
    }
    ~Shop() {
        page.reset();
        // Reads the screens left on the workers finish before the engine goes.
        QThreadPool::globalInstance()->waitForDone();
        db::reset_engine();
        std::error_code ec;
        if (!kept) fs::remove_all(dir, ec);
    }

    void fill(db::Session& s) {
        const std::int64_t org = services::settings::get_organization(s)->id();
        const std::int64_t category = s.query_one("SELECT id FROM categories ORDER BY id LIMIT 1")->get_int(std::size_t{0});
        bench::CatalogueWriter rows(s, org);
        std::mt19937 rng(20261216);
        for (int i = 0; i < PRODUCTS; ++i)
            rows.add({category, bench::catalogue_name(rng, i), "SKU-" + std::to_string(1'000'000 + i),
                      bench::primary_code(i), std::nullopt, std::int64_t{1000 + i % 5000}, std::int64_t{700 + i % 3000},
                      false});
        bench::Bulk customers(s, "customers", {"organization_id", "name", "phone", "public_id"});
        for (int i = 0; i < CUSTOMERS; ++i)
            customers.add({org, "Cliente " + std::to_string(100'000 + i), "84" + std::to_string(1'000'000 + i),
                           "bench-c-" + std::to_string(i)});
    }

    // Builds the screen as the page's root, returns it. The screen it replaces goes at once, as
    // the program's event loop deletes it on its next pass: outside a loop a deferred delete never
    // runs, and every later case would be timed with the old screens still alive beside it.
    QWidget* show(QWidget* root) {
        page->set_root(root);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return root;
    }
};

// The shop is taken down at the end of main, while Qt's own globals are still there: as a
// static, the application object went after them and crashed the run once its figures were out.
std::unique_ptr<Shop>& shop_slot() {
    static std::unique_ptr<Shop> s;
    return s;
}

Shop& shop() {
    auto& s = shop_slot();
    if (!s) s = std::make_unique<Shop>();
    return *s;
}

// The list of the screen just built (the one it replaced may not be gone yet).
ProductListModel* products_model(QWidget* root) {
    auto* m = root->findChild<ProductListModel*>("products.model");
    if (!m) std::abort();
    return m;
}

// Asks the list for its next page and waits for it. False when the list was read anew meanwhile
// (the screen refreshes after a change of the catalogue's tables): its first page is then back.
bool next_page(ProductListModel* m) {
    wait_for([&] { return !m->loading(); }, "a page on its way");
    const int pages = m->pages_read();
    m->fetchMore({});
    wait_for([&] { return m->pages_read() != pages && !m->loading(); }, "the next page");
    return m->pages_read() > pages;
}

void BM_ProductsScreenFirstPagePainted(benchmark::State& state) {
    Shop& s = shop();
    Latencies lat;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        QWidget* root = s.show(ui::views::build_products_view(s.page.get(), s.state));
        ProductListModel* m = products_model(root);
        wait_for([&] { return m->pages_read() >= 1; });
        s.page->repaint();
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "products screen to first page painted");
}
BENCHMARK(BM_ProductsScreenFirstPagePainted)->MeasureProcessCPUTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_ProductsSearchRepainted(benchmark::State& state) {
    Shop& s = shop();
    QWidget* root = s.show(ui::views::build_products_view(s.page.get(), s.state));
    ProductListModel* m = products_model(root);
    wait_for([&] { return m->pages_read() >= 1; });
    auto* search = root->findChild<QLineEdit*>("products.search");
    // A different text each time, as users type them.
    const std::vector<std::string> texts = bench::spread_of_texts(static_cast<std::size_t>(state.max_iterations));
    Latencies lat;
    std::size_t i = 0;
    for (auto _ : state) {
        search->setText(QString::fromStdString(texts[i++ % texts.size()]));
        const auto t0 = Clock::now();
        emit search->returnPressed();
        wait_for([&] { return m->pages_read() >= 1 && !m->loading(); }, "the searched page");
        s.page->repaint();
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "search to list repainted");
}
BENCHMARK(BM_ProductsSearchRepainted)->MeasureProcessCPUTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// The document editor's product search on the same 1,000,000 products: its 40 results read as
// the editor reads them, one read unit of work per text.
void BM_EditorProductSearch40(benchmark::State& state) {
    Shop& s = shop();
    const std::vector<std::string> texts = bench::spread_of_texts(static_cast<std::size_t>(state.max_iterations), 23);
    Latencies lat;
    std::size_t i = 0;
    int short_pages = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        const auto t0 = Clock::now();
        const auto rows = db::session_scope(
            [&](db::Session& ses) {
                services::products::ProductQuery q;
                q.query = text;
                q.active_only = true;
                q.limit = ui::views::DOCUMENTS_PRODUCT_LIMIT;
                return services::products::list_products(ses, s.state.user->organization_id, q);
            },
            db::Access::read);
        lat.add(Clock::now() - t0);
        if (static_cast<int>(rows.size()) != ui::views::DOCUMENTS_PRODUCT_LIMIT) ++short_pages;
    }
    state.counters["short_pages"] = short_pages;
    lat.report_us(state, "editor search, 40 results");
}
BENCHMARK(BM_EditorProductSearch40)->MeasureProcessCPUTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Reading on as the list scrolls: each page read after the last row of the one before.
void BM_ProductsScrollPageRead(benchmark::State& state) {
    Shop& s = shop();
    QWidget* root = s.show(ui::views::build_products_view(s.page.get(), s.state));
    ProductListModel* m = products_model(root);
    wait_for([&] { return m->pages_read() >= 1; });
    const double before = rss_mb();
    Latencies lat;
    int restarts = 0;
    for (auto _ : state) {
        // The view may have asked for a page of its own: the next one starts after it.
        wait_for([&] { return !m->loading(); }, "a page on its way");
        const auto t0 = Clock::now();
        if (next_page(m))
            lat.add(Clock::now() - t0);
        else
            ++restarts;
    }
    state.counters["list_read_anew"] = restarts;
    lat.report_us(state, "one page read while scrolling");
    state.counters["rows"] = m->rowCount();
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = rss_mb();
}
BENCHMARK(BM_ProductsScrollPageRead)->MeasureProcessCPUTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// The list scrolled far down, as a user holding the scroll bar's end would: a page read, the
// view moved to its last row and painted, again and again. The process's resident memory is
// taken at the start, after the first 500 pages and at the end; its growth per page between the
// last two, carried on to the list's last page, gives the memory at the end of the catalogue.
void BM_ProductsScrolledFar(benchmark::State& state) {
    Shop& s = shop();
    QWidget* root = s.show(ui::views::build_products_view(s.page.get(), s.state));
    ProductListModel* m = products_model(root);
    auto* view = root->findChild<QListView*>("products.list");
    if (!view) std::abort();
    wait_for([&] { return m->pages_read() >= 1; });
    constexpr int FAR_PAGES = 2500;
    constexpr int WARM_PAGES = 500;
    const double start = rss_mb();
    double warm = start;
    int restarts = 0;
    for (auto _ : state) {
        for (int p = 1; p < FAR_PAGES; ++p) {
            wait_for([&] { return !m->loading(); });
            if (m->complete()) break;
            if (!next_page(m)) ++restarts;
            view->scrollToBottom();
            view->viewport()->repaint();
            if (p == WARM_PAGES) warm = rss_mb();
        }
    }
    const double end = rss_mb();
    const double per_page = (end - warm) / std::max(1, m->pages_read() - WARM_PAGES);
    const double all_pages = static_cast<double>(PRODUCTS) / ui::views::products_list::PAGE_SIZE;
    state.counters["rows"] = m->rowCount();
    state.counters["list_read_anew"] = restarts;
    state.counters["resident_pages"] = m->resident_pages();
    state.counters["rss_start_mb"] = start;
    state.counters["rss_500_pages_mb"] = warm;
    state.counters["rss_end_mb"] = end;
    state.counters["kb_per_page"] = per_page * 1024.0;
    state.counters["rss_at_last_page_mb"] = end + per_page * std::max(0.0, all_pages - m->pages_read());
}
BENCHMARK(BM_ProductsScrolledFar)->MeasureProcessCPUTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PricingLineEditorOpened(benchmark::State& state) {
    Shop& s = shop();
    QWidget* root = s.show(ui::views::build_pricing_view(s.page.get(), s.state));
    QApplication::processEvents();
    Latencies lat;
    // Each call's wall and process CPU time: a slow call with little CPU waited for the machine.
    std::string calls;
    for (auto _ : state) {
        auto* edit = s.page->findChild<QAbstractButton*>("pricing.list.VIP.edit");
        if (!edit) std::abort();
        const std::clock_t cpu0 = std::clock();
        const auto t0 = Clock::now();
        edit->click();
        // The editor opens when its rows are read off the loop.
        wait_for([&] { return !root->property("busy").toBool(); }, "the line editor");
        auto* table = root->findChild<QTableWidget*>("pricing.lines");
        if (!table || table->rowCount() != 500) std::abort();
        s.page->repaint();
        lat.add(Clock::now() - t0);
        char call[48];
        std::snprintf(call, sizeof call, " %.0f/%.0f", bench::ms_of(Clock::now() - t0),
                      1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC);
        calls += call;
        state.PauseTiming();
        s.page->findChild<QAbstractButton*>("subpage.back")->click();
        QApplication::processEvents();
        // The closed editor goes now, not inside the next call's wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    std::printf("pricing line editor, each call wall/CPU ms:%s\n", calls.c_str());
    lat.report_us(state, "pricing line editor opened on 500 products");
}
BENCHMARK(BM_PricingLineEditorOpened)->MeasureProcessCPUTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_CustomersScreenOpened(benchmark::State& state) {
    Shop& s = shop();
    Latencies lat, all_rows;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        QWidget* root = s.show(ui::views::build_customers_view(s.page.get(), s.state));
        // Opened when its first rows are painted: the search field is there before they are read.
        wait_for([&] { return root->findChild<QWidget*>("customers.rows") != nullptr; }, "the first customer rows");
        s.page->repaint();
        lat.add(Clock::now() - t0);
        // The rows below the first screenful follow a batch per pass of the event loop.
        state.PauseTiming();
        wait_for([&] { return !root->property("loading").toBool(); }, "every customer row");
        all_rows.add(Clock::now() - t0);
        state.ResumeTiming();
    }
    all_rows.report_us(state, "customers screen with all its rows");
    lat.report_us(state, "customers screen opened");
}
BENCHMARK(BM_CustomersScreenOpened)->MeasureProcessCPUTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// The users screen on an audit trail of 200,000 entries (TAVRIN_BENCH_AUDIT for another size),
// a minute apart, by two users and the system: built, its activity tab chosen, to the first of its
// 100 newest entries painted (and, apart, to all 100). Its reads run off the loop, so the time is
// the screen's wait for them.
const int AUDIT_ENTRIES = wanted("TAVRIN_BENCH_AUDIT", 200'000);

// Tops the shop's audit trail up to `entries` (a kept shop keeps the ones written before).
void fill_audit_trail(Shop& s, int entries) {
    db::session_scope([&](db::Session& session) {
        const std::int64_t have = session.query_one("SELECT COUNT(*) FROM audit_logs")->get_int(std::size_t{0});
        const std::int64_t org = s.state.user->organization_id;
        const std::int64_t other =
            session.query_one("SELECT MAX(id) FROM users WHERE organization_id = ?", {org})->get_int(std::size_t{0});
        const std::array<const char*, 4> actions = {"sale.complete", "cash.out", "drawer.kick", "product.update"};
        const db::DateTime start = db::utcnow() - std::chrono::minutes(entries);
        bench::Bulk rows(session, "audit_logs",
                         {"organization_id", "user_id", "action", "detail", "created_at", "updated_at", "public_id"});
        for (std::int64_t i = have; i < entries; ++i) {
            const db::Value user = i % 3 == 0   ? db::Value{}
                                   : i % 3 == 1 ? db::Value{s.state.user->id}
                                                : db::Value{other};
            const db::DateTime at = start + std::chrono::minutes(i);
            rows.add({org, user, std::string(actions[static_cast<std::size_t>(i) % actions.size()]),
                      "SALE-" + std::to_string(100'000 + i), at, at, "bench-a-" + std::to_string(i)});
        }
    });
}

void BM_UsersActivityPainted(benchmark::State& state) {
    Shop& s = shop();
    const auto t_fill = Clock::now();
    fill_audit_trail(s, AUDIT_ENTRIES);
    std::printf("audit trail of %d entries ready in %.0f ms\n", AUDIT_ENTRIES, bench::ms_of(Clock::now() - t_fill));
    Latencies lat, all_rows;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        QWidget* root = s.show(ui::views::build_users_view(s.page.get(), s.state));
        root->findChild<QTabWidget*>("users.tabs")->setCurrentIndex(2);
        auto rows = [&] { return root->findChildren<QFrame*>("users.activity.row").size(); };
        wait_for([&] { return rows() > 0; }, "the activity's first rows");
        s.page->repaint();
        lat.add(Clock::now() - t0);
        // The rows below the first screenful follow a batch per pass of the event loop.
        state.PauseTiming();
        wait_for([&] { return !root->property("busy").toBool() && rows() == 100; }, "the activity");
        all_rows.add(Clock::now() - t0);
        // This screen goes now, not inside the next call.
        s.page->set_root(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    all_rows.report_us(state, "users screen with its activity of 100");
    lat.report_us(state, "users screen to its activity's first rows painted");
}
BENCHMARK(BM_UsersActivityPainted)->MeasureProcessCPUTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shop_slot().reset();
    return 0;
}
