/*
 * Builds the back-office screen for price lists and promotions: two tabs of cards and, opened over
 * them in the same sub-page host, the forms for a new list, a list's prices and a promotion. A
 * refresh reads both lists off the loop and replaces the cards; a card's button or the menu reads
 * what a form needs and opens it; the form's save checks its input on the loop, writes off it and
 * then closes the form. A read that a newer request of its kind has overtaken is dropped by its
 * generation number. The form saves share one writing flag, while deletes ask first and go around
 * it. The frame is built before the first refresh, because painting goes straight into the tabs'
 * widgets.
 */
#include "tavrin/ui/views/pricing_view.hpp"

#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/pricing.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/card_rows.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"
#include "tavrin/ui/views/products_fields.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <QAction>
#include <QEvent>
#include <QCompleter>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QStringListModel>
#include <QTabWidget>
#include <QKeyEvent>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <stdexcept>

namespace tavrin::ui::views {

namespace price_lists = services::price_lists;
namespace pricing = services::pricing;
namespace promotions = services::promotions;
using components::Page;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using namespace backoffice;

namespace {

// Enter in a price cell keeps the price and goes on to the next row, as Tab does; the list is
// saved by its button (or Ctrl+S) only.
class NextRowOnEnter : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The table makes its delegate the event filter of the cell editors it opens, so `object` is
    // the editor being typed in. Keys other than a plain Enter go to the base class, which handles
    // Tab, Escape and the loss of focus.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            // The Enter of the number pad carries KeypadModifier, so that bit is masked out before
            // the test. Enter with Shift, Ctrl or Alt is left to the base class.
            if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
                if (auto* editor = qobject_cast<QWidget*>(object)) {
                    // The commit has to come before the close: it moves the typed text into the
                    // cell, and closing first would end the editor with the text still in it.
                    // Returning true afterwards keeps the base class from handling the same Enter
                    // a second time.
                    emit commitData(editor);
                    emit closeEditor(editor, QAbstractItemDelegate::EditNextItem);
                    return true;
                }
            }
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }
};

// A middle dot with a space on both sides. It is parsed as well as shown: the promotion editor
// cuts a suggestion's text at the first DOT to get the product's name, so a change here changes
// that too.
const QString DOT = QString::fromUtf8(" \xC2\xB7 ");
constexpr int LINE_EDITOR_PRODUCTS = 500;
constexpr int SUGGESTIONS = 40;

// A number as the interface language writes it ("350,00" in Portuguese, "350.00" in English);
// the fields read either separator back.
QString in_language(QString number, const std::string& separator) { return number.replace('.', qs(separator)); }
// Asks for the interface language at the moment of the call. Code that runs off the loop uses the
// overload above with a separator fetched beforehand, as edit_lines does for read_lines.
QString in_language(QString number) { return in_language(std::move(number), i18n::decimal_separator(i18n::get_language())); }

// A promotion's value as the editor shows it: a fixed price in major units, else the decimal.
QString value_text(const promotions::Promotion& p, int places) {
    // A fixed price is stored as a whole number of minor units, so to_minor is given zero places
    // and does not scale it; major_text then does the one shift. With two places a stored 6000
    // stands for 60 major units.
    if (p.promotion_type == promotions::PROMO_FIXED_PRICE)
        return in_language(major_text(utils::to_minor(p.value, 0), places, true));
    return in_language(qs(p.value.normalized().to_string()));
}

// A fixed price as money, a percentage with its sign ("Preço fixo · 60,00", "Desconto · 10%").
QString promo_subtitle(const promotions::Promotion& p, int places, const std::string& target) {
    // The parts come in a fixed order, joined by DOT: code, kind, quantities or value, target,
    // dates. A part that does not apply is left out, so a 10% promotion on everything without
    // dates has four parts: code, kind, "10%" and the text for "all".
    QString sub = qs(p.code) + DOT + tr_key(promotions::promo_type_label_key(p));
    if (p.promotion_type == promotions::PROMO_BUY_X_GET_Y) {
        // A missing quantity is shown as 0 here, while the editor fills the same gap with 2 and 1.
        sub += DOT + qs(i18n::t("pricing.buy_x_get_y_summary", {{"buy", std::to_string(p.buy_qty.value_or(0))},
                                                                 {"get", std::to_string(p.get_qty.value_or(0))}}));
    } else if (!p.value.is_zero()) {
        // A value of zero adds nothing to the line, so no card reads "0%".
        if (p.promotion_type == promotions::PROMO_FIXED_PRICE)
            sub += DOT + in_language(major_text(utils::to_minor(p.value, 0), places));
        else
            sub += DOT + value_text(p, places) + "%";
    }
    // What it applies to: everything, or the product's or the category's name.
    if (p.scope == promotions::SCOPE_PRODUCT || p.scope == promotions::SCOPE_CATEGORY)
        sub += DOT + qs(i18n::t(p.scope == promotions::SCOPE_PRODUCT ? "pricing.applies_to_product"
                                                                     : "pricing.applies_to_category",
                                {{"name", target.empty() ? std::string("\u2014") : target}}));
    else
        sub += DOT + tr_key("pricing.applies_to_all");
    // Either date may be missing. One alone is shown without the dash, and with neither the
    // subtitle ends at the target.
    QStringList dates;
    if (p.starts_at) dates << tr_key("pricing.starts_at") + ": " + qs(promotions::format_promo_date(p.starts_at));
    if (p.ends_at) dates << tr_key("pricing.ends_at") + ": " + qs(promotions::format_promo_date(p.ends_at));
    if (!dates.isEmpty()) sub += DOT + dates.join(QString::fromUtf8(" \xE2\x80\x94 "));
    return sub;
}

// The host is the QObject parent, so the screen is deleted with it and needs no other owner. The
// page and the state are borrowed and have to outlive it.
class PricingScreen : public QObject, public components::Screen {
public:
    PricingScreen(Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        // Comes first because lists_ and promos_ hold null pointers until the frame is built, and
        // the paint methods write through them unchecked.
        build_frame();
        // Names the two tables whose changes the screen follows. The callback of a form's save
        // closes the form and reports, but does not touch the cards itself.
        watch_tables({"price_lists", "promotions"});
    }

    // The lists are read off the loop and only their rows repainted: read even under a form,
    // so they are current when it closes.
    void read_and_paint() override {
        // Taken on the loop and copied into the read, so the code that runs off the loop touches
        // neither the state nor the screen.
        const std::int64_t org = user().organization_id;
        // Numbers this read. If a second refresh starts while the first is still running, the
        // counter stands at 2; the first answer then compares its 1 with 2 and is dropped, even
        // when it arrives last.
        const std::uint64_t generation = ++list_generation_;
        read_then_paint<pricing::Overview>(
            [org] { return pricing::read_overview(org); },
            [this, generation](pricing::Overview data) {
                if (generation != list_generation_) return;
                paint_lists(data.lists);
                paint_promos(data.promotions, data.places, data.targets);
                page_->request_repaint();
            },
            [this, generation](std::exception_ptr error) {
                // The failure of an overtaken read stays silent, as the newer one reports for
                // itself. After a failure the cards remain as they were.
                if (generation == list_generation_) snack(page_, components::error_text(error), true);
            });
    }

protected:
    QWidget* message_window() const override { return page_; }

    // Outside a scroller the header gets no height for its width: it is given it on resize.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == frame_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            header_->setFixedHeight(header_->heightForWidth(frame_->width()));
        // The event is only watched, not consumed: the frame still gets its own resize and show.
        return QObject::eventFilter(watched, event);
    }

private:
    // Dereferenced unchecked, so the screen needs a signed-in user for as long as it is used. The
    // writes take a copy of the user with them instead of this reference.
    const domain::SessionUser& user() const { return *state_.user; }

    // One list of a tab: the cards, or the empty state in their place.
    struct Tab {
        // Both widgets belong to the tab's box, not to this struct. After the first paint exactly
        // one of them is visible, switched by show_rows.
        card_rows::CardRowView* rows = nullptr;
        QWidget* empty = nullptr;
    };

    // Builds a tab's box and returns the two widgets that take turns in it; the box itself is
    // reached as the parent of `rows`. `edit` gets the row's id, `remove` also its title, which
    // names the row in the question asked before a delete.
    Tab tab_view(const QString& name, std::string_view empty_key, std::string_view hint_key,
                 std::function<void(std::int64_t)> edit, std::function<void(std::int64_t, const QString&)> remove) {
        auto* box = new QWidget;
        box->setObjectName(name);
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(components::scroll_content_padding(4));
        col->setSpacing(0);
        Tab tab;
        tab.rows = new card_rows::CardRowView;
        tab.rows->setObjectName(name + ".rows");
        tab.rows->rows()->setObjectName(name + ".model");
        tab.rows->on_action = [this, edit = std::move(edit), remove = std::move(remove)](
                                  const card_rows::Row& r, const std::string& action, const QPoint&) {
            // guarded returns a wrapped callable that is run at once, which is why `edit` and
            // `remove` may be captured by reference. The id and the title are copied, so they stay
            // valid should the rows be replaced while the action runs.
            if (action == "edit") components::guarded(host_, [&edit, id = r.id] { edit(id); })();
            if (action == "delete") components::guarded(host_, [&remove, id = r.id, name = r.title] { remove(id, name); })();
        };
        col->addWidget(tab.rows, 1);
        tab.empty = components::empty_state(empty_key, hint_key);
        // Hidden until a read has shown that there are no rows; otherwise the tab would claim to
        // be empty while the first read is still on its way.
        tab.empty->hide();
        col->addWidget(tab.empty, 1);
        return tab;
    }

    // Title, menu and tabs are built once; a refresh only replaces the rows of the two lists.
    void build_frame() {
        frame_ = new QWidget;
        frame_->setObjectName("pricing.page");
        auto* col = new QVBoxLayout(frame_);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(10);
        const auto t = components::tokens();
        auto* menu_button = components::icon_button("more_vert", t.primary, tr_key("common.actions"), nullptr, 22,
                                                    tr_key("common.actions"));
        menu_button->setObjectName("pricing.actions");
        menu_button->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menu_button);
        QAction* nl = menu->addAction(tr_key("pricing.new_list"));
        nl->setObjectName("pricing.new_list");
        connect(nl, &QAction::triggered, this, components::guarded(host_, [this] { open_new_list(); }));
        QAction* np = menu->addAction(tr_key("pricing.new_promo"));
        np->setObjectName("pricing.new_promo");
        // No id opens the same editor with empty fields, for a new promotion.
        connect(np, &QAction::triggered, this, components::guarded(host_, [this] { edit_promo(std::nullopt); }));
        menu_button->setMenu(menu);
        auto* header = components::title_with_menu(components::section_title(tr_key("pricing.title")), menu_button);
        col->addWidget(header);
        header_ = header;
        // Installed after header_ is set, because the filter uses header_ without a null check.
        frame_->installEventFilter(this);
        tabs_ = new QTabWidget;
        tabs_->setObjectName("pricing.tabs");
        lists_ = tab_view(
            "pricing.lists", "pricing.no_lists", "pricing.no_lists_hint", [this](std::int64_t id) { edit_lines(id); },
            [this](std::int64_t id, const QString& name) { delete_list(id, name); });
        promos_ = tab_view(
            "pricing.promos", "pricing.no_promos", "pricing.no_promos_hint",
            [this](std::int64_t id) { edit_promo(id); }, [this](std::int64_t id, const QString& name) { delete_promo(id, name); });
        // Adding the rows to the box's layout made the box their parent, so parentWidget() is the
        // whole tab, empty state included.
        tabs_->addTab(lists_.rows->parentWidget(), tr_key("pricing.price_lists"));
        tabs_->addTab(promos_.rows->parentWidget(), tr_key("pricing.promotions"));
        col->addWidget(tabs_, 1);
        // frame_ serves as a marker from here on: a read that wants to open a form compares it
        // with host_->content() to see whether the lists are still on show.
        host_->swap_content(frame_);
    }

    // A row's card: found by its code, edit and delete at its right (delete rightmost).
    static card_rows::Row card(std::int64_t id, const std::string& code, const QString& title, const QString& subtitle) {
        card_rows::Row r;
        r.id = id;
        r.key = qs(code);
        r.title = title;
        r.subtitle = subtitle;
        // The handler in tab_view tells the actions apart by the words "edit" and "delete";
        // another action here needs its own branch there.
        r.actions = {{"delete", "delete", "danger"}, {"edit", "edit", "primary"}};
        return r;
    }

    static void show_rows(const Tab& tab, std::vector<card_rows::Row> rows) {
        // Taken before the move on the next line, after which `rows` can no longer be asked
        // whether it was empty.
        const bool none = rows.empty();
        tab.rows->rows()->set_rows(std::move(rows));
        tab.rows->setVisible(!none);
        tab.empty->setVisible(none);
    }

    void paint_lists(const std::vector<price_lists::PriceList>& lists) {
        std::vector<card_rows::Row> rows;
        for (const auto& l : lists) rows.push_back(card(l.id, l.code, qs(l.name), qs(l.code)));
        show_rows(lists_, std::move(rows));
    }

    void paint_promos(const std::vector<promotions::Promotion>& promos, int places,
                      const std::map<std::int64_t, std::string>& targets) {
        std::vector<card_rows::Row> rows;
        for (const auto& p : promos) {
            // A promotion without an entry gets an empty name. promo_subtitle turns that into a
            // dash for a product or category scope and does not use it for a promotion on
            // everything.
            const auto target = targets.find(p.id);
            rows.push_back(card(p.id, p.code, qs(p.name),
                                promo_subtitle(p, places, target == targets.end() ? std::string() : target->second)));
        }
        show_rows(promos_, std::move(rows));
    }

    // A form's save runs once at a time, off the loop; the form closes when it is done (unless
    // it was closed meanwhile) and the lists follow on the change notice.
    template <class R>
    void save_then_close(QWidget* form_field, const components::SubpageHandle& sub, std::function<R()> write,
                         std::vector<components::ErrorKey> keys = {}) {
        if (writing_) return;
        // One flag for the whole screen, so a save still running also holds off the save of
        // another form, without a message. Both the success and the failure callback have to clear
        // it; a path that forgot to would leave later saves ignored until the screen is built
        // again.
        writing_ = true;
        write_then_refresh<R>(
            std::move(write),
            [this, field = QPointer<QWidget>(form_field), sub](R) {
                writing_ = false;
                // The field stands for its form. The QPointer is null once the form is deleted,
                // and isAncestorOf tells whether that form is the page on show, so a late answer
                // does not close a page opened since. The "saved" message appears either way.
                if (field && host_->content() && host_->content()->isAncestorOf(field)) sub.close();
                snack(page_, tr_key("common.saved"));
            },
            std::move(keys), [this] { writing_ = false; });
    }

    // ---- Price lists ----

    // A delete asks first, on the page the products ask on; nothing is written before the answer.
    void confirm_delete(std::string_view question_key, const QString& name, std::function<void()> write) {
        components::open_confirm_subpage(
            host_, page_, tr_key("common.delete"), qs(i18n::t(std::string(question_key), {{"name", ss(name)}})),
            components::guarded(host_, [this, write = std::move(write)] {
                // Runs once the question is answered with yes. It does not look at writing_, so a
                // form's save in progress does not hold a delete back.
                write_then_refresh(write, [this] { snack(page_, tr_key("common.deleted")); });
            }),
            tr_key("common.delete"), true);
    }

    // A list's delete takes its prices from the customers who have it.
    void delete_list(std::int64_t id, const QString& name) {
        // The user and the id are copied into the write when the question opens, so it needs
        // nothing from the screen when it runs off the loop later.
        confirm_delete("pricing.confirm_delete_list", name, [u = user(), id] { price_lists::delete_price_list(u, id); });
    }

    void open_new_list() {
        auto* code = line_field("pricing.list_form.code");
        auto* name = line_field("pricing.list_form.name");
        auto save = [=, this](const components::SubpageHandle& sub) {
            // The texts are read here, on the loop, and travel as copies: widgets may not be
            // touched from the write, which runs off the loop. `code` is passed as well, as the
            // field by which the form is recognised when the write returns.
            save_then_close<price_lists::PriceList>(
                code, sub, [u = user(), c = ss(code->text()), n = ss(name->text())] {
                    return price_lists::create_price_list(u, c, n);
                });
        };
        open_form(tr_key("pricing.new_list"), {labelled(tr_key("pricing.code"), code), labelled(tr_key("common.name"), name)},
                  {code, name}, "pricing.list_form.save", save);
        // Set after the form is placed; before that the field is in no window that could give it
        // the keyboard.
        code->setFocus();
    }

    // The price is held as finished text in the interface language, so that filling the table on
    // the loop needs no conversion.
    struct LineRow {
        std::int64_t product_id;
        QString name;
        QString price;
    };

    // An empty `list` means that the price list was not found, as when it was deleted between the
    // painting of its card and the click. It differs from a list that is there but has no rows.
    struct Lines {
        std::optional<price_lists::PriceList> list;
        std::vector<LineRow> rows;
        int places = 2;
    };

    // Runs off the loop, which is why it is static and is handed the organization and the
    // separator instead of asking the screen for them. With two places and a comma, 35000 minor
    // units become "350,00".
    static Lines read_lines(std::int64_t org, std::int64_t list_id, const std::string& separator) {
        Lines out;
        auto editor = price_lists::read_line_editor(org, list_id, LINE_EDITOR_PRODUCTS);
        if (!editor) return out;
        for (const auto& row : editor->rows) {
            out.rows.push_back(
                {row.product_id, qs(row.product_name), in_language(major_text(row.price_minor, editor->places), separator)});
        }
        out.list = std::move(editor->list);
        out.places = editor->places;
        return out;
    }

    // The editor opens when its rows are read, off the loop (the root is "busy" meanwhile); a
    // second click before then opens the newest one only.
    void edit_lines(std::int64_t list_id) {
        const std::int64_t org = user().organization_id;
        const std::uint64_t generation = ++lines_generation_;
        host_->setProperty("busy", true);
        read_then_paint<Lines>(
            [org, list_id, separator = i18n::decimal_separator(i18n::get_language())] {
                return read_lines(org, list_id, separator);
            },
            [this, generation, list_id](Lines lines) {
                // After two quick clicks the first answer leaves here without touching "busy", so
                // the host stays busy until the second one is in.
                if (generation != lines_generation_) return;
                // Cleared before the checks below, so that an editor which does not open after all
                // does not leave the host marked as busy.
                host_->setProperty("busy", false);
                // Gone meanwhile, or another page was opened over the lists.
                if (!lines.list || host_->content() != frame_) return;
                open_lines(list_id, *lines.list, lines.rows, lines.places);
            },
            [this, generation](std::exception_ptr error) {
                if (generation != lines_generation_) return;
                host_->setProperty("busy", false);
                snack(page_, components::error_text(error), true);
            });
    }

    // The price column fits its widest text and header with room on both sides (sized to its
    // contents it touched the table's edge).
    static int price_width(QTableWidget* table, const std::vector<LineRow>& rows) {
        // Polishing applies the style's fonts. Measured before it, the widths could come from
        // another font than the one painted.
        table->ensurePolished();
        table->horizontalHeader()->ensurePolished();
        int widest = table->horizontalHeader()->fontMetrics().horizontalAdvance(tr_key("pricing.price"));
        const QFontMetrics cells = table->fontMetrics();
        for (const auto& r : rows) widest = std::max(widest, cells.horizontalAdvance(r.price));
        // A widest text of 58 pixels gives a column of 90. The width is worked out once, from the
        // prices as opened; the column is fixed and does not grow with a longer price typed later.
        return widest + 32;
    }

    void open_lines(std::int64_t list_id, const price_lists::PriceList& list, const std::vector<LineRow>& rows,
                    int places) {
        auto* table = new QTableWidget(static_cast<int>(rows.size()), 2);
        table->setObjectName("pricing.lines");
        table->setHorizontalHeaderLabels({tr_key("common.name"), tr_key("pricing.price")});
        // Each header sits over its column's text; a long name is elided on its one line
        // (wrapped, it was cut at the row's height on a phone).
        table->horizontalHeaderItem(0)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        table->horizontalHeaderItem(1)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->horizontalHeader()->setHighlightSections(false);
        table->setWordWrap(false);
        table->verticalHeader()->hide();
        table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
        // Among these triggers is the change of the current cell, so moving to a price opens its
        // editor without a click.
        table->setEditTriggers(QAbstractItemView::AllEditTriggers);
        // The table does not take ownership of a delegate set on it, so it is made the parent here
        // and deletes it.
        table->setItemDelegate(new NextRowOnEnter(table));
        // Switches off the table's own Tab handling. Tab inside an open editor is still the
        // delegate's and goes on to the next cell; with no editor open it leaves the table.
        table->setTabKeyNavigation(false);
        // Product ids by row number: table row r belongs to ids[r]. Sorting, inserting or removing
        // rows in the table would break that match and save prices under the wrong products. It is
        // shared because the save closure outlives this call.
        auto ids = std::make_shared<std::vector<std::int64_t>>();
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            const auto& row = rows[static_cast<std::size_t>(r)];
            ids->push_back(row.product_id);
            auto* n = new QTableWidgetItem(row.name);
            // Enabled keeps the name from being greyed out; without the editable flag no editor
            // opens on it, so just the price column takes input.
            n->setFlags(Qt::ItemIsEnabled);
            table->setItem(r, 0, n);
            auto* p = new QTableWidgetItem(row.price);
            p->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            table->setItem(r, 1, p);
        }
        table->setMinimumHeight(420);
        table->horizontalHeader()->resizeSection(1, price_width(table, rows));
        // Starts on the first price. Without rows there is no cell to make current.
        if (!rows.empty()) table->setCurrentCell(0, 1);
        auto save = [=, this](const components::SubpageHandle& sub) {
            // Every price is read before anything is written: one that is no amount saves none.
            std::vector<price_lists::LinePriceInput> prices;
            try {
                // A text that is no amount throws and ends the loop, so save_then_close is not
                // reached. With two places "350,00" is read as 35000.
                for (int r = 0; r < table->rowCount(); ++r)
                    prices.push_back({(*ids)[static_cast<std::size_t>(r)], minor_from_text(table->item(r, 1)->text(), places)});
            } catch (const std::exception&) {
                // Returning without closing leaves the table open with what was typed, to be
                // corrected and saved again.
                snack(page_, components::error_text(std::current_exception()), true);
                return;
            }
            save_then_close<bool>(table, sub, [u = user(), list_id, prices = std::move(prices)] {
                price_lists::set_line_prices(u, list_id, prices);
                // save_then_close hands a result of its type R to its callback, which ignores it;
                // the value merely fills that place.
                return true;
            });
        };
        open_form(tr_key("pricing.edit_lines") + DOT + qs(list.name), {table}, {}, "pricing.lines.save", save);
        table->setFocus();
    }

    // Adds the host and the page, so that a form passes just its own parts. `body` holds the
    // widgets from top to bottom and `fields` the line edits among them; the price table has none
    // to pass.
    void open_form(const QString& title, const QList<QWidget*>& body, const QList<QLineEdit*>& fields, const QString& name,
                   const std::function<void(const components::SubpageHandle&)>& save) {
        open_form_page(host_, page_, title, body, fields, name, save);
    }

    // ---- Promotions ----

    void delete_promo(std::int64_t id, const QString& name) {
        confirm_delete("pricing.confirm_delete_promo", name, [u = user(), id] { promotions::delete_promotion(u, id); });
    }

    // What the editor shows, gathered before it opens. `promotion` is empty for a new one.
    // `product_text` is what the product field holds, name and SKU, while `product_name` alone
    // goes into the line beneath it.
    struct PromoData {
        std::optional<promotions::Promotion> promotion;
        std::vector<std::pair<std::int64_t, QString>> categories;
        int places = 2;
        QString product_text;
        QString product_name;
    };

    // There are two kinds of "nothing" here: an empty result means that the editor could not be
    // opened, and edit_promo reports an error; a result whose `promotion` is empty is the normal
    // case of a new one.
    static std::optional<PromoData> read_promo(std::int64_t org, std::optional<std::int64_t> id) {
        auto opening = promotions::open_promotion_editor(org, id);
        if (!opening) return std::nullopt;
        PromoData d;
        const auto& editor = opening->editor;
        for (const auto& [cid, name] : editor.categories) d.categories.emplace_back(cid, qs(name));
        d.places = editor.places;
        if (editor.product_name) {
            d.product_name = qs(*editor.product_name);
            // A product "Coffee" with the SKU "C1" becomes "Coffee · C1"; without a SKU the name
            // stands alone.
            d.product_text = d.product_name + (editor.product_sku.empty() ? QString() : DOT + qs(editor.product_sku));
        }
        d.promotion = std::move(opening->promotion);
        return d;
    }

    // The editor of a promotion (none: a new one) opens when what it shows is read, off the loop;
    // a second click before then opens the newest one only.
    void edit_promo(std::optional<std::int64_t> id) {
        const std::int64_t org = user().organization_id;
        const std::uint64_t generation = ++promo_generation_;
        read_then_paint<std::optional<PromoData>>(
            [org, id] { return read_promo(org, id); },
            [this, generation](std::optional<PromoData> data) {
                // If frame_ is no longer the content, another page was opened during the read and
                // this editor would land on top of it. It is then dropped without a message.
                if (generation != promo_generation_ || host_->content() != frame_) return;
                if (!data) {
                    snack(page_, tr_key("common.error"), true);
                    return;
                }
                // The wrapped call runs at once, while `data` is still alive, so the capture by
                // reference holds.
                components::guarded(host_, [&] { open_promo(*data); })();
            },
            [this, generation](std::exception_ptr error) {
                if (generation == promo_generation_) snack(page_, components::error_text(error), true);
            });
    }

    // Suggestions for the typed text: shown text -> key.
    std::vector<pos::Suggestion> suggestions(const std::string& text) {
        // Calls the service directly on the caller's thread and returns when the answer is there.
        // The products are repacked as CatalogItem because pos::product_suggestion builds the
        // shown text and the key from that type.
        std::vector<pos::Suggestion> out;
        for (const auto& p : promotions::product_choices(user().organization_id, text, SUGGESTIONS)) {
            pos::CatalogItem item;
            item.id = p.id;
            item.name = p.name;
            item.sku = p.sku;
            item.barcode = p.barcode;
            out.push_back(pos::product_suggestion(item));
        }
        return out;
    }

    // Builds the fields for every kind and scope once; apply_visibility then shows the blocks that
    // fit the choice, and the save reads the ones that apply. What the closures share (chosen,
    // writing, keys) lives in shared pointers, because the signal handlers go on running after
    // this method has returned.
    void open_promo(const PromoData& data) {
        const std::optional<promotions::Promotion>& existing = data.promotion;
        // A default promotion stands in when there is none, just so that `p` can be named below.
        // The starting values of a new promotion come from the tests on `existing`, not from its
        // fields.
        const promotions::Promotion p = existing.value_or(promotions::Promotion{});
        auto* code = line_field("pricing.promo.code", existing ? qs(p.code) : QString());
        auto* name = line_field("pricing.promo.name", existing ? qs(p.name) : QString());
        auto* type = combo_field("pricing.promo.type");
        type->addItem(tr_key("pricing.type_percent"), qs(promotions::PROMO_PERCENT_OFF));
        type->addItem(tr_key("pricing.type_fixed"), qs(promotions::PROMO_FIXED_PRICE));
        type->addItem(tr_key("pricing.type_buy_x_get_y"), qs(promotions::PROMO_BUY_X_GET_Y));
        // findData returns -1 for a kind that is not in the list; max turns this into entry 0, the
        // percentage.
        type->setCurrentIndex(std::max(0, type->findData(existing ? qs(p.promotion_type) : qs(promotions::PROMO_PERCENT_OFF))));
        auto* scope = combo_field("pricing.promo.scope");
        scope->addItem(tr_key("pricing.scope_all"), qs(promotions::SCOPE_ALL));
        scope->addItem(tr_key("pricing.scope_product"), qs(promotions::SCOPE_PRODUCT));
        scope->addItem(tr_key("pricing.scope_category"), qs(promotions::SCOPE_CATEGORY));
        // A new promotion starts on "product". A stored scope that is not in the list falls back
        // to entry 0, "all".
        scope->setCurrentIndex(std::max(0, scope->findData(existing ? qs(p.scope) : qs(promotions::SCOPE_PRODUCT))));

        // Product block.
        auto chosen = std::make_shared<std::optional<std::int64_t>>();
        // scope_id is a product's id under this scope alone. For a category promotion it holds the
        // category's id, which must not end up as the chosen product.
        if (existing && p.scope == promotions::SCOPE_PRODUCT) *chosen = p.scope_id;
        // True while the handler of a completer pick writes the field itself, so that the
        // textChanged handler lets that write pass.
        auto writing = std::make_shared<bool>(false);
        auto* product_block = new QWidget;
        auto* pb = new QVBoxLayout(product_block);
        pb->setContentsMargins(0, 0, 0, 0);
        pb->addWidget(components::role_label(tr_key("pricing.scope_product"), components::LabelRole::caption));
        // The opening text is set before textChanged is connected, so it does not count as typing
        // and the stored product stays chosen.
        auto* product = line_field("pricing.promo.product", data.product_text);
        components::set_tip(product, tr_key("pricing.search_product_hint"));
        pb->addWidget(product);
        auto* selected = components::role_label(
            data.product_name.isEmpty() ? QString() : qs(i18n::t("pricing.product_selected", {{"name", ss(data.product_name)}})),
            components::LabelRole::hint, "pricing.promo.product_selected");
        pb->addWidget(selected);
        auto* model = new QStringListModel(product);
        // Maps a suggestion's shown text to its key. It is refilled together with the model,
        // because a pick is reported as text and has to be found here.
        auto keys = std::make_shared<std::map<QString, std::string>>();
        auto* completer = new QCompleter(model, product);
        completer->setCaseSensitivity(Qt::CaseInsensitive);
        // The completer filters the loaded suggestions once more, accepting the typed text
        // anywhere in them and not just at the start.
        completer->setFilterMode(Qt::MatchContains);
        completer->setMaxVisibleItems(6);
        product->setCompleter(completer);
        auto load_suggestions = [this, model, keys](const QString& text) {
            QStringList shown;
            keys->clear();
            for (const auto& sgg : suggestions(utils::text::trimmed(ss(text)))) {
                shown << qs(sgg.shown);
                (*keys)[qs(sgg.shown)] = sgg.key;
            }
            model->setStringList(shown);
        };
        // Loads the suggestions for an empty text, so the completer has rows before the first key
        // is pressed.
        load_suggestions({});
        // The text of a suggestion is the product chosen: the completer writes it into the field
        // (on a highlight, a click or Enter) before it reports the pick, so the pick must not be
        // undone by that write nor by a search for the whole suggestion text.
        auto take = [=, this](const QString& text) {
            // A text that is not in the current suggestions is ordinary typing; false tells the
            // caller that nothing was chosen.
            const auto it = keys->find(text);
            if (it == keys->end()) return false;
            *chosen = pos::parse_key_id(it->second);
            QString shown_name = text;
            // "Coffee · C1" is cut to "Coffee"; a text without the separator is used whole.
            if (const int cut = text.indexOf(DOT); cut >= 0) shown_name = text.left(cut);
            selected->setText(*chosen ? qs(i18n::t("pricing.product_selected", {{"name", ss(shown_name)}})) : QString());
            page_->request_repaint();
            return true;
        };
        connect(product, &QLineEdit::textChanged, product, [=, this](const QString& text) {
            if (*writing || take(text)) return;
            // The choice is dropped before the new search, so a save cannot use a product the
            // field no longer names. Changing one letter of an opened promotion's product is
            // enough: a suggestion has to be matched again.
            chosen->reset();
            selected->clear();
            components::guarded(host_, [&] { load_suggestions(text); })();
        });
        connect(completer, qOverload<const QString&>(&QCompleter::activated), product, [=](const QString& text) {
            if (product->text() != text) {
                *writing = true;
                // setText emits textChanged before it returns. Without the flag the handler would
                // run first and, for a text not in `keys`, clear the choice and reload the very
                // map that take needs right after.
                product->setText(text);
                *writing = false;
            }
            take(text);
        });

        auto* category = combo_field("pricing.promo.category");
        // The id travels as text in the item's data; the save turns it back into a number.
        for (const auto& [cid, cname] : data.categories) category->addItem(cname, QString::number(cid));
        if (existing && p.scope == promotions::SCOPE_CATEGORY && p.scope_id)
            category->setCurrentIndex(category->findData(QString::number(*p.scope_id)));
        else
            category->setCurrentIndex(-1);
        QWidget* category_block = labelled(tr_key("pricing.scope_category"), category);
        auto* no_categories = components::role_label(tr_key("pricing.no_categories"), components::LabelRole::hint,
                                                     "pricing.promo.no_categories");

        const int places = data.places;
        auto* value = line_field("pricing.promo.value", existing ? value_text(p, places) : QString("10"));
        QLabel* value_caption = nullptr;
        QWidget* value_block = labelled(tr_key("pricing.value"), value, &value_caption);
        value_caption->setObjectName("pricing.promo.value_caption");
        // Buy 2, get 1 is the starting pair. It also fills in for an opened promotion of another
        // kind that has no quantities, so changing its kind shows usable numbers.
        auto* buy = line_field("pricing.promo.buy_qty", QString::number(existing ? p.buy_qty.value_or(2) : 2));
        auto* get = line_field("pricing.promo.get_qty", QString::number(existing ? p.get_qty.value_or(1) : 1));
        buy->setInputMethodHints(Qt::ImhDigitsOnly);
        get->setInputMethodHints(Qt::ImhDigitsOnly);
        QWidget* buy_block = labelled(tr_key("pricing.buy_qty"), buy);
        QWidget* get_block = labelled(tr_key("pricing.get_qty"), get);
        auto* starts = new components::DateField(tr_key("pricing.starts_at"),
                                                 existing ? qs(promotions::format_promo_date(p.starts_at)) : QString());
        starts->setObjectName("pricing.promo.starts");
        auto* ends = new components::DateField(tr_key("pricing.ends_at"),
                                               existing ? qs(promotions::format_promo_date(p.ends_at)) : QString());
        ends->setObjectName("pricing.promo.ends");
        components::Switch* active = nullptr;
        QWidget* active_row =
            switch_row("pricing.promo.active", tr_key("common.active"), existing ? p.is_active : true, &active);

        const bool has_categories = !data.categories.empty();
        // Choosing buy X get Y moves a scope of "all" to "product"; a scope set back to "all"
        // afterwards stays, and the service refuses it.
        auto apply_visibility = [=](bool type_changed) {
            const bool bxgy = combo_key(type) == qs(promotions::PROMO_BUY_X_GET_Y);
            if (type_changed && bxgy && combo_key(scope) == qs(promotions::SCOPE_ALL)) {
                // Without the blocker, setting the index would call this function again through
                // the scope's own signal, in the middle of this pass. Nothing is lost by it, as
                // the scope is read afresh below.
                QSignalBlocker block(scope);
                scope->setCurrentIndex(scope->findData(qs(promotions::SCOPE_PRODUCT)));
            }
            // The first pass runs before the form places the blocks (set_shown: never windows).
            components::set_shown(value_block, !bxgy);
            components::set_shown(buy_block, bxgy);
            components::set_shown(get_block, bxgy);
            value_caption->setText(tr_key(combo_key(type) == qs(promotions::PROMO_FIXED_PRICE) ? "pricing.value_fixed"
                                                                                                : "pricing.value_percent"));
            const QString sc = combo_key(scope);
            components::set_shown(product_block, sc == qs(promotions::SCOPE_PRODUCT));
            components::set_shown(category_block, sc == qs(promotions::SCOPE_CATEGORY) && has_categories);
            // With no categories to choose from, a hint takes the place of an empty combo box.
            components::set_shown(no_categories, sc == qs(promotions::SCOPE_CATEGORY) && !has_categories);
            // A category scope with nothing selected takes the first category, so the box does not
            // stand blank. Under the other scopes the selection is left as it is.
            if (sc == qs(promotions::SCOPE_CATEGORY) && has_categories && category->currentIndex() < 0)
                category->setCurrentIndex(0);
        };
        // The handlers are connected after the opening values are set; connected earlier, choosing
        // the stored kind would already have cleared the stored value.
        connect(type, &QComboBox::currentIndexChanged, type, [apply_visibility] { apply_visibility(true); });
        // A value typed for one kind means something else for another (10 % is no price of 10).
        connect(type, &QComboBox::currentIndexChanged, value, [value] { value->clear(); });
        connect(scope, &QComboBox::currentIndexChanged, scope, [apply_visibility] { apply_visibility(false); });
        // The first pass counts as a change of kind, so an opened buy X get Y promotion with the
        // scope "all" is moved to "product" as well.
        apply_visibility(true);

        // Without an id the save creates a promotion; with one it changes that promotion.
        const std::optional<std::int64_t> id = existing ? std::optional(p.id) : std::nullopt;
        auto save = [=, this](const components::SubpageHandle& sub) {
            // The checks run in the order dates, target, numbers. The first that fails shows its
            // message and returns with the form still open; the write starts after the last of
            // them.
            const std::string st = utils::text::trimmed(ss(starts->text())), en = utils::text::trimmed(ss(ends->text()));
            const auto start = st.empty() ? std::nullopt : promotions::parse_promo_date(st);
            const auto end = en.empty() ? std::nullopt : promotions::parse_promo_date(en, true);
            // An empty date means no limit on that side. Text that does not parse stops the save
            // instead of being taken for an empty date.
            if ((!st.empty() && !start) || (!en.empty() && !end)) {
                snack(page_, tr_key("pricing.invalid_date"), true);
                return;
            }
            const std::string kind = ss(combo_key(type));
            const std::string sc = ss(combo_key(scope));
            std::optional<std::int64_t> target;
            if (sc == promotions::SCOPE_PRODUCT) {
                // The text in the field is not enough: a name typed without matching a suggestion
                // leaves `chosen` empty.
                if (!*chosen) {
                    snack(page_, tr_key("pricing.scope_product_required"), true);
                    return;
                }
                target = *chosen;
            } else if (sc == promotions::SCOPE_CATEGORY) {
                if (combo_key(category).isEmpty()) {
                    snack(page_, tr_key("pricing.scope_category_required"), true);
                    return;
                }
                target = combo_key(category).toLongLong();
            }
            promotions::NewPromotion n;
            try {
                if (kind == promotions::PROMO_BUY_X_GET_Y) {
                    // Quantities that cannot be read throw, and the catch below shows the message.
                    // For the other kinds both stay unset, whatever the hidden fields hold.
                    const auto [b, g] = promotions::parse_buy_get_qty(ss(buy->text()), ss(get->text()));
                    n.buy_qty = b;
                    n.get_qty = g;
                }
                std::string text = utils::text::trimmed(ss(value->text()));
                // An empty field counts as 0, so the code below has a number to read.
                if (text.empty()) text = "0";
                n.value = text;
                // A fixed price is typed in major units and kept in minor units.
                if (kind == promotions::PROMO_FIXED_PRICE) {
                    std::int64_t minor = 0;
                    try {
                        // The reverse of value_text: with two places "60,00" is stored as 6000.
                        // Text that is no number is reported as an invalid promotion value instead
                        // of as a bare number error.
                        minor = minor_from_text(qs(text), places);
                    } catch (const utils::DecimalError&) {
                        throw promotions::PromotionError(promotions::ERR_INVALID_VALUE);
                    }
                    n.value = utils::Decimal(minor);
                } else if (kind == promotions::PROMO_BUY_X_GET_Y) {
                    // The value field is hidden for this kind but may still hold text, so whatever
                    // is in it is replaced by zero.
                    n.value = std::string("0");
                }
            } catch (...) {
                snack(page_, components::error_text(std::current_exception(), {}, "common.error"), true);
                return;
            }
            n.code = ss(code->text());
            n.name = ss(name->text());
            n.promotion_type = kind;
            n.scope = sc;
            n.scope_id = target;
            n.starts_at = start;
            n.ends_at = end;
            n.is_active = active->isChecked();
            // The write owns its promotion and its copy of the user, so closing the form meanwhile
            // does not affect it.
            save_then_close<promotions::Promotion>(code, sub, [u = user(), id, n = std::move(n)] {
                try {
                    return promotions::save_promotion(u, id, n);
                } catch (const domain::PermissionError&) {
                    // The editor says only that the save failed, as it always has.
                    throw std::runtime_error("promotion not saved");
                }
            });
        };
        // The blocks hidden at the moment go in as well: apply_visibility shows and hides them
        // later but does not add any.
        open_form(tr_key(existing ? "pricing.edit_promo" : "pricing.new_promo"),
                  {labelled(tr_key("pricing.code"), code), labelled(tr_key("common.name"), name),
                   labelled(tr_key("pricing.promo_type"), type), labelled(tr_key("pricing.scope"), scope), product_block,
                   category_block, no_categories, value_block, buy_block, get_block, starts, ends, active_row},
                  {code, name, value, buy, get, starts->line_edit(), ends->line_edit()}, "pricing.promo.save", save);
        code->setFocus();
    }

    Page* page_;
    AppState& state_;
    components::SubpageHost* host_;
    QWidget* frame_ = nullptr;
    components::ResponsiveRow* header_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    Tab lists_;
    Tab promos_;
    // One counter for each kind of read, so a refresh of the lists does not cancel an editor that
    // is about to open. They are raised and compared on the loop alone and need no lock.
    std::uint64_t list_generation_ = 0;
    std::uint64_t lines_generation_ = 0;
    std::uint64_t promo_generation_ = 0;
    bool writing_ = false;
};

}  // namespace

// Returns the host without a parent, for the caller to place and own. The screen hangs on the host
// and goes with it; refresh starts the first read, so the cards may appear after this has
// returned.
QWidget* build_pricing_view(Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.pricing");
    auto* screen = new PricingScreen(page, state, host);
    screen->refresh();
    return host;
}

}  // namespace tavrin::ui::views
