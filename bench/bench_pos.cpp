// The till screen offscreen on the demo shop grown to 100,000 products: a scan from the search
// field to the cart line shown (the full refresh the till runs, then one pass of the event loop
// so the row is laid out and painted), and the suggestions after the third letter typed. The
// per-call times are printed as median and 99th percentile (counters p50_us, p99_us).
#include "bench_support.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_view.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QStandardItemModel>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Latencies;
using bench::primary_code;

namespace {

// Until the till's reads off the event loop (suggestions, a code's look-up) are painted.
void until_reads_painted() {
    QApplication::processEvents();
    // A read counts until its watcher goes, which is a deferred delete.
    while (qApp->property("screen_reads").toInt() > 0) {
        QApplication::processEvents(QEventLoop::AllEvents, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QApplication::processEvents();
}

}  // namespace

namespace {

constexpr int PRODUCTS = 100'000;
// Three letters as a cashier types them, each the start of a word of the names.
constexpr std::array<const char*, 12> QUERIES = {"arr", "fei", "caf", "lei", "man", "sab",
                                                 "lim", "tom", "ceb", "bat", "que", "fra"};

struct Till {
    fs::path dir;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<ui::components::Page> page;
    ui::AppState state;
    ui::views::PosView* pos = nullptr;

    Till() {
        std::string tmpl = (fs::temp_directory_path() / "tavrin-bench-pos-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
        ::setenv("TAVRIN_CASHIER_PIN", "7043", 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        config::refresh_data_paths();
        if (!services::runtime::ensure_backend_for_platform()) std::abort();
        db::session_scope([&](db::Session& s) { fill(s); });
        db::session_scope([](db::Session& s) { services::search_index::refresh_search_index(s); });

        static int argc = 1;
        static char name[] = "bench_pos";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        page = std::make_unique<ui::components::Page>();
        ui::components::apply_theme(page.get(), "coastal", "light");
        page->resize(1280, 800);
        state.user = db::session_scope([](db::Session& s) { return services::auth::authenticate(s, "caixa", "7043"); });
        if (!state.user) std::abort();
        QWidget* root = ui::views::build_pos_view(page.get(), state);
        page->set_root(root);
        page->show();
        QApplication::processEvents();
        pos = static_cast<ui::views::PosView*>(root->findChild<QWidget*>("pos"));
        if (!pos) std::abort();
    }
    ~Till() {
        page.reset();
        db::reset_engine();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Bare prepared inserts in one transaction into the demo shop, tax and category included; the
    // names and codes of the catalogue benchmark, so both measure the same density of matches.
    void fill(db::Session& s) {
        const std::int64_t org = services::settings::get_organization(s)->id();
        const std::int64_t category = s.query_one("SELECT id FROM categories ORDER BY id LIMIT 1")->get_int(std::size_t{0});
        bench::CatalogueWriter rows(s, org);
        std::mt19937 rng(20261216);
        for (int i = 0; i < PRODUCTS; ++i) {
            rows.add({category, bench::catalogue_name(rng, i), "SKU-" + std::to_string(100'000 + i), primary_code(i),
                      std::nullopt, std::int64_t{1000 + i % 5000}, std::int64_t{700 + i % 3000}, false});
        }
    }
};

Till& till() {
    static Till t;
    return t;
}

void BM_ScanToCartLineShown(benchmark::State& state) {
    Till& t = till();
    std::mt19937 rng(11);
    Latencies lat;
    int n = 0;
    for (auto _ : state) {
        // A sale of up to ten lines, then the next customer.
        if (n++ % 10 == 0) {
            state.PauseTiming();
            t.pos->clear_cart();
            QApplication::processEvents();
            state.ResumeTiming();
        }
        const std::size_t before = t.state.cart.lines.size();
        t.pos->search_field()->setText(QString::fromStdString(primary_code(static_cast<int>(rng() % PRODUCTS))));
        const auto t0 = Clock::now();
        emit t.pos->search_field()->returnPressed();  // the scanner's Enter: looked up off the loop
        until_reads_painted();
        lat.add(Clock::now() - t0);
        if (t.state.cart.lines.size() != before + 1 && t.state.cart.lines.size() != before) std::abort();
        if (!t.pos->search_field()->text().isEmpty()) std::abort();
    }
    lat.report_us(state, "scan to cart line shown");
}
BENCHMARK(BM_ScanToCartLineShown)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_SuggestionsAfterThreeLetters(benchmark::State& state) {
    Till& t = till();
    QLineEdit* field = t.pos->search_field();
    Latencies lat;
    std::size_t k = 0;
    for (auto _ : state) {
        const std::string q = QUERIES[k++ % QUERIES.size()];
        state.PauseTiming();
        emit field->textEdited(QString::fromStdString(q.substr(0, 1)));
        emit field->textEdited(QString::fromStdString(q.substr(0, 2)));
        until_reads_painted();
        state.ResumeTiming();
        field->setText(QString::fromStdString(q));
        const auto t0 = Clock::now();
        emit field->textEdited(QString::fromStdString(q));
        until_reads_painted();  // read off the loop, painted on return
        lat.add(Clock::now() - t0);
        if (t.pos->product_suggestions()->rowCount() == 0) std::abort();
    }
    lat.report_us(state, "suggestions after 3 letters");
}
BENCHMARK(BM_SuggestionsAfterThreeLetters)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The parts on their own, to show where the time of the two above goes.
void BM_Part_SuggestionQuery(benchmark::State& state) {
    Till& t = till();
    Latencies lat;
    std::size_t k = 0;
    for (auto _ : state) {
        services::products::ProductQuery q;
        q.query = QUERIES[k++ % QUERIES.size()];
        q.limit = 40;
        const auto t0 = Clock::now();
        auto rows = db::session_scope(
            [&](db::Session& s) { return services::products::list_products(s, t.state.user->organization_id, q); },
            db::Access::read);
        lat.add(Clock::now() - t0);
        benchmark::DoNotOptimize(rows);
    }
    lat.report_us(state, "part: list_products for 40 suggestions");
}
BENCHMARK(BM_Part_SuggestionQuery)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_Part_SnapshotPublish(benchmark::State& state) {
    Latencies lat;
    services::customer_display_bus::DisplayState d;
    d.lines.resize(10);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        services::customer_display_bus::publish_display_state(d);
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "part: display snapshot publish");
}
BENCHMARK(BM_Part_SnapshotPublish)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
