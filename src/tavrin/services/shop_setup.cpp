#include "tavrin/services/shop_setup.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::services::shop_setup {

ShopProfile read_profile(db::Session& session) {
    ShopProfile v;
    v.base_currency = currency::get_base_currency(session).get_text("code");
    const std::optional<db::Record> org = settings::get_organization(session);
    if (!org) return v;
    v.organization_id = org->id();
    v.name = org->get_text("name");
    v.address = org->get_opt_text("address").value_or("");
    v.phone = org->get_opt_text("phone").value_or("");
    v.tax_id = org->get_opt_text("tax_id").value_or("");
    v.receipt_footer = org->get_opt_text("receipt_footer").value_or("");
    auto path = [&](std::string_view column) -> std::optional<std::string> {
        auto p = org->get_opt_text(column);
        if (p && p->empty()) return std::nullopt;
        return p;
    };
    v.logo_path = path("logo_path");
    v.banner_path = path("footer_banner_path");
    v.signature_path = path("signature_path");
    v.pdf_theme = org->get_opt_text("pdf_theme").value_or("");
    const std::string lang = utils::text::trimmed(org->get_opt_text("pdf_language").value_or(""));
    v.pdf_language = lang.empty() ? "ui" : lang;
    v.tax_inclusive = org->get_opt_bool("tax_inclusive").value_or(true);
    v.allow_negative_stock = org->get_opt_bool("allow_negative_stock").value_or(false);
    const std::string policy = utils::text::trimmed_lower(org->get_opt_text("expiry_sale_policy").value_or(""));
    v.expiry_policy = policy == settings::EXPIRY_POLICY_BLOCK ? std::string(settings::EXPIRY_POLICY_BLOCK)
                                                               : std::string(settings::EXPIRY_POLICY_WARN);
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
        out.push_back({r.id(), r.get_text("code"), r.get_text("name"), r.get_decimal("rate"), r.get_bool("is_default"),
                       r.get_bool("is_active")});
    }
    return out;
}

std::vector<PaymentMethod> list_payment_methods(db::Session& session, std::int64_t organization_id) {
    std::vector<PaymentMethod> out;
    for (const db::Record& r : payments::list_methods(session, organization_id, false)) {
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
        if (!c.is_base) c.rate_to_base = currency::get_rate_to_base(session, c.code);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tavrin::services::shop_setup
