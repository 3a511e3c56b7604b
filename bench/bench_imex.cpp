// Import and export of 100,000 products on the encrypted local file: the product import from a
// CSV and from an XLSX file (each row in its own savepoint, as the data screen runs it) and the
// product export to CSV and to XLSX. Each case runs once in a child process of its own, so its
// peak memory (max_rss_mb, from wait4) is that case's alone; the time is the measured call only,
// without building the database or writing the input file. The imports run on the server too
// (TAVRIN_TEST_MYSQL_*, a database of their own dropped afterwards), each beside its reference:
// the same file read, its products and barcodes written by bare inserts and the search index
// built, the least any import has to do; and the same with a savepoint per row.
#include "bench_support.hpp"

#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/utils/money.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

using namespace tavrin;
namespace fs = std::filesystem;
namespace imex = services::imex;
using bench::Clock;

namespace {

// TAVRIN_BENCH_ROWS gives a smaller file (a profile of a few thousand rows); 100,000 by default.
const int PRODUCTS = [] {
    const char* env = std::getenv("TAVRIN_BENCH_ROWS");
    return env != nullptr && *env != '\0' ? std::max(1, std::atoi(env)) : 100'000;
}();
constexpr int CATEGORIES = 40;

double peak_before_mb = 0;  // in the child: its peak just before the measured call
double cpu_seconds = 0;     // in the child: the CPU time (user + system) of the measured call

// The encrypted local file, or with `server` a fresh database on the test server.
struct Shop : bench::ScratchDatabase {
    domain::SessionUser admin;
    std::string server_database;  // empty on the local file
    std::shared_ptr<db::Engine> active;  // the file's engine or the server's

    explicit Shop(bool server = false)
        : ScratchDatabase({"tavrin-bench-imex", std::string(64, 'c'), bench::ScratchOptions::DataDir::subfolder}) {
        active = engine;
        if (server) {
            server_database = "tavrin_bench_imex_" + std::to_string(::getpid());
            active = bench::create_server_database(*bench::test_server(), server_database);
        }
        db::session_scope(*active, [&](db::Session& s) {
            db::insert(s, db::models::currency(), db::Record{{"code", "MZN"}, {"symbol", "MT"},
                                                             {"decimal_places", std::int64_t{2}}, {"is_base", true}});
            admin.organization_id = db::insert(s, db::models::organization(), db::Record{{"name", "Bench"}}).id();
            admin.location_id = db::insert(s, db::models::location(),
                                           db::Record{{"organization_id", admin.organization_id}, {"name", "Main"}})
                                    .id();
            const auto role =
                db::insert(s, db::models::role(), db::Record{{"code", "admin"}, {"name_key", "common.role_admin"}}).id();
            admin.id = db::insert(s, db::models::user(),
                                  db::Record{{"organization_id", admin.organization_id}, {"role_id", role},
                                             {"username", "admin"}, {"display_name", "Admin"}, {"pin_hash", "0"}})
                           .id();
            db::insert(s, db::models::tax(), db::Record{{"organization_id", admin.organization_id}, {"code", "VAT"},
                                                        {"name", "VAT"}, {"rate", utils::Decimal::parse("16")}});
            services::products::ensure_search_index(s);
            services::customers::ensure_walk_in(s, admin.organization_id);
        });
        admin.username = "admin";
        admin.role_code = "admin";
    }
    ~Shop() {
        if (server_database.empty()) return;
        active->dispose();
        bench::drop_server_database(*bench::test_server(), server_database);
    }
};

std::vector<imex::ExportRow> product_file_rows() {
    std::vector<imex::ExportRow> rows;
    rows.reserve(PRODUCTS);
    for (int i = 0; i < PRODUCTS; ++i) {
        rows.push_back({"Produto " + std::to_string(i) + " \xC3\x81gua", "SKU-" + std::to_string(100'000 + i),
                        bench::primary_code(i), "Categoria " + std::to_string(i % CATEGORIES),
                        utils::Decimal::parse(std::to_string(10 + i % 500) + ".50"),
                        utils::Decimal::parse(std::to_string(5 + i % 300) + ".25"), std::string("MZN"),
                        std::string("VAT"), std::string(), std::string("1"), std::int64_t{5}, std::string(),
                        std::int64_t{30}, std::string(), std::string("1")});
    }
    return rows;
}

// Fills the catalogue through the import (not measured) for the export cases.
void fill_by_import(Shop& shop) {
    const fs::path in = shop.dir / "seed.csv";
    imex::write_csv(in, imex::PRODUCT_HEADERS, product_file_rows());
    const auto r = db::session_scope(*shop.active, [&](db::Session& s) { return imex::import_products(s, shop.admin, in); });
    if (r.created != PRODUCTS) std::fprintf(stderr, "seed import created %lld\n", static_cast<long long>(r.created));
}


// Runs `work` in a child; it returns the measured seconds. Reports time and the child's peak RSS.
void in_child(benchmark::State& state, const std::function<double()>& work) {
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            double seconds = -1;
            try {
                seconds = work();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
            const double sent[3] = {seconds, peak_before_mb, cpu_seconds};
            if (::write(fds[1], sent, sizeof sent) != sizeof sent) ::_exit(2);
            ::_exit(0);
        }
        ::close(fds[1]);  // a child that dies without writing ends the read
        double got[3] = {-1, 0, 0};
        if (::read(fds[0], got, sizeof got) != sizeof got) got[0] = -1;
        ::close(fds[0]);
        const double seconds = got[0];
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        if (seconds < 0) {
            state.SkipWithError("the measured case failed");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["max_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
        state.counters["peak_before_mb"] = got[1];
        state.counters["cpu_s"] = got[2];
        state.counters["rows"] = PRODUCTS;
    }
}

double cpu_of(const struct rusage& ru) {
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// The machine is shared: the CPU time beside the wall time tells the call's own cost.
double timed(const std::function<void()>& fn) {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    peak_before_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    const double cpu0 = cpu_of(ru);
    const auto t0 = Clock::now();
    fn();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &ru);
    cpu_seconds = cpu_of(ru) - cpu0;
    return wall;
}

fs::path product_file(const Shop& shop, const char* ext) {
    const fs::path in = shop.dir / (std::string("products.") + ext);
    if (std::string(ext) == "xlsx") imex::write_xlsx(in, imex::PRODUCT_HEADERS, product_file_rows(), "products");
    else imex::write_csv(in, imex::PRODUCT_HEADERS, product_file_rows());
    return in;
}

bool skip_server(benchmark::State& state, bool server) {
    if (server && !bench::test_server()) {
        state.SkipWithError("no test server (TAVRIN_TEST_MYSQL_HOST)");
        return true;
    }
    return false;
}

// range(0): 1 on the server.
void BM_ImportProducts(benchmark::State& state, const char* ext) {
    const bool server = state.range(0) != 0;
    if (skip_server(state, server)) return;
    in_child(state, [ext, server] {
        Shop shop(server);
        const fs::path in = product_file(shop, ext);
        imex::ImportResult r;
        std::int64_t progress_calls = 0;
        const double s = timed([&] {
            r = db::session_scope(*shop.active, [&](db::Session& ss) {
                return imex::import_products(ss, shop.admin, in, [&](std::int64_t, std::int64_t) { ++progress_calls; });
            });
        });
        if (r.created != PRODUCTS || !r.errors.empty() || progress_calls != (PRODUCTS + static_cast<int>(imex::IMPORT_CHUNK) - 1) / static_cast<int>(imex::IMPORT_CHUNK)) return -1.0;
        return s;
    });
}

// The reference: the file read, a product and its barcode row inserted bare per row, one
// category per name, and the search index built. With `savepoints`, each row's two inserts run
// in a savepoint of their own, as the import runs each row: what that alone costs.
void BM_ImportReference(benchmark::State& state, const char* ext, bool savepoints) {
    const bool server = state.range(0) != 0;
    if (skip_server(state, server)) return;
    in_child(state, [ext, server, savepoints] {
        Shop shop(server);
        const fs::path in = product_file(shop, ext);
        return timed([&] {
            const auto rows = imex::read_table(in);
            db::session_scope(*shop.active, [&](db::Session& ss) {
                std::map<std::string, std::int64_t> categories;
                bench::CatalogueWriter writer(ss, shop.admin.organization_id);
                for (const imex::TableRow& row : rows) {
                    const std::string& category = row.at("category").text;
                    auto it = categories.find(category);
                    if (it == categories.end()) {
                        it = categories.emplace(category, db::insert(ss, db::models::category(),
                                                                     db::Record{{"organization_id", shop.admin.organization_id},
                                                                                {"name", category}})
                                                              .id())
                                 .first;
                    }
                    bench::CatalogueProduct p;
                    p.category_id = it->second;
                    p.name = row.at("name").text;
                    p.sku = row.at("sku").text;
                    p.barcode = row.at("barcode").text;
                    p.sell_price_minor = utils::to_minor(utils::Decimal::parse(row.at("sell_price").text), 2);
                    p.cost_price_minor = utils::to_minor(utils::Decimal::parse(row.at("cost_price").text), 2);
                    if (savepoints) db::with_savepoint(ss, [&] { writer.add(p); });
                    else writer.add(p);
                }
            });
            db::session_scope(*shop.active, [](db::Session& ss) { services::search_index::rebuild_search_index(ss); });
        });
    });
}

void BM_ExportProducts(benchmark::State& state, const char* fmt) {
    in_child(state, [fmt] {
        Shop shop;
        fill_by_import(shop);
        fs::path out;
        const double s = timed([&] {
            out = db::session_scope(
                *shop.active, [&](db::Session& ss) { return imex::export_products(ss, shop.admin, {}, {}, false, fmt); },
                db::Access::read);
        });
        return fs::file_size(out) > 0 ? s : -1.0;
    });
}

const int SHARED_MB = [] {
    const char* env = std::getenv("TAVRIN_BENCH_SHARED_MB");
    return env != nullptr && *env != '\0' ? std::max(1, std::atoi(env)) : 300;
}();
constexpr int SHEET_ROWS = 1000;
constexpr int MANY_STRINGS = 2'000'000;

// A workbook whose shared strings are written to a file piece by piece and zipped from there, so
// making it holds no part in memory either. `huge`: string 2 is SHARED_MB megabytes that deflate
// about tenfold; else MANY_STRINGS strings of 16 characters. Row r names string r + 1.
fs::path big_shared_workbook(const fs::path& dir, bool huge) {
    const fs::path shared = dir / "sharedStrings.xml";
    {
        std::ofstream out(shared, std::ios::binary);
        out << R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
            << "<si><t>name</t></si><si><t>sku</t></si>";
        std::uint32_t seed = 12345;
        auto hex = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return "0123456789abcdef"[(seed >> 16) & 15];
        };
        if (huge) {
            out << "<si><t>";
            std::string block(64, 'x');
            for (long long written = 0; written < static_cast<long long>(SHARED_MB) << 20; written += 64) {
                for (int k = 0; k < 4; ++k) block[static_cast<std::size_t>(k)] = hex();
                out << block;
            }
            out << "</t></si>";
        }
        const int strings = huge ? SHEET_ROWS : MANY_STRINGS;
        for (int i = 0; i < strings; ++i) {
            std::string t(16, ' ');
            for (char& c : t) c = hex();
            out << "<si><t>" << t << "</t></si>";
        }
        out << "</sst>";
    }
    std::string sheet = R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                        R"(<row r="1"><c t="s"><v>0</v></c><c t="s"><v>1</v></c></row>)";
    for (int r = 2; r <= SHEET_ROWS + 1; ++r) {
        sheet += "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>" + std::to_string(r) +
                 "</v></c><c t=\"inlineStr\"><is><t>S" + std::to_string(r) + "</t></is></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    const std::string root = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
    const std::string book = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
    const std::string book_rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
    const fs::path out = dir / (huge ? "huge_string.xlsx" : "many_strings.xlsx");
    int err = 0;
    zip_t* z = zip_open(out.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("zip_open failed");
    const std::pair<const char*, const std::string*> parts[] = {
        {"_rels/.rels", &root}, {"xl/workbook.xml", &book}, {"xl/_rels/workbook.xml.rels", &book_rels},
        {"xl/worksheets/sheet1.xml", &sheet}};
    for (const auto& [name, data] : parts) {
        zip_file_add(z, name, zip_source_buffer(z, data->data(), data->size(), 0), ZIP_FL_OVERWRITE);
    }
    zip_file_add(z, "xl/sharedStrings.xml", zip_source_file(z, shared.string().c_str(), 0, -1), ZIP_FL_OVERWRITE);
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
    fs::remove(shared);
    return out;
}

// range(0): 1 for the one huge string, 0 for the many short ones.
void BM_ReadXlsx(benchmark::State& state) {
    const bool huge = state.range(0) != 0;
    const fs::path dir = fs::temp_directory_path() / ("tavrin-bench-xlsx-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path in = big_shared_workbook(dir, huge);
    const double file_mb = static_cast<double>(fs::file_size(in)) / (1024.0 * 1024.0);
    in_child(state, [&in, huge] {
        std::vector<imex::TableRow> rows;
        const double s = timed([&] { rows = imex::read_table(in); });
        if (rows.size() != static_cast<std::size_t>(SHEET_ROWS)) return -1.0;
        if (huge && !rows.front().at("name").too_long) return -1.0;
        return s;
    });
    state.counters["rows"] = SHEET_ROWS;
    state.counters["file_mb"] = file_mb;
    state.counters["shared_mb"] = huge ? SHARED_MB : MANY_STRINGS * 16.0 / (1024.0 * 1024.0);
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ReadXlsx)->ArgName("huge_string")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ImportProducts, csv, "csv")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ImportReference, csv, "csv", false)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ImportProducts, xlsx, "xlsx")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ImportReference, xlsx, "xlsx", false)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ImportReference, csv_savepoint_per_row, "csv", true)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ExportProducts, csv, "csv")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ExportProducts, xlsx, "xlsx")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
