// The shop's setup as typed values: the profile of the organisation and the four master lists the
// settings are made of (warehouses, taxes, payment methods, currencies), each read in one call,
// so no screen reads their columns. Every read works in the caller's unit of work.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::services::shop_setup {

// The organisation's profile with the defaults where there is no organisation or no value: the
// images empty as none, an empty PDF language as "ui", an expiry policy other than "block" as
// "warn", discount limits of 5 and 30 percent.
struct ShopProfile {
    std::optional<std::int64_t> organization_id;  // none: no live organisation
    std::string name, address, phone, tax_id, receipt_footer;
    std::optional<std::string> logo_path, banner_path, signature_path;
    std::string pdf_theme = "tavrin";
    std::string pdf_language = "ui";
    bool tax_inclusive = true;
    bool allow_negative_stock = false;
    std::string expiry_policy = "warn";
    utils::Decimal cashier_limit = utils::Decimal(5);
    utils::Decimal manager_limit = utils::Decimal(30);
    std::string base_currency;  // the code of the base currency
};
ShopProfile read_profile(db::Session& session);

struct Warehouse {
    std::int64_t id = 0;
    std::string name;
    bool is_default = false;
};
// The organisation's live warehouses as the stock service lists them.
std::vector<Warehouse> list_warehouses(db::Session& session, std::int64_t organization_id);

struct Tax {
    std::int64_t id = 0;
    std::string code, name;
    utils::Decimal rate;
    bool is_default = false;
    bool is_active = true;
};
// Every live tax of the organisation, inactive ones too.
std::vector<Tax> list_taxes(db::Session& session, std::int64_t organization_id);

struct PaymentMethod {
    std::int64_t id = 0;
    std::string code;
    std::string label;  // as the till shows it
    bool built_in = false;
    bool is_active = true;
    bool opens_drawer = false;
};
// Every live payment method of the organisation, inactive ones too.
std::vector<PaymentMethod> list_payment_methods(db::Session& session, std::int64_t organization_id);

struct Currency {
    std::string code, symbol;
    int decimal_places = 2;
    bool is_base = false;
    std::optional<utils::Decimal> rate_to_base;  // none for the base currency
};
// Every currency, inactive ones too.
std::vector<Currency> list_currencies(db::Session& session);

}  // namespace tavrin::services::shop_setup
