/*
 * Shows the current shift, the sales and reports of a date range and the list of shifts, with
 * sub-pages for opening, closing and the Z detail. The view is a SubpageHost that owns one
 * ShiftsScreen, whose read_and_paint() replaces the whole list and fills it within one read
 * session. The range texts, the selected shift and the busy flag are kept in the screen, so they
 * survive each repaint. Reports read their data first and then run on a worker, one at a time,
 * while exports run within the click. A sub-page has to be closed before the list is painted
 * again.
 */
#include "tavrin/ui/views/shifts_view.hpp"

#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/screen.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/shift_report.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/report_figures.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tavrin::ui::views {

namespace shifts = services::shifts;
namespace rep = services::reports;
namespace sr = reports::shift_report;
namespace files = components::files;
namespace fs = std::filesystem;
using components::Page;
using components::qs;
using components::snack;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using db::Session;

namespace {

// Shows the time in UTC to the minute, with no shift to local time: 14:07:59 becomes 14:07. A
// missing time, such as the closing time of a shift still open, gives "-".
QString when(const std::optional<db::DateTime>& t) {
    if (!t) return "-";
    const auto secs = std::chrono::floor<std::chrono::seconds>(*t);
    const std::time_t tt =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &utc);
    return buf;
}

// Pads to at least four digits and never cuts: 7 gives "SHIFT-0007" and 12345 gives "SHIFT-12345".
// The cast makes the argument match the format on platforms where the 64-bit type is plain long.
QString shift_label(std::int64_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "SHIFT-%04lld", static_cast<long long>(id));
    return buf;
}

// A dash-free text of the amount in major units with a point ("12.5" for 1250 at two places).
QString major_text(std::int64_t minor, int places) {
    return qs(utils::from_minor(minor, places).normalized().to_string());
}

// A wrapping plain-text label of a kit role (none: the plain text colour).
QLabel* label(const QString& text, const char* role = nullptr, const QString& name = {}) {
    auto* l = components::plain_label(text, nullptr, name);
    l->setWordWrap(true);
    if (role) l->setProperty("role", role);
    return l;
}

constexpr const char* HINT = "hint";
constexpr const char* STRONG = "strong";

// A key figure: title above value on a card.
QWidget* kpi(const QString& title, const QString& value, const QString& name) {
    // The card carries the name and the figure the name with ".value" added, so
    // "shifts.kpi.tax.value" finds the amount alone.
    auto* card = new components::Card;
    card->setObjectName(name);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(12, 10, 12, 10);
    col->addWidget(label(title, HINT));
    col->addWidget(label(value, "money", name + ".value"));
    return card;
}

// A table of the sales section: a data table on desktops, dense tiles on compact layouts.
QWidget* table(Page* page, const QStringList& headers, const std::vector<QStringList>& rows, const QString& name) {
    // The hint for an empty table takes the table's object name, so the place is found under one
    // name whether or not there are rows.
    if (rows.empty()) {
        auto* none = label(tr_key("common.none"), HINT, name);
        return none;
    }
    // Each row becomes a tile, the first column its title and the others one line each. The
    // headers Terminal, Total, Orders with the row Till 1, 12.50, 3 give the title "Terminal: Till
    // 1" above "Total: 12.50" and "Orders: 3". At least one header is needed.
    if (components::is_compact_ui(page)) {
        auto* box = new QWidget;
        box->setObjectName(name);
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        for (const auto& r : rows) {
            QStringList rest;
            // Bounded by both lists, so a row shorter than the headers loses the missing lines and
            // does not read past its end.
            for (int i = 1; i < headers.size() && i < r.size(); ++i) rest << headers[i] + ": " + r[i];
            col->addWidget(new components::ListTile({}, headers[0] + ": " + r.value(0), rest.join('\n')));
        }
        return box;
    }
    auto* t = new QTableWidget(static_cast<int>(rows.size()), static_cast<int>(headers.size()));
    t->setObjectName(name);
    t->setHorizontalHeaderLabels(headers);
    t->verticalHeader()->hide();
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionMode(QAbstractItemView::NoSelection);
    t->setProperty("role", "table");
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
        for (int c = 0; c < static_cast<int>(headers.size()); ++c)
            t->setItem(r, c, new QTableWidgetItem(rows[static_cast<std::size_t>(r)].value(c)));
    t->resizeColumnsToContents();
    t->horizontalHeader()->setStretchLastSection(true);
    // Room for the header, the frame and up to twelve rows of 30, at most 420 in all. With a
    // header 25 high, 3 rows give 25 + 2 + 90 = 117, and 12 or more give 387; further rows scroll
    // inside the table.
    const int h = t->horizontalHeader()->height() + 2 + std::min<int>(static_cast<int>(rows.size()), 12) * 30;
    // Equal minimum and maximum fix the height, so the table neither stretches nor collapses in
    // the scrolling page.
    t->setMinimumHeight(std::min(h, 420));
    t->setMaximumHeight(std::min(h, 420));
    return t;
}

// One line of the Z detail: label left, value right.
QWidget* detail_row(const QString& key_text, const QString& value, bool emphasised = false,
                    std::optional<std::string_view> value_color = std::nullopt, const QString& name = {}) {
    // The role of the value is chosen in two steps. A given colour decides first: the danger
    // colour gives the error role and another colour the success role. Only without a colour does
    // `emphasised` choose between the money role and none.
    auto* row = new QWidget;
    if (!name.isEmpty()) row->setObjectName(name);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    // The labels have the same two names in each row; a row that has to be told apart gets its own
    // name through `name`.
    auto* l = components::plain_label(key_text, row, "shifts.z.label");
    l->setProperty("role", emphasised ? STRONG : "muted");
    auto* v = components::plain_label(value, row, "shifts.z.value");
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A coloured value is a verdict (the difference): short of cash or even.
    v->setProperty("role", value_color ? (*value_color == components::tokens().danger ? "error_figure" : "success")
                                       : (emphasised ? "money" : nullptr));
    h->addWidget(l, 1);
    h->addWidget(v);
    return row;
}

QWidget* heading(const QString& text) {
    return label(text, "title");
}

QWidget* wrap_row(const QList<QWidget*>& items, const QString& name = {}) {
    auto* box = new QWidget;
    if (!name.isEmpty()) box->setObjectName(name);
    auto* flow = new components::FlowLayout(box);
    for (QWidget* w : items) flow->addWidget(w);
    return box;
}

// The state behind the list page. It is a child of the host, so it goes when the view goes.
// Widgets inside list_ last only until the next repaint, which is why whatever must survive is
// kept as text or value in the members.
class ShiftsScreen : public QObject, public components::Screen {
public:
    ShiftsScreen(Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        // The defaults are stored apart from the current texts, because a field that the user
        // empties falls back to them.
        const auto [from, to] = shifts::default_range_dates();
        default_from_ = qs(from);
        default_to_ = qs(to);
        from_text_ = default_from_;
        to_text_ = default_to_;
        // A shift opened or closed, a sale or a cash movement at another till shows here.
        watch_tables({"shifts", "sales", "cash_movements"});
    }

    // An open sub-page keeps the list behind it; its own action reads the list again on closing.
    void on_tables_changed() override {
        if (list_ && host_->content() == list_) refresh();
    }

    void read_and_paint() override {
        components::RepaintGuard guard(page_);
        // The new list is put up empty and filled afterwards. list_ must already point to it when
        // fill() starts, since add() appends to whatever list_ names.
        auto* old = list_;
        list_ = components::page_list_view({}, 12);
        list_->setObjectName("shifts.list");
        if (old) {
            host_->swap_content(list_);
            // Deleted later because the repaint may come from a button inside the old list, such
            // as the one that applies the range, whose click is still being handled.
            old->deleteLater();
        } else {
            host_->swap_content(list_);
        }
        try {
            // The one read session of a repaint: the whole page is drawn from it, and the amounts
            // are formatted with it too.
            db::session_scope([&](Session& s) { fill(s); }, db::Access::read);
        } catch (const std::exception& e) {
            // A failure keeps the parts already added and puts the error text beneath them, so the
            // page is not left blank.
            add(label(components::failure_text(e)));
        }
        auto* space = new QWidget;
        space->setFixedHeight(24);
        add(space);
        page_->request_repaint();
    }

    bool busy() const { return busy_; }

private:
    // Needs a signed-in user; build_shifts_view() makes no screen without one.
    const domain::SessionUser& user() const { return *state_.user; }
    std::string lang() const { return state_.language; }
    std::string from_date() const { return ss_or(from_text_, default_from_); }
    std::string to_date() const { return ss_or(to_text_, default_to_); }
    // Spaces alone count as empty. Otherwise the text is trimmed and passed on as typed; whether
    // it is a valid date shows only where it is parsed.
    static std::string ss_or(const QString& v, const QString& def) {
        return components::ss(v.trimmed().isEmpty() ? def : v.trimmed());
    }
    void add(QWidget* w) { components::page_list_add(list_, w); }

    // Busy while a print or save runs on the worker; the screen's property follows it.
    void set_busy(bool on) {
        // The flag is the real state, since it blocks a second report. The host's property and the
        // label only mirror it, and the label may be missing between two repaints.
        busy_ = on;
        host_->setProperty("busy", on);
        if (busy_label_) busy_label_->setVisible(on);
    }

    // Adds the parts from top to bottom in the order they appear. Everything that needs the
    // session, above all the formatted amounts, has to become text here, because the handlers run
    // after the session is closed.
    void fill(Session& s) {
        // 1. Header with the export menu.
        auto* menu_button = components::icon_button("download", components::tokens().primary, tr_key("common.export"),
                                                    nullptr, 22, tr_key("common.export"));
        menu_button->setObjectName("shifts.export_menu");
        menu_button->setPopupMode(QToolButton::InstantPopup);
        // The button owns the menu, so both go with the old list at the next repaint.
        auto* menu = new QMenu(menu_button);
        menu->setObjectName("shifts.export_menu.popup");
        auto add_action = [&](const char* key, const char* name, std::function<void()> fn) {
            QAction* a = menu->addAction(tr_key(key));
            a->setObjectName(name);
            connect(a, &QAction::triggered, this, components::guarded(host_, std::move(fn)));
        };
        // The exports need the reports right: a user without it is not offered them.
        const bool reports = user().can(domain::VIEW_REPORTS);
        if (reports) {
            add_action("data.export_csv", "shifts.export.csv", [this] { export_shifts("csv"); });
            add_action("data.export_xlsx", "shifts.export.xlsx", [this] { export_shifts("xlsx"); });
            add_action("shifts.export_sales_csv", "shifts.export.sales_csv", [this] { export_sales("csv"); });
            add_action("shifts.export_sales_pdf", "shifts.export.sales_pdf", [this] { export_sales("pdf"); });
        }
        menu_button->setMenu(menu);
        if (!reports) menu_button->hide();  // hidden before it has a parent: it never shows
        auto* head = new QWidget;
        auto* head_row = new QHBoxLayout(head);
        head_row->setContentsMargins(0, 0, 0, 0);
        head_row->addWidget(components::section_title(tr_key("shifts.title")), 1);
        head_row->addWidget(menu_button);
        add(head);

        busy_label_ = new QWidget;
        busy_label_->setObjectName("shifts.busy");
        auto* busy_row = new QHBoxLayout(busy_label_);
        busy_row->setContentsMargins(0, 0, 0, 0);
        busy_row->addWidget(components::piano_wave(std::nullopt, 24, 5));
        busy_row->addWidget(label(tr_key("common.loading"), HINT), 1);
        // A repaint during a running report makes a new label, which has to take over the state
        // from busy_ or the wave would vanish too early.
        busy_label_->setVisible(busy_);
        add(busy_label_);

        // 2. Current shift.
        auto* card = new components::Card;
        card->setObjectName("shifts.current");
        auto* col = new QVBoxLayout(card);
        col->setContentsMargins(16, 14, 16, 14);
        col->addWidget(label(tr_key("shifts.current_shift"), STRONG));
        // Empty when the user has no open shift. That one result picks the focused button, the
        // figures and the actions of the card.
        const auto open = shifts::open_shift_report(s, user());
        // The screen opens on the action a cashier comes for, not on the range's first date.
        card->setProperty(components::DEFAULT_FOCUS_PROPERTY, open ? "shifts.close" : "shifts.open");
        if (open) {
            // Uses the currency stored with the shift, which need not be the one of the range
            // figures further down.
            auto money = [&](std::int64_t v) {
                return qs(services::currency::format_amount(s, v, open->currency_code, lang()));
            };
            col->addWidget(label(tr_key("common.active"), "success", "shifts.current.status"));
            col->addWidget(label(tr_key("shifts.opened_at") + ": " + when(open->opened_at)));
            col->addWidget(label(tr_key("shifts.opening_float") + ": " + money(open->opening_float_minor)));
            // Every term of the expected cash, so the card adds up as read.
            col->addWidget(label(tr_key("shifts.cash_sales") + ": " + money(open->cash_sales_minor)));
            col->addWidget(label(tr_key("shifts.refunds") + ": " + money(open->refunds_minor), {},
                                 "shifts.current.refunds"));
            col->addWidget(label(tr_key("shifts.cash_out") + ": " + money(open->cash_out_minor)));
            // A cash-in of zero changes nothing in the sum, so its line is left out and the card
            // still adds up.
            if (open->cash_in_minor != 0) {
                col->addWidget(label(tr_key("shifts.cash_in") + ": " + money(open->cash_in_minor), {},
                                     "shifts.current.cash_in"));
            }
            col->addWidget(label(tr_key("shifts.expected_cash") + ": " + money(open->expected_cash_minor), {},
                                 "shifts.current.expected"));
            col->addWidget(label(tr_key("reports.orders_count") + ": " + QString::number(open->sales_count)));
            // The handlers need their own copy of the id, as the report it comes from is gone once
            // fill() returns.
            const std::int64_t id = open->shift_id;
            auto* preview = components::button(tr_key("shifts.preview_report"), "shifts.preview", Role::secondary,
                                               Size::medium, "receipt_long");
            // The preview is the same Z detail that a tile in the list opens, here for a shift
            // that is still running.
            connect(preview, &QPushButton::clicked, this, components::guarded(host_, [this, id] { open_detail(id); }));
            auto* close =
                components::button(tr_key("shifts.close_shift"), "shifts.close", Role::primary, Size::medium, "lock");
            connect(close, &QPushButton::clicked, this, components::guarded(host_, [this, id] { open_close(id); }));
            col->addWidget(wrap_row({preview, close}));
        } else {
            col->addWidget(label(tr_key("shifts.no_open"), "muted", "shifts.current.none"));
            auto* open_b = components::button(tr_key("shifts.open_shift"), "shifts.open", Role::primary, Size::medium,
                                              "lock_open");
            connect(open_b, &QPushButton::clicked, this, components::guarded(host_, [this] { open_open(); }));
            col->addWidget(wrap_row({open_b}));
        }
        add(card);

        // 3. Range fields.
        add(label(tr_key("shifts.range_filter"), STRONG));
        auto* range = new components::ResponsiveRow;
        // What the field reports goes straight into the member. The exports and range reports read
        // the member, and the next repaint fills the new field from it.
        from_field_ = new components::DateField(tr_key("shifts.date_from"), from_text_, "YYYY-MM-DD",
                                                [this](const QString& t) { from_text_ = t; });
        from_field_->setObjectName("shifts.date_from");
        to_field_ = new components::DateField(tr_key("shifts.date_to"), to_text_, "YYYY-MM-DD",
                                              [this](const QString& t) { to_text_ = t; });
        to_field_->setObjectName("shifts.date_to");
        auto* apply = components::button(tr_key("shifts.apply_range"), "shifts.apply_range", Role::secondary,
                                         Size::medium, "filter_list");
        connect(apply, &QPushButton::clicked, this, components::guarded(host_, [this] {
                    // The texts are taken before refresh(), because the repaint replaces both
                    // fields and builds the new ones from these members.
                    from_text_ = from_field_->text();
                    to_text_ = to_field_->text();
                    refresh();
                }));
        range->add(from_field_, {12, 6, 4});
        range->add(to_field_, {12, 6, 4});
        range->add(apply, {12, 12, 4});
        add(range);

        // 4. Range actions.
        auto* r_pos = components::button(tr_key("shifts.range_print_pos"), "shifts.range.pos", Role::secondary,
                                         Size::medium, "print");
        // The page size has no effect in this mode: range_report() uses it only for a PDF, while
        // the printed text follows the paper width of the printer.
        connect(r_pos, &QPushButton::clicked, this, components::guarded(host_, [this] { range_report("pos", "a4"); }));
        auto* r_a4 = components::button(tr_key("shifts.range_export_pdf_a4"), "shifts.range.pdf_a4", Role::secondary,
                                        Size::medium, "picture_as_pdf");
        connect(r_a4, &QPushButton::clicked, this, components::guarded(host_, [this] { range_report("pdf", "a4"); }));
        auto* r_a5 = components::button(tr_key("shifts.range_export_pdf_a5"), "shifts.range.pdf_a5", Role::secondary,
                                        Size::medium, "picture_as_pdf");
        connect(r_a5, &QPushButton::clicked, this, components::guarded(host_, [this] { range_report("pdf", "a5"); }));
        auto* s_csv = components::button(tr_key("shifts.export_sales_csv"), "shifts.range.sales_csv", Role::secondary,
                                         Size::medium, "download");
        connect(s_csv, &QPushButton::clicked, this, components::guarded(host_, [this] { export_sales("csv"); }));
        auto* s_pdf = components::button(tr_key("shifts.export_sales_pdf"), "shifts.range.sales_pdf", Role::secondary,
                                         Size::medium, "download");
        connect(s_pdf, &QPushButton::clicked, this, components::guarded(host_, [this] { export_sales("pdf"); }));
        // The two sales exports keep to the same right as the menu in the header, which offers
        // them as well.
        if (!reports) {
            s_csv->hide();
            s_pdf->hide();
        }
        add(wrap_row({r_pos, r_a4, r_a5, s_csv, s_pdf}, "shifts.range_actions"));

        fill_sales(s);
        fill_shift_list(s);
    }

    void fill_sales(Session& s) {
        // Takes the same texts as the shift list and the exports, with an emptied field replaced
        // by its default, so the parts of the page speak of one range.
        const rep::Bounds bounds{rep::parse_report_date(from_date()), rep::parse_report_date(to_date(), true),
                                 rep::Counted::as_z_report};
        const rep::RangeFigures f = rep::range_figures(s, user().organization_id, bounds, 200);
        // The figures bring their own currency, and each amount in the tables below is formatted
        // with it.
        auto money = [&](std::int64_t v) { return qs(services::currency::format_amount(s, v, f.currency.code, lang())); };
        add(label(tr_key("shifts.sales_reports"), STRONG));
        add(label(tr_key("shifts.sales_reports_help"), HINT));
        auto* cards = new components::ResponsiveRow;
        cards->add(kpi(tr_key("reports.range_sales"), money(f.totals.sales_total_base_minor), "shifts.kpi.sales"),
                   {12, 6, 3});
        cards->add(kpi(tr_key("reports.range_orders"), QString::number(f.totals.orders_count), "shifts.kpi.orders"),
                   {12, 6, 3});
        cards->add(kpi(tr_key("reports.range_avg_ticket"), money(f.totals.avg_ticket_minor), "shifts.kpi.avg"),
                   {12, 6, 3});
        cards->add(kpi(tr_key("reports.tax_summary"), money(f.tax_minor), "shifts.kpi.tax"), {12, 6, 3});
        add(cards);

        std::vector<QStringList> detail;
        // The cells must stand in the order of the headers given to table(), which pairs them by
        // position. Cutting the time to 16 characters drops the seconds from a text like
        // "YYYY-MM-DD HH:MM:SS". A sale with no shift gets a placeholder in place of "#" and the
        // id.
        for (const rep::SaleDetail& r : f.detail) {
            detail.push_back({qs(r.number), qs(r.created_at).left(16),
                              r.shift_id ? "#" + QString::number(*r.shift_id) : QString::fromUtf8("\xE2\x80\x94"),
                              qs(r.cashier), qs(r.terminal), money(r.total_base_minor)});
        }
        add(label(tr_key("reports.sales_detail"), STRONG));
        add(table(page_, {tr_key("common.number"), tr_key("common.date"), tr_key("reports.shift"), tr_key("common.user"),
                          tr_key("reports.terminal"), tr_key("common.total")},
                  detail, "shifts.sales_detail"));

        std::vector<QStringList> by_user;
        for (const rep::CashierTotal& r : f.by_cashier)
            by_user.push_back({qs(r.name), "@" + qs(r.username), money(r.total_base_minor), QString::number(r.count)});
        add(label(tr_key("reports.sales_by_user"), STRONG));
        add(table(page_, {tr_key("common.user"), tr_key("common.username"), tr_key("common.total"),
                          tr_key("reports.orders_count")},
                  by_user, "shifts.sales_by_user"));

        std::vector<QStringList> by_terminal;
        for (const rep::TerminalTotal& r : f.by_terminal)
            by_terminal.push_back({qs(r.name), money(r.total_base_minor), QString::number(r.count)});
        add(label(tr_key("reports.sales_by_terminal"), STRONG));
        add(table(page_, {tr_key("reports.terminal"), tr_key("common.total"), tr_key("reports.orders_count")}, by_terminal,
                  "shifts.sales_by_terminal"));
    }

    void fill_shift_list(Session& s) {
        add(label(tr_key("shifts.pick_shift"), HINT));
        std::vector<shifts::ShiftEntry> list;
        try {
            list = shifts::list_shift_entries_in_range(s, user().organization_id, from_date(), to_date());
        } catch (const tavrin::Error&) {
            // Dates that the range query refuses are reported, and the list falls back to a query
            // without dates, so there is still a shift to pick. Errors of another kind go up to
            // read_and_paint().
            snack(page_, tr_key("shifts.invalid_dates"), true);
            list = shifts::list_shift_entries(s, user().organization_id, 50);
        }
        if (list.empty()) {
            add(label(tr_key("shifts.no_shifts_in_range"), HINT, "shifts.no_shifts"));
            return;
        }
        for (const auto& sh : list) {
            // Copied for the click handler, which outlives `list` and its entries.
            const std::int64_t id = sh.id;
            const QString title = shift_label(id) + QString::fromUtf8(" \xC2\xB7 ") + when(sh.opened_at) +
                                  QString::fromUtf8(" \xC2\xB7 ") +
                                  qs(reports::shift_report::shift_status_text(sh.status));
            // Each shift is shown in its own currency, so tiles of one list may differ in it.
            const QString sub =
                tr_key("shifts.opening_float") + ": " +
                qs(services::currency::format_amount(s, sh.opening_float_minor, sh.currency_code, lang()));
            auto* tile = new components::ListTile("schedule", title, sub);
            tile->setObjectName("shifts.tile." + QString::number(id));
            // selected_ is empty until a detail is opened, and an empty optional equals no id, so
            // at first no tile is marked.
            tile->setProperty("selected", selected_ == id);
            if (selected_ == id) tile->setProperty("role", "selected_tile");
            connect(tile, &components::ListTile::clicked, this, components::guarded(host_, [this, id] { open_detail(id); }));
            add(tile);
        }
    }

    // ---- Z detail ----

    void open_detail(std::int64_t id) {
        // Set before the refresh below, which marks the tile by it. The mark stays after the
        // detail is closed.
        selected_ = id;
        std::optional<shifts::ShiftReport> report;
        // The rows are built inside the session because m() needs it to format amounts. They have
        // no parent until the sub-page takes them over.
        std::vector<QWidget*> body;
        QString failure;
        db::session_scope(
            [&](Session& s) {
                report = shifts::find_shift_report(s, user(), id);
                // Leaves only the lambda; the check after the session reports the missing shift
                // and opens no sub-page.
                if (!report) return;
                const auto& r = *report;
                auto m = [&](std::int64_t v) { return qs(services::currency::format_amount(s, v, r.currency_code, lang())); };
                const auto tk = components::tokens();
                body.push_back(label(qs(r.number_label) + QString::fromUtf8(" \xC2\xB7 ") +
                                         qs(reports::shift_report::shift_status_text(r.status)),
                                     "muted", "shifts.z.head"));
                auto* line = new QFrame;
                line->setFrameShape(QFrame::HLine);
                body.push_back(line);
                body.push_back(detail_row(tr_key("shifts.opened_at"), when(r.opened_at)));
                // For a shift still open this row reads "-", which when() gives for a missing
                // time.
                body.push_back(detail_row(tr_key("shifts.closed_at"), when(r.closed_at)));
                body.push_back(detail_row(tr_key("common.user"), qs(r.cashier_name)));
                body.push_back(heading(tr_key("shifts.section_drawer")));
                body.push_back(detail_row(tr_key("shifts.opening_float"), m(r.opening_float_minor)));
                body.push_back(detail_row(tr_key("shifts.cash_sales"), m(r.cash_sales_minor)));
                body.push_back(detail_row(tr_key("shifts.refunds"), m(r.refunds_minor)));
                body.push_back(detail_row(tr_key("shifts.cash_out"), m(r.cash_out_minor)));
                body.push_back(detail_row(tr_key("shifts.expected_cash"), m(r.expected_cash_minor), true, std::nullopt,
                                          "shifts.z.expected"));
                // Left out while no count is recorded, since a zero here would read as an empty
                // drawer.
                if (r.counted_cash_minor)
                    body.push_back(detail_row(tr_key("shifts.counted_cash"), m(*r.counted_cash_minor), false, std::nullopt,
                                              "shifts.z.counted"));
                // Zero is the one good result: a difference of -500 and one of 500 both get the
                // danger colour, and 0 gets the success colour. detail_row() turns the colour into
                // the role of the figure.
                if (r.difference_minor)
                    body.push_back(detail_row(tr_key("shifts.difference"), m(*r.difference_minor), false,
                                              *r.difference_minor != 0 ? tk.danger : tk.success, "shifts.z.difference"));
                body.push_back(heading(tr_key("shifts.section_sales")));
                body.push_back(detail_row(tr_key("reports.orders_count"), QString::number(r.sales_count)));
                body.push_back(detail_row(tr_key("shifts.voided_count"), QString::number(r.voided_count)));
                body.push_back(detail_row(tr_key("shifts.refunded_count"), QString::number(r.refunded_count)));
                body.push_back(detail_row(tr_key("common.subtotal"), m(r.subtotal_minor)));
                body.push_back(detail_row(tr_key("common.discount"), m(r.discount_minor)));
                body.push_back(detail_row(tr_key("shifts.vat_iva"), m(r.tax_minor)));
                body.push_back(detail_row(tr_key("common.total"), m(r.total_sales_minor), true));
                body.push_back(heading(tr_key("shifts.section_payments")));
                // Repeats the figure from the drawer section on purpose of this one, which splits
                // the takings by the way they were paid.
                body.push_back(detail_row(tr_key("shifts.cash_sales"), m(r.cash_sales_minor)));
                body.push_back(detail_row(tr_key("shifts.card_sales"), m(r.card_sales_minor)));
                body.push_back(detail_row(tr_key("shifts.other_payments"), m(r.other_payments_minor)));
                body.push_back(heading(tr_key("shifts.section_deductions")));
                body.push_back(detail_row(tr_key("shifts.refunds"), m(r.refunds_minor)));
                body.push_back(detail_row(tr_key("shifts.cash_out"), m(r.cash_out_minor)));
                body.push_back(detail_row(tr_key("shifts.net_sales"), m(r.net_sales_minor()), true));
                if (!r.cash_movements.empty()) {
                    body.push_back(heading(tr_key("shifts.cash_movements")));
                    for (const auto& mv : r.cash_movements) {
                        // There are two labels only: whatever is not the outgoing type is shown as
                        // cash in.
                        const QString tag = tr_key(mv.movement_type == shifts::MOVEMENT_OUT ? "shifts.cash_out" : "shifts.cash_in");
                        // Trimmed first, so leading spaces do not use up the 40 characters that
                        // keep the row short. A blank reason becomes "-", so the label never ends
                        // in a bare colon.
                        QString reason = qs(utils::text::trimmed(mv.reason)).left(40);
                        if (reason.isEmpty()) reason = "-";
                        body.push_back(detail_row(tag + ": " + reason, m(mv.amount_minor)));
                    }
                }
                if (!utils::text::is_blank(r.note)) body.push_back(label(tr_key("common.notes") + ": " + qs(r.note)));
            },
            db::Access::read);
        if (!report) {
            snack(page_, tr_key("common.error"), true);
            return;
        }
        // Has to come before open_subpage(): the repaint puts the list into the host and would
        // otherwise push the detail aside.
        refresh();  // the tile shows as selected beneath
        // One copy shared by the four handlers, which run after this function has returned. They
        // print the figures read for this page, without asking the database again.
        auto shared = std::make_shared<shifts::ShiftReport>(*report);
        auto* pos = components::button(tr_key("shifts.print_pos"), "shifts.z.print_pos", Role::secondary, Size::medium,
                                       "print");
        auto* a4 = components::button(tr_key("shifts.export_pdf_a4"), "shifts.z.pdf_a4", Role::secondary, Size::medium,
                                      "picture_as_pdf");
        auto* a5 = components::button(tr_key("shifts.export_pdf_a5"), "shifts.z.pdf_a5", Role::secondary, Size::medium,
                                      "picture_as_pdf");
        auto* both = components::button(tr_key("shifts.print_both"), "shifts.z.print_both", Role::primary, Size::medium,
                                        "print");
        connect(pos, &QPushButton::clicked, this, components::guarded(host_, [this, shared] { emit_report(*shared, "pos", "a4"); }));
        connect(a4, &QPushButton::clicked, this, components::guarded(host_, [this, shared] { emit_report(*shared, "pdf", "a4"); }));
        connect(a5, &QPushButton::clicked, this, components::guarded(host_, [this, shared] { emit_report(*shared, "pdf", "a5"); }));
        connect(both, &QPushButton::clicked, this, components::guarded(host_, [this, shared] { emit_report(*shared, "both", "a4"); }));
        QList<QWidget*> qbody;
        for (QWidget* w : body) qbody << w;
        components::open_subpage(host_, page_, tr_key("shifts.z_report"), qbody, nullptr,
                                 {wrap_row({pos, a4, a5, both}, "shifts.z.actions")});
    }

    // ---- Emitting reports (off the loop) ----

    struct EmitInput {
        // What a report needs besides its figures, read before the worker starts, so that the job
        // works on plain values and is handed no session. Without a stored organization the job
        // passes a null pointer on.
        std::optional<db::Record> organization;
        services::printing::PrinterConfig printer;
        std::string locale;
        std::optional<std::string> symbol;
        // Only a starting value; emit_input() overwrites it together with the symbol, from the
        // currency of the report.
        int places = 2;
    };

    EmitInput emit_input(Session& s, const std::string& currency_code) {
        EmitInput in;
        in.organization = services::settings::get_organization(s);
        in.printer = services::printing::get_printer_config(s);
        // The language of the printout is settled from the printer's settings and the interface
        // language, so it may differ from that of the screen.
        in.locale = services::printing::resolve_receipt_locale(in.printer, lang());
        std::tie(in.symbol, in.places) = sr::currency_display(s, currency_code);
        return in;
    }

    void emit_report(const shifts::ShiftReport& report, const std::string& mode, const std::string& page_format) {
        // One report at a time: a click while another one runs does nothing. range_report() tests
        // the same flag.
        if (busy_) return;
        // Read before the screen is set busy. If the read throws, the function is left here, and a
        // flag already set would never be cleared.
        const EmitInput in = db::session_scope([&](Session& s) { return emit_input(s, report.currency_code); },
                                               db::Access::read);
        set_busy(true);
        // A copy of its own, because the caller's report may be gone before the worker reaches it.
        auto shared = std::make_shared<shifts::ShiftReport>(report);
        QPointer<components::SubpageHost> alive(host_);
        components::run_on_worker<sr::PrintResult>(
            host_,
            [in, shared, mode, page_format] {
                sr::PrintRequest q;
                // The request holds bare pointers into the captured `in` and `shared`. Both belong
                // to the job and outlive the call that uses them, so the request must not be kept
                // beyond it.
                q.organization = in.organization ? &*in.organization : nullptr;
                q.report = shared.get();
                q.locale = in.locale;
                q.mode = mode;
                q.printer_name = in.printer.printer_name;
                q.paper_width_mm = in.printer.paper_width_mm;
                q.copies = in.printer.copies;
                q.currency_symbol = in.symbol;
                q.decimal_places = in.places;
                q.page_format = page_format;
                return sr::print_or_export_shift_report(q);
            },
            [this, mode](sr::PrintResult r) {
                // Cleared before the result is shown, so the user can start the next report while
                // the save dialog or the message is still up.
                set_busy(false);
                // The mode decides what counts as success. For "pdf" and "both" it is a stored
                // file, which is then offered for saving. For "pos" there is no file to offer, so
                // r.ok decides. Whatever is left is reported as a failure.
                if ((mode == "pdf" || mode == "both") && r.pdf_path) {
                    offer_saved_pdf(*r.pdf_path);
                } else if (mode == "pos" && r.ok) {
                    snack(page_, tr_key("shifts.report_printed"));
                } else {
                    snack(page_, tr_key("shifts.report_fail"), true);
                }
            },
            [this](std::exception_ptr) {
                // The flag has to be cleared on this path too, or no further report could be
                // started from the screen.
                set_busy(false);
                snack(page_, tr_key("shifts.report_fail"), true);
            });
    }

    void offer_saved_pdf(const fs::path& stored) {
        // The user may take a while to choose a place, and the page may be closed by then; the
        // guarded pointer turns null and the message is dropped.
        QPointer<Page> at(page_);
        files::offer_pdf_to_user(page_, stored, tr_key("documents.save_pdf"), true, [at, stored](files::MaybePath chosen) {
            if (!at) return;
            // With no chosen path the message names the place where the file was first stored.
            snack(at, qs(i18n::t("shifts.report_saved", {{"path", chosen.value_or(stored.string())}})));
        });
    }

    void range_report(const std::string& mode, const std::string& page_format) {
        if (busy_) return;
        // Both texts are fixed once here, so the report covers one range even if a field changes
        // while it is being made.
        const std::string from = from_date(), to = to_date();
        struct Input {
            shifts::RangeReport report;
            EmitInput setup;
        };
        // Optional so that it can be filled inside the try block and used after it; each handler
        // returns, so it holds a value from there on.
        std::optional<Input> in;
        try {
            in = db::session_scope(
                [&](Session& s) {
                    // The report is built first, because its currency decides the symbol and the
                    // decimal places that emit_input() looks up.
                    Input i{shifts::build_range_report(s, user().organization_id, from, to), {}};
                    i.setup = emit_input(s, i.report.currency_code);
                    return i;
                },
                db::Access::read);
        } catch (const services::stock::StockError&) {
            // A StockError is shown as a problem with the dates, other errors with their own text.
            // Its handler must stay ahead of the general one, which would otherwise catch it
            // first.
            snack(page_, tr_key("shifts.invalid_dates"), true);
            return;
        } catch (const std::exception& e) {
            snack(page_, components::failure_text(e), true);
            return;
        }
        // Shared so that the job can keep the figures and settings alive while it runs, without
        // copying the report again.
        auto input = std::make_shared<Input>(std::move(*in));
        set_busy(true);
        components::run_on_worker<std::pair<bool, std::string>>(
            host_,
            [input, mode, page_format]() -> std::pair<bool, std::string> {
                // Points into `input`, which the job itself holds, so the pointer is good until
                // the job ends.
                const db::Record* org = input->setup.organization ? &*input->setup.organization : nullptr;
                // The pair is read by mode. A PDF gives true and the path of the file, and its
                // failure arrives as an exception. A printout gives whether printing worked and an
                // empty path.
                if (mode == "pdf")
                    return {true, sr::save_range_report_pdf(org, input->report, input->setup.locale,
                                                            {input->setup.symbol, input->setup.places, page_format})
                                      .string()};
                const auto& p = input->setup.printer;
                // The paper width goes into both the text and the print options; with two
                // different widths the lines would break in the wrong places.
                const std::string text = sr::build_range_report_text(
                    org, input->report, input->setup.locale, {input->setup.symbol, input->setup.places, p.paper_width_mm});
                services::printing::PrintOptions po;
                po.printer_name = p.printer_name;
                po.paper_width_mm = p.paper_width_mm;
                po.copies = p.copies;
                return {services::printing::print_receipt_text(text, po), {}};
            },
            [this, mode](std::pair<bool, std::string> r) {
                set_busy(false);
                if (mode == "pdf") offer_saved_pdf(r.second);
                else if (r.first) snack(page_, tr_key("shifts.report_printed"));
                else snack(page_, tr_key("shifts.report_fail"), true);
            },
            [this](std::exception_ptr e) {
                set_busy(false);
                // The worker hands over only a pointer to the exception, so it is thrown again
                // here to get at its text.
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    snack(page_, components::failure_text(x), true);
                }
            });
    }

    // ---- Exports ----

    void export_shifts(const std::string& fmt) {
        try {
            // Runs within the click, not on the worker, so the busy state is not involved. The
            // file is offered only after the read session has ended.
            const fs::path p = db::session_scope(
                [&](Session& s) { return services::imex::export_shifts(s, user(), fmt, from_date(), to_date()); },
                db::Access::read);
            files::offer_export(page_, p, fmt);
        } catch (const std::exception& e) {
            snack(page_, components::failure_text(e), true);
        }
    }

    void export_sales(const std::string& fmt) {
        try {
            const auto paths = db::session_scope(
                [&](Session& s) { return services::imex::export_shift_sales_bundle(s, user(), from_date(), to_date(), fmt); },
                db::Access::read);
            // The export yields several files, which are offered together; the format goes into
            // the archive name, as in "shift_sales_csv.zip".
            files::offer_exports_bundle(page_, paths, "shift_sales_" + fmt + ".zip", {}, fmt);
        } catch (const std::exception& e) {
            snack(page_, components::failure_text(e), true);
        }
    }

    // ---- Opening and closing ----

    void open_open() {
        // Starts at "0", the usual float of an empty drawer, and is selected at the end, so the
        // first digit typed replaces it.
        auto* field = new QLineEdit("0");
        field->setObjectName("shifts.open.float");
        auto* confirm = components::button(tr_key("common.confirm"), "shifts.open.confirm", Role::primary, Size::large);
        components::open_subpage(host_, page_, tr_key("shifts.open_shift"), [&](const components::SubpageHandle& sub) {
            // The handler takes `field` and `sub` by value, because it runs long after this
            // builder has returned.
            connect(
                confirm, &QPushButton::clicked, this, components::guarded(host_, [this, field, sub] {
                    try {
                        // Unlike the other sessions of the screen this one is not opened for
                        // reading only, since it stores the shift. The amount is passed as typed;
                        // parsing and refusing it is left to the service.
                        db::session_scope(
                            [&](Session& s) { shifts::open_shift_typed(s, user(), components::ss(field->text())); });
                    } catch (const std::exception&) {
                        // Returns with the sub-page still open, so the amount can be corrected
                        // without typing it again.
                        snack(page_, components::error_text(std::current_exception()), true);
                        return;
                    }
                    // Closed before refresh(), as the repaint puts the list back into the host.
                    // on_tables_changed() also leaves the list alone while a sub-page is up, so
                    // the refresh is asked for here.
                    sub.close();
                    snack(page_, tr_key("shifts.shift_open"));
                    refresh();
                }));
            // Enter in the float submits, as the button and Ctrl+S do.
            connect(field, &QLineEdit::returnPressed, confirm, &QPushButton::click);
            components::mark_form_save(confirm);
            return components::SubpageParts{{label(tr_key("shifts.opening_float")), field}, nullptr, {confirm}, field};
        });
        field->selectAll();
    }

    void open_close(std::int64_t id) {
        QString expected_label, default_counted;
        bool ok = false;
        db::session_scope(
            [&](Session& s) {
                // Reads the shift again and does not rely on the card, which may have been painted
                // before later sales or before another till closed the shift.
                const auto shift = shifts::find_shift_report(s, user(), id, true);
                if (!shift) return;
                const std::string& code = shift->currency_code;
                const std::int64_t expected = shift->expected_cash_minor;
                // The expected cash is needed in two forms: formatted with its currency for
                // reading, and as a bare number for the field, whose text goes to
                // close_shift_typed().
                expected_label = qs(services::currency::format_amount(s, expected, code, lang()));
                // The decimal places come from the currency: 98765 gives "987.65" at two places
                // and "98765" at none.
                default_counted = major_text(expected, sr::currency_display(s, code).second);
                ok = true;
            },
            db::Access::read);
        if (!ok) {
            snack(page_, tr_key("shifts.no_open"), true);
            return;
        }
        auto* counted = new QLineEdit(default_counted);
        counted->setObjectName("shifts.close.counted");
        auto* notes = new QLineEdit;
        notes->setObjectName("shifts.close.notes");
        auto* format = new QComboBox;
        format->setObjectName("shifts.close.format");
        // The stored value and not the label tells the choices apart, so the test in the handler
        // works in every interface language.
        for (const auto& [value, key] : std::vector<std::pair<const char*, const char*>>{
                 {"pos", "shifts.print_pos"}, {"pdf_a4", "shifts.export_pdf_a4"}, {"pdf_a5", "shifts.export_pdf_a5"},
                 {"both", "shifts.print_both"}, {"none", "shifts.skip_report"}})
            format->addItem(tr_key(key), QString(value));
        format->setCurrentIndex(format->findData("both"));
        auto* confirm =
            components::button(tr_key("common.confirm"), "shifts.close.confirm", Role::primary, Size::large);
        components::open_subpage(host_, page_, tr_key("shifts.close_shift"), [&](const components::SubpageHandle& sub) {
            connect(
                confirm, &QPushButton::clicked, this, components::guarded(host_, [this, counted, notes, format, sub] {
                    // Read before the sub-page is closed, since the drop-down belongs to it. An
                    // empty value counts as "both", the same choice that is preselected.
                    QString choice = format->currentData().toString();
                    if (choice.isEmpty()) choice = "both";
                    std::optional<shifts::ShiftReport> report;
                    try {
                        // Closes the shift and returns its final report from the same session, so
                        // what is printed matches what was stored.
                        report = db::session_scope([&](Session& s) {
                            return shifts::close_shift_typed(s, user(), components::ss(counted->text()),
                                                             components::ss(notes->text().trimmed()));
                        });
                    } catch (const std::exception&) {
                        // The shift was not closed: the sub-page stays with the count and the
                        // notes as typed, and nothing is printed.
                        snack(page_, components::error_text(std::current_exception()), true);
                        return;
                    }
                    sub.close();
                    snack(page_, tr_key("shifts.shift_closed"));
                    // The close is committed; what the print-out does no longer changes it.
                    if (choice == "pos")
                        emit_report(*report, "pos", "a4");
                    else if (choice == "pdf_a4")
                        emit_report(*report, "pdf", "a4");
                    else if (choice == "pdf_a5")
                        emit_report(*report, "pdf", "a5");
                    else if (choice != "none")
                        emit_report(*report, "both", "a4");
                    // emit_report() only starts its job, so the list is repainted while the job
                    // may still run, and fill() shows the wave from busy_.
                    refresh();
                    // Ends on the Z detail of the closed shift, now with the counted cash and the
                    // difference. It stays open while the printout is made.
                    open_detail(report->shift_id);
                }));
            return components::SubpageParts{
                {label(tr_key("shifts.expected_cash") + ": " + expected_label, {}, "shifts.close.expected"),
                 label(tr_key("shifts.counted_cash")), counted, label(tr_key("common.notes")), notes,
                 label(tr_key("shifts.close_report_format")), format},
                nullptr,
                {confirm},
                counted};
        });
        // Enter in the counted cash or the notes closes the shift, as the button and Ctrl+S do.
        components::mark_form_save(confirm);
        connect(counted, &QLineEdit::returnPressed, confirm, &QPushButton::click);
        connect(notes, &QLineEdit::returnPressed, confirm, &QPushButton::click);
        // The expected amount is only a suggestion; being selected, it gives way to the first
        // digit of the real count.
        counted->selectAll();
    }

    Page* page_;
    AppState& state_;
    components::SubpageHost* host_;
    // Null until the first paint, and replaced by each later one.
    QScrollArea* list_ = nullptr;
    // Guarded because the label dies with the old list, possibly while a report is still running
    // and about to call set_busy().
    QPointer<QWidget> busy_label_;
    // Both fields belong to the current list. Only the apply handler uses them, and its button
    // sits in the same list, so they exist whenever it is clicked.
    components::DateField* from_field_ = nullptr;
    components::DateField* to_field_ = nullptr;
    QString default_from_, default_to_, from_text_, to_text_;
    std::optional<std::int64_t> selected_;
    bool busy_ = false;
};

}  // namespace

QWidget* build_shifts_view(Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.shifts");
    // Set from the start, so whoever reads the property finds false and not an unset value before
    // the first report.
    host->setProperty("busy", false);
    // Without a user the host stays empty, as the screen dereferences the user for its rights and
    // its organization.
    if (!state.user) return host;
    // The host owns the screen as a child object, so the pointer need not be kept here.
    auto* screen = new ShiftsScreen(page, state, host);
    screen->refresh();
    return host;
}

}  // namespace tavrin::ui::views
