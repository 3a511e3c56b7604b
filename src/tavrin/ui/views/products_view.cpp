/*
 * Builds the products screen: a list page with search, category filter and export, and the
 * subpages opened over it for the product form, the confirmations and the category manager.
 * read_and_paint() turns the search box and the category into a Filter and gives the list model a
 * reader, which calls read_page() on a worker. Actions on a row arrive as a row number, and the
 * model's row gives the product id to work on. Writes go through db::session_scope, show a message
 * on failure and refresh the list on success. The filter last read is kept in filter_, so that an
 * export matches the list.
 */
#include "tavrin/ui/views/products_view.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"
#include "tavrin/ui/views/products_fields.hpp"
#include "tavrin/ui/views/products_list.hpp"
#include "tavrin/utils/text.hpp"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

namespace tavrin::ui::views {

namespace products = services::products;
namespace files = components::files;
namespace fs = std::filesystem;
using components::Page;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using db::Session;
using namespace backoffice;
using products_list::ProductRow;

namespace {

// Goes between the parts of a row's subtitle.
const QString DOT = QString::fromUtf8(" \xC2\xB7 ");

// Writes the date as year, month and day with leading zeros, so 7 March 2025 gives "2025-03-07".
// No date gives an empty text, which read_page() takes as no expiry to show and the form as an
// empty field.
std::string date_text(const std::optional<db::Date>& d) {
    if (!d) return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                  static_cast<unsigned>(d->day()));
    return buf;
}

// Cuts by position: "2025-03-07" gives 2025 from place 0, 03 from place 5 and 07 from place 8. The
// text must already have this shape, as std::stoi throws on a part that has no number; the form
// passes what parse_expiry() accepted.
std::optional<db::Date> to_date(const std::optional<std::string>& iso) {
    if (!iso) return std::nullopt;
    const int y = std::stoi(iso->substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(iso->substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(iso->substr(8, 2)));
    return db::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// The filter of the list: "all", "none" or a category id as text.
struct Filter {
    std::string text;
    QString category = "all";
    // Turns the choice into at most one category condition: "none" sets uncategorized_only, "12"
    // sets category_id 12, and "all" sets neither. Products that are not active are asked for as
    // well.
    products::ProductQuery query() const {
        products::ProductQuery q;
        q.query = text;
        q.active_only = false;
        if (category == "none")
            q.uncategorized_only = true;
        else if (category != "all")
            q.category_id = category.toLongLong();
        return q;
    }
};

// The picture copies a form made: the ones no longer wanted go once the form is done.
struct PictureCopies {
    std::string original;        // stored when the form opened
    std::set<std::string> made;  // copies made by this form
    // The picture the form shows and would save; empty for none. It equals original until the user
    // picks or clears one.
    std::string current;
};

// A child of the host, so Qt deletes the screen together with it. The slots below capture this and
// use the screen as the connection's context, which ends those connections when it goes.
class ProductsScreen : public QObject, public components::Screen {
public:
    ProductsScreen(Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        files::ensure_file_picker(page_);
        // Must come before load_category_filter(), which fills the combo box made here.
        build_list_page();
        load_category_filter();
        watch_tables({"products", "categories"});
    }

    QWidget* default_focus() const override { return search_; }

    void on_tables_changed() override {
        // While a subpage covers the list, a change does not read it; saving, deleting and
        // clearing ask for a refresh themselves.
        if (host_->content() == list_page_) refresh();
    }

    void read_and_paint() override {
        Filter f;
        f.text = utils::text::trimmed(ss(search_->text()));
        f.category = combo_key(category_);
        // Without this an empty key would reach Filter::query() as a category id of 0 and not as
        // "all".
        if (f.category.isEmpty()) f.category = "all";
        // Remembered for export_list(), which must follow the list as last read and not what has
        // been typed since.
        filter_ = f;
        const std::int64_t org = user().organization_id;
        const std::string lang = state_.language;
        // The reader runs on a worker, so it holds copies of the filter, the organization and the
        // language, and touches neither the widgets nor state_.
        model_->reset([f, org, lang](std::int64_t offset, const ProductRow* last, int limit) {
            return read_page(f, org, lang, offset, last, limit);
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == list_page_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            for (auto* row : fit_rows_) row->setFixedHeight(row->heightForWidth(list_page_->width()));
        return QObject::eventFilter(watched, event);
    }

private:
    // Needs a signed-in user in state_ for as long as the screen is used.
    const domain::SessionUser& user() const { return *state_.user; }

    // Static, and given all it needs as arguments, because it runs on a worker. It opens a session
    // of its own there and returns plain rows, with the text already put together, so nothing of
    // the session leaves with them.
    static std::vector<ProductRow> read_page(const Filter& f, std::int64_t org, const std::string& lang,
                                             std::int64_t offset, const ProductRow* last, int limit) {
        return db::session_scope(
            [&](Session& s) {
                products::ProductQuery q = f.query();
                q.limit = limit;
                // Continuing after the last row's name and id spares the database counting past
                // the rows before it; the id tells apart products of the same name. With a search
                // text the page is found by its offset instead, so the third page starts at 120.
                if (last && q.query.empty())
                    q.after = std::make_pair(last->name, last->id);
                else
                    q.offset = offset;
                std::vector<ProductRow> rows;
                for (const auto& p : products::read_products(s, org, q)) {
                    ProductRow r;
                    r.id = p.id;
                    r.name = p.name;
                    // A missing barcode shows as a dash, so the parts keep their places: SKU,
                    // barcode, category.
                    std::string sub = p.sku + ss(DOT) + (p.barcode.empty() ? "-" : p.barcode) + ss(DOT) +
                                      p.category_name.value_or(ss(tr_key("products.uncategorized")));
                    const std::string expiry = date_text(p.expiry_date);
                    if (!expiry.empty()) sub += ss(DOT) + ss(tr_key("products.expiry_date")) + ": " + expiry;
                    r.subtitle = std::move(sub);
                    // The amount is in the product's own currency, so rows of one page may differ
                    // in it.
                    r.price = services::currency::format_amount(s, p.sell_price_minor, p.currency_code, lang);
                    // A weighed product's price is per kilogram, as the till shows it.
                    if (services::qty::normalize_sold_by(p.sold_by) == services::qty::SOLD_BY_WEIGHT)
                        r.price += i18n::t("pos.per_kg");
                    rows.push_back(std::move(r));
                }
                return rows;
            },
            db::Access::read);
    }

    // Asked at the start of the actions that change the catalogue, and tells the user when the
    // answer is no. rename_category() and delete_category() do not ask, as they are reached from
    // the category manager, which has asked before it opens.
    bool allowed() {
        if (user().can(domain::MANAGE_CATALOG)) return true;
        snack(page_, tr_key("common.permission_denied"), true);
        return false;
    }

    template <class F>
    void on_click(QAbstractButton* b, F fn) {
        connect(b, &QAbstractButton::clicked, this, components::guarded(host_, std::move(fn)));
    }

    // ---- The list page ----

    void build_list_page() {
        list_page_ = new QWidget;
        list_page_->setObjectName("products.page");
        auto* col = new QVBoxLayout(list_page_);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(10);
        const auto t = components::tokens();

        auto* export_button = components::icon_button("download", t.primary, tr_key("common.export"), nullptr, 22,
                                                      tr_key("common.export"));
        export_button->setObjectName("products.export_menu");
        // The button has no action of its own; a click opens the format menu at once.
        export_button->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(export_button);
        // The format names the texts and objects too: "csv" gives the key data.export_csv and the
        // object products.export.csv.
        for (const char* fmt : {"csv", "xlsx"}) {
            QAction* a = menu->addAction(tr_key(std::string("data.export_") + fmt));
            a->setObjectName(QString("products.export.") + fmt);
            // The action runs long after the loop, so it holds its own copy of the format.
            const std::string format = fmt;
            connect(a, &QAction::triggered, this, components::guarded(host_, [this, format] { export_list(format); }));
        }
        export_button->setMenu(menu);
        auto* manage = components::button(tr_key("products.manage_categories"), "products.manage_categories",
                                          Role::outlined, Size::medium, "category");
        on_click(manage, [this] { open_categories(); });
        auto* clear = components::button(tr_key("products.clear_catalog"), "products.clear_catalog", Role::outlined,
                                         Size::medium, "cleaning_services");
        components::set_tone(clear, components::Tone::danger);
        on_click(clear, [this] { confirm_clear(); });
        auto* create = components::button(tr_key("products.new_product"), "products.new_product", Role::primary,
                                          Size::medium, "add");
        on_click(create, [this] { open_form(std::nullopt); });

        auto* header = new components::ResponsiveRow;
        header->setObjectName("products.header");
        header->add(components::section_title(tr_key("products.title")), {.xs = 12, .md = 4});
        header->add(export_button, {.xs = 4, .sm = 2, .md = 1});
        header->add(manage, {.xs = 12, .sm = 6, .md = 3});
        header->add(clear, {.xs = 12, .sm = 6, .md = 3});
        header->add(create, {.xs = 12, .sm = 6, .md = 3});
        col->addWidget(header);

        search_ = line_field("products.search", {}, tr_key("common.search"));
        search_->addAction(components::icon("search", t.muted, 18), QLineEdit::LeadingPosition);
        search_->setClearButtonEnabled(true);
        connect(search_, &QLineEdit::returnPressed, this, components::guarded(host_, [this] { refresh(); }));
        // Filters as typed once the typing pauses, as the till's search does.
        connect(search_, &QLineEdit::textChanged, this, [this] {
            // Each change takes a new number and starts a wait that remembers it. Typing three
            // letters gives 1, 2 and 3; when the waits end, the first two find 3 in search_gen_
            // and do nothing, and the third refreshes.
            const int gen = ++search_gen_;
            // The wait may end after the screen is gone, so this is tested before a member is
            // read.
            QPointer<QObject> self(this);
            components::run_later(host_, components::guarded(host_, [this, self, gen] {
                if (self && gen == search_gen_) refresh();
            }), pos::SEARCH_DEBOUNCE_MS);
        });
        category_ = combo_field("products.filter_category");
        components::set_tip(category_, tr_key("products.filter_category"));
        // activated is sent for a choice by the user and not for a change made in code, so
        // refilling the box does not read the list.
        connect(category_, &QComboBox::activated, this, components::guarded(host_, [this] { refresh(); }));
        auto* filters = new components::ResponsiveRow;
        filters->setObjectName("products.filters");
        filters->add(search_, {.xs = 12, .sm = 7, .md = 8});
        filters->add(labelled(tr_key("products.filter_category"), category_), {.xs = 12, .sm = 5, .md = 4});
        col->addWidget(filters);

        model_ = new products_list::ProductListModel(this);
        model_->setObjectName("products.model");
        // The layout is decided here once; the delegate keeps it for the life of the view.
        view_ = new products_list::ProductListView(components::is_compact_ui(page_));
        view_->setObjectName("products.list");
        view_->setModel(model_);
        // The view knows rows only by number. The handlers look the product up in the model when
        // called, and do nothing if its page is not held at that moment.
        view_->on_edit = [this](int row) { edit_row(row); };
        view_->on_delete = [this](int row) { confirm_delete(row); };
        view_->on_more = [this](int row, const QPoint& at) { more_menu(row, at); };
        col->addWidget(view_, 1);
        // Takes the same stretch as the list; the two are shown in turn, so whichever is visible
        // fills the page.
        empty_ = components::empty_state("products.no_products", "products.no_products_hint");
        empty_->setObjectName("products.empty");
        empty_->hide();
        col->addWidget(empty_, 1);
        auto* spacer = new QWidget;
        spacer->setFixedHeight(16);
        col->addWidget(spacer);
        connect(model_, &products_list::ProductListModel::page_loaded, this, [this](bool first, bool ok) {
            // The first page alone tells an empty list from a filled one, as later pages only add
            // rows.
            if (!first) return;
            // After a failed first read the model has no rows either, so the empty state is shown
            // along with the error.
            const bool none = model_->rowCount() == 0;
            view_->setVisible(!none);
            empty_->setVisible(none);
            if (!ok) snack(page_, tr_key("common.error"), true);
            page_->request_repaint();
        });
        // Outside a scroller the rows get no height for their width: they are given it on resize.
        fit_rows_ = {header, filters};
        // Installed before the page is handed to the host, so that the events of its first showing
        // already set the heights of fit_rows_.
        list_page_->installEventFilter(this);
        list_page_->setProperty(components::DEFAULT_FOCUS_PROPERTY, "products.search");
        host_->swap_content(list_page_);
    }

    // Refills the category box and keeps the user's choice where it still exists. It does not read
    // the list, so callers refresh afterwards where the categories may have changed.
    void load_category_filter() {
        const QString chosen = combo_key(category_).isEmpty() ? QString("all") : combo_key(category_);
        // Read before the box is cleared: if the read throws, the old entries are still there.
        const auto cats = db::session_scope(
            [&](Session& s) {
                std::vector<std::pair<std::int64_t, std::string>> out;
                for (const auto& c : products::read_categories(s, user().organization_id))
                    out.emplace_back(c.id, c.name);
                return out;
            },
            db::Access::read);
        // Clearing and refilling moves the current entry several times; the blocker keeps those
        // steps from being heard.
        QSignalBlocker block(category_);
        category_->clear();
        category_->addItem(tr_key("products.all_categories"), "all");
        for (const auto& [id, name] : cats) category_->addItem(qs(name), QString::number(id));
        category_->addItem(tr_key("products.uncategorized"), "none");
        const int at = category_->findData(chosen);
        // A category that has since been deleted is not found, and the choice falls back to the
        // first entry, "all".
        category_->setCurrentIndex(at < 0 ? 0 : at);
    }

    void more_menu(int row, const QPoint& at) {
        auto* menu = new QMenu(view_);
        menu->setObjectName("products.row_menu");
        // popup() returns at once, so the menu has to outlive this function and goes by itself
        // when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* e = menu->addAction(components::icon("edit", components::tokens().ink, 18), tr_key("common.edit"));
        e->setObjectName("products.row_menu.edit");
        QAction* d = menu->addAction(components::icon("delete", components::tokens().danger, 18), tr_key("common.delete"));
        d->setObjectName("products.row_menu.delete");
        connect(e, &QAction::triggered, this, components::guarded(host_, [this, row] { edit_row(row); }));
        connect(d, &QAction::triggered, this, components::guarded(host_, [this, row] { confirm_delete(row); }));
        menu->popup(at);
    }

    // ---- Product form ----

    void edit_row(int row) {
        // Null while the row's page is being read again; nothing opens then, and the asking has
        // started that read.
        const ProductRow* r = model_->row_at(row);
        if (r) open_form(r->id);
    }

    // Opens the form for a product, or for a new one when there is no id. The widgets are filled
    // from one read at the start, and nothing is written until save runs. The picture is the
    // exception: a chosen file is copied at once, and PictureCopies tracks what has to be removed
    // later.
    void open_form(std::optional<std::int64_t> id) {
        if (!allowed()) return;
        products::ProductForm data;
        try {
            // Product, categories, taxes and price places come from one session. A failure is
            // reported before a widget has been made, so there is nothing to undo.
            data = db::session_scope(
                [&](Session& s) { return products::read_product_form(s, user().organization_id, id); });
        } catch (const std::exception&) {
            snack(page_, components::error_text(std::current_exception()), true);
            return;
        }
        // The form edits this value; a stored 0 warning days shows the default it counts as.
        const products::Product snap = data.product.value_or(products::Product{});
        const bool editing = data.product.has_value();
        const int places = data.price_places;
        const std::int64_t shown_warn_days =
            snap.expiry_warn_days > 0 ? snap.expiry_warn_days : config::DEFAULT_EXPIRY_WARN_DAYS;

        auto* name = line_field("products.form.name", qs(snap.name));
        auto* sku = line_field("products.form.sku", qs(snap.sku));
        auto* barcode = line_field("products.form.barcode", qs(snap.barcode));
        auto* plu = line_field("products.form.plu", qs(snap.plu));
        auto* sold_by = combo_field("products.form.sold_by");
        sold_by->addItem(tr_key("products.sold_by_unit"), "unit");
        sold_by->addItem(tr_key("products.sold_by_weight"), "weight");
        // A value other than "weight" shows as sold by unit.
        sold_by->setCurrentIndex(snap.sold_by == "weight" ? 1 : 0);
        std::string extra;
        // One code to a line, with a line break before each but the first: A and B give A, a
        // break, B. On saving, split_codes() takes the text apart again.
        for (const auto& c : snap.extra_barcodes.value_or(std::vector<std::string>{}))
            extra += (extra.empty() ? "" : "\n") + c;
        auto* extras = multi_line_field("products.form.extra_barcodes", qs(extra), 2, 4);
        extras->setPlaceholderText(tr_key("products.extra_barcodes_hint"));
        auto* category = combo_field("products.form.category");
        // The empty key stands for no category, and save turns it back into an unset id.
        category->addItem(tr_key("products.uncategorized"), QString());
        for (const auto& c : data.categories) category->addItem(qs(c.name), QString::number(c.id));
        // findData() gives -1 for a category no longer in the list; max() turns that into the
        // first entry, uncategorized.
        if (snap.category_id) category->setCurrentIndex(std::max(0, category->findData(QString::number(*snap.category_id))));
        // Prices are stored in minor units and shown in major ones with the given places; save
        // goes the other way with minor_from_text().
        auto* sell = line_field("products.form.sell_price", editing ? major_text(snap.sell_price_minor, places, true) : "0");
        auto* cost = line_field("products.form.cost_price", editing ? major_text(snap.cost_price_minor, places, true) : "0");
        auto* tax = combo_field("products.form.tax");
        // The rate is written with a decimal comma, so 7.5 reads as (7,5%).
        for (const auto& t : data.taxes)
            tax->addItem(qs(t.name) + " (" + qs(t.rate.normalized().to_string()).replace('.', ',') + "%)",
                         QString::number(t.id));
        // The product's own tax comes first, then the default one; with neither, the box stays as
        // filled.
        const auto chosen_tax = snap.tax_id ? snap.tax_id : data.default_tax_id;
        if (chosen_tax) tax->setCurrentIndex(std::max(0, tax->findData(QString::number(*chosen_tax))));
        components::Switch* track = nullptr;
        // switch_row() sets track through its last argument. This has to happen before save is
        // made below, as save copies the pointer.
        QWidget* track_row =
            switch_row("products.form.track_stock", tr_key("products.track_stock"), snap.track_stock, &track);
        auto* expiry = new components::DateField({}, qs(date_text(snap.expiry_date)), tr_key("products.expiry_date_hint"));
        expiry->setObjectName("products.form.expiry");
        expiry->line_edit()->setObjectName("products.form.expiry.text");
        auto* warn = line_field("products.form.warn_days", QString::number(shown_warn_days));
        warn->setInputMethodHints(Qt::ImhDigitsOnly);

        // Shared by the picker's answer, the clear button, save and the closing handler, which all
        // run after this function has returned.
        auto copies = std::make_shared<PictureCopies>();
        copies->original = snap.image_path;
        copies->current = snap.image_path;
        auto* picture = new QWidget;
        picture->setObjectName("products.form.picture");
        auto* pic_row = new QHBoxLayout(picture);
        pic_row->setContentsMargins(0, 0, 0, 0);
        // A slot of fixed size for one ImageBox, so that changing the picture does not move the
        // fields around it.
        auto* box_slot = new QWidget;
        box_slot->setFixedSize(96, 96);
        auto* box_layout = new QVBoxLayout(box_slot);
        box_layout->setContentsMargins(0, 0, 0, 0);
        pic_row->addWidget(box_slot);
        auto* pic_side = new QVBoxLayout;
        auto* pic_name = components::role_label({}, components::LabelRole::hint, "products.form.picture_name");
        pic_name->setWordWrap(true);
        pic_side->addWidget(pic_name);
        auto* choose = components::button(tr_key("products.choose_image"), "products.form.choose_image", Role::outlined,
                                          Size::small, "image");
        auto* clear_pic = components::button(tr_key("products.clear_image"), "products.form.clear_image", Role::text,
                                             Size::small);
        auto* pic_buttons = new QHBoxLayout;
        pic_buttons->addWidget(choose);
        pic_buttons->addWidget(clear_pic);
        pic_buttons->addStretch(1);
        pic_side->addLayout(pic_buttons);
        pic_row->addLayout(pic_side, 1);
        // Held weakly, because the file picker may answer when the form's widgets are already
        // gone.
        QPointer<QWidget> slot_ptr(box_slot);
        QPointer<QLabel> name_ptr(pic_name);
        // Rebuilds the picture box from copies->current without changing it. A stored picture
        // whose file is missing shows as no picture, yet its path stays in current, so saving the
        // form does not drop it.
        auto show_picture = [slot_ptr, name_ptr, copies] {
            if (!slot_ptr || !name_ptr) return;
            const auto file = copies->current.empty() ? std::nullopt : products::resolve_image_path(copies->current);
            const bool exists = file && fs::is_regular_file(*file);
            // Null on the first call, when the slot is still empty. Later the old widget and its
            // layout item are both deleted, since takeAt() leaves both to the caller.
            QLayoutItem* old = slot_ptr->layout()->takeAt(0);
            if (old) {
                delete old->widget();
                delete old;
            }
            auto* img = new components::ImageBox(exists ? qs(file->string()) : QString(), {96, 96});
            img->setObjectName("products.form.image");
            components::set_role(img, "well");
            slot_ptr->layout()->addWidget(img);
            name_ptr->setText(exists ? qs(file->filename().string()) : tr_key("products.no_image"));
        };
        show_picture();
        on_click(choose, [this, copies, show_picture] {
            files::ensure_file_picker(page_).pick_file(
                page_, tr_key("products.image"), {"png", "jpg", "jpeg", "gif", "bmp", "webp", "tif", "tiff"},
                [this, copies, show_picture](std::optional<files::FilePicker::Picked> picked) {
                    // No value means the user gave up choosing, so the form keeps the picture it
                    // had.
                    if (!picked) return;
                    if (!picked->path || !fs::is_regular_file(*picked->path)) {
                        snack(page_, tr_key("common.error"), true);
                        return;
                    }
                    try {
                        // The product will refer to this stored copy and not to the user's own
                        // file. Earlier copies stay in made: after picking A and then B, current
                        // is B while made holds both.
                        const fs::path copy = store_product_image(*picked->path);
                        copies->made.insert(copy.string());
                        copies->current = copy.string();
                    } catch (const std::exception&) {
                        snack(page_, components::error_text(std::current_exception()), true);
                        return;
                    }
                    show_picture();
                });
        });
        on_click(clear_pic, [copies, show_picture] {
            // Nothing is deleted from disk yet, so leaving the form without saving keeps the
            // product's picture.
            copies->current.clear();
            show_picture();
        });

        QLabel* sell_caption = nullptr;
        auto* form = new components::ResponsiveRow(nullptr, 12, 12);
        form->setObjectName("products.form");
        form->add(labelled(tr_key("common.name"), name), {.xs = 12, .md = 12});
        form->add(labelled(tr_key("products.sku"), sku), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.barcode"), barcode), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.plu"), plu), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.sold_by"), sold_by), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.extra_barcodes"), extras), {.xs = 12, .md = 12});
        form->add(labelled(tr_key("products.category"), category), {.xs = 12, .md = 12});
        // The caption depends on how the product is sold, so labelled() hands the label back
        // through sell_caption for the handler below to change its text.
        form->add(labelled(tr_key(snap.sold_by == "weight" ? "products.sell_price_per_kg" : "products.sell_price"), sell,
                           &sell_caption),
                  {.xs = 12, .md = 6});
        sell_caption->setObjectName("products.form.sell_caption");
        form->add(labelled(tr_key("products.cost_price"), cost), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.default_tax"), tax), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.track_stock"), track_row), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.expiry_date"), expiry), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.expiry_warn_days"), warn), {.xs = 12, .md = 6});
        form->add(labelled(tr_key("products.image"), picture), {.xs = 12, .md = 12});
        // The caption is the connection's context, so the handler is dropped when the label goes.
        connect(sold_by, &QComboBox::currentIndexChanged, sell_caption, [sold_by, sell_caption] {
            sell_caption->setText(tr_key(combo_key(sold_by) == "weight" ? "products.sell_price_per_kg"
                                                                         : "products.sell_price"));
        });

        const std::int64_t pid = snap.id;
        // Set by save and read by the closing handler, to tell a saved form from an abandoned one.
        auto saved = std::make_shared<bool>(false);
        // Copies the widget pointers and the shared states, as it runs from the buttons and the
        // Enter key long after open_form() has returned. The input is checked first, then written
        // in one session; the files and the subpage are touched only after that has succeeded.
        auto save = [=, this](const components::SubpageHandle& sub) {
            const std::string name_text = utils::text::trimmed(ss(name->text()));
            if (name_text.empty()) {
                snack(page_, tr_key("common.required"), true);
                return;
            }
            // A date that cannot be read stops the save here, so to_date() below gets either no
            // date or one that was accepted.
            const ExpiryText exp = parse_expiry(ss(expiry->text()));
            if (!exp.ok) {
                snack(page_, tr_key("products.expiry_date_hint"), true);
                return;
            }
            const std::int64_t warn_days = parse_warn_days(ss(warn->text()));
            const std::vector<std::string> codes = split_codes(ss(extras->toPlainText()));
            const QString cat = combo_key(category);
            const QString tx = combo_key(tax);
            // Taken once, so that the path written to the product is the same one that decides
            // below which files go.
            const std::string image = copies->current;
            try {
                db::session_scope([&](Session& s) {
                    // Called back with the product to fill and the number of price places. The
                    // prices are converted with those places and not with the ones read when the
                    // form opened, so the text is read in the units the save works in.
                    const auto edit = [&](products::Product& p, int price_places) {
                        p.name = ss(name->text());
                        p.sku = ss(sku->text());
                        p.barcode = utils::text::trimmed(ss(barcode->text()));
                        p.plu = utils::text::trimmed(ss(plu->text()));
                        p.sold_by = ss(combo_key(sold_by));
                        // The empty key from the first entry becomes no category; the tax below is
                        // treated the same way.
                        p.category_id = cat.isEmpty() ? std::nullopt : std::optional<std::int64_t>(cat.toLongLong());
                        p.sell_price_minor = minor_from_text(sell->text(), price_places);
                        p.cost_price_minor = minor_from_text(cost->text(), price_places);
                        p.tax_id = tx.isEmpty() ? std::nullopt : std::optional<std::int64_t>(tx.toLongLong());
                        p.track_stock = track->isChecked();
                        p.image_path = image;
                        p.expiry_date = to_date(exp.date);
                        p.expiry_warn_days = warn_days;
                        p.extra_barcodes = codes;
                    };
                    // An id of 0 means a new product, for which no id is passed.
                    products::save_product_in_base_currency(s, user(), pid ? std::optional<std::int64_t>(pid) : std::nullopt,
                                                            edit);
                });
            } catch (...) {
                // The form stays open with its fields and picture copies as they are, so the user
                // can correct and save again. A barcode already in use gets its own message.
                snack(page_,
                      components::error_text(std::current_exception(),
                                             {{products::ERR_BARCODE_IN_USE, "products.barcode_in_use"}}),
                      true);
                return;
            }
            // Committed: the copies not kept, and a picture the product no longer shows, go.
            *saved = true;
            // With a stored picture O, copies A and B made and B saved, A goes here and O on the
            // next check. With the picture cleared, image is empty, so both copies and O go.
            for (const auto& c : copies->made)
                if (c != image) remove_stored_image(c);
            if (!copies->original.empty() && copies->original != image) remove_stored_image(copies->original);
            sub.close();
            snack(page_, tr_key("common.saved"));
            refresh();
        };
        const QString title = tr_key(editing ? "products.edit_product" : "products.new_product");
        components::open_subpage(
            host_, page_, title,
            [&](const components::SubpageHandle& sub) {
                escape_closes(page_, sub);
                auto* top = components::button(tr_key("common.save"), "products.form.save_top", Role::text, Size::medium,
                                               "save");
                auto* bottom = components::button(tr_key("common.save"), "products.form.save", Role::primary,
                                                  Size::large, "save");
                // The button keeps its own copies of save and the subpage handle, because both are
                // local to this call.
                on_click(top, [save, sub] { save(sub); });
                on_click(bottom, [save, sub] { save(sub); });
                components::mark_form_save(bottom);  // Ctrl+S, as on every form
                // Enter saves from the single-line fields. The extra barcodes are left out, as
                // Enter starts a new line there.
                for (QLineEdit* f : {name, sku, barcode, plu, sell, cost, warn, expiry->line_edit()})
                    connect(f, &QLineEdit::returnPressed, this, components::guarded(host_, [save, sub] { save(sub); }));
                return components::SubpageParts{{form}, top, {bottom}};
            },
            [copies, saved] {
                // Left without saving: every copy this form made goes.
                if (*saved) return;
                for (const auto& c : copies->made) remove_stored_image(c);
            });
        name->setFocus();
    }

    // ---- Delete, clear, export ----

    void confirm_delete(int row) {
        if (!allowed()) return;
        // Null when the row's page is not held; the question is then not asked.
        const ProductRow* r = model_->row_at(row);
        if (!r) return;
        // Copied now, because r points into the model and the list may be read again before the
        // user confirms.
        const std::int64_t id = r->id;
        components::open_confirm_subpage(
            host_, page_, tr_key("common.delete"),
            qs(i18n::t("products.confirm_delete_product", {{"name", r->name}})),
            components::guarded(host_,
                                [this, id] {
                                    try {
                                        db::session_scope(
                                            [&](Session& s) { products::soft_delete_product(s, user(), id); });
                                    } catch (const std::exception&) {
                                        // The list is not refreshed after a failure, as the
                                        // product is still in it.
                                        snack(page_, components::error_text(std::current_exception()), true);
                                        return;
                                    }
                                    snack(page_, tr_key("products.product_deleted"));
                                    refresh();
                                }),
            tr_key("common.delete"), true);
    }

    void confirm_clear() {
        if (!allowed()) return;
        components::open_confirm_subpage(
            host_, page_, tr_key("products.clear_catalog"), tr_key("products.confirm_clear_catalog"),
            components::guarded(host_,
                                [this] {
                                    products::CatalogCleared done;
                                    try {
                                        // The counts are kept outside the session, so the message
                                        // can name them once the clearing is done.
                                        done = db::session_scope(
                                            [&](Session& s) { return products::clear_catalog(s, user()); });
                                    } catch (const std::exception&) {
                                        snack(page_, components::error_text(std::current_exception()), true);
                                        return;
                                    }
                                    snack(page_, qs(i18n::t("products.catalog_cleared",
                                                            {{"products", std::to_string(done.products)},
                                                             {"categories", std::to_string(done.categories)}})));
                                    // Comes before refresh(), which takes its category from this
                                    // box: a chosen category that was just cleared falls back to
                                    // "all" first.
                                    load_category_filter();
                                    refresh();
                                }),
            tr_key("products.clear_catalog"), true);
    }

    void export_list(const std::string& format) {
        // The filter of the list as last read. The export gets its conditions but no offset or
        // limit, so it does not depend on how far the user has scrolled.
        const Filter f = filter_;
        fs::path file;
        try {
            file = db::session_scope(
                [&](Session& s) {
                    const auto q = f.query();
                    return services::imex::export_products(s, user(), q.query, q.category_id, q.uncategorized_only,
                                                           format);
                },
                db::Access::read);
        } catch (const std::exception& e) {
            snack(page_, components::failure_text(e), true);
            return;
        }
        // Offered once the session has ended; after a failed export the function has already
        // returned.
        files::offer_export(page_, file, format);
    }

    // ---- Category manager ----

    void open_categories() {
        if (!allowed()) return;
        auto* body = new QWidget;
        body->setObjectName("products.categories");
        auto* col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(8);
        // The tiles have a container of their own, so that reloading can empty it without touching
        // the name field and button below.
        auto* rows = new QWidget;
        rows->setObjectName("products.categories.list");
        auto* rows_col = new QVBoxLayout(rows);
        rows_col->setContentsMargins(0, 0, 0, 0);
        rows_col->setSpacing(4);
        col->addWidget(rows);
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        components::set_role(divider, "row");
        col->addWidget(divider);
        auto* field = line_field("products.categories.name");
        col->addWidget(labelled(tr_key("products.category_name"), field));
        auto* add = components::button(tr_key("products.new_category"), "products.categories.add", Role::primary,
                                       Size::medium, "add");
        col->addWidget(add, 0, Qt::AlignLeft);

        QPointer<QWidget> rows_ptr(rows);
        // Shared, because the tiles' buttons, the add handler and the subpages opened from a tile
        // need to call it later.
        auto reload = std::make_shared<std::function<void()>>();
        // The function names itself only weakly: a strong copy inside it would keep it forever.
        *reload = [this, rows_ptr, weak = std::weak_ptr<std::function<void()>>(reload)] {
            // The buttons of the tiles hold this function; the lock keeps it alive while those
            // tiles are deleted below.
            const auto self = weak.lock();
            if (!rows_ptr || !self) return;
            auto* layout = rows_ptr->layout();
            // Runs from a later save or confirmation and not from a tile's own click, so a button
            // is not deleted in the middle of its signal. Keep it so when adding actions to a
            // tile.
            while (QLayoutItem* item = layout->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            const auto cats = db::session_scope(
                [&](Session& s) { return products::read_categories(s, user().organization_id); }, db::Access::read);
            if (cats.empty()) {
                layout->addWidget(components::role_label(tr_key("products.no_categories"), components::LabelRole::muted,
                                                         "products.categories.none"));
            }
            for (const auto& c : cats) {
                const std::int64_t id = c.id;
                const QString name = qs(c.name);
                auto* tile = new components::ListTile({}, name);
                tile->setObjectName("products.category." + QString::number(id));
                // Relies on ListTile laying itself out in a QHBoxLayout; another layout there
                // would make this cast wrong.
                auto* tl = static_cast<QHBoxLayout*>(tile->layout());
                auto* edit = components::icon_button("edit", components::tokens().primary, tr_key("common.edit"));
                edit->setObjectName("products.category.edit");
                auto* del = components::icon_button("delete", components::tokens().danger, tr_key("common.delete"));
                del->setObjectName("products.category.delete");
                tl->addWidget(edit);
                tl->addWidget(del);
                // Holds the function strongly, which makes no ring: the function refers to itself
                // weakly, and the tile lets go of it when deleted.
                on_click(edit, [this, id, name, self] { rename_category(id, name, *self); });
                on_click(del, [this, id, self] { delete_category(id, *self); });
                layout->addWidget(tile);
            }
        };
        (*reload)();
        // Used by both the button and the Enter key. Its strong hold on reload keeps the function
        // alive even when there are no tiles.
        auto add_category = [this, field, reload] {
            const std::string name = utils::text::trimmed(ss(field->text()));
            if (name.empty()) {
                snack(page_, tr_key("common.required"), true);
                return;
            }
            try {
                db::session_scope([&](Session& s) { products::create_category(s, user(), name); });
            } catch (...) {
                snack(page_, components::error_text(std::current_exception()), true);
                return;
            }
            // Cleared after the category is stored, so a name that was refused stays in the field
            // to be corrected.
            field->clear();
            snack(page_, tr_key("products.category_saved"));
            (*reload)();
        };
        on_click(add, add_category);
        connect(field, &QLineEdit::returnPressed, this, components::guarded(host_, add_category));
        components::open_subpage(
            host_, page_, tr_key("products.manage_categories"),
            [&](const components::SubpageHandle& sub) {
                escape_closes(page_, sub);
                return components::SubpageParts{{body}};
            },
            [this] {
                // Renamed or deleted categories show both in the filter box and in the subtitles,
                // so both are read again on closing. The box goes first, as the list is read with
                // its choice.
                load_category_filter();
                refresh();
            });
        field->setFocus();
    }

    void rename_category(std::int64_t id, const QString& current, const std::function<void()>& reload) {
        auto* field = line_field("products.category_rename.name", current);
        // reload is copied into the closure: the argument refers to a function held by the tiles,
        // and the save runs after this call has returned.
        auto save = [this, id, field, reload](const components::SubpageHandle& sub) {
            const std::string name = utils::text::trimmed(ss(field->text()));
            // With an empty name nothing is written and the subpage stays open.
            if (name.empty()) return;
            try {
                db::session_scope([&](Session& s) { products::rename_category(s, user(), id, name); });
            } catch (const std::exception&) {
                snack(page_, components::error_text(std::current_exception()), true);
                return;
            }
            // The rename is stored by now; after an error the function has returned, leaving the
            // subpage open for another try.
            sub.close();
            snack(page_, tr_key("products.category_saved"));
            reload();
        };
        components::open_subpage(host_, page_, tr_key("products.edit_category"), [&](const components::SubpageHandle& sub) {
            escape_closes(page_, sub);
            auto* action = components::button(tr_key("common.save"), "products.category_rename.save", Role::text,
                                              Size::medium, "save");
            on_click(action, [save, sub] { save(sub); });
            connect(field, &QLineEdit::returnPressed, this, components::guarded(host_, [save, sub] { save(sub); }));
            return components::SubpageParts{{labelled(tr_key("products.category_name"), field)}, action};
        });
        field->setFocus();
    }

    void delete_category(std::int64_t id, const std::function<void()>& reload) {
        components::open_confirm_subpage(
            host_, page_, tr_key("common.delete"), tr_key("products.confirm_delete_category"),
            components::guarded(host_,
                                [this, id, reload] {
                                    try {
                                        db::session_scope(
                                            [&](Session& s) { products::soft_delete_category(s, user(), id); });
                                    } catch (const std::exception&) {
                                        snack(page_, components::error_text(std::current_exception()), true);
                                        return;
                                    }
                                    snack(page_, tr_key("products.category_deleted"));
                                    // Rebuilds the tiles of the manager underneath; the list and
                                    // its filter follow when the manager closes.
                                    reload();
                                }),
            tr_key("common.delete"), true);
    }

    Page* page_;
    // A reference, so the state has to outlive the screen.
    AppState& state_;
    // Also the screen's parent; the subpages open in it over the list page.
    components::SubpageHost* host_;
    QWidget* list_page_ = nullptr;
    QLineEdit* search_ = nullptr;
    int search_gen_ = 0;  // the newest typed text; an older pause refreshes nothing
    QComboBox* category_ = nullptr;
    products_list::ProductListModel* model_ = nullptr;
    products_list::ProductListView* view_ = nullptr;
    QWidget* empty_ = nullptr;
    // The rows whose height eventFilter() sets from the page's width.
    std::vector<components::ResponsiveRow*> fit_rows_;
    Filter filter_;
};

}  // namespace

// Returns the host, which owns the screen as its child; deleting the host is enough to remove
// both. The first refresh is made here, once the screen is fully constructed, so that its
// overrides are in place.
QWidget* build_products_view(Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.products");
    auto* screen = new ProductsScreen(page, state, host);
    screen->refresh();
    return host;
}

}  // namespace tavrin::ui::views
