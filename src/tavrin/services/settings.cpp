/*
 * Keeps the key/value settings and the organisation's profile row in the database. The theme and
 * colour mode pass through the theme functions both when read and when stored, so an unknown id is
 * resolved in either direction. A profile change runs in order: permission, conversion of named
 * values into typed changes, checks against the row, one update of the given columns, and a
 * re-read. Functions that take a session work in the caller's unit of work, while the look
 * functions without one open their own through db::session_scope.
 */
#include "tavrin/error.hpp"
#include "tavrin/services/settings.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/ui/core/theme.hpp"
#include "tavrin/utils/text.hpp"

#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tavrin::services::settings {

namespace {

namespace models = db::models;

// An empty result tells the callers that the key has no row: get_setting then answers its default
// and set_setting inserts.
std::optional<db::Record> find_setting(db::Session& session, std::string_view key) {
    // `key` is a reserved word on the server.
    const std::string where = db::quote_identifier(session.backend(), "key") + " = ?";
    auto rows = db::select(session, models::app_setting(), where, {std::string(key)});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Blocking needs a full match after trimming and lower-casing: " Block " gives "block", while
// "blocked" or an empty text gives "warn".
std::string normalize_expiry_policy(std::string_view value) {
    std::string policy = utils::text::trimmed_lower(value);
    if (policy == EXPIRY_POLICY_BLOCK) return policy;
    return std::string(EXPIRY_POLICY_WARN);
}

// ---- Named values -> typed changes ----

[[noreturn]] void wrong_kind(std::string_view name) {
    // The field name goes along as the error's detail, so the refused value can be identified.
    // This function does not return, which is why the converters below can end on it without a
    // return value.
    throw tavrin::Error("invalid_field_value", name);
}

std::string as_text(std::string_view name, const db::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    wrong_kind(name);
}

// Integers are accepted as flags: 0 is off, and other numbers such as 2 or -1 are on. Text is
// refused, even "true".
bool as_bool(std::string_view name, const db::Value& v) {
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    wrong_kind(name);
}

// Whole numbers and decimal text are accepted beside a real decimal. Text that does not parse
// falls through to the same error as a value of another kind.
utils::Decimal as_decimal(std::string_view name, const db::Value& v) {
    if (const auto* d = std::get_if<utils::Decimal>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return utils::Decimal(*i);
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto d = utils::Decimal::try_parse(*s)) return *d;
    }
    wrong_kind(name);
}

bool is_null(const db::Value& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace

std::string get_setting(db::Session& session, std::string_view key, std::string_view default_value) {
    auto row = find_setting(session, key);
    if (!row) return std::string(default_value);
    return row->get_text("value");
}

void set_setting(db::Session& session, std::string_view key, std::string_view value) {
    if (auto row = find_setting(session, key)) {
        db::Record changes;
        changes.set("value", std::string(value));
        db::update(session, models::app_setting(), row->id(), changes);
        return;
    }
    db::Record values;
    values.set("key", std::string(key));
    values.set("value", std::string(value));
    db::insert(session, models::app_setting(), std::move(values));
}

std::string get_ui_language(db::Session& session) {
    return get_setting(session, KEY_UI_LANGUAGE, DEFAULT_UI_LANGUAGE);
}

void set_ui_language(db::Session& session, std::string_view code) { set_setting(session, KEY_UI_LANGUAGE, code); }

// The id is resolved on each read and the row is left as it is, so an unknown stored id stays in
// the table until set_ui_theme replaces it.
std::string get_ui_theme(db::Session& session) {
    const std::string stored = get_setting(session, KEY_UI_THEME, ui::theme::DEFAULT_THEME_ID);
    return std::string(ui::theme::get_theme(stored).id);
}

std::string set_ui_theme(db::Session& session, std::string_view theme_id) {
    std::string id(ui::theme::get_theme(theme_id).id);
    set_setting(session, KEY_UI_THEME, id);
    return id;
}

// One read scope covers all three preferences, instead of a unit of work for each.
Look read_look() {
    return db::session_scope(
        [](db::Session& s) { return Look{get_ui_language(s), get_ui_theme(s), get_ui_color_mode(s)}; },
        db::Access::read);
}

void set_ui_language(std::string_view code) {
    db::session_scope([&](db::Session& s) { set_ui_language(s, code); });
}

std::string set_ui_color_mode(std::string_view mode) {
    return db::session_scope([&](db::Session& s) { return set_ui_color_mode(s, mode); });
}

Look store_look(const Look& look) {
    return db::session_scope([&](db::Session& s) {
        // set_ui_language stores whatever it is given, so without this test an empty language
        // would overwrite the stored code. The answer carries the empty text too, not the code
        // still in the table.
        if (!look.language.empty()) set_ui_language(s, look.language);
        return Look{look.language, set_ui_theme(s, look.theme), set_ui_color_mode(s, look.mode)};
    });
}

std::string get_ui_color_mode(db::Session& session) {
    const std::string stored = get_setting(session, KEY_UI_COLOR_MODE, ui::theme::DEFAULT_COLOR_MODE);
    return std::string(ui::theme::normalize_color_mode(stored));
}

std::string set_ui_color_mode(db::Session& session, std::string_view mode) {
    std::string normal(ui::theme::normalize_color_mode(mode));
    set_setting(session, KEY_UI_COLOR_MODE, normal);
    return normal;
}

// ---- Organisation profile ----

std::optional<db::Record> get_organization(db::Session& session) {
    // Ordering by id keeps the choice stable: with several live rows, the lowest id is the one
    // used.
    auto rows = db::select(session, models::organization(), "deleted_at IS NULL", {}, "id");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<SaleSettings> get_sale_settings(db::Session& session) {
    auto org = get_organization(session);
    if (!org) return std::nullopt;
    SaleSettings out;
    out.shop_name = org->get_opt_text("name").value_or("TAVRIN");
    out.tax_inclusive = org->get_opt_bool("tax_inclusive").value_or(false);
    // Not normalised here, so an unset column gives an empty text rather than "warn", and the
    // reader has to cope with that.
    out.expiry_sale_policy = org->get_opt_text("expiry_sale_policy").value_or("");
    return out;
}

// Each helper looks up one known name and leaves its target absent when the name is missing. Names
// outside the list below are not looked up, which is how they come to be ignored. The first value
// of a wrong kind throws, so a half-filled result is not returned.
OrganizationChanges organization_changes(const std::map<std::string, db::Value, std::less<>>& fields) {
    OrganizationChanges c;
    auto text = [&](std::string_view name, std::optional<std::string>& target) {
        auto it = fields.find(name);
        if (it != fields.end() && !is_null(it->second)) target = as_text(name, it->second);
    };
    auto flag = [&](std::string_view name, std::optional<bool>& target) {
        auto it = fields.find(name);
        if (it != fields.end() && !is_null(it->second)) target = as_bool(name, it->second);
    };
    auto decimal = [&](std::string_view name, std::optional<utils::Decimal>& target) {
        auto it = fields.find(name);
        if (it != fields.end() && !is_null(it->second)) target = as_decimal(name, it->second);
    };
    // Images need three outcomes, hence the nested optional: a missing name leaves the outer one
    // empty, null fills the outer with an empty inner, and text fills both.
    auto image = [&](std::string_view name, std::optional<std::optional<std::string>>& target) {
        auto it = fields.find(name);
        if (it == fields.end()) return;
        if (is_null(it->second)) {
            // The inner type is spelled out because assigning std::nullopt would empty the outer
            // optional, and "remove the image" would turn into "leave it alone".
            target = std::optional<std::string>();
        } else {
            target = std::optional<std::string>(as_text(name, it->second));
        }
    };
    text("name", c.name);
    text("default_language", c.default_language);
    text("base_currency_code", c.base_currency_code);
    flag("tax_inclusive", c.tax_inclusive);
    decimal("default_tax_rate", c.default_tax_rate);
    flag("allow_negative_stock", c.allow_negative_stock);
    decimal("cashier_discount_limit", c.cashier_discount_limit);
    decimal("manager_discount_limit", c.manager_discount_limit);
    text("expiry_sale_policy", c.expiry_sale_policy);
    text("phone", c.phone);
    text("tax_id", c.tax_id);
    text("address", c.address);
    text("pdf_theme", c.pdf_theme);
    text("pdf_language", c.pdf_language);
    text("receipt_footer", c.receipt_footer);
    image("logo_path", c.logo_path);
    image("signature_path", c.signature_path);
    image("footer_banner_path", c.footer_banner_path);
    return c;
}

// Both bounds and equal limits pass: 0, 100, or 10 for each role. The range is checked for both
// before they are compared, so cashier 120 with manager 110 reports the range error.
void check_discount_limits(const utils::Decimal& cashier, const utils::Decimal& manager) {
    const utils::Decimal zero(0), hundred(100);
    for (const utils::Decimal* d : {&cashier, &manager}) {
        if (*d < zero || *d > hundred) throw tavrin::Error(ERR_DISCOUNT_LIMIT_RANGE);
    }
    if (cashier > manager) throw tavrin::Error(ERR_CASHIER_LIMIT_ABOVE_MANAGER);
}

db::Record update_organization(db::Session& session, const domain::SessionUser& user, db::Record& org,
                               const OrganizationChanges& c) {
    domain::require(user, domain::MANAGE_SETTINGS);
    if (org.id() != user.organization_id) throw domain::PermissionError("org");

    // A limit sent alone is held against the stored other one: with the manager stored at 10,
    // cashier 15 alone fails, but cashier 15 sent with manager 20 passes. When neither is sent the
    // stored limits are not examined, so they cannot hold up an unrelated edit.
    if (c.cashier_discount_limit || c.manager_discount_limit) {
        check_discount_limits(c.cashier_discount_limit.value_or(org.get_decimal("cashier_discount_limit")),
                              c.manager_discount_limit.value_or(org.get_decimal("manager_discount_limit")));
    }

    db::Record changes;
    // Tests whether a value was given, not what it holds: an empty text or a false flag is still
    // written.
    auto put = [&](std::string_view column, const auto& value) {
        if (value) changes.set(column, db::Value(*value));
    };
    // The first test is on the outer optional and the second on the inner. A removed image is
    // stored as std::monostate, the null value, and not as an empty path.
    auto put_image = [&](std::string_view column, const std::optional<std::optional<std::string>>& value) {
        if (!value) return;
        if (*value) {
            changes.set(column, **value);
        } else {
            changes.set(column, std::monostate{});
        }
    };
    put("name", c.name);
    put("default_language", c.default_language);
    put("base_currency_code", c.base_currency_code);
    put("tax_inclusive", c.tax_inclusive);
    put("default_tax_rate", c.default_tax_rate);
    put("allow_negative_stock", c.allow_negative_stock);
    put("cashier_discount_limit", c.cashier_discount_limit);
    put("manager_discount_limit", c.manager_discount_limit);
    // Bypasses put because the policy has to be normalised before it is stored.
    if (c.expiry_sale_policy) changes.set("expiry_sale_policy", normalize_expiry_policy(*c.expiry_sale_policy));
    put("phone", c.phone);
    put("tax_id", c.tax_id);
    put("address", c.address);
    put("pdf_theme", c.pdf_theme);
    put("pdf_language", c.pdf_language);
    put("receipt_footer", c.receipt_footer);
    put_image("logo_path", c.logo_path);
    put_image("signature_path", c.signature_path);
    put_image("footer_banner_path", c.footer_banner_path);

    // With no changes the update is skipped, but the row is still read again, so org is refreshed
    // either way.
    if (!changes.empty()) db::update(session, models::organization(), org.id(), changes);
    auto stored = db::get(session, models::organization(), org.id());
    if (!stored) throw tavrin::Error("organization_missing");
    // Assigned only once the re-read has found the row, so a failure before this point leaves the
    // caller's record as it was.
    org = *stored;
    return org;
}

db::Record update_organization(db::Session& session, const domain::SessionUser& user, db::Record& org,
                               const std::map<std::string, db::Value, std::less<>>& fields) {
    // Refuse the user before looking at what was sent.
    domain::require(user, domain::MANAGE_SETTINGS);
    // The typed overload checks that the row belongs to the user's organisation, so a value of the
    // wrong kind is reported before a foreign organisation is.
    return update_organization(session, user, org, organization_changes(fields));
}

// The permission check comes first, so a refused user does not start a backup.
std::filesystem::path export_sqlite_backup(const domain::SessionUser& user) {
    domain::require(user, domain::MANAGE_SETTINGS);
    return db_backup::export_sqlite_backup(std::nullopt, false);
}

std::string import_language_pack(const domain::SessionUser& user, const std::filesystem::path& zip_path) {
    domain::require(user, domain::MANAGE_SETTINGS);
    return i18n::import_language_pack(zip_path);
}

}  // namespace tavrin::services::settings
