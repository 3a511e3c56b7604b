/*
 * Keeps an organisation's taxes: parsing and checking input, listing, creating, editing,
 * soft-deleting, and holding one live tax as the default. The four calls that take a user go
 * through require_writer before touching any row, while get_default_tax and ensure_default_tax
 * need no user. Moving the default goes through make_default, which also copies the chosen rate
 * onto the organisation row. ensure_default_tax reads that rate back when no active default
 * exists, picks or inserts a tax to match it, then links products that have no tax. Deleted rows
 * stay in the table with their codes, so code checks look at live and deleted taxes separately.
 */
#include "tavrin/services/taxes.hpp"

#include "tavrin/services/codes.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <optional>

namespace tavrin::services::taxes {

namespace {

namespace models = db::models;

namespace text = utils::text;

// Two separate conditions: the user holds the settings permission, and belongs to the organisation
// being changed. The permission alone does not reach into another organisation.
void require_writer(const domain::SessionUser& user, std::int64_t organization_id) {
    domain::require(user, domain::MANAGE_SETTINGS);
    if (user.organization_id != organization_id) throw domain::PermissionError("org");
}

// Looks up by id alone, with no organisation filter, so callers pass an id they have already
// checked against the organisation.
db::Record reload(db::Session& session, std::int64_t tax_id) {
    auto row = db::get(session, models::tax(), tax_id);
    if (!row) throw TaxError(ERR_TAX_NOT_FOUND);
    return *row;
}

// A tax that is missing, deleted or owned by another organisation gives the same nullopt, which
// callers turn into ERR_TAX_NOT_FOUND.
std::optional<db::Record> find_live_tax(db::Session& session, std::int64_t organization_id, std::int64_t tax_id) {
    auto rows = db::select(session, models::tax(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {tax_id, organization_id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Another live tax holds the code; a deleted one gives it up for the write that follows.
bool code_taken(db::Session& session, std::int64_t organization_id, const std::string& code,
                std::optional<std::int64_t> except_id = std::nullopt) {
    // An edit passes its own id so that a tax keeping its code does not clash with itself; a new
    // tax has no id yet and passes 0.
    if (codes::live_code_taken(session, models::tax(), organization_id, code, except_id.value_or(0))) return true;
    // This makes the check more than a read: call it only when a write of the code is to follow.
    codes::release_deleted_code(session, models::tax(), organization_id, code, TAX_CODE_MAX);
    return false;
}

bool has_live_active_tax(db::Session& session, std::int64_t organization_id) {
    return !db::select(session, models::tax(), "organization_id = ? AND deleted_at IS NULL AND is_active = ?",
                       {organization_id, true}, "id", db::Page{1})
                .empty();
}

// Choosing the default without the permission check: also the start-up path.
db::Record make_default(db::Session& session, std::int64_t organization_id, std::int64_t tax_id) {
    // The tax must be live, in this organisation and active before any flag moves, so a bad id
    // leaves the current default in place.
    auto chosen = find_live_tax(session, organization_id, tax_id);
    if (!chosen || !chosen->get_bool("is_active")) throw TaxError(ERR_TAX_NOT_FOUND);

    std::vector<std::int64_t> flipped;
    for (const db::Record& tax :
         db::select(session, models::tax(), "organization_id = ? AND deleted_at IS NULL", {organization_id})) {
        // Only rows whose flag differs are written. With taxes 1 (default), 2 and 3, choosing 2
        // clears 1, sets 2 and skips 3. Inactive taxes are in the list too, so a stale flag on one
        // of them is cleared.
        const bool want = tax.id() == tax_id;
        if (tax.get_bool("is_default") == want) continue;
        db::Record change;
        change.set("is_default", want);
        db::update(session, models::tax(), tax.id(), change);
        flipped.push_back(tax.id());
    }

    if (db::get(session, models::organization(), organization_id)) {
        db::Record change;
        change.set("default_tax_rate", chosen->get_decimal("rate"));
        db::update(session, models::organization(), organization_id, change);
    }
    // chosen was read before the flags moved, so the row is read again to return the new
    // is_default.
    return reload(session, tax_id);
}

// A code for a tax the system adds itself that no tax of the organisation, live or deleted,
// holds yet: `base`, then `base`_2, `base`_3, ...
// A code no row holds, deleted ones included: a default made by the program leaves a deleted
// tax's code as it was.
std::string free_code(db::Session& session, std::int64_t organization_id, const std::string& base) {
    // No deleted_at condition here, unlike code_taken: a deleted tax still counts as holding its
    // code.
    auto held = [&](const std::string& code) {
        return !db::select(session, models::tax(), "organization_id = ? AND code = ?", {organization_id, code}, "id",
                           db::Page{1})
                    .empty();
    };
    if (!held(base)) return base;
    // If VAT and VAT_2 are held, the result is VAT_3. The loop ends because an organisation has a
    // finite number of rows.
    for (int n = 2;; ++n) {
        std::string candidate = base + "_" + std::to_string(n);
        if (!held(candidate)) return candidate;
    }
}

}  // namespace

// Creating and editing both pass codes through here before comparing or storing them, so the two
// see the same form. The result can be empty, which both refuse.
std::string normalize_tax_code(std::string_view code) {
    return text::code_text(code, TAX_CODE_MAX);
}

// Accepts a decimal comma or point and a rate from 0 to 100 inclusive. The range is tested before
// rounding, so 100.00001 is refused rather than rounded down to 100. Within range, "23,45678"
// becomes 23.4568.
utils::Decimal parse_tax_rate(std::string_view text) {
    std::string normal(text);
    std::replace(normal.begin(), normal.end(), ',', '.');
    auto rate = utils::Decimal::try_parse(normal);
    if (!rate || rate->is_negative() || *rate > utils::Decimal(100)) throw TaxError(ERR_INVALID_TAX_RATE);
    return rate->quantize(4, utils::Rounding::half_away_from_zero);
}

// The default comes first, then name, with id settling equal names. ensure_default_tax relies on
// this order when several taxes share a rate.
std::vector<db::Record> list_taxes(db::Session& session, std::int64_t organization_id, bool active_only) {
    return models::live_rows_of(session, models::tax(), organization_id, active_only, "is_default DESC, name, id");
}

std::vector<TaxChoice> list_tax_rates(db::Session& session, std::int64_t organization_id, bool active_only) {
    std::vector<TaxChoice> out;
    for (const db::Record& t : list_taxes(session, organization_id, active_only)) {
        out.push_back({t.id(), t.get_opt_text("name").value_or(""), t.get_decimal("rate")});
    }
    return out;
}

// Reading the default can write: when no active default is found, ensure_default_tax chooses or
// creates one and links products.
db::Record get_default_tax(db::Session& session, std::int64_t organization_id) {
    auto rows = db::select(session, models::tax(),
                           "organization_id = ? AND deleted_at IS NULL AND is_active = ? AND is_default = ?",
                           {organization_id, true, true}, "id", db::Page{1});
    if (!rows.empty()) return std::move(rows.front());
    return ensure_default_tax(session, organization_id);
}

// Can be run again: once an active default exists and every product has a tax, it only reads.
db::Record ensure_default_tax(db::Session& session, std::int64_t organization_id, std::int64_t batch_rows) {
    const std::vector<db::Record> all = list_taxes(session, organization_id, false);

    std::optional<db::Record> fallback;
    for (const db::Record& tax : all) {
        // A default that is inactive does not count; make_default below then moves the flag off
        // it.
        if (tax.get_bool("is_default") && tax.get_bool("is_active")) {
            fallback = tax;
            break;
        }
    }
    if (!fallback) {
        utils::Decimal rate;
        if (auto org = db::get(session, models::organization(), organization_id)) {
            rate = org->get_decimal("default_tax_rate");
        }
        std::optional<std::int64_t> pick;
        for (const db::Record& tax : all) {
            // Matches on the organisation's stored rate, so an existing active tax is preferred to
            // inserting another with the same rate.
            if (tax.get_bool("is_active") && tax.get_decimal("rate") == rate) {
                pick = tax.id();
                break;
            }
        }
        if (!pick) {
            const bool zero = rate.is_zero();
            db::Record values;
            values.set("organization_id", organization_id);
            values.set("code", free_code(session, organization_id, zero ? "ZERO" : "VAT"));
            values.set("name", std::string(zero ? "Sem imposto" : "IVA"));
            values.set("rate", rate);
            values.set("is_active", true);
            // Inserted without the flag, since make_default sets it and clears it elsewhere in the
            // same pass.
            values.set("is_default", false);
            pick = db::insert(session, models::tax(), std::move(values)).id();
        }
        fallback = make_default(session, organization_id, *pick);
    }
    const db::Record& def = *fallback;

    // Products without a tax take the active tax of their own rate (the first listed), else the
    // default. Each till links its own, so the links are neither queued nor logged, and they
    // change nothing a search reads. Most starts find every product linked and stop at the
    // first read; a catalogue written without taxes is linked a window of keys at a time, every
    // statement bounded however large the catalogue (one statement over a million rows outlasted
    // the server's read timeout).
    if (!session.query_one("SELECT 1 FROM products WHERE organization_id = ? AND tax_id IS NULL LIMIT 1",
                           {organization_id}))
        return def;
    std::vector<const db::Record*> candidates;
    for (const db::Record& tax : all) {
        // Pointers into `all` stay valid because that vector is const and outlives this list.
        if (tax.get_bool("is_active")) candidates.push_back(&tax);
    }
    candidates.push_back(&def);
    for (const db::KeyWindow& w : db::key_windows(session, "products", batch_rows)) {
        // Each statement touches only products still without a tax, so order decides: with two
        // taxes at 6, the first listed takes the products at 6 and the second finds none left.
        for (const db::Record* tax : candidates) {
            db::Params params{tax->id(), organization_id, tax->get_decimal("rate")};
            // The window condition closes the SQL text, so whatever values it adds to params must
            // come after these three.
            const std::string in_window = db::window_condition(w, "id", params);
            session.execute("UPDATE products SET tax_id = ? WHERE organization_id = ? AND tax_id IS NULL AND tax_rate = ?"
                            " AND " + in_window,
                            params);
        }
        // Runs after the rate matches, within the same window. With taxes at 23 (default) and 6, a
        // product at 7 matches neither and gets the default here; run earlier, it would also claim
        // the products at 6.
        db::Params params{def.id(), organization_id};
        const std::string in_window = db::window_condition(w, "id", params);
        session.execute("UPDATE products SET tax_id = ? WHERE organization_id = ? AND tax_id IS NULL AND " + in_window,
                        params);
    }
    return def;
}

db::Record create_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                      const NewTax& tax) {
    require_writer(user, organization_id);
    const std::string code = normalize_tax_code(tax.code);
    if (code.empty()) throw TaxError(ERR_TAX_CODE_REQUIRED);
    const std::string name = text::trimmed(tax.name);
    if (name.empty()) throw TaxError(ERR_TAX_NAME_REQUIRED);
    if (code_taken(session, organization_id, code)) throw TaxError(ERR_TAX_CODE_EXISTS);
    // Read before the insert, because the new row is itself active and would make the answer true.
    const bool had_active = has_live_active_tax(session, organization_id);
    const utils::Decimal rate = parse_tax_rate(tax.rate);

    db::Record values;
    values.set("organization_id", organization_id);
    values.set("code", code);
    values.set("name", name);
    values.set("rate", rate);
    values.set("is_active", true);
    values.set("is_default", false);
    db::Record stored = db::insert(session, models::tax(), std::move(values));

    // An organisation's first active tax becomes the default even when the caller did not ask for
    // it.
    if (tax.is_default || !had_active) stored = make_default(session, organization_id, stored.id());
    return stored;
}

db::Record update_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                      std::int64_t tax_id, const TaxChanges& changes) {
    require_writer(user, organization_id);
    auto tax = find_live_tax(session, organization_id, tax_id);
    if (!tax) throw TaxError(ERR_TAX_NOT_FOUND);
    const std::string code = normalize_tax_code(changes.code);
    if (code.empty()) throw TaxError(ERR_TAX_CODE_REQUIRED);
    if (code_taken(session, organization_id, code, tax_id)) throw TaxError(ERR_TAX_CODE_EXISTS);
    const std::string name = text::trimmed(changes.name);
    if (name.empty()) throw TaxError(ERR_TAX_NAME_REQUIRED);
    const utils::Decimal rate = parse_tax_rate(changes.rate);
    // Judged on the stored flag: to switch off the default, another tax has to be made default
    // first.
    if (tax->get_bool("is_default") && !changes.is_active) throw TaxError(ERR_DEFAULT_TAX_MUST_BE_ACTIVE);

    // Every check is made before the one write, so a refused edit leaves the row as it was.
    db::Record change;
    change.set("code", code);
    change.set("name", name);
    change.set("rate", rate);
    change.set("is_active", changes.is_active);
    db::update(session, models::tax(), tax_id, change);
    db::Record stored = reload(session, tax_id);
    return stored;
}

db::Record set_default_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                           std::int64_t tax_id) {
    require_writer(user, organization_id);
    return make_default(session, organization_id, tax_id);
}

void soft_delete_tax(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                     std::int64_t tax_id) {
    require_writer(user, organization_id);
    auto tax = find_live_tax(session, organization_id, tax_id);
    if (!tax) throw TaxError(ERR_TAX_NOT_FOUND);
    // Together with the product check below, this keeps the organisation's default and any tax a
    // product points to from being deleted.
    if (tax->get_bool("is_default")) throw TaxError(ERR_CANNOT_DELETE_DEFAULT_TAX);
    // Deleted products count too: they keep their reference.
    if (!db::select(session, models::product(), "tax_id = ?", {tax_id}, "id", db::Page{1}).empty()) {
        throw TaxError(ERR_TAX_IN_USE);
    }
    db::soft_delete(session, models::tax(), tax_id);
}

}  // namespace tavrin::services::taxes
