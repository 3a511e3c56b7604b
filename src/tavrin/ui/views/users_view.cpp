/*
 * Builds the user administration screen: a user list with its forms, a tab of permission switches
 * and a tab of recorded activity. build_users_view checks the right to manage users, then creates
 * a UsersScreen on the host. The tabs read through UsersScreen::read, which works off the event
 * loop and drops results overtaken by a newer read of the same kind; the forms read and write
 * directly in their handlers. Fresh users land in users_, which feeds the list, both drop-downs
 * and the permission choice. The users_text functions put stored audit codes and details into
 * words for the activity cards.
 */
#include "tavrin/ui/views/users_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/ui/components/batches.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/card_rows.hpp"
#include "tavrin/ui/views/products_fields.hpp"
#include "tavrin/utils/text.hpp"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace tavrin::ui::views {

namespace auth = services::auth;
using components::Page;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using db::Session;
using namespace backoffice;

namespace users_text {

// Looks up the translated name of a right. A lookup that gives back the key itself counts as
// untranslated, and the code is then made readable: "void_refund" becomes "Void Refund", with a
// capital after each underscore.
QString permission_label(std::string_view code) {
    const std::string key = "users.permission_" + std::string(code);
    const std::string text = i18n::t(key);
    if (text != key) return qs(text);
    QString out;
    bool start = true;
    for (QChar c : qs(code)) {
        if (c == '_') {
            out += ' ';
            start = true;
        } else {
            out += start ? c.toUpper() : c;
            start = false;
        }
    }
    return out;
}

// Dots become underscores to form the key, so "sale.void" is looked up as
// "users.activity_action_sale_void". Without a translation the action itself is shown with one
// leading capital, here "Sale void"; the empty check keeps words[0] from reading past an empty
// action.
QString action_label(std::string_view action) {
    QString underscored = qs(action);
    underscored.replace('.', '_');
    const std::string key = "users.activity_action_" + ss(underscored);
    const std::string text = i18n::t(key);
    if (text != key) return qs(text);
    QString words = qs(action).replace('.', ' ').replace('_', ' ').toLower();
    if (!words.isEmpty()) words[0] = words[0].toUpper();
    return words;
}

namespace {

QString t_arg(const char* key, std::initializer_list<i18n::Arg> args) { return qs(i18n::t(key, args)); }

// Splits an approval off the end of a detail: " approved_by:NAME" (sales) or
// ";approved_by=A;requested_by=B" (documents).
QString approval_off(std::string& detail) {
    // The marker is 13 characters long, so the name starts at `at + 13`. "late approved_by:Ann"
    // leaves "late" in `detail` and gives the approval text for Ann; the caller then works on the
    // shortened detail.
    if (const auto at = detail.find(" approved_by:"); at != std::string::npos) {
        const std::string name = detail.substr(at + 13);
        detail.erase(at);
        return t_arg("users.activity_approved_by", {{"name", name}});
    }
    if (const auto at = detail.find(";approved_by="); at != std::string::npos) {
        std::string rest = detail.substr(at + 13);
        detail.erase(at);
        std::string requested;
        // The requester is cut off the end of `rest` first, so that what is left is the approver's
        // name alone: "A;requested_by=B" splits into "A" and "B". Without this part the approver
        // is shown by itself.
        if (const auto r = rest.find(";requested_by="); r != std::string::npos) {
            requested = rest.substr(r + 14);
            rest.erase(r);
        }
        QString out = t_arg("users.activity_approved_by", {{"name", rest}});
        if (!requested.empty()) out += QString::fromUtf8(" \xC2\xB7 ") + t_arg("users.activity_requested_by", {{"name", requested}});
        return out;
    }
    // Here the approval is the whole detail, so nothing of it is left for the caller. The last '#'
    // and what follows are dropped: "supervisor=Ann#7" names "Ann", and a '#' earlier in the name
    // survives.
    if (detail.rfind("supervisor=", 0) == 0) {
        std::string name = detail.substr(11);
        if (const auto hash = name.rfind('#'); hash != std::string::npos) name.erase(hash);
        detail.clear();
        return t_arg("users.activity_approved_by", {{"name", name}});
    }
    return {};
}

// Joins the parts that have text with a middle dot, so a missing reason or approval leaves no
// stray separator.
QString joined(std::initializer_list<QString> parts) {
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty()) kept << p;
    return kept.join(QString::fromUtf8(" \xC2\xB7 "));
}

}  // namespace

// Words one audit entry for the activity tab. The approval is split off first, then the action
// decides how the remaining detail is read. A branch whose detail does not have the expected form
// falls through to the last line, which shows the detail as stored, so an entry with an unfamiliar
// form still appears.
QString detail_label(const services::audit::Entry& entry, const DetailWords& words) {
    namespace audit = services::audit;
    const std::string& action = entry.action;
    // A copy, because approval_off and the user update branch cut pieces off it while the entry
    // itself stays as read.
    std::string detail = entry.detail;
    const QString approval = approval_off(detail);
    const QString dot = QString::fromUtf8(" \xC2\xB7 ");
    // Without a money formatter the bare minor units are shown. An empty code leaves the choice of
    // currency to the formatter; the one set up in refresh_activity then takes the base currency.
    auto money = [&](std::int64_t minor, const std::string& code) {
        return words.money ? words.money(minor, code) : QString::number(minor);
    };
    if (action == audit::ACTION_LOGIN_FAILED) return t_arg("users.activity_typed_name", {{"name", detail}});
    if (action == "sale.void" || action == "document.void") {
        // The two kinds keep their reason in different places: for a sale the detail is the
        // reason, for a document the detail is shown in front and the reason comes from
        // void_reason.
        std::string reason = action == "sale.void" ? detail : entry.void_reason;
        QString head = action == "document.void" ? qs(detail) : QString();
        return joined({head, reason.empty() ? QString() : t_arg("users.activity_reason", {{"reason", reason}}), approval});
    }
    if (action == "sale.refund") {
        // "{line id: quantity, ...}": one pair per line given back.
        const auto pairs = std::count(detail.begin(), detail.end(), ':');
        if (detail.size() >= 2 && detail.front() == '{' && detail.back() == '}')
            return joined({t_arg(pairs == 1 ? "users.activity_refund_lines_one" : "users.activity_refund_lines",
                                 {{"n", static_cast<std::int64_t>(pairs)}}),
                           approval});
    }
    if (action == "cash.out") {
        if (const auto colon = detail.find(':'); colon != std::string::npos) {
            // The text before the first colon is the amount in minor units and the rest is the
            // note: "1500:taxi" gives money(1500) and "taxi". std::stoll throws when there is no
            // number or it does not fit, and the detail is then shown whole.
            try {
                const std::int64_t minor = std::stoll(detail.substr(0, colon));
                return joined({money(minor, {}), qs(detail.substr(colon + 1)), approval});
            } catch (const std::exception&) {
                // not an amount: shown as stored
            }
        }
    }
    if (action == "document.post") {
        // Split at the first colon into document type and the rest, so further colons stay in the
        // second part.
        if (const auto colon = detail.find(':'); colon != std::string::npos)
            return joined({qs(i18n::t("documents.type_" + detail.substr(0, colon))) + " " + qs(detail.substr(colon + 1)),
                           approval});
    }
    if (action == "sale.complete" || action == "sale.hold" || action == "sale.recall" ||
        (action == "drawer.kick" && entry.entity_type == "sale"))
        return joined({t_arg("users.activity_sale", {{"number", detail}}), approval});
    if (action == "drawer.kick" && detail == "pos_toolbar") return tr_key("users.activity_drawer_by_hand");
    if (action == audit::ACTION_USER_UPDATE) {
        QString state;
        // Both endings are 8 characters long, which is what the erase takes off: "bob +active"
        // leaves "bob" followed by the activated text. The ending has to be tested again for the
        // label before it is erased.
        if (detail.ends_with(" +active") || detail.ends_with(" -active")) {
            state = tr_key(detail.ends_with(" +active") ? "users.activity_activated" : "users.activity_deactivated");
            detail.erase(detail.size() - 8);
        }
        return joined({qs(detail), state});
    }
    if (action == audit::ACTION_USER_ROLE) {
        if (const auto change = audit::parse_role_change(detail)) {
            auto role = [&](const std::string& code) {
                // A role code without a label, such as that of a role no longer read, is shown as
                // the bare code.
                const auto it = words.role_labels.find(code);
                return it != words.role_labels.end() ? it->second : qs(code);
            };
            return qs(change->username) + ": " + role(change->old_role) + QString::fromUtf8(" \xE2\x86\x92 ") +
                   role(change->new_role);
        }
    }
    if (action == audit::ACTION_PRODUCT_PRICE || action == audit::ACTION_LIST_PRICE) {
        if (const auto change = audit::parse_price_change(detail)) {
            // The tag means different things in the two actions: for a list price it is shown
            // before the product's name and the amounts use the empty code; for a product price it
            // is the currency code passed to `money`.
            const bool list = action == audit::ACTION_LIST_PRICE;
            const std::string code = list ? std::string() : change->tag;
            // Tests whether an old price exists, not its value, so a former price of zero is still
            // shown as an amount.
            const QString before = change->old_minor ? money(*change->old_minor, code) : tr_key("users.activity_no_price");
            const QString what = list ? qs(change->tag) + dot + qs(change->name) : qs(change->name);
            return what + ": " + before + QString::fromUtf8(" \xE2\x86\x92 ") + money(change->new_minor, code);
        }
    }
    return joined({qs(detail), approval});
}

}  // namespace users_text

namespace {

const QString DOT = QString::fromUtf8(" \xC2\xB7 ");

// One user in display form, with the texts already converted and the role translated, so that
// painting the list needs no database.
struct UserRow {
    std::int64_t id = 0;
    QString display_name, username, role_label;
    std::int64_t role_id = 0;
    std::string role_code;
    // `builtin` is the stored is_default flag. The list shows a lock for such a user and leaves
    // out the delete action; the service's refusal is handled separately in confirm_delete.
    bool active = true, builtin = false;
};

struct RoleOption {
    std::int64_t id = 0;
    std::string code;
    QString label;
};

std::vector<UserRow> read_users(Session& s, std::int64_t org) {
    std::vector<UserRow> out;
    for (const auto& u : auth::read_users(s, org)) {
        UserRow r;
        r.id = u.id;
        r.display_name = qs(u.display_name);
        r.username = qs(u.username);
        r.role_id = u.role_id;
        r.role_code = u.role_code;
        // A role without a translation key shows its id rather than an empty badge.
        r.role_label = u.role_name_key ? tr_key(*u.role_name_key) : QString::number(r.role_id);
        r.active = u.is_active;
        r.builtin = u.is_default;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<RoleOption> read_roles(Session& s) {
    std::vector<RoleOption> out;
    for (const auto& r : auth::read_roles(s)) out.push_back({r.id, r.code, tr_key(r.name_key)});
    return out;
}

// Formats as "YYYY-MM-DD HH:MM", without time zone conversion, and gives an empty text for no
// time. Rounding down drops the seconds: 07:09:58 is shown as 07:09. The hours and minutes are
// what remains after the start of the day is subtracted.
QString time_text(const std::optional<db::DateTime>& t) {
    if (!t) return {};
    const auto mins = std::chrono::floor<std::chrono::minutes>(*t);
    const auto day = std::chrono::floor<std::chrono::days>(mins);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(mins - day);
    return QString::asprintf("%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                             static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                             static_cast<int>(hms.minutes().count()));
}

// Reads the first ten characters as a date and returns its midnight, so "2024-03-05 18:30" gives
// 2024-03-05 00:00. Shorter or unreadable text gives nullopt, which the caller must tell apart
// from a blank field.
std::optional<db::DateTime> day_start(const QString& text) {
    const auto d = db::parse_date(ss(text.trimmed().left(10)));
    if (!d || text.trimmed().size() < 10) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days(*d));
}

// What the activity tab shows: the newest entries of the filter and the names of their users.
struct Activity {
    std::vector<services::audit::Entry> rows;
    std::vector<QString> details;  // each row's detail in words
    std::map<std::int64_t, QString> names;
};

// The screen reads off the event loop: the user list, the chosen user's permissions and the
// activity each have their own read, and only the newest of each kind paints (an older one may
// come back after it). The root's "busy" property is true while any is on its way; a read that
// fails shows the one error text and leaves what the tab showed.
class UsersScreen : public QObject, public components::Screen {
public:
    // The host is the QObject parent and so owns the screen; build_users_view keeps no pointer to
    // it, and the two end together.
    UsersScreen(Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        // A user changed or an action recorded elsewhere shows without the screen being built
        // again. The permission switches are read only when their user is chosen: a notice must
        // not undo switches the user is setting.
        watch_tables({"users", "roles", "audit_logs"});
    }

    // Starts both reads without waiting, so they may finish in either order. Permissions are not
    // read here; fill_user_choices asks for them when the chosen user or that user's role has
    // changed.
    void read_and_paint() override {
        refresh_list();
        refresh_activity();
    }

    // The three tabs must be built before refresh(): the activity read takes its filter from the
    // tab's fields, and painting the list fills the drop-downs of the other two tabs.
    void build() {
        tabs_ = new QTabWidget;
        tabs_->setObjectName("users.tabs");
        list_tab_ = new QWidget;
        auto* list_col = new QVBoxLayout(list_tab_);
        list_col->setContentsMargins(0, 8, 0, 0);
        tabs_->addTab(list_tab_, tr_key("users.user_list"));
        build_list();
        tabs_->addTab(build_permissions(), tr_key("users.permissions"));
        tabs_->addTab(build_activity(), tr_key("users.no_user_activity"));
        // Connected after the tabs are added, because adding the first one already changes the
        // current index. Index 2 is the activity tab by the order of the addTab calls, so moving a
        // tab means changing this number.
        connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
            if (index == 2) components::guarded(host_, [this] { refresh_activity(); })();
        });
        host_->swap_content(tabs_);
        refresh();
    }

private:
    // Requires a signed-in user, which build_users_view has checked before creating the screen.
    const domain::SessionUser& user() const { return *state_.user; }

    template <class F>
    void on_click(QAbstractButton* b, F fn) {
        connect(b, &QAbstractButton::clicked, this, components::guarded(host_, std::move(fn)));
    }

    // Runs `read` off the loop and `paint` with its result unless a newer read of its kind
    // (`generation`) started meanwhile; a failure shows the error text and paints nothing.
    template <class R>
    void read(std::uint64_t& generation, std::function<R()> reader, std::function<void(R)> paint) {
        // Suppose two reads of one kind start as numbers 4 and 5: when 4 comes back the counter is
        // at 5, so its result is dropped, whichever finishes first. Starting a read does not stop
        // the older one.
        const std::uint64_t mine = ++generation;
        // A pointer to the member, so the callbacks compare with the counter as it stands when
        // they run, not as it was when the read began.
        const std::uint64_t* newest = &generation;
        set_busy(+1);
        read_then_paint<R>(
            std::move(reader),
            [this, mine, newest, paint = std::move(paint)](R result) {
                // Counted down before the comparison, since an overtaken read has ended as well;
                // otherwise "busy" would stay true for good.
                set_busy(-1);
                if (mine == *newest) paint(std::move(result));
            },
            [this, mine, newest](std::exception_ptr error) {
                set_busy(-1);
                // The failure of an overtaken read is not reported, because a newer one is about
                // to settle what the tab shows.
                if (mine == *newest) snack(page_, components::error_text(error), true);
            });
    }

    // Adjusts the number of running reads and publishes the property. A delta of 0 just publishes
    // it again after `filling_` has changed.
    void set_busy(int delta) {
        reads_ += delta;
        host_->setProperty("busy", reads_ > 0 || filling_);
    }

    // ---- User list ----

    void refresh_list() {
        // Taken here and captured by value, so the reader does not touch the screen's state from
        // the worker.
        const std::int64_t org = user().organization_id;
        read<std::vector<UserRow>>(
            list_generation_,
            [org] { return db::session_scope([&](Session& s) { return read_users(s, org); }, db::Access::read); },
            [this](std::vector<UserRow> rows) {
                // Replaced before the two fill calls, which both read it. Pointers into the former
                // vector, such as one from chosen_user, are invalid from here on.
                users_ = std::move(rows);
                fill_list();
                fill_user_choices();
            });
    }

    // The two drop-downs of users keep their choice when it is still there.
    void fill_user_choices() {
        // The choices are remembered before clear() empties the boxes. They are kept as user ids,
        // not positions, so a user added or removed above them does not shift the choice.
        const QString perm_key = combo_key(perm_user_), activity_key = combo_key(activity_user_);
        {
            // Clearing and refilling would otherwise emit currentIndexChanged for passing choices
            // and start a permission read for them; the one check at the end of the method decides
            // instead.
            QSignalBlocker block(perm_user_);
            perm_user_->clear();
            for (const auto& u : users_) perm_user_->addItem(u.display_name, QString::number(u.id));
            // findData gives -1 when the user is gone, which the max turns into the first entry.
            perm_user_->setCurrentIndex(std::max(0, perm_user_->findData(perm_key)));
        }
        {
            QSignalBlocker block(activity_user_);
            activity_user_->clear();
            // The empty data is what refresh_activity takes to mean no user filter.
            activity_user_->addItem(tr_key("common.all"), QString());
            for (const auto& u : users_) activity_user_->addItem(u.display_name, QString::number(u.id));
            activity_user_->setCurrentIndex(std::max(0, activity_user_->findData(activity_key)));
        }
        // With the same user and role the switches are left alone, so changes not yet saved
        // survive a refresh of the list. A changed key, for example "7:cashier" turned
        // "7:manager", reads them again.
        if (permissions_key() != shown_permissions_) load_permissions();
    }

    // The list's head and rows are built once; a refresh only replaces the rows of the model.
    void build_list() {
        auto* layout = list_tab_->layout();
        auto* page = new QWidget;
        page->setObjectName("users.list");
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 4, 0);
        column->setSpacing(8);
        auto* add = components::button(tr_key("users.new_user"), "users.new", Role::primary, Size::medium, "person_add");
        on_click(add, [this] { open_new(); });
        list_header_ = components::responsive_header(components::section_title(tr_key("users.title")), {add},
                                                     components::Spans{.xs = 12, .md = 8});
        column->addWidget(list_header_);
        no_users_ = components::empty_state("users.no_users", "common.empty_hint");
        no_users_->hide();
        column->addWidget(no_users_);
        rows_ = new card_rows::CardRowView;
        rows_->setObjectName("users.rows");
        rows_->rows()->setObjectName("users.model");
        // Takes the id by value and looks the user up again on opening, since the row belongs to a
        // model whose contents a refresh replaces.
        rows_->on_activate = [this](const card_rows::Row& r) {
            components::guarded(host_, [this, id = r.id] { open_edit(id); })();
        };
        rows_->on_action = [this](const card_rows::Row& r, const std::string& action, const QPoint& at) {
            components::guarded(host_, [this, r, action, at] { row_action(r, action, at); })();
        };
        column->addWidget(rows_, 1);
        auto* space = new QWidget;
        space->setFixedHeight(16);
        column->addWidget(space);
        layout->addWidget(page);
        // Set together with the filter, which compares the watched object with it to recognise the
        // list's own events.
        list_page_ = page;
        page->installEventFilter(this);
    }

    // The header's height depends on its width, so it is fixed again whenever the page is resized
    // or shown. The event is observed, not consumed: it goes on to the base class and the page
    // handles it as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == list_page_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            list_header_->setFixedHeight(list_header_->heightForWidth(list_page_->width()));
        return QObject::eventFilter(watched, event);
    }

    // Finds the user behind the row in the current users_; if a refresh has removed the user
    // meanwhile, the click does nothing. The marks "locked", "active" and "inactive" match no
    // branch and end at the "more" test.
    void row_action(const card_rows::Row& r, const std::string& action, const QPoint& at) {
        const UserRow* u = nullptr;
        for (const auto& candidate : users_)
            if (candidate.id == r.id) u = &candidate;
        if (!u) return;
        // Copied out of users_, because the menu below can stay open while a refresh replaces the
        // vector `u` points into.
        const std::int64_t id = u->id;
        const QString name = u->display_name;
        if (action == "edit") return open_edit(id);
        if (action == "delete") return confirm_delete(id, name);
        if (action != "more") return;
        // Compact layouts: the row's facts and actions in one menu.
        const auto t = components::tokens();
        // On the heap and deleted on close, because popup() returns at once and the menu has to
        // outlive this method.
        auto* menu = new QMenu(rows_);
        menu->setObjectName("users.row.menu");
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // Disabled entries serve as plain text: the role and the state, which a compact row has no
        // room to show.
        menu->addAction(u->role_label)->setEnabled(false);
        menu->addAction(tr_key(u->active ? "users.is_active" : "common.inactive"))->setEnabled(false);
        QAction* e = menu->addAction(components::icon("edit", t.ink, 18), tr_key("users.edit_user"));
        e->setObjectName("users.row.edit");
        connect(e, &QAction::triggered, this, components::guarded(host_, [this, id] { open_edit(id); }));
        if (!u->builtin) {
            QAction* d = menu->addAction(components::icon("delete", t.danger, 18), tr_key("common.delete"));
            d->setObjectName("users.row.delete");
            connect(d, &QAction::triggered, this, components::guarded(host_, [this, id, name] { confirm_delete(id, name); }));
        }
        menu->popup(at);
    }

    void fill_list() {
        // Held until the method returns, so that it spans the new rows, the visibility changes and
        // the repaint request.
        components::RepaintGuard guard(page_);
        // Asked at each fill, so a refresh after a change of layout builds the rows in the form
        // that suits it.
        const bool compact = components::is_compact_ui(page_);
        std::vector<card_rows::Row> cards;
        for (const auto& r : users_) {
            card_rows::Row card;
            card.id = r.id;
            card.key = r.username;
            card.title = r.display_name;
            card.subtitle = "@" + r.username;
            if (r.builtin) card.subtitle += DOT + tr_key("users.default_badge");
            // A compact row has a single action, which row_action opens as a menu; the wide one
            // carries the role badge and its separate actions.
            if (compact) {
                card.actions.push_back({"more", "more_vert", "muted"});
            } else {
                card.badge = r.role_label;
                // From the right: delete (a lock for a built-in user), edit, the active mark.
                if (r.builtin)
                    card.actions.push_back({"locked", "lock", "muted", false});
                else
                    card.actions.push_back({"delete", "delete", "danger"});
                card.actions.push_back({"edit", "edit", "primary"});
                card.actions.push_back(r.active ? card_rows::Action{"active", "check_circle", "success", false}
                                                : card_rows::Action{"inactive", "cancel", "muted", false});
            }
            cards.push_back(std::move(card));
        }
        rows_->rows()->set_rows(std::move(cards));
        // The rows and the empty notice take turns, so exactly one of them is set visible.
        rows_->setVisible(!users_.empty());
        no_users_->setVisible(users_.empty());
        page_->request_repaint();
    }

    // Role ids are stored as text and read back with toLongLong when saving. A selected id that is
    // not among the roles falls back to the first one.
    QComboBox* role_combo(const std::vector<RoleOption>& roles, std::int64_t selected) {
        auto* box = combo_field("users.form.role");
        for (const auto& r : roles) box->addItem(r.label, QString::number(r.id));
        box->setCurrentIndex(std::max(0, box->findData(QString::number(selected))));
        return box;
    }

    // A refusal whose reason is known says it: the administrator's own role or state, a built-in
    // user; any other missing right is the plain refusal.
    void show_failure() {
        const auto e = std::current_exception();
        std::string_view refused = "common.permission_denied";
        // Rethrown just to look at its type and code; the inner catch-all swallows other
        // exceptions so that none leaves this method. The wording itself comes from error_text,
        // with `refused` as the text for a refusal.
        try {
            std::rethrow_exception(e);
        } catch (const domain::PermissionError& p) {
            if (p.code() == auth::ERR_SELF) refused = "users.cannot_change_self";
            if (p.code() == auth::ERR_DEFAULT_USER) refused = "users.cannot_delete_default";
        } catch (...) {
        }
        snack(page_,
              components::error_text(e, {{auth::ERR_USERNAME_TAKEN, "users.username_taken"},
                                         {auth::ERR_REQUIRED, "common.required"},
                                         {auth::ERR_ROLE, "common.required"},
                                         {auth::ERR_LAST_ADMIN, "users.last_admin"}},
                                     refused),
              true);
    }

    void open_new() {
        // Read directly in the handler, because the form cannot be built without its choice of
        // roles.
        const auto roles = db::session_scope([](Session& s) { return read_roles(s); }, db::Access::read);
        // Least privilege: a new user starts as a cashier.
        std::int64_t preset = roles.empty() ? 0 : roles.front().id;
        for (const auto& r : roles)
            if (r.code == domain::ROLE_CASHIER) preset = r.id;
        auto* username = line_field("users.form.username");
        auto* name = line_field("users.form.name");
        auto* pin = line_field("users.form.pin");
        pin->setEchoMode(QLineEdit::Password);
        auto* role = role_combo(roles, preset);
        // Copies the field pointers, since the form is saved after open_new has returned.
        auto save = [=, this](const components::SubpageHandle& sub) {
            const std::string un = utils::text::trimmed(ss(username->text()));
            // A new user needs a PIN, unlike in open_edit. The name counts as missing when it is
            // blank after trimming; the PIN is tested and stored as typed.
            if (un.empty() || pin->text().isEmpty()) {
                snack(page_, tr_key("common.required"), true);
                return;
            }
            try {
                db::session_scope([&](Session& s) {
                    auth::NewUser n;
                    n.organization_id = user().organization_id;
                    n.role_id = combo_key(role).toLongLong();
                    n.username = un;
                    const std::string dn = utils::text::trimmed(ss(name->text()));
                    // A blank display name takes the username, so the list has a title for the
                    // row.
                    n.display_name = dn.empty() ? un : dn;
                    n.pin = ss(pin->text());
                    auth::create_user(s, user(), n);
                });
            } catch (...) {
                show_failure();
                // Returns before the sub-page is closed, so the form stays open with what was
                // typed.
                return;
            }
            sub.close();
            snack(page_, tr_key("common.saved"));
            refresh();
        };
        open_form(tr_key("users.new_user"),
                  {labelled(tr_key("common.username"), username), labelled(tr_key("common.name"), name),
                   labelled(tr_key("users.pin"), pin), labelled(tr_key("common.role"), role)},
                  {username, name, pin}, save);
        // After open_form, because the field can take the focus once it is part of the shown form.
        username->setFocus();
    }

    // Reads the user again from the database instead of taking the row from users_, so the form
    // starts from the stored values even if the list is behind. User and roles come from the same
    // session.
    void open_edit(std::int64_t id) {
        std::optional<UserRow> found;
        std::vector<RoleOption> roles;
        db::session_scope(
            [&](Session& s) {
                for (auto& r : read_users(s, user().organization_id))
                    if (r.id == id) found = r;
                roles = read_roles(s);
            },
            db::Access::read);
        // The user may have gone since the list was read; the form is then not opened.
        if (!found) {
            snack(page_, tr_key("common.error"), true);
            return;
        }
        auto* username = line_field("users.form.username", found->username);
        auto* name = line_field("users.form.name", found->display_name);
        // Starts blank rather than with a stored PIN, and save does not demand one; an empty text
        // is passed on to update_user as it is.
        auto* pin = line_field("users.form.pin", {}, tr_key("users.pin_leave_blank"));
        pin->setEchoMode(QLineEdit::Password);
        auto* role = role_combo(roles, found->role_id);
        // Filled in by switch_row, which returns the whole row; save later reads the switch itself
        // through this pointer.
        components::Switch* active = nullptr;
        QWidget* active_row = switch_row("users.form.active", tr_key("users.is_active"), found->active, &active);
        QList<QWidget*> body{labelled(tr_key("common.username"), username), labelled(tr_key("common.name"), name),
                             labelled(tr_key("users.pin_optional"), pin), labelled(tr_key("common.role"), role),
                             active_row};
        if (found->builtin)
            body << components::role_label(tr_key("users.default_user_hint"), components::LabelRole::hint,
                                           "users.form.default_hint");
        // Just the username is required here. `id` is captured as a number and not as a row, so a
        // refresh of the list while the form is open does not matter.
        auto save = [=, this](const components::SubpageHandle& sub) {
            const std::string un = utils::text::trimmed(ss(username->text()));
            if (un.empty()) {
                snack(page_, tr_key("common.required"), true);
                return;
            }
            try {
                db::session_scope([&](Session& s) {
                    auth::UserChanges ch;
                    ch.username = un;
                    ch.display_name = ss(name->text());
                    ch.role_id = combo_key(role).toLongLong();
                    ch.pin = ss(pin->text());
                    ch.is_active = active->isChecked();
                    auth::update_user(s, user(), id, ch);
                });
            } catch (...) {
                show_failure();
                return;
            }
            sub.close();
            snack(page_, tr_key("common.saved"));
            refresh();
        };
        open_form(tr_key("users.edit_user"), body, {username, name, pin}, save);
        username->setFocus();
    }

    void open_form(const QString& title, const QList<QWidget*>& body, const QList<QLineEdit*>& fields,
                   const std::function<void(const components::SubpageHandle&)>& save) {
        open_form_page(host_, page_, title, body, fields, "users.form.save", save);
    }

    // The deletion runs in the callback after confirmation. The id says which user is meant; the
    // name serves the question alone.
    void confirm_delete(std::int64_t id, const QString& name) {
        components::open_confirm_subpage(
            host_, page_, tr_key("common.delete"), qs(i18n::t("users.delete_confirm", {{"name", ss(name)}})),
            components::guarded(host_,
                                [this, id] {
                                    try {
                                        db::session_scope([&](Session& s) { auth::soft_delete_user(s, user(), id); });
                                    } catch (const tavrin::Error& e) {
                                        // Known refusals get their own text, with
                                        // "cannot_delete_self" where show_failure speaks of
                                        // changing oneself. Other codes get the general error, and
                                        // an exception that is not a tavrin::Error passes on to
                                        // the guard around the callback.
                                        const std::string_view code = e.code();
                                        snack(page_,
                                              tr_key(code == auth::ERR_DEFAULT_USER ? "users.cannot_delete_default"
                                                     : code == auth::ERR_SELF       ? "users.cannot_delete_self"
                                                     : code == auth::ERR_LAST_ADMIN ? "users.last_admin"
                                                                                    : "common.error"),
                                              true);
                                        // Leaves without the deleted notice and without a refresh,
                                        // since the list has not changed.
                                        return;
                                    }
                                    snack(page_, tr_key("common.deleted"));
                                    refresh();
                                }),
            tr_key("common.delete"), true);
    }

    // ---- Permissions ----

    QWidget* build_permissions() {
        auto* tab = new QWidget;
        tab->setObjectName("users.permissions");
        auto* col = new QVBoxLayout(tab);
        col->setContentsMargins(0, 8, 0, 0);
        perm_user_ = combo_field("users.permissions.user");
        col->addWidget(labelled(tr_key("users.permission_user"), perm_user_));
        perm_hint_ = components::role_label(tr_key("users.permissions_role_hint"), components::LabelRole::hint,
                                            "users.permissions.role_hint");
        perm_hint_->setWordWrap(true);
        col->addWidget(perm_hint_);
        auto* switches = new QWidget;
        auto* sw_col = new QVBoxLayout(switches);
        sw_col->setContentsMargins(0, 0, 0, 0);
        // The switches are built once, in the order of ALL_PERMISSIONS. Loading another user sets
        // their states and keeps the widgets.
        for (const auto& code : domain::ALL_PERMISSIONS) {
            auto* row = new QWidget;
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 2, 0, 2);
            auto* sw = new components::Switch;
            sw->setObjectName("users.permission." + qs(code));
            h->addWidget(sw);
            h->addWidget(components::plain_label(users_text::permission_label(code)), 1);
            sw_col->addWidget(row);
            // Pairs the code with its switch; load_permissions and save_permissions both go
            // through this vector, so neither needs to know the rights by name.
            switches_.emplace_back(code, sw);
        }
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(switches);
        components::touch_scroll(scroll);
        col->addWidget(scroll, 1);
        perm_save_ = components::button(tr_key("common.save"), "users.permissions.save", Role::primary, Size::medium, "save");
        perm_save_->setEnabled(false);  // until the chosen user's switches are read
        on_click(perm_save_, [this] { save_permissions(); });
        col->addWidget(perm_save_, 0, Qt::AlignLeft);
        // Follows choices made in the box. Refilling it in fill_user_choices blocks this signal
        // and checks the key itself.
        connect(perm_user_, &QComboBox::currentIndexChanged, this,
                [this] { components::guarded(host_, [this] { load_permissions(); })(); });
        return tab;
    }

    // The chosen user and role: the switches follow a role change as well.
    QString permissions_key() const {
        const UserRow* u = chosen_user();
        return u ? QString::number(u->id) + ":" + qs(u->role_code) : QString();
    }

    // The pointer leads into users_ and holds until the next list read replaces it, so callers
    // copy what they need for later. Null when the box is empty or its id is not in the list.
    const UserRow* chosen_user() const {
        const QString key = combo_key(perm_user_);
        for (const auto& u : users_)
            if (QString::number(u.id) == key) return &u;
        return nullptr;
    }

    // The switches show the chosen user's set once it is read; saving waits for it, so a set
    // half of one user and half of another is never saved.
    void load_permissions() {
        const UserRow* u = chosen_user();
        const QString key = permissions_key();
        // Disabled before the read starts and enabled again just in its paint step. After a failed
        // read the button therefore stays off, as the switches may still show the former user.
        perm_save_->setEnabled(false);
        if (!u) {
            // Counting up without starting a read makes one still on its way count as overtaken,
            // so it cannot fill the switches after they were cleared here.
            ++permissions_generation_;
            shown_permissions_ = key;
            for (auto& [code, sw] : switches_) sw->setChecked(false);
            return;
        }
        // Copies for the worker; `u` may no longer be valid when the reader runs.
        const std::int64_t id = u->id;
        const std::string role = u->role_code;
        // The set, and whether it is the user's own (else the role's, which the hint explains).
        using Read = std::pair<domain::PermissionSet, bool>;
        read<Read>(
            permissions_generation_,
            [id, role] {
                return db::session_scope(
                    [&](Session& s) {
                        // Both parts are read in one session: the rights that apply to the user,
                        // and whether a set of the user's own is stored.
                        return Read(auth::get_user_permissions(s, id, role), auth::explicit_permissions(s, id).has_value());
                    },
                    db::Access::read);
            },
            [this, key](Read got) {
                // Recorded when the switches are really set, not when the read starts. If the read
                // fails the key still differs, and the next list refresh tries again.
                shown_permissions_ = key;
                for (auto& [code, sw] : switches_) sw->setChecked(got.first.count(code) > 0);
                perm_hint_->setVisible(!got.second);
                perm_save_->setEnabled(true);
            });
    }

    void save_permissions() {
        const UserRow* u = chosen_user();
        if (!u) return;
        domain::PermissionSet on;
        // A right whose switch is off is simply absent from the set, so turning everything off
        // saves an empty set, not a return to the role's rights.
        for (auto& [code, sw] : switches_)
            if (sw->isChecked()) on.insert(code);
        const std::int64_t id = u->id;
        try {
            db::session_scope([&](Session& s) { auth::set_user_permissions(s, user(), id, on); });
        } catch (const domain::PermissionError& e) {
            // Each failure returns before the lines after the catch blocks, so the signed-in copy
            // and the hint change after a successful save and not otherwise. The switches keep the
            // user's choices for another try.
            snack(page_, tr_key(e.code() == auth::ERR_SELF ? "users.cannot_change_self" : "common.permission_denied"), true);
            return;
        } catch (const tavrin::Error& e) {
            snack(page_, tr_key(e.code() == auth::ERR_LAST_ADMIN ? "users.last_admin" : "common.error"), true);
            return;
        } catch (const std::exception&) {
            snack(page_, components::error_text(std::current_exception()), true);
            return;
        }
        // The signed-in user's rights are also held in memory, where checks such as can() look;
        // without this they would lag behind the set just stored.
        if (id == user().id) state_.user->permissions = on;
        perm_hint_->hide();  // the user has a set of its own now
        snack(page_, tr_key("common.saved"));
    }

    // ---- Activity ----

    QWidget* build_activity() {
        auto* tab = new QWidget;
        tab->setObjectName("users.activity");
        auto* col = new QVBoxLayout(tab);
        col->setContentsMargins(0, 8, 0, 0);
        activity_user_ = combo_field("users.activity.user");
        // Present from the start, because the activity may be read before the list of users has
        // arrived to fill the box.
        activity_user_->addItem(tr_key("common.all"), QString());
        from_ = new components::DateField();
        from_->setObjectName("users.activity.from");
        to_ = new components::DateField();
        to_->setObjectName("users.activity.to");
        auto* apply = components::button(tr_key("users.activity_apply"), "users.activity.apply", Role::secondary,
                                         Size::medium, "filter_list");
        on_click(apply, [this] { refresh_activity(); });
        auto* row = new components::ResponsiveRow;
        row->add(labelled(tr_key("users.activity_user"), activity_user_), {.xs = 12, .md = 4});
        row->add(labelled(tr_key("users.activity_from"), from_), {.xs = 6, .md = 3});
        row->add(labelled(tr_key("users.activity_to"), to_), {.xs = 6, .md = 3});
        // Under a blank caption, level with the fields beside it (without one it stood above them).
        row->add(labelled(QStringLiteral(" "), apply), {.xs = 12, .md = 2});
        col->addWidget(row);
        // Starts empty; paint_activity puts a new inner widget into it for each result.
        activity_ = components::page_list_view({}, 8);
        activity_->setObjectName("users.activity.list");
        col->addWidget(activity_, 1);
        return tab;
    }

    // Turns the filter fields into a query, then reads the entries and words them on the worker.
    // It runs on a refresh, on the apply button and when the tab is opened, so a changed filter
    // takes effect at the next of these.
    void refresh_activity() {
        services::audit::EntryQuery q;
        q.organization_id = user().organization_id;
        const QString who = combo_key(activity_user_);
        if (!who.isEmpty()) q.user_id = who.toLongLong();
        const QString from = from_->text().trimmed(), to = to_->text().trimmed();
        // Stays true for a blank start date, so that an end date can be used by itself. With a
        // start date that cannot be read, neither bound is set.
        bool bounded = true;
        if (!from.isEmpty()) {
            q.from = day_start(from);
            bounded = q.from.has_value();
        }
        if (bounded && !to.isEmpty())
            if (auto t = day_start(to)) q.before = *t + std::chrono::days(1);
        read<Activity>(
            activity_generation_,
            [q, lang = state_.language] {
                return db::session_scope(
                    [&](Session& s) {
                        Activity a;
                        a.rows = services::audit::read_entries(s, q);
                        // The same session reads the names and role labels, so that cards can be
                        // painted without further lookups.
                        for (const auto& u : read_users(s, q.organization_id)) a.names[u.id] = u.display_name;
                        users_text::DetailWords words;
                        for (const auto& r : read_roles(s)) words.role_labels[r.code] = r.label;
                        const std::string base = services::currency::base_currency_code_or_default(s);
                        // Captures the session and the base code by reference, which holds because
                        // `words` is used and destroyed inside this session.
                        words.money = [&](std::int64_t minor, const std::string& code) {
                            return qs(services::currency::format_amount(s, minor, code.empty() ? base : code, lang));
                        };
                        // Adds one detail per entry in the same order: details[i] belongs to
                        // rows[i], and paint_activity relies on it.
                        for (const auto& r : a.rows) a.details.push_back(users_text::detail_label(r, words));
                        return a;
                    },
                    db::Access::read);
            },
            [this](Activity a) { paint_activity(std::make_shared<Activity>(std::move(a))); });
    }

    // A screenful of entries at once, the others a batch per pass of the event loop (the
    // widgets of 100 cards took most of the tab's time); the root stays busy until all are in.
    void paint_activity(std::shared_ptr<Activity> data) {
        // Taken out before the new widget goes in, because setWidget would delete the old one on
        // the spot; deleteLater leaves that to the event loop.
        auto* old = activity_->takeWidget();
        auto* inner = new QWidget;
        auto* list = new QVBoxLayout(inner);
        list->setContentsMargins(0, 0, 4, 0);
        list->setSpacing(8);
        const auto& rows = data->rows;
        if (rows.empty())
            list->addWidget(components::role_label(tr_key("users.no_user_activity"), components::LabelRole::muted,
                                                   "users.activity.none"));
        const std::size_t first = std::min(rows.size(), FIRST_ENTRIES);
        for (std::size_t i = 0; i < first; ++i) list->addWidget(activity_card(rows[i], data->details[i], data->names));
        // An empty widget behind the first cards and ahead of the stretch; it is handed to
        // add_rows_in_passes as the place where the list goes on.
        auto* end = new QWidget;
        list->addWidget(end);
        list->addStretch(1);
        activity_->setWidget(inner);
        if (old) old->deleteLater();
        page_->request_repaint();
        // Set before set_busy(0), which publishes it: the read itself has already been counted
        // down, so this flag alone keeps "busy" true while cards are still missing.
        filling_ = first < rows.size();
        set_busy(0);
        if (!filling_) return;
        // Becomes null when the widget is deleted, so the passes can tell that their list is gone
        // or has been replaced by a newer result and stop adding to it.
        QPointer<QWidget> shown = inner;
        components::add_rows_in_passes(
            this, end, first, rows.size(), ENTRIES_PER_PASS,
            [this, data](std::size_t i) { return activity_card(data->rows[i], data->details[i], data->names); },
            [this, shown] { return shown && activity_->widget() == shown; },
            [this] {
                filling_ = false;
                set_busy(0);
            });
    }

    // With 100 entries, 12 cards are built at once and the other 88 follow in passes of 24, 24, 24
    // and 16.
    static constexpr std::size_t FIRST_ENTRIES = 12;
    static constexpr std::size_t ENTRIES_PER_PASS = 24;

    // Static, since it depends on its arguments alone and is called both for the first cards and
    // from the later passes.
    static QWidget* activity_card(const services::audit::Entry& r, const QString& detail_text,
                                  const std::map<std::int64_t, QString>& names) {
        auto* box = new QFrame;
        box->setObjectName("users.activity.row");
        components::set_role(box, "card");
        auto* c = new QVBoxLayout(box);
        c->setContentsMargins(12, 8, 12, 8);
        c->setSpacing(2);
        const auto uid = r.user_id;
        // An entry without a user id, or with one that is not in `names`, is labelled as system
        // activity.
        const auto named = uid ? names.find(*uid) : names.end();
        const QString actor = named != names.end() ? named->second : tr_key("users.system_activity");
        c->addWidget(components::role_label(actor + DOT + time_text(r.created_at),
                                            components::LabelRole::hint, "users.activity.actor"));
        c->addWidget(components::role_label(users_text::action_label(r.action),
                                            components::LabelRole::strong, "users.activity.action"));
        auto* detail =
            components::role_label(detail_text, components::LabelRole::hint, "users.activity.detail");
        detail->setWordWrap(true);
        c->addWidget(detail);
        return box;
    }

    Page* page_;
    AppState& state_;
    components::SubpageHost* host_;
    // The result of the latest painted list read, replaced as a whole and never edited in place.
    std::vector<UserRow> users_;
    QTabWidget* tabs_ = nullptr;
    QWidget* list_tab_ = nullptr;
    QWidget* list_page_ = nullptr;
    QWidget* list_header_ = nullptr;
    QWidget* no_users_ = nullptr;
    card_rows::CardRowView* rows_ = nullptr;
    QComboBox* perm_user_ = nullptr;
    QAbstractButton* perm_save_ = nullptr;
    QLabel* perm_hint_ = nullptr;
    QString shown_permissions_;  // whose switches are shown (permissions_key)
    // Right code and switch, filled once in build_permissions.
    std::vector<std::pair<std::string, components::Switch*>> switches_;
    QComboBox* activity_user_ = nullptr;
    components::DateField* from_ = nullptr;
    components::DateField* to_ = nullptr;
    QScrollArea* activity_ = nullptr;
    // Reads under way, counted over the three kinds together.
    int reads_ = 0;
    bool filling_ = false;  // the activity's rows are still being added
    // One counter per kind, so a new activity read does not discard a list read that is still
    // running.
    std::uint64_t list_generation_ = 0, permissions_generation_ = 0, activity_generation_ = 0;
};

}  // namespace

// Returns the host with the screen inside it, or with a refusal text if nobody is signed in or the
// right to manage users is missing. In the second case no UsersScreen is created, so nothing is
// read.
QWidget* build_users_view(Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.users");
    if (!state.user || !state.user->can(domain::MANAGE_USERS)) {
        auto* denied = components::role_label(tr_key("common.permission_denied"), components::LabelRole::alert,
                                              "users.denied");
        denied->setAlignment(Qt::AlignCenter);
        host->swap_content(denied);
        return host;
    }
    // Not a leak: the constructor makes the host its parent.
    auto* screen = new UsersScreen(page, state, host);
    screen->build();
    return host;
}

}  // namespace tavrin::ui::views
