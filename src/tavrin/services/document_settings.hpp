// The vocabulary of commercial documents: the nine kinds and their order, the kinds that show a
// due date, carry transport details or print a tax summary, the numbering series of each kind,
// and two installation-wide settings (the default page format of document PDFs and the per-kind
// policy saying whether posting moves stock and needs an open cash shift). Also creates an
// organisation's numbering series and lets the settings screen edit their masks and counters.
// Every operation works in the caller's unit of work and never commits.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::document_settings {

// ---- Kinds ----

inline constexpr std::string_view DOC_TYPE_INVOICE = "invoice";
inline constexpr std::string_view DOC_TYPE_CASH_SALE = "cash_sale";
inline constexpr std::string_view DOC_TYPE_QUOTE = "quote";
inline constexpr std::string_view DOC_TYPE_PROFORMA = "proforma";
inline constexpr std::string_view DOC_TYPE_RECEIPT = "receipt";
inline constexpr std::string_view DOC_TYPE_DELIVERY_NOTE = "delivery_note";
inline constexpr std::string_view DOC_TYPE_RETURN_NOTE = "return_note";
inline constexpr std::string_view DOC_TYPE_CREDIT_NOTE = "credit_note";
inline constexpr std::string_view DOC_TYPE_DEBIT_NOTE = "debit_note";

// The order in which kinds are listed and walked everywhere.
inline constexpr std::array<std::string_view, 9> ALL_DOC_TYPES = {
    DOC_TYPE_INVOICE,       DOC_TYPE_CASH_SALE,   DOC_TYPE_QUOTE,       DOC_TYPE_PROFORMA, DOC_TYPE_RECEIPT,
    DOC_TYPE_DELIVERY_NOTE, DOC_TYPE_RETURN_NOTE, DOC_TYPE_CREDIT_NOTE, DOC_TYPE_DEBIT_NOTE,
};

using KindSet = std::set<std::string, std::less<>>;

// Kinds whose editor, detail and PDF show a due date.
extern const KindSet DUE_DATE_DOC_TYPES;
// Kinds that carry the transport block (load/unload time and place, carrier); others clear it.
extern const KindSet TRANSPORT_DOC_TYPES;
// Kinds that show a per-rate tax summary (all but "receipt").
extern const KindSet TAX_SUMMARY_DOC_TYPES;

// Kind -> the code of its numbering series ("invoice" -> "INV", ...).
extern const std::map<std::string, std::string, std::less<>> DOC_TYPE_SEQ;

// True for one of the nine kinds.
bool is_doc_type(std::string_view doc_type);
// The series code of a kind; none for a code that is not a kind.
std::optional<std::string> series_code(std::string_view doc_type);

// ---- Numbering series ----

// The series the settings screen edits, in its order: "SALE", "HOLD", then the kinds' series.
inline constexpr std::array<std::string_view, 11> MASK_DOC_TYPES = {
    "SALE", "HOLD", "INV", "CS", "QT", "PF", "RC", "DN", "RN", "CN", "DB",
};

// Series code -> default mask (the code followed by "-").
extern const std::map<std::string, std::string, std::less<>> DEFAULT_PREFIXES;

// The default mask of any series code: its DEFAULT_PREFIXES entry, otherwise the code and "-".
std::string default_prefix(std::string_view series_code);

// ---- Per-kind policy ----

struct TypePolicy {
    bool deduct_stock = false;   // posting writes stock movements; voiding reverses them
    bool require_shift = false;  // posting needs the poster's open cash shift
    friend bool operator==(const TypePolicy&, const TypePolicy&) = default;
};

using TypePolicyMap = std::map<std::string, TypePolicy, std::less<>>;

// The defaults: cash sales move stock and need a shift; delivery and return notes move stock;
// everything else neither. A kind missing here counts as both off.
extern const TypePolicyMap DEFAULT_TYPE_POLICY;

// ---- Settings keys (installation-wide) ----

inline constexpr std::string_view SETTING_PAGE_FORMAT = "documents.default_page_format";
inline constexpr std::string_view SETTING_TYPE_POLICY = "documents.type_policy";
inline constexpr std::string_view PAGE_FORMAT_A4 = "a4";
inline constexpr std::string_view PAGE_FORMAT_A5 = "a5";

inline constexpr std::string_view ERR_INVALID_DOC_TYPE = "invalid_doc_type";

// A refused value; the message is exactly the code ("invalid_doc_type").
class DocumentSettingsError : public tavrin::Error {
public:
    explicit DocumentSettingsError(std::string_view code) : Error(code) {}
};

// ---- Operations ----

// "a5" when the stored format, trimmed and lower-cased, is "a5"; "a4" for anything else or none.
std::string default_page_format(db::Session& session);

// Stores "a5" when `fmt` (trimmed, lower-cased) is "a5", otherwise "a4". Needs "manage_settings".
void set_default_page_format(db::Session& session, const domain::SessionUser& user, std::string_view fmt);

// The two switches of each of the nine kinds. The stored JSON overrides the defaults member by
// member; blank, unparsable or non-object text reads as the defaults and never fails. The result
// is a copy: changing it changes nothing stored.
TypePolicyMap get_type_policy(db::Session& session);

// Stores `policy` as JSON text as it stands, without looking at its content (get_type_policy
// makes sense of it): one line, a blank after each comma and colon, characters outside ASCII as
// \u escapes. Needs "manage_settings".
void set_type_policy(db::Session& session, const domain::SessionUser& user, const nlohmann::ordered_json& policy);
// The same for a typed policy, written {"kind": {"deduct_stock": ..., "require_shift": ...}, ...}
// with the nine kinds in ALL_DOC_TYPES order first and any other names after them.
void set_type_policy(db::Session& session, const domain::SessionUser& user, const TypePolicyMap& policy);

// The switches of one kind; both off for a code that is not a kind. Called at posting and voiding.
TypePolicy policy_for(db::Session& session, std::string_view doc_type);

// Creates the organisation's missing series of the nine kinds (counter 1, default mask). "SALE"
// and "HOLD" are left to their first use. Safe against a concurrent creation of the same series.
void ensure_document_sequences(db::Session& session, std::int64_t organization_id);

struct NumberMask {
    std::string doc_type;         // the series code
    std::string prefix;           // the stored mask, or empty
    std::int64_t next_number = 1; // the stored counter
    friend bool operator==(const NumberMask&, const NumberMask&) = default;
};

// One entry per series of MASK_DOC_TYPES, in that order, creating any that is missing first.
std::vector<NumberMask> list_number_masks(db::Session& session, std::int64_t organization_id);

// The counter a settings field asks for: a whole number, whole-number text, a truth value or a
// decimal (truncated); at least 1, and a value that does not convert (such as "abc" or "12.5")
// counts as 1. Null counts as not given.
using CounterInput = db::Value;

// Updates one series: the code is `doc_type` trimmed and upper-cased (any code names a series;
// empty -> DocumentSettingsError "invalid_doc_type", nothing written); the mask is `prefix`
// trimmed, or the code's default when that is empty. A missing series is created with that mask
// and the start value as counter. An existing one gets the mask, and its counter is set only when
// `next_number` is given (it may go lower than before, so issued numbers can repeat).
// Needs "manage_settings"; a mask refused by is_valid_mask throws "invalid_mask" before anything
// is written.
void set_number_mask(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                     std::string_view doc_type, std::string_view prefix,
                     const std::optional<CounterInput>& next_number = std::nullopt);

// One series as edited on the settings screen: only what the user changed is given.
struct SeriesEdit {
    std::string doc_type;                     // the series code
    std::optional<std::string> prefix;        // the new mask (trimmed; empty: the default); none: kept
    std::optional<std::int64_t> next_number;  // the new counter (at least 1); none: kept
};

inline constexpr std::string_view ERR_NEXT_NUMBER_ISSUED = "next_number_issued";
// tavrin::Error("invalid_mask", "<code>"): the mask is not printable text of at most 64
// characters, or holds a path separator.
inline constexpr std::string_view ERR_INVALID_MASK = "invalid_mask";

// Numbers become part of file names and printed lines: a mask is valid UTF-8 of at most 64
// characters with no control character (C0, DEL, C1), no format, direction or separator
// character (U+202E, U+200B, U+FEFF, U+2028 ...), no "/" or "\\" and no "..".
bool is_valid_mask(std::string_view mask);

// Writes the edited series, each under its series lock, so that a counter moved on by another
// till since the screen read it is never wound back: a next number at or below the highest
// number already issued (the stored counter minus one) throws
// tavrin::Error("next_number_issued", "<code>:<highest issued>"), and the caller's unit of work
// rolls back everything. Edits of series that are not given are never written. A mask refused by
// is_valid_mask throws "invalid_mask". Needs "manage_settings" for the user's own organisation.
void save_number_series(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                        const std::vector<SeriesEdit>& edits);

// ---- What the settings screen calls off its event loop: each in a unit of work of its own on
// the application's database ----

// The page format, the per-kind policy and the series (missing ones created first, so this
// writes).
struct Numbering {
    std::string page_format;
    TypePolicyMap policy;
    std::vector<NumberMask> masks;
};
Numbering read_numbering(std::int64_t organization_id);
// Stores the page format, the policy and the edited series of the user's organisation, all or
// nothing (the refusals of the three writers).
void save_numbering(const domain::SessionUser& user, std::string_view page_format, const TypePolicyMap& policy,
                    const std::vector<SeriesEdit>& edits);

// ---- Shared with the numbering ----

// Adds the series row (organisation, code) with this mask and counter unless it exists already,
// also when another unit of work adds it at the same moment. `code` must be normalised.
void create_series_if_missing(db::Session& session, std::int64_t organization_id, std::string_view code,
                              std::string_view prefix, std::int64_t counter);

// The series row (organisation, code), added with this mask and counter when missing, and locked
// until the unit of work ends, so the counter read can be moved on. `code` must be normalised.
db::Record lock_series(db::Session& session, std::int64_t organization_id, std::string_view code,
                       std::string_view prefix, std::int64_t counter);

// `doc_type` trimmed and upper-cased, as series codes are stored.
std::string normalize_series_code(std::string_view doc_type);

}  // namespace tavrin::services::document_settings
