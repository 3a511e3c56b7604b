#include "tavrin/services/shifts.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/decimal.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace tavrin::services::shifts {

namespace {

namespace models = db::models;
using utils::Decimal;
using utils::Rounding;

constexpr std::string_view SALE_COMPLETED = "completed";
constexpr std::string_view SALE_PARTIALLY_REFUNDED = "partially_refunded";
constexpr std::string_view SALE_REFUNDED = "refunded";
constexpr std::string_view SALE_VOIDED = "voided";

constexpr std::string_view METHOD_CASH = "cash";
constexpr std::string_view METHOD_CARD = "card";

constexpr std::string_view AUDIT_ENTITY_SHIFT = "shift";

// Sales whose figures count in a shift's totals; shared by the queries below.
constexpr std::string_view TOTALS_STATUSES_SQL = "s.status IN (?, ?, ?)";

void add_totals_statuses(db::Params& params) {
    params.emplace_back(std::string(SALE_COMPLETED));
    params.emplace_back(std::string(SALE_PARTIALLY_REFUNDED));
    params.emplace_back(std::string(SALE_REFUNDED));
}

void require_writing(db::Session& session, std::string_view what) {
    // The open-shift look-up and the write that depends on it must run under the write lock: a
    // deferred transaction would let another till slip in between.
    if (session.access() != db::Access::write) {
        throw std::logic_error(std::string(what) + " needs a writing unit of work");
    }
}

std::optional<db::Record> find_open_shift(db::Session& session, std::int64_t organization_id, std::int64_t location_id,
                                          bool lock) {
    auto rows =
        db::select(session, models::shift(),
                   "organization_id = ? AND location_id = ? AND " + db::exact_equals_sql(session.backend(), "status"),
                   {organization_id, location_id, std::string(STATUS_OPEN)}, "opened_at DESC, id DESC", db::Page{1}, lock);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<db::Record> find_shift(db::Session& session, std::int64_t organization_id, std::int64_t shift_id) {
    auto rows = db::select(session, models::shift(), "id = ? AND organization_id = ?", {shift_id, organization_id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Holds the location row until the unit of work ends, so tills sharing a server take turns at
// opening a shift there. On the local file the write transaction already serialises writers.
void lock_location(db::Session& session, const domain::SessionUser& user) {
    auto rows = db::select(session, models::location(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {user.location_id, user.organization_id}, "id", true);
    if (rows.empty()) throw locations::LocationError(locations::ERR_LOCATION_NOT_FOUND);
}

std::string number_label_of(std::int64_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "SHIFT-%04lld", static_cast<long long>(id));
    return buf;
}

// ---- Figures ----------------------------------------------------------------------------------

// The summed figures of one shift, before the shift's own fields are added.
struct Figures {
    std::int64_t sales_count = 0;
    std::int64_t voided_count = 0;
    std::int64_t refunded_count = 0;
    std::int64_t refunds = 0;
    std::int64_t subtotal = 0;
    std::int64_t discount = 0;
    std::int64_t tax = 0;
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> payments;
    std::int64_t cash_out = 0;
    std::int64_t cash_in = 0;
};

// Which shifts to compute: SQL over the shifts table aliased "sh", with its values.
struct ShiftFilter {
    std::string where;
    db::Params params;
};

// Converts amounts of sales in another currency into the shift's, with the sale's own rate and
// the decimal places of both currencies (2 for a currency the registry lacks).
class Converter {
public:
    explicit Converter(db::Session& session) : session_(session) {}

    std::int64_t to_shift_currency(std::int64_t amount, std::string_view sale_currency, const Decimal& rate,
                                   std::string_view shift_currency) {
        if (amount == 0) return 0;
        return utils::money::convert_to_base(amount, rate, places(sale_currency), places(shift_currency));
    }

private:
    int places(std::string_view code) {
        std::string key(code);
        auto it = places_.find(key);
        if (it != places_.end()) return it->second;
        int value = 2;
        if (auto row = currency::get_currency(session_, code)) value = static_cast<int>(row->get_int("decimal_places"));
        places_.emplace(std::move(key), value);
        return value;
    }

    db::Session& session_;
    std::unordered_map<std::string, int> places_;
};

Decimal stored_rate(const db::Row& row, std::size_t column) {
    // The column holds 8 places; the local file keeps NUMERIC as a floating value, so its text
    // may carry noise beyond them.
    return row.get_decimal(column).quantize(8, Rounding::half_away_from_zero);
}

Decimal stored_tax_rate(const db::Row& row, std::size_t column) {
    if (row.is_null(column)) return Decimal(0);
    return row.get_decimal(column).quantize(4, Rounding::half_away_from_zero);
}

// A sale read on its own: in another currency than its shift's (its figures are converted one
// by one) or refunded (its lines are read to value the refund).
struct SingleSale {
    std::int64_t shift_id = 0;
    std::int64_t organization_id = 0;
    std::string currency_code;
    std::string shift_currency;
    Decimal rate;
    std::int64_t total = 0;     // in the sale's currency
    std::int64_t discount = 0;  // line discounts and the order discount
    bool foreign = false;
    bool refunded = false;
};

// One line of a refunded sale, as stored: figures before the order discount.
struct RefundLine {
    std::int64_t qty = 0;
    std::int64_t line_total = 0;
    std::int64_t refunded_qty = 0;
    std::int64_t tax = 0;
    Decimal tax_rate;
    std::int64_t discount = 0;  // the line discount
};

// What the customer paid for the refunded quantities of one sale, in the sale's currency. The
// stored line totals are before the order discount, which is the sale's discount less the line
// discounts; it is split over the lines by the very function that priced the cart, and each
// refunded line counts at its total after its share times refunded over sold quantity, half to
// even.
std::int64_t refunded_value(const std::vector<RefundLine>& lines, std::int64_t sale_discount, bool tax_inclusive) {
    std::vector<sales::PricedLine> priced(lines.size());
    std::int64_t line_discounts = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const RefundLine& l = lines[i];
        priced[i].payable_minor = l.line_total;
        priced[i].net_minor = tax_inclusive ? l.line_total : l.line_total - l.tax;
        priced[i].tax_rate = l.tax_rate;
        line_discounts += l.discount;
    }
    const auto totals =
        sales::spread_order_discount(priced, tax_inclusive, std::max<std::int64_t>(0, sale_discount - line_discounts));
    std::int64_t refunds = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const RefundLine& l = lines[i];
        if (l.refunded_qty <= 0 || l.qty <= 0) continue;
        refunds += Decimal::divide(Decimal(totals[i].total_minor) * Decimal(l.refunded_qty), Decimal(l.qty), 0,
                                   Rounding::half_even)
                       .to_int64(Rounding::truncate);
    }
    return refunds;
}

// Whether the organisation prices with tax included, read once per report.
class TaxInclusion {
public:
    explicit TaxInclusion(db::Session& session) : session_(session) {}
    bool of(std::int64_t organization_id) {
        auto it = known_.find(organization_id);
        if (it != known_.end()) return it->second;
        auto org = db::get(session_, models::organization(), organization_id);
        const bool inclusive = org ? org->get_bool("tax_inclusive") : true;
        known_.emplace(organization_id, inclusive);
        return inclusive;
    }

private:
    db::Session& session_;
    std::unordered_map<std::int64_t, bool> known_;
};

// Ids per statement when lines are read by sale: well under the 999 values a statement may
// bind on the local file.
constexpr std::size_t IDS_PER_QUERY = 500;

// The figures of every shift the filter selects, by shift id (shifts without any sale or
// movement are absent). Sums run in the database, per shift; only the sales in a foreign
// currency and the refunded sales come back one by one.
std::map<std::int64_t, Figures> compute_figures(db::Session& session, const ShiftFilter& filter) {
    std::map<std::int64_t, Figures> out;
    Converter converter(session);

    // Sales in the shift's own currency that were not refunded group under 0; every other sale
    // under its own id.
    const std::string single_key =
        "CASE WHEN s.currency_code <> sh.currency_code OR s.status IN (?, ?) THEN s.id ELSE 0 END";
    auto add_refunded_statuses = [](db::Params& p) {
        p.emplace_back(std::string(SALE_PARTIALLY_REFUNDED));
        p.emplace_back(std::string(SALE_REFUNDED));
    };

    // Counts by status and the sale sums.
    std::map<std::int64_t, SingleSale> singles;  // by sale id, so lines are read in sale order
    // The id range of the counted sales: payments outside it are passed over before their sale
    // is looked up, which on the local file (no index on a payment's sale) saves most of the work.
    std::int64_t first_sale = std::numeric_limits<std::int64_t>::max();
    std::int64_t last_sale = std::numeric_limits<std::int64_t>::min();
    {
        const std::string sql =
            "SELECT s.shift_id, s.status, " + single_key +
            ", COUNT(*), SUM(s.subtotal_minor), SUM(s.discount_minor), SUM(s.tax_minor), SUM(s.total_minor),"
            " MAX(s.currency_code), MAX(s.exchange_rate_to_base), MAX(sh.currency_code), MIN(s.id), MAX(s.id),"
            " MAX(s.organization_id)"
            " FROM sales s JOIN shifts sh ON sh.id = s.shift_id WHERE " +
            filter.where + " AND s.status IN (?, ?, ?, ?) GROUP BY s.shift_id, s.status, " + single_key;
        db::Params p;
        add_refunded_statuses(p);
        p.insert(p.end(), filter.params.begin(), filter.params.end());
        add_totals_statuses(p);
        p.emplace_back(std::string(SALE_VOIDED));
        add_refunded_statuses(p);
        for (const db::Row& r : session.query(sql, p)) {
            const std::int64_t shift_id = r.get_int(0);
            Figures& f = out[shift_id];
            const std::string status = r.get_text(1);
            const std::int64_t n = r.get_int(3);
            if (status == SALE_VOIDED) {
                f.voided_count += n;
                continue;
            }
            f.sales_count += n;
            if (status == SALE_REFUNDED || status == SALE_PARTIALLY_REFUNDED) f.refunded_count += n;
            first_sale = std::min(first_sale, r.get_int(11));
            last_sale = std::max(last_sale, r.get_int(12));
            const std::int64_t sale_id = r.get_int(2);
            SingleSale sale;
            if (sale_id != 0) {
                sale.shift_id = shift_id;
                sale.currency_code = r.get_text(8);
                sale.shift_currency = r.get_text(10);
                sale.rate = stored_rate(r, 9);
                sale.total = r.get_int(7);
                sale.discount = r.get_opt_int(5).value_or(0);
                sale.organization_id = r.get_int(13);
                sale.foreign = sale.currency_code != sale.shift_currency;
                sale.refunded = status != SALE_COMPLETED;
            }
            auto amount = [&](std::size_t i) {
                const std::int64_t v = r.get_opt_int(i).value_or(0);
                return sale.foreign ? converter.to_shift_currency(v, sale.currency_code, sale.rate, sale.shift_currency)
                                    : v;
            };
            f.subtotal += amount(4);
            f.discount += amount(5);
            f.tax += amount(6);
            f.total += amount(7);
            if (sale_id != 0) singles.emplace(sale_id, std::move(sale));
        }
    }

    // Payments per method. Voided sales' payments stay stored but do not count.
    if (first_sale <= last_sale) {
        const std::string foreign_key = "CASE WHEN s.currency_code = sh.currency_code THEN 0 ELSE s.id END";
        const std::string sql = "SELECT s.shift_id, p.method_code, " + foreign_key +
                                ", SUM(p.amount_minor)"
                                " FROM payments p JOIN sales s ON s.id = p.sale_id JOIN shifts sh ON sh.id = s.shift_id"
                                " WHERE p.sale_id >= ? AND p.sale_id <= ? AND " +
                                filter.where + " AND " + std::string(TOTALS_STATUSES_SQL) +
                                " GROUP BY s.shift_id, p.method_code, " + foreign_key;
        db::Params p{first_sale, last_sale};
        p.insert(p.end(), filter.params.begin(), filter.params.end());
        add_totals_statuses(p);
        for (const db::Row& r : session.query(sql, p)) {
            std::int64_t amount = r.get_opt_int(3).value_or(0);
            if (const std::int64_t sale_id = r.get_int(2); sale_id != 0) {
                auto it = singles.find(sale_id);
                if (it == singles.end()) continue;  // not possible: the same sales as above
                const SingleSale& sale = it->second;
                amount = converter.to_shift_currency(amount, sale.currency_code, sale.rate, sale.shift_currency);
            }
            out[r.get_int(0)].payments[r.get_text(1)] += amount;
        }
    }

    // Refunds: the lines of the refunded and partly refunded sales, where a refund leaves every
    // sale it touched, in line order. Read by sale id, so that only their lines are fetched.
    {
        std::vector<std::int64_t> refunded;
        for (const auto& [id, sale] : singles) {
            if (sale.refunded) refunded.push_back(id);
        }
        std::vector<RefundLine> lines;
        TaxInclusion tax_inclusion(session);
        auto flush = [&](std::int64_t sale_id) {
            if (lines.empty()) return;
            const SingleSale& sale = singles.at(sale_id);
            std::int64_t value = refunded_value(lines, sale.discount, tax_inclusion.of(sale.organization_id));
            if (sale.foreign)
                value = converter.to_shift_currency(value, sale.currency_code, sale.rate, sale.shift_currency);
            out[sale.shift_id].refunds += value;
            lines.clear();
        };
        for (std::size_t from = 0; from < refunded.size(); from += IDS_PER_QUERY) {
            const std::size_t n = std::min(IDS_PER_QUERY, refunded.size() - from);
            // A few list lengths only, padded with the last id, so the statements can be reused.
            const std::size_t slots = n <= 8 ? 8 : (n <= 64 ? 64 : IDS_PER_QUERY);
            std::string sql =
                "SELECT sale_id, qty, line_total_minor, refunded_qty, tax_minor, tax_rate, discount_minor"
                " FROM sale_lines WHERE sale_id IN (";
            db::Params p;
            for (std::size_t i = 0; i < slots; ++i) {
                sql += i == 0 ? "?" : ", ?";
                p.emplace_back(refunded[from + std::min(i, n - 1)]);
            }
            sql += ") ORDER BY sale_id, id";
            std::int64_t current = 0;
            for (const db::Row& r : session.query(sql, p)) {
                const std::int64_t sale_id = r.get_int(0);
                if (sale_id != current) {
                    if (current != 0) flush(current);
                    current = sale_id;
                }
                lines.push_back({r.get_int(1), r.get_int(2), r.get_int(3), r.get_opt_int(4).value_or(0),
                                 stored_tax_rate(r, 5), r.get_opt_int(6).value_or(0)});
            }
            if (current != 0) flush(current);
        }
    }

    // Cash movements.
    {
        const std::string sql =
            "SELECT cm.shift_id, cm.movement_type, SUM(cm.amount_minor)"
            " FROM cash_movements cm JOIN shifts sh ON sh.id = cm.shift_id WHERE " +
            filter.where + " GROUP BY cm.shift_id, cm.movement_type";
        for (const db::Row& r : session.query(sql, filter.params)) {
            Figures& f = out[r.get_int(0)];
            const std::int64_t sum = r.get_opt_int(2).value_or(0);
            (r.get_text(1) == MOVEMENT_OUT ? f.cash_out : f.cash_in) += sum;
        }
    }
    return out;
}

// ---- Stored figures of closed shifts ------------------------------------------------------------

// The stored columns, as read under the alias "f", in the order figures_of_row takes them.
constexpr std::string_view STORED_COLUMNS =
    "f.sales_count, f.voided_count, f.refunded_count, f.refunds_minor, f.subtotal_minor, f.discount_minor,"
    " f.tax_minor, f.total_sales_minor, f.cash_out_minor, f.cash_in_minor, f.payments";

// The figures stored in the row's columns from `first` on; none when the payments do not read as
// an object of whole amounts (then the shift is summed again).
std::optional<Figures> figures_of_row(const db::Row& r, std::size_t first) {
    Figures f;
    std::int64_t* counts[] = {&f.sales_count, &f.voided_count, &f.refunded_count, &f.refunds, &f.subtotal,
                              &f.discount,    &f.tax,          &f.total,          &f.cash_out, &f.cash_in};
    for (std::size_t i = 0; i < std::size(counts); ++i) *counts[i] = r.get_opt_int(first + i).value_or(0);
    const auto payments = nlohmann::json::parse(r.get_opt_text(first + std::size(counts)).value_or("{}"), nullptr, false);
    if (!payments.is_object()) return std::nullopt;
    for (const auto& [code, amount] : payments.items()) {
        if (!amount.is_number_integer()) return std::nullopt;
        f.payments[code] = amount.get<std::int64_t>();
    }
    return f;
}

// Writes the shift's figures over any stored before.
void store_figures(db::Session& session, std::int64_t shift_id, const Figures& f) {
    nlohmann::json payments = nlohmann::json::object();
    for (const auto& [code, amount] : f.payments) payments[code] = amount;
    db::Record values{{"sales_count", f.sales_count},   {"voided_count", f.voided_count},
                      {"refunded_count", f.refunded_count}, {"refunds_minor", f.refunds},
                      {"subtotal_minor", f.subtotal},    {"discount_minor", f.discount},
                      {"tax_minor", f.tax},              {"total_sales_minor", f.total},
                      {"cash_out_minor", f.cash_out},    {"cash_in_minor", f.cash_in},
                      {"payments", payments.dump()}};
    auto rows = db::select(session, models::shift_figures(), "shift_id = ?", {shift_id}, "id", true);
    if (rows.empty()) {
        values.set("shift_id", shift_id);
        db::insert(session, models::shift_figures(), std::move(values));
    } else {
        db::update(session, models::shift_figures(), rows.front().id(), std::move(values));
    }
}

// The shifts ids[from], ... (at most IDS_PER_QUERY of them).
ShiftFilter ids_filter(const std::vector<std::int64_t>& ids, std::size_t from) {
    const std::size_t n = std::min(IDS_PER_QUERY, ids.size() - from);
    ShiftFilter some{"sh.id IN (", {}};
    for (std::size_t i = 0; i < n; ++i) {
        some.where += i == 0 ? "?" : ", ?";
        some.params.emplace_back(ids[from + i]);
    }
    some.where += ')';
    return some;
}

Figures summed_figures(db::Session& session, std::int64_t shift_id) {
    auto figures = compute_figures(session, ShiftFilter{"sh.id = ?", {shift_id}});
    auto it = figures.find(shift_id);
    return it == figures.end() ? Figures{} : std::move(it->second);
}

// The figures of the shifts of the filter: stored for the closed ones that have them, summed for
// the others.
std::map<std::int64_t, Figures> figures_of_shifts(db::Session& session, const ShiftFilter& filter) {
    // Rows this unit of work changed reach the stored figures at the flush: read after it.
    session.flush_changes();
    std::map<std::int64_t, Figures> out;
    std::vector<std::int64_t> to_sum;
    db::Params params{std::string(STATUS_OPEN)};
    params.insert(params.end(), filter.params.begin(), filter.params.end());
    for (const db::Row& r : session.query("SELECT sh.id, CASE WHEN sh.status = ? THEN 0 ELSE f.shift_id END, " +
                                              std::string(STORED_COLUMNS) +
                                              " FROM shifts sh LEFT JOIN shift_figures f ON f.shift_id = sh.id WHERE " +
                                              filter.where,
                                          params)) {
        const std::int64_t id = r.get_int(0);
        std::optional<Figures> stored;
        if (r.get_opt_int(1).value_or(0) != 0) stored = figures_of_row(r, 2);
        if (stored) out.emplace(id, std::move(*stored));
        else to_sum.push_back(id);
    }
    for (std::size_t from = 0; from < to_sum.size(); from += IDS_PER_QUERY) {
        out.merge(compute_figures(session, ids_filter(to_sum, from)));
    }
    return out;
}

// The closed shifts with stored figures whose sales, lines, payments or movements the change set
// holds, each read by the changed rows' keys, and those the rows named before they were moved to
// another sale or shift or removed.
std::set<std::int64_t> stored_shifts_touched(db::Session& session, const db::ChangeSet& changes) {
    struct Source {
        std::string_view sql;  // selects the stored shift ids of the rows whose ids follow
        std::vector<std::int64_t> ids;
    };
    constexpr std::string_view OF_SALES =
        "SELECT f.shift_id FROM sales s JOIN shift_figures f ON f.shift_id = s.shift_id WHERE s.id IN (";
    std::vector<std::int64_t> left_sales = changes.previous_of("sale_lines", "sale_id");
    for (std::int64_t id : changes.previous_of("payments", "sale_id")) left_sales.push_back(id);
    std::vector<std::int64_t> left_shifts = changes.previous_of("sales", "shift_id");
    for (std::int64_t id : changes.previous_of("cash_movements", "shift_id")) left_shifts.push_back(id);
    // Rows inserted in this unit of work name their parents themselves: a new sale its shift, a
    // new line or payment its sale (whose shift is known when the sale is new as well). Only the
    // others are read back.
    std::map<std::int64_t, std::optional<std::int64_t>> new_sales;  // id: its shift
    for (const db::RowChange& r : changes.rows()) {
        if (r.inserted && r.table->name == "sales") new_sales[r.id] = r.inserted->get_opt_int("shift_id");
    }
    std::vector<std::int64_t> sales, lines, payments, movements;
    auto by_sale = [&](const db::RowChange& r, std::vector<std::int64_t>& unknown) {
        if (!r.inserted) {
            unknown.push_back(r.id);
            return;
        }
        const auto sale_id = r.inserted->get_opt_int("sale_id");
        if (!sale_id) return;
        const auto it = new_sales.find(*sale_id);
        if (it == new_sales.end()) left_sales.push_back(*sale_id);
        else if (it->second) left_shifts.push_back(*it->second);
    };
    for (const db::RowChange& r : changes.rows()) {
        const std::string& table = r.table->name;
        if (table == "sales") {
            if (!r.inserted) sales.push_back(r.id);
            else if (const auto shift = r.inserted->get_opt_int("shift_id")) left_shifts.push_back(*shift);
        } else if (table == "sale_lines") {
            by_sale(r, lines);
        } else if (table == "payments") {
            by_sale(r, payments);
        } else if (table == "cash_movements") {
            if (!r.inserted) movements.push_back(r.id);
            else if (const auto shift = r.inserted->get_opt_int("shift_id")) left_shifts.push_back(*shift);
        }
    }
    std::sort(left_shifts.begin(), left_shifts.end());
    left_shifts.erase(std::unique(left_shifts.begin(), left_shifts.end()), left_shifts.end());
    std::sort(left_sales.begin(), left_sales.end());
    left_sales.erase(std::unique(left_sales.begin(), left_sales.end()), left_sales.end());
    const Source sources[] = {
        {OF_SALES, std::move(sales)},
        {"SELECT f.shift_id FROM sale_lines l JOIN sales s ON s.id = l.sale_id"
         " JOIN shift_figures f ON f.shift_id = s.shift_id WHERE l.id IN (",
         std::move(lines)},
        {"SELECT f.shift_id FROM payments p JOIN sales s ON s.id = p.sale_id"
         " JOIN shift_figures f ON f.shift_id = s.shift_id WHERE p.id IN (",
         std::move(payments)},
        {"SELECT f.shift_id FROM cash_movements m JOIN shift_figures f ON f.shift_id = m.shift_id WHERE m.id IN (",
         std::move(movements)},
        {OF_SALES, std::move(left_sales)},
        {"SELECT f.shift_id FROM shift_figures f WHERE f.shift_id IN (", std::move(left_shifts)},
    };
    std::set<std::int64_t> out;
    // One statement for the usual handful of rows; a long list in slices.
    std::string sql;
    db::Params params;
    auto run = [&] {
        if (sql.empty()) return;
        for (const db::Row& r : session.query(sql, params)) out.insert(r.get_int(0));
        sql.clear();
        params.clear();
    };
    for (const Source& source : sources) {
        const std::vector<std::int64_t>& ids = source.ids;
        for (std::size_t from = 0; from < ids.size(); from += IDS_PER_QUERY) {
            const std::size_t n = std::min(IDS_PER_QUERY, ids.size() - from);
            if (params.size() + n > IDS_PER_QUERY) run();
            if (!sql.empty()) sql += " UNION ";
            sql += source.sql;
            for (std::size_t i = 0; i < n; ++i) {
                sql += i == 0 ? "?" : ", ?";
                params.emplace_back(ids[from + i]);
            }
            sql += ')';
        }
    }
    run();
    return out;
}

// The commit step: a refund or void of a closed shift's sale (or any change reaching its rows,
// a synced one included) sums that shift again in the same unit of work.
void keep_stored_figures_current(db::Session& session, const db::ChangeSet& changes) {
    for (std::int64_t shift_id : stored_shifts_touched(session, changes)) {
        store_figures(session, shift_id, summed_figures(session, shift_id));
    }
}

const bool g_figures_upkeep_installed =
    (db::register_commit_step("shift_figures", &keep_stored_figures_current), true);

std::int64_t value_of(const std::map<std::string, std::int64_t>& map, std::string_view key) {
    auto it = map.find(std::string(key));
    return it == map.end() ? 0 : it->second;
}

std::vector<CashMovementRow> movement_rows(db::Session& session, std::int64_t shift_id) {
    std::vector<CashMovementRow> out;
    for (const db::Record& m : list_cash_movements(session, shift_id)) {
        out.push_back({m.get_text("movement_type"), m.get_int("amount_minor"), m.get_opt_text("reason").value_or(""),
                       m.get_opt_datetime("created_at")});
    }
    return out;
}

std::string cashier_name_of(db::Session& session, std::int64_t user_id) {
    if (auto user = db::get(session, models::user(), user_id)) return user->get_text("display_name");
    std::string name = "#";  // appended: GCC 12 warns falsely (-Wrestrict) on "#" + to_string in -O2
    name += std::to_string(user_id);
    return name;
}

// The report of a shift row from its figures (none: a shift without sales or movements).
ShiftReport assemble(db::Session& session, const db::Record& shift, const Figures* figures) {
    static const Figures empty;
    const Figures& f = figures ? *figures : empty;

    ShiftReport r;
    r.shift_id = shift.id();
    r.number_label = number_label_of(r.shift_id);
    r.status = shift.get_text("status");
    r.currency_code = shift.get_text("currency_code");
    r.cashier_name = cashier_name_of(session, shift.get_int("user_id"));
    r.opened_at = shift.get_opt_datetime("opened_at");
    r.closed_at = shift.get_opt_datetime("closed_at");
    r.note = shift.get_opt_text("note").value_or("");
    r.opening_float_minor = shift.get_int("opening_float_minor");
    r.sales_count = f.sales_count;
    r.voided_count = f.voided_count;
    r.refunded_count = f.refunded_count;
    r.refunds_minor = f.refunds;
    r.subtotal_minor = f.subtotal;
    r.discount_minor = f.discount;
    r.tax_minor = f.tax;
    r.total_sales_minor = f.total;
    r.payments_by_method = f.payments;
    r.cash_sales_minor = value_of(f.payments, METHOD_CASH);
    r.card_sales_minor = value_of(f.payments, METHOD_CARD);
    for (const auto& [code, amount] : f.payments) {
        if (code != METHOD_CASH && code != METHOD_CARD) r.other_payments_minor += amount;
    }
    r.cash_out_minor = f.cash_out;
    r.cash_in_minor = f.cash_in;
    r.cash_movements = movement_rows(session, r.shift_id);
    // Every refund leaves the drawer, whatever tender paid the sale.
    r.expected_cash_minor =
        r.opening_float_minor + r.cash_sales_minor - r.refunds_minor - r.cash_out_minor + r.cash_in_minor;
    if (r.status != STATUS_OPEN) {
        r.counted_cash_minor = shift.get_opt_int("counted_cash_minor");
        if (r.counted_cash_minor) {
            const auto stored = shift.get_opt_int("difference_minor");
            r.difference_minor = stored ? *stored : *r.counted_cash_minor - r.expected_cash_minor;
        }
    }
    return r;
}

ShiftReport report_of(db::Session& session, const db::Record& shift) {
    const auto figures = figures_of_shifts(session, ShiftFilter{"sh.id = ?", {shift.id()}});
    auto it = figures.find(shift.id());
    return assemble(session, shift, it == figures.end() ? nullptr : &it->second);
}

struct Bounds {
    db::DateTime start;
    db::DateTime end;
};

Bounds range_bounds(std::string_view date_from, std::string_view date_to) {
    Bounds b{stock::parse_day_start(date_from), stock::parse_day_end(date_to)};
    if (b.end < b.start) b = Bounds{stock::parse_day_start(date_to), stock::parse_day_end(date_from)};
    return b;
}

constexpr std::string_view RANGE_WHERE = "organization_id = ? AND opened_at >= ? AND opened_at <= ?";

std::vector<db::Record> shifts_between(db::Session& session, std::int64_t organization_id, const Bounds& b, int limit) {
    if (limit <= 0) return {};
    return db::select(session, models::shift(), RANGE_WHERE,
                      {organization_id, b.start, b.end}, "opened_at DESC, id DESC", db::Page{limit});
}

}  // namespace

// ---- Shifts ------------------------------------------------------------------------------------

std::optional<db::Record> get_open_shift(db::Session& session, const domain::SessionUser& user) {
    return find_open_shift(session, user.organization_id, user.location_id, false);
}

std::optional<db::Record> get_shift(db::Session& session, const domain::SessionUser& user, std::int64_t shift_id) {
    return find_shift(session, user.organization_id, shift_id);
}

db::Record open_shift(db::Session& session, const domain::SessionUser& user, std::int64_t opening_float_minor) {
    domain::require(user, domain::SELL);
    require_writing(session, "open_shift");
    lock_location(session, user);
    // A locking read sees the latest committed shifts on the server, not the transaction's
    // snapshot, so a shift opened by the till that held the lock before us is found.
    if (find_open_shift(session, user.organization_id, user.location_id, true)) throw ShiftError(ERR_ALREADY_OPEN);
    const db::Record base = currency::get_base_currency(session);
    db::Record stored = db::insert(session, models::shift(),
                                   db::Record{{"organization_id", user.organization_id},
                                              {"location_id", user.location_id},
                                              {"user_id", user.id},
                                              {"opened_at", db::utcnow()},
                                              {"opening_float_minor", opening_float_minor},
                                              {"currency_code", base.get_text("code")},
                                              {"status", std::string(STATUS_OPEN)}});
    return stored;
}

db::Record record_cash_out(db::Session& session, const domain::SessionUser& user, std::int64_t amount_minor,
                           std::string_view reason) {
    domain::require(user, domain::SELL);
    if (amount_minor <= 0) throw ShiftError(ERR_INVALID_AMOUNT);
    std::string clean = utils::text::trimmed(reason);
    if (clean.empty()) throw ShiftError(ERR_REASON_REQUIRED);
    require_writing(session, "record_cash_out");
    // Holding the shift row keeps a concurrent close from counting the drawer without this.
    auto shift = find_open_shift(session, user.organization_id, user.location_id, true);
    if (!shift) throw ShiftError(ERR_NO_OPEN);

    db::Record movement = db::insert(session, models::cash_movement(),
                                     db::Record{{"organization_id", user.organization_id},
                                                {"location_id", user.location_id},
                                                {"shift_id", shift->id()},
                                                {"user_id", user.id},
                                                {"movement_type", std::string(MOVEMENT_OUT)},
                                                {"amount_minor", amount_minor},
                                                {"currency_code", shift->get_text("currency_code")},
                                                {"reason", clean}});
    audit::log_action(session, {.organization_id = user.organization_id,
                                .user_id = user.id,
                                .action = std::string(AUDIT_CASH_OUT),
                                .entity_type = std::string(AUDIT_ENTITY_SHIFT),
                                .entity_id = shift->get_text("public_id"),
                                .detail = std::to_string(amount_minor) + ":" + clean});
    return movement;
}

std::vector<db::Record> list_cash_movements(db::Session& session, std::int64_t shift_id) {
    return db::select(session, models::cash_movement(), "shift_id = ?", {shift_id}, "created_at DESC, id DESC");
}

// ---- Reports -----------------------------------------------------------------------------------

std::int64_t ShiftReport::net_sales_minor() const {
    return std::max<std::int64_t>(0, total_sales_minor - refunds_minor - cash_out_minor);
}

nlohmann::ordered_json to_summary_dict(const ShiftReport& r) {
    auto opt = [](const std::optional<std::int64_t>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json payments = nlohmann::ordered_json::object();
    for (const auto& [code, amount] : r.payments_by_method) payments[code] = amount;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["cash_sales_minor"] = r.cash_sales_minor;
    out["card_sales_minor"] = r.card_sales_minor;
    out["cash_out_minor"] = r.cash_out_minor;
    out["cash_in_minor"] = r.cash_in_minor;
    out["total_sales_minor"] = r.total_sales_minor;
    out["net_sales_minor"] = r.net_sales_minor();
    out["sales_count"] = r.sales_count;
    out["expected_cash_minor"] = r.expected_cash_minor;
    out["currency_code"] = r.currency_code;
    out["subtotal_minor"] = r.subtotal_minor;
    out["discount_minor"] = r.discount_minor;
    out["tax_minor"] = r.tax_minor;
    out["opening_float_minor"] = r.opening_float_minor;
    out["voided_count"] = r.voided_count;
    out["refunded_count"] = r.refunded_count;
    out["refunds_minor"] = r.refunds_minor;
    out["payments_by_method"] = std::move(payments);
    out["other_payments_minor"] = r.other_payments_minor;
    out["counted_cash_minor"] = opt(r.counted_cash_minor);
    out["difference_minor"] = opt(r.difference_minor);
    return out;
}

ShiftReport build_shift_report(db::Session& session, const domain::SessionUser& user, std::int64_t shift_id) {
    auto shift = find_shift(session, user.organization_id, shift_id);
    if (!shift) throw ShiftError(ERR_NOT_FOUND);
    return report_of(session, *shift);
}

nlohmann::ordered_json shift_summary(db::Session& session, const domain::SessionUser& user, std::int64_t shift_id) {
    return to_summary_dict(build_shift_report(session, user, shift_id));
}

db::Record close_shift(db::Session& session, const domain::SessionUser& user, std::int64_t counted_cash_minor,
                       std::string_view note) {
    domain::require(user, domain::SELL);
    require_writing(session, "close_shift");
    auto shift = find_open_shift(session, user.organization_id, user.location_id, true);
    if (!shift) throw ShiftError(ERR_NO_OPEN);
    // Summed after the lock: every sale that held it before has committed and is counted.
    const Figures figures = summed_figures(session, shift->id());
    const ShiftReport report = assemble(session, *shift, &figures);
    store_figures(session, shift->id(), figures);
    db::update(session, models::shift(), shift->id(),
               db::Record{{"counted_cash_minor", counted_cash_minor},
                          {"expected_cash_minor", report.expected_cash_minor},
                          {"difference_minor", counted_cash_minor - report.expected_cash_minor},
                          {"closed_at", db::utcnow()},
                          {"status", std::string(STATUS_CLOSED)},
                          {"note", std::string(note)}});
    db::Record stored = *db::get(session, models::shift(), shift->id());
    return stored;
}

std::int64_t store_missing_figures(db::Session& session, std::int64_t organization_id) {
    require_writing(session, "store_missing_figures");
    std::vector<std::int64_t> ids;
    for (const db::Row& r : session.query("SELECT sh.id FROM shifts sh LEFT JOIN shift_figures f ON f.shift_id = sh.id"
                                          " WHERE sh.organization_id = ? AND sh.status <> ? AND f.id IS NULL ORDER BY sh.id",
                                          {organization_id, std::string(STATUS_OPEN)})) {
        ids.push_back(r.get_int(0));
    }
    for (std::size_t from = 0; from < ids.size(); from += IDS_PER_QUERY) {
        const std::size_t n = std::min(IDS_PER_QUERY, ids.size() - from);
        auto figures = compute_figures(session, ids_filter(ids, from));
        for (std::size_t i = 0; i < n; ++i) {
            auto it = figures.find(ids[from + i]);
            store_figures(session, ids[from + i], it == figures.end() ? Figures{} : it->second);
        }
    }
    return static_cast<std::int64_t>(ids.size());
}

std::vector<db::Record> list_shifts(db::Session& session, std::int64_t organization_id, int limit) {
    if (limit <= 0) return {};
    return db::select(session, models::shift(), "organization_id = ?",
                      {organization_id}, "opened_at DESC, id DESC", db::Page{limit});
}

std::vector<db::Record> list_shifts_in_range(db::Session& session, std::int64_t organization_id,
                                             std::string_view date_from, std::string_view date_to, int limit) {
    return shifts_between(session, organization_id, range_bounds(date_from, date_to), limit);
}

RangeReport build_range_report(db::Session& session, std::int64_t organization_id, std::string_view date_from,
                               std::string_view date_to) {
    const Bounds b = range_bounds(date_from, date_to);
    RangeReport out;
    out.from_dt = b.start;
    out.to_dt = b.end;

    const db::Params range_params{organization_id, b.start, b.end};
    ShiftFilter filter{"sh.organization_id = ? AND sh.opened_at >= ? AND sh.opened_at <= ?", range_params};

    // The shifts' own sums cover the whole range, not just the shifts listed.
    {
        const std::string sql =
            "SELECT COUNT(*), SUM(sh.opening_float_minor),"
            " SUM(CASE WHEN sh.status = ? THEN 0 ELSE COALESCE(sh.counted_cash_minor, 0) END)"
            " FROM shifts sh WHERE " +
            filter.where;
        db::Params p{std::string(STATUS_OPEN)};
        p.insert(p.end(), range_params.begin(), range_params.end());
        if (auto row = session.query_one(sql, p)) {
            out.shift_count = row->get_opt_int(0).value_or(0);
            out.opening_float_minor = row->get_opt_int(1).value_or(0);
            out.counted_cash_minor = row->get_opt_int(2).value_or(0);
        }
    }

    // Closed shifts from their stored figures; the others summed through the sales' shift index,
    // so the cost follows the open shifts and not the whole history.
    std::map<std::int64_t, Figures> figures;
    if (out.shift_count > 0) figures = figures_of_shifts(session, filter);
    for (const auto& [id, f] : figures) {
        out.sales_count += f.sales_count;
        out.refunded_count += f.refunded_count;
        out.refunds_minor += f.refunds;
        out.subtotal_minor += f.subtotal;
        out.discount_minor += f.discount;
        out.tax_minor += f.tax;
        out.total_sales_minor += f.total;
        for (const auto& [code, amount] : f.payments) {
            if (code == METHOD_CASH) {
                out.cash_sales_minor += amount;
            } else if (code == METHOD_CARD) {
                out.card_sales_minor += amount;
            } else {
                out.other_payments_minor += amount;
            }
        }
        out.cash_out_minor += f.cash_out;
        out.cash_in_minor += f.cash_in;
    }
    out.expected_cash_minor =
        out.opening_float_minor + out.cash_sales_minor - out.refunds_minor - out.cash_out_minor + out.cash_in_minor;

    const std::vector<db::Record> shown = shifts_between(session, organization_id, b, RANGE_LIST_LIMIT);
    out.currency_code =
        shown.empty() ? currency::get_base_currency(session).get_text("code") : shown.front().get_text("currency_code");
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        auto f = figures.find(it->id());
        out.reports.push_back(assemble(session, *it, f == figures.end() ? nullptr : &f->second));
    }
    return out;
}

std::pair<std::string, std::string> default_range_dates(const db::Date& today) {
    const db::Date start{std::chrono::sys_days(today) - std::chrono::days{6}};
    return {db::format_date(start), db::format_date(today)};
}

std::pair<std::string, std::string> default_range_dates() {
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return default_range_dates(db::Date{now});
}

// ---- Typed values for the shifts screen ----------------------------------------------------------

namespace {

std::vector<ShiftEntry> entries_of(const std::vector<db::Record>& rows) {
    std::vector<ShiftEntry> out;
    out.reserve(rows.size());
    for (const db::Record& r : rows) {
        out.push_back({r.id(), r.get_text("status"), r.get_text("currency_code"), r.get_int("opening_float_minor"),
                       r.get_opt_datetime("opened_at")});
    }
    return out;
}

// The typed amount in the base currency's minor units.
std::int64_t base_minor_of(db::Session& session, std::string_view typed) {
    const db::Record base = currency::get_base_currency(session);
    const int places = static_cast<int>(base.get_opt_int("decimal_places").value_or(2));
    std::string text(typed);
    std::replace(text.begin(), text.end(), ',', '.');
    return utils::to_minor(text, places);
}

}  // namespace

db::Record record_approved_cash_out(db::Session& session, const domain::SessionUser& user,
                                    std::string_view typed_amount, std::string_view reason,
                                    const domain::SessionUser& approver) {
    // Cash leaving the drawer takes the approver's stored right to give money back.
    if (!auth::approver_holds(session, approver, user.organization_id, domain::VOID_REFUND)) {
        throw domain::PermissionError(std::string(domain::VOID_REFUND));
    }
    const std::int64_t minor = base_minor_of(session, utils::text::trimmed(typed_amount));
    if (minor <= 0) throw ShiftError(ERR_INVALID_AMOUNT);
    db::Record movement = record_cash_out(session, user, minor, reason);
    audit::log_action(session, {.organization_id = user.organization_id,
                                .user_id = user.id,
                                .action = "cash.out.approved",
                                .entity_type = "cash_movement",
                                .entity_id = movement.get_opt_text("public_id").value_or(std::to_string(movement.id())),
                                .detail = "supervisor=" + approver.username + "#" + std::to_string(approver.id)});
    return movement;
}

std::vector<ShiftEntry> list_shift_entries(db::Session& session, std::int64_t organization_id, int limit) {
    return entries_of(list_shifts(session, organization_id, limit));
}

std::vector<ShiftEntry> list_shift_entries_in_range(db::Session& session, std::int64_t organization_id,
                                                    std::string_view date_from, std::string_view date_to, int limit) {
    return entries_of(list_shifts_in_range(session, organization_id, date_from, date_to, limit));
}

std::optional<ShiftReport> open_shift_report(db::Session& session, const domain::SessionUser& user) {
    const auto shift = get_open_shift(session, user);
    if (!shift) return std::nullopt;
    return report_of(session, *shift);
}

std::optional<ShiftReport> find_shift_report(db::Session& session, const domain::SessionUser& user,
                                             std::int64_t shift_id, bool open_only) {
    const auto shift = find_shift(session, user.organization_id, shift_id);
    if (!shift || (open_only && shift->get_text("status") != STATUS_OPEN)) return std::nullopt;
    return report_of(session, *shift);
}

db::Record open_shift_typed(db::Session& session, const domain::SessionUser& user, std::string_view opening_float) {
    return open_shift(session, user, base_minor_of(session, opening_float));
}

ShiftReport close_shift_typed(db::Session& session, const domain::SessionUser& user, std::string_view counted_cash,
                              std::string_view note) {
    const db::Record row = close_shift(session, user, base_minor_of(session, counted_cash), note);
    return build_shift_report(session, user, row.id());
}

}  // namespace tavrin::services::shifts

// Named by the link options of the services library, so the commit step above is linked into every
// program that writes sales, whether or not it reads a shift.
extern "C" const bool tavrin_shift_figures_upkeep = tavrin::services::shifts::g_figures_upkeep_installed;
