#include "tavrin/error.hpp"
#include "tavrin/services/seed.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/decimal.hpp"
#include "tavrin/utils/money.hpp"

#include <openssl/rand.h>

#include <map>
#include <optional>
#include <stdexcept>

namespace tavrin::services::seed {

namespace {

namespace models = db::models;
using db::Record;
using db::Session;
using utils::Decimal;

auto log() { return logging_setup::get_logger("tavrin.services.seed"); }

struct DemoAccount {
    std::string_view username;
    std::string_view role_code;
    std::string_view display_name;
};

constexpr std::array<DemoAccount, 3> DEMO_ACCOUNTS = {{
    {config::DEFAULT_ADMIN_USERNAME, domain::ROLE_ADMIN, "Administrador"},
    {config::DEFAULT_MANAGER_USERNAME, domain::ROLE_MANAGER, "Gerente"},
    {config::DEFAULT_CASHIER_USERNAME, domain::ROLE_CASHIER, "Caixa"},
}};

struct DemoCurrency {
    std::string_view code;
    std::string_view symbol;
    int decimals;
    bool is_base;
};

constexpr std::array<DemoCurrency, 3> DEMO_CURRENCIES = {{
    {config::DEFAULT_CURRENCY_CODE, config::DEFAULT_CURRENCY_SYMBOL, config::DEFAULT_CURRENCY_DECIMALS, true},
    {"USD", "$", 2, false},
    {"ZAR", "R", 2, false},
}};

std::string str(std::string_view s) { return std::string(s); }

// The initial PINs of the three accounts: the installation's where it has them, a fresh random
// one for each account without. When any was drawn, all three are saved to "install.json"
// first, so a PIN is never stored that nobody can read back.
config::InstallPins initial_pins() {
    config::InstallPins pins = config::install_pins();
    bool drawn = false;
    for (std::optional<std::string>* pin : {&pins.admin, &pins.manager, &pins.cashier}) {
        if (*pin) continue;
        *pin = random_pin();
        drawn = true;
    }
    if (drawn) {
        config::save_install_pins(pins);
        log()->warn("Generated initial PINs for the built-in accounts; they are in {} (readable by its owner only)",
                    (config::data_dir() / config::INSTALL_FILE_NAME).string());
    }
    return pins;
}

const std::string& pin_for(const config::InstallPins& pins, std::string_view username) {
    if (username == config::DEFAULT_ADMIN_USERNAME) return *pins.admin;
    if (username == config::DEFAULT_MANAGER_USERNAME) return *pins.manager;
    return *pins.cashier;
}

// Roles and currencies are shared by every organisation of the database, so an existing row with
// the same code is reused rather than repeated against the unique key.
std::int64_t ensure_role(Session& session, std::string_view code, std::string_view name_key) {
    if (auto role = db::select_one_by(session, models::role(), Record{{"code", str(code)}})) return role->id();
    return db::insert(session, models::role(), Record{{"code", str(code)}, {"name_key", str(name_key)}}).id();
}

void ensure_currency(Session& session, const DemoCurrency& c) {
    if (db::select_one_by(session, models::currency(), Record{{"code", str(c.code)}})) return;
    db::insert(session, models::currency(),
               Record{{"code", str(c.code)},
                      {"symbol", str(c.symbol)},
                      {"decimal_places", std::int64_t{c.decimals}},
                      {"is_base", c.is_base},
                      {"is_active", true}});
}

}  // namespace

std::string random_pin() {
    // 60000 is the largest multiple of 10000 below 65536: redrawing above it keeps every PIN
    // equally likely.
    for (;;) {
        unsigned char bytes[2];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw tavrin::Error("random_source_failed");
        const unsigned value = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
        if (value >= 60000) continue;
        const unsigned pin = value % 10000;
        std::string out(4, '0');
        out[0] = static_cast<char>('0' + pin / 1000);
        out[1] = static_cast<char>('0' + pin / 100 % 10);
        out[2] = static_cast<char>('0' + pin / 10 % 10);
        out[3] = static_cast<char>('0' + pin % 10);
        return out;
    }
}

bool is_seeded(Session& session) {
    return session.query_one("SELECT 1 FROM organizations LIMIT 1").has_value();
}

bool seed_demo(Session& session) {
    if (is_seeded(session)) return false;
    // A demo shop stays on this till: pushed from a paired terminal it would become a second
    // shop on the host.
    const db::QueueNothing demo_only(session);

    // 1. The organisation. A cashier discount limit of 0 makes every discount at the till need a
    // supervisor.
    const Record org = db::insert(
        session, models::organization(),
        Record{{"name", str("Loja Demo Tavrin")},
               {"address", str("Av. Julius Nyerere 1000, Maputo")},
               {"phone", str("+258 84 000 0000")},
               {"default_language", str(config::DEFAULT_LANGUAGE)},
               {"base_currency_code", str(config::DEFAULT_CURRENCY_CODE)},
               {"receipt_footer", str("Obrigado pela sua prefer\xC3\xAAncia! / Thank you!")},
               {"tax_inclusive", true},
               {"default_tax_rate", Decimal(16)},
               {"allow_negative_stock", false},
               {"expiry_sale_policy", str(settings::EXPIRY_POLICY_WARN)},
               {"cashier_discount_limit", Decimal(0)},
               {"manager_discount_limit", Decimal(30)}});
    const std::int64_t org_id = org.id();

    // 2. The default tax.
    const Record tax = db::insert(session, models::tax(),
                                  Record{{"organization_id", org_id},
                                         {"code", str("VAT")},
                                         {"name", str("IVA")},
                                         {"rate", Decimal(16)},
                                         {"is_default", true},
                                         {"is_active", true}});

    // 3. The locations; the table's default would flag both.
    const Record shop = db::insert(session, models::location(),
                                   Record{{"organization_id", org_id}, {"name", str("Loja principal")}, {"is_default", true}});
    db::insert(session, models::location(),
               Record{{"organization_id", org_id}, {"name", str("Armaz\xC3\xA9m central")}, {"is_default", false}});

    // 4-5. Currencies and today's rates to the base currency.
    for (const DemoCurrency& c : DEMO_CURRENCIES) ensure_currency(session, c);
    const db::DateTime now = db::utcnow();
    for (auto [code, rate] : {std::pair{"USD", "63.50"}, std::pair{"ZAR", "3.55"}}) {
        db::insert(session, models::exchange_rate(),
                   Record{{"currency_code", str(code)}, {"rate_to_base", Decimal::parse(rate)}, {"effective_at", now}});
    }

    // 6. Roles.
    std::map<std::string_view, std::int64_t> role_ids;
    role_ids[domain::ROLE_ADMIN] = ensure_role(session, domain::ROLE_ADMIN, "common.role_admin");
    role_ids[domain::ROLE_MANAGER] = ensure_role(session, domain::ROLE_MANAGER, "common.role_manager");
    role_ids[domain::ROLE_CASHIER] = ensure_role(session, domain::ROLE_CASHIER, "common.role_cashier");

    // 7. The built-in accounts with salted digests of their initial PINs.
    const config::InstallPins pins = initial_pins();
    std::int64_t admin_id = 0;
    for (const DemoAccount& account : DEMO_ACCOUNTS) {
        const Record user = db::insert(session, models::user(),
                                       Record{{"organization_id", org_id},
                                              {"role_id", role_ids.at(account.role_code)},
                                              {"username", str(account.username)},
                                              {"display_name", str(account.display_name)},
                                              {"pin_hash", auth::hash_pin(pin_for(pins, account.username))},
                                              {"is_active", true},
                                              {"is_default", true}});
        if (account.role_code == domain::ROLE_ADMIN) admin_id = user.id();
    }

    // 8. The walk-in customer and a sample customer.
    customers::ensure_walk_in(session, org_id);
    db::insert(session, models::customer(),
               Record{{"organization_id", org_id},
                      {"name", str("Cliente Exemplo")},
                      {"phone", str("+258 82 000 0000")},
                      {"email", str("cliente@example.com")},
                      {"is_walk_in", false},
                      {"is_active", true}});

    // 9. Categories.
    std::map<std::string_view, std::int64_t> category_ids;
    for (std::string_view name : DEMO_CATEGORIES) {
        category_ids[name] =
            db::insert(session, models::category(), Record{{"organization_id", org_id}, {"name", str(name)}, {"is_active", true}})
                .id();
    }

    // 10. Products with their opening stock. They go through the catalogue and the stock writer,
    // acting as the new administrator with just the two rights needed, so the barcode rows, the
    // search index and the movement ledger are exactly as if someone had entered them.
    domain::SessionUser installer;
    installer.id = admin_id;
    installer.username = str(config::DEFAULT_ADMIN_USERNAME);
    installer.role_code = str(domain::ROLE_ADMIN);
    installer.organization_id = org_id;
    installer.location_id = shop.id();
    installer.permissions = domain::PermissionSet{str(domain::MANAGE_CATALOG), str(domain::STOCK_ADJUST)};
    for (const DemoProduct& p : DEMO_PRODUCTS) {
        products::Product item;
        item.name = str(p.name);
        item.sku = str(p.sku);
        item.barcode = str(p.barcode);
        item.category_id = category_ids.at(p.category);
        item.sell_price_minor = utils::to_minor(p.sell_price, config::DEFAULT_CURRENCY_DECIMALS);
        item.cost_price_minor = utils::to_minor(p.cost_price, config::DEFAULT_CURRENCY_DECIMALS);
        item.tax_id = tax.id();
        const products::Product product = products::save_product(session, installer, item);

        stock::ReceiveOptions receive;
        receive.location_id = shop.id();
        receive.cost_minor = product.cost_price_minor;
        receive.currency_code = str(config::DEFAULT_CURRENCY_CODE);
        stock::receive_stock(session, installer, product.id, p.opening_qty, receive);
    }

    // 11. Numbering series.
    for (std::string_view code : DEMO_SERIES) {
        db::insert(session, models::document_sequence(),
                   Record{{"organization_id", org_id},
                          {"doc_type", str(code)},
                          {"next_number", std::int64_t{1}},
                          {"prefix", document_settings::default_prefix(code)}});
    }

    // 12. Settings.
    settings::set_setting(session, settings::KEY_UI_LANGUAGE, config::DEFAULT_LANGUAGE);
    settings::set_setting(session, "pos.kick_drawer", "true");
    settings::set_setting(session, "pos.auto_print_receipt", "true");

    // 13. Payment methods.
    payments::ensure_default_methods(session, org_id);

    log()->info("Demo data created for organisation {}", org_id);
    return true;
}

}  // namespace tavrin::services::seed
