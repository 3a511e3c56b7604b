#include "tavrin/ui/views/customers_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/ui/components/batches.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/products_fields.hpp"
#include "tavrin/utils/text.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace tavrin::ui::views {

namespace customers = services::customers;
namespace price_lists = services::price_lists;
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

namespace {

const QString DOT = QString::fromUtf8(" \xC2\xB7 ");

struct CustomerRow {
    db::Record record;
    QString subtitle;
    QString balance;
    bool owes = false;
};

struct HistoryRow {
    QString number, when, total;
};

QString utc_text(const std::optional<db::DateTime>& t) {
    if (!t) return {};
    const auto secs = std::chrono::floor<std::chrono::seconds>(*t);
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(secs - day);
    return QString::asprintf("%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                             static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                             static_cast<int>(hms.seconds().count()));
}

class CustomersScreen : public QObject, public components::Screen {
public:
    CustomersScreen(Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        watch_tables({"customers", "price_lists"});
        build_list();
    }

    QWidget* default_focus() const override { return search_; }
    void on_tables_changed() override {
        if (host_->content() == list_)
            refresh();
        else
            stale_ = true;
    }
    // What a sub-page does when it closes: the list is read again when it missed a change.
    void closed() {
        if (stale_) refresh();
    }

    void read_and_paint() override {
        const std::string query = search_ ? utils::text::trimmed(ss(search_->text())) : std::string();
        query_ = query;
        const std::int64_t org = user().organization_id;
        const std::string lang = state_.language;
        host_->setProperty("loading", true);
        // Only the newest read paints: an older one may come back after it.
        const std::uint64_t generation = ++generation_;
        read_then_paint<std::vector<CustomerRow>>(
            [query, org, lang] { return read_rows(query, org, lang); },
            [this, generation](std::vector<CustomerRow> rows) {
                if (generation == generation_) paint(std::move(rows));
            },
            [this, generation](std::exception_ptr) {
                if (generation == generation_) paint({}, true);
            });
    }

private:
    const domain::SessionUser& user() const { return *state_.user; }

    static std::vector<CustomerRow> read_rows(const std::string& query, std::int64_t org, const std::string& lang) {
        return db::session_scope([&](Session& s) {
            std::map<std::int64_t, std::string> lists;
            for (const auto& l : price_lists::list_price_lists(s, org)) lists[l.id] = l.name;
            const std::string base = services::currency::get_base_currency(s).get_text("code");
            std::vector<CustomerRow> rows;
            std::vector<db::Record> listed;
            for (auto& c : customers::list_customers(s, org, query, false, 500)) {
                if (!c.get_bool("is_walk_in")) listed.push_back(std::move(c));
            }
            const auto balances = services::commercial_documents::customer_open_balances(s, listed);
            for (auto& c : listed) {
                CustomerRow r;
                const std::string phone = c.get_text("phone"), email = c.get_text("email");
                QString sub = (phone.empty() ? QString("-") : qs(phone)) + DOT + (email.empty() ? QString("-") : qs(email));
                if (auto pl = c.get_opt_int("price_list_id"); pl && lists.count(*pl))
                    sub += DOT + qs(i18n::t("customers.price_list_short", {{"name", lists[*pl]}}));
                r.subtitle = sub;
                const std::int64_t balance = balances.at(c.id());
                r.balance = qs(services::currency::format_amount(s, balance, base, lang));
                r.owes = balance > 0;
                r.record = std::move(c);
                rows.push_back(std::move(r));
            }
            return rows;
        });
    }

    template <class F>
    void on_click(QAbstractButton* b, F fn) {
        connect(b, &QAbstractButton::clicked, this, components::guarded(host_, std::move(fn)));
    }

    // The list's head (title, actions, search) is built once, with the screen: the search field
    // is there, with the keyboard, before the first rows come back, and keeps what is typed in
    // it over every repaint of the rows.
    void build_list() {
        list_ = components::page_list_view({}, 8);
        list_->setObjectName("customers.list");
        list_->setProperty(components::DEFAULT_FOCUS_PROPERTY, "customers.search");
        const auto t = components::tokens();

        auto* menu_button = components::icon_button("more_vert", t.primary, tr_key("common.actions"), nullptr, 22,
                                                    tr_key("common.actions"));
        menu_button->setObjectName("customers.actions");
        menu_button->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menu_button);
        auto add_action = [&](const QString& text, const char* name, std::function<void()> fn) {
            QAction* a = menu->addAction(text);
            a->setObjectName(name);
            connect(a, &QAction::triggered, this, components::guarded(host_, std::move(fn)));
        };
        add_action(tr_key("customers.new_customer"), "customers.new", [this] { open_form(std::nullopt); });
        // Offered only where the export would not refuse.
        if (user().can(domain::MANAGE_CATALOG)) {
            add_action(tr_key("data.export_csv"), "customers.export.csv", [this] { export_list("csv"); });
            add_action(tr_key("data.export_xlsx"), "customers.export.xlsx", [this] { export_list("xlsx"); });
        }
        menu_button->setMenu(menu);
        components::page_list_add(
            list_, components::title_with_menu(components::section_title(tr_key("customers.title")), menu_button));

        search_ = line_field("customers.search", {}, tr_key("common.search"));
        search_->addAction(components::icon("search", t.muted, 18), QLineEdit::LeadingPosition);
        connect(search_, &QLineEdit::returnPressed, this, components::guarded(host_, [this] { refresh(); }));
        components::page_list_add(list_, search_);
        host_->swap_content(list_);
    }

    void paint(std::vector<CustomerRow> rows, bool failed = false) {
        host_->setProperty("loading", false);
        // A form or the history is open over the list: the list is read again when it closes.
        if (host_->content() != list_) {
            stale_ = true;
            return;
        }
        stale_ = false;
        components::RepaintGuard guard(page_);
        // Only the rows are built again.
        auto* old = rows_;
        rows_ = new QWidget;
        rows_->setObjectName("customers.rows");
        auto* column = new QVBoxLayout(rows_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        if (failed) column->addWidget(components::role_label(tr_key("common.error"), components::LabelRole::alert));
        if (rows.empty()) {
            auto* empty = components::empty_state("customers.no_customers", "common.empty_hint");
            empty->setObjectName("customers.empty");
            column->addWidget(empty);
        }
        // A screenful of rows now, the others a batch per pass of the event loop: building every
        // row's widgets at once kept the screen from showing for most of a second.
        const std::size_t first = std::min(rows.size(), FIRST_ROWS);
        for (std::size_t i = 0; i < first; ++i) column->addWidget(tile(rows[i]));
        auto* space = new QWidget;
        space->setFixedHeight(16);
        column->addWidget(space);
        if (old) {
            auto* list_column = static_cast<QVBoxLayout*>(list_->widget()->layout());
            delete list_column->replaceWidget(old, rows_);
            old->hide();
            old->deleteLater();
        } else {
            components::page_list_add(list_, rows_);
        }
        page_->request_repaint();
        if (first < rows.size()) {
            host_->setProperty("loading", true);
            add_rows(std::make_shared<std::vector<CustomerRow>>(std::move(rows)), first, space);
        }
    }

    // Adds the rows from `from` on before the closing strip, a batch a pass, unless the rows
    // were painted again meanwhile.
    void add_rows(std::shared_ptr<std::vector<CustomerRow>> rows, std::size_t from, QWidget* space) {
        QPointer<QWidget> painted = rows_;
        components::add_rows_in_passes(
            this, space, from, rows->size(), ROWS_PER_PASS, [this, rows](std::size_t i) { return tile((*rows)[i]); },
            [this, painted] { return painted && painted == rows_; }, [this] { host_->setProperty("loading", false); });
    }

    static constexpr std::size_t FIRST_ROWS = 16;
    static constexpr std::size_t ROWS_PER_PASS = 24;

    QWidget* tile(const CustomerRow& r) {
        const auto t = components::tokens();
        const std::int64_t id = r.record.id();
        const QString name = qs(r.record.get_text("name"));
        auto* card = new components::Card(nullptr, 8);
        card->setObjectName("customers.row." + QString::number(id));
        auto* col = new QHBoxLayout(card);
        col->setContentsMargins(0, 0, 8, 0);
        auto* lt = new components::ListTile({}, name, r.subtitle);
        lt->setObjectName("customers.tile");
        col->addWidget(lt, 1);
        auto* money = new QWidget;
        auto* money_col = new QVBoxLayout(money);
        money_col->setContentsMargins(0, 6, 0, 6);
        money_col->setSpacing(0);
        auto* caption = components::role_label(tr_key("customers.open_balance"), components::LabelRole::hint);
        caption->setAlignment(Qt::AlignRight);
        money_col->addWidget(caption);
        auto* amount = components::role_label(r.balance, r.owes ? components::LabelRole::alert : components::LabelRole::muted,
                                              "customers.balance");
        amount->setAlignment(Qt::AlignRight);
        QFont f = amount->font();
        f.setWeight(QFont::DemiBold);
        amount->setFont(f);
        money_col->addWidget(amount);
        col->addWidget(money);
        auto* edit = components::icon_button("edit", t.primary, tr_key("common.edit"));
        edit->setObjectName("customers.edit");
        col->addWidget(edit);
        const db::Record record = r.record;
        on_click(edit, [this, record] { open_form(record); });
        auto history = components::guarded(host_, [this, id, name] { open_history(id, name); });
        connect(lt, &components::ListTile::clicked, this, history);
        activate_on_enter(lt, history);
        return card;
    }

    void open_form(const std::optional<db::Record>& customer) {
        std::vector<price_lists::PriceList> lists;
        try {
            lists = db::session_scope(
                [&](Session& s) { return price_lists::list_price_lists(s, user().organization_id, true); },
                db::Access::read);
        } catch (const std::exception&) {
            snack(page_, components::error_text(std::current_exception()), true);
            return;
        }
        const db::Record c = customer.value_or(db::Record{});
        auto text = [&](const char* col) { return customer ? qs(c.get_text(col)) : QString(); };
        auto* name = line_field("customers.form.name", text("name"));
        auto* phone = line_field("customers.form.phone", text("phone"));
        auto* address = multi_line_field("customers.form.address", text("address"), 2, 4);
        auto* tax_id = line_field("customers.form.tax_id", text("tax_id"));
        auto* email = line_field("customers.form.email", text("email"));
        auto* notes = multi_line_field("customers.form.notes", text("notes"), 2, 4);
        // Choosing the price list is a pricing right: without it the field is not offered.
        auto* list = user().can(domain::MANAGE_CATALOG) ? combo_field("customers.form.price_list") : nullptr;
        const std::optional<std::int64_t> linked = customer ? c.get_opt_int("price_list_id") : std::nullopt;
        auto touched = std::make_shared<bool>(false);
        if (list) {
            list->addItem(tr_key("common.none"), QString());
            for (const auto& l : lists) list->addItem(qs(l.name) + " (" + qs(l.code) + ")", QString::number(l.id));
            if (linked) list->setCurrentIndex(std::max(0, list->findData(QString::number(*linked))));
            // A link to a list the drop-down does not offer (an inactive one) stays unless changed.
            connect(list, &QComboBox::activated, list, [touched] { *touched = true; });
        }

        const std::optional<std::int64_t> id = customer ? std::optional(c.id()) : std::nullopt;
        auto save = [=, this](const components::SubpageHandle& sub) {
            const std::string n = utils::text::trimmed(ss(name->text()));
            if (n.empty()) {
                snack(page_, tr_key("common.required"), true);
                return;
            }
            std::optional<std::int64_t> chosen = linked;
            if (list) {
                const QString key = combo_key(list);
                chosen = key.isEmpty() ? std::nullopt : std::optional(key.toLongLong());
                if (!*touched && list->findData(linked ? QString::number(*linked) : QString()) < 0) chosen = linked;
            }
            try {
                db::session_scope([&](Session& s) {
                    customers::NewCustomer nc;
                    nc.name = n;
                    nc.phone = ss(phone->text());
                    nc.address = ss(address->toPlainText());
                    nc.tax_id = ss(tax_id->text());
                    nc.email = ss(email->text());
                    nc.notes = ss(notes->toPlainText());
                    if (list) nc.price_list_id = chosen;
                    customers::save_customer(s, user(), id, nc, list != nullptr);
                });
            } catch (const std::exception&) {
                snack(page_, components::error_text(std::current_exception()), true);
                return;
            }
            sub.close();
            snack(page_, tr_key("common.saved"));
            refresh();
        };
        QList<QWidget*> fields{labelled(tr_key("common.name"), name), labelled(tr_key("common.phone"), phone),
                               labelled(tr_key("customers.address"), address),
                               labelled(tr_key("customers.tax_id"), tax_id),
                               labelled(tr_key("common.email"), email), labelled(tr_key("common.notes"), notes)};
        if (list) fields.push_back(labelled(tr_key("customers.price_list"), list));
        open_form_page(host_, page_, tr_key(customer ? "customers.edit_customer" : "customers.new_customer"),
                       std::move(fields), {name, phone, tax_id, email}, "customers.form.save", save, [this] { closed(); });
        name->setFocus();
    }

    void open_history(std::int64_t id, const QString& name) {
        std::vector<HistoryRow> rows;
        const std::string lang = state_.language;
        try {
            rows = db::session_scope(
                [&](Session& s) {
                    std::vector<HistoryRow> out;
                    for (const auto& sale : customers::purchase_history(s, user().organization_id, id, 50))
                        out.push_back({qs(sale.get_text("number")), utc_text(sale.get_opt_datetime("created_at")),
                                       qs(services::currency::format_amount(s, sale.get_int("total_minor"),
                                                                            sale.get_text("currency_code"), lang))});
                    return out;
                },
                db::Access::read);
        } catch (const std::exception&) {
            snack(page_, components::error_text(std::current_exception()), true);
            return;
        }
        QList<QWidget*> body;
        if (rows.empty())
            body << components::role_label(tr_key("common.none"), components::LabelRole::muted, "customers.history.none");
        for (const auto& r : rows) {
            auto* card = new components::Card(nullptr, 8);
            card->setObjectName("customers.history.row");
            auto* h = new QHBoxLayout(card);
            h->setContentsMargins(0, 0, 12, 0);
            h->addWidget(new components::ListTile({}, r.number, r.when), 1);
            auto* total = components::role_label(r.total, components::LabelRole::strong, "customers.history.total");
            h->addWidget(total);
            body << card;
        }
        components::open_subpage(host_, page_, tr_key("customers.purchase_history") + QString::fromUtf8(" \xE2\x80\x94 ") + name,
                                 [&](const components::SubpageHandle& sub) {
                                     escape_closes(page_, sub);
                                     return components::SubpageParts{body};
                                 },
                                 [this] { closed(); });
    }

    void export_list(const std::string& format) {
        fs::path file;
        try {
            file = db::session_scope(
                [&](Session& s) { return services::imex::export_customers(s, user(), query_, format); }, db::Access::read);
        } catch (const std::exception& e) {
            snack(page_, components::failure_text(e), true);
            return;
        }
        files::offer_export(page_, file, format);
    }

    Page* page_;
    AppState& state_;
    components::SubpageHost* host_;
    QScrollArea* list_ = nullptr;
    QWidget* rows_ = nullptr;
    QLineEdit* search_ = nullptr;
    std::string query_;
    bool stale_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace

QWidget* build_customers_view(Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.customers");
    auto* screen = new CustomersScreen(page, state, host);
    screen->refresh();
    return host;
}

}  // namespace tavrin::ui::views
