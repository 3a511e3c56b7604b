// The document editor: its frame, the details page, the lines with their discounts, the totals,
// and saving and posting. It works on the window's document cart, never on the till's.
#include "tavrin/i18n/format.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/commercial_documents_screens.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/card_list.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/document_payment.hpp"
#include "tavrin/ui/views/documents_area.hpp"
#include "tavrin/ui/views/documents_view.hpp"
#include "tavrin/utils/money.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::ui::views::documents {

namespace docs = services::commercial_documents;
namespace ds = services::document_settings;
namespace sales = services::sales;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using LR = components::LabelRole;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using utils::Decimal;

// Column widths of the desktop line table.
// The quantity column is wider than the other small ones: "0.75 kg" must fit beside the padding.
inline constexpr int QTY_W = 76;
// These widths are shared by the table header in build_frame() and the rows of line_row(), so a
// change here moves both together. With QTY_W they add up to 436 pixels (76+72+56+56+64+80+32);
// the description column has no fixed width and takes what is left. The compact layout ignores
// them.
inline constexpr int PRICE_W = 72;
inline constexpr int DISC_MODE_W = 56;
inline constexpr int DISC_W = 56;
inline constexpr int TAX_W = 64;
inline constexpr int TOTAL_W = 80;
inline constexpr int DEL_W = 32;

namespace {

// Reads the first ten characters of the trimmed text as a date, so "2024-03-05T10:00" gives 5
// March 2024. An empty text, another layout or a day that does not exist, such as "2024-02-30",
// gives nullopt. Callers that allow a blank date test for it before calling.
std::optional<QDate> read_date10(const QString& text) {
    const QString t = text.trimmed().left(10);
    const QDate d = QDate::fromString(t, "yyyy-MM-dd");
    if (!d.isValid()) return std::nullopt;
    return d;
}

// Converts field by field without checking. The date has to be valid already, which read_date10()
// ensures for the values passed here.
db::Date to_db_date(const QDate& d) {
    return db::Date{std::chrono::year(d.year()), std::chrono::month(unsigned(d.month())),
                    std::chrono::day(unsigned(d.day()))};
}

// Gives back the same "yyyy-MM-dd" layout that read_date10() accepts, so a stored date put into a
// field can be read again on the next save.
QString date_text(const db::Date& d) {
    return QDate(int(d.year()), int(unsigned(d.month())), int(unsigned(d.day()))).toString("yyyy-MM-dd");
}

// Wall-clock values (transport times) are stored as they were typed.
std::pair<QString, QString> wall_parts(const db::DateTime& t) {
    // Rounding down to the day, not towards zero, keeps the remainder between 0 and 1439 minutes
    // even for moments before 1970. For 2024-03-05 07:05 the remainder is 425 minutes: 425 / 60 is
    // 7 and 425 % 60 is 5, padded to "07:05". Seconds are dropped.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const db::Date ymd{day};
    const auto mins = std::chrono::duration_cast<std::chrono::minutes>(t - day).count();
    return {date_text(ymd), QString("%1:%2").arg(mins / 60, 2, 10, QChar('0')).arg(mins % 60, 2, 10, QChar('0'))};
}

// Unreadable: the outer optional empty.
std::optional<std::optional<db::DateTime>> parse_transport_dt(const QString& date, const QString& time) {
    // A blank date means that no moment was given, which is a valid answer: the outer optional is
    // filled and the inner one is empty. A time typed beside a blank date is ignored and not even
    // checked.
    if (date.trimmed().isEmpty()) return std::optional<db::DateTime>{};
    const auto d = read_date10(date);
    if (!d) return std::nullopt;
    int h = 0, m = 0;
    const QString tt = time.trimmed();
    if (!tt.isEmpty()) {
        // Five characters are enough for "HH:mm", so "08:30:15" reads as 08:30. A blank time
        // leaves both numbers at zero, which stores midnight of the given day.
        const QTime parsed = QTime::fromString(tt.left(5), "HH:mm");
        if (!parsed.isValid()) return std::nullopt;
        h = parsed.hour();
        m = parsed.minute();
    }
    // No time zone is applied: the typed day and time are added up as they stand, and wall_parts()
    // takes them apart the same way. Converting on one side alone would shift the times at each
    // load and save.
    const db::DateTime at = std::chrono::sys_days(to_db_date(*d)) + std::chrono::hours(h) + std::chrono::minutes(m);
    return std::optional<db::DateTime>(at);
}

// "1250" minor units as "12.5": the unit price in a field.
QString price_text(std::int64_t minor, int places) {
    // Keeps the decimal point and drops trailing zeros. The price field refuses text with a comma,
    // so this text must not go through comma_decimal().
    return qs(utils::from_minor(minor, places).normalized().to_string());
}

// Used for discounts and tax rates, for example 12.50 becomes "12,5". The discount fields turn the
// comma back into a point before they parse, so what is written here can be read again.
QString comma_decimal(const Decimal& d) { return qs(d.normalized().to_string()).replace('.', ','); }

QString rate_text(const Decimal& rate) { return comma_decimal(rate); }

struct LineField {
    QLineEdit* edit;
    QString shown;
};

// The editor of one document over the window's document cart. Its reads (what it opens with,
// the products offered, a line's price) run off the loop; its saves and posts are service calls
// off the loop that show their failure in the message bar and keep the form. It is a child of
// its frame once that is built, so it lives as long as the frame does.
class Editor : public QObject, public components::Screen {
public:
    // Takes the address of the window's cart, so edits go straight into it and there is no private
    // copy to commit. Until build() hands the editor to its frame, the area's host is its parent,
    // which ends the editor with the host if the opening read never gets as far as a frame.
    explicit Editor(Area& area)
        : Screen(this), area_ref(area.ref()), area(&area), cart(&area.app().document_cart) {
        setParent(area.host());  // until its frame is built
    }
    // The keeper widget has no parent, so nothing else would delete it; the details controls go
    // with it when they are parked there. The pointer clears itself if the widget is already gone.
    ~Editor() override {
        if (keeper) keeper->deleteLater();
    }

    // Reads what the editor opens with, then builds it and opens it over the area.
    void open(const ComposerArgs& args);

    // Null until build_frame() has made the search field.
    QWidget* default_focus() const override { return product; }

protected:
    // A failed save or post says so in the area's message bar.
    QWidget* message_window() const override {
        Area* a = area_ref.lock();
        return a ? a->page() : nullptr;
    }
    // What it shows is what it holds: the cart as edited.
    void read_and_paint() override {
        // The lines box exists once the frame has been built; before that there are no labels to
        // fill. The rows themselves are not rebuilt here, so a field being typed in keeps its
        // text.
        if (lines_box) refresh_totals();
    }

private:
    // The checked way to the area. It is used where the area may have gone before the code runs,
    // as after a payment or after leave(); elsewhere the plain pointer below serves.
    AreaRef area_ref;
    // The area outlives the editor's frame: both are the area's host's.
    Area* area;
    // Not owned. build() fills it from the opening read, the fields edit it in place, and leave()
    // empties it so that nothing of this document stays behind in the window's cart.
    sales::Cart* cart;
    CustomerSuggestions* customers = nullptr;
    // The code, label and decimal places used by fmt() when it writes amounts; set in build()
    // before any amount is shown.
    CurrencyLook currency;
    bool inclusive = false;  // the organisation's prices include tax
    // Passed to the tax breakdown to name its rows. The choices offered in a line's tax menu are
    // kept apart, in the list of taxes.
    std::map<Decimal, std::string> tax_names;
    // Set by write_form() and cleared on both success and failure. While it is set, another save
    // or post returns at once, so a double click cannot store the form twice.
    bool writing = false;  // a save or a post on its way
    // Empty for a new document. The first successful store puts the id here, so a later save from
    // the same editor updates that document and does not create a second one.
    std::optional<std::int64_t> editing_id;
    std::optional<std::int64_t> parent_id;
    // The customer the draft is stored with. It is kept equal to the cart's customer id when one
    // is chosen or dropped by typing, and draft_of_form() copies it into the cart once more before
    // a save.
    std::optional<std::int64_t> customer_id;
    // Raised while code writes the customer field. Without it the text handler would take the new
    // text for typing and drop the customer that was just chosen.
    bool taking_customer = false;
    // The same guard for the product field: clearing it from code must not start a search.
    bool taking_product = false;
    // The product search runs off the loop; only the answer to the newest text is shown.
    components::NewestRead product_search;
    std::string shown_products;  // the text the suggestions shown answer
    bool choose_when_shown = false;  // Enter came before the answer to the text typed
    // A copy of the choosing step made in build_frame(), so that the answer to a search can finish
    // an Enter that was pressed before the answer came.
    std::function<void(QListWidgetItem*)> choose_product;
    // True while rebuild_lines() takes the old rows down. A field that loses the focus in that
    // time must not write its text into the cart.
    bool rebuilding = false;
    // Name and rate of each tax offered in a line's menu, copied from the opening read in the
    // order it gave them.
    std::vector<std::pair<QString, Decimal>> taxes;
    // Read once in build(), before any widget is made. It decides the layout of the frame and the
    // rows, so both must see the same value for the life of the editor.
    bool compact = false;
    // Decimal places of the document's currency, needed for each step between typed amounts and
    // minor units: with 2 places, 12.5 is 1250. It has to be set before the first row is built or
    // a field is parsed.
    int places = 2;
    components::SubpageHandle editor_handle;
    // Filled while the details page is open and emptied by its closing callback.
    std::optional<components::SubpageHandle> details_handle;

    // Details controls, built once and kept between openings of the details page.
    QPointer<QWidget> details_body;
    // Invisible parent of the details controls while their page is closed. The controls must
    // survive between openings, because the type, customer, dates and transport values are read
    // from them on each save.
    QPointer<QWidget> keeper;
    QComboBox* kind = nullptr;
    QComboBox* page_format = nullptr;
    components::DateField* due = nullptr;
    QLineEdit* customer = nullptr;
    QListWidget* customer_list = nullptr;
    QLabel* customer_hint = nullptr;
    QLabel* customer_chosen = nullptr;
    QWidget* transport = nullptr;
    components::DateField* load_date = nullptr;
    QLineEdit* load_time = nullptr;
    QPlainTextEdit* load_location = nullptr;
    QLineEdit* carrier = nullptr;
    components::DateField* unload_date = nullptr;
    QLineEdit* unload_time = nullptr;
    QPlainTextEdit* unload_location = nullptr;

    // Frame.
    components::ElidedLabel* summary = nullptr;
    QLineEdit* product = nullptr;
    QListWidget* product_list = nullptr;
    QPlainTextEdit* note = nullptr;
    QToolButton* disc_mode = nullptr;
    QLineEdit* disc = nullptr;
    QLabel* disc_label = nullptr;
    QWidget* lines_box = nullptr;
    QLabel* items_count = nullptr;
    std::vector<QLabel*> order_totals;  // every place the order total shows
    QLabel* total_label = nullptr;
    QLabel* currency_label = nullptr;
    QLabel* subtotal = nullptr;
    QLabel* discount = nullptr;
    QLabel* tax = nullptr;
    QWidget* tax_summary = nullptr;
    // One entry for each cart line, at the same index. rebuild_lines() empties it and line_row()
    // appends to it, so rows have to be made in cart order for the focus to land on the right
    // line.
    std::vector<QLineEdit*> qty_fields;

    // Reads the code stored with the selected entry, not its translated label. With nothing
    // selected it falls back to "quote". It needs the details controls, so build_details() must
    // have run.
    std::string kind_code() const {
        const std::string k = ss(kind->currentData().toString().trimmed());
        return k.empty() ? std::string("quote") : k;
    }
    std::string format_code() const {
        const std::string f = ss(page_format->currentData().toString().trimmed());
        return f.empty() ? std::string("a4") : f;
    }
    // The kind the line's discount was given in, kept with the line so that it survives
    // conversions, notes, reloads and quantity changes; a line without a discount offers percent.
    std::string line_mode(std::size_t i) const {
        // The test covers both parts: a line without a mode but with a discount amount goes on to
        // the service, which works out the mode from the line. The index must be within the cart,
        // as it is not checked here.
        const auto& l = cart->lines[i];
        if (l.discount_mode.empty() && l.discount_minor == 0) return "percent";
        return std::string(sales::line_discount_mode(l));
    }
    // Asks the page for a repaint. The page is tested first because the calls come from late
    // answers and callbacks as well as from clicks.
    void repaint() {
        if (area->page()) area->page()->request_repaint();
    }

    void build(const ComposerArgs& args, docs::ComposerStart start);
    void build_details();
    void apply_rules();
    void refresh_summary();
    void refresh_customer_suggestions(const std::string& query);
    void show_chosen_customer(const std::string& name);
    void open_details();
    void refresh_product_suggestions(const std::string& query);
    void add_product(std::int64_t product_id);
    void take_line(const sales::CartLine& line, const std::string& chosen_text);
    void rebuild_lines(std::optional<std::size_t> focus = std::nullopt);
    QWidget* line_row(std::size_t i);
    void refresh_totals();
    void set_cart_disc_mode(const std::string& mode);
    void apply_cart_discount();
    void reapply_discount(sales::CartLine& line, std::size_t i);
    bool read_details(docs::DocumentDetails& out);
    // The form as a draft to store; none (and a message) when its dates do not read.
    std::optional<docs::NewDraft> draft_of_form();
    // Stores the form off the loop through `store` (one write at a time); `done` runs with
    // what was stored, and a failure keeps the form as it is.
    using StoreCall = std::function<docs::Document(const domain::SessionUser&, std::optional<std::int64_t>,
                                                   const docs::NewDraft&)>;
    void write_form(const StoreCall& store, std::function<void(const docs::Document&)> done);
    // Saves the draft off the loop; `then` runs with its id once it is stored.
    void save(bool show_message, std::function<void(std::int64_t)> then);
    void post();
    void leave();
    // Leaves the editor for the detail of the document just issued.
    void show_issued(std::int64_t doc_id);
    QWidget* build_frame();
    QWidget* totals_block();
};

// Builds the one-line text of the strip from the current details controls: type, format in
// capitals ("a4" becomes "A4"), customer or the bill-to label when that is blank, and the due date
// where the type has one. It reads controls from build_details() and writes a label from
// build_frame(), so both must have run.
void Editor::refresh_summary() {
    QStringList parts;
    parts << qs(type_label(kind_code()));
    parts << qs(format_code()).toUpper();
    const QString c = customer->text().trimmed();
    parts << (c.isEmpty() ? tr_key("documents.bill_to") : c);
    if (ds::DUE_DATE_DOC_TYPES.contains(kind_code()) && !due->text().trimmed().isEmpty())
        parts << tr_key("documents.due_date") + " " + due->text().trimmed();
    summary->set_full_text(parts.join(" \u00b7 "));
}

// Fits the details to the selected type. A type with a due date gets a default when the field is
// blank, also on each opening of the details page; a type without one has the field cleared, so
// switching away and back does not bring a typed date back. Transport fields are hidden but keep
// their text, and read_details() skips them for types that have no transport.
void Editor::apply_rules() {
    const bool has_due = ds::DUE_DATE_DOC_TYPES.contains(kind_code());
    due->setVisible(has_due);
    if (has_due && due->text().trimmed().isEmpty()) due->line_edit()->setText(local_date_text(7));
    if (!has_due) due->line_edit()->clear();
    transport->setVisible(ds::TRANSPORT_DOC_TYPES.contains(kind_code()));
}

void Editor::refresh_customer_suggestions(const std::string& query) {
    // The hint shows while there is neither a chosen customer nor text to search for.
    customer_hint->setVisible(!customer_id && query.empty());
    QPointer<Editor> weak(this);
    customers->search(query, [weak] {
        if (weak) weak->repaint();
    });
}

// Writes the name under the guard, so the text handler does not run. This matters twice over: that
// handler would drop the customer id, and during build() it would reach the summary label before
// the frame has made it. The ids are set by the caller.
void Editor::show_chosen_customer(const std::string& name) {
    taking_customer = true;
    customer->setText(qs(name));
    taking_customer = false;
    customer_chosen->setText(qs(i18n::t("documents.customer_selected", {{"name", name}})));
    customer_hint->hide();
}

// Stacks a caption over a field. The returned widget has no parent yet; the field becomes its
// child, and the caller must add the result to a layout for it to have an owner.
QWidget* labelled(const QString& label, QWidget* field) {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(2);
    col->addWidget(components::role_label(label, LR::caption));
    col->addWidget(field);
    return w;
}

// A note field that grows from one to two lines of text: with a line spacing of 16 its height
// stays between 34 and 50 pixels. Tab moves to the next field here and does not enter a tab
// character into the text.
QPlainTextEdit* two_lines(const QString& name) {
    auto* e = new QPlainTextEdit;
    e->setObjectName(name);
    e->setTabChangesFocus(true);
    const int h = e->fontMetrics().lineSpacing();
    e->setMinimumHeight(h + 18);
    e->setMaximumHeight(2 * h + 18);
    return e;
}

// Makes the details controls, connects them and parks them in the keeper. It runs once, from
// build(), before the frame is made. It leaves the controls mostly empty: build() fills them
// afterwards, and open_details() merely moves the finished body onto a page.
void Editor::build_details() {
    details_body = new QWidget;
    details_body->setObjectName("documents.details.body");
    // The body is reused by every opening of the details page; the form keyboard would add its
    // buttons to the same fields again each time, so it leaves this body alone.
    details_body->setProperty("tavrin_kb_opaque", true);
    auto* col = new QVBoxLayout(details_body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(18);
    kind = new QComboBox;
    kind->setObjectName("documents.details.kind");
    // The type code travels as the entry's data. kind_code() and the lookups in build() work on
    // that code, so the visible labels can be translated freely.
    for (auto k : ds::ALL_DOC_TYPES) kind->addItem(qs(type_label(k)), qs(k));
    page_format = new QComboBox;
    page_format->setObjectName("documents.details.page_format");
    // The data must stay in lower case: build() looks up "a4" and "a5" exactly as written here.
    page_format->addItem("A4", "a4");
    page_format->addItem("A5", "a5");
    auto* r1 = new components::ResponsiveRow(nullptr, 12, 12);
    r1->add(labelled(tr_key("documents.doc_type"), kind), components::Spans{.xs = 12, .sm = 8});
    r1->add(labelled(tr_key("documents.page_format"), page_format), components::Spans{.xs = 12, .sm = 4});
    col->addWidget(r1);
    due = new components::DateField(tr_key("documents.due_date"), {}, "YYYY-MM-DD");
    due->setObjectName("documents.details.due_date");
    due->line_edit()->setObjectName("documents.details.due_date.edit");
    col->addWidget(due);

    auto* bill = new QWidget;
    auto* bcol = new QVBoxLayout(bill);
    bcol->setContentsMargins(0, 0, 0, 0);
    bcol->setSpacing(4);
    auto* cap = new QHBoxLayout;
    cap->addWidget(components::icon_label("person", components::tokens().muted, 16));
    cap->addWidget(components::role_label(tr_key("documents.bill_to"), LR::hint), 1);
    bcol->addLayout(cap);
    customer = new QLineEdit;
    customer->setObjectName("documents.details.customer");
    customer->setPlaceholderText(tr_key("documents.search_customer_placeholder"));
    components::set_tip(customer, tr_key("documents.search_customer_placeholder"));
    customer_list = new QListWidget;
    customer_list->setObjectName("documents.details.customer_suggestions");
    customer_list->setMaximumHeight(180);
    customer_hint = components::role_label(tr_key("documents.search_customer_placeholder"), LR::hint,
                                           "documents.details.customer_hint");
    customer_chosen = components::role_label({}, LR::strong, "documents.details.customer_chosen");
    bcol->addWidget(customer);
    bcol->addWidget(customer_list);
    bcol->addWidget(customer_hint);
    bcol->addWidget(customer_chosen);
    col->addWidget(bill);

    transport = new QWidget;
    transport->setObjectName("documents.details.transport");
    auto* tcol = new QVBoxLayout(transport);
    tcol->setContentsMargins(0, 0, 0, 0);
    tcol->setSpacing(14);
    auto* head = new QHBoxLayout;
    head->addWidget(components::icon_label("local_shipping", components::tokens().primary, 22));
    auto* htext = new QVBoxLayout;
    htext->addWidget(components::role_label(tr_key("documents.transport_title"), LR::strong));
    htext->addWidget(components::role_label(tr_key("documents.transport_subtitle"), LR::muted));
    head->addLayout(htext, 1);
    tcol->addLayout(head);
    auto divider = [] {
        auto* d = new QFrame;
        d->setProperty("role", "row");
        d->setFixedHeight(1);
        return d;
    };
    auto time_field = [](const QString& name) {
        auto* e = new QLineEdit;
        e->setObjectName(name);
        e->setPlaceholderText("HH:MM");
        return e;
    };
    tcol->addWidget(divider());
    tcol->addWidget(components::role_label(tr_key("documents.transport_load_section"), LR::strong));
    load_date = new components::DateField(tr_key("documents.transport_load_date"), {}, "YYYY-MM-DD");
    load_date->setObjectName("documents.details.load_date");
    load_date->line_edit()->setObjectName("documents.details.load_date.edit");
    load_time = time_field("documents.details.load_time");
    auto* lr = new components::ResponsiveRow(nullptr, 8, 8);
    lr->add(load_date, components::Spans{.xs = 12, .sm = 7, .md = 8});
    lr->add(labelled(tr_key("documents.transport_time"), load_time), components::Spans{.xs = 12, .sm = 5, .md = 4});
    tcol->addWidget(lr);
    load_location = two_lines("documents.details.load_location");
    tcol->addWidget(labelled(tr_key("documents.transport_load_location"), load_location));
    carrier = new QLineEdit;
    carrier->setObjectName("documents.details.carrier");
    tcol->addWidget(labelled(tr_key("documents.transport_carrier"), carrier));
    tcol->addWidget(divider());
    tcol->addWidget(components::role_label(tr_key("documents.transport_unload_section"), LR::strong));
    unload_date = new components::DateField(tr_key("documents.transport_unload_date"), {}, "YYYY-MM-DD");
    unload_date->setObjectName("documents.details.unload_date");
    unload_date->line_edit()->setObjectName("documents.details.unload_date.edit");
    unload_time = time_field("documents.details.unload_time");
    auto* ur = new components::ResponsiveRow(nullptr, 8, 8);
    ur->add(unload_date, components::Spans{.xs = 12, .sm = 7, .md = 8});
    ur->add(labelled(tr_key("documents.transport_time"), unload_time), components::Spans{.xs = 12, .sm = 5, .md = 4});
    tcol->addWidget(ur);
    unload_location = two_lines("documents.details.unload_location");
    tcol->addWidget(labelled(tr_key("documents.transport_unload_location"), unload_location));
    col->addWidget(transport);
    col->addStretch(1);

    QPointer<Editor> weak(this);
    // The activated signal comes from a choice by the user, not from setCurrentIndex(). build()
    // can therefore select the type while the summary and total labels do not exist yet. The rules
    // run first, because the summary shows the due date they may have filled or cleared.
    QObject::connect(kind, QOverload<int>::of(&QComboBox::activated), kind, components::guarded(kind, [weak] {
                         Editor* e = weak.data();
                         if (!e) return;
                         e->apply_rules();
                         e->repaint();
                         e->refresh_summary();
                         e->refresh_totals();
                     }));
    // Any typing drops the chosen customer, in the editor and in the cart, because the text no
    // longer stands for the id. A draft stores the id and not this text, so a name that was typed
    // but not picked from the list leaves the document without a customer.
    QObject::connect(customer, &QLineEdit::textChanged, customer, components::guarded(customer, [weak] {
                         Editor* e = weak.data();
                         if (!e || e->taking_customer) return;
                         e->customer_id.reset();
                         e->cart->customer_id.reset();
                         e->customer_chosen->clear();
                         e->customer_hint->show();
                         e->refresh_summary();
                         e->refresh_customer_suggestions(ss(e->customer->text().trimmed()));
                     }));
    // The ids are set before the name is shown, and the name is written under the guard, so they
    // stay. An entry whose key holds no id changes nothing.
    on_suggestion_chosen(customer_list, [weak](QListWidgetItem* item) {
        Editor* e = weak.data();
        if (!e) return;
        const auto id = id_of_key(ss(item->data(Qt::UserRole).toString()));
        if (!id) return;
        e->customer_id = id;
        e->cart->customer_id = id;
        e->show_chosen_customer(ss(item->text()));
        e->refresh_summary();
        e->repaint();
    });
    customers = new CustomerSuggestions(customer_list, area->org(), false);
    customers->keys_from(customer);
    // Kept by an invisible holder while the details page is closed.
    keeper = new QWidget;
    keeper->hide();
    details_body->setParent(keeper);
}

// Shows the kept controls as a page over the editor. The rules and the summary are brought up to
// date first, then the body moves from the keeper into the page; the closing callback moves it
// back and refreshes what depends on it. There is no cancel step: each control already holds its
// new value when the page closes.
void Editor::open_details() {
    apply_rules();
    refresh_summary();
    QPointer<Editor> weak(this);
    details_handle = components::open_subpage(
        area->host(), area->page(), tr_key("documents.details_title"),
        [this](const components::SubpageHandle& h) {
            auto* ok = components::button(tr_key("common.ok"), "documents.details.ok", Role::primary, Size::large,
                                          "check");
            QObject::connect(ok, &QPushButton::clicked, ok, [h] { h.close(); });
            // Qt hides a widget when its parent changes, and the body was moved to the keeper
            // before this, so it has to be shown explicitly at each opening.
            details_body->show();
            // The keyboard starts on the first field the document lets the user change.
            QWidget* first = kind->isEnabled() ? static_cast<QWidget*>(kind) : static_cast<QWidget*>(customer);
            return components::SubpageParts{{details_body.data()}, nullptr, {ok}, first};
        },
        [weak] {
            Editor* e = weak.data();
            if (!e) return;
            e->details_handle.reset();
            // The controls outlive the page: take them back before it is deleted.
            if (e->details_body && e->keeper) e->details_body->setParent(e->keeper);
            // The customer and due date may have changed, and the type decides whether the tax
            // summary is shown, so both the strip and the totals are written again.
            e->refresh_summary();
            e->refresh_totals();
            e->repaint();
        });
    area->escape_goes_back([h = *details_handle] { h.back(); });
    kind->setFocus();
}

// Searches off the loop and fills the list when the answer arrives, provided the field still holds
// the same text. An empty query is read too, and its rows are put in the list, but the list stays
// hidden. The organisation and the text are passed to the reading step as copies, so it touches no
// widget.
void Editor::refresh_product_suggestions(const std::string& query) {
    struct Found {
        QString shown, key;
    };
    const std::int64_t org = area->org();
    QPointer<Editor> weak(this);
    product_search.start<std::vector<Found>>(
        product_list,
        [org, query] {
            const auto rows = docs::find_products(org, query, views::DOCUMENTS_PRODUCT_LIMIT);
            std::vector<Found> out;
            for (const docs::ProductChoice& p : rows) {
                const std::string& name = p.name;
                const std::string& sku = p.sku;
                // The key joins the name, the sku and the barcode, leaves out empty parts and ends
                // with the id. Name "Tea", sku "T1", no barcode and id 42 give "Tea T1 #42", while
                // the list shows the name and the sku. With all three empty the key is "#42".
                // choose in build_frame() reads the id back from it.
                std::string key;
                for (const std::string& part : {p.name, p.sku, p.barcode})
                    if (!part.empty()) key += (key.empty() ? "" : " ") + part;
                key += (key.empty() ? "#" : " #") + std::to_string(p.id);
                out.push_back({qs(sku.empty() ? name : name + " \u00b7 " + sku), qs(key)});
            }
            return out;
        },
        [weak, query](std::vector<Found> found) {
            Editor* e = weak.data();
            // The field was cleared or changed since (a product taken): the answer is for nothing shown.
            if (!e || !e->product || ss(e->product->text().trimmed()) != query) return;
            e->product_list->clear();
            for (const Found& f : found) {
                auto* item = new QListWidgetItem(f.shown, e->product_list);
                item->setData(Qt::UserRole, f.key);
            }
            // Recorded even when nothing was found, so that Enter knows this text has been
            // answered and does not wait for a result that is already here.
            e->shown_products = query;
            e->product_list->setVisible(!query.empty() && e->product_list->count() > 0);
            e->repaint();
            // The waiting Enter is cleared as it is read, so it can take one product at most, and
            // it is used up even when the answer is empty.
            if (std::exchange(e->choose_when_shown, false) && !query.empty() && e->product_list->count() > 0 &&
                e->choose_product)
                e->choose_product(e->product_list->item(0));
        },
        [weak](std::exception_ptr error) {
            Editor* e = weak.data();
            if (!e || !e->product_list) return;
            // No answer will come for the waiting Enter, so it is cancelled; otherwise a later
            // search for other text could add a product nobody asked for.
            e->choose_when_shown = false;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& x) {
                components::report_handler_error(e->product_list, &x);
            } catch (...) {
                components::report_handler_error(e->product_list, nullptr);
            }
        });
}

// Reads the line for a product off the loop and hands it to take_line(). The chosen customer goes
// into the read. The field's text is remembered untrimmed, so that take_line() can tell whether
// the user has typed on meanwhile. If no line comes back the cart stays as it is; a failed read is
// shown in a message.
void Editor::add_product(std::int64_t product_id) {
    const std::int64_t org = area->org();
    const auto cid = customer_id;
    const std::string chosen_text = ss(product->text());
    read_then_paint<std::optional<sales::CartLine>>(
        [org, product_id, cid] { return docs::line_for_product(org, product_id, cid); },
        [this, chosen_text](std::optional<sales::CartLine> line) {
            if (line) take_line(*line, chosen_text);
        },
        [this](std::exception_ptr error) { snack(area->page(), components::error_text(error), true); });
}

// The line read for a chosen product joins the cart; the search is cleared unless the user has
// typed something else meanwhile.
void Editor::take_line(const sales::CartLine& line, const std::string& chosen_text) {
    // Appended without looking for the same product: choosing a product twice gives two lines,
    // each with its own quantity, price and discount.
    cart->lines.push_back(line);
    if (ss(product->text()) == chosen_text) {
        taking_product = true;
        product->clear();
        taking_product = false;
        // Clearing under the guard starts no new search, so what the text handler and the next
        // answer would have done is done by hand: the running search is dropped, the waiting Enter
        // forgotten and the list hidden.
        product_search.drop();
        choose_when_shown = false;
        product_list->hide();
    }
    // The new line is the last one; its quantity field gets the focus with the text selected,
    // ready to be overwritten.
    rebuild_lines(cart->lines.size() - 1);
}

// Called after a quantity or price change, with the line and its own index. The mode is written
// into the line first, so that a line which had none is reckoned in the mode its row shows, then
// the service works out the discount again for the new amounts.
void Editor::reapply_discount(sales::CartLine& line, std::size_t i) {
    line.discount_mode = line_mode(i);
    sales::reapply_line_discount(line);
}

// Builds the widgets of one line and appends its quantity field to the list of those fields.
// Handlers keep the index and not a reference to the line, because the cart's vector may move or
// shrink; they check the index before use. Indexes stay right because each change to a line, and
// each removal, rebuilds all rows.
QWidget* Editor::line_row(std::size_t i) {
    const sales::CartLine& l = cart->lines[i];
    const std::string mode = line_mode(i);
    QPointer<Editor> weak(this);
    auto* row = new QFrame;
    row->setObjectName("documents.line");
    // rebuild_lines() reads this number and the object names to find the field that had the focus,
    // so both must stay as they are spelled there.
    row->setProperty("line", static_cast<int>(i));

    auto field = [&](const char* name, const QString& text, const QString& hint, Qt::Alignment align, int width) {
        auto* e = new QLineEdit(text);
        e->setObjectName(QString("documents.line.") + name);
        e->setPlaceholderText(hint);
        e->setAlignment(align);
        // The text as first shown. On leaving the field it is compared with the current text, so
        // that tabbing through a row neither parses nor rebuilds anything.
        e->setProperty("shown", text);
        if (width > 0 && !compact) e->setFixedWidth(width);
        if (compact) e->setMinimumWidth(40);
        return e;
    };
    // The weight in the interface language's mark ("0,75 kg"), as the till and the PDF show it.
    const QString qty_shown = qs(services::qty::format_qty(l.sold_by, l.qty, i18n::decimal_separator(area->language())));
    auto* qty = field("qty", qty_shown, tr_key("documents.qty_hint"), Qt::AlignCenter, QTY_W);
    qty_fields.push_back(qty);
    auto* price = field("price", price_text(l.unit_price_minor, places), tr_key("documents.price_hint"),
                        Qt::AlignRight, PRICE_W);
    // Stays empty when there is no discount, so that the field shows its hint and not a zero. An
    // amount of 250 minor units at 2 places is shown as "2,5".
    QString disc_shown;
    if (mode == "percent" && l.discount_percent > Decimal(0))
        disc_shown = comma_decimal(l.discount_percent);
    else if (l.discount_minor > 0)
        disc_shown = comma_decimal(utils::from_minor(l.discount_minor, places));
    auto* disc_field = field("disc", disc_shown, tr_key("documents.disc_hint"), Qt::AlignRight, DISC_W);

    auto* mode_button = new QToolButton;
    mode_button->setObjectName("documents.line.disc_mode");
    mode_button->setPopupMode(QToolButton::InstantPopup);
    mode_button->setText(tr_key(mode == "amount" ? "documents.discount_mode_amount" : "documents.discount_mode_percent"));
    components::set_tip(mode_button, tr_key("documents.col_disc"));
    if (!compact) mode_button->setFixedWidth(DISC_MODE_W);
    auto* mode_menu = new QMenu(mode_button);
    for (const char* m : {"percent", "amount"}) {
        QAction* a = mode_menu->addAction(tr_key(std::string("documents.discount_mode_") + m));
        a->setObjectName(QString("documents.line.disc_mode.") + m);
        a->setCheckable(true);
        a->setChecked(mode == m);
        QObject::connect(a, &QAction::triggered, mode_button, components::guarded(mode_button, [weak, i, m] {
                             Editor* e = weak.data();
                             if (!e || i >= e->cart->lines.size()) return;
                             // Changing the mode clears the discount. A typed 10 would mean ten
                             // percent in one mode and ten units of currency in the other, so the
                             // figure is not carried over.
                             e->cart->lines[i].discount_mode = m;
                             e->cart->lines[i].discount_minor = 0;
                             e->cart->lines[i].discount_percent = Decimal(0);
                             e->rebuild_lines();
                         }));
    }
    mode_button->setMenu(mode_menu);

    auto* tax_button = new QToolButton;
    tax_button->setObjectName("documents.line.tax");
    tax_button->setPopupMode(QToolButton::InstantPopup);
    tax_button->setText(rate_text(l.tax_rate) + "%");
    components::set_tip(tax_button, tr_key("documents.col_tax"));
    if (!compact) tax_button->setFixedWidth(TAX_W);
    auto* tax_menu = new QMenu(tax_button);
    for (const auto& [name, rate] : taxes) {
        QAction* a = tax_menu->addAction(name + " (" + rate_text(rate) + "%)");
        a->setObjectName("documents.line.tax.entry");
        a->setCheckable(true);
        a->setChecked(rate == l.tax_rate);
        QObject::connect(a, &QAction::triggered, tax_button, components::guarded(tax_button, [weak, i, r = rate] {
                             Editor* e = weak.data();
                             if (!e || i >= e->cart->lines.size()) return;
                             // The tax is copied from the menu entry by its rate; the line keeps
                             // no reference to the list of taxes. The rebuild then updates the
                             // button's text, the check mark and the totals.
                             e->cart->lines[i].tax_rate = r;
                             e->rebuild_lines();
                         }));
    }
    tax_button->setMenu(tax_menu);

    // The line's amount after its own discount, held at zero: a gross of 1000 with a discount of
    // 250 gives 750, and a discount of 1200 gives 0. The order discount is not part of it; that
    // appears in the totals alone.
    const std::int64_t amount = std::max<std::int64_t>(0, sales::line_gross(l) - l.discount_minor);
    auto* amount_label = components::role_label(qs(fmt(currency, amount, area->language())), LR::money,
                                                "documents.line.amount");
    amount_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* remove = components::icon_button("close", compact ? components::tokens().danger : components::tokens().muted,
                                           tr_key("common.delete"), nullptr, 18);
    remove->setObjectName("documents.line.remove");
    if (!compact) remove->setFixedWidth(DEL_W);
    auto* desc = new components::ElidedLabel(qs(l.description));
    desc->setObjectName("documents.line.description");

    // Handlers: a field applies its text when it is left or Enter is pressed, unless unchanged.
    auto on_field = [weak, i](QLineEdit* e, std::function<void(Editor&, sales::CartLine&, const QString&)> apply) {
        // Qt sends this signal both on Enter and when the focus leaves. The row is rebuilt even
        // when the text could not be applied, which puts the last accepted value back into the
        // field.
        QObject::connect(e, &QLineEdit::editingFinished, e, components::guarded(e, [weak, i, e, apply] {
                             Editor* ed = weak.data();
                             if (!ed || ed->rebuilding) return;
                             if (e->text() == e->property("shown").toString()) return;
                             if (i < ed->cart->lines.size()) apply(*ed, ed->cart->lines[i], e->text());
                             ed->rebuild_lines();
                         }));
    };
    // A comma counts as a decimal point, and blank means 1. A line sold by weight is typed in
    // kilograms and stored in grams, so "0,75" becomes 750; other lines are cut to a whole number,
    // so "2.9" becomes 2. Both are raised to at least 1. Text that is no number leaves the line
    // alone.
    on_field(qty, [i](Editor& ed, sales::CartLine& line, const QString& text) {
        QString t = text.trimmed().replace(',', '.');
        if (t.isEmpty()) t = "1";
        const auto d = Decimal::try_parse(ss(t));
        if (!d) return;
        if (line.sold_by == "weight")
            line.qty = std::max<std::int64_t>(1, services::qty::kg_to_grams(*d));
        else
            line.qty = std::max<std::int64_t>(1, d->to_int64(utils::Rounding::truncate));
        ed.reapply_discount(line, i);
    });
    // Blank means a price of zero. Text with a comma or text that is no number changes nothing,
    // and the rebuild shows the former price again. With 2 places "12.5" is stored as 1250, after
    // which the line's discount is reckoned again.
    on_field(price, [i](Editor& ed, sales::CartLine& line, const QString& text) {
        QString t = text.trimmed();
        if (t.isEmpty()) t = "0";
        if (t.contains(',')) return;
        const auto d = Decimal::try_parse(ss(t));
        if (!d) return;
        line.unit_price_minor = utils::to_minor(*d, ed.places);
        ed.reapply_discount(line, i);
    });
    // The mode is the one the row was built with; it cannot go out of date, because changing the
    // mode rebuilds the row. Blank text gives a zero discount, and so does text the service
    // refuses with an exception.
    on_field(disc_field, [mode](Editor& ed, sales::CartLine& line, const QString& text) {
        const QString t = text.trimmed().replace(',', '.');
        try {
            if (mode == "percent")
                sales::apply_line_discount_percent(line, ss(t.isEmpty() ? QString("0") : t));
            else
                sales::apply_line_discount_amount(line, t.isEmpty() ? 0 : utils::to_minor(ss(t), ed.places));
        } catch (const std::exception&) {
            sales::apply_line_discount_amount(line, 0);
        }
    });
    // Enter in the quantity field empties the product search as well. It does so under the guard,
    // so the clearing starts no search.
    QObject::connect(qty, &QLineEdit::returnPressed, qty, [weak] {
        if (Editor* e = weak.data()) {
            e->taking_product = true;
            e->product->clear();
            e->taking_product = false;
        }
    });
    // Erasing a line moves the later ones down by one, so the rows after it would point at the
    // wrong lines until the rebuild has numbered them afresh.
    QObject::connect(remove, &QToolButton::clicked, remove, components::guarded(remove, [weak, i] {
                         Editor* e = weak.data();
                         if (!e) return;
                         if (i < e->cart->lines.size()) {
                             e->cart->lines.erase(e->cart->lines.begin() + static_cast<std::ptrdiff_t>(i));
                         }
                         e->rebuild_lines();
                     }));

    // The same widgets in two arrangements: compact puts them in a card of three rows without
    // fixed widths, the desktop in a single table row.
    if (compact) {
        row->setProperty("role", "card");
        auto* col = new QVBoxLayout(row);
        col->setContentsMargins(10, 8, 10, 8);
        col->setSpacing(6);
        auto* r1 = new QHBoxLayout;
        r1->addWidget(desc, 1);
        r1->addWidget(remove);
        auto* r2 = new QHBoxLayout;
        r2->addWidget(qty, 1);
        r2->addWidget(price, 1);
        r2->addWidget(mode_button, 1);
        r2->addWidget(disc_field, 1);
        auto* r3 = new QHBoxLayout;
        r3->addWidget(tax_button);
        auto* cap = components::role_label(tr_key("documents.line_total"), LR::muted);
        cap->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        r3->addWidget(cap, 1);
        components::set_role(amount_label, "accent");
        r3->addWidget(amount_label);
        col->addLayout(r1);
        col->addLayout(r2);
        col->addLayout(r3);
    } else {
        if (i % 2 == 1) row->setProperty("role", "well");
        auto* h = new QHBoxLayout(row);
        // Margins and spacing must match those of the header row in build_frame(), otherwise the
        // columns no longer stand under their captions.
        h->setContentsMargins(8, 4, 4, 4);
        h->setSpacing(4);
        h->addWidget(desc, 1);
        h->addWidget(qty);
        h->addWidget(price);
        h->addWidget(mode_button);
        h->addWidget(disc_field);
        h->addWidget(tax_button);
        amount_label->setFixedWidth(TOTAL_W);
        h->addWidget(amount_label);
        h->addWidget(remove);
    }
    return row;
}

// Replaces all rows by new ones made from the cart, then refreshes the count and the totals. With
// an index given, the focus goes to that line's quantity; otherwise it returns to the same column
// of the same line number, if the row still exists. It is called from the rows' own signal
// handlers, which is why old widgets are hidden first and deleted later.
void Editor::rebuild_lines(std::optional<std::size_t> focus) {
    // Where the keyboard was (line and column), so that it comes back after the rebuild.
    std::optional<std::pair<int, QString>> keep;
    // Walks up from the focused widget to a row that sits directly in the lines box. Focus
    // anywhere else, for example in the product search, leaves nothing to restore and is not
    // disturbed.
    if (QWidget* f = QApplication::focusWidget())
        for (QWidget* w = f->parentWidget(); w; w = w->parentWidget())
            if (w->objectName() == "documents.line" && w->parentWidget() == lines_box) {
                keep = std::pair(w->property("line").toInt(), f->objectName());
                break;
            }
    rebuilding = true;
    // Emptied before the old fields go away, so that no pointer to a deleted field stays in the
    // list.
    qty_fields.clear();
    auto* layout = lines_box->layout();
    // takeAt() hands the layout item over, so it is deleted here, while its widget waits for the
    // event loop: the running handler may belong to that very widget. Signals are blocked before
    // hiding, because hiding a focused field makes it report the end of editing, and its old index
    // and text would then be applied to the changed cart.
    while (auto* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            for (auto* child : w->findChildren<QWidget*>()) child->blockSignals(true);
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    rebuilding = false;
    if (cart->lines.empty()) {
        auto* empty = components::empty_state("documents.no_lines", "documents.no_lines_hint");
        empty->setObjectName("documents.no_lines");
        layout->addWidget(empty);
    }
    for (std::size_t i = 0; i < cart->lines.size(); ++i) layout->addWidget(line_row(i));
    const auto n_lines = static_cast<std::int64_t>(cart->lines.size());
    items_count->setText(qs(i18n::t(n_lines == 1 ? "documents.items_count_one" : "documents.items_count", {{"n", n_lines}})));
    refresh_totals();
    QPointer<Editor> weak(this);
    // Deferred, so that the focus is set after the rebuild and the handler that caused it are
    // done. By then another rebuild may have run, which is why the index is tested against the
    // current list.
    if (focus || keep)
        components::run_later(lines_box, [weak, focus, keep] {
            Editor* e = weak.data();
            if (!e) return;
            if (focus && *focus < e->qty_fields.size()) {
                e->qty_fields[*focus]->setFocus();
                e->qty_fields[*focus]->selectAll();
                return;
            }
            // Rows waiting to be deleted are still children of the box and carry the same line
            // numbers. They are hidden, so the visibility test picks the new row.
            if (keep)
                for (auto* row : e->lines_box->findChildren<QWidget*>("documents.line", Qt::FindDirectChildrenOnly))
                    if (row->isVisible() && row->property("line").toInt() == keep->first)
                        if (auto* w = row->findChild<QWidget*>(keep->second)) w->setFocus();
        });
}

// Reckons the order from the cart and writes all texts that depend on it: each place showing the
// total, the currency, the discount controls and the tax rows. It changes the cart in one respect,
// the order discount. It needs the controls of both build_details() and build_frame().
void Editor::refresh_totals() {
    const std::string lang = area->language();
    const std::string kind_now = kind_code();
    struct Texts {
        QString total, subtotal, discount, tax, currency;
        std::vector<QString> tax_rows;
    };
    // Must come before the totals: the order discount depends on the lines, which may have changed
    // since it was last worked out, and compute_totals() takes the resulting amount as given.
    sales::recompute_cart_discount(*cart, inclusive);
    const auto totals = sales::compute_totals(cart->lines, inclusive, cart->cart_discount_minor);
    Texts t;
    auto amount = [&](std::int64_t minor) { return qs(fmt(currency, minor, lang)); };
    t.total = amount(totals.total_minor);
    t.subtotal = amount(totals.subtotal_minor);
    // A discount is shown with a true minus sign in front; zero is shown without any sign.
    t.discount = totals.discount_minor != 0 ? QString::fromUtf8("\u2212") + amount(totals.discount_minor) : amount(0);
    t.tax = amount(totals.tax_minor);
    t.currency = qs(currency.label);
    // The breakdown appears for the types listed for a tax summary, and when there are lines. In
    // other cases the list of rows stays empty and the block is hidden below.
    if (ds::TAX_SUMMARY_DOC_TYPES.contains(kind_now) && !cart->lines.empty())
        for (const auto& r : docs::tax_breakdown_for_cart(tax_names, cart->lines, inclusive, cart->cart_discount_minor))
            t.tax_rows.push_back(qs(r.label) + ": " + amount(r.tax_minor) + " (" + tr_key("documents.tax_base") + " " +
                                 amount(r.base_minor) + ")");
    for (QLabel* l : order_totals) l->setText(t.total);
    currency_label->setText(tr_key("documents.currency") + ": " + t.currency);
    total_label->setText(tr_key("documents.total") + " (" + t.currency + ")");
    subtotal->setText(t.subtotal);
    discount->setText(t.discount);
    tax->setText(t.tax);
    // Order discount controls follow the cart's mode.
    const bool amount_mode = cart->cart_discount_mode == "amount";
    disc_mode->setText(tr_key(amount_mode ? "documents.discount_mode_amount" : "documents.discount_mode_percent"));
    disc_label->setText(tr_key(amount_mode ? "documents.discount_amount" : "documents.discount_percent"));
    // Writes the accepted discount back in its short form, so "10.50" turns into "10,5". setText()
    // does not send editingFinished, so this does not call apply_cart_discount() again. For a zero
    // discount the field is left untouched.
    if (!amount_mode && cart->cart_discount_percent > Decimal(0))
        disc->setText(comma_decimal(cart->cart_discount_percent));
    else if (amount_mode && cart->cart_discount_minor > 0)
        disc->setText(comma_decimal(utils::from_minor(cart->cart_discount_minor, places)));
    // The old tax rows are removed before the new ones are added. The layout items are deleted at
    // once, the labels when control returns to the event loop.
    auto* layout = tax_summary->layout();
    while (auto* item = layout->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    if (!t.tax_rows.empty()) {
        layout->addWidget(components::role_label(tr_key("documents.tax_summary"), LR::caption));
        for (const QString& r : t.tax_rows) layout->addWidget(components::role_label(r, LR::muted, "documents.editor.tax_row"));
    }
    tax_summary->setVisible(!t.tax_rows.empty());
    repaint();
}

// Switches the order discount between percent and amount and starts again from zero, as the lines
// do. The field is cleared here because refresh_totals() does not write to it when the discount is
// zero.
void Editor::set_cart_disc_mode(const std::string& mode) {
    cart->cart_discount_mode = mode.empty() ? "percent" : mode;
    disc->clear();
    cart->cart_discount_minor = 0;
    cart->cart_discount_percent = Decimal(0);
    refresh_totals();
}

// Applies the typed order discount in the cart's current mode. Blank text counts as zero, and a
// comma as a decimal point. Text that cannot be read or is refused clears the discount and raises
// no message.
void Editor::apply_cart_discount() {
    QString t = disc->text().trimmed().replace(',', '.');
    if (t.isEmpty()) t = "0";
    const std::string mode = cart->cart_discount_mode;
    try {
        if (mode == "amount")
            sales::apply_cart_discount_amount(*cart, utils::to_minor(ss(t), places), inclusive);
        else
            sales::apply_cart_discount_percent(*cart, ss(t), inclusive);
    } catch (const std::exception&) {
        cart->cart_discount_minor = 0;
        cart->cart_discount_percent = Decimal(0);
    }
    // The mode is put back to what it was before the calls above, so the user's choice of percent
    // or amount holds even after a zero or refused value.
    cart->cart_discount_mode = mode;
    refresh_totals();
}

// Collects the details that the selected type uses and leaves the rest at their defaults, so
// values in hidden controls are not stored. It returns false when a date or time cannot be read;
// the output may then be partly filled and must be thrown away, as draft_of_form() does.
bool Editor::read_details(docs::DocumentDetails& out) {
    out.page_format = format_code();
    const std::string k = kind_code();
    if (ds::DUE_DATE_DOC_TYPES.contains(k) && !due->text().trimmed().isEmpty()) {
        const auto d = read_date10(due->text());
        if (!d) return false;
        out.due_date = to_db_date(*d);
    }
    if (ds::TRANSPORT_DOC_TYPES.contains(k)) {
        const auto load = parse_transport_dt(load_date->text(), load_time->text());
        const auto unload = parse_transport_dt(unload_date->text(), unload_time->text());
        if (!load || !unload) return false;
        // Both outer optionals are known to be filled here. What is stored is the inner one, which
        // is empty when no date was given.
        out.transport_load_at = *load;
        out.transport_unload_at = *unload;
        out.transport_load_location = ss(load_location->toPlainText().trimmed());
        out.transport_carrier = ss(carrier->text().trimmed());
        out.transport_unload_location = ss(unload_location->toPlainText().trimmed());
    }
    return true;
}

// Turns the form into a self-contained draft. The note and the customer go into the cart first,
// because the draft takes a copy of the cart; that copy also keeps edits made during the write out
// of what is being stored. Unreadable dates give a message and no draft.
std::optional<docs::NewDraft> Editor::draft_of_form() {
    cart->note = ss(note->toPlainText().trimmed());
    cart->customer_id = customer_id;
    docs::NewDraft draft;
    if (!read_details(draft.details)) {
        snack(area->page(), tr_key("documents.invalid_dates"), true);
        return std::nullopt;
    }
    draft.doc_type = kind_code();
    draft.customer_id = customer_id;
    draft.cart = *cart;
    draft.parent_document_id = parent_id;
    return draft;
}

// The common path of saving and posting: it allows one write at a time, reads the form, runs the
// store call off the loop and then continues on the loop. The store call works on copies of the
// user, the id and the draft, not on the editor.
void Editor::write_form(const StoreCall& store, std::function<void(const docs::Document&)> done) {
    if (writing) return;
    const auto prepared = draft_of_form();
    if (!prepared) return;
    // Set after the form has been read. Set any earlier, a form with unreadable dates would return
    // with the flag still up and block all later saves.
    writing = true;
    write_then_refresh<docs::Document>(
        [store, user = area->user(), editing = editing_id, draft = *prepared] {
            return keep_refusal_text([&] { return store(user, editing, draft); });
        },
        [this, done = std::move(done)](docs::Document stored) {
            // The flag and the id are settled before the follow-up step runs, because that step
            // may end the editor, as leave() does.
            writing = false;
            editing_id = stored.id;
            done(stored);
        },
        KEPT_REFUSAL_KEYS, [this] { writing = false; });
}

// Stores the form as a draft through write_form(). The follow-up is optional, and it does not run
// when the store fails or the form cannot be read.
void Editor::save(bool show_message, std::function<void(std::int64_t)> then) {
    write_form([](const domain::SessionUser& user, std::optional<std::int64_t> editing,
                  const docs::NewDraft& draft) { return docs::save_draft(user, editing, draft); },
               [this, show_message, then = std::move(then)](const docs::Document& saved) {
                   if (show_message) snack(area->page(), tr_key("documents.saved_draft"));
                   if (then) then(saved.id);
               });
}

// Empties the window's cart, closes the editor and refreshes the area's list. The whole cart is
// reset, including the order discount and the pricing approval, so that nothing carries over to
// the next document.
void Editor::leave() {
    cart->lines.clear();
    cart->customer_id.reset();
    cart->note.clear();
    cart->cart_discount_minor = 0;
    cart->cart_discount_percent = Decimal(0);
    cart->cart_discount_mode = "percent";
    cart->pricing_authorized = false;
    cart->pricing_approver_id = 0;
    customer_id.reset();
    // Closing the editor may end it with its frame: nothing of it is read afterwards.
    Area* const a = area;
    // A local copy, because the member may be destroyed together with the editor while close() is
    // still running. The area pointer was copied for the same reason.
    const components::SubpageHandle handle = editor_handle;
    handle.close();
    a->refresh_list();
}

// The reference to the area is copied before leave(), since the editor may no longer exist after
// it. The lock then tells whether the area itself is still there to show the document.
void Editor::show_issued(std::int64_t doc_id) {
    const AreaRef keep_area = area_ref;
    leave();
    if (Area* a = keep_area.lock()) a->show_detail(doc_id);
}

// A cash sale is first saved as a draft and then handed to the payment page; the other types are
// saved and posted in a single service call. Both ways end in show_issued().
void Editor::post() {
    const std::string k = kind_code();
    const std::string format = format_code();
    if (!area_ref.lock() || writing) return;
    if (k == "cash_sale") {
        // A cash sale is posted by its payment page, with the tenders taken there.
        save(false, [this, format](std::int64_t id) {
            QPointer<Editor> weak(this);
            // The payment page may outlast the editor, so its result goes through a weak pointer,
            // and the format chosen before the save is carried along by value.
            show_document_payment_dialog(*area, id, [weak, format](const DocumentPaymentResult& r) {
                Editor* e = weak.data();
                if (!e) return;
                Area* a = e->area_ref.lock();
                // Prints when the payment reported no PDF and did give a document id. This comes
                // before show_issued(), after which the editor must not be used.
                if (a && !r.pdf_path && r.doc_id) a->print_pdf(r.doc_id, format);
                e->show_issued(r.doc_id);
            });
        });
        return;
    }
    write_form([](const domain::SessionUser& user, std::optional<std::int64_t> editing,
                  const docs::NewDraft& draft) { return docs::save_and_post(user, editing, draft); },
               [this, format](const docs::Document& posted) {
                   snack(area->page(), tr_key("documents.posted"));
                   // Printing comes before show_issued(), because that call leaves the editor and
                   // may delete it.
                   area->print_pdf(posted.id, format);
                   show_issued(posted.id);
               });
}

// Builds the block with the empty labels that refresh_totals() fills. It adds its own total label
// to the list of order totals, so the figure here changes together with those elsewhere in the
// frame.
QWidget* Editor::totals_block() {
    auto* w = new QWidget;
    w->setObjectName("documents.editor.totals");
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto* top = new QHBoxLayout;
    total_label = components::role_label(tr_key("documents.total"), LR::strong);
    top->addWidget(total_label, 1);
    auto* total = components::role_label({}, LR::money, "documents.editor.total");
    components::set_role(total, "accent");
    order_totals.push_back(total);
    top->addWidget(total);
    col->addLayout(top);
    auto* div = new QFrame;
    div->setProperty("role", "row");
    div->setFixedHeight(1);
    col->addWidget(div);
    currency_label = components::role_label({}, LR::muted, "documents.editor.currency");
    col->addWidget(currency_label);
    auto row = [&](const char* key, const char* name) {
        auto* h = new QHBoxLayout;
        h->addWidget(components::role_label(tr_key(key), LR::muted), 1);
        auto* v = components::role_label({}, LR::strong, name);
        h->addWidget(v);
        col->addLayout(h);
        return v;
    };
    subtotal = row("documents.subtotal", "documents.editor.subtotal");
    discount = row("documents.discount", "documents.editor.discount");
    tax = row("documents.tax", "documents.editor.tax");
    tax_summary = new QWidget;
    tax_summary->setObjectName("documents.editor.tax_summary");
    auto* tcol = new QVBoxLayout(tax_summary);
    tcol->setContentsMargins(0, 4, 0, 0);
    tcol->setSpacing(2);
    col->addWidget(tax_summary);
    return w;
}

// Makes the visible part of the editor and sets the pointers the other methods write through. It
// fills in no document data; build() does that next. The frame has no parent until the subpage
// takes it, and the layout mode must be known beforehand.
QWidget* Editor::build_frame() {
    QPointer<Editor> weak(this);
    auto* frame = new QWidget;
    frame->setObjectName("documents.editor");
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    // 1. Details summary.
    auto* strip = new TapFrame(
        [weak] {
            if (Editor* e = weak.data()) e->open_details();
        },
        "documents.editor.summary");
    strip->setProperty("role", "well");
    auto* sh = new QHBoxLayout(strip);
    sh->setContentsMargins(12, 8, 12, 8);
    sh->addWidget(components::icon_label("info", components::tokens().primary, 18));
    summary = new components::ElidedLabel;
    summary->setObjectName("documents.editor.summary.text");
    components::set_role(summary, "muted");
    sh->addWidget(summary, 1);
    sh->addWidget(components::icon_label("edit", components::tokens().muted, 18));
    col->addWidget(strip);

    // 2. Add-line search.
    auto* search = new QFrame;
    search->setObjectName("documents.editor.search");
    search->setProperty("role", "card");
    auto* scol = new QVBoxLayout(search);
    scol->setContentsMargins(10, 6, 10, 6);
    auto* srow = new QHBoxLayout;
    srow->addWidget(components::icon_label("add", components::tokens().primary, 20));
    product = new QLineEdit;
    product->setObjectName("documents.editor.product");
    product->setPlaceholderText(tr_key("documents.search_product_placeholder"));
    components::set_tip(product, tr_key("documents.search_product_placeholder"));
    srow->addWidget(product, 1);
    scol->addLayout(srow);
    product_list = new QListWidget;
    product_list->setObjectName("documents.editor.product_suggestions");
    product_list->setMaximumHeight(180);
    product_list->hide();
    scol->addWidget(product_list);
    col->addWidget(search);
    // Each change by the user starts a new search on the trimmed text. Changes made by code are
    // let through without a search.
    QObject::connect(product, &QLineEdit::textChanged, product, components::guarded(product, [weak] {
                         Editor* e = weak.data();
                         if (!e || e->taking_product) return;
                         e->choose_when_shown = false;  // an Enter waiting was for the text before
                         e->refresh_product_suggestions(ss(e->product->text().trimmed()));
                     }));
    auto choose = [weak](QListWidgetItem* item) {
        Editor* e = weak.data();
        if (!e) return;
        e->taking_product = true;
        const auto id = id_of_key(ss(item->data(Qt::UserRole).toString().trimmed()));
        e->taking_product = false;
        if (id) e->add_product(*id);
    };
    // Kept as a member for refresh_product_suggestions(), which calls it when Enter was pressed
    // before the suggestions had arrived.
    choose_product = choose;
    on_suggestion_chosen(product_list, choose);
    // Enter takes the highlighted suggestion, else the first; typed before the answer to the text
    // came, it takes the first of that answer (never one of an older text's).
    QObject::connect(product, &QLineEdit::returnPressed, product, components::guarded(product, [weak, choose] {
                         Editor* e = weak.data();
                         if (!e) return;
                         const std::string typed = ss(e->product->text().trimmed());
                         if (typed.empty()) return;
                         // The list still answers an older text. With suggestions for "te" on
                         // screen and "tea" typed, Enter is noted and the first answer for "tea"
                         // is taken when it comes.
                         if (typed != e->shown_products) {
                             e->choose_when_shown = true;
                             return;
                         }
                         if (e->product_list->count() == 0) return;
                         auto* item = e->product_list->currentItem() ? e->product_list->currentItem()
                                                                     : e->product_list->item(0);
                         choose(item);
                     }));

    // 3. Notes and discount panel.
    auto* panel = new QFrame;
    panel->setObjectName("documents.editor.notes_panel");
    panel->setProperty("role", "well");
    auto* pcol = new QVBoxLayout(panel);
    pcol->setContentsMargins(12, 8, 12, 8);
    pcol->setSpacing(6);
    auto* ptop = new QHBoxLayout;
    auto* toggle = new QToolButton;
    toggle->setObjectName("documents.editor.notes_toggle");
    toggle->setCheckable(true);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setIcon(components::icon("notes", components::tokens().primary, 18));
    toggle->setText(tr_key("documents.notes_discount_title"));
    components::set_tip(toggle, tr_key("documents.notes_discount_subtitle"));
    ptop->addWidget(toggle, 1);
    // Stands in the panel's head row, outside the part that folds away, so the total stays visible
    // when the notes are closed.
    auto* head_total = components::role_label({}, LR::money, "documents.editor.head_total");
    components::set_role(head_total, "accent");
    order_totals.push_back(head_total);
    ptop->addWidget(components::role_label(tr_key("documents.total"), LR::muted));
    ptop->addWidget(head_total);
    pcol->addLayout(ptop);
    auto* content = new QWidget;
    content->setObjectName("documents.editor.notes_content");
    auto* ccol = new QVBoxLayout(content);
    ccol->setContentsMargins(0, 0, 0, 0);
    ccol->setSpacing(6);
    note = two_lines("documents.editor.note");
    note->setPlaceholderText(tr_key("documents.note"));
    ccol->addWidget(note);
    ccol->addWidget(components::role_label(tr_key("documents.order_discount"), LR::caption));
    auto* drow = new QHBoxLayout;
    disc_mode = new QToolButton;
    disc_mode->setObjectName("documents.editor.disc_mode");
    disc_mode->setPopupMode(QToolButton::InstantPopup);
    components::set_tip(disc_mode, tr_key("documents.order_discount"));
    auto* dmenu = new QMenu(disc_mode);
    for (const char* m : {"percent", "amount"}) {
        QAction* a = dmenu->addAction(tr_key(std::string("documents.discount_mode_") + m));
        a->setObjectName(QString("documents.editor.disc_mode.") + m);
        // The menu lets the cart's mode decide: set_cart_disc_mode() changes the cart, and
        // refresh_totals() then sets the text of this button and the caption beside the field.
        QObject::connect(a, &QAction::triggered, disc_mode, components::guarded(disc_mode, [weak, m] {
                             if (Editor* e = weak.data()) e->set_cart_disc_mode(m);
                         }));
    }
    disc_mode->setMenu(dmenu);
    disc = new QLineEdit;
    disc->setObjectName("documents.editor.disc");
    disc_label = components::role_label({}, LR::caption);
    auto* dcol = new QVBoxLayout;
    dcol->setSpacing(2);
    dcol->addWidget(disc_label);
    dcol->addWidget(disc);
    drow->addWidget(disc_mode);
    drow->addLayout(dcol, 1);
    ccol->addLayout(drow);
    QObject::connect(disc, &QLineEdit::editingFinished, disc, components::guarded(disc, [weak] {
                         if (Editor* e = weak.data()) e->apply_cart_discount();
                     }));
    ccol->addWidget(totals_block());
    auto* brow = new QHBoxLayout;
    brow->setSpacing(8);
    auto* save_b = components::button(tr_key("documents.save_draft"), "documents.editor.save", Role::outlined,
                                      Size::medium, "save");
    auto* post_b = components::button(tr_key("documents.post"), "documents.editor.post", Role::primary, Size::medium,
                                      "check");
    components::mark_form_save(save_b, frame);  // Ctrl+S saves the draft from anywhere in the editor
    brow->addWidget(save_b, 1);
    brow->addWidget(post_b, 1);
    ccol->addLayout(brow);
    pcol->addWidget(content);
    // Open at the start in the compact layout, where this panel holds the sole save and post
    // buttons; folded on the desktop, which has the summary panel below. The toggle is set before
    // its signal is connected, so the visibility has to be set by hand as well.
    content->setVisible(compact);
    toggle->setChecked(compact);
    QObject::connect(toggle, &QToolButton::toggled, content, [content](bool on) { content->setVisible(on); });
    col->addWidget(panel);

    // Leaves the editor only once the draft is stored; if the write fails, the editor stays open
    // with its content. The inner weak pointer covers an editor that went away during the write.
    auto save = [weak] {
        if (Editor* e = weak.data())
            e->save(true, [weak](std::int64_t) {
                if (weak) weak->leave();
            });
    };
    auto post = [weak] {
        if (Editor* e = weak.data()) e->post();
    };
    QObject::connect(save_b, &QPushButton::clicked, save_b, components::guarded(save_b, save));
    QObject::connect(post_b, &QPushButton::clicked, post_b, components::guarded(post_b, post));

    // 4. Lines panel.
    auto* lines_panel = new QFrame;
    lines_panel->setObjectName("documents.editor.lines_panel");
    if (!compact) lines_panel->setProperty("role", "card");
    auto* lcol = new QVBoxLayout(lines_panel);
    lcol->setContentsMargins(compact ? 0 : 8, 8, compact ? 0 : 8, 8);
    lcol->setSpacing(4);
    auto* lhead = new QHBoxLayout;
    lhead->addWidget(components::role_label(tr_key("documents.lines_section"), LR::strong), 1);
    items_count = components::role_label({}, LR::muted, "documents.editor.items_count");
    lhead->addWidget(items_count);
    lcol->addLayout(lhead);
    if (!compact) {
        auto* header = new QFrame;
        header->setProperty("role", "well");
        auto* hh = new QHBoxLayout(header);
        hh->setContentsMargins(8, 4, 4, 4);
        hh->setSpacing(4);
        // A width of zero marks the stretching column; the others are fixed. A null key gives a
        // blank caption, used above the remove buttons.
        auto cell = [&](const char* key, int width, Qt::Alignment align) {
            auto* l = components::role_label(key ? tr_key(key) : QString(), LR::caption);
            l->setAlignment(align | Qt::AlignVCenter);
            if (width > 0) l->setFixedWidth(width);
            hh->addWidget(l, width > 0 ? 0 : 1);
        };
        cell("documents.col_description", 0, Qt::AlignLeft);
        cell("documents.col_qty", QTY_W, Qt::AlignHCenter);
        cell("documents.col_unit", PRICE_W, Qt::AlignRight);
        // One caption covers two columns, the mode button and the discount field, together with
        // the gap of 4 pixels between them: 56 + 4 + 56 = 116.
        cell("documents.col_disc", DISC_MODE_W + 4 + DISC_W, Qt::AlignRight);
        cell("documents.col_tax", TAX_W, Qt::AlignHCenter);
        cell("documents.col_total", TOTAL_W, Qt::AlignRight);
        cell(nullptr, DEL_W, Qt::AlignRight);
        lcol->addWidget(header);
    }
    lines_box = new QWidget;
    lines_box->setObjectName("documents.editor.lines");
    auto* lb = new QVBoxLayout(lines_box);
    lb->setContentsMargins(0, 0, 0, 0);
    lb->setSpacing(compact ? 6 : 0);
    lb->setAlignment(Qt::AlignTop);
    // On the desktop the lines scroll in an area of their own and the panel takes the spare
    // height. In the compact layout they are placed directly in the panel, which gets no stretch,
    // so the list takes the height its rows need.
    if (compact) {
        lcol->addWidget(lines_box);
    } else {
        auto* scroll = new QScrollArea;
        scroll->setObjectName("documents.editor.lines_scroll");
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(lines_box);
        scroll->setMinimumHeight(200);
        components::touch_scroll(scroll);
        lcol->addWidget(scroll, 1);
    }
    col->addWidget(lines_panel, compact ? 0 : 1);

    // 5. Summary panel (desktop).
    if (!compact) {
        auto* card = new QFrame;
        card->setObjectName("documents.editor.summary_panel");
        card->setProperty("role", "card");
        auto* kcol = new QVBoxLayout(card);
        kcol->setContentsMargins(12, 10, 12, 10);
        kcol->setSpacing(8);
        auto* trow = new QHBoxLayout;
        trow->addWidget(components::role_label(tr_key("documents.total"), LR::strong), 1);
        auto* t2 = components::role_label({}, LR::money, "documents.editor.summary_total");
        components::set_role(t2, "accent");
        QFont f = t2->font();
        f.setPointSizeF(f.pointSizeF() * 1.3);
        t2->setFont(f);
        // The list can hold up to three labels: this one, the one in the notes panel and the one
        // in the totals block. A label added to it needs no further code to stay up to date.
        order_totals.push_back(t2);
        trow->addWidget(t2);
        kcol->addLayout(trow);
        auto* post2 = components::button(tr_key("documents.post"), "documents.editor.post", Role::primary, Size::medium,
                                         "check");
        auto* save2 = components::button(tr_key("documents.save_draft"), "documents.editor.save", Role::outlined,
                                         Size::medium, "save");
        QObject::connect(save2, &QPushButton::clicked, save2, components::guarded(save2, save));
        components::mark_form_save(save2, frame);
        QObject::connect(post2, &QPushButton::clicked, post2, components::guarded(post2, post));
        kcol->addWidget(post2);
        kcol->addWidget(save2);
        col->addWidget(card);
    }
    return frame;
}

// Reads off the loop and calls build() with the result. The request is a copy, so nothing of the
// caller's arguments has to outlive this call. No part of the editor is on screen before the
// answer arrives.
void Editor::open(const ComposerArgs& args) {
    const std::int64_t org = area->org();
    // Everything the editor opens with, in one unit of work (the organisation's default tax may
    // be made in it).
    read_then_paint<docs::ComposerStart>(
        [org, request = docs::ComposerRequest{args.doc_id, args.doc_type, args.parent_id}] {
            return docs::start_composer(org, request);
        },
        [this, args](docs::ComposerStart start) { build(args, std::move(start)); },
        [this](std::exception_ptr error) {
            snack(area->page(), components::error_text(error), true);
            // After a failed read there will be no frame to own the editor, so it removes itself
            // and does not linger under the area's host.
            deleteLater();
        });
}

// Turns the opening read into a working editor. The order matters: layout mode, cart and currency
// first, then the details controls and their values, then the frame, then the calls that fill it,
// and last the subpage. refresh_summary() and rebuild_lines() use widgets from both halves, so
// neither may run before build_frame().
void Editor::build(const ComposerArgs& args, docs::ComposerStart start) {
    editing_id = args.doc_id;
    parent_id = args.parent_id;
    compact = components::is_compact_ui(area->page());
    inclusive = start.prices_include_tax;
    tax_names = std::move(start.tax_names);
    const std::optional<docs::Document>& parent = start.parent;
    const std::optional<docs::Document>& draft = start.draft;
    std::optional<std::string> parent_format;
    // A new document, or a draft that was found, replaces the window's cart with the one just
    // read. When an id was given but no draft came back, the cart is left as it is and the
    // currency takes its code from there.
    if (!args.doc_id || draft) {
        *cart = start.cart;
        places = start.places;
        currency = start.currency;
    } else {
        currency.code = cart->currency_code;
        currency.places = places;
    }
    if (parent) {
        QString pf = qs(parent->page_format).trimmed().toLower();
        if (!pf.isEmpty()) parent_format = ss(pf);
    }

    build_details();
    // findData() gives -1 for an unknown code, which is raised to 0 so that the first entry is
    // selected and the box is not left empty.
    kind->setCurrentIndex(std::max(0, kind->findData(qs(args.doc_type))));
    // The type can be chosen for a fresh document only. It is fixed for a stored draft and for a
    // document made from another one.
    kind->setEnabled(!args.doc_id && !args.parent_id);
    // The page format is taken from the parent document if that is "a4" or "a5" after trimming and
    // lowering, else from the default of the opening read. A draft's own format replaces either
    // further down.
    std::string format = start.default_page_format;
    if (parent_format && (*parent_format == "a4" || *parent_format == "a5")) format = *parent_format;
    page_format->setCurrentIndex(std::max(0, page_format->findData(qs(format))));
    if (parent && parent->due_date && ds::DUE_DATE_DOC_TYPES.contains(args.doc_type))
        due->line_edit()->setText(date_text(*parent->due_date));
    else if (ds::DUE_DATE_DOC_TYPES.contains(args.doc_type) && !args.doc_id)
        due->line_edit()->setText(local_date_text(7));
    // Fills the transport fields from a stored document. Moments that are missing leave their date
    // and time fields as they are, while the two places and the carrier are written even when
    // empty.
    auto show_transport = [this](const docs::Document& d) {
        if (d.transport_load_at) {
            const auto [dd, tt] = wall_parts(*d.transport_load_at);
            load_date->line_edit()->setText(dd);
            load_time->setText(tt);
        }
        if (d.transport_unload_at) {
            const auto [dd, tt] = wall_parts(*d.transport_unload_at);
            unload_date->line_edit()->setText(dd);
            unload_time->setText(tt);
        }
        load_location->setPlainText(qs(d.transport_load_location));
        carrier->setText(qs(d.transport_carrier));
        unload_location->setPlainText(qs(d.transport_unload_location));
    };
    // The parent's transport details are taken over when the new type has transport and the parent
    // holds at least one of the five values.
    if (parent && ds::TRANSPORT_DOC_TYPES.contains(args.doc_type) &&
        (parent->transport_load_at || !parent->transport_load_location.empty() || !parent->transport_carrier.empty() ||
         parent->transport_unload_at || !parent->transport_unload_location.empty()))
        show_transport(*parent);
    // Must agree with the cart from the start, as draft_of_form() later writes this id back into
    // the cart and would otherwise erase the customer.
    customer_id = cart->customer_id;
    if (cart->customer_id && !args.doc_id && start.customer_name) show_chosen_customer(*start.customer_name);

    // A draft's own values come last and win over the arguments and defaults above, including the
    // type and the customer.
    if (draft) {
        customer_id = draft->customer_id;
        kind->setCurrentIndex(std::max(0, kind->findData(qs(draft->doc_type))));
        page_format->setCurrentIndex(
            std::max(0, page_format->findData(qs(draft->page_format.empty() ? "a4" : draft->page_format))));
        if (draft->due_date) due->line_edit()->setText(date_text(*draft->due_date));
        show_transport(*draft);
        if (draft->customer_id && start.customer_name) show_chosen_customer(*start.customer_name);
    }
    customer_hint->setVisible(!customer_id);

    // Has to be ready before rebuild_lines(), which builds the tax menu of each row from it.
    taxes.clear();
    for (const docs::TaxChoice& t : start.taxes) taxes.emplace_back(qs(t.name), t.rate);

    QWidget* frame = build_frame();
    note->setPlainText(qs(cart->note));
    if (cart->cart_discount_mode == "amount" && cart->cart_discount_minor > 0)
        disc->setText(comma_decimal(utils::from_minor(cart->cart_discount_minor, places)));
    // The rules go first, since they may fill or clear the due date that the summary shows. The
    // two searches with empty text load the suggestions in advance; the product list stays hidden
    // until something is typed.
    apply_rules();
    rebuild_lines();
    refresh_summary();
    refresh_product_suggestions({});
    refresh_customer_suggestions({});

    QPointer<Editor> weak(this);
    auto* details_action = components::icon_button("tune", components::tokens().ink, tr_key("documents.details_title"));
    details_action->setObjectName("documents.editor.details");
    QObject::connect(details_action, &QToolButton::clicked, details_action, components::guarded(details_action, [weak] {
                         if (Editor* e = weak.data()) e->open_details();
                     }));
    editor_handle = components::open_subpage(
        area->host(), area->page(), tr_key(args.doc_id ? "documents.edit_draft" : "documents.new_document"),
        // The product search takes the keyboard when the editor opens and again when the
        // details page over it closes.
        [&](const components::SubpageHandle&) { return components::SubpageParts{{frame}, details_action, {}, product}; });
    area->escape_goes_back([h = editor_handle] { h.back(); });
    // The editor lives while its frame does.
    setParent(frame);
    product->setFocus();
}

}  // namespace

// Does nothing when the area has no host or nobody is signed in. The new editor needs no owner
// here: its constructor makes it a child of the area's host, and later it either passes to its
// frame or deletes itself after a failed read.
void open_composer(Area& area, const ComposerArgs& args) {
    if (!area.host() || !area.signed_in()) return;
    (new Editor(area))->open(args);
}

}  // namespace tavrin::ui::views::documents
