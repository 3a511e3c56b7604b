// The shop's setup as typed values: the profile of the organisation and the four master lists the
// settings are made of (warehouses, taxes, payment methods, currencies), each read in one call,
// so no screen reads their columns. Every read works in the caller's unit of work.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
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

// ---- What the settings screen calls off its event loop: each in a unit of work of its own on
// the application's database. The writers check the acting user's rights as the services they
// call do. ----

ShopProfile read_profile();

// The four lists of the organisation and the profile their rules are shown from; the default
// tax is made sure of first (ensure_default_tax), so the taxes list always offers one.
struct Lists {
    ShopProfile profile;
    std::vector<Warehouse> warehouses;
    std::vector<Tax> taxes;
    std::vector<PaymentMethod> payment_methods;
    std::vector<Currency> currencies;
};
Lists read_lists(std::int64_t organization_id);

// The profile's texts as typed. The tax id is stored trimmed, an empty PDF language as "ui".
struct ProfileText {
    std::string name, address, phone, tax_id, receipt_footer, pdf_theme, pdf_language;
};
// The tax and sale rules stored with the profile. An empty expiry policy is stored as "warn";
// the default tax, when given, becomes the only default (taxes::set_default_tax).
struct SaleRules {
    bool tax_inclusive = true;
    bool allow_negative_stock = false;
    std::string expiry_policy;
    utils::Decimal cashier_limit;
    utils::Decimal manager_limit;
    std::optional<std::int64_t> default_tax_id;
};
// Stores both on the live organisation (none: nothing is stored), all or nothing; discount
// limits are held to settings::check_discount_limits.
void save_profile(const domain::SessionUser& user, const ProfileText& text, const SaleRules& rules);

// The three images of the profile.
enum class ProfileImage { logo, banner, signature };
// Copies `source` into the image folder (organization_logo's checks and codes) and names the
// copy in the profile; the file it replaces is deleted once that change has committed, and a
// failed change deletes the new copy instead, so the profile never names a missing file.
// Answers the stored path of the copy (empty, and no copy kept, without a live organisation).
std::string replace_profile_image(const domain::SessionUser& user, ProfileImage kind,
                                  const std::filesystem::path& source);
// Removes the image from the profile and, after the commit, deletes its file.
void clear_profile_image(const domain::SessionUser& user, ProfileImage kind);

// The lists' actions, by the services that own them (locations, taxes, payments, currency).
void add_warehouse(const domain::SessionUser& user, std::string_view name);
void make_default_warehouse(const domain::SessionUser& user, std::int64_t location_id);
void delete_warehouse(const domain::SessionUser& user, std::int64_t location_id);
void add_tax(const domain::SessionUser& user, const taxes::NewTax& tax);
void make_default_tax(const domain::SessionUser& user, std::int64_t tax_id);
void delete_tax(const domain::SessionUser& user, std::int64_t tax_id);
void add_payment_method(const domain::SessionUser& user, std::string_view code, std::string_view name,
                        bool opens_drawer);
void set_payment_method_active(const domain::SessionUser& user, std::int64_t method_id, bool active);
void delete_payment_method(const domain::SessionUser& user, std::int64_t method_id);
void add_currency(const domain::SessionUser& user, const currency::AddCurrency& currency);

// The receipt printer's and the customer display's settings, read and stored together.
struct Hardware {
    printing::PrinterConfig printer;
    printing::DisplayConfig display;
};
Hardware read_hardware();
void save_hardware(const printing::PrinterConfig& printer, const printing::DisplayConfig& display);

}  // namespace tavrin::services::shop_setup
