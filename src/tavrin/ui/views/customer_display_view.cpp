#include "tavrin/ui/views/customer_display_view.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/runtime.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/money.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace tavrin::ui::views {

namespace {

// Moves a window that grew past the screen's edge back inside it, its size unchanged.
class KeepOnScreen : public QObject {
public:
    KeepOnScreen(const QRect& available, QObject* parent) : QObject(parent), available_(available) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            if (auto* w = qobject_cast<QWidget*>(watched); w && w->isWindow()) {
                QRect frame = w->geometry();
                if (frame.bottom() > available_.bottom()) frame.moveBottom(available_.bottom());
                if (frame.right() > available_.right()) frame.moveRight(available_.right());
                if (frame.top() < available_.top()) frame.moveTop(available_.top());
                if (frame.left() < available_.left()) frame.moveLeft(available_.left());
                if (frame.topLeft() != w->geometry().topLeft()) w->move(frame.topLeft() - (w->geometry().topLeft() - w->pos()));
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QRect available_;
};

// Where the cashier last moved the display window on the till's screen, in the data directory.
std::filesystem::path place_file() { return config::data_dir() / "customer_display_place"; }

std::optional<QPoint> remembered_place() {
    std::ifstream in(place_file());
    int x = 0;
    int y = 0;
    if (in >> x >> y) return QPoint(x, y);
    return std::nullopt;
}

// Keeps the place the window was moved to (by the cashier or the window manager), for the next
// start.
class RememberPlace : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Move && event->spontaneous()) {
            if (auto* w = qobject_cast<QWidget*>(watched); w && w->isWindow() && w->isVisible() &&
                                                           !(w->windowFlags() & Qt::FramelessWindowHint)) {
                try {
                    std::ofstream(place_file()) << w->x() << ' ' << w->y() << '\n';
                } catch (const std::exception&) {
                    // Best effort: the next start takes the default place.
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

namespace {

namespace bus = services::customer_display_bus;
using components::plain_label;
using components::qs;
using components::tr_key;

// The icons' colour; the texts and boxes take theirs from the display roles of the kit's style sheet.
constexpr std::string_view TITLE_TEAL = "#99F6E4";

struct CurrencyLook {
    std::string symbol;
    int decimals = 2;
};

// The stored symbol and places of a currency, read once per code; the built-in table when the
// database cannot tell.
CurrencyLook currency_look(const std::string& code) {
    static std::mutex mutex;
    static std::map<std::string, CurrencyLook> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(code); it != cache.end()) return it->second;
    CurrencyLook look;
    try {
        if (db::is_ready() || db::is_configured()) {
            db::session_scope(
                [&](db::Session& session) {
                    if (const auto row = services::currency::get_currency(session, code)) {
                        look.symbol = row->get_text("symbol");
                        look.decimals = static_cast<int>(row->get_int("decimal_places"));
                    }
                },
                db::Access::read);
        }
    } catch (const std::exception&) {
        // No database: the built-in table's symbol and 2 places.
    }
    cache[code] = look;
    return look;
}

QString money(const bus::DisplayState& s, std::int64_t minor) {
    const CurrencyLook look = currency_look(s.currency_code);
    utils::FormatMoneyOptions options;
    if (!look.symbol.empty()) options.symbol = look.symbol;
    options.decimal_places = look.decimals;
    return qs(utils::format_money(minor, s.currency_code, s.language, options));
}

// A text of one of the display's roles ("display_" + role).
QLabel* text(const QString& value, std::string_view role, const QString& name = {}) {
    auto* label = plain_label(value, nullptr, name);
    label->setProperty("role", "display_" + qs(role));
    return label;
}

// A picture cropped to fill s by s with rounded corners, or the placeholder box.
QWidget* picture(const std::optional<std::string>& path, int s) {
    if (path && !path->empty()) {
        std::error_code ec;
        QPixmap source;
        if (std::filesystem::is_regular_file(*path, ec) && source.load(qs(*path)) && !source.isNull()) {
            const QPixmap scaled = source.scaled(s, s, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            QPixmap rounded(s, s);
            rounded.fill(Qt::transparent);
            QPainter painter(&rounded);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath clip;
            clip.addRoundedRect(0, 0, s, s, 10, 10);
            painter.setClipPath(clip);
            painter.drawPixmap((s - scaled.width()) / 2, (s - scaled.height()) / 2, scaled);
            painter.end();
            auto* label = new QLabel;
            label->setObjectName("display.picture");
            label->setFixedSize(s, s);
            label->setPixmap(rounded);
            return label;
        }
    }
    auto* box = new QFrame;
    box->setObjectName("display.placeholder");
    box->setFixedSize(s, s);
    box->setProperty("role", "display_placeholder");
    auto* lay = new QVBoxLayout(box);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* icon = components::icon_label("inventory_2", TITLE_TEAL, s / 2);
    icon->setAlignment(Qt::AlignCenter);
    lay->addWidget(icon, 0, Qt::AlignCenter);
    return box;
}

QString quantity_text(const bus::DisplayLine& line) {
    return line.qty_label.empty() ? QString::number(line.qty) : qs(line.qty_label);
}

QWidget* line_card(const bus::DisplayState& s, const bus::DisplayLine& line) {
    const bool focused = s.focus_product_id && *s.focus_product_id == line.product_id;
    auto* card = new QFrame;
    card->setObjectName(QString("disp-%1").arg(line.product_id));
    card->setProperty("role", "display_card");
    card->setProperty("focused", focused);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(16);
    row->addWidget(picture(line.image_path, 64), 0, Qt::AlignVCenter);
    auto* col = new QVBoxLayout;
    col->setSpacing(4);
    auto* name = text(qs(line.name), "name", "display.line_name");
    name->setWordWrap(true);
    name->ensurePolished();  // the role's font, before it is measured
    name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 6);
    col->addWidget(name);
    auto* qty = text(quantity_text(line) + QString::fromUtf8(" \u00d7 ") + money(s, line.unit_price_minor), "quantity",
                     "display.line_qty");
    qty->setWordWrap(true);  // on a narrow window it takes two rows, the amount keeps its room
    col->addWidget(qty);
    row->addLayout(col, 1);
    row->addWidget(text(money(s, line.line_total_minor), "amount", "display.line_total"), 0, Qt::AlignVCenter);
    return card;
}

// A caption and its amount; `total` gives the larger pair of the last row.
QWidget* totals_row(const QString& caption, const QString& amount, bool total, const QString& name) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(text(caption, total ? "total_caption" : "sum_caption"), 1);
    row->addWidget(text(amount, total ? "total" : "sum", name));
    return w;
}

// The content's frame, its labels in the snapshot's language.
QFrame* display_frame(const bus::DisplayState& s, QWidget* parent, const char* name) {
    i18n::set_language(s.language);
    auto* root = new QFrame(parent);
    root->setObjectName(name);
    root->setProperty("role", "display");
    return root;
}

// Named in the interface language, as the till's window is: the program and what this is.
QString display_window_title() {
    return qs(config::APP_NAME) + QString::fromUtf8(" \u2014 ") + tr_key("display.window_title");
}

}  // namespace

QWidget* build_customer_display_content(const bus::DisplayState& s, QWidget* parent) {
    QFrame* root = display_frame(s, parent, "display.root");
    auto* col = new QVBoxLayout(root);
    col->setContentsMargins(28, 28, 28, 28);
    col->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(text(qs(config::APP_NAME), "brand"));
    header->addStretch(1);
    header->addWidget(text(qs(s.shop_name), "shop", "display.shop"));
    col->addLayout(header);
    col->addWidget(text(tr_key("display.title"), "title"));

    if (s.thank_you) {
        auto* banner = text(tr_key("display.thank_you"), "thanks", "display.thank_you");
        banner->setAlignment(Qt::AlignCenter);
        col->addWidget(banner);
    }

    auto* area = new QScrollArea;
    area->setObjectName("display.lines");
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    components::touch_scroll(area);
    auto* list = new QWidget;
    auto* list_col = new QVBoxLayout(list);
    list_col->setContentsMargins(components::scroll_content_padding(4));  // clear of the scroll bar
    list_col->setSpacing(10);
    if (s.lines.empty()) {
        auto* waiting = new QWidget;
        waiting->setObjectName("display.waiting");
        waiting->setFixedHeight(280);
        auto* wcol = new QVBoxLayout(waiting);
        auto* icon = components::icon_label("point_of_sale", TITLE_TEAL, 72);
        icon->setAlignment(Qt::AlignCenter);
        wcol->addStretch(1);
        wcol->addWidget(icon, 0, Qt::AlignCenter);
        auto* wtext = text(tr_key("display.waiting"), "waiting", "display.waiting_text");
        wtext->setAlignment(Qt::AlignCenter);
        wcol->addWidget(wtext);
        wcol->addStretch(1);
        list_col->addWidget(waiting);
    } else {
        for (const auto& line : s.lines) list_col->addWidget(line_card(s, line));
    }
    list_col->addStretch(1);
    area->setWidget(list);
    auto* area_box = new QVBoxLayout;
    area_box->setContentsMargins(0, 8, 0, 8);
    area_box->addWidget(area);
    col->addLayout(area_box, 1);

    auto* totals = new QFrame;
    totals->setObjectName("display.totals");
    totals->setProperty("role", "display_totals");
    auto* tcol = new QVBoxLayout(totals);
    tcol->setContentsMargins(20, 20, 20, 20);
    // The till's totals rows: a sum that reaches the total, the included tax after it.
    using services::sales::TotalsRow;
    const auto rows = services::sales::totals_lines({s.subtotal_minor, s.discount_minor, s.tax_minor, s.total_minor},
                                                    s.tax_inclusive);
    for (const auto& r : rows) {
        const QString amount = (r.minus ? "-" : "") + money(s, r.amount_minor);
        switch (r.row) {
            case TotalsRow::subtotal: tcol->addWidget(totals_row(tr_key(r.key), amount, false, "display.subtotal")); break;
            case TotalsRow::discount: tcol->addWidget(totals_row(tr_key(r.key), amount, false, "display.discount")); break;
            case TotalsRow::tax:
            case TotalsRow::tax_included: tcol->addWidget(totals_row(tr_key(r.key), amount, false, "display.tax")); break;
            case TotalsRow::total: {
                auto* divider = new QFrame;
                divider->setFixedHeight(1);
                divider->setProperty("role", "display_rule");
                tcol->addWidget(divider);
                tcol->addWidget(totals_row(tr_key(r.key), amount, true, "display.total"));
                break;
            }
        }
    }
    col->addWidget(totals);
    return root;
}

QWidget* build_compact_display_content(const bus::DisplayState& s, QWidget* parent) {
    QFrame* root = display_frame(s, parent, "display.compact");
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(12, 8, 12, 8);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(2);
    // The line the till is on: the focused one, else the newest.
    const bus::DisplayLine* line = s.lines.empty() ? nullptr : &s.lines.back();
    for (const auto& l : s.lines) {
        if (s.focus_product_id && *s.focus_product_id == l.product_id) line = &l;
    }
    // Texts give way to the amounts: they are cut with an ellipsis, the amounts never.
    auto elided = [](const QString& value, std::string_view role, const QString& name) {
        auto* label = new components::ElidedLabel(value);
        label->setObjectName(name);
        label->setProperty("role", "display_" + qs(role));
        return label;
    };
    if (s.thank_you) {
        grid->addWidget(elided(tr_key("display.thank_you"), "strip_name", "display.thank_you"), 0, 0, 1, 2);
    } else if (!line) {
        grid->addWidget(elided(tr_key("display.waiting"), "strip_name", "display.waiting_text"), 0, 0, 1, 2);
    } else {
        const QString what = qs(line->name) + QString::fromUtf8(" \u00b7 ") + quantity_text(*line) +
                             QString::fromUtf8(" \u00d7 ") + money(s, line->unit_price_minor);
        grid->addWidget(elided(what, "strip_name", "display.line_name"), 0, 0);
        grid->addWidget(text(money(s, line->line_total_minor), "strip_amount", "display.line_total"), 0, 1,
                        Qt::AlignRight);
    }
    grid->addWidget(elided(tr_key("common.total"), "strip_caption", "display.total_caption"), 1, 0);
    grid->addWidget(text(money(s, s.total_minor), "strip_total", "display.total"), 1, 1, Qt::AlignRight);
    grid->setColumnStretch(0, 1);
    return root;
}

int compact_display_height() {
    bus::DisplayState sample;
    sample.lines = {{1, "A", 1, 100, 100, std::nullopt, ""}};
    std::unique_ptr<QWidget> probe(build_compact_display_content(sample));
    probe->ensurePolished();
    return probe->sizeHint().height();
}

std::filesystem::path display_dock_path() { return config::data_dir() / "customer_display_dock"; }

void write_display_dock(const std::optional<QRect>& strip) {
    try {
        if (!strip) {
            std::error_code ec;
            std::filesystem::remove(display_dock_path(), ec);
            return;
        }
        // Written beside and moved over, so the display never reads half a line.
        const auto temp = display_dock_path().string() + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << strip->x() << ' ' << strip->y() << ' ' << strip->width() << ' ' << strip->height() << '\n';
        }
        std::filesystem::rename(temp, display_dock_path());
    } catch (const std::exception&) {
        // Best effort: the display then keeps the place it has.
    }
}

std::optional<QRect> read_display_dock() {
    std::ifstream in(display_dock_path());
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    if (in >> x >> y >> w >> h && w > 0 && h > 0) return QRect(x, y, w, h);
    return std::nullopt;
}

QRect docked_display_geometry(const QRect& strip) {
    return {strip.left(), strip.top(), std::min(strip.width(), DISPLAY_STRIP_MOST_WIDTH), strip.height()};
}

namespace {

// The snapshot file's text; empty when missing or unreadable.
std::string read_snapshot_text() {
    try {
        std::ifstream in(bus::display_state_path(), std::ios::binary);
        if (!in) return {};
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    } catch (const std::exception&) {
        return {};
    }
}

bus::DisplayState parse_snapshot(const std::string& text) {
    try {
        if (text.empty()) return {};
        return bus::DisplayState::from_dict(nlohmann::json::parse(text));
    } catch (const std::exception&) {
        return {};
    }
}

// A narrow window (the smallest on a till's screen is about 350 pixels) drops the line pictures
// and the cards' wide margins, so every line keeps its whole amount.
void fit_width(QWidget* content, int width) {
    if (!content || content->objectName() != "display.root") return;
    const bool narrow = width > 0 && width < 420;
    for (const char* name : {"display.picture", "display.placeholder"}) {
        for (auto* picture : content->findChildren<QWidget*>(name)) picture->setVisible(!narrow);
    }
    for (auto* card : content->findChildren<QFrame*>()) {
        if (card->objectName().startsWith("disp-") && card->layout()) {
            card->layout()->setContentsMargins(narrow ? 8 : 14, narrow ? 8 : 14, narrow ? 8 : 14, narrow ? 8 : 14);
            card->layout()->setSpacing(narrow ? 8 : 16);
        }
    }
}

}  // namespace

CustomerDisplayRoot::CustomerDisplayRoot(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setObjectName("display.host");
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    if (!customer_display_screen()) dock_ = read_display_dock();
    last_text_ = read_snapshot_text();
    rebuild(parse_snapshot(last_text_));
    timer_->setInterval(DISPLAY_POLL_MS);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_->start();
}

bool CustomerDisplayRoot::poll() {
    // The till's strip: moved with the till's window, or given up when the till's layout leaves none.
    const std::optional<QRect> dock = customer_display_screen() ? std::nullopt : read_display_dock();
    const bool dock_changed = dock != dock_;
    if (dock_changed) {
        const bool form_changed = dock.has_value() != dock_.has_value();
        dock_ = dock;
        if (form_changed) rebuild(state_);
        follow_dock();
    }
    std::string now = read_snapshot_text();
    if (now == last_text_) return dock_changed;
    last_text_ = std::move(now);
    const bus::DisplayState state = parse_snapshot(last_text_);
    rebuild(state);
    if (state.focus_product_id) {
        // The card is laid out on the next pass of the loop; scroll then.
        const QString key = QString("disp-%1").arg(*state.focus_product_id);
        QPointer<QWidget> at = content_;
        QTimer::singleShot(0, this, [at, key] {
            if (!at) return;
            auto* area = at->findChild<QScrollArea*>("display.lines");
            auto* card = at->findChild<QWidget*>(key);
            if (!area || !card || !area->widget()) return;
            const int top = card->mapTo(area->widget(), QPoint(0, 0)).y();
            const int viewport = area->viewport()->height();
            QScrollBar* bar = area->verticalScrollBar();
            int target = bar->value();
            if (top < target) target = top;
            else if (top + card->height() > target + viewport) target = top + card->height() - viewport;
            if (target == bar->value()) return;
            auto* anim = new QPropertyAnimation(bar, "value", bar);
            anim->setDuration(DISPLAY_SCROLL_MS);
            anim->setStartValue(bar->value());
            anim->setEndValue(std::clamp(target, bar->minimum(), bar->maximum()));
            anim->start(QAbstractAnimation::DeleteWhenStopped);
        });
    }
    return true;
}

void CustomerDisplayRoot::rebuild(const bus::DisplayState& state) {
    state_ = state;
    QWidget* fresh = dock_ ? build_compact_display_content(state, this) : build_customer_display_content(state, this);
    if (content_) {
        layout()->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = fresh;
    layout()->addWidget(content_);
    fit_width(content_, width());
    // The till's language may have changed with the snapshot: the title follows it.
    if (QWidget* w = window(); w && w != this && !dock_) w->setWindowTitle(display_window_title());
    update();
    if (const char* probe = std::getenv("TAVRIN_DISPLAY_PROBE"); probe && *probe) write_probe(probe);
}

void CustomerDisplayRoot::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit_width(content_, event->size().width());
}

void CustomerDisplayRoot::follow_dock() {
    QWidget* w = window();
    if (!w || !w->isWindow() || w == this) return;
    if (!dock_) {
        // The strip was given up: the full form where a window of its own goes on this screen.
        QRect available(0, 0, 1024, 768);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableGeometry();
        w->setGeometry(display_window_geometry(available, w->minimumSizeHint(), remembered_place()));
        return;
    }
    // The strip holds the whole window, its frame too when the window manager gave it one.
    const QRect frame = w->frameGeometry();
    const QRect inner = w->geometry();
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                           frame.bottom() - inner.bottom());
    w->setGeometry(docked_display_geometry(*dock_).marginsRemoved(margins));
}

// What the display shows, for a watcher of the process (the tests): one line of JSON, replaced
// in one move after every rebuild.
void CustomerDisplayRoot::write_probe(const std::string& path) const {
    nlohmann::json out;
    auto label = [this](const char* name) {
        auto* l = content_->findChild<QLabel*>(name);
        return l ? components::ss(l->text()) : std::string();
    };
    out["shop"] = label("display.shop");
    out["total"] = label("display.total");
    out["thank_you"] = content_->findChild<QLabel*>("display.thank_you") != nullptr;
    out["waiting"] = content_->findChild<QWidget*>("display.waiting") != nullptr;
    int cards = 0;
    for (auto* w : content_->findChildren<QFrame*>())
        if (w->objectName().startsWith("disp-")) ++cards;
    out["lines"] = cards;
    out["language"] = i18n::get_language();
    try {
        const std::string temp = path + ".tmp";
        {
            std::ofstream file(temp, std::ios::binary | std::ios::trunc);
            file << out.dump() << "\n";
        }
        std::filesystem::rename(temp, path);
    } catch (const std::exception&) {
        // A watcher that went away: nothing to tell.
    }
}

QScreen* customer_display_screen() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary) return screen;
    }
    return nullptr;
}

void run_customer_display(components::Page* page) {
    components::apply_window_branding(page);
    page->setWindowTitle(display_window_title());
    components::set_role(page, "display");
    page->set_close_intercepted(true);
    QPointer<components::Page> at(page);
    page->set_close_handler([at] {
        if (at) at->hide();
        QCoreApplication::exit(0);
    });
    page->set_root(new CustomerDisplayRoot);
    if (QScreen* own = customer_display_screen()) {
        // A screen of its own, facing the customers: all of it.
        page->setScreen(own);
        page->setGeometry(own->geometry());
        page->showFullScreen();
        return;
    }
    // The till's own screen: a small window in the corner the till leaves to its catalogue tiles,
    // above the till (so a second F9 shows it again) but leaving it the keyboard (the next scan
    // must reach the till); the user may move it.
    page->setAttribute(Qt::WA_ShowWithoutActivating, true);
    page->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    QRect available(0, 0, 1024, 768);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableGeometry();
    if (const auto strip = read_display_dock()) {
        // The strip the till leaves free: no frame (nothing to move), the one-strip form.
        page->setWindowFlag(Qt::FramelessWindowHint, true);
        page->setGeometry(docked_display_geometry(*strip));
        page->show();
        return;
    }
    const QSize least = page->minimumSizeHint().expandedTo(page->minimumSize());
    page->setGeometry(display_window_geometry(available, least, remembered_place()));
    page->setMaximumSize(available.size());
    // Grown by a longer cart, it keeps its bottom on the screen instead of running off it.
    page->installEventFilter(new KeepOnScreen(available, page));
    page->installEventFilter(new RememberPlace(page));
    page->show();
}

QRect display_window_geometry(const QRect& available, const QSize& least, const std::optional<QPoint>& moved_to) {
    // A third of the width and two fifths of the height (no less than the content needs), bottom
    // left: the till's search runs along its top and its cart, whose lines and buttons the
    // cashier taps, down its right side. Over the cart's side it would hide the lines the
    // cashier taps: on a screen of 800 pixels its content needs more room than the cart leaves
    // below its lines.
    const int width = std::min(available.width(), std::max({320, available.width() / 3, least.width()}));
    const int height = std::min(available.height(), std::max({240, available.height() * 2 / 5, least.height()}));
    QRect at(available.left(), available.bottom() + 1 - height, width, height);
    // Where the cashier moved it, while that place is still wholly on the screen.
    if (moved_to && available.contains(QRect(*moved_to, at.size()))) at.moveTopLeft(*moved_to);
    return at;
}

namespace {

std::optional<std::int64_t>& started_pid() {
    static std::optional<std::int64_t> pid;
    return pid;
}

bool is_display_process(std::int64_t pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return true;  // no /proc: trust the signal test
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find(DISPLAY_SWITCH) != std::string::npos;
}

// The child must not inherit the lock file, sockets or database handles of the till.
void close_handles_on_exec() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", std::filesystem::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        const int fd = std::atoi(name.c_str());
        if (fd <= 2) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

bool bring_customer_display_forward() {
    // The pid is checked to be a display process of this program before it is signalled.
    const auto pid = running_customer_display_pid();
    return pid && ::kill(static_cast<pid_t>(*pid), runtime::BRING_FORWARD_SIGNAL) == 0;
}

std::optional<std::int64_t> running_customer_display_pid() {
    auto& pid = started_pid();
    if (pid && !is_display_process(*pid)) pid.reset();
    return pid;
}

bool open_customer_display_process(const std::optional<QString>& program) {
    if (running_customer_display_pid()) return false;
    const QString exe = program ? *program : QCoreApplication::applicationFilePath();
    try {
        close_handles_on_exec();
    } catch (const std::exception&) {
        // Best effort: a descriptor list that cannot be read leaves the flags as they are.
    }
    QProcess process;
    process.setProgram(exe);
    process.setArguments({qs(DISPLAY_SWITCH)});
    process.setWorkingDirectory(QFileInfo(exe).absolutePath());
    // A development run finds its data directory from the executable's place; say it outright.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVRIN_DATA_DIR", qs(config::data_dir().string()));
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) return false;
    started_pid() = pid;
    return true;
}

}  // namespace tavrin::ui::views
