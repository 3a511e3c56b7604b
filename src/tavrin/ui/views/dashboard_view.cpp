/*
 * Builds the dashboard screen in two stages: read_snapshot collects a refresh's data into a
 * Snapshot of formatted text and plain numbers, and the paint functions turn that snapshot into
 * widgets without going back to the database. DashboardScreen lays out its frame once, with three
 * holders for figures, charts and lists, and each paint replaces what the holders contain. The
 * chosen period goes from a chip into days_, from there into the read, and returns inside the
 * snapshot to become the period on screen. Export runs as a separate worker job and does not touch
 * the painted figures.
 */
#include "tavrin/ui/views/dashboard_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/report_figures.hpp"
#include "tavrin/ui/components/charts.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/report_parts.hpp"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

namespace tavrin::ui::views {

namespace {

namespace rep = services::reports;
namespace parts = report_parts;
namespace files = components::files;
using components::ChartItem;
using components::LabelRole;
using components::Page;
using components::qs;
using components::Spans;
using components::Tone;
using components::tr_key;
using db::Session;
using utils::Decimal;
using namespace std::chrono;

// Handed to dashboard_figures as its last argument. The paint code loops over whatever lists come
// back and cuts nothing itself, so the length of the rows on screen is decided by that call.
constexpr int LIST_CAP = 6;

// A plain int without a lock, read by animate_change during a paint, so it has to be set from the
// UI thread. A new value applies to fades started afterwards; one already running keeps its
// duration.
int g_kpi_animation_ms = 180;

// One card's text, ready to show. An empty change means the card gets no comparison label at all.
struct Figure {
    QString value;
    QString change;
    Tone tone = Tone::muted;
    // Equality covers value, change and tone together, so a card also counts as changed when its
    // amount is the same but the comparison under it differs.
    friend bool operator==(const Figure&, const Figure&) = default;
};

// Strings only: the total is formatted with its currency during the read, so painting a row needs
// no session.
struct RecentSale {
    QString number;
    QString time;
    QString total;
};

struct LowItem {
    QString name;
    QString qty;
};

struct ExpiringItem {
    QString name;
    QString date;
    bool expired = false;
};

// Everything one refresh shows, read and formatted off the loop.
struct Snapshot {
    // The period this data was read for. It travels with the data because days_ may have moved on
    // by the time the result is painted.
    int days = 7;
    Figure sales, orders, average, low_stock;
    // The raw count behind orders.value, kept as a number so that paint_charts can test it for
    // zero without parsing text.
    std::int64_t today_orders = 0;
    std::vector<QString> trend_days;
    std::vector<double> trend_values;  // major units
    // In both chart lists value is in minor units and formatted is the money text shown for it,
    // unlike trend_values.
    std::vector<ChartItem> categories;
    std::vector<ChartItem> payments;
    std::vector<RecentSale> recent;
    // Nullopt means no shift is open. An empty string means one is open but has no opening time,
    // so test the optional and not the text.
    std::optional<QString> shift_opened;
    std::vector<LowItem> low;
    std::vector<ExpiringItem> expiring;
};

// With no change to show, the suffix stands alone instead of an empty string, so kpi_card still
// builds the comparison label. A change of "+5%" becomes "+5%", a space and the translated suffix.
QString with_suffix(const QString& change, std::string_view key) {
    return change.isEmpty() ? tr_key(key) : change + " " + tr_key(key);
}

// Runs on a worker and therefore works only from its arguments and returns plain values, with no
// widget touched. The whole snapshot is filled inside one read session, because format_amount
// needs the session as well as the figures.
Snapshot read_snapshot(const domain::SessionUser& user, int days, const std::string& language) {
    Snapshot d;
    d.days = days;
    db::session_scope(
        [&](Session& s) {
            const rep::DashboardFigures f = rep::dashboard_figures(s, user, days, parts::now(), LIST_CAP);
            // Turns minor units into major ones for the trend. With 2 decimal places the scale is
            // 100, so 12345 becomes 123.45; with 0 places the scale is 1 and the amount is
            // unchanged.
            const double scale = std::pow(10.0, static_cast<double>(f.currency.decimal_places));
            // Captures the session and the figures by reference, so it can be used only inside
            // this lambda and must not be stored in the snapshot.
            auto money = [&](std::int64_t v) {
                return qs(services::currency::format_amount(s, v, f.currency.code, language));
            };

            // Set before d.orders, whose value text is made from it.
            d.today_orders = f.today.orders_count;
            d.sales = {money(f.today.sales_total_base_minor),
                       with_suffix(parts::pct_label(f.vs_yesterday_sales_pct), "dashboard.vs_yesterday"),
                       parts::pct_tone(f.vs_yesterday_sales_pct)};
            // Without a percentage the change is left empty here, so this card drops its
            // comparison line; the sales and average cards would show the bare suffix in that
            // case.
            d.orders = {QString::number(d.today_orders),
                        f.vs_yesterday_orders_pct
                            ? with_suffix(parts::pct_label(f.vs_yesterday_orders_pct), "dashboard.vs_yesterday")
                            : QString(),
                        parts::pct_tone(f.vs_yesterday_orders_pct)};
            d.average = {money(f.today.avg_ticket_minor),
                         with_suffix(parts::pct_label(f.week_sales_pct), "dashboard.vs_prev_week"),
                         parts::pct_tone(f.week_sales_pct)};
            // The count says which location it is of, as the stock screen's low-stock tab does.
            d.low_stock = {QString::number(f.low_stock_count),
                           qs(i18n::t("dashboard.low_stock_at", {{"location", f.low_stock_location}})) + " \u00b7 " +
                               qs(i18n::t("dashboard.expiring_short", {{"count", std::to_string(f.expiring_count)}})),
                           f.expiring_count > 0 ? Tone::danger : Tone::muted};

            // Both vectors get one entry per turn, so the same index means the same day in each.
            // paint_charts indexes them together and depends on this.
            for (const rep::DayTotal& r : f.trend) {
                d.trend_days.push_back(qs(r.day));
                d.trend_values.push_back(static_cast<double>(r.total_base_minor) / scale);
            }
            // The amount stays in minor units: the bars compare these amounts with one another,
            // and the readable amount goes along as formatted text.
            for (const rep::NamedTotal& r : f.categories) {
                d.categories.push_back({qs(r.name), static_cast<double>(r.total_minor), money(r.total_minor)});
            }
            for (const rep::MethodTotal& r : f.payments) {
                d.payments.push_back({qs(services::payments::resolve_method_label(r.method_code)),
                                      static_cast<double>(r.total_minor), money(r.total_minor)});
            }
            for (const rep::RecentSale& r : f.recent) {
                d.recent.push_back({qs(r.number), qs(r.created_at), money(r.total_base_minor)});
            }
            // An open shift without a recorded time yields an empty string instead of nullopt, so
            // paint_lists still takes the open branch. The time text is cut to its first 19
            // characters, and a shorter one is kept whole.
            if (f.shift_open) {
                d.shift_opened =
                    f.shift_opened_at ? qs(db::format_datetime(*f.shift_opened_at).substr(0, 19)) : QString();
            }
            for (const rep::StockLine& item : f.low_stock) {
                d.low.push_back({qs(item.name), QString::number(item.qty)});
            }
            for (const rep::ExpiringLine& item : f.expiring) {
                // A product without an expiry date shows a long dash, so the date label is never
                // blank for that reason.
                d.expiring.push_back({qs(item.name),
                                      item.expiry_date ? qs(db::format_date(*item.expiry_date)) : QString::fromUtf8("\u2014"),
                                      item.expired});
            }
        },
        db::Access::read);
    return d;
}

// A 36-pixel PRIMARY_SOFT tile with the card's icon in PRIMARY, painted in the current palette.
class IconTile : public QWidget {
public:
    // The size is fixed because paintEvent places the icon by constants that add up to it: 8 of
    // margin, 20 of icon and 8 of margin make 36. Change one and the others must follow.
    explicit IconTile(std::string_view icon_name, QWidget* parent = nullptr) : QWidget(parent), icon_(icon_name) {
        setFixedSize(36, 36);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The tokens are fetched at each paint and not stored, so a repaint after a colour mode
        // change picks up the new colours without rebuilding the tile.
        const theme::Tokens t = components::tokens();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(components::color(t.primary_soft));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        components::icon(icon_, t.primary, 20).paint(&p, QRect(8, 8, 20, 20));
    }

private:
    // An owned copy, since the constructor receives only a view and painting happens long after
    // that call has returned.
    std::string icon_;
};

// The name is also the prefix of the labels' object names. animate_change finds them again as name
// + ".value" and name + ".change", so the suffixes must stay the same in both functions.
QWidget* kpi_card(const QString& name, std::string_view icon_name, std::string_view title_key, const Figure& f) {
    auto* card = new components::Card(nullptr, 12);
    card->setObjectName(name);
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 2);
    // The strength is chosen once, when the card is built: an alpha of 64 out of 255 is about a
    // quarter, and 15 is about 6 percent. The card takes ownership of the effect in the next call.
    shadow->setColor(QColor(0, 0, 0, theme::is_dark() ? 64 : 15));
    card->setGraphicsEffect(shadow);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(18, 18, 18, 18);
    col->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    head->addWidget(new IconTile(icon_name));
    head->addWidget(parts::text(tr_key(title_key), LabelRole::hint), 1);
    col->addLayout(head);
    col->addWidget(parts::text(f.value, LabelRole::figure, name + ".value"));
    // No label is made for an empty change, which is why animate_change has to accept that the
    // search by name finds nothing.
    if (!f.change.isEmpty()) col->addWidget(parts::text(f.change, LabelRole::tag, name + ".change", f.tone));
    return card;
}

// A card whose figure changed since the last paint brings its new value and comparison in over
// the animation time, easing out, so the eye catches which figure moved.
void animate_change(QWidget* card, const QString& name) {
    // Zero or a negative duration leaves the labels as they were built, fully visible and without
    // an effect.
    if (g_kpi_animation_ms <= 0) return;
    QList<QGraphicsOpacityEffect*> fades;
    for (const QString& part : {name + ".value", name + ".change"}) {
        if (auto* label = card->findChild<QLabel*>(part)) {
            auto* fade = new QGraphicsOpacityEffect(label);
            // Starts transparent before the animation runs, so the new figure is not drawn at full
            // strength first and then faded in from nothing.
            fade->setOpacity(0.0);
            label->setGraphicsEffect(fade);
            fades << fade;
        }
    }
    // The card is both parent and receiver, so when a later paint deletes the card in the middle
    // of a fade, the animation and its handlers go with it.
    auto* anim = new QVariantAnimation(card);
    anim->setObjectName(name + ".animation");
    anim->setDuration(g_kpi_animation_ms);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    // The list holds plain pointers to effects owned by the labels. They stay valid while the
    // animation runs, as long as nothing else sets another effect on those labels.
    QObject::connect(anim, &QVariantAnimation::valueChanged, card, [fades](const QVariant& v) {
        for (QGraphicsOpacityEffect* fade : fades) fade->setOpacity(v.toDouble());
    });
    // Done, the labels paint without an effect again.
    QObject::connect(anim, &QVariantAnimation::finished, card, [card, name] {
        for (const QString& part : {name + ".value", name + ".change"}) {
            // Clearing the effect deletes it, so the pointers kept by the valueChanged handler are
            // dead from here on. That works because a finished animation sends no further values.
            if (auto* label = card->findChild<QLabel*>(part)) label->setGraphicsEffect(nullptr);
        }
    });
    // The animation deletes itself when it stops, so no pointer to it may be kept beyond this
    // call.
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// A card with a bold title (and a control at its right) over its body.
QWidget* panel(const QString& name, const QString& title, QWidget* control, QWidget* body) {
    // The layouts take over the control and the body as children of the card, so a caller must not
    // place either of them in a second panel.
    auto* card = new components::Card(nullptr, 12);
    card->setObjectName(name);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(12);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    head->addWidget(parts::text(title, LabelRole::title), 1);
    // A null control is allowed: the title then has the head row to itself, as in the category,
    // payment, recent and stock panels.
    if (control) head->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
    col->addLayout(head);
    col->addWidget(body);
    return card;
}

// The layout makes each widget a child of the new box, so the returned widget owns the items and
// the list may be dropped.
QWidget* column_of(const QList<QWidget*>& items, int spacing) {
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    for (QWidget* w : items) col->addWidget(w);
    return box;
}

QWidget* none_label(const QString& name) { return parts::text(tr_key("common.none"), LabelRole::hint, name); }

// Keeps two periods apart: days_ is the one asked for, shown_days_ the one last painted. They
// differ only between a press on a chip and the end of its read, and either outcome brings them
// together again when no further press comes in between.
class DashboardScreen : public parts::FiguresScreen {
public:
    DashboardScreen(Page* page, AppState& state, QWidget* root) : FiguresScreen(page, root), state_(state) {
        // The period chosen survives the screen being built again (a colour mode change, a resize).
        if (const int kept = page->property(DAYS_PROPERTY).toInt(); kept == 7 || kept == 30) days_ = shown_days_ = kept;
        // Creates the holders that the paint functions fill, so it has to be done before a read
        // can finish. It does not need the period, since the chips are made later by paint_charts.
        build_frame();
    }

    // The user, period and language are copied here on the loop, so the worker never reaches into
    // the screen or the shared state. If 7 days are shown and a read for 30 fails, days_ goes back
    // to 7; without that, a second press on the 30-day chip would be ignored as already chosen.
    void read_and_paint() override {
        const domain::SessionUser user = *state_.user;
        const int days = days_;
        const std::string language = state_.language;
        read<Snapshot>(
            "dashboard refresh", [user, days, language] { return read_snapshot(user, days, language); },
            [this](Snapshot d) { paint(d); },
            [this] { days_ = shown_days_; });  // the chips keep showing the period on screen
    }

private:
    // Stored on the page and not on the screen, so it outlasts this object. A page that has no
    // such property gives 0, which is neither 7 nor 30, and the default of 7 stands.
    static constexpr const char* DAYS_PROPERTY = "dashboard_days";
    // Requires a signed-in user. build_dashboard_view returns before creating the screen when
    // there is none.
    const domain::SessionUser& user() const { return *state_.user; }

    // Called once, by the constructor. The order of the add calls is the order of the sections in
    // the list, and the permission checks are made here, so a changed right shows only when the
    // screen is built again.
    void build_frame() {
        auto* list = components::page_list_view({}, 14);
        list->setObjectName("dashboard.list");
        root_->layout()->addWidget(list);
        auto add = [list](QWidget* w) { components::page_list_add(list, w); };

        // Header: the heading and the export menu at the right.
        // Offered only to a user the export would not refuse.
        QWidget* menu_button = nullptr;
        if (state_.user && state_.user->can(domain::VIEW_REPORTS)) {
            menu_button = parts::export_menu("dashboard.export", {{"data.export_csv", "csv"}, {"data.export_xlsx", "xlsx"}},
                                             root_, [this](const std::string& fmt) { export_today(fmt); });
        } else {
            menu_button = new QWidget;  // keeps the heading's place
            menu_button->setObjectName("dashboard.export.none");
        }
        add(parts::heading_row(tr_key("common.nav_dashboard"), menu_button, "dashboard.header"));
        add(parts::text(tr_key("dashboard.subtitle"), LabelRole::muted, "dashboard.subtitle"));

        // Quick actions by permission.
        struct Action {
            const char* label_key;
            const char* icon;
            // Serves twice: as the target given to navigate and as the end of the button's object
            // name, so "sell" gives "dashboard.action.sell".
            const char* route;
            const char* permission;
            components::ButtonRole role;
        };
        static constexpr Action ACTIONS[] = {
            {"common.nav_sell", "point_of_sale", "sell", "sell", components::ButtonRole::primary},
            {"common.nav_shifts", "schedule", "shifts", "sell", components::ButtonRole::outlined},
            {"common.nav_stock", "warehouse", "stock", "stock_adjust", components::ButtonRole::outlined},
            {"common.nav_reports", "analytics", "reports", "view_reports", components::ButtonRole::outlined},
        };
        auto* actions = new components::ResponsiveRow(nullptr, 10, 10);
        actions->setObjectName("dashboard.actions");
        for (const Action& a : ACTIONS) {
            // An action the user has no right to gets no button at all, so the row closes up
            // instead of showing a disabled one.
            if (!user().can(a.permission)) continue;
            auto* b = components::button(tr_key(a.label_key), QString("dashboard.action.") + a.route, a.role,
                                         components::ButtonSize::medium, a.icon);
            const std::string route = a.route;
            connect(b, &QPushButton::clicked, this, components::guarded(root_, [this, route] {
                        // navigate may be unset, and calling an empty std::function throws, so it
                        // is tested at the time of the press.
                        if (state_.navigate) state_.navigate(route);
                    }));
            actions->add(b, Spans{.xs = 12, .sm = 6, .md = 3});
        }
        add(actions);

        // busy_line_ is not a member of this class but of its base, and has to be assigned here
        // for the base to have a line to work with.
        busy_line_ = parts::busy_line("dashboard.busy");
        add(busy_line_);
        // The holders stay in the list for the life of the screen. Each paint swaps their content,
        // which keeps the order of the sections and leaves the header and action buttons
        // untouched.
        figures_ = parts::holder("dashboard.figures");
        charts_ = parts::holder("dashboard.charts");
        lists_ = parts::holder("dashboard.lists");
        add(figures_);
        add(charts_);
        add(lists_);
        auto* space = new QWidget;
        space->setFixedHeight(24);
        add(space);
    }

    // Made anew whenever the charts are painted. A press does not restyle the chips; the selected
    // mark moves when the following paint builds them again from days_.
    QWidget* chips() {
        auto* box = new QWidget;
        box->setObjectName("dashboard.period");
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        for (const auto& [n, key] : {std::pair{7, "dashboard.period_7d"}, std::pair{30, "dashboard.period_30d"}}) {
            auto* chip = new QPushButton(tr_key(key));
            chip->setObjectName(QString("dashboard.period.%1").arg(n));
            chip->setProperty("selected", n == days_);
            chip->setCursor(Qt::PointingHandCursor);
            components::set_role(chip, "chip");
            const int days = n;
            connect(chip, &QPushButton::clicked, this, components::guarded(root_, [this, days] {
                        // Pressing the chosen period again starts no read. While a read for 30
                        // days is under way days_ is already 30, so a repeated press on that chip
                        // is dropped too.
                        if (days == days_) return;
                        // Has to come before refresh, because the read takes its period from
                        // days_.
                        days_ = days;
                        refresh();
                    }));
            row->addWidget(chip);
        }
        return box;
    }

    // Reached only with a finished read. The period is recorded here and not at the press, so the
    // page remembers only periods whose data has arrived.
    void paint(const Snapshot& d) {
        components::RepaintGuard guard(page_);
        shown_days_ = d.days;
        page_->setProperty(DAYS_PROPERTY, d.days);
        paint_figures(d);
        paint_charts(d);
        paint_lists(d);
        page_->request_repaint();
    }

    void paint_figures(const Snapshot& d) {
        auto* row = new components::ResponsiveRow(nullptr, 12, 12);
        const Spans cell{.xs = 12, .sm = 6, .md = 3};
        struct KpiSpec {
            const char* name;
            const char* icon;
            const char* title_key;
            // A reference into the snapshot, valid only during this call. What has to last is
            // copied into shown_figures_ below.
            const Figure& figure;
        };
        const KpiSpec cards[] = {{"dashboard.kpi.sales", "attach_money", "reports.today_sales", d.sales},
                              {"dashboard.kpi.orders", "receipt", "reports.orders_count", d.orders},
                              {"dashboard.kpi.average", "shopping_bag", "reports.avg_ticket", d.average},
                              {"dashboard.kpi.low_stock", "warning", "reports.low_stock_count", d.low_stock}};
        // Filled in the order of cards, so one index serves for both the built widget and its
        // description in the loop further down.
        std::vector<QWidget*> built;
        for (const KpiSpec& c : cards) {
            built.push_back(kpi_card(c.name, c.icon, c.title_key, c.figure));
            row->add(built.back(), cell);
        }
        parts::replace_content(figures_, row);
        // The first paint shows the figures as they are; later ones animate what changed.
        for (std::size_t i = 0; i < built.size(); ++i) {
            // A card with no earlier entry is painted plainly. If the orders card last showed 12
            // and now shows 13, the entries differ and it fades in; at 13 again, nothing moves.
            const auto shown = shown_figures_.find(cards[i].name);
            if (shown != shown_figures_.end() && !(shown->second == cards[i].figure)) animate_change(built[i], cards[i].name);
            // Updated for each card whether it was animated or not, so the next comparison is with
            // what was last on screen. The map belongs to the screen, so a rebuilt screen starts
            // with a plain first paint.
            shown_figures_[cards[i].name] = cards[i].figure;
        }
    }

    void paint_charts(const Snapshot& d) {
        auto* row = new components::ResponsiveRow(nullptr, 12, 12);
        // The four conditions must hold together for the empty state. A single order today, or one
        // category or payment entry, is enough to draw the charts even if the trend has no data.
        const bool quiet = !components::chart_has_data(d.trend_values) && d.today_orders == 0 &&
                           d.categories.empty() && d.payments.empty();
        if (quiet) {
            // The chips stay on the empty panel, so a user who finds nothing in 7 days can still
            // switch to 30.
            row->add(panel("dashboard.panel.trend", tr_key("dashboard.sales_trend"), chips(),
                           components::empty_state("dashboard.empty_title", "dashboard.empty_hint")),
                     Spans{.xs = 12});
            parts::replace_content(charts_, row);
            return;
        }
        auto* trend = panel("dashboard.panel.trend", tr_key("dashboard.sales_trend"), chips(),
                            components::area_line_chart(d.trend_days, d.trend_values));
        QStringList days;
        QVariantList values;
        for (std::size_t i = 0; i < d.trend_days.size(); ++i) {
            days << d.trend_days[i];
            values << d.trend_values[i];
        }
        // The plotted data is repeated as properties on the panel, with labels and values matched
        // by index. The values here are in major units.
        trend->setProperty("chart_labels", days);
        trend->setProperty("chart_values", values);
        row->add(trend, Spans{.xs = 12});
        // Puts the items on the panel as three lists matched by index and returns the same widget.
        // Here chart_values is in minor units, with the readable amounts in chart_texts.
        auto with_items = [](QWidget* w, const std::vector<ChartItem>& items) {
            QStringList labels, texts;
            QVariantList amounts;
            for (const ChartItem& i : items) {
                labels << i.label;
                amounts << i.value;
                texts << i.formatted;
            }
            w->setProperty("chart_labels", labels);
            w->setProperty("chart_values", amounts);
            w->setProperty("chart_texts", texts);
            return w;
        };
        row->add(with_items(panel("dashboard.panel.categories", tr_key("dashboard.sales_by_category"), nullptr,
                                  components::horizontal_bar_chart(d.categories)),
                            d.categories),
                 Spans{.xs = 12, .md = 6});
        row->add(with_items(panel("dashboard.panel.payments", tr_key("dashboard.payment_mix"), nullptr,
                                  components::donut_chart(d.payments)),
                            d.payments),
                 Spans{.xs = 12, .md = 6});
        parts::replace_content(charts_, row);
    }

    // Builds two panels, recent sales under the shift line and stock with low and expiring
    // products, and replaces the former pair in one step.
    void paint_lists(const Snapshot& d) {
        auto* row = new components::ResponsiveRow(nullptr, 12, 12);
        const theme::Tokens t = components::tokens();

        QList<QWidget*> recent;
        recent << (d.shift_opened ? parts::text(tr_key("shifts.shift_open") + QString::fromUtf8(" \u2014 ") +
                                                    *d.shift_opened,
                                                std::nullopt, "dashboard.shift", Tone::success)
                                  : parts::text(tr_key("shifts.no_open"), std::nullopt, "dashboard.shift", Tone::danger));
        recent << parts::divider();
        for (std::size_t i = 0; i < d.recent.size(); ++i) {
            const RecentSale& sale = d.recent[i];
            auto* line = new QFrame;
            // The row name carries the index while the labels inside share one name across rows,
            // so a cell is found by looking up its row first.
            line->setObjectName(QString("dashboard.recent.%1").arg(i));
            components::set_role(line, "row");
            auto* h = new QHBoxLayout(line);
            h->setContentsMargins(0, 6, 0, 6);
            h->setSpacing(10);
            h->addWidget(components::icon_label("receipt", t.primary, 16));
            h->addWidget(parts::text(sale.number, std::nullopt, "dashboard.recent.number"), 1);
            h->addWidget(parts::text(sale.time, LabelRole::hint, "dashboard.recent.time"));
            h->addWidget(parts::text(sale.total, LabelRole::strong, "dashboard.recent.total"));
            recent << line;
        }
        // An empty list gets a line saying so. The shift line and divider were added before it, so
        // the panel always has some content.
        if (d.recent.empty()) recent << none_label("dashboard.recent.none");
        row->add(panel("dashboard.panel.recent", tr_key("dashboard.recent_activity"), nullptr, column_of(recent, 8)),
                 Spans{.xs = 12, .md = 6});

        QList<QWidget*> stock;
        for (std::size_t i = 0; i < d.low.size(); ++i) {
            auto* line = new QFrame;
            line->setObjectName(QString("dashboard.low.%1").arg(i));
            auto* h = new QHBoxLayout(line);
            h->setContentsMargins(0, 4, 0, 4);
            h->addWidget(parts::text(d.low[i].name, std::nullopt, "dashboard.low.name"), 1);
            h->addWidget(parts::text(d.low[i].qty, LabelRole::money, "dashboard.low.qty", Tone::danger));
            stock << line;
        }
        if (d.low.empty()) stock << none_label("dashboard.low.none");
        stock << parts::divider();
        // The panel's own title covers only the low-stock rows, so the expiring rows need this
        // second heading within the same body.
        stock << parts::text(tr_key("stock.expiring"), LabelRole::title);
        for (std::size_t i = 0; i < d.expiring.size(); ++i) {
            const ExpiringItem& item = d.expiring[i];
            auto* line = new QFrame;
            line->setObjectName(QString("dashboard.expiring.%1").arg(i));
            auto* h = new QHBoxLayout(line);
            h->setContentsMargins(0, 4, 0, 4);
            h->addWidget(column_of({parts::text(item.name, std::nullopt, "dashboard.expiring.name"),
                                    parts::text(item.date, LabelRole::hint, "dashboard.expiring.date")},
                                   2),
                         1);
            // The expired flag chooses the word and the colour together, so the status is readable
            // without relying on colour alone.
            h->addWidget(parts::text(tr_key(item.expired ? "products.expired" : "products.expiring_soon"), LabelRole::tag,
                                     "dashboard.expiring.status", item.expired ? Tone::danger : Tone::accent));
            stock << line;
        }
        if (d.expiring.empty()) stock << none_label("dashboard.expiring.none");
        row->add(panel("dashboard.panel.stock", tr_key("stock.low_stock"), nullptr, column_of(stock, 6)),
                 Spans{.xs = 12, .md = 6});
        parts::replace_content(lists_, row);
    }

    // Today's figures as a file, written off the loop and then offered to the user.
    void export_today(const std::string& fmt) {
        // A copy, because the worker may still be using it after the user in the shared state has
        // changed.
        const domain::SessionUser u = user();
        // The page can be closed while the file is being written. The pointer then becomes null,
        // and both handlers test it before showing anything.
        QPointer<Page> at(page_);
        components::run_on_worker<std::filesystem::path>(
            root_,
            [u, fmt] {
                // The session is opened inside the job, so it lives wholly on the worker and
                // closes before the path is handed back.
                return db::session_scope(
                    [&](Session& s) { return services::imex::export_dashboard(s, u, std::nullopt, fmt); },
                    db::Access::read);
            },
            [at, fmt](std::filesystem::path path) {
                if (at) files::offer_export(at, path, fmt);
            },
            [at](std::exception_ptr error) {
                // The message is made even when the page is gone; only showing it depends on the
                // page.
                const QString message = parts::failure_message(error, "dashboard export", true);
                if (at) components::snack(at, message, true);
            });
    }

    // Held by reference, so the shared state has to outlive the screen.
    AppState& state_;
    QWidget* figures_ = nullptr;
    QWidget* charts_ = nullptr;
    QWidget* lists_ = nullptr;
    int days_ = 7;
    int shown_days_ = 7;
    std::map<QString, Figure> shown_figures_;
};

}  // namespace

// Affects screens already open as well, since the value is read anew for each card that changes.
void set_kpi_animation_ms(int ms) { g_kpi_animation_ms = ms; }
int kpi_animation_ms() { return g_kpi_animation_ms; }

QWidget* build_dashboard_view(Page* page, AppState& state) {
    auto* root = new QWidget;
    root->setObjectName("view.dashboard");
    // Set before the first refresh, so the property exists and reads false even on the empty root
    // returned without a user.
    root->setProperty("busy", false);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // The screen dereferences the user while it is being built, so without one only the bare named
    // root is returned.
    if (!state.user) return root;
    auto* screen = new DashboardScreen(page, state, root);
    // Starts the first read after construction is complete. The root is returned without waiting
    // for the data, and the three sections are filled by the first paint.
    screen->refresh();
    return root;
}

}  // namespace tavrin::ui::views
