// The payment methods (tenders) of each organisation: seven built-in methods every organisation
// has, and custom methods an administrator adds. Sales and documents store only a method's
// code, so the code is its identity everywhere; within an organisation a code names at most one
// live method, which this module keeps (the table does not).
//
// Database operations work in the caller's unit of work, flush and never commit. Look-ups by id
// only see the acting user's organisation.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::payments {

inline constexpr std::string_view ENTITY_PAYMENT_METHODS = "payment_methods";

inline constexpr std::string_view ERR_REQUIRED = "required";
inline constexpr std::string_view ERR_EXISTS = "exists";
inline constexpr std::string_view ERR_NOT_FOUND = "not_found";
// PermissionError code for deleting a built-in method.
inline constexpr std::string_view ERR_DEFAULT_METHOD = "default_method";

inline constexpr std::string_view CASH = "cash";
inline constexpr std::string_view LABEL_KEY_PREFIX = "common.payment_";
inline constexpr int CUSTOM_SORT_ORDER = 200;

struct DefaultMethod {
    std::string_view code;
    std::string_view name_key;
    bool opens_drawer;
    int sort_order;
};

// The built-in methods in their order; only cash opens the drawer.
inline constexpr std::array<DefaultMethod, 7> DEFAULT_METHODS = {{
    {"cash", "common.payment_cash", true, 10},
    {"card", "common.payment_card", false, 20},
    {"mpesa", "common.payment_mpesa", false, 30},
    {"emola", "common.payment_emola", false, 40},
    {"mcash", "common.payment_mcash", false, 50},
    {"mkesh", "common.payment_mkesh", false, 60},
    {"transfer", "common.payment_transfer", false, 70},
}};

// A refused payment-method change ("required", "exists", "not_found"); the message is the code.
class PaymentMethodError : public tavrin::Error {
public:
    explicit PaymentMethodError(std::string_view code) : Error(code) {}
};

// A code's normal form: trimmed, lower-cased (ASCII and the Latin-1 capitals), each blank
// turned into "_" (" My Wallet " -> "my_wallet").
std::string normalize_method_code(std::string_view code);

// Adds each built-in method whose code has no live row (active or not) in the organisation.
// Runs at start-up without a user; the rows are not queued, since each till makes its own.
void ensure_default_methods(db::Session& session, std::int64_t organization_id);

// Ensures the built-in methods, then the organisation's live methods (only active ones unless
// `active_only` is false) by sort order, then code.
std::vector<db::Record> list_methods(db::Session& session, std::int64_t organization_id, bool active_only = true);

// The translation of the method's name key when there is one; else its custom name when not
// empty; else its code. Never fails.
std::string method_label(const db::Record& method);

// Without the database: the translation of "common.payment_<code>", else the bare code (so a
// custom method prints as its code). Never fails.
std::string resolve_method_label(std::string_view code);

// The label of the organisation's live method with this code, else resolve_method_label.
std::string label_for_code(db::Session& session, std::int64_t organization_id, std::string_view code);

// The live method (active or not) whose code equals the lower-cased code; not trimmed.
std::optional<db::Record> get_by_code(db::Session& session, std::int64_t organization_id, std::string_view code);

// The writers need "manage_settings" and act in the user's organisation.

// Adds an active custom method with the normalised code, the trimmed name and sort order 200;
// "required" for an empty code or a blank name, "exists" when a live method of the organisation
// holds the code. Queued for sync.
db::Record add_custom_method(db::Session& session, const domain::SessionUser& user, std::string_view code,
                             std::string_view name, bool opens_drawer = false);

// Switches a live method on or off, built-in ones too; "not_found" otherwise. Queued for sync.
db::Record set_method_active(db::Session& session, const domain::SessionUser& user, std::int64_t method_id,
                             bool active);

// Soft-deletes a live custom method, freeing its code; "not_found" otherwise, and the
// PermissionError "default_method" for a built-in one. Queued for sync.
void delete_method(db::Session& session, const domain::SessionUser& user, std::int64_t method_id);

}  // namespace tavrin::services::payments
