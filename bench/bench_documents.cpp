// The documents screen offscreen on the demo shop grown to 100,000 commercial documents (posted
// invoices, quotes and receipts, one line each) for 10,000 customers and a catalogue of
// TAVRIN_BENCH_PRODUCTS products (1,000,000 unless told): the screen built until its first tab is
// painted, a filter change until the tab is painted again, the editor's product search (40
// suggestions), and posting a 20-line invoice with its PDF.
#include "bench_support.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/reports/commercial_pdf.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/documents_view.hpp"
#include "tavrin/utils/ids.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QTabWidget>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

using namespace tavrin;
namespace fs = std::filesystem;
namespace docs = services::commercial_documents;
using bench::primary_code;

namespace {

constexpr int DOCUMENTS = 100'000;
constexpr int CUSTOMERS = 10'000;

int products_wanted() {
    const char* v = std::getenv("TAVRIN_BENCH_PRODUCTS");
    return v ? std::atoi(v) : 1'000'000;
}

struct Shop {
    fs::path dir;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<ui::components::Page> page;
    ui::AppState state;
    std::int64_t org = 0;
    std::vector<std::int64_t> product_ids;

    Shop() {
        std::string tmpl = (fs::temp_directory_path() / "tavrin-bench-docs-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
        ::setenv("TAVRIN_ADMIN_PIN", "4821", 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        config::refresh_data_paths();
        if (!services::runtime::ensure_backend_for_platform()) std::abort();
        db::session_scope([&](db::Session& s) { fill(s); });
        db::session_scope([](db::Session& s) { services::search_index::refresh_search_index(s); });
        // The documents went in past the table layer, so their customers' stored balances are
        // worked out as the start's upkeep would, before the screens read them.
        const std::atomic<bool> stop{false};
        docs::recompute_stored_open_balances(*db::get_engine(), stop);
        static int argc = 1;
        static char name[] = "bench_documents";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        page = std::make_unique<ui::components::Page>();
        ui::components::apply_theme(page.get(), "coastal", "light");
        page->resize(1280, 800);
        page->show();
        state.user = db::session_scope([](db::Session& s) { return services::auth::authenticate(s, "admin", "4821"); });
        if (!state.user) std::abort();
    }
    ~Shop() {
        page.reset();
        db::reset_engine();
        std::error_code ec;
        fs::remove_all(dir, ec);
        // The application object is left to the process's end: taking it down during the static
        // teardown crashed the run after its figures were printed.
        (void)app.release();
    }

    void fill(db::Session& s) {
        org = services::settings::get_organization(s)->id();
        const std::int64_t user = s.query_one("SELECT id FROM users WHERE username = 'admin'")->get_int(std::size_t{0});
        const std::int64_t category =
            s.query_one("SELECT id FROM categories ORDER BY id LIMIT 1")->get_int(std::size_t{0});
        {
            bench::CatalogueWriter rows(s, org);
            std::mt19937 rng(20261216);
            const int n = products_wanted();
            for (int i = 0; i < n; ++i)
                rows.add({category, bench::catalogue_name(rng, i), "SKU-" + std::to_string(100'000 + i),
                          primary_code(i), std::nullopt, std::int64_t{1000 + i % 5000}, std::int64_t{700 + i % 3000},
                          false});
        }
        for (const auto& r : s.query("SELECT id FROM products ORDER BY id LIMIT 20"))
            product_ids.push_back(r.get_int(std::size_t{0}));
        const std::int64_t first_customer =
            s.query_one("SELECT COALESCE(MAX(id), 0) FROM customers")->get_int(std::size_t{0}) + 1;
        {
            bench::Bulk c(s, "customers", {"organization_id", "name", "phone", "public_id"});
            for (int i = 0; i < CUSTOMERS; ++i)
                c.add({org, "Cliente " + std::to_string(i), "84" + std::to_string(1000000 + i), utils::new_uuid()});
        }
        const std::int64_t first_doc =
            s.query_one("SELECT COALESCE(MAX(id), 0) FROM commercial_documents")->get_int(std::size_t{0}) + 1;
        const db::DateTime now = db::utcnow();
        {
            bench::Bulk d(s, "commercial_documents",
                          {"organization_id", "doc_type", "number", "status", "customer_id", "created_by_id",
                           "posted_at", "parent_document_id", "subtotal_minor", "tax_minor", "total_minor",
                           "total_base_minor", "public_id"});
            for (int i = 0; i < DOCUMENTS; ++i) {
                // Every third document a receipt of half the invoice before it.
                const bool receipt = i % 3 == 2;
                const std::string kind = receipt ? "receipt" : i % 3 == 0 ? "invoice" : "quote";
                const std::int64_t total = receipt ? 5000 : 10000;
                db::Value parent;
                if (receipt) parent = first_doc + i - 2;
                d.add({org, kind, kind.substr(0, 3) + "-" + std::to_string(i), std::string("posted"),
                       first_customer + i % CUSTOMERS, user, now - std::chrono::minutes(DOCUMENTS - i), parent,
                       std::int64_t{total * 100 / 116}, std::int64_t{total - total * 100 / 116}, total, total,
                       utils::new_uuid()});
            }
        }
        bench::Bulk l(s, "commercial_document_lines",
                      {"commercial_document_id", "description", "qty", "unit_price_minor", "tax_rate", "tax_minor",
                       "line_total_minor", "public_id"});
        for (int i = 0; i < DOCUMENTS; ++i) {
            const std::int64_t total = i % 3 == 2 ? 5000 : 10000;
            l.add({first_doc + i, std::string("Linha"), std::int64_t{1}, total, utils::Decimal(16),
                   std::int64_t{total - total * 100 / 116}, total, utils::new_uuid()});
        }
    }

    QTabWidget* tabs() const { return page->findChild<QTabWidget*>("documents.tabs"); }
    QWidget* panel() const { return tabs() ? tabs()->currentWidget() : nullptr; }
    // Runs the loop until the active tab's read has been painted.
    void wait_painted() {
        for (;;) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            auto* p = panel();
            if (p && !p->property("loading").toBool()) break;
        }
        QApplication::processEvents();
    }
};

Shop& shop() {
    static Shop s;
    return s;
}

void BM_ScreenOpensWithFirstTabPainted(benchmark::State& state) {
    Shop& s = shop();
    for (auto _ : state) {
        QWidget* root = ui::views::build_documents_view(s.page.get(), s.state);
        s.page->set_root(root);
        s.wait_painted();
        state.PauseTiming();
        s.page->set_root(nullptr);
        root->deleteLater();
        // Gone now: outside the event loop a deferred delete never runs, and the next screen
        // would be timed beside this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ScreenOpensWithFirstTabPainted)->MeasureProcessCPUTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_FilterChangeRepainted(benchmark::State& state) {
    Shop& s = shop();
    QWidget* root = ui::views::build_documents_view(s.page.get(), s.state);
    s.page->set_root(root);
    s.wait_painted();
    auto* search = s.page->findChild<QLineEdit*>("documents.search");
    int i = 0;
    for (auto _ : state) {
        search->setText(QString("Cliente %1").arg(i++ % 97));
        // The screen marks the tab as loading itself when Enter starts its read.
        emit search->returnPressed();
        s.wait_painted();
    }
    s.page->set_root(nullptr);
    root->deleteLater();
    // Gone before the next benchmark looks for its screen's tabs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_FilterChangeRepainted)->MeasureProcessCPUTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The read behind the two above alone (the screen's worker: the page and its figures), to
// tell the database's share from the painting's.
void BM_DocumentsPageRead(benchmark::State& state) {
    Shop& s = shop();
    int i = 0;
    for (auto _ : state) {
        db::session_scope(
            [&](db::Session& ses) {
                docs::DocumentQuery q;
                if (state.range(0) != 0) q.query = "Cliente " + std::to_string(i++ % 97);
                q.limit = ui::views::DOCUMENTS_LIST_LIMIT;
                const auto list = docs::list_documents(ses, s.org, q);
                benchmark::DoNotOptimize(docs::settlements(ses, list));
            },
            db::Access::read);
    }
}
BENCHMARK(BM_DocumentsPageRead)->MeasureProcessCPUTime()->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

// The debtors tab: every customer's open balance is computed (in batches) to order them by it;
// the tab shown until painted, from the documents tab.
void BM_DebtorsTabPainted(benchmark::State& state) {
    Shop& s = shop();
    QWidget* root = ui::views::build_documents_view(s.page.get(), s.state);
    s.page->set_root(root);
    s.wait_painted();
    std::size_t rows = 0;
    for (auto _ : state) {
        s.tabs()->setCurrentIndex(1);
        s.wait_painted();
        state.PauseTiming();
        rows = static_cast<std::size_t>(s.panel()->property("rows").toInt());
        s.tabs()->setCurrentIndex(0);
        s.wait_painted();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
    s.page->set_root(nullptr);
    root->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_DebtorsTabPainted)->MeasureProcessCPUTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Its read alone.
void BM_DebtorsRead(benchmark::State& state) {
    Shop& s = shop();
    std::size_t rows = 0;
    for (auto _ : state)
        rows = db::session_scope([&](db::Session& ses) {
                   return docs::list_customers_in_debt(ses, s.org, std::nullopt, {}, ui::views::DOCUMENTS_LIST_LIMIT);
               }).size();
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DebtorsRead)->MeasureProcessCPUTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_EditorProductSearch40(benchmark::State& state) {
    Shop& s = shop();
    const std::vector<std::string> texts = bench::spread_of_texts(static_cast<std::size_t>(state.max_iterations), 31);
    std::size_t i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        const auto rows = db::session_scope(
            [&](db::Session& ses) {
                services::products::ProductQuery q;
                q.query = text;
                q.limit = ui::views::DOCUMENTS_PRODUCT_LIMIT;
                return services::products::list_products(ses, s.org, q);
            },
            db::Access::read);
        found = rows.size();
    }
    state.counters["rows"] = static_cast<double>(found);
}
BENCHMARK(BM_EditorProductSearch40)->MeasureProcessCPUTime()->Iterations(100)->Unit(benchmark::kMillisecond);

std::int64_t last_customer() {
    return db::session_scope(
        [](db::Session& ses) { return ses.query_one("SELECT MAX(id) FROM customers")->get_int(std::size_t{0}); });
}

// A 20-line invoice drafted and posted in one unit of work, as the editor posts it.
void post_twenty_lines(Shop& s, const domain::SessionUser& user, std::int64_t customer) {
    db::session_scope([&](db::Session& ses) {
        docs::NewDraft d;
        d.doc_type = "invoice";
        d.customer_id = customer;
        for (int i = 0; i < 20; ++i) {
            services::sales::CartLine l;
            l.product_id = s.product_ids[static_cast<std::size_t>(i) % s.product_ids.size()];
            l.description = "Produto " + std::to_string(i);
            l.qty = 1 + i % 3;
            l.unit_price_minor = 1500 + i * 10;
            l.tax_rate = utils::Decimal(16);
            l.track_stock = false;
            d.cart.lines.push_back(l);
        }
        const auto draft = docs::create_draft(ses, user, d);
        docs::post_document(ses, user, draft.id);
    });
}

// The PDF of the newest document after the commit, as the editor writes it.
void write_newest_pdf(std::int64_t customer) {
    db::session_scope(
        [&](db::Session& ses) {
            const auto id = ses.query_one("SELECT MAX(id) FROM commercial_documents")->get_int(std::size_t{0});
            const auto profile = services::settings::get_organization(ses);
            const auto stored = db::models::load_document(ses, id);
            const auto c = db::get(ses, db::models::customer(), customer);
            reports::commercial_pdf::save_commercial_document_pdf(ses, *profile, *stored, c);
        },
        db::Access::read);
}

void BM_PostTwentyLineInvoiceWithPdf(benchmark::State& state) {
    Shop& s = shop();
    const domain::SessionUser user = *s.state.user;
    const std::int64_t customer = last_customer();
    for (auto _ : state) {
        post_twenty_lines(s, user, customer);
        write_newest_pdf(customer);
    }
}
BENCHMARK(BM_PostTwentyLineInvoiceWithPdf)->MeasureProcessCPUTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The two halves of the above apart, to see where its time goes.
void BM_PostTwentyLineInvoiceOnly(benchmark::State& state) {
    Shop& s = shop();
    const domain::SessionUser user = *s.state.user;
    const std::int64_t customer = last_customer();
    for (auto _ : state) post_twenty_lines(s, user, customer);
}
BENCHMARK(BM_PostTwentyLineInvoiceOnly)->MeasureProcessCPUTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_TwentyLinePdfOnly(benchmark::State& state) {
    const std::int64_t customer = last_customer();
    for (auto _ : state) write_newest_pdf(customer);
}
BENCHMARK(BM_TwentyLinePdfOnly)->MeasureProcessCPUTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The debtors read by the service: Arg 0 with the stored balances marked stale (every customer's
// balance computed from the documents, what the list did before they were kept), Arg 1 from the
// stored balances (the rows above were written past the table layer, so they are recomputed
// first, which is timed once as "recompute_ms").
void BM_DebtorsServiceRead(benchmark::State& state) {
    Shop& s = shop();
    auto engine = db::get_engine();
    if (state.range(0) == 0) {
        db::session_scope(*engine, [](db::Session& ses) { docs::mark_stored_open_balances_stale(ses); });
    } else {
        const std::atomic<bool> stop{false};
        const auto started = std::chrono::steady_clock::now();
        docs::recompute_stored_open_balances(*engine, stop);
        state.counters["recompute_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                   started).count();
    }
    std::size_t rows = 0;
    int i = 0;
    for (auto _ : state) {
        const std::string query = state.range(1) != 0 ? "Cliente " + std::to_string(i++ % 97) : std::string();
        rows = db::session_scope(
                   [&](db::Session& ses) {
                       return docs::list_customers_in_debt(ses, s.org, std::nullopt, query,
                                                           ui::views::DOCUMENTS_LIST_LIMIT);
                   },
                   db::Access::read)
                   .size();
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DebtorsServiceRead)->MeasureProcessCPUTime()->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
