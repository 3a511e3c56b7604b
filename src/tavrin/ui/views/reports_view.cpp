/*
 * Validates the typed dates, reads the figures on a worker and paints them as cards and tables. A
 * refresh goes through read_and_paint(): read_range() checks the two fields, read_snapshot() turns
 * the service's figures into finished texts inside one database session, and paint() fills the
 * holders that build_frame() laid out once. The Snapshot is what crosses from worker to screen, so
 * no widget is touched while reading and no session is needed while painting. The export reads the
 * same two fields but goes to a worker on its own, outside the busy handling of the refresh.
 */
#include "tavrin/ui/views/reports_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/report_figures.hpp"
#include "tavrin/services/report_list.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/report_parts.hpp"
#include "tavrin/utils/text.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <chrono>
#include <filesystem>

namespace tavrin::ui::views {

namespace {

namespace rep = services::reports;
namespace parts = report_parts;
namespace files = components::files;
namespace fs = std::filesystem;
using components::LabelRole;
using components::Page;
using components::qs;
using components::Spans;
using components::tr_key;
using db::Session;
using namespace std::chrono;

const QString DASH = QString::fromUtf8("\u2014");
// The inventory blocks show this many products each (the bundle exports them all).
constexpr int INVENTORY_CAP = 200;

// A report block as painted: its title, headers and rows of cell texts.
struct Block {
    QString name;  // "reports.block.<name>", its table "reports.table.<name>"
    QString title;
    QStringList headers;
    std::vector<QStringList> rows;
};

// Everything one refresh shows, read and formatted off the loop.
struct Snapshot {
    // paint() picks these by index, so their order must match the assignments in read_snapshot();
    // a swap would put a figure under the wrong title.
    std::array<QString, 4> today;  // sales, orders, average ticket, low-stock count
    std::array<QString, 3> range;  // sales, orders, average ticket
    QString tax;
    std::vector<Block> sales;      // the sales reports of the report list
    std::vector<Block> standard;   // its other reports
    std::vector<Block> inventory;  // expired, near expiry, out of stock, negative stock
};

// Tries the integer, decimal and text alternatives in turn; a value holding none of them becomes
// an empty cell. An integer is printed as stored, without currency, which is why amounts go
// through the column kind in read_snapshot() instead.
QString cell_text(const rep::ReportValue& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return QString::number(*n);
    if (const auto* d = std::get_if<utils::Decimal>(&v)) return qs(d->to_string());
    if (const auto* t = std::get_if<std::string>(&v)) return qs(*t);
    return {};
}

QString or_dash(const std::string& text) { return text.empty() ? DASH : qs(text); }

// A status other than the two known ones is shown as stored rather than hidden, so an unexpected
// value stays visible in the table.
QString shift_status(const std::string& status) {
    if (status == services::shifts::STATUS_OPEN) return tr_key("common.active");
    if (status == services::shifts::STATUS_CLOSED) return tr_key("shifts.shift_closed");
    return qs(status);
}

// Runs on a worker, so it takes all it needs as parameters and returns plain texts. Everything is
// formatted before the session scope ends, because formatting an amount needs the session too. An
// exception leaves no partial snapshot: the whole read fails and the screen keeps its old content.
Snapshot read_snapshot(const domain::SessionUser& user, const rep::Bounds& bounds, const std::string& language) {
    Snapshot d;
    db::session_scope(
        [&](Session& s) {
            const rep::ReportsFigures f = rep::reports_figures(s, user, bounds, parts::now(), INVENTORY_CAP);
            // Takes an amount in minor units. Each amount of the snapshot goes through here with
            // the same currency code and language, so cards, tax line and tables agree. It holds a
            // reference to the session and must not outlive this scope.
            auto money = [&](std::int64_t v) {
                return qs(services::currency::format_amount(s, v, f.currency.code, language));
            };
            auto count = [](std::int64_t n) { return QString::number(n); };

            d.today = {money(f.today.sales_total_base_minor), count(f.today.orders_count),
                       money(f.today.avg_ticket_minor), count(f.low_stock_count)};
            d.range = {money(f.totals.sales_total_base_minor), count(f.totals.orders_count),
                       money(f.totals.avg_ticket_minor)};
            d.tax = tr_key("reports.tax_summary") + ": " + money(f.tax_minor);

            // A row that lacks the column's key gives an empty cell whatever the kind, so no dash,
            // "@" or zero appears for it. A value that is present but yields no integer shows as 0
            // in a money or count column. Text columns leave the switch and are printed by the
            // value's own type.
            auto cell = [&](const rep::ReportColumn& c, const rep::ReportRow& row) -> QString {
                const rep::ReportValue* v = row.find(c.key);
                if (!v) return {};
                switch (c.kind) {
                case rep::CellKind::money: return money(row.get_opt_int(c.key).value_or(0));
                case rep::CellKind::count: return count(row.get_opt_int(c.key).value_or(0));
                case rep::CellKind::or_dash: return or_dash(row.get_text(c.key));
                case rep::CellKind::username: return "@" + qs(row.get_text(c.key));
                case rep::CellKind::shift_status: return shift_status(row.get_text(c.key));
                case rep::CellKind::text: break;
                }
                return cell_text(*v);
            };
            for (const rep::ReportTable& t : f.reports) {
                // Headers and cells both walk this one list, which keeps each cell under its
                // header even when a report's rows carry more keys than the screen shows.
                const std::vector<rep::ReportColumn> columns = t.report->columns_of(rep::Shown::screen);
                Block b{qs(t.report->name), tr_key(t.report->title_key), {}, {}};
                for (const rep::ReportColumn& c : columns) b.headers << tr_key(c.header_key);
                for (const rep::ReportRow& row : t.rows) {
                    QStringList cells;
                    for (const rep::ReportColumn& c : columns) cells << cell(c, row);
                    b.rows.push_back(std::move(cells));
                }
                (t.report->section == rep::ReportSection::sales ? d.sales : d.standard).push_back(std::move(b));
            }

            // The order of the keys is the order of the blocks on the screen. Each table is
            // fetched with at(), without a fallback, so the figures are expected to carry all
            // four.
            for (std::string_view key : {rep::TABLE_EXPIRED, rep::TABLE_NEAR_EXPIRY, rep::TABLE_OUT_OF_STOCK,
                                         rep::TABLE_NEGATIVE_STOCK}) {
                const rep::ExceptionTable& t = f.exceptions.at(std::string(key));
                Block b{qs(key), qs(t.title), {}, {}};
                // These labels and the title above arrive as finished texts, not as translation
                // keys like those of the reports, so they are converted and not looked up.
                for (const std::string& label : t.header_labels) b.headers << qs(label);
                for (const auto& row : t.rows) {
                    QStringList cells;
                    for (const rep::ReportValue& v : row) cells << cell_text(v);
                    b.rows.push_back(cells);
                }
                d.inventory.push_back(std::move(b));
            }
        },
        db::Access::read);
    return d;
}

// A title over a value, on a card in a 12 / 6 / 3 cell.
QWidget* figure_card(const QString& name, std::string_view title_key, const QString& value) {
    auto* card = new components::Card(nullptr, 8);
    card->setObjectName(name);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(4);
    col->addWidget(parts::text(tr_key(title_key), LabelRole::hint));
    // The value label is named after its card, so "reports.today.sales" contains
    // "reports.today.sales.value".
    col->addWidget(parts::text(value, LabelRole::figure, name + ".value"));
    return card;
}

QWidget* heading(std::string_view key) { return parts::text(tr_key(key), LabelRole::strong); }

// The range as typed: "from" at the start of its day, "to" at its end; a blank side is open.
struct TypedRange {
    // Stays false on each early return of read_range(); callers must test it before using the
    // bounds, which may be half filled after a refusal.
    bool ok = false;
    QString refusal;  // the message when not ok
    rep::Bounds bounds;
    QString from_text;
    QString to_text;
};

// Checks in two steps: first that each side which was typed could be read, then that the two are
// in order. The trimmed texts are kept even on a refusal, and the caption of the painted range is
// made from them.
TypedRange read_range(const QString& from, const QString& to) {
    TypedRange r;
    r.from_text = from.trimmed();
    r.to_text = to.trimmed();
    const std::string f = components::ss(r.from_text);
    const std::string t = components::ss(r.to_text);
    r.bounds.start = rep::parse_report_date(f);
    r.bounds.end = rep::parse_report_date(t, true);
    // A blank side and an unreadable one both leave the bound without a value, so the text
    // decides: blank means open, anything else without a bound is refused.
    if ((!f.empty() && !r.bounds.start) || (!t.empty() && !r.bounds.end)) {
        r.refusal = tr_key("reports.invalid_date");
        return r;
    }
    // Compared only when both sides are given. The same day in both fields passes, as the start of
    // a day lies before its end; from 2024-03-06 to 2024-03-05 is refused.
    if (r.bounds.start && r.bounds.end && *r.bounds.start > *r.bounds.end) {
        r.refusal = tr_key("reports.invalid_range");
        return r;
    }
    r.ok = true;
    return r;
}

// A child of the root widget, which therefore deletes it. The fields, captions and holders are
// made once in the constructor; a refresh replaces the holders' content and the caption texts,
// never the fields, so typed dates survive it. It keeps a reference to the state, which must
// outlive the screen.
class ReportsScreen : public parts::FiguresScreen {
public:
    ReportsScreen(Page* page, AppState& state, QWidget* root) : FiguresScreen(page, root), state_(state) {
        build_frame();
    }

    QWidget* default_focus() const override { return from_ ? from_->line_edit() : nullptr; }

    // The range is checked before read() is reached, so a refusal neither sets busy nor clears
    // what is shown. If a read is already running, read() only notes the request and drops these
    // arguments; the follow-up refresh comes back here and takes the dates as they are typed at
    // that moment.
    void read_and_paint() override {
        const TypedRange range = read_range(from_->text(), to_->text());
        if (!range.ok) {
            components::snack(page_, range.refusal, true);
            return;
        }
        const QString dots = QString::fromUtf8("\u2026");
        // Made now from the same texts as the bounds, so the caption matches the figures even if
        // the fields are edited while the read runs. A blank side shows as an ellipsis.
        const QString line = qs(i18n::t("reports.range_applied",
                                        {{"start", components::ss(range.from_text.isEmpty() ? dots : range.from_text)},
                                         {"end", components::ss(range.to_text.isEmpty() ? dots : range.to_text)}}));
        // Copies for the worker: it must not reach into the state, which belongs to the screen's
        // thread and may change during the read.
        const domain::SessionUser user = *state_.user;
        const std::string language = state_.language;
        const rep::Bounds bounds = range.bounds;
        read<Snapshot>(
            "reports refresh", [user, bounds, language] { return read_snapshot(user, bounds, language); },
            [this, line](Snapshot d) { paint(d, line); });
    }

private:
    // The order of the add() calls is the order on the screen from top to bottom. The root must
    // already have its layout, as the list is added to it here. The holders and captions stay
    // empty until the first paint().
    void build_frame() {
        auto* list = components::page_list_view({}, 12);
        list->setObjectName("reports.list");
        root_->layout()->addWidget(list);
        auto add = [list](QWidget* w) { components::page_list_add(list, w); };

        QWidget* menu_button = parts::export_menu(
            "reports.export", {{"data.export_csv", "csv"}, {"data.export_xlsx", "xlsx"}, {"reports.export_pdf", "pdf"}},
            root_, [this](const std::string& fmt) { export_bundle(fmt); });
        add(parts::heading_row(tr_key("reports.title"), menu_button, "reports.header"));

        add(heading("reports.dashboard"));
        today_ = parts::holder("reports.today");
        add(today_);
        add(parts::divider());
        add(heading("reports.period"));
        add(parts::text(tr_key("reports.period_help"), LabelRole::hint));

        // Filled in once; nothing else in this class moves the dates on, so a screen left open
        // past midnight keeps the range it was built with until the user changes it.
        const auto [from, to] = default_report_range();
        auto* range = new components::ResponsiveRow(nullptr, 8, 8);
        range->setObjectName("reports.range");
        from_ = new components::DateField(tr_key("reports.date_from"), qs(from));
        from_->setObjectName("reports.date_from");
        from_->line_edit()->setObjectName("reports.date_from.edit");
        to_ = new components::DateField(tr_key("reports.date_to"), qs(to));
        to_->setObjectName("reports.date_to");
        to_->line_edit()->setObjectName("reports.date_to.edit");
        auto* apply = components::button(tr_key("reports.apply_range"), "reports.apply_range",
                                         components::ButtonRole::primary, components::ButtonSize::medium, "filter_list");
        // One guarded callback serves the button and the Enter key in both fields, so all three
        // take the same path.
        auto run = components::guarded(root_, [this] { refresh(); });
        connect(apply, &QPushButton::clicked, this, run);
        // Enter in either field applies the range, as the button does.
        connect(from_->line_edit(), &QLineEdit::returnPressed, this, run);
        connect(to_->line_edit(), &QLineEdit::returnPressed, this, run);
        auto* apply_cell = new QWidget;
        auto* apply_row = new QVBoxLayout(apply_cell);
        apply_row->setContentsMargins(0, 0, 0, 0);
        // The stretch takes up any spare height above the button, which keeps it at the bottom of
        // its cell when the row is taller than the button.
        apply_row->addStretch(1);
        apply_row->addWidget(apply, 0, Qt::AlignLeft);
        // Spans count out of 12: on medium widths 4 + 4 + 4 puts both fields and the button in one
        // row, on small ones 6 + 6 fills a row and the button goes below, on the narrowest each
        // has its own row.
        range->add(from_, Spans{.xs = 12, .sm = 6, .md = 4});
        range->add(to_, Spans{.xs = 12, .sm = 6, .md = 4});
        range->add(apply_cell, Spans{.xs = 12, .sm = 12, .md = 4});
        add(range);

        // A member of the base class, which shows and hides the line with busy. It has to be set
        // before the first refresh, or that read would run without the line.
        busy_line_ = parts::busy_line("reports.busy");
        add(busy_line_);
        range_line_ = parts::text({}, LabelRole::hint, "reports.range_line");
        add(range_line_);
        range_cards_ = parts::holder("reports.range_cards");
        add(range_cards_);
        tax_line_ = parts::text({}, std::nullopt, "reports.tax");
        add(tax_line_);
        sales_ = parts::holder("reports.sales_blocks");
        add(sales_);
        add(parts::divider());
        add(heading("reports.standard_section"));
        add(parts::text(tr_key("reports.standard_help"), LabelRole::hint));
        standard_ = parts::holder("reports.standard_blocks");
        add(standard_);
        add(parts::divider());
        add(heading("reports.inventory_exceptions"));
        add(parts::text(tr_key("reports.inventory_help"), LabelRole::hint));
        inventory_ = parts::holder("reports.inventory_blocks");
        add(inventory_);
        auto* space = new QWidget;
        space->setFixedHeight(24);
        add(space);
        // Refers to the field by object name, so it must change together with the name given to
        // the edit above.
        root_->setProperty(components::DEFAULT_FOCUS_PROPERTY, "reports.date_from.edit");
    }

    // Builds a fresh column on each paint; an empty list gives an empty box. The blocks and tables
    // have names of their own, while the title labels all share one, so a title is found through
    // its block.
    QWidget* blocks(const std::vector<Block>& list, bool compact) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(16);
        for (const Block& b : list) {
            auto* block = new QWidget;
            block->setObjectName("reports.block." + b.name);
            auto* inner = new QVBoxLayout(block);
            inner->setContentsMargins(0, 0, 0, 0);
            inner->setSpacing(8);
            inner->addWidget(parts::text(b.title, LabelRole::title, "reports.block.title"));
            inner->addWidget(parts::report_table(b.headers, b.rows, compact, "reports.table." + b.name));
            col->addWidget(block);
        }
        return box;
    }

    // Runs after the read has ended and works from the snapshot alone. New content is built
    // completely before replace_content() deletes the old, so pointers to cards or tables must not
    // be kept from one paint to the next.
    void paint(const Snapshot& d, const QString& range_line) {
        components::RepaintGuard guard(page_);
        const bool compact = components::is_compact_ui(page_);
        // With 3 of 12 columns each, the four cards of today fill one row on medium widths, stand
        // two by two on small ones and one under another on the narrowest. The three range cards
        // leave a quarter of the wide row empty.
        const Spans cell{.xs = 12, .sm = 6, .md = 3};
        auto* today = new components::ResponsiveRow(nullptr, 12, 12);
        today->add(figure_card("reports.today.sales", "reports.today_sales", d.today[0]), cell);
        today->add(figure_card("reports.today.orders", "reports.orders_count", d.today[1]), cell);
        today->add(figure_card("reports.today.average", "reports.avg_ticket", d.today[2]), cell);
        today->add(figure_card("reports.today.low_stock", "reports.low_stock_count", d.today[3]), cell);
        parts::replace_content(today_, today);
        auto* range = new components::ResponsiveRow(nullptr, 12, 12);
        range->add(figure_card("reports.range.sales", "reports.range_sales", d.range[0]), cell);
        range->add(figure_card("reports.range.orders", "reports.range_orders", d.range[1]), cell);
        range->add(figure_card("reports.range.average", "reports.range_avg_ticket", d.range[2]), cell);
        parts::replace_content(range_cards_, range);
        range_line_->setText(range_line);
        tax_line_->setText(d.tax);
        parts::replace_content(sales_, blocks(d.sales, compact));
        parts::replace_content(standard_, blocks(d.standard, compact));
        parts::replace_content(inventory_, blocks(d.inventory, compact));
        page_->request_repaint();
    }

    // The report set of the range as typed now, written off the loop and offered as one ZIP.
    void export_bundle(const std::string& fmt) {
        // Uses the fields as they are now, not the range last painted, so dates that were typed
        // but not applied are already exported.
        const TypedRange range = read_range(from_->text(), to_->text());
        if (!range.ok) {
            components::snack(page_, range.refusal, true);
            return;
        }
        const domain::SessionUser user = *state_.user;
        const rep::Bounds b = range.bounds;
        // The page may be gone when the worker finishes. The pointer then turns null, and both
        // callbacks test it before showing anything.
        QPointer<Page> at(page_);
        components::run_on_worker<std::vector<fs::path>>(
            root_,
            [user, b, fmt] {
                return db::session_scope([&](Session& s) {
                    return rep::export_reports_bundle(s, user, fmt, b.start, b.end, user.location_id);
                });
            },
            [at, fmt](std::vector<fs::path> paths) {
                // The format goes into the archive's name, for example "reports_csv.zip".
                if (at) files::offer_exports_bundle(at, paths, "reports_" + fmt + ".zip", {}, fmt);
            },
            [at](std::exception_ptr error) {
                // Called before the page is tested because it also writes the log entry: a failed
                // export is logged even when nobody is left to see the message.
                const QString message = parts::failure_message(error, "reports export", true);
                if (at) components::snack(at, message, true);
            });
    }

    AppState& state_;
    components::DateField* from_ = nullptr;
    components::DateField* to_ = nullptr;
    QWidget* today_ = nullptr;
    QLabel* range_line_ = nullptr;
    QWidget* range_cards_ = nullptr;
    QLabel* tax_line_ = nullptr;
    QWidget* sales_ = nullptr;
    QWidget* standard_ = nullptr;
    QWidget* inventory_ = nullptr;
};

}  // namespace

// Cuts the current instant down to its UTC day. Both ends belong to the range, so going back 13
// days gives 14: at 2024-03-14 09:30 it is 2024-03-01 to 2024-03-14.
std::pair<std::string, std::string> default_report_range() {
    const sys_days today = floor<days>(parts::now());
    return {db::format_date(db::Date{today - days{13}}), db::format_date(db::Date{today})};
}

// Returns as soon as the first read is started, so the caller gets a root whose figures are still
// to come. "busy" is set first so that the property exists on the refused page too, and the layout
// must be in place before the screen is made.
QWidget* build_reports_view(Page* page, AppState& state) {
    auto* root = new QWidget;
    root->setObjectName("view.reports");
    root->setProperty("busy", false);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // Having no user counts as lacking the permission. No screen is created in that case, so no
    // figures are read.
    if (!state.user || !state.user->can(domain::VIEW_REPORTS)) {
        auto* denied = parts::text(tr_key("common.permission_denied"), LabelRole::alert, "reports.denied");
        denied->setAlignment(Qt::AlignCenter);
        layout->addWidget(denied, 1);
        return root;
    }
    auto* screen = new ReportsScreen(page, state, root);
    screen->refresh();
    return root;
}

}  // namespace tavrin::ui::views
