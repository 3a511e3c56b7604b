/*
 * Shows an organisation's stock in four tabs (balances or period activity, low stock, expiring
 * products, movements) under a value line and a set of filters. A refresh copies the filters into
 * a plain struct, starts two reads with it, one for the tab contents and the drop-down's options
 * and one for the value, and paints each result when it arrives. The read functions turn service
 * rows into ready texts and touch no widgets; the screen class owns the widgets and keeps the
 * chosen warehouse, the row limits and a generation number that drops late results. The pages that
 * change stock reach back through a StockHost of callbacks.
 */
#include "tavrin/ui/views/stock_view.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/stock_fields.hpp"
#include "tavrin/ui/views/stock_pages.hpp"
#include "tavrin/utils/local_time.hpp"
#include "tavrin/utils/text.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <filesystem>
#include <map>

namespace tavrin::ui::views {

namespace stock = services::stock;
namespace locations = services::locations;
namespace files = components::files;
using components::Page;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using db::Session;

namespace {

// Appended to the name of the default warehouse in the drop-down. These three texts are spelled as
// UTF-8 bytes, so they do not depend on the encoding the compiler assumes for the source.
const QString STAR = QString::fromUtf8(" \xE2\x98\x85");
const QString DOT = QString::fromUtf8(" \xC2\xB7 ");
const QString ARROW = QString::fromUtf8(" \xE2\x86\x92 ");
// The first limit of a tab and the step by which its "more" button raises it: 200 rows, then 400,
// then 600.
constexpr std::int64_t PAGE_ROWS = 200;

// The values index Snapshot::panels, Filters::limits, and the screen's limits_ and lists_, and
// follow the order in which build_tabs adds the tabs. Reordering them means reordering TAB_IDS and
// the specs in build_tabs too, or a tab shows another one's rows.
enum Tab { ON_HAND = 0, LOW = 1, EXPIRING = 2, MOVEMENTS = 3 };
// Suffixes of the widgets' object names, such as "stock.tab.low" and "stock.more.low", by Tab
// value.
constexpr std::array<const char*, 4> TAB_IDS = {"on_hand", "low", "expiring", "movements"};

// One line of a tab: a row (title, subtitle, trailing text) or a heading tile.
struct Line {
    QString title;
    QString subtitle;
    QString trailing;
    // Roles are style names handed to set_role. The aggregate initialisers below fill the fields
    // by position, so a new field in the middle would shift their values.
    std::string title_role = "strong";
    std::string trailing_role = "strong";
    // A heading gets another object name and no "row" role in line_widget. The "none" tile under a
    // warehouse without rows uses it too.
    bool heading = false;
};

// What one tab shows, as texts and flags without widgets, so that it can be built within a
// database session and painted later. paint_panel lays it out from the top: scope, message, lines,
// then the "more" button.
struct Panel {
    std::vector<Line> lines;
    QString scope;    // which locations the rows are of, with their counts
    QString message;  // a single line instead of rows
    std::string message_role = "muted";
    QString message_name;
    bool empty_state = false;
    // Set when a read returned as many rows as its limit. A list of exactly 200 rows with a limit
    // of 200 therefore offers the button too, and the next read then brings no more lines.
    bool more = false;  // a further page may follow
};

struct Snapshot {
    // The key is "all" or the warehouse's id as text, and is what the screen stores as its choice;
    // the label is for display.
    std::vector<std::pair<QString, QString>> options;  // key, label
    std::array<Panel, 4> panels;
};

// The choices as they stood when the refresh began. The reads get a copy, so typing in the fields
// while they run does not change what they look for.
struct Filters {
    domain::SessionUser user;
    std::string language;
    // None stands for all the organisation's warehouses, and the reads then go by the user's
    // organisation id.
    std::optional<std::int64_t> warehouse;
    std::string query;
    std::string from;
    std::string to;
    // Rows to read per tab, indexed by Tab. The movements read goes by
    // stock::DEFAULT_MOVEMENT_LIMIT instead.
    std::array<std::int64_t, 4> limits{};
};

using Product = services::products::Product;
using Location = services::locations::Location;

// The unit follows the product's sold_by, so a quantity must be formatted with the product it
// belongs to: the same number stands for grams in one and pieces in another.
QString qty_label(const Product& product, std::int64_t qty) {
    return qs(services::qty::format_qty(product.sold_by, qty, i18n::decimal_separator(i18n::get_language())));
}

// Formats the size without its sign and puts the "-" in front afterwards. A positive quantity gets
// no "+", because balances go through here too; read_movements adds it for changes. Without a
// product the default sold_by decides the format.
QString signed_qty(const std::optional<Product>& product, std::int64_t qty) {
    const std::string sold_by = product ? product->sold_by : std::string(config::DEFAULT_SOLD_BY);
    const QString size = qs(services::qty::format_qty(sold_by, qty < 0 ? -qty : qty,
                                                          i18n::decimal_separator(i18n::get_language())));
    return qty < 0 ? "-" + size : size;
}

QString sku_of(const Product& p) { return qs(p.sku); }

Line balance_row(const Product& p, const QString& subtitle, std::int64_t qty) {
    return Line{qs(p.name), subtitle, qty_label(p, qty), "strong", "stock_figure"};
}

// Both bounds of the dates, or what failed: none for a blank text.
struct Period {
    std::optional<db::DateTime> from;
    std::optional<db::DateTime> to;
    bool valid = true;
};

// A blank text leaves its bound open and is not an error. One unreadable date makes the whole
// period invalid, even when the other was read, so callers must look at valid before using the
// bounds. Errors other than tavrin::Error pass through and fail the whole read.
Period read_period(const Filters& f) {
    Period p;
    try {
        if (!utils::text::is_blank(f.from)) p.from = stock::parse_day_start(f.from);
        if (!utils::text::is_blank(f.to)) p.to = stock::parse_day_end(f.to);
    } catch (const tavrin::Error&) {
        p.valid = false;
    }
    return p;
}

// Takes the place of a tab's rows when a date cannot be read. The low stock and expiring tabs do
// not depend on the dates and keep their rows.
Panel invalid_dates() {
    Panel p;
    p.message = tr_key("stock.invalid_dates");
    p.message_role = "alert";
    p.message_name = "stock.invalid_dates";
    return p;
}

// Picks one of four lists: with both dates given, the activity of the period, otherwise the
// current balances, and each of these for one warehouse or for all. A single date is not enough
// for an opening and a closing figure, so it leaves the balances in place, while the movements tab
// does use it as an open-ended range.
Panel read_on_hand(Session& s, const Filters& f, const Period& period, const std::vector<Location>& warehouses) {
    if (!period.valid) return invalid_dates();
    Panel out;
    const std::int64_t limit = f.limits[ON_HAND];
    // Builds the trailing text as opening, what came in and went out, and closing: with 10 at the
    // start, 5 in and 3 out, it shows 10, then +5 / -3, then 12.
    auto period_row = [](const stock::PeriodStockRow& r) {
        const Product& p = r.product;
        Line l{qs(p.name), sku_of(p),
               qty_label(p, r.opening_qty) + ARROW + "+" + qty_label(p, r.qty_in) + " / -" + qty_label(p, r.qty_out) +
                   ARROW + qty_label(p, r.closing_qty)};
        return l;
    };
    if (period.from && period.to) {
        if (!f.warehouse) {
            // The limit counts per warehouse here, not for the whole tab: three warehouses at a
            // limit of 200 can give 600 product rows. One warehouse that fills its limit is enough
            // to offer "more", and the larger limit then applies to all of them.
            for (const auto& w : warehouses) {
                Line head{qs(w.name), tr_key("stock.period_columns"), {}, "stock_heading"};
                head.heading = true;
                out.lines.push_back(head);
                const auto rows = stock::period_activity_page(s, w.id, *period.from, *period.to, f.query, {limit, 0});
                // Without this tile a heading would be followed directly by the next warehouse's
                // heading, and it would be unclear whether the rows are absent or belong to
                // another one.
                if (rows.empty()) {
                    Line none{tr_key("common.none"), {}, {}, "muted"};
                    none.heading = true;
                    out.lines.push_back(none);
                }
                for (const auto& r : rows) out.lines.push_back(period_row(r));
                out.more = out.more || static_cast<std::int64_t>(rows.size()) >= limit;
            }
        } else {
            Line head{tr_key("stock.period_header"), tr_key("stock.period_columns"), {}, "muted"};
            head.heading = true;
            out.lines.push_back(head);
            const auto rows = stock::period_activity_page(s, *f.warehouse, *period.from, *period.to, f.query, {limit, 0});
            for (const auto& r : rows) out.lines.push_back(period_row(r));
            out.more = static_cast<std::int64_t>(rows.size()) >= limit;
            if (rows.empty()) out.empty_state = true;
        }
        return out;
    }
    if (!f.warehouse) {
        // One line per product, with the total as its figure and the quantity in the listed
        // warehouses spelled out in the subtitle. The limit thus counts products, not pairs of
        // product and warehouse.
        const auto rows = stock::balances_by_warehouse_page(s, f.user.organization_id, f.query, {limit, 0});
        for (const auto& r : rows) {
            const Product& p = r.product;
            QString sub = sku_of(p);
            for (const auto& w : r.by_warehouse) sub += DOT + qs(w.location.name) + ": " + qty_label(p, w.qty);
            out.lines.push_back(balance_row(p, sub, r.total_qty));
        }
        out.more = static_cast<std::int64_t>(rows.size()) >= limit;
    } else {
        const auto rows = stock::balances_page(s, *f.warehouse, f.query, true, {limit, 0});
        for (const auto& r : rows) {
            out.lines.push_back(balance_row(r.product, sku_of(r.product), r.balance.qty));
        }
        out.more = static_cast<std::int64_t>(rows.size()) >= limit;
    }
    out.empty_state = out.lines.empty();
    return out;
}

// Gives an empty list a message and leaves a filled one as it is. The scope is kept, so an empty
// low stock tab still tells which locations were counted.
Panel none_line(Panel p) {
    if (p.lines.empty()) {
        p.message = tr_key("common.none");
        p.message_name = "stock.none";
    }
    return p;
}

// The counts in the scope line come from a read that takes neither the search text nor the limit,
// so they can be higher than the number of lines below them. With a warehouse chosen, just its
// count is kept.
Panel read_low(Session& s, const Filters& f) {
    Panel out;
    // The count of every location the rows are of, by the rule the dashboard counts with.
    QStringList counted;
    for (const auto& at : stock::low_stock_counts(s, f.user.organization_id))
        if (!f.warehouse || at.location.id == *f.warehouse)
            counted << qs(at.location.name) + ": " + QString::number(at.count);
    out.scope = qs(i18n::t("stock.low_scope", {{"counts", ss(counted.join(DOT))}}));
    const auto rows = stock::low_stock_page(s, f.user.organization_id, f.warehouse, f.query, {f.limits[LOW], 0});
    for (const auto& r : rows) {
        const Product& p = r.product;
        Line l{qs(p.name),
               qs(r.location.name) + DOT + tr_key("stock.threshold") + ": " +
                   qty_label(p, p.low_stock_threshold),
               qty_label(p, r.qty), "strong", "alert_strong"};
        out.lines.push_back(l);
    }
    out.more = static_cast<std::int64_t>(rows.size()) >= f.limits[LOW];
    return none_line(out);
}

// Lists expiring products with the places that hold them. The expiry belongs to the product and
// the rows come for the whole organisation, so the warehouse filter is applied here, to the rows
// already read.
Panel read_expiring(Session& s, const Filters& f, const std::vector<Location>& warehouses) {
    Panel out;
    const auto rows = stock::expiring_page(s, f.user.organization_id, f.query, {f.limits[EXPIRING], 0});
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.product.id);
    // Reads the quantities of the listed products in one call, rather than one call per line and
    // warehouse.
    const auto held = stock::quantities_by_location(s, f.user.organization_id, ids);
    // A product or location that is absent from the map counts as holding 0. It uses find so that
    // a lookup adds no entries.
    auto qty_at = [&](std::int64_t product, std::int64_t location) -> std::int64_t {
        const auto p = held.find(product);
        if (p == held.end()) return 0;
        const auto q = p->second.find(location);
        return q == p->second.end() ? 0 : q->second;
    };
    QString selected_name;
    for (const auto& w : warehouses)
        if (f.warehouse && w.id == *f.warehouse) selected_name = qs(w.name);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const Product& p = r.product;
        const bool tracked = p.track_stock;
        const auto date = p.expiry_date;
        const QString expiry = tr_key("stock.expiry") + ": " + (date ? qs(db::format_date(*date)) : QString());
        QString sub = sku_of(p);
        if (f.warehouse) {
            const std::int64_t here = qty_at(p.id, *f.warehouse);
            // A tracked product with nothing in the chosen warehouse is left out. An untracked one
            // has no quantity to judge by, so it stays and is shown with its expiry alone.
            if (tracked && here <= 0) continue;
            sub += DOT + selected_name + DOT + expiry;
            if (tracked) sub += DOT + tr_key("common.quantity") + ": " + qty_label(p, here);
        } else if (tracked) {
            // Names the warehouses that hold more than 0: with 4 in the first and 0 in the second,
            // just the first is listed. A product held in none of them still gets a line, with the
            // "none" text in place of the list.
            QStringList where;
            for (const auto& w : warehouses) {
                const std::int64_t q = qty_at(p.id, w.id);
                if (q > 0) where << qs(w.name) + ": " + qty_label(p, q);
            }
            sub += DOT + expiry + DOT + (where.isEmpty() ? tr_key("common.none") : where.join(DOT));
        } else {
            sub += DOT + expiry;
        }
        const bool expired = r.status == stock::EXPIRY_EXPIRED;
        out.lines.push_back(Line{qs(p.name), sub, tr_key(expired ? "products.expired" : "products.expiring_soon"),
                                 "strong", expired ? "alert_strong" : "stock_accent"});
    }
    // Compares the rows read, not the lines added: of 200 rows read, a chosen warehouse may keep
    // 30, and there may still be matches among the rows beyond the limit.
    out.more = static_cast<std::int64_t>(rows.size()) >= f.limits[EXPIRING];
    return none_line(out);
}

// Lists stock movements as the service orders them. Either date may be missing, which leaves that
// side of the range open. The panel's more flag stays false, so this tab gets no "more" button.
Panel read_movements(Session& s, const Filters& f, const Period& period, const std::vector<Location>& warehouses) {
    if (!period.valid) return invalid_dates();
    stock::MovementQuery q;
    // Sets the location or the organisation, not both: a chosen warehouse narrows the list by
    // itself.
    if (f.warehouse)
        q.location_id = f.warehouse;
    else
        q.organization_id = f.user.organization_id;
    q.query = f.query;
    q.from_dt = period.from;
    q.to_dt = period.to;
    q.limit = stock::DEFAULT_MOVEMENT_LIMIT;
    // Products already looked up, by id, so that a product with many movements is read once. The
    // value is optional so that an empty result is remembered as well.
    std::map<std::int64_t, std::optional<Product>> products;
    std::map<std::int64_t, QString> names;
    for (const auto& w : warehouses) names[w.id] = qs(w.name);
    Panel out;
    for (const auto& m : stock::list_movements(s, q)) {
        auto it = products.find(m.product_id);
        if (it == products.end()) {
            it = products.emplace(m.product_id, services::products::read_product(s, f.user.organization_id, m.product_id, false))
                     .first;
        }
        const auto& product = it->second;
        // The text's key is built from the code, so a new reason code needs a translation under
        // "stock.reason_" followed by that code.
        const QString reason = tr_key("stock.reason_" + m.reason_code);
        // On the till's clock, to the second.
        const QString when = qs(utils::format_local_time(
            std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::floor<std::chrono::seconds>(m.created_at))),
            "%Y-%m-%d %H:%M:%S"));
        QString sub = reason + DOT + when;
        // The warehouse is named just when the list mixes several. Checking with contains first
        // keeps the lookup by [] from adding an empty name for a location that is not in the list.
        if (!f.warehouse && names.contains(m.location_id)) sub = names[m.location_id] + DOT + sub;
        const QString note = qs(utils::text::trimmed(m.note));
        if (!note.isEmpty()) sub += DOT + note;
        // The change with its sign, then the balance it left.
        const QString change = (m.qty_delta > 0 ? "+" : "") + signed_qty(product, m.qty_delta);
        // A movement whose product could not be read is still listed, with the product's id as its
        // title.
        Line l{product ? qs(product->name) : QString::number(m.product_id), sub,
               change + DOT + qs(i18n::t("stock.balance_after", {{"qty", ss(signed_qty(product, m.qty_after))}}))};
        out.lines.push_back(l);
    }
    if (out.lines.empty()) {
        out.message = tr_key("stock.no_movements");
        out.message_name = "stock.no_movements";
    }
    return out;
}

// Builds the four panels and the drop-down's options in one read session. The warehouses and the
// parsed period are read once and shared by the panels that need them. An error in one panel fails
// the whole snapshot, since nothing is caught here.
Snapshot read_snapshot(const Filters& f) {
    Snapshot snap;
    db::session_scope(
        [&](Session& s) {
            const auto warehouses = locations::read_locations(s, f.user.organization_id);
            snap.options.emplace_back("all", tr_key("stock.all_warehouses"));
            for (const auto& w : warehouses) {
                QString name = qs(w.name);
                if (w.is_default) name += STAR;
                snap.options.emplace_back(QString::number(w.id), name);
            }
            const Period period = read_period(f);
            snap.panels[ON_HAND] = read_on_hand(s, f, period, warehouses);
            snap.panels[LOW] = read_low(s, f);
            snap.panels[EXPIRING] = read_expiring(s, f, warehouses);
            snap.panels[MOVEMENTS] = read_movements(s, f, period, warehouses);
        },
        db::Access::read);
    return snap;
}

// The value line's amount: the stock at cost of the selection, in the base currency.
QString read_value(const Filters& f) {
    return db::session_scope(
        [&](Session& s) {
            const std::int64_t value = stock::stock_valuation_minor(
                s, f.warehouse, f.warehouse ? std::nullopt : std::optional<std::int64_t>(f.user.organization_id), f.query);
            const std::string base = services::currency::base_currency_code_or_default(s);
            return qs(services::currency::format_amount(s, value, base, f.language));
        },
        db::Access::read);
}

// The tile is made without a parent; the caller has to put it into a layout, which then gives it
// one. Subtitle and trailing label are created just when they have text, so an empty one takes no
// space.
QWidget* line_widget(const Line& line) {
    auto* tile = new QFrame;
    tile->setObjectName(line.heading ? "stock.heading" : "stock.row");
    if (!line.heading) components::set_role(tile, "row");
    auto* h = new QHBoxLayout(tile);
    h->setContentsMargins(8, 6, 8, 6);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    auto* title = components::plain_label(line.title, nullptr, "stock.row.title");
    components::set_role(title, line.title_role);
    title->setWordWrap(true);
    col->addWidget(title);
    if (!line.subtitle.isEmpty()) {
        auto* sub = components::role_label(line.subtitle, components::LabelRole::hint, "stock.row.subtitle");
        sub->setWordWrap(true);
        col->addWidget(sub);
    }
    h->addLayout(col, 1);
    if (!line.trailing.isEmpty()) {
        auto* trail = components::plain_label(line.trailing, nullptr, "stock.row.trailing");
        components::set_role(trail, line.trailing_role);
        trail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        h->addWidget(trail);
    }
    return tile;
}

// The screen is a child of its host and is destroyed with it. It needs a signed-in user, as build
// and read_and_paint dereference state_.user without asking; build_stock_view sees to that before
// creating it.
class StockScreen : public QObject, public components::Screen {
public:
    StockScreen(Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        limits_.fill(PAGE_ROWS);
        build();
        // Stock moved or products changed at another till or screen shows here.
        watch_tables({"stock_balances", "stock_movements", "products", "locations"});
    }

    // The filters open from the keyboard first (the search field lives inside them).
    QWidget* default_focus() const override { return toggle_; }

    // Skipped while one of the pages covers the column. What changed in the meantime is caught up
    // through StockHost::refresh when the page closes.
    void on_tables_changed() override {
        if (host_->content() == column_) refresh();
    }

    // Starts the two reads of a refresh. Everything they need is gathered first, because the read
    // functions must not reach for the widgets.
    void read_and_paint() override {
        Filters f;
        f.user = *state_.user;
        f.language = state_.language;
        f.warehouse = selected_warehouse();
        f.query = utils::text::trimmed(ss(search_->text()));
        f.from = ss(from_->text());
        f.to = ss(to_->text());
        f.limits = limits_;
        // A newer refresh makes the running reads stale. If generation 4 is still reading when 5
        // starts, the results of 4 are dropped by the comparison below, so an older filter's rows
        // cannot overwrite newer ones.
        const std::uint64_t generation = ++generation_;
        // The tabs and the value line are read side by side: the value sums every balance of the
        // selection, and the tabs need not wait for it.
        pending_ = 2;
        set_busy(true);
        // Shared by both reads. A failed read still counts as done, or the screen would stay busy;
        // what was painted before remains, as nothing is cleared here.
        auto failed = [this, generation](std::exception_ptr error) {
            if (generation != generation_) return;
            read_done();
            snack(page_, components::error_text(error), true);
        };
        read_then_paint<Snapshot>(
            [f] { return read_snapshot(f); },
            [this, generation](Snapshot snap) {
                if (generation != generation_) return;
                paint(snap);
                read_done();
            },
            failed);
        read_then_paint<QString>(
            [f] { return read_value(f); },
            [this, generation](QString value) {
                if (generation != generation_) return;
                value_->setText(tr_key("stock.valuation") + ": " + value);
                read_done();
            },
            failed);
    }

    // The callbacks hold a QPointer rather than this, because a page may call them after the
    // screen is gone. They then do nothing, or answer that no warehouse is selected.
    StockHost stock_host() {
        StockHost h;
        h.page = page_;
        h.state = &state_;
        h.host = host_;
        QPointer<StockScreen> self(this);
        h.selected_warehouse = [self]() { return self ? self->selected_warehouse() : std::nullopt; };
        h.select_warehouse = [self](const QString& key) {
            if (self) self->select_key(key);
        };
        h.refresh = [self] {
            if (self) self->refresh();
        };
        return h;
    }

private:
    // Only the drop-down names the warehouse: an empty or non-numeric key counts as "all".
    std::optional<std::int64_t> selected_warehouse() const {
        bool ok = false;
        const std::int64_t id = pending_key_.toLongLong(&ok);
        if (!ok) return std::nullopt;
        return id;
    }

    // Stores the key even if the drop-down does not have it yet. For a warehouse just created as
    // 7, the box shows its first entry for now, pending_key_ holds "7", and the next paint finds
    // and selects it. The signals are blocked because the box's handler would otherwise replace
    // the key with that of the entry shown and start a read.
    void select_key(const QString& key) {
        pending_key_ = key;
        const int index = warehouse_->findData(key);
        const QSignalBlocker block(warehouse_);
        warehouse_->setCurrentIndex(index >= 0 ? index : 0);
    }

    // Called once per read of the current generation. The first call brings pending_ from 2 to 1
    // and the screen stays busy; the second brings it to 0 and ends that. Stale reads must return
    // before getting here, or they would use up the count of the newer ones.
    void read_done() {
        if (--pending_ <= 0) set_busy(false);
        page_->request_repaint();
    }

    void set_busy(bool on) {
        host_->setProperty("busy", on);
    }

    // Creates the widgets once; later refreshes fill the value line, the drop-down and the lists
    // without building the rest again.
    void build() {
        column_ = new QWidget;
        column_->setObjectName("stock.column");
        auto* col = new QVBoxLayout(column_);
        col->setContentsMargins(16, 16, 16, 8);
        col->setSpacing(12);

        // Header: the title with the value line, and the actions menu.
        auto* title_block = new QWidget;
        auto* tcol = new QVBoxLayout(title_block);
        tcol->setContentsMargins(0, 0, 0, 0);
        tcol->addWidget(components::section_title(tr_key("stock.title")));
        value_ = components::role_label(tr_key("stock.valuation") + ": ", components::LabelRole::muted, "stock.valuation");
        tcol->addWidget(value_);
        auto* actions = components::icon_button("more_vert", components::tokens().ink, tr_key("common.actions"));
        actions->setObjectName("stock.actions");
        actions->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(actions);
        menu->setObjectName("stock.actions.menu");
        // Wraps the handler with guarded before connecting it. The object name is set beside the
        // translated text because the text changes with the language.
        auto add_action = [&](const char* key, const char* name, std::function<void()> fn) {
            QAction* a = menu->addAction(tr_key(key));
            a->setObjectName(name);
            connect(a, &QAction::triggered, this, components::guarded(host_, std::move(fn)));
        };
        const auto& user = *state_.user;
        // The entries follow the user's rights at the time the screen is built. Exporting has no
        // such condition here, but it asks for a single warehouse when chosen.
        if (user.can(domain::MANAGE_SETTINGS))
            add_action("stock.manage_warehouses", "stock.menu.warehouses", [this] { open_warehouses_page(stock_host()); });
        add_action("data.export_csv", "stock.menu.export_csv", [this] { export_stock("csv"); });
        add_action("data.export_xlsx", "stock.menu.export_xlsx", [this] { export_stock("xlsx"); });
        if (user.can(domain::STOCK_ADJUST)) {
            add_action("stock.receive", "stock.menu.receive", [this] { open_receive_page(stock_host()); });
            add_action("stock.adjust", "stock.menu.adjust", [this] { open_adjust_page(stock_host()); });
        }
        actions->setMenu(menu);
        auto* action_cell = new QWidget;
        auto* arow = new QHBoxLayout(action_cell);
        arow->setContentsMargins(0, 0, 0, 0);
        arow->addWidget(actions);
        arow->addStretch(1);
        col->addWidget(components::responsive_header(title_block, {action_cell}, components::Spans{.xs = 12, .md = 4}));

        col->addWidget(build_filters());
        col->addWidget(build_tabs(), 1);
        host_->swap_content(column_);
    }

    QWidget* build_filters() {
        auto* tile = new QFrame;
        tile->setObjectName("stock.filters");
        components::set_role(tile, "well");
        auto* col = new QVBoxLayout(tile);
        col->setContentsMargins(12, 6, 12, 8);
        col->setSpacing(6);
        // This button takes the initial focus, and build_stock_view refers to it by the object
        // name set below, so the two texts must stay the same.
        auto* toggle = toggle_ = new QToolButton;
        toggle->setObjectName("stock.filters.toggle");
        toggle->setCheckable(true);
        toggle->setAutoRaise(true);
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setIcon(components::icon("filter_list", components::tokens().ink, 20));
        toggle->setText(tr_key("stock.filters_title") + "\n" + tr_key("stock.filters_subtitle"));
        col->addWidget(toggle, 0, Qt::AlignLeft);
        auto* body = new QWidget;
        body->setObjectName("stock.filters.body");
        auto* row = new components::ResponsiveRow(body);
        auto* body_col = new QVBoxLayout(body);
        body_col->setContentsMargins(0, 0, 0, 0);
        body_col->addWidget(row);

        warehouse_ = new QComboBox;
        warehouse_->setObjectName("stock.warehouse");
        warehouse_->setMinimumHeight(40);
        // Added before the signal is connected: the first entry of an empty box becomes the
        // current one, which would otherwise start a read while the screen is still being built.
        warehouse_->addItem(tr_key("stock.all_warehouses"), "all");
        // Choosing a warehouse reads at once. The search text and the dates wait for Enter or the
        // filter button, so that half-typed text is not looked up.
        connect(warehouse_, &QComboBox::currentIndexChanged, this, [this](int) {
            pending_key_ = warehouse_->currentData().toString();
            refresh();
        });
        search_ = new QLineEdit;
        search_->setObjectName("stock.search");
        search_->setPlaceholderText(tr_key("stock.search_hint"));
        search_->addAction(components::icon("search", components::tokens().muted, 18), QLineEdit::LeadingPosition);
        search_->setMinimumHeight(40);
        connect(search_, &QLineEdit::returnPressed, this, [this] { refresh(); });
        from_ = new components::DateField(tr_key("stock.date_from"), {}, "YYYY-MM-DD");
        from_->setObjectName("stock.date_from");
        to_ = new components::DateField(tr_key("stock.date_to"), {}, "YYYY-MM-DD");
        to_->setObjectName("stock.date_to");
        connect(from_->line_edit(), &QLineEdit::returnPressed, this, [this] { refresh(); });
        connect(to_->line_edit(), &QLineEdit::returnPressed, this, [this] { refresh(); });
        auto* apply = components::button(tr_key("common.filter"), "stock.filter", Role::primary, Size::large, "filter_list");
        connect(apply, &QPushButton::clicked, this, components::guarded(host_, [this] { refresh(); }));
        row->add(captioned(tr_key("stock.warehouse"), warehouse_), {.xs = 12, .md = 3});
        row->add(captioned(tr_key("common.search"), search_), {.xs = 12, .md = 3});
        row->add(from_, {.xs = 6, .md = 2});
        row->add(to_, {.xs = 6, .md = 2});
        row->add(at_bottom(apply), {.xs = 12, .md = 2});
        body->setVisible(false);
        col->addWidget(body);
        // Opening the filters moves the focus to the search field, so a search can be typed
        // straight from the toggle. The body must be visible before that, as a hidden field cannot
        // take the focus.
        connect(toggle, &QToolButton::toggled, body, [this, body](bool open) {
            body->setVisible(open);
            if (open) search_->setFocus();
            page_->request_repaint();
        });
        return tile;
    }

    QWidget* build_tabs() {
        auto* card = new QFrame;
        card->setObjectName("stock.tabs.card");
        components::set_role(card, "panel");
        auto* col = new QVBoxLayout(card);
        col->setContentsMargins(4, 4, 4, 4);
        tabs_ = new QTabWidget;
        tabs_->setObjectName("stock.tabs");
        tabs_->setDocumentMode(true);
        // On a compact page the tabs show their icons alone, and the text remains as the tooltip.
        // This is decided once, when the screen is built.
        const bool compact = components::is_compact_ui(page_);
        const std::array<std::pair<const char*, const char*>, 4> specs = {
            {{"stock.on_hand", "inventory"}, {"stock.low_stock", "warning"}, {"stock.expiring", "event_busy"},
             {"stock.movements", "history"}}};
        for (std::size_t i = 0; i < specs.size(); ++i) {
            auto* scroll = new QScrollArea;
            scroll->setObjectName(QString("stock.tab.") + TAB_IDS[i]);
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            components::touch_scroll(scroll);
            auto* content = new QWidget;
            content->setObjectName(QString("stock.list.") + TAB_IDS[i]);
            auto* list = new QVBoxLayout(content);
            list->setContentsMargins(components::scroll_content_padding(4));
            list->setSpacing(4);
            list->addStretch(1);
            scroll->setWidget(content);
            // Keeps the inner widget rather than the scroll area, as paint_panel empties and
            // refills its layout.
            lists_[i] = content;
            const QString text = tr_key(specs[i].first);
            const int index = tabs_->addTab(scroll, components::icon(specs[i].second, components::tokens().primary, 18),
                                            compact ? QString() : text);
            tabs_->setTabToolTip(index, text);
        }
        col->addWidget(tabs_);
        return card;
    }

    void paint(const Snapshot& snap) {
        components::RepaintGuard guard(page_);
        // The options, keeping the choice while it exists.
        {
            // Clearing and refilling the box changes its current index. Unblocked, that would
            // overwrite pending_key_ and start another read, whose paint would do the same again.
            const QSignalBlocker block(warehouse_);
            warehouse_->clear();
            for (const auto& [key, label] : snap.options) warehouse_->addItem(label, key);
            int index = warehouse_->findData(pending_key_);
            // The chosen warehouse is no longer among the options, so the choice falls back to
            // "all", the first entry.
            if (index < 0) {
                index = 0;
                pending_key_ = "all";
            }
            warehouse_->setCurrentIndex(index);
        }
        for (std::size_t i = 0; i < snap.panels.size(); ++i) paint_panel(i, snap.panels[i]);
        page_->request_repaint();
    }

    // Replaces the contents of a tab from top to bottom. The old items, including the closing
    // stretch, are taken out first, so nothing is carried over from the previous paint.
    void paint_panel(std::size_t index, const Panel& panel) {
        QWidget* content = lists_[index];
        auto* layout = qobject_cast<QVBoxLayout*>(content->layout());
        while (layout->count() > 0) {
            QLayoutItem* item = layout->takeAt(0);
            // Taking an item from the layout leaves its widget a child of the content, so it is
            // hidden at once and deleted when control returns to the event loop. The stretch has
            // no widget, just the item itself to delete.
            if (QWidget* w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        if (!panel.scope.isEmpty()) {
            auto* l = components::role_label(panel.scope, components::LabelRole::hint,
                                             QString("stock.scope.") + TAB_IDS[index]);
            l->setWordWrap(true);
            layout->addWidget(l);
        }
        if (!panel.message.isEmpty()) {
            auto* l = components::plain_label(panel.message, nullptr, panel.message_name);
            components::set_role(l, panel.message_role);
            l->setWordWrap(true);
            layout->addWidget(l);
        }
        for (const Line& line : panel.lines) layout->addWidget(line_widget(line));
        if (panel.empty_state && panel.lines.empty()) layout->addWidget(components::empty_state());
        if (panel.more) {
            auto* more = components::button(tr_key("stock.more"), QString("stock.more.") + TAB_IDS[index], Role::text,
                                            Size::small);
            connect(more, &QPushButton::clicked, this, components::guarded(host_, [this, index] {
                        // Raises this tab's limit and reads again from the first row instead of
                        // appending a page, so the list stays consistent if stock changed in
                        // between. The raised limit stays for the life of the screen, also when
                        // the filters change.
                        limits_[index] += PAGE_ROWS;
                        refresh();
                    }));
            layout->addWidget(more, 0, Qt::AlignLeft);
        }
        // Takes up the remaining height, so that a short list stays at the top instead of being
        // spread out.
        layout->addStretch(1);
    }

    // Exports the stock of one chosen warehouse, so "all" is answered with a message and no work
    // is started. The user, the warehouse and the format are copied into the job, which therefore
    // does not read the screen's state while it runs.
    void export_stock(const std::string& format) {
        const auto where = selected_warehouse();
        if (!where) {
            snack(page_, tr_key("stock.pick_warehouse"), true);
            return;
        }
        const domain::SessionUser user = *state_.user;
        set_busy(true);
        // The page may be gone by the time the export has finished; the file is then not offered.
        QPointer<Page> page(page_);
        components::run_on_worker<std::filesystem::path>(
            this,
            [user, where, format] { return services::imex::export_stock(user, *where, format); },
            [this, page, format](std::filesystem::path path) {
                set_busy(false);
                if (page) files::offer_export(page, path, format);
            },
            [this](std::exception_ptr error) {
                set_busy(false);
                try {
                    // Rethrown to get at the exception itself, since failure_text takes a
                    // std::exception and not the pointer.
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    snack(page_, components::failure_text(e), true);
                }
            });
    }

    Page* page_;
    AppState& state_;
    components::SubpageHost* host_;
    QWidget* column_ = nullptr;
    QLabel* value_ = nullptr;
    QComboBox* warehouse_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* toggle_ = nullptr;
    components::DateField* from_ = nullptr;
    components::DateField* to_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    std::array<QWidget*, 4> lists_{};
    std::array<std::int64_t, 4> limits_{};
    // The key of the chosen warehouse, kept apart from the drop-down because it may name one that
    // the box does not list yet. selected_warehouse and the next paint go by this, not by the box.
    QString pending_key_ = "all";
    // Number of the latest refresh; a result that carries an older one is dropped.
    std::uint64_t generation_ = 0;
    int pending_ = 0;  // reads of the latest refresh still running
};

}  // namespace

QWidget* build_stock_view(Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.stock");
    // Without a signed-in user the host is returned empty, since the screen cannot be built or
    // read without one.
    if (!state.user) return host;
    auto* screen = new StockScreen(page, state, host);
    host->setProperty(components::DEFAULT_FOCUS_PROPERTY, "stock.filters.toggle");
    // The first read starts after the widgets exist; until it is painted, the lists are empty and
    // the drop-down offers just "all".
    screen->refresh();
    return host;
}

}  // namespace tavrin::ui::views
