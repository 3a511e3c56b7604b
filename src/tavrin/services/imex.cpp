/*
 * Moves categories, products and customers between spreadsheet files and the database, and writes
 * tables handed over by callers as CSV, XLSX or PDF. On the way in, import_rows walks the rows of
 * read_table, skips the ones it cannot use and runs the others in savepoints under a row function
 * for each kind. Product rows share look-ups read per chunk, and a failed row takes its entries
 * back. On the way out, row builders feed export_table, which picks the writer; only the PDF route
 * puts headers and values into words. Row errors collect in ImportResult, while writing failures
 * throw ImexError.
 */
#include "tavrin/services/imex.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/file_names.hpp"
#include "tavrin/utils/local_time.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace tavrin::services::imex {

namespace fs = std::filesystem;
namespace text = utils::text;
namespace models = db::models;
using db::Record;
using utils::Decimal;

// Headers and values are paired by position alone. export_categories, product_rows and
// customer_rows must push their values in the order of these lists, and the samples below must
// follow it too.
const std::vector<std::string> CATEGORY_HEADERS = {"name", "is_active"};
// Some names carry meaning in PDFs: for_people finds the row's currency under "currency_code", and
// "sell_price" and "cost_price" are shown as money because is_major_money_key lists them.
const std::vector<std::string> PRODUCT_HEADERS = {
    "name",      "sku",         "barcode",       "category",           "sell_price",
    "cost_price", "currency_code", "tax_code",    "tax_rate",           "track_stock",
    "low_stock_threshold", "expiry_date", "expiry_warn_days", "stock_qty", "is_active"};
const std::vector<std::string> CUSTOMER_HEADERS = {"name",    "phone",  "email",      "notes",
                                                   "is_active", "address", "tax_id", "price_list"};

const std::vector<std::vector<std::string>> CATEGORY_SAMPLE = {{"Bebidas", "1"}, {"Mercearia", "1"}};
// Letters outside ASCII are spelled as UTF-8 bytes. A hex escape runs on over hex digits, so
// "\x81" may be followed by "g", but a letter from a to f there would need the literal to be
// split.
const std::vector<std::vector<std::string>> PRODUCT_SAMPLE = {
    {"\xC3\x81gua 500ml", "AGUA-500", "5601234567893", "Bebidas", "25.00", "15.00", "MZN", "VAT", "16", "1", "5", "",
     "30", "20", "1"},
    {"Arroz 1kg", "ARROZ-1KG", "", "Mercearia", "80.00", "55.00", "MZN", "VAT", "16", "1", "10", "2027-12-31", "60",
     "50", "1"}};
const std::vector<std::vector<std::string>> CUSTOMER_SAMPLE = {
    {"Ana Maria Machava", "+258841234567", "ana.machava@example.com", "Cliente frequente", "1",
     "Av. 24 de Julho 100, Maputo", "400123456", ""},
    {"Jo\xC3\xA3o Carlos Sitoe", "+258829876543", "", "", "1", "", "", ""}};

namespace {

// Null means the row has no cell under the key, which differs from a blank cell: import_customers
// keeps a stored address in the first case and writes the blank in the second. The pointer is good
// only while the row lives.
const Cell* cell_of(const TableRow& row, std::string_view key) {
    auto it = row.find(key);
    return it == row.end() ? nullptr : &it->second;
}

// Drops that difference: a missing cell and a blank one both give empty text.
std::string cell_text(const TableRow& row, std::string_view key) {
    const Cell* c = cell_of(row, key);
    return c ? text::trimmed(c->text) : std::string();
}

// A text cell and the column it is stored in.
struct TextLimit {
    std::string_view header;
    const db::TableDef& table;
    std::string_view column;
};

// Characters of UTF-8 text (the read already refused invalid UTF-8), as a column's length counts.
std::size_t char_count(std::string_view s) {
    // Counts the bytes that do not continue a character (those not of the form 10xxxxxx).
    // "\xC3\x81gua" has five bytes, one of them a continuation, so it counts as 4.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first cell of the row longer than its column, as "too_long:<header>"; empty when all fit.
// Checked before the row runs, so the server is never sent a value it would refuse.
std::string too_long_cell(const TableRow& row, std::initializer_list<TextLimit> limits) {
    for (const TextLimit& l : limits) {
        const int length = l.table.column(l.column).length;
        // A column without a positive length is not limited. The text is measured after trimming,
        // as the row functions store it, and the order of `limits` decides which header is named
        // when several cells are too long.
        if (length > 0 && char_count(cell_text(row, l.header)) > static_cast<std::size_t>(length)) {
            return "too_long:" + std::string(l.header);
        }
    }
    return {};
}

// The row failed: its code goes to the error list.
class RowError : public tavrin::Error {
public:
    using tavrin::Error::Error;
};

// Makes the short code for the error list. A database failure shows as "database_error" alone,
// without the engine's own message. Exceptions from outside the program's own kinds give their
// what() text.
std::string error_text(const std::exception& e) {
    // The specific kinds first: every one of them is also a tavrin::Error.
    if (dynamic_cast<const db::DbError*>(&e)) return "database_error";
    if (auto* pe = dynamic_cast<const domain::PermissionError*>(&e)) return "permission_denied:" + pe->code();
    if (auto* de = dynamic_cast<const utils::DecimalError*>(&e)) return de->what();
    if (auto* te = dynamic_cast<const tavrin::Error*>(&e)) return te->code();
    return e.what();
}

// Runs one row in its own savepoint; an error is recorded against the row and the import goes on.
// A failed row counts as failed only, whatever it had counted before it failed.
template <class F>
void guarded_row(db::Session& session, ImportResult& result, std::size_t number, F&& fn) {
    // Needed for its counters: a row function may have counted the row before a later step failed.
    // The error list is not put back, so lines of earlier rows stay and this row adds its own.
    const ImportResult before = result;
    try {
        db::with_savepoint(session, std::forward<F>(fn));
    } catch (const std::exception& e) {
        result.created = before.created;
        result.updated = before.updated;
        result.skipped = before.skipped;
        ++result.failed;
        result.errors.push_back("L" + std::to_string(number) + ": " + error_text(e));
    }
}

// The one walk of an import file: the user must manage the catalogue, a row missing a required
// cell is skipped (and named in the errors when `missing_error` is given), and every other row
// runs in its own savepoint so that a failing row leaves the rows before it written. The rows go
// in chunks: `before_chunk` sees a chunk's rows before they run (to read what they look up at
// once), and the index and sync queue are written once per chunk, after which `progress` hears
// how far the file is done.
template <typename F, typename Before>
ImportResult import_rows(db::Session& session, const domain::SessionUser& user, const fs::path& path,
                         std::initializer_list<std::string_view> required, std::string_view missing_error,
                         std::initializer_list<TextLimit> limits, const ImportProgress& progress,
                         Before&& before_chunk, F&& fn) {
    // Asked before the file is opened. The product saves are told that this right is already
    // checked, so the call must stay ahead of the first row.
    domain::require(user, "manage_catalog");
    // Runs parallel to rows: lines[i] is the number shown as "L<n>" in the errors of rows[i].
    LineNumbers lines;
    const auto rows = read_table(path, &lines);
    ImportResult result;
    // This guard and the index upkeep below live until the function ends and are destroyed in
    // reverse order, the upkeep first. When an exception leaves the walk, index.finish() is not
    // reached.
    const db::BatchedSteps batched(session);
    // The products' search entries are written once at the end, not per chunk.
    search_index::DeferredUpkeep index(session);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // True at the first row of each chunk, row 0 included, where nothing waits to be flushed
        // but the look-ups must still be read. Skipped rows count towards a chunk, so progress
        // tells how many rows were walked, not how many were stored.
        if (i % IMPORT_CHUNK == 0) {
            if (i > 0) {
                session.flush_changes();
                if (progress) progress(static_cast<std::int64_t>(i), static_cast<std::int64_t>(rows.size()));
            }
            // The end is capped at the row count, as the last chunk may be short.
            before_chunk(rows, i, std::min(rows.size(), i + IMPORT_CHUNK));
        }
        const auto& row = rows[i];
        // A cell past the cap was not kept: the row cannot be read as written.
        if (const auto cut = std::find_if(row.begin(), row.end(), [](const auto& c) { return c.second.too_long; });
            cut != row.end()) {
            // The three checks before guarded_row count a row as skipped. Only an exception from
            // the row function counts it as failed.
            ++result.skipped;
            result.errors.push_back("L" + std::to_string(lines[i]) + ": too_long:" + cut->first);
            continue;
        }
        // cell_text trims, so a required cell holding nothing but blanks is missing as well.
        const bool missing = std::any_of(required.begin(), required.end(),
                                         [&](std::string_view k) { return cell_text(row, k).empty(); });
        if (missing) {
            ++result.skipped;
            // With no `missing_error` the row leaves no line in the errors and shows only in the
            // skipped count. The category and customer imports work this way.
            if (!missing_error.empty())
                result.errors.push_back("L" + std::to_string(lines[i]) + ": " + std::string(missing_error));
            continue;
        }
        if (const std::string too_long = too_long_cell(row, limits); !too_long.empty()) {
            ++result.skipped;
            result.errors.push_back("L" + std::to_string(lines[i]) + ": " + too_long);
            continue;
        }
        guarded_row(session, result, static_cast<std::size_t>(lines[i]), [&] { fn(row, result); });
    }
    // The last chunk has no later row to trigger its flush. The search entries are finished after
    // it, and only then does progress report the whole file; an empty file reports 0 of 0.
    session.flush_changes();
    index.finish();
    if (progress) progress(static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows.size()));
    return result;
}

// For imports without look-ups to read ahead: the step before each chunk does nothing.
template <typename F>
ImportResult import_rows(db::Session& session, const domain::SessionUser& user, const fs::path& path,
                         std::initializer_list<std::string_view> required, std::string_view missing_error,
                         std::initializer_list<TextLimit> limits, const ImportProgress& progress, F&& fn) {
    return import_rows(session, user, path, required, missing_error, limits, progress,
                       [](const std::vector<TableRow>&, std::size_t, std::size_t) {}, std::forward<F>(fn));
}

// Throws `code` only for text that is not a number. A missing or blank cell takes the default of
// parse_decimal_text and goes through.
Decimal require_decimal(const TableRow& row, std::string_view key, std::string_view code) {
    auto v = parse_decimal_text(cell_of(row, key));
    if (!v) throw RowError(code);
    return Decimal::parse(*v);
}

// The code is built from the column, so a bad "stock_qty" cell fails its row with
// "invalid_stock_qty".
std::int64_t require_whole(const TableRow& row, std::string_view key, std::int64_t def) {
    auto v = parse_whole(cell_of(row, key), def);
    if (!v) throw RowError("invalid_" + std::string(key));
    return *v;
}

// Gives 2 both for an unknown currency and for one without stored places. Import and export share
// this rule, so an exported price reads back as the same minor units.
int currency_places(db::Session& session, const std::string& code) {
    if (auto c = currency::get_currency(session, code)) {
        if (auto dp = c->get_opt_int("decimal_places")) return static_cast<int>(*dp);
    }
    return 2;
}

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Gives "2027-01-05", the first form parse_date_cell tries, so a date from an exported CSV can be
// imported again.
std::string date_text(const db::Date& d) {
    return std::to_string(static_cast<int>(d.year())) + "-" + two(static_cast<unsigned>(d.month())) + "-" +
           two(static_cast<unsigned>(d.day()));
}

// The one writer of the process, empty until set_table_pdf_writer fills it. No lock guards it, so
// it has to be installed before other threads export.
TablePdfWriter& pdf_writer() {
    static TablePdfWriter writer;
    return writer;
}

std::string csv_field(const ExportValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // Null becomes an empty field and a decimal loses its trailing zeros, so 25.00 is
            // written as 25. The last branch takes what is left, a date; another type added to
            // ExportValue would need a branch of its own before it.
            if constexpr (std::is_same_v<T, std::monostate>) return {};
            else if constexpr (std::is_same_v<T, std::string>) return x;
            else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
            else if constexpr (std::is_same_v<T, Decimal>) return x.normalized().to_string();
            else if constexpr (std::is_same_v<T, bool>) return x ? "1" : "0";
            else return date_text(x);
        },
        v);
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: say "hi" becomes "say ""hi""".
void append_csv(std::string& out, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// A bare file name has an empty parent, for which there is no directory to create.
void ensure_parent(const fs::path& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

std::string local_stamp() { return utils::format_local_time(std::time(nullptr), "%Y%m%d_%H%M%S"); }

}  // namespace

// ---- Value parsers --------------------------------------------------------------------------------

bool parse_truthy(const Cell* cell, bool def) {
    // Only a missing or blank cell takes `def`. Text outside the list below is false, whatever it
    // says, so "no" and a misspelt "yess" both switch the flag off, while " SIM " is true after
    // trimming and lower-casing.
    if (!cell || text::is_blank(cell->text)) return def;
    const std::string v = text::trimmed_lower(cell->text);
    static const char* const yes[] = {"1", "s", "y", "sim", "yes", "true", "active", "activo"};
    for (const char* y : yes)
        if (v == y) return true;
    return false;
}

// None means the cell holds something that is not a number. The default is returned unchecked, so
// a caller must give one that Decimal::parse accepts.
std::optional<std::string> parse_decimal_text(const Cell* cell, std::string_view def) {
    if (!cell) return std::string(def);
    std::string v = text::trimmed(cell->text);
    // Takes a decimal comma: "12,50" becomes "12.50". Thousands separators are not removed, so
    // "1.234,50" turns into "1.234.50".
    for (char& c : v)
        if (c == ',') c = '.';
    if (v.empty()) return std::string(def);
    if (!Decimal::try_parse(v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_whole(const Cell* cell, std::int64_t def) {
    auto v = parse_decimal_text(cell, std::to_string(def));
    if (!v) return std::nullopt;
    try {
        // A fraction where a whole number is wanted ("3,5" grams) is refused, never cut to 3.
        const Decimal d = Decimal::parse(*v).normalized();
        // The trailing zeros are gone by now, so "5,00" has no scale left and counts as the whole
        // number 5.
        if (d.scale() > 0) return std::nullopt;
        return d.to_int64(utils::Rounding::truncate);
    } catch (const std::exception&) {
        // Whatever the conversion throws becomes none, the same answer as for text that is not a
        // number.
        return std::nullopt;
    }
}

// A cell that carries a real date is used before its text is looked at. Text is tried as
// year-month-day, then day first with slashes or dashes, then year first with slashes; the first
// form that gives a calendar date wins.
DateParse parse_date_cell(const Cell* cell) {
    if (!cell || text::is_blank(cell->text)) return {};
    if (cell->date) return {true, cell->date};
    const std::string v = text::trimmed(cell->text);
    using namespace std::chrono;
    auto make = [](int y, unsigned m, unsigned d) -> std::optional<db::Date> {
        // ok() refuses a day the month does not have, so 31/02/2027 is an error and does not roll
        // over into March.
        db::Date date{year(y), month(m), day(d)};
        if (!date.ok()) return std::nullopt;
        return date;
    };
    // Only the first ten characters are read, so a time after the date is ignored: "2027-12-31
    // 00:00" gives 31 December 2027.
    if (v.size() >= 10 && v[4] == '-') {
        int y = 0;
        unsigned m = 0, d = 0;
        char tail = 0;
        const std::string head = v.substr(0, 10);
        // A result of 3 means `tail` found nothing to read; with something after the day inside
        // the ten characters sscanf returns 4 and the form is refused. The test on head[7] keeps
        // the month two characters wide.
        if (std::sscanf(head.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) == 3 && head[7] == '-')
            if (auto date = make(y, m, d)) return {true, date};
    }
    // day/month/year, day-month-year, year/month/day: the whole text, one or two digits for
    // day and month, four for the year.
    auto digits = [](std::string_view s, std::size_t lo, std::size_t hi) -> std::optional<unsigned> {
        // The upper bound is at most 4 here, which also keeps the sum below far from overflowing.
        if (s.size() < lo || s.size() > hi) return std::nullopt;
        unsigned n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        return n;
    };
    // Needs exactly two separators: "1/2" and "1/2/3/4" both give none. A part may come out empty,
    // which digits then refuses.
    auto split3 = [](std::string_view s, char sep) -> std::optional<std::array<std::string_view, 3>> {
        const auto a = s.find(sep);
        if (a == std::string_view::npos) return std::nullopt;
        const auto b = s.find(sep, a + 1);
        if (b == std::string_view::npos || s.find(sep, b + 1) != std::string_view::npos) return std::nullopt;
        return std::array<std::string_view, 3>{s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
    };
    // Day first: 03/04/2027 is 3 April. "2027/04/03" fails here because its first part has four
    // digits, and goes on to the year-first try below.
    for (const char sep : {'/', '-'}) {
        if (auto p = split3(v, sep)) {
            auto d = digits((*p)[0], 1, 2), m = digits((*p)[1], 1, 2), y = digits((*p)[2], 4, 4);
            if (d && m && y)
                if (auto date = make(static_cast<int>(*y), *m, *d)) return {true, date};
        }
    }
    if (auto p = split3(v, '/')) {
        auto y = digits((*p)[0], 4, 4), m = digits((*p)[1], 1, 2), d = digits((*p)[2], 1, 2);
        if (d && m && y)
            if (auto date = make(static_cast<int>(*y), *m, *d)) return {true, date};
    }
    return {false, std::nullopt};
}

// ---- Look-ups ---------------------------------------------------------------------------------------

std::optional<Record> get_or_create_category(db::Session& session, const domain::SessionUser& user,
                                             std::string_view name) {
    // Blank text stands for no category and gives none. Any other name gives a record, found or
    // new, unless create_category throws.
    const std::string n = text::trimmed(name);
    if (n.empty()) return std::nullopt;
    auto found = db::select(session, models::category(), "organization_id = ? AND deleted_at IS NULL AND name = ?",
                            {user.organization_id, n});
    if (!found.empty()) return found.front();
    return products::create_category(session, user, n);
}

// Deleted products do not count, so the SKU of a deleted product reads as free.
std::optional<Record> find_product_by_sku(db::Session& session, std::int64_t organization_id, std::string_view sku) {
    auto found = db::select(session, models::product(), "organization_id = ? AND deleted_at IS NULL AND sku = ?",
                            {organization_id, text::trimmed(sku)});
    if (found.empty()) return std::nullopt;
    return found.front();
}

// ---- Imports ------------------------------------------------------------------------------------------

namespace {

// What the product rows look up, read once per file or per chunk instead of once per row. Every
// entry stands for what the per-row query would find now: a row that fails takes back the entries
// it added (its savepoint took back the rows they name).
class ProductLookups {
public:
    // Keeps references to the session and the user, so both must outlive the look-ups.
    ProductLookups(db::Session& s, const domain::SessionUser& user) : s_(s), user_(user) {}

    // Not taken back when a row fails: the rows write no currencies, so the places stay right for
    // the whole file.
    int places(const std::string& currency) {
        auto it = places_.find(currency);
        if (it == places_.end()) it = places_.emplace(currency, currency_places(s_, currency)).first;
        return it->second;
    }

    // The category of that exact (trimmed) text, created when missing.
    std::int64_t category(const std::string& name) {
        if (auto it = categories_.find(name); it != categories_.end()) return it->second;
        // Not none here: import_product_row passes only trimmed text that is not empty.
        const auto found = get_or_create_category(s_, user_, name);
        const std::int64_t id = found->id();
        categories_.emplace(name, id);
        // Two spellings can lead to the same category on a database that ignores case. `added`
        // makes the undo of the second leave the id in place for the first, which is still in use.
        const bool added = live_categories_.insert(id).second;
        // Recorded for a category that already existed too. Forgetting such an entry costs one
        // more query and cannot give a wrong answer.
        undo_.push_back([this, name, id, added] {
            categories_.erase(name);
            if (added) live_categories_.erase(id);
        });
        return id;
    }

    // The chunk's look-ups, one statement per 200 texts each: the products of its SKUs and the
    // barcode rows of its codes, each text as the database compares it (on the server without
    // regard to case or accents), the first row by id.
    void read_chunk(const std::vector<TableRow>& rows, std::size_t begin, std::size_t end) {
        // Drops what the chunk before read and noted. The categories and currency places stay, as
        // they hold for the whole file.
        skus_.clear();
        created_.clear();
        codes_.clear();
        written_codes_.clear();
        std::vector<std::string> wanted, wanted_codes;
        for (std::size_t i = begin; i < end; ++i) {
            std::string sku = cell_text(rows[i], "sku");
            // Each SKU of the chunk gets an entry. One still empty after the queries means "asked,
            // no such product", which product() tells apart from a SKU that was not read. As
            // emplace refuses repeats, a SKU used in three rows is asked for once.
            if (!sku.empty() && skus_.emplace(sku, std::nullopt).second) wanted.push_back(std::move(sku));
            std::string code = cell_text(rows[i], "barcode");
            if (!code.empty() && codes_.emplace(code, std::nullopt).second) wanted_codes.push_back(std::move(code));
        }
        const std::int64_t org = user_.organization_id;
        for_each_match(wanted, "SELECT f.k, p.id, p.organization_id, p.deleted_at FROM (",
                       ") f CROSS JOIN products p ON p.sku = f.k ORDER BY p.id", [&](const db::Row& r) {
                           // Drops other organisations' rows and deleted products. The rest arrive
                           // by id, so the first fills the slot and later ones are ignored.
                           if (r.get_int(2) != org || !r.is_null(3)) return;
                           // Column 0 is the text from the file, not the stored SKU, so the slot
                           // is found even where the two differ in case.
                           auto& slot = skus_[r.get_text(0)];
                           if (!slot) slot = r.get_int(1);
                       });
        for_each_match(wanted_codes, "SELECT f.k, b.id, b.product_id, b.code, b.deleted_at, b.organization_id FROM (",
                       ") f CROSS JOIN product_barcodes b ON b.code = f.k ORDER BY b.id", [&](const db::Row& r) {
                           // Deleted barcode rows are kept, unlike deleted products above. Their
                           // deleted_at goes along, so whoever takes the row can tell.
                           if (r.get_int(5) != org) return;
                           auto& slot = codes_[r.get_text(0)];
                           if (slot) return;
                           // Only the four fields set below are filled; code that receives this
                           // row through known() cannot count on others.
                           Record row(&models::product_barcode());
                           row.set("id", r.get_int(1)).set("product_id", r.get_int(2)).set("code", r.get_text(3));
                           row.set("deleted_at", r.is_null(4) ? db::Value{} : db::Value{r.get_datetime(4)});
                           slot = std::move(row);
                       });
        // Ids only grow, so when no barcode row names an id above the highest product's, a
        // product created now starts without any. (Each maximum is one look-up along its index.)
        auto highest = [this](const char* sql) {
            const auto row = s_.query_one(sql);
            return row && !row->is_null(0) ? row->get_int(0) : 0;
        };
        // With 40 as the highest product id among barcodes and 52 among products, a new product
        // gets an id above both and has no barcode rows. With 60 and 52 a new id could meet an old
        // barcode row, so the answer is false. An empty table counts as 0.
        new_ids_unused_ = highest("SELECT MAX(product_id) FROM product_barcodes") <= highest("SELECT MAX(id) FROM products");
    }

    // What the product saves may take from the chunk's look-ups instead of asking again.
    products::KnownRows known(const std::vector<Record>& taxes) {
        // The functions below hold `this` and `taxes` by reference, so both must outlive the
        // result. new_ids_unused is a copy of the chunk's answer, which is why import_products
        // asks for a new KnownRows after each read_chunk.
        products::KnownRows k;
        // True only for ids that category() has found or created during this import.
        k.live_category = [this](std::int64_t id) { return live_categories_.count(id) != 0; };
        // Two levels of optional: an empty outer value means "ask the database", while an outer
        // value holding none means "known to have no row". The second case arises in barcode_row.
        k.usable_tax = [&taxes](std::int64_t id) -> std::optional<std::optional<Record>> {
            for (const Record& t : taxes)
                if (t.id() == id) return std::optional<Record>(t);
            return std::nullopt;  // not one of the file's taxes: asked
        };
        k.barcode_row = [this](const std::string& code) -> std::optional<std::optional<Record>> {
            const auto it = codes_.find(code);
            // A code written in this chunk may equal another text as the server compares texts:
            // the database answers for it, as for a code the chunk did not read.
            if (it == codes_.end() || written_codes_.count(text::fold(code)) != 0) return std::nullopt;
            return it->second;
        };
        // Stored folded, so every text with the same folded form goes to the database from now on,
        // not just this exact spelling.
        k.barcode_written = [this](const std::string& code) { written_codes_.insert(text::fold(code)); };
        k.new_ids_unused = new_ids_unused_;
        k.catalog_right_checked = true;  // import_rows requires it before the first row
        return k;
    }

    std::optional<std::int64_t> product(const std::string& sku) {
        // Take "AB1" and then "ab1" in one chunk, neither stored yet: both entries start empty.
        // Once AB1 is created, ab1 no longer relies on its entry and the database decides whether
        // it is the same product.
        const auto it = skus_.find(sku);
        // A SKU created in this chunk may equal another text as the server compares texts: the
        // database answers for such a text, as it does for one the chunk did not read.
        if (it == skus_.end() || (!it->second && created_.count(text::fold(sku)) != 0)) {
            if (auto found = find_product_by_sku(s_, user_.organization_id, sku)) return found->id();
            return std::nullopt;
        }
        return it->second;
    }

    void created(const std::string& sku, std::int64_t id) {
        const auto before = skus_.find(sku);
        // Tells three states apart: no entry, an entry without a product, and an entry with an id.
        // The undo restores exactly the one found here.
        const std::optional<std::optional<std::int64_t>> old =
            before == skus_.end() ? std::nullopt : std::optional<std::optional<std::int64_t>>(before->second);
        skus_[sku] = id;
        const std::string folded = text::fold(sku);
        const bool added = created_.insert(folded).second;
        undo_.push_back([this, sku, old, folded, added] {
            if (old) skus_[sku] = *old;
            else skus_.erase(sku);
            if (added) created_.erase(folded);
        });
    }

    // Forgets the steps of the row before. Without this call a failing row would also take back
    // the entries of good rows ahead of it.
    void row_started() { undo_.clear(); }
    // Runs newest first, so that where two steps touched the same key the oldest value ends up in
    // place.
    void row_failed() {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
        undo_.clear();
    }

private:
    db::Session& s_;
    const domain::SessionUser& user_;
    std::map<std::string, int> places_;
    std::map<std::string, std::int64_t> categories_;
    // SKU as written in the file -> product id; none: read, but no such product.
    std::map<std::string, std::optional<std::int64_t>> skus_;
    std::set<std::string> created_;  // folded
    std::map<std::string, std::optional<Record>> codes_;
    std::set<std::string> written_codes_;  // folded; kept when a row fails: they are asked again
    bool new_ids_unused_ = false;
    std::set<std::int64_t> live_categories_;
    // The steps that take back what the current row added, in the order they were made.
    std::vector<std::function<void()>> undo_;

    // Runs head + "SELECT ? AS k UNION ALL ..." + tail over the texts, 200 at a time. The tail's
    // CROSS JOIN keeps the texts as the outer loop on SQLite and names no organisation, so each
    // text is one look-up along the column's index, never a walk of the organisation's rows by
    // another index: the caller checks the organisation.
    template <class F>
    void for_each_match(const std::vector<std::string>& texts, std::string_view head, std::string_view tail, F&& fn) {
        constexpr std::size_t PER_STATEMENT = 200;  // SQLite joins at most 500 selects in one
        // 450 texts run as three statements of 200, 200 and 50; an empty list runs none.
        for (std::size_t start = 0; start < texts.size(); start += PER_STATEMENT) {
            std::string list;
            db::Params params;
            for (std::size_t i = start; i < std::min(texts.size(), start + PER_STATEMENT); ++i) {
                // Only the first select names the column: the others of a UNION ALL take over the
                // name k.
                list += list.empty() ? "SELECT ? AS k" : " UNION ALL SELECT ?";
                params.emplace_back(texts[i]);
            }
            for (const db::Row& r : s_.query(std::string(head) + list + std::string(tail), params)) fn(r);
        }
    }
};

}  // namespace

ImportResult import_categories(db::Session& session, const domain::SessionUser& user, const fs::path& path,
                               const ImportProgress& progress) {
    // A category is recognised by its trimmed name. One that exists only has its flag written, so
    // importing a file again creates nothing new. A missing or blank "is_active" cell counts as
    // active.
    return import_rows(session, user, path, {"name"}, "", {{"name", models::category(), "name"}}, progress,
                       [&](const TableRow& row, ImportResult& result) {
        const std::string name = cell_text(row, "name");
        const bool active = parse_truthy(cell_of(row, "is_active"), true);
        auto found = db::select(session, models::category(),
                                "organization_id = ? AND deleted_at IS NULL AND name = ?",
                                {user.organization_id, name});
        if (!found.empty()) {
            db::update(session, models::category(), found.front().id(), Record{{"is_active", active}});
            ++result.updated;
        } else {
            Record created = products::create_category(session, user, name);
            // The create call is given no flag, so an inactive category takes a second write,
            // inside the same savepoint.
            if (!active) db::update(session, models::category(), created.id(), Record{{"is_active", false}});
            ++result.created;
        }
    });
}

ImportResult import_products(db::Session& session, const domain::SessionUser& user, const fs::path& path,
                             const ImportProgress& progress) {
    // Asked here as well, because the taxes are read before import_rows makes its own check.
    domain::require(user, "manage_catalog");
    // Read once for the file. `known` refers to this list, so it must live until import_rows
    // returns.
    const auto taxes_list = taxes::list_taxes(session, user.organization_id, true);
    ProductLookups lookups(session, user);
    // Lives outside the row function because it is filled anew for each chunk and lent by address
    // to every save in it.
    products::KnownRows known;
    auto import_product_row = [&](const TableRow& row, ImportResult& result) {
        const std::string name = cell_text(row, "name");
        const std::string sku = cell_text(row, "sku");
        // Every cell is checked before anything is written: a cell that does not parse
        // fails the row instead of writing a default over the stored value.
        const Decimal sell = require_decimal(row, "sell_price", "invalid_price");
        const Decimal cost = require_decimal(row, "cost_price", "invalid_price");
        std::string currency_code = text::trimmed_upper(cell_text(row, "currency_code"));
        // Only a blank cell gets the default. A code that is not a known currency is not refused
        // at this point and counts with two decimal places.
        if (currency_code.empty()) currency_code = config::DEFAULT_CURRENCY_CODE;
        const Decimal rate = require_decimal(row, "tax_rate", "invalid_tax_rate");
        const std::string tax_code = text::trimmed_upper(cell_text(row, "tax_code"));
        std::optional<std::int64_t> tax_id;
        // A tax code decides alone, and an unknown one fails the row. Without a code the first
        // listed tax of the same rate is linked: a blank code with rate 16 gets the first 16 tax.
        // When none matches, the product carries the rate without a tax.
        if (!tax_code.empty()) {
            for (const auto& t : taxes_list)
                if (text::trimmed_upper(t.get_text("code")) == tax_code) {
                    tax_id = t.id();
                    break;
                }
            if (!tax_id) throw RowError(products::ERR_TAX_NOT_FOUND);
        } else {
            for (const auto& t : taxes_list)
                if (t.get_decimal("rate") == rate) {
                    tax_id = t.id();
                    break;
                }
        }
        const bool track = parse_truthy(cell_of(row, "track_stock"), true);
        const std::int64_t threshold = require_whole(row, "low_stock_threshold", config::DEFAULT_LOW_STOCK_THRESHOLD);
        const DateParse expiry = parse_date_cell(cell_of(row, "expiry_date"));
        if (!expiry.ok) throw RowError("invalid_expiry_date");
        const std::int64_t warn_days = require_whole(row, "expiry_warn_days", config::DEFAULT_EXPIRY_WARN_DAYS);
        const std::int64_t stock_qty = require_whole(row, "stock_qty", 0);
        const bool active = parse_truthy(cell_of(row, "is_active"), true);
        std::optional<std::string> barcode;
        if (auto b = cell_text(row, "barcode"); !b.empty()) barcode = b;

        std::optional<std::int64_t> category;
        // May create the category, which makes it the row's first write, so it has to stay below
        // the cell checks.
        if (auto c = cell_text(row, "category"); !c.empty()) category = lookups.category(c);
        const int places = lookups.places(currency_code);

        // What the row says of the product; on a stored one the rest (its SKU as stored, PLU,
        // picture, how it is sold, alternate codes) stays as it is.
        auto from_row = [&](products::Product& p) {
            // Blank cells are carried over too: a row without barcode or category gives the
            // product none, even where it had one.
            p.name = name;
            p.barcode = barcode.value_or("");
            p.category_id = category;
            // With two places 25.50 becomes 2550 minor units. The places are those of the row's
            // own currency, worked out above.
            p.sell_price_minor = utils::to_minor(sell, places);
            p.cost_price_minor = utils::to_minor(cost, places);
            p.currency_code = currency_code;
            p.tax_id = tax_id;
            p.tax_rate = rate;
            p.track_stock = track;
            p.low_stock_threshold = threshold;
            p.expiry_date = expiry.date;
            p.expiry_warn_days = warn_days;
            p.is_active = active;
        };
        std::int64_t product_id = 0;
        if (const auto found = lookups.product(sku)) {
            products::edit_product(session, user, *found, from_row, &known);
            product_id = *found;
            ++result.updated;
        } else {
            const products::Product created = products::edit_product(session, user, std::nullopt, [&](products::Product& p) {
                p.sku = sku;
                from_row(p);
            }, &known);
            product_id = created.id;
            // Told only after the save has returned, so a refused product does not enter the
            // look-ups. A later row with this SKU then edits the product instead of creating a
            // second one.
            lookups.created(sku, product_id);
            ++result.created;
        }

        // The cell is the stock wanted at the user's location, not an amount to add: with 12 on
        // hand, 20 receives 8 and 5 adjusts by -7. Zero, blank or negative moves nothing, so an
        // import cannot empty a stock. For a user without "stock_adjust" the quantity is passed
        // over and the row still succeeds.
        if (stock_qty > 0 && track && user.can("stock_adjust")) {
            const std::int64_t have = stock::get_qty(session, user.location_id, product_id);
            const std::int64_t diff = stock_qty - have;
            if (diff > 0) {
                stock::ReceiveOptions o;
                o.note = "import";
                stock::receive_stock(session, user, product_id, diff, o);
            } else if (diff < 0) {
                stock::AdjustOptions o;
                o.reason_code = "import";
                o.note = "import";
                stock::adjust_stock(session, user, product_id, diff, o);
            }
        }
    };
    auto import_row = [&](const TableRow& row, ImportResult& result) {
        lookups.row_started();
        // Winds the look-ups back whatever was thrown, then passes the error on. guarded_row
        // records it once the savepoint is left, so the entries and the rows they name go
        // together.
        try {
            import_product_row(row, result);
        } catch (...) {
            lookups.row_failed();
            throw;
        }
    };
    // Barcode and category are measured against the columns they end up in, which belong to other
    // tables than the product's.
    return import_rows(
        session, user, path, {"name", "sku"}, "name/sku required",
        {{"name", models::product(), "name"}, {"sku", models::product(), "sku"},
         {"barcode", models::product_barcode(), "code"}, {"category", models::category(), "name"},
         {"currency_code", models::product(), "currency_code"}},
        progress,
        [&](const std::vector<TableRow>& rows, std::size_t begin, std::size_t end) {
            // This order matters: known() copies the answer about new ids that read_chunk has just
            // worked out.
            lookups.read_chunk(rows, begin, end);
            known = lookups.known(taxes_list);
        },
        import_row);
}

ImportResult import_customers(db::Session& session, const domain::SessionUser& user, const fs::path& path,
                              const ImportProgress& progress) {
    return import_rows(session, user, path, {"name"}, "",
                       {{"name", models::customer(), "name"}, {"phone", models::customer(), "phone"},
                        {"email", models::customer(), "email"}},
                       progress, [&](const TableRow& row, ImportResult& result) {
        const std::string name = cell_text(row, "name");
        const std::string phone = cell_text(row, "phone");
        const std::string email = cell_text(row, "email");
        const std::string notes = cell_text(row, "notes");
        const bool active = parse_truthy(cell_of(row, "is_active"), true);
        // Address, tax id and price list only where the file has them, so an older file keeps them.
        const bool has_address = cell_of(row, "address") != nullptr, has_tax_id = cell_of(row, "tax_id") != nullptr;
        std::optional<std::int64_t> list_id;
        // An unknown code fails the row before anything is written. Deleted price lists count as
        // unknown.
        if (const std::string code = cell_text(row, "price_list"); !code.empty()) {
            auto lists = db::select(session, models::price_list(),
                                    "organization_id = ? AND deleted_at IS NULL AND code = ?",
                                    {user.organization_id, price_lists::normalize_code(code)});
            if (lists.empty()) throw RowError("price_list_not_found");
            list_id = lists.front().id();
        }
        // Name and phone together identify a customer: the same name with another phone makes a
        // second one. COALESCE lets a phone stored as null equal the blank text of the file, and
        // walk-in customers are left out so that a row cannot change them.
        auto found = db::select(session, models::customer(),
                                "organization_id = ? AND deleted_at IS NULL AND is_walk_in = ? AND name = ? "
                                "AND COALESCE(phone, '') = ?",
                                {user.organization_id, false, name, phone});
        if (!found.empty()) {
            customers::CustomerChanges ch;
            ch.name = name;
            ch.phone = phone;
            ch.email = email;
            ch.notes = notes;
            ch.is_active = active;
            // An address column that is there but blank writes the blank. The price list works
            // differently: a blank cell leaves list_id empty and the stored list stays.
            if (has_address) ch.address = cell_text(row, "address");
            if (has_tax_id) ch.tax_id = cell_text(row, "tax_id");
            if (list_id) ch.price_list_id = list_id;
            customers::update_customer(session, user, found.front().id(), ch);
            ++result.updated;
        } else {
            customers::NewCustomer nc;
            nc.name = name;
            nc.phone = phone;
            nc.email = email;
            nc.notes = notes;
            nc.address = cell_text(row, "address");
            nc.tax_id = cell_text(row, "tax_id");
            nc.price_list_id = list_id;
            Record created = customers::create_customer(session, user, nc);
            // NewCustomer is filled without a flag, so an inactive customer is switched off by a
            // second step in the same savepoint.
            if (!active) {
                customers::CustomerChanges ch;
                ch.is_active = false;
                customers::update_customer(session, user, created.id(), ch);
            }
            ++result.created;
        }
    });
}

// ---- Writers ------------------------------------------------------------------------------------------

fs::path write_csv(const fs::path& path, const std::vector<std::string>& headers, const std::vector<ExportRow>& rows) {
    ensure_parent(path);
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out += ',';
        append_csv(out, headers[i]);
    }
    out += "\r\n";
    for (const auto& row : rows) {
        // A row gives as many fields as it holds; nothing pads it to the width of the headers.
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += ',';
            append_csv(out, csv_field(row[i]));
        }
        out += "\r\n";
    }
    // Binary, because text mode on Windows would turn the "\n" of each "\r\n" into another pair.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw ImexError("file_not_writable");
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();
    // Tested again after closing: buffered bytes may reach the disk only then, so a full disk can
    // show up here.
    if (!f) throw ImexError("file_not_writable");
    return path;
}

fs::path write_xlsx(const fs::path& path, const std::vector<std::string>& headers, const std::vector<ExportRow>& rows,
                    std::string_view sheet_name) {
    ensure_parent(path);
    const std::string file = path.string();
    lxw_workbook_options options{};
    // In this mode libxlsxwriter lets go of a row once a later one begins. Cells must be written
    // from the top row down, as a return to an earlier row would be lost.
    options.constant_memory = LXW_TRUE;  // rows are written in order: keep memory flat
    lxw_workbook* wb = workbook_new_opt(file.c_str(), &options);
    if (!wb) throw ImexError("file_not_writable");
    // Sheet names may not hold []:*?/\ and are at most 31 characters.
    std::string name;
    // Each forbidden character becomes "_", so "a/b" is named "a_b".
    for (char c : sheet_name) name += std::string_view("[]:*?/\\").find(c) == std::string_view::npos ? c : '_';
    name = text::cut_chars(name, 31);
    // Excel does not accept a sheet without a name.
    if (name.empty()) name = "Data";
    lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
    lxw_format* date_fmt = workbook_add_format(wb);
    format_set_num_format(date_fmt, "yyyy-mm-dd");
    // Errors are noted instead of thrown on the spot, because the workbook has to reach
    // workbook_close below to be freed.
    bool failed = ws == nullptr;
    auto check = [&](lxw_error e) {
        if (e != LXW_NO_ERROR) failed = true;
    };
    for (std::size_t c = 0; ws && c < headers.size(); ++c)
        check(worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c].c_str(), nullptr));
    for (std::size_t r = 0; ws && !failed && r < rows.size(); ++r) {
        // Row 0 holds the headers, so the first data row goes to row 1.
        const auto row_no = static_cast<lxw_row_t>(r + 1);
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const auto col = static_cast<lxw_col_t>(c);
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    // Null writes no cell at all, and neither does an empty text in the next
                    // branch.
                    if constexpr (std::is_same_v<T, std::monostate>) {
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        // Always a string cell: a text starting with "=" stays text.
                        if (!x.empty()) check(worksheet_write_string(ws, row_no, col, x.c_str(), nullptr));
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        // Excel holds numbers as doubles, so whole numbers are exact only up to
                        // 2^53.
                        check(worksheet_write_number(ws, row_no, col, static_cast<double>(x), nullptr));
                    } else if constexpr (std::is_same_v<T, Decimal>) {
                        check(worksheet_write_number(ws, row_no, col, std::stod(x.to_string()), nullptr));
                    } else if constexpr (std::is_same_v<T, bool>) {
                        check(worksheet_write_boolean(ws, row_no, col, x ? 1 : 0, nullptr));
                    } else {
                        lxw_datetime dt{static_cast<int>(x.year()), static_cast<int>(static_cast<unsigned>(x.month())),
                                        static_cast<int>(static_cast<unsigned>(x.day())), 0, 0, 0.0};
                        // Without date_fmt the cell would show the serial number Excel stores for
                        // the date.
                        check(worksheet_write_datetime(ws, row_no, col, &dt, date_fmt));
                    }
                },
                rows[r][c]);
        }
    }
    // Closing assembles the file and frees the workbook, so it runs after a failed write as well.
    const lxw_error closed = workbook_close(wb);
    if (failed || closed != LXW_NO_ERROR) {
        std::error_code ec;
        // Removes what was written of the broken file. The overload with an error code does not
        // throw, so a failed removal cannot hide "xlsx_write_failed".
        fs::remove(path, ec);
        throw ImexError("xlsx_write_failed");
    }
    return path;
}

// The same text as in a CSV field, but without the quoting.
std::string export_text(const ExportValue& value) { return csv_field(value); }

void set_table_pdf_writer(TablePdfWriter writer) { pdf_writer() = std::move(writer); }

std::string title_from_basename(std::string_view basename) {
    std::string out;
    bool start = true;
    for (char c : basename) {
        if (c == '_' || c == ' ') {
            out += ' ';
            start = true;
            continue;
        }
        // Raises the first letter of each word and lowers the others: "low_stock" becomes "Low
        // Stock". The casts are needed because a negative char, as in UTF-8 text, is outside what
        // these functions accept.
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

namespace {

bool is_money_key(std::string_view key) { return key.ends_with("_minor"); }

// Amounts written in major units of their currency under a plain name.
bool is_major_money_key(std::string_view key) {
    // An amount column that is not listed here and does not end in "_minor" appears in the PDF as
    // a plain number, so a new one needs either an entry or the suffix.
    static const std::set<std::string, std::less<>> keys = {"sell_price", "cost_price", "total",        "balance_due",
                                                            "balance",    "cash_sales", "expected_cash"};
    return keys.count(key) > 0;
}

bool is_flag_key(std::string_view key) { return key == "is_active" || key == "track_stock"; }

// The texts a stored code of these columns is named by on the screens, tried in turn.
std::vector<std::string_view> word_prefixes(std::string_view key) {
    if (key == "doc_type") return {"documents.type_"};
    if (key == "settlement") return {"documents.settlement_"};
    // The first prefix with a text wins: a status known to both documents and shifts gets the
    // wording of the documents.
    if (key == "status") return {"documents.status_", "pos.status_", "shifts.status_"};
    return {};
}

// A column or metric key as a person reads it: its text in the interface language, else the key
// with blanks for "_" and a capital first letter.
std::string column_title(const std::string& key) {
    std::string base = key;
    // Each suffix is tried once, in this order: "total_base_minor" loses both and becomes "total",
    // while "total_minor_base" loses only "_base".
    for (std::string_view suffix : {"_minor", "_base"})
        if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
    const std::string text_key = "reports.col_" + base;
    // A text equal to its own key is taken as a missing translation. The other look-ups for people
    // below use the same test.
    if (std::string text = i18n::t(text_key); text != text_key) return text;
    std::string out = title_from_basename(base);
    // A key that is nothing but a suffix, such as "_minor", would leave an empty title, so it is
    // shown as it stands.
    return out.empty() ? key : out;
}

// A decimal with the interface language's decimal separator.
std::string decimal_text(const Decimal& d) {
    std::string out = d.normalized().to_string();
    // Every interface language but English gets a comma: 12.5 is shown as 12,5.
    if (i18n::get_language() != "en")
        for (char& c : out)
            if (c == '.') c = ',';
    return out;
}

class PeopleView {
public:
    // Keeps a reference, so the options must outlive the view.
    explicit PeopleView(const ExportOptions& o) : o_(o) {}

    std::string money(const ExportValue& v, const std::string& code, bool minor) const {
        // The row's own currency goes first, then the one of the whole export. A code missing from
        // the currencies map keeps money_places and sets no symbol.
        const std::string c = code.empty() ? o_.currency_code : code;
        utils::FormatMoneyOptions f;
        f.decimal_places = o_.money_places;
        if (auto it = o_.currencies.find(c); it != o_.currencies.end()) {
            if (!it->second.first.empty()) f.symbol = it->second.first;
            f.decimal_places = it->second.second;
        }
        std::optional<std::int64_t> amount;
        // Brings three kinds of value to minor units. With two places, 2550 in a minor column
        // stays 2550, while in a major column 25 becomes 2500 and the text "25.50" becomes 2550.
        // Anything else leaves `amount` empty and is shown as its plain text.
        if (const auto* n = std::get_if<std::int64_t>(&v))
            amount = minor ? *n : utils::to_minor(Decimal::from_parts(Decimal::Int(*n), 0), f.decimal_places);
        else if (const auto* d = std::get_if<Decimal>(&v))
            amount = minor ? utils::to_minor(*d, 0) : utils::to_minor(*d, f.decimal_places);
        else if (const auto* t = std::get_if<std::string>(&v))
            if (auto parsed = Decimal::try_parse(*t)) amount = utils::to_minor(*parsed, minor ? 0 : f.decimal_places);
        return amount ? utils::format_money(*amount, c, i18n::get_language(), f) : export_text(v);
    }

    // Flags arrive as truth values or as the texts "1" and "0" that product_rows writes;
    // export_text brings both to one form. Other text is shown unchanged.
    static std::string flag(const ExportValue& v) {
        const std::string t = export_text(v);
        if (t == "1" || t == "true") return i18n::t("common.yes");
        if (t == "0" || t == "false") return i18n::t("common.no");
        return t;
    }

    static std::string word(std::string_view key, const ExportValue& v) {
        const std::string code = export_text(v);
        if (code.empty()) return code;
        // When no prefix has a text for the code, the code itself is shown.
        for (std::string_view prefix : word_prefixes(key)) {
            const std::string k = std::string(prefix) + code;
            if (std::string text = i18n::t(k); text != k) return text;
        }
        return code;
    }

    static std::string rate(const ExportValue& v) {
        // product_rows writes a rate as "16.0000", which comes out as "16 %". Text that is not a
        // number stays as it is, without the sign.
        const std::string t = export_text(v);
        const auto d = Decimal::try_parse(t);
        return d ? decimal_text(*d) + " %" : t;
    }

    // One cell of column `key` in the row whose currency is `code`.
    ExportValue cell(std::string_view key, const ExportValue& v, const std::string& code) const {
        // Null stays null, so an empty amount is not shown as zero. After that the key decides
        // before the type of the value does: only columns without a rule of their own reach the
        // plain decimal form, and other values go to the PDF writer untouched.
        if (std::holds_alternative<std::monostate>(v)) return v;
        if (is_money_key(key)) return money(v, code, true);
        if (is_major_money_key(key)) return money(v, code, false);
        if (key == "tax_rate") return rate(v);
        if (is_flag_key(key)) return flag(v);
        if (!word_prefixes(key).empty()) return word(key, v);
        if (const auto* d = std::get_if<Decimal>(&v)) return decimal_text(*d);
        return v;
    }

private:
    const ExportOptions& o_;
};

// "payment_<code>_<what>" of the dashboard's metrics: the code and what, else none.
std::optional<std::pair<std::string, std::string>> payment_metric(std::string_view key) {
    if (!key.starts_with("payment_")) return std::nullopt;
    // "payment_cash_total_minor" gives "cash" and "total_minor". The 8 is the length of
    // "payment_". The size test demands a code between the two parts: in "payment_count" they
    // share the underscore, and without the test the length passed to substr would wrap below
    // zero.
    for (std::string_view what : {"_total_minor", "_count", "_label"})
        if (key.ends_with(what) && key.size() > 8 + what.size())
            return std::pair{std::string(key.substr(8, key.size() - 8 - what.size())), std::string(what.substr(1))};
    return std::nullopt;
}

// The metric rows as a person reads them: each key in words, its value shown by the kind of the
// key; a payment method's rows carry the method's name, its label row is folded into them.
void metrics_for_people(std::vector<ExportRow>& rows, const PeopleView& view) {
    // Collected in a pass of its own, as a method's label row may come after the rows that need
    // the name.
    std::map<std::string, std::string> labels;
    for (const ExportRow& r : rows)
        if (r.size() >= 2)
            if (const auto* key = std::get_if<std::string>(&r[0]))
                if (auto p = payment_metric(*key); p && p->second == "label") labels[p->first] = export_text(r[1]);
    std::vector<ExportRow> out;
    for (ExportRow r : rows) {
        const auto* key = r.size() >= 2 ? std::get_if<std::string>(&r[0]) : nullptr;
        // Rows with fewer than two cells, or whose first cell is not text, pass through unchanged.
        if (!key) {
            out.push_back(std::move(r));
            continue;
        }
        if (auto p = payment_metric(*key)) {
            if (p->second == "label") continue;
            const auto l = labels.find(p->first);
            // A method without a label row is shown by its code.
            const std::string name = l == labels.end() ? p->first : l->second;
            // `key` points into r[0], so the value has to be made before r[0] is overwritten;
            // afterwards *key would read the new title and pick the wrong format. The other branch
            // keeps the same order.
            r[1] = view.cell(*key, r[1], {});
            r[0] = name + " \xC2\xB7 " + i18n::t(p->second == "count" ? "reports.col_payment_count"
                                                                       : "reports.col_payment_total");
        } else {
            r[1] = view.cell(*key, r[1], {});
            r[0] = column_title(*key);
        }
        out.push_back(std::move(r));
    }
    rows = std::move(out);
}

// The PDF is read by people: headers and values in the interface language, money as the screens
// show it (minor units in "*_minor" columns and metrics, major units in the price and total
// columns), rates as "16 %", flags as yes/no, kinds and statuses in words. CSV and XLSX keep the
// raw columns.
void for_people(std::vector<std::string>& headers, std::vector<ExportRow>& rows, const ExportOptions& options) {
    const PeopleView view(options);
    // A metrics table is known by its shape: two columns, the first called "metric". There the key
    // in each row chooses the format, not the column header.
    if (headers.size() == 2 && headers[0] == "metric") {
        metrics_for_people(rows, view);
    } else {
        std::optional<std::size_t> currency_col;
        for (std::size_t c = 0; c < headers.size(); ++c)
            if (headers[c] == "currency" || headers[c] == "currency_code") currency_col = c;
        for (ExportRow& r : rows) {
            // Taken before the cells of the row are replaced. Without a currency column it is
            // empty, and money() uses the currency of the export.
            const std::string code =
                currency_col && *currency_col < r.size() ? export_text(r[*currency_col]) : std::string();
            for (std::size_t c = 0; c < headers.size() && c < r.size(); ++c) r[c] = view.cell(headers[c], r[c], code);
        }
    }
    // Comes last, because the loops above need the raw keys to choose a format.
    for (std::string& h : headers) h = column_title(h);
}

// An export's title in the interface language, else made from its base name.
std::string people_title(const std::string& basename) {
    std::string key = basename;
    for (char& c : key)
        if (c == ' ') c = '_';
    // "Daily sales" looks up "reports.export_daily_sales" and, when that has no text, is shown as
    // "Daily Sales".
    const std::string text_key = "reports.export_" + text::trimmed_lower(key);
    if (std::string text = i18n::t(text_key); text != text_key) return text;
    return title_from_basename(basename);
}

}  // namespace

fs::path export_table(const std::vector<std::string>& headers, const std::vector<ExportRow>& rows,
                      const ExportOptions& options) {
    config::ensure_data_dirs();
    std::string fmt = text::trimmed_lower(options.fmt);
    if (fmt.empty()) fmt = "csv";
    std::string base = options.basename;
    for (char& c : base)
        if (c == ' ') c = '_';
    // Any format other than "xlsx" and "pdf" counts as CSV. The returns at the end must agree with
    // this choice, or the name and the content would differ.
    const std::string ext = fmt == "xlsx" ? ".xlsx" : fmt == "pdf" ? ".pdf" : ".csv";
    // Gives a name such as products_20270131_094500.csv from the base name, the local time and the
    // extension.
    const fs::path path = utils::safe_child_path(config::exports_dir(), base + "_" + local_stamp() + ext);
    if (fmt == "pdf") {
        if (!pdf_writer()) throw ImexError("pdf_writer_unavailable");
        // for_people rewrites its tables in place, so it works on copies and the caller's stay
        // raw.
        std::vector<std::string> shown_headers = headers;
        std::vector<ExportRow> shown_rows = rows;
        for_people(shown_headers, shown_rows, options);
        return pdf_writer()(path, shown_headers, shown_rows,
                            {options.title.value_or(people_title(options.basename)), options.landscape_mode,
                             options.logo_path});
    }
    if (fmt == "xlsx") return write_xlsx(path, headers, rows, options.sheet_name);
    return write_csv(path, headers, rows);
}

// Completes the options with what PeopleView::money needs: the base currency and the symbol and
// places of the listed currencies. It replaces any currency_code already set.
ExportOptions show_money_of(db::Session& session, ExportOptions options) {
    options.currency_code = currency::base_currency_code_or_default(session);
    for (const Record& c : currency::list_currencies(session, false)) {
        const int places = static_cast<int>(c.get_opt_int("decimal_places").value_or(2));
        options.currencies[c.get_text("code")] = {c.get_opt_text("symbol").value_or(""), places};
        // When the base currency is not in the list, money_places keeps the value the caller gave.
        if (c.get_text("code") == options.currency_code) options.money_places = places;
    }
    return options;
}

// ---- Exports ------------------------------------------------------------------------------------------

std::vector<ExportRow> product_rows(db::Session& session, std::int64_t organization_id, std::string_view query,
                                    std::optional<std::int64_t> category_id, bool uncategorized_only,
                                    std::optional<std::int64_t> location_id) {
    products::ProductQuery q;
    q.query = std::string(query);
    q.category_id = category_id;
    q.uncategorized_only = uncategorized_only;
    // Inactive products are exported too, with "0" under is_active, so the file can set the same
    // flags when imported.
    q.active_only = false;
    std::map<std::int64_t, std::string> tax_codes;
    std::map<std::string, int> places;
    // The stock on hand where the export is made: imported again there, it moves nothing.
    std::map<std::int64_t, std::int64_t> on_hand;
    if (location_id)
        for (const Record& b : db::select(session, models::stock_balance(), "location_id = ?", {*location_id}))
            on_hand[b.get_int("product_id")] = b.get_int("qty");
    std::vector<ExportRow> out;
    for (const auto& p : products::list_products(session, organization_id, q)) {
        const Record& r = p.product;
        const std::string currency_code = r.get_text("currency_code");
        auto pl = places.find(currency_code);
        if (pl == places.end()) pl = places.emplace(currency_code, currency_places(session, currency_code)).first;
        std::string tax_code;
        if (auto tid = r.get_opt_int("tax_id")) {
            auto it = tax_codes.find(*tid);
            if (it == tax_codes.end()) {
                auto t = db::get(session, models::tax(), *tid);
                // A tax that is no longer found leaves the code empty; on import the tax is then
                // chosen by the rate.
                it = tax_codes.emplace(*tid, t ? t->get_text("code") : std::string()).first;
            }
            tax_code = it->second;
        }
        ExportRow row;
        row.emplace_back(r.get_text("name"));
        row.emplace_back(r.get_text("sku"));
        row.emplace_back(r.get_opt_text("barcode").value_or(""));
        row.emplace_back(p.category ? p.category->get_text("name") : std::string());
        // Written in major units: 2550 with two places becomes 25.5. That is what the import
        // expects under this header, and why the PDF treats the column as major money.
        row.emplace_back(utils::from_minor(r.get_int("sell_price_minor"), pl->second).normalized());
        row.emplace_back(utils::from_minor(r.get_int("cost_price_minor"), pl->second).normalized());
        row.emplace_back(currency_code);
        row.emplace_back(tax_code);
        row.emplace_back(r.get_decimal("tax_rate").quantize(4, utils::Rounding::half_away_from_zero).to_string());
        row.emplace_back(std::string(r.get_bool("track_stock") ? "1" : "0"));
        row.emplace_back(r.get_int("low_stock_threshold"));
        if (auto d = r.get_opt_date("expiry_date")) row.emplace_back(*d);
        else row.emplace_back(std::string());
        row.emplace_back(r.get_int("expiry_warn_days"));
        // Blank without a location or for a product whose stock is not tracked, and 0 for a
        // tracked one without a balance row. The import moves no stock for either.
        if (location_id && r.get_bool("track_stock")) {
            const auto it = on_hand.find(r.id());
            row.emplace_back(it == on_hand.end() ? std::int64_t{0} : it->second);
        } else {
            row.emplace_back(std::string());
        }
        row.emplace_back(std::string(r.get_bool("is_active") ? "1" : "0"));
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<ExportRow> customer_rows(db::Session& session, std::int64_t organization_id, std::string_view query) {
    std::string where = "organization_id = ? AND deleted_at IS NULL AND is_walk_in = ?";
    db::Params params{organization_id, false};
    if (!text::is_blank(query)) {
        const db::Backend b = session.backend();
        where += " AND (" + db::folded_contains_sql(b, "name") + " OR " + db::folded_contains_sql(b, "phone") + " OR " +
                 db::folded_contains_sql(b, "email") + ")";
        // One pattern for three placeholders. They are added after the two of the base filter, in
        // the order in which they stand in the text.
        const std::string like = db::folded_contains_pattern(query);
        params.insert(params.end(), {like, like, like});
    }
    // Read once instead of per customer. Deleted lists are not filtered out, so a customer still
    // linked to one keeps its code in the file.
    std::map<std::int64_t, std::string> lists;  // price list id -> its code
    for (const Record& l : db::select(session, models::price_list(), "organization_id = ?", {organization_id}))
        lists[l.id()] = l.get_text("code");
    std::vector<ExportRow> out;
    for (const auto& c : db::select(session, models::customer(), where, params, "name, id")) {
        std::string list;
        if (const auto id = c.get_opt_int("price_list_id"))
            if (const auto it = lists.find(*id); it != lists.end()) list = it->second;
        out.push_back({c.get_text("name"), c.get_opt_text("phone").value_or(""), c.get_opt_text("email").value_or(""),
                       c.get_opt_text("notes").value_or(""), std::string(c.get_bool("is_active") ? "1" : "0"),
                       c.get_opt_text("address").value_or(""), c.get_opt_text("tax_id").value_or(""), list});
    }
    return out;
}

fs::path export_categories(db::Session& session, const domain::SessionUser& user, std::string_view fmt) {
    domain::require(user, "manage_catalog");
    std::vector<ExportRow> rows;
    for (const auto& c : products::list_categories(session, user.organization_id))
        rows.push_back({c.get_text("name"), std::string(c.get_bool("is_active") ? "1" : "0")});
    return export_table(CATEGORY_HEADERS, rows,
                        show_money_of(session, {"categories", std::string(fmt), "categories", {}, {}, false}));
}

fs::path export_products(db::Session& session, const domain::SessionUser& user, std::string_view query,
                         std::optional<std::int64_t> category_id, bool uncategorized_only, std::string_view fmt) {
    domain::require(user, "manage_catalog");
    // A location id of 0 or below counts as no location, and product_rows then leaves the stock
    // column blank.
    return export_table(PRODUCT_HEADERS,
                        product_rows(session, user.organization_id, query, category_id, uncategorized_only,
                                     user.location_id > 0 ? std::optional<std::int64_t>(user.location_id) : std::nullopt),
                        show_money_of(session, {"products", std::string(fmt), "products", {}, {}, false}));
}

fs::path export_customers(db::Session& session, const domain::SessionUser& user, std::string_view query,
                          std::string_view fmt) {
    domain::require(user, "manage_catalog");
    return export_table(CUSTOMER_HEADERS, customer_rows(session, user.organization_id, query),
                        show_money_of(session, {"customers", std::string(fmt), "customers", {}, {}, false}));
}

// ---- Templates ----------------------------------------------------------------------------------------

fs::path write_template(std::string_view kind, std::string_view fmt) {
    const std::vector<std::string>* headers = nullptr;
    const std::vector<std::vector<std::string>>* sample = nullptr;
    if (kind == "categories") headers = &CATEGORY_HEADERS, sample = &CATEGORY_SAMPLE;
    else if (kind == "products") headers = &PRODUCT_HEADERS, sample = &PRODUCT_SAMPLE;
    else if (kind == "customers") headers = &CUSTOMER_HEADERS, sample = &CUSTOMER_SAMPLE;
    else throw ImexError(ERR_UNKNOWN_TEMPLATE);
    // Reached only for a known kind, so a refused one creates no directories. The kind is compared
    // as given, without trimming or lower-casing.
    config::ensure_data_dirs();
    fs::create_directories(config::templates_dir());
    std::vector<ExportRow> rows;
    for (const auto& s : *sample) {
        ExportRow r;
        // The samples stay text, so numbers and prices land in an XLSX template as string cells.
        // parse_decimal_text reads a cell's text and takes them all the same.
        for (const auto& v : s) r.emplace_back(v);
        rows.push_back(std::move(r));
    }
    const std::string k(kind);
    // Any format other than "xlsx" gives a CSV. The names are fixed, so a new template replaces
    // the one written before.
    if (text::trimmed_lower(fmt) == "xlsx")
        return write_xlsx(config::templates_dir() / (k + "_template.xlsx"), *headers, rows, k);
    return write_csv(config::templates_dir() / (k + "_template.csv"), *headers, rows);
}

// Writes six files at each call, two for every kind. The first failure throws and leaves the files
// before it on disk.
std::vector<fs::path> ensure_all_templates() {
    std::vector<fs::path> out;
    for (const char* kind : {"categories", "products", "customers"}) {
        out.push_back(write_template(kind, "csv"));
        out.push_back(write_template(kind, "xlsx"));
    }
    return out;
}

}  // namespace tavrin::services::imex
