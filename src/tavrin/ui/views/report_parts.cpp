/*
 * Builds the widgets that report screens share: headings, tables, an export menu, a loading line
 * and percent labels, plus a replaceable clock and the wording for failures. Widgets are returned
 * with no parent set here, so the caller must place them in a layout or otherwise own them. A
 * screen can keep one holder and swap what it shows through replace_content, for example a busy
 * line, then a table or a failure text. The clock is the only state kept between calls, and a
 * mutex guards it.
 */
#include "tavrin/ui/views/report_parts.hpp"

#include "tavrin/logging_setup.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <chrono>
#include <mutex>
#include <utility>

namespace tavrin::ui::views::report_parts {

using components::LabelRole;
using components::Tone;
using components::tr_key;

namespace {

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared clock, so hold clock_mutex() for as long as the reference is
// in use.
std::function<db::DateTime()>& clock() {
    static std::function<db::DateTime()> c;
    return c;
}

}  // namespace

db::DateTime now() {
    // The function is copied under the lock and called after the lock is released, so a clock that
    // itself calls set_clock() cannot deadlock.
    std::function<db::DateTime()> c;
    {
        std::lock_guard lock(clock_mutex());
        c = clock();
    }
    return c ? c() : std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Passing an empty function brings back the system time, because now() falls back to it when no
// clock is set.
void set_clock(std::function<db::DateTime()> c) {
    std::lock_guard lock(clock_mutex());
    clock() = std::move(c);
}

// Rounds the size half to even and takes the sign from the unrounded value: 12.5 gives "+12%",
// -13.5 gives "-14%" and zero gives "0%". A missing percentage gives an empty string.
QString pct_label(const std::optional<utils::Decimal>& pct) {
    if (!pct) return {};
    const utils::Decimal whole = pct->abs().quantize(0, utils::Rounding::half_even);
    const QString sign = pct->is_negative() ? "-" : (pct->sign() > 0 ? "+" : "");
    return sign + components::qs(whole.to_string()) + "%";
}

Tone pct_tone(const std::optional<utils::Decimal>& pct) {
    if (!pct || pct->is_zero()) return Tone::muted;
    return pct->is_negative() ? Tone::danger : Tone::success;
}

QLabel* text(const QString& content, std::optional<LabelRole> role, const QString& name, Tone tone) {
    QLabel* l = role ? components::role_label(content, *role, name) : components::plain_label(content, nullptr, name);
    l->setWordWrap(true);
    if (tone != Tone::plain) components::set_tone(l, tone);
    return l;
}

// The menu belongs to the button. Using `where` as the connection's context drops the handlers
// when that widget is destroyed.
QWidget* export_menu(const QString& name, const std::vector<std::pair<const char*, const char*>>& items,
                     QWidget* where, std::function<void(const std::string&)> chosen) {
    auto* button = components::icon_button("download", components::tokens().primary, tr_key("common.export"), nullptr,
                                           22, tr_key("common.export"));
    button->setObjectName(name);
    button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(button);
    menu->setObjectName(name + ".menu");
    for (const auto& [key, format] : items) {
        QAction* a = menu->addAction(tr_key(key));
        a->setObjectName(name + "." + format);
        // Copied into a string so that the handler, which runs long after this call, does not
        // depend on the caller's pointer.
        const std::string fmt = format;
        QObject::connect(a, &QAction::triggered, where, components::guarded(where, [chosen, fmt] { chosen(fmt); }));
    }
    button->setMenu(menu);
    return button;
}

QWidget* heading_row(const QString& title, QWidget* control, const QString& name) {
    auto* row = new components::ResponsiveRow(nullptr, 8, 8);
    row->setObjectName(name);
    row->add(components::section_title(title), components::Spans{.xs = 10, .sm = 10});
    row->add(components::end_cell(control), components::Spans{.xs = 2, .sm = 2});
    return row;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    components::set_role(line, "divider");
    return line;
}

// Starts hidden, so the caller must show it when loading begins.
QWidget* busy_line(const QString& name) {
    auto* box = new QWidget;
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(components::piano_wave(std::nullopt, 24, 5));
    row->addWidget(text(tr_key("common.loading"), LabelRole::hint), 1);
    box->hide();
    return box;
}

namespace {

QWidget* compact_list(const QStringList& headers, const std::vector<QStringList>& rows, const QString& name) {
    auto* box = new QWidget;
    box->setObjectName(name);
    box->setProperty("compact", true);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    for (const QStringList& r : rows) {
        auto* entry = new QFrame;
        entry->setObjectName(name + ".row");
        components::set_role(entry, "row");
        auto* lines = new QVBoxLayout(entry);
        lines->setContentsMargins(4, 6, 4, 6);
        lines->setSpacing(2);
        // value() yields an empty string past the end, so a row shorter than the headers still
        // prints each label: headers A, B with the row "x" give "A: x" and "B: ".
        lines->addWidget(text(headers.value(0) + ": " + r.value(0)));
        for (int i = 1; i < headers.size(); ++i) {
            lines->addWidget(text(headers[i] + ": " + r.value(i), LabelRole::hint));
        }
        col->addWidget(entry);
    }
    return box;
}

QWidget* data_table(const QStringList& headers, const std::vector<QStringList>& rows, const QString& name) {
    auto* t = new QTableWidget(static_cast<int>(rows.size()), static_cast<int>(headers.size()));
    t->setObjectName(name);
    t->setProperty("compact", false);
    components::set_role(t, "table");
    t->setHorizontalHeaderLabels(headers);
    t->verticalHeader()->hide();
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionMode(QAbstractItemView::NoSelection);
    t->setFocusPolicy(Qt::NoFocus);
    t->setWordWrap(false);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < static_cast<int>(headers.size()); ++c) {
            t->setItem(r, c, new QTableWidgetItem(rows[static_cast<std::size_t>(r)].value(c)));
        }
    }
    // Must follow the filling of the cells, since the widths are measured from their contents.
    t->resizeColumnsToContents();
    t->horizontalHeader()->setStretchLastSection(true);
    // The page scrolls down; the table only sideways, when its columns are wider than the page.
    components::touch_scroll(t);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With vertical scrolling off, rows beyond the fixed height could not be reached, so the
    // height covers them all: 10 rows at a default of 30 pixels need 300, plus the header, the
    // scroll bar and a small margin. This counts on rows keeping the default height.
    const int rows_height = t->verticalHeader()->defaultSectionSize() * static_cast<int>(rows.size());
    t->setFixedHeight(t->horizontalHeader()->sizeHint().height() + rows_height + components::TOUCH_SCROLL_THICKNESS +
                      4);
    return t;
}

}  // namespace

QWidget* report_table(const QStringList& headers, const std::vector<QStringList>& rows, bool compact,
                      const QString& name) {
    // The placeholder carries the table's name, so a lookup by object name still finds a widget
    // when there are no rows.
    if (rows.empty()) return text(tr_key("common.none"), LabelRole::hint, name);
    return compact ? compact_list(headers, rows, name) : data_table(headers, rows, name);
}

// Rethrows the stored exception to recover its type, so `error` must not be null. The exception's
// own text goes to the log; the returned message is specific only for a std::exception with
// `with_text` set, and general otherwise.
QString failure_message(const std::exception_ptr& error, const char* what, bool with_text) {
    const auto log = logging_setup::get_logger("tavrin.ui");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log->error("{} failed: {}", what, e.what());
        return with_text ? components::failure_text(e) : tr_key("common.error");
    } catch (...) {
        log->error("{} failed", what);
    }
    return tr_key("common.error");
}

QWidget* holder(const QString& name) {
    auto* box = new QWidget;
    if (!name.isEmpty()) box->setObjectName(name);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    return box;
}

// Needs a widget that already has a layout, such as one from holder(). Null content just empties
// it.
void replace_content(QWidget* holder, QWidget* content) {
    auto* col = holder->layout();
    while (QLayoutItem* item = col->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater() waits for the event loop, so the old widget is hidden at once to keep
            // it from showing beside the new one. The delay also lets a handler of the old content
            // call this safely.
            w->hide();
            w->deleteLater();
        }
        // takeAt() passes ownership of the layout item to the caller; deleting it does not delete
        // the widget it wrapped.
        delete item;
    }
    if (content) col->addWidget(content);
}

}  // namespace tavrin::ui::views::report_parts
