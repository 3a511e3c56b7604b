// The back-office screens offscreen on a shop of 1,000,000 products and 100,000 customers: the
// products screen opened to its first page painted, a search repainted, the list read page by
// page as it scrolls (with the window's memory before and after), the pricing line editor opened
// on its 500 products, and the customers screen opened. Per-call times as median and 99th
// percentile (counters p50_us, p99_us).
#include "bench_support.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/customers_view.hpp"
#include "tavrin/ui/views/pricing_view.hpp"
#include "tavrin/ui/views/products_list.hpp"
#include "tavrin/ui/views/products_view.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <cstdio>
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

constexpr int PRODUCTS = 1'000'000;
constexpr int CUSTOMERS = 100'000;

double rss_mb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Processes events until `done` holds (or 30 s pass).
template <class F>
void wait_for(F done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 30000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!done()) std::abort();
}

struct Shop {
    fs::path dir;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<ui::components::Page> page;
    ui::AppState state;

    Shop() {
        std::string tmpl = (fs::temp_directory_path() / "tavrin-bench-backoffice-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
        ::setenv("TAVRIN_ADMIN_PIN", "4821", 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        config::refresh_data_paths();
        if (!services::runtime::ensure_backend_for_platform()) std::abort();
        const auto t0 = Clock::now();
        db::session_scope([&](db::Session& s) { fill(s); });
        db::session_scope([](db::Session& s) { services::search_index::refresh_search_index(s); });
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
        db::session_scope([&](db::Session& s) { services::price_lists::create_price_list(s, *state.user, "VIP", "VIP"); });
    }
    ~Shop() {
        page.reset();
        db::reset_engine();
        std::error_code ec;
        fs::remove_all(dir, ec);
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

    // Builds the screen as the page's root, returns it.
    QWidget* show(QWidget* root) {
        page->set_root(root);
        return root;
    }
};

Shop& shop() {
    static Shop s;
    return s;
}

ProductListModel* products_model(Shop& s) { return s.page->findChild<ProductListModel*>("products.model"); }

void BM_ProductsScreenFirstPagePainted(benchmark::State& state) {
    Shop& s = shop();
    Latencies lat;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        s.show(ui::views::build_products_view(s.page.get(), s.state));
        ProductListModel* m = products_model(s);
        wait_for([&] { return m->pages_read() >= 1; });
        s.page->repaint();
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "products screen to first page painted");
}
BENCHMARK(BM_ProductsScreenFirstPagePainted)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_ProductsSearchRepainted(benchmark::State& state) {
    Shop& s = shop();
    s.show(ui::views::build_products_view(s.page.get(), s.state));
    ProductListModel* m = products_model(s);
    wait_for([&] { return m->pages_read() >= 1; });
    auto* search = s.page->findChild<QLineEdit*>("products.search");
    const char* queries[] = {"arr", "fei", "caf", "sol", "sku-1000", "açúcar nobre", "6001", "zzz"};
    Latencies lat;
    int i = 0;
    for (auto _ : state) {
        search->setText(queries[i++ % 8]);
        const auto t0 = Clock::now();
        emit search->returnPressed();
        wait_for([&] { return m->pages_read() >= 1 && !m->loading(); });
        s.page->repaint();
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "search to list repainted");
}
BENCHMARK(BM_ProductsSearchRepainted)->Iterations(40)->Unit(benchmark::kMillisecond);

// Reading on as the list scrolls: each page read after the last row of the one before.
void BM_ProductsScrollPageRead(benchmark::State& state) {
    Shop& s = shop();
    s.show(ui::views::build_products_view(s.page.get(), s.state));
    ProductListModel* m = products_model(s);
    wait_for([&] { return m->pages_read() >= 1; });
    const double before = rss_mb();
    Latencies lat;
    for (auto _ : state) {
        // The view may have asked for a page of its own: the next one starts after it.
        wait_for([&] { return !m->loading(); });
        const int pages = m->pages_read();
        const auto t0 = Clock::now();
        m->fetchMore({});
        wait_for([&] { return m->pages_read() > pages; });
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "one page read while scrolling");
    state.counters["rows"] = m->rowCount();
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = rss_mb();
}
BENCHMARK(BM_ProductsScrollPageRead)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_PricingLineEditorOpened(benchmark::State& state) {
    Shop& s = shop();
    s.show(ui::views::build_pricing_view(s.page.get(), s.state));
    QApplication::processEvents();
    Latencies lat;
    for (auto _ : state) {
        auto* edit = s.page->findChild<QAbstractButton*>("pricing.list.VIP.edit");
        if (!edit) std::abort();
        const auto t0 = Clock::now();
        edit->click();
        auto* table = s.page->findChild<QTableWidget*>("pricing.lines");
        if (!table || table->rowCount() != 500) std::abort();
        s.page->repaint();
        lat.add(Clock::now() - t0);
        state.PauseTiming();
        s.page->findChild<QAbstractButton*>("subpage.back")->click();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    lat.report_us(state, "pricing line editor opened on 500 products");
}
BENCHMARK(BM_PricingLineEditorOpened)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_CustomersScreenOpened(benchmark::State& state) {
    Shop& s = shop();
    Latencies lat;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        QWidget* root = s.show(ui::views::build_customers_view(s.page.get(), s.state));
        wait_for([&] { return root->findChild<QLineEdit*>("customers.search") != nullptr; });
        s.page->repaint();
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "customers screen opened");
}
BENCHMARK(BM_CustomersScreenOpened)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
