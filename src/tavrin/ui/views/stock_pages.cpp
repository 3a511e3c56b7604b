/*
 * Builds the sub-pages that book a goods receipt or a stock adjustment and that manage the
 * warehouses, and turns typed quantities into the integers that stock is counted in. An open
 * function checks the permission, creates the page object and calls its open(), which builds the
 * widgets, makes the object a child of one of them, shows the sub-page and then starts the first
 * read. Reads pair a query lambda holding only copies with a paint lambda that touches the
 * widgets; writes do the same and pass a table from error codes to texts. The typed quantity
 * travels as text inside a callback, because its unit depends on how the product is sold, and the
 * page knows only the product's id or name.
 */
#include "tavrin/ui/views/stock_pages.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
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

namespace tavrin::ui::views {

namespace stock = services::stock;
namespace locations = services::locations;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Location = locations::Location;
using Role = components::ButtonRole;
using Size = components::ButtonSize;

namespace {

// Both separators bring their own spaces, so they are appended straight to a name. Spelling the
// bytes in hex keeps them the same whatever encoding the compiler assumes for the source.
const QString STAR = QString::fromUtf8(" \xE2\x98\x85");
const QString DOT = QString::fromUtf8(" \xC2\xB7 ");
// The row limit passed with both suggestion queries, the one on refresh and the one on typing.
constexpr int SUGGESTIONS = 40;

// The codes the pages show with a text of the stock area's own.
// A quantity's refusal names the field it came from.
const std::vector<components::ErrorKey> MOVEMENT_KEYS{{stock::ERR_PRODUCT_REQUIRED, "stock.product_required"},
                                                      {stock::ERR_WAREHOUSE_REQUIRED, "stock.pick_warehouse"},
                                                      {"invalid_qty", "stock.invalid_qty"},
                                                      {"qty_not_whole", "stock.qty_not_whole"},
                                                      {stock::ERR_QTY_MUST_BE_POSITIVE, "stock.qty_must_be_positive"},
                                                      {stock::ERR_NEGATIVE_STOCK_BLOCKED, "stock.not_enough_stock"}};
// One table serves all four warehouse writes: add, rename, make default and delete.
const std::vector<components::ErrorKey> WAREHOUSE_KEYS{
    {locations::ERR_NAME_REQUIRED, "stock.name_required"},
    {locations::ERR_LOCATION_NOT_FOUND, "stock.location_not_found"},
    {locations::ERR_CANNOT_DELETE_LAST, "stock.cannot_delete_last"}};

// Accepts a decimal comma: "1,5" becomes "1.5". Every comma is replaced, so "1,234.5" becomes
// "1.234.5" and is left to the number parser to judge. An empty field counts as zero, not as an
// unreadable number.
std::string normalized_number(std::string_view text) {
    std::string t = utils::text::trimmed(text);
    std::replace(t.begin(), t.end(), ',', '.');
    return t.empty() ? std::string("0") : t;
}

// Refuses with a message when nobody is signed in as well as when the right is lacking. It runs
// before a page object exists, which is what lets StockPage::user() dereference the user
// unchecked.
bool allowed(const StockHost& host, std::string_view permission) {
    if (host.state->user && host.state->user->can(permission)) return true;
    snack(host.page, tr_key("common.permission_denied"), true);
    return false;
}

// The field comes back without a parent; the caller has to place it in a layout or row.
QLineEdit* field(const QString& name, const QString& value = {}, const QString& hint = {}) {
    auto* edit = new QLineEdit(value);
    edit->setObjectName(name);
    edit->setPlaceholderText(hint);
    edit->setMinimumHeight(40);
    return edit;
}

QPushButton* footer_button(const QString& text, const QString& name) {
    auto* b = components::button(text, name, Role::primary, Size::large);
    b->setMinimumHeight(48);
    return b;
}

// Escape goes back while the page shows (the sub-page puts the screen's handler back on closing).
void escape_goes_back(components::Page* page, const components::SubpageHandle& handle) {
    if (!page) return;
    // The handle is captured by value, because the handler stays in use after the builder that
    // received the reference has returned. Only Escape is reported as handled.
    page->set_key_handler([handle](QKeyEvent* e) {
        if (e->key() != Qt::Key_Escape) return false;
        handle.back();
        return true;
    });
}

// What the stock pages share: the host, the signed-in user, and failures shown on the page.
class StockPage : public QObject, public components::Screen {
public:
    // QObject stands first in the base list, so it is already constructed when Screen receives
    // this.
    explicit StockPage(StockHost host) : Screen(this), host_(std::move(host)) {}

protected:
    QWidget* message_window() const override { return host_.page; }
    // Relies on allowed() having found a signed-in user before the page was created. The writes
    // capture a copy of the user, not this reference.
    const domain::SessionUser& user() const { return *host_.state->user; }
    // Save and add buttons, Enter in the form fields and the menu actions go through this wrapper;
    // typing or choosing a product does not.
    std::function<void()> guard(std::function<void()> fn) const { return components::guarded(host_.host, std::move(fn)); }
    void read_failed(std::exception_ptr error) const { snack(host_.page, components::error_text(error), true); }

    // The page's own copy: the open functions take the host by reference and return while the page
    // is still showing.
    StockHost host_;
};

// A suggestion as the list shows it, and its key: the name, SKU and barcode, then "#" and the id.
struct Suggestion {
    QString text;
    QString key;
};

// Called in the query half of a read, so it only builds strings and must not touch a widget. The
// visible text has the SKU, or the barcode when there is no SKU, while the key holds whichever of
// the two are set.
std::vector<Suggestion> suggestions_of(const std::vector<stock::Product>& found) {
    std::vector<Suggestion> out;
    for (const auto& p : found) {
        QString shown = qs(p.name);
        if (!p.sku.empty())
            shown += DOT + qs(p.sku);
        else if (!p.barcode.empty())
            shown += DOT + qs(p.barcode);
        QStringList key;
        for (const std::string& part : {p.name, p.sku, p.barcode})
            if (!part.empty()) key << qs(part);
        // The id has to stay the last part: choose() looks for the last "#", so one inside a name
        // or SKU does no harm.
        key << "#" + QString::number(p.id);
        out.push_back({shown, key.join(' ')});
    }
    return out;
}

// The page of a receipt or an adjustment: the warehouse, the product (suggestions of active,
// stock-tracked products as the text is typed; a chosen one wins over the text), the quantity,
// the reason of an adjustment and a note; the save writes one movement.
class MovementPage : public StockPage {
public:
    MovementPage(StockHost host, bool adjusting) : StockPage(std::move(host)), adjusting_(adjusting) {
        // A warehouse added or removed elsewhere shows in the drop-down.
        watch_tables({"locations"});
    }

    QWidget* default_focus() const override { return product_; }
    void open();

protected:
    // The suggestions by keyboard, as the till's: Down (or Tab) from the field goes into the
    // list, Enter there (or in the field, with one suggestion) chooses and moves on to the
    // quantity, Up from the first row goes back to the field.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning true below swallows the key, so the widget never sees it; whatever is not
        // handled here goes on as usual.
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        // Qt reports the main Enter key as Key_Return and the one on the number pad as Key_Enter.
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // With an empty list the field keeps its normal keys, so Tab moves on instead of landing
        // in a list without rows.
        if (watched == product_ && suggestions_->count() > 0) {
            // Once a product is chosen, Tab is no longer caught here and leads on to the next
            // field; Down still opens the way into the list.
            if (key->key() == Qt::Key_Down || (key->key() == Qt::Key_Tab && !chosen_)) {
                suggestions_->setFocus(Qt::TabFocusReason);
                suggestions_->setCurrentRow(0);
                return true;
            }
            // With several suggestions Enter picks none of them, since the page cannot tell which
            // was meant.
            if (enter && !chosen_ && suggestions_->count() == 1) {
                pick(suggestions_->item(0));
                return true;
            }
        }
        if (watched == suggestions_) {
            if (enter) {
                pick(suggestions_->currentItem());
                return true;
            }
            // Row -1, no current row, counts as the top too, so Up always leads out of a list
            // without a selection.
            if (key->key() == Qt::Key_Up && suggestions_->currentRow() <= 0) {
                product_->setFocus(Qt::BacktabFocusReason);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

    // The warehouses and the suggestions for the typed text.
    void read_and_paint() override {
        struct Offer {
            std::vector<Location> warehouses;
            std::vector<Suggestion> suggestions;
        };
        // Numbers each suggestion read, whether started here or by typing, and only the latest
        // number may paint. If read 3 for "co" finishes after read 4 for "col", 3 no longer equals
        // the counter and its rows are dropped.
        const std::uint64_t read = ++suggestion_reads_;
        // The organisation and the typed text are copied as the lambda is made, so the query uses
        // neither the widgets nor this.
        read_then_paint<Offer>(
            [org = user().organization_id, query = typed()] {
                return Offer{locations::read_locations(org),
                             suggestions_of(stock::tracked_product_suggestions(org, query, SUGGESTIONS))};
            },
            [this, read](Offer offer) {
                // The warehouses do not depend on the typed text, so they are painted even when
                // the suggestions of this read have been overtaken.
                paint_warehouses(offer.warehouses);
                if (read == suggestion_reads_) paint_suggestions(offer.suggestions);
            },
            [this](std::exception_ptr error) { read_failed(error); });
    }

private:
    std::string typed() const { return utils::text::trimmed(ss(product_->text())); }

    void read_suggestions() {
        // Shares its counter with read_and_paint(), so a keystroke also outdates the suggestions
        // of a refresh still under way.
        const std::uint64_t read = ++suggestion_reads_;
        read_then_paint<std::vector<Suggestion>>(
            [org = user().organization_id, query = typed()] {
                return suggestions_of(stock::tracked_product_suggestions(org, query, SUGGESTIONS));
            },
            [this, read](std::vector<Suggestion> found) {
                if (read == suggestion_reads_) paint_suggestions(found);  // a newer text is on its way
            },
            [this](std::exception_ptr error) { read_failed(error); });
    }

    // Live warehouses, default first (" ★"), then by name; the choice kept while it exists, else
    // the screen's filter choice, else the default, else the first, else the user's location.
    void paint_warehouses(const std::vector<Location>& rows) {
        // Taken before clear(), which drops the current item along with its id.
        const QString kept = warehouse_->currentIndex() >= 0 ? warehouse_->currentData().toString() : QString();
        // Clearing and refilling moves the current index several times; listeners are not to hear
        // of these passing states.
        const QSignalBlocker block(warehouse_);
        warehouse_->clear();
        // The id is stored as text, and the findData() calls below search for text; both sides
        // have to keep the same form.
        for (const auto& l : rows) warehouse_->addItem(qs(l.name) + (l.is_default ? STAR : QString()), QString::number(l.id));
        int index = kept.isEmpty() ? -1 : warehouse_->findData(kept);
        // findData() gives -1 for a warehouse that is gone, which leads on to the next fallback.
        // With rows 3 (default), 7 and 9, a kept choice of 5 and the screen's filter on 7, the
        // first lookup gives -1 and the second gives index 1.
        if (index < 0) {
            const auto want = host_.selected_warehouse ? host_.selected_warehouse() : std::nullopt;
            index = want ? warehouse_->findData(QString::number(*want)) : -1;
        }
        if (index < 0 && !rows.empty()) index = 0;  // the default sorts first, else the first one
        if (index < 0) index = warehouse_->findData(QString::number(user().location_id));
        // Without any warehouse the index is -1, nothing is selected, and chosen_warehouse()
        // returns nothing.
        warehouse_->setCurrentIndex(index);
    }

    // Leaves chosen_ and its label alone, so a refresh after a choice does not undo it. clear()
    // deletes the old items, so no item pointer may be kept from one paint to the next.
    void paint_suggestions(const std::vector<Suggestion>& found) {
        suggestions_->clear();
        for (const auto& s : found) {
            auto* item = new QListWidgetItem(s.text, suggestions_);
            item->setData(Qt::UserRole, s.key);
        }
        if (host_.page) host_.page->request_repaint();
    }

    void show_choice(const std::optional<QString>& text) {
        selection_->setText(text ? *text : tr_key("stock.product_pick"));
        components::set_role(selection_, text ? "strong" : "muted");
    }

    // A choice by keyboard: the quantity is next.
    void pick(QListWidgetItem* item) {
        // The list has no current item when no row is selected; the focus then stays where it is.
        if (!item) return;
        choose(item);
        qty_->setFocus(Qt::TabFocusReason);
        qty_->selectAll();
    }

    // Copies the id and text out of the item, which the next paint deletes. The product field
    // keeps what was typed: setting its text here would fire textChanged, and that handler clears
    // the choice again.
    void choose(QListWidgetItem* item) {
        if (!item) return;
        const QString key = item->data(Qt::UserRole).toString();
        bool ok = false;
        // "Cola A17 #58" gives 58. If what follows the last "#" is not a number, nothing is chosen
        // and the label returns to its prompt.
        const std::int64_t id = key.mid(key.lastIndexOf('#') + 1).toLongLong(&ok);
        chosen_ = ok ? std::optional<std::int64_t>(id) : std::nullopt;
        show_choice(ok ? std::optional<QString>(item->text()) : std::nullopt);
    }

    // With nothing selected the item data is an empty text, which fails the conversion. The
    // missing id goes into the entry as it is; the page does not refuse it itself.
    std::optional<std::int64_t> chosen_warehouse() const {
        bool ok = false;
        const std::int64_t id = warehouse_->currentData().toString().toLongLong(&ok);
        if (!ok || warehouse_->currentIndex() < 0) return std::nullopt;
        return id;
    }

    void save() {
        // The save button and Enter in the quantity or note field all lead here, so a second press
        // while a write is under way must not book the movement twice.
        if (saving_) return;
        stock::MovementEntry entry;
        // Both the choice and the text are handed over, so a product can also be entered by text
        // alone, without picking a suggestion.
        entry.product_id = chosen_;
        entry.product_text = ss(product_->text());
        entry.location_id = chosen_warehouse();
        entry.note = ss(note_->text());
        // The text is parsed only when the callback is given sold_by: "2,5" means 2500 grams for a
        // product sold by weight but is refused for one sold by the unit. A refusal leaves the
        // callback as a stock::StockError whose code MOVEMENT_KEYS turns into a message.
        entry.qty = [adjusting = adjusting_, text = ss(qty_->text())](std::string_view sold_by) {
            return adjusting ? parse_stock_delta(sold_by, text) : parse_stock_qty(sold_by, text);
        };
        // A receipt page has no reason field, and the entry's reason code stays at its default.
        if (reason_) {
            entry.reason_code = reason_->currentIndex() < 0 ? std::string(stock::REASON_ADJUSTMENT)
                                                            : ss(reason_->currentData().toString());
        }
        // Both outcomes have to reset this, the success callback and the failure callback at the
        // end; otherwise the page could not save again.
        saving_ = true;
        write_then_refresh<stock::StockMovement>(
            [u = user(), entry, adjusting = adjusting_] {
                return adjusting ? stock::adjust_entry(u, entry) : stock::receive_entry(u, entry);
            },
            [this](stock::StockMovement) {
                saving_ = false;
                // What is needed after the close is copied out first: this object is a child of a
                // widget on the sub-page, so closing can delete it, and no member may be used
                // afterwards. The QPointer becomes null should the page itself go away.
                const QPointer<components::Page> page = host_.page;
                const bool adjusting = adjusting_;
                handle_.close();  // the screen reads again as it shows
                snack(page, tr_key(adjusting ? "stock.adjust_success" : "stock.receive_success"));
            },
            MOVEMENT_KEYS, [this] { saving_ = false; });
    }

    const bool adjusting_;
    // Assigned when open_subpage() returns, and used by save() to close the page.
    components::SubpageHandle handle_;
    QComboBox* warehouse_ = nullptr;
    QLineEdit* product_ = nullptr;
    QListWidget* suggestions_ = nullptr;
    QLabel* selection_ = nullptr;
    QLineEdit* qty_ = nullptr;
    // Null on a receipt page.
    QComboBox* reason_ = nullptr;
    QLineEdit* note_ = nullptr;
    // Set by choose() and cleared by every change of the product text, so it cannot outlast the
    // text it was chosen under.
    std::optional<std::int64_t> chosen_;
    std::uint64_t suggestion_reads_ = 0;
    bool saving_ = false;
};

// Has to run once, straight after construction: the other methods use the widgets made here
// without checking them. Until setParent() nothing owns the object; from then on Qt deletes it
// together with the picker, and its connections end with it.
void MovementPage::open() {
    warehouse_ = new QComboBox;
    warehouse_->setObjectName("stock.page.warehouse");
    warehouse_->setMinimumHeight(40);

    auto* picker = new QWidget;
    picker->setObjectName("stock.product_picker");
    auto* col = new QVBoxLayout(picker);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(components::role_label(tr_key("stock.product"), components::LabelRole::hint));
    product_ = field("stock.product", {}, tr_key("stock.search_hint"));
    components::set_tip(product_, tr_key("stock.search_hint"));
    col->addWidget(product_);
    suggestions_ = new QListWidget;
    suggestions_->setObjectName("stock.product.suggestions");
    suggestions_->setMaximumHeight(220);
    col->addWidget(suggestions_);
    selection_ = components::role_label(tr_key("stock.product_pick"), components::LabelRole::muted,
                                        "stock.product.selection");
    col->addWidget(selection_);
    // Every change drops the choice and starts a read at once, without a delay; the read counter
    // sorts out replies that arrive late.
    connect(product_, &QLineEdit::textChanged, this, [this] {
        chosen_.reset();
        show_choice(std::nullopt);
        read_suggestions();
    });
    // Depending on the platform's style, one click can fire both signals; choosing the same item
    // twice gives the same result. Enter does not come this way, as the event filter takes it
    // first and also moves the focus.
    connect(suggestions_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(item); });
    connect(suggestions_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { choose(item); });
    product_->installEventFilter(this);
    suggestions_->installEventFilter(this);

    // A receipt starts from 1. An adjustment starts from 0 because its field holds a signed
    // change, read by parse_stock_delta().
    qty_ = field(adjusting_ ? "stock.qty_delta" : "stock.qty", adjusting_ ? "0" : "1", tr_key("stock.qty_hint_detail"));
    if (adjusting_) {
        reason_ = new QComboBox;
        reason_->setObjectName("stock.reason");
        reason_->setMinimumHeight(40);
        // The first item added to an empty drop-down becomes the current one, so an adjustment
        // starts with this reason.
        reason_->addItem(tr_key("stock.reason_adjustment"), qs(stock::REASON_ADJUSTMENT));
        reason_->addItem(tr_key("stock.reason_damage"), qs(stock::REASON_DAMAGE));
    }
    note_ = field("stock.note");
    QList<QWidget*> body{captioned(tr_key("stock.warehouse"), warehouse_), picker,
                         captioned(tr_key(adjusting_ ? "stock.qty_delta" : "stock.qty_hint"), qty_)};
    if (reason_) body << captioned(tr_key("stock.reason"), reason_);
    body << captioned(tr_key("common.notes"), note_);
    auto* save = footer_button(tr_key("common.save"), "stock.save");
    components::mark_form_save(save);  // Ctrl+S, as on every form
    // The local button hides the method of the same name, hence the explicit this->save().
    connect(save, &QPushButton::clicked, this, guard([this] { this->save(); }));
    connect(qty_, &QLineEdit::returnPressed, this, guard([this] { this->save(); }));
    connect(note_, &QLineEdit::returnPressed, this, guard([this] { this->save(); }));

    setParent(picker);  // the page owns the screen
    // The builder captures this function's locals by reference, so it may run only during the
    // call.
    handle_ = components::open_subpage(
        host_.host, host_.page, tr_key(adjusting_ ? "stock.adjust" : "stock.receive"),
        [&](const components::SubpageHandle& handle) {
            escape_goes_back(host_.page, handle);
            return components::SubpageParts{body, nullptr, {save}, product_};
        },
        host_.refresh);
    // Comes last, since painting needs the widgets above; it fills the warehouses and the first
    // suggestions for the still empty text.
    refresh();
}

// The warehouse manager: the organisation's warehouses, each with its menu (rename, make the
// default, delete; the default offers only rename), and a field that adds one.
class WarehousesPage : public StockPage {
public:
    explicit WarehousesPage(StockHost host) : StockPage(std::move(host)) { watch_tables({"locations"}); }

    QWidget* default_focus() const override { return name_; }
    void open();

protected:
    void read_and_paint() override {
        read_then_paint<std::vector<Location>>(
            [org = user().organization_id] { return locations::read_locations(org); },
            [this](std::vector<Location> rows) { paint(rows); }, [this](std::exception_ptr error) { read_failed(error); });
    }

private:
    void paint(const std::vector<Location>& rows) {
        auto* layout = list_->layout();
        // takeAt() hands over the layout item, and deleting that item does not delete its widget,
        // so the two are disposed of separately.
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                // deleteLater() waits for the event loop, so without hide() the old row could
                // still be seen beside the new ones. The delay also spares a row whose own menu
                // signal is still being handled.
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        if (rows.empty())
            layout->addWidget(components::role_label(tr_key("common.none"), components::LabelRole::muted, "stock.wh.none"));
        for (const auto& l : rows) layout->addWidget(row(l));
        if (host_.page) host_.page->request_repaint();
    }

    QWidget* row(const Location& l) {
        // The id and name are copied because l refers into the vector being painted, while the
        // menu actions run long after it is gone.
        const std::int64_t id = l.id;
        const QString name_text = qs(l.name);
        auto* tile = new QFrame;
        tile->setObjectName("stock.wh.row." + QString::number(id));
        components::set_role(tile, "row");
        auto* h = new QHBoxLayout(tile);
        h->setContentsMargins(8, 8, 8, 8);
        QString title = name_text;
        if (l.is_default) title += DOT + tr_key("stock.warehouse_default");
        h->addWidget(components::role_label(title, components::LabelRole::strong, "stock.wh.name"), 1);
        auto* more = components::icon_button("more_vert", components::tokens().ink, tr_key("common.actions"));
        more->setObjectName("stock.wh.menu." + QString::number(id));
        more->setPopupMode(QToolButton::InstantPopup);
        // A child of the button, so it goes away with the row at the next paint.
        auto* menu = new QMenu(more);
        auto add = [&](const char* key, const char* icon, const QString& action_name, std::function<void()> fn) {
            QAction* a = menu->addAction(components::icon(icon, components::tokens().ink, 18), tr_key(key));
            a->setObjectName(action_name);
            // The tile is the connection's context, so the action is disconnected when its row is
            // deleted.
            connect(a, &QAction::triggered, tile, guard(std::move(fn)));
        };
        const QString suffix = QString::number(id);
        add("common.edit", "edit", "stock.wh.edit." + suffix, [this, id, name_text] { rename(id, name_text); });
        if (!l.is_default) {
            add("stock.set_default_warehouse", "star", "stock.wh.default." + suffix, [this, id] { make_default(id); });
            add("common.delete", "delete", "stock.wh.delete." + suffix, [this, id, name_text] { confirm_remove(id, name_text); });
        }
        more->setMenu(menu);
        h->addWidget(more);
        return tile;
    }

    // The list follows each write on its change notice.
    void add_warehouse() {
        // Only a success clears the field; a refused name stays there to be corrected.
        write_then_refresh<Location>(
            [u = user(), name = ss(name_->text())] { return locations::create_location(u, name); },
            // The screen stays on what it showed: a new warehouse holds nothing yet.
            [this](Location) { name_->clear(); },
            WAREHOUSE_KEYS);
    }

    void make_default(std::int64_t id) {
        write_then_refresh<Location>([u = user(), id] { return locations::set_default_location(u, id); }, {},
                                     WAREHOUSE_KEYS);
    }

    // A warehouse's delete takes it from the shop: asked first, on the same page the products ask.
    void confirm_remove(std::int64_t id, const QString& name) {
        components::open_confirm_subpage(host_.host, host_.page, tr_key("common.delete"),
                                         qs(i18n::t("stock.confirm_delete_warehouse", {{"name", ss(name)}})),
                                         guard([this, id] { remove(id); }), tr_key("common.delete"), true);
    }

    // The filter is reset only if it stood on the deleted warehouse: an empty selected_warehouse()
    // never equals an id. Both host callbacks are optional and are tested before use.
    void remove(std::int64_t id) {
        write_then_refresh([u = user(), id] { locations::soft_delete_location(u, id); },
                           [this, id] {
                               // The filter's warehouse gone, the filter goes back to all of them.
                               if (host_.selected_warehouse && host_.selected_warehouse() == id && host_.select_warehouse)
                                   host_.select_warehouse("all");
                           },
                           WAREHOUSE_KEYS);
    }

    void rename(std::int64_t id, const QString& current) {
        auto* edit = field("stock.rename.name", current);
        auto* save = footer_button(tr_key("common.save"), "stock.rename.save");
        components::mark_form_save(save);
        components::open_subpage(host_.host, host_.page, tr_key("stock.rename_warehouse"),
                                 [&](const components::SubpageHandle& handle) {
                                     escape_goes_back(host_.page, handle);
                                     // The plain edit pointer is usable here because both
                                     // connections below have the field as their context: once it
                                     // is destroyed, submit can no longer be triggered. The id and
                                     // the handle are copied, since submit outlives this function.
                                     auto submit = guard([this, id, edit, handle] {
                                         write_then_refresh<Location>(
                                             [u = user(), id, name = ss(edit->text())] {
                                                 return locations::rename_location(u, id, name);
                                             },
                                             [this, at = QPointer<QWidget>(edit), handle](Location) {
                                                 // Unless the page was left meanwhile.
                                                 QWidget* shown = host_.host->content();
                                                 // Two tests are needed: the QPointer is null once
                                                 // the field has been destroyed, and the ancestor
                                                 // test covers a field that still exists on a page no
                                                 // longer shown.
                                                 if (at && shown && shown->isAncestorOf(at)) handle.close();
                                             },
                                             WAREHOUSE_KEYS);
                                     });
                                     connect(save, &QPushButton::clicked, edit, submit);
                                     connect(edit, &QLineEdit::returnPressed, edit, submit);
                                     return components::SubpageParts{
                                         {captioned(tr_key("stock.warehouse_name"), edit)}, nullptr, {save}, edit};
                                 });
    }

    QWidget* list_ = nullptr;
    QLineEdit* name_ = nullptr;
};

// Follows the same order as the movement page: widgets, connections, parent, sub-page, first read.
// The list starts with an empty layout, and paint() supplies its rows.
void WarehousesPage::open() {
    list_ = new QWidget;
    list_->setObjectName("stock.wh.list");
    auto* col = new QVBoxLayout(list_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    name_ = field("stock.wh.new_name", {}, tr_key("stock.warehouse_name"));
    auto* add = components::button(tr_key("stock.add_warehouse"), "stock.wh.add", Role::outlined, Size::medium, "add");
    components::mark_form_save(add);  // the page's one form: the new warehouse's name
    auto* add_row = new components::ResponsiveRow;
    // The name and the button each take the full 12 columns at the narrowest width; at the next
    // one 8 + 4 share a row.
    add_row->add(name_, {.xs = 12, .sm = 8});
    add_row->add(add, {.xs = 12, .sm = 4});
    auto* close = footer_button(tr_key("common.close"), "stock.wh.close");
    connect(add, &QPushButton::clicked, this, guard([this] { add_warehouse(); }));
    connect(name_, &QLineEdit::returnPressed, this, guard([this] { add_warehouse(); }));

    setParent(list_);  // the page owns the screen
    components::open_subpage(
        host_.host, host_.page, tr_key("stock.manage_warehouses"),
        [&](const components::SubpageHandle& handle) {
            escape_goes_back(host_.page, handle);
            // Connected inside the builder because the handle first exists there; the lambda keeps
            // its own copy.
            connect(close, &QPushButton::clicked, this, guard([handle] { handle.close(); }));
            return components::SubpageParts{{list_, add_row}, nullptr, {close}, name_};
        },
        host_.refresh);
    refresh();
}

}  // namespace

// Returns grams for a product sold by weight and whole units otherwise: "1,25" gives 1250 by
// weight, "3" gives 3 by the unit. An empty text is read as 0, which the weight branch refuses as
// not positive.
std::int64_t parse_stock_qty(std::string_view sold_by, std::string_view text) {
    const std::string number = normalized_number(text);
    if (services::qty::normalize_sold_by(sold_by) == services::qty::SOLD_BY_WEIGHT) {
        std::int64_t grams = 0;
        try {
            grams = services::qty::kg_to_grams(number);
        } catch (const utils::DecimalError&) {
            // The number library's exception is turned into a StockError, whose code MOVEMENT_KEYS
            // can look up.
            throw stock::StockError("invalid_qty");
        }
        if (grams <= 0) throw stock::StockError(stock::ERR_QTY_MUST_BE_POSITIVE);
        return grams;
    }
    // The scale is taken after normalising, so "2,00" has no decimals left and passes as 2, while
    // "2,5" keeps one and is refused.
    const auto value = utils::Decimal::try_parse(number);
    if (!value) throw stock::StockError("invalid_qty");
    // Units are whole: "2,5" of a unit product is refused, never cut to 2.
    if (value->normalized().scale() > 0) throw stock::StockError("qty_not_whole");
    try {
        // Truncation cuts nothing, as only whole values get this far. What can still fail is a
        // number too large for 64 bits, reported as invalid.
        return value->to_int64(utils::Rounding::truncate);
    } catch (const utils::DecimalError&) {
        throw stock::StockError("invalid_qty");
    }
}

// Takes the minus off before parsing and puts it back on the result, because the weight branch
// refuses anything not above zero. By weight "-1,5" is parsed as "1.5", gives 1500 and returns
// -1500; "- 3" by the unit gives -3, as the space after the sign is trimmed.
std::int64_t parse_stock_delta(std::string_view sold_by, std::string_view text) {
    std::string t = utils::text::trimmed(text);
    std::replace(t.begin(), t.end(), ',', '.');
    if (!t.empty() && t.front() == '-') return -parse_stock_qty(sold_by, utils::text::trimmed(t.substr(1)));
    return parse_stock_qty(sold_by, t);
}

// Asks for the same right as an adjustment. The pointer from new is not kept, because open() gives
// the object its Qt parent.
void open_receive_page(const StockHost& host) {
    if (allowed(host, domain::STOCK_ADJUST)) (new MovementPage(host, false))->open();
}

void open_adjust_page(const StockHost& host) {
    if (allowed(host, domain::STOCK_ADJUST)) (new MovementPage(host, true))->open();
}

// Needs a different right from the other two pages: a user who may only adjust stock gets the
// refusal message here.
void open_warehouses_page(const StockHost& host) {
    if (allowed(host, domain::MANAGE_SETTINGS)) (new WarehousesPage(host))->open();
}

}  // namespace tavrin::ui::views
