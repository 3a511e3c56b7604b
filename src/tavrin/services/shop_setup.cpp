/*
 * Turns the organisation, location, tax, payment method and currency records into plain structs
 * for the settings screen, and carries its edits back to the services that own them. Functions
 * that take a session run inside the caller's unit of work; the rest open one through
 * db::session_scope and delegate, so what happens in one lambda belongs together. Reads fall back
 * to the defaults of the structs or to fixed texts where a column has no value. Profile images
 * also involve files, which a database rollback cannot restore, so the order of storing, naming
 * and deleting them matters.
 */
#include "tavrin/services/shop_setup.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::services::shop_setup {

ShopProfile read_profile(db::Session& session) {
    ShopProfile v;
    // Read before the organisation is looked up, so the base currency's code is filled in even
    // when the early return below leaves the rest at its defaults.
    v.base_currency = currency::get_base_currency(session).get_text("code");
    const std::optional<db::Record> org = settings::get_organization(session);
    if (!org) return v;
    v.organization_id = org->id();
    v.name = org->get_text("name");
    v.address = org->get_opt_text("address").value_or("");
    v.phone = org->get_opt_text("phone").value_or("");
    v.tax_id = org->get_opt_text("tax_id").value_or("");
    v.receipt_footer = org->get_opt_text("receipt_footer").value_or("");
    // Turns an empty stored path into none, so callers need only test whether the optional holds a
    // value to know if an image is named.
    auto path = [&](std::string_view column) -> std::optional<std::string> {
        auto p = org->get_opt_text(column);
        if (p && p->empty()) return std::nullopt;
        return p;
    };
    v.logo_path = path("logo_path");
    v.banner_path = path("footer_banner_path");
    v.signature_path = path("signature_path");
    v.pdf_theme = org->get_opt_text("pdf_theme").value_or("");
    // Trimmed before the emptiness test, so a column holding only spaces also becomes "ui".
    const std::string lang = utils::text::trimmed(org->get_opt_text("pdf_language").value_or(""));
    v.pdf_language = lang.empty() ? "ui" : lang;
    v.tax_inclusive = org->get_opt_bool("tax_inclusive").value_or(true);
    v.allow_negative_stock = org->get_opt_bool("allow_negative_stock").value_or(false);
    // Compared trimmed and in lower case: a stored " Block " becomes "block" and blocks, while no
    // value or an unknown word falls to the warning policy. The result is one of the two
    // constants, so callers can compare it exactly.
    const std::string policy = utils::text::trimmed_lower(org->get_opt_text("expiry_sale_policy").value_or(""));
    v.expiry_policy = policy == settings::EXPIRY_POLICY_BLOCK ? std::string(settings::EXPIRY_POLICY_BLOCK)
                                                               : std::string(settings::EXPIRY_POLICY_WARN);
    // A limit without a value leaves the struct's 5 or 30 standing. A stored 0 is a value and
    // replaces it, so the test is for presence, not for a nonzero number.
    if (const auto d = org->get_opt_decimal("cashier_discount_limit")) v.cashier_limit = *d;
    if (const auto d = org->get_opt_decimal("manager_discount_limit")) v.manager_limit = *d;
    return v;
}

std::vector<Warehouse> list_warehouses(db::Session& session, std::int64_t organization_id) {
    std::vector<Warehouse> out;
    for (const db::Record& r : locations::list_locations(session, organization_id))
        out.push_back({r.id(), r.get_text("name"), r.get_bool("is_default")});
    return out;
}

std::vector<Tax> list_taxes(db::Session& session, std::int64_t organization_id) {
    std::vector<Tax> out;
    for (const db::Record& r : taxes::list_taxes(session, organization_id, false)) {
        // The values are matched to Tax by position. Reordering its fields means reordering this
        // list too; the two flags at the end could be swapped without a compile error.
        out.push_back({r.id(), r.get_text("code"), r.get_text("name"), r.get_decimal("rate"), r.get_bool("is_default"),
                       r.get_bool("is_active")});
    }
    return out;
}

std::vector<PaymentMethod> list_payment_methods(db::Session& session, std::int64_t organization_id) {
    std::vector<PaymentMethod> out;
    for (const db::Record& r : payments::list_methods(session, organization_id, false)) {
        // Filled by position as well: the is_default column lands in built_in, the fourth field,
        // and the label comes from the payments service instead of directly from a column.
        out.push_back({r.id(), r.get_text("code"), payments::method_label(r), r.get_bool("is_default"),
                       r.get_bool("is_active"), r.get_bool("opens_drawer")});
    }
    return out;
}

std::vector<Currency> list_currencies(db::Session& session) {
    std::vector<Currency> out;
    for (const db::Record& r : currency::list_currencies(session, false)) {
        Currency c;
        c.code = r.get_text("code");
        c.symbol = r.get_text("symbol");
        c.decimal_places = static_cast<int>(r.get_int("decimal_places"));
        c.is_base = r.get_bool("is_base");
        // The base currency is left without a rate, so a reader must check the optional before
        // converting. The others cost one rate lookup each.
        if (!c.is_base) c.rate_to_base = currency::get_rate_to_base(session, c.code);
        out.push_back(std::move(c));
    }
    return out;
}

ShopProfile read_profile() {
    return db::session_scope([](db::Session& s) { return read_profile(s); }, db::Access::read);
}

Lists read_lists(std::int64_t organization_id) {
    // Unlike read_profile(), this does not ask for read access, because making sure of the default
    // tax may write.
    return db::session_scope([&](db::Session& s) {
        Lists out;
        out.profile = read_profile(s);
        // Has to come before list_taxes, or a tax created here would be absent from the returned
        // list. Skipped when there is no organisation to own it.
        if (out.profile.organization_id) taxes::ensure_default_tax(s, *out.profile.organization_id);
        out.warehouses = list_warehouses(s, organization_id);
        out.taxes = list_taxes(s, organization_id);
        out.payment_methods = list_payment_methods(s, organization_id);
        out.currencies = list_currencies(s);
        return out;
    });
}

void save_profile(const domain::SessionUser& user, const ProfileText& text, const SaleRules& rules) {
    db::session_scope([&](db::Session& s) {
        std::optional<db::Record> org = settings::get_organization(s);
        // Returns without an error, so the caller cannot tell from this call that nothing was
        // stored.
        if (!org) return;
        settings::OrganizationChanges c;
        c.name = text.name;
        c.address = text.address;
        c.phone = text.phone;
        c.receipt_footer = text.receipt_footer;
        c.tax_id = utils::text::trimmed(text.tax_id);
        c.pdf_theme = text.pdf_theme;
        const std::string lang = utils::text::trimmed(text.pdf_language);
        c.pdf_language = lang.empty() ? "ui" : lang;
        c.tax_inclusive = rules.tax_inclusive;
        c.allow_negative_stock = rules.allow_negative_stock;
        // Only an empty policy is replaced here; other text is handed on as typed, without the
        // trimming and lower-casing that read_profile applies.
        c.expiry_sale_policy = rules.expiry_policy.empty() ? std::string(settings::EXPIRY_POLICY_WARN) : rules.expiry_policy;
        c.cashier_discount_limit = rules.cashier_limit;
        c.manager_discount_limit = rules.manager_limit;
        settings::update_organization(s, user, *org, c);
        // Runs in the same unit of work as the profile update, so an exception here also undoes
        // the profile's changes. Without a chosen tax the current default is left alone.
        if (rules.default_tax_id) taxes::set_default_tax(s, user, user.organization_id, *rules.default_tax_id);
    });
}

namespace {

namespace logo = organization_logo;

// Must name the same column that image_change sets for a kind; otherwise name_image would report
// the wrong old path and its callers would delete another image's file.
std::string_view image_column(ProfileImage kind) {
    switch (kind) {
        case ProfileImage::logo: return "logo_path";
        case ProfileImage::banner: return "footer_banner_path";
        case ProfileImage::signature: break;
    }
    return "signature_path";
}

// The organisation change that names (or, given none, removes) the kind's image.
settings::OrganizationChanges image_change(ProfileImage kind, std::optional<std::string> path) {
    settings::OrganizationChanges c;
    switch (kind) {
        case ProfileImage::logo: c.logo_path = std::move(path); break;
        case ProfileImage::banner: c.footer_banner_path = std::move(path); break;
        case ProfileImage::signature: c.signature_path = std::move(path); break;
    }
    return c;
}

// Names `path` (or none) as the kind's image; answers the path named before, none without a
// live organisation.
std::optional<std::optional<std::string>> name_image(const domain::SessionUser& user, ProfileImage kind,
                                                     std::optional<std::string> path) {
    // The return type is spelled out because the two optionals mean different things: the outer is
    // none without an organisation, the inner is none when no image was named. Returning `before`
    // fills the outer one even if `before` is empty.
    return db::session_scope([&](db::Session& s) -> std::optional<std::optional<std::string>> {
        std::optional<db::Record> org = settings::get_organization(s);
        if (!org) return std::nullopt;
        // Taken before the update, since afterwards the old path would no longer be on record and
        // its file could not be found for deletion.
        std::optional<std::string> before = org->get_opt_text(image_column(kind));
        settings::update_organization(s, user, *org, image_change(kind, std::move(path)));
        return before;
    });
}

}  // namespace

std::string replace_profile_image(const domain::SessionUser& user, ProfileImage kind,
                                  const std::filesystem::path& source) {
    logo::StoredImage stored;
    switch (kind) {
        case ProfileImage::logo: stored = logo::store_company_logo(user, source); break;
        case ProfileImage::banner: stored = logo::store_footer_banner(user, source); break;
        case ProfileImage::signature: stored = logo::store_signature(user, source); break;
    }
    std::optional<std::optional<std::string>> replaced;
    // The copy already exists on disk and is outside the unit of work, so a failed change has to
    // remove it by hand before passing the exception on.
    try {
        replaced = name_image(user, kind, stored.path);
    } catch (...) {
        logo::delete_stored_image(stored.path);
        throw;
    }
    if (!replaced) {
        logo::delete_stored_image(stored.path);
        return {};
    }
    // By now the change has committed, so the old file is no longer named. With old "a.png" and
    // new "b.png", "a.png" is deleted; if both are "a.png" nothing is, as that would remove the
    // file the profile has just been given.
    if (*replaced && !(*replaced)->empty() && **replaced != stored.path) logo::delete_stored_image(**replaced);
    return stored.path;
}

void clear_profile_image(const domain::SessionUser& user, ProfileImage kind) {
    const auto old = name_image(user, kind, std::nullopt);
    // Three cases end without a deletion: no organisation, no image named before, and an empty
    // path.
    if (old && *old && !(*old)->empty()) logo::delete_stored_image(**old);
}

void add_warehouse(const domain::SessionUser& user, std::string_view name) {
    db::session_scope([&](db::Session& s) { locations::create_location(s, user, name); });
}

void make_default_warehouse(const domain::SessionUser& user, std::int64_t location_id) {
    db::session_scope([&](db::Session& s) { locations::set_default_location(s, user, location_id); });
}

void delete_warehouse(const domain::SessionUser& user, std::int64_t location_id) {
    db::session_scope([&](db::Session& s) { locations::soft_delete_location(s, user, location_id); });
}

void add_tax(const domain::SessionUser& user, const taxes::NewTax& tax) {
    // The organisation comes from the acting user, as in the other tax actions below, so callers
    // cannot choose a different one.
    db::session_scope([&](db::Session& s) { taxes::create_tax(s, user, user.organization_id, tax); });
}

void make_default_tax(const domain::SessionUser& user, std::int64_t tax_id) {
    db::session_scope([&](db::Session& s) { taxes::set_default_tax(s, user, user.organization_id, tax_id); });
}

void delete_tax(const domain::SessionUser& user, std::int64_t tax_id) {
    db::session_scope([&](db::Session& s) { taxes::soft_delete_tax(s, user, user.organization_id, tax_id); });
}

void add_payment_method(const domain::SessionUser& user, std::string_view code, std::string_view name,
                        bool opens_drawer) {
    db::session_scope([&](db::Session& s) { payments::add_custom_method(s, user, code, name, opens_drawer); });
}

void set_payment_method_active(const domain::SessionUser& user, std::int64_t method_id, bool active) {
    db::session_scope([&](db::Session& s) { payments::set_method_active(s, user, method_id, active); });
}

void delete_payment_method(const domain::SessionUser& user, std::int64_t method_id) {
    db::session_scope([&](db::Session& s) { payments::delete_method(s, user, method_id); });
}

void add_currency(const domain::SessionUser& user, const currency::AddCurrency& c) {
    db::session_scope([&](db::Session& s) { currency::add_currency(s, user, c); });
}

Hardware read_hardware() {
    // Both configurations are read in one unit of work and placed by position, printer first, as
    // Hardware declares them.
    return db::session_scope(
        [](db::Session& s) { return Hardware{printing::get_printer_config(s), printing::get_display_config(s)}; },
        db::Access::read);
}

void save_hardware(const printing::PrinterConfig& printer, const printing::DisplayConfig& display) {
    // One unit of work for both, so if storing the display settings throws, the printer settings
    // are not kept either.
    db::session_scope([&](db::Session& s) {
        printing::save_printer_config(s, printer);
        printing::save_display_config(s, display);
    });
}

}  // namespace tavrin::services::shop_setup
