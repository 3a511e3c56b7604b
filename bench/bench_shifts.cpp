// The Z report of a busy shift on the encrypted local file: one shift of 10,000 sales (two lines
// each, one or two tenders, some in a foreign currency, some voided, some partly refunded after
// an order discount) among two earlier shifts of the same size, so the queries do not have the
// tables to themselves. Each measured call is one read unit of work, as the shifts screen makes
// it. A range report over all three shifts is measured beside it.
//
// BENCH_SHIFTS_INDEXES=1 first adds indexes on sales.shift_id, sale_lines.sale_id and
// payments.sale_id, which the local file's schema does not have, to show what they would save.
#include "bench_support.hpp"

#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/utils/ids.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace tavrin;
namespace shifts = services::shifts;
namespace models = db::models;
using bench::Clock;

namespace {

constexpr int SALES_PER_SHIFT = 10'000;
constexpr int SHIFTS = 3;  // the measured one is the last

// The constructor does all the filling, so the benchmarks need only the inherited engine, the user
// and the shift id kept here.
struct Store : bench::ScratchDatabase {
    domain::SessionUser user;
    // Overwritten for each shift in fill(), so it ends up as the id of the last one, the only open
    // shift.
    std::int64_t shift_id = 0;

    Store() : ScratchDatabase({"tavrin-bench-shifts", std::string(64, 's'), bench::ScratchOptions::DataDir::untouched}) {
        const auto t0 = Clock::now();
        db::session_scope(*engine, [&](db::Session& s) { fill(s); });
        // Only the presence of the variable is tested, so even a value of 0 adds the indexes. They
        // are built in a second unit of work after the rows are in, which spares the inserts from
        // maintaining them.
        if (std::getenv("BENCH_SHIFTS_INDEXES")) {
            db::session_scope(*engine, [&](db::Session& s) {
                s.connection().execute_script(
                    "CREATE INDEX ix_sales_shift_id ON sales (shift_id);"
                    "CREATE INDEX ix_sale_lines_sale_id ON sale_lines (sale_id);"
                    "CREATE INDEX ix_payments_sale_id ON payments (sale_id);");
            });
        }
        std::printf("shifts: %d shifts of %d sales inserted in %.0f ms\n", SHIFTS, SALES_PER_SHIFT,
                    bench::ms_of(Clock::now() - t0));
    }

    // Bare prepared inserts in one transaction: the fastest way in, not the service's way.
    void fill(db::Session& s) {
        // MZN is the base currency, so its sales below carry a rate of 1 and the USD ones a rate
        // towards MZN. The parent rows come first because their ids go into the later ones.
        db::insert(s, models::currency(),
                   db::Record{{"code", std::string("MZN")}, {"symbol", std::string("MT")}, {"is_base", true}});
        db::insert(s, models::currency(), db::Record{{"code", std::string("USD")}, {"symbol", std::string("$")}});
        const std::int64_t org = db::insert(s, models::organization(), db::Record{{"name", std::string("Shop")}}).id();
        const std::int64_t location =
            db::insert(s, models::location(), db::Record{{"organization_id", org}, {"name", std::string("Shop")}}).id();
        const std::int64_t role =
            db::insert(s, models::role(),
                       db::Record{{"code", std::string("cashier")}, {"name_key", std::string("common.role_cashier")}})
                .id();
        const std::int64_t cashier = db::insert(s, models::user(),
                                                db::Record{{"organization_id", org},
                                                           {"role_id", role},
                                                           {"username", std::string("ana")},
                                                           {"display_name", std::string("Ana")},
                                                           {"pin_hash", std::string("x")}})
                                         .id();
        const std::int64_t product =
            db::insert(s, models::product(),
                       db::Record{{"organization_id", org}, {"name", std::string("Thing")}, {"sku", std::string("T")}})
                .id();
        // The session user mirrors the inserted cashier, because the shift report receives this
        // user along with the shift id and the range report takes its organization.
        user.id = cashier;
        user.role_code = "cashier";
        user.organization_id = org;
        user.location_id = location;

        // The statements below run on the session's own connection, so their rows join the same
        // transaction as the db::insert calls around them. Values are bound by position: adding a
        // column with a placeholder means changing the matching execute() call in the same order.
        db::Connection& c = s.connection();
        db::Statement& sale = c.prepare(
            "INSERT INTO sales (organization_id, location_id, number, status, cashier_id, customer_id, shift_id, "
            "currency_code, exchange_rate_to_base, subtotal_minor, discount_minor, tax_minor, total_minor, "
            "total_base_minor, void_reason, note, public_id, created_at, updated_at, deleted_at) "
            "VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, '', '', ?, ?, ?, NULL)");
        db::Statement& line = c.prepare(
            "INSERT INTO sale_lines (sale_id, product_id, description, qty, unit_price_minor, discount_minor, "
            "tax_rate, "
            "tax_minor, line_total_minor, price_list_id, promotion_id, refunded_qty, public_id, created_at, "
            "updated_at) "
            "VALUES (?, ?, 'Thing', ?, ?, 0, '16.0000', ?, ?, NULL, NULL, ?, ?, ?, ?)");
        db::Statement& payment = c.prepare(
            "INSERT INTO payments (sale_id, commercial_document_id, invoice_id, method_code, amount_minor, "
            "currency_code, tendered_minor, change_minor, public_id, created_at, updated_at) "
            "VALUES (?, NULL, NULL, ?, ?, ?, NULL, NULL, ?, ?, ?)");

        const db::DateTime now = db::utcnow();
        // Runs on across shifts, from SALE-1 to SALE-30000, so no sale number repeats within the
        // organization.
        int number = 0;
        for (int sh = 0; sh < SHIFTS; ++sh) {
            // The three shifts open 72, 48 and 24 hours before now, oldest first.
            const db::DateTime opened = now - std::chrono::hours(24 * (SHIFTS - sh));
            const bool last = sh + 1 == SHIFTS;
            shift_id = db::insert(s, models::shift(),
                                  db::Record{{"organization_id", org},
                                             {"location_id", location},
                                             {"user_id", cashier},
                                             {"opened_at", opened},
                                             {"opening_float_minor", std::int64_t{5000}},
                                             {"currency_code", std::string("MZN")},
                                             {"status", std::string(last ? "open" : "closed")}})
                           .id();
            for (int i = 0; i < SALES_PER_SHIFT; ++i) {
                // Everything about a sale follows from i, so each shift holds the same mix: 500
                // foreign, 104 voided and 198 partly refunded sales. Voided wins over refunded: i
                // = 3201 meets both tests and is voided. Foreign sales are never refunded here,
                // since a multiple of 20 cannot leave 1 when divided by 50.
                const bool foreign = i % 20 == 0;
                const bool voided = i % 97 == 0;
                const bool refunded = !voided && i % 50 == 1;
                // a and b are the totals of the two lines, 1000 to 1360 and 500 to 750. a is
                // always even, so the first line's unit price of a / 2 times a quantity of 2 gives
                // exactly a.
                const std::int64_t a = 1000 + (i % 37) * 10;
                const std::int64_t b = 500 + (i % 11) * 25;
                const std::int64_t discount = refunded ? 100 : 0;
                const std::int64_t total = a + b - discount;
                const std::string currency = foreign ? "USD" : "MZN";
                const std::string rate = foreign ? "63.50000000" : "1.00000000";
                const std::string status = voided ? "voided" : (refunded ? "partially_refunded" : "completed");
                // Amounts are integer minor units and divisions truncate. For i = 1, a = 1010, b =
                // 525 and the discount of 100 leave a total of 1435, stored with subtotal 1234 and
                // tax 200. For the foreign i = 20 the total is 1925 and the base total 1925 * 6350
                // / 100 = 122237; the 6350 must stay in step with the rate string above.
                sale.execute({org, location, "SALE-" + std::to_string(++number), status, cashier, shift_id, currency,
                              rate, total * 86 / 100, discount, total * 14 / 100, total,
                              foreign ? total * 6350 / 100 : total, utils::new_uuid(), opened, opened});
                // Read before the lines go in, because each further insert changes the
                // connection's last id.
                const std::int64_t sale_id = c.last_insert_id();
                // A refunded sale has one of the two units of this line returned. The order
                // discount stays on the sale row, so the lines add up to a + b, which is 100 more
                // than that sale's total.
                line.execute({sale_id, product, std::int64_t{2}, a / 2, a * 14 / 100, a, std::int64_t{refunded ? 1 : 0},
                              utils::new_uuid(), opened, opened});
                line.execute({sale_id, product, std::int64_t{1}, b, b * 14 / 100, b, std::int64_t{0}, utils::new_uuid(),
                              opened, opened});
                // Every third sale is split into 200 in cash and the rest by card, so the tenders
                // add up to the total. Totals are at least 1400, which keeps the card part
                // positive. Voided sales get their payments as well.
                if (i % 3 == 0) {
                    payment.execute(
                        {sale_id, std::string("card"), total - 200, currency, utils::new_uuid(), opened, opened});
                    payment.execute(
                        {sale_id, std::string("cash"), std::int64_t{200}, currency, utils::new_uuid(), opened, opened});
                } else {
                    // Sales with a single tender use mpesa when i is a multiple of 7 and cash
                    // otherwise. i = 7 is mpesa, while i = 21 was already split above.
                    payment.execute({sale_id, std::string(i % 7 == 0 ? "mpesa" : "cash"), total, currency,
                                     utils::new_uuid(), opened, opened});
                }
            }
            // Twenty movements of 1000 give each shift 20000 in cash movements beside its opening
            // float of 5000.
            for (int m = 0; m < 20; ++m) {
                db::insert(s, models::cash_movement(),
                           db::Record{{"organization_id", org},
                                      {"location_id", location},
                                      {"shift_id", shift_id},
                                      {"user_id", cashier},
                                      {"amount_minor", std::int64_t{1000}},
                                      {"reason", std::string("bank")}});
            }
        }
    }
};

// Both benchmarks share this store. It is filled on the first call, ahead of the timed loop, so
// the inserts do not count towards the results.
Store& store() {
    static Store s;
    return s;
}

void BM_ShiftReport10kSales(benchmark::State& state) {
    Store& st = store();
    std::int64_t expected = 0;
    for (auto _ : state) {
        // The report is returned by value out of the unit of work, so the checks below run after
        // the session has ended.
        const shifts::ShiftReport r = db::session_scope(
            *st.engine, [&](db::Session& s) { return shifts::build_shift_report(s, st.user, st.shift_id); },
            db::Access::read);
        expected = r.expected_cash_minor;
        benchmark::DoNotOptimize(expected);
        // Every sale of the shift has to be counted as either sold or voided, so the two counts
        // must add up to 10,000. A report that loses or doubles sales shows as an error, not as a
        // good time.
        if (r.sales_count + r.voided_count != SALES_PER_SHIFT) state.SkipWithError("wrong sales count");
    }
    // Printed with the timing so that a change in the computed figure is noticed, for instance
    // between runs with and without the indexes.
    state.counters["expected_cash"] = static_cast<double>(expected);
}
BENCHMARK(BM_ShiftReport10kSales)->Unit(benchmark::kMillisecond);

void BM_RangeReportThreeShifts(benchmark::State& state) {
    Store& st = store();
    // Taken once, outside the loop. If the default range did not take in all three shifts, the
    // count check below would report an error.
    const auto [from, to] = shifts::default_range_dates();
    for (auto _ : state) {
        const shifts::RangeReport r = db::session_scope(
            *st.engine,
            [&](db::Session& s) { return shifts::build_range_report(s, st.user.organization_id, from, to); },
            db::Access::read);
        benchmark::DoNotOptimize(r.total_sales_minor);
        if (r.shift_count != SHIFTS) state.SkipWithError("wrong shift count");
    }
}
BENCHMARK(BM_RangeReportThreeShifts)->Unit(benchmark::kMillisecond);

}  // namespace
