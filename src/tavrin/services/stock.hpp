// The stock ledger: per location and product a balance row (the quantity on hand) and an
// append-only list of movements, one per change. apply_delta is the only code that changes a
// balance; it writes the balance and the movement explaining it in the same step, so every
// balance equals the sum of its movements' qty_delta (the sync cycle rebuilds balances from the
// movements and relies on that).
//
// Quantities are whole numbers of the product's base unit (pieces, or grams for weighed goods).
// Every operation works in the caller's unit of work, flushes and never commits; writers need a
// writing unit of work.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/products.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::stock {

inline constexpr std::string_view ERR_NEGATIVE_STOCK_BLOCKED = "negative_stock_blocked";
inline constexpr std::string_view ERR_QTY_MUST_BE_POSITIVE = "qty_must_be_positive";
// A balance that would leave the range of a stored quantity.
inline constexpr std::string_view ERR_QTY_OUT_OF_RANGE = "stock_qty_out_of_range";
// Invalid values (StockError with the code as message).
inline constexpr std::string_view ERR_LOCATION_OR_ORG_REQUIRED = "location_or_org_required";
inline constexpr std::string_view ERR_EMPTY_DATE = "empty_date";
inline constexpr std::string_view ERR_INVALID_DATE = "invalid_date";

// Reason codes; screens translate them with "stock.reason_" + code. Posting or voiding a
// commercial document uses the document's kind as the code.
inline constexpr std::string_view REASON_RECEIVE = "receive";
inline constexpr std::string_view REASON_ADJUSTMENT = "adjustment";
inline constexpr std::string_view REASON_DAMAGE = "damage";
inline constexpr std::string_view REASON_SALE = "sale";
inline constexpr std::string_view REASON_RETURN = "return";
inline constexpr std::string_view REASON_VOID = "void";

inline constexpr std::string_view REFERENCE_SALE = "sale";
inline constexpr std::string_view REFERENCE_COMMERCIAL_DOCUMENT = "commercial_document";

inline constexpr std::string_view ENTITY_STOCK_MOVEMENTS = "stock_movements";
inline constexpr int DEFAULT_MOVEMENT_LIMIT = 200;
inline constexpr std::int64_t MOVEMENT_TEXT_PRODUCTS_MAX = 5000;

// A refused stock change ("negative_stock_blocked", "qty_must_be_positive", ...); the message is
// exactly the code.
class StockError : public tavrin::Error {
public:
    explicit StockError(std::string_view code) : Error(code) {}
};

// A row of "stock_balances". Not a sync record: each till derives its own.
struct StockBalance {
    std::int64_t id = 0;
    std::int64_t location_id = 0;
    std::int64_t product_id = 0;
    std::int64_t qty = 0;
    db::DateTime created_at{};
    db::DateTime updated_at{};

    static StockBalance from_record(const db::Record& row);
};

// A row of "stock_movements"; never changed once written.
struct StockMovement {
    std::int64_t id = 0;
    std::string public_id;
    std::int64_t location_id = 0;
    std::int64_t product_id = 0;
    std::string reason_code;
    std::int64_t qty_delta = 0;
    std::int64_t qty_after = 0;  // the balance right after this change, at the till that wrote it
    std::optional<std::int64_t> user_id;
    std::optional<std::string> reference_type;  // "sale", "commercial_document" or none
    std::optional<std::string> reference_id;    // that record's public_id
    std::string note;
    std::optional<std::int64_t> cost_minor;
    std::optional<std::string> currency_code;
    db::DateTime created_at{};

    static StockMovement from_record(const db::Record& row);
};

// The balance of (location, product); a missing row is created with quantity 0 (no movement).
StockBalance get_balance(db::Session& session, std::int64_t location_id, std::int64_t product_id);
// The quantity of that balance (creating a missing row like get_balance).
std::int64_t get_qty(db::Session& session, std::int64_t location_id, std::int64_t product_id);

// What a movement records besides its place, product, change and reason.
struct DeltaOptions {
    std::optional<std::int64_t> user_id;
    std::optional<std::string> reference_type;
    std::optional<std::string> reference_id;
    std::string note;
    std::optional<std::int64_t> cost_minor;
    std::optional<std::string> currency_code;
    bool allow_negative = false;  // may the change leave the balance below 0
};

// The single writer. Locks the balance (creating it at 0 when missing), refuses with
// "negative_stock_blocked" when the new quantity would be below 0 and that is not allowed,
// stores the new quantity and appends the movement with qty_after = the new quantity, queued for
// sync. It does not look at the product's stock tracking, its organisation or the location: the
// callers decide what moves where. Throws std::logic_error in a read-only unit of work.
StockMovement apply_delta(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                          std::int64_t qty_delta, std::string_view reason_code, const DeltaOptions& options = {});

// One product's change within an operation that moves several.
struct StockLine {
    std::int64_t product_id = 0;
    std::int64_t qty = 0;  // the signed change for apply_deltas, a positive quantity otherwise
};

// apply_delta for several products at one location with the same reason and options. The
// balances are locked in product-id order (lines of one product in their given order), so two
// operations over the same products never wait on each other crosswise. Returns the movements
// in the order of `lines`.
std::vector<StockMovement> apply_deltas(db::Session& session, std::int64_t location_id,
                                        const std::vector<StockLine>& lines, std::string_view reason_code,
                                        const DeltaOptions& options = {});

// Receiving goods: needs "stock_adjust"; a quantity of 0 or less fails with
// "qty_must_be_positive"; the location (the user's own unless given) must be a live location
// of the user's organisation. Writes +qty as "receive", negative results allowed.
struct ReceiveOptions {
    std::optional<std::int64_t> cost_minor;
    std::optional<std::string> currency_code;
    std::string note;
    std::optional<std::int64_t> location_id;
};
StockMovement receive_stock(db::Session& session, const domain::SessionUser& user, std::int64_t product_id,
                            std::int64_t qty, const ReceiveOptions& options = {});

// Adjusting: needs "stock_adjust". The reason stays "damage" or "adjustment"; any other code
// becomes "adjustment". A change of 0 still writes a movement. Negative results only when the
// user's organisation allows negative stock (a missing organisation does not).
struct AdjustOptions {
    std::string reason_code{REASON_ADJUSTMENT};
    std::string note;
    std::optional<std::int64_t> location_id;
};
StockMovement adjust_stock(db::Session& session, const domain::SessionUser& user, std::int64_t product_id,
                           std::int64_t qty_delta, const AdjustOptions& options = {});

// Completing a till sale: −qty as "sale", referencing the sale's public_id, by the cashier,
// with the caller's negative policy. No permission is checked (the sale holds it).
StockMovement apply_sale_deduction(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                                   std::int64_t qty, std::int64_t user_id, std::string_view sale_public_id,
                                   bool allow_negative);
// Every line of a sale, locked in product-id order; movements in the order of `lines`. Two
// lines of one product that together exceed the balance fail at the second.
std::vector<StockMovement> apply_sale_deduction(db::Session& session, std::int64_t location_id,
                                                const std::vector<StockLine>& lines, std::int64_t user_id,
                                                std::string_view sale_public_id, bool allow_negative);

// Refunds ("return") and voids ("void"): +qty referencing the sale, negative results allowed.
// No permission is checked.
StockMovement apply_return_restock(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                                   std::int64_t qty, std::int64_t user_id, std::string_view sale_public_id,
                                   std::string_view reason_code = REASON_RETURN);
std::vector<StockMovement> apply_return_restock(db::Session& session, std::int64_t location_id,
                                                const std::vector<StockLine>& lines, std::int64_t user_id,
                                                std::string_view sale_public_id,
                                                std::string_view reason_code = REASON_RETURN);

// The movement listing of the stock screen.
struct MovementQuery {
    // With a location: its movements. Else with an organisation: those of all its live
    // locations. Neither: "location_or_org_required". Both: the location only if it belongs to
    // that organisation.
    std::optional<std::int64_t> location_id;
    std::optional<std::int64_t> organization_id;
    std::optional<std::int64_t> product_id;  // 0 counts as none
    // Trimmed; when not blank keeps movements of the live products the catalogue's search finds
    // by it (name, SKU, primary barcode or PLU, letter case and accents aside), resolved once
    // through the search index for all the locations listed.
    std::string query;
    std::optional<db::DateTime> from_dt;  // created at or after
    std::optional<db::DateTime> to_dt;    // created at or before
    int limit = DEFAULT_MOVEMENT_LIMIT;   // not clamped; 0 or less gives no rows
    // Products a text may name for their movements to be read product by product; a text held by
    // more walks the newest movements instead. Lower only to test the walk on a small catalogue.
    std::int64_t listed_products_max = MOVEMENT_TEXT_PRODUCTS_MAX;
};
// Newest first (creation time, then id).
std::vector<StockMovement> list_movements(db::Session& session, const MovementQuery& query);

// The sum of qty_delta of the movements of (location, product) created strictly before `at`;
// 0 when there are none. Does not read the balance.
std::int64_t qty_as_of(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                       const db::DateTime& at);

// The bounds of a day typed by a user, as UTC instants. The text is trimmed ("empty_date" when
// blank). A text with "T" or a blank is a date and time ("YYYY-MM-DD HH[:MM[:SS[.ffffff]]]",
// "Z" or "+HH:MM"/"-HH:MM" applied, none meaning UTC) and is both bounds as it stands; a bare
// "YYYY-MM-DD" starts at 00:00:00 and ends at 23:59:59.999999. Anything else, or a date or time
// that does not exist, fails with "invalid_date".
db::DateTime parse_day_start(std::string_view text);
db::DateTime parse_day_end(std::string_view text);

// ---- Views: balances per location and warehouse, expiry, period activity, valuation ----------
//
// The listed products of a location are the live, active products of the location's
// organisation (of every organisation when the id names no location), optionally only those
// whose name, SKU or primary barcode contains the trimmed query (case aside; "%" and "_" are
// plain characters), in name order. The lists that return balance rows create the missing ones
// at 0, all at once; the counts and the valuation only read.

inline constexpr std::string_view EXPIRY_NONE = "none";
inline constexpr std::string_view EXPIRY_OK = "ok";
inline constexpr std::string_view EXPIRY_SOON = "soon";
inline constexpr std::string_view EXPIRY_EXPIRED = "expired";
// A warning window of 0 days (or none) counts as the product's default.
inline constexpr std::int64_t DEFAULT_EXPIRY_WARN_DAYS = config::DEFAULT_EXPIRY_WARN_DAYS;

// "none", "ok", "soon" or "expired".
using ExpiryStatus = std::string;

// The lists carry the products and locations as the screens and reports read them (the values
// of products::Product and locations::Location), never their rows.
using Product = products::Product;
using Location = locations::Location;

// A product with its balance at one location.
struct BalanceItem {
    Product product;
    StockBalance balance;
};

struct WarehouseQty {
    Location location;
    std::int64_t qty = 0;
};

struct ProductWarehouseStock {
    Product product;
    std::vector<WarehouseQty> by_warehouse;  // one per listed location, in their order
    std::int64_t total_qty = 0;
};

struct LowStockEntry {
    Product product;
    Location location;
    std::int64_t qty = 0;
};

struct PeriodStockRow {
    Product product;
    std::int64_t opening_qty = 0;
    std::int64_t qty_in = 0;
    std::int64_t qty_out = 0;  // positive
    std::int64_t closing_qty = 0;
};

struct ExpiringItem {
    Product product;
    ExpiryStatus status;
};

// Every listed product of the location, tracked or not, with its balance.
std::vector<BalanceItem> list_balances(db::Session& session, std::int64_t location_id, std::string_view query = {});

// Per tracked listed product of the organisation its quantity at each live location (the
// default first, then by name; only those among `location_ids` when given) and their sum.
// Empty when no location is left.
std::vector<ProductWarehouseStock> list_balances_by_warehouse(
    db::Session& session, std::int64_t organization_id, std::string_view query = {},
    const std::optional<std::vector<std::int64_t>>& location_ids = std::nullopt);

// Whether every product of the organisation has its balance row at the location (two counts
// over narrow indexes, no walk of the catalogue). Once found true it is remembered in the process
// until a committed change could make it false (the database's coverage number moves), so the
// counts run once, not at every refresh.
bool has_every_balance(db::Session& session, std::int64_t location_id, std::int64_t organization_id);
// Whether a written row can leave a product without its balance row at a location: a product
// added, removed or moved, a balance row removed or moved, a location removed.
bool may_uncover_balances(const db::RowChange& change);

// Tracked products at or below their low_stock_threshold at the location.
std::vector<BalanceItem> low_stock_items(db::Session& session, std::int64_t location_id, std::string_view query = {});
// The first `limit` of them by name (the dashboard's list), read without creating balance rows
// (a missing one shows as 0): it walks the catalogue in name order and stops at the limit.
std::vector<BalanceItem> first_low_stock_items(db::Session& session, std::int64_t location_id, int limit);
// The same per product and live location of the organisation, product order then location order.
std::vector<LowStockEntry> low_stock_by_warehouse(db::Session& session, std::int64_t organization_id,
                                                  std::string_view query = {});
// Tracked products whose quantity at the location is exactly 0 / below 0.
std::vector<BalanceItem> out_of_stock_items(db::Session& session, std::int64_t location_id);
std::vector<BalanceItem> negative_stock_items(db::Session& session, std::int64_t location_id);

// The number of low_stock_items of the location, counted in the database without creating
// balance rows (a missing one counts as 0).
std::int64_t low_stock_count(db::Session& session, std::int64_t location_id);

// The expiry fields of a product as loose values: "expiry_date" as a date or a text whose first
// 10 characters are an ISO date; "expiry_warn_days" possibly missing.
struct ExpiryFields {
    std::optional<std::string> expiry_date;
    std::optional<std::int64_t> expiry_warn_days;
};

// "none" without a (readable) expiry date; "expired" before `today` (the local calendar date
// when none); "soon" when the days left (0 on the day itself) are within the window (0 or none
// counts as the default, a negative window as 0); otherwise "ok".
ExpiryStatus product_expiry_status(const Product& product, std::optional<db::Date> today = std::nullopt);
ExpiryStatus product_expiry_status(const ExpiryFields& fields, std::optional<db::Date> today = std::nullopt);

// Live, active products of the organisation with an expiry date, tracked or not, that are
// "soon" or "expired", ordered by expiry date, then name (then id); the first `limit` when given.
std::vector<ExpiringItem> expiring_items(db::Session& session, std::int64_t organization_id,
                                         std::optional<db::Date> today = std::nullopt, std::string_view query = {},
                                         std::optional<int> limit = std::nullopt);
// Those "expired", and those "soon", each on its own in the order of the expiry index (expiry
// date, then window, then id), so the first `limit` are read without the rest: the expired from
// the earliest date up, the soon-expiring from today's.
std::vector<Product> expired_items(db::Session& session, std::int64_t organization_id,
                                   std::optional<db::Date> today = std::nullopt,
                                   std::optional<int> limit = std::nullopt);
std::vector<Product> near_expiry_items(db::Session& session, std::int64_t organization_id,
                                       std::optional<db::Date> today = std::nullopt,
                                       std::optional<int> limit = std::nullopt);
// The number of expiring_items, counted in the database.
std::int64_t expiring_count(db::Session& session, std::int64_t organization_id,
                            std::optional<db::Date> today = std::nullopt);

// The machine's local calendar date.
db::Date local_today();

// ---- Pages of the views, for screens over a large catalogue ---------------------------------
//
// These read only: a missing balance row shows as quantity 0 (balance id 0) and is not created,
// so a screen can read them in a read-only unit of work off its event loop. Order and filters
// are those of the full lists above.

// A window of a list: at most `limit` rows (0 or less gives none) after the first `offset`.
struct RowPage {
    std::int64_t limit = DEFAULT_MOVEMENT_LIMIT;
    std::int64_t offset = 0;
};

// One page of list_balances at the location (only tracked products when asked).
std::vector<BalanceItem> balances_page(db::Session& session, std::int64_t location_id, std::string_view query,
                                       bool tracked_only, const RowPage& page);
// One page of list_balances_by_warehouse over every live location of the organisation.
std::vector<ProductWarehouseStock> balances_by_warehouse_page(db::Session& session, std::int64_t organization_id,
                                                              std::string_view query, const RowPage& page);
// One page of low stock: with a location that of low_stock_items there; without one that of
// low_stock_by_warehouse (product order, then location order).
std::vector<LowStockEntry> low_stock_page(db::Session& session, std::int64_t organization_id,
                                          std::optional<std::int64_t> location_id, std::string_view query,
                                          const RowPage& page);
// How many products are low at each live location of the organisation (the default first, then
// by name; 0 where none is): the rows low_stock_page lists there, counted by the same rule.
struct LowStockAt {
    Location location;
    std::int64_t count = 0;
};
std::vector<LowStockAt> low_stock_counts(db::Session& session, std::int64_t organization_id);
// One page of list_period_activity.
std::vector<PeriodStockRow> period_activity_page(db::Session& session, std::int64_t location_id,
                                                 const db::DateTime& from_dt, const db::DateTime& to_dt,
                                                 std::string_view query, const RowPage& page);
// One page of expiring_items.
std::vector<ExpiringItem> expiring_page(db::Session& session, std::int64_t organization_id, std::string_view query,
                                        const RowPage& page, std::optional<db::Date> today = std::nullopt);
// The stored quantities of these products at the organisation's live locations, by product id
// then location id (a missing row is left out).
std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> quantities_by_location(
    db::Session& session, std::int64_t organization_id, const std::vector<std::int64_t>& product_ids);

// The stock-tracked live, active product of the organisation a typed text names: the one
// find_by_barcode gives (when it tracks stock); else the only tracked product whose name, SKU,
// primary barcode or PLU contains the trimmed text (case aside); else the only one of those
// whose SKU equals the text, case aside. None for a blank text or when none of these decides.
std::optional<std::int64_t> resolve_tracked_product(db::Session& session, std::int64_t organization_id,
                                                    std::string_view text);

// Per tracked listed product of the location with activity: the quantity just before `from_dt`,
// the positive and negative changes of the movements created from `from_dt` to `to_dt` (both
// inclusive), and the closing quantity derived from the ledger. Products with opening and
// closing 0 and no movement in the period are left out.
std::vector<PeriodStockRow> list_period_activity(db::Session& session, std::int64_t location_id,
                                                 const db::DateTime& from_dt, const db::DateTime& to_dt,
                                                 std::string_view query = {});

// The stock value at cost in minor units: with a location, over its listed products (tracked or
// not); else with an organisation, over its tracked products' total at every live location;
// neither: StockError "location_or_org_required". A weighed product is valued through
// qty::line_extended_minor (cost per kilogram times grams / 1000, rounded half away from zero).
// The result is in the base currency: costs kept in another currency are converted at its
// current rate with each currency's decimal places (as they stand without a base currency).
std::int64_t stock_valuation_minor(db::Session& session, std::optional<std::int64_t> location_id,
                                   std::optional<std::int64_t> organization_id = std::nullopt,
                                   std::string_view query = {});

// ---- The stock screen's actions, each in a unit of work of its own on the application's
// database (what its pages call, off their event loop) ----------------------------------------

inline constexpr std::string_view ERR_PRODUCT_REQUIRED = "product_required";
inline constexpr std::string_view ERR_WAREHOUSE_REQUIRED = "warehouse_required";
inline constexpr std::string_view ERR_PRODUCT_NOT_FOUND = "product_not_found";

// A receipt or an adjustment as a page takes it: the product chosen among the suggestions, else
// the one the typed text names (resolve_tracked_product), the warehouse, and the typed quantity,
// which `qty` reads for the product's unit (its sold_by in, whole base units out: the signed
// change of an adjustment) and may refuse by throwing.
struct MovementEntry {
    std::optional<std::int64_t> product_id;
    std::string product_text;
    std::optional<std::int64_t> location_id;
    std::function<std::int64_t(std::string_view sold_by)> qty;
    std::string note;
    std::string reason_code{REASON_ADJUSTMENT};  // of an adjustment
};

// Refused in this order: "product_required" (none chosen or named), "warehouse_required",
// "product_not_found" (not a live product of the user's organisation), what `qty` throws, then
// what receive_stock (a quantity of 0 or less: "qty_must_be_positive") or adjust_stock refuse.
StockMovement receive_entry(const domain::SessionUser& user, const MovementEntry& entry);
StockMovement adjust_entry(const domain::SessionUser& user, const MovementEntry& entry);

// The products a page suggests for a typed text: the first `limit` of the catalogue's search
// (products::read_products) that track stock.
std::vector<Product> tracked_product_suggestions(std::int64_t organization_id, std::string_view query, int limit);

}  // namespace tavrin::services::stock
