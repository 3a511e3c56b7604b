// The cost of the change hooks on the paths every service takes: a hook on a stand-alone till
// (settings check only), queuing on a terminal, the requeue of a pending record, and taking a
// batch of pending rows for a push. Local SQLite file in a throwaway folder.
#include "bench_support.hpp"

#include "tavrin/sync/entities.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/utils/ids.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tavrin;

using Fixture = bench::ScratchDatabase;

// Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + std::to_string in -O2.
std::string key(const char* prefix, std::int64_t n) {
    std::string k(prefix);
    k += std::to_string(n);
    return k;
}

// Empties the outbox and queues n records of the entity, keyed prefix0, prefix1, ...
void refill_outbox(db::Session& s, const char* entity, const char* prefix, std::int64_t n) {
    s.execute("DELETE FROM sync_outbox");
    for (std::int64_t i = 0; i < n; ++i) sync::enqueue(s, entity, key(prefix, i));
}

// A data directory and database of their own for the whole run.
Fixture& fixture() {
    static Fixture f({"tavrin-bench-outbox", std::nullopt});
    return f;
}

void BM_HookOnStandAloneTill(benchmark::State& state) {
    Fixture& f = fixture();
    bench::set_sync_terminal(false);
    auto lease = f.engine->acquire();
    db::Session s(std::move(lease), db::Access::write);
    db::Record rec{{"public_id", std::string("3f0d8a3c-7b3e-4a52-9a55-1f2d3c4b5a69")}};
    for (auto _ : state) sync::mark_dirty_obj(s, "products", rec);
    s.rollback();
}
BENCHMARK(BM_HookOnStandAloneTill);

// One unit of work queuing `range` distinct records, as a large sale does.
void BM_QueueOnTerminal(benchmark::State& state) {
    Fixture& f = fixture();
    bench::set_sync_terminal(true);
    const auto n = state.range(0);
    for (auto _ : state) {
        // Rolled back when it goes, which keeps the table at its size between iterations.
        db::Session s(f.engine->acquire(), db::Access::write);
        for (std::int64_t i = 0; i < n; ++i) sync::mark_dirty(s, "stock_movements", utils::new_uuid());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueueOnTerminal)->Arg(50)->Arg(500);

// Requeuing a record that is already pending, with `range` other pending rows in the table.
void BM_RequeuePending(benchmark::State& state) {
    Fixture& f = fixture();
    bench::set_sync_terminal(true);
    const auto n = state.range(0);
    db::session_scope(*f.engine, [&](db::Session& s) { refill_outbox(s, "products", "p", n); });
    auto lease = f.engine->acquire();
    db::Session s(std::move(lease), db::Access::write);
    std::int64_t i = 0;
    for (auto _ : state) sync::mark_dirty(s, "products", key("p", i++ % n));
    s.rollback();
}
BENCHMARK(BM_RequeuePending)->Arg(1000)->Arg(20000);

void BM_FetchPending100(benchmark::State& state) {
    Fixture& f = fixture();
    const auto n = state.range(0);
    db::session_scope(*f.engine, [&](db::Session& s) { refill_outbox(s, "sales", "s", n); });
    auto lease = f.engine->acquire();
    db::Session s(std::move(lease), db::Access::read);
    for (auto _ : state) benchmark::DoNotOptimize(sync::fetch_pending(s, 100));
    s.rollback();
}
BENCHMARK(BM_FetchPending100)->Arg(1000)->Arg(20000);

// Pushed rows are kept for good: 100 pending rows behind `range` pushed ones, as on a terminal
// that has been syncing for months.
void BM_FetchPendingWithHistory(benchmark::State& state) {
    Fixture& f = fixture();
    const auto n = state.range(0);
    db::session_scope(*f.engine, [&](db::Session& s) {
        refill_outbox(s, "sales", "h", n);
        s.execute("UPDATE sync_outbox SET synced_at = ?", {db::utcnow()});
        for (int i = 0; i < 100; ++i) sync::enqueue(s, "sales", key("s", i));
    });
    auto lease = f.engine->acquire();
    db::Session s(std::move(lease), db::Access::read);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sync::pending_count(s));
        benchmark::DoNotOptimize(sync::fetch_pending(s, 100));
    }
    s.rollback();
}
BENCHMARK(BM_FetchPendingWithHistory)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
