/*
 * Moves shop data in and out as files: imports with live progress, templates to fill in, and
 * exports by kind. DataScreen builds its controls once, and each button leads to a job that
 * follows the same path: return if busy, mark the screen busy, work on a worker thread, then clear
 * the busy state in either the result or the error handler. Finished files are handed to the user
 * through the file helpers, and the last outcome stays in the status line. An import also shares a
 * Progress object with its worker, which a timer reads while the job runs.
 */
#include "tavrin/ui/views/data_view.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/stock_fields.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <memory>

namespace tavrin::ui::views {

namespace imex = services::imex;
namespace files = components::files;
namespace fs = std::filesystem;
using components::Page;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;

namespace {

// One "L<row>: <code>" of the import as the user reads it: the sheet's row and the reason in the
// interface language (the code itself only where no text is known for it).
QString import_error_text(const std::string& error) {
    // Until a row prefix is recognised the whole text counts as the code and the row stays empty.
    std::string row, code = error;
    // Both marks are required, a leading L and a colon followed by a space. "L12: bad_price" gives
    // row "12" and code "bad_price", while "bad_price" alone keeps an empty row and is shown
    // without a row number.
    if (const auto cut = error.find(": "); error.starts_with('L') && cut != std::string::npos) {
        row = error.substr(1, cut - 1);
        code = error.substr(cut + 2);
    }
    std::string key = code.substr(0, code.find(':'));  // "permission_denied:<right>"
    // Makes the code fit a text key, so "bad-price" becomes "bad_price". The cast matters because
    // isalnum is undefined for negative char values, which bytes outside ASCII can be.
    for (char& c : key)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    key = "data.import_error_" + key;
    std::string reason = i18n::t(key);
    // Getting the key itself back is taken as a sign that no text exists for it. The fallback
    // quotes the full code, including the part after a colon that was left out of the key.
    if (reason == key) reason = i18n::t("data.import_error_other", {{"code", code}});
    if (row.empty()) return qs(reason);
    return qs(i18n::t("data.import_row_error", {{"row", row}, {"text", reason}}));
}

}  // namespace

// The counts come first, then up to five reasons on a second line. With 8 errors, five are spelled
// out and "(+3)" stands for the rest.
QString import_summary(const imex::ImportResult& result) {
    QString text = qs(i18n::t("data.import_result", {{"created", result.created},
                                                     {"updated", result.updated},
                                                     {"skipped", result.skipped},
                                                     {"failed", result.failed}}));
    if (result.errors.empty()) return text;
    QStringList first;
    for (std::size_t i = 0; i < result.errors.size() && i < 5; ++i) first << import_error_text(result.errors[i]);
    text += "\n" + first.join("; ");
    // The subtraction is unsigned, so it may be done only inside this test; with fewer than five
    // errors it would wrap to a huge number.
    if (result.errors.size() > 5) text += " (+" + QString::number(result.errors.size() - 5) + ")";
    return text;
}

namespace {

// What the worker of an import tells the screen; read by a timer on the loop.
struct Progress {
    // Atomic because the worker writes while the loop reads. The two numbers are stored
    // separately, so a reader may briefly see one updated before the other.
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
};

// Its work is the user's: the imports, exports and templates run on the worker one at a time,
// the screen busy meanwhile, and show their own outcome (a progress line, a summary, a file).
class DataScreen : public QObject, public components::Screen {
public:
    // As a QObject child of the root, the screen is deleted together with it. The builder
    // therefore keeps no pointer.
    DataScreen(Page* page, AppState& state, QWidget* root)
        : QObject(root), Screen(this), page_(page), state_(state), root_(root) {
        build();
    }

    QWidget* default_focus() const override { return format_; }

protected:
    // The screen shows nothing read from the database.
    void read_and_paint() override {}

private:
    // Requires a signed-in user, which build_data_view checks before it creates the screen.
    const domain::SessionUser& user() const { return *state_.user; }
    // Falls back to "csv" when the chosen entry carries no data, so callers always get a usable
    // format name.
    std::string format() const {
        const std::string f = ss(format_->currentData().toString());
        return f.empty() ? std::string("csv") : f;
    }

    void add(QWidget* w) { components::page_list_add(list_, w); }

    // Creates a button and also records it in buttons_, the list that set_busy goes through. A
    // button made in some other way would stay enabled while a job runs.
    QPushButton* action(const QString& text, const QString& name, Role role, std::string_view icon,
                        std::function<void()> fn) {
        auto* b = components::button(text, name, role, Size::medium, icon);
        connect(b, &QPushButton::clicked, this, components::guarded(root_, std::move(fn)));
        buttons_ << b;
        return b;
    }

    // Called once, from the constructor. It must create each widget that set_busy and
    // show_progress use, because they do not test those pointers for null.
    void build() {
        auto* col = new QVBoxLayout(root_);
        col->setContentsMargins(0, 0, 0, 0);
        list_ = components::page_list_view({}, 14);
        list_->setObjectName("data.list");
        col->addWidget(list_);

        format_ = new QComboBox;
        format_->setObjectName("data.format");
        format_->setMinimumHeight(40);
        format_->addItem("CSV", "csv");
        format_->addItem("Excel", "xlsx");
        format_->addItem("PDF", "pdf");
        // Selects Excel, the second entry. The index follows the order of the addItem calls above,
        // so a new entry placed before it would change the default.
        format_->setCurrentIndex(1);
        format_->setToolTip(tr_key("data.file_format"));
        auto* all_templates = action(tr_key("data.generate_templates"), "data.templates", Role::outlined,
                                     "folder_special", [this] { all_templates_to_user(); });
        add(components::responsive_header(components::section_title(tr_key("data.title")),
                                          {captioned(tr_key("data.file_format"), format_), at_bottom(all_templates)}));
        auto* help = components::role_label(tr_key("data.help"), components::LabelRole::muted, "data.help");
        help->setWordWrap(true);
        add(help);

        // Import card.
        auto* card = new components::Card(nullptr, 12);
        card->setObjectName("data.import_card");
        auto* icol = new QVBoxLayout(card);
        icol->setContentsMargins(16, 12, 16, 12);
        icol->addWidget(components::role_label(tr_key("common.import"), components::LabelRole::strong));
        kind_ = new QComboBox;
        kind_->setObjectName("data.kind");
        kind_->setMinimumHeight(40);
        kind_->addItem(tr_key("data.categories"), "categories");
        kind_->addItem(tr_key("data.products"), "products");
        kind_->addItem(tr_key("data.customers"), "customers");
        // Products is preselected, again by its position in the list.
        kind_->setCurrentIndex(1);
        auto* row = new components::ResponsiveRow;
        row->add(captioned(tr_key("data.import_kind"), kind_), {.xs = 12, .sm = 6, .md = 4});
        auto* import = action(tr_key("common.import"), "data.import", Role::primary, "upload", [this] { pick_and_import(); });
        row->add(at_bottom(import, Qt::AlignLeft), {.xs = 12, .sm = 6, .md = 4});
        icol->addWidget(row);
        bar_ = new QProgressBar;
        // Hidden until an import starts: show_progress reveals the bar and its text, and set_busy
        // hides them at the end.
        bar_->setObjectName("data.progress");
        bar_->setVisible(false);
        bar_->setTextVisible(false);
        bar_->setMaximumHeight(8);
        icol->addWidget(bar_);
        progress_text_ = components::role_label({}, components::LabelRole::hint, "data.progress.text");
        progress_text_->setVisible(false);
        icol->addWidget(progress_text_);
        add(card);

        // One card per kind: its template and its export.
        auto* kinds = new components::ResponsiveRow(nullptr, 12, 12);
        // One id serves for the card's object name, its title text, both button names and the
        // argument of both jobs, so it must match what the imex functions accept. The string is
        // captured by value because the handlers run long after this loop.
        for (const char* k : {"categories", "products", "customers"}) {
            const std::string kind = k;
            auto* c = new components::Card(nullptr, 12);
            c->setObjectName(qs("data.card." + kind));
            auto* cc = new QVBoxLayout(c);
            cc->setContentsMargins(16, 12, 16, 12);
            auto* title = components::role_label(tr_key("data." + kind), components::LabelRole::title);
            cc->addWidget(title);
            auto* buttons = new QWidget;
            auto* flow = new components::FlowLayout(buttons);
            flow->addWidget(action(tr_key("data.template"), qs("data.template." + kind), Role::outlined, "description",
                                   [this, kind] { template_to_user(kind); }));
            flow->addWidget(action(tr_key("common.export"), qs("data.export." + kind), Role::outlined, "download",
                                   [this, kind] { export_kind(kind); }));
            cc->addWidget(buttons);
            kinds->add(c, {.xs = 12, .md = 4});
        }
        add(kinds);

        add(components::role_label(tr_key("data.export_other"), components::LabelRole::strong));
        auto* others = new QWidget;
        others->setObjectName("data.export_other");
        auto* flow = new components::FlowLayout(others, 8, 8);
        // Each entry holds the export kind, the text key of the button and its icon, in the order
        // the loop below unpacks them. These kinds can be exported but have no template button.
        const std::array<std::array<const char*, 3>, 5> rest = {{{"stock", "common.nav_stock", "warehouse"},
                                                                 {"dashboard", "common.nav_dashboard", "dashboard"},
                                                                 {"invoices", "common.nav_invoices", "receipt"},
                                                                 {"shifts", "common.nav_shifts", "schedule"},
                                                                 {"reports", "common.nav_reports", "analytics"}}};
        for (const auto& [kind, key, icon] : rest) {
            const std::string k = kind;
            flow->addWidget(action(tr_key(key), qs("data.export." + k), Role::outlined, icon, [this, k] { export_kind(k); }));
        }
        add(others);

        status_ = components::role_label({}, components::LabelRole::hint, "data.status");
        // Lets the user select and copy the saved path or the import errors with the mouse or the
        // keyboard.
        status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        status_->setWordWrap(true);
        add(status_);
        auto* space = new QWidget;
        space->setFixedHeight(24);
        add(space);

        poll_ = new QTimer(this);
        // Ten looks a second. Only run_import starts the timer, and set_busy stops it, so it is
        // idle during the other jobs.
        poll_->setInterval(100);
        connect(poll_, &QTimer::timeout, this, [this] { show_progress(); });
    }

    // The single switch for the busy state, which keeps the flag, the root's property and the
    // controls in step. Each job calls it with true before starting and with false in both of its
    // handlers; a path that missed the second call would leave the screen disabled.
    void set_busy(bool on) {
        busy_ = on;
        root_->setProperty("busy", on);
        for (auto& b : buttons_)
            if (b) b->setEnabled(!on);
        format_->setEnabled(!on);
        kind_->setEnabled(!on);
        // Cleaning up here covers success and failure of an import alike. For jobs without
        // progress the timer is already stopped and the widgets hidden, so this changes nothing.
        if (!on) {
            poll_->stop();
            bar_->setVisible(false);
            progress_text_->setVisible(false);
        }
        page_->request_repaint();
    }

    void show_progress() {
        // Null until the first import has begun.
        if (!progress_) return;
        const std::int64_t total = progress_->total.load();
        const std::int64_t done = progress_->done.load();
        bar_->setVisible(true);
        progress_text_->setVisible(true);
        // A range of 0 to 0 is how Qt draws a bar without a known end. Once a total is known the
        // bar runs from 0 to 1000.
        bar_->setRange(0, total > 0 ? 1000 : 0);  // no total yet: a busy bar
        // Scaled to thousandths, so 250 of 2000 rows gives 125. The multiplication is done in 64
        // bits and comes before the division, which would otherwise cut the result to zero until
        // the end.
        if (total > 0) bar_->setValue(static_cast<int>(done * 1000 / total));
        progress_text_->setText(qs(i18n::t("data.import_progress", {{"done", done}, {"total", total}})));
    }

    // The common end of a failed job. The busy state is cleared first, so the controls work again
    // whatever the error is, and the exception is thrown again only to learn its type.
    void fail(std::exception_ptr error) {
        set_busy(false);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            snack(page_, components::failure_text(e), true);
        } catch (...) {
            snack(page_, tr_key("common.error"), true);
        }
    }

    void saved_to_status(const files::MaybePath& path) {
        // An empty path means there is nothing to report, so the earlier status text is left in
        // place.
        if (path) status_->setText(qs(*path));
        page_->request_repaint();
    }

    // ---- Import ----

    void pick_and_import() {
        if (busy_) return;
        // The file choice may be answered after the screen has gone. The guarded pointer is then
        // null and the answer is dropped, as it is when no path was chosen.
        QPointer<DataScreen> self(this);
        files::pick_import_path(page_, tr_key("common.import"), {"csv", "xlsx", "xlsm"}, [self](files::MaybePath path) {
            if (self && path) self->run_import(*path);
        });
    }

    void run_import(const std::string& path) {
        // The kind and the user are read here on the loop and copied into the job, which must not
        // touch widgets or the shared state.
        const std::string kind = ss(kind_->currentData().toString());
        const domain::SessionUser who = user();
        // A new object for each import, so counts never carry over from the one before. Worker and
        // screen share ownership, so it stays alive for the worker even if the screen is deleted
        // first.
        auto progress = std::make_shared<Progress>();
        progress_ = progress;
        set_busy(true);
        // Shows the bar at once instead of after the timer's first 100 milliseconds. Both counts
        // are still 0 for a new import, so it normally starts as a busy bar.
        show_progress();
        poll_->start();
        components::run_on_worker<imex::ImportResult>(
            this,
            [kind, who, path, progress] {
                // Runs on the worker, so it only stores numbers; the widgets are updated by the
                // timer on the loop.
                const imex::ImportProgress report = [progress](std::int64_t done, std::int64_t total) {
                    progress->total.store(total);
                    progress->done.store(done);
                };
                return imex::import_kind(who, kind, path, report);
            },
            [this](imex::ImportResult result) {
                set_busy(false);
                const QString summary = import_summary(result);
                // The summary stays in the status line after the snack has gone. The snack's kind
                // depends on the result: a warning for failed rows when ok() holds, an error when
                // there are errors and ok() does not, and a plain message otherwise.
                status_->setText(summary);
                // Rows that failed beside rows that went in: a warning, not the plain "done".
                if (result.failed > 0 && result.ok())
                    components::snack_warning(page_, summary);
                else
                    snack(page_, summary, !result.errors.empty() && !result.ok());
            },
            [this](std::exception_ptr error) { fail(error); });
    }

    // ---- Templates ----

    void template_to_user(const std::string& kind) {
        if (busy_) return;
        // Templates come only as xlsx or csv, so with PDF chosen the user gets the csv one.
        const std::string fmt = format() == "xlsx" ? "xlsx" : "csv";
        set_busy(true);
        QPointer<DataScreen> self(this);
        components::run_on_worker<fs::path>(
            this, [kind, fmt] { return imex::write_template(kind, fmt); },
            [this, self, fmt](fs::path file) {
                // The template is already written at this point, so the screen is released before
                // the user is asked where to save it.
                set_busy(false);
                files::SaveOptions options;
                options.title = tr_key("data.template");
                options.format = fmt;
                files::save_path_to_user(page_, file, options, [self](files::MaybePath saved) {
                    // No saved path means no message, and a screen deleted in the meantime is left
                    // alone.
                    if (!self || !saved) return;
                    self->saved_to_status(saved);
                    snack(self->page_, qs(i18n::t("data.template_saved", {{"path", *saved}})));
                });
            },
            [this](std::exception_ptr error) { fail(error); });
    }

    void all_templates_to_user() {
        if (busy_) return;
        set_busy(true);
        QPointer<DataScreen> self(this);
        components::run_on_worker<std::vector<fs::path>>(
            this, [] { return imex::ensure_all_templates(); },
            [this, self](std::vector<fs::path> written) {
                set_busy(false);
                // Counted now because the save callback may run after this handler has ended and
                // its vector is gone.
                const auto count = static_cast<std::int64_t>(written.size());
                files::save_bundle_to_user(page_, written, "tavrin_templates.zip", tr_key("data.generate_templates"), "zip",
                                           [self, count](files::MaybePath saved) {
                                               if (!self || !saved) return;
                                               self->saved_to_status(saved);
                                               snack(self->page_,
                                                     qs(i18n::t("data.templates_ready", {{"count", count}})));
                                           });
            },
            [this](std::exception_ptr error) { fail(error); });
    }

    // ---- Exports ----

    void export_kind(const std::string& kind) {
        if (busy_) return;
        // The format is taken at the moment of the press and used for both the export and the
        // offer that follows.
        const std::string fmt = format();
        const domain::SessionUser who = user();
        set_busy(true);
        QPointer<DataScreen> self(this);
        components::run_on_worker<std::vector<fs::path>>(
            this, [who, kind, fmt] { return imex::export_kind(who, kind, fmt); },
            [this, self, kind, fmt](std::vector<fs::path> written) {
                set_busy(false);
                auto saved = [self](files::MaybePath path) {
                    // The path may be empty; saved_to_status copes with that, so only the screen
                    // itself is tested here.
                    if (self) self->saved_to_status(path);
                };
                // Reports go out as one zip named after the format, such as "reports_csv.zip". For
                // other kinds only the first file is offered, and an empty result offers nothing,
                // which also keeps front() from being called on an empty vector.
                if (kind == "reports")
                    files::offer_exports_bundle(page_, written, "reports_" + fmt + ".zip", {}, fmt, saved);
                else if (!written.empty())
                    files::offer_export(page_, written.front(), fmt, {}, false, saved);
            },
            [this](std::exception_ptr error) { fail(error); });
    }

    Page* page_;
    AppState& state_;
    QWidget* root_;
    QScrollArea* list_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* kind_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* progress_text_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer* poll_ = nullptr;
    // Guarded pointers, so set_busy can skip a button that has been deleted.
    QList<QPointer<QPushButton>> buttons_;
    // The latest import's counts. They are kept after it ends and replaced when the next one
    // starts.
    std::shared_ptr<Progress> progress_;
    bool busy_ = false;
};

}  // namespace

// Decides what the visitor gets: a bare root without a user, a refusal message without the needed
// right, or the full screen.
QWidget* build_data_view(Page* page, AppState& state) {
    auto* root = new QWidget;
    root->setObjectName("view.data");
    if (!state.user) return root;
    // Either right is enough to open the screen; the refusal needs both to be missing.
    if (!state.user->can(domain::MANAGE_CATALOG) && !state.user->can(domain::MANAGE_SETTINGS)) {
        auto* col = new QVBoxLayout(root);
        auto* denied = components::role_label(tr_key("common.permission_denied"), components::LabelRole::alert, "data.denied");
        denied->setAlignment(Qt::AlignCenter);
        col->addWidget(denied);
        return root;
    }
    // The pointer is not kept because the root, passed as the QObject parent, owns the screen.
    new DataScreen(page, state, root);
    return root;
}

}  // namespace tavrin::ui::views
