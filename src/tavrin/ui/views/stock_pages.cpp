#include "tavrin/ui/views/stock_pages.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/stock_fields.hpp"
#include "tavrin/utils/decimal.hpp"
#include "tavrin/utils/text.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tavrin::ui::views {

namespace stock = services::stock;
namespace locations = services::locations;
namespace products = services::products;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using db::Session;

namespace {

const QString STAR = QString::fromUtf8(" \xE2\x98\x85");
const QString DOT = QString::fromUtf8(" \xC2\xB7 ");

std::string normalized_number(std::string_view text) {
    std::string t = utils::text::trimmed(text);
    std::replace(t.begin(), t.end(), ',', '.');
    return t.empty() ? std::string("0") : t;
}

const domain::SessionUser& user_of(const StockHost& host) { return *host.state->user; }

bool allowed(const StockHost& host, std::string_view permission) {
    if (host.state->user && host.state->user->can(permission)) return true;
    snack(host.page, tr_key("common.permission_denied"), true);
    return false;
}

QLineEdit* field(const QString& name, const QString& value = {}, const QString& hint = {}) {
    auto* edit = new QLineEdit(value);
    edit->setObjectName(name);
    edit->setPlaceholderText(hint);
    edit->setMinimumHeight(40);
    return edit;
}

// Escape goes back while the page shows (the sub-page puts the screen's handler back on closing).
void escape_goes_back(components::Page* page, const components::SubpageHandle& handle) {
    if (!page) return;
    page->set_key_handler([handle](QKeyEvent* e) {
        if (e->key() != Qt::Key_Escape) return false;
        handle.back();
        return true;
    });
}

// A fresh warehouse drop-down: live warehouses, default first (" ★"), then by name; preselected
// the screen's filter choice, else the default, else the first, else the user's location.
QComboBox* warehouse_dropdown(const StockHost& host) {
    auto* box = new QComboBox;
    box->setObjectName("stock.page.warehouse");
    box->setMinimumHeight(40);
    const auto rows = db::session_scope(
        [&](Session& s) { return locations::read_locations(s, user_of(host).organization_id); }, db::Access::read);
    for (const auto& l : rows) {
        QString name = qs(l.name);
        if (l.is_default) name += STAR;
        box->addItem(name, QString::number(l.id));
    }
    std::optional<std::int64_t> want = host.selected_warehouse ? host.selected_warehouse() : std::nullopt;
    int index = want ? box->findData(QString::number(*want)) : -1;
    if (index < 0 && !rows.empty()) index = 0;  // the default sorts first, else the first one
    if (index < 0) index = box->findData(QString::number(user_of(host).location_id));
    box->setCurrentIndex(index);
    return box;
}

std::optional<std::int64_t> chosen_warehouse(QComboBox* box) {
    bool ok = false;
    const std::int64_t id = box->currentData().toString().toLongLong(&ok);
    if (!ok || box->currentIndex() < 0) return std::nullopt;
    return id;
}

// The autocomplete product picker: suggestions of active, stock-tracked products read off the
// event loop; a chosen suggestion or, at save time, the typed text resolves the product.
struct ProductPicker {
    QPointer<QWidget> root;
    QPointer<QLineEdit> edit;
    QPointer<QListWidget> list;
    QPointer<QLabel> selection;
    std::optional<std::int64_t> chosen;
    std::uint64_t generation = 0;
    std::int64_t organization_id = 0;

    void show_choice(const std::optional<QString>& text) {
        if (!selection) return;
        selection->setText(text ? *text : tr_key("stock.product_pick"));
        components::set_role(selection, text ? "strong" : "muted");
    }

    std::optional<std::int64_t> resolve(Session& s) const {
        if (chosen) return chosen;
        return stock::resolve_tracked_product(s, organization_id, edit ? ss(edit->text()) : std::string());
    }
};

void load_suggestions(const std::shared_ptr<ProductPicker>& picker, const QString& text) {
    const std::uint64_t generation = ++picker->generation;
    struct Suggestion {
        QString text;
        QString key;
    };
    const std::int64_t org = picker->organization_id;
    const std::string query = utils::text::trimmed(ss(text));
    std::weak_ptr<ProductPicker> weak = picker;
    components::run_on_worker<std::vector<Suggestion>>(
        picker->root,
        [org, query] {
            std::vector<Suggestion> out;
            db::session_scope(
                [&](Session& s) {
                    products::ProductQuery q;
                    q.query = query;
                    q.limit = 40;
                    for (const auto& p : products::read_products(s, org, q)) {
                        if (!p.track_stock) continue;
                        const std::string& name = p.name;
                        const std::string& sku = p.sku;
                        const std::string& barcode = p.barcode;
                        QString shown = qs(name);
                        if (!sku.empty())
                            shown += DOT + qs(sku);
                        else if (!barcode.empty())
                            shown += DOT + qs(barcode);
                        QStringList key;
                        for (const std::string& part : {name, sku, barcode})
                            if (!part.empty()) key << qs(part);
                        key << "#" + QString::number(p.id);
                        out.push_back({shown, key.join(' ')});
                    }
                },
                db::Access::read);
            return out;
        },
        [weak, generation](std::vector<Suggestion> found) {
            auto p = weak.lock();
            if (!p || !p->list || generation != p->generation) return;
            p->list->clear();
            for (const auto& s : found) {
                auto* item = new QListWidgetItem(s.text, p->list);
                item->setData(Qt::UserRole, s.key);
            }
        });
}

std::shared_ptr<ProductPicker> tracked_product_picker(const StockHost& host) {
    auto picker = std::make_shared<ProductPicker>();
    picker->organization_id = user_of(host).organization_id;
    auto* root = new QWidget;
    root->setObjectName("stock.product_picker");
    auto* col = new QVBoxLayout(root);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(components::role_label(tr_key("stock.product"), components::LabelRole::hint));
    auto* edit = field("stock.product", {}, tr_key("stock.search_hint"));
    components::set_tip(edit, tr_key("stock.search_hint"));
    col->addWidget(edit);
    auto* list = new QListWidget;
    list->setObjectName("stock.product.suggestions");
    list->setMaximumHeight(220);
    col->addWidget(list);
    auto* selection = components::role_label(tr_key("stock.product_pick"), components::LabelRole::muted,
                                             "stock.product.selection");
    col->addWidget(selection);
    picker->root = root;
    picker->edit = edit;
    picker->list = list;
    picker->selection = selection;
    std::weak_ptr<ProductPicker> weak = picker;
    QObject::connect(edit, &QLineEdit::textChanged, root, [weak](const QString& text) {
        auto p = weak.lock();
        if (!p) return;
        p->chosen.reset();
        p->show_choice(std::nullopt);
        load_suggestions(p, text);
    });
    auto choose = [weak](QListWidgetItem* item) {
        auto p = weak.lock();
        if (!p || !item) return;
        const QString key = item->data(Qt::UserRole).toString();
        bool ok = false;
        const std::int64_t id = key.mid(key.lastIndexOf('#') + 1).toLongLong(&ok);
        p->chosen = ok ? std::optional<std::int64_t>(id) : std::nullopt;
        p->show_choice(ok ? std::optional<QString>(item->text()) : std::nullopt);
    };
    QObject::connect(list, &QListWidget::itemClicked, root, choose);
    QObject::connect(list, &QListWidget::itemActivated, root, choose);
    load_suggestions(picker, {});
    return picker;
}

QPushButton* footer_button(const QString& text, const QString& name) {
    auto* b = components::button(text, name, Role::primary, Size::large);
    b->setMinimumHeight(48);
    return b;
}

// The page of a receipt or an adjustment: the fields, then the save that writes one movement.
void open_movement_page(const StockHost& host, bool adjusting) {
    if (!allowed(host, domain::STOCK_ADJUST)) return;
    auto* warehouse = warehouse_dropdown(host);
    auto picker = tracked_product_picker(host);
    auto* qty = field(adjusting ? "stock.qty_delta" : "stock.qty", adjusting ? "0" : "1", tr_key("stock.qty_hint_detail"));
    QComboBox* reason = nullptr;
    if (adjusting) {
        reason = new QComboBox;
        reason->setObjectName("stock.reason");
        reason->setMinimumHeight(40);
        reason->addItem(tr_key("stock.reason_adjustment"), qs(stock::REASON_ADJUSTMENT));
        reason->addItem(tr_key("stock.reason_damage"), qs(stock::REASON_DAMAGE));
    }
    auto* note = field("stock.note");
    QList<QWidget*> body{captioned(tr_key("stock.warehouse"), warehouse), picker->root,
                         captioned(tr_key(adjusting ? "stock.qty_delta" : "stock.qty_hint"), qty)};
    if (reason) body << captioned(tr_key("stock.reason"), reason);
    body << captioned(tr_key("common.notes"), note);
    auto* save = footer_button(tr_key("common.save"), "stock.save");
    const StockHost h = host;
    components::open_subpage(
        host.host, host.page, tr_key(adjusting ? "stock.adjust" : "stock.receive"),
        [=](const components::SubpageHandle& handle) {
            escape_goes_back(h.page, handle);
            auto submit = [=] {
                std::optional<std::int64_t> product;
                db::session_scope([&](Session& s) { product = picker->resolve(s); }, db::Access::read);
                if (!product) {
                    snack(h.page, tr_key("stock.product_required"), true);
                    return;
                }
                const auto where = chosen_warehouse(warehouse);
                if (!where) {
                    snack(h.page, tr_key("stock.pick_warehouse"), true);
                    return;
                }
                try {
                    db::session_scope([&](Session& s) {
                        const auto p = products::read_product(s, user_of(h).organization_id, *product, false);
                        if (!p) throw stock::StockError("product_not_found");
                        const std::string sold_by = p->sold_by;
                        if (adjusting) {
                            stock::AdjustOptions o;
                            o.reason_code = reason->currentIndex() < 0 ? std::string(stock::REASON_ADJUSTMENT)
                                                                       : ss(reason->currentData().toString());
                            o.note = ss(note->text());
                            o.location_id = *where;
                            stock::adjust_stock(s, user_of(h), *product, parse_stock_delta(sold_by, ss(qty->text())), o);
                        } else {
                            const std::int64_t amount = parse_stock_qty(sold_by, ss(qty->text()));
                            if (amount <= 0) throw stock::StockError(stock::ERR_QTY_MUST_BE_POSITIVE);
                            stock::ReceiveOptions o;
                            o.note = ss(note->text());
                            o.location_id = *where;
                            stock::receive_stock(s, user_of(h), *product, amount, o);
                        }
                    });
                } catch (const std::exception&) {
                    snack(h.page, components::error_text(std::current_exception()), true);
                    return;
                }
                handle.close();
                snack(h.page, tr_key(adjusting ? "stock.adjust_success" : "stock.receive_success"));
                if (h.refresh_panels) h.refresh_panels();
            };
            QObject::connect(save, &QPushButton::clicked, save, components::guarded(h.host, submit));
            QObject::connect(qty, &QLineEdit::returnPressed, save, components::guarded(h.host, submit));
            QObject::connect(note, &QLineEdit::returnPressed, save, components::guarded(h.host, submit));
            return components::SubpageParts{body, nullptr, {save}};
        });
    components::run_later(picker->root, [edit = picker->edit] {
        if (edit) edit->setFocus();
    });
}

// The text of "stock." + code (a permission error's code is the permission's name); `fallback`
// shows "common.error" instead when the packs hold no text for it.
QString warehouse_error(const std::exception& e, bool fallback) {
    const auto* error = dynamic_cast<const tavrin::Error*>(&e);
    if (!error || error->code().empty()) return tr_key("common.error");
    const std::string key = "stock." + error->code();
    const std::string text = i18n::t(key);
    if (fallback && text == key) return tr_key("common.error");
    return qs(text);
}

struct WarehouseManager {
    StockHost host;
    QPointer<QWidget> list;
    QPointer<QLineEdit> name;

    void reload() {
        if (!list) return;
        auto* layout = list->layout();
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* w = item->widget()) w->deleteLater();
            delete item;
        }
        const auto rows = db::session_scope(
            [&](Session& s) { return locations::read_locations(s, user_of(host).organization_id); }, db::Access::read);
        if (rows.empty())
            layout->addWidget(components::role_label(tr_key("common.none"), components::LabelRole::muted, "stock.wh.none"));
        for (const auto& l : rows) layout->addWidget(row(l));
    }

    QWidget* row(const locations::Location& l) {
        const std::int64_t id = l.id;
        const bool is_default = l.is_default;
        const QString name_text = qs(l.name);
        auto* tile = new QFrame;
        tile->setObjectName("stock.wh.row." + QString::number(id));
        components::set_role(tile, "row");
        auto* h = new QHBoxLayout(tile);
        h->setContentsMargins(8, 8, 8, 8);
        QString title = name_text;
        if (is_default) title += DOT + tr_key("stock.warehouse_default");
        h->addWidget(components::role_label(title, components::LabelRole::strong, "stock.wh.name"), 1);
        auto* more = components::icon_button("more_vert", components::tokens().ink, tr_key("common.actions"));
        more->setObjectName("stock.wh.menu." + QString::number(id));
        more->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(more);
        auto add = [&](const char* key, const char* icon, const QString& action_name, std::function<void()> fn) {
            QAction* a = menu->addAction(components::icon(icon, components::tokens().ink, 18), tr_key(key));
            a->setObjectName(action_name);
            QObject::connect(a, &QAction::triggered, tile, components::guarded(host.host, std::move(fn)));
        };
        const QString suffix = QString::number(id);
        add("common.edit", "edit", "stock.wh.edit." + suffix, [this, id, name_text] { rename(id, name_text); });
        if (!is_default) {
            add("stock.set_default_warehouse", "star", "stock.wh.default." + suffix, [this, id] { make_default(id); });
            add("common.delete", "delete", "stock.wh.delete." + suffix, [this, id] { remove(id); });
        }
        more->setMenu(menu);
        h->addWidget(more);
        return tile;
    }

    void after_change(bool refresh_screen) {
        reload();
        if (host.refresh_warehouse_options) host.refresh_warehouse_options();
        if (refresh_screen && host.refresh_panels) host.refresh_panels();
        host.page->request_repaint();
    }

    void add_warehouse() {
        try {
            const auto row = db::session_scope(
                [&](Session& s) { return locations::create_location(s, user_of(host), ss(name->text())); });
            if (host.select_warehouse) host.select_warehouse(QString::number(row.id()));
        } catch (const std::exception& e) {
            snack(host.page, warehouse_error(e, false), true);
            return;
        }
        name->clear();
        after_change(true);
    }

    void make_default(std::int64_t id) {
        try {
            db::session_scope([&](Session& s) { locations::set_default_location(s, user_of(host), id); });
        } catch (const std::exception& e) {
            snack(host.page, warehouse_error(e, false), true);
            return;
        }
        after_change(false);
    }

    void remove(std::int64_t id) {
        try {
            db::session_scope([&](Session& s) { locations::soft_delete_location(s, user_of(host), id); });
        } catch (const std::exception& e) {
            snack(host.page, warehouse_error(e, false), true);
            return;
        }
        if (host.selected_warehouse && host.selected_warehouse() == id && host.select_warehouse)
            host.select_warehouse("all");
        after_change(true);
    }

    void rename(std::int64_t id, const QString& current) {
        auto* edit = field("stock.rename.name", current);
        auto* save = footer_button(tr_key("common.save"), "stock.rename.save");
        components::open_subpage(
            host.host, host.page, tr_key("stock.rename_warehouse"),
            [this, id, edit, save](const components::SubpageHandle& handle) {
                escape_goes_back(host.page, handle);
                auto submit = [this, id, edit, handle] {
                    try {
                        db::session_scope(
                            [&](Session& s) { locations::rename_location(s, user_of(host), id, ss(edit->text())); });
                    } catch (const std::exception& e) {
                        snack(host.page, warehouse_error(e, true), true);
                        return;
                    }
                    handle.close();
                    after_change(false);
                };
                QObject::connect(save, &QPushButton::clicked, save, components::guarded(host.host, submit));
                QObject::connect(edit, &QLineEdit::returnPressed, save, components::guarded(host.host, submit));
                return components::SubpageParts{{captioned(tr_key("stock.warehouse_name"), edit)}, nullptr, {save}};
            });
        components::run_later(edit, [edit] { edit->setFocus(); });
    }
};

}  // namespace

std::int64_t parse_stock_qty(std::string_view sold_by, std::string_view text) {
    const std::string number = normalized_number(text);
    if (services::qty::normalize_sold_by(sold_by) == services::qty::SOLD_BY_WEIGHT) {
        std::int64_t grams = 0;
        try {
            grams = services::qty::kg_to_grams(number);
        } catch (const utils::DecimalError&) {
            throw stock::StockError("invalid_qty");
        }
        if (grams <= 0) throw stock::StockError(stock::ERR_QTY_MUST_BE_POSITIVE);
        return grams;
    }
    const auto value = utils::Decimal::try_parse(number);
    if (!value) throw stock::StockError("invalid_qty");
    try {
        return value->to_int64(utils::Rounding::truncate);
    } catch (const utils::DecimalError&) {
        throw stock::StockError("invalid_qty");
    }
}

std::int64_t parse_stock_delta(std::string_view sold_by, std::string_view text) {
    std::string t = utils::text::trimmed(text);
    std::replace(t.begin(), t.end(), ',', '.');
    if (!t.empty() && t.front() == '-') return -parse_stock_qty(sold_by, utils::text::trimmed(t.substr(1)));
    return parse_stock_qty(sold_by, t);
}

void show_receive_dialog(const StockHost& host) { open_movement_page(host, false); }

void show_adjust_dialog(const StockHost& host) { open_movement_page(host, true); }

void show_manage_warehouses(const StockHost& host) {
    if (!allowed(host, domain::MANAGE_SETTINGS)) return;
    auto manager = std::make_shared<WarehouseManager>();
    manager->host = host;
    auto* list = new QWidget;
    list->setObjectName("stock.wh.list");
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    manager->list = list;
    auto* name = field("stock.wh.new_name", {}, tr_key("stock.warehouse_name"));
    manager->name = name;
    auto* add = components::button(tr_key("stock.add_warehouse"), "stock.wh.add", Role::outlined, Size::medium, "add");
    auto* add_row = new components::ResponsiveRow;
    add_row->add(name, {.xs = 12, .sm = 8});
    add_row->add(add, {.xs = 12, .sm = 4});
    auto* close = footer_button(tr_key("common.close"), "stock.wh.close");
    manager->reload();
    components::open_subpage(host.host, host.page, tr_key("stock.manage_warehouses"),
                             [manager, list, add_row, add, name, close](const components::SubpageHandle& handle) {
                                 escape_goes_back(manager->host.page, handle);
                                 auto guard = [&](std::function<void()> fn) {
                                     return components::guarded(manager->host.host, std::move(fn));
                                 };
                                 QObject::connect(add, &QPushButton::clicked, list, guard([manager] { manager->add_warehouse(); }));
                                 QObject::connect(name, &QLineEdit::returnPressed, list,
                                                  guard([manager] { manager->add_warehouse(); }));
                                 QObject::connect(close, &QPushButton::clicked, list, guard([handle] { handle.close(); }));
                                 return components::SubpageParts{{list, add_row}, nullptr, {close}};
                             });
    components::run_later(name, [name] { name->setFocus(); });
}

}  // namespace tavrin::ui::views
