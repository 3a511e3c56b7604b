// The master-data groups of the settings screen: warehouses, taxes with the tax and sale rules,
// payment methods and currencies. The lists are read together off the loop; every action is one
// service call off the loop, answered with the message of its outcome, after which the lists
// are read again.
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/i18n/format.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shop_setup.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/error_text.hpp"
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

#include <functional>
#include <utility>
#include <vector>

namespace tavrin::ui::views::settings {

namespace setup = services::shop_setup;

using components::qs;
using components::ss;
using components::tr_key;
namespace locations = services::locations;
namespace taxes = services::taxes;
namespace currency = services::currency;

namespace {

// One list row: a coloured icon, the title over the subtitle, and trailing controls.
QFrame* list_row(std::string_view icon, std::string_view icon_color, const QString& title, const QString& subtitle,
                 const QList<QWidget*>& trailing, const QString& name) {
    // The object name also gives the title and subtitle their names, with ".title" and ".subtitle"
    // added, so callers build it from the id or code of the entry.
    auto* row = new QFrame;
    row->setObjectName(name);
    components::set_role(row, "row");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 4, 6);
    h->setSpacing(12);
    // An empty icon name leaves the icon out, as the currency rows do.
    if (!icon.empty()) h->addWidget(components::icon_label(icon, icon_color, 22, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* head = new components::ElidedLabel(title, row);
    head->setObjectName(name + ".title");
    components::set_role(head, components::role_name(components::LabelRole::strong));
    texts->addWidget(head);
    // Without a subtitle no label is made, so the title stands alone in the row.
    if (!subtitle.isEmpty()) {
        auto* sub = new components::ElidedLabel(subtitle, row);
        sub->setObjectName(name + ".subtitle");
        components::set_role(sub, components::role_name(components::LabelRole::hint));
        texts->addWidget(sub);
    }
    // The stretch gives the texts the spare width, which pushes the trailing controls to the right
    // edge.
    h->addLayout(texts, 1);
    // The layout makes the row the parent of these widgets, so they are deleted with it when the
    // list is cleared.
    for (QWidget* w : trailing) h->addWidget(w);
    return row;
}

// Returns the layout inside a widget of its own. The paint methods can then clear and refill the
// rows without touching the add row or the help text of the group.
QVBoxLayout* list_box(QWidget* parent_box, QVBoxLayout* into, const QString& name) {
    auto* list = new QWidget(parent_box);
    list->setObjectName(name);
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    into->addWidget(list);
    return col;
}

// The text comes back untrimmed; callers that care about blanks trim it themselves. It reads a
// widget, so it must run on the loop and not inside a write.
std::string typed(const QLineEdit* edit) { return ss(edit->text()); }

// A rate as the interface writes decimals ("63,5" in Portuguese), as it is typed.
std::string rate_text(const utils::Decimal& rate) {
    std::string text = rate.normalized().to_string();
    const std::string sep = i18n::decimal_separator(i18n::get_language());
    // A whole rate has no point and passes unchanged; 63.5 becomes "63,5" when the separator is a
    // comma.
    if (const auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, sep);
    return text;
}

using Keys = std::vector<components::ErrorKey>;

// Each pair ties an error code from the service to the text shown for it. The tables are handed to
// write_list() with the action that can raise those codes.
const Keys LOCATION_ERRORS = {{locations::ERR_NAME_REQUIRED, "stock.name_required"},
                              {locations::ERR_CANNOT_DELETE_LAST, "stock.cannot_delete_last"},
                              {locations::ERR_LOCATION_NOT_FOUND, "stock.location_not_found"}};
const Keys TAX_DELETE_ERRORS = {{taxes::ERR_CANNOT_DELETE_DEFAULT_TAX, "settings.cannot_delete_default_tax"},
                                {taxes::ERR_TAX_IN_USE, "settings.tax_in_use"},
                                {taxes::ERR_TAX_NOT_FOUND, "settings.tax_not_found"}};
const Keys TAX_ADD_ERRORS = {{taxes::ERR_TAX_CODE_REQUIRED, "settings.tax_code_required"},
                             {taxes::ERR_TAX_NAME_REQUIRED, "settings.tax_name_required"},
                             {taxes::ERR_TAX_CODE_EXISTS, "settings.tax_code_exists"},
                             {taxes::ERR_INVALID_TAX_RATE, "settings.invalid_tax_rate"}};
// A code taken or a field missing: the add row says which by its generic texts.
const Keys METHOD_ADD_ERRORS = {{"exists", ""}, {"required", "common.required"}, {"not_found", "common.required"}};
const Keys METHOD_DELETE_ERRORS = {{"default_method", "settings.default_method"}};
const Keys CURRENCY_ERRORS = {{currency::ERR_INVALID_DECIMAL_PLACES, "settings.invalid_decimal_places"},
                              {currency::ERR_INVALID_RATE, "settings.invalid_rate"},
                              {currency::ERR_INVALID_CODE, "settings.invalid_code"},
                              {"invalid_amount", ""}};

// A decimal typed with a comma or a point.
std::string typed_number(const QLineEdit* edit) {
    // Trimmed first, so a field holding just blanks gives "", which add_currency() takes as no
    // rate given.
    std::string t = utils::text::trimmed(typed(edit));
    // Every comma becomes a point, so "63,5" gives "63.5". Grouping is not understood: "1.234,5"
    // would come out as "1.234.5".
    for (char& c : t) {
        if (c == ',') c = '.';
    }
    return t;
}

}  // namespace

// `hardware` decides whether the drawer switch is shown in the payment method row. `save_rules` is
// what the save button of the rules calls; it may be empty.
ListsPage::ListsPage(components::Page* page, AppState& state, QWidget* root, bool hardware,
                     std::function<void()> save_rules)
    : SettingsPage(page, state, root), hardware_(hardware), save_rules_(std::move(save_rules)) {
    setObjectName("settings.page.lists");
}

void ListsPage::read_and_paint() {
    // The organisation id is taken on the loop and copied into the read, so the worker does not
    // need the page.
    read_then_paint<setup::Lists>([org = user().organization_id] { return setup::read_lists(org); },
                                  [this](setup::Lists lists) { paint(lists); },
                                  [this](std::exception_ptr error) { message(components::error_text(error), true); });
}

void ListsPage::paint(const setup::Lists& lists) {
    base_currency_->setText(tr_key("settings.base_currency") + ": " + qs(lists.profile.base_currency));
    // The flag is spent by one paint. After a list action the rule fields keep what the user was
    // typing; the next ordinary read fills them from the stored profile again. The default tax is
    // outside this: paint_taxes() selects it on each paint.
    if (!std::exchange(keep_typed_rules_, false)) paint_rules(lists.profile);
    paint_warehouses(lists.warehouses);
    paint_taxes(lists.taxes);
    paint_payment_methods(lists.payment_methods);
    paint_currencies(lists.currencies);
    page_->request_repaint();
}

// Also used by defaults(), so it must depend on nothing but the profile it is given. The taxes
// group has to be built first, since its fields are used without a check.
void ListsPage::paint_rules(const setup::ShopProfile& profile) {
    tax_inclusive_->setChecked(profile.tax_inclusive);
    negative_stock_->setChecked(profile.allow_negative_stock);
    const int at = expiry_policy_->findData(qs(profile.expiry_policy));
    // A stored policy the box does not know falls back to the first entry, which
    // build_taxes_group() makes the warning one.
    expiry_policy_->setCurrentIndex(at >= 0 ? at : 0);
    cashier_limit_->setText(qs(profile.cashier_limit.normalized().to_string()));
    manager_limit_->setText(qs(profile.manager_limit.normalized().to_string()));
}

// Puts the rules back to the values a new profile declares and empties the add rows. Nothing is
// written, and the lists and the choice of default tax stay as they are.
void ListsPage::defaults() {
    paint_rules(setup::ShopProfile{});
    for (QLineEdit* e : {warehouse_name_, tax_code_, tax_name_, tax_rate_, method_code_, method_name_, currency_code_,
                         currency_symbol_}) {
        e->clear();
    }
    method_drawer_->setChecked(false);
    // Taken from a fresh AddCurrency, as build_currencies_group() does, so the fields show the
    // values the service would use when they are left out.
    currency_places_->setText(QString::number(currency::AddCurrency{}.decimal_places));
    currency_rate_->setText(qs(currency::AddCurrency{}.rate_to_base.normalized().to_string()));
}

void ListsPage::apply() {
    // The page does not store the rules itself; the callback given to the constructor does.
    // Without one, saving does nothing.
    if (save_rules_) save_rules_();
}

// All list actions go through here. `write` runs off the loop and must hold copies of what it
// needs; `done` and `failed` run on the loop and may touch widgets. `keys` turns the codes of a
// refusal into texts.
void ListsPage::write_list(std::function<void()> write, std::function<void()> done,
                           std::vector<components::ErrorKey> keys, std::function<void()> failed) {
    // `done` and `failed` run just before the read they set this for.
    write_then_refresh(
        std::move(write),
        [this, done = std::move(done)] {
            // Set before the lists are read again, or that paint would overwrite rule fields still
            // being edited.
            keep_typed_rules_ = true;
            if (done) done();
        },
        std::move(keys),
        failed ? std::function<void()>([this, failed = std::move(failed)] {
            // Set ahead of the call because the callbacks passed here start a refresh. Without a
            // `failed` an empty function is passed on instead of this wrapper, which would
            // otherwise try to call nothing.
            keep_typed_rules_ = true;
            failed();
        })
               : std::function<void()>{});
}

// Collects the rules as they stand on the screen. The two limits are left as typed text, so
// parsing and refusing them is up to whoever receives the form, and the default tax is the id of
// the row as text.
ProfilePage::RulesForm ListsPage::rules_form() const {
    ProfilePage::RulesForm form;
    form.tax_inclusive = tax_inclusive_->isChecked();
    form.allow_negative_stock = negative_stock_->isChecked();
    form.expiry_policy = box_value(expiry_policy_);
    form.cashier_limit = typed(cashier_limit_);
    form.manager_limit = typed(manager_limit_);
    form.default_tax = box_value(default_tax_);
    return form;
}

// ---- Warehouses ----

QWidget* ListsPage::build_warehouses_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(help_text(tr_key("settings.warehouses_help")));
    warehouses_ = list_box(box, col, "settings.warehouses");
    warehouse_name_ = text_field("settings.warehouse_name");
    auto* add = components::button(tr_key("stock.add_warehouse"), "settings.add_warehouse",
                                   components::ButtonRole::outlined, components::ButtonSize::medium, "add");
    connect(add, &QPushButton::clicked, this, components::guarded(root_, [this] { add_warehouse(); }));
    // Enter presses the button instead of calling add_warehouse(), so it goes through the same
    // guard as a click.
    connect(warehouse_name_, &QLineEdit::returnPressed, add, &QPushButton::click);
    auto* row = new components::ResponsiveRow;
    row->add(field_cell("stock.warehouse_name", warehouse_name_), {12, 8});
    row->add(captioned(" ", add), {12, 4});
    col->addWidget(row);
    return box;
}

void ListsPage::paint_warehouses(const std::vector<setup::Warehouse>& rows) {
    // Rows are rebuilt from scratch on each paint, so no pointer to a row widget may be kept
    // between paints.
    clear_layout(warehouses_);
    const auto t = components::tokens();
    for (const setup::Warehouse& r : rows) {
        QList<QWidget*> trailing;
        const QString name = QString("settings.warehouse.%1").arg(r.id);
        // The default warehouse gets no menu: it is already the default, and it cannot be deleted
        // from here. Another one has to be made default first.
        if (!r.is_default) {
            auto* more = components::icon_button("more_vert", t.muted, tr_key("common.actions"), nullptr, 22, "...");
            more->setObjectName(name + ".menu");
            more->setPopupMode(QToolButton::InstantPopup);
            // The button is the parent because setMenu() does not take ownership; this way the
            // menu goes when the row is cleared.
            auto* menu = new QMenu(more);
            QAction* make_default =
                menu->addAction(components::icon("star_outline", t.ink, 18), tr_key("settings.make_default"));
            make_default->setObjectName("settings.warehouse.make_default");
            QAction* remove = menu->addAction(components::icon("delete_outline", t.ink, 18), tr_key("common.delete"));
            remove->setObjectName("settings.warehouse.delete");
            // The handlers run long after this loop, when `r` no longer exists, so they hold a
            // copy of the id.
            const std::int64_t id = r.id;
            connect(make_default, &QAction::triggered, this, components::guarded(root_, [this, id] {
                        // user() is read at the moment of the click and copied into the write, so
                        // the action runs as whoever is signed in then.
                        write_list([user = user(), id] { setup::make_default_warehouse(user, id); }, {},
                                           LOCATION_ERRORS);
                    }));
            connect(remove, &QAction::triggered, this, components::guarded(root_, [this, id] {
                        // A refusal reads the list again too: the row may be gone elsewhere.
                        write_list([user = user(), id] { setup::delete_warehouse(user, id); }, {},
                                           LOCATION_ERRORS, [this] { refresh(); });
                    }));
            more->setMenu(menu);
            trailing << more;
        }
        // The default is marked twice, by the icon colour and by the subtitle; other warehouses
        // have no subtitle.
        warehouses_->addWidget(list_row("warehouse", r.is_default ? t.primary : t.muted, qs(r.name),
                                        r.is_default ? tr_key("stock.warehouse_default") : QString(), trailing, name));
    }
}

void ListsPage::add_warehouse() {
    // The name is sent as typed and an empty one is not stopped here; the service's refusal is
    // translated through LOCATION_ERRORS.
    write_list([user = user(), name = typed(warehouse_name_)] { setup::add_warehouse(user, name); },
                       [this] {
                           // Cleared only once the write went through, so a refused name stays in
                           // the field to be corrected.
                           warehouse_name_->clear();
                           message(tr_key("common.saved"));
                       },
                       LOCATION_ERRORS);
}

// ---- Taxes and the sale rules ----

QWidget* ListsPage::build_taxes_group() {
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
    // Enter adds the tax from the last field of the row only; in the code and name fields it does
    // nothing here.
    connect(tax_rate_, &QLineEdit::returnPressed, add, &QPushButton::click);
    auto* add_row = new components::ResponsiveRow;
    add_row->add(field_cell("settings.tax_code", tax_code_), {12, 3});
    add_row->add(field_cell("settings.tax_name", tax_name_), {12, 4});
    add_row->add(field_cell("settings.tax_rate", tax_rate_), {12, 3});
    add_row->add(captioned(" ", add), {12, 2});
    col->addWidget(add_row);

    // The rules start with the values a new profile declares and are replaced when paint_rules()
    // gets the stored ones.
    const setup::ShopProfile declared;
    // Starts without options; paint_taxes() fills it from the taxes it reads.
    default_tax_ = options_box("settings.default_tax", {}, "");
    expiry_policy_ = options_box("settings.expiry_policy",
                                 {{std::string(services::settings::EXPIRY_POLICY_WARN), tr_key("settings.expiry_policy_warn")},
                                  {std::string(services::settings::EXPIRY_POLICY_BLOCK), tr_key("settings.expiry_policy_block")}},
                                 declared.expiry_policy);
    auto* rules = new components::ResponsiveRow;
    rules->add(field_cell("settings.default_tax", default_tax_), {12, 6, 3});
    rules->add(captioned(" ", switch_row("settings.tax_inclusive", "settings.tax_inclusive", declared.tax_inclusive,
                                         &tax_inclusive_)),
               {12, 6, 3});
    rules->add(captioned(" ", switch_row("settings.negative_stock", "settings.negative_stock",
                                         declared.allow_negative_stock, &negative_stock_)),
               {12, 6, 3});
    rules->add(field_cell("settings.expiry_sale_policy", expiry_policy_), {12, 6, 3});
    col->addWidget(rules);

    col->addWidget(components::role_label(tr_key("settings.discount_limits"), components::LabelRole::strong));
    cashier_limit_ = text_field("settings.cashier_limit", qs(declared.cashier_limit.normalized().to_string()));
    manager_limit_ = text_field("settings.manager_limit", qs(declared.manager_limit.normalized().to_string()));
    cashier_limit_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    manager_limit_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    auto* limits = new components::ResponsiveRow;
    limits->add(field_cell("settings.cashier_discount_limit", cashier_limit_), {12, 6});
    limits->add(field_cell("settings.manager_discount_limit", manager_limit_), {12, 6});
    col->addWidget(limits);

    auto* save = components::button(tr_key("common.save"), "settings.save_rules", components::ButtonRole::primary,
                                    components::ButtonSize::medium, "save");
    components::mark_form_save(save);  // Ctrl+S, as on every form
    // Saves the rules alone. Taxes are written by their own buttons as soon as those are pressed.
    connect(save, &QPushButton::clicked, this, components::guarded(root_, [this] { apply(); }));
    col->addWidget(save, 0, Qt::AlignLeft);
    return box;
}

void ListsPage::paint_taxes(const std::vector<setup::Tax>& rows) {
    clear_layout(taxes_);
    const auto t = components::tokens();
    // Two results are gathered in one pass: the active taxes to offer as default, and the id of
    // the present default.
    std::vector<std::pair<std::string, QString>> offered;
    std::string default_id;
    for (const setup::Tax& r : rows) {
        const QString name = QString("settings.tax.%1").arg(r.id);
        const std::string rate = rate_text(r.rate);
        QList<QWidget*> trailing;
        const std::int64_t id = r.id;
        // An inactive tax cannot be made the default, in line with the choice below, which lists
        // active ones only.
        if (r.is_active && !r.is_default) {
            auto* make = components::button(tr_key("settings.make_default"), name + ".make_default",
                                            components::ButtonRole::text, components::ButtonSize::small);
            connect(make, &QPushButton::clicked, this, components::guarded(root_, [this, id] {
                        // No error keys are given, so a refusal gets no text specific to taxes.
                        // The list is read again all the same, since the row may be out of date.
                        write_list([user = user(), id] { setup::make_default_tax(user, id); }, {}, {},
                                           [this] { refresh(); });
                    }));
            trailing << make;
        }
        // The default tax has no delete button, while an inactive one can still be deleted. A tax
        // already in use is refused by the service, which TAX_DELETE_ERRORS puts into words.
        if (!r.is_default) {
            auto* remove = components::icon_button("delete", t.danger, tr_key("common.delete"), nullptr, 22, "x");
            remove->setObjectName(name + ".delete");
            connect(remove, &QToolButton::clicked, this, components::guarded(root_, [this, id] {
                        write_list([user = user(), id] { setup::delete_tax(user, id); }, {}, TAX_DELETE_ERRORS,
                                           [this] { refresh(); });
                    }));
            trailing << remove;
        }
        QString subtitle = qs(r.code);
        if (r.is_default) subtitle += QString::fromUtf8(" \u00b7 ") + tr_key("settings.default_tax");
        // A tax named "IVA" with rate 16.5 reads "IVA · 16,5%" when the interface writes decimals
        // with a comma.
        taxes_->addWidget(list_row("percent", r.is_default ? t.primary : t.muted,
                                   qs(r.name) + QString::fromUtf8(" \u00b7 ") + qs(rate) + "%", subtitle, trailing,
                                   name));
        // The value is the id as text, the same form rules_form() returns; name and rate are there
        // for the reader only.
        if (r.is_active) offered.emplace_back(std::to_string(r.id), qs(r.name) + " (" + qs(rate) + "%)");
        if (r.is_default) default_id = std::to_string(r.id);
    }
    set_options(default_tax_, offered, default_id);
    // With no default among the rows the box is left without a choice. Otherwise its first tax
    // could look like the stored default and be saved as such.
    if (default_id.empty()) default_tax_->setCurrentIndex(-1);
}

void ListsPage::add_tax() {
    taxes::NewTax tax;
    tax.code = typed(tax_code_);
    tax.name = typed(tax_name_);
    // An empty rate is sent as "0", so a tax without a rate can be added by leaving the field
    // blank. Anything else goes to the service as typed, and a rate it refuses is answered through
    // TAX_ADD_ERRORS.
    tax.rate = typed(tax_rate_).empty() ? "0" : typed(tax_rate_);
    write_list([user = user(), tax] { setup::add_tax(user, tax); },
                       [this] {
                           tax_code_->clear();
                           tax_name_->clear();
                           tax_rate_->clear();
                           message(tr_key("common.saved"));
                       },
                       TAX_ADD_ERRORS);
}

// ---- Payment methods ----

QWidget* ListsPage::build_payment_methods_group() {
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
    // The switch is built even when it is not shown, because add_payment_method() and defaults()
    // use it without a check.
    QWidget* drawer = captioned(" ", switch_row("settings.opens_drawer", "settings.method_drawer", false, &method_drawer_));
    if (hardware_) {
        row->add(drawer, {12, 6, 2});
    } else {
        // Hidden and given to the group's widget, so it has an owner and is deleted with the
        // group. It stays off, and methods added without hardware do not open a drawer.
        drawer->hide();
        drawer->setParent(box);
    }
    row->add(captioned(" ", add), {12, 6, 4});
    col->addWidget(row);
    return box;
}

void ListsPage::paint_payment_methods(const std::vector<setup::PaymentMethod>& rows) {
    clear_layout(methods_);
    const auto t = components::tokens();
    for (const setup::PaymentMethod& r : rows) {
        const QString name = QString("settings.method.%1").arg(qs(r.code));
        const std::int64_t id = r.id;
        // The handler sends the opposite of what was painted, not of what is stored by then. Two
        // quick clicks on an active method therefore both ask for inactive, instead of the second
        // undoing the first.
        const bool active = r.is_active;
        auto* toggle = components::icon_button(active ? "toggle_on" : "toggle_off", active ? t.success : t.muted,
                                               tr_key("common.active"), nullptr, 28, active ? "on" : "off");
        toggle->setObjectName(name + ".toggle");
        toggle->setProperty("active", active);
        connect(toggle, &QToolButton::clicked, this, components::guarded(root_, [this, id, active] {
                    // A refusal reads the list again, so the toggle goes back to showing the
                    // stored state.
                    write_list([user = user(), id, active] { setup::set_payment_method_active(user, id, !active); },
                                       {}, {}, [this] { refresh(); });
                }));
        QList<QWidget*> trailing{toggle};
        // Built-in methods can be switched off but not deleted, so they get the toggle alone.
        if (!r.built_in) {
            auto* remove = components::icon_button("delete", t.danger, tr_key("common.delete"), nullptr, 22, "x");
            remove->setObjectName(name + ".delete");
            connect(remove, &QToolButton::clicked, this, components::guarded(root_, [this, id] {
                        // Deleting confirms with a message because the row simply disappears; the
                        // toggle needs none, as its icon changes.
                        write_list([user = user(), id] { setup::delete_payment_method(user, id); },
                                           [this] { message(tr_key("common.deleted")); }, METHOD_DELETE_ERRORS);
                    }));
            trailing << remove;
        }
        // The parts are joined in a fixed order: code, then the built-in mark, then the drawer
        // mark. A plain method shows its code alone.
        QString subtitle = qs(r.code);
        if (r.built_in) subtitle += QString::fromUtf8(" \u00b7 ") + tr_key("settings.default_method");
        if (r.opens_drawer) subtitle += QString::fromUtf8(" \u00b7 ") + tr_key("settings.opens_drawer");
        methods_->addWidget(list_row("payments", active ? t.primary : t.muted, qs(r.label), subtitle, trailing, name));
    }
}

void ListsPage::add_payment_method() {
    // The captures read the fields now, on the loop; the body runs on the worker and sees just the
    // copies.
    write_list(
        [user = user(), code = typed(method_code_), name = typed(method_name_), drawer = method_drawer_->isChecked()] {
            setup::add_payment_method(user, code, name, drawer);
        },
        [this] {
            // The row is emptied after success only, drawer switch included, so the next method
            // does not inherit it.
            method_code_->clear();
            method_name_->clear();
            method_drawer_->setChecked(false);
            message(tr_key("common.saved"));
        },
        METHOD_ADD_ERRORS);
}

// ---- Currencies ----

QWidget* ListsPage::build_currencies_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    const currency::AddCurrency declared;
    // Ends after the colon until paint() sets the whole text again with the code of the base
    // currency.
    base_currency_ = components::role_label(tr_key("settings.base_currency") + ": ", components::LabelRole::muted,
                                            "settings.base_currency");
    col->addWidget(base_currency_);
    currencies_ = list_box(box, col, "settings.currencies");
    currency_code_ = text_field("settings.currency_code");
    currency_symbol_ = text_field("settings.currency_symbol");
    // Shows the places and the rate the service would assume, so the usual case needs just a code.
    currency_places_ = text_field("settings.currency_places", QString::number(declared.decimal_places));
    currency_rate_ = text_field("settings.currency_rate", qs(declared.rate_to_base.normalized().to_string()));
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

void ListsPage::paint_currencies(const std::vector<setup::Currency>& rows) {
    clear_layout(currencies_);
    // Currency rows carry no controls: this list shows and adds, and offers neither edit nor
    // delete.
    for (const setup::Currency& r : rows) {
        QString subtitle = tr_key("settings.decimal_places") + ": " + QString::number(r.decimal_places) +
                           QString::fromUtf8(" \u00b7 ");
        // The base currency shows its role in place of a rate. For the others the label and the
        // rate together form the second branch, and a currency without a stored rate shows the
        // label with nothing after it.
        subtitle += r.is_base ? tr_key("settings.base_currency")
                              : tr_key("settings.exchange_rate") + ": " +
                                    qs(r.rate_to_base ? rate_text(*r.rate_to_base) : std::string());
        currencies_->addWidget(list_row({}, {}, qs(r.code) + " (" + qs(r.symbol) + ")", subtitle, {},
                                        QString("settings.currency.%1").arg(qs(r.code))));
    }
}

void ListsPage::add_currency() {
    // Checked before the fields are looked at, so a user without the right gets the refusal even
    // with an empty code.
    if (!user().can(domain::MANAGE_CURRENCIES)) {
        message(tr_key("common.permission_denied"), true);
        return;
    }
    const std::string code = utils::text::trimmed(typed(currency_code_));
    // An empty code is ignored without a message, which also covers Enter pressed in the rate
    // field of an untouched row.
    if (code.empty()) return;
    const std::string symbol = typed(currency_symbol_);
    const std::string places = utils::text::trimmed(typed(currency_places_));
    const std::string rate = typed_number(currency_rate_);
    write_list(
        [user = user(), code, symbol, places, rate] {
            // The places and the rate are parsed inside the write, so what they throw takes the
            // same way back as a refusal from the service.
            currency::AddCurrency c;
            c.code = code;
            // Without a symbol the code stands in for it, so a currency "XYZ" is listed as "XYZ
            // (XYZ)".
            c.symbol = symbol.empty() ? code : symbol;
            // Empty places, like an empty rate below, keep the default that AddCurrency declares.
            if (!places.empty()) {
                c.decimal_places = std::stoi(places);
                // std::stoi() stops at the first character it cannot use, so "2x" and "2.5" both
                // give 2. Writing the number back and comparing catches them; it also refuses "02"
                // and "+2".
                if (std::to_string(c.decimal_places) != places) {
                    throw currency::CurrencyError(currency::ERR_INVALID_DECIMAL_PLACES);
                }
            }
            if (!rate.empty()) c.rate_to_base = utils::Decimal::parse(rate);
            setup::add_currency(user, c);
        },
        [this] {
            // Places and rate stay as typed after a successful add; defaults() is what puts them
            // back.
            currency_code_->clear();
            currency_symbol_->clear();
            message(tr_key("common.saved"));
        },
        CURRENCY_ERRORS);
}

}  // namespace tavrin::ui::views::settings
