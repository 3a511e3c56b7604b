/*
 * Lists the open shift's returnable sales and, for one chosen sale, returns quantities or voids
 * it, then prints a note. ReturnsList reads its rows off the event loop and paints them; a row's
 * button opens ReturnDetail in the same host, which loads its sale once and commits through
 * services::till. The detail page closes and the note is printed only after the commit, so a
 * printer that fails changes the message shown but not the return. Each page object becomes a
 * child of a widget on its page and lives as long as that widget, while callbacks hold QPointers
 * because an answer can arrive after the page is gone.
 */
#include "tavrin/ui/views/pos_returns.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/pdf.hpp"
#include "tavrin/services/till.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_issue_cash_sale.hpp"

#include <spdlog/spdlog.h>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace tavrin::ui::views {

namespace {

namespace sales = services::sales;
namespace printing = services::printing;
using components::plain_label;
using components::qs;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;

// Looked up by name at each call, so a logger registered later is picked up. spdlog::get gives
// null for an unknown name, and the default logger then takes the line.
std::shared_ptr<spdlog::logger> log() {
    auto logger = spdlog::get("tavrin.ui");
    return logger ? logger : spdlog::default_logger();
}

// The key's text, or the bare code when the packs hold none.
QString text_or_code(const std::string& key, std::string_view code) {
    // Getting the key itself back is the sign that no text was found. A status "abc" without a
    // text is therefore shown as "abc" and not as "pos.status_abc".
    const std::string text = i18n::t(key);
    return text == key ? qs(code) : qs(text);
}

QString status_label(std::string_view status) { return text_or_code("pos.status_" + std::string(status), status); }

// Keeps at most the first 19 characters of the formatted time; a shorter text passes whole. A sale
// without a creation time gives an empty string, so its subtitle begins with the separator.
QString sale_time(const sales::Sale& sale) {
    if (!sale.created_at) return {};
    return qs(db::format_datetime(*sale.created_at).substr(0, 19));
}

// The note as it goes to the printer, with its printer; none when it cannot be printed.
struct PreparedNote {
    std::string text;
    // Empty when no printer is configured; send_note then returns false without printing.
    std::string printer_name;
    // prepare_note overwrites this with the configured width in each note it returns.
    int paper_width_mm = printing::PAPER_WIDTH.fallback;
};

// Gathers everything that needs the database or the UI state, so that send_note can work from
// plain values alone. Gives none when nobody is signed in, the sale is not found for the user's
// organization, or its receipt does not load. Exceptions pass through, and both callers catch and
// log them.
std::optional<PreparedNote> prepare_note(const AppState& state, std::int64_t sale_id, std::string_view kind) {
    if (!state.user) return std::nullopt;
    const domain::SessionUser user = *state.user;
    auto loaded = db::session_scope(
        [&](db::Session& s) -> std::optional<std::pair<reports::pdf::Receipt, printing::PrinterConfig>> {
            // load_receipt is given the sale id alone, so the organization has to be checked here
            // first.
            if (!sales::read_sale(s, user.organization_id, sale_id)) return std::nullopt;
            auto receipt = reports::pdf::load_receipt(s, sale_id);
            if (!receipt) return std::nullopt;
            return std::pair(std::move(*receipt), printing::get_printer_config(s));
        },
        db::Access::read);
    if (!loaded) return std::nullopt;
    auto& [receipt, config] = *loaded;
    const std::string locale = printing::resolve_receipt_locale(config, state.language);
    reports::pdf::NoteOptions options;
    // A user without a display name appears on the note under the username.
    options.cashier_name = user.display_name.empty() ? user.username : user.display_name;
    options.kind = std::string(kind);
    options.paper_width_mm = config.paper_width_mm;
    PreparedNote note;
    {
        // The language is switched only when the receipt's differs from the current one. The
        // enclosing braces end the switch as soon as the text is built; without them the rest of
        // this function would still run in the receipt's language.
        std::optional<i18n::ScopedLanguage> language;
        if (locale != i18n::get_language()) language.emplace(locale);
        note.text = reports::pdf::build_return_note_text(receipt.organization, receipt.sale, locale, options);
    }
    note.printer_name = config.printer_name;
    note.paper_width_mm = config.paper_width_mm;
    return note;
}

// Uses nothing but the note it is given, which is why a copy of the note is all a worker needs to
// run it.
bool send_note(const PreparedNote& note) {
    if (note.printer_name.empty()) return false;
    printing::PrintOptions options;
    options.printer_name = note.printer_name;
    options.paper_width_mm = note.paper_width_mm;
    options.copies = 1;
    return printing::print_receipt_text(note.text, options);
}

// After a committed return or void: the note printed on the worker pool, then the message.
void print_note_then_tell(components::Page* page, AppState& state, std::int64_t sale_id, std::string_view kind,
                          const char* printed_key, const char* plain_key) {
    std::optional<PreparedNote> note;
    // The return or void is already committed here, so a note that cannot be prepared must not
    // look like a failed return: the error is logged and the plain success message follows.
    try {
        note = prepare_note(state, sale_id, kind);
    } catch (const std::exception& e) {
        log()->warn("Note of sale {} not prepared: {}", sale_id, e.what());
    }
    // With no note or no printer there is nothing for a worker to do, and the plain message shows
    // at once.
    if (!note || note->printer_name.empty()) {
        components::snack(page, tr_key(plain_key));
        return;
    }
    // The page can be destroyed while the printer works; the QPointer is then null and the message
    // is dropped.
    QPointer<components::Page> at(page);
    // The note is copied into the job because the local one ends with this function. A print that
    // returns false and one that throws both lead to the plain message, since the return stands
    // either way.
    components::run_on_worker<bool>(
        page, [n = *note] { return send_note(n); },
        [at, printed_key, plain_key](bool printed) {
            if (at) components::snack(at, tr_key(printed ? printed_key : plain_key));
        },
        [at, plain_key](std::exception_ptr) {
            if (at) components::snack(at, tr_key(plain_key));
        });
}

// A sale with its actions side by side (stacked on a narrow page).
QWidget* sale_card(const QString& title, const QString& subtitle, const QList<QPushButton*>& actions) {
    auto* card = new components::Card(nullptr, 10);
    card->setObjectName("sale_action_card");
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    col->addWidget(components::role_label(title, components::LabelRole::strong, "sale_action_card.title"));
    col->addWidget(components::role_label(subtitle, components::LabelRole::hint, "sale_action_card.subtitle"));
    auto* row = new QBoxLayout(QBoxLayout::LeftToRight);
    row->setSpacing(8);
    // Equal stretch factors share the row evenly among the buttons, whether there is one or two.
    for (QPushButton* a : actions) row->addWidget(a, 1);
    col->addLayout(row);
    return card;
}

// One returnable sale as the list shows it.
struct ListRow {
    std::int64_t id;
    QString title;
    QString subtitle;
};

// The open shift's returnable sales (the one numbered `query` when given); none without an open
// shift. Runs off the event loop.
std::optional<std::vector<ListRow>> read_returnable(const domain::SessionUser& user, const std::string& language,
                                                    std::string query) {
    // Two empty results mean different things: no value is "no open shift", an empty vector is "a
    // shift, but nothing to return". ReturnsList::paint shows a separate message for each, so they
    // must not be merged. At most RETURNS_LIST_LIMIT (30) sales are asked for.
    const auto found = services::till::returnable_sales(user, language, query, RETURNS_LIST_LIMIT);
    if (!found) return std::nullopt;
    std::vector<ListRow> out;
    // Each sale comes with its total already formatted. Number 17 with the total "25.00" gives the
    // title "17 — 25.00".
    for (const auto& [r, total] : *found) {
        out.push_back({r.id, qs(r.number) + QString::fromUtf8(" \u2014 ") + qs(total),
                       sale_time(r) + QString::fromUtf8(" \u00b7 ") + status_label(r.status)});
    }
    return out;
}

// The list page: the search and the sales found. Read again after every committed change of the
// sales (a return or void here or at another till), so no sale offers a return it has no more.
class ReturnsList : public QObject, public components::Screen {
public:
    ReturnsList(components::Page* page, AppState& state, components::SubpageHost* host,
                std::optional<domain::SessionUser> approver)
        : Screen(this), page_(page), state_(state), host_(host), approver_(std::move(approver)) {
        // This is how the list learns of a return made on the detail page, which does not notify
        // it directly.
        watch_tables({"sales"});
    }

    QWidget* default_focus() const override { return query_; }
    // To be called once, right after construction. query_ and list_ are null until then, and both
    // reading and painting use them.
    void open();

protected:
    void read_and_paint() override;

private:
    using Rows = std::optional<std::vector<ListRow>>;
    void paint(const Rows& rows);

    QPointer<components::Page> page_;
    // Held by reference, so the application state must outlive the page.
    AppState& state_;
    QPointer<components::SubpageHost> host_;
    // Not consulted here; it is handed on to each detail page opened from the list.
    std::optional<domain::SessionUser> approver_;
    QLineEdit* query_ = nullptr;
    QWidget* list_ = nullptr;
    std::uint64_t reads_ = 0;  // a newer read's answer replaces an older one's
};

void ReturnsList::open() {
    auto* help = components::role_label(tr_key("pos.return_help"), components::LabelRole::hint);
    help->setWordWrap(true);

    auto* search_row = new QWidget;
    auto* row = new QHBoxLayout(search_row);
    row->setContentsMargins(0, 0, 0, 0);
    auto* field_col = new QVBoxLayout;
    field_col->setSpacing(4);
    query_ = new QLineEdit;
    query_->setObjectName("returns.query");
    // The example is the shop's own next number, so the hint reads as its receipts do.
    const std::int64_t org = state_.user->organization_id;
    QPointer<QLineEdit> hinted(query_);
    // Only the placeholder depends on this read, so it runs apart from the list's own and its
    // failure is ignored: the field works without the hint.
    read_then_paint<std::string>(
        [org] { return services::till::next_sale_number(org); },
        [hinted](std::string example) {
            if (hinted) hinted->setPlaceholderText(qs(i18n::t("pos.return_sale_hint", {{"example", example}})));
        },
        [](std::exception_ptr) {});
    query_->setMinimumHeight(36);
    field_col->addWidget(components::role_label(tr_key("pos.return_sale_number"), components::LabelRole::caption));
    field_col->addWidget(query_);
    row->addLayout(field_col, 1);
    auto* search =
        components::button(tr_key("common.search"), "returns.search", Role::secondary, Size::medium, "search");
    row->addWidget(search, 0, Qt::AlignBottom);

    list_ = new QWidget;
    list_->setObjectName("returns.list");
    auto* list_col = new QVBoxLayout(list_);
    list_col->setContentsMargins(0, 0, 0, 0);
    list_col->setSpacing(8);

    QList<QWidget*> body{help, search_row};
    // Explains why the rows lack their document button: paint() leaves it out under the same test.
    if (!may_issue_cash_sale(state_)) body << cash_sale_denied_note();
    body << list_;

    // The button and Enter both start a new read, which takes the field's text at that moment.
    // Typing alone does not search.
    connect(search, &QPushButton::clicked, this, components::guarded(search, [this] { refresh(); }));
    connect(query_, &QLineEdit::returnPressed, this, components::guarded(query_, [this] { refresh(); }));
    // A QObject is deleted with its parent, so the `new` in show_returns_dialog needs no delete
    // once this line has run.
    setParent(list_);  // the page owns the screen
    // The builder captures local variables by reference and so must run before open() returns.
    components::open_subpage(host_, page_, tr_key("pos.refund"), [&](const components::SubpageHandle&) {
        return components::SubpageParts{body, nullptr, {}, query_};
    });
    // Comes last because the read takes its text from query_ and its answer is painted into list_.
    refresh();
}

// The user, language and search text are copied here, on the UI thread, because the job running
// elsewhere must not touch widgets or the shared state.
void ReturnsList::read_and_paint() {
    // Only the newest read may paint. If read 1 is slow and a search starts read 2, reads_ is 2
    // when the first answer arrives; 1 does not match and that answer is dropped, so old rows
    // cannot replace newer ones.
    const std::uint64_t read = ++reads_;
    const domain::SessionUser user = *state_.user;
    const std::string language = state_.language;
    const std::string query = components::ss(query_->text());
    QPointer<ReturnsList> self(this);
    read_then_paint<Rows>([user, language, query] { return read_returnable(user, language, query); },
                          [self, read](Rows rows) {
                              if (self && read == self->reads_) self->paint(rows);
                          },
                          [self](std::exception_ptr error) {
                              // After an error the rows already on show stay as they are; only a
                              // message is added.
                              if (self && self->page_)
                                  components::snack(self->page_, components::error_text(error, {}), true);
                          });
}

void ReturnsList::paint(const Rows& rows) {
    // The cast holds because open() gives list_ a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(list_->layout());
    // takeAt hands over the layout item, so it is deleted here, while its widget goes through
    // deleteLater in case it still has an event to finish. Hiding the widget first keeps old cards
    // from showing beside the new ones until then.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (!rows) {
        layout->addWidget(components::role_label(tr_key("pos.no_open_shift"), components::LabelRole::alert,
                                                 "returns.no_shift"));
    } else if (rows->empty()) {
        layout->addWidget(
            components::role_label(tr_key("pos.no_returnable_sales"), components::LabelRole::muted, "returns.none"));
    } else {
        const bool documents = may_issue_cash_sale(state_);
        for (const ListRow& row : *rows) {
            // Copied for the click handlers: `row` refers into the rows just read, which no longer
            // exist when a button is pressed.
            const std::int64_t id = row.id;
            QList<QPushButton*> actions;
            if (documents) {
                auto* document = components::button(tr_key("documents.issue_cash_sale"), "returns.cash_doc",
                                                    Role::secondary, Size::medium, "description");
                connect(document, &QPushButton::clicked, this, components::guarded(document, [this, id] {
                            show_issue_cash_sale_page(page_, state_, id, host_);
                        }));
                actions << document;
            }
            auto* open =
                components::button(tr_key("pos.return_open"), "returns.open", Role::primary, Size::medium, "undo");
            connect(open, &QPushButton::clicked, this, components::guarded(open, [this, id] {
                        show_sale_return_detail(page_, state_, id, host_, approver_);
                    }));
            actions << open;
            auto* card = sale_card(row.title, row.subtitle, actions);
            // The cards share one object name, so this property is what tells which sale a card
            // stands for.
            card->setProperty("sale_id", QVariant::fromValue<qlonglong>(id));
            layout->addWidget(card);
        }
    }
    if (page_) page_->request_repaint();
}

// One sale's lines with what is left to return.
struct DetailRow {
    std::int64_t line_id;
    QString description;
    std::int64_t sold;
    std::int64_t returned;
    // Sold less returned, and above 0 in each row that load() hands out. The quantity field starts
    // with it.
    std::int64_t remaining;
    QString unit_price;
};

// Empty `rows` means the sale was found but has nothing left; open() gives that case its own
// message.
struct DetailLoaded {
    std::string number;
    std::vector<DetailRow> rows;
};

// The detail page: a quantity per line, restock, and (with the right) the void with its reason.
class ReturnDetail : public QObject, public components::Screen {
public:
    ReturnDetail(components::Page* page, AppState& state, std::int64_t sale_id,
                 std::optional<domain::SessionUser> approver)
        : Screen(this), page_(page), state_(state), user_(*state.user), sale_id_(sale_id),
          approver_(std::move(approver)) {}

    // Null until open() has built the lines.
    QWidget* default_focus() const override { return fields_.empty() ? nullptr : fields_.front().second.data(); }
    // Opens the page in `host`; false (and a message) when the sale cannot be returned.
    bool open(components::SubpageHost* host);

protected:
    // What the page shows is read once, as it opens.
    void read_and_paint() override {}

private:
    std::optional<DetailLoaded> load() const;
    QWidget* line_box(const DetailRow& r);
    void confirm();
    void void_sale();
    // After a committed return or void: the page closes, the note prints, the message shows.
    void close_then_tell(const char* kind, const char* printed_key, const char* plain_key);

    QPointer<components::Page> page_;
    AppState& state_;
    // Copied at construction, so state.user must be set by then. Rights are checked and changes
    // made in the name of whoever opened the page.
    const domain::SessionUser user_;
    const std::int64_t sale_id_;
    std::optional<domain::SessionUser> approver_;
    components::SubpageHandle sub_;
    // Line ids with their quantity fields, in the order shown. Lines with nothing left have no
    // entry, so confirm() cannot send them.
    std::vector<std::pair<std::int64_t, QPointer<QLineEdit>>> fields_;
    components::Switch* restock_ = nullptr;
    // Stays null for a user who may not void, because open() then builds no reason field.
    QLineEdit* reason_ = nullptr;
};

// Reads on the calling thread, unlike the list, which lets open() answer at once whether the page
// could be opened.
std::optional<DetailLoaded> ReturnDetail::load() const {
    const std::string language = state_.language;
    const auto found = services::till::returnable_sale(user_, sale_id_, language);
    if (!found) return std::nullopt;
    DetailLoaded out;
    out.number = found->sale.number;
    // unit_price_texts runs parallel to the sale's full list of lines, so the index must count
    // skipped lines too.
    for (std::size_t i = 0; i < found->sale.lines.size(); ++i) {
        const sales::SaleLine& line = found->sale.lines[i];
        // Sold 5 and returned 2 leaves 3 and gives a row; sold 2 and returned 2 leaves 0 and gives
        // none. A returned count above the sold one is raised to 0 and skipped likewise.
        const std::int64_t remaining = std::max<std::int64_t>(0, line.qty - line.refunded_qty);
        if (remaining <= 0) continue;
        out.rows.push_back(
            {line.id, qs(line.description), line.qty, line.refunded_qty, remaining, qs(found->unit_price_texts[i])});
    }
    return out;
}

// Also records the field in fields_, so it must be called once per line and in display order: the
// first call decides which field gets the keyboard.
QWidget* ReturnDetail::line_box(const DetailRow& r) {
    auto* box = new QFrame;
    box->setObjectName(QString("returns.line.%1").arg(r.line_id));
    box->setProperty("role", "row");
    auto* line_row = new QHBoxLayout(box);
    line_row->setContentsMargins(0, 6, 0, 8);
    auto* texts = new QVBoxLayout;
    const QString sep = QString::fromUtf8(" \u00b7 ");
    auto* figures = components::role_label(tr_key("pos.qty") + ": " + QString::number(r.sold) + sep +
                                               tr_key("pos.refunded_qty") + ": " + QString::number(r.returned) + sep +
                                               tr_key("pos.returnable_qty") + ": " + QString::number(r.remaining) +
                                               sep + r.unit_price,
                                           components::LabelRole::hint, "returns.figures");
    figures->setWordWrap(true);
    texts->addWidget(components::role_label(r.description, components::LabelRole::strong));
    texts->addWidget(figures);
    line_row->addLayout(texts, 1);
    auto* qty_col = new QVBoxLayout;
    // Starts with the whole remainder, so confirming untouched fields returns all that is left. To
    // leave a line out, its field is set to 0 or emptied.
    auto* qty = new QLineEdit(QString::number(r.remaining));
    qty->setObjectName(QString("returns.qty.%1").arg(r.line_id));
    qty->setFixedWidth(90);
    qty->setAlignment(Qt::AlignCenter);
    // Only a hint to on-screen keyboards; other characters can still be typed and are dealt with
    // by parse_return_qty.
    qty->setInputMethodHints(Qt::ImhDigitsOnly);
    qty_col->addWidget(components::role_label(tr_key("pos.return_qty"), components::LabelRole::hint));
    qty_col->addWidget(qty);
    line_row->addLayout(qty_col);
    fields_.emplace_back(r.line_id, qty);
    // Enter in a quantity confirms the return, as the button does.
    connect(qty, &QLineEdit::returnPressed, this, components::guarded(qty, [this] { confirm(); }));
    return box;
}

// Both refusals come before a widget is built or a parent is set, so on false the caller still
// owns this object and deletes it.
bool ReturnDetail::open(components::SubpageHost* host) {
    const auto loaded = load();
    if (!loaded) {
        components::snack(page_, tr_key("pos.return_sale_unavailable"), true);
        return false;
    }
    if (loaded->rows.empty()) {
        components::snack(page_, tr_key("pos.return_nothing_left"), true);
        return false;
    }
    // Decides whether the reason field and the void button exist at all; void_sale() checks the
    // right again before acting.
    const bool can_void = user_.can("void_refund");

    QList<QWidget*> body;
    auto* help = components::role_label(tr_key("pos.return_lines_help"), components::LabelRole::hint);
    help->setWordWrap(true);
    body << help;
    for (const DetailRow& r : loaded->rows) body << line_box(r);

    auto* restock_row = new QWidget;
    auto* restock_layout = new QHBoxLayout(restock_row);
    restock_layout->setContentsMargins(0, 4, 0, 4);
    restock_ = new components::Switch;
    restock_->setObjectName("returns.restock");
    restock_->setCheckable(true);
    // On from the start: unless the cashier turns it off, confirm() asks for the goods to be put
    // back.
    restock_->setChecked(true);
    restock_layout->addWidget(restock_);
    restock_layout->addWidget(plain_label(tr_key("pos.refund_restock")), 1);
    body << restock_row;

    QList<QWidget*> footer;
    if (can_void) {
        auto* reason_box = new QWidget;
        auto* reason_col = new QVBoxLayout(reason_box);
        reason_col->setContentsMargins(0, 0, 0, 0);
        reason_ = new QLineEdit;
        reason_->setObjectName("returns.void_reason");
        reason_col->addWidget(components::role_label(tr_key("pos.void_reason"), components::LabelRole::caption));
        reason_col->addWidget(reason_);
        body << reason_box;
        auto* void_button =
            components::button(tr_key("pos.void_sale"), "returns.void", Role::danger, Size::large, "close");
        connect(void_button, &QPushButton::clicked, this, components::guarded(void_button, [this] { void_sale(); }));
        footer << void_button;
    }
    auto* confirm_button =
        components::button(tr_key("pos.confirm_return"), "returns.confirm", Role::primary, Size::large, "undo");
    connect(confirm_button, &QPushButton::clicked, this, components::guarded(confirm_button, [this] { confirm(); }));
    footer << confirm_button;

    // This row is built with or without the right to void, which makes it a parent that is there
    // in both cases.
    setParent(restock_row);  // the page owns the screen
    const QString title = tr_key("pos.refund") + QString::fromUtf8(" \u2014 ") + qs(loaded->number);
    sub_ = components::open_subpage(host, page_, title, [&](const components::SubpageHandle&) {
        return components::SubpageParts{body, nullptr, footer, default_focus()};
    });
    if (!fields_.empty() && fields_.front().second) fields_.front().second->selectAll();  // typing replaces it
    return true;
}

// Commits the quantities above 0 and then closes the page. After a refusal the page stays open
// with its entries, so they can be corrected.
void ReturnDetail::confirm() {
    sales::RefundQuantities quantities;
    for (const auto& [line_id, field] : fields_) {
        // A missing field, a blank or a text that is no whole number counts as 0, and a negative
        // number fails the test below. Fields holding 2, nothing and -1 send only the first line,
        // with 2.
        const std::int64_t q = field ? parse_return_qty(components::ss(field->text())) : 0;
        if (q > 0) quantities.emplace_back(line_id, q);
    }
    if (quantities.empty()) {
        components::snack(page_, tr_key("pos.return_qty_required"), true);
        return;
    }
    const bool put_back = restock_->isChecked();
    try {
        // The quantities are not compared with the remainder here, which was read when the page
        // opened. The service decides, and a quantity that is too high shows the message mapped
        // below.
        services::till::refund(user_, sale_id_, quantities, put_back, approver_);
    } catch (const tavrin::Error&) {
        // current_exception() gives the error only while it is being handled, so this call has to
        // stay inside the catch block.
        components::snack(page_,
                          components::error_text(std::current_exception(),
                                                 {{sales::ERR_CANNOT_REFUND, "pos.return_sale_unavailable"},
                                                  {sales::ERR_REFUND_QTY_EXCEEDS, "pos.return_qty_exceeds"},
                                                  {sales::ERR_NOTHING_TO_REFUND, "pos.return_qty_required"}}),
                          true);
        return;
    }
    close_then_tell("return", "pos.return_done_printed", "pos.return_done");
}

void ReturnDetail::close_then_tell(const char* kind, const char* printed_key, const char* plain_key) {
    // Closing deletes this page (and this object) later: keep what the note needs.
    const QPointer<components::Page> page = page_;
    // Refers to the application state itself and not to this object, so it stays valid after the
    // page has closed.
    AppState& state = state_;
    const std::int64_t sale_id = sale_id_;
    sub_.close();
    print_note_then_tell(page, state, sale_id, kind, printed_key, plain_key);
}

// Voids the whole sale, whatever the quantity fields hold. The right is asked of user_, not of the
// approver.
void ReturnDetail::void_sale() {
    if (!user_.can("void_refund")) {
        components::snack(page_, tr_key("common.permission_denied"), true);
        return;
    }
    // A missing field and a text of blanks both end up empty and are refused below.
    const std::string why = reason_ ? components::ss(reason_->text().trimmed()) : std::string();
    if (why.empty()) {
        components::snack(page_, tr_key("pos.void_reason_required"), true);
        return;
    }
    // Either refusal leaves the page open with the reason still in its field; only a void that
    // went through reaches the closing step.
    try {
        services::till::void_sale(user_, sale_id_, why, approver_);
    } catch (const sales::SaleError&) {
        components::snack(page_, tr_key("pos.return_sale_unavailable"), true);
        return;
    } catch (const domain::PermissionError&) {
        components::snack(page_, tr_key("common.permission_denied"), true);
        return;
    }
    close_then_tell("void", "pos.void_done_printed", "pos.void_done");
}

}  // namespace

std::int64_t parse_return_qty(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return 0;
    std::int64_t value = 0;
    // from_chars stops at the first character it cannot use, so the test on `end` rejects texts
    // that were only partly read: "1,5" reads 1, stops at the comma and gives 0. " 3 " was trimmed
    // above and gives 3. "+3" gives 0 because a plus sign is not accepted, "-2" gives -2, which
    // confirm() leaves out, and a number too large for 64 bits sets `ec` and gives 0.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

void show_returns_dialog(components::Page* page, AppState& state, components::SubpageHost* host,
                         std::optional<domain::SessionUser> approver) {
    // The signed-in user is tested first because opening the list dereferences state.user.
    if (!state.user || !(state.user->can("basic_return") || state.user->can("void_refund"))) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return;
    }
    (new ReturnsList(page, state, host, std::move(approver)))->open();
}

void show_sale_return_detail(components::Page* page, AppState& state, std::int64_t sale_id,
                             components::SubpageHost* host, std::optional<domain::SessionUser> approver) {
    // The constructor below copies *state.user, so this test must come before it.
    if (!state.user) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return;
    }
    auto* detail = new ReturnDetail(page, state, sale_id, std::move(approver));
    // open() returns false only before it gives the object a parent, so it is deleted here. After
    // true the page's widgets own it and it must not be deleted.
    if (!detail->open(host)) delete detail;
}

// Prepares and prints on the calling thread and so waits for the print call, whereas
// print_note_then_tell leaves the printing to a worker.
bool print_return_note(components::Page*, AppState& state, std::int64_t sale_id, std::string_view kind) {
    try {
        const auto note = prepare_note(state, sale_id, kind);
        return note && send_note(*note);
    } catch (const std::exception& e) {
        log()->warn("Note of sale {} not printed: {}", sale_id, e.what());
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace tavrin::ui::views
