// Cash shifts of a till's drawer and their reports. Each location of an organisation has at
// most one open shift, shared by every user who sells there: it is opened with a float,
// collects the till sales made while it is open, records cash taken out with a reason and is
// closed with the counted cash, which is compared with the expected cash.
//
// Every operation takes the caller's open unit of work first; writers write and flush but never
// commit, and queue the rows they changed for sync. Look-ups of one shift are scoped to the
// acting user's organisation: another organisation's shift answers as not found.
//
// Report figures are in the shift's currency (the base currency when it was opened). Sales in
// another currency are converted with the rate stored on the sale, using the decimal places of
// both currencies; everything else is summed as stored.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::services::shifts {

inline constexpr std::string_view ERR_ALREADY_OPEN = "already_open";
inline constexpr std::string_view ERR_INVALID_AMOUNT = "invalid_amount";
inline constexpr std::string_view ERR_REASON_REQUIRED = "reason_required";
inline constexpr std::string_view ERR_NO_OPEN = "no_open";
inline constexpr std::string_view ERR_NOT_FOUND = "not_found";  // no such shift in the user's organisation

inline constexpr std::string_view STATUS_OPEN = "open";
inline constexpr std::string_view STATUS_CLOSED = "closed";

inline constexpr std::string_view MOVEMENT_OUT = "out";
inline constexpr std::string_view MOVEMENT_IN = "in";  // any type other than "out" counts as cash put in

inline constexpr std::string_view AUDIT_CASH_OUT = "cash.out";
inline constexpr std::string_view ENTITY_SHIFTS = "shifts";
inline constexpr std::string_view ENTITY_CASH_MOVEMENTS = "cash_movements";

inline constexpr int DEFAULT_LIST_LIMIT = 50;
inline constexpr int RANGE_LIST_LIMIT = 200;

// A refused shift operation; the message is exactly the code.
class ShiftError : public tavrin::Error {
public:
    explicit ShiftError(std::string_view code) : Error(code) {}
};

// The shift with status "open" of the user's organisation and location, or none. Should a
// location ever hold two, the most recently opened one.
std::optional<db::Record> get_open_shift(db::Session& session, const domain::SessionUser& user);

// The shift with this id in the user's organisation, or none.
std::optional<db::Record> get_shift(db::Session& session, const domain::SessionUser& user, std::int64_t shift_id);

// Opens a shift at the user's organisation and location with the float as given (any whole
// number) in the base currency. Needs "sell" and a writing unit of work; "already_open" when
// the location has an open shift. Tills sharing a server are kept apart by locking the location
// row before the look-up (on the local file the writing unit of work holds the write lock).
// A missing base currency fails with currency::BaseCurrencyMissing. Queued under "shifts".
db::Record open_shift(db::Session& session, const domain::SessionUser& user, std::int64_t opening_float_minor);

// Takes cash out of the open shift of the user's location: needs "sell", then "invalid_amount"
// (0 or less), "reason_required" (blank after trimming), "no_open". Writes the movement (queued
// under "cash_movements") and an audit entry "cash.out" with the detail "<amount>:<reason>".
db::Record record_cash_out(db::Session& session, const domain::SessionUser& user, std::int64_t amount_minor,
                           std::string_view reason);

// The till's cash out that a supervisor approved, in one call: PermissionError "void_refund"
// unless the approver's stored rights hold it (auth::approver_holds); the amount as typed (as
// open_shift_typed reads it; text that is no number throws utils::DecimalError), then
// "invalid_amount" for 0 or less before anything else, then record_cash_out and an audit entry
// "cash.out.approved" on the movement that names the supervisor ("supervisor=<name>#<id>").
db::Record record_approved_cash_out(db::Session& session, const domain::SessionUser& user,
                                    std::string_view typed_amount, std::string_view reason,
                                    const domain::SessionUser& approver);

// The shift's cash movement rows, newest first (creation time, then id).
std::vector<db::Record> list_cash_movements(db::Session& session, std::int64_t shift_id);

// One movement as a report lists it.
struct CashMovementRow {
    std::string movement_type;
    std::int64_t amount_minor = 0;
    std::string reason;
    std::optional<db::DateTime> created_at;

    bool operator==(const CashMovementRow&) const = default;
};

// The figures of one shift, computed from the rows as they are when it is built.
struct ShiftReport {
    std::int64_t shift_id = 0;
    std::string number_label;  // "SHIFT-0007"; ids of five or more digits in full
    std::string status;
    std::string currency_code;
    std::string cashier_name;  // the opener's display name; "#<id>" when that user is gone
    std::optional<db::DateTime> opened_at;
    std::optional<db::DateTime> closed_at;
    std::string note;
    std::int64_t opening_float_minor = 0;
    std::int64_t sales_count = 0;     // sales "completed", "partially_refunded" or "refunded"
    std::int64_t voided_count = 0;    // sales "voided"
    std::int64_t refunded_count = 0;  // sales "refunded" or "partially_refunded"
    // What the customers paid for the refunded quantities of the refunded and partly refunded
    // sales: each refunded line at its total after its share of the sale's order discount, times
    // refunded over sold quantity (half away from zero). It counts in the shift of the sale,
    // whenever the refund was made.
    std::int64_t refunds_minor = 0;
    std::int64_t subtotal_minor = 0;
    std::int64_t discount_minor = 0;
    std::int64_t tax_minor = 0;
    std::int64_t total_sales_minor = 0;
    std::map<std::string, std::int64_t> payments_by_method;  // method code -> sum
    std::int64_t cash_sales_minor = 0;
    std::int64_t card_sales_minor = 0;
    std::int64_t other_payments_minor = 0;
    std::int64_t cash_out_minor = 0;
    std::int64_t cash_in_minor = 0;
    std::vector<CashMovementRow> cash_movements;  // newest first
    // Float + cash payments - refunds - cash out + cash in, always recomputed.
    std::int64_t expected_cash_minor = 0;
    std::optional<std::int64_t> counted_cash_minor;  // none while open
    std::optional<std::int64_t> difference_minor;    // none while open or without counted cash

    // Total sales less refunds and cash out; never below 0.
    std::int64_t net_sales_minor() const;
};

// The report as one flat JSON object with these 20 keys in this order: "cash_sales_minor",
// "card_sales_minor", "cash_out_minor", "cash_in_minor", "total_sales_minor", "net_sales_minor",
// "sales_count", "expected_cash_minor", "currency_code", "subtotal_minor", "discount_minor",
// "tax_minor", "opening_float_minor", "voided_count", "refunded_count", "refunds_minor",
// "payments_by_method" (an object, method code -> amount), "other_payments_minor",
// "counted_cash_minor", "difference_minor" (the last two null when none).
nlohmann::ordered_json to_summary_dict(const ShiftReport& report);

// The report of the shift with this id in the user's organisation (open or closed);
// "not_found" otherwise.
ShiftReport build_shift_report(db::Session& session, const domain::SessionUser& user, std::int64_t shift_id);

// to_summary_dict of build_shift_report.
nlohmann::ordered_json shift_summary(db::Session& session, const domain::SessionUser& user, std::int64_t shift_id);

// Closes the open shift of the user's location, whoever opened it: needs "sell", "no_open"
// when there is none. Stores the counted cash as given, the report's expected cash, the
// difference counted minus expected, the close time, status "closed" and the note (replacing
// any earlier one). Queued under "shifts". Returns the stored row.
db::Record close_shift(db::Session& session, const domain::SessionUser& user, std::int64_t counted_cash_minor,
                       std::string_view note = {});

// A closed shift's figures are stored by its close and summed again whenever a sale, line,
// payment or cash movement of it changes later (a refund, a void, a synced row), in the unit of
// work that changes it; the reports read them from there. Stores the figures of the
// organisation's closed shifts that have none yet (closed before the figures were stored, or on
// another till) and returns how many; needs a writing unit of work.
std::int64_t store_missing_figures(db::Session& session, std::int64_t organization_id);

// The organisation's shifts, most recently opened first, at most `limit` (0 or less: none).
std::vector<db::Record> list_shifts(db::Session& session, std::int64_t organization_id, int limit = DEFAULT_LIST_LIMIT);

// The organisation's shifts opened from the start of `date_from`'s day to the end of
// `date_to`'s day (stock::parse_day_start / parse_day_end; swapped when the end lies before the
// start), most recently opened first, at most `limit`. A blank text fails with
// StockError "empty_date", a malformed one with "invalid_date".
std::vector<db::Record> list_shifts_in_range(db::Session& session, std::int64_t organization_id,
                                             std::string_view date_from, std::string_view date_to,
                                             int limit = RANGE_LIST_LIMIT);

// The sums over the shifts opened in a range.
struct RangeReport {
    db::DateTime from_dt{};
    db::DateTime to_dt{};
    std::string currency_code;     // of the most recently opened shift; the base currency without one
    std::int64_t shift_count = 0;  // every shift of the range
    // The reports of the RANGE_LIST_LIMIT most recently opened shifts, oldest first. The sums
    // below always cover every shift of the range, however many there are.
    std::vector<ShiftReport> reports;
    std::int64_t opening_float_minor = 0;
    std::int64_t sales_count = 0;
    std::int64_t refunded_count = 0;
    std::int64_t refunds_minor = 0;
    std::int64_t subtotal_minor = 0;
    std::int64_t discount_minor = 0;
    std::int64_t tax_minor = 0;
    std::int64_t total_sales_minor = 0;
    std::int64_t cash_sales_minor = 0;
    std::int64_t card_sales_minor = 0;
    std::int64_t other_payments_minor = 0;
    std::int64_t cash_out_minor = 0;
    std::int64_t cash_in_minor = 0;
    std::int64_t expected_cash_minor = 0;
    std::int64_t counted_cash_minor = 0;  // a shift without counted cash adds 0
};

// The range report of the organisation's shifts (bounds as in list_shifts_in_range).
RangeReport build_range_report(db::Session& session, std::int64_t organization_id, std::string_view date_from,
                               std::string_view date_to);

// ---- Typed values for the shifts screen ----------------------------------------------------------

// One shift as a list shows it.
struct ShiftEntry {
    std::int64_t id = 0;
    std::string status;
    std::string currency_code;
    std::int64_t opening_float_minor = 0;
    std::optional<db::DateTime> opened_at;
};

// list_shifts / list_shifts_in_range as typed values (the same order, limits and failures).
std::vector<ShiftEntry> list_shift_entries(db::Session& session, std::int64_t organization_id,
                                           int limit = DEFAULT_LIST_LIMIT);
std::vector<ShiftEntry> list_shift_entries_in_range(db::Session& session, std::int64_t organization_id,
                                                    std::string_view date_from, std::string_view date_to,
                                                    int limit = RANGE_LIST_LIMIT);

// The report of the open shift of the user's location (get_open_shift), or none.
std::optional<ShiftReport> open_shift_report(db::Session& session, const domain::SessionUser& user);
// The report of the shift with this id in the user's organisation, or none; with open_only,
// none as well once it is closed.
std::optional<ShiftReport> find_shift_report(db::Session& session, const domain::SessionUser& user,
                                             std::int64_t shift_id, bool open_only = false);

// open_shift with the float as the user typed it in the base currency's major units (a comma
// reads as the decimal point), converted with the base currency's places.
db::Record open_shift_typed(db::Session& session, const domain::SessionUser& user, std::string_view opening_float);
// close_shift with the counted cash as typed (as open_shift_typed), then the closed shift's report.
ShiftReport close_shift_typed(db::Session& session, const domain::SessionUser& user, std::string_view counted_cash,
                              std::string_view note = {});

// ("YYYY-MM-DD" six days before today, today), today being the current UTC date or the given one.
std::pair<std::string, std::string> default_range_dates();
std::pair<std::string, std::string> default_range_dates(const db::Date& today);

}  // namespace tavrin::services::shifts
