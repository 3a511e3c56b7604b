// Rendering an A4 invoice PDF (theme "tavrin", with a customer, a note and a footer) of 20 and of
// 500 lines, into memory: layout, the tax summary read through a unit of work on the local file,
// and the compressed file's bytes. A till renders the 20-line cash-sale document while the
// customer waits.
#include "bench_support.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/reports/commercial_pdf.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace models = tavrin::db::models;
namespace pdf = tavrin::reports::commercial_pdf;
using namespace tavrin;
using db::Record;
using db::Session;

// The organization, customer and user are kept as members because each document made later refers
// to their ids.
struct Fixture : bench::ScratchDatabase {
    Record org;
    Record customer;
    std::int64_t user = 0;

    Fixture() : ScratchDatabase({"tavrin-bench-pdf", std::nullopt}) {
        db::session_scope(*engine, [&](Session& s) {
            // The organization goes in first, since the user, customer and tax rows carry its id;
            // the role comes before the user for the same reason.
            org = db::insert(s, models::organization(),
                             {{"name", "Loja Central"}, {"address", "Av. 25 de Setembro 1, Maputo"},
                              {"phone", "+258 84 000 0000"}, {"tax_id", "400123456"},
                              {"receipt_footer", "Obrigado pela preferencia"}});
            const auto role = db::insert(s, models::role(), {{"code", "admin"}, {"name_key", "r"}}).id();
            user = db::insert(s, models::user(), {{"organization_id", org.id()}, {"role_id", role},
                                                  {"username", "admin"}, {"display_name", "Admin"}, {"pin_hash", "x"}})
                       .id();
            customer = db::insert(s, models::customer(), {{"organization_id", org.id()}, {"name", "Cliente"},
                                                          {"tax_id", "123456789"}});
            db::insert(s, models::tax(), {{"organization_id", org.id()}, {"code", "IVA"}, {"name", "IVA"},
                                          {"rate", utils::Decimal(16)}, {"is_default", true}});
        });
    }
    // Stores a new invoice with its lines and loads it back in the same unit of work, so the
    // renderer gets the shape a stored document has. Each call adds another document to the
    // scratch database.
    models::DocumentWithChildren document(int lines) {
        models::DocumentWithChildren d;
        db::session_scope(*engine, [&](Session& s) {
            // The header sums are per-line amounts times the line count, tax being contained in
            // the price: 86207 + 13793 = 100000 a line, so 20 lines give 1724140 + 275860 =
            // 2000000.
            const Record doc = db::insert(s, models::commercial_document(),
                                          {{"organization_id", org.id()}, {"doc_type", "invoice"},
                                           {"number", "FT " + std::to_string(lines)}, {"customer_id", customer.id()},
                                           {"created_by_id", user}, {"note", "Entrega ao balcao"},
                                           {"subtotal_minor", std::int64_t{86207} * lines},
                                           {"tax_minor", std::int64_t{13793} * lines},
                                           {"total_minor", std::int64_t{100000} * lines}});
            for (int i = 0; i < lines; ++i) {
                db::insert(s, models::commercial_document_line(),
                           {{"commercial_document_id", doc.id()}, {"description", "Produto " + std::to_string(i + 1)},
                            {"qty", std::int64_t{2}}, {"unit_price_minor", std::int64_t{50000}},
                            {"tax_rate", utils::Decimal(i % 3 == 0 ? 0 : 16)}, {"tax_minor", std::int64_t{13793}},
                            {"line_total_minor", std::int64_t{100000}}});
            }
            d = *models::load_document(s, doc.id());
        });
        return d;
    }
};

// Built on first use and shared by both sizes, so the database is set up once.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RenderA4Invoice(benchmark::State& state) {
    Fixture& f = fixture();
    // Made before the loop, so storing and loading the document stays out of the timing.
    const auto doc = f.document(static_cast<int>(state.range(0)));
    const auto& theme = reports::commercial_pdf_themes::get_theme("tavrin");
    const i18n::Translator tr("pt");
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The unit of work is opened inside the loop, so its cost is part of every measured
        // render; read access is enough, as the document is already stored.
        db::session_scope(*f.engine, [&](Session& s) {
            const std::string out = pdf::render_commercial_document_pdf_bytes(s, f.org, doc, f.customer, false, theme, tr);
            bytes = out.size();
            // Marks the bytes as used before the string dies at the end of the lambda, so the
            // optimizer cannot drop the render.
            benchmark::DoNotOptimize(out.data());
        }, db::Access::read);
    }
    // The size of the last render only, not a sum over the iterations.
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderA4Invoice)->Arg(20)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
