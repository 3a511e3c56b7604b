// Signing in: one unit of work on a local database file with one salted PIN verify, as the
// sign-in screen does it; and the PIN verify on its own, which is most of the cost by design.
#include "tavrin/db/base.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/utils/ids.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace auth = tavrin::services::auth;
namespace db = tavrin::db;
namespace models = tavrin::db::models;
namespace fs = std::filesystem;

// A throwaway database file with one organisation, location and user ("bench" / "1234").
class BenchDatabase {
public:
    // The new UUID in the folder name keeps runs apart, so two at once never share or delete each
    // other's file.
    BenchDatabase() : dir_(fs::temp_directory_path() / ("tavrin-bench-auth-" + tavrin::utils::new_uuid())) {
        fs::create_directories(dir_);
        db::SqliteOptions options;
        options.path = dir_ / "tavrin.db";
        engine_ = db::make_sqlite_engine(options);
        db::init_db(*engine_);
        // All the rows go in through one unit of work. The organisation and role come first
        // because the location and user rows carry their ids.
        db::session_scope(*engine_, [](db::Session& s) {
            const auto org = db::insert(s, models::organization(), {{"name", std::string("Bench shop")}}).id();
            const auto role = db::insert(s, models::role(),
                                         {{"code", std::string("cashier")}, {"name_key", std::string("common.role_cashier")}})
                                  .id();
            db::insert(s, models::location(), {{"organization_id", org}, {"name", std::string("Front")}});
            db::insert(s, models::user(),
                       {{"organization_id", org},
                        {"role_id", role},
                        {"username", std::string("bench")},
                        {"display_name", std::string("Bench")},
                        {"pin_hash", auth::hash_pin("1234")}});
        });
    }
    // The engine is disposed of before its folder is deleted, so the database file is no longer in
    // use by then. The error_code overload keeps a failed delete from throwing out of the
    // destructor.
    ~BenchDatabase() {
        engine_->dispose();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Not copyable: a copy's destructor would dispose of the shared engine and delete the folder
    // while the other object still used them.
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    db::Engine& engine() { return *engine_; }

private:
    fs::path dir_;
    std::shared_ptr<db::Engine> engine_;
};

// The library may call this several times to settle the iteration count, and each call builds its
// own database before the loop, outside the timing.
void BM_authenticate(benchmark::State& state) {
    BenchDatabase database;
    for (auto _ : state) {
        auto user = db::session_scope(database.engine(),
                                      [](db::Session& s) { return auth::authenticate(s, "bench", "1234"); });
        // A refused sign-in stops the run, so its time is never reported as that of a successful
        // one.
        if (!user) throw std::runtime_error("sign-in failed");
        benchmark::DoNotOptimize(user);
    }
}
BENCHMARK(BM_authenticate)->Unit(benchmark::kMillisecond);

void BM_verify_pin(benchmark::State& state) {
    // Hashed once before the loop, so only the verify is timed.
    const std::string digest = auth::hash_pin("1234");
    for (auto _ : state) benchmark::DoNotOptimize(auth::verify_pin("1234", digest));
}
BENCHMARK(BM_verify_pin)->Unit(benchmark::kMillisecond);

}  // namespace
