// The named tax rates of each organisation. Exactly one active tax of an organisation is its
// default; products take it when they have no tax of their own, and its rate is copied into the
// organisation's older single-rate setting `default_tax_rate` when it is chosen. Every operation
// works in the caller's unit of work, flushes, never commits and queues changed taxes for sync.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::taxes {

inline constexpr std::string_view ERR_INVALID_TAX_RATE = "invalid_tax_rate";
inline constexpr std::string_view ERR_TAX_CODE_REQUIRED = "tax_code_required";
inline constexpr std::string_view ERR_TAX_NAME_REQUIRED = "tax_name_required";
inline constexpr std::string_view ERR_TAX_CODE_EXISTS = "tax_code_exists";
inline constexpr std::string_view ERR_TAX_NOT_FOUND = "tax_not_found";
inline constexpr std::string_view ERR_DEFAULT_TAX_MUST_BE_ACTIVE = "default_tax_must_be_active";
inline constexpr std::string_view ERR_CANNOT_DELETE_DEFAULT_TAX = "cannot_delete_default_tax";
inline constexpr std::string_view ERR_TAX_IN_USE = "tax_in_use";

inline constexpr std::string_view ENTITY_TAXES = "taxes";
inline constexpr std::size_t TAX_CODE_MAX = 40;

// A refused tax change; the message is exactly the code.
class TaxError : public tavrin::Error {
public:
    explicit TaxError(std::string_view code) : Error(code) {}
};

// The code's normal form: trimmed, upper-cased, each blank turned into "_", cut to 40
// characters ("vat 16" -> "VAT_16").
std::string normalize_tax_code(std::string_view code);

// The rate text as a percentage ("," accepted as the decimal point), at the column's 4 places;
// fails with "invalid_tax_rate" for text that is not a number or lies outside 0..100.
utils::Decimal parse_tax_rate(std::string_view text);

// The live taxes of the organisation, only active ones unless `active_only` is false; the
// default first, then by name.
std::vector<db::Record> list_taxes(db::Session& session, std::int64_t organization_id, bool active_only = true);

// A tax as a form or the till offers it: its id, its name ("IVA (16%)" in the caller's words is
// made from name and rate) and its stored rate.
struct TaxChoice {
    std::int64_t id = 0;
    std::string name;
    utils::Decimal rate;
};
// The same, as id, name and rate.
std::vector<TaxChoice> list_tax_rates(db::Session& session, std::int64_t organization_id, bool active_only = true);

// The live, active default tax; made sure of with ensure_default_tax when there is none.
db::Record get_default_tax(db::Session& session, std::int64_t organization_id);

// The default tax, chosen or created from the organisation's `default_tax_rate` when missing;
// also gives every product of the organisation without a tax the matching tax (or the default).
// Run at start-up for every organisation, so it checks no permission. Products are linked a
// window of at most `batch_rows` keys per statement (see db::key_windows).
db::Record ensure_default_tax(db::Session& session, std::int64_t organization_id,
                              std::int64_t batch_rows = db::KEY_WINDOW_ROWS);

struct NewTax {
    std::string code;
    std::string name;
    std::string rate;  // percentage text, "16" or "16,5"
    bool is_default = false;
};

struct TaxChanges {
    std::string code;
    std::string name;
    std::string rate;
    bool is_active = true;
};

// The writers need "manage_settings" and work only in the acting user's organisation
// (PermissionError "org" otherwise).

// Adds an active tax; it becomes the default when asked, or when the organisation had no live,
// active tax before.
db::Record create_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                      const NewTax& tax);

// Replaces code, name, rate and the active flag. A new rate reaches neither the products that
// use the tax nor the organisation's `default_tax_rate`.
db::Record update_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                      std::int64_t tax_id, const TaxChanges& changes);

// Makes the live, active tax the organisation's only default and copies its rate to the
// organisation's `default_tax_rate`. Products are not changed.
db::Record set_default_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                           std::int64_t tax_id);

// Soft-deletes a tax that is neither the default nor referred to by any product (deleted
// products included).
void soft_delete_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                     std::int64_t tax_id);

}  // namespace tavrin::services::taxes
