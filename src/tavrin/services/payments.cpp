/*
 * Reads and writes the rows of tenders, and turns a tender or its bare code into text to show.
 * Codes are folded to lower case before they are compared or stored, so differently typed forms
 * meet on one row. Whatever adds a row first locks the organisation row, then looks for the code,
 * then inserts; looking before the lock would let two tills both find it free. The writers check
 * the permission first and find a row by id within the user's organisation before changing it.
 */
#include "tavrin/services/payments.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/utils/text.hpp"

#include <cctype>
#include <exception>
#include <set>
#include <utility>

namespace tavrin::services::payments {

namespace {

namespace models = db::models;
namespace text = utils::text;

// Lower-cases ASCII letters and the Latin-1 capitals (U+00C0..U+00DE but U+00D7, which in
// UTF-8 are 0xC3 0x80..0x9E), enough for the codes typed in the shop's languages; other
// characters pass unchanged. Not text::to_lower_ascii: "CRÉDITO" and "crédito" must give one code.
std::string lower(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        // Valid UTF-8 uses 0xC3 only as a lead byte, so testing for it cannot hit the middle of
        // another character. A 0xC3 at the very end of the text has no partner and is kept as it
        // is.
        if (c < 0x80) {
            out[i] = static_cast<char>(std::tolower(c));
        } else if (c == 0xC3 && i + 1 < out.size()) {
            const auto next = static_cast<unsigned char>(out[i + 1]);
            // Small letters sit 0x20 above their capitals: "É" is 0xC3 0x89 and becomes 0xC3 0xA9,
            // "é". The excluded 0x97 is the multiplication sign, which has no small form.
            if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
            ++i;
        }
    }
    return out;
}

// The translation of `key`, or nullopt when the packs have none (or cannot be read: labels
// never fail).
std::optional<std::string> translation(std::string_view key) {
    try {
        std::string text = i18n::t(key);
        // A result equal to the key is taken to mean that no translation was found.
        if (text != key) return text;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::vector<db::Record> live_methods(db::Session& session, std::int64_t organization_id, bool for_update = false) {
    return db::select(session, models::payment_method(), "organization_id = ? AND deleted_at IS NULL",
                      {organization_id}, "id", for_update);
}

// Compares by code alone, so a live row that is switched off still counts as present. The pointers
// lead into the constant DEFAULT_METHODS, so they stay valid after the return, and they keep its
// order.
std::vector<const DefaultMethod*> missing_defaults(const std::vector<db::Record>& live) {
    std::set<std::string, std::less<>> codes;
    for (const db::Record& method : live) codes.insert(lower(method.get_text("code")));
    std::vector<const DefaultMethod*> missing;
    for (const DefaultMethod& def : DEFAULT_METHODS) {
        if (codes.find(def.code) == codes.end()) missing.push_back(&def);
    }
    return missing;
}

// Holds the organisation row until the unit of work ends, so that tills sharing a server
// database check a method code and add the method one at a time (SQLite's write lock already
// serialises them).
void lock_organization(db::Session& session, std::int64_t organization_id) {
    db::select(session, models::organization(), "id = ?", {organization_id}, "id", true);
}

// A live method of the user's organisation.
db::Record find_live_method(db::Session& session, std::int64_t organization_id, std::int64_t method_id) {
    // An unknown id, a deleted method and another organisation's method all end in the same
    // "not_found".
    auto rows = db::select(session, models::payment_method(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {method_id, organization_id});
    if (rows.empty()) throw PaymentMethodError(ERR_NOT_FOUND);
    return std::move(rows.front());
}

// Filters by neither organisation nor deletion, so callers must have passed the id through
// find_live_method first.
db::Record reload(db::Session& session, std::int64_t method_id) {
    auto row = db::get(session, models::payment_method(), method_id);
    if (!row) throw PaymentMethodError(ERR_NOT_FOUND);
    return std::move(*row);
}

}  // namespace

std::string normalize_method_code(std::string_view code) {
    // Trimming comes before the replacement, or outer blanks would turn into underscores. Inner
    // blanks are replaced one for one: "a", two blanks, "b" gives "a__b".
    std::string out = lower(text::trim(code));
    for (char& c : out) {
        if (text::is_space(c)) c = '_';
    }
    return out;
}

void ensure_default_methods(db::Session& session, std::int64_t organization_id) {
    // The usual case, with nothing missing, ends here without taking the lock.
    if (missing_defaults(live_methods(session, organization_id)).empty()) return;
    // Built-in methods: every till makes its own.
    const db::QueueNothing local_only(session);

    lock_organization(session, organization_id);
    // Read again under the lock: another till may have added the methods since the first look, and
    // using that older answer would insert them twice.
    for (const DefaultMethod* def : missing_defaults(live_methods(session, organization_id, true))) {
        db::Record values;
        values.set("organization_id", organization_id);
        values.set("code", std::string(def->code));
        values.set("name_key", std::string(def->name_key));
        values.set("custom_name", std::string());
        values.set("is_default", true);
        values.set("is_active", true);
        values.set("opens_drawer", def->opens_drawer);
        values.set("sort_order", static_cast<std::int64_t>(def->sort_order));
        db::insert(session, models::payment_method(), std::move(values));
    }
}

std::vector<db::Record> list_methods(db::Session& session, std::int64_t organization_id, bool active_only) {
    // This makes a listing write rows when a built-in method is missing.
    ensure_default_methods(session, organization_id);
    return models::live_rows_of(session, models::payment_method(), organization_id, active_only,
                                "sort_order, code, id");
}

std::string method_label(const db::Record& method) {
    const std::string key = method.get_opt_text("name_key").value_or("");
    if (!key.empty()) {
        // Without a translation the search goes on, so a built-in method, whose custom name is
        // stored empty, ends up showing its code.
        if (auto text = translation(key)) return *text;
    }
    std::string custom = method.get_opt_text("custom_name").value_or("");
    if (!custom.empty()) return custom;
    return method.get_opt_text("code").value_or("");
}

std::string resolve_method_label(std::string_view code) {
    if (auto text = translation(std::string(LABEL_KEY_PREFIX) + std::string(code))) return *text;
    return std::string(code);
}

std::string label_for_code(db::Session& session, std::int64_t organization_id, std::string_view code) {
    // A sale may carry the code of a method deleted since; no live row matches then, and the label
    // comes from the code alone.
    if (auto method = get_by_code(session, organization_id, code)) return method_label(*method);
    return resolve_method_label(code);
}

std::optional<db::Record> get_by_code(db::Session& session, std::int64_t organization_id, std::string_view code) {
    auto rows = db::select(session, models::payment_method(),
                           "organization_id = ? AND " + db::exact_equals_sql(session.backend(), "code") +
                               " AND deleted_at IS NULL",
                           {organization_id, lower(code)}, "id", db::Page{1});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

db::Record add_custom_method(db::Session& session, const domain::SessionUser& user, std::string_view code,
                             std::string_view name, bool opens_drawer) {
    domain::require(user, domain::MANAGE_SETTINGS);
    const std::string normal = normalize_method_code(code);
    const std::string label = text::trimmed(name);
    if (normal.empty() || label.empty()) throw PaymentMethodError(ERR_REQUIRED);

    const std::int64_t organization_id = user.organization_id;
    // Must come before the look-up below and last through the insert, so that two tills adding the
    // same code cannot both find it free.
    lock_organization(session, organization_id);
    // A switched-off method still holds its code, so it is refused here too. "Cash" becomes "cash"
    // and meets the built-in row when that is live.
    if (!db::select(session, models::payment_method(), "organization_id = ? AND code = ? AND deleted_at IS NULL",
                    {organization_id, normal}, "id", true)
             .empty()) {
        throw PaymentMethodError(ERR_EXISTS);
    }

    db::Record values;
    values.set("organization_id", organization_id);
    values.set("code", normal);
    // The empty key makes method_label pass over translations and show the custom name.
    values.set("name_key", std::string());
    values.set("custom_name", label);
    values.set("is_default", false);
    values.set("is_active", true);
    values.set("opens_drawer", opens_drawer);
    values.set("sort_order", static_cast<std::int64_t>(CUSTOM_SORT_ORDER));
    db::Record created = db::insert(session, models::payment_method(), std::move(values));
    return created;
}

db::Record set_method_active(db::Session& session, const domain::SessionUser& user, std::int64_t method_id,
                             bool active) {
    domain::require(user, domain::MANAGE_SETTINGS);
    // Called only for its check, which throws before anything is changed. The code needs no new
    // check when switching on, since an inactive method never gave it up.
    find_live_method(session, user.organization_id, method_id);
    db::Record change;
    change.set("is_active", active);
    db::update(session, models::payment_method(), method_id, change);
    db::Record updated = reload(session, method_id);
    return updated;
}

void delete_method(db::Session& session, const domain::SessionUser& user, std::int64_t method_id) {
    domain::require(user, domain::MANAGE_SETTINGS);
    const db::Record method = find_live_method(session, user.organization_id, method_id);
    // A deleted built-in method would not last: ensure_default_methods counts live rows only and
    // would add it again on its next run. Switching it off keeps the row live, and so keeps it
    // from coming back.
    if (method.get_bool("is_default")) throw domain::PermissionError(std::string(ERR_DEFAULT_METHOD));
    db::soft_delete(session, models::payment_method(), method_id);
}

}  // namespace tavrin::services::payments
