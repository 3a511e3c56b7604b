// Data exchange: categories, products and customers imported from CSV and XLSX files row by row
// through the catalogue, stock and customer services; lists exported to CSV, XLSX and PDF; the
// import templates.
//
// Files are outside input. CSV is read whole and checked (UTF-8, closed quotes) before any row is
// written; an XLSX file is read by a small reader of our own over libzip and pugixml that caps
// the entries and the uncompressed size and never expands entities or DTDs. Each imported row runs
// in its own savepoint, so a row that fails (a bad cell, a barcode in use, a database error)
// leaves nothing behind and the import goes on with the next row.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/error.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::services::imex {

inline constexpr std::string_view ERR_UNSUPPORTED_FORMAT = "unsupported_format";
inline constexpr std::string_view ERR_UNKNOWN_TEMPLATE = "unknown_template";
inline constexpr std::string_view ERR_CSV_PARSE = "csv_parse_error";
inline constexpr std::string_view ERR_XLSX_PARSE = "xlsx_parse_error";
inline constexpr std::string_view ERR_XLSX_UNSAFE = "xlsx_unsafe";
inline constexpr std::string_view ERR_FILE_NOT_READABLE = "file_not_readable";

inline constexpr std::string_view ERR_FILE_TOO_LARGE = "file_too_large";
inline constexpr std::string_view ERR_CELL_TOO_LARGE = "cell_too_large";  // detail "L<row>"

// Caps of every import file: a file larger on disk is refused before it is read. A cell longer
// than IMPORT_MAX_CELL_BYTES is not kept (no text column of the catalogue holds a tenth of it):
// it makes its row's error, unless it is a header, which refuses the file.
inline constexpr std::uintmax_t IMPORT_MAX_FILE_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t IMPORT_MAX_CELL_BYTES = 16 * 1024;

// Caps of the XLSX reader (a zip bomb is refused before it is inflated past them). The shared
// strings and the sheet are read as they inflate, never whole; the shared strings kept (each at
// most a cell's cap) may hold XLSX_MAX_SHARED_BYTES in all; the other parts, read whole, at most
// XLSX_MAX_WHOLE_PART each.
inline constexpr std::uint64_t XLSX_MAX_ENTRIES = 10'000;
inline constexpr std::uint64_t XLSX_MAX_UNCOMPRESSED = 512ull * 1024 * 1024;
inline constexpr std::uint64_t XLSX_MAX_ENTRY_RATIO = 250;  // uncompressed / compressed of one part
inline constexpr std::size_t XLSX_MAX_SHARED_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t XLSX_MAX_WHOLE_PART = 16 * 1024 * 1024;

// A refused import or export step (an unreadable or unsafe file, an unknown kind).
class ImexError : public tavrin::Error {
public:
    using tavrin::Error::Error;
};

extern const std::vector<std::string> CATEGORY_HEADERS;
extern const std::vector<std::string> PRODUCT_HEADERS;
extern const std::vector<std::string> CUSTOMER_HEADERS;
extern const std::vector<std::vector<std::string>> CATEGORY_SAMPLE;
extern const std::vector<std::vector<std::string>> PRODUCT_SAMPLE;
extern const std::vector<std::vector<std::string>> CUSTOMER_SAMPLE;

// A text cell longer than the column that stores it (in characters), or past the cell cap, is
// that row's error "L<row>: too_long:<header>", and the row is skipped.
struct ImportResult {
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::int64_t skipped = 0;  // a required cell blank
    std::int64_t failed = 0;   // refused and written back; the reason is in errors
    std::vector<std::string> errors;  // "L<row>: <code>", the header being row 1
    bool ok() const { return created > 0 || updated > 0; }
};

// One cell as read. `text` is always set: a number as "1" when integral, else its shortest
// round-trip text; a date as YYYY-MM-DD; a date and time as "YYYY-MM-DD HH:MM:SS"; a truth value
// as "1" or "0".
struct Cell {
    enum class Kind { text, number, date, datetime, boolean };
    Kind kind = Kind::text;
    std::string text;
    std::optional<db::Date> date;  // date and datetime cells
    bool too_long = false;         // past IMPORT_MAX_CELL_BYTES: its text was not kept
};
using TableRow = std::map<std::string, Cell, std::less<>>;  // by normalised header

// Header normalisation: trimmed, lower-cased, inner blanks as "_".
std::string normalize_header(std::string_view header);

// The data rows of a ".csv", ".xlsx" or ".xlsm" file (extension in any case); any other fails
// with "unsupported_format". A file over IMPORT_MAX_FILE_BYTES fails with "file_too_large", a
// header cell over IMPORT_MAX_CELL_BYTES with "cell_too_large" (a data cell that long comes
// back empty, marked too_long). A file that cannot be read or parsed fails with ImexError. With
// `lines`, it also gets each data row's line number as the user sees it, the header being 1 in a
// CSV file; in a sheet the row's own number, counting the blank rows left out.
using LineNumbers = std::vector<std::int64_t>;
std::vector<TableRow> read_table(const std::filesystem::path& path, LineNumbers* lines = nullptr);
std::vector<TableRow> read_csv(const std::filesystem::path& path, LineNumbers* lines = nullptr);
std::vector<TableRow> read_xlsx(const std::filesystem::path& path, LineNumbers* lines = nullptr);
// The CSV parser on text already in memory: records of fields (no header handling). A completely
// empty line is no record; with `numbers`, each record's row as a spreadsheet shows the file
// (empty lines counted, from 1). A field past IMPORT_MAX_CELL_BYTES fails with "cell_too_large"
// ("L<row>"), or with `over_long` comes back empty and its (record, field) place is added there.
using CellPlaces = std::vector<std::pair<std::size_t, std::size_t>>;
std::vector<std::vector<std::string>> parse_csv(std::string_view text, LineNumbers* numbers = nullptr,
                                                CellPlaces* over_long = nullptr);

// ---- Value parsers (a blank or absent cell gives the default; a text that does not parse gives
// none, which the importers turn into a row error naming the field) ----
bool parse_truthy(const Cell* cell, bool def = true);
std::optional<std::string> parse_decimal_text(const Cell* cell, std::string_view def = "0");
std::optional<std::int64_t> parse_whole(const Cell* cell, std::int64_t def);
// none for a blank cell; throws nothing. `ok` false when the text is not a date.
struct DateParse {
    bool ok = true;
    std::optional<db::Date> date;
};
DateParse parse_date_cell(const Cell* cell);

// ---- Imports (need "manage_catalog"; every write in the caller's unit of work) ----
// Rows run in chunks of IMPORT_CHUNK; after each chunk the progress callback, when given, hears
// the data rows done so far and the file's total (the last call gives total, total).
inline constexpr std::size_t IMPORT_CHUNK = 500;
using ImportProgress = std::function<void(std::int64_t done, std::int64_t total)>;
ImportResult import_categories(db::Session& session, const domain::SessionUser& user,
                               const std::filesystem::path& path, const ImportProgress& progress = {});
ImportResult import_products(db::Session& session, const domain::SessionUser& user,
                             const std::filesystem::path& path, const ImportProgress& progress = {});
ImportResult import_customers(db::Session& session, const domain::SessionUser& user,
                              const std::filesystem::path& path, const ImportProgress& progress = {});

// The organisation's live category of that trimmed name, created when missing; none for blank.
std::optional<db::Record> get_or_create_category(db::Session& session, const domain::SessionUser& user,
                                                 std::string_view name);
// The organisation's live product with that trimmed SKU, active or not.
std::optional<db::Record> find_product_by_sku(db::Session& session, std::int64_t organization_id,
                                              std::string_view sku);

// ---- Writing ----
// A cell written: text (always a string cell, never a formula), a whole number, an exact decimal
// (a number cell in XLSX, its exact text in CSV), a truth value ("1"/"0" in CSV), a date
// (a date cell in XLSX, YYYY-MM-DD in CSV), or empty.
using ExportValue = std::variant<std::monostate, std::string, std::int64_t, utils::Decimal, bool, db::Date>;
using ExportRow = std::vector<ExportValue>;

// UTF-8 without BOM, comma-separated, quoted only where needed, CR LF; creates the folder.
std::filesystem::path write_csv(const std::filesystem::path& path, const std::vector<std::string>& headers,
                                const std::vector<ExportRow>& rows);
// One sheet named `sheet_name` cut to 31 characters; creates the folder.
std::filesystem::path write_xlsx(const std::filesystem::path& path, const std::vector<std::string>& headers,
                                 const std::vector<ExportRow>& rows, std::string_view sheet_name = "Data");

// The text a value prints as in CSV and PDF cells.
std::string export_text(const ExportValue& value);

struct PdfExportOptions {
    std::string title;
    bool landscape_mode = false;
    std::optional<std::string> logo_path;
};
// The PDF table writer lives in the reports layer, which registers it here at start-up
// (reports::table_pdf::register_with_exports); without one a PDF export fails with
// "pdf_writer_unavailable" and writes nothing.
using TablePdfWriter = std::function<std::filesystem::path(
    const std::filesystem::path&, const std::vector<std::string>&, const std::vector<ExportRow>&,
    const PdfExportOptions&)>;
void set_table_pdf_writer(TablePdfWriter writer);

struct ExportOptions {
    std::string basename;
    std::string fmt = "csv";
    std::string sheet_name = "Data";
    std::optional<std::string> title;      // PDF: else the base name, "_" as blanks, words capitalised
    std::optional<std::string> logo_path;  // PDF only
    bool landscape_mode = false;           // PDF only
    int money_places = 2;                  // PDF: the places of amounts of a currency not in `currencies`
    // PDF: the currency of the money columns of a table without a currency column of its own, and
    // the symbol and places of each code (show_money_of fills both from the database).
    std::string currency_code = "MZN";
    std::map<std::string, std::pair<std::string, int>, std::less<>> currencies = {};  // code -> symbol, places
};
// The options with the base currency and every currency's symbol and places, so a PDF shows each
// amount as the screens do ("MT 761,50").
ExportOptions show_money_of(db::Session& session, ExportOptions options);
// <exports>/<basename, blanks as "_">_<local YYYYmmdd_HHMMSS>.<csv|xlsx|pdf>; the name goes
// through safe_child_path. The format is lower-cased; "xlsx" and "pdf" choose those, anything
// else gives CSV.
std::filesystem::path export_table(const std::vector<std::string>& headers, const std::vector<ExportRow>& rows,
                                   const ExportOptions& options);
// The organisation's logo for the exports' PDFs (its stored path); none without one.
std::optional<std::string> organization_logo(db::Session& session, std::int64_t organization_id);
// "dashboard_today" -> "Dashboard Today".
std::string title_from_basename(std::string_view basename);

// Catalogue and customer lists (need "manage_catalog").
std::filesystem::path export_categories(db::Session& session, const domain::SessionUser& user,
                                        std::string_view fmt = "csv");
std::filesystem::path export_products(db::Session& session, const domain::SessionUser& user,
                                      std::string_view query = {}, std::optional<std::int64_t> category_id = {},
                                      bool uncategorized_only = false, std::string_view fmt = "csv");
// Every live customer, active or not, the walk-in customer excepted, no limit.
std::filesystem::path export_customers(db::Session& session, const domain::SessionUser& user,
                                       std::string_view query = {}, std::string_view fmt = "csv");
// The rows those exports write (for callers that show or test them).
// With a location, stock_qty is the stock on hand there (tracked products); else it stays blank.
std::vector<ExportRow> product_rows(db::Session& session, std::int64_t organization_id, std::string_view query = {},
                                    std::optional<std::int64_t> category_id = {}, bool uncategorized_only = false,
                                    std::optional<std::int64_t> location_id = {});
std::vector<ExportRow> customer_rows(db::Session& session, std::int64_t organization_id, std::string_view query = {});

// ---- Further lists (each takes the acting user: "manage_catalog" for stock, "view_reports" for
// the dashboard, documents, shifts and the bundles). Amounts of stock-free lists are in major
// units of their currency's stored decimal places; the dashboard and the report bundles keep
// minor units. Times are "YYYY-MM-DD HH:MM:SS" (UTC as stored, to the second).
std::string time_text(const db::DateTime& time);

inline const std::vector<std::string> STOCK_HEADERS = {"sku", "name", "qty", "low_stock_threshold", "track_stock"};
inline const std::vector<std::string> INVOICE_HEADERS = {"doc_type", "number", "status",
                                                         "currency_code", "total", "created_at"};
// "cash_sales" holds the shift's cash sales; the expected cash in the drawer follows at the end.
inline const std::vector<std::string> SHIFT_HEADERS = {"id",       "status",     "opened_at",  "closed_at",
                                                       "currency", "cash_sales", "sales_count", "expected_cash"};

// The user's location's balances (another location of the organisation when given).
std::filesystem::path export_stock(db::Session& session, const domain::SessionUser& user,
                                   std::optional<std::int64_t> location_id = {}, std::string_view fmt = "csv");
std::vector<ExportRow> stock_rows(db::Session& session, std::int64_t location_id);

// Today's figures of the organisation at the user's location (or the one given), then three rows
// per payment method of today.
std::filesystem::path export_dashboard(db::Session& session, const domain::SessionUser& user,
                                       std::optional<std::int64_t> location_id = {}, std::string_view fmt = "csv");
std::vector<ExportRow> dashboard_rows(db::Session& session, std::int64_t organization_id, std::int64_t location_id);

// The 500 newest live documents.
std::filesystem::path export_invoices(db::Session& session, const domain::SessionUser& user,
                                      std::string_view fmt = "csv");

// With both dates the shifts opened in that range (newest first, at most 200), else the 100 most
// recently opened.
std::filesystem::path export_shifts(db::Session& session, const domain::SessionUser& user, std::string_view fmt = "csv",
                                    std::optional<std::string> date_from = {}, std::optional<std::string> date_to = {});
std::vector<ExportRow> shift_rows(db::Session& session, const domain::SessionUser& user,
                                  std::optional<std::string> date_from = {}, std::optional<std::string> date_to = {});

struct DocumentsBundleOptions {
    std::string tab;  // "debtors", "expired", "outstanding"; anything else lists all documents
    std::string fmt = "csv";
    std::optional<std::string> doc_type;
    std::optional<std::string> status;
    std::optional<std::int64_t> customer_id;
    std::optional<db::Date> date_from;
    std::optional<db::Date> date_to;
    std::string query;
    std::optional<std::string> settlement;
    std::optional<std::string> title;
    std::optional<std::string> logo_path;
};
// The documents screen's active tab as one file.
std::vector<std::filesystem::path> export_documents_bundle(db::Session& session, const domain::SessionUser& user,
                                                           const DocumentsBundleOptions& options = {});

// The shifts screen's range: sales detail, by user, by terminal and the totals (four files).
std::vector<std::filesystem::path> export_shift_sales_bundle(db::Session& session, const domain::SessionUser& user,
                                                             std::string_view date_from, std::string_view date_to,
                                                             std::string_view fmt = "csv");

// ---- Templates (in templates_dir()) ----
std::filesystem::path write_template(std::string_view kind, std::string_view fmt = "csv");
std::vector<std::filesystem::path> ensure_all_templates();

// ---- The screens' imports and exports, each in a unit of work of its own on the application's
// database (what the data and stock screens call, off their event loop) ----

// The import of "categories", "customers" or, for any other kind, products.
ImportResult import_kind(const domain::SessionUser& user, std::string_view kind, const std::filesystem::path& path,
                         const ImportProgress& progress = {});
// The data screen's export of one kind: "categories", "products", "customers", "stock" (the
// user's location), "dashboard", "invoices", "shifts" (one file each); any other kind the
// reports bundle of the user's location.
std::vector<std::filesystem::path> export_kind(const domain::SessionUser& user, std::string_view kind,
                                               std::string_view fmt);
// export_stock of one location.
std::filesystem::path export_stock(const domain::SessionUser& user, std::int64_t location_id, std::string_view fmt);

}  // namespace tavrin::services::imex
