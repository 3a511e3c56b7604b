// The master-data groups of the settings screen: warehouses, taxes with the tax and sale rules,
// payment methods and currencies. Each list is read again after each of its own actions; every
// action runs in its own unit of work and answers with the message of its outcome.
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shop_setup.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/text.hpp"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::ui::views::settings {

namespace setup = services::shop_setup;

using components::qs;
using components::ss;
using components::tr_key;
namespace locations = services::locations;
namespace taxes = services::taxes;
namespace payments = services::payments;
namespace currency = services::currency;

namespace {

// One list row: a coloured icon, the title over the subtitle, and trailing controls.
QFrame* list_row(std::string_view icon, std::string_view icon_color, const QString& title, const QString& subtitle,
                 const QList<QWidget*>& trailing, const QString& name) {
    auto* row = new QFrame;
    row->setObjectName(name);
    components::set_role(row, "row");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 4, 6);
    h->setSpacing(12);
    if (!icon.empty()) h->addWidget(components::icon_label(icon, icon_color, 22, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* head = new components::ElidedLabel(title, row);
    head->setObjectName(name + ".title");
    components::set_role(head, components::role_name(components::LabelRole::strong));
    texts->addWidget(head);
    if (!subtitle.isEmpty()) {
        auto* sub = new components::ElidedLabel(subtitle, row);
        sub->setObjectName(name + ".subtitle");
        components::set_role(sub, components::role_name(components::LabelRole::hint));
        texts->addWidget(sub);
    }
    h->addLayout(texts, 1);
    for (QWidget* w : trailing) h->addWidget(w);
    return row;
}

QVBoxLayout* list_box(QWidget* parent_box, QVBoxLayout* into, const QString& name) {
    auto* list = new QWidget(parent_box);
    list->setObjectName(name);
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    into->addWidget(list);
    return col;
}

std::string typed(const QLineEdit* edit) { return ss(edit->text()); }

std::string rate_text(const utils::Decimal& rate) { return rate.normalized().to_string(); }

}  // namespace

// ---- Warehouses ----

QWidget* SettingsScreen::build_warehouses_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(help_text(tr_key("settings.warehouses_help")));
    warehouses_ = list_box(box, col, "settings.warehouses");
    warehouse_name_ = text_field("settings.warehouse_name");
    auto* add = components::button(tr_key("stock.add_warehouse"), "settings.add_warehouse",
                                   components::ButtonRole::outlined, components::ButtonSize::medium, "add");
    connect(add, &QPushButton::clicked, this, components::guarded(root_, [this] { add_warehouse(); }));
    connect(warehouse_name_, &QLineEdit::returnPressed, add, &QPushButton::click);
    auto* row = new components::ResponsiveRow;
    row->add(field_cell("stock.warehouse_name", warehouse_name_), {12, 8});
    row->add(captioned(" ", add), {12, 4});
    col->addWidget(row);
    return box;
}

namespace {
QString location_error(const std::exception_ptr& e) {
    return coded_error(e, "stock.",
                       {locations::ERR_NAME_REQUIRED, locations::ERR_CANNOT_DELETE_LAST, locations::ERR_LOCATION_NOT_FOUND});
}
}  // namespace

void SettingsScreen::refresh_warehouses() {
    struct Row {
        std::int64_t id;
        std::string name;
        bool is_default;
    };
    std::vector<Row> rows;
    if (!in_unit(
            [&](db::Session& s) {
                for (const auto& w : setup::list_warehouses(s, user().organization_id))
                    rows.push_back({w.id, w.name, w.is_default});
            },
            {}))
        return;
    clear_layout(warehouses_);
    const auto t = components::tokens();
    for (const Row& r : rows) {
        QList<QWidget*> trailing;
        const QString name = QString("settings.warehouse.%1").arg(r.id);
        if (!r.is_default) {
            auto* more = components::icon_button("more_vert", t.muted, tr_key("common.actions"), nullptr, 22, "...");
            more->setObjectName(name + ".menu");
            more->setPopupMode(QToolButton::InstantPopup);
            auto* menu = new QMenu(more);
            QAction* make_default =
                menu->addAction(components::icon("star_outline", t.ink, 18), tr_key("settings.make_default"));
            make_default->setObjectName("settings.warehouse.make_default");
            QAction* remove = menu->addAction(components::icon("delete_outline", t.ink, 18), tr_key("common.delete"));
            remove->setObjectName("settings.warehouse.delete");
            const std::int64_t id = r.id;
            connect(make_default, &QAction::triggered, this, components::guarded(root_, [this, id] {
                        if (in_unit([&](db::Session& s) { locations::set_default_location(s, user(), id); },
                                    location_error))
                            refresh_warehouses();
                    }));
            connect(remove, &QAction::triggered, this, components::guarded(root_, [this, id] {
                        in_unit([&](db::Session& s) { locations::soft_delete_location(s, user(), id); },
                                location_error);
                        refresh_warehouses();
                    }));
            more->setMenu(menu);
            trailing << more;
        }
        warehouses_->addWidget(list_row("warehouse", r.is_default ? t.primary : t.muted, qs(r.name),
                                        r.is_default ? tr_key("stock.warehouse_default") : QString(), trailing, name));
    }
    page_->request_repaint();
}

void SettingsScreen::add_warehouse() {
    const std::string name = typed(warehouse_name_);
    if (!in_unit([&](db::Session& s) { locations::create_location(s, user(), name); }, location_error)) return;
    warehouse_name_->clear();
    refresh_warehouses();
    message(tr_key("common.saved"));
}

// ---- Taxes and the sale rules ----

QWidget* SettingsScreen::build_taxes_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(help_text(tr_key("settings.taxes_help")));
    taxes_ = list_box(box, col, "settings.taxes");

    tax_code_ = text_field("settings.tax_code");
    tax_name_ = text_field("settings.tax_name");
    tax_rate_ = text_field("settings.tax_rate");
    tax_rate_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    auto* add = components::button(tr_key("settings.add_tax"), "settings.add_tax", components::ButtonRole::outlined,
                                   components::ButtonSize::medium, "add");
    connect(add, &QPushButton::clicked, this, components::guarded(root_, [this] { add_tax(); }));
    connect(tax_rate_, &QLineEdit::returnPressed, add, &QPushButton::click);
    auto* add_row = new components::ResponsiveRow;
    add_row->add(field_cell("settings.tax_code", tax_code_), {12, 3});
    add_row->add(field_cell("settings.tax_name", tax_name_), {12, 4});
    add_row->add(field_cell("settings.tax_rate", tax_rate_), {12, 3});
    add_row->add(captioned(" ", add), {12, 2});
    col->addWidget(add_row);

    default_tax_ = options_box("settings.default_tax", {}, "");
    expiry_policy_ = options_box("settings.expiry_policy",
                                 {{"warn", tr_key("settings.expiry_policy_warn")},
                                  {"block", tr_key("settings.expiry_policy_block")}},
                                 profile_.expiry_policy);
    auto* rules = new components::ResponsiveRow;
    rules->add(field_cell("settings.default_tax", default_tax_), {12, 6, 3});
    rules->add(captioned(" ", switch_row("settings.tax_inclusive", "settings.tax_inclusive", profile_.tax_inclusive,
                                         &tax_inclusive_)),
               {12, 6, 3});
    rules->add(captioned(" ", switch_row("settings.negative_stock", "settings.negative_stock",
                                         profile_.allow_negative_stock, &negative_stock_)),
               {12, 6, 3});
    rules->add(field_cell("settings.expiry_sale_policy", expiry_policy_), {12, 6, 3});
    col->addWidget(rules);

    col->addWidget(components::role_label(tr_key("settings.discount_limits"), components::LabelRole::strong));
    cashier_limit_ = text_field("settings.cashier_limit", qs(profile_.cashier_limit.normalized().to_string()));
    manager_limit_ = text_field("settings.manager_limit", qs(profile_.manager_limit.normalized().to_string()));
    cashier_limit_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    manager_limit_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    auto* limits = new components::ResponsiveRow;
    limits->add(field_cell("settings.cashier_discount_limit", cashier_limit_), {12, 6});
    limits->add(field_cell("settings.manager_discount_limit", manager_limit_), {12, 6});
    col->addWidget(limits);

    auto* save = components::button(tr_key("common.save"), "settings.save_rules", components::ButtonRole::primary,
                                    components::ButtonSize::medium, "save");
    connect(save, &QPushButton::clicked, this, components::guarded(root_, [this] { save_profile(); }));
    col->addWidget(save, 0, Qt::AlignLeft);
    return box;
}

void SettingsScreen::refresh_taxes() {
    struct Row {
        std::int64_t id;
        std::string code, name, rate;
        bool is_default, active;
    };
    std::vector<Row> rows;
    if (!in_unit(
            [&](db::Session& s) {
                for (const auto& tax : setup::list_taxes(s, user().organization_id))
                    rows.push_back({tax.id, tax.code, tax.name, rate_text(tax.rate), tax.is_default, tax.is_active});
            },
            {}))
        return;
    clear_layout(taxes_);
    const auto t = components::tokens();
    std::vector<std::pair<std::string, QString>> offered;
    std::string default_id;
    const auto tax_error = [](const std::exception_ptr& e) {
        return coded_error(e, "settings.",
                           {taxes::ERR_CANNOT_DELETE_DEFAULT_TAX, taxes::ERR_TAX_IN_USE, taxes::ERR_TAX_NOT_FOUND});
    };
    for (const Row& r : rows) {
        const QString name = QString("settings.tax.%1").arg(r.id);
        QList<QWidget*> trailing;
        const std::int64_t id = r.id;
        if (r.active && !r.is_default) {
            auto* make = components::button(tr_key("settings.make_default"), name + ".make_default",
                                            components::ButtonRole::text, components::ButtonSize::small);
            connect(make, &QPushButton::clicked, this, components::guarded(root_, [this, id] {
                        in_unit([&](db::Session& s) { taxes::set_default_tax(s, user(), user().organization_id, id); },
                                {});
                        refresh_taxes();
                    }));
            trailing << make;
        }
        if (!r.is_default) {
            auto* remove = components::icon_button("delete", t.danger, tr_key("common.delete"), nullptr, 22, "x");
            remove->setObjectName(name + ".delete");
            connect(remove, &QToolButton::clicked, this, components::guarded(root_, [this, id, tax_error] {
                        in_unit([&](db::Session& s) { taxes::soft_delete_tax(s, user(), user().organization_id, id); },
                                tax_error);
                        refresh_taxes();
                    }));
            trailing << remove;
        }
        QString subtitle = qs(r.code);
        if (r.is_default) subtitle += QString::fromUtf8(" \u00b7 ") + tr_key("settings.default_tax");
        taxes_->addWidget(list_row("percent", r.is_default ? t.primary : t.muted,
                                   qs(r.name) + QString::fromUtf8(" \u00b7 ") + qs(r.rate) + "%", subtitle, trailing,
                                   name));
        if (r.active) offered.emplace_back(std::to_string(r.id), qs(r.name) + " (" + qs(r.rate) + "%)");
        if (r.is_default) default_id = std::to_string(r.id);
    }
    set_options(default_tax_, offered, default_id);
    if (default_id.empty()) default_tax_->setCurrentIndex(-1);
    page_->request_repaint();
}

void SettingsScreen::add_tax() {
    taxes::NewTax tax;
    tax.code = typed(tax_code_);
    tax.name = typed(tax_name_);
    tax.rate = typed(tax_rate_).empty() ? "0" : typed(tax_rate_);
    const bool ok = in_unit([&](db::Session& s) { taxes::create_tax(s, user(), user().organization_id, tax); },
                            [](const std::exception_ptr& e) {
                                return coded_error(e, "settings.",
                                                   {taxes::ERR_TAX_CODE_REQUIRED, taxes::ERR_TAX_NAME_REQUIRED,
                                                    taxes::ERR_TAX_CODE_EXISTS, taxes::ERR_INVALID_TAX_RATE});
                            });
    if (!ok) return;
    tax_code_->clear();
    tax_name_->clear();
    tax_rate_->clear();
    refresh_taxes();
    message(tr_key("common.saved"));
}

// ---- Payment methods ----

QWidget* SettingsScreen::build_payment_methods_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    methods_ = list_box(box, col, "settings.methods");
    method_code_ = text_field("settings.method_code");
    method_name_ = text_field("settings.method_name");
    auto* add = components::button(tr_key("settings.add_payment_method"), "settings.add_method",
                                   components::ButtonRole::outlined, components::ButtonSize::medium, "add");
    connect(add, &QPushButton::clicked, this, components::guarded(root_, [this] { add_payment_method(); }));
    connect(method_name_, &QLineEdit::returnPressed, add, &QPushButton::click);
    auto* row = new components::ResponsiveRow;
    row->add(field_cell("settings.method_code", method_code_), {12, 6, 3});
    row->add(field_cell("settings.method_name", method_name_), {12, 6, 3});
    QWidget* drawer = captioned(" ", switch_row("settings.opens_drawer", "settings.method_drawer", false, &method_drawer_));
    if (hardware_) {
        row->add(drawer, {12, 6, 2});
    } else {
        drawer->hide();
        drawer->setParent(box);
    }
    row->add(captioned(" ", add), {12, 6, 4});
    col->addWidget(row);
    return box;
}

void SettingsScreen::refresh_payment_methods() {
    struct Row {
        std::int64_t id;
        std::string code, label;
        bool built_in, active, drawer;
    };
    std::vector<Row> rows;
    if (!in_unit(
            [&](db::Session& s) {
                for (const auto& m : setup::list_payment_methods(s, user().organization_id))
                    rows.push_back({m.id, m.code, m.label, m.built_in, m.is_active, m.opens_drawer});
            },
            {}))
        return;
    clear_layout(methods_);
    const auto t = components::tokens();
    for (const Row& r : rows) {
        const QString name = QString("settings.method.%1").arg(qs(r.code));
        const std::int64_t id = r.id;
        const bool active = r.active;
        auto* toggle = components::icon_button(active ? "toggle_on" : "toggle_off", active ? t.success : t.muted,
                                               tr_key("common.active"), nullptr, 28, active ? "on" : "off");
        toggle->setObjectName(name + ".toggle");
        toggle->setProperty("active", active);
        connect(toggle, &QToolButton::clicked, this, components::guarded(root_, [this, id, active] {
                    in_unit([&](db::Session& s) { payments::set_method_active(s, user(), id, !active); }, {});
                    refresh_payment_methods();
                }));
        QList<QWidget*> trailing{toggle};
        if (!r.built_in) {
            auto* remove = components::icon_button("delete", t.danger, tr_key("common.delete"), nullptr, 22, "x");
            remove->setObjectName(name + ".delete");
            connect(remove, &QToolButton::clicked, this, components::guarded(root_, [this, id] {
                        const bool ok = in_unit([&](db::Session& s) { payments::delete_method(s, user(), id); },
                                                [](const std::exception_ptr& e) {
                                                    return coded_error(e, "settings.", {payments::ERR_DEFAULT_METHOD});
                                                });
                        if (!ok) return;
                        message(tr_key("common.deleted"));
                        refresh_payment_methods();
                    }));
            trailing << remove;
        }
        QString subtitle = qs(r.code);
        if (r.built_in) subtitle += QString::fromUtf8(" \u00b7 ") + tr_key("settings.default_method");
        if (r.drawer) subtitle += QString::fromUtf8(" \u00b7 ") + tr_key("settings.opens_drawer");
        methods_->addWidget(list_row("payments", active ? t.primary : t.muted, qs(r.label), subtitle, trailing, name));
    }
    page_->request_repaint();
}

void SettingsScreen::add_payment_method() {
    const std::string code = typed(method_code_);
    const std::string name = typed(method_name_);
    const bool drawer = method_drawer_->isChecked();
    const bool ok = in_unit([&](db::Session& s) { payments::add_custom_method(s, user(), code, name, drawer); },
                            [](const std::exception_ptr& e) {
                                try {
                                    std::rethrow_exception(e);
                                } catch (const payments::PaymentMethodError& err) {
                                    return tr_key(err.code() == "exists" ? "common.error" : "common.required");
                                } catch (...) {
                                }
                                return coded_error(e, "", {});
                            });
    if (!ok) return;
    method_code_->clear();
    method_name_->clear();
    method_drawer_->setChecked(false);
    message(tr_key("common.saved"));
    refresh_payment_methods();
}

// ---- Currencies ----

QWidget* SettingsScreen::build_currencies_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(components::role_label(tr_key("settings.base_currency") + ": " + qs(profile_.base_currency),
                                          components::LabelRole::muted, "settings.base_currency"));
    currencies_ = list_box(box, col, "settings.currencies");
    currency_code_ = text_field("settings.currency_code");
    currency_symbol_ = text_field("settings.currency_symbol");
    currency_places_ = text_field("settings.currency_places", "2");
    currency_rate_ = text_field("settings.currency_rate", "1");
    currency_places_->setInputMethodHints(Qt::ImhDigitsOnly);
    currency_rate_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    for (QLineEdit* e : {currency_code_, currency_symbol_, currency_places_}) e->setFixedWidth(120);
    currency_rate_->setFixedWidth(160);
    auto* add = components::button(tr_key("settings.add_currency"), "settings.add_currency",
                                   components::ButtonRole::outlined);
    connect(add, &QPushButton::clicked, this, components::guarded(root_, [this] { add_currency(); }));
    connect(currency_rate_, &QLineEdit::returnPressed, add, &QPushButton::click);
    col->addWidget(wrap_row({field_cell("settings.currency_code", currency_code_),
                             field_cell("settings.currency_symbol", currency_symbol_),
                             field_cell("settings.decimal_places", currency_places_),
                             field_cell("settings.exchange_rate", currency_rate_), captioned(" ", add)}));
    return box;
}

void SettingsScreen::refresh_currencies() {
    struct Row {
        std::string code, symbol, rate;
        int places;
        bool base;
    };
    std::vector<Row> rows;
    if (!in_unit(
            [&](db::Session& s) {
                for (const auto& c : setup::list_currencies(s)) {
                    rows.push_back({c.code, c.symbol, c.rate_to_base ? rate_text(*c.rate_to_base) : std::string(),
                                    c.decimal_places, c.is_base});
                }
            },
            {}))
        return;
    clear_layout(currencies_);
    for (const Row& r : rows) {
        QString subtitle = tr_key("settings.decimal_places") + ": " + QString::number(r.places) +
                           QString::fromUtf8(" \u00b7 ");
        subtitle += r.base ? tr_key("settings.base_currency") : tr_key("settings.exchange_rate") + ": " + qs(r.rate);
        currencies_->addWidget(list_row({}, {}, qs(r.code) + " (" + qs(r.symbol) + ")", subtitle, {},
                                        QString("settings.currency.%1").arg(qs(r.code))));
    }
    page_->request_repaint();
}

void SettingsScreen::add_currency() {
    if (!user().can(domain::MANAGE_CURRENCIES)) {
        message(tr_key("common.permission_denied"), true);
        return;
    }
    const std::string code = utils::text::trimmed(typed(currency_code_));
    if (code.empty()) return;
    const bool ok = in_unit(
        [&](db::Session& s) {
            currency::AddCurrency c;
            c.code = code;
            const std::string symbol = typed(currency_symbol_);
            c.symbol = symbol.empty() ? code : symbol;
            const std::string places = utils::text::trimmed(typed(currency_places_));
            c.decimal_places = places.empty() ? 2 : std::stoi(places);
            if (!places.empty() && std::to_string(c.decimal_places) != places) {
                throw currency::CurrencyError(currency::ERR_INVALID_DECIMAL_PLACES);
            }
            std::string rate = utils::text::trimmed(typed(currency_rate_));
            for (char& ch : rate) {
                if (ch == ',') ch = '.';
            }
            c.rate_to_base = rate.empty() ? utils::Decimal(1) : utils::Decimal::parse(rate);
            currency::add_currency(s, user(), c);
        },
        [](const std::exception_ptr& e) {
            return coded_error(e, "settings.",
                               {currency::ERR_INVALID_DECIMAL_PLACES, currency::ERR_INVALID_RATE, currency::ERR_INVALID_CODE});
        });
    if (!ok) return;
    currency_code_->clear();
    currency_symbol_->clear();
    refresh_currencies();
    message(tr_key("common.saved"));
}

}  // namespace tavrin::ui::views::settings
