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

#include "tavrin/db/base.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::stock {

inline constexpr std::string_view ERR_NEGATIVE_STOCK_BLOCKED = "negative_stock_blocked";
inline constexpr std::string_view ERR_QTY_MUST_BE_POSITIVE = "qty_must_be_positive";
// Invalid values (std::invalid_argument with the code as message).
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

// A refused stock change ("negative_stock_blocked", "qty_must_be_positive"); the message is
// exactly the code.
class StockError : public std::runtime_error {
public:
    explicit StockError(std::string_view code) : std::runtime_error(std::string(code)), code_(code) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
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
    // Trimmed; when not blank keeps movements whose product's name, SKU or primary barcode
    // contains it, letter case aside (on the local file only ASCII letters fold).
    std::string query;
    std::optional<db::DateTime> from_dt;  // created at or after
    std::optional<db::DateTime> to_dt;    // created at or before
    int limit = DEFAULT_MOVEMENT_LIMIT;   // not clamped; 0 or less gives no rows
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

}  // namespace tavrin::services::stock
